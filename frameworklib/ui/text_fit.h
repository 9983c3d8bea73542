#pragma once
// A widget's text drawn in its place, and what it covered: the lines' box as drawn and whether a line was wider
// than its place (and so cut at its edges).
#include <string>

#include "platform/gfx/gdi.h"

struct TextPlace {
    RECT rect{};       // where the text is aligned
    RECT limit{};      // what it may cover: a block taller than rect is kept inside it
    // DT_LEFT, DT_CENTER or DT_RIGHT with DT_TOP, DT_VCENTER or DT_BOTTOM; DT_SINGLELINE draws line feeds as
    // spaces, otherwise each line feed begins a line; DT_END_ELLIPSIS ends a text that cannot fit with "...".
    UINT format = 0;
    bool twoLines = false;  // one line may break in two at a space where rect is tall enough (not yet used)
};

struct DrawnText {
    RECT extent{};     // the lines' boxes as drawn; empty for an empty text
    bool cut = false;  // wider than its place
};

// Draws text in place with the DC's current font; the DC's font is the same afterwards.
DrawnText DrawTextWhole(CDC& dc, const std::wstring& text, const TextPlace& place);
