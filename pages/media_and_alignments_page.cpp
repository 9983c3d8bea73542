/*
 * Builds the page where an operator picks a media preset and tunes the values stored with it: head
 * gap, width, bidirectional alignment and feeding compensation, plus UV lamp or anti-foam settings
 * on machines that have them. DeclareControls picks the layout from the machine's traits and
 * options, and Update locks part of it while a job runs. OnCommand works in two phases: the call
 * with down false does the interface work, and where the machine has to move it uses StartAsync to
 * have the same id handled again with down true. Edits live in the shared current media record, so
 * they must be saved under the right preset name before another preset is loaded; remembered_
 * holds that name.
 */
#include "pages/media_and_alignments_page.h"

#include "app/data/media.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/motion_parameters.h"
#include "app/parameters/options_parameters.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "pages/head_gap_move.h"
#include "pages/page_helpers.h"
#include "printengine/test_draw.h"
#include "state/print_engine_state.h"
#include "state/machine_model.h"

namespace {

// These ids tie the declared controls to the cases in OnCommand. ID_BIDIR1 is the base of a run:
// 188 to 190 have no names of their own and are reached as ID_BIDIR1 + 1 to + 3, so they must stay
// free.
enum : int {
    ID_MEDIANAME = 172,
    ID_ADDMEDIA = 174,
    ID_DELMEDIA = 175,
    ID_MEDIA_WIDTH = 176,
    ID_MEDIA_TENSION = 178,
    ID_UV_LAMPS_POWER = 179,
    ID_UV_BOTH_LAMPS = 180,
    ID_HEAD_HEIGHT = 181,
    ID_BIDIR1 = 187,
    ID_FEEDING_COMP = 195,
    ID_FEEDING_COMP_TEXT = 196,
    ID_FEEDING_COMP_TEST = 197,
    ID_FEEDING_STEP_TEST = 199,
    ID_ANTIFOAM_TEXT1 = 200,
    ID_ANTIFOAM_TEXT2 = 201,
    ID_ANTIFOAM_TEXT3 = 202,
    ID_ANTIFOAM_FREQUENCY = 203,
    ID_ANTIFOAM_DURATION = 204,
    ID_SAVEMEDIA = 205,
    ID_FEEDING_SHEET_FWD = 207,
    ID_FEEDING_SHEET_BCK = 208,
    ID_BIDIR_ALIGNMENT_TEST = 1333,
    ID_BIDIR_ALIGNMENT_VERIFICATION = 1334,
    ID_TEXT1 = 1623,
    ID_TEXT2 = 1624,
    ID_TEXT10 = 1632,
};

// Exclusive limit: the test sheet buttons need an access level above 3, so level 3 itself doesn't
// show them.
constexpr int kTestSheetLevel = 3;

QVFpanel* panel() { return QVFpanel::Instance(); }
// Any non-zero job state counts as printing, not just one particular value.
bool printing() { return JobState.load() != 0; }

// Writes under the name selected now. That is right for edits to the shown preset, but not during
// a preset change, when the selected name is already the new one; OnCommand uses remembered_
// there.
void saveCurrent() { MEDIA_Save(MEDIA_CurrentName().c_str()); }

}  // namespace

// Starts from an empty control list, because the set of controls differs by machine and access
// level. The optional blocks reuse the same screen area, so at most one of them may be declared in
// each place.
void UI_PAGE_MediaAndAlignments::DeclareControls(QVFpage* target) {
    ClearControls();
    const MachineTraits& t = ModelTraits();
    // Without an application instance the page falls back to the layout without UV.
    const bool uv = KvrApp::Instance() && KvrApp::Instance()->UvOption();
    // The tension field appears only with roll control, a WinderType of 0 and
    // BuiltinWinderUnwinder other than 1. The name field then shrinks from 3.0 to 2.25 and tension
    // takes the remaining 0.75, so both layouts end at 4.0, where the head gap begins.
    const bool wideName = !t.rollControl || MotionParms.WinderType != 0 ||
                          OptionsParms.BuiltinWinderUnwinder == 1;
    constexpr std::uint32_t kLabel = UI_KIND_LABEL | UI_CENTER | UI_FONT_MEDIUM;
    constexpr std::uint32_t kRightValue = UI_KIND_VALUE | UI_RIGHT;
    constexpr std::uint32_t kSmallButton = UI_KIND_BUTTON | UI_CENTER | UI_FONT_SMALL;

    target->AddControl(1, 0, 0, 1.0, 1.1, 6.0, 1.0, nullptr, UI_KIND_GROUP, 0, nullptr, "<Media>");
    if (wideName) {
        target->AddControl(1, 0, 0, 1.0, 1.25, 3.0, 0.75, nullptr, UI_KIND_VALUE | UI_LEFT, ID_MEDIANAME,
                           "ID_MEDIANAME", "<Media name>");
    } else {
        target->AddControl(1, 0, 0, 1.0, 1.25, 2.25, 0.75, nullptr, UI_KIND_VALUE | UI_LEFT, ID_MEDIANAME,
                           "ID_MEDIANAME", "<Media name>");
        target->AddControl(1, 0, 0, 3.25, 1.25, 0.75, 0.75, nullptr, UI_KIND_VALUE | UI_LEFT, ID_MEDIA_TENSION,
                           "ID_MEDIA_TENSION", "<Tensioning>");
    }
    target->AddControl(1, 0, 0, 4.0, 1.25, 1.0, 0.75, nullptr, kRightValue, ID_HEAD_HEIGHT, "ID_HEAD_HEIGHT",
                       "<Head gap>");
    target->AddControl(1, 0, 0, 5.0, 1.25, 1.0, 0.75, nullptr, kRightValue, ID_MEDIA_WIDTH, "ID_MEDIA_WIDTH",
                       "<Width>");
    target->AddControl(1, 0, 0, 6.0, 1.5, 0.5, 0.5, "Icon_Add[24,24]", UI_KIND_BUTTON | UI_CENTER | UI_FONT_HUGE,
                       ID_ADDMEDIA, "ID_ADDMEDIA", "");
    target->AddControl(1, 0, 0, 6.5, 1.5, 0.5, 0.5, "Icon_Trash[24,24]", UI_KIND_BUTTON | UI_CENTER | UI_FONT_HUGE,
                       ID_DELMEDIA, "ID_DELMEDIA", "");

    target->AddControl(1, 0, 0, 1.0, 3.1, 6.0, 1.0, nullptr, UI_KIND_GROUP, 0, nullptr, "<Bidirectional alignment>");
    target->AddControl(1, 0, 0, 1.0, 3.25, 1.0, 0.75, nullptr, kRightValue, 40, "ID_PRINTSTART", "<Print start>");
    target->AddControl(1, 0, 0, 2.0, 3.5, 1.0, 0.5, nullptr, kSmallButton, ID_BIDIR_ALIGNMENT_TEST,
                       "ID_BIDIR_ALIGNMENT_TEST", "<Test>");
    // Each variant fills the span from 3.0 to 6.0, leaving the check button in place: 2 x 1.5 with
    // UV, 4 x 0.75 with a servo carriage, 3 x 1.0 otherwise. The UV layout skips ID_BIDIR1 + 1 and
    // puts MaxSpeed on 189.
    if (uv) {
        target->AddControl(1, 0, 0, 3.0, 3.0, 1.5, 1.0, nullptr, kRightValue, ID_BIDIR1, "ID_BIDIR1", "StdSpeed");
        target->AddControl(1, 0, 0, 4.5, 3.0, 1.5, 1.0, nullptr, kRightValue, ID_BIDIR1 + 2, "ID_BIDIR3", "MaxSpeed");
    } else if (t.servoCarriage) {
        target->AddControl(4, 0.75, 0, 3.0, 3.25, 0.75, 0.75, nullptr, kRightValue, ID_BIDIR1, "ID_BIDIR1",
                           "StdSpeed", "HiSpeed", "FastSpeed", "MaxSpeed");
    } else {
        target->AddControl(3, 1.0, 0, 3.0, 3.25, 1.0, 0.75, nullptr, kRightValue, ID_BIDIR1, "ID_BIDIR1", "StdSpeed",
                           "HiSpeed", "MaxSpeed");
    }
    target->AddControl(1, 0, 0, 6.0, 3.5, 1.0, 0.5, nullptr, kSmallButton, ID_BIDIR_ALIGNMENT_VERIFICATION,
                       "ID_BIDIR_ALIGNMENT_VERIFICATION", "<Check>");

    // UV lamps and anti-foam share the band at 5.0. UV is tested first, so a machine with both
    // shows only the lamps.
    if (uv) {
        target->AddControl(1, 0, 0, 1.0, 5.0, 6.0, 0.75, nullptr, UI_KIND_GROUP, 0, nullptr, "UV lamps");
        target->AddControl(1, 0, 0, 1.0, 5.1, 0, 0.55, nullptr, kLabel, ID_TEXT1, "ID_TEXT1", "<Power>");
        target->AddControl(1, 0, 0, -1, 5.1, 1.0, 0.55, nullptr, kRightValue | UI_FONT_NONE, ID_UV_LAMPS_POWER,
                           "ID_UV_LAMPS_POWER", "<Power>");
        target->AddControl(1, 0, 0, -1, 5.1, 0, 0.55, nullptr, kLabel, ID_TEXT2, "ID_TEXT2", "<Light>");
        target->AddControl(1, 0, 0, -1, 5.1, 1.0, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER | UI_FONT_NONE,
                           ID_UV_BOTH_LAMPS, "ID_UV_BOTH_LAMPS", "<Light>");
    } else if (t.washer) {
        target->AddControl(1, 0, 0, 1.0, 5.0, 6.0, 0.75, nullptr, UI_KIND_GROUP, 0, nullptr, "<Anti foam>");
        target->AddControl(1, 0, 0, 1.0, 5.1, 0, 0.55, nullptr, kLabel, ID_ANTIFOAM_TEXT1, "ID_ANTIFOAM_TEXT1",
                           "<Active for>");
        target->AddControl(1, 0, 0, -1, 5.1, 0.5, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER, ID_ANTIFOAM_DURATION,
                           "ID_ANTIFOAM_DURATION", "");
        target->AddControl(1, 0, 0, -1, 5.1, 0, 0.55, nullptr, kLabel, ID_ANTIFOAM_TEXT2, "ID_ANTIFOAM_TEXT2",
                           "<seconds every>");
        target->AddControl(1, 0, 0, -1, 5.1, 0.5, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER, ID_ANTIFOAM_FREQUENCY,
                           "ID_ANTIFOAM_FREQUENCY", "");
        target->AddControl(1, 0, 0, -1, 5.1, 0, 0.55, nullptr, kLabel, ID_ANTIFOAM_TEXT3, "ID_ANTIFOAM_TEXT3",
                           "<meters>");
    }

    target->AddControl(1, 0, 0, 1.0, 7.0, 4.0, 0.75, nullptr, UI_KIND_GROUP, 0, nullptr, "<Feeding compensation>");
    target->AddControl(1, 0, 0, 1.0, 7.1, 0, 0.55, nullptr, kLabel, ID_FEEDING_COMP_TEXT, "ID_FEEDING_COMP_TEXT",
                       "<Compensation value>");
    target->AddControl(1, 0, 0, -1, 7.1, 1.0, 0.55, nullptr, UI_KIND_VALUE | UI_CENTER | UI_FONT_NONE,
                       ID_FEEDING_COMP, "ID_FEEDING_COMP", "<Compensation value>");
    KvrPanel::AddJogButtons(target, 5.5, 6.75, 0.75, false);
    if (panelcall::AccessLevel() > kTestSheetLevel) {
        target->AddControl(1, 0, 0, 1.5, 9.35, 1.5, 0.5, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_MEDIUM, ID_TEXT10,
                           "ID_TEXT10", "Test sheet");
        target->AddControl(1, 0, 0, 3.0, 9.25, 1.0, 0.75, nullptr, kSmallButton, ID_FEEDING_SHEET_FWD,
                           "ID_FEEDING_SHEET_FWD", "Load");
        target->AddControl(1, 0, 0, 4.0, 9.25, 1.0, 0.75, nullptr, kSmallButton, ID_FEEDING_SHEET_BCK,
                           "ID_FEEDING_SHEET_BCK", "Eject");
    }
    target->AddControl(1, 0, 0, 0, 9.0, 1.0, 1.0, "Icon_Back", UI_KIND_BUTTON, ID_SAVEMEDIA, "ID_SAVEMEDIA", "");
    // Ends the table with a blank entry after the last declared control. rowCount isn't raised, so
    // the table needs room for one entry more than it counts.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

// Notes which preset the values on screen belong to, so that a later change of name can still save
// them under the old one. Delete is available only for a preset other than the default, and only
// while no job runs.
void UI_PAGE_MediaAndAlignments::OnShow() {
    remembered_ = MEDIA_CurrentName();
    if (QVFpanel* p = panel())
        p->FindWidget(ID_DELMEDIA)->SetEnabled(remembered_ != kDefaultMediaName && !printing());
}

// Locks the preset choice, width, alignment and test controls during a job. The list is the same
// for every layout, so it also names controls the current one may lack, such as 190 on a UV
// machine. Head gap and the compensation value aren't in it and keep their state.
void UI_PAGE_MediaAndAlignments::Update(bool tick) {
    if (QVFpanel* p = panel())
        p->EnableWidgets(!printing(), {ID_MEDIANAME, ID_ADDMEDIA, ID_MEDIA_WIDTH, ID_TEXT1, ID_BIDIR1, ID_BIDIR1 + 1,
                                       ID_BIDIR1 + 2, ID_BIDIR1 + 3, ID_BIDIR_ALIGNMENT_TEST,
                                       ID_BIDIR_ALIGNMENT_VERIFICATION, ID_FEEDING_COMP_TEST, ID_FEEDING_STEP_TEST, 0});
}

// Returns true for the ids handled here, in both phases, and passes the rest to
// OnUnhandledCommand. Work in a branch for down false must not be repeated when the same id comes
// back with down true.
bool UI_PAGE_MediaAndAlignments::OnCommand(int id, bool down) {
    QVFpanel* p = panel();
    switch (id) {
        case ID_MEDIANAME:
            if (!down) {
                // The edited values belong to the preset shown before the choice; a preset that failed to load
                // is never written over (MEDIA_Save refuses it).
                MEDIA_Save(remembered_.c_str());
                // Order matters: going from preset A to B, the edits are first saved as A, then B
                // becomes the remembered name, and only then does loading B replace the record.
                // Loading earlier would lose A's edits.
                remembered_ = MEDIA_CurrentName();
                MEDIA_Load(remembered_.c_str());
                if (p) p->ShowPage(nullptr);
                // Started after the load, so that the move uses the new preset's head gap.
                if (HeadGapMovesOnThisModel() && p) p->StartAsync(ID_MEDIANAME, true);
            } else if (HeadGapMovesOnThisModel()) {
                MoveToHeadGap();
            }
            return true;
        case ID_ADDMEDIA:
            if (!down) {
                MEDIA_New();
                if (p) p->ShowPage(nullptr);
            }
            return true;
        case ID_DELMEDIA:
            if (!down) {
                MEDIA_Delete();
                if (p) p->ShowPage(nullptr);
            }
            return true;
        case ID_HEAD_HEIGHT:
            // On a model that moves the gap, the first phase only starts the worker and returns;
            // the second moves, then falls through to the save. On other models the first phase
            // goes straight to the save and the second does nothing. Either way a change is logged
            // and saved once.
            if (HeadGapMovesOnThisModel()) {
                if (!down) {
                    if (p) p->StartAsync(ID_HEAD_HEIGHT, true);
                    return true;
                }
                MoveToHeadGap();
            } else if (down) {
                return true;
            }
            PageLog("Head height changed to '%.2f'", static_cast<double>(CurrentMediaRecord.headGap));
            saveCurrent();
            return true;
        case ID_BIDIR_ALIGNMENT_TEST:
        case ID_BIDIR_ALIGNMENT_VERIFICATION:
        case ID_FEEDING_COMP_TEST:
        case ID_FEEDING_STEP_TEST:
            // The id itself tells the test drawing which pattern was asked for.
            if (!down) TestDraw_Start(id);
            return true;
        case ID_SAVEMEDIA:
            if (!down) {
                // Saved before the page is left, so edits made since the last save reach the
                // preset.
                saveCurrent();
                if (p) p->ShowPage("LocalModePage");
            }
            return true;
        case ID_FEEDING_SHEET_FWD:
        case ID_FEEDING_SHEET_BCK:
            // The sheet moves off the UI thread, like every move of the machine.
            if (!down) {
                if (p) p->StartAsync(id, true);
            } else {
                // The jog speed is a percentage of the belt's range: 30 with a range of 500 gives
                // 150. Multiplying first matters with whole numbers, as 30 / 100 would already be
                // 0.
                const int speed = MotionParms.BeltJogSpeed * MotionParms.BeltMaxSpeedRange / 100;
                // Load and eject use the same count with opposite signs, so one undoes the travel
                // of the other.
                const int distance = id == ID_FEEDING_SHEET_FWD ? kTestSheetCounts : -kTestSheetCounts;
                CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, distance, 1, speed, 0);
            }
            return true;
        default: return OnUnhandledCommand(id, down);
    }
}
