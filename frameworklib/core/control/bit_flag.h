#pragma once
#include <cstdint>

// One byte used as a flag.
class BitFlag {
public:
    std::uint8_t Set(std::uint8_t value) { value_ = value; return value_; }
    std::uint8_t Get() const { return value_; }
    std::int8_t GetSigned() const { return static_cast<std::int8_t>(value_); }

private:
    std::uint8_t value_ = 0;
};
