/*
 * Controls the unwinder, winder and feeder rolls of the media path, each by its own state machine
 * over a drive, a dancer sensor and a PID controller. A cycle of RollUnits_Task first merges the
 * jog requests, then checks the dancer limits and the media end, and finally runs the managers. In
 * manual mode they turn a roll while a key is held and learn its direction from the dancer's
 * movement; in automatic mode they bring the dancer to its setpoint and then follow the belt. The
 * learnt directions live in parameters, the rest in one RollTaskState. RollUnits_Prepare, and
 * RollUnits_PrepareFeeder for the feeder, scale the controllers and belong before the first cycle.
 */
#include "machine/units/roll_units.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "automation/manual_event.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/models/models_10_11_14.h"
#include "machine/plotter.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"

using namespace roll_units;
using models_10_11_14::Key;

namespace {

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define RLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

constexpr std::int32_t kKeep = qvfdrv::kKeep;

// Raises an error once while its condition lasts; the condition ending arms it for the next occurrence.
struct Occurrence {
    bool held = false;
    // Has to be called in every cycle, also with a false condition, or it is not armed again. The
    // conditions true, true, false, true return true, false, false, true.
    bool rises(bool condition) {
        const bool rise = condition && !held;
        held = condition;
        return rise;
    }
};

// One manager's working storage.
struct Manager {
    explicit Manager(const char* pidName) : pid(pidName) {}
    QVFphase phase;
    QVFpid pid;
    // period spaces the controller steps, inWindow times the stay near the setpoint, and search
    // limits the time an automatic start may take.
    IntervalTimer period, inWindow, search;
    // The dancer position when a jog began; the direction is learnt from the movement since then.
    double rememberedSensor = 0;
    // The dancer position below which a jog that takes up media is refused or stopped, worked out
    // when the key is pressed.
    int limit = 0;
    double window = 0;
    int dwellMs = 0;
    bool inside = false;
    // Diameter sampling: belt and roll positions at the last sample.
    std::int32_t beltAt = 0, rollAt = 0;
    // Starts as true, so no diameter sample is taken before the belt has run at least once.
    bool sampled = true;

    State state() const { return static_cast<State>(static_cast<int>(phase)); }
    void to(State s) { phase.Set(static_cast<int>(s)); }
};

struct RollTaskState {
    // Indexed by the value of Roll in of(), so the name tables must keep the same order.
    Manager managers[3] = {Manager(kPidNames[0]), Manager(kPidNames[1]), Manager(kPidNames[2])};
    bool started = false;
    // The dual unwinder: the drive in use and a switch waiting for the axes to stand still.
    int dualIndex = -1;
    bool switchPending = false;
    Occurrence jogUnwinder, jogWinder, jogFeeder, printUnwinder, printWinder, printFeederLow, printFeederHigh;

    Manager& of(Roll r) { return managers[static_cast<int>(r)]; }
};

std::unique_ptr<RollTaskState> g_state;

// Created on first use, so the accessors at the end of the code also work before the first cycle.
RollTaskState& state() {
    if (!g_state) g_state = std::make_unique<RollTaskState>();
    return *g_state;
}

int parm(const char* key) { return ParmInt(key); }
// An unknown key, for which Find gives the fallback parameter, is ignored. An unchanged value is
// not written again, which matters because some callers repeat the same value cycle after cycle.
void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    if (p != &ParmFallback && p->Value() != value) p->SetValue(value);
}
// Atomic operations on single bits leave the flags set by other code untouched.
void setFlag(std::uint32_t bit, bool on) {
    if (on) MachineStatusFlags.fetch_or(bit);
    else MachineStatusFlags.fetch_and(~bit);
}
bool flag(std::uint32_t bit) { return (MachineStatusFlags.load() & bit) != 0; }
int printerState() { return PrinterState(); }

void jog(QVFdrv* unit, int on, int direction, std::int32_t speed, std::int32_t acc, std::int32_t dec) {
    if (unit) unit->Jog(0, on, direction, speed, acc, dec);
}
// A jog ended with every value kept.
void jogOff(QVFdrv* unit) {
    if (unit) unit->Jog(0, 0, unit->axes[0].jogMode, kKeep, kKeep, kKeep);
}
// The drive held at speed 0 (powered, in speed mode).
void hold(QVFdrv* unit) {
    if (unit) unit->Jog(0, 1, unit->axes[0].jogMode, 0, kKeep, kKeep);
}
// Changes the speed of a jog that is already running. Automatic mode starts its jog in mode 1 at
// speed 0 and steers with this value, whose sign gives the direction.
void setJogSpeed(QVFdrv* unit, double speed) {
    if (unit) unit->axes[0].jog[0] = static_cast<std::int32_t>(speed);
}
bool jogging(QVFdrv* unit, int axis = 0) { return unit && unit->IsJogging(axis); }

// The belt as the managers read it.
struct Belt {
    QVFdrv* unit = nullptr;
    int axis = 0;
    // Without a belt unit this is false, so a roll then follows its dancer as if the belt were
    // still running.
    bool ended() const { return unit && unit->axes[axis].statusFlags[0]; }
    // The belt's speed as the controllers' feed-forward: only while it runs a request.
    double feedForward() const { return unit && unit->IsBusy(axis) ? unit->axes[axis].actualSpeed.load() : 0; }
    std::int32_t position() const { return unit ? unit->axes[axis].actualPosition.load() : 0; }
};

void signalOpMode() {
    if (ManualEvent* e = CTRL_CommandEvent(CMD_UW_SETOPMODE)) e->Set();
}

// Makes `drive` the unwinder slot's drive; the slot holds a reference of its own.
void selectUnwinder(PLOTTER& m, QVFdrv* drive) {
    // An empty slot choice or the drive already in use changes nothing, so the slot never takes a
    // second reference to the same drive.
    if (!drive || m.UnwinderUnit == drive) return;
    QVFdrv::AddRef(&m, drive);
    ReleaseRef(&m, &m.UnwinderUnit);
    m.UnwinderUnit = drive;
}

// Runs in the first cycle after a start or a rebuild, when the winder drive can be asked for its
// motor type. A type that is not listed keeps the gear ratio already set.
void firstRun(PLOTTER& m, RollTaskState& s, int option) {
    if (m.WinderUnit) {
        const char* type = nullptr;
        m.WinderUnit->Get("MotorType", &type, 0);
        const bool wide = ParmValue("Motion.Carriage.PrintingWidth") > models_10_11_14::kWideAbove;
        if (type && !std::strcmp(type, "BMI0703P16A")) {
            m.WinderRoll.GearRatio = 30;
        } else if (type && (!std::strcmp(type, "BMI1002P16A") || !std::strcmp(type, "BMI1002P32A"))) {
            m.WinderRoll.GearRatio = wide ? 45 : 30;
            m.WinderUnit->axes[0].maxCurrent = 4300;
        }
        // The motor makes 32768 counts per turn, so a gear ratio of 30 gives 983040 counts per
        // turn of the roll and a ratio of 45 gives 1474560.
        m.WinderRoll.CountsPerRevolution = static_cast<int>(32768 * m.WinderRoll.GearRatio);
        RLOG("Plotter.Winder.GearRatio=%d", static_cast<int>(m.WinderRoll.GearRatio));
    }
    if (option == 2) {
        // Selector 0 means index 1, the Unwinder500Unit; any other value means index 0, the
        // Unwinder1000Unit. dualUnwinder() uses the same mapping.
        s.dualIndex = m.DualUnwinderSelector == 0 ? 1 : 0;
        selectUnwinder(m, s.dualIndex == 0 ? m.Unwinder1000Unit : m.Unwinder500Unit);
        setParm("NVram.WinderRollDirection", 0);
        setParm("Status.FeederVacuum", 0);
    }
}

void dualUnwinder(PLOTTER& m, RollTaskState& s, const Belt& belt) {
    const int index = m.DualUnwinderSelector == 0 ? 1 : 0;
    QVFdrv* drives[2] = {m.Unwinder1000Unit, m.Unwinder500Unit};
    m.UnwinderRoll.Diameter = m.DualUnwinderDiameters[index];
    // A change of the selector takes effect in two stages. At once the machine goes to local mode,
    // the learnt direction is forgotten and automatic mode ends; the drive itself is exchanged
    // later, when nothing moves.
    if (index != s.dualIndex) {
        CTRL_EnterLocalMode(false);
        setParm("NVram.UnwinderRollDirection", 0);
        m.UnwinderRoll.AutoMode = 0;
        s.dualIndex = index;
        s.switchPending = true;
    }
    // Until the old unwinder and the belt stand still the slot keeps the old drive, so its manager
    // can still stop it. If the selector is turned back meanwhile, the drive already in the slot
    // is chosen and stays.
    if (s.switchPending && !jogging(m.UnwinderUnit) && !jogging(belt.unit, belt.axis) &&
        !(belt.unit && belt.unit->IsMoving(belt.axis))) {
        CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0);
        selectUnwinder(m, drives[index]);
        s.switchPending = false;
        RLOG("Dual unwinder switch to %d ", index);
    }
}

void mergeRequests(PLOTTER& m) {
    const auto& b = m.ButtonInputs;
    std::uint8_t uf = m.UnwinderRoll.JogForward | b[0][Key::UnwinderFwd] | b[1][Key::UnwinderFwd];
    std::uint8_t ur = m.UnwinderRoll.JogReverse | b[0][Key::UnwinderRev] | b[1][Key::UnwinderRev];
    // Opposite requests cancel each other instead of one of them winning.
    if (uf && ur) uf = ur = 0;
    m.UnwinderFwdRequest = uf ? 1 : 0;
    m.UnwinderRevRequest = ur ? 1 : 0;

    bool f = m.WinderRoll.JogForward | b[0][Key::WinderFwd] | b[1][Key::WinderFwd];
    bool r = m.WinderRoll.JogReverse | b[0][Key::WinderRev] | b[1][Key::WinderRev];
    bool ff = m.FrontWinderRoll.JogForward | b[2][Key::WinderFwd];
    bool fr = m.FrontWinderRoll.JogReverse | b[2][Key::WinderRev];
    auto none = [&] { f = r = ff = fr = false; };
    // More than one winder request at a time, or automatic mode on the winder or the unwinder,
    // drops all winder requests. The unwinder's own requests are not affected by this test.
    if (f + r + ff + fr > 1 || m.WinderRoll.AutoMode || m.UnwinderRoll.AutoMode) none();
    const bool known = parm("NVram.WinderRollDirection") != 0;
    const int active = parm("NVram.WinderActiveMotor");
    if (f || r) {
        // A winder whose direction is known turns only the motor it was learnt on.
        if (!known) {
            m.ActiveWinderUnit = m.WinderUnit;
            setParm("NVram.WinderActiveMotor", 1);
        } else if (active == 2) {
            none();
        }
    } else if (ff || fr) {
        if (!known) {
            m.ActiveWinderUnit = m.FrontWinderUnit;
            setParm("NVram.WinderActiveMotor", 2);
        } else if (active == 1) {
            none();
        }
    }
    m.WinderFwdRequest = f || ff;
    m.WinderRevRequest = r || fr;
}

struct Limits {
    double unwinderLow, unwinderHigh, winderLow, winderHigh;
};

// The limits are compared with the dancer's Sensor value. Built-in modules and type 1 rolls use
// the fixed range of 10 to 90, others their parameters; option 2 fixes the unwinder's limits only.
Limits limitsOf(int option) {
    Limits l{};
    if (option == 1 || option == 2 || parm("Motion.Unwinder.Type") == 1) {
        l.unwinderLow = 10;
        l.unwinderHigh = 90;
    } else {
        l.unwinderLow = ParmValue("Motion.Unwinder.RangeMin");
        l.unwinderHigh = ParmValue("Motion.Unwinder.RangeMax");
    }
    if (option == 1 || parm("Motion.Winder.Type") == 1) {
        l.winderLow = 10;
        l.winderHigh = 90;
    } else {
        l.winderLow = ParmValue("Motion.Winder.RangeMin");
        l.winderHigh = ParmValue("Motion.Winder.RangeMax");
    }
    return l;
}

void dancerLimits(PLOTTER& m, RollTaskState& s, const Belt& belt, const Limits& l, int option) {
    const double unwinder = m.UnwinderRoll.Sensor, winder = m.WinderRoll.Sensor, feeder = m.FeederRoll.Sensor;
    const bool unwinderKnown = parm("NVram.UnwinderRollDirection") != 0;
    const bool winderKnown = parm("NVram.WinderRollDirection") != 0;
    // Jogging and printing are handled apart: a jog is stopped at the limit, whereas during
    // printing only the error is raised here.
    const bool beltJog = jogging(belt.unit, belt.axis);
    const bool forward = beltJog && belt.unit->axes[belt.axis].jogMode == 1;
    // A dancer at its low limit during a belt jog stops the belt; the stop and the error come once per
    // occurrence, the jog is held off for as long as it lasts.
    auto stopBelt = [&](Occurrence& o, bool condition, const char* text, std::int32_t code, bool known) {
        // The false branch arms the occurrence again. With an unknown direction the belt is still
        // stopped, but no error is raised.
        if (!condition) return void(o.rises(false));
        jogOff(belt.unit);
        if (!o.rises(true)) return;
        RLOG("%s", text);
        PostPanelCommand(models_10_11_14::kPanelFeedStop, 0);
        if (known) FieldbusError(code, 1);
    };
    // Each direction of the belt watches the roll it draws media from: the unwinder when moving
    // forward, the winder when moving back. The feeder is checked both ways.
    stopBelt(s.jogUnwinder, beltJog && forward && unwinder <= l.unwinderLow, "Unwinder limit reached!", 66,
             unwinderKnown);
    stopBelt(s.jogWinder, beltJog && !forward && winder <= l.winderLow, "Winder limit reached!", 67, winderKnown);
    stopBelt(s.jogFeeder, beltJog && option == 1 && feeder <= kFeederLow, "Feeder limit reached!", 69, true);

    const bool printing = !beltJog && PrintingON;
    // The whole condition is passed in, including printing itself, so the end of a print arms the
    // error again even if the dancer is still at its limit.
    if (s.printUnwinder.rises(printing && unwinderKnown && unwinder <= l.unwinderLow)) FieldbusError(66, 1);
    if (s.printWinder.rises(printing && winderKnown && winder <= l.winderLow)) FieldbusError(67, 1);
    if (s.printFeederLow.rises(printing && option == 1 && feeder <= kFeederLow)) FieldbusError(69, 1);
    if (s.printFeederHigh.rises(printing && option == 1 && winderKnown && feeder >= kFeederHigh))
        FieldbusError(69, 3);
}

void mediaEnd(PLOTTER& m, const Limits& l) {
    const double nearEnd = ParmValue("Settings.Unwinder.NearEndDiameter");
    const double diameter = m.UnwinderRoll.Diameter;
    // A limit of 0 switches the warning off, and a diameter of 0 means unknown and gives none. The
    // pause is posted only as the flag rises, so a roll that stays small asks for it once.
    if (nearEnd != 0 && diameter != 0 && diameter <= nearEnd) {
        if (!flag(status_flag::UnwinderNearEnd)) {
            setFlag(status_flag::UnwinderNearEnd, true);
            if (JobState.load() == 5) PostPanelCommand(models_10_11_14::kPanelPauseAndPark, 0);
        }
    } else {
        setFlag(status_flag::UnwinderNearEnd, false);
    }
    // A dancer above its upper limit means the media has run out. The job is aborted only in
    // remote mode with a job active, but direction and diameter are forgotten in either case.
    // Since the test needs a known direction, forgetting it also keeps the block from running
    // again next cycle.
    if (parm("NVram.UnwinderRollDirection") != 0 && static_cast<double>(m.UnwinderRoll.Sensor) > l.unwinderHigh) {
        if (JobState.load() != 0 && CTRL_IsRemoteMode()) {
            RLOG("EnterLocalMode due to media end");
            m.WinderRoll.AutoMode = m.UnwinderRoll.AutoMode = m.FeederRoll.AutoMode = 0;
            setFlag(status_flag::MediaEnd, true);
            CTRL_EnterLocalMode(false);
            AbortJobInProgress();
        }
        // The next jog learns the new roll's direction and diameter.
        setParm("NVram.UnwinderRollDirection", 0);
        m.UnwinderRoll.Diameter.Set(0);
    }
    // The winder forgets its roll in the same way, but this neither stops the job nor sets the
    // media-end flag.
    if (parm("NVram.WinderRollDirection") != 0 && static_cast<double>(m.WinderRoll.Sensor) > l.winderHigh) {
        setParm("NVram.WinderRollDirection", 0);
        m.WinderRoll.Diameter.Set(0);
    }
}

// The direction a jog shows: the dancer moved by more than the step since the jog began (0: not yet).
int learntDirection(int request, double before, double now, double step) {
    if (before - now < -step) return request;
    if (before - now > step) return -request;
    return 0;
}

// The dancer position below which a take-up jog is refused.
int jogLimit(double setpoint, bool fixed, const char* minKey, const char* maxKey) {
    if (fixed) return static_cast<int>(setpoint);
    const double low = ParmValue(minKey), high = ParmValue(maxKey);
    return static_cast<int>(low + setpoint * (high - low) / 100);
}

// One controller step in AUTO. While printing the roll stands still with the belt and, once per stop, takes
// a diameter sample; otherwise it follows its dancer and the belt's speed.
template <class Sample>
void follow(Manager& g, QVFdrv* unit, double percent, int dir, const Belt& belt, bool printingBranch,
            Sample sample) {
    if (printingBranch) {
        if (belt.ended()) {
            setJogSpeed(unit, 0);
            // The sample also waits for the roll drive's own status flag, so that both positions
            // belong to a finished movement.
            if (unit->axes[0].statusFlags[1] && !g.sampled) {
                const double resolution = ParmValue("Motion.Belt.EncoderResolution");
                // Encoder counts become millimetres through the counts per inch: 6000 counts at a
                // resolution of 600 are 254 mm. A resolution of 0 gives no travel instead of a
                // division by zero.
                const double travel = resolution != 0 ? (belt.position() - g.beltAt) * 25.4 / resolution : 0;
                sample(travel, std::abs(unit->axes[0].actualPosition - g.rollAt));
                g.beltAt = belt.position();
                g.rollAt = unit->axes[0].actualPosition;
                g.sampled = true;
            }
        } else {
            setJogSpeed(unit, g.pid.Update(percent, belt.feedForward()) * dir);
            // The belt is running again, so its next stop may take a new sample.
            g.sampled = false;
        }
        return;
    }
    // Outside the printing branch the reference positions move along, so the first sample of a
    // print covers only the movement made since printing began.
    g.beltAt = belt.position();
    g.rollAt = unit->axes[0].actualPosition;
    g.sampled = true;
    setJogSpeed(unit, g.pid.Update(percent, belt.feedForward()) * dir);
}

// The feed-forward of a roll-module roll: motor speed per belt motor speed for a roll of diameter d.
double moduleFeedForward(const PLOTTER& m, const RollRecord& roll, double gain, double d) {
    return gain * (m.BeltMotorMaxSpeed / roll.MaxSpeed) * (roll.GearRatio * m.BeltRollerDiameter) /
           (m.BeltGearRatio * d);
}
// The proportional gain of a roll-module roll, from the winder's at the empty core (74 mm) to the unwinder's
// at a full 1000 mm roll.
double moduleKp(double d) {
    const double kpW = ParmValue("Motion.WinderBigRoll.Kp"), kpU = ParmValue("Motion.UnwinderBigRoll.Kp");
    return kpW + (kpU - kpW) * (d - 74) / 926;
}

struct JogProfile {
    std::int32_t speed, deceleration;
};

// The unwinder's key jog: slow on a small roll; from a set diameter on, the motor speed of 100 mm/s of media,
// stopping more gently on a fuller roll.
JogProfile unwinderKeyJog(const RollRecord& roll) {
    const double d = roll.Diameter;
    JogProfile key{kSlowJogSpeed, models_10_11_14::kRollJogDeceleration};
    if (d >= kSlowJogDiameter) {
        // For a 500 mm roll and a gear ratio of 30 this is 100 / 1570 * 60 * 30, cut to 114 motor
        // turns per minute.
        key.speed = static_cast<std::int32_t>(100 / (d * 3.14) * 60 * roll.GearRatio);
        // The deceleration falls with the square of the remaining room: 500 mm gives 892, while
        // 1000 mm would give 24 and is raised to the floor of 200.
        const double emptier = (1100 - d) / 1100;
        key.deceleration = std::max<std::int32_t>(200, static_cast<std::int32_t>(emptier * emptier * 3000));
    }
    return key;
}

// The gains of automatic mode once the dancer is in its window, by unwinder kind.
void setUnwinderGains(QVFpid& pid, int option) {
    if (option == 1 || option == 2) {
        pid.Kp = ParmValue("Motion.UnwinderBigRoll.Kp");
        pid.Ki = ParmValue("Motion.UnwinderBigRoll.Ki");
    } else if (parm("Motion.Unwinder.Type") == 1) {
        pid.Kp = ParmValue("Motion.UnwinderWide.Kp");
        pid.Ki = ParmValue("Motion.UnwinderWide.Ki");
    } else {
        pid.Kp = ParmValue("Motion.Unwinder.Kp3");
        pid.Ki = ParmValue("Motion.Unwinder.Ki3");
    }
}

void setWinderGains(QVFpid& pid, int option) {
    if (option == 1) {
        pid.Kp = ParmValue("Motion.WinderBigRoll.Kp");
        pid.Ki = ParmValue("Motion.WinderBigRoll.Ki");
    } else if (parm("Motion.Winder.Type") == 1) {
        pid.Kp = ParmValue("Motion.WinderWide.Kp");
        pid.Ki = ParmValue("Motion.WinderWide.Ki");
    } else {
        pid.Kp = ParmValue("Motion.Winder.Kp");
        pid.Ki = ParmValue("Motion.Winder.Ki");
    }
}

// The feed-forward (and on a roll module the gain) for the roll's diameter. An unknown diameter (0) leaves the
// configured gain, on a roll-module roll as on a standard one.
void setUnwinderFeedForward(const PLOTTER& m, const RollRecord& roll, QVFpid& pid, bool module) {
    const double d = roll.Diameter;
    if (module && d != 0 && roll.MaxSpeed != 0) {
        pid.Kff = moduleFeedForward(m, roll, ParmValue("Motion.UnwinderBigRoll.Kff"), d);
        // The clamp to 0 is needed because the line of moduleKp() can go below zero, and a
        // negative base raised to 1.5 is not a number.
        pid.Kp = std::pow(std::max(0.0, moduleKp(d)), 1.5);
    } else if (!module && d != 0) {
        pid.Kff = roll.FeedForwardGain;
    } else {
        pid.Kff = parm("Motion.Unwinder.Type") == 1 ? ParmValue("Motion.UnwinderWide.Kff")
                                                      : ParmValue("Motion.Unwinder.Kff3");
    }
}

void setWinderFeedForward(const PLOTTER& m, const RollRecord& roll, QVFpid& pid) {
    const double d = roll.Diameter;
    if (m.WinderKind == 1 && d != 0 && roll.MaxSpeed != 0) {
        // The sign is turned here for a roll module only; the other two branches use the stored
        // gain with the sign it has.
        pid.Kff = -moduleFeedForward(m, roll, ParmValue("Motion.WinderBigRoll.Kff"), d);
        pid.Kp = moduleKp(d);
    } else if (m.WinderKind != 1 && d != 0) {
        pid.Kff = roll.FeedForwardGain;
    } else {
        pid.Kff = parm("Motion.Winder.Type") == 1 ? ParmValue("Motion.WinderWide.Kff")
                                                    : ParmValue("Motion.Winder.Kff");
    }
}

// Works on one state per call. A key jog goes from IDLE through RUN, WAIT_RELEASE and WAIT_END
// back to IDLE; automatic mode goes through ENTER_AUTO and WAIT_AUTO to AUTO and returns to IDLE
// when AutoMode becomes 0.
void unwinderManager(PLOTTER& m, Manager& g, const Belt& belt, int option) {
    QVFdrv* u = m.UnwinderUnit;
    if (!u) return;
    RollRecord& roll = m.UnwinderRoll;
    const double s = roll.Sensor, p = roll.Sensor.Percent();
    int dir = parm("NVram.UnwinderRollDirection");
    const int fwd = m.UnwinderFwdRequest, rev = m.UnwinderRevRequest;
    QVFpid& pid = g.pid;
    switch (g.state()) {
    case State::IDLE:
        if (roll.AutoMode) return g.to(State::ENTER_AUTO);
        if ((fwd || rev) && printerState() != models_10_11_14::kHaltStatus) {
            u->axes[0].jogMode = fwd ? 1 : 0;
            g.limit = jogLimit(pid.Setpoint(), option == 1 || option == 2 || parm("Motion.Unwinder.Type") == 1,
                               "Motion.Unwinder.RangeMin", "Motion.Unwinder.RangeMax");
            // Paying out, or any jog while the direction is unknown, is let through. Taking up
            // needs the dancer at or above the limit: with direction 1 a reverse key gives -1 and
            // depends on the sensor.
            if ((fwd - rev) * dir >= 0 || s >= g.limit) return g.to(State::RUN);
            if (parm("Motion.Winder.Standstill")) hold(m.ActiveWinderUnit);
            else jogOff(u);
            return;
        }
        // The emergency stop is tested first because hold() would switch the drive's jog on again
        // at speed 0.
        if (m.EmergencyStop) jogOff(u);
        else if (parm("Motion.Unwinder.Standstill")) hold(u);
        return;
    case State::RUN: {
        // Must be stored before the roll moves, as WAIT_RELEASE compares the dancer with this
        // position.
        g.rememberedSensor = s;
        if (!fwd && !rev) {
            jogOff(u);
            return g.to(State::IDLE);
        }
        const JogProfile key = unwinderKeyJog(roll);
        jog(u, 1, u->axes[0].jogMode, key.speed, models_10_11_14::kRollJogAcceleration, key.deceleration);
        return g.to(State::WAIT_RELEASE);
    }
    case State::WAIT_RELEASE: {
        const int request = fwd - rev;
        if (dir == 0) {
            // The learnt value goes into the local dir as well as the parameter, so the take-up
            // limit below already applies in this cycle.
            if (int learnt = learntDirection(request, g.rememberedSensor, s, kUnwinderLearnStep)) {
                dir = learnt;
                setParm("NVram.UnwinderRollDirection", dir);
            }
        }
        if (!fwd && !rev) {
            jogOff(u);
            return g.to(State::WAIT_END);
        }
        // A take-up jog ends at the limit even with the key still held.
        if (request * dir < 0 && s < g.limit) {
            jogOff(u);
            g.to(State::WAIT_END);
        }
        return;
    }
    case State::WAIT_END:
        // The next jog has to wait until the drive has finished stopping.
        if (!u->IsBusy(0)) {
            g.to(State::IDLE);
            RLOG("UnwinderRollDirection=%d", dir);
        }
        return;
    case State::ENTER_AUTO: {
        // The search uses a small integral gain and no proportional part, so the dancer is
        // approached slowly.
        pid.Kp = 0;
        pid.Ki = 0.005;
        pid.Reset();
        pid.Enable(true);
        const bool printing = PrintingON;
        // While printing, the dancer must stay within 2 % of the setpoint for a second; otherwise
        // 10 % is close enough and practically no waiting is asked for.
        g.window = printing ? 2 : 10;
        g.dwellMs = printing ? 1000 : 1;
        g.inside = false;
        g.inWindow.Start(false);
        g.search.Start(false);
        g.period.Start(false);
        jog(u, 1, 1, 0, 65000, 65000);
        return g.to(State::WAIT_AUTO);
    }
    case State::WAIT_AUTO:
        if (g.period.Expired(kWaitAutoPeriodMs)) setJogSpeed(u, pid.Update(p, 0) * dir);
        // An unknown direction counts as inside the window. The speed is multiplied by 0 in that
        // case, so the dancer could never be brought there.
        if (std::fabs(p - pid.Setpoint()) < g.window || dir == 0) {
            if (!g.inside) {
                g.inside = true;
                pid.Reset();
                setUnwinderGains(pid, option);
            }
            // inWindow is restarted by each cycle outside the window, so the dwell time has to
            // pass without a break.
            if (g.inWindow.Expired(g.dwellMs)) {
                m.UnwinderSettled = true;
                pid.Reset();
                g.to(State::AUTO);
            }
            return;
        }
        if (g.inside) RLOG("Unwinder OUT OF THE WINDOW (delta=%d)", static_cast<int>(g.window));
        g.inside = false;
        g.inWindow.Start(false);
        if (roll.AutoMode == 0) {
            // Switched off while searching: no time-out to report.
            m.UnwinderSettled = true;
            jog(u, 0, 0, kSlowJogSpeed, models_10_11_14::kRollJogAcceleration, models_10_11_14::kRollJogDeceleration);
            return g.to(State::IDLE);
        }
        // On a time-out the roll still reports itself settled, as the mode change signalled by
        // RollUnits_Task waits for all three rolls.
        if (g.search.Expired(kSearchLimitMs)) {
            m.UnwinderSettled = true;
            roll.AutoMode = 0;
            jog(u, 0, 0, kSlowJogSpeed, models_10_11_14::kRollJogAcceleration, models_10_11_14::kRollJogDeceleration);
            FieldbusError(66, 2);
            PostPanelCommand(models_10_11_14::kPanelFeedStop, 0);
            g.to(State::IDLE);
        }
        return;
    case State::AUTO: {
        if (roll.AutoMode == 0) {
            jog(u, 0, 0, kSlowJogSpeed, models_10_11_14::kRollJogAcceleration, models_10_11_14::kRollJogDeceleration);
            m.UnwinderSettled = true;
            return g.to(State::IDLE);
        }
        // The value 2 asks for a fresh search: it is set back to 1 and the window must be reached
        // again before following resumes.
        if (roll.AutoMode == 2) {
            roll.AutoMode = 1;
            return g.to(State::ENTER_AUTO);
        }
        // The direction can be lost in automatic mode, for instance at the media end. The roll is
        // then held at speed 0 until it is known again.
        if (dir == 0) return setJogSpeed(u, 0);
        if (!g.period.Expired(kAutoPeriodMs)) return;
        const bool module = m.UnwinderKind == 1 || m.UnwinderKind == 2;
        setUnwinderFeedForward(m, roll, pid, module);
        // A roll module follows its dancer through the stops of a print as well. Only the standard
        // unwinder stands still with the belt and takes samples, and it passes 0 for the winder's
        // movement.
        follow(g, u, p, dir, belt, PrintingON && !module, [&](double travel, std::int32_t delta) {
            m.UpdateRollDiameters(travel, delta, 0);
        });
        return;
    }
    case State::SEARCH_T0:
    case State::WAIT_END_2: return g.to(State::IDLE);
    }
}

// Follows the same pattern as unwinderManager(), but on the active winder motor, with its own
// setpoint and with one more state after a jog.
void winderManager(PLOTTER& m, Manager& g, const Belt& belt, int option) {
    QVFdrv* w = m.ActiveWinderUnit;
    if (!w) return;
    RollRecord& roll = m.WinderRoll;
    const double s = roll.Sensor, p = roll.Sensor.Percent();
    int dir = parm("NVram.WinderRollDirection");
    const int fwd = m.WinderFwdRequest, rev = m.WinderRevRequest;
    QVFpid& pid = g.pid;
    // A standard winder holds the media at the tension of the current media preset.
    auto setSetpoint = [&] {
        const bool tension = parm("Motion.Winder.Type") == 0 && option != 1;
        // More tension means a lower dancer: a tension of 0 gives a setpoint of 100, 20 gives 81
        // and 100 gives 5. Other winders use the middle, 50.
        pid.SetSetpoint(tension ? 100 - CurrentMediaRecord.Tension() * 95 / 100 : 50);
    };
    constexpr std::int32_t kAcc = models_10_11_14::kWinderJogAcceleration,
                           kDec = models_10_11_14::kRollJogDeceleration;
    switch (g.state()) {
    case State::IDLE:
        if (roll.AutoMode) return g.to(State::ENTER_AUTO);
        if ((fwd || rev) && printerState() != models_10_11_14::kHaltStatus) {
            // Has to come before jogLimit(), which derives the limit from the setpoint.
            setSetpoint();
            w->axes[0].jogMode = fwd ? 1 : 0;
            w->axes[0].jog[0] = kSlowJogSpeed;
            g.limit = jogLimit(pid.Setpoint(), option == 1 || parm("Motion.Winder.Type") == 1,
                               "Motion.Winder.RangeMin", "Motion.Winder.RangeMax");
            if ((fwd - rev) * dir >= 0 || s >= g.limit) return g.to(State::RUN);
            if (parm("Motion.Winder.Standstill")) hold(w);
            else jogOff(m.UnwinderUnit);
            return;
        }
        if (m.EmergencyStop) jogOff(w);
        else if (parm("Motion.Winder.Standstill")) hold(w);
        return;
    case State::RUN:
        g.rememberedSensor = s;
        if (!fwd && !rev) {
            jogOff(w);
            return g.to(State::IDLE);
        }
        jog(w, 1, w->axes[0].jogMode, kSlowJogSpeed, kAcc, kDec);
        return g.to(State::WAIT_RELEASE);
    case State::WAIT_RELEASE: {
        const int request = fwd - rev;
        if (dir == 0) {
            if (int learnt = learntDirection(request, g.rememberedSensor, s, kWinderLearnStep)) {
                dir = learnt;
                setParm("NVram.WinderRollDirection", dir);
            }
        }
        if (!fwd && !rev) {
            jogOff(w);
            return g.to(State::WAIT_END);
        }
        // The key may still be held when the limit stops the jog, which is the case WAIT_END_2 is
        // there for.
        if (request * dir < 0 && s < g.limit) {
            jogOff(w);
            g.to(State::WAIT_END);
            RLOG("Stop for limit reached, winder.direction=%d", request * dir);
        }
        return;
    }
    case State::WAIT_END:
        if (!w->IsBusy(0)) {
            g.to(State::WAIT_END_2);
            RLOG("WinderRollDirection=%d", dir);
        }
        return;
    case State::WAIT_END_2:
        // Returns to IDLE only once the keys are released, so a held key cannot start the jog
        // again right after the limit stopped it.
        if (!fwd && !rev) g.to(State::IDLE);
        return;
    case State::ENTER_AUTO:
        setSetpoint();
        pid.Kp = 0.2;
        pid.Ki = 0.001;
        pid.Reset();
        pid.Enable(true);
        // No dwell time is asked for here: the first cycle inside the window, 10 % on a built-in
        // module and 2 % otherwise, ends the search.
        g.window = option == 1 ? 10 : 2;
        g.inWindow.Start(false);
        g.search.Start(false);
        g.period.Start(false);
        jog(w, 1, 1, 0, 40000, 40000);
        return g.to(State::WAIT_AUTO);
    case State::WAIT_AUTO:
        if (g.period.Expired(kWaitAutoPeriodMs)) setJogSpeed(w, pid.Update(p, 0) * dir);
        if (std::fabs(p - pid.Setpoint()) < g.window || dir == 0) {
            m.WinderSettled = true;
            pid.Reset();
            setWinderGains(pid, option);
            return g.to(State::AUTO);
        }
        g.inWindow.Start(false);
        if (g.search.Expired(kSearchLimitMs)) {
            m.WinderSettled = true;
            roll.AutoMode = 0;
            // A failed winder start also switches the feeder vacuum setting off, before the error
            // is raised and the feed stop is posted.
            setParm("Status.FeederVacuum", 0);
            FieldbusError(67, 2);
            jog(w, 0, 0, kSlowJogSpeed, kAcc, kDec);
            PostPanelCommand(models_10_11_14::kPanelFeedStop, 0);
            g.to(State::IDLE);
        }
        return;
    case State::AUTO: {
        if (roll.AutoMode == 0) {
            jog(w, 0, 0, kSlowJogSpeed, kAcc, kDec);
            m.WinderSettled = true;
            return g.to(State::IDLE);
        }
        if (roll.AutoMode == 2) {
            roll.AutoMode = 1;
            return g.to(State::ENTER_AUTO);
        }
        if (dir == 0) return setJogSpeed(w, 0);
        if (!g.period.Expired(kAutoPeriodMs)) return;
        setWinderFeedForward(m, roll, pid);
        // Samples are taken only while printing without the built-in module, and the movement is
        // passed as the winder's with 0 for the unwinder.
        follow(g, w, p, dir, belt, PrintingON && option != 1, [&](double travel, std::int32_t delta) {
            m.UpdateRollDiameters(travel, 0, delta);
        });
        return;
    }
    case State::SEARCH_T0: return g.to(State::IDLE);
    }
}

// Has no key jog, only the automatic path. It also works without a learnt direction: the
// controller output is used with its own sign.
void feederManager(PLOTTER& m, Manager& g, const Belt& belt) {
    QVFdrv* f = m.FeederUnit;
    if (!f) return;
    RollRecord& roll = m.FeederRoll;
    const double p = roll.Sensor.Percent();
    QVFpid& pid = g.pid;
    constexpr std::int32_t kAcc = models_10_11_14::kWinderJogAcceleration,
                           kDec = models_10_11_14::kRollJogDeceleration;
    switch (g.state()) {
    case State::IDLE:
        if (roll.AutoMode) g.to(State::ENTER_AUTO);
        return;
    case State::ENTER_AUTO:
        pid.Ki = ParmValue("Motion.Feeder.Ki");
        pid.Kp = ParmValue("Motion.Feeder.Kp");
        pid.Kff = -1.0;
        pid.Reset();
        pid.Enable(true);
        g.window = 2;
        g.inWindow.Start(false);
        g.search.Start(false);
        g.period.Start(false);
        jog(f, 1, 1, 0, 40000, 40000);
        return g.to(State::WAIT_AUTO);
    case State::WAIT_AUTO:
        if (g.period.Expired(kWaitAutoPeriodMs)) setJogSpeed(f, pid.Update(p, 0));
        // If the winder's direction is unknown the search is skipped and the feeder counts as
        // settled at once.
        if (std::fabs(p - pid.Setpoint()) < g.window || parm("NVram.WinderRollDirection") == 0) {
            m.FeederSettled = true;
            pid.Reset();
            return g.to(State::AUTO);
        }
        g.inWindow.Start(false);
        if (g.search.Expired(kSearchLimitMs)) {
            m.FeederSettled = true;
            roll.AutoMode = 0;
            jog(f, 0, 0, kSlowJogSpeed, kAcc, kDec);
            FieldbusError(69, 2, 1);
            PostPanelCommand(models_10_11_14::kPanelFeedStop, 0);
            g.to(State::IDLE);
        }
        return;
    case State::AUTO:
        if (!roll.AutoMode) {
            jog(f, 0, 0, kSlowJogSpeed, kAcc, kDec);
            m.FeederSettled = true;
            return g.to(State::IDLE);
        }
        if (!g.period.Expired(kAutoPeriodMs)) return;
        pid.Kff = -1.0;
        // The feeder stands still with the belt between the steps of a print, but takes no
        // diameter sample.
        if (PrintingON && belt.ended()) setJogSpeed(f, 0);
        else setJogSpeed(f, pid.Update(p, belt.feedForward()));
        return;
    default: return g.to(State::IDLE);
    }
}

}  // namespace

// The order of the steps matters: requests are merged before the managers read them, limits are
// checked while the directions are still known, and the ready flags are set after mediaEnd(),
// which may have cleared a direction.
void RollUnits_Task(void*) {
    PLOTTER& m = Plotter();
    RollTaskState& s = state();
    const int option = parm("Options.BuiltinWinderUnwinder");
    const Belt belt{m.MediaAxisUnit, m.MediaAxisIndex};
    if (!s.started) {
        s.started = true;
        firstRun(m, s, option);
    }
    if (option == 2) dualUnwinder(m, s, belt);
    mergeRequests(m);
    // Any jog of the belt or a roll is taken as the operator's answer to the media end and clears
    // its flag.
    if (jogging(belt.unit, belt.axis) || m.WinderFwdRequest || m.WinderRevRequest || m.UnwinderFwdRequest ||
        m.UnwinderRevRequest)
        setFlag(status_flag::MediaEnd, false);
    // Written in every cycle, so on such a machine it also replaces the current that firstRun()
    // sets for the winder.
    if (option != 1 && option != 2 && !m.IoModule)
        for (QVFdrv* u : {m.WinderUnit, m.FrontWinderUnit, m.UnwinderUnit})
            if (u) u->axes[0].maxCurrent = 1000;
    const Limits limits = limitsOf(option);
    dancerLimits(m, s, belt, limits, option);
    mediaEnd(m, limits);

    setFlag(status_flag::UnwinderNotReady, parm("NVram.UnwinderRollDirection") == 0);
    setFlag(status_flag::WinderNotReady, m.WinderUnit && parm("NVram.WinderRollDirection") == 0);
    const double winderDiameter = m.WinderRoll.Diameter;
    // Between the two thresholds the flag keeps its state. With a maximum of 300 and a hysteresis
    // of 10 it is set above 300 and cleared below 290.
    if (winderDiameter > m.WinderRoll.MaxDiameter) setFlag(status_flag::WinderMaxDiameter, true);
    else if (winderDiameter < m.WinderRoll.MaxDiameter - kWinderDiameterHysteresis)
        setFlag(status_flag::WinderMaxDiameter, false);

    if (parm("Devices.Enable.Unwinder")) unwinderManager(m, s.of(Roll::Unwinder), belt, option);
    if (parm("Devices.Enable.Winder")) winderManager(m, s.of(Roll::Winder), belt, option);
    if (parm("Devices.Enable.Feeder")) feederManager(m, s.of(Roll::Feeder), belt);
    // A missing drive has no manager to report for it and counts as settled, or the signal below
    // would never come.
    if (!m.WinderUnit) m.WinderSettled = true;
    if (!m.UnwinderUnit) m.UnwinderSettled = true;
    if (option != 1 || !m.FeederUnit) m.FeederSettled = true;
    // The event is set when all three rolls have settled, and the flags are cleared together so
    // that the next mode change starts a new round.
    if (m.WinderSettled && m.UnwinderSettled && m.FeederSettled) {
        signalOpMode();
        m.WinderSettled = m.UnwinderSettled = m.FeederSettled = false;
    }
}

void RollUnits_Prepare(PLOTTER& m, int option) {
    // A rebuilt machine has new drives: the first cycle reads the winder's motor and the selector again.
    state().started = false;
    state().switchPending = false;
    RollPhase(Roll::Winder).SetNames(kPhaseNames[1], kStateNames);
    RollPhase(Roll::Unwinder).SetNames(kPhaseNames[0], kStateNames);
    m.WinderSettled = false;
    m.UnwinderSettled = false;
    const double range = ParmValue("Motion.Belt.MaxSpeedRange");
    for (Roll r : {Roll::Winder, Roll::Unwinder}) {
        QVFpid& pid = RollPid(r);
        // Belt speed and motor speed are both scaled so that full speed is 100, which puts the
        // feed-forward, the dancer's percentage and the output on a common scale. The output may
        // reach 100 either way.
        pid.SetFeedForwardScale(0, 0, range, 100.0);
        pid.SetOutputScale(0, 0, models_10_11_14::kRollMaxJogSpeed, 100.0);
        pid.SetOutputLimits(-100, 100);
    }
    // The winder gets no setpoint here because its manager sets it from the media's tension before
    // each use.
    RollPid(Roll::Unwinder).SetSetpoint(option == 1 || option == 2 ? 70 : 50);
}

void RollUnits_PrepareFeeder(PLOTTER& m) {
    RollPhase(Roll::Feeder).SetNames(kPhaseNames[2], kStateNames);
    m.FeederSettled = false;
    const double range = ParmValue("Motion.Belt.MaxSpeedRange");
    QVFpid& pid = RollPid(Roll::Feeder);
    pid.SetSetpoint(50);
    pid.SetFeedForwardScale(0, 0, range, 100.0);
    // The feeder's full output is the motor speed that matches the belt's full speed through the
    // two gears: a range of 3000 with gear ratios of 20 and 10 gives 6000.
    pid.SetOutputScale(0, 0, range * m.FeederRoll.GearRatio / m.BeltGearRatio, 100.0);
    pid.SetOutputLimits(-100, 100);
}

// The reference points into the shared state and is no longer valid after ResetRollUnits().
QVFpid& RollPid(Roll roll) { return state().of(roll).pid; }
QVFphase& RollPhase(Roll roll) { return state().of(roll).phase; }
State RollState(Roll roll) { return state().of(roll).state(); }

// The next access creates a fresh state, in which the names and scales have to be set again by the
// prepare functions.
void ResetRollUnits() { g_state.reset(); }
