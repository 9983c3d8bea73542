// The MKT's steps in the shared CiA 402 machines, and its move machine, run from Process on the loop thread.
#include <algorithm>
#include <cstdlib>

#include "automation/acc_dev.h"
#include "drivers/mkt.h"


using cia402::Step;
using mkt::State;

// The MKT powers up in two steps, takes the mode before the power for a move, and ends a halt on the target bit.
// The mode and halt waits have no limit of the drive's own; a drive that never answers must not hold the axis.
constexpr auto kModeWait = cia402::kModeWaitLimitMs;
// Each row gives a shared step the State number that state() reads back from the phase. Times are
// in milliseconds, and the 5xx numbers are the device errors that go with the step. A jog to a
// limit also passes through the Move rows, because RunMove serves both kinds of motion.
constexpr cia402::StepRow kSteps[] = {
    {Step::JogInit, State::JOG_INIT},
    {Step::JogWaitPower, State::JOG_WAIT_POWER1, 250, 0, "Jog wait power (1)"},
    {Step::JogWaitEnable, State::JOG_WAIT_POWER2, 250, 0, "Jog wait power (2)"},
    {Step::JogWaitOpMode, State::JOG_WAIT_OPMODE, kModeWait, 501, "Jog wait opmode", "Jog OpMode Timeout!", 0},
    {Step::JogWaitStart, State::JOG_WAIT_EXEC, 500, 501, "Jog wait exec", "Jog Execution Begin Timeout!", 0},
    {Step::JogWaitRelease, State::JOG_WAIT_RELEASE, 0, 504, "Jog wait release"},
    {Step::JogWaitEnd, State::JOG_WAIT_END, 5000, 504, "Jog wait end", "Jog Execution End Timeout!"},
    {Step::JogEnd, State::JOG_END},
    {Step::JogHaltAck, State::JOG_HALT_ACK, kModeWait, 510},
    {Step::HomeInit, State::HOME_INIT},
    {Step::HomeWaitPower, State::HOME_WAIT_POWER1, 1000, 502},
    {Step::HomeWaitEnable, State::HOME_WAIT_POWER2, 250, 0, "Home wait power (2)"},
    {Step::HomeWaitOpMode, State::HOME_WAIT_OPMODE, kModeWait, 502, "Home OpMode failed", "Home OpMode Timeout!", 0},
    {Step::HomeWaitStart, State::HOME_WAIT_EXEC, 1600, 502, nullptr, "Home Execution Begin Timeout"},
    {Step::HomeWaitEnd, State::HOME_WAIT_END, cia402::kMoveTimeout, 505, nullptr, "Home Execution Timeout"},
    {Step::HomeEnd, State::HOME_END},
    // A homing halted waits for the drive to stand as long as the homing itself may take.
    {Step::HomeHaltAck, State::HOME_HALT_ACK, cia402::kMoveTimeout, 505, nullptr, "Home Halt Timeout"},
    {Step::MoveInit, State::MOVE_INIT},
    {Step::MoveWaitOpMode, State::MOVE_WAIT_OPMODE, kModeWait, 503, nullptr, "Move OpMode Timeout!"},
    {Step::MoveWaitPower, State::MOVE_WAIT_POWER1, 500, 0, "Move wait power (1)",
     "---------------------> MOVE_WAIT_POWER_1 timeout"},
    {Step::MoveWaitEnable, State::MOVE_WAIT_POWER2, 500, 0, "Move wait power (2)"},
    {Step::MoveStart, State::MOVE_START, 4800, 503, nullptr, "Move Execution OpMode Not Set!"},
    {Step::MoveStartAck, State::MOVE_START_ACK, 1600, 503,
     "Error flag AND 500ms timer expired on MOVE_START_ACK", "Move Begin Timeout!"},
    {Step::MoveWait, State::MOVE_WAIT, cia402::kMoveTimeout, 506, "Move (MOVE_WAIT)", "Move Timeout!"},
    {Step::MoveEnd, State::MOVE_END},
    {Step::MoveHaltAck, State::MOVE_HALT_ACK, kModeWait, 510},
    {Step::MoveQuickStopAck, State::MOVE_QSTOP_ACK, 1000, 506},
};

// The step count comes from the table itself, so an added row is counted without further change.
// The start texts are printf formats: a new wording must keep four integers for the homing, and
// one string followed by four integers for the jog.
const cia402::Profile mkt::kProfile = {
    .steps = kSteps,
    .stepCount = static_cast<int>(std::size(kSteps)),
    .twoStepPower = true,
    .homePowerRetries = mkt::kHomePowerRetries,
    .homeSpeedsWhenZero = true,
    .restWord = cia402::kShutdown,
    .haltAcknowledge = cia402::kTarget,
    .homeStartText = "Home search started SpeedH=%d, SpeedL=%d, Acc=%d, Dec=%d",
    .jogStartText = "%s Jog Request Speed=%d MaxCurrent=%d, Acc=%d, Dec=%d",
    .jogEndText = "Jog Execution done",
};

// Homing ----------------------------------------------------------------------------------------------

// Power on: the drive forgets its reference until the homing ends.
void MKT::HomingPowered() {
    axes[0].refDone = 0;
    // The marker in the drive is cleared together with refDone, so a homing that breaks off does
    // not leave kHomed from an earlier one standing in the drive.
    WriteValue(mkt::kMarkerObject, 0, 2, 0);
}

// Counterpart of HomingPowered: refDone, which Referenced() reads, and the drive's marker are set
// as a pair and must stay in step.
void MKT::Homed() {
    axes[0].refDone = 1;
    WriteValue(mkt::kMarkerObject, 0, 2, mkt::kHomed);
}

void MKT::HomingEnded() {
    Log(2, "Home Execution Done");
    // Leaving the homing mode here lets the next move find profile position already displayed, in
    // which case RunMove can skip its power-up steps.
    RequestMode(cia402::kProfilePosition);
}

// Move ---------------------------------------------------------------------------------------------------

void MKT::SetRamps(std::int32_t acc, std::int32_t dec, Ramp) {
    // Acceleration fills bytes 0 to 3 of the second output image and deceleration bytes 4 to 7.
    // Scaling happens here, so callers pass the values unscaled; passing Scaled() values would
    // scale them twice. The ramp kind is ignored, as jog and move share these fields.
    cia402::Put32(out[1], Scaled(acc));
    cia402::Put32(out[1] + 4, Scaled(dec));
}

// Common exit of RunMove for success, refusal and failure alike. A jog also has its profile
// velocity zeroed before the request is closed, so its speed does not stay in the output image.
void MKT::EndMove(bool J) {
    if (J) {
        setProfileVelocity(0);
        Log(1, "exec->jog=false");
    } else {
        Log(1, "exec->move=false");
    }
    endMoveRequest(J);
}

// Runs one pass of the move machine and returns without waiting; each case tests the statusword
// and may advance the step. J selects a jog, which is carried out as a positioning move to the
// axis limit. The usual path is MoveInit, the mode and power steps or a direct start,
// MoveStartAck, then MoveWait.
void MKT::RunMove(bool J) {
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    const Step s = step();
    const bool relative = !J && ax.moveKind == 1;
    const bool jogRequest = Requested(0, drivers::Request::Jog);
    const std::int32_t t = stepMs();
    // Used only when a target changes under way. Bit 4 announces a new setpoint and bit 5 asks the
    // drive to take it immediately instead of after the current one; the first start sets both
    // bits whatever immediateSetpoint_ says.
    const std::uint16_t setpoint = immediateSetpoint_ ? 0x0030 : 0x0010;
    switch (s) {
    default:
        // A step that does not belong to this machine means a new request, so it starts from the
        // beginning in the same pass.
        setStep(Step::MoveInit);
        [[fallthrough]];
    case Step::MoveInit: {
        applyCurrentLimit();
        if (!J) {
            Log(2, "%s Move to Pos=%d Speed=%d, Enc=%d, Acc=%d, Dec=%d", relative ? "Rel" : "Abs", ax.target.load(),
                Scaled(ax.move[0]), ax.actualPosition.load(), Scaled(ax.move[1]), Scaled(ax.move[2]));
            // The refusal is tested before speeds, ramps and target are written, so a refused move
            // leaves those fields of the output image as they were.
            if (refuseMove(!relative, ax.target)) {
                EndMove(J);
                break;
            }
            // A relative distance of 0 needs no setpoint, so the drive is not started and the step
            // goes straight to the end.
            if (relative && ax.target == 0) {
                Log(2, "Move RELATIVE on same position");
                setStep(Step::MoveEnd);
                break;
            }
            setTargetVelocity(Scaled(ax.move[0]));
            setProfileVelocity(Scaled(ax.move[0]));
            SetRamps(ax.move[1], ax.move[2], Ramp::Move);
            setTargetPosition(ax.target);
        } else {
            ax.done.Set();
            // The limit itself is the target: jogMode 1 runs to maxPosition and any other value to
            // minPosition.
            ax.target = ax.jogMode == 1 ? ax.maxPosition : ax.minPosition;
            setTargetPosition(ax.target);
            setTargetVelocity(Scaled(ax.jog[0]));
            setProfileVelocity(Scaled(ax.jog[0]));
            SetRamps(ax.jog[1], ax.jog[2], Ramp::Jog);
            Log(2, "%s JogPos Request Speed=%d, Acc=%d, Dec=%d, Target=%d", ax.jogMode == 1 ? "Positive" : "Negative",
                Scaled(ax.jog[0]), Scaled(ax.jog[1]), Scaled(ax.jog[2]), ax.target.load());
        }
        // Short path for a drive that is already powered and in the right mode. With a controlword
        // of 0x000F, an absolute start gives 0x003F and a relative one 0x007F, bit 6 marking the
        // target as relative.
        if (powered() && displayMode() == cia402::kProfilePosition) {
            setControlword(controlword() | (relative ? 0x0078 : 0x0038));
            setStep(Step::MoveStartAck);
        } else {
            RequestMode(cia402::kProfilePosition);
            setStep(Step::MoveWaitOpMode);
        }
        break;
    }
    // The drive takes the mode first, then is switched on (0x0027) and enabled (bit 3).
    case Step::MoveWaitOpMode:
        if (reached(displayMode() == cia402::kProfilePosition)) {
            setControlword(0x0026);
            setStep(Step::MoveWaitPower);
        }
        break;
    case Step::MoveWaitPower:
        if (reached(sw & cia402::kSwitchedOn)) {
            RequestMode(cia402::kProfilePosition);
            setControlword(0x0027);
            setStep(Step::MoveWaitEnable);
        }
        break;
    case Step::MoveWaitEnable:
        if (reached((sw & 0x0003) == 0x0003)) {
            RequestMode(cia402::kProfilePosition);
            // Bit 3 is added to the word from the previous step, so 0x0027 becomes 0x002F.
            setControlword(controlword() | 0x0008);
            setStep(Step::MoveStart);
        }
        break;
    case Step::MoveStart:
        // Both the displayed mode and status bit 2 (operation enabled) are required, because a
        // setpoint given earlier would reach a drive that cannot act on it. The start then turns
        // 0x002F into 0x003F, or 0x007F for a relative move.
        if (reached(displayMode() == cia402::kProfilePosition && (sw & 0x0004))) {
            setControlword(controlword() | (relative ? 0x0070 : 0x0030));
            setStep(Step::MoveStartAck);
        }
        break;
    case Step::MoveStartAck:
        // A target changed before the acknowledge is noticed by comparing it with the output
        // image. Jogs are left out, as their target is fixed by the limit or by a stop position.
        if (!J && ax.target != targetPosition()) {
            setTargetPosition(ax.target);
            Log(1, "MOVE_START_ACK: postion updated %d", ax.target.load());
            setControlword(controlword() | setpoint);
            setStep(Step::MoveStartAck);
        } else if (!(sw & cia402::kModeBit12) && stepTimedOut()) {
            giveUp();
            EndMove(J);
        } else if (!(sw & cia402::kModeBit12) && (sw & cia402::kModeError) && t >= 500) {
            // The error bit counts only after 500 ms in this step and only without an acknowledge,
            // so a flag seen earlier does not end the move.
            Log(1, "Error flag AND 500ms timer expired on MOVE_START_ACK");
            ReportDriveError("Error flag AND 500ms timer expired on MOVE_START_ACK");
            EndMove(J);
        } else if (sw & cia402::kModeBit12) {
            // Going back to the plain enable word drops bit 4. The drive takes a setpoint on the
            // rising edge of that bit, so without this a later target could not be announced.
            setControlword(cia402::kEnableOperation);
            setStep(Step::MoveWait);
        }
        break;
    case Step::MoveWait: {
        const bool stopAt = ax.stopRequest == 2;
        if (ax.stopRequest == 1) {
            // The quick stop bit is active low: 0x000F becomes 0x000B, which requests the stop
            // while the other bits stay set.
            setControlword(controlword() & ~0x0004);
            Log(2, "MOVE_WAIT: QuickStop raised");
            setStep(Step::MoveQuickStopAck);
            break;
        }
        // Speed is rewritten on each pass for a move, so a changed ax.move[0] acts during the
        // motion. A jog keeps the speed set in MoveInit unless a stop at a position is requested.
        if (!J || stopAt) {
            if (stopAt && ax.target != ax.stopValue) {
                ax.target = ax.stopValue;
                Log(2, "MOVE_WAIT: QuickStop on position %d", ax.target.load());
            }
            const std::int32_t speed = Scaled(J ? ax.jog[0] : ax.move[0]);
            setTargetVelocity(speed);
            setProfileVelocity(speed);
            if (ax.target != targetPosition()) {
                setTargetPosition(ax.target);
                Log(3, "MOVE_WAIT: Move Target Updated: %d", ax.target.load());
                setControlword(controlword() | setpoint);
                // The new target needs its own acknowledge, so the step goes back; the break
                // leaves halt, error and target bits for a later pass, since the target bit may
                // still belong to the old setpoint.
                setStep(Step::MoveStartAck);
                break;
            }
        }
        if (halted()) {
            raiseHalt(Step::MoveHaltAck);
        } else if (sw & cia402::kModeError) {
            ReportDriveError("Move (MOVE_WAIT)");
            EndMove(J);
        } else if ((sw & cia402::kTarget) && (!J || stopAt)) {
            const std::int32_t diff1 = ax.target - pdo1Position(), diff2 = ax.target - pdo2Position();
            // This is only a warning, and the move still ends as reached. Both position readings
            // must be outside: with a window of 10, differences of 11 pass and 12 is the first to
            // count.
            if (std::abs(diff1) > checkWindow_ + 1 && std::abs(diff2) > checkWindow_ + 1)
                Log(2, ".Warning: Move TARGET but position out of window DIFF1:%d, diff2:%d", diff1, diff2);
            Log(2, "Move Target Reached POS:%d RT_ENC:%d DIFF:%d", ax.target.load(), pdo2Position(), diff2);
            EndMove(J);
        } else if ((sw & cia402::kTarget) && jogRequest) {
            // The jog to the limit holds at the limit until it is released.
        } else if (sw & cia402::kTarget) {
            // Left for a jog that has reached its limit and is released, with no stop position
            // requested; no quick stop is needed here.
            EndMove(J);
        } else if ((!J || jogRequest || stopAt) && stepTimedOut()) {
            giveUp();
            EndMove(J);
        } else if (J && !jogRequest && !stopAt) {
            Log(4, "Jog Stop (QuickStop)");
            setControlword(0);
            setStep(Step::MoveQuickStopAck);
        }
        break;
    }
    case Step::MoveQuickStopAck:
        // The status bit is inverted: it drops to 0 when the quick stop is active, so a cleared
        // bit is the confirmation.
        if (!(sw & cia402::kQuickStopOff)) {
            Log(2, "QuickStop ackowledged!");
            EndMove(J);
        } else if (stepTimedOut()) {
            // The drive never confirmed the stop: the axis may still be moving, which is no normal end.
            Log(2, "QuickStop ackowledged TIMEOUT!");
            RaiseDeviceError(J ? 504 : 506, 0, 0, 0);
            EndMove(J);
        }
        break;
    }
}
