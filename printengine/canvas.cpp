/*
 * Draws lines, rectangles, tiles, text and imported images into a packed raster whose rows can be
 * copied out as print data. Create or LoadBitmap must make a raster first; without one, drawing
 * changes nothing. Shapes and images go through Set, which applies the canvas scales, while
 * DrawText renders with GDI in 600 per inch units and applies the text resolutions instead. Both
 * paths end in SetPixel, which clips to the raster and packs the value into its byte.
 */
#include "printengine/canvas.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "frameworklib/ui/skin_image.h"
#include "platform/gfx/gdi.h"
#include "printengine/head_init.h"
#include "printengine/head_log.h"

namespace {

// A text work bitmap beyond this many pixels is refused: a label is a few centimetres of one head band.
constexpr std::int64_t kMaxTextPixels = std::int64_t{64} << 20;
// The luminances that print (at level 3); every other colour stays empty.
constexpr int kPrintedLuminances[] = {0, 19, 62, 124};
constexpr std::int32_t kBitmapLevel = 3;
constexpr COLORREF kWhite = RGB(255, 255, 255);

// A pattern text; an empty or missing one draws solid, as "." does.
struct Pattern {
    // Other characters than "_", a space included, draw. The fallback keeps the size above zero
    // for the modulo in Set. The view does not copy the text, so the caller's string must outlive
    // the Pattern.
    explicit Pattern(const char* text) : text_(text && *text ? text : ".") {}
    bool Set(std::size_t k) const { return text_[k % text_.size()] != '_'; }
    std::string_view text_;
};
}  // namespace

Canvas::Canvas() : textXResolution_(HeadDpiX.load()), textYResolution_(HeadDpiY.load()) {}

Canvas::~Canvas() { Free(); }

void Canvas::Create(std::int32_t width, std::int32_t height, std::int32_t bits) {
    Free();
    pixelsPerByte_ = bits == 2 ? 4 : 2;
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    // Rounds up so that a partly used last byte has room: 10 pixels at 4 per byte take (10 + 3) /
    // 4 = 3 bytes.
    stride_ = (width_ + pixelsPerByte_ - 1) / pixelsPerByte_;
    const std::size_t size = static_cast<std::size_t>(height_) * static_cast<std::size_t>(stride_);
    // An empty canvas still gets one byte, so a null pointer means no raster. When memory runs out
    // the size fields keep their new values, so test pixels_, not the width.
    pixels_ = new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]();
    if (!pixels_) PLOG("Canvas %dx%d: no memory for the raster", width, height);
}

void Canvas::Free() {
    delete[] pixels_;
    pixels_ = nullptr;
}

void Canvas::Clear() {
    if (pixels_) std::memset(pixels_, 0, static_cast<std::size_t>(height_) * static_cast<std::size_t>(stride_));
}

void Canvas::CopyRow(std::int32_t row, std::uint8_t* destination) const {
    if (!pixels_ || !destination || row < 0 || row >= height_) return;
    std::memcpy(destination, pixels_ + static_cast<std::size_t>(row) * stride_,
                static_cast<std::size_t>(width_ / pixelsPerByte_));
}

void Canvas::SetPixel(std::int32_t x, std::int32_t y, std::int32_t value, std::int32_t xres, std::int32_t yres,
                      std::int32_t xoff, std::int32_t yoff) {
    if (!pixels_) return;
    // The offset is added after scaling, so it counts raster pixels: x 10 at 300 dpi with offset 2
    // lands in column 10 * 300 / 600 + 2 = 7. The 64-bit product keeps large coordinates from
    // overflowing before the clip.
    const std::int64_t px = std::int64_t{x} * xres / printengine::kCanvasBaseDpi + xoff;
    const std::int64_t py = std::int64_t{y} * yres / printengine::kCanvasBaseDpi + yoff;
    if (px < 0 || px >= width_ || py < 0 || py >= height_) return;
    std::uint8_t& byte = pixels_[py * stride_ + px / pixelsPerByte_];
    if (pixelsPerByte_ == 4) {
        // The leftmost pixel takes the top two bits: column 5 is the second pixel of byte 1, so s
        // is 4 and value 3 sets 0x30.
        const int s = 6 - 2 * static_cast<int>(px % 4);
        byte = static_cast<std::uint8_t>((byte & ~(3 << s)) | (value << s));
    } else if (px % 2 == 0) {
        byte = static_cast<std::uint8_t>((byte & 0x0F) | (value * 16));
    } else {
        byte = static_cast<std::uint8_t>((byte & 0xF0) | value);
    }
}

std::int32_t Canvas::GetPixel(std::int32_t x, std::int32_t y) const {
    if (!pixels_ || x < 0 || x >= width_ || y < 0 || y >= height_) return 0;
    const std::uint8_t byte = pixels_[static_cast<std::size_t>(y) * stride_ + x / pixelsPerByte_];
    if (pixelsPerByte_ == 4) return (byte >> (6 - 2 * (x % 4))) & 3;
    return x % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

void Canvas::DrawLine(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t value,
                      const char* pattern) {
    const Pattern p(pattern);
    const std::int64_t ax = std::llabs(std::int64_t{x1} - x0) + 1, ay = std::llabs(std::int64_t{y1} - y0) + 1;
    // Each axis adds its length per round and steps when the sum passes n, so the longer one moves
    // in every round but the first. From (0,0) to (4,1), ax is 5, ay 2 and n 5: y steps in the
    // third round, when ey reaches 6, and the line ends on (4,1).
    const std::int64_t n = std::max(ax, ay);
    const int sx = (x1 > x0) - (x1 < x0), sy = (y1 > y0) - (y1 < y0);
    std::int32_t x = x0, y = y0;
    std::size_t k = 0;
    if (p.Set(k++)) Set(x, y, value);
    std::int64_t ex = 0, ey = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        ex += ax;
        ey += ay;
        bool moved = false;
        if (ex > n) {
            ex -= n;
            x += sx;
            moved = moved || sx != 0;
        }
        if (ey > n) {
            ey -= n;
            y += sy;
            moved = moved || sy != 0;
        }
        if (moved && p.Set(k++)) Set(x, y, value);
    }
}

void Canvas::FillRect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t value,
                      const char* xpattern, const char* ypattern) {
    // Both patterns start at the rectangle's corner and count drawing units before scaling; a
    // pixel needs a set character in each.
    const Pattern across(xpattern), down(ypattern);
    for (std::int32_t i = 0; i < h; ++i) {
        if (!down.Set(i)) continue;
        for (std::int32_t j = 0; j < w; ++j)
            if (across.Set(j)) Set(x + j, y + i, value);
    }
}

void Canvas::DrawTile(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t tileWidth,
                      std::int32_t tileHeight, std::int32_t value, const std::uint8_t* tile) {
    // The tile holds tileWidth * tileHeight bytes, row by row, and repeats from the rectangle's
    // corner: with width 3, j = 4 reads column 1. Zero cells leave the raster as it was.
    if (!tile || tileWidth <= 0 || tileHeight <= 0) return;
    for (std::int32_t i = 0; i < h; ++i)
        for (std::int32_t j = 0; j < w; ++j)
            if (tile[tileWidth * (i % tileHeight) + (j % tileWidth)] != 0) Set(x + j, y + i, value);
}

void Canvas::DrawText(std::int32_t xoff, std::int32_t yoff, std::int32_t w, std::int32_t h, std::int32_t value,
                      const char* text, std::int32_t flags) {
    using namespace printengine;
    if (!text || !*text || w <= 0 || h <= 0) return;
    const std::int32_t W = (w + 3) / 4 * 4;
    if (std::int64_t{W} * h > kMaxTextPixels) {
        PLOG("Canvas text box %dx%d too large", w, h);
        return;
    }
    // Black on white with two-valued glyphs: every pixel that is not white is inked.
    CBitmap work;
    CDC dc;
    CFont font;
    if (!work.CreateBitmap(W, h, 1, 32, nullptr) || !dc.CreateCompatibleDC(nullptr) ||
        !font.CreateFont(h, 0, 0, 0, (flags & kTextBold) ? FW_BOLD : FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET,
                         OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, "Arial")) {
        PLOG("Canvas text \"%.40s\" cannot be rendered", text);
        return;
    }
    dc.SelectObject(&work);
    dc.SelectObject(&font);
    // White must be laid down first: the transparent background mode paints just the glyphs, and
    // whatever is not white gets inked below.
    dc.FillSolidRect(0, 0, W, h, kWhite);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    const std::int32_t align = flags & kTextAlignMask;
    const UINT format = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX |
                        (align == kTextCentre ? DT_CENTER : align == kTextRight ? DT_RIGHT : DT_LEFT);
    RECT box{0, 0, W, h};
    dc.DrawText(text, -1, &box, format);

    const std::uint32_t* bits = work.Bits();
    const std::int32_t turn = flags & kTextTurnMask;
    for (std::int32_t q = 0; q < h; ++q)
        for (std::int32_t p = 0; p < W; ++p) {
            if ((bits[static_cast<std::size_t>(q) * W + p] & 0x00FFFFFF) == 0x00FFFFFF) continue;
            std::int32_t cx = p, cy = q;
            // Turns clockwise: at 90 degrees the work pixel (0,0), top left, goes to (h - 1, 0),
            // top right. The turn is compared as a whole because the 270 value contains the bits
            // of the other two.
            if (turn == kTextTurn90) cx = h - 1 - q, cy = p;
            else if (turn == kTextTurn180) cx = W - 1 - p, cy = h - 1 - q;
            else if (turn == kTextTurn270) cx = q, cy = W - 1 - p;
            SetPixel(cx, cy, value, textXResolution_, textYResolution_, xoff, yoff);
        }
}

void Canvas::SetTextResolution(std::int32_t xres, std::int32_t yres) {
    textXResolution_ = xres;
    textYResolution_ = yres;
}

void Canvas::SetScale(std::int32_t xres, std::int32_t yres) {
    xScale_ = xres;
    yScale_ = yres;
}

std::int32_t Canvas::LoadBitmap(const char* name) {
    if (!name || !*name) return 0;
    std::unique_ptr<CBitmap> image(LoadSkinBitmap(name, false, true));
    // Tested before Create frees the old raster, so an image that fails to load leaves it in
    // place.
    if (!image || !image->IsValid()) return 0;
    const std::int32_t iw = image->Width(), ih = image->Height();
    Create(iw + printengine::kBitmapMarginColumns, ih, 2);
    if (!pixels_) return 0;
    const std::uint32_t* bits = image->Bits();
    for (std::int32_t y = 0; y < ih; ++y)
        for (std::int32_t x = 0; x < iw; ++x) {
            // Stride() counts pixels here, and blue is the lowest byte, the reverse of a COLORREF.
            const std::uint32_t v = bits[static_cast<std::size_t>(y) * image->Stride() + x];
            const double blue = v & 0xFF, green = (v >> 8) & 0xFF, red = (v >> 16) & 0xFF;
            // The weighted sum is rounded, then matched exactly: grey 62 gives 62 and prints, pure
            // red gives 54 and stays empty.
            const int luminance = static_cast<int>(0.2126 * red + 0.7152 * green + 0.0722 * blue + 0.5);
            for (int printed : kPrintedLuminances)
                if (luminance == printed) Set(x, y, kBitmapLevel);
        }
    return 1;
}
