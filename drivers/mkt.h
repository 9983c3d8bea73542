#pragma once
// Axor MKT servo drive (CiA 402 profile) on CANopen, one axis: three input and three output PDOs with the
// requested mode in the third, two-step power-up, speeds scaled by counts per revolution / 60, the drive's
// markers (parameter save due, homed), its stored dictionary name, emergency-driven faults and warnings, and
// the homing, jog and move machines.
#include <cstdint>
#include <string>

#include "drivers/cia402.h"

namespace mkt {

// The motion states, numbered as the phase shows them.
enum class State : std::uint8_t {
    IDLE, JOG_INIT, JOG_WAIT_POWER1, JOG_WAIT_POWER2, JOG_WAIT_OPMODE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE,
    JOG_WAIT_END, JOG_END, JOG_HALT_ACK, HOME_INIT, HOME_WAIT_POWER1, HOME_WAIT_POWER2, HOME_WAIT_OPMODE,
    HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, MOVE_INIT, MOVE_WAIT_OPMODE, MOVE_WAIT_POWER1, MOVE_WAIT_POWER2,
    MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET, MOVE_WAIT, MOVE_END, MOVE_HALT_ACK, MOVE_QSTOP_ACK,
    HOME_HALT_ACK,
};
extern const char* const kStateNames;
// The drive's steps, limits and texts in the shared CiA 402 machines.
extern const cia402::Profile kProfile;

// Markers the drive keeps in 0x30B1.
constexpr std::uint16_t kMarkerObject = 0x30B1;
constexpr std::uint16_t kSaveDue = 0x5356;
constexpr std::uint16_t kHomed = 0x484D;
// The generic emergency code whose manufacturer bytes carry the drive's alarm word.
constexpr std::uint16_t kAlarmEmergency = 0x1000;
constexpr std::uint16_t kStoPowerRequest = 0xFF09;
// Power-up attempts of a homing before it gives up.
constexpr int kHomePowerRetries = 3;
constexpr std::uint32_t kSaveWaitMs = 1000;
}  // namespace mkt

class MKT : public Cia402Driver {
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
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void PreCycle() override;
    int InitDevice() override;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    // Texts and raises a drive error; code 0 reads it from 0x603F first.
    void ReadDriveError(const char* text, std::uint16_t code);
    void SaveParameters();

    mkt::State state() const { return static_cast<mkt::State>(static_cast<int>(phase_)); }
    std::uint8_t requestedMode() const { return out[2][6]; }
    std::uint32_t errorCode() const { return errorCode_; }
    std::uint32_t warningCode() const { return warningCode_; }
    std::int32_t positionWindow() const { return checkWindow_; }
    // Speeds, accelerations and decelerations as the drive takes them.
    std::int32_t Scaled(std::int32_t value) const;

    // Process images, little-endian as on the bus.
    std::uint8_t in[3][8] = {};
    std::uint8_t out[3][8] = {};

protected:
    void RequestMode(std::uint8_t mode) override { out[2][6] = mode; }
    void ReportDriveError(const char* context) override { ReadDriveError(context, 0); }
    std::int32_t DriveUnits(std::int32_t value) const override { return Scaled(value); }
    void SetRamps(std::int32_t acceleration, std::int32_t deceleration, Ramp kind) override;
    bool Referenced() const override { return axes[0].refDone != 0; }
    void RunMove(bool jogToLimit) override;
    void EndMove(bool jogToLimit) override;
    void HomingPowered() override;
    void Homed() override;
    void HomingEnded() override;
    const char* StatusBitName(int bit, int mode) const override;
    const char* ControlBitName(int bit, int mode) const override;
    void TraceMore() override;

private:
    int changeNodeId();
    int dictionaryDownload();

    std::int32_t pdo1Position() const;
    std::int32_t pdo2Position() const;
    void setTargetPosition(std::int32_t v);
    std::int32_t targetPosition() const;
    void setProfileVelocity(std::int32_t v);

    std::int32_t window_ = 0, windowTimeMs_ = 50;
    std::int32_t swInhibitMs_ = 0;
    std::int32_t newCanAddress_ = 0;
    bool immediateSetpoint_ = true;
    std::int8_t homingMethod_ = 0;
    std::string configFile_;
    std::string configName_;
    std::int32_t checkWindow_ = 0;
    std::uint32_t errorCode_ = 0, warningCode_ = 0;
    char errorText_[80] = {};
    char warningText_[80] = {};
    std::uint16_t lastEmergency_ = 0;
    std::uint32_t homeMask_ = 4, posLimitMask_ = 2, negLimitMask_ = 1;
    bool tablesRegistered_ = false;
    std::uint8_t tracedRequested_ = 0xFF;
};
