#pragma once
// General CAN I/O board: eight digital inputs with latches, two analog inputs with threshold latches and
// actions, four digital and two analog outputs, and what the outputs do when the board loses the bus.
#include <cstdint>
#include <string>

#include "drivers/device_driver.h"

struct ACC_PDO_COMM;

class VZB224 : public DeviceDriver {
public:
    // The board's settings, as written to 0x2011 at initialisation.
    struct Settings {
        std::uint8_t digitalRefresh = 10, analogRefresh = 10, digitalFilter = 5, analogFilter = 8;
        std::int32_t thresholds[2] = {};
        std::uint16_t errorMask = 0xFFFF, errorValues = 0;
        std::uint8_t analogOnError[2] = {1, 1};
        std::int16_t analogErrorValue[2] = {};
        std::uint8_t latchEnabled[8] = {}, latchTime[8] = {};
        std::uint8_t action[2] = {};
        std::int16_t actionValue[2] = {};
        std::uint8_t actionTime[2] = {}, actionParameter[2] = {};
        std::uint16_t digitalInhibit = 0, analogInhibit = 0;
    };

    static VZB224* Create(const char* nodeName, int unit, const char* address);
    VZB224(const char* nodeName, int unit, const char* address);
    ~VZB224() override;

    // Set(key, text, value) is SetValues(key, text, value); the keys with more numbers take them there.
    int Set(const char* key, const char* text, int value) override;
    int SetValues(const char* key, const char* text, std::int32_t v1, std::int32_t v2 = 0, std::int32_t v3 = 0,
                  std::int32_t v4 = 0, std::int32_t v5 = 0);
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    int InitDevice() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    const Settings& settings() const { return s_; }
    bool initialised() const { return initialised_; }
    // This board's transmit PDO configuration, from its own inhibit times.
    void TransmitTable(ACC_PDO_COMM (&rows)[3]) const;

    std::uint8_t in[2][8] = {};
    std::uint8_t out[2][8] = {};

private:
    bool writeSetting(std::uint8_t sub, std::uint8_t length, std::int32_t value);

    Settings s_;
    std::string configFile_;
    bool initialised_ = false;
};
