/*
 * Packs a widget's look and behaviour into 32 bits. Font, alignment, kind, LED colour and level
 * are numbers in fields of several bits, so they are read by masking and comparing, and a word
 * takes one value from each. The other flags are single bits that combine freely. A zero word is a
 * bottom-left label in the default font.
 */
#pragma once
// Widget flags: font, alignment, kind, LED colour, access level and drawing variants in one word.
#include <cstdint>

constexpr std::uint32_t UI_FONT_DEFAULT = 0x0;
constexpr std::uint32_t UI_FONT_TINY = 0x8;
constexpr std::uint32_t UI_FONT_SMALL = 0x10;
constexpr std::uint32_t UI_FONT_MEDIUM = 0x18;
constexpr std::uint32_t UI_FONT_BIG = 0x20;
constexpr std::uint32_t UI_FONT_HUGE = 0x28;
constexpr std::uint32_t UI_FONT_BOOT = 0x30;
constexpr std::uint32_t UI_FONT_NONE = 0x38;
// Or-ing two fonts yields a third: UI_FONT_TINY | UI_FONT_SMALL is 0x18, UI_FONT_MEDIUM.
constexpr std::uint32_t UI_FONT_MASK = 0x38;

constexpr std::uint32_t UI_BOTTOMLEFT = 0x0;
constexpr std::uint32_t UI_BOTTOMCENTER = 0x40;
constexpr std::uint32_t UI_BOTTOMRIGHT = 0x80;
constexpr std::uint32_t UI_LEFT = 0xC0;
constexpr std::uint32_t UI_CENTER = 0x100;
constexpr std::uint32_t UI_RIGHT = 0x140;
constexpr std::uint32_t UI_TOPLEFT = 0x180;
constexpr std::uint32_t UI_TOPCENTER = 0x1C0;
constexpr std::uint32_t UI_TOPRIGHT = 0x200;
constexpr std::uint32_t UI_LEFT_ELLIPSIS = 0x240;
constexpr std::uint32_t UI_LEFT_FIT = 0x280;
constexpr std::uint32_t UI_ALIGN_MASK = 0x3C0;

constexpr std::uint32_t UI_ALTERNATE_SKIN = 0x8000;
constexpr std::uint32_t UI_SMALL = 0x2000;
constexpr std::uint32_t UI_SHADOW = 0x20000;
constexpr std::uint32_t UI_FILLED = 0x10000;
constexpr std::uint32_t UI_BLINK = 0x20000000;
constexpr std::uint32_t UI_ICON_LEFT = 0x1000000;
constexpr std::uint32_t UI_ICON_RIGHT = 0x2000000;
constexpr std::uint32_t UI_LED_ROUND = 0x10000000;

constexpr std::uint32_t UI_LED_MASK = 0x7;  // LED colour: 0 none, 1 green, 2 red, 3 yellow, 4 blue, 5 light grey
constexpr std::uint32_t UI_KIND_MASK = 0x1C00;
constexpr std::uint32_t UI_TRISTATE = 0x4000;
constexpr std::uint32_t UI_OVERLAY = 0x40000;
constexpr std::uint32_t UI_NO_ON_TINT = 0x80000;
constexpr std::uint32_t UI_MOMENTARY = 0x100000;
constexpr std::uint32_t UI_LEVEL_MASK = 0xE00000;
constexpr int UI_LEVEL_SHIFT = 21;
constexpr std::uint32_t UI_HOLD_ON = 0x4000000;
constexpr std::uint32_t UI_HOLD_OFF = 0x8000000;
constexpr std::uint32_t UI_BARLED = 0x40000000;

constexpr std::uint32_t UI_LABEL = 0x0000;
constexpr std::uint32_t UI_BUTTON = 0x0400;
constexpr std::uint32_t UI_INPUT = 0x0800;
constexpr std::uint32_t UI_SCROLLBAR = 0x0C00;
constexpr std::uint32_t UI_LED = 0x1000;
constexpr std::uint32_t UI_FRAME = 0x1400;

// n must stay within 0 to 7, the three bits of UI_LEVEL_MASK: UI_LEVEL(3) is 0x600000, but 8 would
// give 0x1000000, which is UI_ICON_LEFT.
constexpr std::uint32_t UI_LEVEL(int n) { return static_cast<std::uint32_t>(n) << UI_LEVEL_SHIFT; }

// The named flags as the layout files write and read them, in this order.
struct WidgetFlagName {
    std::uint32_t value;
    // For a value of a multi-bit field this must cover the whole field, or bits of the old value
    // survive.
    std::uint32_t mask;
    const char* name;
};
constexpr int kWidgetFlagNameCount = 27;
extern const WidgetFlagName kWidgetFlagNames[kWidgetFlagNameCount];

// Sets a named flag: clears its mask, ors its value.
constexpr std::uint32_t ApplyWidgetFlag(std::uint32_t flags, const WidgetFlagName& flag) {
    // With the font mask, UI_FONT_BIG applied over UI_FONT_TINY gives 0x20; a plain or would give
    // 0x28, UI_FONT_HUGE.
    return (flags & ~flag.mask) | flag.value;
}
