#pragma once
// Delays the rising and the falling edge of a digital input.
#include <cstdint>

class DelayTimer {
public:
    DelayTimer() = default;
    DelayTimer(std::int32_t onDelayMs, std::int32_t offDelayMs) : offDelay_(offDelayMs), onDelay_(onDelayMs) {}

    void SetInput(std::uint8_t value);
    std::uint8_t GetOutput();
    bool IsIdle() const { return deadline_ == 0; }
    void SetOnDelay(std::int32_t milliseconds) { onDelay_ = milliseconds; }
    void SetOffDelay(std::int32_t milliseconds) { offDelay_ = milliseconds; }

private:
    std::uint8_t input_ = 0;
    std::uint8_t held_ = 0;
    std::int32_t offDelay_ = 0;
    std::int32_t onDelay_ = 0;
    std::int64_t deadline_ = 0;  // counter value; 0 = no delay running
};
