#pragma once
// The timers' tick source: the monotonic clock, read as a counter with a process-wide frequency.
#include <cstdint>

namespace qvf::control {

// Ticks since an arbitrary start; never 0, so 0 can mean "not started".
std::int64_t PerformanceCounter();
// Ticks per second, fixed for the life of the process.
std::int64_t PerformanceFrequency();
// Milliseconds in a tick difference, without overflow for any difference.
std::int64_t TicksToMs(std::int64_t ticks);
std::int64_t MsToTicks(std::int64_t milliseconds);

// Tests drive the timers with their own counter (same frequency); null restores the clock.
void SetPerformanceCounterSource(std::int64_t (*source)());

}  // namespace qvf::control
