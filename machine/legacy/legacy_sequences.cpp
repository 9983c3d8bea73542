/*
 * Runs the motion PLC's commands as polled state machines: each pass of Run reads input bits and
 * plotter requests, advances the sequences and sets output bits, with the waits spread over
 * passes. Moves and homing share one handshake: raise the command bit, wait for busy, drop the
 * command, wait for busy to end, then clear the requests and signal the axis event. PlcTimeouts
 * limits those waits. Speeds, ramps and the Z target travel in parameter block 1, so a move that
 * has to send it waits for transmitBlock1 to fall. HandleErrors, called apart from Run, reports
 * the PLC's error word and works the reset bit.
 */
#include "machine/legacy/legacy_sequences.h"

#include "automation/acc_dev.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/control/raise_error.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/legacy/legacy_motion_plc.h"
#include "machine/legacy/legacy_washer_unit.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"

using namespace legacy;

namespace {

std::int64_t nowMs() { return qvf::control::TicksToMs(qvf::control::PerformanceCounter()); }

// Time-out slots.
enum Slot {
    // Each sequence has a slot of its own, so the waits of different axes and of the wiper can run
    // side by side. A number must stay below kTimeoutSlots: Expired answers false for others, and
    // the wait would never end by time.
    SlotResetDelay = 0, SlotResetAck = 1, SlotXMove = 2, SlotXHome = 3, SlotXJog = 4, SlotYMove = 5,
    SlotYJog = 6, SlotEncoder = 7, SlotZHome = 8, SlotZJog = 9, SlotZMove = 10, SlotBeeper = 20,
    SlotWiping = 23, SlotRollHome = 30, SlotWiperMove = 31
};

// Bits of the PLC.
enum In {
    // Numbers count through the PDOs at 64 bits each, lowest bit of a byte first: 57 is PDO 0,
    // byte 7, bit 1. ExecXHoming is also the busy bit of both wiper sequences.
    DrivesFault = 2, ZRefDone = 8, XRefDone = 9, EncFetchReady = 14, ZHoming = 18, ZJogging = 19, ZMoving = 20,
    CappingDown = 21, CappingUp = 22, YJogging = 23, XJogging = 24, ExecXHoming = 27, YMoving = 28, XMoving = 29,
    ErrorFlag = 30, WarningFlag = 57
};
// Numbered like the inputs, so 153 is PDO 2, byte 3, bit 1 (153 - 128 = 25). The enable and
// keep-position bits follow the plotter's fields on each pass, while move and home commands are
// dropped again by their sequence.
enum Out {
    ZHome = 0, ZJogRev = 1, ZJogFwd = 2, ZEnable = 3, XHighSpeed = 6, PressureRoll = 13, XJogRev = 14,
    XJogFwd = 15, ResetError = 16, YJogSpeedDown = 17, YJogSpeedUp = 18, YKeepPosition = 19, YEnable = 20,
    XEnable = 21, EncoderReq = 23, YRelMove = 24, YAbsMove = 25, XRelMove = 26, XAbsMove = 27, XHome = 29,
    YJogRev = 30, YJogFwd = 31, WiperDownCmd = 37, WiperEndCmd = 38, WiperHomeCmd = 39, SHome = 45,
    Beeper = 55, WiperCycle = 61, ZAbsMove = 63, KeepXPosition = 153, XFaultCheck = 154
};

// Second index of requests, after the axis.
enum Request { ReqHome = 0, ReqMove = 1, ReqJog = 2 };

}  // namespace

// The first call starts the slot's clock and answers false; later calls answer true once the time
// is over, which also stops the clock. Callers therefore poll it on each pass, and Reset followed
// by one call whose result is ignored starts a fresh period, as the sequences do when they change
// step.
bool PlcTimeouts::Expired(int ms, int slot) {
    if (slot < 0 || slot >= kTimeoutSlots) return false;
    Slot& s = slots_[slot];
    std::int64_t now = nowMs();
    if (!s.running) {
        s.startMs = now;
        s.running = true;
        return false;
    }
    // Strictly greater: with ms = 1000 and a start at 5000, time 6000 still gives false and 6001
    // gives true. Because the clock stops here, the next call begins a new period, which the
    // beeper uses to alternate.
    if (now - s.startMs > ms) {
        s.running = false;
        return true;
    }
    return false;
}

// Only stops the clock; the next Expired call takes a new start time.
void PlcTimeouts::Reset(int slot) {
    if (slot >= 0 && slot < kTimeoutSlots) slots_[slot].running = false;
}

void PlcTimeouts::ResetAll() {
    for (int i = 0; i < kTimeoutSlots; ++i) Reset(i);
}

// Returns the three number-coded sequences to 10, their resting step, and stops every clock. The
// axis and encoder steps and the output bits are not touched.
void LegacySequences::Reset() {
    errorReset = wiping = wiperMove = 10;
    timeouts.ResetAll();
}

// Common end of an axis sequence, after success and after most time-outs. It clears the home, move
// and jog requests of the axis together, so a request of another kind standing for that axis goes
// as well. The event comes last, so a released waiter finds the command bits and requests already
// cleared.
void LegacySequences::finish(Legacy_Motion_PLC& u, int axis, Step& step, std::initializer_list<int> bits) {
    for (int b : bits) u.SetOut(b, false);
    step = Step::IDLE;
    for (auto& r : u.requests[axis]) r = 0;
    u.axes[axis].done.Set();
}

// A sequence ended by the PLC's error flag leaves the event reset; the failure mark ends the caller's wait.
void LegacySequences::failWithoutEvent(Legacy_Motion_PLC& u, int axis) {
    for (auto& r : u.requests[axis]) r = 0;
    // An error already recorded for the axis is kept; 500 goes in only while the word is still
    // zero, so a more exact cause is not overwritten.
    if (!u.axes[axis].errorWord) u.axes[axis].errorWord = 500;
}

// The encoders come first, so that the X sequence picks its direction from the position read in
// this same pass.
void LegacySequences::Run(Legacy_Motion_PLC& u) {
    encoderRead(u);
    buttons(u);
    pressureRoll(u);
    wiper(u);
    lampsAndCapping(u);
    xAxis(u);
    yAxis(u);
    zAxis(u);
}

// With no request the positions are copied on each pass. Once a request is taken up they stand
// still until the PLC reports a fresh fetch, and are then copied together once. A time-out leaves
// the old positions in place.
void LegacySequences::encoderRead(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    auto copy = [&] {
        m.XImage.Position = u.InLong(1, 0);
        m.MediaImage.Position = u.InLong(1, 4);
        m.RollImage.Position = u.InLong(2, 0);
        m.ZImage.Position = u.InLong(2, 4);
    };
    // Without a connected node the step and the request keep their values, so a handshake under
    // way goes on when the node is back.
    if (!u.node || !u.node->IsConnected()) return;
    switch (encoder) {
    case Step::IDLE:
        copy();
        if (!u.encoderRequest) break;
        encoder = Step::WAIT_BEGIN;
        [[fallthrough]];
    case Step::WAIT_BEGIN:  // waiting for "Enc.fetch ready" to drop
        // Ready must be low first, otherwise the level left from the last fetch would pass for the
        // answer to this one. The first Expired call here starts the clock.
        if (!u.InBit(EncFetchReady)) {
            encoder = Step::START;
        } else if (timeouts.Expired(kStartLimitMs, SlotEncoder)) {
            u.RaiseDeviceError(500, 100, 3, 0);
            encoder = Step::IDLE;
            u.encoderRequest = 0;
            u.SetOut(EncoderReq, false);
        }
        break;
    case Step::START:
        u.SetOut(EncoderReq, true);
        timeouts.Reset(SlotEncoder);
        timeouts.Expired(kStartLimitMs, SlotEncoder);
        encoder = Step::WAIT_END;
        break;
    case Step::WAIT_END:
        // The positions are copied now but encoderRequest stays set until the next pass, so code
        // that sees it fall finds the new values in place.
        if (u.InBit(EncFetchReady)) {
            encoder = Step::END;
            copy();
            u.SetOut(EncoderReq, false);
            timeouts.Reset(SlotEncoder);
        } else if (timeouts.Expired(kStartLimitMs, SlotEncoder)) {
            u.RaiseDeviceError(500, 100, 2, 0);
            encoder = Step::END;
            u.encoderRequest = 0;
            u.SetOut(EncoderReq, false);
        }
        break;
    default:
        u.encoderRequest = 0;
        encoder = Step::IDLE;
        u.SetOut(EncoderReq, false);
        break;
    }
}

void LegacySequences::buttons(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    m.OperatorButtons[0] = u.InBit(17);
    m.OperatorButtons[1] = u.InBit(16);
    m.OperatorButtons[2] = u.InBit(44);
    m.OperatorButtons[3] = u.InBit(46);
    m.OperatorButtons[4] = u.InBit(11);
    const struct {
        int bit, id;
        bool withValue;
    } posted[] = {{17, 8, true}, {16, 103, false}, {15, 104, false}, {11, 9, true}};
    for (int i = 0; i < 4; ++i) {
        // Posts on the rising edge only: a button held down sends one command and must be released
        // before it can send another.
        std::uint8_t v = u.InBit(posted[i].bit);
        if (v != lastButtons_[i] && v) PostPanelCommand(posted[i].id, posted[i].withValue ? v : 1);
        lastButtons_[i] = v;
    }
}

void LegacySequences::pressureRoll(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    MediaFeedRecord& feed = m.MediaFeed;
    feed.PressureRollDown = u.InBit(12);
    // A null pointer counts as 0, which switches the roll output off below and leaves a pending
    // move request untouched.
    int introduction = feed.PressureRollIntroduction ? int(*feed.PressureRollIntroduction) : 0;
    std::uint8_t state = feed.PressureRollMoveRequest;
    // After rollTimerMs_ = -1 the first call only takes the start time, so each stage is timed
    // from its own first pass.
    auto elapsed = [&](int ms) {
        if (rollTimerMs_ < 0) {
            rollTimerMs_ = nowMs();
            return false;
        }
        return nowMs() - rollTimerMs_ >= ms;
    };
    if (introduction && state) {
        // A move request gives the output a new rising edge: off for at least 250 ms, on again,
        // then at least 1500 ms before the state returns to 0. If the roll is already down, state
        // 1 goes straight to 0 and no pulse is made.
        switch (state) {
        case 1:
            if (feed.PressureRollDown) {
                state = 0;
            } else {
                u.SetOut(PressureRoll, false);
                state = 2;
                rollTimerMs_ = -1;
            }
            break;
        case 2:
            if (elapsed(250)) {
                u.SetOut(PressureRoll, true);
                state = 3;
                rollTimerMs_ = -1;
            }
            break;
        default:
            if (elapsed(1500)) state = 0;
            break;
        }
        feed.PressureRollMoveRequest = state;
    }
    // Outside a pulse the output follows the setting. During a pulse this line must stay out, or
    // it would switch the output back on in the very pass that turned it off.
    if (!state || !introduction) u.SetOut(PressureRoll, introduction != 0);

    u.SetOut(52, m.Vacuum);
    u.SetOut(155, ParmInt("Status.ElectrostaticBars.Enable") != 0);
    u.SetOut(152, ParmInt("Status.ElectrostaticBars.Discharge") != 0);
    const MachineTraits& traits = ModelTraits();
    int rollMode = feed.RollModeRequest;
    // Without the pressure-roll block of the later motion firmware, a belt machine's moving roll follows its option.
    if (traits.legacyPlc && traits.belt && !traits.motion3Plc) u.SetOut(54, ParmInt("Options.EnableMovingRoll") != 0);
    else u.SetOut(54, rollMode >= 1);
    // Only mode 1 sets this bit; higher modes leave it clear.
    u.SetOut(43, rollMode == 1);
    u.SetOut(32, ParmValue("Status.PressureRollTemperatureSetpoint") != 0);
    // A pulse ended by time alone, with no input to confirm it: the first pass raises the bit and
    // starts the clock, and the pass that finds more than 1100 ms gone lowers it and clears the
    // request.
    if (u.rollHomeRequest) {
        u.SetOut(SHome, true);
        if (timeouts.Expired(1100, SlotRollHome)) {
            u.rollHomeRequest = 0;
            u.SetOut(SHome, false);
        }
    }
    feed.ProtectionStatus = u.InBit(7);
    feed.FoldDetected = u.InBit(6);
    feed.MediaPresent = u.InBit(5);
    feed.ExternalStop = u.InBit(3);

    u.SetOut(12, WasherRaise);
    u.SetOut(44, u.washerWater1);
    u.SetOut(58, u.washerWater2);
    u.SetOut(59, u.antifoam);
    u.SetOut(48, m.WasherLiftedOnStop);
}

// Holds two sequences, one for a wiping cycle and one for a move to a single position. Both rest
// at step 10, watch ExecXHoming as their busy bit and release their waiter through the same
// WiperEvent, each with its own time-out slot.
void LegacySequences::wiper(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    if (m.WipingRequest) {
        switch (wiping) {
        case 10:
            u.SetOut(WiperCycle, true);
            // Reset before Expired discards a clock still running from an earlier step, so the
            // start limit counts from this pass.
            timeouts.Reset(SlotWiping);
            timeouts.Expired(kStartLimitMs, SlotWiping);
            wiping = 20;
            break;
        case 20:
            // The command is held until busy rises; then it is dropped and the clock changes from
            // the start limit to the longer phase of waiting for the end.
            if (u.InBit(ExecXHoming)) {
                u.SetOut(WiperCycle, false);
                wiping = 30;
                timeouts.Reset(SlotWiping);
                timeouts.Expired(kEndLimitMs, SlotWiping);
            } else if (timeouts.Expired(kStartLimitMs, SlotWiping)) {
                u.SetOut(WiperCycle, false);
                u.RaiseAxisError(AxisWiper, 503, 0, 0, 0);
                wiping = 10;
                m.WipingRequest = 0;
                m.WiperEvent.Set();
            }
            break;
        case 30:
            if (!u.InBit(ExecXHoming)) {
                wiping = 40;
                timeouts.Reset(SlotWiping);
            } else if (timeouts.Expired(kEndLimitMs, SlotWiping)) {
                // The error goes out before the event, so a released waiter already sees the failure.
                u.SetOut(WiperCycle, false);
                u.RaiseAxisError(AxisWiper, 506, 0, 0, 0);
                wiping = 10;
                m.WipingRequest = 0;
                m.WiperEvent.Set();
            }
            break;
        // Step 40, one pass after busy fell. The request is cleared before the event is set, so a
        // released waiter can post the next one without having it wiped out here.
        default:
            u.SetOut(WiperCycle, false);
            wiping = 10;
            timeouts.Reset(SlotWiping);
            m.WipingRequest = 0;
            m.WiperEvent.Set();
            break;
        }
    }

    m.WiperUp = u.InBit(39);
    m.WiperStart = u.InBit(56);
    m.WiperEnd = u.InBit(55);
    m.WiperDown = u.InBit(59);

    if (m.WiperRequest) {
        int target = m.WiperTarget;
        switch (wiperMove) {
        case 10:
            if (target > 3) {
                // An unknown target drives nothing; the waiter is released after the error.
                u.RaiseAxisError(AxisWiper, 514, 0, 0, 0);
                m.WiperRequest = 0;
                m.WiperEvent.Set();
                break;
            }
            // Target 1 is home, 2 the end and 0 down. All three bits are written, so a command for
            // another position cannot remain set beside the new one.
            u.SetOut(WiperHomeCmd, target == 1);
            u.SetOut(WiperEndCmd, target == 2);
            u.SetOut(WiperDownCmd, target == 0);
            wiperMove = 15;
            timeouts.Reset(SlotWiperMove);
            timeouts.Expired(kStartLimitMs, SlotWiperMove);
            u.Log(1, "Move Wiper to %s", target == 1 ? "Start" : target == 2 ? "End" : "Down");
            break;
        case 15:
            if (u.InBit(ExecXHoming)) {
                wiperMove = 20;
                // Clearing all three makes this independent of WiperTarget, which may have been
                // changed since the command was raised.
                for (int b : {WiperHomeCmd, WiperEndCmd, WiperDownCmd}) u.SetOut(b, false);
                timeouts.Reset(SlotWiperMove);
                timeouts.Expired(kEndLimitMs, SlotWiperMove);
                u.Log(1, "Move Wiper Begin");
            } else if (timeouts.Expired(kStartLimitMs, SlotWiperMove)) {
                for (int b : {WiperHomeCmd, WiperEndCmd, WiperDownCmd}) u.SetOut(b, false);
                wiperMove = 10;
                u.RaiseAxisError(AxisWiper, 503, 0, 0, 0);
                m.WiperRequest = 0;
                m.WiperEvent.Set();
            }
            break;
        case 20:
            if (!u.InBit(ExecXHoming)) {
                wiperMove = 30;
                timeouts.Reset(SlotWiperMove);
            } else if (timeouts.Expired(kEndLimitMs, SlotWiperMove)) {
                wiperMove = 10;
                u.RaiseAxisError(AxisWiper, 506, 0, 0, 0);
                m.WiperRequest = 0;
                m.WiperEvent.Set();
            }
            break;
        default:
            // Step 30, reached one pass after busy fell: the move ended in time, so the waiter is
            // released without an error.
            wiperMove = 10;
            m.WiperRequest = 0;
            u.Log(1, "Move Wiper done");
            m.WiperEvent.Set();
            break;
        }
    }
    u.SetOut(22, m.WiperJogRequest);
    u.SetOut(36, m.WiperWater);
}

void LegacySequences::lampsAndCapping(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    u.SetOut(57, m.StatusLamps[1]);
    u.SetOut(56, m.StatusLamps[0]);
    // This lamp field drives the beeper, which alternates: period 0 is the time on and period 1
    // the time off. The else branch leaves it off with its clock stopped, so a new request begins
    // with one off period before the first sound.
    if (m.StatusLamps[2]) {
        int limit = beeperOn_ ? m.LampBlinkPeriods[0] : m.LampBlinkPeriods[1];
        if (timeouts.Expired(limit, SlotBeeper)) beeperOn_ = !beeperOn_;
    } else {
        beeperOn_ = false;
        timeouts.Reset(SlotBeeper);
    }
    u.SetOut(Beeper, beeperOn_);

    u.SetOut(5, m.CappingOpenRequest);
    u.SetOut(4, m.CappingControlOn);
    u.SetOut(60, m.CappingUnlock);
    // Up counts as closed and down as open; the X move below starts only with the down bit set.
    m.CappingClosedFeedback = u.InBit(CappingUp);
    m.CappingOpenFeedback = u.InBit(CappingDown);
}

void LegacySequences::xAxis(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    QVFaxis& x = u.axes[AxisX];
    // Feedback and enables are refreshed before the sequences run. DrivesFault is a single bit
    // used for X, Y and Z, so a fault on it takes the ready state from all three.
    x.refDone = u.InBit(XRefDone);
    x.fault = u.InBit(DrivesFault);
    x.ready = !x.fault;
    u.SetOut(XEnable, m.XImage.Power);
    u.SetOut(KeepXPosition, m.XImage.PowerHold);
    u.SetOut(XFaultCheck, u.axisSettings[AxisX].checkDriverFault != 0);
    // An error flag that comes with the warning flag does not break off a move. X homing and
    // jogging look at ErrorFlag alone.
    bool plcError = u.InBit(ErrorFlag) && !u.InBit(WarningFlag);

    xMoveSequence(u, plcError);
    xHomeSequence(u);
    xJogSequence(u);
}

// INIT fills block 1, SET_PARMS waits for its transfer, START checks the machine and writes the
// target, START2 raises the command, and the two waits follow XMoving. If the block already holds
// the wanted values, a new request gets as far as START in one pass.
void LegacySequences::xMoveSequence(Legacy_Motion_PLC& u, bool plcError) {
    PLOTTER& m = Plotter();
    QVFaxis& x = u.axes[AxisX];
    switch (xMove) {
    case Step::IDLE:
        if (!u.requests[AxisX][ReqMove]) break;
        xMove = Step::INIT;
        [[fallthrough]];
    case Step::INIT: {
        // A speed of zero is refused before anything is sent. The event is still set, after the
        // error, so the caller does not go on waiting.
        if (x.move[0] == 0) {
            u.RaiseAxisError(AxisX, 514, 1, 0, 0);
            u.requests[AxisX][ReqMove] = 0;
            x.done.Set();
            xMove = Step::IDLE;
            break;
        }
        // Whole-number division: a setting of 500 gives 200, and 300 gives 333. Zero stays zero,
        // which also avoids dividing by it.
        int ramp1 = x.move[1] ? 100000 / x.move[1] : 0;
        int ramp2 = x.move[2] ? 100000 / x.move[2] : 0;
        // The block has a speed field for each direction. With the position at 5000, a target of
        // 2000 gives index 1 and offset 68; a target of 8000 gives index 0 and offset 48.
        int index = x.target < m.XImage.Position ? 1 : 0;
        ParameterBlock& b = u.block1_;
        bool changed = b.put<std::uint16_t>(index ? 68 : 48, static_cast<std::uint16_t>(x.move[0]));
        // The |= form still makes each put call; a short-circuit || would skip the remaining
        // fields after the first change.
        changed |= b.put<std::uint16_t>(60, static_cast<std::uint16_t>(ramp1));
        changed |= b.put<std::uint16_t>(44, static_cast<std::uint16_t>(ramp2));
        changed |= b.put<std::uint32_t>(24, static_cast<std::uint32_t>(x.move4));
        // Set before the test so that unchanged parameters can fall through the next case, which
        // uses this value to tell falling through from a real wait.
        xMove = Step::START;
        if (changed) {
            u.Log(3, "XPos speed=%d,index=%d,ramps=%d;%d,ant=%d", x.move[0].load(), index, ramp1, ramp2,
                  x.move4.load());
            xMove = Step::SET_PARMS;
            u.transmitBlock1 = 1;
            break;
        }
        [[fallthrough]];
    }
    case Step::SET_PARMS:
        if (xMove == Step::SET_PARMS) {
            // The move must not start while the PLC may still hold the old speed and ramps, so the
            // step stays until the transfer request is cleared. START then follows on the next
            // pass.
            if (u.transmitBlock1) break;
            xMove = Step::START;
            break;
        }
        [[fallthrough]];
    case Step::START: {
        // Worked out again from the present position, because several passes may lie between INIT
        // and this step while the block is sent.
        int index = x.target < m.XImage.Position ? 1 : 0;
        // A drive fault refuses the move only if checkDriverFault is on for X; the same setting is
        // passed to the PLC as XFaultCheck.
        if (u.InBit(DrivesFault) && u.axisSettings[AxisX].checkDriverFault) {
            u.RaiseAxisError(AxisX, 511, 0, 0, 0);
            finish(u, AxisX, xMove, {XAbsMove, XRelMove});
        } else if (u.InBit(CappingDown)) {
            u.Log(3, "XPos pos=%d,speed=%d,index=%d", x.target.load(), x.move[0].load(), index);
            // The target and the direction bit are written one pass before START2 raises the
            // command bit, so the command never appears together with a target that has only just
            // changed.
            u.SetOutLong(1, 0, x.target);
            u.SetOut(XHighSpeed, index != 0);
            xMove = Step::START2;
        } else {
            u.Log(1, "X Move rejected due to capping in wrong position");
            u.RaiseDeviceError(24, 0, 0, 0);
            finish(u, AxisX, xMove, {XAbsMove, XRelMove});
        }
        break;
    }
    case Step::START2:
        // Kind 0 is absolute and kind 1 relative. Another value raises neither bit, so the wait
        // for busy runs into its start limit.
        u.SetOut(XAbsMove, x.moveKind == 0);
        u.SetOut(XRelMove, x.moveKind == 1);
        xMove = Step::WAIT_BEGIN;
        timeouts.Reset(SlotXMove);
        timeouts.Expired(kStartLimitMs, SlotXMove);
        break;
    case Step::WAIT_BEGIN:
        // Tested before the busy bit, so an error wins when both show in the same pass.
        if (plcError) {
            xMove = Step::ERROR;
        } else if (u.InBit(XMoving)) {
            u.SetOut(XAbsMove, false);
            u.SetOut(XRelMove, false);
            xMove = Step::WAIT_END;
            timeouts.Reset(SlotXMove);
            timeouts.Expired(kEndLimitMs, SlotXMove);
        } else if (timeouts.Expired(kStartLimitMs, SlotXMove)) {
            u.SetOut(XAbsMove, false);
            u.SetOut(XRelMove, false);
            u.Log(3, "XPos Execution pos=%d,cur=%d", x.target.load(), m.XImage.Position.load());
            // The error is raised before finish sets the event, so the released caller can already
            // see it. Here 503 means the move never began and 506, further down, that it did not
            // end in time.
            u.RaiseAxisError(AxisX, 503, 0, 0, 0);
            finish(u, AxisX, xMove, {XAbsMove, XRelMove});
        }
        break;
    case Step::WAIT_END:
        if (plcError) {
            xMove = Step::ERROR;
            u.Log(3, "XPos Execution unit error");
        } else if (!u.InBit(XMoving)) {
            xMove = Step::END;
            timeouts.Reset(SlotXMove);
        } else if (timeouts.Expired(kEndLimitMs, SlotXMove)) {
            u.RaiseAxisError(AxisX, 506, 0, 0, 0);
            finish(u, AxisX, xMove, {XAbsMove, XRelMove});
        }
        break;
    case Step::END:
        u.Log(3, "XPos done");
        finish(u, AxisX, xMove, {XAbsMove, XRelMove});
        // Asks for a handshake read of the encoders after the travel; encoderRead takes it up on a
        // later pass.
        u.encoderRequest = 1;
        break;
    case Step::ERROR:
        // Waits for the error flag to fall, which the reset bit worked by HandleErrors asks for.
        // The X move then ends through finish and sets the event, whereas Y and Z moves end
        // through failWithoutEvent.
        if (!u.InBit(ErrorFlag)) finish(u, AxisX, xMove, {XAbsMove, XRelMove});
        break;
    default: xMove = Step::IDLE; break;
    }
}

// The same handshake with XHome as command and ExecXHoming as busy bit, and with no parameters to
// send first. Time-outs give 502 when homing does not begin and 505 when it does not end; the
// error flag is looked at only after it has begun.
void LegacySequences::xHomeSequence(Legacy_Motion_PLC& u) {
    switch (xHome) {
    case Step::IDLE:
        if (!u.requests[AxisX][ReqHome]) break;
        xHome = Step::START;
        [[fallthrough]];
    case Step::START:
        u.SetOut(XHome, true);
        xHome = Step::WAIT_BEGIN;
        timeouts.Reset(SlotXHome);
        timeouts.Expired(kStartLimitMs, SlotXHome);
        u.Log(1, "XReset Execution Start");
        break;
    case Step::WAIT_BEGIN:
        if (u.InBit(ExecXHoming)) {
            u.SetOut(XHome, false);
            xHome = Step::WAIT_END;
            timeouts.Reset(SlotXHome);
            timeouts.Expired(kEndLimitMs, SlotXHome);
            u.Log(1, "XReset Execution Start raised");
        } else if (timeouts.Expired(kStartLimitMs, SlotXHome)) {
            u.RaiseAxisError(AxisX, 502, 0, 0, 0);
            finish(u, AxisX, xHome, {XHome});
        }
        break;
    case Step::WAIT_END:
        if (u.InBit(ErrorFlag)) {
            xHome = Step::ERROR;
        } else if (!u.InBit(ExecXHoming)) {
            xHome = Step::END;
            u.Log(1, "XReset Execution END raised");
        } else if (timeouts.Expired(kEndLimitMs, SlotXHome)) {
            u.RaiseAxisError(AxisX, 505, 0, 0, 0);
            finish(u, AxisX, xHome, {XHome});
        }
        break;
    case Step::END:
        finish(u, AxisX, xHome, {XHome});
        u.Log(1, "XReset Execution END");
        break;
    case Step::ERROR:
        // The sequence stays here as long as the flag stands, so no new homing starts before the
        // PLC has dropped its error.
        if (u.InBit(ErrorFlag)) break;
        u.SetOut(XHome, false);
        xHome = Step::IDLE;
        failWithoutEvent(u, AxisX);
        u.Log(3, " XReset Execution ERROR End");
        break;
    default: xHome = Step::IDLE; break;
    }
}

// A jog lasts as long as its request. The normal path is command, busy, request withdrawn, command
// dropped, busy gone; withdrawing the request earlier leads straight to END.
void LegacySequences::xJogSequence(Legacy_Motion_PLC& u) {
    QVFaxis& x = u.axes[AxisX];
    switch (xJog) {
    case Step::IDLE:
        if (!u.requests[AxisX][ReqJog]) break;
        xJog = Step::START;
        [[fallthrough]];
    case Step::START:
        // Signalled at the start, so the caller is not held for the length of the jog.
        x.done.Set();
        u.Log(3, " Xjog Execution");
        u.SetOut(XJogFwd, x.jogMode == 1);
        u.SetOut(XJogRev, x.jogMode == 0);
        xJog = Step::WAIT_BEGIN;
        timeouts.Reset(SlotXJog);
        timeouts.Expired(kStartLimitMs, SlotXJog);
        break;
    case Step::WAIT_BEGIN:
        if (!u.requests[AxisX][ReqJog]) {
            xJog = Step::END;
        } else if (u.InBit(XJogging)) {
            xJog = Step::WAIT_RELEASE;
            timeouts.Reset(SlotXJog);
        } else if (timeouts.Expired(kStartLimitMs, SlotXJog)) {
            u.SetOut(XJogFwd, false);
            u.SetOut(XJogRev, false);
            u.RaiseAxisError(AxisX, 501, 0, 0, 0);
            // The step remains WAIT_BEGIN on purpose of the branch above: with the request
            // cleared, the next pass goes to END, and finish then returns the sequence to IDLE.
            u.requests[AxisX][ReqJog] = 0;
            x.done.Set();
        }
        break;
    case Step::WAIT_RELEASE:
        // All three conditions must hold for the jog to go on. The busy bit falling counts too, so
        // a jog the PLC stops by itself also withdraws the request. HandleErrors clears the same
        // request while the error flag stands.
        if (u.requests[AxisX][ReqJog] && u.InBit(XJogging) && !u.InBit(ErrorFlag)) break;
        u.SetOut(XJogFwd, false);
        u.SetOut(XJogRev, false);
        xJog = Step::WAIT_END;
        u.requests[AxisX][ReqJog] = 0;
        timeouts.Reset(SlotXJog);
        timeouts.Expired(kEndLimitMs, SlotXJog);
        break;
    case Step::WAIT_END:
        if (!u.InBit(XJogging)) {
            xJog = Step::END;
            timeouts.Reset(SlotXJog);
        } else if (timeouts.Expired(kEndLimitMs, SlotXJog)) {
            u.RaiseAxisError(AxisX, 504, 0, 0, 0);
            finish(u, AxisX, xJog, {XJogFwd, XJogRev});
        }
        break;
    // END has no case of its own and arrives here, where finish clears both direction bits
    // whichever was set.
    default: finish(u, AxisX, xJog, {XJogFwd, XJogRev}); break;
    }
}

// Y has no homing sequence and leaves refDone alone; otherwise it is handled like X, with the same
// rule that a warning does not break off a move.
void LegacySequences::yAxis(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    QVFaxis& y = u.axes[AxisY];
    u.SetOut(YEnable, m.MediaImage.Power);
    u.SetOut(YKeepPosition, m.MediaImage.PowerHold);
    y.fault = u.InBit(DrivesFault);
    y.ready = !y.fault;
    bool plcError = u.InBit(ErrorFlag) && !u.InBit(WarningFlag);

    yMoveSequence(u, plcError);
    yJogSequence(u);
    // Levels rather than pulses: 1 holds the up bit, -1 the down bit, and another value clears
    // both.
    u.SetOut(YJogSpeedUp, u.adjustJogSpeed == 1);
    u.SetOut(YJogSpeedDown, u.adjustJogSpeed == -1);
}

// Block 1 is sent only when speed or the value at offset 20 differs. INIT is then passed twice,
// first to store and send the values, and again to find them equal and write the target.
void LegacySequences::yMoveSequence(Legacy_Motion_PLC& u, bool plcError) {
    PLOTTER& m = Plotter();
    QVFaxis& y = u.axes[AxisY];
    switch (yMove) {
    case Step::IDLE:
        if (!u.requests[AxisY][ReqMove]) break;
        yMove = Step::INIT;
        [[fallthrough]];
    case Step::INIT: {
        ParameterBlock& b = u.block1_;
        if (y.move[0] == 0) {
            u.RaiseAxisError(AxisY, 514, 1, 0, 0);
            u.requests[AxisY][ReqMove] = 0;
            y.done.Set();
            yMove = Step::IDLE;
            break;
        }
        // Both sides are cut to the width of their field. Otherwise a speed wider than 16 bits
        // would never equal its stored value, and INIT and SET_PARMS would repeat without end.
        if (b.get<std::uint16_t>(50) == static_cast<std::uint16_t>(y.move[0]) &&
            b.get<std::uint32_t>(20) == static_cast<std::uint32_t>(y.move4)) {
            u.SetOutLong(1, 4, y.target);
            u.Log(3, "YPos delta=%d,pos=%d,speed=%d,ant=%d", m.MediaImage.Position - yStartPosition_, y.target.load(),
                  y.move[0].load(), y.move4.load());
            // Kept for the log line above, whose delta is the media travel since the previous move
            // was started.
            yStartPosition_ = m.MediaImage.Position;
            yMove = Step::START;
        } else {
            b.put<std::uint16_t>(50, static_cast<std::uint16_t>(y.move[0]));
            b.put<std::uint32_t>(20, static_cast<std::uint32_t>(y.move4));
            yMove = Step::SET_PARMS;
            u.transmitBlock1 = 1;
            break;
        }
        [[fallthrough]];
    }
    case Step::START:
        u.SetOut(YAbsMove, y.moveKind == 0);
        u.SetOut(YRelMove, y.moveKind == 1);
        timeouts.Reset(SlotYMove);
        timeouts.Expired(kStartLimitMs, SlotYMove);
        yMove = Step::WAIT_BEGIN;
        break;
    case Step::SET_PARMS:
        // Goes back to INIT rather than on to START, because INIT writes the target and compares
        // again; a speed changed during the transfer is thus sent as well.
        if (!u.transmitBlock1) yMove = Step::INIT;
        break;
    case Step::WAIT_BEGIN:
        if (plcError) {
            yMove = Step::ERROR;
        } else if (u.InBit(YMoving)) {
            u.SetOut(YAbsMove, false);
            u.SetOut(YRelMove, false);
            yMove = Step::WAIT_END;
            timeouts.Reset(SlotYMove);
            timeouts.Expired(kEndLimitMs, SlotYMove);
        } else if (timeouts.Expired(kStartLimitMs, SlotYMove)) {
            u.SetOut(YAbsMove, false);
            u.SetOut(YRelMove, false);
            u.Log(3, " YPos Execution pos=%d,cur=%d", y.target.load(), m.MediaImage.Position.load());
            u.RaiseAxisError(AxisY, 503, 0, 0, 0);
            finish(u, AxisY, yMove, {YAbsMove, YRelMove});
        }
        break;
    case Step::WAIT_END:
        if (plcError) {
            yMove = Step::ERROR;
        } else if (!u.InBit(YMoving)) {
            yMove = Step::END;
            timeouts.Reset(SlotYMove);
        } else if (timeouts.Expired(kEndLimitMs, SlotYMove)) {
            u.RaiseAxisError(AxisY, 506, 0, 0, 0);
            finish(u, AxisY, yMove, {YAbsMove, YRelMove});
        }
        break;
    case Step::END: finish(u, AxisY, yMove, {YAbsMove, YRelMove}); break;
    case Step::ERROR:
        // Waits for the flag to fall before the command bits, the clock and the step are put back.
        // The axis is then marked as failed instead of having its event set.
        if (u.InBit(ErrorFlag)) break;
        u.SetOut(YAbsMove, false);
        u.SetOut(YRelMove, false);
        timeouts.Reset(SlotYMove);
        yMove = Step::IDLE;
        failWithoutEvent(u, AxisY);
        break;
    default: yMove = Step::IDLE; break;
    }
}

// Works like the X jog, except that a missing start ends through finish in the same pass instead
// of going round by END.
void LegacySequences::yJogSequence(Legacy_Motion_PLC& u) {
    QVFaxis& y = u.axes[AxisY];
    switch (yJog) {
    case Step::IDLE:
        if (!u.requests[AxisY][ReqJog]) break;
        yJog = Step::START;
        [[fallthrough]];
    case Step::START:
        y.done.Set();
        u.SetOut(YJogFwd, y.jogMode == 1);
        u.SetOut(YJogRev, y.jogMode == 0);
        yJog = Step::WAIT_BEGIN;
        timeouts.Reset(SlotYJog);
        timeouts.Expired(kStartLimitMs, SlotYJog);
        break;
    case Step::WAIT_BEGIN:
        if (!u.requests[AxisY][ReqJog]) {
            yJog = Step::END;
        } else if (u.InBit(YJogging)) {
            yJog = Step::WAIT_RELEASE;
            timeouts.Reset(SlotYJog);
        } else if (timeouts.Expired(kStartLimitMs, SlotYJog)) {
            u.RaiseAxisError(AxisY, 501, 0, 0, 0);
            finish(u, AxisY, yJog, {YJogFwd, YJogRev});
        }
        break;
    case Step::WAIT_RELEASE:
        if (u.requests[AxisY][ReqJog] && u.InBit(YJogging) && !u.InBit(ErrorFlag)) break;
        u.SetOut(YJogFwd, false);
        u.SetOut(YJogRev, false);
        yJog = Step::WAIT_END;
        // Withdrawn here too, since the jog may have ended through the busy bit or an error with
        // the request still set.
        u.requests[AxisY][ReqJog] = 0;
        timeouts.Reset(SlotYJog);
        timeouts.Expired(kEndLimitMs, SlotYJog);
        break;
    case Step::WAIT_END:
        if (!u.InBit(YJogging)) {
            yJog = Step::END;
            timeouts.Reset(SlotYJog);
        } else if (timeouts.Expired(kEndLimitMs, SlotYJog)) {
            u.RaiseAxisError(AxisY, 504, 0, 0, 0);
            finish(u, AxisY, yJog, {YJogFwd, YJogRev});
        }
        break;
    default: finish(u, AxisY, yJog, {YJogFwd, YJogRev}); break;
    }
}

void LegacySequences::zAxis(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    QVFaxis& z = u.axes[AxisZ];
    z.refDone = u.InBit(ZRefDone);
    z.fault = u.InBit(DrivesFault);
    z.ready = !z.fault;
    u.SetOut(ZEnable, m.ZImage.Power);

    // The Z sequences test ErrorFlag alone or not at all, so no combined error state is worked out
    // here as it is for X and Y.
    zMoveSequence(u);
    zHomeSequence(u);
    zJogSequence(u);
}

// The Z target goes to the PLC in block 1 at offset 16, not in a PDO as for X and Y. The block is
// therefore sent for each move, even when the target is the same as before.
void LegacySequences::zMoveSequence(Legacy_Motion_PLC& u) {
    QVFaxis& z = u.axes[AxisZ];
    switch (zMove) {
    case Step::IDLE:
        if (!u.requests[AxisZ][ReqMove]) break;
        zMove = Step::INIT;
        [[fallthrough]];
    case Step::INIT:
        u.SetOut(ZAbsMove, z.moveKind == 0);
        u.block1_.put<std::uint32_t>(16, static_cast<std::uint32_t>(z.target));
        u.Log(3, " ZPosition Execution Posx:%d", z.target.load());
        zMove = Step::SET_PARMS;
        u.transmitBlock1 = 1;
        break;
    case Step::SET_PARMS:
        if (u.transmitBlock1) break;
        zMove = Step::START;
        [[fallthrough]];
    case Step::START:
        // The clock starts only after the transfer has ended, so a slow block write does not use
        // up the start limit.
        timeouts.Reset(SlotZMove);
        timeouts.Expired(kStartLimitMs, SlotZMove);
        zMove = Step::WAIT_BEGIN;
        break;
    case Step::WAIT_BEGIN:
        // The bare flag counts here: an error that comes with the warning bit ends a Z move, while
        // an X or Y move goes on.
        if (u.InBit(ErrorFlag)) {
            zMove = Step::ERROR;
        } else if (u.InBit(ZMoving)) {
            u.SetOut(ZAbsMove, false);
            zMove = Step::WAIT_END;
            timeouts.Reset(SlotZMove);
            timeouts.Expired(kEndLimitMs, SlotZMove);
        } else if (timeouts.Expired(kStartLimitMs, SlotZMove)) {
            u.RaiseAxisError(AxisZ, 503, 0, 0, 0);
            finish(u, AxisZ, zMove, {ZAbsMove});
        }
        break;
    case Step::WAIT_END:
        if (u.InBit(ErrorFlag)) {
            zMove = Step::ERROR;
        } else if (!u.InBit(ZMoving)) {
            zMove = Step::END;
            timeouts.Reset(SlotZMove);
        } else if (timeouts.Expired(kEndLimitMs, SlotZMove)) {
            u.RaiseAxisError(AxisZ, 506, 0, 0, 0);
            finish(u, AxisZ, zMove, {ZAbsMove});
        }
        break;
    case Step::END:
        finish(u, AxisZ, zMove, {ZAbsMove});
        u.Log(1, " ZPosition Execution done");
        break;
    case Step::ERROR:
        if (u.InBit(ErrorFlag)) break;
        u.SetOut(ZAbsMove, false);
        zMove = Step::IDLE;
        // The clock may still be running from the wait that the error broke off, so it is stopped
        // before the sequence rests.
        timeouts.Reset(SlotZMove);
        failWithoutEvent(u, AxisZ);
        break;
    default: zMove = Step::IDLE; break;
    }
}

// Follows ZHoming only. Time-outs give 502 when homing does not begin and 505 when it does not
// end, and each way out passes through finish, so the event is set.
void LegacySequences::zHomeSequence(Legacy_Motion_PLC& u) {
    switch (zHome) {
    case Step::IDLE:
        if (!u.requests[AxisZ][ReqHome]) break;
        zHome = Step::START;
        [[fallthrough]];
    case Step::START:
        u.SetOut(ZHome, true);
        timeouts.Reset(SlotZHome);
        timeouts.Expired(kStartLimitMs, SlotZHome);
        zHome = Step::WAIT_BEGIN;
        break;
    case Step::WAIT_BEGIN:
        if (u.InBit(ZHoming)) {
            u.SetOut(ZHome, false);
            zHome = Step::WAIT_END;
            timeouts.Reset(SlotZHome);
            timeouts.Expired(kEndLimitMs, SlotZHome);
        } else if (timeouts.Expired(kStartLimitMs, SlotZHome)) {
            u.RaiseAxisError(AxisZ, 502, 0, 0, 0);
            finish(u, AxisZ, zHome, {ZHome});
        }
        break;
    case Step::WAIT_END:
        if (!u.InBit(ZHoming)) {
            zHome = Step::END;
            timeouts.Reset(SlotZHome);
        } else if (timeouts.Expired(kEndLimitMs, SlotZHome)) {
            u.RaiseAxisError(AxisZ, 505, 0, 0, 0);
            finish(u, AxisZ, zHome, {ZHome});
        }
        break;
    default: finish(u, AxisZ, zHome, {ZHome}); break;
    }
}

void LegacySequences::zJogSequence(Legacy_Motion_PLC& u) {
    QVFaxis& z = u.axes[AxisZ];
    switch (zJog) {
    case Step::IDLE:
        if (!u.requests[AxisZ][ReqJog]) break;
        zJog = Step::START;
        [[fallthrough]];
    case Step::START:
        // As for X and Y, the caller is released as the jog starts.
        z.done.Set();
        u.Log(3, " ZJog Execution Direction:%d", z.jogMode.load());
        u.SetOut(ZJogFwd, z.jogMode == 1);
        u.SetOut(ZJogRev, z.jogMode == 0);
        timeouts.Reset(SlotZJog);
        timeouts.Expired(kStartLimitMs, SlotZJog);
        zJog = Step::WAIT_BEGIN;
        break;
    case Step::WAIT_BEGIN:
        if (u.InBit(ZJogging)) {
            zJog = Step::WAIT_RELEASE;
            timeouts.Reset(SlotZJog);
        } else if (timeouts.Expired(kStartLimitMs, SlotZJog)) {
            u.RaiseAxisError(AxisZ, 504, 0, 0, 0);
            finish(u, AxisZ, zJog, {ZJogFwd, ZJogRev});
        }
        break;
    case Step::WAIT_RELEASE:
        // A request withdrawn before ZJogging rose is noticed here, on the pass after busy
        // appears, because the step before does not look at the request.
        if (u.requests[AxisZ][ReqJog] && u.InBit(ZJogging)) break;
        u.SetOut(ZJogFwd, false);
        u.SetOut(ZJogRev, false);
        zJog = Step::WAIT_END;
        u.requests[AxisZ][ReqJog] = 0;
        timeouts.Reset(SlotZJog);
        timeouts.Expired(kEndLimitMs, SlotZJog);
        break;
    case Step::WAIT_END:
        if (!u.InBit(ZJogging)) {
            zJog = Step::END;
            timeouts.Reset(SlotZJog);
        } else if (timeouts.Expired(kEndLimitMs, SlotZJog)) {
            u.RaiseAxisError(AxisZ, 504, 0, 0, 0);
            finish(u, AxisZ, zJog, {ZJogFwd, ZJogRev});
        }
        break;
    default: finish(u, AxisZ, zJog, {ZJogFwd, ZJogRev}); break;
    }
}

// Turns a PLC error number into an axis or device error, or drops it. The hundreds digit names the
// axis, counted from 1, and the last two digits the cause: 215 gives a = 1 and unit = 15, so error
// 511 on Y with 215 as detail.
void LegacySequences::raisePlcError(Legacy_Motion_PLC& u, int e) {
    int a = e / 100 - 1;
    int unit = e % 100;
    switch (e) {
    // These low numbers do not follow the hundreds scheme (a would be -1), so their axes are named
    // one by one.
    case 3: u.RaiseAxisError(AxisX, 508, e, 0, 0); return;
    case 4: u.RaiseAxisError(AxisY, 508, e, 0, 0); return;
    case 22: u.RaiseAxisError(AxisZ, 508, e, 0, 0); return;
    case 59: u.RaiseAxisError(AxisS, 508, e, 0, 0); return;
    // Returns without raising an error; units 11 and 12 below do the same for X, Y and Z.
    case 30: return;
    default: break;
    }
    if (e >= 101 && e <= 399) {
        switch (unit) {
        case 1: u.RaiseAxisError(a, 512, 1, e, 0); return;
        case 2: u.RaiseAxisError(a, 512, 2, e, 0); return;
        case 7: u.RaiseAxisError(a, 514, 0, 0, 0); return;
        case 8: u.RaiseAxisError(a, 514, 1, 0, 0); return;
        case 11: case 12: return;
        case 15: u.RaiseAxisError(a, 511, e, 0, 0); return;
        default: break;
        }
    }
    // Stands outside the block above because its range reaches 418, so that 417 and 418 of the
    // roll are dropped as well.
    if ((unit == 17 || unit == 18) && e >= 117 && e <= 418) return;
    // Must come before the general rule: 507 has a = 4 and would otherwise be reported on the
    // wiper axis. Here it becomes a device error with detail 7.
    if (e >= 501 && e <= 599) {
        u.RaiseDeviceError(500, 2, e - 500, 0);
        return;
    }
    // What is left keeps its full number as detail: 404 goes to axis 3, the roll, while 45 gives a
    // = -1 and becomes a device error.
    if (a >= 0 && a <= 5) u.RaiseAxisError(a, 500, e, 0, 0);
    else u.RaiseDeviceError(500, e, 0, 0);
}

// Reports an error once when the flag rises, then runs the reset handshake for as long as
// ErrorResetPending is set. The X, Y and Z error steps wait for the flag to fall, so this must be
// called regularly alongside Run.
void LegacySequences::HandleErrors(Legacy_Motion_PLC& u) {
    PLOTTER& m = Plotter();
    if (u.InBit(ErrorFlag)) {
        // Cleared on each pass while the flag stands, so a jog request posted during an error does
        // not survive it.
        u.requests[AxisX][ReqJog] = 0;
        u.requests[AxisY][ReqJog] = 0;
        // The latch limits the report to the first pass of an error; it opens again only after the
        // flag has been seen low.
        if (!errorLatch_) {
            errorLatch_ = true;
            raisePlcError(u, u.InWord(3, 0));
            m.ErrorResetPending = 1;
        }
    } else {
        errorLatch_ = false;
    }
    if (!m.ErrorResetPending) return;
    switch (errorReset) {
    case 10:
        // The first pass only starts the clock, so the reset bit follows the request by a little
        // more than kStartLimitMs. The flag is not tested again here, and the bit is raised even
        // if the error has gone meanwhile.
        if (timeouts.Expired(kStartLimitMs, SlotResetDelay)) {
            u.SetOut(ResetError, true);
            errorReset = 20;
            timeouts.Reset(SlotResetAck);
            timeouts.Expired(1000, SlotResetAck);
        }
        break;
    default:
        // The flag falling is the PLC's answer; the reset bit is held until then and dropped in
        // the same pass.
        if (!u.InBit(ErrorFlag)) {
            u.SetOut(ResetError, false);
            errorReset = 10;
            m.ErrorResetPending = 0;
        } else if (timeouts.Expired(1000, SlotResetAck)) {
            // With no answer after 1000 ms the bit is withdrawn and the attempt reported as
            // failed. errorLatch_ stays set while the flag stands, so this method asks for no
            // further reset by itself until the flag has fallen and risen again.
            u.SetOut(ResetError, false);
            u.RaiseDeviceError(500, 100, 1, 0);
            errorReset = 10;
            m.ErrorResetPending = 0;
        }
        break;
    }
}
