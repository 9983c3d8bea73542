/*
 * Runs up to two motor-driven rolls from the position of a dancer, each with its own Side of state
 * held in g_units. A manager cycle takes one snapshot of keys, dancer and direction, passes it
 * through the safety, key, upper-limit and media-end steps, and only then through the state
 * machine, so an earlier step can change what the machine sees. While a job prints, the print
 * phases compute the speed on the print engine's thread, and the manager only stops and restarts
 * the roll with the last speed they stored. Speeds are worked out as a percentage of the belt's
 * top speed, turned into media mm/s and then, through gear ratio and measured diameter, into motor
 * rpm. addUnit has to create and bind the drive before the manager can do anything, since a Side
 * without a drive is skipped.
 */
#include "machine/units/ext_roll.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "automation/fieldbus.h"
#include "automation/modbus/schneider_plc.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "drivers/lxm32.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"

using ext_roll::Manager;
using ext_roll::Unit;

namespace {

constexpr std::int32_t kKeep = qvfdrv::kKeep;
// Each limit has a separate release value, so a dancer trembling at the limit does not repeat the
// stop. The upper latch set at 90 still holds at 87 and clears at 84; the lower one, set below 5,
// clears only above 7.
constexpr double kUpperLimit = 90, kUpperRelease = 85, kMediaEnd = 5, kLowerRelease = 7;
// kLearnStep is how far the dancer must move under a key before a winding direction is believed;
// kWindow is how near the setpoint the search must come.
constexpr double kLearnStep = 3, kWindow = 3;
// Distances from the setpoint, not absolute readings: a winder at setpoint 65 stops above 75, an
// unwinder at 30 stops below 25.
constexpr double kWinderStopAbove = 10, kUnwinderStopBelow = 5;
constexpr std::int32_t kMediaMoving = 2, kLinkMoving = 10;
constexpr double kMaxDiameterHysteresis = 50;
constexpr std::uint8_t kReady = 1u << 5, kFault = 1u << 6, kConnected = 1u << 7;
// The phase stores the Manager value as a plain int, so these names must stay in the order of the
// enumerators.
constexpr const char* kManagerNames = "IDLE,RUN,SEARCH T0,WAIT RELEASE,WAIT END,WAIT END 2,ENTER AUTO,WAIT AUTO,AUTO,WAIT_TORQUE";

// The source is registered once, on the first log line, and the number is reused after that.
std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define XLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// What differs between the two units.
struct Kind {
    Unit unit;
    const char* typeKey;
    const char* directionKey;
    // In the order kp, ki, kff, which print phase 1 relies on when it reads them by index.
    const char* pidKeys[3];
    // Names the time in ms that a released roll stays held in torque before its drive is switched
    // off.
    const char* torqueKey;
    // Index of the unit in both ExternalUnits and ExternalUnitTexts.
    int entry;
    std::int32_t errorCode;
    const char* managerPhase;
    const char* pidNames[2];
    std::int32_t setpoint;
    // The gateway and the Modbus link.
    int gateway;
    const char* missingText;
    const char* driveName;
    int driveUnit;
    const char* address;
    const char* linkName;
    int linkNumber;
    const char* linkAddress;
    const char* emergencyTexts[2];
    const char* mediaFeedName;
};

constexpr Kind kUnwinderKind{Unit::Unwinder,
                             "Options.ExternalUnwinderType",
                             "NVram.ExtUnwinderRollDirection",
                             {"Motion.ExtUnwinder.pid_kp", "Motion.ExtUnwinder.pid_ki", "Motion.ExtUnwinder.pid_kff"},
                             "Motion.ExtUnwinder.TorqueTimeout",
                             ext_roll::kUnwinderEntry,
                             66,
                             "QV Ex Unwinder mgr",
                             {"ExtUnwinder Jog", "ExtUnwinder Print"},
                             ext_roll::kUnwinderSetpoint,
                             4,
                             "External unwinder not found",
                             "ExtUnwinder",
                             1,
                             "pelor_vzb:4->can0:1",
                             "QV-Link::Unwinder",
                             54,
                             "modbus:54",
                             {"<Unwinder right emergency button>", "<Unwinder left emergency button>"},
                             "Media feed"};

constexpr Kind kWinderKind{Unit::Winder,
                           "Options.ExternalWinderType",
                           "NVram.ExtWinderRollDirection",
                           {"Motion.ExtWinder.pid_kp", "Motion.ExtWinder.pid_ki", "Motion.ExtWinder.pid_kff"},
                           "Motion.ExtWinder.TorqueTimeout",
                           ext_roll::kWinderEntry,
                           67,
                           "QV Ex Winder mgr",
                           {"ExtWinder Jog", "ExtWinder Print"},
                           ext_roll::kWinderSetpoint,
                           5,
                           "External winder not found",
                           "ExtWinder",
                           15,
                           "pelor_vzb:5->can0:1",
                           "QV-Link::Winder",
                           55,
                           "modbus:55",
                           {"<Winder left emergency button>", "<Winder right emergency button>"},
                           "Mediafeed"};

// One unit's working state.
struct Side {
    // Kept by reference, so the Kind must outlive the Side; both Kinds are constants with static
    // lifetime.
    const Kind& kind;
    // Stays null unless a type 2 drive was created; runManager and the print phases do nothing
    // without it.
    QVFdrv* drive = nullptr;
    ImageVar<std::uint8_t> jogForward = 0, jogReverse = 0, centerFault = 0, mediaFeed = 0;  // bound to the drive
    std::int32_t maxDiameter = 0;
    // Starts from the Kind, but a key jog on the winder replaces it for later AUTO runs and jobs
    // as well.
    std::int32_t setpoint;
    // Atomic because the print phases write them on the print thread while the manager task reads
    // them to stop or restart the roll.
    std::atomic<std::int32_t> lastRpm{0}, lastAcceleration{0};
    std::int32_t jogRpm = 0, jogAcceleration = 0;
    // The first four remember that an event was already handled, so its stop command or log line
    // is not repeated each cycle; jogOk tells RUN whether the diameter gave a usable jog speed.
    bool stopped = false, upperLatch = false, lowerLatch = false, diameterRefused = false, jogOk = false;
    // Dancer reading taken just before a key jog starts, the baseline from which the winding
    // direction is learned.
    double keySensor = 0;
    IntervalTimer pidTimer, searchTimer, torqueTimer;
    QVFpid jogPid, printPid;
    QVFphase phase;

    explicit Side(const Kind& k) : kind(k), setpoint(k.setpoint) {}
};

struct Units {
    Side unwinder{kUnwinderKind}, winder{kWinderKind};
    bool readyTaskAdded = false;
};

std::unique_ptr<Units> g_units = std::make_unique<Units>();

// The reference is good only until ResetExtRolls replaces g_units.
Side& sideOf(Unit unit) { return unit == Unit::Unwinder ? g_units->unwinder : g_units->winder; }

RollRecord& rollOf(PLOTTER& m, Unit unit) { return unit == Unit::Unwinder ? m.ExtUnwinderRoll : m.ExtWinderRoll; }

std::atomic<bool>& settledOf(Unit unit) { return unit == Unit::Unwinder ? ExtUnwinderSettled : ExtWinderSettled; }

bool isType2(const Side& s) { return ParmInt(s.kind.typeKey) == 2 && s.drive; }

// One atomic operation per bit leaves the other status bits intact when several tasks change flags
// at the same time.
void setFlag(std::uint32_t bit, bool on) {
    if (on) MachineStatusFlags.fetch_or(bit);
    else MachineStatusFlags.fetch_and(~bit);
}

int direction(const Side& s) { return ParmInt(s.kind.directionKey); }

// Writes only on a real change, and never into the fallback object that stands for an unknown key.
void setDirection(const Side& s, int value) {
    if (direction(s) == value) return;
    if (QVFparm* p = QVFparm::Find(s.kind.directionKey); p && p != &ParmFallback) p->SetValue(value);
}

double sensor(PLOTTER& m, const Side& s) { return static_cast<double>(rollOf(m, s.kind.unit).Sensor); }

// Holds the roll in torque: speed 0, the rest as it is.
void hold(Side& s) { s.drive->Jog(0, 1, s.drive->axes[0].jogMode, 0, kKeep, kKeep); }
// Unlike hold, this passes 0 as the on argument, so the roll is no longer kept in torque.
void jogOff(Side& s) { s.drive->Jog(0, 0, s.drive->axes[0].jogMode, kKeep, kKeep, kKeep); }

// The drive values for a media speed; a refused diameter leaves the roll held.
bool driveFor(PLOTTER& m, Side& s, double speedMmS, ext_roll::Drive& out) {
    const RollRecord& roll = rollOf(m, s.kind.unit);
    const double diameter = static_cast<double>(roll.Diameter);
    const bool ok = ext_roll::SpeedFor(speedMmS, roll.GearRatio, diameter, out);
    // Logged only when a usable diameter turns bad. The flag clears with the next usable one, so a
    // lasting fault gives one line rather than one per cycle.
    if (!ok && !s.diameterRefused)
        XLOG("%s: diameter %.1f mm is not usable, roll held", s.kind.driveName, diameter);
    s.diameterRefused = !ok;
    return ok;
}

void jog(Side& s, int on, int dir, const ext_roll::Drive& d, std::int32_t deceleration) {
    s.drive->Jog(0, on, dir, d.rpm, d.acceleration, deceleration);
}

// The print PID's and the AUTO PID's output in percent of the belt's top speed, as media mm/s.
double mediaMmS(double percent) { return BeltMachine().MaxBeltSpeed * percent / 100.0 * 1000.0; }

double feedForward(float speed) {
    const double top = BeltMachine().MaxBeltSpeed;
    return top > 0 ? speed * 100.0 / top : 0.0;
}

// What one manager cycle reads at its start; the steps before the manager adjust the keys and the direction.
struct Cycle {
    PLOTTER& m;
    Side& s;
    bool winder;
    RollRecord& roll;
    QVFdrv* media;
    int mediaAxis;
    // Copies of the keys, so that a step can cancel them for this cycle without touching the
    // inputs bound to the drive.
    int fwd, rev;
    double sv;
    // 0 means not yet known. Otherwise the sign tells which way the roll must turn to raise or
    // lower the dancer.
    int dir;
    bool mediaJogging = false;
};

// 1. The unit's safety device: not-ready and failure flags, and on a failure without a key the axes stopped.
void safetyStatus(Cycle& c) {
    PLOTTER& m = c.m;
    Side& s = c.s;
    FilterElement& entry = m.ExternalUnits[s.kind.entry];
    // The raw fault bit goes through the entry's timer, and only the timer's output counts as a
    // failure.
    entry.Timer.SetInput((entry.Value & kFault) ? 1 : 0);
    const bool failure = entry.Timer.GetOutput() != 0;
    // Reads the inputs themselves because keys() has not run yet; even both keys together count as
    // a key here and keep the axes from being stopped.
    const bool noKey = !s.jogForward && !s.jogReverse;
    if (!c.winder) {
        // With media present, the unwinder is ready only if its device reports ready and its
        // winding direction is known. The winder below is judged by its direction alone.
        setFlag(status_flag::UnwinderNotReady, m.MediaFeed.MediaPresent && !((entry.Value & kReady) && c.dir != 0));
        setFlag(status_flag::UnwinderFailure, failure);
        if (failure && noKey) {
            if (m.XAxisUnit) m.XAxisUnit->Abort(m.XAxisIndex);
            if (c.media) c.media->Abort(c.mediaAxis);
        }
    } else {
        setFlag(status_flag::WinderNotReady, c.dir == 0 && m.MediaFeed.MediaPresent);
        setFlag(status_flag::WinderFailure, failure);
        if (failure && noKey) {
            if (m.XAxisUnit) m.XAxisUnit->Abort(m.XAxisIndex);
            s.drive->Jog(0, 0, 0, kKeep, kKeep, kKeep);
        }
        const double diameter = static_cast<double>(c.roll.Diameter);
        // With a limit of 700 the flag rises above 700 and falls below 650; in between it keeps
        // its last state.
        if (diameter > s.maxDiameter) setFlag(status_flag::WinderMaxDiameter, true);
        else if (diameter < s.maxDiameter - kMaxDiameterHysteresis) setFlag(status_flag::WinderMaxDiameter, false);
    }
}

// 2. Keys: both at once or a media jog count as none; any key or a media jog clears the end of media.
void keys(Cycle& c) {
    if (c.fwd && c.rev) c.fwd = c.rev = 0;
    c.mediaJogging = c.media && c.media->IsJogging(c.mediaAxis);
    // To the manager, a media jog that starts while a key is held looks like the key being
    // released, so the roll goes from jogging to held.
    if (c.mediaJogging) c.fwd = c.rev = 0;
    if (c.mediaJogging || c.fwd || c.rev) setFlag(status_flag::MediaEnd, false);
}

// 3. The dancer at its upper limit stops a media jog or the roll while printing.
void upperLimit(Cycle& c) {
    Side& s = c.s;
    QVFdrv* media = c.media;
    // Only jog mode 1 is stopped, so a media jog in the other mode can still run while the dancer
    // is at its limit.
    if (c.mediaJogging && media->axes[c.mediaAxis].jogMode == 1 && c.sv >= kUpperLimit && !s.upperLatch) {
        XLOG(c.winder ? "QV Ex Winder limit reached! Jog Y" : "QV ex Unwinder max limit reached! Jog Y");
        media->Jog(c.mediaAxis, 0, media->axes[c.mediaAxis].jogMode, kKeep, kKeep, kKeep);
        PostPanelCommand(kPanelMediaFeedStop, 0);
        // Without a known direction the jog is still stopped, but no error is raised.
        if (c.dir != 0) FieldbusError(s.kind.errorCode, 1);
        s.upperLatch = true;
    } else if (PrintingON && c.sv >= kUpperLimit && c.dir != 0 && !s.upperLatch) {
        s.drive->Jog(0, 0, 0, kKeep, kKeep, kKeep);
        XLOG(c.winder ? "QV EX Winder limit reached! printing phase"
                      : "QV ex Unwinder max limit reached! Printing phase");
        FieldbusError(s.kind.errorCode, 1);
        s.upperLatch = true;
    }
    // Between 85 and 90 the latch keeps its state, so a new stop needs the dancer to drop below 85
    // first.
    if (c.sv < kUpperRelease) s.upperLatch = false;
}

// 4. The end of the media: the direction forgotten, a printing unwinder back to local mode and its roll held.
void mediaEnd(Cycle& c) {
    Side& s = c.s;
    // Clearing the direction below makes this test false from the next cycle on, so the branch
    // runs once until a direction is learned again.
    if (c.dir != 0 && c.sv < kMediaEnd) {
        if (!c.winder) {
            if (JobState.load() != printengine::kJobNone && CTRL_IsRemoteMode()) {
                XLOG("QV ex Unwinder EnterLocalMode due to media end");
                // Has to be cleared along with remote mode, or IDLE would start the setpoint
                // search again at once.
                c.roll.AutoMode = 0;
                setFlag(status_flag::MediaEnd, true);
                CTRL_EnterLocalMode(false);
            }
        }
        // A stored 0 makes the next key jog learn the direction afresh, as new media may be wound
        // the other way. The copy in the cycle is cleared too, so that the manager leaves AUTO in
        // this same cycle.
        setDirection(s, 0);
        c.dir = 0;
        // The latch matters when a direction is learned while the dancer is still low: the roll is
        // then not held a second time until the dancer has been above 7.
        if (!c.winder && !c.fwd && !c.rev && !s.lowerLatch) {
            hold(s);
            XLOG("QV ex Unwinder min limit reached!");
            s.lowerLatch = true;
        }
    }
    if (c.sv > kLowerRelease) s.lowerLatch = false;
}

void toState(Side& s, Manager state) { s.phase.Set(static_cast<int>(state)); }

void enterAuto(Cycle& c) {
    Side& s = c.s;
    ext_roll::Drive drive;
    // k is 1 when the dancer must rise and -1 when it must fall.
    const int k = c.sv < s.setpoint ? 1 : -1;
    const bool ok = driveFor(c.m, s, ext_roll::kKeyJogSpeedMmS, drive);
    // Gives 1 for forward and 0 for reverse, as in a key jog. With direction 1 and setpoint 30, a
    // dancer at 20 gives k = 1 and reverse; at 40 it gives k = -1 and forward. An unknown
    // direction gives reverse.
    const int way = k * c.dir < 0 ? 1 : 0;
    // With an unusable diameter the search still starts, but with the roll held; it then ends in
    // AUTO only if the dancer is already in the window, otherwise by the time limit.
    if (!ok) {
        hold(s);
    } else if (c.winder) {
        s.lastAcceleration = drive.acceleration;
        jog(s, 1, way, drive, drive.acceleration);
    } else {
        s.lastAcceleration = drive.acceleration;
        XLOG("ENTER_AUTO_MODE UW: speed_rpm=%d, acc=%d", drive.rpm, drive.acceleration);
        // The unwinder brakes harder than it accelerates: an acceleration of 100 gives a
        // deceleration of 160.
        jog(s, 1, way, drive, static_cast<std::int32_t>(drive.acceleration * 1.6));
    }
    s.searchTimer.Start(true);
    toState(s, Manager::WAIT_AUTO);
}

void waitAuto(Cycle& c) {
    Side& s = c.s;
    // The window excludes its edges: at setpoint 65, 62.5 is accepted and 62 is not. A winder
    // without a direction is accepted at once, and autoMode then leaves AUTO on the next cycle.
    if (std::abs(c.sv - s.setpoint) < kWindow || (c.winder && c.dir == 0)) {
        hold(s);
        settledOf(s.kind.unit) = true;
        s.jogPid.Reset();
        // The follow PID may turn the roll either way, while the print PID is limited to one sign.
        s.jogPid.SetOutputLimits(-100, 100);
        s.jogPid.SetSetpoint(s.setpoint);
        s.jogPid.Kp = c.winder ? -1.0 : -1.35;
        s.jogPid.Ki = 0;
        s.jogPid.Kff = c.winder ? -1.0 : 1.0;
        s.jogPid.Enable(true);
        // Until a media step stores a speed, a restart during printing commands 0 rpm.
        s.lastRpm = 0;
        s.stopped = false;
        // AUTO is set last because print phase 4 polls the state from another thread and returns
        // as soon as it sees it; by then the PID and lastRpm must be ready.
        return toState(s, Manager::AUTO);
    }
    if (s.searchTimer.ElapsedMs() >= ext_roll::kSearchLimitMs) {
        // Settled means the search is over, not that it succeeded; without it the ready task would
        // go on waiting for this unit.
        settledOf(s.kind.unit) = true;
        // Cleared before IDLE, which would otherwise go straight back to ENTER_AUTO.
        c.roll.AutoMode = 0;
        hold(s);
        FieldbusError(s.kind.errorCode, 2);
        PostPanelCommand(kPanelMediaFeedStop, 0);
        return toState(s, Manager::IDLE);
    }
}

// In automatic mode while a job prints: the speed comes from the print phases; only stop and restart here.
void autoWhilePrinting(Cycle& c) {
    Side& s = c.s;
    const std::int32_t a = s.lastAcceleration;
    // Stop and restart thresholds differ. A winder at setpoint 65 stops above 75 and restarts
    // below 65; an unwinder at 30 stops below 25 and restarts above 30. In between the last
    // command stands.
    const bool tooFar = c.winder ? c.sv > s.setpoint + kWinderStopAbove : c.sv < s.setpoint - kUnwinderStopBelow;
    const bool resume = c.winder ? c.sv < s.setpoint : c.sv > s.setpoint;
    if (tooFar) {
        if (!s.stopped) {
            XLOG(c.winder ? "QV Ex Winder stopped: Plotter.ExtWinder.Sensor=%lf"
                          : "QV Ex Unwinder stopped: Plotter.ExtUnwinder.Sensor=%lf",
                 c.sv);
            // Speed 0 with the drive still on, so the media stays under torque while the roll
            // waits.
            s.drive->Jog(0, 1, 1, 0, a, a);
            s.stopped = true;
        }
    } else if (resume) {
        // Sent in each cycle on this side of the setpoint, not only after a stop, with the speed
        // of the latest media step.
        s.drive->Jog(0, 1, c.dir > 0 ? 1 : 0, s.lastRpm, a, a);
        s.stopped = false;
    }
}

// In automatic mode with the media standing: held, and a key leaves the mode.
void autoMediaStanding(Cycle& c) {
    Side& s = c.s;
    const std::int32_t a = s.lastAcceleration;
    if (JobState.load() == printengine::kJobNone) hold(s);
    // WAIT_TORQUE sees the key still pressed and passes to IDLE, which starts the jog; the key
    // therefore takes effect a few cycles later.
    if (c.fwd || c.rev) {
        c.roll.AutoMode = 0;
        XLOG(c.winder ? "QV Ex Winder AUTO_MODE: Reset EnableAutoMode from AUTO_MODE"
                      : "QV Ex Unwinder AUTO_MODE: Reset EnableAutoMode from AUTO_MODE");
        return toState(s, Manager::WAIT_TORQUE);
    }
    if (c.winder && c.sv > s.setpoint + kWinderStopAbove && !s.stopped) {
        XLOG("QV Ex Winder stopped in AUTO_MODE: in Undefined");
        s.drive->Jog(0, 1, 1, 0, a, a);
        s.stopped = true;
    }
}

// In automatic mode with the media feeding: the dancer PID sets the roll's speed each PID period.
void autoFollowMedia(Cycle& c) {
    Side& s = c.s;
    // Between periods nothing is sent, so the previous jog command stays in force.
    if (!s.pidTimer.Expired(ext_roll::kPidPeriodMs)) return;
    // The feeding speed may be set while the axis is not yet, or no longer, turning; the PID is
    // left alone then and the roll is held.
    if (!c.media || std::abs(c.media->axes[c.mediaAxis].actualSpeed) <= kMediaMoving) {
        hold(s);
        return;
    }
    ext_roll::Drive drive;
    // Feed-forward supplies the roll speed that matches the media, and the dancer error corrects
    // it.
    const double out = s.jogPid.Update(c.sv, feedForward(MediaFeedingSpeed));
    if (!driveFor(c.m, s, mediaMmS(out), drive)) {
        hold(s);
        return;
    }
    s.lastAcceleration = drive.acceleration;
    jog(s, 1, c.dir > 0 ? 1 : 0, drive,
        c.winder ? drive.acceleration : static_cast<std::int32_t>(drive.acceleration * 1.6));
}

void autoMode(Cycle& c) {
    Side& s = c.s;
    // AutoMode was switched off from outside this state. Settled is set here too, so that leaving
    // AUTO is reported just like reaching it.
    if (!c.roll.AutoMode) {
        hold(s);
        s.torqueTimer.Start(true);
        settledOf(s.kind.unit) = true;
        return toState(s, Manager::WAIT_TORQUE);
    }
    // Without a direction no turning sense can be chosen; mediaEnd may have cleared it earlier in
    // this cycle.
    if (c.dir == 0) {
        hold(s);
        c.roll.AutoMode = 0;
        return toState(s, Manager::WAIT_TORQUE);
    }
    // Tested before the feeding speed, so during a job the PID for following the media never
    // competes with the print phases.
    if (JobState.load() == printengine::kJobPrinting) return autoWhilePrinting(c);
    if (static_cast<float>(MediaFeedingSpeed) == 0.0f) return autoMediaStanding(c);
    autoFollowMedia(c);
}

// 5. The manager.
void manage(Cycle& c) {
    Side& s = c.s;
    const int fwd = c.fwd, rev = c.rev;
    const double sv = c.sv;
    // A reference, so a direction learned below also updates the cycle.
    int& dir = c.dir;
    const int req = fwd - rev;
    // Negative when the pressed key raises the dancer, positive when it lowers it, and 0 with no
    // key or an unknown direction.
    int d = req * dir;
    auto to = [&](Manager state) { toState(s, state); };
    ext_roll::Drive drive;
    switch (static_cast<Manager>(static_cast<int>(s.phase))) {
    case Manager::IDLE:
        // Automatic mode wins over a pressed key.
        if (c.roll.AutoMode) return to(Manager::ENTER_AUTO);
        if (!fwd && !rev) return;
        if (c.winder) s.setpoint = ext_roll::kWinderKeySetpoint;
        s.jogOk = driveFor(c.m, s, ext_roll::kKeyJogSpeedMmS, drive);
        s.jogRpm = drive.rpm;
        s.jogAcceleration = drive.acceleration;
        // A key that would raise the dancer further is ignored once the dancer is at the setpoint:
        // an unwinder at 35 with setpoint 30 stays in IDLE.
        if (d < 0 && sv >= s.setpoint) return;
        return to(Manager::RUN);
    case Manager::RUN:
        // Taken before the jog command, so that the whole movement counts towards learning the
        // direction.
        s.keySensor = sv;
        if (fwd || rev) {
            if (c.winder) {
                s.jogOk = driveFor(c.m, s, ext_roll::kKeyJogSpeedMmS, drive);
                s.jogRpm = drive.rpm;
                s.jogAcceleration = drive.acceleration;
            }
            // keys() leaves at most one key set, so fwd alone tells the direction: 1 forward, 0
            // reverse.
            if (s.jogOk) s.drive->Jog(0, 1, fwd, s.jogRpm, s.jogAcceleration, s.jogAcceleration);
            else hold(s);
            return to(Manager::WAIT_RELEASE);
        }
        jogOff(s);
        return to(Manager::IDLE);
    case Manager::SEARCH_T0: return to(Manager::IDLE);
    case Manager::WAIT_RELEASE:
        if (dir == 0) {
            // The dancer tells which way the key wound the media.
            const double change = s.keySensor - sv;
            // Example: the forward key moves the dancer from 40 to 44, the change is -4 and the
            // direction becomes -1. A move of 3 or less leaves it at 0 and the test is repeated
            // next cycle. Once the key is released req is 0, so learning works only while it is
            // held.
            if (change < -kLearnStep) dir = -req;
            else if (change > kLearnStep) dir = req;
            setDirection(s, dir);
            d = req * dir;
        }
        if (!fwd && !rev) {
            // The roll stays in torque for the configured time, so a quick second key press finds
            // it still held.
            hold(s);
            s.torqueTimer.Start(true);
            return to(Manager::WAIT_TORQUE);
        }
        // Stops a jog that has lifted the dancer past the setpoint. The jog is not resumed if the
        // dancer falls back; the key has to be released and pressed again.
        if (d < 0 && sv > s.setpoint) hold(s);
        return;
    case Manager::WAIT_END:
        // The drive must finish switching off before a new jog may start.
        if (s.drive->IsBusy(0)) return;
        XLOG(c.winder ? "QV Ex WinderRollDirection=%d" : "QV Ex UnwinderRollDirection=%d", dir);
        return to(Manager::WAIT_END_2);
    case Manager::WAIT_END_2:
        // A key pressed during the switch-off must be released first, so it cannot start a jog by
        // itself.
        if (!fwd && !rev) to(Manager::IDLE);
        return;
    case Manager::ENTER_AUTO: return enterAuto(c);
    case Manager::WAIT_AUTO: return waitAuto(c);
    case Manager::AUTO: return autoMode(c);
    case Manager::WAIT_TORQUE:
        // A key or automatic mode cuts the wait short and takes over the roll while it is still
        // held in torque.
        if (fwd || rev || c.roll.AutoMode) return to(Manager::IDLE);
        if (s.torqueTimer.ElapsedMs() >= ParmInt(s.kind.torqueKey)) {
            jogOff(s);
            to(Manager::WAIT_END);
        }
        return;
    }
}

void runManager(PLOTTER& m, Side& s) {
    if (!s.drive) return;
    // The initializers follow the member order of Cycle; a member added there must be added here
    // in the same place.
    Cycle c{m,
            s,
            s.kind.unit == Unit::Winder,
            rollOf(m, s.kind.unit),
            m.MediaAxisUnit,
            m.MediaAxisIndex,
            s.jogForward ? 1 : 0,
            s.jogReverse ? 1 : 0,
            sensor(m, s),
            direction(s)};
    // The order matters: keys() finds the media jog that upperLimit() tests, and mediaEnd() may
    // clear the direction that manage() then uses.
    safetyStatus(c);
    keys(c);
    upperLimit(c);
    mediaEnd(c);
    manage(c);
}

void runStatus(PLOTTER& m, const Side& s) {
    FilterElement& entry = m.ExternalUnits[s.kind.entry];
    // While the unit is not connected its flags keep their last state.
    if (!(entry.Value & kConnected)) return;
    const std::uint32_t notReady =
        s.kind.unit == Unit::Unwinder ? status_flag::UnwinderNotReady : status_flag::WinderNotReady;
    const std::uint32_t failure =
        s.kind.unit == Unit::Unwinder ? status_flag::UnwinderFailure : status_flag::WinderFailure;
    // The ready bit counts when no job runs or when the job has media; during a job without media
    // the unit is never reported as not ready.
    if (JobState.load() == printengine::kJobNone || JobMediaPresent.load())
        setFlag(notReady, !(entry.Value & kReady) && m.MediaFeed.MediaPresent);
    else
        setFlag(notReady, false);
    entry.Timer.SetInput((entry.Value & kFault) ? 1 : 0);
    const bool failed = entry.Timer.GetOutput() != 0;
    setFlag(failure, failed);
    if (failed && m.XAxisUnit) m.XAxisUnit->Abort(0);
}

void runLink(PLOTTER& m) {
    const float feeding = MediaFeedingSpeed, production = AverageProductionSpeed;
    // Converts the speed to thousandths of its unit per minute, divided by 50: a feeding speed of
    // 0.1 gives 120.
    m.Link.Outputs[0] = static_cast<double>(feeding * 60.0f * 1000.0f / 50.0f);
    m.Link.Outputs[1] = static_cast<double>(production * 60.0f * 1000.0f / 50.0f);
    const std::int32_t speed = m.MediaAxisUnit ? m.MediaAxisUnit->axes[0].actualSpeed.load() : 0;
    // Speeds from -10 to 10 count as standing, so both movement flags are 0 there.
    m.Link.Flags[0] = speed > kLinkMoving ? 1 : 0;
    m.Link.Flags[1] = speed < -kLinkMoving ? 1 : 0;
    m.Link.Flags[2] = JobState.load() == printengine::kJobPrinting ? 1 : 0;
}

void onPrintPhase(PLOTTER& m, Side& s, int phase) {
    if (!isType2(s)) return;
    const bool winder = s.kind.unit == Unit::Winder;
    switch (phase) {
    case 1: {
        QVFpid& pid = s.printPid;
        pid.Reset();
        // One-sided limits keep the print PID from reversing the roll: the winder's output is zero
        // or negative, the unwinder's zero or positive.
        if (winder) pid.SetOutputLimits(-100, 0);
        else pid.SetOutputLimits(0, 100);
        pid.SetSetpoint(s.setpoint);
        // The gains are read here only, so a changed parameter takes effect with the next job.
        pid.Kp = ParmValue(s.kind.pidKeys[0]);
        pid.Ki = ParmValue(s.kind.pidKeys[1]);
        pid.Kff = ParmValue(s.kind.pidKeys[2]);
        pid.Enable(true);
        s.lastRpm = 0;
        return;
    }
    // Keeps a later restart by the manager from using the speed of the finished job.
    case 2: s.lastRpm = 0; return;
    case 3: jogOff(s); return;
    case 4: {
        // Only requests the search; the manager task carries it out. AutoMode must be set by then,
        // because autoMode leaves AUTO on its next cycle when it is 0.
        s.phase.Set(static_cast<int>(Manager::ENTER_AUTO));
        // The search ends in AUTO or, after its own limit, in IDLE; a loop that no longer runs the manager
        // must not keep the print thread here.
        IntervalTimer waited;
        waited.Start(true);
        for (;;) {
            const auto state = static_cast<Manager>(static_cast<int>(s.phase));
            // IDLE also ends the wait, since a search that runs out of time goes there.
            if (state == Manager::AUTO || state == Manager::IDLE) return;
            if (waited.ElapsedMs() >= ext_roll::kPhase4LimitMs) {
                XLOG("%s: AUTO not reached within %d ms", s.kind.driveName, ext_roll::kPhase4LimitMs);
                return;
            }
            qvf::control::SleepMs(ext_roll::kPhase4PollMs);
        }
    }
    case 5: {
        const double f = feedForward(AverageProductionSpeed);
        const double out = s.printPid.Update(sensor(m, s), f);
        ext_roll::Drive drive;
        const bool ok = driveFor(m, s, mediaMmS(out), drive);
        if (winder) {
            XLOG("PID_EXT_UPDATE_W-perc=%.4f,prop=%.4f,int=%.4f,ff=%.4f,diam=%.1f", out, s.printPid.P(),
                 s.printPid.I(), s.printPid.FF(), static_cast<double>(rollOf(m, s.kind.unit).Diameter));
            XLOG("EXT_W_SPEED_ACC speed_rpm=%d, acc=%d", drive.rpm, drive.acceleration);
        }
        // Stored before the check: a refused diameter gives 0 rpm, so the manager cannot restart
        // the roll at an outdated speed.
        s.lastRpm = drive.rpm;
        if (!ok) {
            hold(s);
            return;
        }
        // Stored only for a usable diameter, so the manager's stop keeps the last real ramp
        // instead of 0.
        s.lastAcceleration = drive.acceleration;
        jog(s, 1, direction(s) > 0 ? 1 : 0, drive, drive.acceleration);
        return;
    }
    default: return;
    }
}

ImageVar<std::int16_t>* raw16(AnalogInput& input) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(input.RawPtr());
}
ImageVar<std::int16_t>* raw16(AnalogOutput& output) {
    return reinterpret_cast<ImageVar<std::int16_t>*>(output.RawPtr());
}

void addReadyTask(PLOTTER& m) {
    // Both units call this, but one ready task watches the two of them; the flag starts afresh
    // with the Units object.
    if (g_units->readyTaskAdded) return;
    g_units->readyTaskAdded = true;
    m.AddTask(ExtRollsReady_Task, nullptr);
}

void addUnit(PLOTTER& m, const Kind& k, QVFauto::Task manager, QVFauto::Task link, QVFauto::Task status) {
    Side& s = sideOf(k.unit);
    const int type = ParmInt(k.typeKey);
    RollRecord& roll = rollOf(m, k.unit);
    // Done for every unit type, before the type is looked at; an unknown key leaves RollDirection
    // as it was.
    if (QVFparm* p = QVFparm::Find(k.directionKey); p && p != &ParmFallback) roll.RollDirection = p;
    if (type == 2) {
        RegisterError(441, k.gateway, k.missingText, 0);
        s.phase.SetNames(k.managerPhase, kManagerNames);
        BeltMachineState& b = BeltMachine();
        b.ExternalUnitTexts[k.entry][1] = k.emergencyTexts[0];
        b.ExternalUnitTexts[k.entry][2] = k.emergencyTexts[1];
        LXM32* drive = LXM32::CreateLXM32M(k.driveName, k.driveUnit, k.address, "");
        // Without a drive no manager task is added and s.drive stays null, so the print phases
        // pass this unit by.
        if (!drive) return;
        m.AddDevice(drive);
        s.drive = drive;
        drive->Set("ConfigFile", "DeviceConfigs/Ext-UWN-01.ccr", 0);
        drive->BindAxisOutput(0, "Halt", &m.EmergencyStop);
        drive->SetValues("EncoderScaling", nullptr, 1, 32768);
        // The drive keeps the addresses of these members, so the Side must stay where it is while
        // the drive is in use.
        drive->BindDigitalInput(0, 10, &s.jogForward, "Jog forward");
        drive->BindDigitalInput(0, 11, &s.jogReverse, "Jog reverse");
        drive->BindDigitalInput(0, 12, &s.centerFault, "Center fault");
        drive->BindDigitalInput(0, 13, &s.mediaFeed, k.mediaFeedName);
        if (m.KeypadBoard) {
            // The text argument of Set carries the variable's address here, not a string. The
            // keypad thus feeds the same key variables as the drive's inputs.
            m.KeypadBoard->Set("AddInput:9.2", reinterpret_cast<const char*>(&s.jogForward), 0);
            m.KeypadBoard->Set("AddInput:9.1", reinterpret_cast<const char*>(&s.jogReverse), 0);
            m.KeypadBoard->Set("AddInput:1.1", reinterpret_cast<const char*>(&s.mediaFeed), 0);
        }
        drive->BindDigitalOutput(0, 10, &b.MediaFwdLamp, "Media move");
        roll.Sensor.SetScale(0, 0, 9800, 100);
        roll.Sensor.SetRawRange(0, 10000);
        drive->BindAnalogInput(0, 11, raw16(roll.Sensor), "Dancer");
        roll.Diameter.SetScale(0, 1098, 7876, 74);
        drive->BindAnalogInput(0, 12, raw16(roll.Diameter), "Diameter");
        // Motor turns per turn of the roll, as SpeedFor uses it.
        roll.GearRatio = 28.0;
        // Limit for the winder's diameter flag: 700 on machines above the wide limit, 1000 on the
        // others.
        s.maxDiameter = ParmInt("Motion.Carriage.PrintingWidth") > belt::kWideAboveMm ? 700 : 1000;
        QVFaxis& a = drive->axes[0];
        a.encoderRefreshMs = 1000;
        a.minJogSpeed = -3000;
        a.maxJogSpeed = 3000;
        drive->SetValues("IOM Inhibit Time", nullptr, 50, 7876);
        s.jogPid.SetName(k.pidNames[0]);
        s.printPid.SetName(k.pidNames[1]);
        s.setpoint = k.setpoint;
        addReadyTask(m);
        // Added after the bindings and scales, so the first manager cycle finds them in place.
        m.AddTask(manager, nullptr);
        std::uint8_t topology[17];
        for (auto& t : topology) t = 0xFF;
        topology[0] = 1;
        FieldBus::SetLineTopology(k.gateway, 0, topology);
    } else if (type == 3) {
        SchneiderPLC* plc = SchneiderPLC::Create(k.linkName, k.linkNumber, k.linkAddress, "");
        if (!plc) return;
        m.AddDevice(plc);
        (k.unit == Unit::Unwinder ? m.ExtUnwinderLink : m.ExtWinderLink) = plc;
        // Both units' links send the same shared outputs and flags, which runLink fills.
        plc->BindAnalogOutput(0, 1, raw16(m.Link.Outputs[0]));
        plc->BindAnalogOutput(0, 2, raw16(m.Link.Outputs[1]));
        for (int i = 0; i < 3; ++i) plc->BindDigitalOutput(0, i + 1, &m.Link.Flags[i]);
        m.AddTask(link, nullptr);
        m.AddTask(status, nullptr);
    } else if (type == 1) {
        m.AddTask(status, nullptr);
    }
}

}  // namespace

bool ext_roll::SpeedFor(double speedMmS, double gearRatio, double diameterMm, Drive& out) {
    out = Drive{};
    // Written as a negated comparison so that a NaN diameter is refused as well.
    if (!(diameterMm > 0)) return false;
    // Roll turns per minute times the gear ratio, with the fraction cut off: 150 mm/s at ratio 28
    // and diameter 300 gives 267 rpm.
    out.rpm = static_cast<std::int32_t>(gearRatio * 60.0 * speedMmS / (diameterMm * M_PI));
    // Independent of the media speed: it equals the rpm for 500 mm/s, so at ratio 28 and diameter
    // 300 it is 891. A smaller roll gets a proportionally higher value.
    out.acceleration = static_cast<std::int32_t>(500.0 * gearRatio * 60.0 / (diameterMm * M_PI));
    return true;
}

ext_roll::Manager ext_roll::ManagerState(Unit unit) {
    return static_cast<Manager>(static_cast<int>(sideOf(unit).phase));
}
std::int32_t ext_roll::Setpoint(Unit unit) { return sideOf(unit).setpoint; }
std::int32_t ext_roll::LastRpm(Unit unit) { return sideOf(unit).lastRpm; }

bool ExtRoll_SpeedToRpm(std::int32_t speedMmS, Unit unit, std::int32_t* rpm, std::int32_t* acceleration) {
    ext_roll::Drive d;
    const bool ok = driveFor(Plotter(), sideOf(unit), speedMmS, d);
    // Either pointer may be null if the caller does not need that value; on a refused diameter the
    // others receive 0.
    if (rpm) *rpm = d.rpm;
    if (acceleration) *acceleration = d.acceleration;
    return ok;
}

void ExtUnwinder_OnPrintPhase(PLOTTER& m, int phase) { onPrintPhase(m, g_units->unwinder, phase); }
void ExtWinder_OnPrintPhase(PLOTTER& m, int phase) { onPrintPhase(m, g_units->winder, phase); }

void ExtRollsReady_Task(void*) {
    // A unit that is not of type 2 has no manager to set its flag, so it counts as settled.
    const bool unwinder = ParmInt("Options.ExternalUnwinderType") != 2 || ExtUnwinderSettled;
    const bool winder = ParmInt("Options.ExternalWinderType") != 2 || ExtWinderSettled;
    if (!unwinder || !winder) return;
    if (ManualEvent* event = CTRL_CommandEvent(CMD_UW_SETOPMODE)) event->Set();
    // Cleared after the report, so the next one needs each type 2 unit to settle again.
    ExtUnwinderSettled = false;
    ExtWinderSettled = false;
}

void ExtUnwinderManager_Task(void*) { runManager(Plotter(), g_units->unwinder); }
void ExtWinderManager_Task(void*) { runManager(Plotter(), g_units->winder); }
void ExtUnwinderLink_Task(void*) { runLink(Plotter()); }
void ExtWinderLink_Task(void*) { runLink(Plotter()); }
void ExtUnwinderStatus_Task(void*) { runStatus(Plotter(), g_units->unwinder); }
void ExtWinderStatus_Task(void*) { runStatus(Plotter(), g_units->winder); }

void ResetExtRolls() {
    // Destroys the old Sides, so no task may be using them and no drive may still be bound to
    // their members.
    g_units = std::make_unique<Units>();
    ExtUnwinderSettled = false;
    ExtWinderSettled = false;
}

void ReleaseExtRollDrives(PLOTTER& machine) {
    // Has to come before ResetExtRolls, which discards the Sides and the drive pointers they hold.
    ReleaseRef(&machine, &g_units->unwinder.drive);
    ReleaseRef(&machine, &g_units->winder.drive);
}

void PLOTTER::AddExtUnwinder() {
    addUnit(*this, kUnwinderKind, ExtUnwinderManager_Task, ExtUnwinderLink_Task, ExtUnwinderStatus_Task);
}

void PLOTTER::AddExtWinder() {
    addUnit(*this, kWinderKind, ExtWinderManager_Task, ExtWinderLink_Task, ExtWinderStatus_Task);
}
