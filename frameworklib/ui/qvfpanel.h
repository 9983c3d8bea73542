#pragma once
// The one main window of the touch UI: 2048 widget slots indexed by control id, the logical screen and its
// grid, the page stack shown on it, the log viewer beside it, the service keys, and the messages that the
// machine side posts (WM_APP+0x40 commands, WM_APP+0x41 raised errors). The application derives its main
// window from it and runs its whole life inside the panel's modal loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"

namespace qvf {
class CallLog;
}

class QVFlogwnd;
class QVFpage;
class QVFrpanel;

class QVFpanel : public QVFwnd, public QVFwndHost {
public:
    static constexpr int kSlotCount = 2048;
    // Loop results: Esc and closing the window end it with 4; 7 is returned only after a pause.
    static constexpr int kResultClose = 4;
    static constexpr int kResultDelayedEnd = 7;
    static constexpr std::int64_t kDelayedEndMs = 2500;
    static constexpr UINT kHideCursorPeriodMs = 500;
    // Posted to the panel window when its message queue got a message from another thread.
    static constexpr UINT kQueueMessage = WM_APP + 0x3F;

    // Becomes the process's panel, the host of every window and the application's main panel.
    QVFpanel();
    ~QVFpanel() override;
    static QVFpanel* Instance();

    // ---- fields ----
    std::int16_t windowX = 0, windowY = 0;
    std::int16_t logicalWidth = 800;
    std::int16_t logWidth = 800;
    std::int16_t logicalHeight = 600;
    std::int16_t columns = 8, rows = 10;
    std::int16_t windowWidth = 800, windowHeight = 600;
    double scaleX = 1, scaleY = 1;
    std::int16_t marginX = 4, marginY = 5;
    std::int16_t cellWidth = 99, cellHeight = 59;
    bool showCursor = false;
    bool swipeShowsLog = true;
    // The remote-panel listener the application started (QVFrpanel::StartRemotePanel), null when none; the
    // windows feed the running listener through the host's defaults.
    QVFrpanel* remotePanel = nullptr;
    // The log viewer beside the panel, made with the window.
    QVFlogwnd* logWindow = nullptr;
    // The whole command line the switches are searched in; the application's unless set before creation.
    std::string commandLine;

    QVFwidget& Slot(int id) { return slots_[id]; }
    QVFwidget* Slots() { return slots_.get(); }

    // ---- operations the application overrides ----
    // Once the window, its log window, the fonts and the skin exist: status icons, remote panel, first page.
    virtual void UpdateStatusIcons() {}
    // A raised error: the error dialog's result.
    virtual std::int32_t OnStartupError(const ErrorRecord& error);
    // A typed character before the panel's own keys; true consumes it.
    virtual bool OnCharHook(UINT key, UINT repeat, UINT flags) { return false; }
    // A command of a control or a device that no page took.
    bool OnCommand(int id, int param, bool async) override;

    // ---- creation ----
    void SetLogicalSize(int width, int height, int columnCount, int rowCount);
    void SetWindowSize(int width, int height);
    // Create the window and run the modal loop; the loop's result.
    int CreateWindowed(const char* title);
    int CreateFullScreen();
    // The creation steps without the loop (tests drive the messages themselves).
    bool OpenWindow(const char* title, bool fullScreen);
    int RunLoop();
    void ParseCommandLine();
    void ComputeGrid();

    // ---- pages ----
    // Replaces the page stack by the named page and draws it; null redraws the current page.
    virtual void ShowPage(const char* name);
    void ActivatePage(QVFpage* page);
    QVFpage* CurrentPage() const;

    // ---- refresh and widgets ----
    // Blink phase (tick), then the pages' Update and the status pane of the panel.
    virtual void Refresh(bool tick);
    void Refresh(QVFwnd* window, bool tick) override;
    // Each list ends at its first 0.
    void EnableWidgets(bool enabled, std::initializer_list<int> ids);
    void ShowWidgets(bool visible, std::initializer_list<int> ids);
    void SetBlink(bool on, std::initializer_list<int> ids);
    void SetBlink(QVFwidget* widget, bool on) override;
    void ShareWidgetState(int id, bool on);
    void Redraw(const RECT* rect, const void* region, UINT flags);
    // The error dialog for a record; without one installed the error is logged and the result is 0.
    int ErrorDialog(const ErrorRecord& error);

    // ---- log window ----
    void DockLogWindow();
    void PlaceLogWindow(int x, int y, int w, int h);
    void ShowLogOverPanel() override;
    void ShowCursorAlways() { showCursor = true; }

    // ---- modal windows (keyboard, message boxes, popups, floating pages) ----
    // Each runs its own loop on the calling thread until it closes; a closing panel ends them all.
    // The keyboard edits parm; true when the edit was committed.
    bool EditText(const char* prompt, QVFparm* parm, std::uint8_t password);
    // The index of the pressed button (lists end at a null; icons may be null); -1 when the panel closed.
    int MessageBox(const char* text, const char* const* buttons, const char* const* icons = nullptr);
    int ErrorBox(const char* text, const char* subtitle, const char* const* buttons,
                 const char* const* icons = nullptr);
    int ImageBox(const char* text, const char* const* buttons, const char* const* icons, int imageX, int imageY);
    // A list at the anchor: without parm the chosen item + 1 (0: none); with parm the item is stored and the
    // result is 1 when it changed the parameter.
    int Popup(QVFwidget* anchor, const char* caption, const char* const* items, QVFparm* parm, int rowHeight);
    void ShowFloatPage(const char* name, double width, double height);
    // Set once the panel's loop ended or the panel is being destroyed: modal windows end and no new one opens.
    std::atomic<bool> closing{false};
    void CloseModalWindows();

    // ---- login ----
    // ask false: user name := empty, access level := 0, then the current page is redrawn; ask true: the
    // login dialog.
    virtual void Login(bool ask);
    int AccessLevel() const override;

    // ---- messages from other threads ----
    virtual void RefreshParmText(std::int32_t id);
    PanelQueue& Queue() { return queue_; }
    bool HasPendingMessage() const { return queue_.Size() != 0; }
    // Handles the queued messages, waiting up to wait for the first one; the number handled.
    int PumpMessages(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // WM_APP+0x40: wParam -1 refreshes the widget lParam and runs (lParam, 0); else runs (wParam, lParam).
    // WM_APP+0x41 with "QVFE": OnStartupError. Other messages are ignored.
    void HandleMessage(const PanelMessage& message);
    // While set the panel ignores touches and keys.
    std::atomic<std::uint8_t> inputLock{0};
    void EnableUserInput(bool enable) { inputLock = enable ? 0 : 1; }
    bool IsUserInputEnabled() const { return inputLock == 0; }

    // Where the panel records the calls above; null records nothing.
    void SetCallLog(qvf::CallLog* log) { callLog_ = log; }
    qvf::CallLog* GetCallLog() const { return callLog_.load(); }

    // ---- what the windows ask of the panel ----
    int LogicalWidth() const override { return logicalWidth; }
    int LogicalHeight() const override { return logicalHeight; }
    CBitmap* SkinBackground() override;
    bool SwipeShowsLog() const override { return swipeShowsLog; }
    int CellWidth() const override { return cellWidth; }
    int CellHeight() const override { return cellHeight; }
    int GridMarginX() const override { return marginX; }
    int GridMarginY() const override { return marginY; }
    bool EditorShowsFrames() const override;
    QVFwidget* EditorSelection() const override;
    bool EditorShowsAll() const override;
    void UpdateEditorCursor(QVFwnd* window, int x, int y) override;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void record(const std::string& line);
    void OnChar(UINT key, UINT repeat, UINT flags);
    void OnKeyDown(UINT key);

private:
    std::unique_ptr<QVFwidget[]> slots_;
    PanelQueue queue_;
    std::atomic<qvf::CallLog*> callLog_{nullptr};
};
