/*
 * Draws a widget into its owner's work buffer. Render holds the owner's drawing mutex, restores
 * the background, works out a state number from the enabled flag, the access level and the press,
 * and hands over to the drawing method for the widget's kind before it flushes the rectangle.
 * Texts from these methods end in drawFitted, which places them and, while recordTexts_ is set,
 * notes their boxes in drawnTexts. The methods share one work context, so each one that selects a
 * font puts the previous one back.
 */
#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "frameworklib/ui/text_fit.h"

namespace {

constexpr COLORREF kDisabledText = RGB(150, 150, 150);
constexpr COLORREF kOnText = RGB(0, 0, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr int kDisabledIconAlpha = 100;
constexpr int kButtonShadowRadius = 10;
constexpr int kTextShadowRadius = 2;
constexpr int kWideLedMin = 27;
// Appended to an icon's spec to load the variant shown while the widget is on.
constexpr const char* kOnTint = "#000000FF";

// A parameter with choices is shown by its text: its number is not copied into the on state, an
// input translates it, and a button without an icon gets the menu marker.
bool hasChoices(const QVFparm* parm) { return parm && parm->Choices() != nullptr; }

// The whole text must be one bracket pair with something inside: "<English>" passes, "<>" is too
// short, and "<a><b>" fails because its first closing bracket is not the last character.
bool isTranslationKey(const std::string& text) {
    return text.size() > 2 && text.front() == '<' && text.back() == '>' &&
           text.find_first_of("<>", 1) == text.size() - 1;
}

UINT alignmentFormat(std::uint32_t flags) {
    switch (flags & UI_ALIGN_MASK) {
        case UI_BOTTOMLEFT: return DT_BOTTOM | DT_LEFT;
        case UI_BOTTOMCENTER: return DT_BOTTOM | DT_CENTER;
        case UI_BOTTOMRIGHT: return DT_BOTTOM | DT_RIGHT;
        case UI_LEFT: return DT_VCENTER | DT_LEFT;
        case UI_CENTER: return DT_VCENTER | DT_CENTER;
        case UI_RIGHT: return DT_VCENTER | DT_RIGHT;
        case UI_TOPLEFT: return DT_TOP | DT_LEFT;
        case UI_TOPCENTER: return DT_TOP | DT_CENTER;
        case UI_TOPRIGHT: return DT_TOP | DT_RIGHT;
        case UI_LEFT_ELLIPSIS: return DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS;
        // An alignment without a case of its own goes to the left, centred vertically.
        default: return DT_VCENTER | DT_LEFT;
    }
}

COLORREF textColour(const QVFwidget& w, int state) {
    // A colour of its own wins even when the widget is disabled, so such a text does not turn
    // grey.
    if (w.textSet) return RGB(w.textR, w.textG, w.textB);
    return state != 0 ? kBlack : kDisabledText;
}

// The x of an image of width iw in the widget: at the right, at the left or centred.
int imageX(const QVFwidget& w, int iw) {
    // In a widget at x 100 and 80 wide, an image of 20 lands at 152 on the right, 108 on the left
    // and 130 centred. The right flag wins when both are set.
    if (w.flags & UI_ICON_RIGHT) return w.x + w.w - iw - 8;
    if (w.flags & UI_ICON_LEFT) return w.x + 8;
    return w.x + (w.w - iw) / 2;
}

}  // namespace

void QVFwidget::Render() {
    if (!drawable() || !owner) return;
    // Held through the flush, so no other thread taking this mutex can change the work buffer
    // between the drawing and its output.
    std::lock_guard lock(owner->drawMutex);
    // Restored and flushed for a hidden widget too: this is what wipes it from the screen. The
    // recorded boxes are emptied as well, so none remain for something no longer drawn.
    owner->RestoreBackground(x, y, w, h);
    drawnTexts.clear();
    drawnIcon = {};
    // An LED is drawn in the dark half of a blink as well, since only its lamp goes dark and its
    // text stays.
    if (visible && (!blinkOff || kind == UI_LED)) {
        recordTexts_ = true;
        QVFdc& dc = owner->work;
        if (backSet) dc.FillRectAlpha(x, y, w, h, backR, backG, backB, backA);
        // State 0 is disabled, 1 enabled and 3 pressed. Too low an access level makes anything but
        // a label look disabled, and a press is applied last, so it overrides both.
        int state = enabled ? 1 : 0;
        if (kind != UI_LABEL && QVFwnd::Host().AccessLevel() < level) state = 0;
        // The parameter's value replaces the stored on state at each drawing, so a bound widget
        // follows its parameter whatever SetOn stored.
        if (kind != UI_INPUT && parm && !hasChoices(parm)) on = static_cast<int>(*parm);
        if (pressed) state = 3;
        switch (kind) {
            case UI_INPUT: renderInput(state); break;
            case UI_SCROLLBAR: renderScrollbar(state); break;
            case UI_LED: renderLed(state); break;
            default: renderLabelButton(state); break;
        }
        recordTexts_ = false;
        QVFwndHost& host = QVFwnd::Host();
        if (host.EditorShowsFrames()) {
            // Made once and shared by all widgets; the editor's selection gets the yellow frame.
            static CBrush selected(RGB(255, 255, 0)), other(RGB(0, 0, 0));
            RECT r{x, y, x + w, y + h};
            dc.FrameRect(&r, host.EditorSelection() == this ? &selected : &other);
        }
    }
    // Must follow all the drawing, as it passes on the finished rectangle.
    owner->Flush(x, y, w, h);
}

// The value box stands at the bottom of the widget with the label above it; label and value use
// different fonts and slots.
void QVFwidget::renderInput(int state) {
    QVFdc& dc = owner->work;
    dc.SetBkMode(TRANSPARENT);
    CFont* previous = dc.GetCurrentFont();
    if (font) dc.SelectObject(font);
    dc.SetTextColor(textColour(*this, state));
    bool small = (flags & UI_SMALL) != 0;
    int cellHeight = QVFwnd::Host().CellHeight();
    // A cell of 56 pixels gives a box of 28, or 22 when small, the heights of the value's slot
    // below. Another cell height changes the box but not the slots, which are fixed pixel counts.
    int b = small ? static_cast<int>(0.4 * cellHeight) : cellHeight / 2;
    dc.DrawSkinElement(x, y + h - b, w, b - 1, (flags & UI_ALTERNATE_SKIN) ? kSkinInputField2 : kSkinInputField1,
                       state != 0 ? 1 : 0);
    // The label's slot is 20 pixels high and counted from the bottom edge. For a widget 28 high at
    // y 200 it runs from 178 to 198, wholly above the widget.
    if (font) {
        if (small)
            drawFitted(&dc, text, x + 2, y + h - 42, x + w, y + h - 22, DT_SINGLELINE | DT_BOTTOM, false);
        else
            drawFitted(&dc, text, x + 2, y + h - 50, x + w, y + h - 30, DT_SINGLELINE | DT_BOTTOM, false);
    }
    // If the skin lacks this font, the value is drawn in the font selected before.
    if (CFont* valueFont = Skin().fonts[small ? kFontSmall : kFontMedium]) dc.SelectObject(valueFont);
    // A highlight overrides the text's own colour for the value only; the label is already drawn.
    if (highlight) dc.SetTextColor(highlight == 1 ? kBlack : kWhite);
    // A choice, or a value that is itself a translation key ("<English>"), is shown translated: a key without a
    // translation loses its brackets.
    std::string raw = hasChoices(parm) ? parm->TextCopy() : std::string(valueText);
    std::wstring shown;
    QVFapp* app = QVFapp::Instance();
    if (app && (hasChoices(parm) || isTranslationKey(raw)))
        app->Translate(raw, shown);
    else
        shown = Utf8ToWide(raw);
    std::uint32_t align = flags & UI_ALIGN_MASK;
    // Only right and centre alignment count here; any other value puts the text on the left.
    UINT format = DT_SINGLELINE | DT_VCENTER | (align == UI_RIGHT ? DT_RIGHT : align == UI_CENTER ? DT_CENTER : DT_LEFT);
    drawFitted(&dc, shown.c_str(), x + 8, y + h - (small ? 22 : 28), x + w - 8, y + h, format, false);
    dc.SelectObject(previous);
}

// Draws the container, then the thumb, then an arrow button at each end. The longer side decides
// the direction, t is the thickness across it, and a square bar counts as vertical.
void QVFwidget::renderScrollbar(int state) {
    QVFdc& dc = owner->work;
    QVFskin& skin = Skin();
    bool horizontal = w > h;
    int t = horizontal ? h : w;
    int length = horizontal ? w : h;
    dc.DrawFramed(x, y, w, h, skin.elements[kSkinScrollContainer], 255);
    // Each hidden row takes 5 pixels off the thumb, down to one and a half times the thickness. A
    // bar of 300 by 40 with 10 of 30 rows visible has a track of 226 and loses 100, which leaves
    // 126; its minimum would be 60.
    thumbLen = std::max(length + 5 * (visibleCount - totalCount) + 6 - 2 * t, static_cast<int>(1.5 * t));
    bool canScroll = visibleCount < totalCount;
    int arrowState = 0;
    if (canScroll) {
        // The thumb starts behind the first arrow and moves over the free track in proportion to
        // value. In the same example 100 pixels are free for 20 steps, so value 10 gives 37 + 50 =
        // 87 and value 20 ends the thumb at 263, where the second arrow starts. canScroll keeps
        // the divisor above zero.
        thumbPos = t - 3 + ((6 - 2 * t + length - thumbLen) * value) / (totalCount - visibleCount);
        int tx = horizontal ? x + thumbPos : x + 3, ty = horizontal ? y + 3 : y + thumbPos;
        int tw = horizontal ? thumbLen : t - 6, th = horizontal ? t - 6 : thumbLen;
        // Reduced to 0 or 1, so a press does not show on the thumb, while the arrows take the full
        // state.
        dc.DrawSkinElement5(tx, ty, tw, th, kSkinButton1, state != 0 ? 1 : 0);
        if (CBitmap* handle = skin.elements[horizontal ? kSkinScrollHandleH : kSkinScrollHandle];
            handle && handle->IsValid())
            dc.DrawBitmap(tx + (tw - handle->Width()) / 2, ty + (th - handle->Height()) / 2, handle, 255);
        // Stays 0 when all rows fit, so the arrows look disabled and their symbols are drawn
        // fainter.
        arrowState = state;
    }
    int side = t - 6;
    if (side <= 0) return;  // too thin for arrow buttons
    // Both buttons keep 3 pixels from the container's edge: with a length of 300 and a thickness
    // of 40 the second one covers 263 to 297.
    int ends[2][2] = {{x + 3, y + 3}, {horizontal ? x + w - t + 3 : x + 3, horizontal ? y + 3 : y + h - t + 3}};
    CBitmap* arrows[2] = {skin.elements[horizontal ? kSkinScrollLeft : kSkinScrollUp],
                          skin.elements[horizontal ? kSkinScrollRight : kSkinScrollDown]};
    for (int i = 0; i < 2; ++i) {
        dc.DrawSkinElement5(ends[i][0], ends[i][1], side, side, kSkinButton1, arrowState);
        if (arrows[i] && arrows[i]->IsValid())
            dc.DrawBitmap(ends[i][0] + (side - arrows[i]->Width()) / 2, ends[i][1] + (side - arrows[i]->Height()) / 2,
                          arrows[i], canScroll ? 192 : 128);
    }
}

// Draws the lamp and, with a font, its text on the other side.
void QVFwidget::renderLed(int state) {
    QVFdc& dc = owner->work;
    int s = (flags & UI_SMALL) ? 13 : 17;
    dc.SetBkMode(TRANSPARENT);
    CFont* previous = dc.GetCurrentFont();
    if (font) dc.SelectObject(font);
    dc.SetTextColor(textColour(*this, state));
    // The dark half of a blinking lamp shows it off; the stored state stays for the bright half.
    int lit = (flags & UI_BLINK) && blinkOff ? 0 : on;
    // Colour 0 is the dark lamp, used for zero and negative states.
    CBitmap* lamp = RoundLed(s, lit > 0 ? static_cast<int>(flags & UI_LED_MASK) : 0);
    UINT format = DT_SINGLELINE | DT_VCENTER;
    // The same two alignment bits make Create move x for a lamp on the right, so both tests must
    // agree.
    if (!(flags & (0x40 | 0x100))) {
        dc.DrawBitmap(x, y + (h - s) / 2, lamp, 255);
        drawnIcon = {x, y + (h - s) / 2, x + s, y + (h - s) / 2 + s};
        // The text's slot ends with the widget: beyond it lies the next control.
        if (font)
            drawFitted(&dc, text, x + s + 3, y, std::min(x + s + w + 2, x + w), y + h - 1, format | DT_LEFT, true);
    } else {
        // The lamp stops 3 pixels before the right edge and the text 1 pixel before the lamp: at x
        // 130 and width 87 a lamp of 17 covers 197 to 214, and the text ends at 196.
        dc.DrawBitmap(x + w - s - 3, y + 1 + (h - s) / 2, lamp, 255);
        drawnIcon = {x + w - s - 3, y + 1 + (h - s) / 2, x + w - 3, y + 1 + (h - s) / 2 + s};
        if (font) drawFitted(&dc, text, x, y, x + w - s - 4, y + h - 1, format | DT_RIGHT, true);
    }
    dc.SelectObject(previous);
}

// Layers go from back to front: shadow, button image, corner marker, LED, icon, text and child. A
// label starts at the LED, since the first three belong to buttons, and dx and dy collect the
// shift of the text on the way.
void QVFwidget::renderLabelButton(int state) {
    QVFdc& dc = owner->work;
    QVFskin& skin = Skin();
    QVFwndHost& host = QVFwnd::Host();
    // Taken before a highlight changes the state, so a disabled button that is highlighted keeps
    // its faint icon.
    int iconAlpha = state == 0 ? kDisabledIconAlpha : 255;
    int dx = 0, dy = 0;
    bool shadowPending = (flags & UI_SHADOW) != 0;
    int element = (flags & UI_ALTERNATE_SKIN) ? kSkinButton2 : kSkinButton1;

    if (kind == UI_BUTTON) {
        // Highlight 1 gives the pressed image and 2 the highlighted one. It must not exceed 2,
        // because the state indexes rows of five images.
        if (highlight) state = highlight + 2;
        CBitmap* own = stateImages[state];
        // The button's own images are used only if the one for this state is loaded, and then
        // index 4 also shows the on state. Otherwise the skin's table serves, five entries per
        // element: element 2 in state 3 is entry 13.
        CBitmap* image = own ? stateImages[on ? 4 : state] : skin.elements5[element * 5 + state];
        if (shadowPending) {
            // The shadow takes the shape of the button image at the widget's size.
            CBitmap shape;
            if (image && image->IsValid() && shape.CreateBitmap(w, h, 1, 32, nullptr)) {
                QVFdc scratchDc;
                scratchDc.CreateCompatibleDC(nullptr);
                CBitmap* old = scratchDc.SelectObject(&shape);
                scratchDc.DrawFramed(0, 0, w, h, image, 255);
                // The shape is taken out of the scratch context before it serves as the source of
                // the shadow.
                scratchDc.SelectObject(old);
                dc.DrawBitmapShadow(x, y, &shape, kButtonShadowRadius, 1, 0);
            }
            // Cleared even if no shadow could be made, so a button does not get a text shadow
            // instead.
            shadowPending = false;
        }
        dc.DrawFramed(x, y, w, h, image, 255);

        bool levelOk = host.AccessLevel() >= level;
        // A lock marks a button above the user's level only if it is taller than 0.7 of a cell:
        // with a cell of 56 that begins at 40 pixels. Lower ones keep their menu or clock marker.
        if (levelOk || h <= 0.7 * host.CellHeight()) {
            CBitmap* marker = nullptr;
            int alpha = iconAlpha;
            if (hasChoices(parm) && !icon) {
                marker = skin.elements[kSkinMarkerMenu];
            } else if (flags & (UI_HOLD_ON | UI_HOLD_OFF)) {
                marker = skin.elements[kSkinMarkerClock];
                // Half of the icon's opacity: 127 when enabled, 50 when disabled.
                alpha = iconAlpha / 2;
            }
            if (marker && marker->IsValid()) dc.DrawBitmap(x + w - marker->Width() - 5, y + 5, marker, alpha);
        } else if (CBitmap* lock = skin.elements[kSkinMarkerLock]; lock && lock->IsValid()) {
            dc.DrawBitmap(x + w - lock->Width() - 7, y + 7, lock, iconAlpha);
        }
        // In a low button the text moves 2 pixels down.
        if (h < 28) dy += 2;
    }

    if (int colour = static_cast<int>(flags & UI_LED_MASK)) {
        int lit = on > 0 ? colour : 0;
        // An index outside the table gives null instead of reading past its end.
        auto ledOf = [](CBitmap* const (&table)[kLedColours], int index) {
            return index >= 0 && index < kLedColours ? table[index] : nullptr;
        };
        if (!(flags & UI_LED_ROUND)) {
            // A widget of 27 pixels or less gets the bar lamps even without the bar flag.
            if (!(flags & UI_BARLED) && w > kWideLedMin) {
                dc.DrawBitmap(x + 4, y + 4, ledOf(skin.leds, lit), 255);
                // On 1 lights the first lamp, 2 or more lights both.
                if (flags & UI_TRISTATE) dc.DrawBitmap(x + 4, y + 12, ledOf(skin.leds, on > 1 ? colour : 0), 255);
            } else {
                std::uint32_t align = flags & UI_ALIGN_MASK;
                bool leftText = align == UI_LEFT || align == UI_BOTTOMLEFT || align == UI_TOPLEFT;
                dc.DrawBitmap(x + 4, y + 3, ledOf(skin.barLeds, lit), 255);
                // Moves left-aligned text clear of the bar lamps: 10 pixels for one, 18 for two.
                // Other alignments stay in place.
                if (leftText) dx += 10;
                if (flags & UI_TRISTATE) {
                    dc.DrawBitmap(x + 13, y + 3, ledOf(skin.barLeds, on > 1 ? colour : 0), 255);
                    if (leftText) dx += 8;
                }
            }
        } else if (CBitmap* lamp = RoundLed((flags & UI_SMALL) ? 13 : 17, lit); lamp && lamp->IsValid()) {
            dc.DrawBitmap(imageX(*this, lamp->Width()), y + (h - lamp->Height()) / 2, lamp, 255);
        }
    }

    // Keeps an oversized icon or text from painting over the neighbouring widgets.
    dc.SetClipRect(x, y, w, h, RGN_COPY);
    CBitmap* shownIcon = icon;
    // The tint shows the on state where no LED does. It is left out for disabled widgets and for
    // those that opt out, and the plain icon stays if no tinted one can be had.
    if (icon && !hasLed && on && state != 0 && !(flags & UI_NO_ON_TINT)) {
        std::string tinted = std::string(iconSpec) + kOnTint;
        if (CBitmap* blue = LoadSkinBitmap(tinted, true, false)) shownIcon = blue;
    }
    if (shownIcon && shownIcon->IsValid()) {
        const int ix = imageX(*this, shownIcon->Width()), iy = y + (h - shownIcon->Height()) / 2;
        dc.DrawBitmap(ix, iy, shownIcon, iconAlpha);
        drawnIcon = {ix, iy, ix + shownIcon->Width(), iy + shownIcon->Height()};
    }

    // Reached by labels only, as a button has cleared the flag. The text is drawn in white on a
    // bitmap of the widget's size, which then gives the shadow its shape.
    if (shadowPending && font) {
        CBitmap textShape;
        if (textShape.CreateBitmap(w, h, 1, 32, nullptr)) {
            QVFdc scratchDc;
            scratchDc.CreateCompatibleDC(nullptr);
            CBitmap* old = scratchDc.SelectObject(&textShape);
            // The bitmap's origin is the widget's corner, and drawFitted works out its limits from
            // x and y, so both are zero for this drawing. They must be back before the shadow is
            // placed.
            int savedX = x, savedY = y;
            x = 0;
            y = 0;
            // Otherwise the shadow's text would be recorded a second time, at coordinates of the
            // scratch bitmap.
            recordTexts_ = false;
            DrawText(&scratchDc, dx, dy, -1);
            recordTexts_ = true;
            x = savedX;
            y = savedY;
            scratchDc.SelectObject(old);
            dc.DrawBitmapShadow(x, y, &textShape, kTextShadowRadius, 1, 1);
        }
    }
    DrawText(&dc, x + dx, y + dy, state);
    dc.SetClipRect(0, 0, 0, 0, 0);
    // The child is drawn last and so lies on top. Its Render locks its owner's mutex, which this
    // thread already holds when both have the same owner, so that mutex must allow nested locking
    // by one thread.
    if (child) child->Render();
}

// Picks one of four layouts: columns at tab stops, a single text, caption and text as a centred
// block, or the two on separate rows near the bottom. Without a font nothing is drawn.
void QVFwidget::DrawText(CDC* dc, int px, int py, int state) {
    if (!font || !dc) return;
    CFont* previous = dc->SelectObject(font);
    dc->SetBkMode(TRANSPARENT);
    // The first match wins: white for a shadow shape, then the widget's own colour, then blue for
    // an enabled widget that is on and has no LED to show it, then black or grey.
    COLORREF colour = state < 0                                 ? kWhite
                      : textSet                                 ? RGB(textR, textG, textB)
                      : (hasLed == 0 && on != 0 && state != 0) ? kOnText
                      : state != 0                              ? kBlack
                                                                : kDisabledText;
    dc->SetTextColor(colour);

    if (tabStops[0]) {
        int pos = 0;
        const wchar_t* start = text;
        // The text is cut at each bar sign, one column per stop. The loop ends when either runs
        // out, so columns beyond the last stop are not drawn.
        for (int k = 0; k < kTabStopsMax && tabStops[k] && start; ++k) {
            const wchar_t* bar = std::wcschr(start, L'|');
            std::wstring column = bar ? std::wstring(start, bar) : std::wstring(start);
            int width = static_cast<int>(tabStops[k] >> 16);
            // Width 0 takes what is left: after a first column of 100 in a widget 300 wide, the
            // second gets 200.
            if (width == 0) width = w - pos;
            UINT format = DT_SINGLELINE | DT_VCENTER | ((tabStops[k] & 1) ? DT_CENTER : 0) |
                          ((tabStops[k] & 2) ? DT_RIGHT : 0);
            drawFitted(dc, column.c_str(), px + marginX + pos, py + marginY, px - marginX + width + pos,
                       py + h - marginY, format, false);
            pos += width;
            start = bar ? bar + 1 : nullptr;
        }
    } else if (caption[0] == 0) {
        if ((flags & UI_ALIGN_MASK) == UI_LEFT_FIT) {
            int index = static_cast<int>((flags & UI_FONT_MASK) >> 3);
            // Steps down through the skin's fonts until the text fits the width less 10 pixels or
            // the smallest is reached, which needs the font indexes to rise with size. A missing
            // font is passed over, and the current one is measured again.
            while (index > kFontTiny && dc->GetTextExtent(text, -1).cx > w - 10) {
                --index;
                if (CFont* smaller = Skin().fonts[index]) dc->SelectObject(smaller);
            }
        }
        drawFitted(dc, text, px + marginX, py + marginY, px + w - marginX, py + h - marginY,
                   DT_SINGLELINE | alignmentFormat(flags), true);
    } else if ((flags & UI_ALIGN_MASK) == UI_CENTER) {
        // Caption and text as one centred block of two lines.
        std::wstring block = std::wstring(caption) + L"\n" + text;
        drawFitted(dc, block.c_str(), px, py, px + w, py + h, DT_CENTER | DT_VCENTER, false);
    } else {
        // Both rows are counted from the bottom edge and ignore the margins: in a widget 60 high
        // the caption takes 24 to 40 and the text 38 to 54.
        drawFitted(dc, caption, px + 7, py + h - 36, px + w - 5, py + h - 20, DT_SINGLELINE | DT_BOTTOM, false);
        drawFitted(dc, text, px + 7, py + h - 22, px + w - 5, py + h - 6, DT_SINGLELINE, false);
    }
    dc->SelectObject(previous);
}

// Hands the text to DrawTextWhole with two rectangles: the slot it is aligned in and the larger
// area it may cover.
void QVFwidget::drawFitted(CDC* dc, const wchar_t* s, int left, int top, int right, int bottom, UINT format,
                           bool twoLines) {
    // An empty text leaves no record either, so drawnTexts lists only texts that were drawn.
    if (!dc || !s || !*s) return;
    TextPlace place;
    place.rect = RECT{left, top, right, bottom};
    // The widget and the text's own slot: an input's label, for one, stands partly above the value box's widget.
    place.limit = RECT{std::min(x, left), std::min(y, top), std::max(x + w, right), std::max(y + h, bottom)};
    place.format = format;
    place.twoLines = twoLines;
    DrawnText drawn = DrawTextWhole(*dc, s, place);
    // Recording is on only within Render, so a direct call of DrawText from elsewhere adds
    // nothing. A text without any width is left out too.
    if (!recordTexts_ || drawn.extent.right <= drawn.extent.left) return;
    drawnTexts.push_back({drawn.extent.left, drawn.extent.top, drawn.extent.right, drawn.extent.bottom,
                          place.limit.left, place.limit.top, place.limit.right, place.limit.bottom, drawn.cut});
}
