#pragma once
// How the command layer lets time pass while it waits: the machine's clock (qvf::control time source), or a
// test's stepped automation cycles.
#include <cstdint>
#include <functional>
#include <memory>

class ManualEvent;

class CtrlTimeline {
public:
    virtual ~CtrlTimeline() = default;
    // Waits until done() holds or the time has passed; true when it held. done may be null (a plain delay).
    virtual bool WaitUntil(const std::function<bool()>& done, int milliseconds) = 0;
    // The time these waits run on, in milliseconds from an arbitrary start; by default the machine's clock.
    virtual std::int64_t NowMs();
};

// Installs the timeline of the command layer; null restores the machine's clock.
void SetCtrlTimeline(CtrlTimeline* timeline);

// How a wait ended: its condition held (Met), its time passed (TimedOut: the caller's fault, if any, applies), or
// the calling thread's work was ended meanwhile (Ended, see CtrlWorkEnded): neither the condition nor a fault.
enum class CtrlWaitResult { Met, TimedOut, Ended };
CtrlWaitResult CtrlWait(const std::function<bool()>& done, int milliseconds);
// True only when the condition held (CtrlWait's Met).
bool CtrlWaitUntil(const std::function<bool()>& done, int milliseconds);
// A plain delay of its whole length, also during the machine's stop; false only when the calling thread's work was
// ended (CtrlWorkEnded) before or during it.
bool CtrlSleep(int milliseconds);
// True on a thread whose work a restart ended: it held the machine (a loan or a read) since before the restart
// asked for it back, or it runs a start-up sequence the restart ended.
bool CtrlWaitsCut();

// True from the end of the machine's automation loop (a field-bus fault ended it, or a stop) until it runs again:
// nothing completes a motion meanwhile.
bool CtrlLoopStopped();

// The one rule of an ended wait. The calling thread's work is ended when a restart asked the machine back from it
// (CtrlWaitsCut), the machine's stop ended its idle duty (CtrlDutyStopped), a release of the units waits for the
// read it holds, or the automation loop has stopped (every thread's, also while it brings the machine to rest:
// nothing moves any more). From then on:
// - its waits for a condition end at once and its delays within 100 ms, as Ended: never the condition, never a
//   time-out, so no fault is raised for them;
// - its waits for a motion it gave (command waits, CtrlWaitAxis) run on to the motion's end within their own
//   limits, so that nothing it moved still moves when it gives the machine back, and report the end, not success
//   (a release's reader ends at once instead: the units are about to go); once the loop has stopped they end at
//   once as errors, never done, since no motion's end can be seen any more;
// - it starts no motion: CTRL_ExecuteCommand runs only the commands that stop one (a jog off, the media feed off,
//   the rolls out of AUTO) and refuses the others with a log line; the sequence takes no further step, stores
//   nothing and ends as at an error in that stage (valves closed, pumps and water off);
// - what brings the machine to rest beyond that (machine/ctrl/ctrl_rest.h) runs inside CtrlBringToRest.
bool CtrlWorkEnded();
// Who ended it, for the log: "a restart", "the machine's stop", "the stop's limit for bringing the machine to rest",
// "the automation loop's stop" or "a stop or rebuild of the machine".
const char* CtrlWorkEndedBy();
// The calling thread brings the machine to rest after its work was ended, for the life of the object: its waits run
// whole within their limits and its commands run (a release of the units still ends a plain read's waits), until
// the program's stop's time for bringing the machine to rest has passed (CtrlRestTimeUp): from then on its work is
// ended as above.
class CtrlBringToRest {
public:
    CtrlBringToRest();
    ~CtrlBringToRest();
    CtrlBringToRest(const CtrlBringToRest&) = delete;
    CtrlBringToRest& operator=(const CtrlBringToRest&) = delete;
};
// True inside CtrlBringToRest.
bool CtrlBringingToRest();
// The current timeline's time: time limits measured with it hold on the machine's clock and on stepped cycles.
std::int64_t CtrlNowMs();

// The machine's stop, as the idle duties see it: raised from a stop's request or the start of a stop to the end
// of the stop that answers it, and while a service thread let go at its limit still runs. Each stop holds its own
// share, so a build, a restart or another stop never lowers it for one still under way.
//
// A stop asked for (MachineRequestStop): raised until the end of a stop that begins after it.
void CtrlRequestStop();
// A new machine: requests no stop answered are dropped (stops under way keep their shares).
void CtrlDropStopRequests();
// A stop under way, for the life of the object. One that answers requests lowers, at its end, those made before it
// began; a restart's stop answers none (the stop asked for meanwhile is the program's).
class CtrlStop {
public:
    explicit CtrlStop(bool answersRequests = true);
    ~CtrlStop();
    CtrlStop(const CtrlStop&) = delete;
    CtrlStop& operator=(const CtrlStop&) = delete;

private:
    bool answers_;
    std::uint64_t seen_;
};
// A service thread let go at its join limit: the stop stays raised for it until ended is set.
void CtrlKeepStopFor(std::shared_ptr<ManualEvent> ended);
bool CtrlStopRaised();

// The idle duties of the timed-events thread (its idle cleaning and idle spitting) and every heads cleaning run
// inside this scope: there, and only there, the stop ends the thread's CtrlSleep within 100 ms, so the thread ends
// within the stop's limit instead of outliving it. Every other wait keeps its length; the duty's command waits end
// with the error event that MachineRequestStop sets, but for those of bringing the machine to rest.
class CtrlIdleDuty {
public:
    CtrlIdleDuty();
    ~CtrlIdleDuty();
    CtrlIdleDuty(const CtrlIdleDuty&) = delete;
    CtrlIdleDuty& operator=(const CtrlIdleDuty&) = delete;
};
// True on a thread inside an idle duty while the stop is raised: the duty's waits on a condition end now.
bool CtrlDutyStopped();
// Waits (on the real clock, up to the limit) until no other thread is inside an idle duty: a duty the stop ended (a
// heads cleaning) brings the machine to rest through the automation loop, which the stop ends only after it. False
// when one still runs at the limit.
bool CtrlWaitDutiesEnded(int limitMs);
