#pragma once
// VZB231 temperature board: eight digital inputs with latches, four digital outputs, a main and an auxiliary
// temperature input, an analog input and output, and a PID controller inside the board that drives a heater
// output or a motorised valve towards the set point. The driver gives the set point and the run command,
// watches the board's error word, resets the auxiliary over-temperature alarm once the temperature has fallen
// and configures the board after the bus start.
#include <cstdint>
#include <string>

#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

struct ACC_PDO_COMM;

namespace vzb231 {
constexpr int kErrorBits = 15;
constexpr std::uint16_t kErrorMask = 0x7FFF;
// Output PDO 2, byte 4.
constexpr std::uint8_t kPidRun = 1u << 0, kAlarmReset = 1u << 1;
// Input PDO 3, byte 4.
constexpr std::uint8_t kRunning = 1u << 0, kAlarm = 1u << 1;
// The auxiliary over-temperature bit of the error word.
constexpr std::uint16_t kAuxOverTemperature = 1u << 6;
// The alarm is reset once the auxiliary temperature is this far below the board's alarm level.
constexpr int kAlarmResetMargin = 50;
constexpr std::int64_t kRunLogPeriodMs = 60000;
// Latch times travel in whole seconds in one byte.
constexpr std::int32_t kLongestLatchMs = 255000;

// Registered texts of the error word's bits ("$u|<...>"), bit 0 first.
const char* ErrorText(int bit);
// The board's SDO parameter table (names a failed configuration write; drives the dump).
const SDO_DICT_ROW* ParameterTable();
std::size_t ParameterRowCount();
}  // namespace vzb231

class VZB231 : public DeviceDriver {
public:
    // Settings kept until the device initialisation writes them; only the given ones are written.
    struct Settings {
        template <class T>
        struct Given {
            T value{};
            bool given = false;
            void set(T v) {
                value = v;
                given = true;
            }
        };
        Given<std::uint8_t> analogRefresh, digitalRefresh, analogFilter, digitalFilter;
        Given<std::uint16_t> analogThreshold, analogInhibit;
        std::uint16_t digitalInhibit = 1000;  // 100 µs units: the inhibit time of input PDO 1
        Given<std::uint16_t> errorMode, errorValue;
        std::uint8_t latchMode[8] = {}, latchTime[8] = {};
        bool latchGiven[8] = {};
        Given<std::uint8_t> outDiagnostic, aoType;
        Given<std::uint16_t> kp, ki, kd;
    };

    static VZB231* Create(const char* nodeName, int unit, const char* address);
    VZB231(const char* nodeName, int unit, const char* address);
    ~VZB231() override;

    // Set(key, text, value): "ConfigFile" takes the text; "AI Threshold" takes the value as its number.
    int Set(const char* key, const char* text, int value) override;
    // Keys with an input or output and a number ("DI Set Latch Time", "DO Set Value On Error").
    int SetValues(const char* key, const char* text, std::int32_t value, std::int32_t number);
    int Get(const char* key, void* out, int axis) override;
    bool ResetFault() override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;
    void Process() override;
    int InitDevice() override;

    const Settings& settings() const { return s_; }
    std::uint16_t errorCode() const { return errorCode_; }
    const char* errorText() const { return errorText_; }
    std::int16_t highTemperatureAlarm() const { return static_cast<std::int16_t>(highTemperatureAlarm_); }
    // This board's transmit PDO configuration, from its own inhibit time.
    void TransmitTable(ACC_PDO_COMM (&rows)[5]) const;

    std::uint8_t in[4][8] = {};
    std::uint8_t out[2][8] = {};

private:
    static std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
    void writeSetting(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::uint32_t value);
    void logProgress();

    Settings s_;
    std::string configFile_;
    std::uint16_t highTemperatureAlarm_ = 0;
    ImageVar<std::uint16_t> errorCode_ = 0;
    ImageVar<const char*> errorText_ = "";
    // Requests of other threads, taken by the cycle: the set point, the run command (kept, off, on), the alarm
    // reset.
    static constexpr std::uint8_t kRunKept = 0, kRunOff = 1, kRunOn = 2;
    ImageVar<std::uint16_t> setPoint_ = 0;
    ImageVar<std::uint8_t> runRequest_ = kRunKept;
    ImageVar<std::uint8_t> alarmResetRequest_ = 0;
    // Each board logs on its own period.
    IntervalTimer logTimer_;
};
