#include "machine/ctrl/ctrl_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/manual_event.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"

namespace {

// Completion events are set from the loop thread; a 1 ms poll serves any mix of events and conditions. Time
// is the machine's clock, so a replaced clock also governs these waits.
class ClockTimeline : public CtrlTimeline {
public:
    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        return Wait(done, milliseconds, done ? 1 : 100);
    }
    // done polled every step milliseconds at the most.
    static bool Wait(const std::function<bool()>& done, int milliseconds, int step) {
        using namespace qvf::control;
        std::int64_t end = PerformanceCounter() + MsToTicks(milliseconds);
        for (;;) {
            if (done && done()) return true;
            std::int64_t left = TicksToMs(end - PerformanceCounter());
            if (left <= 0) return false;
            SleepMs(static_cast<std::uint32_t>(std::min<std::int64_t>(left, step)));
        }
    }
};

ClockTimeline clockTimeline;
std::atomic<CtrlTimeline*> current{nullptr};

// The stop: the shares of the stops under way, the requests made and answered, the service threads let go.
std::atomic<int> stopsUnderWay{0};
std::atomic<std::uint64_t> requestsMade{0}, requestsAnswered{0};
std::mutex letGoMutex;
std::vector<std::shared_ptr<ManualEvent>> letGo;

thread_local int idleDutyDepth = 0;
// The threads inside an idle duty.
std::atomic<int> dutiesUnderWay{0};
thread_local int restDepth = 0;

constexpr int kSleepStepMs = 100;

void answerUpTo(std::uint64_t made) {
    std::uint64_t answered = requestsAnswered.load();
    while (answered < made && !requestsAnswered.compare_exchange_weak(answered, made)) {
    }
}

}  // namespace

std::int64_t CtrlTimeline::NowMs() { return qvf::control::TicksToMs(qvf::control::PerformanceCounter()); }

void SetCtrlTimeline(CtrlTimeline* timeline) { current = timeline; }

bool CtrlWaitsCut() { return MachineHoldCut() || CtrlStartupEndedByRestart(); }

bool CtrlLoopStopped() { return Plotter().CyclesEnded(); }

bool CtrlWorkEnded() {
    // A release of the units ends a reader's waits even while it brings the machine to rest: the loop stops anyway.
    // Once the loop has stopped nothing moves any more, nor can be brought to rest.
    if (MachineReadAskedBack() || CtrlLoopStopped()) return true;
    // The program's stop gives bringing the machine to rest its share of the stop's limit, and no more.
    if (restDepth > 0) return CtrlRestTimeUp();
    return CtrlWaitsCut() || CtrlDutyStopped();
}

const char* CtrlWorkEndedBy() {
    if (restDepth > 0 && CtrlRestTimeUp()) return "the stop's limit for bringing the machine to rest";
    if (CtrlWaitsCut()) return "a restart";
    if (CtrlDutyStopped()) return "the machine's stop";
    if (CtrlLoopStopped()) return "the automation loop's stop";
    return "a stop or rebuild of the machine";
}

CtrlBringToRest::CtrlBringToRest() { ++restDepth; }
CtrlBringToRest::~CtrlBringToRest() { --restDepth; }
bool CtrlBringingToRest() { return restDepth > 0; }

CtrlWaitResult CtrlWait(const std::function<bool()>& done, int milliseconds) {
    CtrlTimeline* t = current.load();
    if (!t) t = &clockTimeline;
    if (!done) {
        t->WaitUntil(nullptr, std::max(milliseconds, 0));
        return CtrlWaitResult::TimedOut;
    }
    // A thread whose work was ended leaves the wait, which then did not see its condition.
    bool ended = false;
    const bool held = t->WaitUntil(
        [&] {
            if (done()) return true;
            ended = CtrlWorkEnded();
            return ended;
        },
        std::max(milliseconds, 0));
    if (ended) return CtrlWaitResult::Ended;
    return held ? CtrlWaitResult::Met : CtrlWaitResult::TimedOut;
}

bool CtrlWaitUntil(const std::function<bool()>& done, int milliseconds) {
    return CtrlWait(done, milliseconds) == CtrlWaitResult::Met;
}

bool CtrlSleep(int milliseconds) {
    const int ms = std::max(milliseconds, 0);
    CtrlTimeline* t = current.load();
    if (idleDutyDepth == 0) {
        // Plain delays, in steps of at most 100 ms: a thread whose work was ended leaves it within one.
        for (int left = ms; left > 0; left -= kSleepStepMs) {
            if (CtrlWorkEnded()) return false;
            const int step = std::min(left, kSleepStepMs);
            if (t) t->WaitUntil(nullptr, step);
            else ClockTimeline::Wait(nullptr, step, kSleepStepMs);
        }
        return !CtrlWorkEnded();
    }
    // On the machine's clock in steps of at most 100 ms, so that a stop ends it within one.
    const auto stopped = [] { return CtrlWorkEnded(); };
    if (stopped()) return false;
    return !(t ? t->WaitUntil(stopped, ms) : ClockTimeline::Wait(stopped, ms, kSleepStepMs));
}

std::int64_t CtrlNowMs() {
    CtrlTimeline* t = current.load();
    return (t ? t : &clockTimeline)->NowMs();
}

void CtrlRequestStop() { ++requestsMade; }

void CtrlDropStopRequests() { answerUpTo(requestsMade.load()); }

CtrlStop::CtrlStop(bool answersRequests) : answers_(answersRequests), seen_(requestsMade.load()) { ++stopsUnderWay; }

CtrlStop::~CtrlStop() {
    if (answers_) answerUpTo(seen_);
    --stopsUnderWay;
}

void CtrlKeepStopFor(std::shared_ptr<ManualEvent> ended) {
    if (!ended) return;
    std::lock_guard lock(letGoMutex);
    letGo.push_back(std::move(ended));
}

bool CtrlStopRaised() {
    if (stopsUnderWay.load() > 0 || requestsAnswered.load() < requestsMade.load()) return true;
    std::lock_guard lock(letGoMutex);
    std::erase_if(letGo, [](const std::shared_ptr<ManualEvent>& ended) { return ended->IsSet(); });
    return !letGo.empty();
}

CtrlIdleDuty::CtrlIdleDuty() {
    if (idleDutyDepth++ == 0) ++dutiesUnderWay;
}
CtrlIdleDuty::~CtrlIdleDuty() {
    if (--idleDutyDepth == 0) --dutiesUnderWay;
}

bool CtrlWaitDutiesEnded(int limitMs) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(limitMs);
    const int own = idleDutyDepth > 0 ? 1 : 0;
    while (dutiesUnderWay.load() > own) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

bool CtrlDutyStopped() { return idleDutyDepth > 0 && CtrlStopRaised(); }
