#pragma once
// The MFC edit control: a child window holding one line of text typed into it while it has the focus.
#include <string>

#include "platform/winsys/cwnd.h"

constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_NUMBER = 0x2000;

class CEdit : public CWnd {
public:
    static constexpr std::size_t kDefaultLimit = 30000;

    // A child of parent over rect (client coordinates of the parent) with the edit styles ES_*; the id is kept.
    bool Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    UINT GetDlgCtrlID() const { return id_; }

    void SetFont(CFont* font) { font_ = font; }
    // What the parent answers for WM_CTLCOLOREDIT in MFC: the text and background colours.
    void SetColors(COLORREF text, COLORREF background);
    void SetWindowText(const char* text);
    std::string GetWindowText() const { return text_; }
    void SetLimitText(std::size_t limit) { limit_ = limit; }

    // Typed characters (ES_NUMBER takes digits only) and Backspace edit the text; other messages go to CWnd.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void Paint();

private:
    DWORD style_ = 0;
    UINT id_ = 0;
    CFont* font_ = nullptr;
    COLORREF textColor_ = RGB(0, 0, 0);
    COLORREF backColor_ = RGB(255, 255, 255);
    std::string text_;
    std::size_t limit_ = kDefaultLimit;
};
