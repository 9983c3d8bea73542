#pragma once
// The machine controller's lifecycle: prepare, build and start, restart, stop and shut down, and the
// start-up thread that runs the start-up sequence after a build.
#include <functional>
#include <string>
#include <vector>

class PLOTTER;
class SwatheSemaphore;

// Kinds: 0, 4, 7 shut down; 1 build and start; 2 restart in the background; 3 stop the loop and the service
// threads; 5 heads power off, then shut down; 6 prepare. 1 when kind 1 succeeded or a stopping kind ran; 0 for
// kinds 2 and 6, a failed or refused kind 1, and kinds above 7. Kind 1 is refused while the machine runs, and
// while a thread of the last machine still runs after the join limit (the build would free the units it uses).
int CTRL_Init(unsigned kind);
// Runs the start-up sequence on its own thread; answers 1 when the thread was started.
int CTRL_StartupThread();
// True while the service threads of a start run.
bool CTRL_ServiceThreadsRunning();
// Waits up to limitMs for the restart and start-up threads to end and joins them; false (and a log line
// naming each) when some did not end in time, counting those let go by an earlier call that still run.
bool CTRL_JoinBackgroundThreads(int limitMs);

// The machine's threads that still run: the automation loop, the service threads (also those let go after their
// limit), the restart and start-up threads and the threads of the layers above that hold the machine on loan
// (machine/machine_use.h), the caller's own left out. Empty once the machine has stopped and they have all ended.
std::vector<std::string> CTRL_RunningThreads();
// A start refused because the named thread still runs: the status line and the event list say so (the log line is
// the caller's).
void CtrlStartRefused(const std::string& thread);

// Counts finished swathes for the print engine (count 0 at creation, at most 1000).
SwatheSemaphore& MachineSwatheSemaphore();

// Waits of the lifecycle; tests shorten them.
struct CtrlInitTiming {
    int restartDelayMs = 3000;   // between the disconnect and the rebuild
    int cappingStartMs = 500;    // before the capping control takes over (model codes 0 to 2)
    int cappingStopMs = 100;     // after it lets go at shut-down
    int threadJoinLimitMs = 10000;
};
void SetCtrlInitTiming(const CtrlInitTiming& timing);
CtrlInitTiming GetCtrlInitTiming();

// How kind 1 starts the automation loop; null restores the machine's own StartLoop. Tests replace it.
void SetCtrlLoopStarter(std::function<bool(PLOTTER&)> starter);
