/*
 * Replaces the machine's clock with a counter that moves only when a cycle, a sleep or an explicit
 * advance adds to it, so control code can be stepped in a repeatable way. Each cycle moves time
 * first, then calls the steppers, then runs the automation, so the models are up to date when the
 * cycle reads them. The counter is one per process, shared by whichever threads sleep.
 */
#include "sim/stepped/cycle_stepper.h"

#include <atomic>
#include <chrono>

#include "automation/qvfauto.h"

namespace qv::sim {
namespace {

// Starts away from 0: a counter value of 0 means "not started" to the timers.
constexpr std::int64_t kStartUs = 1'000'000;
// Sleeps may come from other threads (a command waiting while the test steps).
std::atomic<std::int64_t> g_nowUs{kStartUs};

}  // namespace

CycleStepper::CycleStepper(QVFauto* automation)
    : automation_(automation),
      wallStartUs_(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()) {
    // Each new stepper resets the shared counter, so a run does not depend on the ones before it.
    g_nowUs = kStartUs;
    previous_ = qvf::control::CurrentTimeSource();
    qvf::control::SetTimeSource(this);
}

CycleStepper::~CycleStepper() { qvf::control::SetTimeSource(previous_); }

void CycleStepper::add(Stepper stepper) {
    if (stepper) steppers_.push_back(std::move(stepper));
}

std::int64_t CycleStepper::periodUs() const {
    if (periodUs_ > 0) return periodUs_;
    QVFauto* a = automation_ ? automation_ : QVFauto::Instance();
    return a ? qvfauto::PeriodUs(a->periodSelector) : qvfauto::PeriodUs(1);
}

int CycleStepper::run(int cycles) {
    QVFauto* a = automation_ ? automation_ : QVFauto::Instance();
    int done = 0;
    while (done < cycles && !ended_) {
        advanceUs(periodUs());
        const std::int64_t now = nowUs();
        for (auto& s : steppers_) s(now);
        ++cycles_;
        ++done;
        // The cycle that ends the loop is already counted here.
        if (a && !a->RunCycle()) ended_ = true;
    }
    return done;
}

bool CycleStepper::runUntil(const std::function<bool()>& done, int maxCycles) {
    for (int i = 0; i < maxCycles && !ended_; ++i) {
        run(1);
        if (done()) return true;
    }
    // Covers a limit of 0 and a loop that had already ended, where nothing was checked above.
    return done();
}

int CycleStepper::runFor(std::int64_t microseconds) {
    // Only whole cycles run: 2500 us at a period of 1000 us takes 3.
    const std::int64_t end = nowUs() + microseconds;
    int done = 0;
    while (nowUs() < end && !ended_) done += run(1);
    return done;
}

std::int64_t CycleStepper::nowUs() const { return g_nowUs.load(); }

void CycleStepper::advanceUs(std::int64_t microseconds) {
    if (microseconds > 0) g_nowUs.fetch_add(microseconds);
}

std::int64_t CycleStepper::CounterNs() { return g_nowUs.load() * 1000; }

std::int64_t CycleStepper::WallUs() { return wallStartUs_ + g_nowUs.load() - kStartUs; }

void CycleStepper::SleepMs(std::uint32_t milliseconds) { advanceUs(static_cast<std::int64_t>(milliseconds) * 1000); }

}  // namespace qv::sim
