/*
 * Lets an operator choose colours, start a cleaning or test draw and set up automatic cleaning,
 * while keeping out colours that cannot be cleaned. DeclareControls builds the page, OnShow adapts
 * it to the inks and the automatic mode, and Update keeps selections and buttons in step with the
 * machine's state. The selection lives in parameters that share their ids with the colour buttons,
 * so clearing a parameter deselects the colour. OnCommand handles the colours, the automatic type
 * and Back, and passes other ids, the cleaning buttons among them, to OnUnhandledCommand.
 */
#include "pages/cleaning_page.h"

#include <algorithm>

#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "printengine/heads_cleaning.h"
#include "printengine/job_start.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace {

// Two of these are the first of a run of ids, one for each colour. With eight colours the
// automatic ones take 141 to 148, clear of kBackId.
constexpr int kSelectId = ID_CLEAN_COLOR1, kAutoColourId = 141, kAutoTypeId = 139, kAutoIntervalId = 140;
constexpr int kEveryLabelId = 1623, kMetersLabelId = 1624, kBackId = 151;
constexpr std::uint32_t kColourStyle = UI_KIND_BUTTON | UI_GREEN | UI_ICON_RIGHT;
constexpr std::uint32_t kCleanStyle = UI_KIND_BUTTON | UI_FONT_BIG | UI_CENTER;
constexpr const char* kNumbers[] = {"1", "2", "3", "4", "5", "6", "7", "8"};

// Clamped so that a parameter out of range gives neither a negative count nor more colours than
// the page has ids for.
int colourCount() { return std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kPageMaxColours); }
bool inUse(int i) {
    const MachineRead machine;
    return machine->Ink.ColourInUse[i] != 0;
}
bool wasteFull() {
    const MachineRead machine;
    return machine->WasteTankFull != 0;
}
int autoType() { return static_cast<int>(ParmValueById(kAutoTypeId)); }
// True when a mirrored model has a single tank set. OnCommand then treats colours i and 7 - i as a
// pair that is selected together.
bool fourTanks() {
    return ModelTraits().mirroredInkTanks && InkSupplyParms.NumberOftanks == 1;
}

void setParm(int id, int value) {
    if (QVFparm* parm = QVFparm::GetById(id)) parm->SetValue(value, true);
}

}  // namespace

// The range test comes first because i indexes the arrays after it. The low-tank status is looked
// up for each colour as kInkTankLow + i, but a full waste tank refuses all colours at once. The
// machine must exist, as inUse and wasteFull use their read untested; Update returns earlier when
// it does not.
bool UI_PAGE_Cleaning::CanClean(int i) {
    return i >= 0 && i < colourCount() && inUse(i) && !InkSupplyParms.DisableInkLoading[i] &&
           !CTRL_GetStatus(ctrl_status::kInkTankLow + i) && !wasteFull();
}

void UI_PAGE_Cleaning::DeclareControls(QVFpage* target) {
    ClearControls();
    const int m = ModelCode();
    const int colours = colourCount();
    for (int i = 0; i < colours; ++i)
        target->AddControlRow(1, 0, 0, 1.5 + 0.75 * i, 0.5, 0.75, 0.75, nullptr, kColourStyle, kSelectId + i,
                              "ID_CLEANCOLOR1+i", kNumbers[i]);
    target->AddControl(1, 0, 0, 1.5, 1.5, 2, 1.25, nullptr, kCleanStyle, ID_HEAD_CLEANING_SOFT, "ID_HEAD_CLEANING_SOFT",
                       "<Soft cleaning>");
    target->AddControl(1, 0, 0, 3.5, 1.5, 2, 1.25, nullptr, kCleanStyle, ID_HEAD_CLEANING, "ID_HEAD_CLEANING",
                       "<Cleaning>");
    target->AddControl(1, 0, 0, 5.5, 1.5, 2, 1.25, nullptr, kCleanStyle, ID_HEAD_STRONG_PURGE, "ID_HEAD_STRONG_PURGE",
                       "<Strong purge>");
    target->AddControl(1, 0, 0, 1.5, 3.25, 1, 1, nullptr, UI_KIND_VALUE | UI_RIGHT, ID_PRINTSTART, "ID_PRINTSTART",
                       "<Print start>");
    target->AddControl(1, 0, 0, 4.5, 3.25, 3, 1.25, nullptr, kCleanStyle, 25, "ID_TESTDRAW", "<Test draw>");
    if (IsWasherModel()) {
        target->AddControl(1, 0, 0, 1.5, 5, 1.25, 1, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_CENTER, ID_WASHER,
                           "ID_WASHER", "<Washer>");
        target->AddControl(1, 0, 0, 2.75, 5, 1.25, 1, nullptr, UI_KIND_BUTTON | UI_CENTER | UI_MOMENTARY, ID_ANTIFOAM,
                           "ID_ANTIFOAM", "<Anti foam>");
    }
    // Capping type 2 gets no pump button, and its place stays empty.
    if (InkSupplyParms.CappingType != 2)
        target->AddControl(1, 0, 0, 1.5, 6.15, 2.5, 0.7, nullptr, UI_KIND_BUTTON | UI_RED | UI_CENTER, ID_CAPPING_PUMPS,
                           "ID_CAPPING_PUMPS", "<Enable capping pumps>");
    target->AddControl(1, 0, 0, 1.5, 7, 2.5, 1, nullptr, UI_KIND_BUTTON | UI_CENTER, ID_CARRIAGE_MAINTENANCE,
                       "ID_CARRIAGE_MAINTENANCE", "<Move carriage|to maintenance position>");
    KvrPanel::AddJogButtons(target, 4.5, 5, 1, true);
    target->AddControl(1, 0, 0, 1.5, 8, 3, 1, nullptr, UI_KIND_VALUE | UI_CENTER, kAutoTypeId, "ID_AUTOCLEANTYPE", "");
    target->AddControl(1, 0, 0, 4.5, 8.5, 0.75, 0.5, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_CENTER,
                       kEveryLabelId, "ID_TEXT1", "<every>");
    target->AddControl(1, 0, 0, 5.25, 8, 0.75, 1, nullptr, UI_KIND_VALUE | UI_CENTER, kAutoIntervalId,
                       "ID_AUTOCLEANFREQUENCY", "");
    target->AddControl(1, 0, 0, 6, 8.5, 1, 0.5, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_LEFT, kMetersLabelId,
                       "ID_TEXT2", "<meters>");
    for (int i = 0; i < colours; ++i)
        target->AddControlRow(1, 0, 0, 1.5 + 0.75 * i, 9.1, 0.75, 0.75, nullptr, kColourStyle, kAutoColourId + i,
                              "ID_AUTOCLEANCOLOR1+i", kNumbers[i]);
    target->AddControl(1, 0, 0, 0, 9, 1, 1, "Icon_Back", UI_KIND_BUTTON, kBackId, "ID_BACK_FROM_CLEANING", "");
    (void)m;
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_Cleaning::OnShow() {
    KvrPanel* panel = KvrPanel::Instance();
    // Type 0 means that automatic cleaning is off. The flag is read once, so the colour buttons
    // and the interval controls of this pass agree.
    const bool automatic = autoType() != 0;
    // A machine being rebuilt has no colour in use: the operator's selection stays as it is.
    const MachineRead machine;
    for (int i = 0; i < kPageMaxColours; ++i) {
        // Clears the parameter itself, so a colour that this machine does not use cannot stay
        // selected from before.
        if (machine && !inUse(i)) setParm(kSelectId + i, 0);
        const std::string& spec = panel ? panel->InkDropSpec(InkSetParms.ColorIndex[i], 0) : std::string();
        if (!spec.empty()) {
            FindWidget(kSelectId + i)->SetIcon(spec.c_str(), false);
            FindWidget(kAutoColourId + i)->SetIcon(spec.c_str(), false);
        }
        // An automatic colour needs both an ink in use and automatic cleaning switched on. Without
        // a machine the button keeps its state.
        if (machine) FindWidget(kAutoColourId + i)->SetEnabled(inUse(i) && automatic);
    }
    if (panel) {
        // The interval and the two words around it form one sentence on the screen, so they appear
        // and vanish together.
        panel->ShowWidgets(automatic, {kAutoIntervalId, kEveryLabelId, kMetersLabelId});
        if (ModelTraits().forwardFeedOnly) panel->EnableWidgets(false, {ID_UP});
    }
}

void UI_PAGE_Cleaning::Update(bool) {
    // Freezes selections and buttons while a cleaning runs, so a colour being cleaned is not
    // deselected halfway. This also holds for the call from OnCommand.
    if (HeadsCleaning::Instance().Running()) return;
    // Nothing of a machine being rebuilt can be cleaned, and its tick clears no selection: the page waits for it.
    const MachineRead machine;
    if (!machine) return;
    const std::uint32_t flags = MachineStatusFlags.load();
    const bool coverOpen = flags & status_flag::CoversOpen;
    const bool fold = flags & status_flag::FoldDetected;
    const bool idle = JobState.load() == printengine::kJobNone;
    const bool ready = PmuReady.load() != 0;
    const bool full = wasteFull();
    FindWidget(ID_CARRIAGE_MAINTENANCE)->SetEnabled(idle && !coverOpen);
    // The test draw is stricter than the cleanings below: it needs no job at all, ready heads,
    // powered boards and media that is not feeding.
    FindWidget(25)->SetEnabled(idle && HeadsState.load() == printengine::kHeadsReady && !coverOpen &&
                               !CTRL_GetStatus(ctrl_status::kMediaFeeding) && ParmInt("Status.BoardsPower") && ready);
    for (int i = 0; i < kPageMaxColours; ++i) {
        const bool can = CanClean(i);
        // A colour that stops being cleanable loses its selection at once, for example when its
        // tank runs low. The parameter is written only if it was set, so an idle tick writes
        // nothing.
        if (!can && ParmValueById(kSelectId + i) != 0) setParm(kSelectId + i, 0);
        FindWidget(kSelectId + i)->SetEnabled(can);
    }
    // A running job does not block a cleaning; only one being aborted does. The test does not look
    // at the selection, so the buttons can be enabled with no colour chosen.
    const bool clean = !fold && !coverOpen && JobState.load() != printengine::kJobAborting && ready && !full;
    for (int id : {ID_HEAD_STRONG_PURGE, ID_HEAD_CLEANING, ID_HEAD_CLEANING_SOFT}) FindWidget(id)->SetEnabled(clean);
}

bool UI_PAGE_Cleaning::OnCommand(int id, bool down) {
    // Everything below acts on the release; a press is passed straight on.
    if (down) return OnUnhandledCommand(id, down);
    if (id >= kSelectId && id < kSelectId + kPageMaxColours) {
        const int i = id - kSelectId;
        if (fourTanks()) {
            // Copies the new value to the partner colour: i = 2 sets 5, and i = 7 sets 0. It has
            // to come before Update, which then checks both colours and clears one that cannot be
            // cleaned.
            setParm(kSelectId + 7 - i, static_cast<int>(ParmValueById(id)));
            FindWidget(kSelectId + 7 - i)->RefreshParmText();
        }
        Update(false);
        return true;
    }
    if (id == kAutoTypeId) {
        // Switching the type to 0 also forgets the automatic colours, so none is selected when
        // automatic cleaning is switched on again.
        if (autoType() == 0)
            for (int i = 0; i < kPageMaxColours; ++i) setParm(kAutoColourId + i, 0);
        if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
        return true;
    }
    if (id == kBackId) {
        // The interval control has no case of its own in this method; JOB_AutoCleanInterval is
        // called here, before the page is left.
        JOB_AutoCleanInterval();
        if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("LocalModePage");
        return true;
    }
    return OnUnhandledCommand(id, down);
}
