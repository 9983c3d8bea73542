#pragma once
// The VZB stepper-axis boards: the wiper board (VZB196) and the carriage board (VZB183), one model with two
// personalities. The board runs its motions itself, as the real one does:
//   - command word (receive PDO 1, 0x2200 sub 1; speed word sub 2, target sub 3): a rising "Home", "Start Jog",
//     "Relative Pos." or "Absolute Pos." raises "Execute" after the start delay; the axis moves at the speed word
//     (bit 15 reverse) until the home point, "Stop Jog" or the target, then "Execute" falls. A rising "Abort op"
//     stops whatever runs the same way (a home so stopped leaves no reference). "Set encoder" loads the target into
//     the encoder and holds "Execute" while the bit stays set;
//   - status (transmit PDO 1, 0x2100): status word ("Execute", "Error bit", "Ref.Done", "Emergency"/"STO"),
//     error byte, parameter byte, encoder; an error stops the motion and stays until "Reset Error" has been
//     seen for the reset delay;
//   - inputs (transmit PDO 2, 0x2101): digital inputs or level sensors (bits 0-15), aux input (16), home switch
//     (17, active while the axis is at or below the home-switch position), limits (18, 19), "Ready" (21, or 16 on
//     carriage firmware before 104) while the motor drive is enabled (its safety chain closed) and STO is not,
//     whether or not "Run" powers the motor; environment bytes (temperature, humidity, PTC) on the carriage board;
//   - outputs (receive PDO 2, 0x2201): digital outputs or valves;
//   - identity: 0x1008 device name, 0x100A software version (four digits); the motor-axis object 0x2071.
// Fault switches beyond the base's: board errors now (error byte and parameter byte), STO, a disabled motor
// drive, the named handshake "execute" (stuck by stickBit), the home switch position.
#include <cstdint>
#include <memory>
#include <string>

#include "sim/devices/device_model.h"
#include "sim/devices/motion_trace.h"

namespace qv::sim {

class VzbMotionBoard : public DeviceModel {
public:
    enum class Kind { Wiper, Carriage };  // VZB196, VZB183

    static constexpr std::uint16_t kStatus = 0x2100, kInputs = 0x2101, kCommand = 0x2200, kOutputs = 0x2201,
                                   kAxis = 0x2071;
    // Status word bits.
    static constexpr std::uint16_t kExecute = 1u << 0, kErrorBit = 1u << 2, kRefDone = 1u << 12,
                                   kEmergency = 1u << 13;
    // Input word bits.
    static constexpr std::uint32_t kAuxIn = 1u << 16, kHomeSwitch = 1u << 17, kLimitH = 1u << 18,
                                   kLimitL = 1u << 19, kReady = 1u << 21;

    static constexpr std::int64_t kStartDelayUs = 10'000;
    static constexpr std::int64_t kStopDelayUs = 10'000;
    // A moving axis reports its encoder at this rate (and with every change of its status word).
    static constexpr std::int64_t kEncoderRefreshUs = 10'000;
    static constexpr std::int64_t kResetDelayUs = 10'000;

    VzbMotionBoard(Kind kind, std::uint8_t nodeId, int version = 0);
    static std::string description(Kind kind, int version);

    Kind kind() const { return kind_; }
    // What the board shows as its firmware version (0x100A), and a device name (0x1008) of another model.
    void setVersion(int version);
    void setDeviceName(const std::string& name);

    // The board's own view, for tests.
    std::int32_t position() const;
    void setPosition(std::int32_t counts);
    std::uint16_t command() const;
    std::uint16_t statusWord() const;
    std::uint16_t outputs() const;
    // Level sensors or digital inputs (bits 0-15), and the environment bytes.
    void setLevelInputs(std::uint16_t bits);
    void setEnvironment(std::uint8_t temperature, std::uint8_t humidity, std::uint16_t ptc);

    // Fault switches.
    void boardError(std::uint8_t code, std::uint8_t parameter = 0);
    void setSto(bool on);
    // The motor drive's enable (its safety chain) opened: "Ready" drops.
    void setDriveEnabled(bool enabled);
    // The home switch is active while the axis is at or below this position.
    void setHomeSwitchAt(std::int32_t counts) { homeSwitchAt_ = counts; }
    // A cam on a turning shaft (the wiper): the home switch is active once a turn, within the home-switch
    // position's distance of every multiple of `counts`, either way round. 0: at or below that position only.
    void setHomeSwitchRepeat(std::int32_t counts) { homeSwitchRepeat_ = counts; }
    // Counts per second per speed-word unit.
    void setSpeedScale(double scale) { speedScale_ = scale; }
    // How long "Execute" stays up after the home point, "Stop Jog" or the target (a slow-stopping axis).
    void setStopDelayUs(std::int64_t us) { stopDelayUs_ = us; }

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;
    // Life guarding lost: the board stops its motion.
    void onLifeGuardingLost() override;

private:
    MotionTrace motionTrace_;
    enum class Motion { None, Home, Jog, Move, SetEncoder };
    void setStatusBits(std::uint16_t bits, bool on);
    bool homeSwitchActive(double position) const;

    Kind kind_;
    int version_;
    Motion motion_ = Motion::None;
    bool running_ = false;  // "Execute" raised for the motion in progress
    std::int64_t motionAt_ = 0;  // when the motion was asked for, or its stop
    bool stopping_ = false;
    bool aborted_ = false;  // the motion was stopped by "Abort op"
    double position_ = 0;
    double target_ = 0;
    double velocity_ = 0;  // counts per second, signed
    std::uint16_t lastCommand_ = 0;
    std::int64_t resetSince_ = -1;
    std::int64_t encoderAt_ = -1;
    std::int32_t homeSwitchAt_ = 0;
    std::int32_t homeSwitchRepeat_ = 0;
    double speedScale_ = 1.0;
    std::int64_t stopDelayUs_ = kStopDelayUs;
    bool driveEnabled_ = true;
    std::uint16_t tracedOutputs_ = 0;  // the outputs last told (QV_SIM_TRACE_OUTPUTS)
};

}  // namespace qv::sim
