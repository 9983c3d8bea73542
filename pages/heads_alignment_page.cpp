/*
 * Builds the head alignment page and acts on its buttons. DeclareControls draws a grid of value
 * fields, one column per head, whose ids belong to the forward or the reverse family depending on
 * the direction parameter. Since that choice is fixed while the controls are declared, commands
 * that change it or copy values redraw the page. Update keeps the capping and soft cleaning
 * buttons in step with the machine and the selected test colour. OnCommand starts test prints,
 * keeps a single test colour selected and passes what it does not handle to OnUnhandledCommand.
 */
#include "pages/heads_alignment_page.h"

#include <cstdio>

#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "pages/head_positions.h"
#include "pages/page_helpers.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/machine_model.h"

namespace {

constexpr int kMenuEntry = ID_HEADS_ALIGNMENT_PAGE;
constexpr int kDirectionId = 456, kEnableReverseId = 457, kCopyReverseId = 458;
constexpr int kTestColourId = 1304, kCleanColourId = ID_CLEAN_COLOR1, kRowLabelId = 1623;
constexpr int kSoftCleaningId = ID_HEAD_CLEANING_SOFT, kStepBackId = 437, kCappingId = ID_CAPPING;
// Added to tops and heights in the grid that are already in pixels, unlike the cell units used for
// the other coordinates.
constexpr int kPixels = 4096;
constexpr std::uint32_t kTestButton = UI_KIND_BUTTON | UI_LEVEL(1);
// Indexed by colour and by row, so both loops depend on the limits of eight from PageChannelCount
// and PageRowsPerColour.
constexpr const char* kNumbers[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
// Ids that OnCommand hands to TestDraw_Start. A new test button needs its id here, or it ends up
// in OnUnhandledCommand.
constexpr int kTestPrints[] = {439, 440, 441, 450, 451, 452, 453, 454, 455, 589};
// From this many rows on the grid uses small rows.
constexpr int kSmallRows = 6;

// An id with no parameter is skipped silently, so loops may run over heads that have none.
void setParm(int id, double value) {
    if (QVFparm* parm = QVFparm::GetById(id)) parm->SetValue(value, true);
}

void redraw() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
}

bool reverseShown() { return ParmValueById(kDirectionId) != 0; }

}  // namespace

void UI_PAGE_HeadsAlignment2::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuParms", kMenuEntry);
    target->AddControl(1, 0, 0, 1.5, 0, 0.9, 1, nullptr, UI_KIND_VALUE | UI_LEFT, ID_ACTIVEHEADSROWS,
                       "ID_ACTIVEHEADSROWS", "Active rows");
    target->AddControl(1, 0, 0, 2.5, 0, 0.75, 1, nullptr, UI_KIND_VALUE | UI_RIGHT, ID_PRINTSTART, "ID_PRINTSTART",
                       "Print start");
    target->AddControl(1, 0, 0, 3.5, 0, 0.9, 1, nullptr, UI_KIND_VALUE | UI_LEFT, kDirectionId,
                       "ID_X_ALIGN_DIRECTION", "Alignment");
    target->AddControl(1, 0, 0, 4.5, 0.2, 1.5, 0.85, nullptr,
                       UI_KIND_BUTTON | UI_GREEN | UI_CENTER | UI_LEVEL(1), kEnableReverseId,
                       "ID_ENABLE_REVERSE_ALIGNMENT", "Enable\nreverse alignment");
    target->AddControl(1, 0, 0, 6.0, 0.2, 1.5, 0.85, nullptr, UI_KIND_BUTTON | UI_CENTER | UI_LEVEL(1),
                       kCopyReverseId, "ID_COPY_REVERSE_ALIGNMENTS", "Copy forward to\nreverse alignments");

    const int model = ModelCode();
    const int channels = PageChannelCount("HeadsAlignment2");
    const int rows = PageRowsPerColour();
    const int perHead = ColoursPerHead(model);
    const bool small = rows >= kSmallRows;
    const bool reverse = reverseShown();
    // This case drops the alignment fields and row labels but keeps the test colour buttons,
    // because the skip comes after they are added.
    const bool noGrid = IsMachineModel(MachineModel::Re3) && ParmInt("HeadsLayout.NumberOfHeads") == 1;
    const QVFpanel* panel = QVFpanel::Instance();
    const int cellHeight = panel ? panel->cellHeight : 59, marginY = panel ? panel->marginY : 5;
    // Truncated to whole pixels and then used for both step and height, so neighbouring rows meet
    // exactly. With the fallback cell height of 59 a normal row is 35 pixels and a small one 23;
    // from a base line of 258, eight small rows reach up to 74, while eight normal ones would end
    // at -22.
    const int rowHeight = static_cast<int>((small ? 0.4 : 0.6) * cellHeight);
    const int baseLine = static_cast<int>(4.3 * cellHeight) + marginY;
    KvrPanel* kvr = KvrPanel::Instance();
    for (int i = 0; i < channels; ++i) {
        const std::string* drop = kvr ? &kvr->InkDropSpec(InkSetParms.ColorIndex[i], 0) : nullptr;
        target->AddControlRow(1, 0, 0, 1.5 + 0.75 * i, 4.5, 0.75, 0.75, drop && !drop->empty() ? drop->c_str() : nullptr,
                              UI_KIND_BUTTON | UI_GREEN | UI_ICON_RIGHT, kTestColourId + i, "ID_TESTCOLOR1+c",
                              kNumbers[i]);
        // Colours that share a head get one field, at the first of them and perHead columns wide.
        // With a factor of 2, colours 0, 2, 4 and 6 each get a field of width 1.5. The factor must
        // not be 0, as it divides here.
        if (noGrid || i % perHead != 0) continue;
        for (int j = 0; j < rows; ++j) {
            const int top = baseLine - (j + 1) * rowHeight;
            if (i == 0)
                target->AddControlRow(1, 0, 0, 1.0, kPixels + top, 0.5, kPixels + rowHeight, nullptr,
                                      UI_KIND_LABEL | UI_CENTER | (small ? UI_FONT_SMALL : UI_FONT_MEDIUM),
                                      kRowLabelId + j, "ID_TEXT1+n", kNumbers[j]);
            char caption[40];
            std::snprintf(caption, sizeof caption, "Color %d Row %d %s", i + 1, j + 1, reverse ? "Reverse" : "Forward");
            // Colour 2, row 1 (both from 0) is 461 + 2 + 8 = 471 forward and 525 + 2 + 8 = 535
            // reverse.
            const int id = HeadFieldId(reverse ? kHeadReverseBase : kHeadForwardBase, i, j);
            if (reverse) {
                // Resetting a reverse value to its default gives the forward one.
                QVFparm* forward = QVFparm::GetById(HeadFieldId(kHeadForwardBase, i, j));
                // Runs while the reverse fields are being declared, so the default takes the
                // forward value as it stands at that moment.
                if (QVFparm* parm = QVFparm::GetById(id); parm && forward) parm->SetNumber(forward->Value());
            }
            target->AddControlRow(1, 0, 0, 1.5 + 0.75 * i, kPixels + top, 0.75 * perHead, kPixels + rowHeight, nullptr,
                                  UI_KIND_VALUE | UI_FONT_NONE | UI_CENTER | UI_LEVEL(1) | (small ? UI_SMALL : 0u), id,
                                  reverse ? "ID_HEADALIGN_REV_C1_H1+c+n*8" : "ID_HEADALIGN_FWD_C1_H1+c+n*8", caption);
        }
    }

    target->AddControl(1, 0, 0, 6.0, 5.75, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_CENTER, kSoftCleaningId,
                       "ID_HEAD_CLEANING_SOFT", "Soft cleaning");
    target->AddControl(1, 0, 0, 1.5, 5.75, 1.5, 0.75, nullptr, kTestButton, 452, "ID_HEAD_SLANT_STACK",
                       "Slant/stack (single)");
    target->AddControl(1, 0, 0, 3.0, 5.75, 1.5, 0.75, nullptr, kTestButton, 453, "ID_CARRIAGE_SLANTTEST",
                       "Slant test (all)");
    target->AddControl(1, 0, 0, 1.5, 6.5, 1.5, 0.75, nullptr, kTestButton, 454, "ID_STACK_FINE_TEST",
                       "Stack fine (single)");
    target->AddControl(1, 0, 0, 3.0, 6.5, 1.5, 0.75, nullptr, kTestButton, 451, "ID_STACK_ADJUST_TEST",
                       "Stack adjust (all)");
    target->AddControl(1, 0, 0, 1.5, 7.25, 1.5, 0.75, nullptr, kTestButton, 455, "ID_Y_ALIGNMENT_TEST", "Y Alignment");
    target->AddControl(1, 0, 0, 3.0, 7.25, 1.5, 0.75, nullptr, kTestButton, 441, "ID_X_ALIGNMENT", "X Alignment");
    target->AddControl(1, 0, 0, 1.5, 8.0, 1.5, 0.75, nullptr, kTestButton, 589, "ID_HEAD_SLANT", "Slant test");
    target->AddControl(1, 0, 0, 3.0, 8.0, 1.5, 0.75, nullptr, kTestButton, 450, "ID_CHECK_PATTERN", "Check pattern");
    target->AddControl(1, 0, 0, 4.5, 5.75, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_LEVEL(1), kStepBackId,
                       "ID_STEP_BACK_BEFORE_TEST", "Step back");
    target->AddControl(1, 0, 0, 4.5, 7.25, 0.75, 0.75, nullptr, kTestButton, 439, "ID_HEAD_PARMS_TEST_A", "XT test\nA");
    target->AddControl(1, 0, 0, 4.5, 8.0, 0.75, 0.75, nullptr, kTestButton, 440, "ID_HEAD_PARMS_TEST_B", "XT test\nB");
    target->AddControl(1, 0, 0, 1.5, 9.0, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_GREEN, kCappingId, "ID_CAPPING",
                       "Move capping");
    target->AddControl(1, 0, 0, 3.0, 9.0, 1.5, 0.75, nullptr, UI_KIND_BUTTON | UI_RED | UI_LEVEL(2), ID_KEEPCAPPINGOPEN,
                       "ID_KEEPCAPPINGOPEN", "Keep capping open");
    target->AddControl(1, 0, 0, 4.5, 9.0, 1.5, 0.75, nullptr, UI_KIND_BUTTON, ID_CARRIAGE_MAINTENANCE,
                       "ID_CARRIAGE_MAINTENANCE", "Maint position");
    KvrPanel::AddJogButtons(target, 5.5, 6.75, 0.75, true);
    if (target->table) target->table[target->rowCount] = PageControl{};
}

// With neither capping status set, the capping button is on and yellow.
void UI_PAGE_HeadsAlignment2::Update(bool) {
    // On while the carriage is not raised above the wiping height; green at the capping height.
    FindWidget(kCappingId)
        ->SetState(!CTRL_GetStatus(ctrl_status::kCappingOpenAsRead),
                   CTRL_GetStatus(ctrl_status::kCappingClosedAsRead) ? UI_GREEN : UI_YELLOW, false);
    // Looks at all eight colour parameters, not just the channels shown.
    bool selected = false;
    for (int i = 0; i < kPageMaxColours; ++i) selected = selected || ParmValueById(kTestColourId + i) != 0;
    FindWidget(kSoftCleaningId)->SetEnabled(selected && !(MachineStatusFlags.load() & status_flag::FoldDetected));
}

bool UI_PAGE_HeadsAlignment2::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    for (int test : kTestPrints)
        if (id == test) {
            TestDraw_Start(id);
            return true;
        }
    // Works like radio buttons: id 1306 sets index 2 to 1 and the other seven to 0, even if it was
    // already selected.
    if (id >= kTestColourId && id < kTestColourId + kPageMaxColours) {
        for (int i = 0; i < kPageMaxColours; ++i) {
            setParm(kTestColourId + i, kTestColourId + i == id ? 1 : 0);
            FindWidget(kTestColourId + i)->RefreshParmText();
        }
        // Called directly so that soft cleaning follows the new choice at once, without waiting
        // for the next regular update.
        Update(false);
        return true;
    }
    switch (id) {
        case kSoftCleaningId:
            // The dispatcher cleans the colours of the cleaning selection: the test colour.
            for (int i = 0; i < kPageMaxColours; ++i) setParm(kCleanColourId + i, ParmValueById(kTestColourId + i));
            // The copy has to come first, because the dispatcher acts on the cleaning selection
            // when it gets this command.
            return OnUnhandledCommand(id, down);
        case kStepBackId: setParm(66, 0); return true;
        case kCopyReverseId: {
            KvrPanel* panel = KvrPanel::Instance();
            // Without a panel to ask, or without a yes, the reverse values stay as they are.
            if (!panel || !panel->AskYesNo("Copy reverse alignment data?")) return true;
            const int channels = PageChannelCount("HeadsAlignment2"), rows = PageRowsPerColour();
            // Goes through every shown colour, not just the first of each head as the grid does;
            // setParm passes over ids without a parameter.
            for (int i = 0; i < channels; ++i)
                for (int j = 0; j < rows; ++j)
                    setParm(HeadFieldId(kHeadReverseBase, i, j), ParmValueById(HeadFieldId(kHeadForwardBase, i, j)));
            redraw();
            return true;
        }
        // The field ids depend on the direction, so the grid has to be declared again.
        case kDirectionId:
        case kEnableReverseId: redraw(); return true;
        default: return OnUnhandledCommand(id, down);
    }
}
