#include "machine/ctrl/ctrl_rest.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "state/machine_model.h"

namespace {

std::int32_t restLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define RESTLOG(...) EventLogger::Instance().Printf(restLog(), __VA_ARGS__)

using Clock = std::chrono::steady_clock;

// A motion the sequence gave gets the limit of a move's wait to end.
constexpr int kRestMotionLimitMs = 30000;
// "Settings.Carriage.RaiseZOnJobEnd": the carriage is raised when it stands within this of x_end, or beyond.
constexpr int kRaiseNearCounts = 1000;

// When the program's stop was asked for (steady clock ticks); valid while the loans stay closed.
std::atomic<Clock::rep> programStopAsked{0};

// The machine's motion units, whose axes the machine's stop awaits and halts.
std::vector<QVFdrv*> motionUnits() {
    PLOTTER& m = Plotter();
    std::vector<QVFdrv*> units;
    for (QVFdrv* unit : {m.XAxisUnit, m.MediaAxisUnit, m.ZAxisUnit, m.WasherSlot, m.WiperUnit, m.WinderUnit})
        if (unit && std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
    return units;
}

// A motion of the axis under way: a homing, a jog or a move not yet ended (a roll's continuous run is its automatic
// mode, no motion given).
// A halted motion's request may end before the drive stands: its driver says when it does.
bool axisMoves(QVFdrv* unit, int axis) {
    return (unit->IsBusy(axis) || !unit->axes[axis].done.IsSet() || !unit->IsStanding(axis)) &&
           !unit->IsRunning(axis);
}

// The unit and axis whose completion event the command waits on, or {null, 0}.
std::pair<QVFdrv*, int> commandAxis(int command) {
    const ManualEvent* event = CTRL_CommandEvent(command);
    for (QVFdrv* unit : motionUnits())
        for (int a = 0; event && a < qvfdrv::kAxes; ++a)
            if (&unit->axes[a].done == event) return {unit, a};
    return {nullptr, 0};
}

int zNow() {
    CTRL_UpdateEncoders();
    return Plotter().ZImage.Position;
}

bool zTo(int position) { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, position, 0, 0) == 1; }

// Awaits one motion the sequence gave (its own limit, or the stop's time for bringing to rest); one still under way
// then is halted at its drive.
void awaitMotion(const char* what, const std::function<bool()>& stands, QVFdrv* unit, int axis) {
    if (stands()) return;
    RESTLOG("Bringing to rest: waiting for %s to end", what);
    if (CtrlWait(stands, kRestMotionLimitMs) == CtrlWaitResult::Met) return;
    if (!unit) {
        RESTLOG("Bringing to rest: %s has not ended", what);
        return;
    }
    RESTLOG("Bringing to rest: %s still moves at its limit, halted at the drive", what);
    unit->Halt(axis);
}

// The wiper back at its rest, the carriage height clear of it first.
void wiperToRest() {
    const MachineTraits& t = ModelTraits();
    if (t.legacyCapping) return;
    const int clear = ZMm(4) + ParmInt("Motion.Carriage.WipingPositionZ");
    if (zNow() < clear) zTo(clear);
    if (t.steppedWiping)
        CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, t.family == MachineFamily::ServoBelt ? 0 : 3);
    if (t.wiperDrive) CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT);
}

bool capped() { return CTRL_GetStatus(ctrl_status::kCappingClosed) != 0; }

void sayLine(const CtrlRestPlan& plan, const char* line) {
    if (line && plan.say) plan.say(line);
}

// The carriage raised before it leaves x_end where the settings ask for it, then back at its capping position and the
// heads capped over it.
bool toCapping(const CtrlRestPlan& plan) {
    if (plan.raiseNear && ParmValue("Settings.Carriage.RaiseZOnJobEnd") != 0) {
        CTRL_UpdateEncoders();
        if (Plotter().XImage.Position >= *plan.raiseNear - kRaiseNearCounts) {
            RESTLOG("Bringing to rest: the carriage raised before it leaves x_end");
            if (!zTo(0)) {
                sayLine(plan, plan.lines.raiseFailed);
                return CtrlLeftUncapped("the carriage was not raised");
            }
        }
    }
    if (CTRL_RestAtCapping(plan.speed)) return true;
    CTRL_UpdateEncoders();
    const bool there = std::abs(Plotter().XImage.Position - ParmInt("Motion.Carriage.CappingPosition")) < XMm(1.2);
    sayLine(plan, there ? plan.lines.capFailed : plan.lines.returnFailed);
    return false;
}

Clock::time_point askedAt() { return Clock::time_point(Clock::duration(programStopAsked.load())); }
int joinLimitMs() { return GetCtrlInitTiming().threadJoinLimitMs; }

}  // namespace

const char* CtrlEndName(CtrlEnd end) {
    switch (end) {
    case CtrlEnd::Own: return "its own end";
    case CtrlEnd::Abort: return "the operator's abort";
    case CtrlEnd::Error: return "an error";
    case CtrlEnd::Stop: return "the program's stop";
    case CtrlEnd::Restart: return "a restart";
    }
    return "?";
}

bool CtrlBringMachineToRest(const CtrlRestPlan& plan) {
    const MachineRead read;
    if (!read) return false;
    const CtrlBringToRest rest;
    RESTLOG("Bringing the machine to rest after %s", CtrlEndName(plan.end));
    // What the sequence moved stands before anything else is decided; an error ends no motion's wait here.
    for (int command : plan.commands) {
        const ManualEvent* event = CTRL_CommandEvent(command);
        if (!event) continue;
        const auto [unit, axis] = commandAxis(command);
        awaitMotion(CtrlCommandName(command), [event] { return event->IsSet(); }, unit, axis);
    }
    for (const auto& [unit, axis] : plan.axes)
        if (unit) awaitMotion(unit->name, [unit = unit, axis = axis] { return !axisMoves(unit, axis); }, unit, axis);
    if (capped()) {
        RESTLOG("Heads capped at rest");
        return true;
    }
    // An error ends every command's wait: nothing more is moved, the heads stay as they are.
    if (CTRL_FaultPending()) return CtrlLeftUncapped(CtrlCarriageHeld());
    if (plan.wiping) wiperToRest();
    // Not across a fold: the carriage is raised where it stands.
    if (CTRL_GetStatus(ctrl_status::kFoldDetected)) {
        RESTLOG("Bringing to rest: fold detected, the carriage is raised and does not move across");
        sayLine(plan, plan.lines.fold);
        if (!zTo(0)) {
            RESTLOG("Bringing to rest: the carriage height did not reach 0");
            sayLine(plan, plan.lines.raiseFailed);
        }
        return CtrlLeftUncapped("a fold is detected");
    }
    switch (plan.end) {
    case CtrlEnd::Error: return CtrlLeftUncapped(plan.errorReason);
    case CtrlEnd::Restart:
    case CtrlEnd::Stop: return toCapping(plan);
    case CtrlEnd::Own:
    case CtrlEnd::Abort: break;
    }
    // The sequence's own rules.
    if (plan.beforeReturn) plan.beforeReturn();
    bool atRest = false;
    if (plan.ownReturn) atRest = toCapping(plan);
    else RESTLOG("Bringing to rest: the carriage stays where %s leaves it", CtrlEndName(plan.end));
    if (plan.afterReturn) plan.afterReturn();
    return atRest;
}

void CtrlProgramStopAsked() { programStopAsked = Clock::now().time_since_epoch().count(); }

bool CtrlProgramStops() { return MachineLoansClosed() && programStopAsked.load() != 0; }

Clock::time_point CtrlRestDeadline() {
    return CtrlProgramStops() ? askedAt() + std::chrono::milliseconds(3 * joinLimitMs() / 2) : Clock::time_point::max();
}

Clock::time_point CtrlThreadsDeadline() {
    return CtrlProgramStops() ? askedAt() + std::chrono::milliseconds(CtrlStopThreadsLimitMs()) : Clock::time_point::max();
}

int CtrlStopThreadsLimitMs() { return 2 * joinLimitMs(); }

Clock::time_point CtrlStopDeadline() {
    return CtrlProgramStops() ? askedAt() + std::chrono::milliseconds(CtrlProgramStopLimitMs()) : Clock::time_point::max();
}

int CtrlProgramStopLimitMs() { return 3 * joinLimitMs(); }

bool CtrlRestTimeUp() { return CtrlProgramStops() && Clock::now() >= CtrlRestDeadline(); }

int CtrlMsUntil(Clock::time_point deadline, int limitMs) {
    if (deadline == Clock::time_point::max()) return limitMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, limitMs));
}

bool CtrlRestMotions(int limitMs, int settleMs) {
    // Without the loop no drive hears a stop or a halt, and no motion is seen to end.
    if (CtrlLoopStopped()) {
        RESTLOG("Stop: the automation loop has stopped, no motion can be awaited or halted");
        return false;
    }
    const std::vector<QVFdrv*> units = motionUnits();
    // A jog runs until it is stopped: the stop ends it.
    for (QVFdrv* unit : units)
        for (int a = 0; a < qvfdrv::kAxes; ++a)
            if (unit->IsJogging(a)) unit->Jog(a, 0, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    const auto stands = [&units] {
        for (QVFdrv* unit : units)
            for (int a = 0; a < qvfdrv::kAxes; ++a)
                if (axisMoves(unit, a)) return false;
        return true;
    };
    if (stands()) return true;
    RESTLOG("Stop: waiting for the motions under way to end");
    if (CtrlWait(stands, limitMs) == CtrlWaitResult::Met) return true;
    for (QVFdrv* unit : units)
        for (int a = 0; a < qvfdrv::kAxes; ++a)
            if (axisMoves(unit, a)) {
                RESTLOG("Stop: %s axis %d still moves at the stop's limit, halted at the drive", unit->name, a);
                unit->Halt(a);
            }
    if (CtrlWait(stands, settleMs) == CtrlWaitResult::Met) return true;
    for (QVFdrv* unit : units)
        for (int a = 0; a < qvfdrv::kAxes; ++a)
            if (axisMoves(unit, a)) RESTLOG("Stop: %s axis %d still moves after its halt", unit->name, a);
    return false;
}

bool CtrlCapAtStop() {
    if (capped()) return true;
    // An encoder that was never referenced may read the capping position anywhere.
    if (!CTRL_GetStatus(ctrl_status::kXReferenced)) return CtrlLeftUncapped("the carriage's position is not referenced");
    const CtrlBringToRest rest;
    return CTRL_CapAtRest();
}
