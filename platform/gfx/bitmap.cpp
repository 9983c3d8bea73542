// Bitmaps, pens, brushes and regions.
#include <algorithm>
#include <cstring>

#include "platform/gfx/gdi_internal.h"

CBitmap::CBitmap() = default;

CBitmap::~CBitmap() { DeleteObject(); }

// The old surface goes first, so a failed call leaves the bitmap empty rather than unchanged.
bool CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    DeleteObject();
    if (width <= 0 || height <= 0 || planes != 1 || bitsPerPixel != 32) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    surface_ = s;
    width_ = width;
    height_ = height;
    // cairo pads rows only for formats narrower than 32 bits, so the stride is width * 4.
    if (bits) {
        // The caller's buffer must hold width * height * 4 bytes in tightly packed rows.
        std::memcpy(Bits(), bits, static_cast<std::size_t>(width) * height * 4);
        MarkDirty();
    }
    return true;
}

bool CBitmap::CreateCompatibleBitmap(CDC*, int width, int height) { return CreateBitmap(width, height, 1, 32, nullptr); }

// Pointers obtained from Bits() die with the surface. Returns false when there was nothing to
// free.
bool CBitmap::DeleteObject() {
    if (!surface_) return false;
    cairo_surface_destroy(static_cast<cairo_surface_t*>(surface_));
    surface_ = nullptr;
    width_ = height_ = 0;
    return true;
}

int CBitmap::GetBitmap(BITMAP* info) const {
    if (!surface_ || !info) return 0;
    info->bmType = 0;
    info->bmWidth = width_;
    info->bmHeight = height_;
    info->bmWidthBytes = width_ * 4;
    info->bmPlanes = 1;
    info->bmBitsPixel = 32;
    info->bmBits = const_cast<std::uint32_t*>(Bits());
    return sizeof(BITMAP);
}

long CBitmap::GetBitmapBits(long count, void* bits) const {
    if (!surface_ || count <= 0) return 0;
    // A 4 x 4 bitmap holds 64 bytes, so a request for 100 copies 64 and returns 64.
    long n = std::min<long>(count, static_cast<long>(width_) * height_ * 4);
    std::memcpy(bits, Bits(), static_cast<std::size_t>(n));
    return n;
}

long CBitmap::SetBitmapBits(long count, const void* bits) {
    if (!surface_ || count <= 0) return 0;
    long n = std::min<long>(count, static_cast<long>(width_) * height_ * 4);
    std::memcpy(Bits(), bits, static_cast<std::size_t>(n));
    MarkDirty();
    return n;
}

// The flush makes cairo finish pending drawing before the memory is read or written. After writing
// through the pointer, call MarkDirty so that cairo drops anything it cached.
std::uint32_t* CBitmap::Bits() {
    if (!surface_) return nullptr;
    auto* s = static_cast<cairo_surface_t*>(surface_);
    cairo_surface_flush(s);
    return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
}

const std::uint32_t* CBitmap::Bits() const { return const_cast<CBitmap*>(this)->Bits(); }

void CBitmap::MarkDirty() {
    if (surface_) cairo_surface_mark_dirty(static_cast<cairo_surface_t*>(surface_));
}

bool CPen::CreatePen(int s, int w, COLORREF c) {
    style = s;
    // A width of 0 or less becomes one pixel.
    width = w < 1 ? 1 : w;
    color = c;
    valid = true;
    return true;
}

bool CBrush::CreateSolidBrush(COLORREF c) {
    color = c;
    valid = true;
    return true;
}

CRgn::CRgn() = default;

CRgn::~CRgn() { DeleteObject(); }

bool CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
    DeleteObject();
    // Reversed edges aren't swapped: left 10 and right 4 give width 0, an empty but valid region.
    cairo_rectangle_int_t r{left, top, std::max(0, right - left), std::max(0, bottom - top)};
    region_ = cairo_region_create_rectangle(&r);
    return true;
}

// The result is built in a copy and replaces region_ last, so a or b may be this region itself,
// and an error leaves the old region in place.
int CRgn::CombineRgn(const CRgn* a, const CRgn* b, int mode) {
    if (!a || !a->region_) return RGN_ERROR;
    cairo_region_t* result = cairo_region_copy(static_cast<cairo_region_t*>(a->region_));
    // RGN_COPY needs just a; b may be null.
    if (mode != RGN_COPY) {
        if (!b || !b->region_) {
            cairo_region_destroy(result);
            return RGN_ERROR;
        }
        auto* other = static_cast<cairo_region_t*>(b->region_);
        switch (mode) {
            case RGN_AND: cairo_region_intersect(result, other); break;
            case RGN_OR: cairo_region_union(result, other); break;
            case RGN_XOR: cairo_region_xor(result, other); break;
            // Operand order matters here: what remains is a without b.
            case RGN_DIFF: cairo_region_subtract(result, other); break;
            default: cairo_region_destroy(result); return RGN_ERROR;
        }
    }
    DeleteObject();
    region_ = result;
    int n = cairo_region_num_rectangles(result);
    // Callers can tell an empty result from a single rectangle and from a more complex shape
    // without looking at the region.
    return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

bool CRgn::DeleteObject() {
    if (!region_) return false;
    cairo_region_destroy(static_cast<cairo_region_t*>(region_));
    region_ = nullptr;
    return true;
}

// The right and bottom edges are exclusive: a region from 0 to 10 contains x = 9 but not x = 10.
// Without a region the answer is false.
bool CRgn::PtInRegion(int x, int y) const {
    return region_ && cairo_region_contains_point(static_cast<cairo_region_t*>(region_), x, y);
}
