#pragma once
// Device contexts, bitmaps, fonts, pens, brushes and regions with the calls and constants of GDI.
// Surfaces are 32-bit premultiplied B, G, R, A in memory, the layout of a DIB used with AlphaBlend.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using COLORREF = std::uint32_t;
using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using UINT = unsigned int;

constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

struct POINT {
    int x = 0;
    int y = 0;
};
struct SIZE {
    int cx = 0;
    int cy = 0;
};
struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

class CSize : public SIZE {
public:
    CSize() = default;
    CSize(int w, int h) : SIZE{w, h} {}
};

class CRect : public RECT {
public:
    CRect() = default;
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

struct BITMAP {
    int bmType = 0;
    int bmWidth = 0;
    int bmHeight = 0;
    int bmWidthBytes = 0;
    std::uint16_t bmPlanes = 1;
    std::uint16_t bmBitsPixel = 32;
    void* bmBits = nullptr;
};

struct BLENDFUNCTION {
    BYTE BlendOp = 0;
    BYTE BlendFlags = 0;
    BYTE SourceConstantAlpha = 255;
    BYTE AlphaFormat = 0;
};

struct TEXTMETRIC {
    int tmHeight = 0;
    int tmAscent = 0;
    int tmDescent = 0;
    int tmInternalLeading = 0;
    int tmAveCharWidth = 0;
    int tmMaxCharWidth = 0;
    int tmWeight = 0;
};

constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr BYTE AC_SRC_OVER = 0x00;
constexpr BYTE AC_SRC_ALPHA = 0x01;

constexpr int BLACKONWHITE = 1;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_NULL = 5;

constexpr int RGN_AND = 1;
constexpr int RGN_OR = 2;
constexpr int RGN_XOR = 3;
constexpr int RGN_DIFF = 4;
constexpr int RGN_COPY = 5;
constexpr int RGN_ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;

constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr BYTE OUT_TT_PRECIS = 4;
constexpr BYTE CLIP_CHARACTER_PRECIS = 1;
constexpr BYTE CLIP_DEFAULT_PRECIS = 0;
constexpr BYTE NONANTIALIASED_QUALITY = 3;
constexpr BYTE ANTIALIASED_QUALITY = 4;
constexpr BYTE DEFAULT_QUALITY = 0;
constexpr BYTE DEFAULT_PITCH = 0;

constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_EXPANDTABS = 0x0040;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;
constexpr UINT DT_END_ELLIPSIS = 0x8000;

class CDC;

class CGdiObject {
public:
    virtual ~CGdiObject() = default;
};

// A 32-bit top-down image; its pixel memory lives as long as the object or until DeleteObject.
class CBitmap : public CGdiObject {
public:
    CBitmap();
    ~CBitmap() override;
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // Only 32 bits per pixel are made; bits (premultiplied BGRA rows, no padding) may be null.
    bool CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
    bool CreateCompatibleBitmap(CDC* dc, int width, int height);
    bool DeleteObject();
    int GetBitmap(BITMAP* info) const;
    long GetBitmapBits(long count, void* bits) const;
    long SetBitmapBits(long count, const void* bits);

    bool IsValid() const { return surface_ != nullptr; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Row pitch in pixels; rows are never padded.
    int Stride() const { return width_; }
    // Direct pixel access; call MarkDirty after writing through it.
    std::uint32_t* Bits();
    const std::uint32_t* Bits() const;
    void MarkDirty();

    // The cairo image surface behind the bitmap, for the platform layer only.
    void* Surface() const { return surface_; }

private:
    void* surface_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

class CFont : public CGdiObject {
public:
    CFont();
    ~CFont() override;
    // height < 0: the em size in pixels; height > 0: ascent plus descent in pixels.
    bool CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                    BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision, BYTE quality,
                    BYTE pitchAndFamily, const char* faceName);
    bool DeleteObject();
    bool IsValid() const { return impl_ != nullptr; }

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

class CPen : public CGdiObject {
public:
    CPen() = default;
    CPen(int style, int width, COLORREF color) { CreatePen(style, width, color); }
    bool CreatePen(int style, int width, COLORREF color);
    bool valid = false;
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    bool CreateSolidBrush(COLORREF c);
    bool valid = false;
    COLORREF color = 0;
};

// A set of rectangles; the clip of a device context.
class CRgn : public CGdiObject {
public:
    CRgn();
    ~CRgn() override;
    CRgn(const CRgn&) = delete;
    CRgn& operator=(const CRgn&) = delete;
    bool CreateRectRgn(int left, int top, int right, int bottom);
    // this := a (mode) b; RGN_COPY copies a. Returns the region kind or ERROR.
    int CombineRgn(const CRgn* a, const CRgn* b, int mode);
    bool DeleteObject();
    bool PtInRegion(int x, int y) const;
    bool IsValid() const { return region_ != nullptr; }
    void* Region() const { return region_; }

private:
    void* region_ = nullptr;
};

// A drawing context: a memory DC with a bitmap selected, or a window's DC.
class CDC {
public:
    CDC();
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    // A memory DC without a bitmap; drawing does nothing until one is selected.
    bool CreateCompatibleDC(CDC* dc);
    bool DeleteDC();

    CBitmap* SelectObject(CBitmap* bitmap);
    CFont* SelectObject(CFont* font);
    CPen* SelectObject(CPen* pen);
    CBrush* SelectObject(CBrush* brush);
    CBitmap* GetCurrentBitmap() const;
    CFont* GetCurrentFont() const;

    COLORREF SetTextColor(COLORREF color);
    COLORREF GetTextColor() const;
    COLORREF SetBkColor(COLORREF color);
    int SetBkMode(int mode);
    int SetStretchBltMode(int mode);

    bool BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop);
    bool StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop);
    bool AlphaBlend(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, BLENDFUNCTION blend);

    void FillSolidRect(int x, int y, int w, int h, COLORREF color);
    void FillRect(const RECT* rect, CBrush* brush);
    void FrameRect(const RECT* rect, CBrush* brush);
    bool Rectangle(int left, int top, int right, int bottom);
    bool RoundRect(int left, int top, int right, int bottom, int ellipseW, int ellipseH);
    bool Ellipse(int left, int top, int right, int bottom);
    POINT MoveTo(int x, int y);
    bool LineTo(int x, int y);
    bool Polyline(const POINT* points, int count);
    COLORREF GetPixel(int x, int y) const;
    // The raw premultiplied BGRA word of a pixel, 0 outside the surface.
    std::uint32_t GetPixelArgb(int x, int y) const;

    int DrawText(const char* text, int count, RECT* rect, UINT format);
    int DrawText(const wchar_t* text, int count, RECT* rect, UINT format);
    CSize GetTextExtent(const char* text, int count) const;
    CSize GetTextExtent(const wchar_t* text, int count) const;
    bool GetTextMetrics(TEXTMETRIC* metrics) const;

    // Null: no clip. The region is copied.
    int SelectClipRgn(CRgn* region);
    int ExtSelectClipRgn(CRgn* region, int mode);

    // The platform layer points a window's DC at the window's surface; lock guards the surface
    // against the compositor and changed is told after every drawing call.
    void AttachSurface(CBitmap* surface, void (*lockFn)(bool lock), void (*changed)(void* user), void* user);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Text conversion shared by the narrow and wide forms (narrow text is UTF-8).
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// Adds a font file to the process's private font set (the skin's "Fonts" folder); the number of
// faces added, 0 on failure.
constexpr DWORD FR_PRIVATE = 0x10;
int AddFontResourceEx(const char* path, DWORD flags, void* reserved);
