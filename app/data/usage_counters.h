#pragma once
// The machine's identity, file "info.dat" (36 bytes), and its lifetime counters, file "counters2.dat"
// (2128 bytes), little-endian; and the 64-byte "counters.dat" of older program versions.
#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct MachineInfo {
    char ManufacturingID[16];
    std::int32_t InstallationDate;  // seconds since 1970 of the first start; 0 not yet set
    char OrderID[16];
};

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
    float MediaMeter;                  // metres, the resettable media counter
    std::int32_t PressureUnitTotal;    // compressor seconds of the pressure management unit
    std::uint32_t PressureUnitCount1;  // the unit's three switching counts
    std::uint32_t PressureUnitCount2;
    std::uint32_t PressureUnitCount3;
    std::uint8_t reserved4[12];
};

struct LegacyCounters {
    std::uint32_t PowerCycles;
    std::int32_t PowerOnTime;
    std::uint8_t reserved1[32];
    std::int32_t CarriageScans;
    std::uint8_t reserved2[4];
    std::int32_t CappingMotion;
    std::uint8_t reserved3[4];
    float PrintedLinearMeters;
    float PrintedSquareMeters;
};
#pragma pack(pop)
static_assert(sizeof(MachineInfo) == 36 && offsetof(MachineInfo, OrderID) == 20);
static_assert(sizeof(UsageCounters) == 2128, "counters2.dat layout");
static_assert(offsetof(UsageCounters, CarriageTravel) == 16 && offsetof(UsageCounters, CappingMotion) == 24);
static_assert(offsetof(UsageCounters, PrintedLinearMeters) == 32 && offsetof(UsageCounters, PrintedSquareMeters) == 40);
static_assert(offsetof(UsageCounters, MediaMeter) == 2096 && offsetof(UsageCounters, PressureUnitTotal) == 2100);
static_assert(offsetof(UsageCounters, PressureUnitCount3) == 2112);
static_assert(sizeof(LegacyCounters) == 64 && offsetof(LegacyCounters, CarriageScans) == 40);
static_assert(offsetof(LegacyCounters, CappingMotion) == 48 && offsetof(LegacyCounters, PrintedLinearMeters) == 56);

namespace counters {
constexpr const char* kFile = "counters2.dat";
constexpr const char* kLegacyFile = "counters.dat";
constexpr const char* kInfoFile = "info.dat";
// Carriage travel of one scan, taken over from the older counters (millimetres).
constexpr double kLegacyScanTravel = 1200;

// Reads "counters2.dat" into a cleared block; a shorter file leaves the rest 0 and is reported and kept as
// ".bad". False when it cannot be opened.
bool Read(const std::string& path, UsageCounters& counters);
// Takes over the values of an older "counters.dat" into a cleared block. False when it cannot be opened.
bool ReadLegacy(const std::string& path, UsageCounters& counters);
// Writes the whole block safely (temporary file, rename, then the commit).
bool Write(const std::string& path, const UsageCounters& counters);
// Reads "info.dat" into a cleared block (a shorter file is reported). False when it cannot be opened.
bool ReadInfo(const std::string& path, MachineInfo& info);
bool WriteInfo(const std::string& path, const MachineInfo& info);
}  // namespace counters

// Rewrites an order number as "%d-%02d/%02d" (with a unit number 1 to 4) or "%d/%02d": 1 when the text
// changed, 0 when it was normal already, 2 when it is no order number (the text stays).
std::int32_t NormalizeOrderId(std::string& text);
