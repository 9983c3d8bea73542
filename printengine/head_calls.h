#pragma once
// What the machine side asks of the head logic and the head controllers. There are no head controllers
// here yet: the calls answer as controllers that accept everything, and a test may install a CallLog to see
// what was asked.
#include <atomic>
#include <cstdint>

namespace qvf {
class CallLog;
}

// 2 restarts the head controllers.
void HEAD_SetState(std::int32_t state);
// Queries the printing state of the head controllers.
std::int32_t HEAD_GetPrintState(std::int32_t value);
// Sends every fitted head board the value (0: heads' heater supply off).
void HEAD_ApplyBoardValues(std::int32_t value);
// Spitting command to all head controllers: 2 starts the idle spitting, 4 aborts it. True when all accepted.
bool QVHC_HeadSpit(std::int32_t subcommand, std::int32_t value);
// True when the controllers report the spitting finished.
bool QVHC_GetHeadSpit();
void QVHC_Command41(std::int32_t value);
void QVHC_Command48(std::int32_t value1, std::int32_t value2);
// Runs the head cleaning for the colours of the idle-cleaning selection; returns when it has ended.
void StartHeadsCleaning(std::int32_t value);

namespace printengine {
// Where the calls above are recorded; null records nothing.
void SetCallLog(qvf::CallLog* log);
// The answers of the calls with one (tests set other ones).
extern std::atomic<bool> headSpitAccepted;
extern std::atomic<bool> headSpitFinished;
}  // namespace printengine
