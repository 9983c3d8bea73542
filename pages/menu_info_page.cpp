/*
 * Fills the information menu column from a fixed table and leaves out entries whose feature is
 * unavailable. Both conditions are evaluated once per declaration, so a later change shows only
 * after the page is declared again.
 */
#include "pages/menu_info_page.h"

#include "app/kvr_app.h"
#include "app/parameters/settings_parameters.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "state/command_ids.h"

namespace {

// The table and the filter in DeclareControls share these two constants; entries with other ids
// are shown unconditionally.
constexpr int kPrintedJobsId = ID_PRINTEDJOBS;
constexpr int kEnvironmentId = ID_ENVHISTORY;

constexpr MenuEntry kEntries[] = {
    {kPrintedJobsId, "ID_PRINTEDJOBS", "<Printed jobs>", nullptr, false},
    {kEnvironmentId, "ID_ENVHISTORY", "<Environment>", nullptr, false},
    {ID_FIRMWARE, "ID_FIRMWARE", "Firmware", nullptr, false},
    {ID_INSTALLED_HEADS, "ID_INSTALLED_HEADS", "Heads", nullptr, false},
    {ID_LOCALMODEPAGE, "ID_LOCALMODEPAGE", "", "Icon_Back", true},
};

// A sensor reading the machine trusts; a simulated machine always has one.
bool environmentValid() {
    KvrApp* app = KvrApp::Instance();
    // The sensor flag is tested first, so the application object matters only while the reading is
    // not valid.
    return MachineAmbient.Valid.load() || (app && app->IsSimulator());
}

}  // namespace

void UI_PAGE_MenuInfo::DeclareControls(QVFpage* target) {
    const bool jobs = SettingsParms.DisablePrintjobList == 0;
    const bool environment = environmentValid();
    declareColumn(target, kEntries, [&](const MenuEntry& e) {
        if (e.id == kPrintedJobsId) return jobs;
        if (e.id == kEnvironmentId) return environment;
        return true;
    });
}
