#pragma once
// Axor MKT servo drive (CiA 402 profile) on CANopen, one axis: three input and three output PDOs with the
// requested mode in the third, two-step power-up, speeds scaled by counts per revolution / 60, the drive's
// markers (parameter save due, homed), its stored dictionary name, emergency-driven faults and warnings, and
// the homing, jog and move machines.
#include <cstdint>
#include <string>

#include "automation/control/qvfphase.h"
#include "drivers/device_driver.h"
#include "frameworklib/core/control/interval_timer.h"

namespace mkt {

// The motion states, numbered as the phase shows them.
enum class State : std::uint8_t {
    IDLE, JOG_INIT, JOG_WAIT_POWER1, JOG_WAIT_POWER2, JOG_WAIT_OPMODE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE,
    JOG_WAIT_END, JOG_END, JOG_HALT_ACK, HOME_INIT, HOME_WAIT_POWER1, HOME_WAIT_POWER2, HOME_WAIT_OPMODE,
    HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, MOVE_INIT, MOVE_WAIT_OPMODE, MOVE_WAIT_POWER1, MOVE_WAIT_POWER2,
    MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET, MOVE_WAIT, MOVE_END, MOVE_HALT_ACK, MOVE_QSTOP_ACK,
};
extern const char* const kStateNames;

// Markers the drive keeps in 0x30B1.
constexpr std::uint16_t kMarkerObject = 0x30B1;
constexpr std::uint16_t kSaveDue = 0x5356;
constexpr std::uint16_t kHomed = 0x484D;
// The generic emergency code whose manufacturer bytes carry the drive's alarm word.
constexpr std::uint16_t kAlarmEmergency = 0x1000;
constexpr std::uint16_t kStoPowerRequest = 0xFF09;
// Power-up attempts of a homing before it gives up.
constexpr int kHomePowerRetries = 3;
// Waits for an operating mode or a halt that the drive never reports end after this long.
constexpr std::int32_t kModeWaitLimitMs = 5000;
constexpr std::uint32_t kSaveWaitMs = 1000;
}  // namespace mkt

class MKT : public DeviceDriver {
public:
    static MKT* Create(const char* name, int unit, const char* address);

    MKT(const char* name, int unit, const char* address);
    ~MKT() override;

    // Set(key, text, value): the text carries the file name, the value the first number; SetValues takes the
    // keys with two numbers ("EncoderScaling", "PositionWindow", "AdjustJogSpeed") or an 8-byte value.
    int Set(const char* key, const char* text, int value) override;
    int SetValues(const char* key, const char* text, std::int64_t v1, std::int32_t v2 = 0);
    int Get(const char* key, void* out, int axis) override;
    bool ResetFault() override;
    void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
    void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
    void PreCycle() override;
    void Process() override;
    int InitDevice() override;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    // Texts and raises a drive error; code 0 reads it from 0x603F first.
    void ReadDriveError(const char* text, std::uint16_t code);
    void SaveParameters();

    mkt::State state() const { return static_cast<mkt::State>(static_cast<int>(phase_)); }
    std::uint16_t controlword() const;
    std::uint8_t requestedMode() const { return out[2][6]; }
    std::int32_t targetVelocity() const;
    std::uint32_t errorCode() const { return errorCode_; }
    std::uint32_t warningCode() const { return warningCode_; }
    std::int32_t positionWindow() const { return checkWindow_; }
    // Speeds, accelerations and decelerations as the drive takes them.
    std::int32_t Scaled(std::int32_t value) const;

    // Process images, little-endian as on the bus.
    std::uint8_t in[3][8] = {};
    std::uint8_t out[3][8] = {};

private:
    using State = mkt::State;
    void runHoming();
    void runJog();
    void runMove(bool jogToLimit);
    void runIdle();
    void setState(State s);
    void endHoming();
    void endJog();
    void endMove(bool jogToLimit);
    bool halted() const;
    std::int32_t stateMs();
    void traceWords();
    int changeNodeId();
    int dictionaryDownload();

    std::uint16_t statusword() const;
    std::uint8_t displayMode() const { return in[0][6]; }
    std::int32_t pdo1Position() const;
    std::int32_t pdo2Position() const;
    void setControlword(std::uint16_t value);
    void setMode(std::uint8_t mode) { out[2][6] = mode; }
    void setTargetVelocity(std::int32_t v);
    void setTargetPosition(std::int32_t v);
    std::int32_t targetPosition() const;
    void setProfileVelocity(std::int32_t v);
    void setRamps(std::int32_t acc, std::int32_t dec);

    QVFphase phase_;
    IntervalTimer stateTimer_, powerOffTimer_, latchTimer_;

    std::int32_t powerOffDelayMs_ = 500;
    std::int32_t scaleNum_ = 1, countsPerRev_ = 4096;
    std::int32_t window_ = 0, windowTimeMs_ = 50;
    std::int32_t swInhibitMs_ = 0;
    std::int32_t newCanAddress_ = 0;
    bool immediateSetpoint_ = true;
    std::int8_t homingMethod_ = 0;
    std::string configFile_;
    std::string configName_;
    double millimetersPerRound_ = 0;
    std::int32_t homePosition_ = 0;
    bool homePending_ = false;
    std::int32_t jogAdjust_ = 0;
    std::int32_t checkWindow_ = 0;
    std::uint32_t errorCode_ = 0, warningCode_ = 0;
    char errorText_[80] = {};
    char warningText_[80] = {};
    std::uint16_t lastEmergency_ = 0;
    std::uint32_t homeMask_ = 4, posLimitMask_ = 2, negLimitMask_ = 1;
    bool powerOffLatch_ = false;
    int homeRetries_ = 0;
    bool tablesRegistered_ = false;
    std::int32_t encoderRefreshSent_ = 0;
    std::uint8_t savedHomeMethod_ = 0;
    std::uint16_t maxCurrent_ = 0;

    // Motion working values.
    std::int32_t jogMagnitude_ = 0;

    // Last traced words.
    std::uint16_t tracedStatus_ = 0xFFFF, tracedControl_ = 0xFFFF;
    std::uint8_t tracedMode_ = 0xFF, tracedRequested_ = 0xFF;
    std::int32_t tracedCurrent_ = -1;
};
