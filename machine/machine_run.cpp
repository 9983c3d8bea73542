#include "machine/machine_run.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation/fieldbus.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_state.h"
#include "machine/machine_use.h"
#include "machine/monitor_reads.h"
#include "machine/plotter.h"
#include "state/machine_model.h"

namespace {

constexpr int kStopJoinLimitMs = 10000;

std::unique_ptr<PLOTTER> machine;
// A machine stopped in this process left its values behind; the next one is reset once its threads have ended.
bool stateLeftBehind = false;
// Machines whose units a stop kept for a thread that still ran; freed once none runs. Never destroyed: a thread
// let go may still read them at the process's end.
std::vector<PLOTTER*>& keptMachines() {
    static auto* kept = new std::vector<PLOTTER*>;
    return *kept;
}

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}

}  // namespace

void MachineCreate() {
    // The panel's debug monitors read the machine's automation objects as every other reader does.
    InstallMonitorReads();
    if (machine) return;
    machine = std::make_unique<PLOTTER>();
    // A new machine is lent again, after the stop of an earlier one.
    MachineOpenLoans();
}

void MachineDestroy() {
    MachineStop(0);
    machine.reset();
}

void MachinePrepare(const std::string& commandLine) {
    MachineModelCode = SelectMachineModel(commandLine);
    MachinePrepare();
}

void MachinePrepare() {
    // The stop of an earlier machine asked its start-up sequence to end; a new one must be able to run.
    StartupAbortRequest = false;
    FieldBus::AbortStart(false);
    CtrlDropStopRequests();
    // A machine after an earlier one starts from the state the first one started from, once the earlier one's
    // threads have ended (a thread let go at the stop's limit may still run a while).
    if (stateLeftBehind) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopJoinLimitMs);
        while (!CTRL_RunningThreads().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stateLeftBehind = !ResetMachineState();
        // The kept machine is still the one a read finds until the next is made.
        const MachineRelease release(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopJoinLimitMs));
        if (!stateLeftBehind && release) {
            for (PLOTTER* kept : keptMachines()) {
                kept->DeleteUnits();
                delete kept;
            }
            keptMachines().clear();
        }
    }
    MachineCreate();
    CTRL_Init(6);
}

bool MachineStart() {
    const char* name = MachineModelName(MachineModelCode);
    EventLogger::Instance().Printf(controlLog(), "Machine model %d (%s)", static_cast<int>(MachineModelCode),
                                   name ? name : "?");
    if (stateLeftBehind) {
        // The state of the last machine could not be reset: a thread of it still runs.
        EventLogger::Instance().Printf(controlLog(), "Machine not started: the last machine's threads still run");
        const std::vector<std::string> running = CTRL_RunningThreads();
        CtrlStartRefused(running.empty() ? std::string("last machine's") : running.front());
        return false;
    }
    // The boot has pushed the motion and ink parameters to the units just before.
    if (CTRL_Init(1) != 1) return false;
    // A stop asked for meanwhile finds no start-up sequence to wait for.
    if (StartupAbortRequest) return false;
    return CTRL_StartupThread() == 1;
}

int MachineStopLimitMs() { return CtrlStopThreadsLimitMs(); }

void MachineRequestStop() {
    // A start-up sequence still running ends at its next step; its command waits end with the error event;
    // a field-bus start in progress gives up instead of bringing up the remaining devices.
    StartupAbortRequest = true;
    FieldBus::AbortStart(true);
    // The stop's one limit counts from its first request.
    if (!MachineLoansClosed()) CtrlProgramStopAsked();
    // Threads outside the machine layer begin nothing more on it (a panel command, a RIP session's call, a web
    // request, a job's printer control thread); those under way are waited for before the units go.
    MachineCloseLoans();
    // An idle cleaning's or spitting's delays end at once, until the stop that follows has ended.
    CtrlRequestStop();
    CTRL_AbortWaits();
}

void MachineStop(unsigned kind) {
    // Raised from here to the end, whatever a restart or a build does meanwhile; it answers an earlier request.
    const CtrlStop stopping;
    if (!machine) return;
    MachineRequestStop();
    // The machine's threads end once they have brought the machine to rest: the stop waits for them within its
    // share of the stop's limit.
    const auto deadline = CtrlThreadsDeadline();
    CTRL_JoinBackgroundThreads(CtrlMsUntil(deadline, kStopJoinLimitMs));
    // The threads that hold the machine on loan end their machine calls at the request (their command waits end
    // with the error event, but for those of bringing the machine to rest); one that does not within the limit
    // keeps the units below.
    if (!MachineWaitUsers(deadline))
        for (const std::string& user : MachineUsers())
            EventLogger::Instance().Printf(controlLog(), "Stop: the %s thread still uses the machine", user.c_str());
    CTRL_Init(kind);
    // The service threads too: one let go after its limit may be inside a cleaning that drives the machine.
    if (const std::vector<std::string> running = CTRL_RunningThreads(); !running.empty()) {
        // A thread that did not stop may still reach the units: keep them rather than free them under it.
        EventLogger::Instance().Printf(controlLog(), "Machine units kept: the %s thread still runs",
                                       running.front().c_str());
        keptMachines().push_back(machine.release());
        stateLeftBehind = true;
    } else if (const MachineRelease release(std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(CtrlMsUntil(CtrlStopDeadline(),
                                                                                  kStopJoinLimitMs)));
               !release) {
        // A read of the units still under way (it lasts a call): they stay, as for a thread that still runs.
        EventLogger::Instance().Printf(controlLog(), "Machine units kept: a read of them is still under way");
        keptMachines().push_back(machine.release());
        stateLeftBehind = true;
    } else {
        machine->DeleteUnits();
        machine.reset();
        stateLeftBehind = true;
    }
    FieldBus::AbortStart(false);
}
