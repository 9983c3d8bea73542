#include "machine/ctrl/ctrl_wait.h"

#include <algorithm>
#include <atomic>

#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"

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
std::atomic<bool> stopRaised{false};

}  // namespace

std::int64_t CtrlTimeline::NowMs() { return qvf::control::TicksToMs(qvf::control::PerformanceCounter()); }

void SetCtrlTimeline(CtrlTimeline* timeline) { current = timeline; }

bool CtrlWaitUntil(const std::function<bool()>& done, int milliseconds) {
    CtrlTimeline* t = current.load();
    return (t ? t : &clockTimeline)->WaitUntil(done, std::max(milliseconds, 0));
}

void CtrlSleep(int milliseconds) {
    if (CtrlTimeline* t = current.load()) {
        t->WaitUntil(nullptr, std::max(milliseconds, 0));
        return;
    }
    // On the machine's clock in steps of at most 100 ms, so that a stop ends it within one.
    ClockTimeline::Wait([] { return stopRaised.load(); }, std::max(milliseconds, 0), 100);
}

void CtrlRaiseStop(bool raised) { stopRaised = raised; }
bool CtrlStopRaised() { return stopRaised.load(); }

std::int64_t CtrlNowMs() {
    CtrlTimeline* t = current.load();
    return (t ? t : &clockTimeline)->NowMs();
}
