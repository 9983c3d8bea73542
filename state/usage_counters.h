#pragma once
// The machine's identity, file "info.dat" (36 bytes), and its lifetime counters, file "counters2.dat"
// (2128 bytes), little-endian; and the 64-byte "counters.dat" of older program versions. The counters are one
// record shared by the machine, the print engine, the pages and the application: every change and every copy
// takes its lock for a moment, and a save writes a copy.
#include <cstddef>
#include <cstdint>
#include <mutex>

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
std::mutex& SharedMutex();
// The one record; read or change it only under SharedMutex() (ChangeCounters, CopyCounters).
UsageCounters& SharedRecord();
}  // namespace counters

// Changes the shared counters under their lock: change(UsageCounters&). Cheap enough for the cycle.
template <class Change>
void ChangeCounters(Change&& change) {
    std::lock_guard lock(counters::SharedMutex());
    change(counters::SharedRecord());
}
// A copy of the shared counters taken under their lock.
UsageCounters CopyCounters();
