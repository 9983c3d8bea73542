#pragma once
// Ink-supply board: tank levels, pressures and their set point, ink-system valves, eight PWM pump outputs
// and two calibration banks kept in the board's EEPROM.
#include <cstdint>

#include "drivers/device_driver.h"

namespace vzb184 {
constexpr int kCalibrationVersion = 107;  // first firmware with the calibration banks
constexpr std::uint16_t kBank0 = 0x2075, kBank1 = 0x2076, kBankStatus = 0x207F;
constexpr std::uint8_t kBankCommand = 11;
constexpr std::uint8_t kStoreBank = 2, kReloadBank = 1;
// Hardware type from the exact hardware version text ("01", "02"), 0 for any other.
int HardwareType(const char* text);
// The PWM byte a 16-bit value is sent as: clamped to 0..255.
std::uint8_t PwmByte(std::int32_t value);
}  // namespace vzb184

class VZB184 : public DeviceDriver {
public:
    static VZB184* Create(const char* nodeName, int unit, const char* address);
    VZB184(const char* nodeName, int unit, const char* address);
    ~VZB184() override;

    // Set(key, text, value) is SetValues(key, text, value); the keys with more numbers take them there.
    int Set(const char* key, const char* text, int value) override;
    int SetValues(const char* key, const char* text, std::int32_t v1, std::int32_t v2 = 0, std::int32_t v3 = 0);
    // Get(key, out, axis): "CalibrationData" fills out (two int32: raw value, pressure value);
    // GetValues takes the bank and slot of "ReadData".
    int Get(const char* key, void* out, int axis) override;
    int GetValues(const char* key, void* out, std::int32_t v1 = 0, std::int32_t v2 = 0);

    // Bank operations; false when the transfer failed or the board has no banks (then logged).
    bool ReadData(int bank, int slot, std::int32_t& value);
    bool ReadFStatus(std::int32_t& value);
    bool ReadCalibration(std::int32_t& raw, std::int32_t& pressure);
    bool WriteCalibration(std::int32_t raw, std::int32_t pressure);

    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void PostCycle() override;
    int InitDevice() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    int HardwareType() const { return hardwareType_; }
    std::uint8_t in[3][8] = {};
    std::uint8_t out[2][8] = {};
    std::int16_t pwm[8] = {};

private:
    bool hasBanks() const { return firmwareVersion >= vzb184::kCalibrationVersion; }
    static std::uint16_t bankObject(int bank) { return bank == 0 ? vzb184::kBank0 : vzb184::kBank1; }

    std::uint8_t analogRefresh_ = 10, analogFilter_ = 8;
    std::int32_t thresholds_[8] = {};
    std::uint8_t pwmOnTime_ = 10, pwmTimeout_ = 20;
    std::uint16_t hardwareType_ = 0;
};
