#pragma once
// The one clock of the machine side: the performance counter, calendar time and sleeps all read it, so a test
// can run the automation cycle on simulated time.
#include <cstdint>

namespace qvf::control {

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Monotonic nanoseconds; never 0.
    virtual std::int64_t CounterNs() = 0;
    // Calendar time in microseconds since 1970.
    virtual std::int64_t WallUs() = 0;
    // Lets the given time pass (a simulated clock moves on at once).
    virtual void SleepMs(std::uint32_t milliseconds) = 0;
};

// Installs the clock every machine-side timer reads; null restores the system clocks.
void SetTimeSource(TimeSource* source);
TimeSource* CurrentTimeSource();

// Calendar time through the installed source.
std::int64_t WallClockUs();
std::int64_t WallClockSeconds();
// Sleeps through the installed source.
void SleepMs(std::uint32_t milliseconds);

}  // namespace qvf::control
