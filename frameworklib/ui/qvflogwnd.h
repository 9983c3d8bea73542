#pragma once
// The log viewer: a child window of the panel showing the tail of the event log, one line per
// entry, with a column of service buttons and touch scrolling. It sits beside the panel on a wide
// screen, can be pulled over it by a swipe, or be placed inside a page.
#include <atomic>
#include <cstdint>

#include "platform/gfx/gdi.h"
#include "platform/winsys/cwnd.h"

class EventLogger;
class QVFlogwnd;

// An owner-drawn service button of the log window; its control id is its index.
class LOGbutton : public CWnd {
public:
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t index = 0;
    char text[84] = {};

    // The window covers (x, y)-(x + w - 1, y + h - 1).
    bool Create(QVFlogwnd* parent, int x, int y, int w, int h, const char* label, int buttonIndex);
    void DrawItem(CDC* dc);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    QVFlogwnd* owner_ = nullptr;
};

class QVFlogwnd : public CWnd {
public:
    static constexpr int kLineHeight = 12;
    static constexpr int kMaxLines = 8192;
    static constexpr int kButtonCount = 8;
    static constexpr int kButtonWidth = 150;
    static constexpr int kButtonHeight = 35;
    static constexpr UINT_PTR kRepaintTimer = 1;
    static constexpr UINT kRepaintPeriodMs = 100;
    static constexpr std::int64_t kRedrawThrottleMs = 100;
    // Where a swipe or the corner tap pushes the pulled-over log back to.
    static constexpr int kPushedBackX = 800;
    static constexpr int kMarkerLength = 163;
    static constexpr COLORREF kPageBackground = RGB(240, 240, 240);
    static constexpr COLORREF kPageText = RGB(0, 0, 0);
    static constexpr COLORREF kBackground = RGB(0, 0, 0);
    static constexpr COLORREF kText = RGB(192, 192, 192);

    // Creates the child window beside the panel (x = the panel's logical width, logWidth wide) and
    // registers with the logger (the process's one when null).
    QVFlogwnd(CWnd* parent, int logWidth, EventLogger* logger = nullptr);
    ~QVFlogwnd() override;

    std::atomic<std::int32_t> visibleLines{0};
    std::atomic<std::int32_t> firstLine{0};
    std::int32_t paintedCount = 0;
    std::atomic<bool> shown{false};
    std::atomic<bool> paused{false};
    bool insidePage = false;
    LOGbutton buttons[kButtonCount];
    std::int32_t dragStartLine = 0;
    CFont font;
    POINT dragStart;

    void Paint();
    // The logger's notify callback; runs on the thread that logged.
    static void OnNewEntry(void* user);
    // Press action of a service button.
    void Press(int index);

    // Placements the panel asks for: beside the panel, inside a page rectangle, pulled over the panel.
    void Dock();
    void PlaceInPage(int x, int y, int w, int h);
    void ShowOverPanel();

    // The process-wide width of the source-name column.
    static int NameColumnWidth();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    int clientWidth() const;
    int clientHeight() const;
    std::int32_t lineCount() const;
    COLORREF backgroundColour() const { return insidePage ? kPageBackground : kBackground; }
    void eraseBackground();
    void newEntry();
    void onButtonDown(POINT point);
    void onMouseMove(WPARAM flags, POINT point);
    void onButtonUp(POINT point);
    void onDoubleClick();

    EventLogger* logger_;
    CWnd* parent_;
    int logWidth_;
    // Performance-counter time of the last invalidation; -1 before the first entry.
    std::atomic<std::int64_t> lastRedraw_{-1};
};
