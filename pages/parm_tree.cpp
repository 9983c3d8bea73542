/*
 * Lays out the parameter tree row by row as the page declares it. Each builder turns the running
 * row count into a window row, advances the count, and adds controls only if that row is visible.
 * The counters in ParmTree are shared by all builders and are not reset here, so they must be
 * zeroed before a new declaration starts. Groups are numbered in call order, which makes that
 * order part of the meaning of openGroup.
 */
#include "pages/parm_tree.h"

#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"

ParmTreeState ParmTree;

namespace {

constexpr double kRowHeight = 0.5;
constexpr int kPixels = 4096;  // grid values from here on are pixels
constexpr double kFieldX = 4.5, kUnitX = 6.0, kCaptionX = 2.0;

// The row's window number, or -1 outside the window.
int windowRow() {
    // With windowStart 5, a rowCount of 7 gives window row 2, while 25 gives 20 and is outside.
    // Must be called before the row is counted.
    const int r = ParmTree.rowCount - ParmTree.windowStart;
    return r >= 0 && r < ParmTreeState::kWindowRows ? r : -1;
}

double rowY(int r) { return r * kRowHeight; }

// The action button's top in absolute pixels: 7 below the row's top.
double buttonY(int r) {
    const QVFpanel* panel = QVFpanel::Instance();
    const int cellHeight = panel ? panel->cellHeight : 59, marginY = panel ? panel->marginY : 5;
    // Row 3 with the fallback sizes: 3 * 0.5 * 59 is 88.5, cut to 88, plus 5 and 7 makes pixel
    // 100, passed as 4196.
    return kPixels + static_cast<int>(r * kRowHeight * cellHeight) + marginY + 7;
}

// Ids follow the window row, not the absolute row, so they stay within a 20-id range however far
// the tree is scrolled.
void caption(QVFpage* page, int r, const char* text) {
    page->AddControl(1, 0, 0, kCaptionX, rowY(r), 2.48, 0.55, nullptr, UI_KIND_LABEL | UI_FONT_SMALL | UI_RIGHT,
                     ParmTreeState::kCaptionBaseId + r, "ID_TEXT1+(l_count-l_start)", text);
}

void unit(QVFpage* page, int r, const char* text) {
    page->AddControl(1, 0, 0, kUnitX, rowY(r), 0.75, 0.55, nullptr, UI_KIND_LABEL | UI_FONT_SMALL | UI_LEFT,
                     ParmTreeState::kUnitBaseId + r, "ID_UNIT1+(l_count-l_start)", text ? text : "");
}

bool isButton(std::uint32_t style) { return (style & UI_KIND_MASK) == UI_KIND_BUTTON; }

}  // namespace

bool ParmTree_AddGroup(QVFpage* page, bool openable, const char* title, int switchId, const char* switchCaption) {
    // Incremented before use, so the first group is 1 and 0 can mean that none is open. Groups
    // outside the window count too, which keeps the numbers independent of scrolling.
    const int g = ++ParmTree.groupCount;
    const int r = windowRow();
    ++ParmTree.rowCount;
    // With 32 groups the icon ids end at 1548, below the first title id, 1550; a higher group
    // number would run into the titles.
    if (r < 0 || g > ParmTreeState::kMaxGroups) return false;
    const double y = rowY(r);
    if (openable) {
        page->AddControl(1, 0, 0, 1.75, y + 0.1, 0, 0, ParmTree.openGroup == g ? "Tree_Open" : "Tree_Closed",
                         UI_KIND_LABEL, ParmTreeState::kIconBaseId + g, "ID_TREE1+t_count-1", "");
    }
    // A title starting at 2.0 with width 4 would reach 6.0 and cover the switch at 4.5, so it is
    // halved when there is one.
    page->AddControl(1, 0, 0, 2.0, y, switchId ? 2 : 4, 0.55, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_LEFT,
                     ParmTreeState::kTitleBaseId + g, "ID_TITLE1+t_count-1", title);
    if (switchId) {
        page->AddControl(1, 0, 0, kFieldX, y, 1.5, 0.5, nullptr,
                         UI_KIND_VALUE | UI_SMALL | UI_ALTERNATE_SKIN | UI_LEVEL4, switchId, "id",
                         switchCaption ? switchCaption : "");
    }
    return ParmTree.openGroup == g;
}

void ParmTree_AddRow(QVFpage* page, const char* text, int id1, const char* caption1, std::uint32_t style1, int id2,
                     const char* caption2, std::uint32_t style2, const char* unitText) {
    const int r = windowRow();
    ++ParmTree.rowCount;
    if (r < 0) return;
    caption(page, r, text);
    const double y = rowY(r);
    // One field takes the full 1.5 between kFieldX and the unit text; two fields share it equally.
    const double w = id2 ? 0.75 : 1.5;
    if (isButton(style1)) {
        // Buttons are placed and sized in pixels: kPixels + 22 is a height of 22 pixels, not grid
        // cells.
        page->AddControl(1, 0, 0, kFieldX, buttonY(r), w, kPixels + (id2 ? 23 : 22), nullptr,
                         style1 | UI_KIND_BUTTON | UI_ALTERNATE_SKIN, id1, "id1", caption1);
    } else {
        page->AddControl(1, 0, 0, kFieldX, y, w, 0.5, nullptr, style1, id1, "id1", caption1);
    }
    // The second field stays in grid units even when the first one is a pixel-placed button.
    if (id2) page->AddControl(1, 0, 0, kFieldX + 0.75, y, 0.75, 0.5, nullptr, style2, id2, "id2", caption2);
    unit(page, r, unitText);
}

void ParmTree_AddTripleRow(QVFpage* page, const char* text, int id1, const char* caption1, int id2,
                           const char* caption2, int id3, const char* caption3, std::uint32_t style,
                           const char* unitText) {
    const int r = windowRow();
    ++ParmTree.rowCount;
    if (r < 0) return;
    caption(page, r, text);
    const double y = rowY(r);
    // Three fields of 0.5 fill the same 1.5 as the fields of an ordinary row, so the unit text
    // lines up.
    page->AddControl(1, 0, 0, kFieldX, y, 0.5, 0.5, nullptr, style, id1, "id1", caption1);
    page->AddControl(1, 0, 0, kFieldX + 0.5, y, 0.5, 0.5, nullptr, style, id2, "id2", caption2);
    page->AddControl(1, 0, 0, kFieldX + 1.0, y, 0.5, 0.5, nullptr, style, id3, "id3", caption3);
    unit(page, r, unitText);
}

void ParmTree_AddSimpleRow(QVFpage* page, const char* text, int id, std::uint32_t style, const char* unitText) {
    // The text serves twice, as the visible row label and as the field's own caption; id2 = 0
    // leaves out the second field.
    ParmTree_AddRow(page, text, id, text, style, 0, nullptr, 0, unitText);
}
