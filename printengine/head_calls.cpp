#include "printengine/head_calls.h"

#include <fmt/format.h>

#include "frameworklib/core/hooks/call_log.h"

namespace printengine {
namespace {
std::atomic<qvf::CallLog*> g_log{nullptr};

template <class... Args>
void record(fmt::format_string<Args...> format, Args&&... args) {
    if (qvf::CallLog* log = g_log.load()) log->Record(fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace

std::atomic<bool> headSpitAccepted{true};
std::atomic<bool> headSpitFinished{true};

void SetCallLog(qvf::CallLog* log) { g_log = log; }

}  // namespace printengine

using printengine::record;

void HEAD_SetState(std::int32_t state) { record("HEAD_SetState({})", state); }

std::int32_t HEAD_GetPrintState(std::int32_t value) {
    record("HEAD_GetPrintState({})", value);
    return 0;
}

void HEAD_ApplyBoardValues(std::int32_t value) { record("HEAD_ApplyBoardValues({})", value); }

bool QVHC_HeadSpit(std::int32_t subcommand, std::int32_t value) {
    record("QVHC_HeadSpit({}, {})", subcommand, value);
    return printengine::headSpitAccepted.load();
}

bool QVHC_GetHeadSpit() {
    record("QVHC_GetHeadSpit()");
    return printengine::headSpitFinished.load();
}

void QVHC_Command41(std::int32_t value) { record("QVHC_Command41({})", value); }

void QVHC_Command48(std::int32_t value1, std::int32_t value2) { record("QVHC_Command48({}, {})", value1, value2); }

void StartHeadsCleaning(std::int32_t value) { record("StartHeadsCleaning({})", value); }
