/*
 * Opens and runs the panel's main window and owns the widget slots, which are addressed by control
 * id. Queued work reaches the window through a wake function that posts kQueueMessage; WindowProc
 * answers with PumpMessages, which passes each message to HandleMessage and on to the command,
 * refresh or error methods. OpenWindow has to succeed before RunLoop starts, an order that
 * CreateWindowed and CreateFullScreen keep. The layout editor, the login dialog and the error
 * dialog are reached through panel_hooks, and the code copes with having no editor.
 */
#include "frameworklib/ui/qvfpanel.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvflogwnd.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/skin.h"

namespace {

// Set by the constructor and cleared by the destructor; atomic because Instance may be called from
// any thread.
std::atomic<QVFpanel*> g_panel{nullptr};
// One blink phase for every window, so that all blinking widgets go dark together.
std::atomic<bool> g_blinkDark{false};

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

// A number after a switch anywhere in the command line ("-xlog=0"); false when the switch is absent.
bool switchNumber(const std::string& line, const char* name, int& value) {
    // The first occurrence counts. "-xpos=-20" gives -20, and "-xpos=" without a number gives 0
    // and still returns true. When the switch is absent, value is left as it was.
    std::size_t at = line.find(name);
    if (at == std::string::npos) return false;
    value = std::atoi(line.c_str() + at + std::strlen(name));
    return true;
}

}  // namespace

QVFpanel::QVFpanel() : slots_(std::make_unique<QVFwidget[]>(kSlotCount)) {
    g_panel = this;
    QVFwnd::SetHost(this);
    if (QVFapp* app = QVFapp::Instance()) {
        // The application gets the queue before any window exists, so messages can already collect
        // in it; OpenWindow sees to them later.
        app->SetMainPanel(&queue_);
        commandLine = app->CommandLine().CommandLine();
    }
    SelectSkin("Default", false);
}

QVFpanel::~QVFpanel() {
    // Page code on the command thread may wait in a message box: it ends before the thread is joined.
    CloseModalWindows();
    StopCommandThread();
    // The wake function holds the window handle, so it is removed before the window is destroyed.
    queue_.SetWake(nullptr);
    delete logWindow;
    logWindow = nullptr;
    if (m_hWnd) DestroyWindow();
    QVFpanel* self = this;
    // Clears the pointer only if it still names this panel. If another panel has taken over since,
    // that one stays registered here and with the application; the host below is treated the same
    // way.
    if (g_panel.compare_exchange_strong(self, nullptr)) {
        if (QVFapp* app = QVFapp::Instance()) app->SetMainPanel(nullptr);
    }
    if (&QVFwnd::Host() == this) QVFwnd::SetHost(nullptr);
    queue_.Close();
    // The slots are listed in the window's list: it must not outlive them.
    ClearWidgets();
}

QVFpanel* QVFpanel::Instance() { return g_panel.load(); }

void QVFpanel::record(const std::string& line) {
    // The pointer is loaded once, so the test and the call see the same log.
    if (qvf::CallLog* log = callLog_.load()) log->Record(line);
}

// ---- creation ----

void QVFpanel::SetLogicalSize(int width, int height, int columnCount, int rowCount) {
    // Also resets the window to the logical size, which means a scale of 1; SetWindowSize has to
    // come after this call to give another size.
    logicalWidth = static_cast<std::int16_t>(width);
    logicalHeight = static_cast<std::int16_t>(height);
    columns = static_cast<std::int16_t>(columnCount);
    rows = static_cast<std::int16_t>(rowCount);
    SetWindowSize(width, height);
}

void QVFpanel::SetWindowSize(int width, int height) {
    windowWidth = static_cast<std::int16_t>(width);
    windowHeight = static_cast<std::int16_t>(height);
}

void QVFpanel::ComputeGrid() {
    // Replaced before the divisions below, which would otherwise divide by zero.
    if (columns <= 0 || rows <= 0) {
        EventLogger::Instance().Printf(uiSource(), "Grid of %d by %d cells refused, 8 by 10 used", columns, rows);
        columns = 8;
        rows = 10;
    }
    // Each cell is one pixel smaller than its share, and the pixels left over are split between
    // the two margins. For 800 by 600 and 8 by 10 cells: width 800 / 8 - 1 = 99 with margin (800 -
    // 792) / 2 = 4, height 600 / 10 - 1 = 59 with margin (600 - 590) / 2 = 5.
    cellWidth = static_cast<std::int16_t>(logicalWidth / columns - 1);
    cellHeight = static_cast<std::int16_t>(logicalHeight / rows - 1);
    marginX = static_cast<std::int16_t>((logicalWidth - cellWidth * columns) / 2);
    marginY = static_cast<std::int16_t>((logicalHeight - cellHeight * rows) / 2);
    // A window 1600 wide over a logical width of 800 gives 2; a logical size of 0 falls back to 1
    // instead of dividing by zero.
    scaleX = logicalWidth ? static_cast<double>(windowWidth) / logicalWidth : 1;
    scaleY = logicalHeight ? static_cast<double>(windowHeight) / logicalHeight : 1;
}

void QVFpanel::ParseCommandLine() {
    StartPanelLogging(commandLine);
    if (commandLine.find("-showcursor") != std::string::npos) showCursor = true;
    // Without "-xlog=" the log window is as wide as the panel, so a full-screen panel 1024 wide
    // opens a window of 2048. This has to be settled before OpenWindow creates the window. The
    // position members likewise keep their values when their switches are absent.
    logWidth = windowWidth;
    int value = 0;
    if (switchNumber(commandLine, "-xlog=", value)) logWidth = static_cast<std::int16_t>(value);
    if (switchNumber(commandLine, "-xpos=", value)) windowX = static_cast<std::int16_t>(value);
    if (switchNumber(commandLine, "-ypos=", value)) windowY = static_cast<std::int16_t>(value);
}

bool QVFpanel::OpenWindow(const char* title, bool fullScreen) {
    ParseCommandLine();
    ComputeGrid();
    bool created;
    if (fullScreen) {
        // The window holds the panel and, to its right, the log window.
        created = CreateEx(WS_EX_ACCEPTFILES, title ? title : "", WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                           windowX, windowY, windowWidth + logWidth, windowHeight, nullptr);
        // The flags make Windows ignore the zero position and size, so only the stacking order
        // changes.
        if (created) SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    } else {
        // The screen's own window is the frame: the client area starts at its origin.
        created = CreateEx(WS_EX_ACCEPTFILES, title ? title : "",
                           WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0,
                           0, logicalWidth, logicalHeight, nullptr);
    }
    if (!created) {
        EventLogger::Instance().Printf(uiSource(), "The panel window could not be created");
        return false;
    }
    // Posts instead of sending, so the thread that queues a message does not wait for the window.
    // The handle is captured by value, so this can only be set once the window exists. Messages
    // queued earlier woke nobody, which the extra post at the end of this method makes up for.
    queue_.SetWake([hwnd = m_hWnd] { ::PostMessage(hwnd, kQueueMessage, 0, 0); });
    logWindow = new QVFlogwnd(this, logWidth);
    if (fullScreen && !showCursor) {
        SetTimer(kTimerHideCursor, kHideCursorPeriodMs);
        ShowCursor(false);
    }
    QVFapp* app = QVFapp::Instance();
    // The first page and the status pane read parameters as they are shown.
    if (app) app->DeclareFrameworkParameters();
    SelectSkin(CurrentSkinFolders().name.c_str(), true);
    UpdateStatusIcons();
    SetFocus(m_hWnd);
    if (app) app->InitFrameworkParameters();
    // Messages queued before the window existed.
    if (HasPendingMessage()) ::PostMessage(m_hWnd, kQueueMessage, 0, 0);
    return true;
}

int QVFpanel::RunLoop() {
    closing = false;
    int result = RunModalLoop();
    CloseModalWindows();
    // Holds this thread for kDelayedEndMs after the loop has ended; no window messages are handled
    // meanwhile.
    if (result == kResultDelayedEnd) {
        std::uint64_t start = GetTickCount64();
        while (GetTickCount64() - start < static_cast<std::uint64_t>(kDelayedEndMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
}

// Returns -1 when the window could not be opened, otherwise the result of the modal loop.
int QVFpanel::CreateWindowed(const char* title) { return OpenWindow(title, false) ? RunLoop() : -1; }

int QVFpanel::CreateFullScreen() {
    std::string title;
    if (QVFapp* app = QVFapp::Instance()) title = app->ModuleName();
    return OpenWindow(title.c_str(), true) ? RunLoop() : -1;
}

// ---- messages ----

LRESULT QVFpanel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CHAR:
            // The low word of lParam is the repeat count and the high word the flags: 0x00230001
            // gives 1 and 0x23. While inputLock is set, keys and left-button messages are
            // swallowed here and do not reach the base class.
            if (!inputLock) OnChar(static_cast<UINT>(wParam), static_cast<UINT>(lParam & 0xFFFF),
                                   static_cast<UINT>(lParam >> 16));
            return 0;
        case WM_KEYDOWN:
            if (!inputLock) OnKeyDown(static_cast<UINT>(wParam));
            return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
            if (inputLock) return 0;
            return QVFwnd::WindowProc(message, wParam, lParam);
        // Only ends the loop. The message is not passed on, because the default handling would
        // destroy the window, which is left to the destructor.
        case WM_CLOSE: EndModalLoop(kResultClose); return 0;
        case kQueueMessage: PumpMessages(); return 0;
        // A command posted straight to the window is wrapped as a PanelMessage, so it takes the
        // same path as a queued one.
        case kPanelCommandMessage: {
            PanelMessage m;
            m.message = message;
            m.wParam = static_cast<std::intptr_t>(wParam);
            m.lParam = lParam;
            HandleMessage(m);
            return 0;
        }
        case kPanelErrorMessage: {
            // The record was allocated by the sender for the panel, which frees it.
            PanelMessage m;
            m.message = message;
            m.wParam = static_cast<std::intptr_t>(wParam);
            // lParam is taken as a record pointer only with this code. From here m owns the
            // record, which is freed when m goes out of scope, after HandleMessage has returned.
            if (m.wParam == kErrorMessageCode) m.record.reset(reinterpret_cast<ErrorRecord*>(lParam));
            HandleMessage(m);
            return 0;
        }
        default: return QVFwnd::WindowProc(message, wParam, lParam);
    }
}

void QVFpanel::OnChar(UINT key, UINT repeat, UINT flags) {
    // The hook comes first and suppresses the built-in keys by returning true.
    if (OnCharHook(key, repeat, flags)) return;
    switch (key) {
        // Escape ends the loop with the same result as closing the window.
        case 27: EndModalLoop(kResultClose); break;
        case 'H':
        case 'h': ShowCursor(false); break;
        case 'S':
        case 's': ShowCursor(true); break;
        default: break;
    }
}

void QVFpanel::OnKeyDown(UINT key) {
    switch (key) {
        case VK_F1: panel_hooks::ToggleAutoMonitor(); break;
        case VK_F1 + 1: panel_hooks::TogglePhaseMonitor(); break;
        case VK_F1 + 2: panel_hooks::ToggleGatewayMonitor(); break;
        // VK_F1 + 3 is F4, since the function key codes are consecutive; the two cases above are
        // F2 and F3.
        case VK_F1 + 3:
            if (PanelEditor* editor = panel_hooks::Editor()) editor->Toggle();
            break;
        case VK_F11:
            dump_errors({});
            EventLogger::Instance().Printf(uiSource(), "Registered errors written");
            break;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        // Arrow keys act only while the editor is editing and has a widget selected.
        case VK_DOWN:
            if (PanelEditor* editor = panel_hooks::Editor(); editor && editor->Editing() && editor->Selection())
                editor->ArrowKey(key);
            break;
        default: break;
    }
}

int QVFpanel::PumpMessages(std::chrono::milliseconds wait) {
    int handled = 0;
    PanelMessage message;
    // Only the first Get may wait. Once a message has been handled the wait drops to 0, so the
    // call returns as soon as the queue is empty. Messages queued by a handler are still handled
    // in the same call.
    while (queue_.Get(message, handled == 0 ? wait : std::chrono::milliseconds(0))) {
        HandleMessage(message);
        ++handled;
    }
    return handled;
}

void QVFpanel::HandleMessage(const PanelMessage& message) {
    if (message.message == kPanelCommandMessage) {
        // A wParam of -1 asks for a refresh of the slot in lParam; otherwise wParam is the control
        // id and lParam its parameter. So (-1, 12) refreshes the text of slot 12 and calls
        // OnCommand(12, 0, false), while (12, 1) calls OnCommand(12, 1, false). The range is
        // checked at full width, before lParam is narrowed.
        if (message.wParam == -1) {
            if (message.lParam < 0 || message.lParam >= kSlotCount) {
                EventLogger::Instance().Printf(uiSource(), "Refresh of control %lld ignored: no such widget slot",
                                               static_cast<long long>(message.lParam));
                return;
            }
            RefreshParmText(static_cast<std::int32_t>(message.lParam));
            OnCommand(static_cast<int>(message.lParam), 0, false);
        } else {
            OnCommand(static_cast<int>(message.wParam), static_cast<int>(message.lParam), false);
        }
    } else if (message.message == kPanelErrorMessage && message.wParam == kErrorMessageCode && message.record) {
        OnStartupError(*message.record);
    }
}

bool QVFpanel::OnCommand(int id, int param, bool async) {
    record(fmt::format("OnCommand({}, {})", id, param));
    return false;
}

void QVFpanel::RefreshParmText(std::int32_t id) {
    record(fmt::format("RefreshParmText({})", id));
    // Checks the range itself because it can be called without going through HandleMessage; the
    // call is recorded even when the id is out of range.
    if (id >= 0 && id < kSlotCount) slots_[id].RefreshParmText();
}

std::int32_t QVFpanel::OnStartupError(const ErrorRecord& error) {
    record(fmt::format("OnStartupError({})", error.code));
    return ErrorDialog(error);
}

int QVFpanel::ErrorDialog(const ErrorRecord& error) {
    // An installed hook decides the result; without one the error goes to the log and the answer
    // is 0.
    if (panel_hooks::ErrorDialog.Installed()) return panel_hooks::ErrorDialog(*this, error);
    EventLogger::Instance().Printf(uiSource(), "Error %d (%s): %s", error.code, error.shortCode.c_str(),
                                   error.message.c_str());
    return 0;
}

// ---- login ----

void QVFpanel::Login(bool ask) {
    record(fmt::format("Login({})", ask ? 1 : 0));
    // With ask the login hook takes over and nothing else happens. Without it this is a logout:
    // name and level are cleared in a copy of the current login, which is then set back with its
    // other fields unchanged.
    if (ask) {
        panel_hooks::Login();
        return;
    }
    if (QVFapp* app = QVFapp::Instance()) {
        CurrentLogin login = app->GetCurrentLogin();
        login.name.clear();
        login.level = 0;
        app->SetCurrentLogin(login);
    }
    ShowPage(nullptr);
}

// Without an application the level is 0, the same as after a logout.
int QVFpanel::AccessLevel() const {
    QVFapp* app = QVFapp::Instance();
    return app ? app->GetCurrentLogin().level : 0;
}

// ---- refresh and widgets ----

void QVFpanel::Refresh(bool tick) {
    record(fmt::format("Refresh({})", tick ? 1 : 0));
    Refresh(this, tick);
}

void QVFpanel::Refresh(QVFwnd* window, bool tick) {
    if (!window) return;
    if (tick) {
        // Each call with tick flips the phase shared by all windows, then applies it to the
        // blinking widgets of the given window.
        bool dark = !g_blinkDark.load();
        g_blinkDark = dark;
        std::vector<std::int16_t> ids;
        {
            // The ids are copied so that blinkMutex is not held while the widgets render.
            std::lock_guard lock(window->blinkMutex);
            ids.assign(window->blinkIds.begin(), window->blinkIds.end());
        }
        for (std::int16_t id : ids) {
            if (id < 0 || id >= kSlotCount) continue;
            QVFwidget& w = slots_[id];
            // Hidden widgets are neither drawn nor given the new phase.
            if (!w.visible) continue;
            w.blinkOff = dark ? 1 : 0;
            w.Render();
        }
    }
    // Pages update in stacking order. The count is read again on every round, so a page stacked by
    // an Update is reached in the same pass.
    for (int i = 0; i < window->pageCount; ++i)
        if (window->pages[i]) window->pages[i]->Update(tick);
    window->UpdateStatusPane(tick);
}

namespace {

// An id of 0 ends the list, while an id outside the slots is logged and skipped: {5, -3, 7, 0, 9}
// calls f for 5 and 7.
template <class F>
void forEachId(std::initializer_list<int> ids, F f) {
    for (int id : ids) {
        if (id == 0) break;
        if (id < 0 || id >= QVFpanel::kSlotCount) {
            EventLogger::Instance().Printf(uiSource(), "Control id %d ignored: no such widget slot", id);
            continue;
        }
        f(id);
    }
}

}  // namespace

void QVFpanel::EnableWidgets(bool enabled, std::initializer_list<int> ids) {
    forEachId(ids, [&](int id) { slots_[id].SetEnabled(enabled); });
}

void QVFpanel::ShowWidgets(bool visible, std::initializer_list<int> ids) {
    forEachId(ids, [&](int id) { slots_[id].SetVisible(visible); });
}

void QVFpanel::SetBlink(bool on, std::initializer_list<int> ids) {
    forEachId(ids, [&](int id) {
        QVFwidget& w = slots_[id];
        if (on) {
            // Switching on draws nothing; the widget starts to blink with the next Refresh that
            // has tick set.
            w.flags |= UI_BLINK;
            std::lock_guard lock(blinkMutex);
            blinkIds.insert(static_cast<std::int16_t>(id));
            return;
        }
        w.flags &= ~UI_BLINK;
        {
            std::lock_guard lock(blinkMutex);
            blinkIds.erase(static_cast<std::int16_t>(id));
        }
        // The widget may have been caught in its dark phase, so it is lit and drawn again. This
        // comes after the id has left the set and the lock is released.
        w.blinkOff = 0;
        w.Render();
    });
}

// The qualified name selects the base implementation; a plain call would come back to this method.
void QVFpanel::SetBlink(QVFwidget* widget, bool on) { QVFwndHost::SetBlink(widget, on); }

void QVFpanel::ShareWidgetState(int id, bool on) {
    if (LinkList* links = QVFshare::WidgetLinks(id)) QVFshare::BroadcastEvent(*links, on ? 1 : 0);
}

// Only marks the area for a later paint; a null rect means the whole client area. Passing false
// keeps the old background from being erased first.
void QVFpanel::Redraw(const RECT* rect, const void*, UINT) { ::InvalidateRect(m_hWnd, rect, false); }

CBitmap* QVFpanel::SkinBackground() { return Skin().elements[kSkinBackground]; }

// ---- editor ----

bool QVFpanel::EditorShowsFrames() const {
    // Like the other editor queries here, this gives a negative answer, false or null, when no
    // editor is there.
    PanelEditor* editor = panel_hooks::Editor();
    return editor && editor->ShowsBorders();
}

QVFwidget* QVFpanel::EditorSelection() const {
    PanelEditor* editor = panel_hooks::Editor();
    return editor ? editor->Selection() : nullptr;
}

bool QVFpanel::EditorShowsAll() const {
    PanelEditor* editor = panel_hooks::Editor();
    return editor && editor->ShowsAll();
}

void QVFpanel::UpdateEditorCursor(QVFwnd*, int x, int y) {
    PanelEditor* editor = panel_hooks::Editor();
    // Outside editing, or without a selection, the cursor is left as it is.
    if (!editor || !editor->Editing()) return;
    if (QVFwidget* selection = editor->Selection()) editor->SetCursorFor(selection->EditorHitTest(x, y));
}

// ---- log window ----

void QVFpanel::DockLogWindow() {
    // The log window exists from OpenWindow until the destructor; before that, this and the two
    // methods below do nothing.
    if (logWindow) logWindow->Dock();
}

void QVFpanel::PlaceLogWindow(int x, int y, int w, int h) {
    if (logWindow) logWindow->PlaceInPage(x, y, w, h);
}

void QVFpanel::ShowLogOverPanel() {
    if (logWindow) logWindow->ShowOverPanel();
}
