// The moving roll's cycle: mode selection and its LEDs, lowering and raising the roll ("M.Roll UpDown"), the
// pendulum and follow state machine ("M.Roll Mode"), the return-speed adaptation and the E+L unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb_fb.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"

using mroll::Fault;
using mroll::Mode;
using mroll::UpDown;

namespace {

constexpr std::int32_t kKeep = qvfdrv::kKeep;
// Read as a signed 32-bit number this is the smallest value there is, so a lower clamp set to it
// never takes hold.
constexpr std::uint32_t kNoLowerClamp = 0x80000000u;

// Waiting states: how long they may wait and the fault they raise then.
struct Limit {
    int state;
    std::int32_t ms;
    std::int32_t fault;
};
constexpr Limit kUpDownLimits[] = {
    {static_cast<int>(UpDown::WAIT_DOWN), 3000, Fault::MovingDownTimeout},
    {static_cast<int>(UpDown::DOWN_DELAY), 500, Fault::DownSensorNotActive},
    {static_cast<int>(UpDown::WAIT_UP), 4000, Fault::MovingUpTimeout},
};
constexpr Limit kModeLimits[] = {
    {static_cast<int>(Mode::FM_MOVE_TO_START), 30000, Fault::TimeoutGoingToMin},
    {static_cast<int>(Mode::FM_LIMIT_REACHED_MIN), 30000, Fault::TimeoutGoingToMin},
    {static_cast<int>(Mode::FM_LIMIT_REACHED_MAX), 30000, Fault::TimeoutGoingToMin},
    {static_cast<int>(Mode::FM_SOFT_STOP), 5000, Fault::TimeoutSoftStopping},
};
// A state without a row gives 0, and an elapsed time is then over the limit at once, so a state
// that waits on this table needs a row in it.
template <std::size_t N>
std::int32_t limitMs(const Limit (&table)[N], int state) {
    for (const Limit& l : table)
        if (l.state == state) return l.ms;
    return 0;
}
template <std::size_t N>
std::int32_t faultOf(const Limit (&table)[N], int state) {
    for (const Limit& l : table)
        if (l.state == state) return l.fault;
    return 0;
}

constexpr std::int32_t kModeStartMs = 300;
constexpr std::int32_t kLogRepeatMs = 2000;
constexpr std::int32_t kRollUpSupervisionMs = 4000;
constexpr std::int32_t kPendulumAccel = 6000, kPendulumInset = 50;
constexpr std::int32_t kManualJogSpeed = 500, kManualJogRamp = 3000;
constexpr std::int32_t kFollowRamp = 48000, kStartRamp = 3000, kMaxLimitRamp = 16000;
constexpr std::int32_t kMaxLimitReturnSpeed = -600;
// Position below which the roll counts as being at home, even when the home switch does not show
// it.
constexpr std::int32_t kBelowHome = -100;

bool halted(const PLOTTER& m) { return m.CoversOpen || m.MediaFeed.ProtectionStatus || m.EmergencyStop; }
int printerState() { return PrinterState(); }
bool printingRemote() { return JobState.load() == 5 && CTRL_IsRemoteMode(); }
int introductionValue(const MediaFeedRecord& f) {
    return f.PressureRollIntroduction ? static_cast<int>(*f.PressureRollIntroduction) : 0;
}
// The part of a step proportional to how far into the margin the roll is, at least low and at most step.
std::int32_t stepInto(std::int32_t step, std::int32_t depth, std::int32_t margin, std::int32_t low) {
    std::int32_t v = margin > 0 ? mroll::Trunc(static_cast<double>(step) * depth / margin) : step;
    if (v > step) v = step;
    if (v < low) v = low;
    return v;
}

}  // namespace

// Index for the E+L selector: 0 unless the roll is requested down and the widener is present. It
// depends on the current request, so the states ask for it again whenever they select, instead of
// keeping an old value.
int MovingRoll::ElFollowIndex() const {
    if (!RollDownRequest || !ParmInt("Status.Widener")) return 0;
    return ParmInt("Motion.EL.WithGrip") ? 4 : 1;
}

// The braking ramp grows in proportion to the return speed, 7.5 per unit: a return speed of 400
// gives 3000, one of 1200 gives 9000.
std::int32_t MovingRoll::jogDecOfReturn() const { return mroll::Trunc(9000 * ReturnSpeed() / 1200); }

// Both values are tested because they can differ: a withdrawn request shows here at once, while
// RollActiveMode is changed by the UpDown states, for example when the roll is to be raised.
bool MovingRoll::exitCondition() const {
    return RollActiveMode != 2 || Plotter().MediaFeed.RollModeRequest != 2;
}

void MovingRoll::setMode(Mode m) { mode_.Set(static_cast<int>(m)); }
void MovingRoll::setUpDown(UpDown s) { upDown_.Set(static_cast<int>(s)); }

// Puts the selector back to index 0 with the jog speed as its fixed value before the jog itself,
// so a follow index left by an earlier mode does not stay in force during a manual or stopping
// jog.
void MovingRoll::JogRoll(int on, int direction, std::int32_t speed, std::int32_t acceleration,
                         std::int32_t deceleration) {
    if (Select) {
        Select->SetInput32(2, 0, static_cast<std::uint32_t>(on ? speed : 0));
        Select->SetInput32(1, 0, 0);
    }
    Jog(0, on, direction, speed, acceleration, deceleration);
}

// Index 0 hands CompSpeed to the roll as a fixed speed, so callers must store CompSpeed before
// calling with 0. It is written ahead of the index so that the switch does not pick up an older
// value. Other indexes leave CompSpeed out. The E+L speed is the return speed converted by travel
// per revolution: 600 with 200 mm on the roll and 100 mm on the E+L side gives 1200.
void MovingRoll::SetFollow(int follow) {
    if (!Select) return;
    if (follow == 0) Select->SetInput32(2, 0, static_cast<std::uint32_t>(CompSpeed));
    Select->SetInput32(1, 0, static_cast<std::uint32_t>(follow));
    if (ElSelect) ElSelect->SetInput32(4, 1, static_cast<std::uint32_t>(mroll::Trunc(ReturnSpeed() * rollMmPerRev_ / elMmPerRev_)));
}

void MovingRoll::Process() {
    PLOTTER& m = Plotter();
    MediaFeedRecord& f = m.MediaFeed;
    ElTension = tensionRaw_;
    if (Select) {
        FollowIndex = static_cast<std::int32_t>(Select->inputs[0]);
        FollowResult = static_cast<std::int32_t>(Select->outputs[0]);
    }
    // Pendulum gives 1 and automatic 2; these are the numbers that RollActiveMode and modeStopped
    // use. The LED below shows 3 once the active mode equals the request and 2 while they still
    // differ.
    const std::uint8_t request = static_cast<std::uint8_t>(RollButtons.Pendulum + 2 * RollButtons.Auto);
    f.RollModeRequest = request;
    RollModeLed = request == 0 ? 0 : request == RollActiveMode ? 3 : 2;
    supervise();
    if (RollMotor) mirrorRollMotor();

    const int introduction = introductionValue(f);
    if (introduction != lastIntroduction_) {
        log("Plotter.Introduction.PressureRoll=%d", introduction);
        lastIntroduction_ = introduction;
    }
    const int active = RollActiveMode;
    // The E+L selector is set again only when the request or the active mode changes, so the
    // indexes chosen by the mode states in between are not overwritten in each cycle.
    if (active != lastActive_ || request != lastRequest_) {
        lastActive_ = active;
        lastRequest_ = request;
        log("Plotter.Introduction.SelectedMode=%d, Plotter.Introduction.PrevIntroductionActiveMode=%d", request, active);
        if (ElMotor && ElSelect) {
            if (request == 1) ElSelect->SetInput32(1, 0, 0);
            else if (request == 0 || request == 2) ElSelect->SetInput32(1, 0, static_cast<std::uint32_t>(ElFollowIndex()));
        }
    }

    // Runs before runMode because it grants and withdraws RollActiveMode; a change made here takes
    // effect in the mode states within the same cycle.
    runUpDown();
    PressureRollLed = introduction == 0 ? 0 : RollDownRequest == introduction ? 3 : 1;

    QVFdrv* belt = m.MediaAxisUnit;
    const int bi = m.MediaAxisIndex;
    // A belt jog counts only at a speed above 5 and not while the pendulum is requested; printing
    // under remote control counts whatever the belt does at that moment.
    const bool beltMoving =
        (belt && belt->axes[bi].actualSpeed > 5 && belt->IsJogging(bi) && request != 1) || printingRemote();
    if (ParmInt("Status.WidenerSelvedgesPresent")) {
        SelvedgeOpener = beltMoving && ParmInt("Status.WidenerELCentering") && !TestPrintActive.load() ? 1 : 0;
        // The value is 0 while the belt moves with automatic centring on, and 1 in the other
        // cases.
        ElCenteringEnable = beltMoving && RollButtons.ElCenteringAutoEn ? 0 : 1;
    }

    if (!FieldBus::DebugAuto()) {
        // Three cases: with the roll up and not requested down, or requested down and sensed down,
        // the movement faults are cleared and the timer restarts. While it is still on its way
        // down nothing happens here, as WAIT_DOWN watches that. With the request off and the up
        // sensor missing, the timer runs on from the last good cycle and ends in the fault.
        if (RollDownRequest || f.PressureRollUp) {
            if (!RollDownRequest || f.PressureRollDown) {
                if (errorCode_ == Fault::MovingDownTimeout || errorCode_ == Fault::MovingUpTimeout) errorCode_ = 0;
                rollUpTimer_.Start();
            }
        } else if (axes[0].errorWord == 0 && rollUpTimer_.Expired(kRollUpSupervisionMs)) {
            raiseFault(Fault::MovingUpTimeout);
        }
    }

    if (belt && RollMotor) {
        // Speed the roll needs to match the belt, less the return speed. With a reduction of 0.9,
        // a belt speed of 1000, a Kspeed of 2 and a return speed of 600 it is 1800 - 600 = 1200;
        // with the belt at rest it is -600, so the roll runs back. It must be computed before
        // runMode, whose states compare it with thresholds and may replace it for this cycle.
        CompSpeed = mroll::Trunc(ParmValue("Motion.PressureRoll.AccDecReduction") *
                                (belt->axes[bi].actualSpeed * ParmValue("Motion.PressureRoll.Kspeed")) -
                            ReturnSpeed());
        runMode();
        if (ElPid) {
            // The setpoint is scaled by 15, so 40 becomes 600.
            ElPid->SetSetPoint(static_cast<float>(ParmValue("Motion.EL.TensionSetpoint") * 1500 / 100));
            const float kp = static_cast<float>(ParmValue("Motion.EL.pid_kp"));
            const float ki = static_cast<float>(ParmValue("Motion.EL.pid_ki"));
            // The inputs take 32-bit words, so the gains are passed as the bit pattern of the
            // float; a plain cast to an integer would lose the fraction.
            std::uint32_t bits[2];
            std::memcpy(&bits[0], &kp, 4);
            std::memcpy(&bits[1], &ki, 4);
            ElPid->SetInput32(3, 0, bits[0]);
            ElPid->SetInput32(3, 1, bits[1]);
        }
        if (ElMotor) {
            const bool wanted = RollDownRequest || RollButtons.ElJogFwd || RollButtons.ElJogRev;
            // The E+L motor jogs at the speed its selector maps onto it.
            if (ElMotor->axes[0].ready && wanted && !ElMotor->IsJogging(0)) ElMotor->Jog(0, 1, 1, 0, kKeep, kKeep);
            ElPidResult = ElPid ? static_cast<std::int32_t>(ElPid->Output32(1, 0)) : 0;
        }
    }
    if (RollMotor) m.RollImage.Position = RollMotor->axes[0].actualPosition;
}

// One state step per cycle. RollDownRequest goes on in MOVE_DOWN and off in MOVE_UP, or in
// WAIT_DOWN if the introduction is withdrawn. RollActiveMode is granted only at the end of
// DOWN_DELAY or in DOWN, so no pendulum or follow mode is granted before the roll has been sensed
// down.
void MovingRoll::runUpDown() {
    PLOTTER& m = Plotter();
    MediaFeedRecord& f = m.MediaFeed;
    const int introduction = introductionValue(f);
    const int state = upDown_;
    switch (upDown()) {
    case UpDown::IDLE:
        // After a raise by timeout the introduction may still be set, and without this flag the
        // roll would go straight down again. It is lowered only after a new move request, or once
        // the introduction has gone to 0 and come back.
        if (PressureRollTimedOut) {
            if (introduction == 0) PressureRollTimedOut = 0;
            if (f.PressureRollMoveRequest && introduction) setUpDown(UpDown::MOVE_DOWN);
        } else if (introduction) {
            setUpDown(UpDown::MOVE_DOWN);
        }
        break;
    case UpDown::MOVE_DOWN:
        log("UpDown [MOVE_DOWN] %d", f.PressureRollMoveRequest.load());
        PressureRollTimedOut = 0;
        // Restarted here so that the standstill time counted in DOWN does not include time from
        // before this lowering.
        standstillTimer_.Start();
        RollDownRequest = 1;
        waitTimer_.Start();
        setUpDown(UpDown::WAIT_DOWN);
        break;
    case UpDown::WAIT_DOWN:
        if (introduction == 0) {
            RollDownRequest = 0;
            setUpDown(UpDown::MOVE_UP);
        } else if (waitTimer_.Expired(f.PressureRollMoveRequest != 0, limitMs(kUpDownLimits, state))) {
            // The "Roll down" request stays on: the roll may still arrive.
            f.PressureRollMoveRequest = 0;
            raiseFault(faultOf(kUpDownLimits, state));
            setUpDown(UpDown::IDLE);
        } else if (f.PressureRollDown) {
            downDelayTimer_.Start();
            setUpDown(UpDown::DOWN_DELAY);
        }
        break;
    case UpDown::DOWN_DELAY:
        // The sensor is read a second time after the delay. If it has dropped out the fault is
        // raised, but the mode is still granted and the state still goes on to DOWN. Storing the
        // request in lastAccepted_ keeps DOWN from treating it as a change.
        if (downDelayTimer_.ElapsedMs() >= limitMs(kUpDownLimits, state)) {
            const std::uint8_t request = f.RollModeRequest;
            RollActiveMode = request;
            lastAccepted_ = request;
            RollLoweredMode = request;
            f.PressureRollMoveRequest = 0;
            if (!f.PressureRollDown) raiseFault(faultOf(kUpDownLimits, state));
            setUpDown(UpDown::DOWN);
        }
        break;
    case UpDown::DOWN: {
        QVFdrv* belt = m.MediaAxisUnit;
        // A busy belt keeps restarting the timer, so the timeout below measures only uninterrupted
        // standstill.
        if (belt && belt->IsBusy(m.MediaAxisIndex)) standstillTimer_.Start();
        f.PressureRollMoveRequest = 0;
        const std::uint8_t request = f.RollModeRequest;
        // Example for a roll lowered in mode 2 during a remote print: 2 to 0 and back to 2 is
        // accepted, 2 to 1 is not. A refused request leaves lastAccepted_ alone, so it is compared
        // again in each cycle and is taken over once the print ends.
        if (request != lastAccepted_) {
            // While printing under remote control the roll keeps the mode it was lowered in, or none.
            if (RollLoweredMode == 0 || request == 0 || (lastAccepted_ == 0 && request == RollLoweredMode) ||
                !printingRemote()) {
                RollActiveMode = request;
                lastAccepted_ = request;
                RollMoveToStart = 0;
                if (RollLoweredMode == 0) RollLoweredMode = request;
            }
        }
        const std::int32_t timeout = m.Belt.PressureRollTimeout;
        if (timeout != 0 && RollMotor) {
            // The timeout is in seconds, so 120 means 120000 ms; the product is formed in 64 bits
            // so that a large setting cannot overflow. A roll still on its way to the start is not
            // counted as standing still.
            const bool standstill = standstillTimer_.ElapsedMs() > std::int64_t{timeout} * 1000 && !RollMoveToStart;
            if (standstill || halted(m)) {
                // The abort is repeated in each cycle until the roll has slowed below 10; only
                // then is it raised, so it does not leave the belt while still turning fast. Until
                // then the state stays DOWN.
                RollMotor->Abort(0);
                if (std::abs(RollMotor->axes[0].actualSpeed) < 10) {
                    RollActiveMode = 0;
                    PressureRollTimedOut = 1;
                    setUpDown(UpDown::MOVE_UP);
                    log("UpDown [MOVE_UP timeout] %d", f.PressureRollMoveRequest.load());
                    break;
                }
                if (logRepeatTimer_.Expired(kLogRepeatMs)) log("UpDown [MOVE_UP timeout] running timeout error ");
            } else {
                logRepeatTimer_.Start();
            }
        }
        // Clearing RollActiveMode makes the mode states wind down by themselves, through the soft
        // stop or the pendulum exit. The raise waits until the motor is no longer busy.
        if (introduction == 0) {
            RollActiveMode = 0;
            if (!RollMotor || !RollMotor->IsBusy(0)) {
                log("UpDown [MOVE_UP 2] %d", f.PressureRollMoveRequest.load());
                RollMoveToStart = 0;
                setUpDown(UpDown::MOVE_UP);
            }
        }
        break;
    }
    case UpDown::MOVE_UP:
        RollDownRequest = 0;
        waitTimer_.Start();
        setUpDown(UpDown::WAIT_UP);
        break;
    // The introduction is not looked at here, so a new lowering begins only from IDLE, after the
    // up sensor has answered or the time has run out. Debug operation holds the state without a
    // timeout.
    case UpDown::WAIT_UP:
        if (FieldBus::DebugAuto()) break;
        if (waitTimer_.ElapsedMs() >= limitMs(kUpDownLimits, state)) {
            RollActiveMode = 0;
            raiseFault(faultOf(kUpDownLimits, state));
            setUpDown(UpDown::IDLE);
        } else if (f.PressureRollUp) {
            RollActiveMode = 0;
            setUpDown(UpDown::IDLE);
        }
        break;
    default:
        setUpDown(UpDown::IDLE);
        break;
    }
}

void MovingRoll::selectEl(int index) {
    if (ElSelect) ElSelect->SetInput32(1, 0, static_cast<std::uint32_t>(index));
}

// With 0 the follow speed cannot turn negative, so the roll does not run back; kNoLowerClamp lets
// it return again.
void MovingRoll::clampMin(std::uint32_t value) { Delta->SetInput32(3, 0, value); }

// The fault is looked up with c.state, the state at the start of the cycle, because setMode has
// already moved mode_ on. Callers that pass true must therefore be in a state listed in
// kModeLimits.
void MovingRoll::softStop(const ModeCycle& c, bool fault) {
    setMode(Mode::FM_SOFT_STOP);
    softStopTimer_.Start();
    if (fault) raiseFault(faultOf(kModeLimits, c.state));
}

// The timer is started by modeEnterFollow and again when FOLLOW_MODE passes the maximum.
// FM_LIMIT_REACHED_MIN does not restart it, so the 30 seconds cover the way back from the maximum
// and the braking after it together.
bool MovingRoll::positioningOver(const ModeCycle& c) {
    return positioningTimer_.ElapsedMs() >= limitMs(kModeLimits, c.state);
}

// The roll at rest: E+L keys, motor power, a requested mode after its start delay, and the manual roll keys.
void MovingRoll::modeStopped(const ModeCycle& c) {
    LXM32& r = *RollMotor;
    QVFaxis& ra = r.axes[0];
    if (ElPid) {
        ElPid->outputs[1] &= 0xFFFFFFFFull;  // the integral shown reads 0.0 again
        ElPid->SetInput32(1, 1, 1);
    }
    if (ElSelect) {
        int index = ElFollowIndex();
        // The E+L keys work only while the roll neither jogs nor moves and no job is running,
        // unless that job is paused. With both keys pressed forward wins.
        if (!r.IsJogging(0) && !r.IsMoving(0) && (JobState.load() != 5 || JobPaused.load())) {
            if (RollButtons.ElJogFwd) index = 3;
            else if (RollButtons.ElJogRev) index = 2;
        }
        selectEl(index);
    }
    MotorPower = static_cast<int>(MediaFeeding) != 0 || (CTRL_IsRemoteMode() && JobState.load() != 0) ? 1 : 0;
    if (RollActiveMode == 1) {
        if (modeStartTimer_.Expired(kModeStartMs)) {
            modeStartTimer_.Start();
            setMode(Mode::ENTER_PENDULUM_MODE);
        }
    } else if (RollActiveMode == 2) {
        if (modeStartTimer_.Expired(kModeStartMs)) {
            modeStartTimer_.Start();
            setMode(Mode::ENTER_FOLLOW_MODE);
        }
    }
    // modeEnterFollow sets both position limits to 0, so they are restored here each time the roll
    // is at rest.
    axes[0].minPosition = c.minRange;
    axes[0].maxPosition = c.maxRange;
    if (RollButtons.RollFwd && c.pos < c.maxRange) {
        JogRoll(1, 1, kManualJogSpeed, kManualJogRamp, kManualJogRamp);
    } else if (RollButtons.RollRev) {
        // Reached with the forward key up, or with the roll already at the maximum, so the reverse
        // key can still bring it back from there.
        JogRoll(1, 0, kManualJogSpeed, kManualJogRamp, kManualJogRamp);
    } else if (r.IsJogging(0)) {
        // The deceleration is stored first because the stopping call passes kKeep in place of its
        // ramps.
        ra.jog[2] = jogDecOfReturn();
        JogRoll(0, 0, 0, kKeep, kKeep);
    }
}

// Swinging between the range ends until the pendulum mode is no longer asked for.
void MovingRoll::modePendulum(const ModeCycle& c) {
    LXM32& r = *RollMotor;
    const std::int32_t pendulumSpeed = ParmInt("Motion.PressureRoll.PendulumSpeed") * 2000 / 100;
    // The turn is commanded before the target is reached. With a maximum of 10000 and a stop
    // margin of 500 the forward move aims at 9950, but passing 9500 already starts the way back.
    // If a move ends without a turn, the state goes back to ENTER_PENDULUM_MODE, which starts
    // forward again.
    if (pendulumForward_ && c.pos > c.maxRange - c.stopMargin) {
        r.Move(0, 0, c.minRange + kPendulumInset, pendulumSpeed, kPendulumAccel, kPendulumAccel, 0);
        pendulumForward_ = 0;
    } else if (!pendulumForward_ && c.pos < c.minRange + c.startMargin) {
        r.Move(0, 0, c.maxRange - kPendulumInset, pendulumSpeed, kPendulumAccel, kPendulumAccel, 0);
        pendulumForward_ = 1;
    } else if (!r.IsMoving(0)) {
        setMode(Mode::ENTER_PENDULUM_MODE);
    }
    // Tested last so that leaving overrides a restart chosen above.
    if (RollActiveMode != 1 || Plotter().MediaFeed.RollModeRequest != 1) setMode(Mode::EXIT_PENDULUM_MODE);
}

// Once roll and belt stand still: the follow blocks set up and the roll on its way to the start.
void MovingRoll::modeEnterFollow(const ModeCycle& c) {
    PLOTTER& m = Plotter();
    Select->SetInput32(1, 0, 0);
    Select->SetInput32(2, 0, 0);
    if (ElPid) ElPid->SetInput32(1, 1, 1);
    if (std::abs(c.speed) < 20 && m.MediaAxisUnit->axes[m.MediaAxisIndex].actualSpeed < 20) {
        axes[0].minPosition = axes[0].maxPosition = 0;
        // A jog at speed 0 keeps the axis in jog operation, so that the selector can later set its
        // speed without a new start.
        JogRoll(1, 0, 0, kFollowRamp, kFollowRamp);
        // The block gets the same reduction that Process applies to CompSpeed: 0.9 with a
        // parameter 5 of 1000 gives 900. The value has to be stored before SendParameter is called
        // for it.
        Delta->parameters[4] = mroll::Trunc(ParmValue("Motion.PressureRoll.AccDecReduction") * Delta->parameters[5]);
        Delta->SendParameter(4);
        selectEl(ElFollowIndex());
        snapshot_ = c.pos;
        positioningTimer_.Start();
        setMode(RollMoveToStart ? Mode::FM_MOVE_TO_START : Mode::FM_WAIT_MOVE_TO_START);
    }
    if (exitCondition()) setMode(Mode::STOPPED);
}

void MovingRoll::modeMoveToStart(const ModeCycle& c) {
    QVFaxis& ra = RollMotor->axes[0];
    const std::int32_t startLimit = mroll::Trunc(mroll::kMoveToStartLimitMm * RollCountsPerMm);
    bool stopped = false;
    // Beyond the limit the roll runs back at its move speed, given as a negative CompSpeed. This
    // is written in each cycle because Process computes CompSpeed afresh before runMode.
    if (c.pos > startLimit) {
        if (halted(Plotter())) {
            setMode(Mode::STOPPED);
            RollMoveToStart = 0;
            stopped = true;
        } else {
            ra.jog[1] = ra.jog[2] = kStartRamp;
            CompSpeed = -ra.move[0];
            SetFollow(0);
        }
    } else {
        CompSpeed = 0;
        SetFollow(0);
        setMode(Mode::FM_WAIT_MOVE_TO_START);
    }
    // After a halt the mode is already STOPPED; the flag keeps the timeout from replacing that
    // with a soft stop and a fault.
    if (!stopped && positioningOver(c)) {
        RollMoveToStart = 0;
        softStop(c, true);
    }
}

void MovingRoll::modeSoftStop(const ModeCycle& c) {
    QVFaxis& ra = RollMotor->axes[0];
    ra.jog[1] = kStartRamp;
    ra.jog[2] = jogDecOfReturn();
    CompSpeed = 0;
    SetFollow(0);
    // Ends when the axis reports a halt or the speed is within 2 of zero; otherwise it ends in
    // STOPPED with a fault after 5 seconds.
    if (!ra.halt && std::abs(c.speed) > 2) {
        if (softStopTimer_.ElapsedMs() >= limitMs(kModeLimits, c.state)) {
            setMode(Mode::STOPPED);
            log("TimeOutSpeedZero mot_speed=%d comp_speed=%d mr_select=%d", c.speed, CompSpeed.load(),
                static_cast<int>(Select->Input32(1, 0)));
            raiseFault(faultOf(kModeLimits, c.state));
        }
    } else {
        setMode(Mode::STOPPED);
        RollMoveToStart = 0;
    }
}

void MovingRoll::runMode() {
    LXM32& r = *RollMotor;
    QVFaxis& ra = r.axes[0];
    // Position, speed and state are read once, so the branches of a cycle all judge the same
    // values even after setMode has changed mode_.
    const ModeCycle c{ParmInt("Motion.PressureRoll.MinRange"),
                      ParmInt("Motion.PressureRoll.MaxRange"),
                      ParmInt("Motion.PressureRoll.StartMargin"),
                      ParmInt("Motion.PressureRoll.StopMargin"),
                      ra.actualPosition,
                      ra.actualSpeed,
                      mode_};
    const std::int32_t pos = c.pos;
    const std::int32_t speed = c.speed;

    switch (mode()) {
    case Mode::STOPPED: modeStopped(c); break;
    case Mode::ENTER_PENDULUM_MODE: {
        ra.jog[1] = ra.jog[2] = kPendulumAccel;
        const std::int32_t pendulumSpeed = ParmInt("Motion.PressureRoll.PendulumSpeed") * 2000 / 100;
        r.Move(0, 0, c.maxRange - kPendulumInset, pendulumSpeed, kPendulumAccel, kPendulumAccel, 0);
        setMode(Mode::PENDULUM_MODE);
        pendulumForward_ = 1;
        break;
    }
    case Mode::PENDULUM_MODE: modePendulum(c); break;
    case Mode::EXIT_PENDULUM_MODE:
        r.Abort(0);
        setMode(Mode::STOPPED);
        break;
    case Mode::ENTER_FOLLOW_MODE: modeEnterFollow(c); break;
    case Mode::FM_MOVE_TO_START: modeMoveToStart(c); break;
    case Mode::FM_WAIT_MOVE_TO_START:
        // Backward travel has a negative speed, so this waits until the run to the start has
        // almost died out. Only then is the steep follow ramp set and the position taken as the
        // base for the first correction.
        if (speed >= -4) {
            ra.jog[1] = ra.jog[2] = kFollowRamp;
            setMode(Mode::FM_BEGIN);
            RollMoveToStart = 0;
            snapshot_ = pos;
        }
        if (exitCondition()) setMode(Mode::STOPPED);
        break;
    case Mode::FM_BEGIN:
        Delta->SetInput32(1, 1, static_cast<std::uint32_t>(mroll::Trunc(ReturnSpeed())));
        // The roll must not run back before the belt has picked up. With a return speed of 600 and
        // a scaled belt speed of 605 CompSpeed is 5 and the clamp stays at 0; at 611 it is 11 and
        // following begins.
        if (CompSpeed < 11) {
            clampMin(0);
        } else {
            clampMin(kNoLowerClamp);
            selectEl(ElFollowIndex());
            setMode(Mode::FOLLOW_MODE);
        }
        SetFollow(1);
        if (exitCondition()) setMode(Mode::STOPPED);
        break;
    case Mode::FOLLOW_MODE:
        ComputeReturnSpeed();
        if (ra.homeSwitch || pos < kBelowHome) selectEl(ElFollowIndex());
        if (pos > c.maxRange) {
            positioningTimer_.Start();
            selectEl(ElFollowIndex());
            setMode(Mode::FM_LIMIT_REACHED_MAX);
            log("Moving Roll pos over Introduction.Range.Max ");
        }
        if (exitCondition()) softStop(c, false);
        break;
    case Mode::FM_LIMIT_REACHED_MIN:
        // The roll is still braking from its run back; once it is slower than 14 backwards, the
        // clamp at 0 keeps the follow speed from pulling it back again.
        if (speed >= -14) {
            ra.jog[1] = ra.jog[2] = kFollowRamp;
            clampMin(0);
            setMode(Mode::FM_EXITING_LIMITS);
        } else if (positioningOver(c)) {
            softStop(c, true);
        }
        break;
    case Mode::FM_LIMIT_REACHED_MAX:
        // Past the maximum the roll returns all the way to home, not just into the range, and is
        // then braked with CompSpeed 0.
        if (ra.homeSwitch || pos < kBelowHome) {
            ra.jog[2] = jogDecOfReturn();
            CompSpeed = 0;
            SetFollow(0);
            setMode(Mode::FM_LIMIT_REACHED_MIN);
        } else if (positioningOver(c)) {
            softStop(c, true);
        }
        break;
    case Mode::FM_EXITING_LIMITS:
        clampMin(CompSpeed < 11 ? 0 : kNoLowerClamp);
        SetFollow(1);
        // The position must be at least -99 and the switch released, which keeps the roll from
        // being taken as home again in the cycle that enters FOLLOW_MODE.
        if (!ra.homeSwitch && pos >= kBelowHome + 1) {
            selectEl(ElFollowIndex());
            setMode(Mode::FOLLOW_MODE);
        }
        if (exitCondition()) softStop(c, false);
        break;
    case Mode::FM_SOFT_STOP: modeSoftStop(c); break;
    }
}

// Adapts the return speed so that the roll keeps swinging inside its range: faster near the
// maximum, slower near the start. Each adjustment has a latch, so it acts once per belt move or
// zone entry and not in each cycle. If a precondition fails it returns before touching the speed,
// the follow blocks or the latches.
void MovingRoll::ComputeReturnSpeed() {
    PLOTTER& m = Plotter();
    if (!RollMotor || !m.MediaAxisUnit || printerState() != 3 || !RollMotor->axes[0].refDone) return;
    QVFdrv& belt = *m.MediaAxisUnit;
    const int bi = m.MediaAxisIndex;
    QVFaxis& ra = RollMotor->axes[0];
    const std::int32_t minRange = ParmInt("Motion.PressureRoll.MinRange");
    const std::int32_t maxRange = ParmInt("Motion.PressureRoll.MaxRange");
    const std::int32_t startMargin = ParmInt("Motion.PressureRoll.StartMargin");
    const std::int32_t stopMargin = ParmInt("Motion.PressureRoll.StopMargin");
    const std::int32_t slowSpeed = ParmInt("Motion.PressureRoll.SlowSpeed");
    const std::int32_t inc = ParmInt("Motion.PressureRoll.ReturnSpeedInc");
    const std::int32_t dec = ParmInt("Motion.PressureRoll.ReturnSpeedDec");
    const std::int32_t pos = ra.actualPosition;
    const bool beltMoving = belt.IsMoving(bi);
    const bool auxMove = AuxBeltMove != 0;
    const bool home = ra.homeSwitch != 0;
    const std::int32_t slowZone = minRange + startMargin;
    double rs = ReturnSpeed();
    int follow = 1;

    // Comes before the adjustments because they test CompSpeed: at -600 the correction for a
    // moving roll is skipped, while the increase near the maximum remains possible.
    if (pos > maxRange) {
        follow = 0;
        CompSpeed = kMaxLimitReturnSpeed;
        ra.jog[1] = ra.jog[2] = kMaxLimitRamp;
        log("MovingRoll Max limit reached: return speed=%d", CompSpeed.load());
    }

    // Once per forward run, the shift in position since the last run gives the correction: from
    // 1000 to 1200 it is 200. The latch is released when the roll no longer runs forward, the belt
    // stops, an auxiliary move begins or home is reached.
    if (CompSpeed > 0 && beltMoving && !auxMove && !home) {
        if (!correctionLatch_) {
            correctionLatch_ = true;
            const std::int32_t delta = pos - snapshot_;
            snapshot_ = pos;
            const std::int32_t correction = mroll::ReturnSpeedCorrection(delta);
            rs += correction;
            log("return speed: %d (correction: %d) (pos: %d, acc-dec: %d %d)", mroll::Trunc(rs), correction, pos,
                ra.jog[1].load(), ra.jog[2].load());
            // The test uses the full decrement although the step may be smaller, so the result
            // stays above the slow speed. With a zone end of 1000, a start margin of 1000,
            // position 400 and dec 20 the step is 12.
            if (pos < slowZone && rs - dec > slowSpeed) {
                const std::int32_t d = std::abs(pos - slowZone);
                const std::int32_t step = stepInto(dec, d, startMargin, 1);
                rs -= step;
                log("return_speed-= %lf, dec=%d, delta=%d", rs, step, d);
            }
        }
    } else {
        correctionLatch_ = false;
    }

    if (pos > maxRange - stopMargin && beltMoving && !auxMove) {
        if (CompSpeed < 30 && !increaseLatch_) {
            increaseLatch_ = true;
            if (rs + inc <= mroll::kMaxReturnSpeed) {
                // With a maximum of 10000, a stop margin of 500, position 9750 and inc 30 the
                // depth is 250 and the step 15. Past the maximum the step is capped at the full
                // increment.
                const std::int32_t d = pos - (maxRange - stopMargin);
                const std::int32_t step = stepInto(inc, d, stopMargin, 1);
                rs += step;
                log("return_speed+= %lf,inc=%d,delta=%d,MargineMax:%d", rs, step, d, stopMargin);
            }
        }
    } else {
        increaseLatch_ = false;
    }

    if (pos >= slowZone) {
        // Released only when the roll leaves the slow zone, so this decrease acts once per visit.
        // Its lower bound is 0, so just inside the edge it may take nothing off.
        decreaseLatch_ = false;
    } else if (CompSpeed > -30 && !decreaseLatch_) {
        decreaseLatch_ = true;
        if (rs - dec > slowSpeed) {
            const std::int32_t d = std::abs(pos - slowZone);
            const std::int32_t step = stepInto(dec, d, startMargin, 0);
            rs -= step;
            log("return_speed- = %lf,dec=%d,delta=%d", rs, step, d);
        }
    }
    // Stored once, after the adjustments, and before jogDecOfReturn and SetFollow below, which
    // work from the return speed.
    returnSpeed_.store(rs);

    Delta->SetInput32(1, 1, static_cast<std::uint32_t>(mroll::Trunc(rs)));
    Delta->SetInput32(3, 0, kNoLowerClamp);
    if (belt.IsJogging(bi)) {
        // A manual belt jog leaves the roll where it is.
        const std::int64_t v = std::int64_t{belt.axes[bi].jog[0]} * Delta->parameters[0] /
                                   (Delta->parameters[1] ? Delta->parameters[1] : 1) + 10;
        Delta->SetInput32(1, 1, static_cast<std::uint32_t>(v));
        Delta->SetInput32(3, 0, 0);
        ra.jog[2] = jogDecOfReturn();
    }

    // At home a roll still running back is stopped. If it is not running back and the belt moves,
    // it gets the steep ramps to start off with the belt; otherwise it is held at 0. CompSpeed is
    // cleared before the final SetFollow, which passes it on when follow is 0.
    if (home || pos < kBelowHome) {
        if (CompSpeed < 0) {
            CompSpeed = 0;
            follow = 0;
            ra.jog[2] = jogDecOfReturn();
        } else if (beltMoving && !auxMove) {
            ra.jog[1] = ra.jog[2] = kFollowRamp;
            if (ElSelect) ElSelect->SetInput32(1, 0, static_cast<std::uint32_t>(ElFollowIndex()));
        } else {
            CompSpeed = 0;
            follow = 0;
            Delta->SetInput32(3, 0, 0);
        }
    }
    SetFollow(follow);
}
