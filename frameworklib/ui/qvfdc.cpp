/*
 * Draws bitmaps, nine-sliced skin parts, translucent fills and soft shadows onto the device
 * context it derives from. Each bitmap draw selects its source into the shared scratch context,
 * blends from there and puts the previous bitmap back, so scratch is free for the next call. Skin
 * elements are looked up in a table and go through the nine-slice routine. Shadows are built as
 * black bitmaps carrying only alpha, blurred and then blended.
 */
#include "frameworklib/ui/qvfdc.h"

#include <vector>

#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/skin.h"

namespace {

constexpr int kFrameCorner = 10;

// Any negative value means fully opaque, and larger ones wrap to their low byte: -1 gives 255, 300
// gives 44.
BYTE constantAlpha(int alpha) { return alpha < 0 ? 255 : static_cast<BYTE>(alpha & 0xFF); }

// AC_SRC_ALPHA makes AlphaBlend apply the source's own alpha as well as this constant, and it
// expects colours already premultiplied by that alpha.
BLENDFUNCTION perPixel(int alpha) { return {AC_SRC_OVER, 0, constantAlpha(alpha), AC_SRC_ALPHA}; }

// Blurs the alpha bytes of a shadow bitmap in place.
void blurAlpha(CBitmap& shadow, int radius) {
    std::uint32_t* bits = shadow.Bits();
    std::size_t n = static_cast<std::size_t>(shadow.Width()) * shadow.Height();
    std::vector<std::uint32_t> first(bits, bits + n), result(bits, bits + n);
    // Alpha is the highest byte of each little-endian pixel, so both pointers start at byte 3; the
    // colour bytes are masked away afterwards.
    BoxBlur3(reinterpret_cast<std::uint8_t*>(first.data()) + 3, reinterpret_cast<std::uint8_t*>(result.data()) + 3, 0,
             0, shadow.Width(), shadow.Height(), radius, shadow.Stride());
    // Black with that alpha is already premultiplied.
    for (std::size_t i = 0; i < n; ++i) bits[i] = result[i] & 0xFF000000u;
    shadow.MarkDirty();
}

}  // namespace

QVFdc::QVFdc() { scratch.CreateCompatibleDC(nullptr); }

QVFdc::~QVFdc() {
    scratch.DeleteDC();
    clip.DeleteObject();
}

void QVFdc::DrawBitmap(int x, int y, CBitmap* bitmap, int alpha) {
    if (!bitmap || !bitmap->IsValid()) return;
    CBitmap* old = scratch.SelectObject(bitmap);
    if (alpha < 0)
        BitBlt(x, y, bitmap->Width(), bitmap->Height(), &scratch, 0, 0, SRCCOPY);
    else
        AlphaBlend(x, y, bitmap->Width(), bitmap->Height(), &scratch, 0, 0, bitmap->Width(), bitmap->Height(),
                   perPixel(alpha));
    // Putting the old bitmap back matters: GDI lets a bitmap be selected into one context only and
    // will not delete it while it is selected.
    scratch.SelectObject(old);
}

void QVFdc::DrawBitmapScaled(int x, int y, int w, int h, CBitmap* bitmap, int alpha, bool skip) {
    if (!bitmap || !bitmap->IsValid() || skip) return;
    CBitmap* old = scratch.SelectObject(bitmap);
    AlphaBlend(x, y, w, h, &scratch, 0, 0, bitmap->Width(), bitmap->Height(), perPixel(alpha));
    scratch.SelectObject(old);
}

void QVFdc::DrawFramed(int x, int y, int w, int h, CBitmap* bitmap, int alpha) {
    if (!bitmap || !bitmap->IsValid()) return;
    int bw = bitmap->Width(), bh = bitmap->Height();
    if (w == 0) w = bw;
    if (h == 0) h = bh;
    if (w == bw && h == bh) {
        DrawBitmap(x, y, bitmap, alpha);
        return;
    }
    // Corners keep their size and only the middles stretch. A 40-pixel-wide bitmap drawn 100 wide
    // at x 0 stretches source columns 10-29 over 10-89 and puts 30-39 at 90.
    const int c = kFrameCorner;
    BLENDFUNCTION blend = perPixel(alpha);
    CBitmap* old = scratch.SelectObject(bitmap);
    // Columns and rows of the nine parts in the target and in the source: corner, middle, corner.
    const int dx[3] = {x, x + c, x + w - c}, dw[3] = {c, w - 2 * c, c};
    const int dy[3] = {y, y + c, y + h - c}, dh[3] = {c, h - 2 * c, c};
    const int sx[3] = {0, c, bw - c}, sw[3] = {c, bw - 2 * c, c};
    const int sy[3] = {0, c, bh - c}, sh[3] = {c, bh - 2 * c, c};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            AlphaBlend(dx[col], dy[row], dw[col], dh[row], &scratch, sx[col], sy[row], sw[col], sh[row], blend);
    scratch.SelectObject(old);
}

namespace {
template <std::size_t N>
CBitmap* tableEntry(CBitmap* const (&table)[N], int index) {
    return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : nullptr;
}
}  // namespace

// The table holds the states of one element side by side: element 3 in state 1 is entry 7.
void QVFdc::DrawSkinElement(int x, int y, int w, int h, int element, int state) {
    DrawFramed(x, y, w, h, tableEntry(Skin().elements2, element * 2 + state), 255);
}

void QVFdc::DrawSkinElement5(int x, int y, int w, int h, int element, int state) {
    DrawFramed(x, y, w, h, tableEntry(Skin().elements5, element * 5 + state), 255);
}

void QVFdc::DrawFrameGrown(int x, int y, int w, int h, int element, int state) {
    DrawFramed(x - 3, y - 3, w + 6, h + 6, tableEntry(Skin().frames, element * 2 + state), 255);
}

// Bits 3 to 5 of the flags are the font number, so 0x28 picks font 5; the mask keeps the index
// within 0 to 7.
void QVFdc::SelectFontByFlags(std::uint32_t flags) {
    if (CFont* font = Skin().fonts[(flags >> 3) & 7]) SelectObject(font);
}

// Stretches a small one-colour tile over the rectangle. The blend's alpha format is 0, so the
// tile's alpha byte is ignored and only the constant alpha counts.
void QVFdc::FillRectAlpha(int x, int y, int w, int h, int red, int green, int blue, int alpha) {
    CBitmap fill;
    std::vector<std::uint32_t> pixels(16 * 16, 0xFF000000u | (static_cast<std::uint32_t>(red & 0xFF) << 16) |
                                                    (static_cast<std::uint32_t>(green & 0xFF) << 8) | (blue & 0xFF));
    if (!fill.CreateBitmap(16, 16, 1, 32, pixels.data())) return;
    CBitmap* old = scratch.SelectObject(&fill);
    AlphaBlend(x, y, w, h, &scratch, 0, 0, 16, 16, {AC_SRC_OVER, 0, constantAlpha(alpha), 0});
    scratch.SelectObject(old);
}

// The bitmap has a margin of 3 * radius around the shape, subtracted here to line the shape up.
// With x 100, radius 5 and offsetSign 1 the bitmap starts at 90 and the shape at 105.
void QVFdc::blendShadow(int x, int y, CBitmap* shadow, int radius, int offsetSign) {
    int shift = offsetSign < 0 ? 0 : radius;
    CBitmap* old = scratch.SelectObject(shadow);
    AlphaBlend(x + shift - 3 * radius, y + shift - 3 * radius, shadow->Width(), shadow->Height(), &scratch, 0, 0,
               shadow->Width(), shadow->Height(), perPixel(255));
    scratch.SelectObject(old);
}

void QVFdc::DrawRectShadow(int x, int y, int w, int h, int radius, int offsetSign, int alpha) {
    if (w <= 0 || h <= 0 || radius < 0) return;
    CBitmap shadow;
    if (!shadow.CreateBitmap(w + 6 * radius, h + 6 * radius, 1, 32, nullptr)) return;
    std::uint32_t* bits = shadow.Bits();
    std::uint32_t a = static_cast<std::uint32_t>(constantAlpha(alpha)) << 24;
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col)
            bits[static_cast<std::size_t>(row + 3 * radius) * shadow.Stride() + col + 3 * radius] = a;
    shadow.MarkDirty();
    blurAlpha(shadow, radius);
    blendShadow(x, y, &shadow, radius, offsetSign);
}

// The caller owns the result and must delete it; null means no valid source, a negative radius or
// a failed creation. With opacity 192, a source alpha of 128 gives 96 in mode 0, and a pixel of
// 255, 128, 0 gives 96 in mode 1.
CBitmap* MakeShadowBitmap(CBitmap* bitmap, int radius, int opacity, int mode) {
    if (!bitmap || !bitmap->IsValid() || radius < 0) return nullptr;
    auto* shadow = new CBitmap;
    if (!shadow->CreateBitmap(bitmap->Width() + 6 * radius, bitmap->Height() + 6 * radius, 1, 32, nullptr)) {
        delete shadow;
        return nullptr;
    }
    const std::uint32_t* src = bitmap->Bits();
    std::uint32_t* dst = shadow->Bits();
    for (int row = 0; row < bitmap->Height(); ++row) {
        for (int col = 0; col < bitmap->Width(); ++col) {
            std::uint32_t p = src[static_cast<std::size_t>(row) * bitmap->Stride() + col];
            std::uint32_t a = mode == 1 ? opacity * (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 765
                                        : opacity * (p >> 24) / 255;
            dst[static_cast<std::size_t>(row + 3 * radius) * shadow->Stride() + col + 3 * radius] = (a & 0xFF) << 24;
        }
    }
    shadow->MarkDirty();
    blurAlpha(*shadow, radius);
    return shadow;
}

void QVFdc::DrawBitmapShadow(int x, int y, CBitmap* bitmap, int radius, int offsetSign, int mode) {
    CBitmap* shadow = MakeShadowBitmap(bitmap, radius, 192, mode);
    if (!shadow) return;
    blendShadow(x, y, shadow, radius, offsetSign);
    delete shadow;
}

void QVFdc::SetClipRect(int x, int y, int w, int h, int mode) {
    if (w == 0 || h == 0) {
        SelectClipRgn(nullptr);
        return;
    }
    // With a combining mode such as RGN_DIFF, successive calls add up until one with w or h 0
    // clears the clip.
    clip.CreateRectRgn(x, y, x + w, y + h);
    ExtSelectClipRgn(&clip, mode);
}

int QVFdc::DrawText(const char* text, int x, int y, int w, int h, UINT format) {
    RECT r{x, y, x + w, y + h};
    return CDC::DrawText(text, -1, &r, format);
}

int QVFdc::DrawText(const wchar_t* text, int x, int y, int w, int h, UINT format) {
    RECT r{x, y, x + w, y + h};
    return CDC::DrawText(text, -1, &r, format);
}

CSize QVFdc::TextExtentA(const char* text, int count) { return text ? GetTextExtent(text, count) : CSize(0, 0); }

CSize QVFdc::TextExtentW(const wchar_t* text, int count) { return text ? GetTextExtent(text, count) : CSize(0, 0); }
