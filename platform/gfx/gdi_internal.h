#pragma once
// Shared by the sources of the drawing layer only: cairo stays out of every other header.
#include <cairo.h>

#include "platform/gfx/gdi.h"

struct CFont::Impl {
    cairo_font_face_t* face = nullptr;
    cairo_scaled_font_t* scaled = nullptr;
    int ascent = 0;
    int descent = 0;
    int weight = FW_NORMAL;
    bool underline = false;
    ~Impl();
};

namespace gfx_detail {

inline cairo_surface_t* surfaceOf(const CBitmap* bitmap) {
    return bitmap ? static_cast<cairo_surface_t*>(bitmap->Surface()) : nullptr;
}

// A font of the private font set; never null (falls back to the sans face).
// antialias false: two-valued glyphs (NONANTIALIASED_QUALITY), for masks that must be inked or not.
std::shared_ptr<CFont::Impl> makeFont(int height, int weight, bool italic, bool underline, const char* face,
                                     bool antialias = true);
// The font a DC draws with when none is selected.
const std::shared_ptr<CFont::Impl>& defaultFont();

}  // namespace gfx_detail
