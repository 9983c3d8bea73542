#pragma once
// How the command layer lets time pass while it waits: the machine's clock (qvf::control time source), or a
// test's stepped automation cycles.
#include <cstdint>
#include <functional>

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
void CtrlSleep(int milliseconds);
// The machine's stop: from MachineRequestStop, or the start of a stopping CTRL_Init, to the end of that stop,
// CtrlSleep on the machine's clock ends within 100 ms (CtrlWaitUntil and CTRL_Delay keep their time). The work of
// a service thread (an idle cleaning's purge and wiping delays) then ends within the stop's limit instead of
// outliving it; its command waits end with the error event that MachineRequestStop sets.
void CtrlRaiseStop(bool raised);
bool CtrlStopRaised();
// The current timeline's time: time limits measured with it hold on the machine's clock and on stepped cycles.
std::int64_t CtrlNowMs();
