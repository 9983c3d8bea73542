#pragma once
// A CiA 402 servo drive: the power state machine driven by the controlword, the statusword (bits 0-15 as the
// Lexium drives set them), profile position (1), profile velocity (3), profile torque (4) and homing (6) with
// their mode display, an axis that moves within the acceleration limits, the error code 0x603F and faults to
// inject. The Lexium 32 personality adds the drive's own objects: identification, the stored dictionary name,
// the save and motor commands of 0x3004 that return to 0 when done, warm start (silent from the command to its
// boot-up), the motor code, the functions of the digital inputs and the position registers.
//
// A halt (controlword bit 8) stops the motion of every mode with its deceleration; in homing it interrupts the run,
// which then leaves no reference (bit 10 once the axis stands), as does a quick stop.
//
// Units: positions in user units, torque in 0.1 % of the rated torque. The profile's own drive takes velocities
// in user units per second and accelerations in units per second squared (the MKT's driver scales its speeds so).
// The Lexium, as the real one, takes velocities in its velocity unit (motor r/min unless 0x3006:21/22 scale it)
// and ramps in its ramp unit (r/min per second unless 0x3006:30/31 scale it), and turns them into user units
// through its position scaling (0x3006:07 user units per 0x3006:08 revolutions).
#include <cstdint>
#include <memory>
#include <string>

#include "sim/devices/device_model.h"
#include "sim/devices/motion_trace.h"

namespace qv::sim {

class Cia402Drive : public DeviceModel {
public:
    enum class Power { NotReady, SwitchOnDisabled, ReadyToSwitchOn, SwitchedOn, OperationEnabled, QuickStopActive,
                       Fault };

    // Objects of the profile.
    static constexpr std::uint16_t kControlword = 0x6040, kStatusword = 0x6041, kErrorCode = 0x603F,
                                   kMode = 0x6060, kModeDisplay = 0x6061, kPosition = 0x6064, kVelocity = 0x606C,
                                   kTargetTorque = 0x6071, kTargetPosition = 0x607A, kProfileVelocity = 0x6081,
                                   kAcceleration = 0x6083, kDeceleration = 0x6084, kTorqueSlope = 0x6087,
                                   kHomingMethod = 0x6098, kHomingSpeeds = 0x6099, kTargetVelocity = 0x60FF;
    // The Lexium's scaling objects (subindices of 0x3006).
    static constexpr std::uint16_t kScaling = 0x3006;
    static constexpr std::uint8_t kPositionDenominator = 0x07, kPositionNumerator = 0x08, kVelocityDenominator = 0x21,
                                  kVelocityNumerator = 0x22, kRampDenominator = 0x30, kRampNumerator = 0x31;

    // Simulated durations.
    static constexpr std::int64_t kTransitionUs = 2'000;   // one power state transition
    static constexpr std::int64_t kModeChangeUs = 3'000;   // the display follows 0x6060
    static constexpr std::int64_t kHomingUs = 200'000;     // a homing run that finds its switch
    static constexpr std::int64_t kCommandUs = 300'000;    // 0x3004 commands
    static constexpr std::int64_t kWarmStartUs = 100'000;  // from 0xA55A to the boot-up
    static constexpr std::int64_t kPositionRefreshUs = 4'000;  // position and velocity objects

    // The Lexium 32 M (with its I/O module objects) on node nodeId.
    static std::unique_ptr<Cia402Drive> makeLxm32(std::uint8_t nodeId);

    Cia402Drive(ObjectDictionary dictionary, std::uint8_t nodeId, bool lexium);

    // Fault switches.
    void injectFault(std::uint16_t errorCode);    // a drive error now: Fault, 0x603F, EMCY
    void setModeStuck(bool stuck);                // the mode display stops following 0x6060
    void setStalled(bool stalled);                // the motor does not move (blocked axis)
    void setPowerRefused(bool refused);           // the power stage never switches on
    void setModeErrorOnStart(bool on);            // bit 13 at the next motion start, without an error code
    void setHaltIgnored(bool ignored);            // the halt bit does nothing: the motion goes on, unacknowledged
    void setHomingUs(std::int64_t us);            // how long a homing run takes to find its switch
    // How homing runs end: at their home (bit 12 "homing attained", the reference), stopped with the homing error
    // (bit 13), or stopped without either (interrupted); neither of the last two leaves a reference.
    enum class HomingEnd { Found, Error, Interrupted };
    void setHomingEnd(HomingEnd end);
    // Initial state of the Lexium objects.
    void setStoredDictionaryName(const std::string& name);
    std::string storedDictionaryName() const;
    void setMotorCode(std::uint32_t code);
    // The shaft turned by hand while the drive was off: the encoder reads this position now.
    void setPosition(double position);

    Power power() const;
    double position() const;
    // The actual velocity as the drive reports it (0x606C): in its velocity unit.
    double velocity() const;
    int warmStarts() const;

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;
    void onReboot() override;
    // Life guarding lost: the drive stops in its fault state (the CANopen life-guard error).
    void onLifeGuardingLost() override;

    // Personality hooks. The statusword as published (the profile's bits in, the drive's own out).
    virtual std::uint16_t personalStatus(std::uint16_t sw) const { return sw; }
    // Homing method 35 (position setting): the position the drive takes, and how long it keeps bit 10 clear.
    virtual double settingHomePosition();
    virtual std::int64_t settingHomeUs() const { return 0; }
    // The fault was reset by controlword bit 7.
    virtual void onFaultReset() {}
    // Leaves the fault state as a rising controlword bit 7 does. Under the lock.
    void resetFault();
    // Fault now: 0x603F = errorCode and an EMCY with emcyCode and its manufacturer bytes. Under the lock.
    void enterFault(std::uint16_t errorCode, std::uint16_t emcyCode, const std::uint8_t (&data)[5]);

private:
    MotionTrace motionTrace_;
    void stepPower(std::uint16_t cw);
    struct Ramp {
        double acc, dec;
    };
    void stepMotion(std::uint16_t cw, double dt);
    // QV_SIM_TRACE_MOVES: a profile-position move ended here.
    void traceEnd() const;
    bool startFails();
    void stepProfilePosition(std::uint16_t cw, const Ramp& ramp, double dt);
    void stepProfileVelocity(bool halt, const Ramp& ramp, double dt);
    void stepProfileTorque(bool halt, double dt);
    void stepHoming(std::uint16_t cw, bool halt, const Ramp& ramp, double dt);
    std::uint64_t objectValue(std::uint16_t index, std::uint8_t sub = 0);
    double signedObjectValue(std::uint16_t index, std::uint8_t sub = 0);
    void moveTowards(double target, double speed, double acc, double dec, double dt);
    void rampVelocity(double target, double acc, double dec, double dt);
    void publish(std::uint16_t cw);
    void lexiumCommands(std::int64_t nowUs);
    // User units per second for one velocity unit, and per second squared for one ramp unit. Under the lock.
    double scaleRatio(std::uint8_t numerator, std::uint8_t denominator, double factory) const;
    double velocityFactor() const;
    double rampFactor() const;

    const bool lexium_;
    Power power_ = Power::SwitchOnDisabled;
    std::int64_t transitionAt_ = 0;
    std::int64_t modeChangeAt_ = 0;
    std::int64_t now_ = 0;
    std::int64_t positionAt_ = 0;
    std::uint16_t lastCw_ = 0;
    double pos_ = 0, vel_ = 0, torque_ = 0;
    // Profile position.
    double target_ = 0;
    bool moving_ = false, setpointAck_ = false, targetReached_ = true, halted_ = false;
    std::int64_t positionTracedAt_ = 0;  // when a moving drive last told its position (QV_SIM_TRACE_MOVES)
    // Homing.
    bool homing_ = false, homed_ = false, settingHome_ = false;
    std::int64_t homingEndsAt_ = 0;
    bool modeEnded_ = true;
    bool modeError_ = false;
    // Faults.
    bool modeStuck_ = false, stalled_ = false, powerRefused_ = false, modeErrorOnStart_ = false, haltIgnored_ = false;
    std::int64_t homingUs_ = kHomingUs;
    HomingEnd homingEnd_ = HomingEnd::Found;
    // Lexium commands.
    std::int64_t saveDoneAt_ = 0;
    bool warmStarting_ = false;
    bool parametersChanged_ = false;
    int warmStarts_ = 0;
};

}  // namespace qv::sim
