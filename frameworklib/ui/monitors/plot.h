#pragma once
// The plot of the live graph and the PID monitor: percentages drawn on a grid bitmap copied into a work
// bitmap before every redraw, the work bitmap then copied into the window.
#include "platform/gfx/gdi.h"

namespace hudplot {

constexpr COLORREF kBackground = RGB(100, 100, 100);
constexpr COLORREF kGridLine = RGB(128, 128, 128);
constexpr COLORREF kGridText = RGB(192, 192, 192);
constexpr COLORREF kWorkText = RGB(220, 220, 220);
constexpr COLORREF kHiddenTrace = RGB(55, 55, 55);
constexpr COLORREF kDottedPen = RGB(122, 122, 122);
constexpr int kLabelRowTop = 20;
constexpr int kTraceSquare = 10;

// The y of a percentage: +100 % at the top edge and -100 % at the bottom at zoom 100 ("x1"); zoom 50, 25
// and 12 magnify two, four and eight times.
int PercentY(double percent, int plotHeight, int zoom);

class Plot {
public:
    Plot() = default;
    Plot(const Plot&) = delete;
    Plot& operator=(const Plot&) = delete;

    bool Create(int w, int h);
    void Destroy();
    bool Valid() const { return grid_.IsValid() && work_.IsValid(); }
    int Width() const { return width_; }
    int Height() const { return height_; }

    // The grid for a zoom, its percentages labelled in the font.
    void BuildGrid(int zoom, CFont* font);
    // The work bitmap reset to the grid; the DC to draw the curves into.
    CDC* Begin();
    void CopyTo(CDC* dc, int x, int y);

private:
    int width_ = 0, height_ = 0;
    CBitmap grid_, work_;
    CDC gridDC_, workDC_;
};

}  // namespace hudplot
