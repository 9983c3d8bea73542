/*
 * Runs the operator's home screen: lays out the controls for the machine and its state, keeps the
 * status line current and carries out the buttons. DeclareControls() fixes the layout from the
 * state at that moment, so Update() asks for the page again when the job state changes, and gives
 * way to "RemoteModePage" in remote mode. Update() writes the tank and head conditions into
 * MachineStatusFlags before warnings() reads them. shown_ links that display to OnCommand(), which
 * acknowledges the warning on view. Machine moves go through StartAsync(), which brings the
 * command back with down set; that second call does the work.
 */
#include "pages/local_mode_page.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <cstdio>
#include <string>

#include "app/data/media.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/motion_parameters.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin_image.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/unit_tasks.h"
#include "network/machine_web/machine_data.h"
#include "pages/head_gap_move.h"
#include "pages/page_helpers.h"
#include "printengine/head_init.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"

// A zero expected amount means no percentage can be worked out yet; warnings() then leaves the
// status text as it stands.
std::atomic<std::int64_t> JobDataExpected{0};
std::atomic<std::int64_t> JobDataReceived{0};

namespace {

// OnCommand() switches on these together with ids from state/command_ids.h, so a number must not
// collide with one of those: a duplicate case label does not compile.
enum : int {
    ID_STANDBY = 23,
    ID_POWEROFF = 24,
    ID_BELT_MOVE_BACK = 29,
    ID_MEDIANAME = 172,
    ID_MEDIA_TENSION = 178,
    ID_UV_LAMPS_POWER = 179,
};

// Upper limit, in seconds, that beltBack() gives the wait for a pending washer command.
constexpr int kWasherWaitSeconds = 30;

// The index is the bit number in the status word, so entries cannot be moved or left out. The
// initialisers end at bit 23; bits 24 to 30 are null by aggregate initialisation and count as
// having no text.
const char* const kWarningTexts[UI_PAGE_LocalModePage::kWarningBits] = {
    nullptr,  // the covers text
    nullptr,  // the pressure-roll cover text
    "<Fold detected!>",
    "<External module stopped!>",
    "<End of media>",
    "<Unwinder failure>",
    "<Feeder not ready>",
    "<Unwinder not ready>",
    "<Built-in unwinder not ready>",
    "<Winder failure>",
    "<Winder not ready>",
    "<Winder max diameter reached>",
    "<Media near end>",
    "<Glue application mode>",
    "<Dryer failure>",
    "<Dryer not ready>",
    nullptr,  // the head controllers' status text
    nullptr,
    "<Carriage vacuum trap!>",
    "<Degasser vacuum trap!>",
    "<Ink empty>",
    "<Low ink level>",
    "<Wiper water tank empty>",
    "<Waste tank full>",
};

// Receiving, heating and aborting count as printing too: whatever is not kJobNone.
bool printing() { return JobState.load() != printengine::kJobNone; }

// The tension field stands beside the media name on the machines with built-in rolls and no winder.
bool tensionField() {
    // Requires a machine without UV, so the UV lamps field and the tension field never compete for
    // the same cell in DeclareControls().
    return !UvMachine() && ModelTraits().rollControl && MotionParms.WinderType == 0 &&
           OptionsParms.BuiltinWinderUnwinder != 1;
}

// One atomic read-modify-write per change: a separate load and store could lose a bit that another
// thread sets in between.
void setStatusBit(std::uint32_t bit, bool on) {
    if (on)
        MachineStatusFlags.fetch_or(bit);
    else
        MachineStatusFlags.fetch_and(~bit);
}

// A missing parameter reads as 0, which DeclareControls() takes as "no belt-back button".
double parmValue(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p ? p->Value() : 0;
}

// The current status word's bits that have a text to show.
std::uint32_t textBits(std::uint32_t word) {
    std::uint32_t out = 0;
    // Stops at bit 30, so the shift stays in range and bit 31 is never shown. WarningText() is
    // asked for the set bits alone. Example: 0x20010 has bits 4 and 17; bit 17 has no text, so the
    // result is 0x10.
    for (int bit = 0; bit < UI_PAGE_LocalModePage::kWarningBits; ++bit)
        if ((word & (1u << bit)) && UI_PAGE_LocalModePage::WarningText(bit)) out |= 1u << bit;
    return out;
}

}  // namespace

const char* UI_PAGE_LocalModePage::WarningText(int bit) {
    // Covers shown_ at -1 as well, which is its value while no warning is on view.
    if (bit < 0 || bit >= kWarningBits) return nullptr;
    switch (bit) {
        case 0: return CoversOpenText.load();
        case 1: return PressureRollCoverOpenText.load();
        case 16: {
            // One copy per thread that asks: the text lives until the next call.
            static thread_local std::string heads;
            heads = printengine::HeadsStatusText();
            return heads.c_str();
        }
        default: return bit < static_cast<int>(std::size(kWarningTexts)) ? kWarningTexts[bit] : nullptr;
    }
}

void UI_PAGE_LocalModePage::DeclareControls(QVFpage* target) {
    ClearControls();
    // Update() polls this watch. The layout below depends on JobState, so a change of state has to
    // lead to a new declaration.
    jobWatch_.Attach(&JobState);
    KvrApp* app = KvrApp::Instance();
    const bool maintenance = app && app->PrinterState() == printer_state::kMaintenance;
    const bool dryer = StatusPanelOpen.load();
    const bool uv = UvMachine();
    const bool tension = tensionField();

    // In maintenance one double-width button takes the cells of both the local and the remote
    // button.
    if (maintenance) {
        target->AddControl(1, 0, 0, 0, 0, 2, 1, nullptr, UI_KIND_BUTTON | UI_CENTER | UI_FONT_MEDIUM,
                           ID_EXIT_MAINTENANCE, "ID_EXIT_MAINTENANCE", "<Exit maintenance>");
    } else {
        target->AddControl(1, 0, 0, 0, 0, 1, 1, "Icon_Pause", UI_KIND_BUTTON | UI_YELLOW, ID_LOCAL, "ID_LOCAL", "");
        target->AddControl(1, 0, 0, 1, 0, 1, 1, "Icon_Play", UI_KIND_BUTTON | UI_GREEN, ID_REMOTE, "ID_REMOTE", "");
    }
    // With the dryer panel shown, the status line is smaller and higher, and the meters field
    // beside it is left out.
    if (dryer)
        target->AddControl(1, 0, 0, 1, 1, 5, 0.75, nullptr, UI_KIND_LABEL | UI_LEFT_FIT | UI_FONT_BIG | UI_SHADOW,
                           ID_STATUS, "ID_STATUS", "");
    else
        target->AddControl(1, 0, 0, 1, 1.25, 5, 1, nullptr, UI_KIND_LABEL | UI_LEFT_FIT | UI_FONT_HUGE | UI_SHADOW,
                           ID_STATUS, "ID_STATUS", "");
    if (!dryer)
        target->AddControl(1, 0, 0, 6, 1.25, 2, 1, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_HUGE | UI_SHADOW,
                           ID_METERS, "ID_METERS", "");
    constexpr std::uint32_t kLeftValue = UI_KIND_VALUE | UI_LEFT;
    // The row is filled up to x 4.5, where the head gap begins, in each of three layouts: media
    // 2.75 wide plus 0.75 for UV lamps, media 2.75 plus 0.75 for tension, or media alone at 3.5.
    if (uv || tension)
        target->AddControl(1, 0, 0, 1, 2.25, 2.75, 0.75, nullptr, kLeftValue, ID_MEDIANAME, "ID_MEDIANAME",
                           "<Media>");
    if (uv)
        target->AddControl(1, 0, 0, 3.75, 2.25, 0.75, 0.75, nullptr, kLeftValue, ID_UV_LAMPS_POWER,
                           "ID_UV_LAMPS_POWER", "<UV Lamps>");
    else if (!tension)
        target->AddControl(1, 0, 0, 1, 2.25, 3.5, 0.75, nullptr, kLeftValue, ID_MEDIANAME, "ID_MEDIANAME", "<Media>");
    else
        target->AddControl(1, 0, 0, 3.75, 2.25, 0.75, 0.75, nullptr, kLeftValue, ID_MEDIA_TENSION,
                           "ID_MEDIA_TENSION", "<Tensioning>");
    target->AddControl(1, 0, 0, 4.5, 2.25, 1, 0.75, nullptr, UI_KIND_VALUE | UI_RIGHT, ID_HEAD_HEIGHT,
                       "ID_HEAD_HEIGHT", "<Head gap>");
    target->AddControl(1, 0, 0, 5.5, 2.25, 1.5, 0.75, nullptr, kLeftValue, ID_MEDIACODE, "ID_MEDIACODE",
                       "<Media code>");
    // Abort and power off share one cell. Abort is taken during a job, or where there is no power
    // control; Update() hides it while idle, so such machines then show an empty cell.
    if (DevicesParms.PowerControl == 0 || printing())
        target->AddControl(1, 0, 0, 7, 0, 1, 1, "Icon_Abort", UI_KIND_BUTTON, ID_ABORTPRINT, "ID_ABORTPRINT", "");
    else
        target->AddControl(1, 0, 0, 7, 0, 1, 1, "Icon_Poweroff", UI_KIND_BUTTON, ID_POWEROFF, "ID_POWEROFF", "");
    target->AddControl(1, 0, 0, 0, 3.5, 1, 1, "Icon_Info", UI_KIND_BUTTON, ID_INFO, "ID_INFO", "");
    target->AddControl(1, 0, 0, 0, 4.5, 1, 1, "Icon_Settings", UI_KIND_BUTTON, ID_SETUP, "ID_SETUP", "");
    target->AddControl(1, 0, 0, 0, 5.5, 1, 1, "Icon_Maint", UI_KIND_BUTTON, ID_PARAMETERS, "ID_PARAMETERS", "");
    KvrPanel::AddJogButtons(target, 3.5, 3.5, 1, false);
    target->AddControl(1, 0, 0, 1.5, 3.5, 1, 1, nullptr, UI_KIND_VALUE | UI_RIGHT, ID_PRINTSTART, "ID_PRINTSTART",
                       "<Print start>");
    target->AddControl(1, 0, 0, 1.5, 5.25, 1, 1, nullptr, UI_KIND_VALUE | UI_RIGHT, ID_PRINTWIDTH, "ID_PRINTWIDTH",
                       "<Print width>");
    target->AddControl(1, 0, 0, 7, 3.5, 1, 1, "Icon_Media", UI_KIND_BUTTON, ID_MEDIA, "ID_MEDIA", "");
    target->AddControl(1, 0, 0, 7, 4.5, 1, 1, "Icon_Cleaning", UI_KIND_BUTTON | UI_CENTER, ID_CLEANING,
                       "ID_CLEANING", "");
    // Declared for a non-zero offset only; beltBack() reads the same parameter for the distance.
    if (parmValue("Motion.Belt.MoveBackButtonOffset") != 0)
        target->AddControl(1, 0, 0, 7, 5.5, 1, 1, "Icon_BeltBack", UI_KIND_BUTTON | UI_CENTER | UI_HOLD_ON | UI_HOLD_OFF,
                           ID_BELT_MOVE_BACK, "ID_BELT_MOVE_BACK", "");
    EmbedPage("StatusAndControls", 0);
    if (QVFparm* gap = QVFparm::GetById(ID_HEAD_HEIGHT)) gap->SetKeypadPageByName("HeadGap_Keyboard");
    // An empty entry closes the table at the current row count, so this has to follow the last
    // AddControl().
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_LocalModePage::DrawBackground(QVFwnd* window) { DrawHomeBackground(window); }

void DrawHomeBackground(QVFwnd* window) {
    if (!window) return;
    window->DrawBackground(nullptr);
    // The separator goes on top of the base background, so it is drawn second; if the bitmap
    // cannot be loaded it is simply left out.
    if (StatusPanelOpen.load())
        if (CBitmap* separator = LoadSkinBitmap("Tab_Separator", true, true)) window->DrawBackground(separator);
    window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_LocalModePage::OnShow() {
    if (QVFpanel* p = MainPanel()) {
        p->FindWidget(ID_LOCAL)->SetOn(1);
        p->FindWidget(ID_REMOTE)->SetOn(0);
    }
    // Zero makes warnings() start again at the lowest warning bit instead of going on from the one
    // shown before.
    lastStatus_ = 0;
}

// Update() grants this while the machine is idle; it must not outlast the page.
void UI_PAGE_LocalModePage::OnLeave() { machineweb::PowerOffAllowed = false; }

void UI_PAGE_LocalModePage::Update(bool tick) {
    QVFpanel* p = MainPanel();
    if (!p) return;
    // Both page changes return at once: the widgets used further down belong to the layout that is
    // being replaced.
    if (CTRL_IsRemoteMode()) {
        p->ShowPage("RemoteModePage");
        return;
    }
    if (jobWatch_.Changed()) {
        p->ShowPage(nullptr);
        return;
    }
    const bool idle = JobState.load() == printengine::kJobNone;
    // Set on each update that gets this far, so the permission ends with the first update that
    // finds a job.
    machineweb::PowerOffAllowed = idle;
    setStatusBit(status_flag::HeadsNotReady, HeadsState.load() != printengine::kHeadsReady);
    p->EnableWidgets(idle, {ID_MEDIANAME, ID_SETUP, ID_PARAMETERS, ID_PRINTSTART, ID_PRINTWIDTH, 0});
    // Leaving maintenance needs a machine that is ready and has finished initialising.
    p->FindWidget(ID_EXIT_MAINTENANCE)
        ->SetEnabled(MachineStatusLine.Ready.load() && !MachineStatusLine.Initialising.load());
    p->FindWidget(ID_ABORTPRINT)->SetVisible(!idle);
    // These bits are written before warnings() runs so that the same update already shows them.
    setStatusBit(status_flag::WiperTankEmpty, CTRL_GetStatus(ctrl_status::kWaterTankLow) != 0);
    setStatusBit(status_flag::WasteTankFull, CTRL_GetStatus(ctrl_status::kWasteTankFull) != 0);
    warnings(tick);
}

void UI_PAGE_LocalModePage::warnings(bool tick) {
    QVFpanel* p = MainPanel();
    QVFwidget* status = p->FindWidget(ID_STATUS);
    std::uint32_t word = MachineStatusFlags.load();
    // The fold is merged into the local copy alone; MachineStatusFlags itself is not changed. The
    // machine guard lives just for this if statement.
    if (const MachineRead machine; machine->MediaFeed.FoldDetected) word |= status_flag::FoldDetected;
    // Bits without a text are never shown: the rotation passes over them.
    const std::uint32_t shownable = textBits(word);
    if (shownable) {
        const KvrPanel* kvr = KvrPanel::Instance();
        // A fresh start takes the lowest bit. If the shown bit has merely gone out, shown_ is kept
        // for the moment so that the rotation below can move on from its position. The shift is
        // reached only when shown_ is not negative.
        if (lastStatus_ == 0 || shown_ < 0 || !(shownable & (1u << shown_))) {
            if (lastStatus_ == 0 || shown_ < 0) shown_ = std::countr_zero(shownable);
        }
        // Every third tick moves to the next higher shownable bit, wrapping at 31. With bits 4 and
        // 20 set and 4 on view, step 16 finds 20; the next time (20 + 15) % 31 leads back to 4. A
        // lone warning finds itself again at step 31. The test on lastStatus_ keeps a warning that
        // has just appeared from being skipped at once.
        if (lastStatus_ != 0 && tick && kvr && kvr->TickCount() % 3 == 0) {
            for (int step = 1; step <= kWarningBits; ++step) {
                const int bit = (shown_ + step) % kWarningBits;
                if (shownable & (1u << bit)) {
                    shown_ = bit;
                    break;
                }
            }
        }
        // Between rotations a warning may clear; the lowest remaining one then takes its place
        // without waiting for the third tick.
        if (!(shownable & (1u << shown_))) shown_ = std::countr_zero(shownable);
        // Yellow marks a warning the operator has acknowledged, black one that is still open.
        if (AcknowledgedFlags & (1u << shown_))
            status->SetTextColor(255, 255, 0);
        else
            status->SetTextColor(0, 0, 0);
        const char* text = WarningText(shown_);
        status->Printf("%s", text ? text : "");
        lastStatus_ = word;
    } else {
        // Tells OnCommand() that no warning is on view, so a press on the status line has nothing
        // to acknowledge.
        shown_ = -1;
        lastStatus_ = word;
        // The first condition that holds wins, with the end of the media ahead of the idle
        // activities. Despite its name the text replaces the ready text through orReady(); the
        // receiving, heating, starting and aborting texts ignore it.
        char suffix[96] = "";
        if (EndOfMedia.load())
            std::snprintf(suffix, sizeof suffix, "%s", "<End of media>");
        else if (RecirculationPump.load() || IdleRecirculation.load())
            std::snprintf(suffix, sizeof suffix, "%s...", "<Recirculation>");
        else if (IdleCleaningActive.load())
            std::snprintf(suffix, sizeof suffix, "%s...", "<Cleaning>");
        else if (IdleSpittingActive.load())
            std::snprintf(suffix, sizeof suffix, "%s...", "<Spitting>");
        status->SetTextColor(0, 0, 0);
        auto orReady = [&](const char* ready) { return suffix[0] ? suffix : ready; };
        switch (JobState.load()) {
            case printengine::kJobNone: status->Printf("%s", orReady("<Ready>")); break;
            case printengine::kJobClaimed: status->Printf("%s", "<Starting print job...>"); break;
            case printengine::kJobReceiving: {
                const std::int64_t expected = JobDataExpected.load();
                // Avoids dividing by zero before the job has announced its size. Otherwise
                // 3,000,000 of 4,000,000 received gives 75, and a surplus is held at 100.
                if (expected == 0) break;
                // 64-bit: the received amount times 100 stays in range for any job size.
                const std::int64_t percent = std::min<std::int64_t>(100, JobDataReceived.load() * 100 / expected);
                char text[96];
                std::snprintf(text, sizeof text, "<Receiving data>: %lld %%", static_cast<long long>(percent));
                status->Printf("%s", text);
                break;
            }
            case printengine::kJobReadyToPrint:
            case printengine::kJobPrinting: status->Printf("%s", orReady("<Ready to print...>")); break;
            case printengine::kJobHeating: status->Printf("%s", "<Warming up inks...>"); break;
            case printengine::kJobAborting: status->Printf("%s", "<Aborting...>"); break;
            default: break;
        }
    }
    // Works on the full word, not on the shownable bits, so a blocking bit without a text also
    // counts. Example: word 0x30, acknowledged 0x10 and mask 0x30 leave 0x20, and the remote
    // button is disabled unless DebugIgnoreWarnings is set.
    const bool blocking = (word & ~AcknowledgedFlags & PrintBlockingMask) != 0;
    p->FindWidget(ID_REMOTE)->SetEnabled(!blocking || DevicesParms.DebugIgnoreWarnings != 0);
}

bool UI_PAGE_LocalModePage::OnCommand(int id, bool down) {
    QVFpanel* p = MainPanel();
    switch (id) {
        case ID_STANDBY:
            if (!down && p) p->ShowPage("Standby");
            return true;
        case ID_POWEROFF:
            // Nothing is switched off here: a confirmed question just raises the request flag.
            if (!down)
                if (KvrPanel* kvr = KvrPanel::Instance(); kvr && kvr->AskYesNo("<Really power off printer>?"))
                    machineweb::PowerOffRequest = true;
            return true;
        case ID_BELT_MOVE_BACK:
            // The release starts the asynchronous run; the call that comes back with down set does
            // the blocking belt move.
            if (!down) {
                if (p) p->StartAsync(ID_BELT_MOVE_BACK, true);
            } else {
                beltBack();
            }
            return true;
        case ID_STATUS: {
            if (down) return true;
            const std::uint32_t word = MachineStatusFlags.load();
            // shown_ must be tested before it is used as a shift count. The bit is checked again
            // because the warning may have cleared since it was drawn, and the mask limits which
            // warnings can be ignored.
            if (word != 0 && shown_ >= 0) {
                const std::uint32_t bit = 1u << shown_;
                if ((word & bit) && (AcknowledgeableMask & bit)) {
                    KvrPanel* kvr = KvrPanel::Instance();
                    // Answering no also takes back an earlier acknowledgement, so the warning can
                    // block printing again.
                    if (kvr && kvr->AskYesNo("<Ignore this warning>?"))
                        AcknowledgedFlags |= bit;
                    else
                        AcknowledgedFlags &= ~bit;
                }
            }
            return true;
        }
        case ID_MEDIANAME:
            // The preset is loaded first, since both the redrawn page and the head gap move depend
            // on its values.
            MEDIA_Load(StatusParms.CurrentMediaName);
            if (p) p->ShowPage(nullptr);
            headGapMove(id, down);
            return true;
        case ID_MEDIA_TENSION:
            PageLog("Media tension changed to '%d'", static_cast<int>(CurrentMediaRecord.tension));
            MEDIA_Save(MEDIA_CurrentName().c_str());
            // The tension is saved in any case; the roll command is sent only while
            // UwOpModeCounter is non-zero.
            if (UwOpModeCounter.load() != 0) CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 2);
            return true;
        case ID_UV_LAMPS_POWER:
            PageLog("UV lamps power changed to '%d'", static_cast<int>(CurrentMediaRecord.uvLampPower));
            MEDIA_Save(MEDIA_CurrentName().c_str());
            return true;
        case ID_HEAD_HEIGHT:
            PageLog("Head height changed to '%.2f'", static_cast<double>(CurrentMediaRecord.headGap));
            // Saved before the move, so the preset holds the new gap whatever becomes of the move.
            MEDIA_Save(MEDIA_CurrentName().c_str());
            headGapMove(id, down);
            return true;
        default: return OnUnhandledCommand(id, down);
    }
}

// The carriage height follows the head gap on the models whose page moves it (0 to 2).
void UI_PAGE_LocalModePage::headGapMove(int id, bool down) {
    // Called twice for one change: on release it starts the asynchronous run, and with down set it
    // moves. The id passed on is the one that comes back, so the media name and the head gap can
    // share this.
    if (!HeadGapMovesOnThisModel()) return;
    if (!down) {
        if (QVFpanel* p = MainPanel()) p->StartAsync(id, true);
        return;
    }
    MoveToHeadGap();
}

// Drives the belt back by the configured offset: stop feeding, lower the washer where there is
// one, switch the rolls' mode, move, then restore the mode. It blocks on the waited commands, so
// it belongs in the asynchronous call.
void UI_PAGE_LocalModePage::beltBack() {
    CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
    if (ModelTraits().washer) {
        // A washer command still under way has to end before the next one is sent.
        CTRL_WaitPending(CMD_WASHER, kWasherWaitSeconds);
        CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0);
    }
    // A washer wait that a restart ended is no washer lowered: the belt stays, and the rolls' AUTO is neither
    // asked for nor given back.
    if (CtrlWorkEnded()) {
        PageLog("Belt back not carried on: %s ended it", CtrlWorkEndedBy());
        return;
    }
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1);
    const int offset = static_cast<int>(parmValue("Motion.Belt.MoveBackButtonOffset"));
    // Multiplying before dividing keeps the precision in integers: 5 % of a range of 30 gives 150
    // / 100 = 1, whereas 5 / 100 first would give 0.
    const int speed = MotionParms.BeltJogSpeed * MotionParms.BeltMaxSpeedRange / 100;
    const auto counts = MmToEncoderCounts(offset, MotionParms.BeltEncoderResolution, 0, "Belt back");
    // No move without a valid conversion. The smallest 32-bit value is refused because its
    // negation below would overflow.
    if (counts && *counts != std::numeric_limits<std::int32_t>::min())
        CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, -*counts, 1, speed, 0);
    // Reached even when no move was made, so the mode set above is always given back from there
    // on.
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0);
}
