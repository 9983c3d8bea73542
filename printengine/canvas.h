#pragma once
// A raster drawn by the machine itself for its test prints: 2 or 4 bits per pixel, the layout of the print
// data, so that a row is copied out as one data line of a colour channel. x runs along the carriage, y along
// the media; drawing coordinates are scaled from a base of 600 units per inch.
#include <cstdint>

namespace printengine {
constexpr std::int32_t kCanvasBaseDpi = 600;
// DrawText flags: alignment in bits 0-1, quarter turns in bits 28-29, bold in bit 30.
constexpr std::int32_t kTextAlignMask = 0x3, kTextLeft = 0, kTextCentre = 1, kTextRight = 2;
constexpr std::int32_t kTextTurnMask = 0x30000000, kTextTurn90 = 0x10000000, kTextTurn180 = 0x20000000,
                       kTextTurn270 = 0x30000000;
constexpr std::int32_t kTextBold = 0x40000000;
// The extra empty columns to the right of an imported bitmap.
constexpr std::int32_t kBitmapMarginColumns = 10;
}  // namespace printengine

class Canvas {
public:
    // Text resolutions from the heads (X, Y), scales 600; no raster yet.
    Canvas();
    virtual ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Replaces any raster by a zero-filled one; bits 2 gives 4 pixels per byte, anything else 2.
    void Create(std::int32_t width, std::int32_t height, std::int32_t bits);
    void Free();
    void Clear();
    // Copies the whole bytes of a row (a trailing partial byte is left out); a row off the raster copies nothing.
    void CopyRow(std::int32_t row, std::uint8_t* destination) const;
    // The value is not masked: above the pixel's bits it spills into its left neighbours in the same byte.
    void SetPixel(std::int32_t x, std::int32_t y, std::int32_t value, std::int32_t xres, std::int32_t yres,
                  std::int32_t xoff, std::int32_t yoff);
    // Both ends included; each pixel step takes the next pattern character, "_" a gap.
    void DrawLine(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t value,
                  const char* pattern);
    void FillRect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t value,
                  const char* xpattern, const char* ypattern);
    void DrawTile(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t tileWidth,
                  std::int32_t tileHeight, std::int32_t value, const std::uint8_t* tile);
    // One line of "Arial" in a box of w x h 1/600 inch, placed at the pixel offset (xoff, yoff).
    void DrawText(std::int32_t xoff, std::int32_t yoff, std::int32_t w, std::int32_t h, std::int32_t value,
                  const char* text, std::int32_t flags);
    void SetTextResolution(std::int32_t xres, std::int32_t yres);
    void SetScale(std::int32_t xres, std::int32_t yres);
    // A 2-bit raster from the skin image of that name: 1, or 0 with the canvas unchanged.
    std::int32_t LoadBitmap(const char* name);

    const std::uint8_t* Pixels() const { return pixels_; }
    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    std::int32_t Stride() const { return stride_; }
    std::int32_t PixelsPerByte() const { return pixelsPerByte_; }
    // The value of one pixel, 0 off the raster.
    std::int32_t GetPixel(std::int32_t x, std::int32_t y) const;

private:
    void Set(std::int32_t x, std::int32_t y, std::int32_t value) {
        SetPixel(x, y, value, xScale_, yScale_, 0, 0);
    }

    std::uint8_t* pixels_ = nullptr;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t stride_ = 0;
    std::int32_t pixelsPerByte_ = 4;
    std::int32_t textXResolution_;
    std::int32_t textYResolution_;
    std::int32_t xScale_ = printengine::kCanvasBaseDpi;
    std::int32_t yScale_ = printengine::kCanvasBaseDpi;
};
