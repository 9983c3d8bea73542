/*
 * Blocks threads on a flag that another thread sets, with a mutex guarding the flag and a
 * condition variable waking the waiters.
 */
#pragma once
// A manual-reset event: stays set until reset, wakes every waiter.
#include <chrono>
#include <condition_variable>
#include <mutex>

class ManualEvent {
public:
    void Set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    bool IsSet() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        // The flag is tested before sleeping and after each wake-up, so an earlier Set is not
        // missed; a Reset that comes before a woken thread gets the mutex makes it wait on.
        cv_.wait(lock, [&] { return set_; });
    }
    // False on time-out.
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return set_; });
    }
    template <class Clock, class Duration>
    bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};
