/*
 * Runs the screen shown during a test print. DeclareControls lays out the buttons and labels, and
 * Update then keeps the status text and the two lit buttons in step with shared state that the
 * machine side also uses. OnCommand turns button releases into panel calls; the lit button follows
 * JobPaused at the next Update, not the click itself. Once TestPrintActive is clear, Update ends
 * the display instead of refreshing it.
 */
#include "pages/test_print_page.h"

#include "app/panel/panel_machine.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "pages/local_mode_page.h"
#include "pages/page_helpers.h"
#include "pages/printing_status.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"

namespace {

enum : int {
    ID_TEST_LOCAL = 19,
    ID_TEST_REMOTE = 21,
};

}  // namespace

void UI_PAGE_TestPrintPage::DeclareControls(QVFpage* target) {
    ClearControls();
    const bool dryer = StatusPanelOpen.load();
    target->AddControl(1, 0, 0, 0, 0, 1, 1, "Icon_Pause", UI_KIND_BUTTON | UI_YELLOW, ID_TEST_LOCAL, "ID_TEST_LOCAL",
                       "");
    target->AddControl(1, 0, 0, 1, 0, 1, 1, "Icon_Play", UI_KIND_BUTTON | UI_GREEN, ID_TEST_REMOTE, "ID_TEST_REMOTE",
                       "");
    target->AddControl(1, 0, 0, 7, 0, 1, 1, "Icon_Abort", UI_KIND_BUTTON, ID_ABORTPRINT, "ID_ABORTPRINT", "");
    AddPrintingStatusRow(target, dryer, 1.5);
    // With the status panel open these job labels are left out, so code here must not count on
    // their widgets existing.
    if (!dryer) {
        target->AddControl(1, 0, 0, 1, 2.8, 6, 0.7, nullptr, UI_KIND_LABEL | UI_LEFT | UI_FONT_BIG | UI_SHADOW,
                           ID_JOBNAME, "ID_JOBNAME", "");
        target->AddControl(1, 0, 0, 1, 3.5, 6, 0.5, nullptr, UI_KIND_LABEL | UI_LEFT | UI_FONT_MEDIUM | UI_SHADOW,
                           ID_PRINTMODE, "ID_PRINTMODE", "");
        target->AddControl(1, 0, 0, 6, 1, 2, 1, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_HUGE | UI_SHADOW,
                           ID_METERS, "ID_METERS", "");
        target->AddControl(1, 0, 0, 6, 2, 2, 0.75, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_BIG | UI_SHADOW,
                           ID_SPEED, "ID_SPEED", "");
    }
    EmbedPage("StatusAndControls", 0);
    EmbedPage("FeedCompAndWasher", 0);
    // An empty entry after the last row marks the table's end, so it has to follow every
    // AddControl and EmbedPage call.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_TestPrintPage::DrawBackground(QVFwnd* window) { DrawHomeBackground(window); }

void UI_PAGE_TestPrintPage::Update(bool tick) {
    PrintingPageUpdates += tick ? 1 : 0;
    // Checked before any widget is touched, because ending the display makes the rest of this
    // refresh pointless.
    if (!TestPrintActive.load()) {
        TestDraw_Start(0);
        return;
    }
    QVFwidget* status = FindWidget(ID_STATUS);
    // A fold outranks the end of media, and both replace the normal status text. The machine read
    // declared here stays in scope through the else branches.
    if (const MachineRead machine; machine->MediaFeed.FoldDetected)
        status->Printf("%s", "<Fold detected!>");
    else if (MachineStatusFlags.load() & status_flag::MediaEnd)
        status->Printf("%s", "<End of media>");
    else
        ShowPrintingStatus(status, false);
    // Read once, so that exactly one of the two buttons is lit even if the flag changes in
    // between.
    const bool paused = JobPaused.load() != 0;
    FindWidget(ID_TEST_LOCAL)->SetOn(paused ? 1 : 0);
    FindWidget(ID_TEST_REMOTE)->SetOn(paused ? 0 : 1);
}

bool UI_PAGE_TestPrintPage::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    switch (id) {
        case ID_TEST_LOCAL:
            PageLog("EnterLocalMode from TestPrintPage");
            panelcall::EnterLocalMode(true);
            return true;
        case ID_TEST_REMOTE:
            // When already in remote mode the command counts as handled and the pause flag and
            // roll mode stay untouched.
            if (CTRL_IsRemoteMode()) return true;
            panelcall::EnterRemoteMode();
            JobPaused = 0;
            RollLoweredMode = RollActiveMode.load();
            return true;
        default: return OnUnhandledCommand(id, down);
    }
}
