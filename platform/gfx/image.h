#pragma once
// Image files in and out of 32-bit bitmaps: PNG (libpng), JPEG (TurboJPEG) and TIFF (libtiff).
#include <string>

#include "platform/gfx/gdi.h"

namespace gfx {

// Decodes a PNG, JPEG or TIFF file (chosen by its first bytes) into a new bitmap; false with the
// bitmap untouched when the file is missing or not a readable image.
bool LoadImageFile(const std::string& path, CBitmap& bitmap);
// Paints the whole source into (x, y, w, h) of target with the best filter, source over.
bool DrawImageScaled(const CBitmap& source, CBitmap& target, double x, double y, double w, double h);
// Writes the bitmap as an RGBA PNG (alpha un-premultiplied); false when it cannot be written.
bool SavePng(const CBitmap& bitmap, const std::string& path);
// The same from raw premultiplied BGRA rows.
bool SavePng(const std::uint32_t* pixels, int width, int height, int stride, const std::string& path);

}  // namespace gfx
