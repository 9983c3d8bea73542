// Every raised error comes here first: some are dropped, a filtered one only takes the machine out of
// remote mode, the others reach the machine controller, abort the job and are recorded as events.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/kvr_app.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "printengine/job_abort.h"
#include "state/command_ids.h"

namespace {

constexpr std::int32_t kErrorFlagFiltered = 0x40;
// The glue application mode's value holder: while it is on, the wiper's glue warning is not an error.
constexpr std::int32_t kGlueModeHolder = 215;
constexpr std::int32_t kGlueUnit = 103;
constexpr std::int32_t kGlueCode = 500;
constexpr std::int32_t kGlueValue = 58;
// A lost shared-object link: the panel's command that closes the remote unit panel handles it, the error
// itself is not shown.
constexpr std::int32_t kSharedObjectCode = 905;
constexpr std::int32_t kSharedObjectLost = 2;
constexpr std::size_t kEventNoteMax = 76;

bool glueModeOn() {
    QVFparm* holder = ParmRegistry.Get(kGlueModeHolder);
    return holder && holder != &ParmFallback && static_cast<int>(*holder) != 0;
}

std::string withoutAngleBrackets(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '<' && c != '>') out += c;
    return out;
}

}  // namespace

bool KvrApp::SetError(const ErrorRecord& error) {
    if (glueModeOn() && error.deviceId == kGlueUnit && error.code == kGlueCode && error.value1 == kGlueValue)
        return false;
    if (error.code == kSharedObjectCode && error.value1 == kSharedObjectLost) {
        PostPanelCommand(ID_CLOSE_REMOTE_PANEL, 0);
        return false;
    }
    if (error.flags & kErrorFlagFiltered) {
        CTRL_EnterLocalMode(false);
        EventLogger::Instance().Printf(LogSource(LogMain), "EnterLocalMode due to filtered error %s",
                                       error.shortCode.c_str());
        return true;
    }
    EventLogger::Instance().Printf(LogSource(LogControl), "SetError: %s = %s", error.shortCode.c_str(),
                                   error.message.c_str());
    CTRL_OnUnitError(&error);
    JOB_Abort(error.code, error.value1, error.value2);

    EventRecord event{};
    event.Code = kEventCodeError;
    std::snprintf(event.Description, sizeof event.Description, "Error: %s", error.shortCode.c_str());
    std::string note = withoutAngleBrackets(error.message);
    if (note.size() > kEventNoteMax) note.resize(kEventNoteMax);
    std::memcpy(event.Notes, note.data(), note.size());
    AddEvent(event);
    return true;
}
