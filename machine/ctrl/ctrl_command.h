#pragma once
// The command layer's entry point: every motion of the machine outside a print pass, its interlocks, its
// completion events and the waits on them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>

class ManualEvent;
class QVFdrv;
struct QVFaxis;
struct ErrorRecord;
class PLOTTER;

// Command codes: the low 12 bits index the command table; CMD_WAIT asks the executor to wait for completion.
enum CtrlCommand : int {
    CMD_ERROR = 0,
    CMD_MEDIA_FEED = 1,
    CMD_X_HOME = 2,
    CMD_X_JOG = 3,
    CMD_X_POSITION = 4,
    CMD_Y_HOME = 5,
    CMD_Y_POSITION = 6,
    CMD_Z_HOME = 7,
    CMD_Z_JOG = 8,
    CMD_Z_POSITION = 9,
    CMD_SET_CAPPING = 10,
    CMD_WASHER = 11,
    CMD_WIPING = 12,
    CMD_WIPER_HOME = 13,
    CMD_WIPER_JOG = 14,
    CMD_WIPER_MOVETO = 15,
    CMD_U_JOG = 16,
    CMD_U_MOVE = 17,
    CMD_W_JOG = 18,
    CMD_W_MOVE = 19,
    CMD_UW_SETOPMODE = 20,
    CMD_UW_FIND_DIAMETERS = 21,
};
constexpr int CMD_WAIT = 0x4000;
constexpr int kCommandCount = 22;
constexpr int kCommandEventCount = 24;  // 22 commands, the service threads' stop event, the timed-events thread

namespace qvf {
class CallLog;
}

// Where every command given is recorded ("CTRL_ExecuteCommand(CMD_X_HOME|CMD_WAIT, 1)"); null records nothing.
void CTRL_SetCallLog(qvf::CallLog* log);

// The name of a command index ("CMD_X_HOME"), or "CMD_?" out of range.
const char* CtrlCommandName(int index);

// Runs a command with up to six int arguments: 1 in controller simulation; with CMD_WAIT the result of
// CTRL_WaitPending (1 done, 0 error or time-out); without it 0, also after a command that was carried out.
// A command whose group is busy is rejected with 0.
int CTRL_ExecuteCommandArgs(int code, std::initializer_list<int> args);
template <class... A>
int CTRL_ExecuteCommand(int code, A... args) {
    static_assert(sizeof...(A) <= 6, "a command takes at most six arguments");
    return CTRL_ExecuteCommandArgs(code, {static_cast<int>(args)...});
}

// Waits for the command's event, the error event ending the wait at once, in 1 s steps; limit -1 never times
// out. 1 done, 0 error or time-out (the command's slot is then free again, its axis event untouched); 0 too
// when the first wait after a command's motion finds its axis reporting an error, and at once once the automation
// loop has stopped (CtrlLoopStopped: nothing completes a motion any more; no settling step follows).
int CTRL_WaitPending(int index, int limitSeconds);
// Settling step after every wait.
void CTRL_AfterCommand(int index);
// Sleeps max(1, ms / 100) steps of 100 ms, letting the panel's messages through after each; a thread whose work
// was ended (CtrlWorkEnded) takes no further step of it.
void CTRL_Delay(int milliseconds);
// The same delay for a pulse, a notice or a settle that belongs to an action already begun: it runs its whole time,
// also after an end and during the stop.
void CTRL_DelayWhole(int milliseconds);
void CTRL_ClearErrorEvent();
// True while the error event is signalled: an accepted error whose box the operator has not answered yet (or a
// halt). Every command wait ends at once meanwhile, so nothing that moves the machine can run.
bool CTRL_ErrorPending();
// The error that signalled the error event: code and its first two values; zeros for a halt or a stop.
struct CtrlPendingError {
    std::int32_t code = 0, value1 = 0, value2 = 0;
};
CtrlPendingError CTRL_PendingError();
// Ends every command wait at once, as an error does, without an error's reaction (the program's stop). The waits
// of bringing the machine to rest (CtrlBringToRest) go on: the stop ends none of them.
void CTRL_AbortWaits();
// True while the error event stands for an error or a halt, not for the program's stop alone.
bool CTRL_FaultPending();
// Reaction to an error the application accepted; null from the status pane.
void CTRL_OnUnitError(const ErrorRecord* error);
// Ends jogging of the X, media and Z axes.
void CTRL_StopAxes();
// Caps the heads as part of bringing the machine to rest (machine/ctrl/ctrl_rest.h): the capping closes, its waits
// whole, only over a carriage that stands at its capping position where nothing holds it (CtrlCarriageHeld: an error
// pending, the program's stop being none, a fold detected, the carriage height not ready, the wiper not clear or
// lost); otherwise the heads are left as they are, with a log line and event 125 "Heads left uncapped" that say why,
// and no error. True when the heads are capped.
bool CTRL_CapAtRest();
// Brings the carriage back to its capping position (at the speed given, its wait whole) and caps the heads over it
// once it stands (CTRL_CapAtRest). Where the carriage may not move (CtrlCarriageHeld, or the carriage too low to
// move) or does not get there, the heads are left uncapped as in CTRL_CapAtRest. True when the heads are capped.
bool CTRL_RestAtCapping(int speed);

// Builds the event table from the machine's units: own events for the error, media feed, capping, roll-mode and
// diameter commands, the axis events of X, media, Z and washer, the wiper event; null where a unit is missing.
void CTRL_CreateCommandEvents(PLOTTER& machine);
// Drops the aliases to unit events (before the units go) and resets the command bookkeeping.
void CTRL_ReleaseCommandEvents();
// The event of a command index (null when it has none).
ManualEvent* CTRL_CommandEvent(int index);
// True while the command's group may not start a new command (running, or a handler of it is under way).
bool CTRL_CommandBusy(int index);

// What CtrlWaitAxis and MoveUnitAndWait answer when the calling thread's work was ended (CtrlWorkEnded): the motion
// ran on to its end (or its limit), and is neither done nor a fault.
constexpr int kAxisWaitEnded = -3;

// Axis-0 helpers of the command layer: move (then wait, -2 without a unit, 2 when the wait is 0, 1 done,
// 0 time-out, -1 fault, kAxisWaitEnded; waitMs 0xFFFFFFFF waits without limit) and home.
class QVFauto;
int MoveUnitAndWait(QVFauto* automation, std::uint32_t waitMs, QVFdrv* unit, int mode, std::int32_t position, std::int32_t speed,
                    std::int32_t acceleration, std::int32_t deceleration, std::int32_t further);
void HomeUnit(QVFdrv* unit, std::int32_t first, std::int32_t second);

// Waits for the completion event of one axis through the command layer's timeline: 1 ended without fault,
// 0 time-out (or given up), -1 fault (error code or fault input, or the automation loop stopped: at once, its end
// unseen), kAxisWaitEnded when the calling thread's work was ended (the wait still ran to the motion's end);
// waitMs 0xFFFFFFFF waits without limit. giveUp, when given, ends the wait as soon as it holds.
int CtrlWaitAxis(QVFdrv* unit, int axis, std::uint32_t waitMs, const std::function<bool()>& giveUp = {});

// Limits of the command layer's polls that the machine's own sequences leave open.
namespace ctrl_limits {
constexpr int kAxisBusyMs = 10000;         // a previous move of X or Y still running
constexpr int kPressureRollMs = 30000;     // pressure roll lowered by the roll logic
constexpr int kWiperDownMs = 20000;        // wiper jogged onto its down sensor
constexpr int kWiperHomeMs = 60000;        // wiper homing
constexpr int kWasherLowerMs = 60000;      // washer lowered
}  // namespace ctrl_limits

namespace machine_state {
// The command layer's part of the machine's state (machine/machine_state.h).
struct CommandPart {
    // The error that signalled the error event, for the job whose wait it ended (under the layer's lock).
    CtrlPendingError pendingError;
    // Set at the machine's build and stop under the slot lock, read by the command and error threads without it.
    std::atomic<ManualEvent*> events[kCommandEventCount] = {};
    // The axis record whose completion event a command waits on; none for the events the command layer owns.
    std::atomic<QVFaxis*> axes[kCommandCount] = {};
    // The bookkeeping of one event shared by a group of commands. A handler under way holds the slot for its
    // thread; a wait that ended in error or time-out releases the slot without signalling the event, so a new
    // command may start while other waiters on the axis still see it running.
    struct Slot {
        ManualEvent* event = nullptr;
        std::thread::id owner;
        int depth = 0;
        bool released = false;
        bool motion = false;  // a command started on the event whose result no wait has taken yet
    };
    Slot slots[kCommandCount];
    Slot* slotOf[kCommandCount] = {};
};
CommandPart& Command();
}  // namespace machine_state
