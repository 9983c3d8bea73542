/*
 * Builds a widget from its control row and takes the changes made to it while it is shown. Create
 * resets the record, translates the text, then derives position and size, measuring the translated
 * text or the icon where the row gives no size. Most setters store a value and call Render, many
 * of them only when it differs, while SetText, SetTabStops and LoadStateImages leave the drawing
 * to a later call. Texts are kept raw in rawText beside their translated form, so a repeated print
 * is recognised without translating again.
 */
#include "frameworklib/ui/qvfwidget.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "platform/gfx/gdi.h"

namespace {

constexpr int kButtonMarginX = 7;
constexpr int kButtonMarginY = 5;
constexpr int kAutoWidthPad = 10;
constexpr int kButtonWidthPad = 4;
// The same two diameters that renderLed draws; a change here needs the same change there.
constexpr int kLampSize = 17;
constexpr int kSmallLampSize = 13;
constexpr int kLampTextGap = 10;

// Display text of a raw text; the colour the translation reports (0: none) in RGB 0x00BBGGRR.
std::uint32_t translateText(const char* raw, std::wstring& out) {
    // Before the application object exists a text is only widened, and 0 leaves the widget's
    // colour alone.
    if (QVFapp* app = QVFapp::Instance()) return app->Translate(raw, out);
    out = Utf8ToWide(raw);
    return 0;
}

// Cuts to leave room for the terminator, so count must be at least 1: a buffer of 80 takes 79
// characters.
void copyWide(wchar_t* dst, std::size_t count, std::wstring_view src) {
    std::size_t n = std::min(src.size(), count - 1);
    std::wmemcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Size in pixels on a temporary context, so no window is needed; without a font the context's
// default one measures.
CSize measure(CFont* font, const wchar_t* text) {
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    if (font) dc.SelectObject(font);
    return dc.GetTextExtent(text, -1);
}

std::string parmText(QVFparm* parm) { return parm ? parm->TextCopy() : std::string(); }

}  // namespace

// Splits the translation at its first line break: "Speed\nmm/s" gives the caption "Speed" and the
// text "mm/s". Without a break the caption is emptied, so an earlier one does not stay on the
// widget.
void QVFwidget::translate() {
    std::wstring translated;
    std::uint32_t colour = translateText(rawText, translated);
    if (colour) SetTextColor(GetRValue(colour), GetGValue(colour), GetBValue(colour));
    std::size_t br = translated.find(L'\n');
    if (br == std::wstring::npos) {
        caption[0] = 0;
        copyWide(text, std::size(text), translated);
    } else {
        copyWide(caption, std::size(caption), std::wstring_view(translated).substr(0, br));
        copyWide(text, std::size(text), std::wstring_view(translated).substr(br + 1));
    }
}

void QVFwidget::Create(QVFwnd* ownerWindow, double gx, double gy, double gw, double gh, const char* textIn,
                       const char* imageSpec, std::uint32_t idIn, const char* nameIn, std::uint32_t flagsIn,
                       QVFparm* parmIn) {
    owner = ownerWindow;
    flags = flagsIn;
    id = idIn;
    std::snprintf(name, sizeof name, "%s", nameIn ? nameIn : "");
    parm = parmIn;
    pressed = 0;
    on = 0;
    row = nullptr;
    enabled = 1;
    value = visibleCount = pageStep = totalCount = 0;
    thumbPos = thumbLen = scrollAction = dragStart = dragThumb = 0;
    marginX = marginY = 0;
    kind = flags & UI_KIND_MASK;
    // Level and kind are copied out of the flags here, and the drawing reads the copies; SetFlags
    // does not refresh them.
    level = static_cast<std::int32_t>((flags & UI_LEVEL_MASK) >> UI_LEVEL_SHIFT);
    // Cleared before translate runs, so a colour that the translation reports survives.
    backSet = textSet = 0;
    icon = nullptr;
    iconSpec[0] = 0;
    valueText[0] = 0;

    if (owner) owner->GridToPixel(gx, gy, x, y);

    std::snprintf(rawText, sizeof rawText, "%s", textIn ? textIn : "");
    caption[0] = text[0] = 0;
    translate();
    if (kind == UI_INPUT && parm) std::snprintf(valueText, sizeof valueText, "%s", parmText(parm).c_str());

    std::uint32_t fontBits = (flags & UI_FONT_MASK) >> 3;
    font = fontBits == kFontNone ? nullptr : Skin().fonts[fontBits];

    // Measured after the translation, since the translated text may be longer than the raw one.
    bool hasText = text[0] != 0;
    CSize extent;
    if ((gw == 0 || gh == 0) && hasText) extent = measure(font, text);
    if (owner) owner->GridSizeToPixel(gw, gh, w, h);
    // A measured text of 60 pixels makes a label 70 wide and a button 74.
    if (gw == 0 && hasText) w = extent.cx + kAutoWidthPad + ((kind & UI_BUTTON) ? kButtonWidthPad : 0);
    if (gh == 0 && hasText) h = extent.cy;
    if (owner) {
        // Taken before the LED and icon branches below, which may still replace the size.
        owner->lastX = x + w;
        owner->lastY = y + h;
    }

    if (kind == UI_LED) {
        on = 1;
        int lamp = (flags & UI_SMALL) ? kSmallLampSize : kLampSize;
        if (gw == 0) w = extent.cx + kLampSize + (hasText ? kLampTextGap : 0);
        // A text of 60 pixels makes an LED 87 wide. Given x 200, a right-hand lamp moves x to 130,
        // so the widget ends at 217, one lamp's width after 200.
        if (gh == 0) h = std::max<int>(extent.cy, lamp);
        // The given x is the lamp's place, also when the lamp is on the right.
        if (flags & (0x40 | 0x100)) x = x + kLampSize - w;
        return;
    }
    hasLed = (flags & UI_LED_MASK) != 0;
    if (kind == UI_BUTTON) {
        marginX = kButtonMarginX;
        marginY = kButtonMarginY;
    }
    if (imageSpec && *imageSpec) {
        std::snprintf(iconSpec, sizeof iconSpec, "%s", imageSpec);
        icon = LoadSkinBitmap(iconSpec, true, false);
        if ((gw == 0 || gh == 0) && icon && icon->IsValid()) {
            // One missing dimension is enough for the icon to set both, also the one that was
            // given.
            w = icon->Width();
            h = icon->Height();
        }
    }
}

void QVFwidget::SetEnabled(bool valueIn) {
    if (!drawable() || (enabled != 0) == valueIn) return;
    enabled = valueIn ? 1 : 0;
    Render();
}

void QVFwidget::SetVisible(bool valueIn) {
    // While the editor shows everything, a request to hide counts as a request to show.
    if (QVFwnd::Host().EditorShowsAll()) valueIn = true;
    if (!drawable() || (visible != 0) == valueIn) return;
    visible = valueIn ? 1 : 0;
    Render();
}

void QVFwidget::SetOn(int valueIn) {
    if (id == 0 || on == (valueIn != 0 ? 1 : 0)) return;
    on = valueIn;
    Render();
}

void QVFwidget::setBlink(bool blink) {
    // UI_BLINK tells the present state, so the host hears only of changes.
    if (blink != ((flags & UI_BLINK) != 0)) QVFwnd::Host().SetBlink(this, blink);
}

// The state is stored as given, so 2 can light the second lamp of a tristate button. Zero colour
// bits keep the present LED colour. The old flags are saved before setBlink, so a flag changed
// during that call also causes a redraw.
void QVFwidget::SetState(int state, std::uint32_t colourBits, bool blink) {
    std::uint32_t oldFlags = flags;
    int oldOn = on;
    on = state;
    if (colourBits) flags = (flags & ~UI_LED_MASK) | (colourBits & UI_LED_MASK);
    setBlink(blink);
    if (on != oldOn || flags != oldFlags) Render();
}

// Null removes the icon. A spec equal to the stored one loads nothing, though the blink wish is
// still applied first.
void QVFwidget::SetIcon(const char* spec, bool blink) {
    if (!drawable()) return;
    setBlink(blink);
    if (!spec) {
        bool had = iconSpec[0] != 0;
        iconSpec[0] = 0;
        icon = nullptr;
        if (had) Render();
        return;
    }
    if (std::strcmp(spec, iconSpec) == 0) return;
    std::snprintf(iconSpec, sizeof iconSpec, "%s", spec);
    icon = LoadSkinBitmap(iconSpec, true, false);
    Render();
}

void QVFwidget::SetFlags(std::uint32_t valueIn, std::uint32_t mask) {
    // Flags 0x13 with mask 0x0F and value 0x04 become 0x14. The value itself is not masked, so its
    // bits outside the mask are set too.
    std::uint32_t updated = valueIn | (flags & ~mask);
    if (updated == flags) return;
    flags = updated;
    Render();
}

// A negative red removes the fill and ignores the other arguments.
void QVFwidget::SetBackColor(int r, int g, int b, int alpha) {
    if (r < 0) {
        backSet = 0;
    } else {
        backSet = 1;
        backR = static_cast<std::uint8_t>(r);
        backG = static_cast<std::uint8_t>(g);
        backB = static_cast<std::uint8_t>(b);
        backA = static_cast<std::uint8_t>(alpha);
    }
    Render();
}

void QVFwidget::SetTextColor(int r, int g, int b) {
    textSet = 1;
    textR = static_cast<std::uint8_t>(r);
    textG = static_cast<std::uint8_t>(g);
    textB = static_cast<std::uint8_t>(b);
    Render();
}

void QVFwidget::SetMargins(int mx, int my) {
    marginX = mx;
    marginY = my;
    Render();
}

void QVFwidget::SetTabStops(const std::uint32_t* words) {
    int n = 0;
    // Null clears the stops. At most 16 words are taken, and the array's extra place keeps the
    // closing 0.
    for (; words && n < kTabStopsMax && words[n]; ++n) tabStops[n] = words[n];
    tabStops[n] = 0;
}

// Returns the full formatted length, even where the stored text is cut, or -1 when formatting
// fails; a null format prints an empty text. An input field takes the result as its value, other
// kinds as their text.
int QVFwidget::Printf(const char* format, ...) {
    char buffer[kPrintfMax + 1];
    va_list args;
    va_start(args, format);
    buffer[0] = 0;
    const int length = format ? std::vsnprintf(buffer, sizeof buffer, format, args) : 0;
    va_end(args);
    if (length < 0) return -1;
    if (kind == UI_INPUT) {
        buffer[kValueTextMax] = 0;
        if (std::strcmp(buffer, valueText) == 0) return length;
        std::snprintf(valueText, sizeof valueText, "%.*s", kValueTextMax, buffer);
    } else {
        // Cut to the stored length before comparing, so an overlong text printed twice counts as
        // unchanged.
        buffer[kRawTextMax] = 0;
        if (std::strcmp(buffer, rawText) == 0) return length;
        std::snprintf(rawText, sizeof rawText, "%.*s", kRawTextMax, buffer);
        std::wstring translated;
        std::uint32_t colour = translateText(rawText, translated);
        if (colour) {
            // Set directly rather than through SetTextColor, which would draw once with the old
            // text.
            textSet = 1;
            textR = static_cast<std::uint8_t>(GetRValue(colour));
            textG = static_cast<std::uint8_t>(GetGValue(colour));
            textB = static_cast<std::uint8_t>(GetBValue(colour));
        }
        copyWide(text, std::size(text), translated);
    }
    // In the dark half of a blink the text is only stored; the next drawing shows it.
    if (id && listed && visible && !blinkOff) Render();
    return length;
}

void QVFwidget::SetText(const char* textIn, bool always) {
    if (!always && !(kind & UI_INPUT)) return;
    // Keeps 80 bytes at most, fewer than the 159 that Printf keeps.
    std::snprintf(rawText, 81, "%s", textIn ? textIn : "");
    translate();
}

void QVFwidget::RefreshParmText() {
    if (!drawable()) return;
    std::snprintf(valueText, sizeof valueText, "%s", parmText(parm).c_str());
    Render();
}

void QVFwidget::LoadStateImages(const char* baseName) {
    // The order is the state number that renderLabelButton uses as index: 0 disabled, 1 and 2
    // enabled, 3 pressed, 4 highlighted or on.
    static constexpr const char* kStates[5] = {"disabled", "enabled", "enabled", "pressed", "hilight"};
    char spec[kSkinImageCacheNameMax + 1];
    for (int i = 0; i < 5; ++i) {
        std::snprintf(spec, sizeof spec, "%s_%s", baseName ? baseName : "", kStates[i]);
        stateImages[i] = LoadSkinBitmap(spec, true, true);
    }
}
