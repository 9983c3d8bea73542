#include "frameworklib/core/control/performance_counter.h"

#include <atomic>
#include <chrono>

namespace qvf::control {
namespace {

constexpr std::int64_t kFrequency = 1'000'000'000;  // nanoseconds
std::atomic<std::int64_t (*)()> g_source{nullptr};

std::int64_t clockTicks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::int64_t PerformanceCounter() {
    auto source = g_source.load();
    std::int64_t ticks = source ? source() : clockTicks();
    return ticks == 0 ? 1 : ticks;
}

std::int64_t PerformanceFrequency() { return kFrequency; }

std::int64_t TicksToMs(std::int64_t ticks) { return ticks / (kFrequency / 1000); }

std::int64_t MsToTicks(std::int64_t milliseconds) { return milliseconds * (kFrequency / 1000); }

void SetPerformanceCounterSource(std::int64_t (*source)()) { g_source = source; }

}  // namespace qvf::control
