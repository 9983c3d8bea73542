#pragma once
// Altivar 312 frequency inverter on CANopen, one speed axis for a roll: DRIVECOM control and status words with
// the speed set point in PDO 6, a jog machine with time limits, a terminal-control mode in which the drive runs
// on its own control channel, the drive's emergency messages as device errors, and a configuration file loaded
// with compare at the start.
#include <atomic>
#include <cstdint>
#include <string>

#include "automation/control/qvfphase.h"
#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

namespace atv312 {
enum class State : std::uint8_t { IDLE, POWER, WAIT_EXEC, WAIT_RELEASE, WAIT_END, END };

// Status-word bits.
constexpr std::uint16_t kReady = 1u << 0, kOn = 1u << 1, kEnabled = 1u << 2, kFault = 1u << 3,
                        kDisabled = 1u << 6;
// Control-word values and bits.
constexpr std::uint16_t kShutdown = 0x6, kSwitchOn = 0x7, kEnableOperation = 0xF, kResetFaults = 0x80,
                        kTerminal = 1u << 11;

// A jog whose drive does not reach operation in this time is given up (501); one that does not come to a
// standstill after its release, likewise (504).
constexpr std::int32_t kJogStartLimitMs = 3000;
constexpr std::int32_t kJogStopLimitMs = 15000;
constexpr std::int32_t kResetStepMs = 500;

// The drive's parameter table, 169 rows ended by a zero row.
const SDO_DICT_ROW* ParameterTable();
std::size_t ParameterRowCount();
}  // namespace atv312

class ATV312 : public DeviceDriver {
public:
    static ATV312* Create(const char* nodeName, int unit, const char* address);
    ATV312(const char* nodeName, int unit, const char* address);
    ~ATV312() override;

    int Set(const char* key, const char* text, int value) override;
    // Asks the cycle for the fault reset (control word 0, reset bit, 0, half a second apart) and returns at once:
    // the automation cycle never waits for the drive.
    bool ResetFault() override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void PreCycle() override;
    void Process() override;
    int InitDevice() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    atv312::State state() const { return static_cast<atv312::State>(static_cast<int>(phase_)); }
    std::uint16_t controlword() const;
    std::int16_t speed() const;
    bool terminalControl() const { return terminal_ != 0; }
    bool resetPending() const { return resetStep_ != 0; }

    // Process images, little-endian as on the bus: PDO 1 (unused) and PDO 6 of the drive.
    std::uint8_t in[2][8] = {};
    std::uint8_t out[2][8] = {};

private:
    using State = atv312::State;
    void runJog();
    void runReset();
    void endJog(const char* why);
    void failJog(std::int32_t code, const char* why);
    void setPhase(State s, bool restartTimer = false);
    void setControlword(std::uint16_t value);
    void setSpeed(std::int32_t value);
    std::uint16_t statusword() const;
    std::int16_t actualSpeed() const;
    void traceStatus();
    void resetBlocking();

    QVFphase phase_;
    IntervalTimer jogTimer_, resetTimer_;
    ImageVar<std::uint8_t> terminal_ = 0;  // asked by Set, taken over by the cycle
    bool terminalApplied_ = false;
    std::string configFile_;
    std::uint32_t tracedStatus_ = 0xFFFFFFFFu;
    std::uint16_t lastEmergency_ = 0;
    // Fault reset steps run by the cycle: 0 none, 1 word 0, 2 reset bit, 3 word 0 again.
    std::atomic<bool> resetRequest_{false};
    std::uint8_t resetStep_ = 0;
};
