#include "app/kvr_panel.h"

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "app/machine_hooks.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/start_page.h"

KvrPanel* KvrPanel::Instance() { return dynamic_cast<KvrPanel*>(QVFpanel::Instance()); }

void KvrPanel::UpdateStatusIcons() { ShowPage(QVFpage::Find(kStartupPageName) ? kStartupPageName : kStartPageName); }

void KvrPanel::RecordProductionEvent(std::int32_t code, std::int32_t value) {
    record(fmt::format("RecordProductionEvent({}, {})", code, value));
    if (KvrApp* app = KvrApp::Instance()) app->AddEventText(code, "", std::to_string(value).c_str());
}

bool KvrPanel::OnCommand(int id, int value, bool async) {
    switch (id) {
        case 9:
        case 32:
        case 103:
        case 104:
        case 105:
            if (auto handler = GetMachineHooks().panelCommand) {
                record(fmt::format("OnCommand({}, {})", id, value));
                return handler(id, value);
            }
            break;
        default:
            break;
    }
    return QVFpanel::OnCommand(id, value, async);
}
