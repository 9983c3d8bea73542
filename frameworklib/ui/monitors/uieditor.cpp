/*
 * Shows the selected widget's properties as rows of text and turns clicks and arrow keys into
 * layout overrides. Each change takes the same path: the new values go to the owning page as an
 * override, the panel's first page is activated again, and the rows are redrawn from the widget.
 * The selection is kept as an id and looked up at each use, so no widget pointer is held between
 * events.
 */
#include "frameworklib/ui/monitors/uieditor.h"

#include <algorithm>

#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/widget_flags.h"

namespace {

// Unlit rows use this near black because pure black would be see-through in the layered window.
constexpr COLORREF kClear = RGB(1, 1, 1);
constexpr int kFontNames = 0;        // the font names open the widget-flag table
constexpr int kAlignmentNames = 8;   // the eleven alignments follow
constexpr int kAlignments = 11;
// Runs parallel to kFlagNames: both are indexed by the row less kRowFirstFlag, so a new flag needs
// the same place in each.
constexpr std::uint32_t kFlagBits[UIeditor::kRowLastFlag - UIeditor::kRowFirstFlag + 1] = {
    UI_SMALL, UI_ALTERNATE_SKIN, UI_FILLED, UI_SHADOW, UI_BLINK, UI_ICON_LEFT, UI_ICON_RIGHT, UI_LED_ROUND};
constexpr const char* kFlagNames[UIeditor::kRowLastFlag - UIeditor::kRowFirstFlag + 1] = {
    "UI_SMALL", "UI_ALTERNATE_SKIN", "UI_FILLED", "UI_SHADOW", "UI_BLINK", "UI_ICON_LEFT", "UI_ICON_RIGHT",
    "UI_LED_ROUND"};

}  // namespace

UIeditor::UIeditor() = default;

// The hook is emptied only if it still points to this editor. Calling the base Close directly
// skips the page rebuild of UIeditor::Close.
UIeditor::~UIeditor() {
    if (panel_hooks::Editor() == this) panel_hooks::Editor.Install({});
    HUDwnd::Close();
}

// Id 0 means no selection. The result can be null even with an id set, so callers test it each
// time.
QVFwidget* UIeditor::Selection() const {
    QVFpanel* panel = QVFpanel::Instance();
    if (!panel || selectedId <= 0 || selectedId >= QVFpanel::kSlotCount) return nullptr;
    QVFwidget& widget = panel->Slot(selectedId);
    // A widget of a page no longer shown has no row to change.
    return widget.listed ? &widget : nullptr;
}

// The row pointer is followed only for a listed widget.
QVFpage* UIeditor::OwningPage(const QVFwidget& widget) {
    auto* row = static_cast<const PageControl*>(widget.row);
    return widget.listed && row ? row->owner : nullptr;
}

void UIeditor::Select(QVFwidget* widget) { SelectWidget(widget ? static_cast<int>(widget->id) : 0); }

void UIeditor::rebuildPage() {
    QVFpanel* panel = QVFpanel::Instance();
    if (panel && panel->pageCount > 0) panel->ActivatePage(panel->pages[0]);
}

void UIeditor::Toggle() {
    if (IsOpen()) Close();
    else openEditor();
}

void UIeditor::openEditor() {
    // Set before the rebuild, so the page is activated with the editor already reporting itself as
    // editing.
    editing = true;
    showBorders = true;
    shownId = 0;
    selectedId = 0;
    overridden = false;
    rebuildPage();
    QVFpanel* panel = QVFpanel::Instance();
    // Stands 10 pixels to the right of the panel: a panel 800 wide gives x = 810.
    Open((panel ? panel->logicalWidth : 800) + 10, 10, kWidth, kHeight, kTitle);
}

// Editing ends before the rebuild, so the page comes back with ShowsBorders and ShowsAll false.
// The close box and WM_CLOSE also arrive here, through the virtual call.
void UIeditor::Close() {
    editing = false;
    rebuildPage();
    HUDwnd::Close();
}

void UIeditor::Repaint() {
    if (IsOpen()) DrawStatic(nullptr);
}

void UIeditor::SelectWidget(int id) {
    selectedId = id;
    Repaint();
    rebuildPage();
}

// Called while closed, it opens the editor and leaves the drawing to the window's own paint. A DC
// passed in stays the caller's; one taken here is released at the end.
void UIeditor::DrawStatic(CDC* dc) {
    if (!IsOpen()) {
        openEditor();
        return;
    }
    bool own = dc == nullptr;
    if (own) dc = BodyDC();
    if (!dc) return;
    QVFwidget* widget = Selection();
    QVFpage* owner = widget ? OwningPage(*widget) : nullptr;
    // The overrides are searched only when the selection has changed; in between, the flag keeps
    // its value unless MarkOverridden sets it.
    if (selectedId != shownId) {
        shownId = selectedId;
        overridden = false;
        if (selectedId != 0 && owner)
            overridden = std::any_of(owner->overrides.begin(), owner->overrides.end(),
                                     [this](const LayoutOverride& o) { return o.id == selectedId; });
    }
    QVFpanel* panel = QVFpanel::Instance();
    // With no widget selected, the page row names the panel's current page instead.
    QVFpage* page = owner ? owner : (panel ? panel->CurrentPage() : nullptr);
    // The rows are written without a background, so old letters would show through if the area
    // were not filled first. It covers 26 rows of 14 pixels, from y = 20 to 384.
    dc->FillSolidRect(2, kBodyTop, width - 4, kRowCount * kRowHeight, kGrey);
    dc->SetBkMode(TRANSPARENT);
    auto row = [&](int r, const std::string& text, bool lit, bool shortRow) {
        int y = kBodyTop + kRowHeight * r;
        dc->SetTextColor(lit ? kWhite : kClear);
        Text(dc, text.c_str(), 5, y, width - (shortRow ? 60 : 5), y + kRowHeight, DT_LEFT);
    };
    row(kRowPage, HudFormat("Page: %-40s", page ? page->Name() : ""), true, false);
    row(kRowShowIds, "SHOW_IDS", showIds, false);
    row(kRowShowBorders, "SHOW_BORDERS", showBorders, false);
    row(kRowShowAuthLevel, "SHOW_AUTH_LEVEL", showAuthLevel, false);
    row(kRowCheckTranslation, "CHECK_TRANSLATION", checkTranslation, false);
    row(kRowShowAllWidgets, "SHOW_ALL_WIDGETS", showAllWidgets, false);
    if (widget) {
        const std::uint32_t flags = widget->flags;
        row(kRowWidget, HudFormat("Widget: %-40s", widget->name), true, false);
        row(kRowPosX, HudFormat("POS X: %d     ", widget->x), true, false);
        row(kRowPosY, HudFormat("POS Y: %d     ", widget->y), true, false);
        row(kRowSizeW, HudFormat("WIDTH: %d     ", widget->w), true, false);
        row(kRowSizeH, HudFormat("HEIGHT: %d    ", widget->h), true, false);
        // The font field starts at bit 3, so a masked value of 16 gives index 2, the third name in
        // the table.
        row(kRowFont, HudFormat("%-40s", kWidgetFlagNames[kFontNames + ((flags & UI_FONT_MASK) >> 3)].name), true, false);
        // Four bits can hold up to 15 but there are eleven names; the remainder keeps the index
        // inside them, so 12 reads as 1.
        const std::uint32_t alignment = ((flags >> 6) & 15) % kAlignments;
        row(kRowAlignment, HudFormat("%-40s", kWidgetFlagNames[kAlignmentNames + alignment].name), true, false);
        for (int r = kRowFirstFlag; r <= kRowLastFlag; ++r)
            row(r, kFlagNames[r - kRowFirstFlag], (flags & kFlagBits[r - kRowFirstFlag]) != 0, true);
        row(kRowRemoveOverride, "REMOVE_OVERRIDE", overridden, true);
        row(kRowSaveLayout, "SAVE_LAYOUT", true, true);
    }
    // PaintAll passes the same DC on to DrawValues, which expects white text on an opaque
    // background.
    dc->SetTextColor(kWhite);
    dc->SetBkMode(OPAQUE);
    if (own) ReleaseDC(dc);
}

void UIeditor::storeOverride(QVFwidget& widget, int x, int y, int w, int h, std::uint32_t flags) {
    if (QVFpage* owner = OwningPage(widget))
        owner->SetOverride(static_cast<int>(widget.id), x, y, w, h, flags);
}

void UIeditor::OnClick(WPARAM, POINT point) {
    // A click at y = 50 gives (50 - 20) / 14 = 2, the SHOW_BORDERS row. onPress passes on only
    // points from y = 20 down, so the row is not negative.
    const int r = (point.y - kBodyTop) / kRowHeight;
    switch (r) {
        case kRowShowIds: showIds = !showIds; break;
        case kRowShowBorders: showBorders = !showBorders; break;
        case kRowShowAuthLevel: showAuthLevel = !showAuthLevel; break;
        case kRowCheckTranslation: checkTranslation = !checkTranslation; break;
        case kRowShowAllWidgets: showAllWidgets = !showAllWidgets; break;
        default: break;
    }
    if (QVFwidget* widget = Selection()) {
        // All four numbers are handed over with kAbsolute added, as in NudgeSelected: x = 100 goes
        // out as 4196.
        int x = widget->x + kAbsolute, y = widget->y + kAbsolute, w = widget->w + kAbsolute, h = widget->h + kAbsolute;
        std::uint32_t flags = widget->flags;
        QVFpage* owner = OwningPage(*widget);
        if (r == kRowFont) {
            // Adding 8 steps the font by one; the mask drops the carry, so the last font wraps to
            // the first and the alignment bits stay untouched.
            flags = (flags & ~UI_FONT_MASK) | (((flags & UI_FONT_MASK) + 8) & UI_FONT_MASK);
        } else if (r == kRowAlignment) {
            // Steps through the eleven alignments, going from 10 back to 0.
            std::uint32_t next = (((flags >> 6) & 15) + 1) % kAlignments;
            flags = (flags & ~UI_ALIGN_MASK) | (next << 6);
        } else if (r >= kRowFirstFlag && r <= kRowLastFlag) {
            flags ^= kFlagBits[r - kRowFirstFlag];
        }
        if (r == kRowRemoveOverride) {
            if (owner) owner->RemoveOverride(static_cast<int>(widget->id));
        } else if (r == kRowSaveLayout) {
            QVFpanel* panel = QVFpanel::Instance();
            // Saves every page of the panel, not just the owner of the selected widget, and passes
            // over empty entries.
            for (int i = 0; panel && i < panel->pageCount; ++i)
                if (panel->pages[i]) panel->pages[i]->SaveLayout();
        } else {
            storeOverride(*widget, x, y, w, h, flags);
        }
    }
    rebuildPage();
    DrawStatic(nullptr);
}

void UIeditor::NudgeSelected(unsigned key) {
    QVFwidget* widget = editing ? Selection() : nullptr;
    if (!widget) return;
    int x = widget->x, y = widget->y, w = widget->w, h = widget->h;
    // The high bit of GetKeyState tells that the key is down.
    const bool resize = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    switch (key) {
        // The conditional picks the variable itself, so Shift with Left narrows the widget where
        // Left alone moves it. Other keys return before anything is stored.
        case VK_LEFT: (resize ? w : x) -= 1; break;
        case VK_UP: (resize ? h : y) -= 1; break;
        case VK_RIGHT: (resize ? w : x) += 1; break;
        case VK_DOWN: (resize ? h : y) += 1; break;
        default: return;
    }
    storeOverride(*widget, x + kAbsolute, y + kAbsolute, w + kAbsolute, h + kAbsolute, widget->flags);
    // The rebuild comes before the repaint, so the rows are read from the widget afterwards.
    rebuildPage();
    Repaint();
}
