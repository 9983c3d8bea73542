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
bool CtrlWaitUntil(const std::function<bool()>& done, int milliseconds);
// A plain delay of its whole length, also during the machine's stop; false only when an idle duty's delay was
// ended by the stop (CtrlIdleDuty) or a restart ended the calling thread's work (CtrlWaitsCut).
bool CtrlSleep(int milliseconds);
// True on a thread whose work a restart ended: it held the machine (a loan or a read) since before the restart
// asked for it back, or it runs a start-up sequence the restart ended. Its waits for a condition end at once,
// without the condition; its delays end within 100 ms.
bool CtrlWaitsCut();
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

// The idle duties of the timed-events thread (its idle cleaning and idle spitting) run inside this scope: there,
// and only there, the stop ends the thread's CtrlSleep within 100 ms, so the thread ends within the stop's limit
// instead of outliving it. Every other wait keeps its length; the duty's command waits end with the error event
// that MachineRequestStop sets.
class CtrlIdleDuty {
public:
    CtrlIdleDuty();
    ~CtrlIdleDuty();
    CtrlIdleDuty(const CtrlIdleDuty&) = delete;
    CtrlIdleDuty& operator=(const CtrlIdleDuty&) = delete;
};
// True on a thread inside an idle duty while the stop is raised: the duty's waits on a condition end now.
bool CtrlDutyStopped();
