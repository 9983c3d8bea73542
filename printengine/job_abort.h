#pragma once
// Aborting the current print job because of an error.
#include <atomic>
#include <cstdint>

namespace printengine {
// The error that ended (or would have ended) the last job: code and its two values. A part of the engine's state
// (printengine/engine_state.h).
struct JobErrorPart {
    std::atomic<std::int32_t> code{0}, value1{0}, value2{0};
};
JobErrorPart& JobErrors();
}  // namespace printengine

inline std::atomic<std::int32_t>& JobErrorCode = printengine::JobErrors().code;
inline std::atomic<std::int32_t>& JobErrorValue1 = printengine::JobErrors().value1;
inline std::atomic<std::int32_t>& JobErrorValue2 = printengine::JobErrors().value2;

// Stores the error as the job's error and, only while a job is active, asks it to stop (JobState 6); defined
// with the job's intake.
void JOB_Abort(std::int32_t code, std::int32_t value1, std::int32_t value2);
