/*
 * Lays out a grid of voltage fields, one column per colour and at most four head rows, and sends
 * edited values to the head boards. HeadsVoltages_Scroll_Pos decides which heads the visible rows
 * stand for, so both scrolling and a change of HeadsState end in asking the panel to show the page
 * again. An edit has two steps in OnUnhandledCommand: the call with down false passes the id to
 * StartAsync, and the call with down true reads the parameters and talks to the board.
 */
#include "pages/heads_voltages_page.h"

#include <algorithm>
#include <cstdio>

#include "app/panel/panel_machine.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/machine_env.h"
#include "pages/head_positions.h"
#include "pages/info_list_rows.h"
#include "pages/page_helpers.h"
#include "printengine/qvhc_commands.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

unsigned HeadsVoltages_Scroll_Pos = 0;

namespace {

constexpr int kMenuEntry = ID_HEADS_VOLTAGES;
constexpr int kScrollId = 156, kRowLabelId = 1623, kTest30Id = 591, kTest20Id = 592;
constexpr int kPixels = 4096;
constexpr int kSubVoltageLevel = 3;
constexpr std::uint32_t kVoltageValue = UI_KIND_VALUE | UI_RIGHT | UI_LEVEL(3);
// Indexed by the absolute head row, so it serves up to 8 rows per colour.
constexpr const char* kNumbers[] = {"1", "2", "3", "4", "5", "6", "7", "8"};

// The kept scroll position within the rows that exist now: the rows per colour may have shrunk since.
unsigned firstShownRow(int rows) {
    // The difference is held at 0 before the cast, since a negative int would turn into a huge
    // unsigned limit: 6 rows give 2, 3 rows give 0.
    const unsigned last = static_cast<unsigned>(std::max(rows - UI_PAGE_HeadsVoltages::kShownRows, 0));
    HeadsVoltages_Scroll_Pos = std::min(HeadsVoltages_Scroll_Pos, last);
    return HeadsVoltages_Scroll_Pos;
}

bool headsReady() { return HeadsState.load() == printengine::kHeadsReady; }

void redraw() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
}

// A head outside the layout shown (a row beyond the rows per colour) gets nothing.
bool inLayout(const HeadPosition& head) {
    if (head.colour < PageChannelCount("HeadsVoltages") && head.row < PageRowsPerColour()) return true;
    PageLog("HeadsVoltages: head %d,%d is not in the layout, nothing sent", head.colour + 1, head.row + 1);
    return false;
}

}  // namespace

// Row 0 sits lowest and each further row is 2.28 cells higher. With fewer than four rows d grows,
// which moves the block up: 2 rows give d = 4 and tops of 4.84 and 2.56, while 4 rows or more give
// d = 2 and tops from 6.84 up to 0.
double UI_PAGE_HeadsVoltages::RowTop(int n, int rows) {
    const int d = rows <= kShownRows ? 6 - rows : 2;
    return 2 + 2.28 * (3 - n) - d;
}

bool UI_PAGE_HeadsVoltages::HasSubVoltages(int model) {
    return ModelTraits(model).headRowFactor == 1;
}

void UI_PAGE_HeadsVoltages::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuParms", kMenuEntry);
    const int rows = PageRowsPerColour();
    const int shown = std::min(rows, kShownRows);
    const unsigned first = firstShownRow(rows);
    const int channels = PageChannelCount("HeadsVoltages");
    const bool subVoltages = HasSubVoltages(ModelCode());
    if (rows > kShownRows)
        target->AddControl(1, 0, 0, 7.5, kPixels + 7, 0.4, kPixels + 527, nullptr, UI_KIND_SCROLLBAR, kScrollId,
                           "ID_SCROLL", "");
    for (int n = 0; n < shown; ++n) {
        // n counts rows on screen, j is the head row itself. Label ids follow n but voltage ids
        // follow j: scrolled by 2, the row n = 1 is labelled 4 and edits the head with j = 3.
        const int j = static_cast<int>(first) + n;
        const double y = RowTop(n, rows);
        target->AddControlRow(1, 0, 0, 1.0, y, 0.5, 0.55, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_CENTER,
                              kRowLabelId + n, "ID_TEXT1+n", kNumbers[j]);
        for (int i = 0; i < channels; ++i) {
            target->AddControl(1, 0, 0, 1.5 + 0.75 * i, y, 0.7, 0.55, nullptr, kVoltageValue,
                               HeadFieldId(kHeadVoltageBase, i, j),
                               "ID_HEADVOFFSET_C1_H1+(n+HeadsVoltages_Scroll_Pos)*8+c", "");
            if (!subVoltages) continue;
            for (int s = 0; s < kSubVoltageCount; ++s)
                target->AddControl(1, 0, 0, 1.5 + 0.75 * i, y + 0.55 + 0.4 * s, 0.7, 0.4, nullptr,
                                   kVoltageValue | UI_SMALL, SubVoltageId(i, j, s),
                                   "ID_HEAD_SUBVOFFSET_C1_H1_1+(n+HeadsVoltages_Scroll_Pos)*8*4+c*4+s", "");
        }
    }
    target->AddControl(1, 0, 0, 4.0, 9.25, 1.0, 0.75, nullptr, UI_KIND_VALUE | UI_RIGHT, ID_PRINTSTART, "ID_PRINTSTART",
                       "Print start");
    target->AddControl(1, 0, 0, 5.0, 9.25, 1.0, 0.75, nullptr, UI_KIND_VALUE | UI_LEFT, 593, "ID_VADJUST_COLOR",
                       "Test color");
    target->AddControl(1, 0, 0, 6.0, 9.48, 1.0, 0.53, nullptr, UI_KIND_BUTTON | UI_CENTER, kTest20Id,
                       "ID_TEST_VADJUST_20KHZ", "20 KHZ Test");
    target->AddControl(1, 0, 0, 7.0, 9.48, 1.0, 0.53, nullptr, UI_KIND_BUTTON | UI_CENTER, kTest30Id,
                       "ID_TEST_VADJUST_30KHZ", "30 KHZ Test");
    // An empty entry ends the table, so it needs room for one row beyond rowCount.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_HeadsVoltages::OnShow() {
    lastHeadsState_ = HeadsState.load();
    const bool ready = headsReady();
    const bool subLevel = ready && panelcall::AccessLevel() >= kSubVoltageLevel;
    FindWidget(kTest20Id)->SetEnabled(ready);
    FindWidget(kTest30Id)->SetEnabled(ready);
    // Both loops run over the full id families, not just the rows on screen. The sub-voltages also
    // depend on the access level, the main voltages on ready heads alone.
    for (int k = 0; k < kHeadFamilySize; ++k) FindWidget(kHeadVoltageBase + k)->SetEnabled(ready);
    for (int k = 0; k < kHeadFamilySize * kSubVoltageCount; ++k)
        FindWidget(kHeadSubVoltageBase + k)->SetEnabled(subLevel);
    const int rows = PageRowsPerColour();
    if (rows > kShownRows)
        SetListModel(FindWidget(kScrollId), rows, kShownRows, kShownRows, static_cast<int>(firstShownRow(rows)));
}

void UI_PAGE_HeadsVoltages::Update(bool) {
    const int state = HeadsState.load();
    if (state == lastHeadsState_) return;
    // Stored before the redraw, so one change of state causes one redraw and not one at each
    // update.
    lastHeadsState_ = state;
    redraw();
}

bool UI_PAGE_HeadsVoltages::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    switch (id) {
        case kScrollId:
            // Only the lower bound is kept here; firstShownRow applies the upper one when the
            // controls are next declared.
            HeadsVoltages_Scroll_Pos = static_cast<unsigned>(std::max(FindWidget(kScrollId)->value, 0));
            redraw();
            return true;
        case kTest30Id:
        case kTest20Id: TestDraw_Start(id); return true;
        default: return OnUnhandledCommand(id, down);
    }
}

bool UI_PAGE_HeadsVoltages::OnUnhandledCommand(int id, bool down) {
    auto voltage = HeadOfId(kHeadVoltageBase, id);
    auto sub = voltage ? std::nullopt : HeadOfSubVoltageId(id);
    if (!voltage && !sub) return false;
    if (!down) {
        if (QVFpanel* panel = QVFpanel::Instance()) panel->StartAsync(id, true);
        return true;
    }
    if (voltage) {
        if (inLayout(*voltage))
            HEAD_SetBoardFloat(voltage->colour, voltage->row, static_cast<float>(ParmValueById(id)));
        return true;
    }
    if (!inLayout(*sub)) return true;
    // The board takes the sub-voltages as one block, so a change to one of them reads and sends
    // them all.
    float block[kSubVoltageCount];
    for (int s = 0; s < kSubVoltageCount; ++s)
        block[s] = static_cast<float>(ParmValueById(SubVoltageId(sub->colour, sub->row, s)));
    HEAD_SetBoardBlock(sub->colour, sub->row, block);
    return true;
}
