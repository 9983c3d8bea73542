#pragma once
// A counting semaphore that can be emptied and whose waiters can be released, so that no thread waits on it
// across a restart of the machine.
#include <chrono>
#include <condition_variable>
#include <mutex>

class SwatheSemaphore {
public:
    explicit SwatheSemaphore(int maximum) : maximum_(maximum) {}
    // Count back to 0, open for waiting.
    void Reset() {
        std::lock_guard lock(mutex_);
        count_ = 0;
        closed_ = false;
    }
    // Count back to 0: units of an earlier job are dropped, waiters stay as they are.
    void Drain() {
        std::lock_guard lock(mutex_);
        count_ = 0;
    }
    // Wakes every waiter; waits fail until Reset.
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // False when the count would pass the maximum.
    bool Release(int n = 1) {
        {
            std::lock_guard lock(mutex_);
            if (n < 0 || count_ + n > maximum_) return false;
            count_ += n;
        }
        cv_.notify_all();
        return true;
    }
    // False on time-out or when closed.
    bool Acquire(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return closed_ || count_ > 0; }) || closed_) return false;
        --count_;
        return true;
    }
    int Count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    int maximum_;
    bool closed_ = false;
};
