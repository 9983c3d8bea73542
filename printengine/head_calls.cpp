/*
 * Forwards the machine side's head requests to the engine, noting each in the call log first when
 * one is installed.
 */
#include "printengine/head_calls.h"

#include <atomic>
#include <string>

#include "frameworklib/core/hooks/call_log.h"
#include "printengine/heads_cleaning.h"

namespace printengine {
namespace {
std::atomic<qvf::CallLog*> g_log{nullptr};
}  // namespace

// The log is not owned here, so it must outlive its installation.
void SetCallLog(qvf::CallLog* log) { g_log = log; }

void RecordCall(const char* name, std::initializer_list<std::int32_t> arguments) {
    // One load, so the test and the use see the same log even if SetCallLog runs between them.
    qvf::CallLog* log = g_log.load();
    if (!log) return;
    std::string line = std::string(name) + "(";
    bool first = true;
    for (std::int32_t a : arguments) {
        line += (first ? "" : ", ") + std::to_string(a);
        first = false;
    }
    log->Record(line + ")");
}

}  // namespace printengine

using printengine::RecordCall;

// Despite its name it sets the pause, and returns HEAD_SetPrintPause's result.
std::int32_t HEAD_GetPrintState(std::int32_t value) {
    RecordCall("HEAD_GetPrintState", {value});
    return HEAD_SetPrintPause(value);
}

std::int32_t StartHeadsCleaning(std::int32_t strength) {
    RecordCall("StartHeadsCleaning", {strength});
    return HeadsCleaning::Instance().Clean(strength);
}

// The record shows the strength alone, so both overloads log the same line, such as
// StartHeadsCleaning(2).
std::int32_t StartHeadsCleaning(std::int32_t strength, const std::uint8_t (&colours)[8]) {
    RecordCall("StartHeadsCleaning", {strength});
    return HeadsCleaning::Instance().Clean(strength, colours);
}
