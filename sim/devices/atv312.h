#pragma once
// The Altivar 312 inverter as a device model:
//   0x6040 u16 control word, 0x6042 i16 speed set point (rpm), 0x6041 u16 status word, 0x6044 i16 output speed
//   0x2016:41 u16 logic inputs 1-6 in bits 0-5 (the keys and the dancer switches), relays 1-3 in bits 8-10;
//   0x2016:43 i16 analog input (the dancer), 0x2016:62 i16 analog output
//   0x2003:3 u16 software version (four nibbles), 0x2037:5 u16 the configuration command, a few ramp
//   parameters a configuration file may write
// PDO 6 carries no mapping until the driver writes one. The DRIVECOM states follow the control word one
// transition per kTransitionUs: switch on disabled (0x40), ready (0x21), switched on (0x23), operation enabled
// (0x27), fault (0x08, left by a rising reset bit 7). In operation, or under terminal control (control bit 11),
// the output speed follows the set point at kRampPerSecond; otherwise it ramps to 0. Under terminal control a run
// terminal wired to a logic input (setTerminalRunInput) gates it.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"
#include "sim/devices/motion_trace.h"

namespace qv::sim {

class Atv312Model : public DeviceModel {
public:
    enum class Power { SwitchOnDisabled, ReadyToSwitchOn, SwitchedOn, OperationEnabled, Fault };
    static constexpr std::uint16_t kControl = 0x6040, kStatus = 0x6041, kSetPoint = 0x6042, kSpeed = 0x6044,
                                   kIo = 0x2016;
    static constexpr std::uint8_t kInputsSub = 41, kAnalogInSub = 43, kAnalogOutSub = 62;
    static constexpr std::int64_t kTransitionUs = 4'000;
    static constexpr std::int64_t kRampPerSecond = 5000;

    explicit Atv312Model(std::uint8_t nodeId);
    static std::string description();

    void setInput(int n, bool on);
    void setAnalog(std::int16_t value);
    bool relay(int n) const;
    // A drive fault now: the fault state and its emergency message.
    void fault(std::uint16_t emergencyCode);
    // The drive stops answering its control word (its own channel holds it).
    void setUnresponsive(bool on);
    // The motor is held: the output speed stays where it is.
    void setBlocked(bool on);
    // The drive's own channel wired to a logic input (a dancer switch on its run terminal): under terminal control
    // the motor runs only while input n reads the given level, and ramps to 0 otherwise. 0: it always runs.
    void setTerminalRunInput(int n, bool level);
    // Control bit 11: the drive runs on its own channel.
    bool underTerminalControl() const;
    Power power() const;
    std::int16_t speed() const;
    std::uint16_t status() const;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    MotionTrace motionTrace_;
    void publish();

    Power power_ = Power::SwitchOnDisabled;
    std::int64_t transitionAt_ = 0;
    std::int64_t now_ = 0;
    std::uint16_t lastCw_ = 0;
    std::uint8_t inputs_ = 0;
    bool unresponsive_ = false, blocked_ = false;
    int runInput_ = 0;
    bool runLevel_ = true;
    std::int64_t carryUs_ = 0;
};

}  // namespace qv::sim
