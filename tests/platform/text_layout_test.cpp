/*
 * Draws short texts with different DrawText flags and checks where the ink lands. Each case paints
 * onto its own white bitmap, and inkBox then scans the pixels for the outer edges of the dark ones
 * and the number of separate text lines. The expected edges are ranges, because the exact pixels
 * depend on the font's glyphs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/gfx/gdi.h"

namespace {

// Starts inside out so that the first ink pixel sets all four edges. A blank surface keeps right
// and bottom at -1 and rows at 0, which fails the checks.
struct Box {
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;  // right and bottom inclusive
    int rows = 0;                                                 // separate runs of rows with ink
};

Box inkBox(CDC& dc, int w, int h) {
    Box b;
    bool previousRow = false;
    for (int y = 0; y < h; ++y) {
        bool rowInk = false;
        for (int x = 0; x < w; ++x) {
            // The text is black on white, so red alone tells ink from ground. Antialiased edge
            // pixels lighter than the middle do not count.
            if (GetRValue(dc.GetPixel(x, y)) < 128) {
                rowInk = true;
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
        }
        // Counts a run at its first inked row; two text lines give 2 because blank rows lie
        // between them.
        if (rowInk && !previousRow) ++b.rows;
        previousRow = rowInk;
    }
    return b;
}

TEST(TextLayout, FormatFlagsPlaceTheText) {
    struct Case {
        const char* text;
        UINT format;
        int minLeft, maxLeft, minRight, maxRight, minTop, maxTop, minBottom, maxBottom, rows;
    };
    constexpr UINT S = DT_SINGLELINE;
    // In a 300 x 80 rectangle at (50, 20) of a 400 x 120 surface; Arial 20 px: a line is 23 pixels.
    const Case cases[] = {
        {"HH", S | DT_LEFT | DT_TOP, 50, 53, 60, 110, 20, 26, 30, 45, 1},
        {"HH", S | DT_CENTER | DT_VCENTER, 170, 190, 210, 230, 45, 55, 60, 70, 1},
        {"HH", S | DT_RIGHT | DT_BOTTOM, 300, 335, 344, 349, 78, 88, 92, 99, 1},
        {"A long line that cannot fit the box at all", S | DT_END_ELLIPSIS | DT_NOCLIP, 50, 53, 300, 349, 20, 30, 30, 50, 1},
        {"first\nsecond", DT_CENTER, 50, 349, 50, 349, 20, 26, 50, 70, 2},
        {"words that wrap in the box of text and go on for two lines", DT_WORDBREAK | DT_NOCLIP, 50, 53, 200, 349, 20, 26, 55, 70, 2},
        {"&Save", S | DT_LEFT | DT_TOP, 50, 53, 60, 110, 20, 26, 30, 45, 1},
    };
    CFont font;
    // A negative height asks GDI for the character height, without the internal leading that a
    // positive one includes.
    ASSERT_TRUE(font.CreateFont(-20, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_CHARACTER_PRECIS,
                                ANTIALIASED_QUALITY, DEFAULT_PITCH, "Arial"));
    for (const auto& c : cases) {
        CBitmap surface;
        ASSERT_TRUE(surface.CreateBitmap(400, 120, 1, 32, nullptr));
        CDC dc;
        dc.CreateCompatibleDC(nullptr);
        dc.SelectObject(&surface);
        dc.SelectObject(&font);
        dc.FillSolidRect(0, 0, 400, 120, RGB(255, 255, 255));
        dc.SetBkMode(TRANSPARENT);
        // Right and bottom are exclusive, so the last columns and rows inside are 349 and 99. The
        // centre is (200, 60), which the centred case must surround.
        RECT r{50, 20, 350, 100};
        dc.DrawText(c.text, -1, &r, c.format);
        Box b = inkBox(dc, 400, 120);
        SCOPED_TRACE(std::string(c.text) + " box " + std::to_string(b.left) + "," + std::to_string(b.top) + "-" + std::to_string(b.right) + "," + std::to_string(b.bottom));
        EXPECT_GE(b.left, c.minLeft);
        EXPECT_LE(b.left, c.maxLeft);
        EXPECT_GE(b.right, c.minRight);
        EXPECT_LE(b.right, c.maxRight);
        EXPECT_GE(b.top, c.minTop);
        EXPECT_LE(b.top, c.maxTop);
        EXPECT_GE(b.bottom, c.minBottom);
        EXPECT_LE(b.bottom, c.maxBottom);
        EXPECT_EQ(b.rows, c.rows);
    }
}

}  // namespace
