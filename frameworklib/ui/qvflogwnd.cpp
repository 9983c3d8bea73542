#include "frameworklib/ui/qvflogwnd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfwnd.h"

namespace {

constexpr DWORD BS_OWNERDRAW = 0x0000000B;
constexpr int kCornerSize = 64;
constexpr int kRightMargin = 64;
constexpr int kTimeColumn = 70;
constexpr int kNameColumnStart = 40;
constexpr int kNamePadding = 10;
constexpr int kEdgeBarLines = 20;
constexpr int kSwipeBackDistance = 200;
// A drag can scroll past the newest entry, but leaves up to this many lines in view.
constexpr int kDragFloorLines = 10;
constexpr int kLastButtonLevel = 4;
constexpr COLORREF kButtonFace = RGB(128, 128, 128);
constexpr std::uint32_t kTimeFlags = DT_TIME | DT_MILLISECONDS;
// Paint asks for the names of sources 0 to 62 when it measures the column.
constexpr int kSourceNames = 63;

// Service buttons after "Close log": entry i gets index i + 1; an empty text makes no button.
constexpr const char* kButtonTexts[] = {"QVFauto Monitor", "QVFphase Monitor", "VZB204 Monitor", "", "Insert marker"};

// Shared by all log windows and kept when one is destroyed; Paint only widens it.
std::atomic<int> nameColumnWidth{kNameColumnStart};
std::atomic<bool> jumpToNewest{false};

// Milliseconds from the performance counter, which does not jump when the clock is set. 25,000,000
// ticks at 10 MHz give 2500. newEntry uses only differences of these values.
std::int64_t counterMillis() {
    std::int64_t count = 0, frequency = 1;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return frequency > 0 ? count * 1000 / frequency : 0;
}

}  // namespace

// ---- LOGbutton ----

bool LOGbutton::Create(QVFlogwnd* parent, int x, int y, int w, int h, const char* label, int buttonIndex) {
    // A null label becomes an empty text, and a long one is cut to the buffer.
    std::snprintf(text, sizeof text, "%s", label ? label : "");
    width = w;
    height = h;
    index = buttonIndex;
    owner_ = parent;
    return CreateEx(0, text, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | BS_OWNERDRAW, x, y, w - 1, h - 1, parent);
}

void LOGbutton::DrawItem(CDC* dc) {
    if (!dc) return;
    dc->FillSolidRect(0, 0, width, height, kButtonFace);
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(RGB(0, 0, 0));
    if (owner_) dc->SelectObject(&owner_->font);
    RECT r{0, 8, width, height - 8};
    dc->DrawText(text, -1, &r, DT_CENTER);
}

LRESULT LOGbutton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            // GetDC does not mark the window as painted the way BeginPaint does; without this call
            // Windows would go on sending WM_PAINT.
            ValidateRect(m_hWnd, nullptr);
            DrawItem(GetDC());
            return 0;
        // Reports the background as erased, since DrawItem fills the whole face and a separate
        // erase would flicker.
        case WM_ERASEBKGND: return 1;
        case WM_LBUTTONDOWN:
            // The button acts when it is pressed, not when it is released.
            if (owner_) owner_->Press(index);
            return 0;
        default: return CWnd::WindowProc(message, wParam, lParam);
    }
}

// ---- QVFlogwnd ----

QVFlogwnd::QVFlogwnd(CWnd* parent, int logWidth, EventLogger* logger)
    : logger_(logger ? logger : &EventLogger::Instance()), parent_(parent), logWidth_(logWidth) {
    QVFwndHost& host = QVFwnd::Host();
    const int panelWidth = host.LogicalWidth(), panelHeight = host.LogicalHeight();
    RECT parentRect;
    // Without a parent, or when its rectangle cannot be read, the left edge counts as 0.
    int windowX = parent && GetWindowRect(parent->GetSafeHwnd(), &parentRect) ? parentRect.left : 0;
    // Shown only if the screen reaches beyond the panel: a 1024 pixel panel at the left of a 1920
    // pixel screen leaves room, one of 1920 does not.
    shown = GetSystemMetrics(SM_CXSCREEN) - windowX > panelWidth;
    insidePage = false;
    visibleLines = panelHeight / kLineHeight;
    paintedCount = 0;
    CreateEx(0, "Log", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, panelWidth, 0, logWidth, panelHeight, parent);
    font.CreateFont(kLineHeight, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_CHARACTER_PRECIS,
                    DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
    const int column = logWidth - kButtonWidth - 5;
    buttons[0].Create(this, column, panelHeight - 40, kButtonWidth, kButtonHeight, "Close log", 0);
    // The empty text leaves buttons[4] without a window, so later loops check the handle. "Insert
    // marker" gets index 5 and y = 165.
    for (int i = 0; i < static_cast<int>(std::size(kButtonTexts)); ++i)
        if (kButtonTexts[i][0] != '\0')
            buttons[i + 1].Create(this, column, 5 + 40 * i, kButtonWidth, kButtonHeight, kButtonTexts[i], i + 1);
    // Registered last, because the callback uses visibleLines and the window handle.
    logger_->SetNotify(&QVFlogwnd::OnNewEntry, this);
    SetTimer(kRepaintTimer, kRepaintPeriodMs);
}

QVFlogwnd::~QVFlogwnd() {
    // Unhooked before anything is destroyed, so that a later entry does not call back with this
    // pointer.
    logger_->SetNotify(nullptr, nullptr);
    for (auto& b : buttons)
        if (b.GetSafeHwnd()) b.DestroyWindow();
    if (m_hWnd) DestroyWindow();
}

int QVFlogwnd::NameColumnWidth() { return nameColumnWidth.load(); }

int QVFlogwnd::clientWidth() const {
    RECT r;
    GetClientRect(&r);
    return r.right;
}

int QVFlogwnd::clientHeight() const {
    RECT r;
    GetClientRect(&r);
    return r.bottom;
}

// The logger's count goes on rising after the ring is full, while the lines that can be shown stop
// at kMaxLines.
std::int32_t QVFlogwnd::lineCount() const { return std::min(logger_->HeadCount(), kMaxLines); }

void QVFlogwnd::Paint() {
    // Read once, so that the whole paint works with the same positions even if entries arrive
    // meanwhile.
    const std::int32_t head = logger_->HeadCount();
    const std::int32_t lines = std::min(head, kMaxLines);
    paintedCount = lines;
    CDC* dc = GetDC();
    if (!dc) return;
    const int width = clientWidth();
    const COLORREF background = backgroundColour();
    dc->SelectObject(&font);
    dc->SetBkMode(TRANSPARENT);
    dc->SetBkColor(background);
    dc->SetTextColor(insidePage ? kPageText : kText);

    // The names only grow: a source registered since the last paint may need a wider column.
    auto& changes = logger_->RegistrationCounter();
    if (changes.load() > 0) {
        // Lowered by one and not set to zero: a source registered during the measuring keeps the
        // counter above zero, and the next paint measures again.
        --changes;
        int widest = nameColumnWidth.load();
        for (int source = 0; source < kSourceNames; ++source) {
            const char* name = logger_->SourceName(source);
            if (name && name[0]) widest = std::max(widest, dc->GetTextExtent(name, -1).cx + kNamePadding);
        }
        nameColumnWidth = widest;
    }
    const int nameWidth = nameColumnWidth.load();

    const std::int32_t first = firstLine.load();
    const std::int32_t visible = visibleLines.load();
    for (int i = 0; i < visible; ++i) {
        const int y = kLineHeight * i;
        // Rows without an entry are filled too, which wipes text left from an earlier paint.
        dc->FillSolidRect(0, y, width - kRightMargin, kLineHeight, background);
        const std::int32_t position = first + i;
        if (position < 0 || position >= lines) continue;
        // While the ring is not full, head equals lines and position 0 is entry 0. Five entries
        // past kMaxLines, position 0 is entry 5, the oldest one left.
        const LogEntry& entry = logger_->Entry(head - lines + position);
        char time[kDateTimeBufferSize];
        FormatDateTime(time, kTimeFlags, static_cast<std::uint32_t>(entry.time), entry.milliseconds);
        char textCopy[sizeof entry.text];
        // DrawText is called with length -1 and reads up to a terminator, so the copy is given one
        // in its last byte whatever the entry holds.
        std::memcpy(textCopy, entry.text, sizeof textCopy);
        textCopy[sizeof textCopy - 1] = '\0';
        RECT timeRect{0, y, kTimeColumn, y + kLineHeight};
        dc->DrawText(time, -1, &timeRect, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
        const char* source = logger_->SourceName(entry.source);
        RECT nameRect{kTimeColumn, y, kTimeColumn + nameWidth, y + kLineHeight};
        dc->DrawText(source ? source : "", -1, &nameRect, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
        RECT textRect{kTimeColumn + nameWidth, y, width, y + kLineHeight};
        dc->DrawText(textCopy, -1, &textRect, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    }

    // Orange edge bars warn that the view is near the oldest or the newest entry.
    auto barColour = [](int d) {
        // Full orange (255, 128, 0) at distance 0, (128, 64, 0) at 10 lines and nearly black at
        // 19.
        return RGB(255 - 255 * d / kEdgeBarLines, 128 - 128 * d / kEdgeBarLines, 0);
    };
    if (first < kEdgeBarLines) dc->FillSolidRect(0, 0, width - kRightMargin, 2, barColour(std::max(first, 0)));
    // Counts the lines below the view. It is negative when the view reaches past the newest entry,
    // and then no bar is drawn.
    const std::int32_t below = lines - first - visible;
    if (below >= 0 && below < kEdgeBarLines)
        dc->FillSolidRect(0, clientHeight() - 2, width - kRightMargin, 2, barColour(below));
    ReleaseDC(dc);
}

void QVFlogwnd::OnNewEntry(void* user) {
    if (user) static_cast<QVFlogwnd*>(user)->newEntry();
}

// Only moves the view and invalidates the window; the drawing is left to WM_PAINT and the timer.
void QVFlogwnd::newEntry() {
    const std::int32_t head = logger_->HeadCount();
    const std::int32_t lines = std::min(head, kMaxLines);
    const std::int32_t visible = visibleLines.load();
    bool follow = !paused;
    if (paused) {
        // The ring dropped its oldest entry: the same entries stay in view.
        if (head > kMaxLines) --firstLine;
        // The paused entries have left the ring and cannot be held in view any longer, so the view
        // goes to the newest ones.
        if (firstLine.load() < 0) {
            firstLine = 0;
            follow = true;
        }
    }
    // With 30 lines and 20 visible, firstLine becomes 10. A view that already reaches the end, or
    // past it, stays where it is.
    if (follow && firstLine.load() + visible < lines) firstLine = lines - visible;

    const std::int64_t now = counterMillis();
    std::int64_t last = lastRedraw_.load();
    // A negative time means that no redraw has been timed yet; this entry only starts the clock.
    if (last < 0) {
        lastRedraw_.compare_exchange_strong(last, now);
        return;
    }
    // If several calls see the same old time, the exchange lets one of them through, so one
    // repaint is requested per period.
    if (now - last >= kRedrawThrottleMs && lastRedraw_.compare_exchange_strong(last, now))
        InvalidateRect(m_hWnd, nullptr, false);
}

void QVFlogwnd::Press(int index) {
    switch (index) {
        case 0: Dock(); break;
        // The monitors open and close as with the panel's keys F1 to F3.
        case 1:
        case 2:
        case 3:
            // Posted, not sent, so this click is finished before the parent handles the key. Index
            // 1 gives F1 and index 3 gives F3.
            if (parent_) parent_->PostMessage(WM_KEYDOWN, VK_F1 + static_cast<WPARAM>(index - 1), 1);
            break;
        case 4: dump_errors(nullptr); break;
        // The marker is an ordinary entry of source 0 and appears in the window like the others.
        case 5: logger_->Printf(0, "%s", std::string(kMarkerLength, '-').c_str()); break;
        default: break;
    }
}

// Puts the window back beside the panel at its original width and ends a pause, so the next entry
// brings the view to the end again.
void QVFlogwnd::Dock() {
    QVFwndHost& host = QVFwnd::Host();
    SetWindowPos(nullptr, host.LogicalWidth(), 0, logWidth_, host.LogicalHeight(), SWP_NOZORDER);
    shown = host.LogicalWidth() < GetSystemMetrics(SM_CXSCREEN);
    insidePage = false;
    paused = false;
    visibleLines = host.LogicalHeight() / kLineHeight;
    Invalidate();
}

void QVFlogwnd::PlaceInPage(int x, int y, int w, int h) {
    shown = true;
    // Inside a page the text takes the page's colour and the corner touch in onButtonUp is
    // switched off.
    insidePage = true;
    SetWindowPos(nullptr, x, y, w, h, SWP_NOZORDER);
    visibleLines = h / kLineHeight;
    Invalidate();
}

void QVFlogwnd::ShowOverPanel() {
    shown = true;
    // SWP_NOSIZE makes Windows ignore the zero width and height; only the position changes.
    SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

void QVFlogwnd::eraseBackground() {
    CDC* dc = GetDC();
    if (!dc) return;
    dc->FillSolidRect(0, 0, clientWidth(), clientHeight(), backgroundColour());
    ReleaseDC(dc);
}

void QVFlogwnd::onButtonDown(POINT point) {
    dragStart = point;
    dragStartLine = firstLine.load();
}

void QVFlogwnd::onMouseMove(WPARAM flags, POINT point) {
    // An x of 0 stands for "no drag"; onButtonUp resets the point to it.
    if (dragStart.x == 0) return;
    const std::int32_t lines = lineCount();
    // Reckoned from the start of the drag and not from the last move, so rounding does not add up.
    // Dragging up by two line heights moves the view two lines towards the newest.
    std::int32_t line = (dragStart.y - point.y) / kLineHeight + dragStartLine;
    // With 30 lines the first line can be at most 20. With fewer than 10 the upper bound is
    // negative, and the outer max keeps the view at 0.
    line = std::max(std::min(line, lines - kDragFloorLines), 0);
    if (line != firstLine.load()) {
        firstLine = line;
        paused = true;
        Paint();
    }
    // Pulling the window more than 200 pixels to the right pushes it back; with shown cleared,
    // WM_PAINT then draws nothing.
    if ((flags & MK_LBUTTON) && point.x - dragStart.x > kSwipeBackDistance) {
        shown = false;
        SetWindowPos(nullptr, kPushedBackX, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
    }
}

void QVFlogwnd::onButtonUp(POINT point) {
    dragStart = POINT{};
    // A release in the 64 pixel square at the top right also pushes the window back, unless it
    // sits in a page.
    if (point.x > clientWidth() - kCornerSize && point.y < kCornerSize && !insidePage) {
        shown = GetSystemMetrics(SM_CXSCREEN) > QVFwnd::Host().LogicalWidth();
        SetWindowPos(nullptr, kPushedBackX, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
        // The service buttons need access level 4. The loop starts at 1, so "Close log" keeps its
        // state.
        const bool service = QVFwnd::Host().AccessLevel() >= kLastButtonLevel;
        for (int i = 1; i < kButtonCount; ++i)
            if (buttons[i].GetSafeHwnd()) buttons[i].ShowWindow(service ? SW_SHOW : SW_HIDE);
    }
    // Following resumes as soon as the newest line is in view when the button is released.
    if (firstLine.load() + visibleLines.load() >= lineCount()) paused = false;
}

void QVFlogwnd::onDoubleClick() {
    const std::int32_t lines = lineCount();
    const std::int32_t visible = visibleLines.load();
    // exchange returns the former flag, so double clicks alternate: the first goes to the oldest
    // line, the next to the newest.
    if (!jumpToNewest.exchange(!jumpToNewest.load())) {
        firstLine = 0;
    } else if (firstLine.load() < lines - visible) {
        // Five empty rows are left below the newest entry: with 30 lines and 20 visible, firstLine
        // becomes 15.
        firstLine = lines - visible + 5;
    }
    Paint();
}

LRESULT QVFlogwnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
        case WM_PAINT:
            // Validated even when the window is not shown, or WM_PAINT would come again without
            // end.
            ValidateRect(m_hWnd, nullptr);
            if (shown) {
                eraseBackground();
                Paint();
            }
            return 0;
        case WM_ERASEBKGND: eraseBackground(); return 1;
        case WM_TIMER:
            // Picks up entries whose repaint newEntry held back; a paused view is left alone.
            if (wParam == kRepaintTimer && !paused && lineCount() != paintedCount) Paint();
            return 0;
        case WM_LBUTTONDOWN: onButtonDown(point); return 0;
        case WM_MOUSEMOVE: onMouseMove(wParam, point); return 0;
        case WM_LBUTTONUP: onButtonUp(point); return 0;
        case WM_LBUTTONDBLCLK: onDoubleClick(); return 0;
        default: return CWnd::WindowProc(message, wParam, lParam);
    }
}
