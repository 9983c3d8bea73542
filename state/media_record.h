#pragma once
// The settings of the media in use: one process-wide record whose fields are bound to key-less parameters by
// id, stored per preset as "Media/<name>" (app/data/media.h).
#include <cstddef>
#include <cstdint>

struct MediaRecord {
    std::int16_t width;               // 176, mm
    std::int16_t width2;              // 177
    float headGap;                    // 181, mm
    float feedingCompensation;        // 195
    std::int16_t bidirAlignment[4];   // 187 to 190: standard, high, fast, maximum speed
    std::uint8_t reserved1[8];
    std::uint8_t antifoamDuration;    // 204, seconds
    std::uint8_t antifoamInterval;    // 203, metres
    std::uint8_t reserved2[10];
    std::uint8_t tension;             // 178, percent
    std::uint8_t uvLampPower;         // 179, percent
    std::uint8_t uvLamps;             // 180: 0 single, 1 double
    std::uint8_t reserved3[61];

    // The tension as the machine applies it: below 10 reads as the default 50, above 100 as 100.
    int Tension() const;
};
static_assert(sizeof(MediaRecord) == 104);
static_assert(offsetof(MediaRecord, bidirAlignment) == 12 && offsetof(MediaRecord, antifoamDuration) == 28 &&
              offsetof(MediaRecord, tension) == 40 && offsetof(MediaRecord, uvLamps) == 42);

// The settings in use. No lock: the store writes it on the boot thread and the command thread, the machine
// and the print engine read single fields.
extern MediaRecord CurrentMediaRecord;

// A record of the fields' declared defaults: the settings in use before a load, and a fresh "Default" preset.
constexpr MediaRecord kDefaultMediaRecord = {.width = 0,
                                             .width2 = 0,
                                             .headGap = 0,
                                             .feedingCompensation = 0,
                                             .bidirAlignment = {},
                                             .reserved1 = {},
                                             .antifoamDuration = 0,
                                             .antifoamInterval = 50,
                                             .reserved2 = {},
                                             .tension = 50,
                                             .uvLampPower = 0,
                                             .uvLamps = 0,
                                             .reserved3 = {}};
