#pragma once
// What the machine side asks of the head logic and the head controllers. The controller commands go to the
// controllers (qvhc_commands.h); a test may install a CallLog to see what was asked.
#include <cstdint>

#include "printengine/head_init.h"
#include "printengine/qvhc_commands.h"

namespace qvf {
class CallLog;
}

// Holds (1) or releases (0) the controllers' firing.
std::int32_t HEAD_GetPrintState(std::int32_t value);
// Sets the heads' temperatures: the colours' targets on the job's active rows (on), else 0 (heaters off).
void HEAD_ApplyBoardValues(std::int32_t value);
// Runs the heads cleaning of the strength (0 Soft, 1 Normal, 2 Strong) for the colours of the idle-cleaning
// selection and returns when it has ended: the production event writer's result, 0 when it failed or another
// cleaning was running.
std::int32_t StartHeadsCleaning(std::int32_t strength);
// The operator's cleaning (the cleaning keys): the same for the colours selected in the value holders 131 to 138,
// as the caller read them (8 bytes, non-zero where the colour takes part), whatever the idle cleaning selected.
std::int32_t StartHeadsCleaning(std::int32_t strength, const std::uint8_t (&colours)[8]);

namespace printengine {
// Where the machine side's calls are recorded; null records nothing.
void SetCallLog(qvf::CallLog* log);
// Records one call when a log is installed.
void RecordCall(const char* name, std::initializer_list<std::int32_t> arguments);
}  // namespace printengine
