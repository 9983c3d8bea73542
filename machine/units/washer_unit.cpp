/*
 * Turns move requests, settings and sensor inputs into washer outputs, one step per call of
 * Process. Process first applies the drawer guard, then runs the raise, blade, water, brush and
 * pause steps in that order, and ends with the thermal check and the ready and enable flags.
 * WashActive links the steps: the raise sequence sets it once the washer is up, the water timing
 * reads it, and the brush and pause steps change it. A move leaves a request flag, and its
 * sequence clears the flag and sets the axis's done event on success and on failure alike.
 */
#include "machine/units/washer_unit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "drivers/device_driver.h"
#include "drivers/impact67.h"
#include "drivers/m200.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/units/unit_tasks.h"
#include "state/printer_state.h"

using washer::BladeState;
using washer::RaiseState;

namespace {
constexpr std::int32_t kKeep = qvfdrv::kKeep;
// Both name lists follow the order of their enums in the header; a state added there needs its
// name at the same place here.
constexpr const char* kRaiseNames = "IDLE, WAIT, RUN, DONE, ERROR";
constexpr const char* kBladeNames =
    "INIT, IDLE, DOWN, TURN_DOWN, WAIT_DOWN, CLEAN, TURN_UP, UP, DONE, DEBOUNCE, ERROR";

// One text for an error of an axis. The value is the third argument of RaiseAxisError, so
// bladeError(3) selects the "Fall timeout" row of axis 3.
struct AxisErrorRow {
    int axis, value;
    const char* text;
    std::int32_t flags;
};
constexpr AxisErrorRow kAxisErrors[] = {
    {3, 0, "$u|<Blade motion error>", 32},
    {3, 1, "$u|<Blade in wrong position>|<Should be rotated up>", 32},
    {3, 2, "$u|<Blade in wrong position>|<Should be rotated down>", 32},
    {3, 3, "$u|<Blade motion error>|<Fall timeout>", 32},
    {3, 4, "$u|<Blade motion error>|<Raise timeout>", 32},
    {3, 5, "$u|<Blade motion error>|<Turn down timeout>", 96},
    {3, 6, "$u|<Blade  motion error>|<Turn up timeout>", 96},
    {1, 1, "$u|<Drawer out of position>", 32},
    {2, 1, "$u|<Front brush>|<Thermal switch off>", 96},
    {2, 2, "$u|<Rear brush>|<Thermal switch off>", 96},
};

int printerState() { return PrinterState(); }
// Without a panel the level is 0, which fails the test for more than 3 in Process.
int accessLevel() {
    const QVFpanel* panel = QVFpanel::Instance();
    return panel ? panel->AccessLevel() : 0;
}
bool waterRequested(int line) { return ParmValueById(washer::kWaterParameterIds[line - 1]) != 0; }
// Returns 1 even when out is null, so a caller can ask whether there is a message without fetching
// it.
int copyText(void* out, const char* text) {
    if (out) std::strcpy(static_cast<char*>(out), text);
    return 1;
}
}  // namespace

std::int32_t washer::WaterOnTime(int line, std::int32_t flow) {
    auto clamp = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v < lo ? lo : v > hi ? hi : v; };
    if (line == 1) return clamp(flow / 10, 1, 5) * 12000;
    return clamp((flow - 50) / 10, 0, 5) * 12000;
}

WasherUnit::WasherUnit(const char* unitName, int unit) {
    SetName(unitName);
    deviceId = unit;
    std::snprintf(axes[washer::kRaiseAxis].name, sizeof axes[0].name, "Raise");
    std::snprintf(axes[washer::kBrushAxis].name, sizeof axes[0].name, "Brushes");
    std::snprintf(axes[washer::kBladeAxis].name, sizeof axes[0].name, "Blade");
    // No move is under way yet, so the done events start out set and a wait on an idle axis does
    // not hang.
    for (QVFaxis& a : axes) a.done.Set();
    logSource = static_cast<std::uint8_t>(EventLogger::Instance().RegisterSource("Washer"));

    PLOTTER& m = Plotter();
    // The result can be null, which is why later uses of both devices test the pointer first.
    WasherControl = IMPACT67::Create("Washer Control", 107, "pelor_vzb:1->can0:7");
    if (WasherControl) {
        m.AddDevice(WasherControl);
        IMPACT67& c = *WasherControl;
        c.BindDigitalOutput(0, 1, &m.WasherMoveUp, "Washer move up");
        c.BindDigitalOutput(0, 2, &m.BladeUpOut, "Blade up");
        c.BindDigitalOutput(0, 5, &m.BladeRotOut, "Blade rot");
        c.BindDigitalOutput(0, 6, &m.BladeUnlockOut, "Blade unlock");
        // The two water outputs are bound to members of this unit, not to the machine image, since
        // runRaise, runWater and runBrushes set them here.
        c.BindDigitalOutput(0, 3, &Water1, "Water 1");
        c.BindDigitalOutput(0, 7, &Water2, "Water 2");
        c.BindDigitalOutput(0, 4, &m.AntifoamOn, "Antifoam");
        c.BindDigitalInput(0, 5, &m.WasherUp, "Washer up");
        c.BindDigitalInput(0, 1, &m.BladeUpIn, "Blade up");
        c.BindDigitalInput(0, 6, &m.BladeRotUpIn, "Blade rot.up");
        c.BindDigitalInput(0, 2, &m.BladeRotDownIn, "Blade rot.down");
        c.BindDigitalInput(0, 8, &m.DrawerInPosition, "In position");
        c.BindDigitalInput(0, 3, &m.BeltSpeedLessButton, "Belt speed less");
        c.BindDigitalInput(0, 7, &m.BeltSpeedMoreButton, "Belt speed more");
        c.BindDigitalInput(0, 4, &m.BeltMoveButton, "Belt move");
    }
    WasherMotor = M200::Create("Washer Motor", 106, "pelor_vzb:1->can0:6");
    if (WasherMotor) {
        m.AddDevice(WasherMotor);
        WasherMotor->Set("ConfigFile", "DeviceConfigs/YQKR8-Ws-06.ccr", 0);
        // A 0 on these inputs means the thermal switch is off. They start at 0, so the unit is not
        // ready until both inputs have come on.
        WasherMotor->BindDigitalInput(0, 1, &TSFront, "TS Front");
        WasherMotor->BindDigitalInput(0, 2, &TSRear, "TS Rear");
    }
    for (const AxisErrorRow& r : kAxisErrors) RegisterAxisError(r.axis, 500, r.value, r.text, r.flags);

    raise_.SetNames("Washer raise", kRaiseNames);
    blade_.SetNames("Washer wiper", kBladeNames);
    // The washer's side jobs (idle lowering, antifoam dose) belong to the unit tasks; the unit only registers them.
    m.AddTask(WasherSupport_Task, nullptr);
}

// The I/O module and the brush inverter are this unit's own: a rebuild after a restart makes new ones.
WasherUnit::~WasherUnit() {
    ReleaseRef(nullptr, &WasherControl);
    ReleaseRef(nullptr, &WasherMotor);
}

void WasherUnit::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(logSource, format, args);
    va_end(args);
}

// Returns 0 and an empty text when there is nothing to report. A device that was not created
// counts as ready here, which keeps the code from calling through a null pointer; the ready flag
// in Process treats it the other way round.
int WasherUnit::Get(const char* key, void* out, int) {
    if (out) static_cast<char*>(out)[0] = 0;
    const bool controlReady = !WasherControl || WasherControl->axes[0].ready;
    const bool motorReady = !WasherMotor || WasherMotor->axes[0].ready;
    if (DeviceDriver::KeyIs(key, "ErrorMessage")) {
        // A device that is not ready answers before the thermal switches are looked at, as their
        // state comes in through the motor's inputs.
        if (!controlReady) return WasherControl->Get(key, out, 0);
        if (!motorReady) return WasherMotor->Get(key, out, 0);
        if (!TSFront && !TSRear) return copyText(out, "brushes thermal switch off");
        if (!TSFront) return copyText(out, "front brush thermal switch off");
        if (!TSRear) return copyText(out, "rear brush thermal switch off");
        return 0;
    }
    if (DeviceDriver::KeyIs(key, "WarningMessage")) {
        int answer = 0;
        if (!Plotter().DrawerInPosition) answer = copyText(out, "drawer out of position!");
        // A device's answer, return value included, replaces the drawer text.
        if (!controlReady) answer = WasherControl->Get(key, out, 0);
        else if (!motorReady) answer = WasherMotor->Get(key, out, 0);
        return answer;
    }
    return 0;
}

bool WasherUnit::ResetFault() {
    if (bladeState() != BladeState::ERROR) return false;
    log("blade fault reset");
    setBlade(BladeState::INIT, true);
    return true;
}

// Only the brush axis can be jogged; calls for other axes are ignored. The motor runs on its own
// axis record, so on a start the limits and jog settings kept on axis 2 are copied over before the
// command is passed on. A stop needs no copy.
void WasherUnit::Jog(int a, int on, int mode, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    if (a != washer::kBrushAxis || !WasherMotor) return;
    if (on) {
        const QVFaxis& from = axes[washer::kBrushAxis];
        QVFaxis& to = WasherMotor->axes[0];
        to.jogMode = from.jogMode;
        for (int i = 0; i < 3; ++i) to.jog[i] = from.jog[i];
        to.option = from.option;
        to.encoderRefreshMs = from.encoderRefreshMs;
        to.minPosition = from.minPosition;
        to.maxPosition = from.maxPosition;
        to.minJogSpeed = from.minJogSpeed;
        to.maxJogSpeed = from.maxJogSpeed;
        to.maxCurrent = from.maxCurrent;
        to.motionTimeoutMs = from.motionTimeoutMs;
    }
    WasherMotor->Jog(0, on, mode, v1, v2, v3);
}

bool WasherUnit::Move(int a, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                      std::int32_t v4) {
    if (a != 0) return QVFdrv::Move(a, kind, target, v1, v2, v3, v4);
    // A second raise or lower is refused until runRaise has cleared the request of the first.
    if (requests[washer::kRaiseAxis][1]) return false;
    // Callers wait on axis 0 while the work is done on the raise axis. The old error and event
    // have to go before the new request is made, or the caller could wake on the result of the
    // previous move.
    axes[0].errorWord = 0;
    axes[0].done.Reset();
    return QVFdrv::Move(washer::kRaiseAxis, kind, target, v1, v2, v3, v4);
}

// The axis argument is ignored: the brush motor is the one thing here that jogs.
bool WasherUnit::IsJogging(int) { return WasherMotor && WasherMotor->IsJogging(0); }

std::int32_t WasherUnit::brushSpeed() const {
    // Multiplies before dividing, as an integer percentage divided first would give 0 below 100. A
    // setting of 50 gives 50 * 2815 / 100 = 1407.
    return ParmInt("Settings.Washer.BrushSpeed") * washer::kBrushSpeedFull / 100;
}

// Without forced, a thermal switch that is off turns the start into a stop. With forced the motor
// is started anyway, and the check late in Process stops a busy motor and raises the error for the
// switch.
void WasherUnit::brushesOn(bool forced) {
    Jog(washer::kBrushAxis, forced || (TSFront && TSRear) ? 1 : 0, 0, brushSpeed(), kKeep, kKeep);
}

void WasherUnit::brushesOff() { Jog(washer::kBrushAxis, 0, 0, kKeep, kKeep, kKeep); }

void WasherUnit::setRaise(RaiseState s, bool restartTimer) {
    raise_.Set(static_cast<int>(s));
    if (restartTimer) raiseTimer_.Start(true);
}

// Time limits count from the entry into a state, so a change into a timed state has to restart the
// timer.
void WasherUnit::setBlade(BladeState s, bool restartTimer) {
    blade_.Set(static_cast<int>(s));
    if (restartTimer) bladeTimer_.Start(true);
}

void WasherUnit::Process() {
    PLOTTER& m = Plotter();
    // Runs before runRaise so that a raise under way finds its output dropped in the same pass and
    // ends with an error instead of waiting for the travel limit.
    if (m.WasherMoveUp && !m.DrawerInPosition) {
        log("drawer out of position!");
        m.WasherMoveUp = 0;
        brushesOff();
    }
    runRaise();
    runBlade();
    runWater();
    runBrushes();
    trackPause();

    if (WasherMotor && WasherMotor->IsBusy(0)) {
        if (TSFront && TSRear) {
            // A changed brush speed takes effect while the brushes run.
            WasherMotor->axes[0].jog[0] = brushSpeed();
        } else {
            // The brushes stop first, then each switch that is off raises its own error, so both
            // can be reported in one pass.
            brushesOff();
            if (!TSFront) RaiseAxisError(washer::kBrushAxis, 500, 1, 0, 0);
            if (!TSRear) RaiseAxisError(washer::kBrushAxis, 500, 2, 0, 0);
        }
    }
    // Both devices have to exist and be ready, and both thermal switches on.
    axes[0].ready = WasherControl && WasherControl->axes[0].ready && WasherMotor && WasherMotor->axes[0].ready &&
                            TSFront && TSRear
                        ? 1
                        : 0;
    // With the drawer out, the output is enabled for access levels above 3.
    m.EnableWasherOut = m.DrawerInPosition || accessLevel() > 3 ? 1 : 0;
}

// Does nothing without a move request. A raise goes IDLE, RUN, DONE; a lowering passes through
// WAIT first, unless the washer is lifted on stop. The target stays on the axis and is read again
// in each pass.
void WasherUnit::runRaise() {
    if (!requests[washer::kRaiseAxis][1]) return;
    PLOTTER& m = Plotter();
    QVFaxis& raiseAxis = axes[washer::kRaiseAxis];
    const bool lower = raiseAxis.target == 0;
    switch (raiseState()) {
    case RaiseState::IDLE:
        if (lower) {
            brushesOff();
            // A washer lifted on stop goes down at once, without the 3 s pause or the change to
            // the water.
            if (m.WasherLiftedOnStop) {
                m.WasherMoveUp = 0;
                setRaise(RaiseState::RUN, true);
            } else {
                // Clearing WashActive makes runWater close the lines; until then they follow the
                // manual water parameters.
                WashActive = 0;
                Water1 = waterRequested(1);
                Water2 = waterRequested(2);
                setRaise(RaiseState::WAIT, true);
            }
        } else if (!m.DrawerInPosition) {
            RaiseAxisError(washer::kRaiseAxis, 500, 1, 0, 0);
            // The command waits on axis 0: it learns of the refusal there.
            axes[0].errorWord = 500;
            requests[washer::kRaiseAxis][1] = 0;
            raiseAxis.done.Set();
            axes[0].done.Set();
        } else {
            m.WasherMoveUp = 1;
            setRaise(RaiseState::RUN, true);
        }
        break;
    case RaiseState::WAIT:
        if (raiseTimer_.ElapsedMs() >= washer::kLowerPauseMs) {
            m.WasherMoveUp = 0;
            setRaise(RaiseState::RUN, true);
        }
        break;
    case RaiseState::RUN:
        // The limit is tested before the sensor, so a move that arrives in the very pass in which
        // 10000 ms are up still fails.
        if (raiseTimer_.ElapsedMs() >= washer::kTravelLimitMs) {
            RaiseAxisError(washer::kRaiseAxis, 506, 0, 0, 0);
            axes[0].errorWord = 506;  // the command fails rather than reporting the washer in place
            setRaise(RaiseState::DONE, false);
        } else if (!lower && !m.WasherMoveUp) {
            // The drawer guard dropped the raise on its way up.
            RaiseAxisError(washer::kRaiseAxis, 500, 1, 0, 0);
            axes[0].errorWord = 500;
            setRaise(RaiseState::DONE, false);
        } else if (m.WasherMoveUp == m.WasherUp) {
            // Output and sensor agree: both 1 after a raise, both 0 after a lowering.
            setRaise(RaiseState::DONE, false);
        }
        break;
    case RaiseState::DONE:
        // DONE also follows a failed move, so the sensor and not the target decides whether
        // washing starts. A washer lifted on stop keeps its brushes still; trackPause starts them.
        if (m.WasherUp) {
            if (!m.WasherLiftedOnStop) brushesOn(true);
            WashActive = 1;
        }
        setRaise(RaiseState::IDLE, false);
        // The request goes before the events, so a caller that wakes may ask again at once.
        requests[washer::kRaiseAxis][1] = 0;
        raiseAxis.done.Set();
        axes[0].done.Set();
        break;
    case RaiseState::ERROR: break;
    }
}

// Ends the cycle with a fault. The request has to be cleared, since the ERROR state takes a set
// request as a new one and would leave the fault at once; setting the event releases a caller
// still waiting.
void WasherUnit::bladeError(int value) {
    RaiseAxisError(washer::kBladeAxis, 500, value, 0, 0);
    setBlade(BladeState::ERROR, false);
    requests[washer::kBladeAxis][1] = 0;
    axes[washer::kBladeAxis].done.Set();
}

// A full cycle runs from IDLE through DOWN, TURN_DOWN, WAIT_DOWN, CLEAN, TURN_UP, UP, DONE and
// DEBOUNCE back to IDLE. In the timed moves the limit is tested before the sensor, so a sensor
// that changes as the time runs out comes too late.
void WasherUnit::runBlade() {
    PLOTTER& m = Plotter();
    QVFaxis& bladeAxis = axes[washer::kBladeAxis];
    RequestFlag& request = requests[washer::kBladeAxis][1];
    // Read once, before the switch, so a state entered in this pass is first timed in the next
    // one.
    const std::int64_t t = bladeTimer_.ElapsedMs();
    switch (bladeState()) {
    case BladeState::INIT:
        if (!m.EmergencyStop && m.DrawerInPosition && printerState() == 3 && ParmInt("Options.WasherMovingBlade")) {
            // The first cycle after the start brings the blade up.
            bladeAxis.done.Reset();
            request = 1;
            setBlade(BladeState::TURN_UP, true);
        }
        break;
    case BladeState::IDLE:
        bladeTimer_.Start(true);
        // A request is not dropped when these conditions fail; it stays set and starts the cycle
        // once they hold.
        if (!m.EmergencyStop && m.DrawerInPosition && bladeAxis.errorWord == 0 && request)
            setBlade(BladeState::DOWN, true);
        break;
    // Unlocks and lets the blade fall. The state ends when the up sensor goes off, which has to
    // happen within 500 ms.
    case BladeState::DOWN:
        m.BladeUpOut = 0;
        m.BladeUnlockOut = 1;
        if (t >= washer::kBladeFallMs) bladeError(3);
        else if (!m.BladeUpIn) setBlade(BladeState::TURN_DOWN, true);
        break;
    // The turn is watched in two parts: here the blade has to leave the upper sensor, in WAIT_DOWN
    // it has to reach the lower one. Each part has its own 2000 ms.
    case BladeState::TURN_DOWN:
        m.BladeRotOut = 0;
        m.BladeUnlockOut = 1;
        if (t >= washer::kBladeTurnMs) bladeError(5);
        else if (!m.BladeRotUpIn) setBlade(BladeState::WAIT_DOWN, true);
        break;
    case BladeState::WAIT_DOWN:
        if (t >= washer::kBladeTurnMs) bladeError(5);
        else if (m.BladeRotDownIn) setBlade(BladeState::CLEAN, true);
        break;
    case BladeState::CLEAN:
        // The turn up gets its whole time limit.
        if (t >= washer::kBladeCleanMs) setBlade(BladeState::TURN_UP, true);
        break;
    case BladeState::TURN_UP:
        // A blade already turned up, as may be the case after a start, is not unlocked for the
        // turn.
        if (!m.BladeRotUpIn) m.BladeUnlockOut = 1;
        m.BladeRotOut = 1;
        if (t >= washer::kBladeTurnMs) {
            bladeError(6);
        } else if (m.BladeRotUpIn && t >= washer::kBladeSettleMs) {
            // Starts the steadiness timer before UP, where the up sensor is tested with it.
            bladeSteady_.Start(false);
            setBlade(BladeState::UP, true);
        }
        break;
    case BladeState::UP:
        m.BladeUpOut = 1;
        // The 2000 ms limit also covers the 1000 ms steadiness test, as both run within this
        // state.
        if (t >= washer::kBladeRaiseMs) bladeError(4);
        else if (bladeSteady_.Expired(m.BladeUpIn != 0, washer::kBladeUpSteadyMs)) setBlade(BladeState::DONE, true);
        break;
    case BladeState::DONE:
        // The lock is released for the whole cycle and engages again only here, with the blade up.
        // The caller is woken now, while the request stays set until DEBOUNCE is over.
        m.BladeUnlockOut = 0;
        bladeAxis.done.Set();
        setBlade(BladeState::DEBOUNCE, true);
        break;
    case BladeState::DEBOUNCE:
        if (t >= washer::kBladeDebounceMs) {
            // A request made while the blade settled reset the event again: it is kept and served next.
            if (bladeAxis.done.IsSet()) request = 0;
            setBlade(BladeState::IDLE, false);
        }
        break;
    case BladeState::ERROR:
        // A new request, or a reset, takes the sequence out of its fault.
        if (request) setBlade(BladeState::IDLE, false);
        break;
    }
}

// Manual requests win over the automatic timing and set both lines directly, so a request for one
// line closes the other.
void WasherUnit::runWater() {
    PLOTTER& m = Plotter();
    const bool request1 = waterRequested(1), request2 = waterRequested(2);
    if (request1 || request2) {
        Water1 = request1;
        Water2 = request2;
        return;
    }
    const std::int32_t flow = ParmInt("Settings.Washer.WaterFlow");
    // Worked out afresh in each pass, so a changed flow setting takes effect while washing.
    waterOnTime_[0] = washer::WaterOnTime(1, flow);
    waterOnTime_[1] = washer::WaterOnTime(2, flow);
    if (!WashActive || m.WasherLiftedOnStop || flow == 0 || !m.WasherUp) {
        Water1 = Water2 = 0;
        // The water starts afresh each time washing resumes.
        lastWashActive_ = 0;
        return;
    }
    // Washing has just begun: both lines with water time open at once, and their periods start
    // together.
    if (WashActive != lastWashActive_) {
        Water1 = waterOnTime_[0] != 0;
        Water2 = waterOnTime_[1] != 0;
        waterTimers_[0].Start(true);
        waterTimers_[1].Start(true);
    }
    lastWashActive_ = WashActive;
    ImageVar<std::uint8_t>* lines[2] = {&Water1, &Water2};
    for (int i = 0; i < 2; ++i) {
        ImageVar<std::uint8_t>& on = *lines[i];
        const std::int32_t onTime = waterOnTime_[i];
        // A line without water time stays closed, one with the whole minute stays open.
        if (onTime <= 0) on = 0;
        else if (onTime >= washer::kWaterPeriodMs) on = 1;
        else if (on && waterTimers_[i].Expired(onTime)) on = 0;
        else if (!on && waterTimers_[i].Expired(washer::kWaterPeriodMs - onTime)) on = 1;
    }
}

// Acts on the start and stop wishes that trackPause leaves behind. While the test parameter is set
// they stay pending. The start is not forced, so the thermal switches still count.
void WasherUnit::runBrushes() {
    QVFdrv* media = Plotter().MediaAxisUnit;
    if (ParmValueById(washer::kBrushesTestId) != 0) {
        brushesOn();
        return;
    }
    if (startBrushes_ && !IsJogging(washer::kBrushAxis)) {
        brushesOn();
        startBrushes_ = false;
    }
    // The brushes keep turning until the media stands still; without a media unit the stop is
    // immediate. As the stop is handled after the start, it wins when both are pending.
    if (stopBrushes_ && !(media && media->IsMoving(0))) {
        WashActive = 0;
        Water1 = waterRequested(1);
        Water2 = waterRequested(2);
        brushesOff();
        stopBrushes_ = false;
    }
}

// Runs after runBrushes, so a wish noted here is carried out in the next pass.
void WasherUnit::trackPause() {
    PLOTTER& m = Plotter();
    const std::uint8_t pause = m.WasherLiftedOnStop;
    if (pause != lastPauseState_) {
        lastPauseState_ = pause;
        log("pause status changed (%d)", pause);
        if (pause) {
            stopBrushes_ = true;
        } else if (m.WasherUp) {
            WashActive = 1;
            startBrushes_ = true;
        }
        return;
    }
    const bool mediaBusy = m.MediaAxisUnit && m.MediaAxisUnit->IsBusy(0);
    // While paused, the brushes follow the media: they are started when it is busy under a raised
    // washer and stopped when it is not. If neither case applies, a disabled washer drops a stop
    // still pending.
    if (pause && mediaBusy && m.WasherUp) startBrushes_ = true;
    else if (pause && !mediaBusy) stopBrushes_ = true;
    else if (m.WasherEnabled == 0) stopBrushes_ = false;
}
