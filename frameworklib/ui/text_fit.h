#pragma once
// A widget's text drawn whole in its place: in the font it was given when it fits; otherwise in a smaller size of
// the same skin face, or on two lines where the place is tall enough. A text is never cut at its place's edges
// while a size down to the smallest one fits.
#include <string>

#include "platform/gfx/gdi.h"

struct TextPlace {
    RECT rect{};       // where the text is aligned
    RECT limit{};      // what it may cover: a block taller than rect is kept inside it
    // DT_LEFT, DT_CENTER or DT_RIGHT with DT_TOP, DT_VCENTER or DT_BOTTOM; DT_SINGLELINE draws line feeds as
    // spaces, otherwise each line feed begins a line; DT_END_ELLIPSIS ends a text that cannot fit with "...".
    UINT format = 0;
    bool twoLines = false;  // one line may break in two at a space where rect is tall enough
};

struct DrawnText {
    RECT extent{};     // the lines' boxes as drawn; empty for an empty text
    bool cut = false;  // wider than its place even at the smallest size
};

// The smallest em size in pixels a text is made to fit at.
constexpr int kSmallestTextEm = 8;

// Draws text in place with the DC's current font or a smaller size of its skin face; the DC's
// font is the same afterwards.
DrawnText DrawTextWhole(CDC& dc, const std::wstring& text, const TextPlace& place);
