#pragma once
// The ink-supply board as a device model:
//   0x1009 str hardware version ("02"), 0x100A str software version ("0107")
//   0x6000 subs 1-3 u8   level and trap inputs (transmit PDO 1)
//   0x6401 subs 1-6 i16  analog words: A.IN:1, CKD feedback (PDO 2), SMC feedback, Pos/Neg tank, HPS (PDO 3)
//   0x6411 sub 1 i16, 0x6200 subs 1-2 u8: set point and valve bytes (receive PDO 1)
//   0x2100 subs 1-8 u8   PWM bytes (receive PDO 2)
//   0x2011               settings (thresholds 16, 17, 33-35; PWM on time 36, time-out 37)
//   0x2075 / 0x2076      calibration banks 0 and 1: subs 1-10 u32, sub 11 u8 command (2 store in EEPROM,
//                        1 reload from EEPROM; back to 0 after kCommandTimeUs); 0x207F u8 EEPROM status
// The SMC feedback follows the set point; the EEPROM copy survives a reboot.
#include <array>
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Vzb184Model : public DeviceModel {
public:
    static constexpr std::uint16_t kInputs = 0x6000, kAnalog = 0x6401, kSetPoint = 0x6411, kOutputs = 0x6200,
                                   kPwm = 0x2100, kSettings = 0x2011, kBank0 = 0x2075, kBank1 = 0x2076,
                                   kStatus = 0x207F;
    static constexpr std::int64_t kCommandTimeUs = 20'000;

    explicit Vzb184Model(std::uint8_t nodeId);
    static std::string description();
    // The EEPROM copy of a bank slot (1-10).
    std::uint32_t eeprom(int bank, int slot) const;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;
    void onReboot() override;

private:
    std::array<std::array<std::uint32_t, 10>, 2> eeprom_{};
};

}  // namespace qv::sim
