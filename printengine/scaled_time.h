#pragma once
// The print engine's time: every limit it waits for (transfer, connect, boot and package waits) is a designed
// duration that passes QV_TIME_SCALE times faster in real time, so a 120 s limit is tested in a fraction of it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace printengine {

using Designed = std::chrono::milliseconds;

// Real time runs this many times faster than designed time: QV_TIME_SCALE (default 1), or what a test set.
double TimeScale();
void SetTimeScale(double scale);

// The real duration of a designed one (at least 1 ms unless it is 0).
std::chrono::nanoseconds RealDuration(Designed designed);
// Designed milliseconds since an arbitrary start; differences measure designed time.
std::int64_t DesignedNowMs();

// A flag that waits can listen to: raised, every wait on it returns at once until it is cleared.
class AbortSignal {
public:
    void Raise();
    void Clear();
    bool Raised() const { return raised_.load(); }
    // Sleeps the designed duration; true when the signal was raised first (or already).
    bool SleepFor(Designed designed);

private:
    std::atomic<bool> raised_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The one wait helper: waits on the condition until the predicate holds or the designed limit passes.
// True when the predicate held.
template <class Pred>
bool WaitScaled(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Designed limit, Pred pred) {
    return cv.wait_for(lock, RealDuration(limit), pred);
}

// Sleeps a designed duration (for waits nothing can cut short).
void SleepDesigned(Designed designed);

// An auto-reset event: Set wakes one waiter (or the next one) and clears itself.
class AutoResetEvent {
public:
    void Set();
    void Reset();
    // True when the event was set within the designed limit.
    bool Wait(Designed limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace printengine
