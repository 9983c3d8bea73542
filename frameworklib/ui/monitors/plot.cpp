/*
 * Keeps a ready-drawn grid apart from the bitmap the curves go into, so old curves vanish without
 * being erased. Create comes first, BuildGrid after it and at each zoom change, then Begin, the
 * drawing and CopyTo for every redraw.
 */
#include "frameworklib/ui/monitors/plot.h"

#include <cmath>
#include <cstdio>

namespace hudplot {

// For height 200 and zoom 50 the span is 400, so 25 % lies 50 pixels above the middle, at y = 50.
// Large values give a y outside the plot.
int PercentY(double percent, int plotHeight, int zoom) {
    if (zoom <= 0) zoom = 100;
    const double span = static_cast<double>(plotHeight) * 100.0 / zoom;
    return plotHeight / 2 - static_cast<int>(std::lround(percent * span / 200.0));
}

bool Plot::Create(int w, int h) {
    Destroy();
    if (w <= 0 || h <= 0) return false;
    width_ = w;
    height_ = h;
    // If either bitmap fails, both are dropped, so Valid never sees half a plot.
    if (!grid_.CreateBitmap(w, h, 1, 32, nullptr) || !work_.CreateBitmap(w, h, 1, 32, nullptr)) {
        Destroy();
        return false;
    }
    gridDC_.CreateCompatibleDC(nullptr);
    gridDC_.SelectObject(&grid_);
    workDC_.CreateCompatibleDC(nullptr);
    workDC_.SelectObject(&work_);
    return true;
}

void Plot::Destroy() {
    gridDC_.SelectObject(static_cast<CBitmap*>(nullptr));
    workDC_.SelectObject(static_cast<CBitmap*>(nullptr));
    // The DCs go before the bitmaps, as GDI does not delete a bitmap still selected into a DC.
    gridDC_.DeleteDC();
    workDC_.DeleteDC();
    grid_.DeleteObject();
    work_.DeleteObject();
    width_ = height_ = 0;
}

void Plot::BuildGrid(int zoom, CFont* font) {
    if (!Valid()) return;
    gridDC_.FillSolidRect(0, 0, width_, height_, kBackground);
    CPen line(PS_SOLID, 1, kGridLine);
    gridDC_.SelectObject(&line);
    if (font) gridDC_.SelectObject(font);
    gridDC_.SetTextColor(kGridText);
    gridDC_.SetBkMode(TRANSPARENT);
    for (int p = -100; p <= 100; p += 10) {
        int y = PercentY(p, height_, zoom);
        // At zoom 100 the -100 line falls on y = height, just outside, and is skipped.
        if (y < 0 || y >= height_) continue;
        gridDC_.MoveTo(20, y);
        gridDC_.LineTo(width_, y);
        char text[8];
        std::snprintf(text, sizeof text, "%d", p);
        RECT r{0, y - 6, 15, y + 6};
        gridDC_.DrawText(text, -1, &r, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
    }
    workDC_.SetTextColor(kWorkText);
}

CDC* Plot::Begin() {
    if (!Valid()) return nullptr;
    workDC_.BitBlt(0, 0, width_, height_, &gridDC_, 0, 0, SRCCOPY);
    return &workDC_;
}

void Plot::CopyTo(CDC* dc, int x, int y) {
    if (Valid() && dc) dc->BitBlt(x, y, width_, height_, &workDC_, 0, 0, SRCCOPY);
}

}  // namespace hudplot
