#pragma once
// Base of the debug overlay windows: a top-most layered pop-up (black is see-through) with a rounded frame,
// a title bar with a close box, title buttons and dragging, a body drawn in full on paint and refreshed by
// the window's timer.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/gfx/gdi.h"
#include "platform/winsys/cwnd.h"

class HUDwnd : public CWnd {
public:
    static constexpr int kTitleBarHeight = 15;
    static constexpr int kBodyTop = 20;
    static constexpr int kRowHeight = 14;
    static constexpr int kCloseBoxRight = 19;
    static constexpr int kMaxTitleButtons = 16;
    static constexpr BYTE kAlpha = 240;
    static constexpr UINT_PTR kRefreshTimer = 1;
    static constexpr UINT kDefaultRefreshMs = 500;
    static constexpr COLORREF kGrey = RGB(128, 128, 128);
    static constexpr COLORREF kDarkGrey = RGB(40, 40, 40);
    static constexpr COLORREF kLightGrey = RGB(200, 200, 200);
    static constexpr COLORREF kWhite = RGB(255, 255, 255);
    // Pure black is the colour key: text that must show black is drawn in these.
    static constexpr COLORREF kNearBlack = RGB(1, 1, 1);
    static constexpr COLORREF kForcedText = 0x010000;
    static constexpr const char* kWindowText = "HUD Debug";

    HUDwnd();
    ~HUDwnd() override;

    CFont mainFont;
    CFont buttonFont;
    CPen framePen;
    CBrush greyBrush;
    CBrush whiteBrush;
    CDC memoryDC;
    std::uint8_t fullRepaint = 0;
    CRect outerRect;
    CRect titleRect;
    std::string title;
    std::int16_t buttonRanges[kMaxTitleButtons][2] = {};
    std::int32_t buttonCount = 0;
    std::int32_t width = 0, height = 0;
    // 1 centred, 0 left.
    std::int32_t titleAlignment = 1;
    std::uint8_t dragging = 0;
    POINT pressClient;
    POINT windowAtPress;
    std::uint8_t open = 0;

    bool IsOpen() const { return open != 0; }
    // Opens the window unless it is open: negative x or y count from the right or bottom edge of the display;
    // on the machine's own PC every monitor opens at (5, 5).
    bool Open(int x, int y, int w, int h, const char* titleText);

    virtual void Close();
    virtual void DrawValues(CDC* dc) {}
    virtual void Sample() {}
    virtual void DrawStatic(CDC* dc) {}
    virtual void OnClick(WPARAM keyFlags, POINT point) {}
    virtual void OnTitleButton(int index) {}

    // Paints the whole window now (frame, title, static part, values).
    void PaintAll();
    // Resizes an open window, keeping its place; the next paint draws it whole.
    void Resize(int w, int h);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    // Opacity of the next opening; the graph opens fully opaque.
    BYTE alpha_ = kAlpha;

    // Title buttons, given left to right with whether each is lit; drawn right to left from 10 pixels left
    // of the right edge, their ranges kept for the press test.
    void DrawTitleButtons(CDC* dc, const std::vector<std::pair<const char*, bool>>& buttons);
    // Text in a band, without clipping surprises: single line, no prefix characters.
    static void Text(CDC* dc, const char* text, int left, int top, int right, int bottom, UINT align);
    // A value cell: the band filled with the background first, so a shorter value leaves nothing behind.
    static void Value(CDC* dc, const char* text, int left, int top, int right, int bottom, UINT align);
    // The window's DC prepared as on a timer tick: main font, white text on grey.
    CDC* BodyDC();

private:
    void onPress(WPARAM keyFlags, POINT point);
    void onMove(POINT point);
};

// Formats into a std::string.
std::string HudFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line on the UI's log source.
void HudLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
