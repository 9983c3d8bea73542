/*
 * Waits by polling a condition, or by plain sleeping, on the steady clock unless another timeline
 * has been installed, which then serves both calls.
 */
#include "machine/ctrl_wait.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Completion events are set from the loop thread; a 1 ms poll serves any mix of events and conditions.
class RealTimeline : public CtrlTimeline {
public:
    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            // Tested before the deadline, so a wait of 0 ms still checks once and a condition met
            // during the last sleep counts.
            if (done && done()) return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto step = done ? std::chrono::milliseconds(1) : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
        }
    }
};

RealTimeline realTimeline;
std::atomic<CtrlTimeline*> current{nullptr};

}  // namespace

void SetCtrlTimeline(CtrlTimeline* timeline) { current = timeline; }

bool CtrlWaitUntil(const std::function<bool()>& done, int milliseconds) {
    // Loaded once: a wait already running keeps its timeline when another is installed.
    CtrlTimeline* t = current.load();
    return (t ? t : &realTimeline)->WaitUntil(done, milliseconds < 0 ? 0 : milliseconds);
}

void CtrlSleep(int milliseconds) { CtrlWaitUntil(nullptr, milliseconds); }
