#pragma once
// Off-screen drawing surface of a touch-UI window with the primitives the widget renderer, the
// pages and the popups draw with. Every bitmap is 32 bits per pixel; an alpha argument below 0
// means 255 (or an opaque copy where stated), otherwise its low 8 bits are used.
#include "platform/gfx/gdi.h"

class QVFdc : public CDC {
public:
    QVFdc();
    ~QVFdc() override;

    // alpha < 0: opaque copy of the whole bitmap; else per-pixel alpha with that constant alpha.
    void DrawBitmap(int x, int y, CBitmap* bitmap, int alpha);
    void DrawBitmapScaled(int x, int y, int w, int h, CBitmap* bitmap, int alpha, bool skip);
    // At the bitmap's own size a plain draw; otherwise nine-slice with 10-pixel corners.
    void DrawFramed(int x, int y, int w, int h, CBitmap* bitmap, int alpha);
    // Nine-sliced skin elements at full opacity: the two-state, five-state and frame tables of the skin.
    void DrawSkinElement(int x, int y, int w, int h, int element, int state);
    void DrawSkinElement5(int x, int y, int w, int h, int element, int state);
    // The frame on the rectangle grown by 3 pixels on every side.
    void DrawFrameGrown(int x, int y, int w, int h, int element, int state);
    // The panel font of the flags' font bits; nothing when that font is missing.
    void SelectFontByFlags(std::uint32_t flags);
    // A translucent fill: colour with constant alpha, no per-pixel alpha.
    void FillRectAlpha(int x, int y, int w, int h, int red, int green, int blue, int alpha);
    // Soft black shadow of a rectangle; offsetSign >= 0 moves it by radius to the lower right.
    void DrawRectShadow(int x, int y, int w, int h, int radius, int offsetSign, int alpha);
    void DrawBitmapShadow(int x, int y, CBitmap* bitmap, int radius, int offsetSign, int mode);
    // w or h 0 removes the clip; else the rectangle combined with the clip by mode (RGN_DIFF excludes it).
    void SetClipRect(int x, int y, int w, int h, int mode);

    using CDC::DrawText;
    int DrawText(const char* text, int x, int y, int w, int h, UINT format);
    int DrawText(const wchar_t* text, int x, int y, int w, int h, UINT format);
    CSize TextExtentA(const char* text, int count);
    CSize TextExtentW(const wchar_t* text, int count);

    CDC scratch;
    CRgn clip;

private:
    void blendShadow(int x, int y, CBitmap* shadow, int radius, int offsetSign);
};

// New bitmap of the source size plus 6 * radius both ways holding a blurred black shadow of the
// source's shape: alpha from the source's alpha (mode 0) or brightness (mode 1) times opacity.
CBitmap* MakeShadowBitmap(CBitmap* bitmap, int radius, int opacity, int mode);
