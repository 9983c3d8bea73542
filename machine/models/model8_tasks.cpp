/*
 * Runs the wiper cycle, the winder and unwinder rolls and the dryer heater as state machines that
 * never block. Each task call reads the machine's bytes, moves its phases on and writes requests,
 * jogs or heater outputs back, so waits expire only if the tasks are called repeatedly. Phases,
 * timers and last-seen inputs survive between calls in one TaskState, created on first use and
 * dropped by ResetModel8Tasks. In the roll task the automatic-mode sequence runs before the key
 * handling, because it presses the unwinder's keys itself and the handler then sees them in the
 * same pass.
 */
#include "machine/models/model8_tasks.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "automation/control/qvfphase.h"
#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"

using namespace model8;

namespace {

constexpr std::int32_t kKeep = qvfdrv::kKeep;
constexpr std::int32_t kDryerError = 63, kDryerThermal = 1, kDryerSensor = 4;
// The wiper's failures, as the axis errors of the unit that carries it.
constexpr std::int32_t kWiperNotLeftHome = 503, kWiperNotReturned = 506;
constexpr std::int32_t kManualSettleMs = 2000, kManualWaitMs = 200;
constexpr std::int32_t kWinderSlackMs = 15000, kUnwinderTautMs = 3000;
constexpr std::int32_t kKeySearchMs = 1000, kUnwinderFastStopMs = 800;
constexpr double kMediaEndMm = 80;
// The dryer temperature reads in hundredths of a degree: the controller compares in that unit, so that a
// difference of exactly its threshold is never taken for more.
constexpr int kHysteresis = 20, kBand = 40, kSensorMinimum = 200, kNoPeak = 0, kNoTrough = 10000;

// The function-local static registers the source once, at the first log line, and later calls
// reuse its number.
std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define MLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// The enumerators of these three types stand in the same order as the names given to SetNames in
// the TaskState constructor; a phase is stored as its number, so both lists must change together.
enum class Wiper { IDLE, WAIT_HOME_OUT, WAIT_HOME_IN, MOVE_END, JOG_END };
enum class Ccs { IDLE, ENTER_AUTO, WAIT_AUTO, ENTER_MANUAL, WAIT_MANUAL, MOVING, OPMODE_CHANGED, ERROR };
enum class Keys { IDLE, SLOW, RUN, WAIT_RELEASE, END };

struct TaskState {
    // Wiper cycle.
    QVFphase wiper;
    // wiperRun limits how long the wiper may take to leave and to reach home; wiperEnd times the
    // pauses after its motor request has dropped.
    IntervalTimer wiperEnd, wiperRun;
    std::uint8_t lastJogRequest = 0;
    std::int32_t wiperFault = 0;  // the axis error the cycle ends with; 0 when the wiper went round
    // Automatic mode.
    QVFphase ccs;
    IntervalTimer ccsTimer;
    // True until the first pass of WinderCcs_Task, which then checks the stored roll directions
    // against the switches.
    bool firstRun = true;
    std::uint8_t lastAutoMode = 0;
    // Latches that the winder was seen at speed 0 after automatic mode was entered.
    bool winderStill = false;
    // Panel keys.
    std::uint8_t lastMediaFwd = 0, lastPause = 0;
    // Dancer-switch watch and media end.
    IntervalTimer winderWatch, unwinderWatch;
    // Set once a watch has cleared its roll's direction, so that one unbroken spell of the switch
    // clears it only once.
    bool winderWatchFired = false, unwinderWatchFired = false;
    // Lowest belt position since the unwinder switch last read 1; media end is measured from here.
    std::int32_t beltMark = 0;
    bool beltMarked = false;  // the mark belongs to the job under way
    bool beltStopAsked = false;  // the feed's stop was posted for the jog that is running down
    // Roll keys.
    QVFphase winderKeys, unwinderKeys;
    IntervalTimer keypad;
    // True while a winder switch reading of 0 may confirm the direction of the pressed key.
    bool learning = false;
    bool winderForward = false, unwinderForward = false;
    // The switch reading when the key was pressed: a start at 0 can teach the direction, a start
    // at 1 can only run into the time limit.
    std::uint8_t unwinderSwitchAtStart = 0;
    // Dryer.
    std::uint8_t lastThermal = 0;
    IntervalTimer pulse, standby;
    std::uint8_t lastDryerOn = 0;
    // Starts at -1 so that an ordinary setpoint counts as changed on the first pass and the
    // control starts afresh.
    std::int32_t lastSetpoint = -1;
    // The start values lie outside the working range on opposite sides, so the first reading
    // replaces both: at 45.00 degrees peak and trough both become 4500 and neither difference can
    // switch the heater yet.
    int peak = kNoPeak, trough = kNoTrough;  // hundredths of a degree
    bool sensorFailed = false;

    TaskState() {
        wiper.SetNames("Wiper cycle", "IDLE,WAIT HOME OUT,WAIT HOME IN,MOVE END,JOG END");
        ccs.SetNames("UnWinder CCS", "IDLE,ENTER AUTO,WAIT AUTO,ENTER MANUAL,WAIT MANUAL,MOVING,OPMODE CHANGED,ERROR");
        winderKeys.SetNames("Winder Keyb", "IDLE,SLOW,RUN,WAIT RELEASE,END");
        unwinderKeys.SetNames("Unwinder Keyb", "IDLE,SLOW,RUN,WAIT RELEASE,END");
    }
};

std::unique_ptr<TaskState> g_state;

TaskState& state() {
    // Built on demand, so the first task call after a reset gets fresh phases and timers and
    // repeats the first-run check.
    if (!g_state) g_state = std::make_unique<TaskState>();
    return *g_state;
}

template <class E>
E phaseOf(const QVFphase& p) {
    return static_cast<E>(static_cast<int>(p));
}
template <class E>
void to(QVFphase& p, E s) {
    p.Set(static_cast<int>(s));
}

// Time since the timer was armed; a timer never armed is armed now.
std::int64_t since(IntervalTimer& t) {
    if (!t.IsStarted()) t.Start(true);
    return t.ElapsedMs();
}

// 1 or -1 is the learnt direction and 0 means unknown; a roll without a direction parameter also
// reads as unknown.
int directionOf(const RollRecord& roll) { return roll.RollDirection ? static_cast<int>(*roll.RollDirection) : 0; }
void setDirection(RollRecord& roll, int direction) {
    if (roll.RollDirection && static_cast<int>(*roll.RollDirection) != direction) roll.RollDirection->SetValue(direction);
}
// The speed that runs the roll in its winding direction; 0 while the direction is unknown.
std::int32_t autoSpeed(const RollRecord& roll) {
    if (directionOf(roll) == 0) return 0;
    return roll.RollDirection->IsBelow(0) ? -kRunSpeed : kRunSpeed;
}

// A missing unit reads as standing still, so the sequences that wait for speed 0 do not hang on
// it.
std::int32_t actualSpeed(QVFdrv* unit) { return unit ? unit->axes[0].actualSpeed.load() : 0; }
// Only changes the stored jog speed; jogOn and jogOff are what issue the jog command.
void setSpeed(QVFdrv* unit, std::int32_t speed) {
    if (unit) unit->axes[0].jog[0] = speed;
}
void jogOn(QVFdrv* unit, bool forward, std::int32_t speed) {
    if (unit) unit->Jog(0, 1, forward ? 1 : 0, speed, kKeep, kKeep);
}
void jogOff(QVFdrv* unit) {
    if (unit) unit->Jog(0, 0, kKeep, kKeep, kKeep, kKeep);
}
void terminalControl(QVFdrv* unit, bool on) {
    if (unit) unit->Set("Terminal Control", nullptr, on ? 1 : 0);
}

int printerState() { return PrinterState(); }

void setFlag(std::uint32_t bit, bool on) {
    if (on) MachineStatusFlags.fetch_or(bit);
    else MachineStatusFlags.fetch_and(~bit);
}

// Rounds rather than truncates, so 49.996 becomes 5000 and a product just below a whole number
// does not lose a unit.
int hundredths(double value) { return static_cast<int>(std::lround(value * 100)); }

// ---- automatic mode ----

void runCcs(PLOTTER& m, TaskState& s) {
    QVFdrv* winder = m.WinderUnit;
    QVFdrv* unwinder = m.UnwinderUnit;
    // At most one phase is taken per call. A change of the winder's AutoMode leads through the
    // automatic or the manual branch to OPMODE_CHANGED, which sets the command's event and returns
    // to IDLE.
    switch (phaseOf<Ccs>(s.ccs)) {
    case Ccs::IDLE:
        if (m.WinderRoll.AutoMode == s.lastAutoMode) return;
        s.lastAutoMode = m.WinderRoll.AutoMode;
        to(s.ccs, s.lastAutoMode ? Ccs::ENTER_AUTO : Ccs::ENTER_MANUAL);
        s.ccsTimer.Start(true);
        return;
    case Ccs::ENTER_AUTO:
        // The speeds are stored before terminal control is switched on, so the new mode starts
        // with the value for the learnt direction, or 0 when it is unknown.
        setSpeed(winder, autoSpeed(m.WinderRoll));
        terminalControl(winder, true);
        setSpeed(unwinder, autoSpeed(m.UnwinderRoll));
        terminalControl(unwinder, true);
        s.winderStill = false;
        to(s.ccs, Ccs::WAIT_AUTO);
        return;
    case Ccs::WAIT_AUTO:
        // Leaving automatic mode meanwhile must not wait for rolls that the drives keep running.
        if (m.WinderRoll.AutoMode == 0) {
            // Recording the change here keeps IDLE from seeing it again and running the manual
            // branch twice.
            s.lastAutoMode = 0;
            to(s.ccs, Ccs::ENTER_MANUAL);
            s.ccsTimer.Start(true);
            return;
        }
        // The winder's stop is latched, so the two rolls need not stand still in the same pass:
        // the winder may move again while the unwinder is still coming to rest.
        if (!s.winderStill) s.winderStill = actualSpeed(winder) == 0;
        if (s.winderStill && actualSpeed(unwinder) == 0) to(s.ccs, Ccs::OPMODE_CHANGED);
        return;
    case Ccs::ENTER_MANUAL:
        // Terminal control is kept until both rolls stand still, but for no longer than 2000 ms,
        // so a roll that keeps turning cannot block the change to manual.
        if (since(s.ccsTimer) < kManualSettleMs && (actualSpeed(winder) != 0 || actualSpeed(unwinder) != 0)) return;
        terminalControl(winder, false);
        terminalControl(unwinder, false);
        to(s.ccs, Ccs::WAIT_MANUAL);
        s.ccsTimer.Start(true);
        return;
    case Ccs::WAIT_MANUAL:
        if (since(s.ccsTimer) >= kManualWaitMs) to(s.ccs, Ccs::MOVING);
        return;
    case Ccs::MOVING: {
        // The unwinder's keys are pressed for it until its dancer switch closes: the slack is taken up.
        const int direction = directionOf(m.UnwinderRoll);
        // An unknown direction ends the phase as well, since there is no telling which key would
        // take up the slack. watchDancers can bring this about by clearing the direction
        // meanwhile.
        if (m.UnwinderRoll.SensorSwitch == 1 || direction == 0) {
            m.UnwinderFwdRequest = 0;
            m.UnwinderRevRequest = 0;
            to(s.ccs, Ccs::OPMODE_CHANGED);
        } else {
            // Matches what runUnwinderKeys learns: a forward key that brings the switch from 0 to
            // 1 gives direction -1, so at -1 the forward key is the one that tightens.
            m.UnwinderFwdRequest = direction < 0 ? 1 : 0;
            m.UnwinderRevRequest = direction > 0 ? 1 : 0;
        }
        return;
    }
    case Ccs::OPMODE_CHANGED:
        if (ManualEvent* event = CTRL_CommandEvent(CMD_UW_SETOPMODE)) event->Set();
        to(s.ccs, Ccs::IDLE);
        return;
    case Ccs::ERROR: return;
    }
}

// ---- panel keys on the unwinder ----

void panelButtons(PLOTTER& m, TaskState& s) {
    // Only the pass in which a key goes down posts a command; a held key does not repeat it.
    if (printerState() > printer_state::kStopped) {
        if (m.MediaFwdRequest && !s.lastMediaFwd && !CTRL_IsRemoteMode()) PostPanelCommand(ID_MEDIA_FEED_FWD, 1);
        if (m.PauseRequest && !s.lastPause) PostPanelCommand(kPanelPause, 1);
    }
    // Remembered even while the printer state blocks the commands, so a key already held when the
    // block ends does not count as a fresh press.
    s.lastMediaFwd = m.MediaFwdRequest;
    s.lastPause = m.PauseRequest;
}

// ---- dancer-switch watch and media end ----

void watchDancers(PLOTTER& m, TaskState& s) {
    const std::uint8_t winderSwitch = m.WinderRoll.SensorSwitch, unwinderSwitch = m.UnwinderRoll.SensorSwitch;
    // A job counts as printing only with no job flag set; otherwise the standstill watch below
    // applies.
    const bool printing = JobState.load() != printengine::kJobNone && JobFlags.load() == 0;
    if (!printing) {
        s.beltMarked = false;
        if (m.WinderRoll.AutoMode) {
            // Restarted on every pass in automatic mode, so the time limits count from the moment
            // it is left.
            s.winderWatch.Start(true);
            s.unwinderWatch.Start(true);
            return;
        }
        // A winder switch open too long, or an unwinder switch closed too long, says the roll is not where the
        // learnt direction would put it.
        if (winderSwitch != 1) {
            s.winderWatch.Start(true);
            s.winderWatchFired = false;
        } else if (!s.winderWatchFired && since(s.winderWatch) >= kWinderSlackMs) {
            setDirection(m.WinderRoll, 0);
            s.winderWatchFired = true;
        }
        if (unwinderSwitch != 0) {
            s.unwinderWatch.Start(true);
            s.unwinderWatchFired = false;
        } else if (!s.unwinderWatchFired && since(s.unwinderWatch) >= kUnwinderTautMs) {
            setDirection(m.UnwinderRoll, 0);
            s.unwinderWatchFired = true;
        }
        return;
    }
    const std::int32_t belt = m.MediaImage.Position;
    // The mark follows the belt while the switch reads 1, and is also taken afresh on the first
    // pass of a job, so travel made before the job does not count towards media end.
    if (unwinderSwitch == 1 || !s.beltMarked) {
        s.beltMark = belt;
        s.beltMarked = true;
        if (unwinderSwitch == 1) return;
    }
    // Backward travel pulls the mark down. With the mark at 1000, a belt that backs up to 950 must
    // then pass 950 plus the limit, not 1000 plus the limit.
    s.beltMark = std::min(s.beltMark, belt);
    const std::int32_t limit = BeltMm(kMediaEndMm);
    // More than 80 mm of forward travel without the unwinder switch returning to 1 is taken as the
    // end of the media, but only in remote mode.
    if (belt - s.beltMark > limit && CTRL_IsRemoteMode()) {
        MLOG("EnterLocalMode due to media end");
        MachineStatusFlags.fetch_or(status_flag::MediaEnd);
        CTRL_EnterLocalMode(false);
        setDirection(m.UnwinderRoll, 0);
        AbortJobInProgress();
    }
}

// ---- roll keys ----

bool winderKeys(const PLOTTER& m) { return m.WinderFwdRequest || m.WinderRevRequest; }
bool unwinderKeys(const PLOTTER& m) { return m.UnwinderFwdRequest || m.UnwinderRevRequest; }

void runWinderKeys(PLOTTER& m, TaskState& s) {
    QVFdrv* winder = m.WinderUnit;
    const std::uint8_t sw = m.WinderRoll.SensorSwitch;
    switch (phaseOf<Keys>(s.winderKeys)) {
    case Keys::IDLE: {
        if (m.WinderRoll.AutoMode || !winderKeys(m)) return;
        // With both keys down, forward wins.
        s.winderForward = m.WinderFwdRequest != 0;
        s.learning = true;
        const int direction = directionOf(m.WinderRoll);
        std::int32_t speed = kRunSpeed;
        if (direction == 0) {
            // Unknown direction: a slack roll is searched at middle speed, a taut one crawls until it slackens.
            if (sw == 1) {
                speed = kSearchSpeed;
                to(s.winderKeys, Keys::RUN);
            } else {
                speed = kSlowSpeed;
                to(s.winderKeys, Keys::SLOW);
                // The crawl only slackens the roll, so the switch returning to 0 later in this
                // press must not be taken as proof of a winding direction.
                s.learning = false;
            }
        } else {
            // A key against the known direction unwinds and may run on while the switch reads 0. A
            // key along it keeps learning on, so it stops at 0: with direction 1 and the switch
            // already at 0, forward is stopped on the next pass.
            if ((direction == -1 && s.winderForward) || (direction == 1 && !s.winderForward)) s.learning = false;
            to(s.winderKeys, Keys::RUN);
        }
        jogOn(winder, s.winderForward, speed);
        s.keypad.Start(true);
        return;
    }
    case Keys::SLOW:
        // The switch is tested before the key and the time limit, so a roll that slackens within
        // 1000 ms goes on to full speed. One that stays at 0 is stopped, as it is probably being
        // wound tighter.
        if (sw == 1) {
            setSpeed(winder, kRunSpeed);
            to(s.winderKeys, Keys::RUN);
        } else if (!winderKeys(m)) {
            jogOff(winder);
            to(s.winderKeys, Keys::END);
        } else if (since(s.keypad) >= kKeySearchMs) {
            jogOff(winder);
            to(s.winderKeys, Keys::WAIT_RELEASE);
            MLOG("=== WINDER CRITICAL STOP!!");
        }
        return;
    case Keys::RUN:
        if (sw == 0 && s.learning) {
            jogOff(winder);
            // The roll tightened under this key, so the key's own direction is the winding one:
            // forward stores 1, reverse -1.
            const int direction = s.winderForward ? 1 : -1;
            setDirection(m.WinderRoll, direction);
            MLOG("=== WINDER DIRECTION CONFIRMED = %d", direction);
            to(s.winderKeys, Keys::WAIT_RELEASE);
        } else if (!winderKeys(m)) {
            jogOff(winder);
            to(s.winderKeys, Keys::END);
        }
        return;
    case Keys::WAIT_RELEASE:
        // After a forced stop the key must be let go first; otherwise IDLE would take the held key
        // as a new press and start the roll again.
        if (!winderKeys(m)) to(s.winderKeys, Keys::END);
        return;
    case Keys::END:
        // A new press is accepted only when the drive has finished its last jog; without a winder
        // unit there is nothing to wait for.
        if (!winder || !winder->IsBusy(0)) to(s.winderKeys, Keys::IDLE);
        return;
    }
}

void runUnwinderKeys(PLOTTER& m, TaskState& s) {
    QVFdrv* unwinder = m.UnwinderUnit;
    const std::uint8_t sw = m.UnwinderRoll.SensorSwitch;
    switch (phaseOf<Keys>(s.unwinderKeys)) {
    case Keys::IDLE: {
        if (m.UnwinderRoll.AutoMode || !unwinderKeys(m)) return;
        s.unwinderForward = m.UnwinderFwdRequest != 0;
        // RUN is set first and replaced by SLOW only for an unknown direction with the switch at
        // 1. A refused key also passes through RUN, without a jog, until it is released or times
        // out.
        to(s.unwinderKeys, Keys::RUN);
        const int direction = directionOf(m.UnwinderRoll);
        if (direction == 0) {
            if (sw == 1) {
                to(s.unwinderKeys, Keys::SLOW);
                jogOn(unwinder, s.unwinderForward, kSlowSpeed);
            } else {
                jogOn(unwinder, s.unwinderForward, kSearchSpeed);
            }
        } else if (sw == 0 || (direction > 0 && s.unwinderForward) || (direction < 0 && !s.unwinderForward)) {
            // With the switch closed only the key that unwinds in the known direction may start the drive.
            jogOn(unwinder, s.unwinderForward, kRunSpeed);
        }
        s.unwinderSwitchAtStart = sw;
        s.keypad.Start(true);
        return;
    }
    case Keys::SLOW:
        // The reverse of the winder's test: here a reading of 0 shows that the crawl has given
        // slack, and the drive may go to full speed.
        if (sw == 0) {
            setSpeed(unwinder, kRunSpeed);
            to(s.unwinderKeys, Keys::RUN);
        } else if (!unwinderKeys(m)) {
            jogOff(unwinder);
            to(s.unwinderKeys, Keys::END);
        } else if (since(s.keypad) >= kKeySearchMs) {
            jogOff(unwinder);
            to(s.unwinderKeys, Keys::WAIT_RELEASE);
            MLOG("=== UNWINDER CRITICAL STOP!!");
        }
        return;
    case Keys::RUN:
        if (!unwinderKeys(m)) {
            jogOff(unwinder);
            to(s.unwinderKeys, Keys::END);
        } else if (s.unwinderSwitchAtStart == 0 && sw == 1) {
            jogOff(unwinder);
            // The sign is opposite to the winder's: forward that brings the switch from 0 to 1
            // stores -1, reverse stores 1.
            const int direction = s.unwinderForward ? -1 : 1;
            setDirection(m.UnwinderRoll, direction);
            MLOG("=== UnwinderRollDirection=%d", direction);
            to(s.unwinderKeys, Keys::WAIT_RELEASE);
        } else if (s.unwinderSwitchAtStart == 1 && sw == 1 && since(s.keypad) >= kUnwinderFastStopMs) {
            jogOff(unwinder);
            to(s.unwinderKeys, Keys::WAIT_RELEASE);
            // The press began with the switch at 1 and it reads 1 again or still after 800 ms, so
            // the roll is not giving slack and the drive is stopped.
            MLOG("=== UNWINDER FAST CRITICAL STOP!!");
        }
        return;
    case Keys::WAIT_RELEASE:
        if (!unwinderKeys(m)) to(s.unwinderKeys, Keys::END);
        return;
    case Keys::END:
        if (!unwinder || !unwinder->IsBusy(0)) to(s.unwinderKeys, Keys::IDLE);
        return;
    }
}

// ---- dryer ----

void temperatureControl(PLOTTER& m, TaskState& s, bool thermal) {
    const std::uint8_t on = m.Dryer;
    const std::int32_t setpoint = m.DryerState.TemperatureSetpoint;
    // Switching the dryer or changing the setpoint starts the control over: the heater follows the
    // switch at once and the old extremes are forgotten, so they cannot trigger a change meant for
    // the previous target.
    if (on != s.lastDryerOn || setpoint != s.lastSetpoint) {
        m.DryerHeater = on;
        s.peak = kNoPeak;
        s.trough = kNoTrough;
        s.lastSetpoint = setpoint;
    }
    const double celsius = m.DryerState.Input;
    const int t = hundredths(celsius), target = setpoint * 100;
    // A reading below 2.00 degrees is treated as a failed sensor. The error is raised once per
    // failure, and a good reading arms it again.
    if (t < kSensorMinimum) {
        if (!s.sensorFailed) RaiseError(kDryerError, kDryerSensor, nullptr);
        s.sensorFailed = true;
    } else {
        s.sensorFailed = false;
    }
    // The thermal switch holds the heater off here too, whatever the temperature asks for.
    if (!on || s.sensorFailed || thermal) {
        m.DryerHeater = 0;
    } else {
        s.peak = std::max(s.peak, t);
        s.trough = std::min(s.trough, t);
        // The heater reacts to the turn of the temperature, before the target is crossed. At
        // setpoint 50 a fall from 5060 to 5039 is 21, more than 20, and 5039 is below 5040, so
        // heating starts although it is still above target.
        if (s.peak - t > kHysteresis) {
            if (!m.DryerHeater && t < target + kBand) {
                m.DryerHeater = 1;
                MLOG("Dryer ON %.2f°)", celsius);
                s.peak = kNoPeak;
                s.trough = kNoTrough;
            }
        } else if (t - s.trough > kHysteresis && m.DryerHeater) {
            // The mirror case: at setpoint 50 a rise from 4940 to 4961 switches the heater off,
            // because 4961 is above 4960 and the remaining heat is left to carry it on.
            if (t > target - kBand) {
                m.DryerHeater = 0;
                MLOG("Dryer OFF %.2f°", celsius);
                s.peak = kNoPeak;
                s.trough = kNoTrough;
            }
        }
    }
    m.DryerState.Output = m.DryerHeater ? 1 : 0;
}

void relayControl(PLOTTER& m, TaskState& s) {
    const std::int32_t power = std::clamp<std::int32_t>(m.DryerState.Power, 0, 100);
    // The share of each period with the heater on: power 25 gives a quarter of kDryerPeriodMs on
    // and three quarters off. The clamp above keeps both parts from going negative.
    const std::int32_t onMs = power * kDryerPeriodMs / 100;
    if (!m.Dryer) {
        m.DryerHeater = 0;
        m.HeatAllowed = 1;
    } else if (m.DryerHeater && since(s.pulse) >= onMs) {
        // Full power never switches off, no power never switches on.
        if (power < 100) m.DryerHeater = 0;
        s.pulse.Start(true);
    } else if (!m.DryerHeater && since(s.pulse) >= kDryerPeriodMs - onMs) {
        // HeatAllowed is read only when an on-phase would begin. If it is 0 the heater stays off
        // and the off-phase is timed again before the next try.
        m.DryerHeater = power > 0 ? m.HeatAllowed.load() : 0;
        s.pulse.Start(true);
    }
}

}  // namespace

void WiperCycle_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    const bool home = m.WiperHome != 0;
    // Common end of a cycle, good or failed: the motor request drops and the wiper gets time to
    // settle. A fault of 0 also clears the one left by an earlier cycle.
    auto stop = [&](std::int32_t fault) {
        m.WiperJogRequest = 0;
        s.wiperFault = fault;
        to(s.wiper, Wiper::MOVE_END);
        s.wiperEnd.Start(true);
    };
    switch (phaseOf<Wiper>(s.wiper)) {
    case Wiper::IDLE:
        if (m.WiperRequest) {
            m.WiperJogRequest = 1;
            to(s.wiper, Wiper::WAIT_HOME_OUT);
            // Started with the motion, so the time to leave home is not measured from an earlier
            // cycle.
            s.wiperRun.Start(true);
        } else if (s.lastJogRequest == 1 && m.WiperJogRequest == 0) {
            // A jog requested outside the cycle has just ended. Its pause runs before IDLE looks
            // at WiperRequest again, so a new cycle cannot start in the middle of it.
            to(s.wiper, Wiper::JOG_END);
            s.wiperEnd.Start(true);
        }
        break;
    case Wiper::WAIT_HOME_OUT:
        if (!home) {
            to(s.wiper, Wiper::WAIT_HOME_IN);
            s.wiperRun.Start(true);
        } else if (since(s.wiperRun) >= kWiperLeaveHomeMs) {
            stop(kWiperNotLeftHome);
        }
        break;
    case Wiper::WAIT_HOME_IN:
        if (home) stop(0);
        else if (since(s.wiperRun) >= kWiperReturnMs) stop(kWiperNotReturned);
        break;
    case Wiper::MOVE_END:
        if (since(s.wiperEnd) < kWiperSettleMs) break;
        // Only logged: the wiper may have coasted past the switch while settling, and the cycle
        // still counts as done.
        if (!home) MLOG("Wiper out of position!");
        // A wiper that did not go round raises its error before the waiting command sees the event, so the
        // command fails instead of reporting a wipe that never happened.
        if (s.wiperFault != 0 && m.WiperUnit) m.WiperUnit->RaiseAxisError(m.WiperAxisIndex, s.wiperFault, 0, 0, 0);
        to(s.wiper, Wiper::IDLE);
        m.WiperEvent.Set();
        m.WiperRequest = 0;
        break;
    case Wiper::JOG_END:
        if (since(s.wiperEnd) >= kWiperJogEndMs) to(s.wiper, Wiper::IDLE);
        break;
    }
    // Stored after the phases have run, so the cycle's own request, dropped in stop, is already
    // seen as 0 in IDLE and does not count as the end of a jog.
    s.lastJogRequest = m.WiperJogRequest;
}

void WinderCcs_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    if (s.firstRun) {
        s.firstRun = false;
        // A stored direction is kept over a start only if the switch agrees with it: the unwinder
        // must not read 0, nor the winder 1.
        if (m.UnwinderRoll.SensorSwitch == 0) setDirection(m.UnwinderRoll, 0);
        if (m.WinderRoll.SensorSwitch == 1) setDirection(m.WinderRoll, 0);
    }
    runCcs(m, s);
    panelButtons(m, s);
    watchDancers(m, s);
    // Set after the watch, so a direction it has just cleared shows in the flags in the same pass.
    setFlag(status_flag::UnwinderNotReady, directionOf(m.UnwinderRoll) == 0);
    setFlag(status_flag::WinderNotReady, m.WinderUnit && directionOf(m.WinderRoll) == 0);

    // A belt jogged against a roll that cannot follow is stopped: backwards with the winder taut, forwards with
    // the unwinder taut and its direction unknown.
    if (QVFdrv* media = m.MediaAxisUnit; media && media->IsJogging(m.MediaAxisIndex)) {
        const bool forward = media->axes[m.MediaAxisIndex].jogMode == 1;
        if ((!forward && m.WinderRoll.SensorSwitch == 0) ||
            (forward && m.UnwinderRoll.SensorSwitch == 1 && directionOf(m.UnwinderRoll) == 0)) {
            media->Jog(m.MediaAxisIndex, 0, kKeep, kKeep, kKeep, kKeep);
            // The drive runs its jog down over several cycles: the feed is stopped once.
            if (!s.beltStopAsked) PostPanelCommand(kPanelMediaFeedStop, 0);
            s.beltStopAsked = true;
        }
    } else {
        s.beltStopAsked = false;
    }
    runWinderKeys(m, s);
    runUnwinderKeys(m, s);
}

void DryerControl_Task(void*) {
    PLOTTER& m = Plotter();
    TaskState& s = state();
    const std::uint8_t thermal = m.ThermalSwitch;
    if (thermal != s.lastThermal) {
        s.lastThermal = thermal;
        // The error is raised only when the switch trips, while the heater is forced off on every
        // pass that it stays tripped.
        if (thermal) RaiseError(kDryerError, kDryerThermal, nullptr);
    }
    if (thermal) {
        m.HeatAllowed = 0;
        m.DryerHeater = 0;
    }
    const int option = ParmInt("Options.EnableDryer");
    if (option == 2) temperatureControl(m, s, thermal != 0);
    else if (option != 0) relayControl(m, s);
    // Updated after the control has run, since temperatureControl compares against the value of
    // the previous pass.
    s.lastDryerOn = m.Dryer;

    // Standby: a belt that has stood still for the heaters' time-out lets the dryer cool down.
    QVFdrv* media = m.MediaAxisUnit;
    if (media && media->axes[m.MediaAxisIndex].statusFlags[0]) {
        const std::int32_t timeout = m.DryerState.HeatersTimeout;
        // A time-out of 0 turns standby off. The seconds are widened to 64 bits before the
        // multiplication, as above 2147483 s the milliseconds would overflow 32 bits.
        if (timeout != 0 && since(s.standby) >= std::int64_t{timeout} * 1000) {
            m.HeatAllowed = 0;
            // Comes after the controllers, so it overrides a heater they have just switched on.
            // Temperature control does not read HeatAllowed and relies on this line.
            m.DryerHeater = 0;
        }
    } else {
        s.standby.Start(true);
        m.HeatAllowed = 1;
    }
}

// Drops all phases, timers and learnt key states at once; no task may be running meanwhile, as
// each holds a reference into the state.
void ResetModel8Tasks() { g_state.reset(); }
