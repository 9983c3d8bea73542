/*
 * Declares a driver that hangs drive-specific steps into a shared motion machine. The base class
 * runs homing and jogging and calls the protected overrides for mode changes, ramps, moves and
 * torque. Received bytes arrive in the in buffers and commands leave from the out buffers, with
 * small accessors giving typed values at fixed offsets. Settings made through Set wait in members
 * until InitDevice sends them, and values already sent are remembered to avoid needless writes.
 */
#pragma once
// Schneider Lexium 32 servo drive (CiA 402 profile) on CANopen, one axis: PDO mapping, dictionary download,
// identification, status decoding, and the homing, jog, move and torque machines.
#include <cstdint>
#include <map>
#include <string>

#include "drivers/cia402.h"

namespace lxm32 {
enum class Variant : std::uint8_t { Undefined = 0, LXM32i = 1, LXM32M = 2, LXM32A = 3 };

// The motion states, numbered as the phase shows them.
enum class State : std::uint8_t {
    // IsJogging tests the range from JOG_INIT to JOG_HALT_WAIT by number, and kStateNames lists
    // the same order. A state added at the end leaves the existing numbers untouched.
    IDLE, HOME_INIT, HOME_WAIT_POWER, HOME_WAIT_OPMODE, HOME_WAIT_START, HOME_WAIT_END, HOME_END,
    JOG_INIT, JOG_WAIT_POWER, JOG_WAIT_OPMODE, JOG_WAIT_START, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END,
    JOG_HALT_ACK, JOG_HALT_WAIT, MOVE_INIT, MOVE_WAIT_POWER, MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET,
    MOVE_WAIT, MOVE_END, MOVE_HALT_ACK, MOVE_HALT_WAIT, MOVE_QUICKSTOP_ACK, MOVE_QUICKSTOP_WAIT, TORQUE_INIT,
    TORQUE_WAIT_POWER, TORQUE_WAIT_OPMODE, TORQUE_WAIT_START, TORQUE_WAIT_RELEASE, TORQUE_WAIT_END, TORQUE_END,
    TORQUE_HALT_ACK, TORQUE_HALT_WAIT, HOME_HALT_ACK, HOME_HALT_WAIT,
};
extern const char* const kStateNames;
// The drive's steps, limits and texts in the shared CiA 402 machines.
extern const cia402::Profile kProfile;

// Polls of the drive's save and restore commands end after this long.
constexpr std::uint32_t kCommandPollLimitMs = 30000;
// With the limit above this makes about 300 polls before a command is given up.
constexpr std::uint32_t kCommandPollIntervalMs = 100;
using cia402::kModeWaitLimitMs;
}  // namespace lxm32

// The base holds addresses inside in and out, so a copied object would go on using the buffers of
// the original.
class LXM32 : public Cia402Driver {
public:
    static LXM32* CreateLXM32A(const char* name, int unit, const char* address, const char* options);
    static LXM32* CreateLXM32M(const char* name, int unit, const char* address, const char* options);
    static LXM32* CreateLXM32i(const char* name, int unit, const char* address, const char* options);

    LXM32(const char* name, int unit, const char* address, lxm32::Variant variant, const char* options);
    ~LXM32() override;

    // Set(key, text, value): the text carries file names, the value the first number; SetValues takes the
    // keys with up to three numbers or an 8-byte value.
    int Set(const char* key, const char* text, int value) override;
    int SetValues(const char* key, const char* text, std::int64_t v1, std::int32_t v2 = 0, std::int32_t v3 = 0);
    int Get(const char* key, void* out, int axis) override;
    bool ResetFault() override;
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    bool IsJogging(int axis) override;
    void PreCycle() override;
    int InitDevice() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    // Reads 0x603F, texts and raises the drive's error; false when the drive reports no error.
    bool ReadDriveError(const char* context);
    void SelectOpMode(std::uint8_t mode);

    // phase_ holds the State number that kSteps assigns to the shared step.
    lxm32::State state() const { return static_cast<lxm32::State>(static_cast<int>(phase_)); }
    lxm32::Variant variant() const { return variant_; }
    const std::string& motorType() const { return motorType_; }
    std::uint32_t lastErrorCode() const { return lastErrorCode_; }

    // Process images, little-endian as on the bus.
    std::uint8_t in[4][8] = {};
    // out[n] is the PDO n + 1 that the drive receives: outputs and channel controls, target
    // position and speed, ramps or position registers, then controlword, torque and target
    // velocity.
    std::uint8_t out[4][8] = {};

protected:
    void RequestMode(std::uint8_t mode) override { SelectOpMode(mode); }
    void ReportDriveError(const char* context) override;
    void SetRamps(std::int32_t acceleration, std::int32_t deceleration, Ramp kind) override;
    void SendCurrentLimit() override;
    bool Referenced() const override { return (statusword() & cia402::kRefOk) != 0; }
    // jogToLimit marks a jog that runs as a positioning move to the axis limit and is ended by
    // releasing the request.
    void RunMove(bool jogToLimit) override;
    void EndMove(bool jogToLimit) override;
    void RunTorque() override;
    void EndTorque() override;
    void Homed() override;
    void JogEnded() override;
    const char* StatusBitName(int bit, int mode) const override;
    const char* ControlBitName(int bit, int mode) const override;
    void TraceStatus(const char* bits) override;
    void TraceMore() override;

private:
    void configurePdos();
    void writeScalingAndLimits();
    bool startMove(bool jogToLimit);
    int moveToLastPositionIfWithinRange(std::int32_t range, std::int32_t speed);
    int moveToLastRequestedPosition(std::int32_t window, std::int32_t speed);
    int dictionaryDownload();

    std::int32_t pdo1Position() const;
    std::int32_t pdo3Position() const;
    std::int32_t pdo3Velocity() const;
    std::uint16_t posRegStatus() const;
    void setTargetTorque(std::int16_t v);
    void setTargetPosition(std::int32_t v);
    void setProfileVelocity(std::int32_t v);
    void setChannelControls(std::uint16_t c1, std::uint16_t c2);

    lxm32::Variant variant_;
    // Fixed by the constructor; accDecInPdo_ is the opposite of anticipation_ because both need
    // the same PDO.
    bool anticipation_ = false, accDecInPdo_ = true, analogOut_ = false;

    // In milliseconds.
    std::int32_t iomInhibitMs_ = 10;
    std::uint32_t jerk_ = 0;
    // Tells a jerk that was set, which may be 0, from one that is to be read from the drive.
    bool jerkSet_ = false;
    std::string configFile_, motorConfigFile_;
    // Motor type to configuration path; a match replaces configFile_.
    std::map<std::string, std::string> motorConfigs_;
    std::string configName_;
    std::string motorType_;
    // A nonzero enable makes startMove send the two values and switch on the channel of that
    // direction.
    struct PositionRegister {
        std::int32_t enable = 0, value1 = 0, value2 = 0;
    } forward_, reverse_;
    bool absoluteWithoutHome_ = false;
    std::int32_t standstillWindow_ = 0;
    std::uint16_t motorMaxCurrent_ = 0;
    // Last values sent by SDO, so that an unchanged one is not sent again.
    std::int32_t accSent_ = 0, decSent_ = 0, slopeSent_ = 0;
    std::int32_t posReg1Sent_ = 0, posReg2Sent_ = 0, posReg3Sent_ = 0, posReg4Sent_ = 0;
    // Bits of the digital input word, rebuilt by InitDevice from the function of each input.
    std::uint32_t homeMask_ = 0, posLimitMask_ = 0, negLimitMask_ = 0;
    std::uint32_t lastErrorCode_ = 0;
    char lastErrorText_[80] = {};
    std::uint32_t warningWord_ = 0;
    std::int32_t lastEndPosition_ = 0;
    std::int32_t lastRequested_ = 0;
    bool lastRequestedValid_ = false;
    bool tablesRegistered_ = false;
    // Set by PDO 1 and cleared by the following PDO 3, whose position is skipped.
    bool pdo1Latch_ = false;
    std::uint8_t lastFault_ = 0;

    // Motion working values.
    std::int32_t torquePercent_ = 0;
    // The target last handed to the drive; a difference from the axis target during a move means a
    // new one was requested.
    std::int32_t moveTarget_ = 0;
    // The register bit the running move waits for, 1 forward or 2 backward, and 0 without
    // anticipation.
    std::uint16_t regMask_ = 0;
    std::int32_t posReg1_ = 0, posReg2_ = 0;
    // Starts at a difference that no ordinary move produces, so the first warning is not
    // suppressed.
    std::int32_t lastWarnedDiff_ = 0x7FFFFFFF;
    std::uint16_t tracedPosReg_ = 0xFFFF;
};
