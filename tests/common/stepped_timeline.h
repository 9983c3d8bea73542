#pragma once
// Waits of the command layer that run automation cycles on simulated time (stepped machine tests and page
// benches). With a mutex, the cycles of a waiting command thread and those the test thread runs itself never
// overlap.
#include <cstdint>
#include <functional>
#include <mutex>

#include "machine/ctrl/ctrl_wait.h"
#include "sim/stepped/cycle_stepper.h"

namespace qvtest {

class SteppedTimeline : public CtrlTimeline {
public:
    explicit SteppedTimeline(qv::sim::CycleStepper& stepper, std::mutex* cycles = nullptr)
        : stepper_(stepper), cycles_(cycles) {
        SetCtrlTimeline(this);
    }
    ~SteppedTimeline() override { SetCtrlTimeline(nullptr); }
    SteppedTimeline(const SteppedTimeline&) = delete;
    SteppedTimeline& operator=(const SteppedTimeline&) = delete;

    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        std::int64_t end = stepper_.nowUs() + std::int64_t(milliseconds) * 1000;
        for (;;) {
            if (done && done()) return true;
            if (stepper_.nowUs() >= end) return false;
            if (cycles_) {
                std::lock_guard lock(*cycles_);
                stepper_.run(1);
            } else {
                stepper_.run(1);
            }
        }
    }

private:
    qv::sim::CycleStepper& stepper_;
    std::mutex* cycles_;
};

}  // namespace qvtest
