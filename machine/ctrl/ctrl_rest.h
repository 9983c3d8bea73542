#pragma once
// Bringing the machine to rest: the one way every end of a print job or a heads cleaning takes (its own end, the
// operator's abort, an error, the program's stop, a restart's request), and what the machine's stop does before the
// automation loop stops. The end rules are written here once:
// - every motion the sequence gave is awaited to its end (one still moving at its limit is halted at its drive);
// - with an error pending nothing more moves: the heads stay as they are;
// - a wiping motion's wiper goes back to its rest (homed on a wiper drive) before the carriage moves;
// - while a fold is detected the carriage does not move across: it is raised (its height to 0);
// - "Settings.Carriage.RaiseZOnJobEnd": the carriage is raised before it leaves x_end's neighbourhood;
// - where the end may take the carriage to its capping position (a restart's end, the program's stop, the
//   sequence's own end where its rules ask for it) it goes there and the heads are capped over it once it stands;
//   where it may not, the heads stay uncapped, the log and event 125 "Heads left uncapped" saying why.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QVFdrv;

// How a sequence ended.
enum class CtrlEnd {
    Own,      // it ended by itself: what its own rules give
    Abort,    // the operator aborted it: what its own rules give, as at its own end
    Error,    // an error or a failed step ended it: nothing more moves, the heads stay as they are
    Stop,     // the program's stop
    Restart,  // a restart asked the machine back
};
const char* CtrlEndName(CtrlEnd end);

struct CtrlRestPlan {
    CtrlEnd end = CtrlEnd::Own;
    // The motions the sequence gave that may still run: the commands (their events tell), and axes of their own
    // (the washer's blade).
    std::vector<int> commands;
    std::vector<std::pair<QVFdrv*, int>> axes;
    // A wiping motion left the wiper away from its rest.
    bool wiping = false;
    // The sequence's own rules take the carriage back to its capping position at its own end and at an abort.
    bool ownReturn = false;
    // The carriage's speed back to its capping position.
    int speed = 0;
    // x_end, where "Settings.Carriage.RaiseZOnJobEnd" raises the carriage before it leaves.
    std::optional<int> raiseNear;
    // On the ends that follow the sequence's own rules, once its motions have ended, where the heads are not capped
    // and no error nor fold holds the carriage: before the carriage goes back (the job's back-feed), and after (the
    // job's feed at its end).
    std::function<void()> beforeReturn, afterReturn;
    // Why the heads stay uncapped at an error's end (event 125), when no refusal of the way to capping says more.
    const char* errorReason = "the sequence ended at an error";
    // The sequence's own log lines for the steps of its end, written through say where given: a fold holds the
    // carriage, the carriage height did not reach 0, the carriage did not reach its capping position, the capping
    // did not close.
    struct Lines {
        const char* fold = nullptr;
        const char* raiseFailed = nullptr;
        const char* returnFailed = nullptr;
        const char* capFailed = nullptr;
    } lines;
    std::function<void(const char*)> say;
};

// Why the carriage may not go to its capping position now (an error pending, a fold detected, the carriage height
// not ready, the wiper's position lost or the wiper not clear of the heads), or null.
const char* CtrlCarriageHeld();
// The heads stay uncapped: the log and event 125 "Heads left uncapped" say why; no error is raised. False.
bool CtrlLeftUncapped(const char* why);

// Brings the machine to rest after the calling thread's sequence ended, by the plan's rules (above); its waits run
// whole (CtrlBringToRest). True when the heads are capped at the end.
bool CtrlBringMachineToRest(const CtrlRestPlan& plan);

// The program's stop has one limit, counted from its request (MachineRequestStop): bringing the machine to rest has
// one and a half join limits of the lifecycle (CtrlInitTiming: 15 s), the threads that use the machine end by two
// (20 s), and the machine has stopped by three (30 s). From the first of these on, a thread bringing the machine to rest is ended
// (CtrlWorkEnded): its waits end and it gives no further motion, and what still moves is halted at its drive.
void CtrlProgramStopAsked();
// The program stops (MachineRequestStop; a new machine object lends the machine again).
bool CtrlProgramStops();
std::chrono::steady_clock::time_point CtrlRestDeadline();
std::chrono::steady_clock::time_point CtrlThreadsDeadline();
std::chrono::steady_clock::time_point CtrlStopDeadline();
// The program's stop from its request to the machine stopped, and to the end of the threads that use the machine, in
// milliseconds.
int CtrlProgramStopLimitMs();
int CtrlStopThreadsLimitMs();
// The program stops and its time for bringing the machine to rest has passed.
bool CtrlRestTimeUp();
// Milliseconds from now to the deadline, at most limitMs and at least 0; limitMs while the program does not stop.
int CtrlMsUntil(std::chrono::steady_clock::time_point deadline, int limitMs);

// The machine's stop, before the automation loop stops: every jog of the motion units is ended, and the motions
// still under way are awaited up to limitMs on the command layer's time; an axis that still moves then is halted at
// its drive (the log says so) and given up to settleMs to stand. True when nothing moves.
bool CtrlRestMotions(int limitMs, int settleMs);
// The program's stop, before the loop stops: heads not capped are capped over a carriage that stands at its capping
// position, its position referenced; elsewhere they stay uncapped, the log and event 125 saying why. True when capped.
bool CtrlCapAtStop();
