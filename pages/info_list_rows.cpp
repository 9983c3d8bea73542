/*
 * Gives a row widget its column stops, shading and text, loads a list's counts into its scroll bar
 * and draws the frame around the list. The functions that take a widget or window do nothing when
 * it is null.
 */
#include "pages/info_list_rows.h"

#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/skin.h"

namespace {

// A stop word: the column's width in its high half, 1 centres the column.
constexpr std::uint32_t stop(std::uint32_t width, std::uint32_t centre = 1) { return width << 16 | centre; }

constexpr std::uint32_t kNoStops[] = {0};
// A 0 word ends each set. stop(70) is 0x00460001, and the widths of both sets add up to 590.
constexpr std::uint32_t kFourStops[] = {stop(70), stop(150), stop(150), stop(220), 0};
constexpr std::uint32_t kFiveStops[] = {stop(50), stop(120), stop(120), stop(120), stop(180), 0};

}  // namespace

// Plain rows get an empty set rather than null, which also replaces the stops a widget had from
// its previous row.
const std::uint32_t* InfoKindStops(InfoRowKind kind) {
    switch (kind) {
        case InfoRowKind::Four: return kFourStops;
        case InfoRowKind::Five: return kFiveStops;
        default: return kNoStops;
    }
}

void SetInfoRow(QVFwidget* row, const std::uint32_t* stops, InfoShading shading, const char* text) {
    if (!row) return;
    row->SetTabStops(stops);
    if (shading == InfoShading::Header)
        row->SetBackColor(200, 220, 250, 128);
    else
        row->SetBackColor(220, 220, 220, shading == InfoShading::Light ? 128 : 64);
    row->SetText(text, true);
}

void SetListModel(QVFwidget* scroll, int total, int visible, int pageStep, int position) {
    if (!scroll) return;
    scroll->totalCount = total;
    scroll->visibleCount = visible;
    scroll->pageStep = pageStep;
    scroll->value = position;
    // Drawn last, when the counts and the position already belong together.
    scroll->Render();
}

void DrawInfoFrame(QVFwnd* window, int x, int y, int w, int h) {
    if (!window) return;
    window->background.DrawSkinElement(x, y, w, h, kSkinInputField1, 1);
}
