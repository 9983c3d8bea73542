/*
 * Links the engine with its surroundings in both directions: the hook objects defined here are
 * what the engine calls and the application fills, while ConnectMachineHeads fills the machine's
 * hooks with the engine's own head functions.
 */
#include "printengine/engine_hooks.h"

#include "machine/machine_hooks.h"
#include "printengine/print_job_record.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "printengine/qvhc_commands.h"

namespace printengine::hooks {

qvf::Hook<std::int32_t(const EventRecord&, std::int64_t)> AddEvent;
qvf::Hook<void(const char*, int, int)> CountInkCleaning;
qvf::Hook<void()> SaveCounters;
qvf::Hook<void()> SaveHeads;
qvf::Hook<void(const PrintJobRecord&, bool)> StorePrintJob;
qvf::Hook<std::vector<TimedEvent>()> ReadEventLog;
qvf::Hook<void(const std::string&, int, float)> AddInkUsage;

}  // namespace printengine::hooks

namespace printengine {

// The leading :: names the global functions rather than the hooks. StartHeadsCleaning is
// overloaded, so its cast picks the form that takes a strength alone.
void ConnectMachineHeads() {
    machine_hooks::HEAD_SetState.Install(::HEAD_SetState);
    machine_hooks::HEAD_GetPrintState.Install(::HEAD_GetPrintState);
    machine_hooks::HEAD_ApplyBoardValues.Install(::HEAD_ApplyBoardValues);
    // The machine's own cleaning, the idle cleaning, takes the cleaning selection it set.
    machine_hooks::StartHeadsCleaning.Install(static_cast<std::int32_t (*)(std::int32_t)>(::StartHeadsCleaning));
    machine_hooks::QVHC_Command41.Install(::QVHC_Command41);
    machine_hooks::QVHC_Command48.Install(::QVHC_Command48);
    machine_hooks::QVHC_HeadSpit.Install(::QVHC_HeadSpit);
    machine_hooks::QVHC_GetHeadSpit.Install(::QVHC_GetHeadSpit);
}

}  // namespace printengine
