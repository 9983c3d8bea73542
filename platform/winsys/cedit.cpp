/*
 * Keeps the text, colours and limit in the object and redraws the whole control from them. Typed
 * characters arrive through WindowProc, change the text and invalidate the window; the WM_PAINT
 * that follows calls Paint. SetWindowText and SetColors take the same way to the screen.
 */
#include "platform/winsys/cedit.h"

bool CEdit::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    style_ = style;
    id_ = id;
    // CreateEx takes a size, not corners: left 10 and right 110 give a width of 100.
    return CreateEx(0, "", style | WS_CHILD, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                    parent);
}

void CEdit::SetColors(COLORREF text, COLORREF background) {
    textColor_ = text;
    backColor_ = background;
    Invalidate();
}

void CEdit::SetWindowText(const char* text) {
    text_ = text ? text : "";
    if (text_.size() > limit_) text_.resize(limit_);
    Invalidate();
}

LRESULT CEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            ValidateRect(m_hWnd, nullptr);
            Paint();
            return 0;
        case WM_CHAR: {
            auto c = static_cast<unsigned char>(wParam);
            if (c == VK_BACK) {
                if (!text_.empty()) text_.pop_back();
            } else if (c >= 0x20 && c != 0x7F) {
                // A refused character leaves the text as it was, so no repaint is asked for.
                if ((style_ & ES_NUMBER) && (c < '0' || c > '9')) return 0;
                if (text_.size() < limit_) text_.push_back(static_cast<char>(c));
            }
            Invalidate();
            return 0;
        }
        default: return CWnd::WindowProc(message, wParam, lParam);
    }
}

void CEdit::Paint() {
    CDC* dc = GetDC();
    if (!dc) return;
    RECT r;
    GetClientRect(&r);
    dc->FillSolidRect(0, 0, r.right, r.bottom, backColor_);
    if (font_) dc->SelectObject(font_);
    dc->SetTextColor(textColor_);
    dc->SetBkMode(TRANSPARENT);
    // ES_RIGHT wins when both alignment bits are set.
    UINT align = (style_ & ES_RIGHT) ? DT_RIGHT : (style_ & ES_CENTER) ? DT_CENTER : DT_LEFT;
    // One pixel stays free at each side: a client width of 100 puts the text between 1 and 99.
    RECT text{1, 0, r.right - 1, r.bottom};
    dc->DrawText(text_.c_str(), static_cast<int>(text_.size()), &text, align | DT_VCENTER | DT_SINGLELINE);
    ReleaseDC(dc);
}
