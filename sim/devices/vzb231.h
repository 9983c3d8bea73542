#pragma once
// The temperature board as a device model:
//   0x6000 sub 1 u8 inputs, sub 2 their latches, sub 3 status (bit 0 "Digital Out OK", bit 1 "PID OK")
//          (transmit PDO 1)
//   0x2100 subs 1-3: main and auxiliary temperature (i16), analog input (u16) (transmit PDO 2)
//   0x2101 sub 1 u16 error word, sub 2 u16 PID output, sub 3 u8 state ("Run", "Alarm", "Valve +", "valve -")
//          (transmit PDO 3)
//   0x2102 subs 1-4 i16 Y, P, I, D (transmit PDO 4)
//   0x6200 sub 1 u8 digital outputs (receive PDO 1)
//   0x2200 sub 1 u16 set point, sub 2 u16 analog output, sub 3 u8 command ("PID.RUN", "PID:AL.RESET")
//          (receive PDO 2)
//   0x2011 I/O settings (refresh, filters, threshold, on-error masks, latch mode and time per input in
//          seconds, OUT diagnostic, module mode); 0x2012 PID settings (Kp 1, Ki 2, Kd 3, ..., high temperature
//          alarm 25, AO type 28, configuration mode 37)
// While "PID.RUN" is set the main temperature moves toward the set point by kRatePerSecond. An auxiliary
// temperature above the high temperature alarm sets error bit 6 and "Alarm" (and stops the PID); both stay
// until "PID:AL.RESET" is seen while the auxiliary temperature is at or below the alarm level.
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Vzb231Model : public DeviceModel {
public:
    static constexpr std::uint16_t kInputs = 0x6000, kTemperatures = 0x2100, kPidState = 0x2101, kTerms = 0x2102,
                                   kOutputs = 0x6200, kCommand = 0x2200, kIoSettings = 0x2011,
                                   kPidSettings = 0x2012;
    static constexpr std::int64_t kRatePerSecond = 100;
    static constexpr std::uint16_t kAuxOverTemperature = 1u << 6;
    static constexpr std::uint8_t kRun = 1u << 0, kAlarm = 1u << 1;  // state byte
    static constexpr std::uint8_t kPidRun = 1u << 0, kAlarmReset = 1u << 1;  // command byte
    static constexpr std::int16_t kDefaultAlarmLevel = 800;

    explicit Vzb231Model(std::uint8_t nodeId);
    static std::string description();

    std::int16_t temperature() const;
    void setTemperature(std::int16_t value);
    void setAuxTemperature(std::int16_t value);
    void setInput(int input, bool on);
    // Error bits the board reports besides its own over-temperature bit (a fault switch).
    void setErrors(std::uint16_t bits);
    std::uint16_t errorWord() const;
    std::uint8_t command() const;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    std::int64_t carryUs_ = 0;
    std::int64_t latchUntil_[8] = {};
    std::uint16_t injected_ = 0;
    bool overTemperature_ = false;
};

}  // namespace qv::sim
