/*
 * Connects the framework's web pages to the HTTP routing and to the main panel. One constant table
 * gives each page its path, access level and factory; RegisterFrameworkWebPages passes it to
 * RegisterWebRoutes with a static vector for the page objects, and FrameworkWebRoutes exposes the
 * same table. Calls meant for the panel go through one process-wide set of hooks, which take
 * precedence over the QVFpanel instance. EncodedBackupName supplies the percent-encoded backup
 * name that pages can put into a URL.
 */
#include "network/web/framework_web.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/qvfpanel.h"
#include "network/http/qvfhttpresource.h"
#include "network/http/web_route.h"
#include "network/web/access_page.h"
#include "network/web/errors_page.h"
#include "network/web/log_pages.h"
#include "network/web/machine_pages.h"
#include "network/web/monitor_pages.h"
#include "network/web/parameter_pages.h"
#include "network/web/pdo_monitor_pages.h"
#include "network/web/remote_display_page.h"
#include "network/web/restore_pages.h"

namespace {

// The backup download and the two restore steps hand out or replace every parameter file and restart the
// program: they need the level of the parameter command, not that of a visitor.
constexpr std::int8_t kParameterLevel = kHttpQvAdmin;

// The table is passed on as it stands, so the order of the rows is the order of registration.
// Adding or removing a row also means changing the count asserted below it.
constexpr WebRoute kFrameworkRoutes[] = {
    {"QVF_HTTP_HTML_Root", "/", kHttpAnonymous, 1, MakeWebHandler<QVF_HTTP_HTML_Root>},
    {"QVF_HTTP_HTML_MachineInfo", "/info.html", kHttpAnonymous, 1, MakeWebHandler<QVF_HTTP_HTML_MachineInfo>},
    {"QVF_HTTP_XJ_DevicesVersions", "/xml/devices;/json/devices", kHttpAnonymous, 0,
     MakeWebHandler<QVF_HTTP_XJ_DevicesVersions>},
    {"QVF_HTTP_HTML_Log_Activity", "/log.html*", kHttpAnonymous, 1, MakeWebHandler<QVF_HTTP_HTML_Log_Activity>},
    {"QVF_HTTP_JSON_Log_Debug", "/json/logs/debug*", kHttpAnonymous, 1, MakeWebHandler<QVF_HTTP_JSON_Log_Debug>},
    {"QVF_HTTP_BINARY_Log_Download", "/Logs-*", kHttpAnonymous, 1, MakeWebHandler<QVF_HTTP_BINARY_Log_Download>},
    {"QVF_HTTP_HTML_Parameters", "/parameters", kHttpAnonymous, 1, MakeWebHandler<QVF_HTTP_HTML_Parameters>},
    {"QVF_HTTP_JSON_Parameters_List", "/json/parms", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_JSON_Parameters_List>},
    {"QVF_HTTP_JSON_Parameters_BackupInfo", "/json/backupname", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_JSON_Parameters_BackupInfo>},
    {"QVF_HTTP_BINARY_Parameters_Backup", "/Backup-*", kParameterLevel, 1,
     MakeWebHandler<QVF_HTTP_BINARY_Parameters_Backup>},
    {"QVF_HTTP_CMD_Parameters_Set", "/set_parm?*", kParameterLevel, 1, MakeWebHandler<QVF_HTTP_CMD_Parameters_Set>},
    {"QVF_HTTP_HTML_Parameters_RestoreSelection", "/restore_selection", kParameterLevel, 1,
     MakeWebHandler<QVF_HTTP_HTML_Parameters_RestoreSelection>},
    {"QVF_HTTP_HTML_Parameters_Restore", "/restore", kParameterLevel, 1,
     MakeWebHandler<QVF_HTTP_HTML_Parameters_Restore>},
    {"QVF_HTTP_HTML_AccessControl", "/access*", kHttpUser, 1, MakeWebHandler<QVF_HTTP_HTML_AccessControl>},
    {"QVF_HTTP_HTML_RemoteDisplay", "/remote*", kHttpDeveloper, 0, MakeWebHandler<QVF_HTTP_HTML_RemoteDisplay>},
    {"QVF_HTTP_HTML_AUTOmonitor", "/auto_monitor", kHttpQvAdmin, 1, MakeWebHandler<QVF_HTTP_HTML_AUTOmonitor>},
    {"QVF_HTTP_JSON_AUTOmonitorData", "/json/auto_monitor", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_JSON_AUTOmonitorData>},
    {"QVF_HTTP_HTML_PIDmonitor", "/pid_monitor", kHttpDeveloper, 1, MakeWebHandler<QVF_HTTP_HTML_PIDmonitor>},
    {"QVF_HTTP_JSON_PIDmonitorData", "/json/pid_monitor", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_JSON_PIDmonitorData>},
    {"QVF_HTTP_HTML_PHASEmonitor", "/phase_monitor*", kHttpQvAdmin, 1, MakeWebHandler<QVF_HTTP_HTML_PHASEmonitor>},
    {"QVF_HTTP_JSON_PHASEmonitorData", "/json/phase_monitor", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_JSON_PHASEmonitorData>},
    {"QVF_HTTP_HTML_PDOmonitor", "/pdo_monitor?*", kHttpQvAdmin, 1, MakeWebHandler<QVF_HTTP_HTML_PDOmonitor>},
    {"QVF_HTTP_JSON_PDOmonitorData", "/json/pdo_monitor?*", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_JSON_PDOmonitorData>},
    {"QVF_HTTP_DUMP_RegisteredErrorsList", "/errors", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_DUMP_RegisteredErrorsList>},
};
static_assert(std::size(kFrameworkRoutes) == 24);

}  // namespace

// The hooks are created on first use and returned by reference, so an assignment through the
// result holds for the whole process. Nothing here locks them: set a hook before other threads may
// call it.
FrameworkWebHooks& GetFrameworkWebHooks() {
    static FrameworkWebHooks hooks;
    return hooks;
}

// A set hook replaces the panel call instead of adding to it. With neither a hook nor a panel
// instance the call does nothing.
void NotifyParameterChanged() {
    auto& hooks = GetFrameworkWebHooks();
    if (hooks.parameterChanged) {
        hooks.parameterChanged();
    } else if (QVFpanel* panel = QVFpanel::Instance()) {
        panel->OnParameterChanged();
    }
}

// Chooses its target as NotifyParameterChanged does; the result reaches the hook or the panel
// unchanged.
void EndPanelLoop(int result) {
    auto& hooks = GetFrameworkWebHooks();
    if (hooks.endPanelLoop) {
        hooks.endPanelLoop(result);
    } else if (QVFpanel* panel = QVFpanel::Instance()) {
        panel->EndModalLoop(result);
    }
}

void RegisterFrameworkWebPages() {
    // The page objects live as long as the process, as globals would.
    static std::once_flag once;
    // A second call does not construct the pages again, and a call made while the first is still
    // running waits until registration has finished.
    std::call_once(once, [] {
        static std::vector<std::unique_ptr<QVFhttpresource>> pages;
        RegisterWebRoutes(kFrameworkRoutes, pages);
    });
}

std::span<const WebRoute> FrameworkWebRoutes() { return kFrameworkRoutes; }

// Works in three stages: fetch and cut the raw name, append the extensions if asked, then encode
// and cut again. Without a QVFapp instance both texts stay empty, and so does the result.
std::string EncodedBackupName(bool withExtensions, std::string* extensions) {
    constexpr std::size_t kNameMax = 127;
    constexpr std::size_t kExtensionsMax = 31;
    std::string name, list;
    if (QVFapp* app = QVFapp::Instance()) app->GetBackupName(name, list);
    if (name.size() > kNameMax) name.resize(kNameMax);
    if (list.size() > kExtensionsMax) list.resize(kExtensionsMax);
    // The caller receives the list after the cut to 31 bytes and with its last comma still in
    // place, whether or not withExtensions is set.
    if (extensions) *extensions = list;
    if (withExtensions) {
        name += list;
        // The joined text ends before its last comma: name "job" with list ".a,.b," gives
        // "job.a,.b".
        const std::size_t comma = name.rfind(',');
        if (comma != std::string::npos) name.resize(comma);
    }
    // An encoded byte takes at most three characters ("%XX"), and one more is needed for the
    // terminator. The longest input, 127 + 31 = 158 bytes, therefore needs 475.
    std::vector<char> encoded(name.size() * 3 + 1);
    UrlEncode(name.c_str(), encoded.data());
    std::string out(encoded.data());
    // The pages keep the encoded name in 127 bytes; never cut inside an escape.
    if (out.size() > kNameMax) {
        out.resize(kNameMax);
        // An escape starting at position 124 ends exactly at 127 and stays. One starting at 125
        // would need 128 bytes, so the text is shortened to 125.
        const std::size_t percent = out.rfind('%');
        if (percent != std::string::npos && percent + 3 > out.size()) out.resize(percent);
    }
    return out;
}
