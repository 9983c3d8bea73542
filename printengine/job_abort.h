#pragma once
// Aborting the current print job because of an error.
#include <atomic>
#include <cstdint>

// The error that ended (or would have ended) the last job: code and its two values.
extern std::atomic<std::int32_t> JobErrorCode;
extern std::atomic<std::int32_t> JobErrorValue1;
extern std::atomic<std::int32_t> JobErrorValue2;

// Stores the error as the job's error and, only while a job is active, asks it to stop (JobState 6); defined
// with the job's intake.
void JOB_Abort(std::int32_t code, std::int32_t value1, std::int32_t value2);
