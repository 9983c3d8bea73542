#pragma once
// The four-zone heater controller as a device model:
//   0x100A str software version
//   0x2400+z subs 1-4 u16 zone z in: temperature, state bits, reserved, active set point (transmit PDO z)
//   0x2500+z subs 1-4 u16 zone z out: set point, reserved, command bits, alarm threshold (receive PDO z)
//   0x751A subs 1-4 u16 AL 2 level; 0x2371 / 0x2372 subs 1-4 u16 the stored dictionary name
//   0x7402 subs 1-4 i16 set point 1, 0x2005 subs 1-4 u8 autotuning: configuration objects a file may write
// Each zone's temperature moves toward its set point by kRatePerSecond; "Heating" (state bit 5) while below,
// "AL2" (state bit 9) while above a non-zero alarm threshold.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Gfx4Model : public DeviceModel {
public:
    static constexpr std::uint16_t kZoneIn = 0x2400, kZoneOut = 0x2500, kAl2Level = 0x751A;
    static constexpr std::int64_t kRatePerSecond = 100;
    static constexpr std::uint16_t kHeating = 1u << 5, kAl2 = 1u << 9;

    explicit Gfx4Model(std::uint8_t nodeId);
    static std::string description();
    std::int16_t temperature(int zone) const;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    std::int64_t carryUs_[4] = {};
};

}  // namespace qv::sim
