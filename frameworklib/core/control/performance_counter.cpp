/*
 * Supplies the monotonic counter, wall clock and sleep, each taken from an installed TimeSource or
 * else from the standard library. The counter alone can also be overridden by a plain function,
 * which wins over the TimeSource. Both hooks are atomic pointers, looked up anew on each call.
 */
#include "frameworklib/core/control/performance_counter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "frameworklib/core/control/time_source.h"

namespace qvf::control {
namespace {

constexpr std::int64_t kFrequency = 1'000'000'000;  // nanoseconds
std::atomic<std::int64_t (*)()> g_source{nullptr};
std::atomic<TimeSource*> g_timeSource{nullptr};

std::int64_t clockTicks() {
    if (TimeSource* t = g_timeSource.load()) return t->CounterNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::int64_t PerformanceCounter() {
    auto source = g_source.load();
    std::int64_t ticks = source ? source() : clockTicks();
    // Timers keep 0 for "not started" or "no delay running", so a genuine 0 reading becomes 1.
    return ticks == 0 ? 1 : ticks;
}

std::int64_t PerformanceFrequency() { return kFrequency; }

// Integer division drops the part millisecond: 1,999,999 ticks give 1.
std::int64_t TicksToMs(std::int64_t ticks) { return ticks / (kFrequency / 1000); }

std::int64_t MsToTicks(std::int64_t milliseconds) { return milliseconds * (kFrequency / 1000); }

void SetPerformanceCounterSource(std::int64_t (*source)()) { g_source = source; }

// Only the pointer is kept, so the source must outlive its use; null brings back the standard
// clocks.
void SetTimeSource(TimeSource* source) { g_timeSource = source; }

TimeSource* CurrentTimeSource() { return g_timeSource.load(); }

std::int64_t WallClockUs() {
    if (TimeSource* t = g_timeSource.load()) return t->WallUs();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t WallClockSeconds() { return WallClockUs() / 1'000'000; }

void SleepMs(std::uint32_t milliseconds) {
    if (TimeSource* t = g_timeSource.load()) t->SleepMs(milliseconds);
    else std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace qvf::control
