#pragma once
// One production event as "events.log" stores it: 128 bytes, little-endian, texts zero-terminated.
#include <cstdint>

#pragma pack(push, 1)
struct EventRecord {
    std::int32_t Time;  // seconds since 1970 (UTC): the start of the event
    std::int32_t Duration;
    float Meters;
    std::uint8_t Code;
    char Description[38];
    char Notes[77];  // at most 76 characters
};
#pragma pack(pop)
static_assert(sizeof(EventRecord) == 128);

constexpr std::uint8_t kEventCodeError = 200;
