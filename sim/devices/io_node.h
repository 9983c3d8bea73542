#pragma once
// A small generic I/O node, the example device model of the tests:
//   0x6200 subs 1-8  u8  rw  digital outputs (receive PDO 1), looped back to
//   0x6000 subs 1-8  u8  ro  digital inputs (transmit PDO 1) at each step
//   0x2100           u16 rw  control word (receive PDO 2, with the command byte)
//   0x2101           u16 ro  status word (transmit PDO 2, with the set point): bit 0 "ready" follows control
//                            bit 0 after the handshake delay; bit 1 "busy" while a command runs
//   0x2102           u8  rw  command, back to 0 after the command time
//   0x2103           u32 ro  uptime in ms of simulated time
//   0x2104           u16 rw  set point, 0..1000
//   0x2001 u32, 0x2002 u16, 0x2003 u8 rw: plain values; 0x2000 dom rw: a parameter block
//   receive and transmit PDOs 3 and 4: disabled, free for a driver's own mapping.
// Control bit 7 acknowledges a fault: the node sends the error-reset emergency message (code 0).
#include <cstdint>

#include "sim/devices/device_model.h"

namespace qv::sim {

class IoNode : public DeviceModel {
public:
    static constexpr std::uint16_t kInputs = 0x6000, kOutputs = 0x6200;
    static constexpr std::uint16_t kControl = 0x2100, kStatus = 0x2101, kCommand = 0x2102, kUptime = 0x2103,
                                   kSetPoint = 0x2104;
    static constexpr std::uint16_t kReady = 0x0001, kBusy = 0x0002, kFaultReset = 0x0080;
    static constexpr std::int64_t kHandshakeDelayUs = 10'000;
    static constexpr std::int64_t kCommandTimeUs = 50'000;

    explicit IoNode(std::uint8_t nodeId);
    static std::string description();

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    std::int64_t controlChangedAt_ = 0;
    std::int64_t uptimeUs_ = 0;
};

}  // namespace qv::sim
