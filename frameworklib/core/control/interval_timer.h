#pragma once
// Tells when a period has passed since it was armed or last expired.
#include <cstdint>

class IntervalTimer {
public:
    // Arms the timer now, or stops it.
    void Start(bool run = true);
    std::int64_t ElapsedMs();
    // The first call only arms the timer; an expiry re-arms it from the moment it was noticed.
    bool Expired(std::int32_t periodMs);
    // While the condition holds: true every periodMs; a false condition re-arms the timer and answers false.
    bool Expired(bool condition, std::int32_t periodMs);
    void Disable(bool disabled) { disabled_ = disabled ? 1 : 0; }
    bool IsStarted() const { return start_ != 0; }
    // Counter ticks between the last two expiries.
    std::int64_t LastPeriod() const { return lastPeriod_; }

private:
    std::uint8_t disabled_ = 0;
    std::int64_t start_ = 0;  // counter value; 0 = not started
    std::int64_t now_ = 0;
    std::int64_t lastPeriod_ = 0;
};
