/*
 * Two polled timers: one delays the changes of an on/off signal, the other tells when a period has
 * passed. Neither has a thread; time is looked at only when a method is called, and a stored tick
 * value of 0 means that nothing is running.
 */
#include "frameworklib/core/control/delay_timer.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/performance_counter.h"

using qvf::control::MsToTicks;
using qvf::control::PerformanceCounter;
using qvf::control::TicksToMs;

void DelayTimer::SetInput(std::uint8_t value) {
    if (value != input_) {
        if (value == 0 && offDelay_ != 0) {
            deadline_ = PerformanceCounter() + MsToTicks(offDelay_);
            held_ = 1;
        } else if (value != 0 && onDelay_ != 0) {
            deadline_ = PerformanceCounter() + MsToTicks(onDelay_);
            held_ = 0;
        }
    }
    input_ = value;
}

std::uint8_t DelayTimer::GetOutput() {
    if (deadline_ == 0) return input_;
    if (PerformanceCounter() < deadline_) return held_;
    deadline_ = 0;
    return input_;
}

void IntervalTimer::Start(bool run) {
    start_ = 0;
    if (run) start_ = PerformanceCounter();
}

std::int64_t IntervalTimer::ElapsedMs() {
    if (start_ == 0) return 0;
    now_ = PerformanceCounter();
    return TicksToMs(now_ - start_);
}

bool IntervalTimer::Expired(std::int32_t periodMs) {
    if (disabled_) return false;
    if (start_ == 0) {
        Start(true);
        return false;
    }
    if (ElapsedMs() < periodMs) return false;
    lastPeriod_ = now_ - start_;
    // The next period counts from this call, not from when it was due: with a period of 100 ms, a
    // call at 130 ms returns true and the next can do so at 230 ms.
    start_ = now_;
    return true;
}

bool IntervalTimer::Expired(bool condition, std::int32_t periodMs) {
    if (!condition) {
        Start(false);  // counting begins at the first call with the condition true
        return false;
    }
    return Expired(periodMs);
}
