// The homing, jog, move and torque machines of the LXM32 driver, run from Process on the loop thread.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "automation/acc_dev.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/log/event_logger.h"

using lxm32::State;

namespace {

constexpr std::uint16_t kPowered = 0x0007;
constexpr std::uint16_t kQuickStopOff = 0x0020;
constexpr std::uint16_t kHaltAck = 0x0100;
constexpr std::uint16_t kTarget = 0x0400;
constexpr std::uint16_t kModeBit12 = 0x1000;
constexpr std::uint16_t kModeError = 0x2000;
constexpr std::uint16_t kModeEnd = 0x4000;
constexpr std::uint16_t kRefOk = 0x8000;

// Error of a machine whose drive signals an error but holds no error code.
constexpr std::int32_t kDriveFaultWithoutCode = 511;
constexpr std::int32_t kMoveTimeout = -1;  // limit = the axis move time-out

// Every waiting state: how long it may wait (0: no limit of its own, it ends by another state's limit or
// by its request) and the axis error it raises when it gives up.
struct StateLimit {
    State state;
    std::int32_t ms;
    std::int32_t code;
};
constexpr StateLimit kLimits[] = {
    {State::HOME_WAIT_POWER, lxm32::kModeWaitLimitMs, 502},
    {State::HOME_WAIT_OPMODE, lxm32::kModeWaitLimitMs, 502},
    {State::HOME_WAIT_START, 1600, 502},
    {State::HOME_WAIT_END, kMoveTimeout, 505},
    {State::JOG_WAIT_POWER, 2500, 501},
    {State::JOG_WAIT_OPMODE, lxm32::kModeWaitLimitMs, 501},
    {State::JOG_WAIT_START, 500, 501},
    {State::JOG_WAIT_RELEASE, 0, 504},
    {State::JOG_WAIT_END, 0, 504},  // limit from the stop speed and deceleration
    {State::JOG_HALT_ACK, lxm32::kModeWaitLimitMs, 510},
    {State::JOG_HALT_WAIT, lxm32::kModeWaitLimitMs, 510},
    {State::MOVE_WAIT_POWER, lxm32::kModeWaitLimitMs, 503},
    {State::MOVE_START, 1600, 503},
    {State::MOVE_START_ACK, 1600, 503},
    {State::MOVE_WAIT, kMoveTimeout, 506},
    {State::MOVE_HALT_ACK, lxm32::kModeWaitLimitMs, 510},
    {State::MOVE_HALT_WAIT, lxm32::kModeWaitLimitMs, 510},
    {State::MOVE_QUICKSTOP_ACK, lxm32::kModeWaitLimitMs, 504},
    {State::MOVE_QUICKSTOP_WAIT, lxm32::kModeWaitLimitMs, 504},
    {State::TORQUE_WAIT_POWER, lxm32::kModeWaitLimitMs, 501},
    {State::TORQUE_WAIT_OPMODE, lxm32::kModeWaitLimitMs, 501},
    {State::TORQUE_WAIT_START, 500, 501},
    {State::TORQUE_WAIT_RELEASE, 0, 501},
    {State::TORQUE_HALT_ACK, lxm32::kModeWaitLimitMs, 510},
    {State::TORQUE_HALT_WAIT, lxm32::kModeWaitLimitMs, 510},
};

const StateLimit* limitOf(State s) {
    for (const StateLimit& l : kLimits)
        if (l.state == s) return &l;
    return nullptr;
}

}  // namespace

void LXM32::setState(State s, bool restartTimer) {
    phase_.Set(static_cast<int>(s));
    if (restartTimer) stateTimer_.Start(true);
}

std::int32_t LXM32::stateMs() { return static_cast<std::int32_t>(stateTimer_.ElapsedMs()); }

bool LXM32::halted() const { return axes[0].halt || axes[0].abortRequest; }

bool LXM32::entryFault(State end) {
    if (axes[0].fault && state() != State::IDLE && state() != end) {
        setState(end);
        return true;
    }
    return false;
}

void LXM32::applyCurrentLimit() {
    QVFaxis& ax = axes[0];
    if (ax.maxCurrent == currentSent_) return;
    currentSent_ = ax.maxCurrent;
    WriteValue(0x3011, 0x0C, 2, ax.maxCurrent ? ax.maxCurrent / 10u : motorMaxCurrent_);
}

void LXM32::applyRamps(std::int32_t acc, std::int32_t dec, int level, const char* accText, const char* decText) {
    if (accDecInPdo_) {
        std::memcpy(out[2], &acc, 4);
        std::memcpy(out[2] + 4, &dec, 4);
        return;
    }
    if (acc != accSent_) {
        Log(level, accText, accSent_, acc);
        WriteChanged(0x6083, 0, 4, acc, accSent_);
    }
    if (dec != decSent_) {
        Log(level, decText, decSent_, dec);
        WriteChanged(0x6084, 0, 4, dec, decSent_);
    }
}

// A state that gives up: the drive's own error when it reports one, else the state's axis error.
namespace {
struct GiveUp {
    LXM32* driver;
    void operator()(State s, const char* context, bool readDrive) const {
        const StateLimit* l = limitOf(s);
        if (readDrive && driver->ReadDriveError(context)) return;
        std::int32_t code = l ? l->code : kDriveFaultWithoutCode;
        if (readDrive) {
            // The drive flagged an error but holds no code: the motion did not happen, say so.
            driver->Log(1, "%s: drive error without code", context);
            code = kDriveFaultWithoutCode;
        }
        driver->RaiseDeviceError(code, 0, 0, 0);
    }
};
}  // namespace

// Homing ----------------------------------------------------------------------------------------------

void LXM32::endHoming() {
    if (homePending_) {
        WriteValue(0x3028, 0x0B, 4, 0);
        WriteValue(0x6098, 0, 1, savedHomeMethod_);
        homePending_ = false;
    }
    setControlword(0);
    setState(State::IDLE);
    EndRequest(0, drivers::Request::Home);
}

void LXM32::runHoming() {
    QVFaxis& ax = axes[0];
    GiveUp giveUp{this};
    entryFault(State::HOME_END);
    const std::uint16_t sw = statusword();
    const bool powered = (sw & kPowered) == kPowered;
    const State s = state();
    const StateLimit* limit = limitOf(s);
    const std::int32_t t = stateMs();
    auto timedOut = [&] {
        if (!limit || limit->ms == 0) return false;
        return t >= (limit->ms == kMoveTimeout ? ax.motionTimeoutMs : limit->ms);
    };
    switch (s) {
    default:
        setState(State::HOME_INIT);
        [[fallthrough]];
    case State::HOME_INIT: {
        std::int32_t method = 0;
        if (ReadValue(0x6098, 0, 1, method)) savedHomeMethod_ = static_cast<std::uint8_t>(method);
        if (homePending_) {
            WriteValue(0x6098, 0, 1, 35);
            WriteValue(0x3028, 0x0B, 4, static_cast<std::uint32_t>(homePosition_));
        }
        applyCurrentLimit();
        if (ax.home[1]) WriteValue(0x6099, 0x01, 4, static_cast<std::uint32_t>(ax.home[1]));
        if (ax.home[0]) WriteValue(0x6099, 0x02, 4, static_cast<std::uint32_t>(ax.home[0]));
        applyRamps(ax.homeAcceleration, ax.homeDeceleration, 2, "Acceleration changed %d -> %d", "Deceleration changed %d -> %d");
        setControlword(0x000F);
        Log(2, "Home search started SpeedH=%d, SpeedL=%d Acc,Dec=%d,%d", ax.home[1], ax.home[0], ax.homeAcceleration,
            ax.homeDeceleration);
        setState(State::HOME_WAIT_POWER);
        break;
    }
    case State::HOME_WAIT_POWER:
        if (powered) {
            SelectOpMode(6);
            Log(3, "Home Driver Power");
            setState(State::HOME_WAIT_OPMODE);
        } else if ((sw & kModeError) && t >= 250) {
            giveUp(s, "Home", true);
            endHoming();
        } else if (timedOut()) {
            Log(1, "Home Driver Power Timeout!");
            giveUp(s, "Home", false);
            endHoming();
        }
        break;
    case State::HOME_WAIT_OPMODE:
        if (displayMode() == 6) {
            Log(3, "Home OpMode ok");
            setControlword(0x001F);
            setState(State::HOME_WAIT_START);
        } else if (sw & kModeError) {
            giveUp(s, "Home", true);
            endHoming();
        } else if (timedOut()) {
            Log(1, "Home OpMode Timeout!");
            giveUp(s, "Home", false);
            endHoming();
        }
        break;
    case State::HOME_WAIT_START:
        if (sw & kModeError) {
            Log(1, "Homing Error");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        } else if (!(sw & kTarget)) {
            setState(State::HOME_WAIT_END);
        } else if (sw & kModeBit12) {
            setState(State::HOME_END);
        } else if (timedOut()) {
            Log(1, "Home Execution Begin Timeout");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        }
        break;
    case State::HOME_WAIT_END:
        if (sw & kTarget) {
            setState(State::HOME_END);
        } else if (timedOut()) {
            Log(1, "Home Execution Timeout");
            RaiseDeviceError(505, 0, 0, 0);
            endHoming();
        }
        break;
    case State::HOME_END:
        Log(2, "Home Execution Ended");
        endHoming();
        break;
    }
}

// Jog ---------------------------------------------------------------------------------------------------

void LXM32::endJog() {
    setState(State::IDLE);
    lastEndPosition_ = pdo1Position();
    lastRequestedValid_ = false;
    powerOffTimer_.Start(true);
    EndRequest(0, drivers::Request::Jog);
}

void LXM32::runJog() {
    QVFaxis& ax = axes[0];
    GiveUp giveUp{this};
    entryFault(State::JOG_END);
    const std::uint16_t sw = statusword();
    const bool powered = (sw & kPowered) == kPowered;
    const bool positive = ax.jogMode == 1;
    const bool request = requests[0][2] != 0;
    const State s = state();
    const StateLimit* limit = limitOf(s);
    const std::int32_t t = stateMs();
    auto timedOut = [&] { return limit && limit->ms > 0 && t >= limit->ms; };
    auto clampJog = [&](std::int32_t m) {
        if (ax.maxJogSpeed && m > ax.maxJogSpeed) m = ax.maxJogSpeed;
        return std::max(m, ax.minJogSpeed);
    };
    switch (s) {
    default:
        setState(State::JOG_INIT);
        [[fallthrough]];
    case State::JOG_INIT:
        jogMagnitude_ = ax.jog[0] < 0 ? -ax.jog[0] : ax.jog[0];
        if (ax.maxJogSpeed && jogMagnitude_ > ax.maxJogSpeed) jogMagnitude_ = ax.maxJogSpeed;
        applyCurrentLimit();
        applyRamps(ax.jog[1], ax.jog[2], 4, "Jog acceleration changed from %d to %d",
                   "Jog deceleration changed from %d to %d");
        Log(2, "%s Jog Request Speed=%d MaxCurrent=%d, Acc,Dec=%d,%d", positive ? "Positive" : "Negative",
            jogMagnitude_, currentSent_, ax.jog[1], ax.jog[2]);
        setTargetVelocity(0);
        setControlword(0x000F);
        ax.done.Set();
        setState(State::JOG_WAIT_POWER);
        break;
    case State::JOG_WAIT_POWER:
        if (powered) {
            SelectOpMode(3);
            Log(3, "Jog Driver Power");
            setState(State::JOG_WAIT_OPMODE);
        } else if (timedOut()) {
            giveUp(s, "Jog wait power", true);
            endJog();
        }
        break;
    case State::JOG_WAIT_OPMODE:
        if (halted()) {
            raiseHalt(State::JOG_HALT_ACK);
        } else if (displayMode() != 3 && (sw & kModeError)) {
            giveUp(s, "Jog wait opmode", true);
            endJog();
        } else if (displayMode() == 3) {
            Log(3, "Jog OpMode");
            setTargetVelocity(positive ? jogMagnitude_ : -jogMagnitude_);
            setState(State::JOG_WAIT_START);
        } else if (timedOut()) {
            Log(1, "Jog OpMode Timeout!");
            giveUp(s, "Jog wait opmode", false);
            endJog();
        }
        break;
    case State::JOG_WAIT_START:
        if (halted()) {
            raiseHalt(State::JOG_HALT_ACK);
        } else if (displayMode() == 3) {
            setState(State::JOG_WAIT_RELEASE);
        } else if (sw & kModeError) {
            giveUp(s, "Jog wait exec", true);
            endJog();
        } else if (timedOut()) {
            Log(1, "Jog Execution Begin Timeout!");
            RaiseDeviceError(501, 0, 0, 0);
            endJog();
        }
        break;
    case State::JOG_WAIT_RELEASE:
        if (halted()) {
            raiseHalt(State::JOG_HALT_ACK);
            break;
        }
        if (request && (sw & kModeError)) {
            giveUp(s, "Jog wait release", true);
            endJog();
            break;
        }
        if (!request) {
            setTargetVelocity(0);
            stopSpeed_ = jogMagnitude_;
            Log(4, "Jog stop");
            setState(State::JOG_WAIT_END);
            break;
        }
        if (jogAdjust_ != 0) {
            if (jogAdjustTimer_.Expired(50)) {
                std::int32_t target = 0;
                std::memcpy(&target, out[3] + 4, 4);
                jogMagnitude_ = clampJog((target < 0 ? -target : target) + (ax.maxJogSpeed * 5 / 512) * jogAdjust_);
                ax.jog[0] = jogMagnitude_;
                setTargetVelocity(positive ? jogMagnitude_ : -jogMagnitude_);
                Log(4, "Jog speed adjusted %d", jogMagnitude_);
            }
        } else if (ax.jog[0] != jogMagnitude_) {
            jogMagnitude_ = clampJog(ax.jog[0]);
            ax.jog[0] = jogMagnitude_;
            setTargetVelocity(positive ? jogMagnitude_ : -jogMagnitude_);
            Log(4, "Jog speed changed (%d)", jogMagnitude_);
        }
        applyRamps(ax.jog[1], ax.jog[2], 4, "Jog acceleration changed from %d to %d",
                   "Jog deceleration changed from %d to %d");
        break;
    case State::JOG_WAIT_END: {
        std::int32_t dec = ax.jog[2] > 0 ? ax.jog[2] : 1;
        std::int64_t endLimit =
            std::max<std::int64_t>(1000, static_cast<std::int64_t>(stopSpeed_) * 1000 / dec + 250);
        if (request) {
            jogMagnitude_ = ax.jog[0];
            setTargetVelocity(positive ? jogMagnitude_ : -jogMagnitude_);
            setState(State::JOG_WAIT_RELEASE);
        } else if (sw & kModeBit12) {
            powerOffTimer_.Start(true);
            setState(State::JOG_END);
        } else if (sw & kModeError) {
            giveUp(s, "Jog wait end", true);
            endJog();
        } else if (t >= endLimit) {
            Log(1, "Jog Execution End Timeout! (speed=%d, acc=%d)", stopSpeed_, ax.jog[2]);
            RaiseDeviceError(504, 0, 0, 0);
            endJog();
        }
        break;
    }
    case State::JOG_END:
        Log(2, "Jog Execution Ended");
        endJog();
        break;
    case State::JOG_HALT_ACK:
    case State::JOG_HALT_WAIT:
        if (haltStep(s == State::JOG_HALT_ACK, State::JOG_HALT_WAIT, sw, timedOut())) {
            RaiseDeviceError(510, 0, 0, 0);
            endJog();
        }
        break;
    }
}

// Halt, the same for every motion kind ------------------------------------------------------------------

void LXM32::raiseHalt(State ackState) {
    setControlword(controlword() | 0x0100);
    Log(1, "Halt raised!");
    setState(ackState);
}

bool LXM32::haltStep(bool acknowledging, State waitState, std::uint16_t sw, bool timedOut) {
    if (acknowledging) {
        if (sw & kHaltAck) {
            Log(2, "Halt ackowledged!");
            setState(waitState);
            return false;
        }
        return timedOut;
    }
    if ((sw & kModeEnd) || timedOut) {
        setControlword(0);
        Log(2, "Halt done!");
        return true;
    }
    return false;
}

// Torque --------------------------------------------------------------------------------------------------

void LXM32::endTorque() {
    setState(State::IDLE);
    lastEndPosition_ = axes[0].actualPosition;
    powerOffTimer_.Start(true);
    EndRequest(0, drivers::Request::Velocity);
}

void LXM32::runTorque() {
    QVFaxis& ax = axes[0];
    GiveUp giveUp{this};
    entryFault(State::TORQUE_END);
    const std::uint16_t sw = statusword();
    const bool powered = (sw & kPowered) == kPowered;
    const bool request = requests[0][3] != 0;
    const State s = state();
    const StateLimit* limit = limitOf(s);
    const std::int32_t t = stateMs();
    auto timedOut = [&] { return limit && limit->ms > 0 && t >= limit->ms; };
    auto torque = [&] {
        return static_cast<std::int16_t>((ax.contMode == 1 ? 10 : -10) * torquePercent_);
    };
    switch (s) {
    default:
        setState(State::TORQUE_INIT);
        [[fallthrough]];
    case State::TORQUE_INIT:
        WriteChanged(0x6087, 0, 4, ax.cont[1], slopeSent_);
        Log(2, "%s Torque Percent=%d Acc,Dec=%d", ax.contMode == 1 ? "Positive" : "Negative", ax.cont[0], ax.cont[1]);
        setControlword(0x000F);
        setTargetTorque(0);
        setTargetVelocity(0);
        ax.done.Set();
        setState(State::TORQUE_WAIT_POWER);
        break;
    case State::TORQUE_WAIT_POWER:
        if (powered) {
            SelectOpMode(4);
            Log(3, "Torque Driver Power");
            setState(State::TORQUE_WAIT_OPMODE);
        } else if ((sw & kModeError) && t >= 250) {
            giveUp(s, "Torque wait power", true);
            endTorque();
        } else if (timedOut()) {
            Log(1, "Torque Driver Power Timeout!");
            giveUp(s, "Torque wait power", false);
            endTorque();
        }
        break;
    case State::TORQUE_WAIT_OPMODE:
        if (halted()) {
            raiseHalt(State::TORQUE_HALT_ACK);
        } else if (displayMode() != 4 && (sw & kModeError)) {
            giveUp(s, "Torque wait opmode", true);
            endTorque();
        } else if (displayMode() == 4) {
            Log(3, "Torque OpMode");
            torquePercent_ = ax.cont[0];
            setTargetTorque(torque());
            setState(State::TORQUE_WAIT_START);
        } else if (timedOut()) {
            Log(1, "Torque OpMode Timeout!");
            giveUp(s, "Torque wait opmode", false);
            endTorque();
        }
        break;
    case State::TORQUE_WAIT_START:
        if (halted()) {
            raiseHalt(State::TORQUE_HALT_ACK);
        } else if (displayMode() == 4) {
            setState(State::TORQUE_WAIT_RELEASE);
        } else if (sw & kModeError) {
            giveUp(s, "Jog wait exec", true);
            endTorque();
        } else if (timedOut()) {
            Log(1, "Jog Execution Begin Timeout!");
            RaiseDeviceError(501, 0, 0, 0);
            endTorque();
        }
        break;
    case State::TORQUE_WAIT_RELEASE:
        if (halted()) {
            raiseHalt(State::TORQUE_HALT_ACK);
        } else if (request && (sw & kModeError)) {
            giveUp(s, "Torque wait release", true);
            endTorque();
        } else if (request && ax.cont[0] != torquePercent_) {
            torquePercent_ = ax.cont[0];
            setTargetTorque(torque());
            Log(4, "Torque changed (%d)", torquePercent_);
        } else if (!request) {
            setTargetTorque(0);
            Log(4, "Torque stop");
            setState(State::TORQUE_WAIT_END);
        }
        break;
    case State::TORQUE_WAIT_END:
        powerOffTimer_.Start(true);
        setState(State::TORQUE_END);
        break;
    case State::TORQUE_END:
        Log(2, "Torque Execution done");
        endTorque();
        break;
    case State::TORQUE_HALT_ACK:
    case State::TORQUE_HALT_WAIT:
        if (haltStep(s == State::TORQUE_HALT_ACK, State::TORQUE_HALT_WAIT, sw, timedOut())) {
            RaiseDeviceError(510, 0, 0, 0);
            endTorque();
        }
        break;
    }
}

// Move ---------------------------------------------------------------------------------------------------

void LXM32::endMove(bool jogToLimit) {
    QVFaxis& ax = axes[0];
    setState(State::IDLE);
    setChannelControls(2, 2);
    lastEndPosition_ = ax.actualPosition = pdo1Position();
    powerOffTimer_.Start(true);
    Log(1, "Move End");
    EndRequest(0, jogToLimit ? drivers::Request::Jog : drivers::Request::Move);
}

void LXM32::runMove(bool J) {
    QVFaxis& ax = axes[0];
    GiveUp giveUp{this};
    entryFault(State::MOVE_END);
    const std::uint16_t sw = statusword();
    const bool powered = (sw & kPowered) == kPowered;
    const bool relative = ax.moveKind == 1;
    const State s = state();
    const StateLimit* limit = limitOf(s);
    const std::int32_t t = stateMs();
    auto timedOut = [&] {
        if (!limit || limit->ms == 0) return false;
        return t >= (limit->ms == kMoveTimeout ? ax.motionTimeoutMs : limit->ms);
    };
    auto fail = [&](std::int32_t code) {
        RaiseDeviceError(code, 0, 0, 0);
        endMove(J);
    };
    switch (s) {
    default:
        setState(State::MOVE_INIT);
        [[fallthrough]];
    case State::MOVE_INIT: {
        if (sw & 0x0140) {
            Log(2, "Drive Halted");
            fail(510);
            break;
        }
        applyCurrentLimit();
        const std::int32_t p = pdo1Position();
        if (J) {
            ax.done.Set();
            setChannelControls(2, 2);
            setProfileVelocity(ax.jog[0]);
            regMask_ = 0;
            moveTarget_ = ax.jogMode == 1 ? ax.maxPosition : ax.minPosition;
            setTargetPosition(moveTarget_);
            applyRamps(ax.jog[1], ax.jog[2], 2, "Acceleration changed %d -> %d", "Deceleration changed %d -> %d");
            Log(2, "%s JogPos Request Speed=%d Acc,Dec=%d,%d Target=%d", ax.jogMode == 1 ? "Positive" : "Negative",
                ax.jog[0], ax.jog[1], ax.jog[2], moveTarget_);
        } else {
            moveTarget_ = ax.target;
            Log(2, "%s Move to Pos=%d Speed=%d Enc=%d Acc,Dec=%d,%d", relative ? "Rel" : "Abs", moveTarget_,
                ax.move[0], ax.actualPosition, ax.move[1], ax.move[2]);
            if (!relative && !absoluteWithoutHome_) {
                if (!(sw & kRefOk)) {
                    fail(508);
                    break;
                }
                if (ax.minPosition != ax.maxPosition && (moveTarget_ < ax.minPosition || moveTarget_ > ax.maxPosition)) {
                    fail(509);
                    break;
                }
            }
            if (relative && moveTarget_ == 0) {
                Log(5, "Move RELATIVE on same position");
                setState(State::MOVE_END);
                break;
            }
            if (!analogOut_) {
                setChannelControls(2, 2);
                bool forward = relative ? moveTarget_ > 0 : moveTarget_ > p;
                std::uint16_t c1 = 2, c2 = 2;
                if (forward && forward_.enable) {
                    WriteChanged(0x300B, 0x12, 4, forward_.value1, posReg1Sent_);
                    WriteChanged(0x300B, 0x13, 4, forward_.value2, posReg2Sent_);
                    c1 = 1;
                } else if (!forward && reverse_.enable) {
                    WriteChanged(0x300B, 0x14, 4, reverse_.value1, posReg3Sent_);
                    WriteChanged(0x300B, 0x15, 4, reverse_.value2, posReg4Sent_);
                    c2 = 1;
                }
                setChannelControls(c1, c2);
            }
            setProfileVelocity(ax.move[0]);
            setTargetPosition(moveTarget_);
            regMask_ = 0;
            applyRamps(ax.move[1], ax.move[2], 2, "Acceleration changed %d -> %d", "Deceleration changed %d -> %d");
            const std::int32_t a = ax.move4;
            if (a != 0 && anticipation_) {
                if (relative && moveTarget_ > 0) {
                    posReg1_ = moveTarget_ - a + p;
                    if (posReg1_ > p) regMask_ = 1;
                    else Log(2, "Anticipation aborted for pos<ant");
                } else if (relative) {
                    posReg2_ = a + moveTarget_ + p;
                    if (posReg2_ < p) regMask_ = 2;
                } else if (moveTarget_ > p) {
                    regMask_ = 1;
                    posReg1_ = moveTarget_ - a;
                    Log(5, "Position register");
                } else {
                    regMask_ = 2;
                    posReg2_ = moveTarget_ + a;
                }
                std::memcpy(out[2], &posReg1_, 4);
                std::memcpy(out[2] + 4, &posReg2_, 4);
            }
        }
        lastWarnedDiff_ = 0x7FFFFFFF;
        setControlword(static_cast<std::uint16_t>(0x002F | (relative && !J ? 0x0040 : 0)));
        if (powered && displayMode() == 1) {
            setControlword(controlword() | 0x0010);
            setState(State::MOVE_START_ACK);
        } else {
            setState(State::MOVE_WAIT_POWER);
        }
        break;
    }
    case State::MOVE_WAIT_POWER:
        if (powered) {
            SelectOpMode(1);
            Log(3, "Move Driver Power");
            setState(State::MOVE_START);
        } else if ((sw & kModeError) && t >= 500) {
            giveUp(s, "Move (MOVE_WAIT_POWER)", true);
            endMove(J);
        } else if (timedOut()) {
            Log(1, "Move Driver Power Timeout!");
            fail(503);
        }
        break;
    case State::MOVE_START:
        if (!J) {
            setProfileVelocity(ax.move[0]);
            setTargetPosition(moveTarget_);
        }
        if (displayMode() == 1) {
            Log(3, "Move Start");
            setControlword(controlword() | 0x0010);
            setState(State::MOVE_START_ACK);
        } else if (timedOut()) {
            Log(1, "Move Execution OpMode Not Set!");
            fail(503);
        }
        break;
    case State::MOVE_START_ACK:
        if (!J) setProfileVelocity(ax.move[0]);
        if (!J && ax.target != moveTarget_) {
            moveTarget_ = ax.target;
            Log(3, "Move Target Updated: %d", moveTarget_);
            setControlword(controlword() | 0x0030);
            setTargetPosition(moveTarget_);
        } else if (regMask_ & posRegStatus()) {
            if (t >= 3000) {
                Log(1, "Move reg_mask Timeout!");
                fail(503);
            }
        } else if (sw & kModeBit12) {
            Log(3, "Move Target Ack %d", ax.actualPosition);
            lastRequested_ = moveTarget_ + (relative && !J ? ax.actualPosition : 0);
            lastRequestedValid_ = true;
            setControlword(controlword() & 0xFFCF);
            setState(State::MOVE_WAIT);
        } else if (t >= 1600) {
            Log(1, "Move Begin Timeout!");
            fail(503);
        } else if ((sw & kModeError) && t >= 500) {
            giveUp(s, "Move (MOVE_START_ACK)", true);
            endMove(J);
        }
        break;
    case State::MOVE_WAIT: {
        if (!J) setProfileVelocity(ax.move[0]);
        bool ended = false;
        if (!J && ax.target != moveTarget_) {
            moveTarget_ = ax.target;
            Log(3, "Move Target Updated: %d", moveTarget_);
            setTargetPosition(moveTarget_);
            setControlword((controlword() & 0xFDFF) | 0x0030);
            setState(State::MOVE_START_ACK);
        } else if (halted()) {
            setControlword(controlword() | 0x0100);
            Log(1, "Halt raised! (%d)", ax.abortRequest);
            setState(State::MOVE_HALT_ACK);
        } else if (sw & kHaltAck) {
            Log(1, "Halt status!");
            setState(State::MOVE_HALT_WAIT);
        } else if (J && !requests[0][2]) {
            Log(4, "JogStop!");
            setProfileVelocity(1);
            setControlword((controlword() & 0xFDFF) | 0x0030);
            setState(State::MOVE_QUICKSTOP_ACK);
        } else if (sw & kModeError) {
            giveUp(s, "Move (MOVE_WAIT)", true);
            endMove(J);
            ended = true;
        } else if (!J && (sw & kTarget)) {
            std::int32_t diff = moveTarget_ - ax.actualPosition;
            std::int32_t magnitude = diff < 0 ? -diff : diff;
            if (!relative && magnitude > standstillWindow_ && diff != lastWarnedDiff_) {
                Log(1, "Warning: Move TARGET but position out of window DIFF:%d", diff);
                lastWarnedDiff_ = diff;
            } else {
                if (relative)
                    Log(2, "Move Target Reached POS:%d ENC:%d RT_ENC:%d", moveTarget_, pdo1Position(), pdo3Position());
                else
                    Log(2, "Move Target Reached POS:%d ENC:%d RT_ENC:%d DIFF:%d", moveTarget_, pdo1Position(),
                        pdo3Position(), diff);
                endMove(J);
                ended = true;
            }
        } else if (timedOut()) {
            Log(1, "Move Timeout!");
            fail(506);
            ended = true;
        }
        if (!ended && anticipation_ && (posRegStatus() & regMask_)) {
            Log(1, "Move Anticipation reg_mask=%d, pos_reg_1=%d, pos_reg_2=%d", regMask_, posReg1_, posReg2_);
            regMask_ = 0;
            ax.done.Set();
        }
        break;
    }
    case State::MOVE_END:
        if (node) node->RequestPDO(1);
        endMove(J);
        break;
    case State::MOVE_HALT_ACK:
    case State::MOVE_HALT_WAIT:
        if (haltStep(s == State::MOVE_HALT_ACK, State::MOVE_HALT_WAIT, sw, timedOut())) fail(510);
        break;
    case State::MOVE_QUICKSTOP_ACK:
        if (std::abs(pdo3Velocity()) < 10) {
            Log(4, "JogStop ackowledged!");
            setControlword(controlword() & 0xFFCB);
            setState(State::MOVE_QUICKSTOP_WAIT);
        } else if (timedOut()) {
            Log(1, "JogStop Timeout!");
            fail(504);
        }
        break;
    case State::MOVE_QUICKSTOP_WAIT:
        if (!(sw & kQuickStopOff)) {
            setControlword(controlword() | 0x0004);
            endMove(J);
        } else if (timedOut()) {
            setControlword(controlword() | 0x0004);
            Log(1, "JogStop Timeout!");
            fail(504);
        }
        break;
    }
}
