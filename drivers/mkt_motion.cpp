// The homing, jog and move machines of the MKT driver, run from Process on the loop thread.
#include <algorithm>
#include <cstdlib>

#include "automation/acc_dev.h"
#include "drivers/mkt.h"

using mkt::State;

namespace {

constexpr std::uint16_t kPowerStages = 0x0007;
constexpr std::uint16_t kQuickStopOff = 0x0020;
constexpr std::uint16_t kTarget = 0x0400;
constexpr std::uint16_t kBit12 = 0x1000;
constexpr std::uint16_t kModeError = 0x2000;
constexpr std::int32_t kMoveTimeout = -1;  // limit = the axis move time-out (0: none)

// Every waiting state: how long it may wait and the axis error it raises when it gives up on its own (the
// drive-error cases read the drive instead). The mode and halt waits have no limit of the drive's own; a drive
// that never answers must not hold the axis for ever.
struct StateLimit {
    State state;
    std::int32_t ms;
    std::int32_t code;
};
constexpr StateLimit kLimits[] = {
    {State::HOME_WAIT_POWER1, 1000, 502},
    {State::HOME_WAIT_POWER2, 250, 502},
    {State::HOME_WAIT_OPMODE, mkt::kModeWaitLimitMs, 502},
    {State::HOME_WAIT_EXEC, 1600, 502},
    {State::HOME_WAIT_END, kMoveTimeout, 505},
    {State::JOG_WAIT_POWER1, 250, 501},
    {State::JOG_WAIT_POWER2, 250, 501},
    {State::JOG_WAIT_OPMODE, mkt::kModeWaitLimitMs, 501},
    {State::JOG_WAIT_EXEC, 500, 501},
    {State::JOG_WAIT_END, 5000, 504},
    {State::JOG_HALT_ACK, mkt::kModeWaitLimitMs, 510},
    {State::MOVE_WAIT_OPMODE, mkt::kModeWaitLimitMs, 503},
    {State::MOVE_WAIT_POWER1, 500, 503},
    {State::MOVE_WAIT_POWER2, 500, 503},
    {State::MOVE_START, 4800, 503},
    {State::MOVE_START_ACK, 1600, 503},
    {State::MOVE_WAIT, kMoveTimeout, 506},
    {State::MOVE_HALT_ACK, mkt::kModeWaitLimitMs, 510},
    {State::MOVE_QSTOP_ACK, 1000, 506},
};

const StateLimit* limitOf(State s) {
    for (const StateLimit& l : kLimits)
        if (l.state == s) return &l;
    return nullptr;
}

}  // namespace

void MKT::setState(State s) {
    phase_.Set(static_cast<int>(s));
    stateTimer_.Start(true);
}

std::int32_t MKT::stateMs() { return static_cast<std::int32_t>(stateTimer_.ElapsedMs()); }

bool MKT::halted() const { return axes[0].halt || axes[0].abortRequest; }

// Homing ----------------------------------------------------------------------------------------------

void MKT::endHoming() {
    Log(2, "Home Execution Done");
    if (homePending_) {
        WriteValue(0x607C, 0, 4, 0);
        WriteValue(0x6098, 0, 1, savedHomeMethod_);
        homePending_ = false;
    }
    setControlword(0x0006);
    setMode(1);
    setState(State::IDLE);
    homeRetries_ = 0;
    EndRequest(0, drivers::Request::Home);
}

void MKT::runHoming() {
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    const State s = state();
    if (ax.fault && s != State::IDLE) {
        // A drive fault ends the homing; its error is raised by the emergency, and the axis is not referenced.
        endHoming();
        return;
    }
    const std::int32_t t = stateMs();
    const StateLimit* limit = limitOf(s);
    const bool timedOut =
        limit && t >= (limit->ms == kMoveTimeout ? (ax.motionTimeoutMs ? ax.motionTimeoutMs : t + 1) : limit->ms);
    switch (s) {
    default:
        setState(State::HOME_INIT);
        [[fallthrough]];
    case State::HOME_INIT: {
        std::int32_t method = 0;
        if (ReadValue(0x6098, 0, 1, method)) savedHomeMethod_ = static_cast<std::uint8_t>(method);
        if (homePending_) {
            WriteValue(0x6098, 0, 1, 35);
            WriteValue(0x607C, 0, 4, static_cast<std::uint32_t>(homePosition_));
        }
        maxCurrent_ = ax.maxCurrent;
        WriteValue(0x6099, 0x01, 4, static_cast<std::uint32_t>(Scaled(ax.home[1])));
        WriteValue(0x6099, 0x02, 4, static_cast<std::uint32_t>(Scaled(ax.home[0])));
        setControlword(0x0006);
        setMode(0);
        setRamps(ax.homeAcceleration, ax.homeDeceleration);
        Log(2, "Home search started SpeedH=%d, SpeedL=%d, Acc=%d, Dec=%d", Scaled(ax.home[1]), Scaled(ax.home[0]),
            Scaled(ax.homeAcceleration), Scaled(ax.homeDeceleration));
        setState(State::HOME_WAIT_POWER1);
        break;
    }
    case State::HOME_WAIT_POWER1:
        if (sw & 0x0001) {
            ax.refDone = 0;
            WriteValue(mkt::kMarkerObject, 0, 2, 0);
            setMode(6);
            setControlword(0x000F);
            Log(3, "Home Driver Power");
            setState(State::HOME_WAIT_POWER2);
        } else if (timedOut && homeRetries_ >= mkt::kHomePowerRetries) {
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        } else if (timedOut) {
            ++homeRetries_;
            setControlword(0x0004);
            Log(2, "Home wait power1 retry: %d", homeRetries_);
            setState(State::HOME_INIT);
        }
        break;
    case State::HOME_WAIT_POWER2:
        if ((sw & kPowerStages) == kPowerStages) {
            setMode(6);
            Log(3, "Home Driver Enabled");
            setState(State::HOME_WAIT_OPMODE);
        } else if (timedOut) {
            ReadDriveError("Home wait power (2)", 0);
            endHoming();
        }
        break;
    case State::HOME_WAIT_OPMODE:
        if (displayMode() == 6) {
            Log(3, "Home OpMode ok");
            setControlword(0x001F);
            setState(State::HOME_WAIT_EXEC);
        } else if (sw & kModeError) {
            ReadDriveError("Home OpMode failed", 0);
            endHoming();
        } else if (timedOut) {
            Log(1, "Home OpMode Timeout!");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        }
        break;
    case State::HOME_WAIT_EXEC:
        if (sw & kModeError) {
            Log(1, "Homing Error");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        } else if (!(sw & kTarget)) {
            setState(State::HOME_WAIT_END);
        } else if (timedOut) {
            Log(1, "Home Execution Begin Timeout");
            RaiseDeviceError(502, 0, 0, 0);
            endHoming();
        }
        break;
    case State::HOME_WAIT_END:
        if (sw & kTarget) {
            setState(State::HOME_END);
        } else if (timedOut) {
            Log(1, "Home Execution Timeout");
            RaiseDeviceError(505, 0, 0, 0);
            endHoming();
        }
        break;
    case State::HOME_END:
        ax.refDone = 1;
        WriteValue(mkt::kMarkerObject, 0, 2, mkt::kHomed);
        endHoming();
        break;
    }
}

// Jog ---------------------------------------------------------------------------------------------------

void MKT::endJog() {
    setState(State::IDLE);
    EndRequest(0, drivers::Request::Jog);
}

void MKT::runJog() {
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    const State s = state();
    if (ax.fault && s != State::IDLE && s != State::JOG_END) setState(State::JOG_END);
    const State now = state();
    const bool positive = ax.jogMode == 1;
    const bool request = Requested(0, drivers::Request::Jog);
    const StateLimit* limit = limitOf(now);
    const bool timedOut = limit && stateMs() >= limit->ms;
    auto velocity = [&] { return positive ? Scaled(jogMagnitude_) : -Scaled(jogMagnitude_); };
    auto raiseHalt = [&] {
        setControlword(controlword() | 0x0100);
        Log(1, "Halt raised!");
        setState(State::JOG_HALT_ACK);
    };
    switch (now) {
    default:
        setState(State::JOG_INIT);
        [[fallthrough]];
    case State::JOG_INIT:
        maxCurrent_ = ax.maxCurrent;
        jogMagnitude_ = std::abs(ax.jog[0]);
        if (ax.maxJogSpeed && jogMagnitude_ > ax.maxJogSpeed) jogMagnitude_ = ax.maxJogSpeed;
        Log(2, "%s Jog Request Speed=%d MaxCurrent=%d, Acc=%d, Dec=%d", positive ? "Positive" : "Negative",
            jogMagnitude_, ax.maxCurrent, Scaled(ax.jog[1]), Scaled(ax.jog[2]));
        setTargetVelocity(0);
        setControlword(0x0006);
        setMode(0);
        setRamps(ax.jog[1], ax.jog[2]);
        ax.done.Set();
        setState(State::JOG_WAIT_POWER1);
        break;
    case State::JOG_WAIT_POWER1:
        if (sw & 0x0001) {
            setMode(3);
            setControlword(0x000F);
            Log(3, "Jog Driver Power");
            setState(State::JOG_WAIT_POWER2);
        } else if (timedOut) {
            ReadDriveError("Jog wait power (1)", 0);
            endJog();
        }
        break;
    case State::JOG_WAIT_POWER2:
        if ((sw & kPowerStages) == kPowerStages) {
            setMode(3);
            Log(3, "Jog Driver Enabled");
            setState(State::JOG_WAIT_OPMODE);
        } else if (timedOut) {
            ReadDriveError("Jog wait power (2)", 0);
            endJog();
        }
        break;
    case State::JOG_WAIT_OPMODE:
        if (halted()) {
            raiseHalt();
        } else if (displayMode() != 3 && (sw & kModeError)) {
            ReadDriveError("Jog wait opmode", 0);
            endJog();
        } else if (displayMode() == 3) {
            Log(3, "Jog OpMode");
            setTargetVelocity(velocity());
            setState(State::JOG_WAIT_EXEC);
        } else if (timedOut) {
            Log(1, "Jog OpMode Timeout!");
            RaiseDeviceError(501, 0, 0, 0);
            endJog();
        }
        break;
    case State::JOG_WAIT_EXEC:
        if (halted()) {
            raiseHalt();
        } else if (displayMode() == 3) {
            setState(State::JOG_WAIT_RELEASE);
        } else if (sw & kModeError) {
            ReadDriveError("Jog wait exec", 0);
            endJog();
        } else if (timedOut) {
            Log(1, "Jog Execution Begin Timeout!");
            RaiseDeviceError(501, 0, 0, 0);
            endJog();
        }
        break;
    case State::JOG_WAIT_RELEASE:
        if (halted()) {
            raiseHalt();
        } else if (request && (sw & kModeError)) {
            ReadDriveError("Jog wait release", 0);
            endJog();
        } else if (request) {
            if (jogAdjust_ == 0 && ax.jog[0] != jogMagnitude_) {
                jogMagnitude_ = std::max(ax.jog[0], ax.minJogSpeed);
                if (ax.maxJogSpeed && jogMagnitude_ > ax.maxJogSpeed) jogMagnitude_ = ax.maxJogSpeed;
                ax.jog[0] = jogMagnitude_;
                setTargetVelocity(velocity());
                Log(4, "Jog speed changed (%d)", jogMagnitude_);
            }
        } else {
            setTargetVelocity(0);
            Log(4, "Jog stop");
            setState(State::JOG_WAIT_END);
        }
        break;
    case State::JOG_WAIT_END:
        if (request) {
            jogMagnitude_ = ax.jog[0];
            setTargetVelocity(velocity());
            setState(State::JOG_WAIT_RELEASE);
        } else if (sw & kBit12) {
            powerOffTimer_.Start(true);
            setState(State::JOG_END);
        } else if (sw & kModeError) {
            ReadDriveError("Jog wait end", 0);
            endJog();
        } else if (timedOut) {
            Log(1, "Jog Execution End Timeout!");
            RaiseDeviceError(504, 0, 0, 0);
            endJog();
        }
        break;
    case State::JOG_END:
        Log(2, "Jog Execution done");
        endJog();
        break;
    case State::JOG_HALT_ACK:
        if ((sw & kTarget) || timedOut) {
            setControlword(0x0006);
            Log(2, "Halt done!");
            RaiseDeviceError(510, 0, 0, 0);
            endJog();
        }
        break;
    }
}

// Move ---------------------------------------------------------------------------------------------------

void MKT::endMove(bool J) {
    setState(State::IDLE);
    if (J) {
        setProfileVelocity(0);
        Log(1, "exec->jog=false");
    } else {
        Log(1, "exec->move=false");
    }
    powerOffTimer_.Start(true);
    Log(1, "Move End");
    EndRequest(0, J ? drivers::Request::Jog : drivers::Request::Move);
}

void MKT::runMove(bool J) {
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    if (ax.fault && state() != State::IDLE && state() != State::MOVE_END) setState(State::MOVE_END);
    const State s = state();
    const bool relative = !J && ax.moveKind == 1;
    const bool jogRequest = Requested(0, drivers::Request::Jog);
    const StateLimit* limit = limitOf(s);
    const std::int32_t t = stateMs();
    const bool timedOut =
        limit && (limit->ms == kMoveTimeout ? ax.motionTimeoutMs > 0 && t >= ax.motionTimeoutMs : t >= limit->ms);
    const std::uint16_t setpoint = immediateSetpoint_ ? 0x0030 : 0x0010;
    auto fail = [&](std::int32_t code) {
        RaiseDeviceError(code, 0, 0, 0);
        endMove(J);
    };
    switch (s) {
    default:
        setState(State::MOVE_INIT);
        [[fallthrough]];
    case State::MOVE_INIT: {
        maxCurrent_ = ax.maxCurrent;
        if (!J) {
            Log(2, "%s Move to Pos=%d Speed=%d, Enc=%d, Acc=%d, Dec=%d", relative ? "Rel" : "Abs", ax.target,
                Scaled(ax.move[0]), ax.actualPosition, Scaled(ax.move[1]), Scaled(ax.move[2]));
            if (!relative) {
                if (!ax.refDone) {
                    fail(508);
                    break;
                }
                if (ax.minPosition != ax.maxPosition && (ax.target < ax.minPosition || ax.target > ax.maxPosition)) {
                    fail(509);
                    break;
                }
            } else if (ax.target == 0) {
                Log(2, "Move RELATIVE on same position");
                setState(State::MOVE_END);
                break;
            }
            setTargetVelocity(Scaled(ax.move[0]));
            setProfileVelocity(Scaled(ax.move[0]));
            setRamps(ax.move[1], ax.move[2]);
            setTargetPosition(ax.target);
        } else {
            ax.done.Set();
            ax.target = ax.jogMode == 1 ? ax.maxPosition : ax.minPosition;
            setTargetPosition(ax.target);
            setTargetVelocity(Scaled(ax.jog[0]));
            setProfileVelocity(Scaled(ax.jog[0]));
            setRamps(ax.jog[1], ax.jog[2]);
            Log(2, "%s JogPos Request Speed=%d, Acc=%d, Dec=%d, Target=%d", ax.jogMode == 1 ? "Positive" : "Negative",
                Scaled(ax.jog[0]), Scaled(ax.jog[1]), Scaled(ax.jog[2]), ax.target);
        }
        if ((sw & kPowerStages) == kPowerStages && displayMode() == 1) {
            setControlword(controlword() | (relative ? 0x0078 : 0x0038));
            setState(State::MOVE_START_ACK);
        } else {
            setMode(1);
            setState(State::MOVE_WAIT_OPMODE);
        }
        break;
    }
    case State::MOVE_WAIT_OPMODE:
        if (displayMode() == 1) {
            setControlword(0x0026);
            setState(State::MOVE_WAIT_POWER1);
        } else if (timedOut) {
            Log(1, "Move OpMode Timeout!");
            fail(503);
        }
        break;
    case State::MOVE_WAIT_POWER1:
        if (sw & 0x0001) {
            setMode(1);
            setControlword(0x0027);
            setState(State::MOVE_WAIT_POWER2);
        } else if (timedOut) {
            Log(1, "---------------------> MOVE_WAIT_POWER_1 timeout");
            ReadDriveError("Move wait power (1)", 0);
            endMove(J);
        }
        break;
    case State::MOVE_WAIT_POWER2:
        if ((sw & 0x0003) == 0x0003) {
            setMode(1);
            setControlword(controlword() | 0x0008);
            setState(State::MOVE_START);
        } else if (timedOut) {
            ReadDriveError("Move wait power (2)", 0);
            endMove(J);
        }
        break;
    case State::MOVE_START:
        if (displayMode() == 1 && (sw & 0x0004)) {
            setControlword(controlword() | (relative ? 0x0070 : 0x0030));
            setState(State::MOVE_START_ACK);
        } else if (timedOut) {
            Log(1, "Move Execution OpMode Not Set!");
            fail(503);
        }
        break;
    case State::MOVE_START_ACK:
        if (!J && ax.target != targetPosition()) {
            setTargetPosition(ax.target);
            Log(1, "MOVE_START_ACK: postion updated %d", ax.target);
            setControlword(controlword() | setpoint);
            setState(State::MOVE_START_ACK);
        } else if (!(sw & kBit12) && t >= 1600) {
            Log(1, "Move Begin Timeout!");
            fail(503);
        } else if (!(sw & kBit12) && (sw & kModeError) && t >= 500) {
            Log(1, "Error flag AND 500ms timer expired on MOVE_START_ACK");
            ReadDriveError("Error flag AND 500ms timer expired on MOVE_START_ACK", 0);
            endMove(J);
        } else if (sw & kBit12) {
            setControlword(0x000F);
            setState(State::MOVE_WAIT);
        }
        break;
    case State::MOVE_WAIT: {
        const bool stopAt = ax.stopRequest == 2;
        if (ax.stopRequest == 1) {
            setControlword(controlword() & ~0x0004);
            Log(2, "MOVE_WAIT: QuickStop raised");
            setState(State::MOVE_QSTOP_ACK);
            break;
        }
        if (!J || stopAt) {
            if (stopAt && ax.target != ax.stopValue) {
                ax.target = ax.stopValue;
                Log(2, "MOVE_WAIT: QuickStop on position %d", ax.target);
            }
            const std::int32_t speed = Scaled(J ? ax.jog[0] : ax.move[0]);
            setTargetVelocity(speed);
            setProfileVelocity(speed);
            if (ax.target != targetPosition()) {
                setTargetPosition(ax.target);
                Log(3, "MOVE_WAIT: Move Target Updated: %d", ax.target);
                setControlword(controlword() | setpoint);
                setState(State::MOVE_START_ACK);
                break;
            }
        }
        if (halted()) {
            setControlword(controlword() | 0x0100);
            Log(1, "Halt raised!");
            setState(State::MOVE_HALT_ACK);
        } else if (sw & kModeError) {
            ReadDriveError("Move (MOVE_WAIT)", 0);
            endMove(J);
        } else if ((sw & kTarget) && (!J || stopAt)) {
            const std::int32_t diff1 = ax.target - pdo1Position(), diff2 = ax.target - pdo2Position();
            if (std::abs(diff1) > checkWindow_ + 1 && std::abs(diff2) > checkWindow_ + 1)
                Log(2, ".Warning: Move TARGET but position out of window DIFF1:%d, diff2:%d", diff1, diff2);
            Log(2, "Move Target Reached POS:%d RT_ENC:%d DIFF:%d", ax.target, pdo2Position(), diff2);
            endMove(J);
        } else if ((sw & kTarget) && jogRequest) {
            // The jog to the limit holds at the limit until it is released.
        } else if (sw & kTarget) {
            endMove(J);
        } else if ((!J || jogRequest || stopAt) && timedOut) {
            Log(1, "Move Timeout!");
            fail(506);
        } else if (J && !jogRequest && !stopAt) {
            Log(4, "Jog Stop (QuickStop)");
            setControlword(0);
            setState(State::MOVE_QSTOP_ACK);
        }
        break;
    }
    case State::MOVE_END:
        if (node) node->RequestPDO(1);
        endMove(J);
        break;
    case State::MOVE_HALT_ACK:
        if ((sw & kTarget) || timedOut) {
            setControlword(0x0006);
            Log(2, "Halt done!");
            fail(510);
        }
        break;
    case State::MOVE_QSTOP_ACK:
        if (!(sw & kQuickStopOff)) {
            Log(2, "QuickStop ackowledged!");
            endMove(J);
        } else if (timedOut) {
            // The drive never confirmed the stop: the axis may still be moving, which is no normal end.
            Log(2, "QuickStop ackowledged TIMEOUT!");
            fail(J ? 504 : 506);
        }
        break;
    }
}
