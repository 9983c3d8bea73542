/*
 * Lays out a service page of test-print buttons and decides from the covers, the heads and the
 * access level which of them can be pressed. DeclareControls places the controls, OnShow then fits
 * the colour buttons to the machine's inks, and Update applies TestEnabled to the test buttons
 * whenever it is called. OnCommand deals with the feeding cross, the dual encoder check and the
 * print mode, and passes other ids to OnUnhandledCommand. Control ids tie these steps together, so
 * an id has to agree between the layout, kTestButtons and the command switch.
 */
#include "pages/advanced_tests_page.h"

#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/page_helpers.h"
#include "printengine/print_modes.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"
#include "state/machine_model.h"

namespace {

constexpr int kFullDensityId = 1326;
constexpr int kFeedingCrossId = 197, kNoPrintId = 199;
// The two buttons a service user may start without ready heads.
constexpr int kServiceFreeIds[] = {1322, 25};

constexpr std::uint32_t kButton = UI_KIND_BUTTON;
constexpr std::uint32_t kLevel3Button = UI_KIND_BUTTON | UI_LEVEL(3);

bool dualEncoderModel(int model) { return ModelTraits(model).family == MachineFamily::ServoBelt; }

bool coversClosed() {
    return (MachineStatusFlags.load() & (status_flag::CoversOpen | status_flag::RearProtectionOpen)) == 0;
}

// Takes its own read and uses it without testing it, so the caller must know that a machine is
// there. OnShow tests its own read before each call.
bool inUse(int colour) {
    const MachineRead machine;
    return machine->Ink.ColourInUse[colour] != 0;
}

}  // namespace

// The order of the tests is the rule: open covers refuse everything, then full density asks only
// that the heads are not initialising, then level 5 frees the two service buttons, and the rest
// wait for ready heads. With the covers closed and the heads not ready, id 25 gives true at level
// 5 and false at level 4, while 443 gives false at both.
bool UI_PAGE_AdvancedTests::TestEnabled(int id, int headsState, bool closed, int level) {
    if (!closed) return false;
    if (id == kFullDensityId) return headsState != printengine::kHeadsInitialising;
    if (level >= 5)
        for (int free : kServiceFreeIds)
            if (id == free) return true;
    return headsState == printengine::kHeadsReady;
}

void UI_PAGE_AdvancedTests::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuParms", ID_ADVANCEDTEST);
    const int level = panelcall::AccessLevel();
    auto add = [target](double x, double y, double w, double h, std::uint32_t style, int id, const char* name,
                        const char* caption) { target->AddControl(1, 0, 0, x, y, w, h, nullptr, style, id, name, caption); };
    add(1.5, 0, 1, 1, UI_KIND_VALUE | UI_LEFT, ID_ACTIVEHEADSROWS, "ID_ACTIVEHEADSROWS", "Active rows");
    add(2.75, 0, 1, 1, UI_KIND_VALUE | UI_RIGHT, ID_PRINTSTART, "ID_PRINTSTART", "Print start");
    add(3.75, 0, 1, 1, UI_KIND_VALUE | UI_RIGHT, 1330, "ID_TESTWIDTH", "Test width");
    add(4.75, 0, 1, 1, UI_KIND_VALUE | UI_RIGHT, 1331, "ID_TESTLENGTH", "Test length");
    add(6.0, 0.25, 1.5, 0.75, UI_KIND_BUTTON | UI_RED | UI_LEVEL(3), 1332, "ID_TESTDISABLEMEDIAFEEDING",
        "Disable feeding");
    // One call makes the eight colour buttons. OnShow reaches them as kTestColourId + i, so the
    // third colour is 1306 and the ids up to 1311 must stay free for them.
    target->AddControl(8, 0.75, 0, 1.5, 1.5, 0.75, 0.75, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_ICON_RIGHT,
                       kTestColourId, "ID_TESTCOLOR1", "1", "2", "3", "4", "5", "6", "7", "8");
    add(1.5, 2.5, 3.5, 1, UI_KIND_VALUE | UI_LEFT, kPrintModeId, "ID_FULLDENSITY_PRINTMODE", "Print mode");
    add(5.0, 2.5, 1.5, 1, UI_KIND_VALUE | UI_LEFT, 1329, "ID_FULLDENSITY_PRINTDIR", "Direction");
    add(6.5, 2.5, 1, 1, UI_KIND_VALUE | UI_CENTER, 1321, "ID_TESTDOTSIZE", "Dot size");
    add(6.0, 4.0, 1.5, 0.75, kButton, kFullDensityId, "ID_FULLDENSITY", "Full density");
    add(6.0, 4.75, 1.5, 0.75, kButton, 1322, "ID_TESTDRAW_ALL_LEVELS", "All levels test draw");
    add(6.0, 5.5, 1.5, 0.75, kButton, 25, "ID_TESTDRAW", "Test draw");
    add(1.5, 4.0, 1.5, 0.75, kLevel3Button, 443, "ID_X_ALIGNMENT_TEST_FINE", "X Fine forward");
    add(3.0, 4.0, 1.5, 0.75, kLevel3Button, 444, "ID_X_ALIGNMENT_TEST_FINE_REV", "X Fine reverse");
    add(1.5, 4.75, 1.5, 0.75, kLevel3Button, 449, "ID_SLANT_REL_BLACK", "Slant rel. black");
    add(3.0, 4.75, 1.5, 0.75, kLevel3Button, 1323, "ID_LONGBIDIRTEST", "Long bidir alignment");
    add(1.5, 5.5, 1.5, 0.75, kLevel3Button, 1324, "ID_PLANAR_TEST", "Planar check test");
    add(3.0, 5.5, 1.5, 0.75, kLevel3Button, 1325, "ID_ADVANCE_BIDIR_TEST", "Advance bidir test");
    add(1.5, 6.25, 1.5, 0.75, kLevel3Button, 442, "ID_X_ALIGNMENT_CHECK", "Carriage bar Check");
    add(3.0, 6.25, 1.5, 0.75, kLevel3Button, 1327, "ID_VERTICAL_LINES", "Vertical Lines");
    add(1.5, 7.0, 1.5, 0.75, kLevel3Button, 445, "ID_X_SW_ENC_CHECK", "X encoder check");
    // Both variants use the same place, so a page holds either 446 or 460. kTestButtons lists the
    // two of them, which is why Update has to test each widget for null.
    if (dualEncoderModel(ModelCode()))
        add(3.0, 7.0, 1.5, 0.75, UI_KIND_BUTTON | UI_BLUE | UI_LEVEL(3), kDualEncoderCheckId, "ID_X_DUAL_ENC_CHECK",
            "Dual X encoder check");
    else
        add(3.0, 7.0, 1.5, 0.75, kLevel3Button, 460, "ID_TEST_GRID", "Grid");
    add(1.5, 8.2, 1.5, 0.8, kLevel3Button, kBitmapId, "ID_TEST_BITMAP", "Bitmap");
    add(1.5, 9.2, 1.5, 0.8, kLevel3Button, 1336, "ID_FEEDING_STEP_TEST", "Feeding step test");
    add(3.0, 9.0, 1, 1, UI_KIND_VALUE | UI_RIGHT | UI_LEVEL(3), 1337, "ID_FEEDING_STEP_ADVANCE", "Step (mm)");
    add(4.5, 9.2, 1.5, 0.8, UI_KIND_BUTTON | UI_FONT_SMALL | UI_CENTER, kFeedingCrossId, "ID_FEEDING_COMP_TEST",
        "Feeding cross");
    if (level >= 4) add(4.5, 4.0, 0.5, 0.75, kLevel3Button, 459, "ID_TEST_WF_SPEED", "WF");
    KvrPanel::AddJogButtons(target, 5.5, 6.75, 0.75, true);
    // The empty entry closes the table, so it has to be written after the last control.
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_AdvancedTests::OnShow() {
    KvrPanel* panel = KvrPanel::Instance();
    // A machine being rebuilt has no colour in use: the operator's selection stays as it is.
    const MachineRead machine;
    for (int i = 0; i < kPageMaxColours; ++i) {
        const int id = kTestColourId + i;
        if (machine && !inUse(i))
            if (QVFparm* parm = QVFparm::GetById(id)) parm->SetValue(0, true);
        QVFwidget* button = FindWidget(id);
        if (!button) continue;
        if (machine) button->SetEnabled(inUse(i));
        // The conditional yields a temporary string, and the const reference keeps it alive to the
        // end of this pass. An empty spec leaves the button's icon as it was.
        const std::string& spec = panel ? panel->InkDropSpec(InkSetParms.ColorIndex[i], 0) : std::string();
        if (!spec.empty()) button->SetIcon(spec.c_str(), false);
    }
    // The layout gives this button UI_LEVEL(3) like its neighbours; the stricter limit of level 5
    // is applied only here, when the page is shown.
    if (QVFwidget* bitmap = FindWidget(kBitmapId)) bitmap->SetVisible(panelcall::AccessLevel() >= 5);
}

void UI_PAGE_AdvancedTests::Update(bool) {
    const int heads = HeadsState.load();
    const bool closed = coversClosed();
    const int level = panelcall::AccessLevel();
    for (int id : kTestButtons)
        if (QVFwidget* button = FindWidget(id)) button->SetEnabled(TestEnabled(id, heads, closed, level));
    // Full density is kept out of kTestButtons and handled alone. DeclareControls adds it on every
    // model and level, so its widget is used without a null test.
    FindWidget(kFullDensityId)->SetEnabled(TestEnabled(kFullDensityId, heads, closed, level));
}

bool UI_PAGE_AdvancedTests::OnCommand(int id, bool down) {
    switch (id) {
    case kFeedingCrossId:
    case kNoPrintId:
        if (!down) TestDraw_Start(id);
        return true;
    case kDualEncoderCheckId:
        // The check itself is called only with down set. A release acts as a toggle: while the
        // check runs it clears DualXCheckRunning, otherwise it hands the id to StartAsync.
        if (down) {
            CTRL_CheckDualXEncoders();
        } else if (DualXCheckRunning.load()) {
            DualXCheckRunning = 0;
            PageLog("Dual X encoder check stopped");
        } else if (QVFpanel* p = QVFpanel::Instance()) {
            p->StartAsync(id, false);
        }
        return true;
    case kPrintModeId:
        if (!down) {
            // Comes before ShowPage, so that the page is shown with the modes already set up for
            // the new choice.
            PRINTMODE_Init();
            if (QVFpanel* p = QVFpanel::Instance()) p->ShowPage(nullptr);
        }
        return true;
    default: return OnUnhandledCommand(id, down);
    }
}
