#include "machine/ctrl/ctrl_command.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/data/event_record.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"
#include "state/usage_counters.h"

namespace {

constexpr const char* kCommandNames[kCommandCount] = {
    "CMD_ERROR",       "CMD_MEDIA_FEED",        "CMD_X_HOME",     "CMD_X_JOG",       "CMD_X_POSITION",
    "CMD_Y_HOME",      "CMD_Y_POSITION",        "CMD_Z_HOME",     "CMD_Z_JOG",       "CMD_Z_POSITION",
    "CMD_SET_CAPPING", "CMD_WASHER",            "CMD_WIPING",     "CMD_WIPER_HOME",  "CMD_WIPER_JOG",
    "CMD_WIPER_MOVETO", "CMD_U_JOG",            "CMD_U_MOVE",     "CMD_W_JOG",       "CMD_W_MOVE",
    "CMD_UW_SETOPMODE", "CMD_UW_FIND_DIAMETERS",
};

constexpr std::int32_t kKeep = qvfdrv::kKeep;
constexpr int kDefaultLimit = 30;
constexpr int kHomeLimit = 45;
// The belt decelerates in seconds; a drive that never confirms the end of its jog (or a jog ended before the
// loop took it) must not hold the machine's stop for ever.
constexpr std::uint32_t kFeedStopLimitMs = 30000;
// The rolls' settle in FIND_DIAMETERS: 20 steady polls in a row, one every 5 ms, within 5 s.
constexpr int kSteadyPolls = 20;
constexpr int kSteadyPollMs = 5;
constexpr int kSteadyLimitMs = 5000;

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define CLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

// The events the command layer owns; the others are the units' axis events.
ManualEvent errorEvent, mediaFeedEvent, cappingEvent, opModeEvent, diametersEvent;
// Set while the error event stands for the program's stop alone (CTRL_AbortWaits): the waits of bringing the
// machine to rest go on through it.
std::atomic<bool> stopAbortOnly{false};
// The error that signalled the error event, for the job whose wait it ended.
std::mutex pendingErrorMutex;
CtrlPendingError& pendingError = machine_state::Command().pendingError;

std::atomic<ManualEvent*> (&CommandEvents)[kCommandEventCount] = machine_state::Command().events;
std::atomic<QVFaxis*> (&CommandAxes)[kCommandCount] = machine_state::Command().axes;
using Slot = machine_state::CommandPart::Slot;
Slot (&slots)[kCommandCount] = machine_state::Command().slots;
Slot* (&slotOf)[kCommandCount] = machine_state::Command().slotOf;
std::mutex slotMutex;

// One running handler.
struct Frame {
    int index;
    int* args;
    bool wait;
    int waitIndex;
    int limit;
    bool started = false;  // a new request went out on the command's event
    bool refused = false;  // an interlock, a bound or a nested step stopped the command
};

enum class Claim { Ok, Busy, Missing };

Claim claim(int index) {
    std::lock_guard lock(slotMutex);
    Slot* s = slotOf[index];
    if (!s || !s->event) return Claim::Missing;
    auto me = std::this_thread::get_id();
    if (s->depth > 0 && s->owner != me) return Claim::Busy;
    if (!s->event->IsSet() && !s->released) return Claim::Busy;
    s->owner = me;
    ++s->depth;
    return Claim::Ok;
}

void unclaim(int index, bool started) {
    std::lock_guard lock(slotMutex);
    Slot* s = slotOf[index];
    if (!s) return;
    if (s->depth > 0) --s->depth;
    if (started) {
        s->released = false;
        s->motion = true;
    }
}

// Whether a command started on the index's event since the last wait took its result; taken now.
bool takeMotion(int index) {
    std::lock_guard lock(slotMutex);
    Slot* s = slotOf[index];
    return s && std::exchange(s->motion, false);
}

void releaseSlot(int index) {
    std::lock_guard lock(slotMutex);
    if (Slot* s = slotOf[index]; s && s->event && !s->event->IsSet()) s->released = true;
}

bool carriesOn(const char* step);

bool raiseError(int code) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, 0, 0, 0, nullptr);
    return false;
}

void letMessagesThrough() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->HasPendingMessage();
}

PLOTTER& M() { return Plotter(); }

int zPos() { return M().ZImage.Position; }
int xPos() { return M().XImage.Position; }
int wipingZ() { return ParmInt("Motion.Carriage.WipingPositionZ"); }
int heightOffset() { return ParmInt("Motion.CarriageHeight.Offset"); }
int cappingX() { return ParmInt("Motion.Carriage.CappingPosition"); }
int cappingZ() { return ParmInt("Motion.Carriage.CappingPositionZ"); }
bool wiperClear() { return CTRL_GetStatus(ctrl_status::kWiperClear) != 0; }
int speedOf(const char* speedKey, const char* rangeKey) { return ParmInt(speedKey) * ParmInt(rangeKey) / 100; }

// Nested command: true when it was accepted and its handler did not stop (with CMD_WAIT: when it completed).
struct Nested {
    int result = 0;
    bool accepted = false;
};
Nested execute(int code, std::initializer_list<int> args);
// CTRL_WaitPending; axisResult: a motion this wait follows fails when its axis reports an error.
int waitPending(int index, int limitSeconds, bool axisResult);

// A start-up sequence that a restart ended halts the motion it waits for (a halt is a stop, given whatever ended the
// thread's work) and waits for the motion's end no longer than the restart allows, so that it ends within the
// restart's limit.
class SequenceHalt {
public:
    explicit SequenceHalt(std::function<void()> halt) : halt_(std::move(halt)) {}
    // For the wait's condition: the halt is to be given, or the restart's time for the motion has passed.
    bool Due() const { return CtrlStartupEndedByRestart() && (!halted_ || CtrlStartupMotionOverdue()); }
    // After a wait that did not see the motion's end: gives the halt once; true when the motion is no longer waited
    // for.
    bool GivenUp() {
        if (!CtrlStartupEndedByRestart()) return false;
        if (!std::exchange(halted_, true)) halt_();
        return CtrlStartupMotionOverdue();
    }

private:
    std::function<void()> halt_;
    bool halted_ = false;
};

// Halts the axis a command's motion runs on; the capping's, the feed's and the rolls' own events have none.
void haltCommandAxis(int index) {
    const QVFaxis* axis = CommandAxes[index].load();
    PLOTTER& m = M();
    for (QVFdrv* unit : {m.XAxisUnit, m.MediaAxisUnit, m.ZAxisUnit, m.WasherSlot, m.WiperUnit, m.WinderUnit})
        for (int a = 0; axis && unit && a < qvfdrv::kAxes; ++a)
            if (&unit->axes[a] == axis) {
                CLOG("%s halted: the start-up sequence was ended by a restart", CtrlCommandName(index));
                unit->Halt(a);
                return;
            }
}

bool run(int code, std::initializer_list<int> args) {
    Nested n = execute(code, args);
    return (code & CMD_WAIT) ? n.result == 1 : n.accepted;
}

// A handler about to give its motion after a wait: false (and a log line) when the thread's work was ended
// meanwhile, so the motion is not given.
bool carriesOn(const char* step) {
    if (!CtrlWorkEnded()) return true;
    CLOG("%s: not carried on, %s ended this thread's work", step, CtrlWorkEndedBy());
    return false;
}

// Waits while the axis still carries out a move; a move that does not end in time is the axis's move
// time-out; a thread whose work was ended gives no move after it, and raises nothing.
bool waitWhileMoving(QVFdrv* unit, int axis, const char* name) {
    switch (CtrlWait([&] { return unit->GetAxisState(axis) != 4; }, ctrl_limits::kAxisBusyMs)) {
    case CtrlWaitResult::Met: return true;
    case CtrlWaitResult::Ended: return carriesOn(name);
    case CtrlWaitResult::TimedOut: break;
    }
    CLOG("%s: previous move still running", name);
    unit->RaiseAxisError(axis, 506, 0, 0, 0);
    return false;
}

// ---- media feed ----

void stopMediaFeed() {
    PLOTTER& m = M();
    CTRL_SetOutput(ctrl_output::kVacuum, JobState.load() != printengine::kJobNone ? ParmInt("Status.Vacuum") : 0);
    m.WasherLiftedOnStop = 1;
    CTRL_SetOutput(ctrl_output::kLamp, 0);
    MediaFeeding = 0;
    QVFauto::JogAxis(0, m.MediaAxisUnit, m.MediaAxisIndex, 0, kKeep, kKeep, kKeep, kKeep);
    if (CtrlWaitAxis(m.MediaAxisUnit, m.MediaAxisIndex, kFeedStopLimitMs) != 1) CLOG("MEDIA_FEED: jog end not confirmed");
    if (IsBuiltinRollModel() || ParmInt("Options.ExternalUnwinderType") == 2 ||
        ParmInt("Options.ExternalWinderType") == 2)
        run(CMD_UW_SETOPMODE | CMD_WAIT, {0});
}

void mediaFeed(Frame& f, int direction) {
    PLOTTER& m = M();
    ManualEvent* event = CommandEvents[CMD_MEDIA_FEED];
    CLOG("MEDIA_FEED: arg=%d, current=%d", direction, static_cast<int>(MediaFeeding));
    if (direction == static_cast<int>(MediaFeeding) || FindDiametersRunning || !m.MediaAxisUnit) {
        event->Set();
        return;
    }
    event->Reset();
    f.started = true;
    if (direction == 0) {
        stopMediaFeed();
        event->Set();
        return;
    }
    // A feed in the other direction stops first; the stop runs here, the command's own event being taken.
    if (static_cast<int>(MediaFeeding) != 0) stopMediaFeed();
    bool rollsInAuto = false;
    auto abandon = [&] {
        MediaFeeding = 0;
        f.refused = true;
        // A feed given up leaves no roll in AUTO: their control would go on pulling the resting media.
        if (rollsInAuto) run(CMD_UW_SETOPMODE | CMD_WAIT, {0});
        event->Set();
    };
    MediaFeeding = direction;
    if (direction == 1) {
        if (IsWasherModel()) {
            CTRL_WaitPending(CMD_WASHER, kDefaultLimit);
            if (ParmInt("Status.Washer") && !run(CMD_WASHER | CMD_WAIT, {1})) return abandon();
        }
        if (m.WasherLiftedOnStop) {
            m.WasherLiftedOnStop = 0;
            CTRL_Delay(500);
        }
        MediaFeedRecord& r = m.MediaFeed;
        if (r.PressureRollIntroduction && r.PressureRollIntroduction->Value() != 0) {
            r.PressureRollMoveRequest = 1;
            const CtrlWaitResult wait =
                CtrlWait([&] { return r.PressureRollMoveRequest.load() == 0; }, ctrl_limits::kPressureRollMs);
            const bool served = wait == CtrlWaitResult::Met;
            if (wait == CtrlWaitResult::Ended) {
                r.PressureRollMoveRequest = 0;
                carriesOn("MEDIA_FEED");
                return abandon();
            }
            if (!served || !r.PressureRollDown) {
                CLOG("PressureRollDown=%d,PressureRollUp=%d,ProtectionStatus=%d,FoldDetected=%d,MediaPresent=%d,"
                     "ExternalStop=%d,FlagPaperOutOfRange=%d,AbortFoldSensor=%d,PauseFoldSensor=%d,",
                     r.PressureRollDown.load(), r.PressureRollUp.load(), r.ProtectionStatus.load(),
                     r.FoldDetected.load(), r.MediaPresent.load(), r.ExternalStop.load(), r.FlagPaperOutOfRange.load(),
                     r.AbortFoldSensor.load(), r.PauseFoldSensor.load());
                // Feeding with the roll up would slip the media under the heads.
                CLOG("Pressure roll: sensor down not active");
                if (!served) r.PressureRollMoveRequest = 0;
                m.MediaAxisUnit->RaiseAxisError(m.MediaAxisIndex, 503, 0, 0, 0);
                return abandon();
            }
        }
    } else if (IsWasherModel()) {
        CTRL_WaitPending(CMD_WASHER, kDefaultLimit);
        if (!run(CMD_WASHER | CMD_WAIT, {0})) return abandon();
    }
    if (!carriesOn("MEDIA_FEED")) return abandon();
    CTRL_SetOutput(ctrl_output::kVacuum, ParmInt("Status.Vacuum"));
    CTRL_SetOutput(ctrl_output::kLamp, 1);
    bool extU = ParmInt("Options.ExternalUnwinderType") == 2, extW = ParmInt("Options.ExternalWinderType") == 2;
    if (IsBuiltinRollModel() || (extU && m.MediaFeed.MediaPresent) || (extW && m.MediaFeed.MediaPresent)) {
        // Given unless the work was ended before: then the rolls may be in AUTO whatever its wait said.
        rollsInAuto = !CtrlWorkEnded();
        run(CMD_UW_SETOPMODE | CMD_WAIT, {1});
    }
    if (!carriesOn("MEDIA_FEED")) return abandon();
    QVFauto::JogAxis(0, m.MediaAxisUnit, m.MediaAxisIndex, 1, direction == 1 ? 1 : 0,
                     speedOf("Motion.Belt.JogSpeed", "Motion.Belt.MaxSpeedRange"), kKeep, kKeep);
    event->Set();
}

// ---- carriage X ----

void xHome(Frame& f) {
    PLOTTER& m = M();
    if (!IsLegacyCappingModel()) {
        CTRL_UpdateEncoders();
        if (!wiperClear()) return void(f.refused = !raiseError(55));
        if (zPos() < wipingZ() + ZMm(0.4)) return void(f.refused = !raiseError(58));
    }
    if (!m.XAxisUnit) return;
    f.limit = kHomeLimit;
    f.started = true;
    m.XAxisUnit->Home(m.XAxisIndex, kKeep, kKeep);
}

void xJog(Frame& f, int enable, int direction) {
    PLOTTER& m = M();
    // The interlocks guard the start of a jog, never its stop.
    if (enable) {
        if (!CTRL_GetStatus(ctrl_status::kZReady)) return void(f.refused = !raiseError(77));
        if (!IsLegacyCappingModel()) {
            if (zPos() < wipingZ() + ZMm(0.3) && !wiperClear()) return void(f.refused = !raiseError(55));
            if (zPos() < heightOffset() - ZMm(0.4)) return void(f.refused = !raiseError(58));
        }
    }
    if (!enable && !m.XAxisUnit->IsBusy(m.XAxisIndex)) return;
    f.started = true;
    m.XAxisUnit->Jog(m.XAxisIndex, enable, direction, kKeep, kKeep, kKeep);
}

void xPosition(Frame& f, const int* a) {
    PLOTTER& m = M();
    int acceleration = a[3] ? a[3] : CarriageAccel / 5;
    int deceleration = a[4] ? a[4] : CarriageDecel / 5;
    if (!IsLegacyCappingModel()) {
        if (m.WiperPositionLost && std::abs(zPos()) > ZMm(0.3)) return void(f.refused = !raiseError(50));
        if (zPos() < wipingZ() + ZMm(0.3) && !wiperClear()) return void(f.refused = !raiseError(55));
        if (zPos() < heightOffset() - ZMm(0.4)) return void(f.refused = !raiseError(58));
    }
    if (!waitWhileMoving(m.XAxisUnit, m.XAxisIndex, "CMD_X_POSITION")) return void(f.refused = true);
    if (int state = m.XAxisUnit->GetAxisState(m.XAxisIndex); state != 0) CLOG("CMD_X_POSITION GetState=%d", state);
    f.started = true;
    m.XAxisUnit->Move(m.XAxisIndex, a[1], a[0], a[2], acceleration, deceleration, a[5]);
}

// ---- media Y ----

void yPosition(Frame& f, const int* a) {
    PLOTTER& m = M();
    if (ParmValueById(kTestDisableMediaFeedingId) != 0) return;
    if (IsWasherModel() && m.WasherLiftedOnStop) {
        m.WasherLiftedOnStop = 0;
        CTRL_Delay(500);
    }
    if (!waitWhileMoving(m.MediaAxisUnit, m.MediaAxisIndex, "CMD_Y_POSITION") || !carriesOn("CMD_Y_POSITION"))
        return void(f.refused = true);
    f.started = true;
    m.MediaAxisUnit->Move(m.MediaAxisIndex, a[1], a[0], a[2], kKeep, kKeep, a[3]);
}

// ---- carriage height Z ----

void zHome(Frame& f, int force) {
    PLOTTER& m = M();
    if (CTRL_GetStatus(ctrl_status::kZReferenced) && !force && CTRL_GetStatus(ctrl_status::kZReady)) return;
    if (!m.ZAxisUnit) return;
    f.limit = kHomeLimit;
    f.started = true;
    m.ZAxisUnit->Home(m.ZAxisIndex, kKeep, kKeep);
}

void zJog(Frame& f, int enable, int up) {
    PLOTTER& m = M();
    if (!enable && !m.ZAxisUnit->IsBusy(m.ZAxisIndex)) return;
    f.started = true;
    m.ZAxisUnit->Jog(m.ZAxisIndex, enable, up == 0 ? 1 : 0, kKeep, kKeep, kKeep);
}

void zPosition(Frame& f, int position, int mode, int noInterlock) {
    PLOTTER& m = M();
    if (!IsLegacyCappingModel()) {
        if (m.WiperPositionLost && position != 0) return void(f.refused = !raiseError(50));
        if (!noInterlock) {
            if (!wiperClear() && position < wipingZ() - ZMm(0.1)) return void(f.refused = !raiseError(59));
            CTRL_UpdateEncoders();
            if (std::abs(xPos() - cappingX()) > XMm(1.2) && position < heightOffset() - ZMm(0.1))
                return void(f.refused = !raiseError(60));
        }
    }
    f.limit = kHomeLimit;
    f.started = true;
    m.ZAxisUnit->Move(m.ZAxisIndex, mode, position, kKeep, kKeep, kKeep, kKeep);
}

// ---- capping ----

void logEncoders() {
    PLOTTER& m = M();
    CLOG("Encoders: X:%d, Y:%d, Z:%d, S:%d", m.XImage.Position.load(), m.MediaImage.Position.load(),
         m.ZImage.Position.load(), m.RollImage.Position.load());
}

void setCapping(Frame& f, int close) {
    PLOTTER& m = M();
    bool keepOpen = ParmValueById(kTestKeepCappingOpenId) != 0;
    if (!IsLegacyCappingModel()) {
        if (keepOpen) close = 0;
        if (!CTRL_GetStatus(ctrl_status::kZReady)) return void(f.refused = !raiseError(77));
        if (close) {
            CTRL_UpdateEncoders();
            logEncoders();
            int kept = xPos();
            CTRL_Delay(250);
            // Cut short, the delay compared nothing: the carriage may still move.
            if (!carriesOn("CMD_SET_CAPPING")) return void(f.refused = true);
            CTRL_UpdateEncoders();
            logEncoders();
            if (std::abs(xPos() - kept) > XMm(1.0)) {
                CLOG("CMD_SET_CAPPING error %d %d", kept, xPos());
                return void(f.refused = !raiseError(51));
            }
            if (std::abs(xPos() - cappingX()) > XMm(1.2)) {
                CLOG("CMD_SET_CAPPING - Encoder X in wrong position: expected=%d, current=%d", cappingX(), xPos());
                return void(f.refused = !raiseError(52));
            }
            if (!wiperClear()) return void(f.refused = !raiseError(57));
        }
        f.wait = true;
        f.waitIndex = CMD_Z_POSITION;
        f.limit = kDefaultLimit;
        // The capping is the carriage height: a refused height move leaves nothing to wait for.
        if (!run(CMD_Z_POSITION, {close ? cappingZ() : wipingZ() + ZMm(4), 0, 0})) f.refused = true;
        return;
    }
    if (close) {
        int span = XMm(ModelTraits().cappingCheckSpanMm);
        CTRL_Delay(750);
        CTRL_UpdateEncoders();
        logEncoders();
        int kept = xPos();
        CTRL_Delay(250);
        if (!carriesOn("CMD_SET_CAPPING")) return void(f.refused = true);
        CTRL_UpdateEncoders();
        logEncoders();
        if (std::abs(xPos() - kept) > XMm(1.0)) return void(f.refused = !raiseError(51));
        if (std::abs(xPos() - cappingX()) >= XMm(0.5) && !(kept > cappingX() + span + XMm(50)))
            return void(f.refused = !raiseError(52));
    }
    ChangeCounters([](UsageCounters& c) { ++c.CappingMotion; });
    ManualEvent* event = CommandEvents[CMD_SET_CAPPING];
    m.PendingCappingEvent = event;
    event->Reset();
    f.started = true;
    m.CappingOpenRequest = (keepOpen || !close) ? 1 : 0;
}

// ---- washer ----

void washer(Frame& f, int up) {
    PLOTTER& m = M();
    CLOG("Washer cmd (%s)", up ? "up" : "down");
    if (m.WasherUp == up) {
        CLOG("Washer already in requested position");
        CommandEvents[CMD_WASHER].load()->Set();
        return;
    }
    m.WasherBusy = 1;
    int overrun = ParmInt("Settings.Belt.WasherOverrun");
    auto stop = [&] {
        m.WasherBusy = 0;
        f.refused = true;
    };
    if (up) {
        if (overrun && !m.WasherUp &&
            !run(CMD_Y_POSITION | CMD_WAIT,
                 {-BeltMm(overrun), 1, speedOf("Motion.Belt.JogSpeed", "Motion.Belt.MaxSpeedRange"), 0}))
            return stop();
        if (!carriesOn("Washer cmd (up)")) return stop();
        m.WasherLiftedOnStop = 0;
        if (overrun) run(CMD_Y_POSITION, {BeltMm(overrun), 1, speedOf("Motion.Belt.SlowSpeed", "Motion.Belt.MaxSpeedRange"), 0});
        if (!carriesOn("Washer cmd (up)")) return stop();
        f.started = true;
        MoveUnitAndWait(&M(), 0, m.WasherSlot, 0, 1, kKeep, kKeep, kKeep, kKeep);
        if (overrun && !CTRL_WaitPending(CMD_Y_POSITION, kDefaultLimit)) return stop();
    } else {
        f.started = true;
        // A lowering whose wait a restart ended ran on to its end: no time-out of the washer's.
        if (MoveUnitAndWait(&M(), ctrl_limits::kWasherLowerMs, m.WasherSlot, 0, 0, kKeep, kKeep, kKeep, kKeep) == 0) {
            CLOG("Washer cmd (down): washer not lowered in time");
            m.WasherSlot->RaiseAxisError(0, 506, 0, 0, 0);
            return stop();
        }
    }
    m.WasherBusy = 0;
}

// ---- wiper ----

bool wiperMove(int target) { return run(CMD_WIPER_MOVETO | CMD_WAIT, {target}); }
bool zTo(int position) { return run(CMD_Z_POSITION | CMD_WAIT, {position, 0, 0}); }

void wiping(Frame& f) {
    PLOTTER& m = M();
    f.wait = true;
    f.limit = kDefaultLimit;
    int w = wipingZ();
    bool ok = true;
    if (IsMachineModel(MachineModel::Re3)) {
        if (!CTRL_GetStatus(ctrl_status::kWiperDown)) ok = zTo(w + ZMm(2)) && wiperMove(0);
        ok = ok && zTo(w);
        if (ok) {
            bool r = wiperMove(0);
            if (!r) zTo(w + ZMm(4));
            ok = r;
        }
    } else if (!IsLegacyCappingModel()) {
        CTRL_WaitPending(CMD_WIPER_MOVETO, kDefaultLimit);
        ok = zTo(w + ZMm(4)) && wiperMove(1) && zTo(w) && wiperMove(2) && zTo(w + ZMm(4)) && wiperMove(0);
    } else if (ParmInt("InkSupply.Cleaning.CappingType") <= 1) {
        m.WiperEvent.Reset();
        f.started = true;
        m.WipingRequest = 1;
    } else {
        ok = run(CMD_SET_CAPPING | CMD_WAIT, {0}) && wiperMove(1) && run(CMD_SET_CAPPING | CMD_WAIT, {2}) &&
             wiperMove(2);
        if (ok) {
            run(CMD_SET_CAPPING, {0});
            CTRL_Delay(800);
            ok = wiperMove(1);
            CTRL_WaitPending(CMD_SET_CAPPING, -1);
            CommandEvents[CMD_WIPING].load()->Set();
        }
    }
    // A failed step ends the cycle; the wiper event may already be set by the last completed move.
    if (!ok) f.refused = true;
}

void wiperJog(Frame* f, int enable) {
    PLOTTER& m = M();
    // The carriage's height guards the start of a jog, never its stop.
    if (enable && zPos() < wipingZ() + ZMm(1.0)) {
        raiseError(56);
        if (f) f->refused = true;
        return;
    }
    if (IsWiperDriveModel() && m.WiperUnit) {
        if (f) f->started = true;
        m.WiperUnit->Jog(0, enable, 0, m.WiperJogSpeed, kKeep, kKeep);
    } else {
        m.WiperJogRequest = static_cast<std::uint8_t>(enable);
    }
}

// The carriage's height guards every motion of the wiper home, not only its start: false (error 56 and a log line)
// when the carriage came into the wiping height meanwhile.
bool carriageAboveWiper(const char* step) {
    if (zPos() >= wipingZ() + ZMm(1.0)) return true;
    CLOG("CMD_WIPER_HOME: the carriage is in the wiping height, %s not started", step);
    return raiseError(56);
}

void wiperHome(Frame& f) {
    PLOTTER& m = M();
    if (!m.WiperUnit) return;
    if (zPos() < wipingZ() + ZMm(1.0)) return void(f.refused = !raiseError(56));
    if (!CTRL_GetStatus(ctrl_status::kWiperDown)) {
        wiperJog(&f, 1);
        if (f.refused) return;
        const CtrlWaitResult down =
            CtrlWait([] { return CTRL_GetStatus(ctrl_status::kWiperDown) != 0; }, ctrl_limits::kWiperDownMs);
        wiperJog(nullptr, 0);
        CtrlWaitAxis(m.WiperUnit, 0, ctrl_limits::kWiperDownMs);
        if (down == CtrlWaitResult::Ended || !carriesOn("CMD_WIPER_HOME")) return void(f.refused = true);
        if (down != CtrlWaitResult::Met) {
            CLOG("CMD_WIPER_HOME: wiper down sensor not reached");
            m.WiperUnit->RaiseAxisError(0, 504, 0, 0, 0);
            return void(f.refused = true);
        }
    }
    if (!carriageAboveWiper("the homing")) return void(f.refused = true);
    f.started = true;
    HomeUnit(m.WiperUnit, kKeep, kKeep);
    int r = CtrlWaitAxis(m.WiperUnit, 0, ctrl_limits::kWiperHomeMs);
    if (r == kAxisWaitEnded) return void(f.refused = !carriesOn("CMD_WIPER_HOME"));
    if (r == 0) {
        CLOG("CMD_WIPER_HOME: homing not ended in time");
        m.WiperUnit->RaiseAxisError(0, 505, 0, 0, 0);
        return void(f.refused = true);
    }
    CTRL_Delay(800);
    if (!carriesOn("CMD_WIPER_HOME")) return void(f.refused = true);
    if (ModelTraits().family != MachineFamily::ServoRolls) return;
    if (!carriageAboveWiper("the move off the home")) return void(f.refused = true);
    MoveUnitAndWait(&M(), ctrl_limits::kWiperHomeMs, m.WiperUnit, 0, -2000, kKeep, kKeep, kKeep, kKeep);
}

void wiperMoveTo(Frame& f, int target) {
    PLOTTER& m = M();
    if (target < 0 || target > 3) {
        CLOG("CMD_WIPER_MOVETO: target %d refused (0 to 3)", target);
        return void(f.refused = true);
    }
    int w = wipingZ();
    if (IsWiperDriveModel() && m.WiperUnit) {
        struct Row {
            const char* position;
            int factor;
            const char* speed;
            double zMargin;
        };
        static constexpr Row rows[4] = {
            {"Motion.Wiper.DownPos", 1, "Motion.Wiper.ToDownSpeed", 0.3},
            {"Motion.Wiper.StartPos", 1, "Motion.Wiper.ToStartSpeed", 0.3},
            {"Motion.Wiper.EndPos", 1, "Motion.Wiper.ToEndSpeed", -0.3},
            {"Motion.Wiper.DownPos", 2, "Motion.Wiper.ToDownSpeed", 0.3},
        };
        const Row& r = rows[target];
        if (zPos() < w + ZMm(r.zMargin)) return void(f.refused = !raiseError(56));
        f.started = true;
        m.WiperUnit->Move(0, 0, r.factor * ParmInt(r.position), ParmInt(r.speed), kKeep, kKeep, kKeep);
        return;
    }
    int request = 0;
    double margin = 0.3;
    switch (target) {
    case 1: request = 1; break;
    case 2: request = 2; margin = -0.3; break;
    default: {
        request = ModelTraits().wiperParkTarget;
        if (IsMachineModel(MachineModel::Re3)) margin = -1.0;
    }
    }
    if (!IsLegacyCappingModel()) {
        CTRL_UpdateEncoders();
        if (zPos() < w + ZMm(margin)) return void(f.refused = !raiseError(56));
    }
    m.WiperEvent.Reset();
    f.started = true;
    m.WiperTarget = request;
    m.WiperRequest = 1;
}

// ---- rolls ----

void setRequests(int value, bool builtin, bool extW, bool extU) {
    PLOTTER& m = M();
    auto v = static_cast<std::uint8_t>(value);
    if (builtin) m.WinderRoll.AutoMode = m.UnwinderRoll.AutoMode = m.FeederRoll.AutoMode = v;
    if (extW) m.ExtWinderRoll.AutoMode = v;
    if (extU) m.ExtUnwinderRoll.AutoMode = v;
}

void setOpMode(Frame& f, int mode) {
    PLOTTER& m = M();
    ManualEvent* event = CommandEvents[CMD_UW_SETOPMODE];
    bool builtin = IsBuiltinRollModel();
    bool extW = ParmInt("Options.ExternalWinderType") == 2, extU = ParmInt("Options.ExternalUnwinderType") == 2;
    if (!builtin && !extW && !extU) return event->Set();
    if (mode == 2) {
        if (ModelTraits().rollControl && ParmInt("Motion.Winder.Type") == 0 &&
            ParmInt("Options.BuiltinWinderUnwinder") != 1) {
            event->Reset();
            f.started = true;
            setRequests(2, true, false, false);
        }
        return;
    }
    int status = 0;
    if (builtin) {
        status = (m.WinderRoll.AutoMode || m.UnwinderRoll.AutoMode || m.FeederRoll.AutoMode) ? 1 : 0;
        CLOG("Plotter.Winder.EnableAutoMode=%d,Plotter.Unwinder.EnableAutoMode=%d,Plotter.Feeder.EnableAutoMode=%d",
             m.WinderRoll.AutoMode.load(), m.UnwinderRoll.AutoMode.load(), m.FeederRoll.AutoMode.load());
    }
    if (extW) status |= m.ExtWinderRoll.AutoMode;
    if (extU) {
        int direction = ParmInt("NVram.ExtUnwinderRollDirection");
        if (!m.MediaFeed.MediaPresent || direction == 0) {
            event->Set();
            CLOG("CMD_UW_SETOPMODE MediaPresent:%d Direction:%d", m.MediaFeed.MediaPresent.load(), direction);
            return;
        }
        status |= m.ExtUnwinderRoll.AutoMode;
    }
    if (mode) {
        ++UwOpModeCounter;
    } else {
        --UwOpModeCounter;
        f.limit = 3;
    }
    int counter = UwOpModeCounter;
    CLOG("UW_OpmodeCounter:%d, status:%d, MediaPresent:%d", counter, status, m.MediaFeed.MediaPresent.load());
    if (counter < 0) {
        UwOpModeCounter = 0;
        event->Set();
    } else if (counter == 0 && status) {
        event->Reset();
        f.started = true;
        setRequests(0, builtin, extW, extU);
    } else if (mode && counter > 0 && !status) {
        // Only a request for AUTO puts the rolls into it: a decrement that finds them out of AUTO (they leave it on
        // their own at a search time-out or a dual-unwinder switch) leaves them out.
        event->Reset();
        f.started = true;
        setRequests(1, builtin, extW, extU);
    } else {
        event->Set();
    }
}

// Polls every 5 ms until both rolls report steady 20 times in a row or 5 s have passed on the machine's clock.
// Ends at once, false, when the error event is signalled (an error, or the program's stop, ends every command
// wait, and the rolls' measure with them) or a restart asked for the machine back.
bool steadyWait(QVFdrv* winder, QVFdrv* unwinder, int& steady, int& resets) {
    steady = resets = 0;
    const std::int64_t end = CtrlNowMs() + kSteadyLimitMs;
    while (steady < kSteadyPolls && CtrlNowMs() < end) {
        if (CTRL_ErrorPending() || CtrlWorkEnded()) return false;
        CtrlSleep(kSteadyPollMs);
        if (winder->axes[0].statusFlags[0] && unwinder->axes[0].statusFlags[0]) {
            ++steady;
        } else {
            steady = 0;
            ++resets;
        }
    }
    return true;
}

void findDiameters(Frame& f) {
    PLOTTER& m = M();
    ManualEvent* event = CommandEvents[CMD_UW_FIND_DIAMETERS];
    int builtinOption = ParmInt("Options.BuiltinWinderUnwinder");
    if (!ModelTraits().rollControl || builtinOption == 1 || builtinOption == 2) return event->Set();
    FindDiametersRunning = true;
    event->Reset();
    f.started = true;
    bool printing = PrintingON;
    PrintingON = false;
    QVFdrv blank;
    QVFdrv* winder = m.WinderUnit ? m.WinderUnit : &blank;
    QVFdrv* unwinder = m.UnwinderUnit ? m.UnwinderUnit : &blank;
    int steady = 0, resets = 0;
    // False when an error or the program's stop ended the settle: the rolls' positions then measure nothing.
    auto settle = [&] {
        const bool settled = steadyWait(winder, unwinder, steady, resets);
        CLOG("FIND_DIAMETERS: steady_reset_counter=%d steady_counter=%d", resets, steady);
        CLOG("FIND_DIAMETERS: w_encoder=%d, u_encoder=%d", winder->axes[0].actualPosition.load(),
             unwinder->axes[0].actualPosition.load());
        return settled;
    };
    // The measure moves the belt, whose drive a halt refuses while it is not powered: a job measures before it
    // powers the belt for its passes. The power is given for the measure and left as it was found.
    const bool beltPowered = m.MediaImage.Power != 0;
    if (!beltPowered) CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
    const auto end = [&] {
        if (!beltPowered) CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
        PrintingON = printing;
        event->Set();
        FindDiametersRunning = false;
    };
    // A measure cut short changes nothing: the forward estimate of a run whose backward measure was cut is no
    // better than the diameters before.
    const PLOTTER::RollEstimates before = m.SaveRollEstimates();
    const auto broken = [&] {
        m.RestoreRollEstimates(before);
        CLOG("FIND_DIAMETERS: the measure was cut by an error, a stop or a restart, the diameters are kept");
        run(CMD_UW_SETOPMODE | CMD_WAIT, {0});
        end();
    };
    CLOG("FIND_DIAMETERS: EnterAutoMode");
    run(CMD_UW_SETOPMODE | CMD_WAIT, {1});
    if (!settle()) return broken();
    CLOG("FIND_DIAMETERS: EnterAutoMode done");
    auto measure = [&](int mm) {
        int w0 = winder->axes[0].actualPosition, u0 = unwinder->axes[0].actualPosition;
        run(CMD_Y_POSITION | CMD_WAIT, {BeltMm(mm), 1, ParmInt("Motion.Belt.MaxSpeedRange") * 10 / 100, 0});
        if (!settle()) return false;
        int wd = std::abs(winder->axes[0].actualPosition - w0), ud = std::abs(unwinder->axes[0].actualPosition - u0);
        CLOG("FIND_DIAMETERS: winder_delta=%d, unwinder_delta=%d", wd, ud);
        m.UpdateRollDiameters(50, ud, wd);
        return true;
    };
    if (!measure(50)) return broken();
    double unwinderDiameter = m.UnwinderRoll.Diameter, winderDiameter = m.WinderRoll.Diameter;
    if (!ParmInt("Options.EnableExternalDryer")) {
        if (!measure(-50)) return broken();
        m.UnwinderRoll.Diameter.Set((unwinderDiameter + m.UnwinderRoll.Diameter) / 2);
        m.WinderRoll.Diameter.Set((winderDiameter + m.WinderRoll.Diameter) / 2);
    }
    CLOG("Avg Diameters: Unwinder=%d Winder=%d", static_cast<int>(m.UnwinderRoll.Diameter),
         static_cast<int>(m.WinderRoll.Diameter));
    run(CMD_UW_SETOPMODE | CMD_WAIT, {0});
    double nearEnd = ParmValue("Settings.Unwinder.NearEndDiameter");
    if (nearEnd != 0 && m.UnwinderRoll.Diameter < nearEnd) MachineStatusFlags |= status_flag::UnwinderNearEnd;
    else MachineStatusFlags &= ~status_flag::UnwinderNearEnd;
    end();
}

void winderJog(Frame& f, int enable, int direction) {
    f.started = true;
    M().WinderUnit->Jog(0, enable, direction, kKeep, kKeep, kKeep);
}

void runHandler(Frame& f) {
    const int* a = f.args;
    switch (f.index) {
    case CMD_MEDIA_FEED: mediaFeed(f, a[0]); break;
    case CMD_X_HOME: xHome(f); break;
    case CMD_X_JOG: xJog(f, a[0], a[1]); break;
    case CMD_X_POSITION: xPosition(f, a); break;
    case CMD_Y_POSITION: yPosition(f, a); break;
    case CMD_Z_HOME: zHome(f, a[0]); break;
    case CMD_Z_JOG: zJog(f, a[0], a[1]); break;
    case CMD_Z_POSITION: zPosition(f, a[0], a[1], a[2]); break;
    case CMD_SET_CAPPING: setCapping(f, a[0]); break;
    case CMD_WASHER: washer(f, a[0]); break;
    case CMD_WIPING: wiping(f); break;
    case CMD_WIPER_HOME: wiperHome(f); break;
    case CMD_WIPER_JOG: wiperJog(&f, a[0]); break;
    case CMD_WIPER_MOVETO: wiperMoveTo(f, a[0]); break;
    case CMD_W_JOG: winderJog(f, a[0], a[1]); break;
    case CMD_UW_SETOPMODE: setOpMode(f, a[0]); break;
    case CMD_UW_FIND_DIAMETERS: findDiameters(f); break;
    default: break;  // no handler
    }
}

// The commands that stop a motion: the only ones a thread whose work was ended still gives.
bool stopsMotion(int index, std::initializer_list<int> args) {
    const int first = args.size() > 0 ? *args.begin() : 0;
    switch (index) {
    case CMD_MEDIA_FEED:
    case CMD_X_JOG:
    case CMD_Z_JOG:
    case CMD_WIPER_JOG:
    case CMD_U_JOG:
    case CMD_W_JOG:
    case CMD_UW_SETOPMODE: return first == 0;
    default: return false;
    }
}

// False (and a log line) when the calling thread's work was ended and the command would start a motion.
bool givenOnEnd(int code, std::initializer_list<int> args) {
    if (!CtrlWorkEnded() || stopsMotion(code & 0xfff, args)) return true;
    CLOG("%s not run: %s ended this thread's work", CtrlCommandName(code & 0xfff), CtrlWorkEndedBy());
    return false;
}

Nested execute(int code, std::initializer_list<int> list) {
    Nested n;
    if (ControllerSimulation()) {
        n.result = 1;
        n.accepted = true;
        return n;
    }
    int index = code & 0xfff;
    const char* name = CtrlCommandName(index);
    if (!givenOnEnd(code, list)) return n;
    // A command that stops a motion on a thread whose work was ended runs whole: it brings the machine to rest.
    std::optional<CtrlBringToRest> rest;
    if (CtrlWorkEnded()) rest.emplace();
    Claim c = index < kCommandCount ? claim(index) : Claim::Missing;
    if (c == Claim::Busy) {
        CLOG("Rejecting %s already in progress!", name);
        return n;
    }
    if (c == Claim::Missing) {
        CLOG("Rejecting %s: not available on this machine", name);
        return n;
    }
    CLOG("Executing %s", name);
    int args[6] = {};
    int k = 0;
    for (int v : list)
        if (k < 6) args[k++] = v;
    Frame f{index, args, (code & CMD_WAIT) != 0, index, kDefaultLimit};
    runHandler(f);
    unclaim(index, f.started);
    n.accepted = !f.refused;
    if (f.refused) return n;
    // A handler that found nothing to do leaves the axis as it was: an older failure is not this command's.
    if (f.wait) n.result = waitPending(f.waitIndex, f.limit, f.started || f.waitIndex != f.index);
    return n;
}

}  // namespace

const char* CtrlCommandName(int index) {
    return index >= 0 && index < kCommandCount ? kCommandNames[index] : "CMD_?";
}

namespace {
std::atomic<qvf::CallLog*> commandCallLog{nullptr};
}  // namespace

void CTRL_SetCallLog(qvf::CallLog* log) { commandCallLog = log; }

int CTRL_ExecuteCommandArgs(int code, std::initializer_list<int> args) {
    const MachineRead read;
    if (!read) {
        CLOG("%s not run: the machine is being rebuilt", CtrlCommandName(code & 0xfff));
        return 0;
    }
    // Only commands given are recorded.
    if (!ControllerSimulation() && !givenOnEnd(code, args)) return 0;
    if (qvf::CallLog* log = commandCallLog.load()) {
        std::string line = std::string("CTRL_ExecuteCommand(") + CtrlCommandName(code & 0xfff);
        if (code & CMD_WAIT) line += "|CMD_WAIT";
        for (int a : args) line += ", " + std::to_string(a);
        log->Record(line + ")");
    }
    return execute(code, args).result;
}

int CTRL_WaitPending(int index, int limitSeconds) {
    const MachineRead read;
    return read ? waitPending(index, limitSeconds, true) : 0;
}

namespace {
// Nothing completes a motion once the automation loop has stopped, and what set the command's event (the loop's
// release of its waiters) saw no end of it: the wait ends at once, never done, and nothing settles after it.
int loopStopped(int index) {
    CLOG("Wait pending %s = ERROR, the automation loop has stopped", CtrlCommandName(index));
    takeMotion(index);
    releaseSlot(index);
    return 0;
}

int waitPending(int index, int limitSeconds, bool axisResult) {
    if (ControllerSimulation()) {
        CtrlSleep(100);
        return 1;
    }
    if (index == CMD_Y_POSITION && ParmValueById(kTestDisableMediaFeedingId) != 0) return 1;
    if (index == CMD_Z_POSITION && NoMotion()) return 1;
    if (index == CMD_WASHER) {
        if (!IsWasherModel() || (ModelTraits().family == MachineFamily::ServoBelt && !M().WasherSlot)) return 1;
    }
    const char* name = CtrlCommandName(index);
    ManualEvent* event = index >= 0 && index < kCommandCount ? CommandEvents[index].load() : nullptr;
    ManualEvent* error = CommandEvents[CMD_ERROR];
    if (!event || !error) {
        CLOG("Wait pending %s: no event", name);
        return 0;
    }
    CLOG("Wait pending %s", name);
    SequenceHalt halt([index] { haltCommandAxis(index); });
    // The program's stop ends no wait of bringing the machine to rest; an error or a halt ends every wait.
    const bool resting = CtrlBringingToRest();
    const auto failed = [&] { return error->IsSet() && !(resting && stopAbortOnly.load()); };
    for (int seconds = 0;;) {
        {
            // The motion runs on to its end also once the thread's work was ended (a restart's request): the thread
            // gives the machine back at rest. Only a release of the units ends it at once: they are about to go.
            const CtrlBringToRest rest;
            CtrlWaitUntil([&] { return failed() || event->IsSet() || halt.Due(); }, 1000);
        }
        if (CtrlLoopStopped()) return loopStopped(index);
        const bool released = (MachineReadAskedBack() || halt.GivenUp()) && !event->IsSet();
        if (failed() || released) {
            if (CtrlWorkEnded()) CLOG("Wait pending %s = ENDED by %s", name, CtrlWorkEndedBy());
            else CLOG("Wait pending %s = ERROR", name);
            takeMotion(index);
            releaseSlot(index);
            CTRL_AfterCommand(index);
            return 0;
        }
        if (event->IsSet() && CtrlWorkEnded()) {
            // Ended, not done: the sequence that waits takes no further step on it.
            CLOG("Wait pending %s = ENDED by %s", name, CtrlWorkEndedBy());
            takeMotion(index);
            CTRL_AfterCommand(index);
            return 0;
        }
        if (event->IsSet()) {
            CTRL_AfterCommand(index);
            // The loop may have stopped while the motion settled: then its end was the loop's release, not seen.
            if (CtrlLoopStopped()) return loopStopped(index);
            // A drive that refused or broke off the motion (halted, not powered, out of range) ends it too, and
            // not every such error reaches the error event. Only the motion's first wait reports it: a wait for
            // an axis at rest must not fail on an error already reported.
            const bool motion = takeMotion(index);
            const QVFaxis* axis = axisResult && motion ? CommandAxes[index].load() : nullptr;
            if (const std::uint32_t code = axis ? axis->errorWord.load() : 0) {
                CLOG("Wait pending %s = ERROR (axis error %u)", name, code);
                return 0;
            }
            CLOG("Wait pending %s = DONE", name);
            return 1;
        }
        // The program's stop leaves bringing the machine to rest its share of the stop's limit, no more.
        if (++seconds == limitSeconds || CtrlRestTimeUp()) {
            if (CtrlWorkEnded()) CLOG("Wait pending %s = ENDED by %s, the motion not over in time", name, CtrlWorkEndedBy());
            else CLOG("Wait pending %s = TIMEOUT", name);
            takeMotion(index);
            releaseSlot(index);
            CTRL_AfterCommand(index);
            return 0;
        }
        letMessagesThrough();
    }
}
}  // namespace

void CTRL_AfterCommand(int index) {
    const MachineRead read;
    if (!read) return;
    PLOTTER& m = M();
    switch (index) {
    case CMD_X_HOME:
        if (m.XAxisUnit && m.XAxisUnit->axes[m.XAxisIndex].refDone) {
            m.XAxisUnit->axes[m.XAxisIndex].maxCurrent = 0;
            if (UvOption()) {
                m.UvHomePulse = 1;
                CtrlSleep(100);
                m.UvHomePulse = 0;
            }
            CTRL_Delay(500);
        }
        break;
    case CMD_Z_HOME:
        CTRL_Delay(500);
        CTRL_UpdateEncoders();
        CTRL_UpdateMotionParameters(true);
        break;
    case CMD_Z_JOG:
    case CMD_Z_POSITION:
        CTRL_Delay(100);
        CTRL_UpdateEncoders();
        CTRL_UpdateMotionParameters(true);
        break;
    case CMD_SET_CAPPING:
        if (IsLegacyCappingModel()) CTRL_Delay(300);
        break;
    default: break;
    }
}

namespace {
void delaySteps(int milliseconds, bool whole) {
    int steps = std::max(1, milliseconds / 100);
    for (int i = 0; i < steps; ++i) {
        // A full delay also during a stop. A thread whose work was ended takes no further step, but a step already
        // begun (a pulse, a notice) runs whole.
        if (!whole && CtrlWorkEnded()) return;
        CtrlWaitUntil(nullptr, 100);
        letMessagesThrough();
    }
}
}  // namespace

void CTRL_Delay(int milliseconds) { delaySteps(milliseconds, false); }

void CTRL_DelayWhole(int milliseconds) { delaySteps(milliseconds, true); }

void CTRL_ClearErrorEvent() {
    std::lock_guard lock(pendingErrorMutex);
    stopAbortOnly = false;
    if (ManualEvent* e = CommandEvents[CMD_ERROR]) e->Reset();
}

bool CTRL_FaultPending() { return CTRL_ErrorPending() && !stopAbortOnly.load(); }

bool CTRL_ErrorPending() {
    const ManualEvent* e = CommandEvents[CMD_ERROR];
    return e && e->IsSet();
}

CtrlPendingError CTRL_PendingError() {
    std::lock_guard lock(pendingErrorMutex);
    return pendingError;
}

void CTRL_AbortWaits() {
    // Under the error's lock: an error signalled meanwhile is never taken for the stop alone.
    std::lock_guard lock(pendingErrorMutex);
    pendingError = {};
    if (ManualEvent* e = CommandEvents[CMD_ERROR]) {
        if (!e->IsSet()) stopAbortOnly = true;
        e->Set();
    }
}

void CTRL_OnUnitError(const ErrorRecord* error) {
    // The error is told while the units are being released too; only what moves them is left out then.
    const MachineRead read;
    PLOTTER& m = M();
    if (error) {
        std::uint32_t mask = 0;
        const ErrorRecord& e = *error;
        if (e.code == 500 && e.deviceId == 103 && (e.value1 == '[' || e.value1 == '\\')) {
            m.WiperPositionLost = 1;
            if (read) run(CMD_Z_POSITION, {0, 0, 0});
        }
        if (e.code == 500 && e.deviceId == 104) {
            if (e.value1 == 3) mask = 0xFF;
            else if ((e.value1 == 31 || e.value1 == 51) && e.value2 >= 1 && e.value2 <= kInkColours)
                mask = 1u << (e.value2 - 1);
            // The ninth entry (the colours driven as one channel) is declared by no table: 0 unless a file-less
            // setup declares it.
            if (mask && QVFparm::Find("InkSupply.Color9.DisableInkLoading")->Value() != 0) mask = 0xFF;
        }
        if ((e.code == 64 && e.value1 >= 31 && e.value1 <= 33) || (e.code == 62 && e.value1 == 51)) mask = 0xFF;
        int colours = std::min(ParmInt("HeadsLayout.NumberOfColors"), kInkColours);
        for (int i = 0; i < colours; ++i) {
            if (!(mask & (1u << i))) continue;
            char key[64];
            std::snprintf(key, sizeof key, "InkSupply.Color%d.DisableInkLoading", i + 1);
            if (QVFparm* p = QVFparm::Find(key); p != &ParmFallback) p->SetValue(1);
            CTRL_SetOutput(ctrl_output::kColourFault + i, 1);
            using namespace ctrl_output;
            for (int first : {kInkInletValve, kInkOutletValve, kNegativePressureValve, kAirValve, kHighPressureValve,
                              kInkLoadEnable})
                CTRL_SetOutput(first + i, 0);
        }
    } else if (read && static_cast<int>(MediaFeeding) != 0) {
        run(CMD_MEDIA_FEED | CMD_WAIT, {0});
    }
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
    CTRL_SetOutput(ctrl_output::kXPowerHold, 0);
    std::lock_guard lock(pendingErrorMutex);
    pendingError = error ? CtrlPendingError{error->code, error->value1, error->value2} : CtrlPendingError{};
    stopAbortOnly = false;
    if (ManualEvent* e = CommandEvents[CMD_ERROR]) e->Set();
}

bool CtrlLeftUncapped(const char* why) {
    CLOG("Heads left uncapped: %s", why);
    machine_hooks::AddEventText(kEventCodeHeadsUncapped, "Heads left uncapped", why);
    return false;
}

const char* CtrlCarriageHeld() {
    if (CTRL_FaultPending()) return "an error is pending";
    // The carriage does not cross a fold, whatever the model.
    if (CTRL_GetStatus(ctrl_status::kFoldDetected)) return "a fold is detected";
    if (IsLegacyCappingModel()) return nullptr;
    if (!CTRL_GetStatus(ctrl_status::kZReady)) return "the carriage height is not ready";
    if (M().WiperPositionLost) return "the wiper's position is lost";
    if (!wiperClear()) return "the wiper is not clear of the heads";
    return nullptr;
}

bool CTRL_CapAtRest() {
    if (CTRL_GetStatus(ctrl_status::kCappingClosed)) return true;
    const MachineRead read;
    if (!read) return false;
    // An error ends every command wait: no capping move could be awaited. The program's stop ends none of these.
    if (const char* held = CtrlCarriageHeld()) return CtrlLeftUncapped(held);
    const CtrlBringToRest rest;
    const bool legacy = IsLegacyCappingModel();
    CTRL_UpdateEncoders();
    const int kept = xPos();
    CTRL_Delay(250);
    CTRL_UpdateEncoders();
    if (std::abs(xPos() - kept) > XMm(1.0)) return CtrlLeftUncapped("the carriage still moves");
    if (std::abs(xPos() - cappingX()) >= (legacy ? XMm(0.5) : XMm(1.2))) {
        CLOG("Heads left uncapped: the carriage is not at rest at its capping position (X %d, capping %d)", xPos(),
             cappingX());
        return CtrlLeftUncapped("the carriage is not at its capping position");
    }
    CLOG("Capping the heads at rest");
    if (CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1) == 1) return true;
    return CtrlLeftUncapped("the capping did not close");
}

bool CTRL_RestAtCapping(int speed) {
    const MachineRead read;
    if (!read) return false;
    if (CTRL_GetStatus(ctrl_status::kCappingClosed)) {
        CLOG("Heads capped at rest");
        return true;
    }
    const CtrlBringToRest rest;
    if (const char* held = CtrlCarriageHeld()) return CtrlLeftUncapped(held);
    CTRL_UpdateEncoders();
    if (std::abs(xPos() - cappingX()) >= XMm(0.5)) {
        // The move's own interlock would raise an error here.
        if (!IsLegacyCappingModel() && zPos() < heightOffset() - ZMm(0.4))
            return CtrlLeftUncapped("the carriage is too low to move");
        CLOG("Carriage back to its capping position at rest");
        if (CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, cappingX(), 0, speed, 0, 0, 0) != 1)
            return CtrlLeftUncapped("the carriage did not reach its capping position");
    }
    if (!CTRL_CapAtRest()) return false;
    CLOG("Heads capped at rest");
    return true;
}

void CTRL_StopAxes() {
    const MachineRead read;
    if (!read) return;
    PLOTTER& m = M();
    if (m.XAxisUnit) m.XAxisUnit->Jog(m.XAxisIndex, 0, kKeep, kKeep, kKeep, kKeep);
    if (m.MediaAxisUnit) m.MediaAxisUnit->Jog(m.MediaAxisIndex, 0, kKeep, kKeep, kKeep, kKeep);
    if (m.ZAxisUnit) m.ZAxisUnit->Jog(m.ZAxisIndex, 0, kKeep, kKeep, kKeep, kKeep);
}

void CTRL_CreateCommandEvents(PLOTTER& m) {
    std::lock_guard lock(slotMutex);
    for (auto& e : CommandEvents) e = nullptr;
    errorEvent.Reset();
    stopAbortOnly = false;
    for (ManualEvent* own : {&mediaFeedEvent, &cappingEvent, &opModeEvent, &diametersEvent}) own->Set();
    auto axisEvent = [](QVFdrv* unit, int axis) -> ManualEvent* {
        return unit && axis >= 0 && axis < qvfdrv::kAxes ? &unit->axes[axis].done : nullptr;
    };
    CommandEvents[CMD_ERROR] = &errorEvent;
    CommandEvents[CMD_MEDIA_FEED] = &mediaFeedEvent;
    CommandEvents[CMD_SET_CAPPING] = &cappingEvent;
    CommandEvents[CMD_UW_SETOPMODE] = &opModeEvent;
    CommandEvents[CMD_UW_FIND_DIAMETERS] = &diametersEvent;
    for (int i : {CMD_X_HOME, CMD_X_JOG, CMD_X_POSITION}) CommandEvents[i] = axisEvent(m.XAxisUnit, m.XAxisIndex);
    for (int i : {CMD_Y_HOME, CMD_Y_POSITION}) CommandEvents[i] = axisEvent(m.MediaAxisUnit, m.MediaAxisIndex);
    for (int i : {CMD_Z_HOME, CMD_Z_JOG, CMD_Z_POSITION}) CommandEvents[i] = axisEvent(m.ZAxisUnit, m.ZAxisIndex);
    CommandEvents[CMD_WASHER] = axisEvent(m.WasherSlot, 0);
    // Only a wiper drive of its own completes the wiper commands on its axis; model 8's wiper hangs on the
    // winder's relay and its cycle signals the machine's wiper event.
    ManualEvent* wiper =
        IsWiperDriveModel() && m.WiperUnit ? axisEvent(m.WiperUnit, m.WiperAxisIndex) : &m.WiperEvent;
    for (int i : {CMD_WIPING, CMD_WIPER_HOME, CMD_WIPER_JOG, CMD_WIPER_MOVETO}) CommandEvents[i] = wiper;
    // The winder jog has a handler; it shares the winder's axis event like the other axis commands.
    CommandEvents[CMD_W_JOG] = axisEvent(m.WinderUnit, 0);
    for (int i = 0; i < kCommandCount; ++i) {
        CommandAxes[i] = nullptr;
        for (QVFdrv* unit : {m.XAxisUnit, m.MediaAxisUnit, m.ZAxisUnit, m.WasherSlot, m.WiperUnit, m.WinderUnit})
            for (int a = 0; unit && a < qvfdrv::kAxes && !CommandAxes[i]; ++a)
                if (CommandEvents[i] == &unit->axes[a].done) CommandAxes[i] = &unit->axes[a];
    }

    for (int i = 0; i < kCommandCount; ++i) {
        slots[i] = Slot{};
        slotOf[i] = nullptr;
        ManualEvent* e = CommandEvents[i];
        if (!e) continue;
        for (int j = 0; j < i && !slotOf[i]; ++j)
            if (slots[j].event == e) slotOf[i] = &slots[j];
        if (!slotOf[i]) {
            slots[i].event = e;
            slotOf[i] = &slots[i];
        }
    }
    UwOpModeCounter = 0;
}

void CTRL_ReleaseCommandEvents() {
    std::lock_guard lock(slotMutex);
    for (auto& e : CommandEvents) e = nullptr;
    for (int i = 0; i < kCommandCount; ++i) {
        slots[i] = Slot{};
        slotOf[i] = nullptr;
    }
}

ManualEvent* CTRL_CommandEvent(int index) {
    return index >= 0 && index < kCommandEventCount ? CommandEvents[index].load() : nullptr;
}

bool CTRL_CommandBusy(int index) {
    if (index < 0 || index >= kCommandCount) return true;
    std::lock_guard lock(slotMutex);
    Slot* s = slotOf[index];
    if (!s || !s->event) return true;
    return s->depth > 0 || (!s->event->IsSet() && !s->released);
}

int CtrlWaitAxis(QVFdrv* unit, int axis, std::uint32_t waitMs, const std::function<bool()>& giveUp) {
    if (!unit || axis < 0 || axis >= qvfdrv::kAxes) return -2;
    QVFaxis& ax = unit->axes[axis];
    auto finished = [&] { return ax.errorWord != 0 || ax.fault || ax.done.IsSet(); };
    SequenceHalt halt([unit, axis] {
        CLOG("%s halted: the start-up sequence was ended by a restart", unit->name);
        unit->Halt(axis);
    });
    auto ends = [&] { return finished() || (giveUp && giveUp()) || halt.Due(); };
    CtrlWaitResult r = CtrlWaitResult::TimedOut;
    bool givenUpForRestart = false;
    {
        // The motion runs on to its end also once the thread's work was ended (see waitPending); only a release of
        // the units ends the wait (Ended).
        const CtrlBringToRest rest;
        const std::int64_t end = CtrlNowMs() + std::min<std::uint32_t>(waitMs, 0x7FFFFFFF);
        for (;;) {
            const int left = waitMs == qvfdrv::kNoTimeLimit
                                 ? 1000
                                 : static_cast<int>(std::max<std::int64_t>(end - CtrlNowMs(), 0));
            r = CtrlWait(ends, left);
            if (r == CtrlWaitResult::Ended) break;
            if (!finished() && !(giveUp && giveUp()) && halt.Due()) {
                // Halted once; given up when the restart's time for the motion has passed.
                if (halt.GivenUp()) {
                    givenUpForRestart = true;
                    break;
                }
                continue;
            }
            if (r == CtrlWaitResult::Met) break;
            if (waitMs != qvfdrv::kNoTimeLimit && CtrlNowMs() >= end) break;
        }
    }
    // Once the loop has stopped no end of the motion can be seen: an error, whatever the event says.
    if (CtrlLoopStopped()) return -1;
    if (r == CtrlWaitResult::Ended || givenUpForRestart) return kAxisWaitEnded;
    if (!finished()) {
        if (r == CtrlWaitResult::Met) return CtrlWorkEnded() ? kAxisWaitEnded : 0;  // given up
        // Its own limit passed: the caller's time-out, also where the work was ended meanwhile.
        return 0;
    }
    if (CtrlWorkEnded()) return kAxisWaitEnded;
    return (ax.errorWord || ax.fault) ? -1 : 1;
}

int MoveUnitAndWait(QVFauto*, std::uint32_t waitMs, QVFdrv* unit, int mode, std::int32_t position,
                    std::int32_t speed, std::int32_t acceleration, std::int32_t deceleration, std::int32_t further) {
    // A thread whose work was ended starts no motion.
    if (unit && !carriesOn("Move")) return kAxisWaitEnded;
    int r = QVFauto::MoveAxis(0, unit, 0, mode, position, speed, acceleration, deceleration, further);
    if (r != 2 || waitMs == 0) return r;
    return CtrlWaitAxis(unit, 0, waitMs);
}

void HomeUnit(QVFdrv* unit, std::int32_t first, std::int32_t second) {
    if (unit && carriesOn("Home")) unit->Home(0, first, second);
}
