#pragma once
// The Unidrive M200 inverter as a device model (drive parameters at 0x2000 + menu, subindex = parameter):
//   0x200A:40 u16 status word: bit 0 healthy, 1 active, 2 zero speed, 5 at frequency, 12 reverse command,
//             13 reverse run (transmit PDO 1 with 0x2002:1 i16, the output speed)
//   0x2006:42 u16 control word: bit 0 enable, 4 fwd/rev (reverse), 5 run, 13 reset (a rising edge clears a
//             trip); 0x2001:21 i16 speed reference (receive PDO 1)
//   0x2008:20 u16 digital inputs, bits 1-4; 0x2007:1/2 i16 analog inputs (transmit PDO 3)
//   0x2012:31 u16 digital output, 0x2012:11 i16 analog output (receive PDO 3)
//   0x2005:6 / 0x2005:8 u32 rated frequency and speed; 0x200B:79-82 u32 the stored dictionary name;
//   0x2101:14, 0x2008:22, 0x2831:2/3 and a few ramp parameters that a configuration file may write.
// The PDOs carry no mapping until the driver writes one. While healthy, enabled and running, the output speed
// follows the reference (negated with fwd/rev) at kRampPerSecond.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"
#include "sim/devices/motion_trace.h"

namespace qv::sim {

class M200Model : public DeviceModel {
public:
    static constexpr std::uint16_t kStatus = 0x200A, kControl = 0x2006, kSpeed = 0x2002, kReference = 0x2001,
                                   kInputs = 0x2008, kRated = 0x2005, kDictionaryName = 0x200B;
    static constexpr std::uint8_t kStatusSub = 40, kControlSub = 42, kReferenceSub = 21, kInputsSub = 20;
    static constexpr std::int64_t kRampPerSecond = 10000;

    explicit M200Model(std::uint8_t nodeId);
    static std::string description();

    // Digital input n (1-4).
    void setInput(int n, bool on);
    bool input(int n) const;
    // A trip: not healthy, the emergency message sent; a reset pulse clears it unless it is held.
    void trip(std::uint16_t emergencyCode, bool held = false);
    void releaseTrip() { held_ = false; }
    bool healthy() const;
    std::int16_t speed() const;
    std::uint16_t status() const;
    std::string storedDictionaryName() const;
    void setStoredDictionaryName(const std::string& name);
    int resets() const { return resets_; }

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;
    // Life guarding lost: the inverter trips.
    void onLifeGuardingLost() override;

private:
    MotionTrace motionTrace_;
    bool tripped_ = false, held_ = false;
    int resets_ = 0;
    std::int64_t carryUs_ = 0;
};

}  // namespace qv::sim
