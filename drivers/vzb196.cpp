/*
 * Moves one motor axis through a status word, a command word and SDO parameters. PreCycle copies
 * the board's status into axes[0]; Process then rebuilds the brake bits and limits and calls
 * runIdle when RunMachines reports no motion at work. Homing is stepped by runHome, one state per
 * call, and its endings all pass through endHome. Set hands an encoder request to the cycle
 * through atomics and waits on axes[0].done, so it must not be called from the cycle itself.
 * InitDevice prepares the limits and the configuration word the motions rely on.
 */
#include "drivers/vzb196.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "automation/acc_dev.h"

using drivers::Request;
using vzb196::State;
using namespace vzb;

namespace {
constexpr std::uint8_t kBoardCode = 8;

// Rows give object, sub-index, length in bytes and value; the row of zeros ends the table.
constexpr ACC_SDO_ROW kDefaults[] = {
    {kAxisObject, 5, 2, nullptr, 10000, nullptr},
    {kAxisObject, 7, 2, nullptr, 2000, nullptr},
    {kAxisObject, 8, 2, nullptr, 2000, nullptr},
    {0, 0, 0, nullptr, 0, nullptr},
};

constexpr VzbAxisBoard::Layout kLayout{static_cast<int>(State::JOG_INIT), static_cast<int>(State::MOVE_INIT),
                                       false, true, false, true, "Emergency"};
}  // namespace

// The names stand in the order of the State enumerators, because a state's number picks its name:
// HOME_END is 6 in both. Insert a new state at the same place in each.
const char* const vzb196::kStateNames =
    "IDLE, HOME_INIT, HOME_WAIT_SDO, HOME_WAIT_POWER, HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, JOG_INIT, "
    "JOG_START, JOG_WAIT_ENABLE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END, MOVE_INIT, "
    "MOVE_WAIT_POWER, MOVE_START, MOVE_WAIT, MOVE_END, MOVE_RESET_ENCODER";

VZB196* VZB196::Create(const char* name, int unit, const char* address) {
    return DeviceDriver::Create<VZB196>(name, unit, address);
}

VZB196::VZB196(const char* name, int unit, const char* address) : VzbAxisBoard(name, unit, kLayout) {
    createBoardNode(address, kBoardCode, "VZB196");

    // The kind is a width in bits, and unnamed rows skip bits. In in[1] the three inputs take bits
    // 0 to 2, 14 are skipped, so "Home" is bit 17, "Dout Failure" bit 20 and "Ready" bit 21.
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    addStatusWordRows(rows, -32);
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    for (const char* b : {"D.IN:1", "D.IN:2", "D.IN:3"}) row(1, b);
    row(14, nullptr);
    row(1, "Home");
    row(2, nullptr);
    row(1, "Dout Failure");
    row(1, "Ready");
    addCommandWordRows(rows, "Cmds and outputs", {"Req encoder", "Set encoder"}, -32);
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    row(1, "D.OUT:1");
    row(1, "D.OUT:2");
    row(0, nullptr);
    AddIoNames(rows.data());

    AddSdoTable(AxisParameters(false), "ccr");
    phase_.SetNames(name, vzb196::kStateNames);
    registerBoardErrors();
}

VZB196::~VZB196() = default;

int VZB196::Set(const char* key, const char* text, int value) {
    if (KeyIs(key, "ConfigFile")) configFile_ = text ? text : "";
    else if (KeyIs(key, "PowerTimeout")) powerTimeout_ = value;
    else if (KeyIs(key, "InvertHomeSwitch")) invertHome_ = value != 0;
    else if (KeyIs(key, "Brake")) brake_ = value != 0;
    else if (KeyIs(key, "BrakeOverride")) brakeOverride_ = value != 0;
    else if (KeyIs(key, "EncoderRoundUp")) roundUp_ = value;
    else if (KeyIs(key, "ReverseDirection")) reverse_ = value;
    else if (KeyIs(key, "Encoder")) {
        // The loop makes the transfer while it is idle; the caller (never the loop) waits for it.
        axes[0].done.Reset();
        // The value is stored before the flag, so a cycle that sees encoderPending_ set also reads
        // the new value. The event was reset before both, so an old completion cannot end this
        // wait.
        encoderValue_ = value;
        encoderPending_ = true;
        bool done = axes[0].done.WaitFor(std::chrono::milliseconds(axisTimeoutMs()));
        drivers::Sleep(kEncoderSettleMs);
        if (!done) Log(1, "Encoder %d not confirmed", value);
        return done ? 1 : 0;
    }
    return 1;
}

int VZB196::Get(const char* key, void* out, int) {
    if (KeyIs(key, "ErrorMessage") || KeyIs(key, "WarningMessage")) MessageText(out, "");
    return 0;
}

// Points 1 to 3 become bits 0 to 2 of in[1][0]; another point or a null variable is ignored.
void VZB196::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 3 || !variable) return;
    BindInputBit(variable, &in[1][0], point - 1);
}

void VZB196::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 2 || !variable) return;
    BindOutputBit(&out[1][0], variable, point - 1);
}

// haltInput is the inverse of the board's "Ready" bit, so losing "Ready" raises it in the same
// cycle.
void VZB196::PreCycle() {
    QVFaxis& ax = axes[0];
    ax.actualPosition = encoder();
    ax.refDone = status(kRefDone);
    ax.emergency = status(kEmergency);
    ax.ready = (upperInputs() & kInReady) != 0;
    ax.haltInput = !ax.ready;
    ax.homeSwitch = homeSwitch();
}

void VZB196::Process() {
    QVFaxis& ax = axes[0];
    traceWords(true);
    // Both brake bits are dropped and rebuilt from their flags in each cycle, while the other
    // command bits are kept. This comes before RunMachines, so a command word zeroed by endHome is
    // not given its brake bits back in that cycle.
    std::uint16_t cmd = commandWord() & ~(kUnlockBrake | kBrakeOverride);
    if (ax.unlockBrake) cmd |= kUnlockBrake;
    if (brakeOverride_) cmd |= kBrakeOverride;
    setCommand(cmd);
    applyLimits();
    if (!RunMachines()) runIdle();
    // The reset bit is held as long as the board reports an error and falls with it. errorSeen_
    // limits the log to one line per error period.
    if (status(kErrorBit)) {
        if (!errorSeen_) Log(1, "Error code: %d ", errorCode());
        errorSeen_ = true;
        setBits(kResetError);
    } else {
        errorSeen_ = false;
        clearBits(kResetError);
    }
}

// An encoder transfer takes several cycles: the first puts out the value and kSetEncoder, a later
// one sees kExecute and ends it. kRun follows the power flag again only in the cycle after that.
void VZB196::runIdle() {
    if (encoderPending_ && !(commandWord() & kSetEncoder)) {
        setTarget(encoderValue_);
        setBits(kSetEncoder);
    } else if (encoderPending_ && status(kExecute)) {
        // The request is cleared before the event is set. The other way round, a woken caller
        // could post its next request and have it erased here.
        encoderPending_ = false;
        clearBits(kSetEncoder);
        axes[0].done.Set();
    } else if (!encoderPending_) {
        if (axes[0].power) setBits(kRun);
        else clearBits(kRun);
    }
}

// With powerOffAtEnd the whole command word goes to zero, brake and run bits included, not just
// kHome.
void VZB196::endHome() {
    Log(2, "Home Execution Done");
    clearBits(kHome);
    if (powerOffAtEnd()) setCommand(0);
    finish(Request::Home);
}

void VZB196::runHome() {
    QVFaxis& ax = axes[0];
    // State 0 counts as HOME_INIT, so a new request starts by itself. s is fixed for this call; a
    // setState below takes effect in the next one.
    const State s = state() == 0 ? State::HOME_INIT : boardState();
    if (IsHalted(0) && !halting_) {
        if (s == State::HOME_INIT || s == State::HOME_WAIT_SDO || s == State::HOME_WAIT_POWER) {
            // "Home" has not gone out: nothing moves.
            Log(2, "Home halted before its start");
            endHome();
            return;
        }
        // A halt in HOME_END is not taken here: the board's motion is already over and only the
        // reference is awaited.
        if (s == State::HOME_WAIT_EXEC || s == State::HOME_WAIT_END) {
            Log(2, "Home halted");
            abortMotion();
            setState(static_cast<int>(State::HOME_WAIT_END));
            return;
        }
    }
    switch (s) {
    case State::HOME_INIT:
        // Home speed 1 is the second value of the request, home speed 2 the first.
        WriteChanged(kAxisObject, 12, 2, ax.home[1], homeSpeed1Sent_);
        WriteChanged(kAxisObject, 13, 2, ax.home[0], homeSpeed2Sent_);
        setBits(kRun);
        setState(static_cast<int>(State::HOME_WAIT_SDO));
        Log(2, "Home request");
        break;
    // The speeds get kHomeParameterMs to reach the board before "Home" is raised.
    case State::HOME_WAIT_SDO:
        if (stateMs() >= kHomeParameterMs) setState(static_cast<int>(State::HOME_WAIT_POWER));
        break;
    // Nothing is waited for here: "Home" is raised in the first cycle of this state.
    case State::HOME_WAIT_POWER:
        setBits(kHome);
        setState(static_cast<int>(State::HOME_WAIT_EXEC));
        break;
    // The error bit is tested first, so a board that reports both an error and kExecute ends as
    // failed. Error 500 carries the board's code; 502 means no start within kStartLimitMs.
    case State::HOME_WAIT_EXEC:
        if (status(kErrorBit)) {
            Log(1, "Home Execution Error %d", errorCode());
            RaiseDeviceError(500, errorCode(), 0, 0);
            endHome();
        } else if (status(kExecute)) {
            setState(static_cast<int>(State::HOME_WAIT_END));
        } else if (stateMs() >= kStartLimitMs) {
            Log(1, "Home Execution Begin Timeout");
            RaiseDeviceError(502, 0, 0, 0);
            endHome();
        }
        break;
    // halting_ is tested before the fall of kExecute, otherwise a halted home would go on to
    // HOME_END.
    case State::HOME_WAIT_END:
        if (status(kErrorBit)) {
            Log(1, "Home Execution Error (2) %d", errorCode());
            RaiseDeviceError(500, errorCode(), 0, 0);
            endHome();
        } else if (halting_) {
            // Ended as halted: no reference is taken from it.
            if (haltedMotionStands(505)) endHome();
        } else if (!status(kExecute)) {
            setState(static_cast<int>(State::HOME_END));
        } else if (stateMs() >= axisTimeoutMs()) {
            Log(1, "Home Execution Timeout");
            RaiseDeviceError(505, 0, 0, 0);
            endHome();
        }
        break;
    case State::HOME_END:
        // The home is done when the board says its axis is referenced, not when "Execute" falls.
        if (homeEndOver()) endHome();
        break;
    default:
        endHome();
        break;
    }
}

int VZB196::InitDevice() {
    QVFaxis& ax = axes[0];
    VzbInit recipe{"VZ196", "VZB196", true, {999, 0}, kDefaults, nullptr, configFile_.c_str()};
    int result = RunVzbInit(recipe);
    if (result != qvfdrv::InitOk) return result;
    if (!configFile_.empty()) {
        ReadValue(kAxisObject, 3, 2, configWord_);
        configWord_ &= 0xFFFF;
    } else {
        // No two-byte speed has this value, so both speeds differ from what was last sent and go
        // out.
        homeSpeed1Sent_ = homeSpeed2Sent_ = 0x7FFFFFFF;
        WriteChanged(kAxisObject, 12, 2, ax.home[1], homeSpeed1Sent_);
        WriteChanged(kAxisObject, 13, 2, ax.home[0], homeSpeed2Sent_);
        if (firmwareVersion > 105) WriteValue(kAxisObject, 40, 1, invertHome_ ? 1 : 0);
        configWord_ = kConfigDefault;
    }
    // Bits are only added from here on: a reverse or brake bit read back from the configured board
    // stays set even when the flag here is off.
    if (brake_) configWord_ |= kConfigBrake;
    minSeen_ = ax.minPosition;
    maxSeen_ = ax.maxPosition;
    // Equal limits, such as 0 and 0, mean the axis has none.
    limitsEnabled_ = ax.minPosition != ax.maxPosition;
    if (limitsEnabled_) {
        configWord_ |= kConfigLimits;
        WriteValue(kAxisObject, 17, 4, static_cast<std::uint32_t>(ax.minPosition));
        WriteValue(kAxisObject, 18, 4, static_cast<std::uint32_t>(ax.maxPosition));
        minSent_ = ax.minPosition;
        maxSent_ = ax.maxPosition;
    }
    if (reverse_) configWord_ |= kConfigReverse;
    // The word goes out after the two positions, so kConfigLimits does not switch on limits the
    // board has yet to receive.
    WriteValue(kAxisObject, 3, 2, static_cast<std::uint32_t>(configWord_));
    configSent_ = configWord_;
    return qvfdrv::InitOk;
}
