/*
 * Converts designed durations to real ones by a single process-wide scale and builds the engine's
 * sleeps, abort signal and auto-reset event on that. Waits convert their limit once when they
 * start, so a later SetTimeScale does not affect a wait in progress.
 */
#include "printengine/scaled_time.h"

#include <cstdlib>
#include <thread>

namespace printengine {
namespace {
double scaleFromEnvironment() {
    const char* text = std::getenv("QV_TIME_SCALE");
    if (!text) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Text that does not start with a number, zero and negative values all fall back to 1, which
    // keeps the division in RealDuration valid.
    return end != text && value > 0 ? value : 1.0;
}

std::atomic<double>& scale() {
    static std::atomic<double> value{scaleFromEnvironment()};
    return value;
}
}  // namespace

double TimeScale() { return scale().load(); }

void SetTimeScale(double value) { scale() = value > 0 ? value : 1.0; }

std::chrono::nanoseconds RealDuration(Designed designed) {
    if (designed.count() <= 0) return std::chrono::nanoseconds(0);
    // At scale 100 a limit of 120000 ms becomes 1.2 s.
    auto real = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(designed).count() / TimeScale()));
    return std::max(real, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
}

std::int64_t DesignedNowMs() {
    // Accumulated so that a change of scale does not make designed time jump back.
    static std::mutex mutex;
    static auto lastReal = std::chrono::steady_clock::now();
    static double designedMs = 0;
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    // At scale 10, 100 ms of real time add 1000 designed ms.
    designedMs += std::chrono::duration<double, std::milli>(now - lastReal).count() * TimeScale();
    lastReal = now;
    return static_cast<std::int64_t>(designedMs);
}

void AbortSignal::Raise() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter between its check and its sleep cannot miss the
        // notification.
        raised_ = true;
    }
    changed_.notify_all();
}

void AbortSignal::Clear() {
    std::lock_guard lock(mutex_);
    raised_ = false;
}

bool AbortSignal::SleepFor(Designed designed) {
    std::unique_lock lock(mutex_);
    return WaitScaled(changed_, lock, designed, [&] { return raised_.load(); });
}

void SleepDesigned(Designed designed) { std::this_thread::sleep_for(RealDuration(designed)); }

void AutoResetEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool AutoResetEvent::Wait(Designed limit) {
    std::unique_lock lock(mutex_);
    if (!WaitScaled(cv_, lock, limit, [&] { return set_; })) return false;
    // Consumed under the lock, so one Set releases one Wait; several Sets before a Wait count as
    // one.
    set_ = false;
    return true;
}

}  // namespace printengine
