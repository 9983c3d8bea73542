/*
 * Passes the data port's calls on to the engine's global job, the machine link and the
 * application. holdsJob_ follows the job from a successful Start to End, and the destructor uses
 * it to clean up when a connection is left without End, for example by an exception.
 */
#include "network/rip/engine_intake.h"

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_settings.h"
#include "printengine/job_intake.h"

namespace rip {
EngineIntake::~EngineIntake() {
    if (!holdsJob_) return;
    NetwLog("DataPort thread failure: job aborted");
    JOB_Abort(0, 0, 0);
    JOB_End();
}

bool EngineIntake::Start(const JobHeader& parameters) {
    // A failed start leaves the flag false, so the destructor keeps away from a job this object
    // does not own.
    holdsJob_ = JOB_StartWith(parameters, nullptr);
    return holdsJob_;
}
JobHeader& EngineIntake::Running() { return Job; }
std::int32_t EngineIntake::JobState() { return ::JobState.load(); }
void EngineIntake::SetJobState(std::int32_t state) { ::JobState = state; }
std::uint8_t* EngineIntake::LineSlot(int channel) { return JOB_GetLineSlot(channel); }
void EngineIntake::CommitLine() { JOB_CommitLine(); }
void EngineIntake::SetHeight(std::uint32_t height) { JOB_SetHeight(static_cast<int>(height)); }
bool EngineIntake::End() {
    // Cleared before the call, so the destructor cannot end the job a second time, even if JOB_End
    // throws.
    holdsJob_ = false;
    return JOB_End();
}

void EngineIntake::RaiseError(std::int32_t code, std::int32_t value) {
    NetwLog("RIP error %d value %d", code, value);
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, value, 0, 0, nullptr);
}

bool EngineIntake::OrderNumberRequired() {
    QVFparm* p = QVFparm::Find(kOrderNumberRequiredKey);
    // A parameter that does not exist counts as not required.
    return p && static_cast<int>(*p) != 0;
}

void EngineIntake::EnterLocalMode() { Machine().enterLocalMode(); }
void EngineIntake::Log(const char* text) { NetwLog("%s", text); }
bool EngineIntake::ErrorPending() { return Machine().errorPending(); }
}  // namespace rip
