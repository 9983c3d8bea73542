/*
 * Holds the last job error, a code and two values.
 */
#include "printengine/job_abort.h"

std::atomic<std::int32_t> JobErrorCode{0};
std::atomic<std::int32_t> JobErrorValue1{0};
std::atomic<std::int32_t> JobErrorValue2{0};
