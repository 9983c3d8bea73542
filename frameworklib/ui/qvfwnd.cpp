/*
 * Runs a touch window on two off-screen buffers: `background` holds the backdrop, widgets are
 * drawn over it in `work`, and Flush copies `work` to the screen and, for the top window, to the
 * remote panel. WindowProc routes mouse and timer messages to handlers that choose a widget with
 * HitTest, remember it in `pressedWidget` and feed it presses, moves, releases and timed
 * activations until the release. Commands go to the pages first and then to the window. OnCreate
 * has to run before anything is drawn, because it makes both buffers. A replaceable host supplies
 * sizes, the grid and the stack of open windows.
 */
#include "frameworklib/ui/qvfwnd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfrpanel.h"
#include "frameworklib/ui/qvfwidget.h"

namespace {

constexpr int kWidgetListStep = 50;
constexpr UINT kRefreshPeriodMs = 500;
// `hideCursorTicks` is shared by the whole process and not reset, so once it reaches this limit a
// cursor timer started later ends at its first tick.
constexpr int kHideCursorTicks = 40;
constexpr UINT kRepeatPeriodMs = 100;
constexpr UINT kDefaultLongPressMs = 2000;
// Wider screens blur their backdrop on three threads, one per colour channel.
constexpr int kSingleThreadBlurWidth = 1024;

// The source is registered on the first call and the number kept, so each later log line reuses
// it.
int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

// Built on first use, so a window can ask for its host before SetHost was called, or after
// SetHost(nullptr).
QVFwndHost& defaultHost() {
    static QVFwndHost host;
    return host;
}

QVFwndHost* currentHost = nullptr;
int hideCursorTicks = 0;

}  // namespace

void QVFwndHost::Refresh(QVFwnd* window, bool tick) {
    for (int i = 0; i < window->pageCount; ++i)
        if (window->pages[i]) window->pages[i]->Update(tick);
    window->UpdateStatusPane(tick);
}

bool QVFwndHost::HasRemotePanel() const { return QVFrpanel::Current() != nullptr; }

void QVFwndHost::SendToRemote(int x, int y, int w, int h, CBitmap* bitmap) {
    if (QVFrpanel* remote = QVFrpanel::Current()) remote->Send(x, y, w, h, bitmap);
}

int QVFwndHost::AccessLevel() const {
    QVFapp* app = QVFapp::Instance();
    return app ? app->GetCurrentLogin().level : 0;
}

// Insert and erase narrow the id to 16 bits in the same way, so the erase finds what the insert
// stored. The lock covers just the set; Render runs after it is released.
void QVFwndHost::SetBlink(QVFwidget* widget, bool on) {
    if (!widget) return;
    if (on) {
        widget->flags |= UI_BLINK;
        if (QVFwnd* owner = widget->owner) {
            std::lock_guard lock(owner->blinkMutex);
            owner->blinkIds.insert(static_cast<std::int16_t>(widget->id));
        }
        return;
    }
    widget->flags &= ~UI_BLINK;
    if (QVFwnd* owner = widget->owner) {
        std::lock_guard lock(owner->blinkMutex);
        owner->blinkIds.erase(static_cast<std::int16_t>(widget->id));
    }
    widget->blinkOff = 0;
    widget->Render();
}

// The flag is changed under the same lock as the stack and tells whether the stack holds a window.
void QVFwndHost::PushWindow(QVFwnd* window) {
    std::lock_guard lock(windowStackMutex_);
    windowStack.push_back(window);
    windowStackFlag = true;
}

// Windows may close in any order (a popup under another one ends first), so each leaves the
// stack by identity rather than by position.
void QVFwndHost::RemoveWindow(QVFwnd* window) {
    std::lock_guard lock(windowStackMutex_);
    // Erasing a window that is not on the stack changes nothing, which the destructor relies on
    // for a window that was never created.
    std::erase(windowStack, window);
    windowStackFlag = !windowStack.empty();
}

HWND QVFwndHost::TopWindowHandle() const {
    std::lock_guard lock(windowStackMutex_);
    return windowStack.empty() ? nullptr : windowStack.back()->GetSafeHwnd();
}

QVFwndHost& QVFwnd::Host() { return currentHost ? *currentHost : defaultHost(); }

void QVFwnd::SetHost(QVFwndHost* host) { currentHost = host; }

// `commandThread_` is the last data member, so the event, mutexes and lists above it are built
// before the thread starts. A field declared after it would lose that guarantee.
QVFwnd::QVFwnd() : commandThread_([this] { commandExecutorThread(); }) {}

// The command thread is stopped before anything is freed. The window is destroyed while its
// buffers and widgets still exist, and only then leaves the host's stack.
QVFwnd::~QVFwnd() {
    StopCommandThread();
    // The window's last messages still find this object whole.
    if (m_hWnd) DestroyWindow();
    Host().RemoveWindow(this);
    // GDI does not delete a bitmap that is still selected into a device context, so both buffers
    // are deselected before their bitmaps go.
    background.SelectObject(static_cast<CBitmap*>(nullptr));
    work.SelectObject(static_cast<CBitmap*>(nullptr));
    delete backgroundBitmap;
    delete workBitmap;
    // Levels pushed and not popped are still owned here. The current background was deleted above
    // and is not in this array.
    for (int i = 0; i < savedCount; ++i) delete savedBackgrounds[i];
    // Widgets that were only appended belong to someone else and are left alone; the array itself
    // comes from realloc, hence free.
    for (int i = 0; i < widgetCount; ++i)
        if (widgets[i] && widgets[i]->ownedByWindow) delete widgets[i];
    std::free(widgets);
}

// ---- messages ----

LRESULT QVFwnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Decoded for every message, though it means something only for the mouse ones. The macros
    // keep the sign, so a drag past the left or top edge gives negative coordinates.
    POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
        case WM_CREATE: return OnCreate();
        case WM_PAINT:
            // Flush paints through `screenDC` without BeginPaint, so the update region has to be
            // cleared here; otherwise Windows would keep sending WM_PAINT.
            ValidateRect(m_hWnd, nullptr);
            Flush(0, 0, 0, 0);
            return 0;
        case WM_TIMER: OnTimer(wParam); return 0;
        case WM_MOUSEMOVE: OnMouseMove(wParam, point); return 0;
        case WM_LBUTTONDOWN: OnLButtonDown(wParam, point); return 0;
        case WM_LBUTTONUP: OnLButtonUp(wParam, point); return 0;
        case WM_LBUTTONDBLCLK: OnLButtonDblClk(wParam, point); return 0;
        case WM_TOUCH: return OnTouchInput(wParam, lParam);
        default: return CWnd::WindowProc(message, wParam, lParam);
    }
}

// Both buffers have the logical size and 32 bits per pixel. The blur and the remote copy count on
// four bytes per pixel. Returning 0 lets the creation of the window go on.
int QVFwnd::OnCreate() {
    screenDC = CWnd::GetDC();
    int w = LogicalWidth(), h = LogicalHeight();
    workBitmap = new CBitmap;
    workBitmap->CreateBitmap(w, h, 1, 32, nullptr);
    work.CreateCompatibleDC(screenDC);
    work.SelectObject(workBitmap);
    backgroundBitmap = new CBitmap;
    backgroundBitmap->CreateBitmap(w, h, 1, 32, nullptr);
    background.CreateCompatibleDC(screenDC);
    background.SelectObject(backgroundBitmap);
    SetTimer(kTimerRefresh, kRefreshPeriodMs);
    Host().PushWindow(this);
    return 0;
}

bool QVFwnd::OnTouchInput(WPARAM, LPARAM lParam) {
    EventLogger::Instance().Printf(uiSource(), "WM_TOUCH from(%d,%d)", GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    return true;
}

// The reverse of the scaling in Flush: with a scale of 1.25, screen x 500 becomes logical 400. A
// scale of 0 means one to one.
POINT QVFwnd::scaled(POINT point) const {
    if (scale > 0) {
        point.x = static_cast<int>(point.x / scale);
        point.y = static_cast<int>(point.y / scale);
    }
    return point;
}

// Extends the 32-bit millisecond clock, which wraps after about 49.7 days. A value below the
// previous one counts as a wrap: 0xFFFFFF00 followed by 0x10 gives 2^32 + 16.
std::int64_t QVFwnd::extendMessageTime() {
    std::uint32_t t = GetMessageTime();
    if (t < lastMsgTime) ++msgTimeWraps;
    lastMsgTime = t;
    return (static_cast<std::int64_t>(msgTimeWraps) << 32) + t;
}

// Keeps its own last value and wrap count, because a queued message carries an older time than the
// current tick; with shared state that would be taken for a wrap.
std::int64_t QVFwnd::extendTickCount() {
    std::uint32_t t = GetTickCount();
    if (t < lastTick) ++tickWraps;
    lastTick = t;
    return (static_cast<std::int64_t>(tickWraps) << 32) + t;
}

// A press dropped by the barrier leaves `touchDown` false, so its release is ignored too.
// Otherwise the first visible widget in list order that is hit takes the press, and a press that
// hits none is a background touch.
void QVFwnd::OnLButtonDown(WPARAM flags, POINT point) {
    std::int64_t t = extendMessageTime();
    // Queued while a synchronous command ran: the finger meant the screen before the command.
    if (t < inputBarrier) return;
    point = scaled(point);
    touchX = point.x;
    touchY = point.y;
    touchDown = true;
    for (int i = 0; i < widgetCount; ++i) {
        if (!widgets[i]->visible) continue;
        if (QVFwidget* hit = HitTest(widgets[i], point)) {
            OnTouchDown(0, point.x, point.y);
            // Set before OnMouseDown, so that a handler which calls ClearWidgets leaves it null
            // rather than pointing at a deleted widget.
            pressedWidget = hit;
            hit->OnMouseDown(static_cast<std::uint32_t>(flags), point.x, point.y);
            return;
        }
    }
    // Background touches at 1000 and 1150 ms make the second a double touch. Resetting the time to
    // 0 then makes a third at 1250 a first touch again instead of another double.
    if (t - lastBackgroundTouch >= kDoubleTouchMs) {
        OnTouchDown(1, point.x, point.y);
        lastBackgroundTouch = t;
    } else {
        OnDoubleTouch(1, point.x, point.y);
        lastBackgroundTouch = 0;
    }
}

// Windows sends this in place of the second button-down of a quick pair, so fast tapping on a
// widget still gives it a press each time.
void QVFwnd::OnLButtonDblClk(WPARAM flags, POINT point) {
    point = scaled(point);
    touchX = point.x;
    touchY = point.y;
    for (int i = 0; i < widgetCount; ++i) {
        if (!widgets[i]->visible) continue;
        if (QVFwidget* hit = HitTest(widgets[i], point)) {
            pressedWidget = hit;
            hit->OnMouseDown(static_cast<std::uint32_t>(flags), point.x, point.y);
            return;
        }
    }
}

// A release counts only after an accepted press. Whether it was on the background is decided after
// OnMouseUp, whose handler may have cleared the widgets. Killing the three timers ends repeat and
// long press along with the hold.
void QVFwnd::OnLButtonUp(WPARAM flags, POINT point) {
    if (!touchDown) return;
    touchDown = false;
    point = scaled(point);
    if (pressedWidget) pressedWidget->OnMouseUp(static_cast<std::uint32_t>(flags), point.x, point.y);
    OnTouchUp(pressedWidget == nullptr, point.x, point.y);
    pressedWidget = nullptr;
    KillTimer(kTimerRepeatDelay);
    KillTimer(kTimerRepeat);
    KillTimer(kTimerLongPress);
}

void QVFwnd::OnMouseMove(WPARAM flags, POINT point) {
    point = scaled(point);
    Host().UpdateEditorCursor(this, point.x, point.y);
    if ((flags & MK_LBUTTON) && touchDown) {
        // A long swipe to the left pulls the log window over the panel.
        if (touchX - point.x > kSwipeDistance && std::abs(touchY - point.y) < kSwipeDrift && Host().SwipeShowsLog())
            Host().ShowLogOverPanel();
        OnTouchMove(pressedWidget == nullptr, point.x, point.y);
    }
    if (pressedWidget) pressedWidget->OnMouseMove(static_cast<std::uint32_t>(flags), point.x, point.y);
}

void QVFwnd::OnTimer(UINT_PTR id) {
    switch (id) {
        case kTimerHideCursor:
            ShowCursor(false);
            if (++hideCursorTicks >= kHideCursorTicks) KillTimer(kTimerHideCursor);
            return;
        case kTimerRefresh:
            ++refreshTicks;
            Host().Refresh(this, true);
            return;
        case kTimerHighlight: {
            // Held across the test and the redraw, so ClearWidgets cannot delete the highlighted
            // widget in between.
            std::lock_guard lock(drawMutex);
            if (!highlightedWidget) {
                KillTimer(kTimerHighlight);
                return;
            }
            // Alternates between 1 and 2; any other starting value becomes 1 first.
            highlightedWidget->highlight = highlightedWidget->highlight == 1 ? 2 : 1;
            highlightedWidget->Render();
            return;
        }
        case kTimerRepeatDelay:
            // The delay fires once for a held widget: it activates the widget at once, then hands
            // over to the faster repeat timer.
            if (pressedWidget) {
                KillTimer(kTimerRepeatDelay);
                pressedWidget->Activate();
                SetTimer(kTimerRepeat, kRepeatPeriodMs);
            }
            return;
        case kTimerRepeat:
            if (pressedWidget) pressedWidget->Activate();
            return;
        case kTimerLongPress:
            if (pressedWidget) {
                // Left running: the hold repeats every period until the release kills it.
                pressedWidget->Activate();
                // Tested again because Activate may have run a command that cleared the widget
                // list.
                if (pressedWidget) pressedWidget->OnMouseUp(0, touchX, touchY);
                return;
            }
            {
                POINT cursor;
                GetCursorPos(&cursor);
                ScreenToClient(&cursor);
                cursor = scaled(cursor);
                // A long touch on the background counts only if the pointer is still within 10
                // logical pixels of the press on both axes. It is reported once, as the timer is
                // killed below.
                if (std::abs(cursor.x - touchX) < kLongTouchSlack && std::abs(cursor.y - touchY) < kLongTouchSlack)
                    OnLongTouch(1, touchX, touchY);
            }
            KillTimer(kTimerLongPress);
            return;
        default:
            if (id >= kTimerUserFirst && id <= kTimerUserLast) {
                // A count of 3 gives three calls. A count of 0 becomes -1 at the first tick, so
                // the timer runs on. The timer is killed before OnUserTimer, so that the handler
                // can start the same id again.
                std::int16_t& count = userTimerCounts[id - kTimerUserFirst];
                if (--count == 0) KillTimer(id);
                OnUserTimer(static_cast<int>(id));
            }
            return;
    }
}

// ---- drawing ----

void QVFwnd::DrawBackground(CBitmap* bitmap) {
    if (!bitmap) bitmap = Host().SkinBackground();
    if (!bitmap || !bitmap->IsValid()) return;
    CBitmap* old = background.scratch.SelectObject(bitmap);
    background.BitBlt(0, 0, LogicalWidth(), LogicalHeight(), &background.scratch, 0, 0, SRCCOPY);
    background.scratch.SelectObject(old);
}

// Wipes whatever was drawn in this rectangle of `work`. A width or height of 0 stands for the full
// logical size.
void QVFwnd::RestoreBackground(int x, int y, int w, int h) {
    if (w == 0) w = LogicalWidth();
    if (h == 0) h = LogicalHeight();
    work.BitBlt(x, y, w, h, &background, x, y, SRCCOPY);
}

void QVFwnd::blurBackground(int radius, int x, int y, int w, int h) {
    int lw = backgroundBitmap->Width(), lh = backgroundBitmap->Height();
    // The rectangle is kept inside the buffer: the blur reads and writes every pixel it names.
    int x0 = std::clamp(x, 0, lw), y0 = std::clamp(y, 0, lh);
    // Clamping the edges rather than the size keeps the visible part: x = -10 with w = 50 gives 0
    // to 40.
    int x1 = std::clamp(x + w, 0, lw), y1 = std::clamp(y + h, 0, lh);
    if (x1 <= x0 || y1 <= y0) return;
    std::size_t n = static_cast<std::size_t>(lw) * lh;
    std::vector<std::uint32_t> first(n), second(n);
    backgroundBitmap->GetBitmapBits(static_cast<long>(n * 4), first.data());
    // The result is taken from `second`, so it starts as a full copy: pixels outside the rectangle
    // and the fourth byte of each pixel keep their values.
    second = first;
    auto* a = reinterpret_cast<std::uint8_t*>(first.data());
    auto* b = reinterpret_cast<std::uint8_t*>(second.data());
    BlurJob jobs[3];
    // Each job starts at its own byte within the four-byte pixels, so the three can share the
    // buffers without a lock. `jobs` outlives the threads, which are joined before the result is
    // written back.
    for (int c = 0; c < 3; ++c) jobs[c] = {a + c, b + c, x0, y0, x1 - x0, y1 - y0, radius, lw};
    if (LogicalWidth() <= kSingleThreadBlurWidth) {
        for (BlurJob& job : jobs) BlurWorker(&job);
    } else {
        std::vector<std::thread> workers;
        for (BlurJob& job : jobs) workers.emplace_back(BlurWorker, &job);
        for (std::thread& t : workers) t.join();
    }
    backgroundBitmap->SetBitmapBits(static_cast<long>(n * 4), second.data());
}

// The order matters: the screen is captured, then blurred, and the overlay goes on top afterwards
// so that it stays sharp. The overlay is drawn at its own size; w and h limit only the blur.
void QVFwnd::CaptureBackdrop(CBitmap* overlay, int radius, int x, int y, int w, int h) {
    if (w == 0) w = LogicalWidth();
    if (h == 0) h = LogicalHeight();
    CopyScreenBehind(m_hWnd, &background, LogicalWidth(), LogicalHeight());
    if (radius != 0 && backgroundBitmap) blurBackground(radius, x, y, w, h);
    if (overlay && overlay->IsValid()) {
        CBitmap* old = background.scratch.SelectObject(overlay);
        // Uses the alpha of each overlay pixel with no extra fading, which for AlphaBlend means
        // colours already multiplied by their alpha.
        background.AlphaBlend(x, y, overlay->Width(), overlay->Height(), &background.scratch, 0, 0, overlay->Width(),
                              overlay->Height(), {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
        background.scratch.SelectObject(old);
    }
    work.BitBlt(0, 0, LogicalWidth(), LogicalHeight(), &background, 0, 0, SRCCOPY);
}

// Makes the present content of `work`, widgets included, the new background, so that whatever is
// drawn next can be wiped back to it. On failure nothing has changed.
bool QVFwnd::PushBackground() {
    if (savedCount >= kMaxSavedBackgrounds) {
        EventLogger::Instance().Printf(uiSource(), "PushBackground refused: %d levels saved already", savedCount);
        return false;
    }
    auto* fresh = new CBitmap;
    if (!fresh->CreateBitmap(LogicalWidth(), LogicalHeight(), 1, 32, nullptr)) {
        delete fresh;
        return false;
    }
    savedBackgrounds[savedCount] = backgroundBitmap;
    backgroundBitmap = fresh;
    // Selecting the new bitmap releases the previous one from the context; its pixels stay
    // untouched in the saved slot.
    background.SelectObject(fresh);
    background.BitBlt(0, 0, LogicalWidth(), LogicalHeight(), &work, 0, 0, SRCCOPY);
    ++savedCount;
    return true;
}

// Brings back the background bitmap only. `work` still shows the upper level until the caller
// restores and flushes it.
bool QVFwnd::PopBackground() {
    if (savedCount <= 0) {
        EventLogger::Instance().Printf(uiSource(), "PopBackground refused: no level saved");
        return false;
    }
    --savedCount;
    CBitmap* replaced = backgroundBitmap;
    backgroundBitmap = savedBackgrounds[savedCount];
    savedBackgrounds[savedCount] = nullptr;
    // The saved bitmap is selected first, so the replaced one is free of the context when it is
    // deleted.
    background.SelectObject(backgroundBitmap);
    delete replaced;
    return true;
}

// Does nothing until `pageReady` is set. With a scale of 1.25, the rectangle (100,40) of 200 by 80
// lands at (125,50) with 250 by 100.
void QVFwnd::Flush(int x, int y, int w, int h) {
    if (!pageReady || !screenDC) return;
    if (w == 0) w = LogicalWidth();
    if (h == 0) h = LogicalHeight();
    if (scale > 0) {
        screenDC->SetStretchBltMode(HALFTONE);
        screenDC->StretchBlt(static_cast<int>(x * scale), static_cast<int>(y * scale), static_cast<int>(w * scale),
                             static_cast<int>(h * scale), &work, x, y, w, h, SRCCOPY);
    } else {
        screenDC->BitBlt(x, y, w, h, &work, x, y, SRCCOPY);
    }
    QVFwndHost& host = Host();
    // Only the top window is sent, so a covered window that redraws does not paint over the
    // viewer's picture. The viewer gets logical, unscaled coordinates.
    if (host.HasRemotePanel() && !host.windowStack.empty() && host.windowStack.back() == this)
        SendRectToRemote(x, y, w, h, workBitmap);
}

void QVFwnd::SendRectToRemote(int x, int y, int w, int h, CBitmap* bitmap) {
    if (!bitmap || !bitmap->IsValid()) return;
    // Always the drawing lock first, as widgets flush while they hold it; the copy is all that needs it.
    std::unique_lock drawing(drawMutex);
    std::lock_guard sending(remoteMutex);
    const int bw = bitmap->Width(), bh = bitmap->Height();
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, bw), y1 = std::min(y + h, bh);
    if (x1 <= x0 || y1 <= y0) return;
    // The copy has the same size as the source and is kept between calls, so one offset serves
    // both: row 2, column 10 at width 800 is pixel 1610.
    if (remoteCopy.Width() != bw || remoteCopy.Height() != bh)
        if (!remoteCopy.CreateBitmap(bw, bh, 1, 32, nullptr)) return;
    const std::uint32_t* from = bitmap->Bits();
    std::uint32_t* to = remoteCopy.Bits();
    for (int row = y0; row < y1; ++row) {
        const std::size_t at = static_cast<std::size_t>(row) * bw + x0;
        std::memcpy(to + at, from + at, static_cast<std::size_t>(x1 - x0) * 4);
    }
    remoteCopy.MarkDirty();
    // `drawMutex` is recursive, so this gives back only the level taken here. `remoteMutex` stays
    // held, so the copy cannot change during the send.
    drawing.unlock();
    Host().SendToRemote(x, y, w, h, &remoteCopy);
}

// ---- widgets ----

namespace {
constexpr double kAbsolutePixel = 4096;

// With a cell of 99 and a margin of 4, column 3 is pixel 301 and column 2.5 is 251. A value of
// 4216 is 4096 + 120 and means pixel 120.
int gridCoordinate(double value, int cell, int margin, int last) {
    if (value == -1) return last;
    if (value >= kAbsolutePixel) return static_cast<int>(value) & 0xFFF;
    return static_cast<int>(cell * value + margin);
}

// No margin is added: 2 cells of 99 make 198. A size of 0 means one cell, while 4346 means exactly
// 250 pixels.
int gridSize(double value, int cell) {
    if (value >= kAbsolutePixel) return static_cast<int>(value) & 0xFFF;
    if (value == 0) return cell;
    return static_cast<int>(cell * value);
}
}  // namespace

void QVFwnd::GridToPixel(double gx, double gy, int& px, int& py) {
    // A window can override the cell size for each axis separately; the margins still come from
    // the host.
    int cw = cellW ? cellW : Host().CellWidth(), ch = cellH ? cellH : Host().CellHeight();
    // -1 continues from the last placement, which already holds the origin.
    px = gx == -1 ? lastX : gridCoordinate(gx, cw, Host().GridMarginX(), lastX) + originX;
    py = gy == -1 ? lastY : gridCoordinate(gy, ch, Host().GridMarginY(), lastY) + originY;
    lastX = px;
    lastY = py;
}

void QVFwnd::GridSizeToPixel(double gw, double gh, int& pw, int& ph) const {
    pw = gridSize(gw, cellW ? cellW : Host().CellWidth());
    ph = gridSize(gh, cellH ? cellH : Host().CellHeight());
}

// The window owns the new widget, so the returned pointer is good only until ClearWidgets or the
// window's end.
QVFwidget* QVFwnd::AddWidget(double x, double y, double w, double h, const char* text, const char* image,
                             std::uint32_t id, std::uint32_t flags, bool visible) {
    auto* widget = new QVFwidget;
    QVFparm* parm = nullptr;
    try {
        parm = QVFparm::GetById(static_cast<std::int32_t>(id));
    } catch (const std::exception&) {
        // No parameter carries this id: the widget stays unbound.
    }
    widget->Create(this, x, y, w, h, text, image, id, "", flags, parm);
    widget->ownedByWindow = true;
    widget->visible = visible ? 1 : 0;
    AppendWidget(widget);
    return widget;
}

void QVFwnd::AppendWidget(QVFwidget* widget) {
    if (!widget) return;
    // The array is full exactly when the count is a multiple of 50; at 0 realloc gets a null
    // pointer and simply allocates. If it fails, the old array and count stay valid.
    if (widgetCount % kWidgetListStep == 0) {
        auto* grown = static_cast<QVFwidget**>(
            std::realloc(widgets, sizeof(QVFwidget*) * static_cast<std::size_t>(widgetCount + kWidgetListStep)));
        if (!grown) return;
        widgets = grown;
    }
    widget->listed = 1;
    widget->owner = this;
    widgets[widgetCount++] = widget;
}

// Holding `drawMutex` keeps the highlight timer from drawing a widget while it is deleted. Widgets
// owned elsewhere are only marked as unlisted and live on.
void QVFwnd::ClearWidgets() {
    std::lock_guard lock(drawMutex);
    for (int i = 0; i < widgetCount; ++i) {
        QVFwidget* widget = widgets[i];
        widget->listed = 0;
        // Nothing but this list knows a widget the window made itself: it goes with the list.
        if (widget->ownedByWindow) {
            if (highlightedWidget == widget) highlightedWidget = nullptr;
            delete widget;
        }
    }
    std::free(widgets);
    // Pointer and count are reset together, because the next AppendWidget decides from the count
    // whether to allocate.
    widgets = nullptr;
    widgetCount = 0;
    // The release and the repeat timers test this pointer, so it must not outlive the list.
    pressedWidget = nullptr;
}

// With duplicate ids the widget added first is returned.
QVFwidget* QVFwnd::FindWidget(std::uint32_t id) {
    for (int i = 0; i < widgetCount; ++i)
        if (widgets[i]->listed && widgets[i]->id == id) return widgets[i];
    return DummyWidget();
}

QVFwidget* QVFwnd::DummyWidget() {
    static QVFwidget* dummy = new QVFwidget;
    return dummy;
}

void QVFwnd::RenderVisibleWidgets() {
    for (int i = 0; i < widgetCount; ++i)
        if (widgets[i]->listed && widgets[i]->visible) widgets[i]->Render();
}

// The child is tried first and without regard to the parent's bounds, so it wins over its parent.
// Edges do not count: x = 100 with w = 50 is hit from 101 to 149. While `asyncBusy` is set nothing
// is hit, and presses go to the background.
QVFwidget* QVFwnd::HitTest(QVFwidget* widget, POINT point) {
    if (!widget || asyncBusy) return nullptr;
    if (widget->child && widget->child->listed)
        if (QVFwidget* hit = HitTest(widget->child, point)) return hit;
    if (widget->x < point.x && point.x < widget->x + widget->w && widget->y < point.y && point.y < widget->y + widget->h)
        return widget;
    return nullptr;
}

void QVFwnd::DispatchCommand(int id) {
    bool handled = false;
    for (int i = 0; i < pageCount && !handled; ++i) handled = pages[i] && pages[i]->OnCommand(id, false);
    if (!handled) OnCommand(id, 0, false);
    // Taken after the command has returned: if it ran from 5000 to 8000 ms, a tap queued at 6500
    // lies before the barrier and OnLButtonDown drops it.
    inputBarrier = extendTickCount();
}

// The message comes back through WindowProc like real input, so x and y are window coordinates
// before scaling.
void QVFwnd::PostMouseEvent(UINT message, int x, int y) { PostMessage(message, 4, MAKELPARAM(x, y)); }

// For the long press, a period of 0 means 2000 ms and the count is not used. Ids outside the long
// press and user ranges are ignored. The count is stored before the timer starts, ready for the
// first tick.
void QVFwnd::SetUserTimer(int id, int period, int count) {
    if (id == kTimerLongPress) {
        SetTimer(id, period == 0 ? kDefaultLongPressMs : static_cast<UINT>(period));
    } else if (id >= kTimerUserFirst && id <= kTimerUserLast) {
        userTimerCounts[id - kTimerUserFirst] = static_cast<std::int16_t>(count);
        SetTimer(id, static_cast<UINT>(period));
    }
}

void QVFwnd::KillUserTimer(int id) {
    if (id >= kTimerUserFirst && id <= kTimerUserLast) userTimerCounts[id - kTimerUserFirst] = 0;
    KillTimer(id);
}
