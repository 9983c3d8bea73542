#include "printengine/print_job_control.h"

#include "machine/ctrl/ctrl_init.h"
#include "machine/swathe_semaphore.h"
#include "printengine/head_calls.h"
#include "printengine/print_engine_state.h"

std::atomic<int> PrintJobControl::threadStarts{0};

namespace {
constexpr std::int32_t kJobAborting = 6;
}

void PrintJobControl::ReleaseSwathe() {
    if (JobState.load() != kJobAborting) MachineSwatheSemaphore().Release(1);
}

void PrintJobControl::StartThread() {
    printengine::RecordCall("PrintJobControl::StartThread", {});
    ++threadStarts;
}
