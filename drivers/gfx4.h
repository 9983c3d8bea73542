#pragma once
// Four-zone heater power controller on CANopen: per zone a set point and an alarm threshold out, the
// measured temperature and state bits in. The device's parameter set follows a configuration file, whose
// name the device keeps so that the file is sent only when the device holds another one.
#include <cstdint>
#include <string>

#include "drivers/device_driver.h"

namespace gfx4 {
constexpr int kZones = 4;
constexpr std::uint16_t kAl2Level = 0x751A;
constexpr std::uint16_t kNameObjects[2] = {0x2371, 0x2372};
constexpr std::size_t kNameSize = 16;
// The dictionary name of a configuration path: after the first '/', at most 16 characters, up to the first
// '.'; empty without a '/'.
std::string DictionaryName(const std::string& path);
}  // namespace gfx4

class GFX4 : public DeviceDriver {
public:
    static GFX4* Create(const char* nodeName, int unit, const char* address);
    GFX4(const char* nodeName, int unit, const char* address);
    ~GFX4() override;

    // Set(key, text, value) is SetValues(key, text, value); "Alarm_1"/"Alarm_2" take the zone and the number.
    int Set(const char* key, const char* text, int value) override;
    int SetValues(const char* key, const char* text, std::int32_t zone, std::int32_t number = 0);
    int BindAxisInput(int axis, const char* signal, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int zone, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int zone, int point, ImageVar<std::int16_t>* variable) override;
    int InitDevice() override;
    // The alarm thresholds into the output PDOs.
    void Process() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    std::uint8_t in[gfx4::kZones][8] = {};
    std::uint8_t out[gfx4::kZones][8] = {};

private:
    // The name the device holds; false when a read failed (the name is then unknown).
    bool readDictionaryName(char (&name)[gfx4::kNameSize + 1]);
    void writeDictionaryName(const std::string& name);

    std::uint16_t al2Level_[gfx4::kZones] = {};
    ImageVar<std::uint16_t> alarm1_[gfx4::kZones] = {};  // "Alarm_1" of each zone, for the cycle
    std::string configFile_;
};
