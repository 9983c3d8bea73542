#pragma once
// Unidrive M200 frequency inverter on CANopen, one speed axis: control and status words and the speed reference
// in PDOs, a jog machine with a reset pulse for a drive that is not healthy, the speed unit conversion through
// the drive's rated frequency and speed, and a parameter set (dictionary) kept in step with a configuration
// file whose name the drive stores.
#include <cstdint>
#include <string>

#include "automation/control/qvfphase.h"
#include "drivers/device_driver.h"

namespace m200 {
enum class State : std::uint8_t { IDLE, JOG_START, JOG_WAIT_RESET, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END };
extern const char* const kStateNames;

constexpr std::int32_t kDefaultRatedHz = 5000;
constexpr std::int32_t kDefaultRatedRpm = 20000;
constexpr std::uint32_t kResetPulseMs = 200;
constexpr std::uint32_t kSaveWaitMs = 200;
constexpr std::size_t kNameSize = 16;

// Control-word bits.
constexpr std::uint16_t kEnable = 1u << 0, kFwdRev = 1u << 4, kRun = 1u << 5, kAutoManual = 1u << 7,
                        kReset = 1u << 13;
// Status-word bits.
constexpr std::uint16_t kHealthy = 1u << 0, kActive = 1u << 1, kZero = 1u << 2, kAtFrequency = 1u << 5,
                        kReverseRun = 1u << 13;

// The speed reference of a jog speed (machine unit), clamped to the signed 16 bits the PDO carries; 0 while a
// rated value is 0.
std::int16_t SpeedReference(std::int32_t jogSpeed, std::int32_t ratedHz, std::int32_t ratedRpm);
// The machine speed of a reported drive speed; 0 while the rated frequency is 0.
std::int32_t ActualSpeed(std::int16_t driveSpeed, std::int32_t ratedHz, std::int32_t ratedRpm);
// The dictionary name of a configuration path: after the first '/' (the whole path without one), at most
// 16 characters, cut at the first '.'.
std::string DictionaryName(const std::string& path);
// The drive's parameter table, 271 rows ended by a zero row.
const SDO_DICT_ROW* ParameterTable();
std::size_t ParameterRowCount();
}  // namespace m200

class M200 : public DeviceDriver {
public:
    static M200* Create(const char* nodeName, int unit, const char* address);
    M200(const char* nodeName, int unit, const char* address);
    ~M200() override;

    int Set(const char* key, const char* text, int value) override;
    int Get(const char* key, void* out, int axis) override;
    bool ResetFault() override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    bool IsJogging(int axis) override;
    void PreCycle() override;
    void Process() override;
    // A fault reset's cleared command goes out from here, after the cycle's own writes.
    void PostCycle() override;
    int InitDevice() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    m200::State state() const { return static_cast<m200::State>(static_cast<int>(phase_)); }
    std::uint16_t controlword() const;
    std::int16_t speedReference() const;
    std::int32_t ratedHz() const { return ratedHz_; }
    std::int32_t ratedRpm() const { return ratedRpm_; }

    // Process images, little-endian as on the bus.
    std::uint8_t in[2][8] = {};
    std::uint8_t out[2][8] = {};

private:
    using State = m200::State;
    void runJog();
    void applyReference();
    void traceStatus();
    void pulseReset();
    void setControlword(std::uint16_t value);
    std::uint16_t statusword() const;
    std::int16_t driveSpeed() const;
    int sendDictionary();

    QVFphase phase_;
    std::int32_t ratedHz_ = m200::kDefaultRatedHz;
    std::int32_t ratedRpm_ = m200::kDefaultRatedRpm;
    std::string configFile_;
    std::uint32_t tracedStatus_ = 0xFFFFFFFFu;
    ImageVar<std::uint8_t> clearCommand_ = 0;  // asked by ResetFault: the output image is the cycle's alone
};
