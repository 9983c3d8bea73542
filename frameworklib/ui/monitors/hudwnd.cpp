/*
 * Runs an overlay window from creation to destruction and turns its messages into drawing and
 * title bar actions. Open creates the window with its fonts and brushes and starts the timer;
 * WM_PAINT then redraws everything through PaintAll, while a tick redraws the values alone.
 * Derived windows fill the body and react to presses through the virtual functions called from
 * here. The open flag guards this: painting, ticks, moves and resizing do nothing while it is 0.
 * Presses on the title are matched against the ranges DrawTitleButtons stored, so a button reacts
 * only once it has been drawn.
 */
#include "frameworklib/ui/monitors/hudwnd.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"

namespace {

constexpr int kCornerSize = 15;
constexpr int kMainFontHeight = 14;
constexpr int kButtonFontHeight = 10;
constexpr int kEmbeddedPosition = 5;
constexpr int kButtonsRightMargin = 10;
constexpr int kButtonPadding = 8;
constexpr int kButtonGap = 2;

// In GDI a positive height asks for the height of the character cell, not of the letters alone.
bool makeFont(CFont& font, int height) {
    return font.CreateFont(height, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS,
                           ANTIALIASED_QUALITY, DEFAULT_PITCH, "Arial");
}

}  // namespace

// Longer results are cut to 511 characters, since vsnprintf keeps the last byte for the
// terminator.
std::string HudFormat(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void HudLog(const char* format, ...) {
    // Registered on the first call and kept, so later lines share one source number.
    static const int source = EventLogger::Instance().RegisterSource("UI");
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in it is not read as a format
    // again.
    EventLogger::Instance().Printf(source, "%s", text);
}

HUDwnd::HUDwnd() = default;

// The derived part is already gone here, so only this class's own clean-up can run; it returns at
// once if the window was closed before.
HUDwnd::~HUDwnd() { HUDwnd::Close(); }

bool HUDwnd::Open(int x, int y, int w, int h, const char* titleText) {
    if (open) return true;
    if (QVFapp::EmbeddedEditionSet()) {
        x = kEmbeddedPosition;
        y = kEmbeddedPosition;
    } else {
        // With x = -10 and w = 190 on a display 1920 wide, x becomes 1720 and the window ends 10
        // pixels short of the right edge.
        if (x < 0) x += GetSystemMetrics(SM_CXSCREEN) - w;
        if (y < 0) y += GetSystemMetrics(SM_CYSCREEN) - h;
    }
    width = w;
    height = h;
    title = titleText ? titleText : "";
    buttonCount = 0;
    dragging = 0;
    // Read before CreateEx, because a new visible window can take the focus away.
    HWND previousFocus = GetFocus();
    if (!CreateEx(WS_EX_TOPMOST | WS_EX_LAYERED, kWindowText, WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                  x, y, w, h, nullptr))
        return false;
    SetLayeredWindowAttributes(m_hWnd, RGB(0, 0, 0), alpha_, LWA_COLORKEY | LWA_ALPHA);
    makeFont(mainFont, kMainFontHeight);
    makeFont(buttonFont, kButtonFontHeight);
    framePen.CreatePen(PS_SOLID, 1, kLightGrey);
    greyBrush.CreateSolidBrush(kGrey);
    whiteBrush.CreateSolidBrush(kWhite);
    outerRect = CRect(0, 0, w, h);
    titleRect = CRect(0, 0, w, kTitleBarHeight);
    // Set only after the fonts, brushes and rectangles exist: a paint arriving earlier finds 0 and
    // draws nothing.
    open = 1;
    SetTimer(kRefreshTimer, kDefaultRefreshMs);
    // Keys stay with the panel: the monitor only shows.
    QVFpanel* panel = QVFpanel::Instance();
    if (panel && panel->m_hWnd) SetFocus(panel->m_hWnd);
    else if (previousFocus) SetFocus(previousFocus);
    memoryDC.CreateCompatibleDC(GetDC());
    return true;
}

// May be called repeatedly. The fonts and the memory DC go with the window, as the next Open makes
// them anew.
void HUDwnd::Close() {
    if (!open) return;
    DestroyWindow();
    open = 0;
    dragging = 0;
    memoryDC.DeleteDC();
    mainFont.DeleteObject();
    buttonFont.DeleteObject();
}

// The caller gives the DC back with ReleaseDC and must expect null. The opaque grey background
// lets new text cover what stood beneath it.
CDC* HUDwnd::BodyDC() {
    CDC* dc = GetDC();
    if (!dc) return nullptr;
    dc->SelectObject(&mainFont);
    dc->SetTextColor(kWhite);
    dc->SetBkColor(kGrey);
    dc->SetBkMode(OPAQUE);
    return dc;
}

// Draws from back to front, each layer over the one before: body, title bar, title text, then the
// derived window's parts.
void HUDwnd::PaintAll() {
    if (!open) return;
    CDC* dc = GetDC();
    if (!dc) return;
    CPen greyPen(PS_SOLID, 1, kGrey), darkPen(PS_SOLID, 1, kDarkGrey);
    CBrush darkBrush(kDarkGrey), white(kWhite);
    dc->SelectObject(&greyPen);
    dc->SelectObject(&greyBrush);
    dc->RoundRect(outerRect.left, outerRect.top, outerRect.right, outerRect.bottom, kCornerSize, kCornerSize);
    dc->SelectObject(&darkPen);
    dc->SelectObject(&darkBrush);
    dc->RoundRect(titleRect.left, titleRect.top, titleRect.right, titleRect.bottom, kCornerSize, kCornerSize);
    // Squares off the lower part of the title bar, from y = 8 to 15, so that only its top corners
    // stay round.
    dc->FillSolidRect(0, 8, width, kTitleBarHeight - 8, kDarkGrey);
    dc->SelectObject(&white);
    // The white dot is the close box; onPress accepts a wider area around it, up to x = 19.
    dc->Ellipse(5, 2, 16, 13);
    dc->SelectObject(&mainFont);
    dc->SetTextColor(kWhite);
    dc->SetBkMode(TRANSPARENT);
    Text(dc, title.c_str(), 20, 1, width - 20, 20, titleAlignment ? DT_CENTER : DT_LEFT);
    // Brings back the opaque text mode and grey background that the title drawing had changed.
    dc = BodyDC();
    // Stays 1 while the values are drawn here and is 0 on a tick, so a DrawValues override can
    // tell the two apart.
    fullRepaint = 1;
    DrawStatic(dc);
    DrawValues(dc);
    ReleaseDC(dc);
}

void HUDwnd::Resize(int w, int h) {
    if (!open) return;
    width = w;
    height = h;
    // The rectangles change before the window does, so a paint caused by the new size already uses
    // them.
    outerRect = CRect(0, 0, w, h);
    titleRect = CRect(0, 0, w, kTitleBarHeight);
    SetWindowPos(nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
}

LRESULT HUDwnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // These macros keep the sign, so a pointer left of or above the window gives negative
    // coordinates.
    POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
        case WM_PAINT:
            // Drawing goes through GetDC, not BeginPaint, so the area must be validated by hand or
            // Windows would keep sending WM_PAINT.
            ValidateRect(m_hWnd, nullptr);
            PaintAll();
            return 0;
        case WM_TIMER:
            if (open) {
                if (CDC* dc = BodyDC()) {
                    fullRepaint = 0;
                    DrawValues(dc);
                    ReleaseDC(dc);
                }
            }
            return 0;
        case WM_LBUTTONDOWN: onPress(wParam, point); return 0;
        case WM_MOUSEMOVE: onMove(point); return 0;
        case WM_LBUTTONUP: dragging = 0; return 0;
        // Goes through the virtual Close so that the state is reset too; the default handling
        // would only destroy the window.
        case WM_CLOSE: Close(); return 0;
        default: return CWnd::WindowProc(message, wParam, lParam);
    }
}

// The title area reaches down to y = 19, below the painted bar. The close box is tested first,
// then the buttons; a press on anything else there starts a drag.
void HUDwnd::onPress(WPARAM keyFlags, POINT point) {
    if (point.y < kBodyTop) {
        if (point.x <= kCloseBoxRight) {
            Close();
            return;
        }
        for (int i = 0; i < buttonCount; ++i) {
            if (point.x >= buttonRanges[i][0] && point.x <= buttonRanges[i][1]) {
                OnTitleButton(i);
                return;
            }
        }
        RECT r;
        GetWindowRect(m_hWnd, &r);
        windowAtPress = {r.left, r.top};
        pressClient = point;
        dragging = 1;
        return;
    }
    OnClick(keyFlags, point);
}

void HUDwnd::onMove(POINT point) {
    if (!dragging || !open) return;
    RECT r;
    GetWindowRect(m_hWnd, &r);
    // The pointer in screen terms, then the window placed so the pressed point stays under it.
    int screenX = r.left + point.x, screenY = r.top + point.y;
    // With the window at left 100, pressed at client x = 30 and the pointer now at 35, the new
    // left is 135 - 30 = 105.
    SetWindowPos(nullptr, screenX - pressClient.x, screenY - pressClient.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void HUDwnd::DrawTitleButtons(CDC* dc, const std::vector<std::pair<const char*, bool>>& buttons) {
    // Buttons beyond the sixteenth are dropped, because buttonRanges has no room for them.
    int count = static_cast<int>(std::min<std::size_t>(buttons.size(), kMaxTitleButtons));
    buttonCount = count;
    dc->SelectObject(&buttonFont);
    dc->SetBkMode(TRANSPARENT);
    CBrush lit(kLightGrey);
    int right = width - kButtonsRightMargin;
    for (int i = count - 1; i >= 0; --i) {
        const char* text = buttons[static_cast<std::size_t>(i)].first;
        bool on = buttons[static_cast<std::size_t>(i)].second;
        // For a width of 190 the last button ends at 180; a text 20 wide puts its left at 152, and
        // the next button to the left ends at 150.
        int left = right - (dc->GetTextExtent(text, -1).cx + kButtonPadding);
        RECT box{left, 2, right, 14};
        dc->FillSolidRect(left, 2, right - left, 12, kDarkGrey);
        if (on) dc->FillRect(&box, &lit);
        else dc->FrameRect(&box, &whiteBrush);
        dc->SetTextColor(on ? kNearBlack : kWhite);
        Text(dc, text, left, 3, right, 14, DT_CENTER);
        buttonRanges[i][0] = static_cast<std::int16_t>(left);
        buttonRanges[i][1] = static_cast<std::int16_t>(right);
        right = left - kButtonGap;
    }
    // Puts back the state BodyDC prepared, since the caller goes on drawing with the same DC.
    dc->SelectObject(&mainFont);
    dc->SetTextColor(kWhite);
    dc->SetBkColor(kGrey);
    dc->SetBkMode(OPAQUE);
}

// DT_VCENTER works only together with DT_SINGLELINE. Font, colour and background mode are whatever
// the caller has set.
void HUDwnd::Text(CDC* dc, const char* text, int left, int top, int right, int bottom, UINT align) {
    RECT r{left, top, right, bottom};
    dc->DrawText(text, -1, &r, align | DT_SINGLELINE | DT_NOPREFIX | DT_VCENTER);
}

void HUDwnd::Value(CDC* dc, const char* text, int left, int top, int right, int bottom, UINT align) {
    dc->FillSolidRect(left, top, right - left, bottom - top, kGrey);
    Text(dc, text, left, top, right, bottom, align);
}
