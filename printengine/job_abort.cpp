#include "printengine/job_abort.h"

#include "printengine/print_engine_state.h"

std::atomic<std::int32_t> JobErrorCode{0};
std::atomic<std::int32_t> JobErrorValue1{0};
std::atomic<std::int32_t> JobErrorValue2{0};

void JOB_Abort(std::int32_t code, std::int32_t value1, std::int32_t value2) {
    JobErrorCode = code;
    JobErrorValue1 = value1;
    JobErrorValue2 = value2;
    // Only an active job is asked to stop; an idle engine stays idle.
    std::int32_t state = JobState.load();
    while (state != 0 && state != 6 && !JobState.compare_exchange_weak(state, 6)) {
    }
}
