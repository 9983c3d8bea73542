#pragma once
// The general I/O board as a device model:
//   0x6000 sub 1 u8 inputs, sub 2 their latches, sub 3 spare, sub 4 analog latches (transmit PDO 1)
//   0x6401 subs 1-2 i16 analog inputs (transmit PDO 2)
//   0x6200 sub 1 u8 digital outputs (receive PDO 1); 0x6411 subs 1-2 i16 analog outputs (receive PDO 2)
//   0x2011 settings: refresh, filters, thresholds, on-error behaviour, latch enable/time per input,
//          threshold action per analog channel
// A latched input's latch bit is set while the input is on and for its latch time after it went off; an
// analog latch is set while its input is above a non-zero threshold.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Vzb224Model : public DeviceModel {
public:
    static constexpr std::uint16_t kInputs = 0x6000, kAnalogIn = 0x6401, kOutputs = 0x6200, kAnalogOut = 0x6411,
                                   kSettings = 0x2011;

    explicit Vzb224Model(std::uint8_t nodeId);
    static std::string description();
    void setInput(int input, bool on);
    void setAnalog(int channel, std::int16_t value);

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    std::int64_t latchUntil_[8] = {};
};

}  // namespace qv::sim
