#pragma once
// Production events: the event types of "events2.dat" (40 bytes each) and the logged events of "events.log"
// (128 bytes each), little-endian, texts zero-terminated.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct EventDefinition {
    std::uint8_t Code;  // shown with two digits; 0 marks an empty row
    std::uint8_t RemarksRequired;
    char Description[38];
};

struct EventRecord {
    std::int32_t Time;  // seconds since 1970 (UTC): the start of the event
    std::int32_t Duration;
    float Meters;
    std::uint8_t Code;
    char Description[38];
    char Notes[77];  // at most 76 characters
};
#pragma pack(pop)
static_assert(sizeof(EventDefinition) == 40);
static_assert(offsetof(EventDefinition, Description) == 2);
static_assert(sizeof(EventRecord) == 128);
static_assert(offsetof(EventRecord, Meters) == 8 && offsetof(EventRecord, Code) == 12);
static_assert(offsetof(EventRecord, Description) == 13 && offsetof(EventRecord, Notes) == 51);

constexpr std::uint8_t kEventCodeError = 200;
// What the machine's start and the pass loop log beside the operator's events.
constexpr std::uint8_t kEventCodeInitializing = 120;
constexpr std::uint8_t kEventCodeMachineReady = 121;
constexpr std::uint8_t kEventCodeStartRefused = 123;  // notes: why
constexpr std::uint8_t kEventCodeBladeSkipped = 124;  // notes: why
constexpr std::uint8_t kEventCodeHeadsUncapped = 125;  // notes: why
