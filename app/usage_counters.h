#pragma once
// The machine's lifetime counters, file "counters2.dat" (2128 bytes, little-endian), and the 64-byte
// "counters.dat" of older program versions.
#include <cstddef>
#include <cstdint>
#include <string>

struct UsageCounters {
    std::uint32_t PowerCycles;
    std::int32_t PowerOnTime;  // seconds the program has run
    std::uint32_t CarriageScans;
    std::uint8_t reserved1[4];
    double CarriageTravel;  // millimetres
    std::uint32_t CappingMotion;
    std::uint8_t reserved2[4];
    double PrintedLinearMeters;
    double PrintedSquareMeters;
    std::uint8_t reserved3[2048];
    float MediaMeter;                 // metres, the resettable media counter
    std::int32_t PressureUnitTotal;   // compressor seconds of the pressure management unit
    std::uint32_t PressureUnitCount1;  // the unit's three switching counts
    std::uint32_t PressureUnitCount2;
    std::uint32_t PressureUnitCount3;
    std::uint8_t reserved4[12];
};
static_assert(sizeof(UsageCounters) == 2128, "counters2.dat layout");
static_assert(offsetof(UsageCounters, MediaMeter) == 2096, "media meter offset");
static_assert(offsetof(UsageCounters, PressureUnitTotal) == 2100, "pressure unit offset");

namespace counters {
constexpr const char* kFile = "counters2.dat";
constexpr const char* kLegacyFile = "counters.dat";
constexpr std::size_t kLegacySize = 64;

// Reads "counters2.dat" (a shorter file leaves the rest 0). False when it cannot be opened.
bool Read(const std::string& path, UsageCounters& counters);
// Takes over the values of an older "counters.dat". False when it cannot be opened.
bool ReadLegacy(const std::string& path, UsageCounters& counters);
// Writes the whole block safely (temporary file, rename, commit).
bool Write(const std::string& path, const UsageCounters& counters);
}  // namespace counters
