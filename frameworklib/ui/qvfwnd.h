#pragma once
// Base of every touch-UI window (the main panel and the modal popups): two off-screen buffers of
// the panel's logical size, the widget list and page stack, touch input with debouncing, long
// press and auto-repeat, and the window timers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "frameworklib/ui/qvfdc.h"
#include "platform/winsys/cwnd.h"

class QVFwidget;
class QVFpage;
class QVFwnd;
struct PageControl;

// An auto-reset event with an explicit close: Wait returns false once the event is closed. It also tells the window's
// command thread from its window: the window waits for the thread's end with a limit, and a thread it let go touches
// none of the window any more (the thread keeps the event).
class CommandEvent {
public:
    bool Set();
    bool Wait();
    void Close();
    // The command thread has ended.
    void MarkEnded();
    // True once the thread has ended, waiting up to the deadline.
    bool WaitEnded(std::chrono::steady_clock::time_point deadline);
    // The window goes without its thread: from now on the thread touches none of it.
    void LetGo();
    // Held by the thread while it touches its window after a command; false (and nothing held) once let go.
    bool ClaimWindow();
    void ReleaseWindow();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool signalled_ = false;
    bool closed_ = false;
    bool ended_ = false;
    std::mutex windowMutex_;
    bool letGo_ = false;
};

// What a window needs of the main panel; the panel provides it, tests their own.
class QVFwndHost {
public:
    virtual ~QVFwndHost() = default;
    virtual int LogicalWidth() const { return 800; }
    virtual int LogicalHeight() const { return 600; }
    // The skin's background bitmap, null when there is none.
    virtual CBitmap* SkinBackground() { return nullptr; }
    virtual bool SwipeShowsLog() const { return false; }
    virtual void ShowLogOverPanel() {}
    // The periodic refresh (timer 667): by default the pages' Update, then the window's own hook.
    virtual void Refresh(QVFwnd* window, bool tick);
    // While the layout editor edits a selected widget, the cursor follows the zone under the point.
    virtual void UpdateEditorCursor(QVFwnd* window, int x, int y) {}
    // Remote panel: whether a listener runs, and the hand-over of one rectangle of logical pixels
    // to the current viewer.
    // By default the process's remote-panel listener, when one runs.
    virtual bool HasRemotePanel() const;
    virtual void SendToRemote(int x, int y, int w, int h, CBitmap* bitmap);

    // Grid of the panel: cell size and the offset of column 0 and row 0 (800 by 600, 8 by 10 cells).
    virtual int CellWidth() const { return 99; }
    virtual int CellHeight() const { return 59; }
    virtual int GridMarginX() const { return 4; }
    virtual int GridMarginY() const { return 5; }
    // The logged-in user's access level.
    virtual int AccessLevel() const;
    // Layout editor: frames drawn round every widget, the selected one, all widgets forced visible.
    virtual bool EditorShowsFrames() const { return false; }
    virtual QVFwidget* EditorSelection() const { return nullptr; }
    virtual bool EditorShowsAll() const { return false; }
    // Sets or clears a widget's blinking and its owner's blink set; clearing ends the dark half and redraws.
    virtual void SetBlink(QVFwidget* widget, bool on);

    // Open windows in order of creation; the back is the one on top.
    std::deque<QVFwnd*> windowStack;
    bool windowStackFlag = false;
    void PushWindow(QVFwnd* window);
    void RemoveWindow(QVFwnd* window);
    // The handle of the window on top, null when none is open; for threads other than the UI thread
    // (the remote panel's viewer connection).
    HWND TopWindowHandle() const;

private:
    mutable std::mutex windowStackMutex_;
};

class QVFwnd : public CWnd {
public:
    static constexpr int kTimerHideCursor = 666;
    static constexpr int kTimerRefresh = 667;
    static constexpr int kTimerHighlight = 668;
    static constexpr int kTimerRepeatDelay = 669;
    static constexpr int kTimerRepeat = 670;
    static constexpr int kTimerLongPress = 671;
    static constexpr int kTimerUserFirst = 672;
    static constexpr int kTimerUserLast = 703;
    static constexpr int kMaxPages = 10;
    static constexpr int kMaxSavedBackgrounds = 5;
    static constexpr std::int64_t kDoubleTouchMs = 200;
    static constexpr int kSwipeDistance = 350;
    static constexpr int kSwipeDrift = 80;
    static constexpr int kLongTouchSlack = 10;

    QVFwnd();
    ~QVFwnd() override;

    // The process-wide host of every window (the main panel); a plain default until one is set.
    static QVFwndHost& Host();
    static void SetHost(QVFwndHost* host);

    CBitmap* backgroundBitmap = nullptr;
    CBitmap* workBitmap = nullptr;
    QVFdc background;
    QVFdc work;
    CDC* screenDC = nullptr;
    std::int32_t lastX = 0, lastY = 0;
    std::int32_t originX = 0, originY = 0;
    std::int32_t cellW = 0, cellH = 0;
    double scale = 0;
    std::int32_t refreshTicks = 0;
    std::int32_t touchX = 0, touchY = 0;
    QVFwidget** widgets = nullptr;
    std::int32_t widgetCount = 0;
    // The blink set is changed by pages on the command thread while the refresh walks it.
    std::set<std::int16_t> blinkIds;
    std::mutex blinkMutex;
    QVFpage* pages[kMaxPages] = {};
    std::int32_t pageCount = 0;
    QVFwidget* pressedWidget = nullptr;
    CBitmap* savedBackgrounds[kMaxSavedBackgrounds] = {};
    std::int32_t savedCount = 0;
    std::recursive_mutex drawMutex;
    // What the remote panel is sent: the flushed rectangle copied out of the work bitmap under drawMutex, so
    // its compression and a slow viewer do not hold up drawing. remoteMutex (taken after drawMutex) keeps one
    // send at a time on it.
    CBitmap remoteCopy;
    std::mutex remoteMutex;
    bool pageReady = false;
    std::atomic<bool> asyncBusy{false};
    bool touchDown = false;
    std::uint32_t msgTimeWraps = 0, lastMsgTime = 0;
    std::uint32_t tickWraps = 0, lastTick = 0;
    std::int64_t inputBarrier = 0;
    std::int64_t lastBackgroundTouch = 0;
    std::shared_ptr<CommandEvent> commandEvent = std::make_shared<CommandEvent>();
    // Guarded by drawMutex: the highlight timer and the command thread's end both touch it.
    QVFwidget* highlightedWidget = nullptr;
    std::atomic<std::int32_t> asyncCommandId{0};
    std::int16_t userTimerCounts[32] = {};

    virtual void OnTouchDown(int onBackground, int x, int y) {}
    virtual void OnTouchReserved(int, int, int) {}
    virtual void OnLongTouch(int onBackground, int x, int y) {}
    virtual void OnTouchMove(int onBackground, int x, int y) {}
    virtual void OnTouchUp(int onBackground, int x, int y) {}
    virtual void OnDoubleTouch(int onBackground, int x, int y) { OnTouchDown(onBackground, x, y); }
    virtual void OnUserTimer(int timerId) {}
    virtual void OnParameterChanged() {}
    virtual void UpdateStatusPane(bool tick) {}
    virtual bool OnCommand(int id, int param, bool async) = 0;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    int LogicalWidth() const { return Host().LogicalWidth(); }
    int LogicalHeight() const { return Host().LogicalHeight(); }

    void DrawBackground(CBitmap* bitmap);
    void RestoreBackground(int x, int y, int w, int h);
    void CaptureBackdrop(CBitmap* overlay, int radius, int x, int y, int w, int h);
    bool PushBackground();
    bool PopBackground();
    void Flush(int x, int y, int w, int h);
    void SendRectToRemote(int x, int y, int w, int h, CBitmap* bitmap);

    // Grid units to pixels: -1 continues after the control placed last, 4096 and above are pixels.
    void GridToPixel(double gx, double gy, int& px, int& py);
    void GridSizeToPixel(double gw, double gh, int& pw, int& ph) const;

    QVFwidget* AddWidget(double x, double y, double w, double h, const char* text, const char* image, std::uint32_t id,
                         std::uint32_t flags, bool visible);
    void AppendWidget(QVFwidget* widget);
    void ClearWidgets();
    QVFwidget* FindWidget(std::uint32_t id);
    // What FindWidget answers for an id no listed widget has: one process-wide widget, never null.
    static QVFwidget* DummyWidget();
    // Widgets from a control table: with slots, slot[id] is re-created for each row (the panel); without,
    // each row gets a new widget of this window (popups). Frame rows are drawn into the background.
    void CreateWidgets(QVFwidget* slots, int slotCount, PageControl* table, int selectId, bool visible);
    void AddTableWidgets(PageControl* table, int selectId, bool visible);
    void RenderVisibleWidgets();
    QVFwidget* HitTest(QVFwidget* widget, POINT point);
    void DispatchCommand(int id);
    // Hands id to the window's command thread, which offers it to the pages with down = true. Waits up to
    // 500 ms for a running command to end; when it does not, returns the running id and drops this one.
    // With highlight the id's widget blinks and widgets take no touches until the command ends.
    int StartAsync(int id, bool highlight);
    int AsyncCommandId() const { return asyncCommandId.load(); }
    void PostMouseEvent(UINT message, int x, int y);
    void SetUserTimer(int id, int period, int count);
    void KillUserTimer(int id);

    // How long a window waits for its command's end when it closes: until the deadline (the program's stop sets
    // one), at most the window's own limit. A command still running then is logged and its thread let go.
    static void SetCommandThreadDeadline(std::chrono::steady_clock::time_point deadline);

protected:
    // Ends the command thread after the running command; derived windows call it first in their
    // destructors, so no command runs on a half-destroyed window.
    void StopCommandThread();
    int OnCreate();
    void OnTimer(UINT_PTR id);
    void OnLButtonDown(WPARAM flags, POINT point);
    void OnLButtonUp(WPARAM flags, POINT point);
    void OnLButtonDblClk(WPARAM flags, POINT point);
    void OnMouseMove(WPARAM flags, POINT point);
    bool OnTouchInput(WPARAM wParam, LPARAM lParam);

private:
    void commandExecutorThread();
    std::thread commandThread_;
    POINT scaled(POINT point) const;
    std::int64_t extendMessageTime();
    std::int64_t extendTickCount();
    void blurBackground(int radius, int x, int y, int w, int h);
};
