#include "network/web/framework_web.h"

#include <memory>
#include <mutex>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/qvfpanel.h"
#include "network/http/qvfhttpresource.h"
#include "network/web/access_page.h"
#include "network/web/errors_page.h"
#include "network/web/log_pages.h"
#include "network/web/machine_pages.h"
#include "network/web/monitor_pages.h"
#include "network/web/parameter_pages.h"
#include "network/web/pdo_monitor_pages.h"
#include "network/web/remote_display_page.h"
#include "network/web/restore_pages.h"

FrameworkWebHooks& GetFrameworkWebHooks() {
    static FrameworkWebHooks hooks;
    return hooks;
}

void NotifyParameterChanged() {
    auto& hooks = GetFrameworkWebHooks();
    if (hooks.parameterChanged) {
        hooks.parameterChanged();
    } else if (QVFpanel* panel = QVFpanel::Instance()) {
        panel->OnParameterChanged();
    }
}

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
    std::call_once(once, [] {
        static std::vector<std::unique_ptr<QVFhttpresource>> pages;
        auto add = [](auto page) { pages.push_back(std::move(page)); };
        add(std::make_unique<QVF_HTTP_HTML_Root>());
        add(std::make_unique<QVF_HTTP_HTML_MachineInfo>());
        add(std::make_unique<QVF_HTTP_XJ_DevicesVersions>());
        add(std::make_unique<QVF_HTTP_HTML_Log_Activity>());
        add(std::make_unique<QVF_HTTP_JSON_Log_Debug>());
        add(std::make_unique<QVF_HTTP_BINARY_Log_Download>());
        add(std::make_unique<QVF_HTTP_HTML_Parameters>());
        add(std::make_unique<QVF_HTTP_JSON_Parameters_List>());
        add(std::make_unique<QVF_HTTP_JSON_Parameters_BackupInfo>());
        add(std::make_unique<QVF_HTTP_BINARY_Parameters_Backup>());
        add(std::make_unique<QVF_HTTP_CMD_Parameters_Set>());
        add(std::make_unique<QVF_HTTP_HTML_Parameters_RestoreSelection>());
        add(std::make_unique<QVF_HTTP_HTML_Parameters_Restore>());
        add(std::make_unique<QVF_HTTP_HTML_AccessControl>());
        add(std::make_unique<QVF_HTTP_HTML_RemoteDisplay>());
        add(std::make_unique<QVF_HTTP_HTML_AUTOmonitor>());
        add(std::make_unique<QVF_HTTP_JSON_AUTOmonitorData>());
        add(std::make_unique<QVF_HTTP_HTML_PIDmonitor>());
        add(std::make_unique<QVF_HTTP_JSON_PIDmonitorData>());
        add(std::make_unique<QVF_HTTP_HTML_PHASEmonitor>());
        add(std::make_unique<QVF_HTTP_JSON_PHASEmonitorData>());
        add(std::make_unique<QVF_HTTP_HTML_PDOmonitor>());
        add(std::make_unique<QVF_HTTP_JSON_PDOmonitorData>());
        add(std::make_unique<QVF_HTTP_DUMP_RegisteredErrorsList>());
    });
}

std::string EncodedBackupName(bool withExtensions, std::string* extensions) {
    constexpr std::size_t kNameMax = 127;
    constexpr std::size_t kExtensionsMax = 31;
    std::string name, list;
    if (QVFapp* app = QVFapp::Instance()) app->GetBackupName(name, list);
    if (name.size() > kNameMax) name.resize(kNameMax);
    if (list.size() > kExtensionsMax) list.resize(kExtensionsMax);
    if (extensions) *extensions = list;
    if (withExtensions) {
        name += list;
        const std::size_t comma = name.rfind(',');
        if (comma != std::string::npos) name.resize(comma);
    }
    std::vector<char> encoded(name.size() * 3 + 1);
    UrlEncode(name.c_str(), encoded.data());
    std::string out(encoded.data());
    // The pages keep the encoded name in 127 bytes; never cut inside an escape.
    if (out.size() > kNameMax) {
        out.resize(kNameMax);
        const std::size_t percent = out.rfind('%');
        if (percent != std::string::npos && percent + 3 > out.size()) out.resize(percent);
    }
    return out;
}
