#pragma once
// Periodic waits on the monotonic clock and a wake-up event that other threads set without locking.
#include <cstdint>

namespace qv::timer {

// A wake-up event: Set from any thread (async-signal-safe), consumed by the waiter.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void Set();
    // True when the event was set since the last consume; clears it.
    bool Consume();
    // Waits up to timeoutMs for the event; true when it was set (and consumes it).
    bool Wait(std::uint32_t timeoutMs);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

enum class WaitResult { Timer, Event, Stopped, Error };

// A periodic timer (automatic reset) that starts at once with its period.
class PeriodicTimer {
public:
    explicit PeriodicTimer(std::uint32_t periodUs);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    bool valid() const { return fd_ >= 0; }
    // Waits for the next period, or for the event when one is given, whichever comes first.
    WaitResult Wait(WakeEvent* event = nullptr);
    // Periods that passed unseen before the last Wait returned (0 when on time).
    std::uint64_t missed() const { return missed_; }

private:
    int fd_ = -1;
    std::uint64_t missed_ = 0;
};

}  // namespace qv::timer
