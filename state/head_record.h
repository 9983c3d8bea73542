#pragma once
// One printhead the machine has seen, as "heads.dat" stores it: 496 bytes, little-endian, no header.
#include <cstddef>
#include <cstdint>

// Plain data without member initialisers: zeroed by value-initialisation ({}), copied as bytes.
struct HeadRecord {
    std::int32_t serial;     // numeric serial read from the head; 0: an empty row
    std::int32_t firstSeen;  // seconds since 1970 when the head was first detected ("Installed")
    std::int32_t lastSeen;   // seconds since 1970 when it was last detected ("Removed" once gone)
    char waveformCode[32];   // "%s#%d": ink name and colour code of the waveform last loaded (first half)
    char serialText[10];     // "%04d-%04d"
    std::uint8_t installed;  // set while a listing finds the head at a position; cleared at load
    std::uint8_t reserved1[37];
    char waveformCode2[32];  // the same for the second half, on models whose heads serve two channels
    std::uint8_t reserved2[372];

    // The waveform code of half 0 or 1.
    char* WaveformCode(int half) { return half ? waveformCode2 : waveformCode; }
    const char* WaveformCode(int half) const { return half ? waveformCode2 : waveformCode; }
};
static_assert(sizeof(HeadRecord) == 496, "heads.dat record");
static_assert(offsetof(HeadRecord, waveformCode) == 12 && offsetof(HeadRecord, serialText) == 44 &&
                  offsetof(HeadRecord, installed) == 54 && offsetof(HeadRecord, waveformCode2) == 92,
              "heads.dat field offsets");
