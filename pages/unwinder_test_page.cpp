/*
 * Puts the winder test buttons into a host page and handles two of them, the automatic mode toggle
 * and the diameter measurement; other ids go on to OnUnhandledCommand. The toggle's light and its
 * next action both come from the machine's current roll modes, so no state is kept here. The
 * measurement waits for its result and is therefore started through the owner window.
 */
#include "pages/unwinder_test_page.h"

#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "state/command_ids.h"

namespace {

constexpr int kAutoModeId = 1687, kFindDiametersId = 1690;

// One roll in automatic mode is enough. With only the unwinder on, the button is lit and the next
// release sends 0, not 1.
bool automatic() {
    const MachineRead machine;
    return machine->WinderRoll.AutoMode != 0 || machine->UnwinderRoll.AutoMode != 0;
}

}  // namespace

void UI_PAGE_UnWinderTestPage::DeclareControls(QVFpage* target) {
    ClearControls();
    // A side page works in its host's window: its widgets and its command thread.
    owner = target->owner;
    constexpr double x = 7, w = 1, h = 0.75;
    target->AddControl(1, 0, 0, x, 0, w, h, "Arrow_up_small", UI_KIND_BUTTON | UI_GREEN, ID_MEDIA_FEED_REV,
                       "ID_MEDIA_FEED_REV", "");
    target->AddControl(1, 0, 0, x, 0.75, w, h, "Arrow_up[30,30]", UI_KIND_BUTTON | UI_MOMENTARY, ID_UP, "ID_UP", "");
    target->AddControl(1, 0, 0, x, 1.5, w, h, "Arrow_down[30,30]", UI_KIND_BUTTON | UI_MOMENTARY, ID_DOWN, "ID_DOWN",
                       "");
    target->AddControl(1, 0, 0, x, 2.25, w, h, "Arrow_down_small", UI_KIND_BUTTON | UI_GREEN, ID_MEDIA_FEED_FWD,
                       "ID_MEDIA_FEED_FWD", "");
    target->AddControl(1, 0, 0, x, 3.0, w, h, nullptr, UI_KIND_BUTTON | UI_GREEN, kAutoModeId, "ID_XXX1", "Auto mode");
    target->AddControl(1, 0, 0, x, 3.75, w, h, nullptr, UI_KIND_BUTTON, kFindDiametersId, "ID_XXX4",
                       "Find\ndiameters");
}

void UI_PAGE_UnWinderTestPage::Update(bool) { FindWidget(kAutoModeId)->SetOn(automatic() ? 1 : 0); }

bool UI_PAGE_UnWinderTestPage::OnCommand(int id, bool down) {
    if (id == kAutoModeId && !down) {
        CTRL_ExecuteCommand(CMD_UW_SETOPMODE, automatic() ? 0 : 1);
        return true;
    }
    if (id == kFindDiametersId) {
        // The down flag separates two passes: a release only queues the id with true, and the pass
        // with true issues the command that blocks until done. Issuing it on release would hold up
        // the caller.
        if (!down) {
            if (owner) owner->StartAsync(id, true);
        } else {
            CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT);
        }
        return true;
    }
    return OnUnhandledCommand(id, down);
}
