#pragma once
// What the CiA 402 servo drives (LXM32, MKT) share: the power-state walk, the waits for power and for the mode
// of operation, the homing and jog machines, the halt, the idle power management with its power-off delay, the
// dispatch of the requests, the trace of the drive words and the common settings. A drive gives its own state
// numbers, time limits and texts as a table (one StepRow per step it runs) and a Profile, and overrides the
// hooks below for what its hardware does differently. The move machines (and the LXM32's torque machine) differ
// too much to share whole: they stay in the drivers, built from the steps and helpers here.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "automation/control/qvfphase.h"
#include "drivers/device_driver.h"
#include "drivers/pdo_bytes.h"
#include "frameworklib/core/control/interval_timer.h"

struct IO_MAP_ROW;

namespace cia402 {

// Statusword bits.
constexpr std::uint16_t kSwitchedOn = 0x0001;
constexpr std::uint16_t kPowered = 0x0007;  // ready to switch on, switched on, operation enabled
constexpr std::uint16_t kFault = 0x0008;
constexpr std::uint16_t kQuickStopOff = 0x0020;  // clear while a quick stop is active
constexpr std::uint16_t kHaltAck = 0x0100;
constexpr std::uint16_t kTarget = 0x0400;
constexpr std::uint16_t kModeBit12 = 0x1000;  // homing attained / set-point acknowledge / speed zero
constexpr std::uint16_t kModeError = 0x2000;
constexpr std::uint16_t kModeEnd = 0x4000;
constexpr std::uint16_t kRefOk = 0x8000;

// Controlword values.
constexpr std::uint16_t kShutdown = 0x0006;
constexpr std::uint16_t kEnableOperation = 0x000F;
constexpr std::uint16_t kHomingStart = 0x001F;
constexpr std::uint16_t kQuickStopPulse = 0x0004;
constexpr std::uint16_t kHaltBit = 0x0100;

// Modes of operation.
constexpr std::uint8_t kNoMode = 0;
constexpr std::uint8_t kProfilePosition = 1;
constexpr std::uint8_t kProfileVelocity = 3;
constexpr std::uint8_t kProfileTorque = 4;
constexpr std::uint8_t kHoming = 6;

// Waits for power or an operating mode that the drive never reports end after this long.
constexpr std::int32_t kModeWaitLimitMs = 5000;
// A homing that stopped: "homing attained" may come a status later than the stop.
constexpr std::int32_t kHomeAttainedLimitMs = 100;
// Limits of the StepRow table that are not a number of milliseconds.
constexpr std::int32_t kNoLimit = 0;
constexpr std::int32_t kMoveTimeout = -1;  // the axis move time-out (0 there: none)
constexpr std::int32_t kStopTime = -2;     // the time the jog needs to stop from its speed, at least a second
// Error of a machine whose drive signals an error but holds no error code.
constexpr std::int32_t kDriveFaultWithoutCode = 511;

// The steps of every CiA 402 machine; each drive runs some of them and shows them under its own numbers.
enum class Step : std::uint8_t {
    Idle,
    HomeInit, HomeWaitPower, HomeWaitEnable, HomeWaitOpMode, HomeWaitStart, HomeWaitEnd, HomeEnd,
    HomeHaltAck, HomeHaltWait,
    JogInit, JogWaitPower, JogWaitEnable, JogWaitOpMode, JogWaitStart, JogWaitRelease, JogWaitEnd, JogEnd,
    JogHaltAck, JogHaltWait,
    MoveInit, MoveWaitOpMode, MoveWaitPower, MoveWaitEnable, MoveStart, MoveStartAck, MoveWait, MoveEnd,
    MoveHaltAck, MoveHaltWait, MoveQuickStopAck, MoveQuickStopWait,
    TorqueInit, TorqueWaitPower, TorqueWaitOpMode, TorqueWaitStart, TorqueWaitRelease, TorqueWaitEnd, TorqueEnd,
    TorqueHaltAck, TorqueHaltWait,
};

// One step as a drive runs it (Idle, phase 0 of every drive, needs no row): the phase number it shows; how long it
// may wait; the axis error it raises when the wait runs out (0: the drive's own error is read instead); the text of
// that drive-error read, also used when the drive flags an operating-mode error in the step; the line logged when
// the wait runs out (it may name the jog's stop speed and deceleration, in this order); from how long into the wait
// an operating-mode error ends it (-1: not watched).
struct StepRow {
    template <class State>
    constexpr StepRow(Step s, State state, std::int32_t limit = kNoLimit, std::int32_t errorCode = 0,
                      const char* context = nullptr, const char* text = nullptr, std::int32_t modeErrorAfter = -1)
        : step(s), phase(static_cast<std::uint8_t>(state)), limitMs(limit), code(errorCode), errorContext(context),
          timeoutText(text), modeErrorAfterMs(modeErrorAfter) {}
    Step step;
    std::uint8_t phase;
    std::int32_t limitMs;
    std::int32_t code;
    const char* errorContext;
    const char* timeoutText;
    std::int32_t modeErrorAfterMs;
};

// What differs between the drives in the shared parts, beside the table and the hooks; a drive names only what
// differs from these.
struct Profile {
    const StepRow* steps = nullptr;
    int stepCount = 0;
    // The drive is powered in two steps (0x0006, then 0x000F once switched on) instead of 0x000F at once.
    bool twoStepPower = false;
    // Power-up attempts of a homing (a quick-stop pulse and a new start each) before it gives up.
    int homePowerRetries = 0;
    // Homing by position setting writes the home position here, and 0 at the homing's end.
    std::uint16_t homePositionIndex = 0x607C;
    std::uint8_t homePositionSub = 0;
    // Home speeds of 0 are written too (else they keep the drive's own).
    bool homeSpeedsWhenZero = false;
    // The homing-attained bit ends a homing that has not yet left its start.
    bool homeAttainedEnds = false;
    // The controlword a halt, the homing end and an idle Halt input leave.
    std::uint16_t restWord = 0;
    // The statusword bit that acknowledges a halt (a HaltWait step, when the table has one, then waits for the
    // drive's end of motion).
    std::uint16_t haltAcknowledge = kHaltAck;
    // Jog ramps follow the axis record while the jog runs.
    bool rampsFollowJog = false;
    // A jog speed adjustment is applied again every so many milliseconds while the jog runs (0: once).
    std::int32_t jogAdjustEveryMs = 0;
    // The drive has a torque mode (the velocity request).
    bool hasTorque = false;
    // The transmit PDO whose inhibit time follows the encoder refresh (communication object 0x1800 + n).
    std::uint8_t encoderPdo = 1;
    // Texts the drives word differently.
    const char* homeStartText = "";  // (high speed, low speed, acceleration, deceleration)
    const char* jogStartText = "";   // (direction, speed, current limit, acceleration, deceleration)
    const char* jogEndText = "";
};

using drivers::Get16;
using drivers::Get32;
using drivers::MapEntry;
using drivers::Put16;
using drivers::Put32;
// A drive error text without its "$u|" registry prefix.
const char* WithoutPrefix(const char* text);
// The dictionary name of a configuration file: the text after the first '/' (the whole path without one), at most
// 15 characters, cut at the first '.'.
std::string ConfigName(const std::string& path);
const char* ModeName(int mode);
// A trace name standing for "BIT" and the bit's number.
inline constexpr char kBitNumber[] = "BIT";

// Where a drive keeps the name of its stored dictionary: consecutive objects of `size` bytes from index:sub, one
// sub-index apart when sub is not 0, else one index apart.
struct NameObjects {
    std::uint16_t index;
    std::uint8_t sub;
    int objects;
    std::uint8_t size;
};

// Where a drive's words stand in its process image.
struct Image {
    const std::uint8_t* statusword;
    const std::uint8_t* displayMode;
    std::uint8_t* controlword;
    std::uint8_t* targetVelocity;
};

}  // namespace cia402

class Cia402Driver : public DeviceDriver {
public:
    void Process() override;
    std::uint16_t controlword() const { return cia402::Get16(image_.controlword); }
    std::int32_t targetVelocity() const { return cia402::Get32(image_.targetVelocity); }
    cia402::Step step() const;

protected:
    using Step = cia402::Step;
    Cia402Driver(const char* name, int unit, const cia402::Profile& profile, const char* stateNames);

    // The common settings ("AdjustJogSpeed", "EncoderScaling", "PowerTimeout", "MillimetersPerRound",
    // "HomePosition"); false for any other key.
    bool SetCommon(const char* key, std::int64_t v1, std::int32_t v2);
    // The PDOs of the bus node, in number order: inputs from COB base 0x180 with their receive flags, outputs
    // from 0x200, each on the driver's own 8-byte image.
    void DeclarePdos(std::uint8_t (*inputs)[8], std::initializer_list<std::uint8_t> inputFlags,
                     std::uint8_t (*outputs)[8], int outputCount);
    // The status rows of the PDO bit description: the sixteen statusword bits, bit 12 named as given.
    static void AddStatusBitRows(std::vector<IO_MAP_ROW>& rows, const char* bit12);
    // The rows of the ten named controlword bits, bits 4, 5 and 9 named as given.
    static void AddControlBitRows(std::vector<IO_MAP_ROW>& rows, const char* bit4, const char* bit5, const char* bit9);
    // The name of the drive's stored dictionary, read from its objects and written back the same way.
    std::string ReadDictionaryName(const cia402::NameObjects& where);
    void WriteDictionaryName(const cia402::NameObjects& where, const std::string& text);
    // The inhibit time (100 µs units) of the PDO that carries the encoder, remembered as sent.
    std::int32_t encoderInhibit();
    // Loads a configuration file into the drive; 0, or the loader's error kind (logged).
    int LoadConfigFile(const std::string& path);

    // Hooks: what the drive does differently in the shared parts.
    virtual void RequestMode(std::uint8_t mode) = 0;
    // Reads, texts and raises the drive's error (or the fault without a code) after a step failed.
    virtual void ReportDriveError(const char* context) = 0;
    // Speeds, accelerations and decelerations as the drive takes them.
    virtual std::int32_t DriveUnits(std::int32_t value) const { return value; }
    enum class Ramp { Home, Jog, Move };
    virtual void SetRamps(std::int32_t acceleration, std::int32_t deceleration, Ramp kind) = 0;
    virtual void SendCurrentLimit() {}
    // The drive holds a reference (absolute moves and the jog to the limit need one).
    virtual bool Referenced() const = 0;
    // The drive's move machine; its end step, its halt and the entry check on Fault are the core's.
    virtual void RunMove(bool jogToLimit) = 0;
    virtual void EndMove(bool jogToLimit) = 0;
    virtual void RunTorque() {}
    virtual void EndTorque() {}
    virtual void HomingPowered() {}
    virtual void Homed() {}
    virtual void HomingEnded() {}
    virtual void JogEnded() {}
    // Trace hooks: the drive's own names of the status and control bits in a display mode, beyond those every
    // drive shares (null: the bit's number; kBitNumber: "BIT" and the number), the status line, and the drive's
    // own further lines.
    virtual const char* StatusBitName(int bit, int mode) const = 0;
    virtual const char* ControlBitName(int bit, int mode) const = 0;
    virtual void TraceStatus(const char* bits) { Log(4, "STATUS: %s", bits); }
    virtual void TraceMore() {}

    // Process image.
    std::uint16_t statusword() const { return cia402::Get16(image_.statusword); }
    std::uint8_t displayMode() const { return *image_.displayMode; }
    void setControlword(std::uint16_t value) { cia402::Put16(image_.controlword, value); }
    void setTargetVelocity(std::int32_t v) { cia402::Put32(image_.targetVelocity, v); }
    bool powered() const { return (statusword() & cia402::kPowered) == cia402::kPowered; }

    // Steps.
    void setStep(Step s);
    bool hasStep(Step s) const { return rowOf(s) != nullptr; }
    std::int32_t stepMs();
    bool stepTimedOut();
    // The Halt input, an abort, or a halt asked for (QVFdrv::Halt): each stops the motion by the drive's halt.
    bool halted() const { return axes[0].halt || axes[0].abortRequest || IsHalted(0); }
    // A step that gives up: its axis error with its line, or the drive's own error.
    void giveUp();
    // One cycle of a waiting step: true when the condition holds; when an operating-mode error the step watches or
    // its time limit ends the wait, the error is raised and the running machine ended.
    bool reached(bool condition);
    // Ends the running machine (its end of a failure).
    void endMachine();
    // The power-up a homing or jog begins with; switched on is its first stage.
    void startPowerUp();
    bool switchedOn() const;
    void raiseHalt(Step ackStep);
    // One cycle of a halt's acknowledge or wait step; true when the halt is over and the motion must end: 510
    // raised for the Halt input or an abort, nothing for a halt asked for; the step's own error when the drive
    // never confirmed it.
    bool haltStep();
    // The refusals of a move before anything is written: no reference for an absolute move (508), a target
    // outside the software limits (509); true when refused (error raised).
    bool refuseMove(bool relative, std::int32_t target);
    // The common end of every move: idle, power-off delay from here, the request ended.
    void endMoveRequest(bool jogToLimit);
    void applyCurrentLimit();
    void applyJogAdjust(std::int32_t adjust);
    std::int32_t jogVelocity() const;

    cia402::Image image_{};
    const cia402::Profile& profile_;
    QVFphase phase_;
    IntervalTimer stateTimer_, powerOffTimer_, latchTimer_, jogAdjustTimer_;
    std::atomic<std::int32_t> powerOffDelayMs_{500};  // set by the init thread while the cycle runs
    bool powerOffLatch_ = false;
    std::int32_t encoderRefreshSent_ = 0;
    double millimetersPerRound_ = 0;
    // "EncoderScaling": numerator and denominator (the MKT's counts per revolution); each drive sets its default.
    std::int32_t scaleNum_ = 1, scaleDenom_ = 1;
    std::int32_t homePosition_ = 0;
    bool homePending_ = false;
    std::uint8_t savedHomeMethod_ = 0;
    int homeRetries_ = 0;
    bool jogToLimit_ = false;
    bool haltAskedFor_ = false;  // the halt under way was asked for (QVFdrv::Halt), not the Halt input or an abort
    std::int32_t jogAdjust_ = 0;
    // An "AdjustJogSpeed" of another thread, for the cycle: the pending bit and the adjustment's 32 bits.
    static constexpr std::uint64_t kJogAdjustPending = 1ull << 32;
    std::atomic<std::uint64_t> jogAdjustRequest_{0};
    std::int32_t jogMagnitude_ = 0, stopSpeed_ = 0;
    std::int32_t currentSent_ = -1;

private:
    const cia402::StepRow* rowOf(Step s) const;
    void runMachines();
    void runHoming();
    void runJog();
    void runMove(bool jogToLimit);
    void runIdle();
    void endHoming();
    // A homing halted before it began: nothing was written, nothing moved.
    void dropHoming();
    void endJog();
    void traceWords();
    void bitText(char* text, std::size_t size, std::uint16_t word, bool status, int mode) const;

    std::uint16_t tracedStatus_ = 0xFFFF, tracedControl_ = 0xFFFF;
    std::uint8_t tracedMode_ = 0xFF;
    std::int32_t tracedCurrent_ = -1;
};
