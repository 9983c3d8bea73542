/*
 * Shows a remotely controlled print and decides on each update whether the page may stay. Update
 * first checks that remote mode still holds, then whether the job state has changed, and only then
 * refreshes the status and media lines and looks for a warning that must stop printing. Both early
 * checks end the update after asking for a page, so the widgets are not touched afterwards. The
 * power-off permission is shared with the machine web code: it follows the job state here and is
 * withdrawn on leaving.
 */
#include "pages/remote_mode_page.h"

#include <string>

#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "network/machine_web/machine_data.h"
#include "pages/local_mode_page.h"
#include "pages/page_helpers.h"
#include "pages/printing_status.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"

namespace {

enum : int {
    ID_MEDIAINFO = 95,
    ID_MEDIANAME = 172,
};
constexpr std::uint32_t kInfoLine = UI_KIND_LABEL | UI_LEFT | UI_FONT_MEDIUM | UI_SHADOW;

std::string parmText(int id) {
    QVFparm* p = QVFparm::GetById(id);
    return p ? p->TextCopy(false) : std::string();
}

}  // namespace

void UI_PAGE_RemoteModePage::DeclareControls(QVFpage* target) {
    ClearControls();
    // The watch needs its source before Update first asks it for a change.
    jobWatch_.Attach(&JobState);
    const bool dryer = StatusPanelOpen.load();
    target->AddControl(1, 0, 0, 0, 0, 1, 1, "Icon_Pause", UI_KIND_BUTTON | UI_YELLOW, ID_LOCAL, "ID_LOCAL", "");
    target->AddControl(1, 0, 0, 1, 0, 1, 1, "Icon_Play", UI_KIND_BUTTON | UI_GREEN, ID_REMOTE, "ID_REMOTE", "");
    target->AddControl(1, 0, 0, 7, 0, 1, 1, "Icon_Abort", UI_KIND_BUTTON, ID_ABORTPRINT, "ID_ABORTPRINT", "");
    AddPrintingStatusRow(target, dryer, 1.25);
    if (!dryer) {
        target->AddControl(1, 0, 0, 1, 2.5, 5, 0.5, nullptr, kInfoLine, ID_MEDIAINFO, "ID_MEDIAINFO", "");
        target->AddControl(1, 0, 0, 1, 3, 6, 0.5, nullptr, kInfoLine, ID_JOBNAME, "ID_JOBNAME", "");
        target->AddControl(1, 0, 0, 1, 3.5, 6, 0.5, nullptr, kInfoLine, ID_PRINTMODE, "ID_PRINTMODE", "");
        target->AddControl(1, 0, 0, 6, 1.25, 2, 1, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_HUGE | UI_SHADOW,
                           ID_METERS, "ID_METERS", "");
        target->AddControl(1, 0, 0, 6, 2.25, 2, 0.75, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_BIG | UI_SHADOW,
                           ID_SPEED, "ID_SPEED", "");
    }
    EmbedPage("StatusAndControls", 0);
    EmbedPage("FeedCompAndWasher", 0);
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_RemoteModePage::DrawBackground(QVFwnd* window) { DrawHomeBackground(window); }

void UI_PAGE_RemoteModePage::OnShow() {
    FindWidget(ID_LOCAL)->SetOn(0);
    FindWidget(ID_REMOTE)->SetOn(1);
}

void UI_PAGE_RemoteModePage::OnLeave() { machineweb::PowerOffAllowed = false; }

void UI_PAGE_RemoteModePage::Update(bool tick) {
    QVFpanel* panel = QVFpanel::Instance();
    if (!panel) return;
    // Counted before the checks below, so a tick that leaves the page still counts.
    PrintingPageUpdates += tick ? 1 : 0;
    machineweb::PowerOffAllowed = JobState.load() == printengine::kJobNone;
    if (!CTRL_IsRemoteMode()) {
        panel->ShowPage("LocalModePage");
        return;
    }
    if (jobWatch_.Changed()) {
        // A null name shows this page again, so its controls are declared afresh for the new job
        // state.
        panel->ShowPage(nullptr);
        return;
    }
    ShowPrintingStatus(FindWidget(ID_STATUS), true);
    mediaLine();
    stopOnWarning();
}

void UI_PAGE_RemoteModePage::mediaLine() {
    const double gap = ParmValueById(ID_HEAD_HEIGHT) + ParmValue("Motion.CarriageHeight.OffsetMM");
    const std::string code = parmText(ID_MEDIACODE);
    // Stays empty without a media code, so the line then ends after the head gap.
    std::string codePart;
    if (!code.empty()) codePart = "- <Media code>: " + code;
    FindWidget(ID_MEDIAINFO)->Printf("%s: %s - %s: %.1f %s", "<Media>", parmText(ID_MEDIANAME).c_str(),
                                     "<Head gap>", gap, codePart.c_str());
}

bool UI_PAGE_RemoteModePage::stopOnWarning() {
    if (DevicesParms.DebugIgnoreWarnings != 0) return false;
    const std::uint32_t word = MachineStatusFlags.load();
    // A flag counts only if it is set, not acknowledged and in the blocking mask: with flags 6,
    // acknowledged 2 and mask 7, 4 remains and printing stops.
    if ((word & ~AcknowledgedFlags & PrintBlockingMask) == 0) return false;
    // Remote mode is ended first; the home page is asked for last, after the ink case has sent its
    // command.
    panelcall::EnterLocalMode(true);
    if (word & status_flag::InkTankEmpty) {
        PageLog("EnterLocalMode due to InkEnd");
        if (KvrPanel* kvr = KvrPanel::Instance()) kvr->OnCommand(ID_HOME, 0, false);
    }
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("LocalModePage");
    return true;
}
