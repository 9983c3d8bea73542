#pragma once
// What the two PLCs of the older machines (motion, node 103; ink supply, node 104) share: the bus settings
// they need, the node with four receive and four transmit PDOs, the access to their PDO bits, and the one
// instance each kind keeps for the units that talk to it.
#include <cstdint>

#include "drivers/device_driver.h"

class LegacyPlc : public DeviceDriver {
public:
    bool InBit(int n) const { return (in_[n / 64][(n % 64) / 8] >> (n % 8)) & 1; }
    bool OutBit(int n) const { return (out_[n / 64][(n % 64) / 8] >> (n % 8)) & 1; }
    void SetOut(int n, bool on) {
        std::uint8_t& b = out_[n / 64][(n % 64) / 8];
        b = static_cast<std::uint8_t>(on ? b | (1u << (n % 8)) : b & ~(1u << (n % 8)));
    }

protected:
    // Sets the automation and bus timing these PLCs run with and makes the node with its PDOs; node stays
    // null when the address names no node.
    LegacyPlc(const char* deviceName, int unitNumber, const char* address);

    std::uint8_t in_[4][8] = {};
    std::uint8_t out_[4][8] = {};
};

// The single instance of a PLC kind: Create makes it and keeps it, Instance finds it, its destruction forgets it.
template <class Plc>
class SingleLegacyPlc : public LegacyPlc {
public:
    static Plc* Create(const char* selector, const char* deviceName, int unitNumber, const char* address) {
        Plc* unit = DeviceDriver::Create<Plc>(selector, deviceName, unitNumber, address);
        if (unit) instance_ = unit;
        return unit;
    }
    // Null when none exists.
    static Plc* Instance() { return static_cast<Plc*>(instance_); }

protected:
    using LegacyPlc::LegacyPlc;
    ~SingleLegacyPlc() override {
        // Compared as this base: the derived part is already gone here.
        if (instance_ == this) instance_ = nullptr;
    }

private:
    static inline SingleLegacyPlc* instance_ = nullptr;
};
