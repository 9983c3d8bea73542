#pragma once
// The stepped machine's clock for a test that runs the program's own boot thread on it, with one exception: once the
// boot keeps house (its record shows "Listen(1)"), that thread's sleeps of ten seconds would move the machine's time
// on by as much each and leave the drives silent and every later command wait expired, so they wait on the real
// clock instead.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/hooks/call_log.h"

namespace boottest {

// Set on the boot thread.
inline thread_local bool onBootThread = false;

class BootClock : public qvf::control::TimeSource {
public:
    // slice: how long one such sleep waits at most (none: until Release).
    BootClock(qvf::control::TimeSource& machine, const qvf::CallLog& log,
              std::optional<std::chrono::milliseconds> slice = std::nullopt)
        : machine_(machine), log_(log), slice_(slice) {
        qvf::control::SetTimeSource(this);
    }
    ~BootClock() override { qvf::control::SetTimeSource(&machine_); }
    BootClock(const BootClock&) = delete;
    BootClock& operator=(const BootClock&) = delete;

    std::int64_t CounterNs() override { return machine_.CounterNs(); }
    std::int64_t WallUs() override { return machine_.WallUs(); }
    void SleepMs(std::uint32_t milliseconds) override {
        if (!onBootThread || log_.Lines("Listen(1)").empty()) return machine_.SleepMs(milliseconds);
        std::unique_lock lock(mutex_);
        const auto released = [this] { return released_; };
        if (slice_) wake_.wait_for(lock, *slice_, released);
        else wake_.wait(lock, released);
    }
    // Before the boot thread is asked to stop.
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }

private:
    qvf::control::TimeSource& machine_;
    const qvf::CallLog& log_;
    const std::optional<std::chrono::milliseconds> slice_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
};

}  // namespace boottest
