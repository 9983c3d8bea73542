// The LXM32's steps in the shared CiA 402 machines, and its move and torque machines, run from Process on the
// loop thread.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "automation/acc_dev.h"
#include "drivers/lxm32.h"

using cia402::Step;
using lxm32::State;

// The LXM32 powers up in one step, acknowledges a halt and then ends its motion, and has the torque steps.
constexpr auto kModeWait = cia402::kModeWaitLimitMs;
// Each row ties a shared step to a State of this drive and, where the step can expire, gives the
// time limit in milliseconds, the error code and the texts for it. The table is searched by step,
// so a step used in the code needs its row here to have a phase.
constexpr cia402::StepRow kSteps[] = {
    {Step::HomeInit, State::HOME_INIT},
    {Step::HomeWaitPower, State::HOME_WAIT_POWER, kModeWait, 502, "Home", "Home Driver Power Timeout!", 250},
    {Step::HomeWaitOpMode, State::HOME_WAIT_OPMODE, kModeWait, 502, "Home", "Home OpMode Timeout!", 0},
    {Step::HomeWaitStart, State::HOME_WAIT_START, 1600, 502, nullptr, "Home Execution Begin Timeout"},
    {Step::HomeWaitEnd, State::HOME_WAIT_END, cia402::kMoveTimeout, 505, nullptr, "Home Execution Timeout"},
    {Step::HomeEnd, State::HOME_END},
    // A homing halted waits for the drive to stand as long as the homing itself may take.
    {Step::HomeHaltAck, State::HOME_HALT_ACK, cia402::kMoveTimeout, 505, nullptr, "Home Halt Timeout"},
    {Step::HomeHaltWait, State::HOME_HALT_WAIT, cia402::kMoveTimeout, 505, nullptr, "Home Halt Timeout"},
    {Step::JogInit, State::JOG_INIT},
    {Step::JogWaitPower, State::JOG_WAIT_POWER, 2500, 0, "Jog wait power"},
    {Step::JogWaitOpMode, State::JOG_WAIT_OPMODE, kModeWait, 501, "Jog wait opmode", "Jog OpMode Timeout!", 0},
    {Step::JogWaitStart, State::JOG_WAIT_START, 500, 501, "Jog wait exec", "Jog Execution Begin Timeout!", 0},
    {Step::JogWaitRelease, State::JOG_WAIT_RELEASE, 0, 504, "Jog wait release"},
    {Step::JogWaitEnd, State::JOG_WAIT_END, cia402::kStopTime, 504, "Jog wait end",
     "Jog Execution End Timeout! (speed=%d, acc=%d)"},
    {Step::JogEnd, State::JOG_END},
    {Step::JogHaltAck, State::JOG_HALT_ACK, kModeWait, 510},
    {Step::JogHaltWait, State::JOG_HALT_WAIT, kModeWait, 510},
    {Step::MoveInit, State::MOVE_INIT},
    {Step::MoveWaitPower, State::MOVE_WAIT_POWER, kModeWait, 503, "Move (MOVE_WAIT_POWER)",
     "Move Driver Power Timeout!", 500},
    {Step::MoveStart, State::MOVE_START, 1600, 503, nullptr, "Move Execution OpMode Not Set!"},
    {Step::MoveStartAck, State::MOVE_START_ACK, 1600, 503, "Move (MOVE_START_ACK)", "Move Begin Timeout!"},
    {Step::MoveWait, State::MOVE_WAIT, cia402::kMoveTimeout, 506, "Move (MOVE_WAIT)", "Move Timeout!"},
    {Step::MoveEnd, State::MOVE_END},
    {Step::MoveHaltAck, State::MOVE_HALT_ACK, kModeWait, 510},
    {Step::MoveHaltWait, State::MOVE_HALT_WAIT, kModeWait, 510},
    {Step::MoveQuickStopAck, State::MOVE_QUICKSTOP_ACK, kModeWait, 504, nullptr, "JogStop Timeout!"},
    {Step::MoveQuickStopWait, State::MOVE_QUICKSTOP_WAIT, kModeWait, 504, nullptr, "JogStop Timeout!"},
    {Step::TorqueInit, State::TORQUE_INIT},
    {Step::TorqueWaitPower, State::TORQUE_WAIT_POWER, kModeWait, 501, "Torque wait power",
     "Torque Driver Power Timeout!", 250},
    {Step::TorqueWaitOpMode, State::TORQUE_WAIT_OPMODE, kModeWait, 501, "Torque wait opmode",
     "Torque OpMode Timeout!", 0},
    {Step::TorqueWaitStart, State::TORQUE_WAIT_START, 500, 501, "Jog wait exec",
     "Jog Execution Begin Timeout!", 0},
    {Step::TorqueWaitRelease, State::TORQUE_WAIT_RELEASE, 0, 501, "Torque wait release"},
    {Step::TorqueWaitEnd, State::TORQUE_WAIT_END},
    {Step::TorqueEnd, State::TORQUE_END},
    {Step::TorqueHaltAck, State::TORQUE_HALT_ACK, kModeWait, 510},
    {Step::TorqueHaltWait, State::TORQUE_HALT_WAIT, kModeWait, 510},
};

// The count follows from the table, so a row can be added without touching it. Designated
// initializers have to keep the order in which the struct declares its members.
const cia402::Profile lxm32::kProfile = {
    .steps = kSteps,
    .stepCount = static_cast<int>(std::size(kSteps)),
    .homePositionIndex = 0x3028,
    .homePositionSub = 0x0B,
    .homeAttainedEnds = true,
    .rampsFollowJog = true,
    .jogAdjustEveryMs = 50,
    .hasTorque = true,
    .encoderPdo = 2,
    .homeStartText = "Home search started SpeedH=%d, SpeedL=%d Acc,Dec=%d,%d",
    .jogStartText = "%s Jog Request Speed=%d MaxCurrent=%d, Acc,Dec=%d,%d",
    .jogEndText = "Jog Execution Ended",
};

void LXM32::SendCurrentLimit() {
    // The same rule as at start-up: 55 is sent as 5, and 0 falls back to the motor's maximum.
    WriteValue(0x3011, 0x0C, 2, axes[0].maxCurrent ? axes[0].maxCurrent / 10u : motorMaxCurrent_);
}

void LXM32::SetRamps(std::int32_t acc, std::int32_t dec, Ramp kind) {
    // The PDO repeats both ramps cyclically, so neither a comparison nor an SDO write is needed.
    if (accDecInPdo_) {
        std::memcpy(out[2], &acc, 4);
        std::memcpy(out[2] + 4, &dec, 4);
        return;
    }
    const bool jog = kind == Ramp::Jog;
    const int level = jog ? 4 : 2;
    // Without room in the PDO each ramp costs an SDO write, which is made when the value differs
    // from the one last sent. Jogs log the change at a higher level than moves.
    if (acc != accSent_) {
        if (jog) Log(level, "Jog acceleration changed from %d to %d", accSent_, acc);
        else Log(level, "Acceleration changed %d -> %d", accSent_, acc);
        WriteChanged(0x6083, 0, 4, acc, accSent_);
    }
    if (dec != decSent_) {
        if (jog) Log(level, "Jog deceleration changed from %d to %d", decSent_, dec);
        else Log(level, "Deceleration changed %d -> %d", decSent_, dec);
        WriteChanged(0x6084, 0, 4, dec, decSent_);
    }
}

void LXM32::Homed() { Log(2, "Home Execution Ended"); }

// The end position becomes the reference for "MoveToLastPositionIfWithinRange". The last requested
// target no longer describes where the axis belongs after a jog, so it is marked invalid.
void LXM32::JogEnded() {
    lastEndPosition_ = pdo1Position();
    lastRequestedValid_ = false;
}

// Torque --------------------------------------------------------------------------------------------------

void LXM32::EndTorque() {
    // The step is idle before the request ends, so whoever sees the request gone also finds the
    // machine free.
    setStep(Step::Idle);
    lastEndPosition_ = axes[0].actualPosition;
    powerOffTimer_.Start(true);
    EndRequest(0, drivers::Request::Velocity);
}

// Runs one pass per cycle: power, then torque mode, then the torque itself, which lasts until the
// request is withdrawn.
void LXM32::RunTorque() {
    QVFaxis& ax = axes[0];
    // The step is read after this line, so a fault reaches the end step and closes the request in
    // the same pass.
    if (ax.fault && step() != Step::Idle && step() != Step::TorqueEnd) setStep(Step::TorqueEnd);
    const std::uint16_t sw = statusword();
    const bool request = Requested(0, drivers::Request::Velocity);
    const Step s = step();
    // Object 0x6071 counts in thousandths of the rated torque, hence the factor ten: 30 percent in
    // the negative direction becomes -300.
    auto torque = [&] { return static_cast<std::int16_t>((ax.contMode == 1 ? 10 : -10) * torquePercent_); };
    // A halt takes this path in the steps where torque mode is being selected or is active.
    if ((s == Step::TorqueWaitOpMode || s == Step::TorqueWaitStart || s == Step::TorqueWaitRelease) && halted()) {
        raiseHalt(Step::TorqueHaltAck);
        return;
    }
    switch (s) {
    default:
        setStep(Step::TorqueInit);
        [[fallthrough]];
    case Step::TorqueInit:
        WriteChanged(0x6087, 0, 4, ax.cont[1], slopeSent_);
        Log(2, "%s Torque Percent=%d Acc,Dec=%d", ax.contMode == 1 ? "Positive" : "Negative", ax.cont[0].load(),
            ax.cont[1].load());
        setControlword(cia402::kEnableOperation);
        // Torque and velocity are zeroed along with the enable command, so a value left from an
        // earlier motion does not act when power comes on.
        setTargetTorque(0);
        setTargetVelocity(0);
        // The caller is released as soon as the request is taken up, since the torque has no end
        // of its own to wait for.
        ax.done.Set();
        setStep(Step::TorqueWaitPower);
        break;
    case Step::TorqueWaitPower:
        if (reached(powered())) {
            SelectOpMode(cia402::kProfileTorque);
            Log(3, "Torque Driver Power");
            setStep(Step::TorqueWaitOpMode);
        }
        break;
    case Step::TorqueWaitOpMode:
        // The torque is written once the drive confirms the mode, not when the mode is requested.
        if (reached(displayMode() == cia402::kProfileTorque)) {
            Log(3, "Torque OpMode");
            torquePercent_ = ax.cont[0];
            setTargetTorque(torque());
            setStep(Step::TorqueWaitStart);
        }
        break;
    case Step::TorqueWaitStart:
        if (reached(displayMode() == cia402::kProfileTorque)) setStep(Step::TorqueWaitRelease);
        break;
    case Step::TorqueWaitRelease:
        // An error of the drive is handled before a new percentage, so no further torque is
        // commanded after it.
        if (request && (sw & cia402::kModeError)) {
            ReportDriveError("Torque wait release");
            EndTorque();
        } else if (request && ax.cont[0] != torquePercent_) {
            torquePercent_ = ax.cont[0];
            setTargetTorque(torque());
            Log(4, "Torque changed (%d)", torquePercent_);
        } else if (!request) {
            // The torque drops to zero at once, while the request is closed two steps later.
            setTargetTorque(0);
            Log(4, "Torque stop");
            setStep(Step::TorqueWaitEnd);
        }
        break;
    case Step::TorqueWaitEnd:
        powerOffTimer_.Start(true);
        setStep(Step::TorqueEnd);
        break;
    case Step::TorqueEnd:
        Log(2, "Torque Execution done");
        EndTorque();
        break;
    case Step::TorqueHaltAck:
    case Step::TorqueHaltWait:
        // haltStep() carries both halt steps and returns true when the halt is finished; the
        // request ends then and not before.
        if (haltStep()) EndTorque();
        break;
    }
}

// Move ---------------------------------------------------------------------------------------------------

void LXM32::EndMove(bool jogToLimit) {
    // The channels go back to rest so that position registers set for this move do not act on the
    // next motion.
    setChannelControls(2, 2);
    // Takes the latest position from PDO 1 for both the axis and the reference of a later return
    // move.
    lastEndPosition_ = axes[0].actualPosition = pdo1Position();
    endMoveRequest(jogToLimit);
}

// The set-up of a move (or of a jog to the limit): false when it was refused or needs no motion (then ended or
// sent to its end step).
bool LXM32::startMove(bool J) {
    QVFaxis& ax = axes[0];
    const bool relative = ax.moveKind == 1;
    const std::int32_t p = pdo1Position();
    if (J) {
        // A jog caller does not wait for the end of the motion, so it is released before the axis
        // starts.
        ax.done.Set();
        setChannelControls(2, 2);
        setProfileVelocity(ax.jog[0]);
        // Clears a register left from an earlier move, which would otherwise hold up the
        // acknowledgement in RunMove.
        regMask_ = 0;
        // The jog is an absolute move to the limit in its direction, so the drive itself brakes in
        // time if the request is held to the end.
        moveTarget_ = ax.jogMode == 1 ? ax.maxPosition : ax.minPosition;
        setTargetPosition(moveTarget_);
        SetRamps(ax.jog[1], ax.jog[2], Ramp::Move);
        Log(2, "%s JogPos Request Speed=%d Acc,Dec=%d,%d Target=%d", ax.jogMode == 1 ? "Positive" : "Negative",
            ax.jog[0].load(), ax.jog[1].load(), ax.jog[2].load(), moveTarget_);
        return true;
    }
    moveTarget_ = ax.target;
    Log(2, "%s Move to Pos=%d Speed=%d Enc=%d Acc,Dec=%d,%d", relative ? "Rel" : "Abs", moveTarget_, ax.move[0].load(),
        ax.actualPosition.load(), ax.move[1].load(), ax.move[2].load());
    // An absolute move needs a referenced axis unless "AllowAbsolutePositioningWithoutHome" was
    // set; a relative one does not.
    if (refuseMove(!relative && !absoluteWithoutHome_, moveTarget_)) {
        // The refused request has to be closed here, because no later step would do it.
        EndMove(J);
        return false;
    }
    if (relative && moveTarget_ == 0) {
        Log(5, "Move RELATIVE on same position");
        setStep(Step::MoveEnd);
        return false;
    }
    if (!analogOut_) {
        setChannelControls(2, 2);
        // A relative target shows the direction by its sign, an absolute one by comparison with
        // the present position.
        const bool forward = relative ? moveTarget_ > 0 : moveTarget_ > p;
        std::uint16_t c1 = 2, c2 = 2;
        if (forward && forward_.enable) {
            // Both values reach the drive before the channel is switched on, so it does not start
            // with those of an earlier move.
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
    SetRamps(ax.move[1], ax.move[2], Ramp::Move);
    const std::int32_t a = ax.move4;
    if (a != 0 && anticipation_) {
        if (relative && moveTarget_ > 0) {
            // The register marks the point at distance a before the target, in absolute units.
            // From 1000 with a target of +500 and a distance of 100 it is 1400. With a distance of
            // 600 it would be 900, already behind the axis, and the move runs without
            // anticipation.
            posReg1_ = moveTarget_ - a + p;
            if (posReg1_ > p) regMask_ = 1;
            else Log(2, "Anticipation aborted for pos<ant");
        } else if (relative) {
            // The mirror case: from 1000 with a target of -500 and a distance of 100 the register
            // is 600, below the start, and bit 2 is awaited.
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
        // These bytes hold the registers when anticipation is on; SetRamps leaves them alone then.
        std::memcpy(out[2], &posReg1_, 4);
        std::memcpy(out[2] + 4, &posReg2_, 4);
    }
    return true;
}

// Follows the set-point handshake of profile position mode: target and speed go out, bit 4 of the
// controlword offers them, bit 12 of the statusword accepts them, bit 4 is withdrawn, and the
// target bit ends the move. Jogs to a limit take the same way but end when they are released.
void LXM32::RunMove(bool J) {
    QVFaxis& ax = axes[0];
    const std::uint16_t sw = statusword();
    const bool relative = ax.moveKind == 1;
    const Step s = step();
    const std::int32_t t = stepMs();
    auto fail = [&](std::int32_t code) {
        RaiseDeviceError(code, 0, 0, 0);
        EndMove(J);
    };
    // A halt in the steps after the acknowledgement is dealt with in the switch.
    if (IsHalted(0)) {
        if (s == Step::Idle || s == Step::MoveInit || s == Step::MoveWaitPower || s == Step::MoveStart) {
            // No set-point has gone out: nothing moves.
            Log(2, "Move halted before its start");
            EndMove(J);
            return;
        }
        if (s == Step::MoveStartAck) {
            // The set-point is out: the drive may be moving already.
            raiseHalt(Step::MoveHaltAck);
            return;
        }
    }
    switch (s) {
    default:
        setStep(Step::MoveInit);
        [[fallthrough]];
    case Step::MoveInit:
        // Switch-on disabled is also the way back to power, after a fault reset or the power-off delay: with the
        // power asked for and neither halt nor fault the move waits for it (MOVE_WAIT_POWER, time-limited).
        if ((sw & 0x0100) || ((sw & 0x0040) && (!ax.power || halted() || ax.fault))) {
            Log(2, "Drive Halted");
            fail(510);
            break;
        }
        applyCurrentLimit();
        // On false, startMove has already ended the request or chosen the next step, so the step
        // must not be changed here.
        if (!startMove(J)) break;
        lastWarnedDiff_ = 0x7FFFFFFF;
        // 0x2F enables operation and adds bit 5, which makes a new set-point take effect at once.
        // A relative move adds bit 6 and gives 0x6F; a jog leaves it out because its target is a
        // limit position.
        setControlword(static_cast<std::uint16_t>(0x002F | (relative && !J ? 0x0040 : 0)));
        // With power and mode already there the set-point is offered in this pass and the two
        // waiting steps are skipped.
        if (powered() && displayMode() == cia402::kProfilePosition) {
            setControlword(controlword() | 0x0010);
            setStep(Step::MoveStartAck);
        } else {
            setStep(Step::MoveWaitPower);
        }
        break;
    case Step::MoveWaitPower:
        if (reached(powered())) {
            SelectOpMode(cia402::kProfilePosition);
            Log(3, "Move Driver Power");
            setStep(Step::MoveStart);
        }
        break;
    case Step::MoveStart:
        if (!J) {
            // The speed is taken over anew while the move waits, so a change made in the meantime
            // still counts.
            setProfileVelocity(ax.move[0]);
            setTargetPosition(moveTarget_);
        }
        if (reached(displayMode() == cia402::kProfilePosition)) {
            Log(3, "Move Start");
            setControlword(controlword() | 0x0010);
            setStep(Step::MoveStartAck);
        }
        break;
    case Step::MoveStartAck:
        if (!J) setProfileVelocity(ax.move[0]);
        // A target changed before the acknowledgement replaces the one on offer, and the wait goes
        // on in the same step.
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
        } else if (sw & cia402::kModeBit12) {
            Log(3, "Move Target Ack %d", ax.actualPosition.load());
            // A relative target is turned into a position by adding the one at the
            // acknowledgement: +200 from 1000 is remembered as 1200.
            lastRequested_ = moveTarget_ + (relative && !J ? ax.actualPosition.load() : 0);
            lastRequestedValid_ = true;
            // Clears bits 4 and 5; the next set-point needs a rising edge of bit 4.
            setControlword(controlword() & 0xFFCF);
            setStep(Step::MoveWait);
        } else if (stepTimedOut()) {
            giveUp();
            EndMove(J);
        } else if ((sw & cia402::kModeError) && t >= 500) {
            ReportDriveError("Move (MOVE_START_ACK)");
            EndMove(J);
        }
        break;
    case Step::MoveWait: {
        if (!J) setProfileVelocity(ax.move[0]);
        bool ended = false;
        if (!J && ax.target != moveTarget_) {
            moveTarget_ = ax.target;
            Log(3, "Move Target Updated: %d", moveTarget_);
            setTargetPosition(moveTarget_);
            // Clearing bit 9 and setting bits 4 and 5 sends the axis straight to the new target
            // instead of finishing the old one first.
            setControlword((controlword() & 0xFDFF) | 0x0030);
            setStep(Step::MoveStartAck);
        } else if (halted()) {
            raiseHalt(Step::MoveHaltAck);
        } else if (sw & cia402::kHaltAck) {
            Log(1, "Halt status!");
            setStep(Step::MoveHaltWait);
        } else if (J && !Requested(0, drivers::Request::Jog)) {
            Log(4, "JogStop!");
            // The released jog is slowed by offering the same target again at speed 1; the quick
            // stop follows when the axis is nearly still.
            setProfileVelocity(1);
            setControlword((controlword() & 0xFDFF) | 0x0030);
            setStep(Step::MoveQuickStopAck);
        } else if (sw & cia402::kModeError) {
            ReportDriveError("Move (MOVE_WAIT)");
            EndMove(J);
            ended = true;
        } else if (!J && (sw & cia402::kTarget)) {
            const std::int32_t diff = moveTarget_ - ax.actualPosition;
            // The target bit is not believed at once if the axis is outside the window. With a
            // window of 10 and a difference of 25 the first pass warns and waits; if the next pass
            // finds 25 again, the axis has settled there and the move ends. A changing difference
            // is logged anew each time.
            if (!relative && std::abs(diff) > standstillWindow_ && diff != lastWarnedDiff_) {
                Log(1, "Warning: Move TARGET but position out of window DIFF:%d", diff);
                lastWarnedDiff_ = diff;
            } else {
                if (relative)
                    Log(2, "Move Target Reached POS:%d ENC:%d RT_ENC:%d", moveTarget_, pdo1Position(), pdo3Position());
                else
                    Log(2, "Move Target Reached POS:%d ENC:%d RT_ENC:%d DIFF:%d", moveTarget_, pdo1Position(),
                        pdo3Position(), diff);
                EndMove(J);
                ended = true;
            }
        } else if (stepTimedOut()) {
            giveUp();
            EndMove(J);
            ended = true;
        }
        // The caller is released when the axis passes the register, while the motion itself goes
        // on. Clearing the mask makes this happen once per move, and a move that ended in this
        // pass is left out because its request is already closed.
        if (!ended && anticipation_ && (posRegStatus() & regMask_)) {
            Log(1, "Move Anticipation reg_mask=%d, pos_reg_1=%d, pos_reg_2=%d", regMask_, posReg1_, posReg2_);
            regMask_ = 0;
            ax.done.Set();
        }
        break;
    }
    case Step::MoveQuickStopAck:
        // The sign is dropped so that both directions count, and a small remaining speed is taken
        // as standstill.
        if (std::abs(pdo3Velocity()) < 10) {
            Log(4, "JogStop ackowledged!");
            // Clears bits 2, 4 and 5. Bit 2 is active low, so this starts the quick stop and
            // withdraws the set-point together.
            setControlword(controlword() & 0xFFCB);
            setStep(Step::MoveQuickStopWait);
        } else if (stepTimedOut()) {
            giveUp();
            EndMove(J);
        }
        break;
    case Step::MoveQuickStopWait:
        // The status bit falls when the quick stop is active. The controlword is changed back on
        // both ways out, and the time-out is reported if the bit is still set.
        if (!(sw & cia402::kQuickStopOff) || stepTimedOut()) {
            setControlword(controlword() | cia402::kQuickStopPulse);
            if (sw & cia402::kQuickStopOff) giveUp();
            EndMove(J);
        }
        break;
    }
}
