/*
 * Gives a window laid over the panel its own nested message loop, so the code that opened it waits
 * in place for the answer. A derived class calls CreateOverPanel, draws its content and calls
 * ShowReady; RunModal then pumps the thread's messages until an end condition holds. Running loops
 * are entered in one mutex-guarded list, through which the closing panel reaches them. The ending
 * calls set atomic flags and post WM_NULL, and the loop itself decides when to leave.
 */
#include "frameworklib/ui/qvfmodal.h"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/screen_size.h"

namespace {

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

struct RunningLoops {
    std::mutex mutex;
    std::vector<QVFmodal*> windows;
};

RunningLoops& runningLoops() {
    // Never deleted, so a window destroyed during static destruction still finds a valid mutex and
    // list.
    static auto* loops = new RunningLoops;
    return *loops;
}

}  // namespace

QVFmodal::QVFmodal() : panel_(QVFpanel::Instance()) {}

QVFmodal::~QVFmodal() {
    RunningLoops& loops = runningLoops();
    std::lock_guard lock(loops.mutex);
    std::erase(loops.windows, this);
}

bool QVFmodal::PanelClosing() {
    QVFpanel* panel = QVFpanel::Instance();
    return !panel || panel->closing || IsModalLoopEnding(panel->m_hWnd);
}

void QVFmodal::EndAll() {
    RunningLoops& loops = runningLoops();
    std::lock_guard lock(loops.mutex);
    for (QVFmodal* window : loops.windows) {
        window->closedByPanel_ = true;
        window->PostMessage(WM_NULL);
    }
}

void QVFpanel::CloseModalWindows() {
    // Set before EndAll: a loop that registers after the list was walked still ends, through
    // PanelClosing() on its first pass.
    closing = true;
    QVFmodal::EndAll();
}

void QVFmodal::EndModal(int result) {
    // The result is stored before the flag, so a loop that sees ended_ reads the matching answer.
    result_ = result;
    ended_ = true;
    // Wakes the loop, which may wait for a message on another thread.
    PostMessage(WM_NULL);
}

int QVFmodal::RunModal(int closedResult) {
    {
        RunningLoops& loops = runningLoops();
        std::lock_guard lock(loops.mutex);
        loops.windows.push_back(this);
    }
    running = true;
    int result = closedResult;
    HWND self = m_hWnd;
    MSG msg;
    while (true) {
        // Tested first, so an answer already given wins over a destroyed window or a closing
        // panel. ended_ is not reset, so an object answers only once.
        if (ended_) {
            result = result_;
            break;
        }
        if (!IsWindow(self)) break;
        if (closedByPanel_ || PanelClosing()) {
            EventLogger::Instance().Printf(uiSource(), "%s closed with the panel", kindName_);
            break;
        }
        if (!GetMessage(&msg, nullptr, 0, 0)) {
            // WM_QUIT ends every loop; the outer ones see it again.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        DispatchMessage(&msg);
    }
    {
        RunningLoops& loops = runningLoops();
        std::lock_guard lock(loops.mutex);
        std::erase(loops.windows, this);
    }
    running = false;
    return result;
}

bool QVFmodal::CreateOverPanel() {
    if (!panel_ || !IsWindow(panel_->m_hWnd)) {
        EventLogger::Instance().Printf(uiSource(), "%s not shown: there is no panel window", kindName_);
        return false;
    }
    if (!CreateEx(0, "", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, GetScreenWidth(), GetScreenHeight(), panel_)) {
        EventLogger::Instance().Printf(uiSource(), "%s could not be created", kindName_);
        return false;
    }
    SetWindowPos(HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // The new window covers the panel, which could miss the real release of the touch. The message
    // is posted, so it is handled from the queue and not inside the handler that opened the
    // window.
    panel_->PostMessage(WM_LBUTTONUP, 0, MAKELPARAM(panel_->touchX, panel_->touchY));
    return true;
}

void QVFmodal::ShowReady() {
    // Shown only now: a window shown empty would flash black while its picture is built.
    SetWindowPos(HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    pageReady = true;
    Flush(0, 0, 0, 0);
    if (Host().HasRemotePanel()) Invalidate();
}

QVFwidget* QVFmodal::AddPixelWidget(int x, int y, int w, int h, const char* text, const char* image, int id,
                                    std::uint32_t flags, bool visible) {
    // Grid values of 4096 and above are pixels; the real place is set afterwards, as it may lie off the screen.
    constexpr double kPixels = 4096;
    QVFwidget* widget = AddWidget(kPixels, kPixels, kPixels + std::clamp(w, 1, 4095), kPixels + std::clamp(h, 1, 4095),
                                  text, image, static_cast<std::uint32_t>(id), flags, visible);
    // Set unclamped over the placeholder size: x = -50 and w = 120 are created as 4096 to 4216 and
    // end as -50 and 120.
    widget->x = x;
    widget->y = y;
    widget->w = w;
    widget->h = h;
    return widget;
}

std::wstring QVFmodal::Translate(const char* text) {
    std::wstring out;
    if (QVFapp* app = QVFapp::Instance())
        app->Translate(text ? text : "", out);
    else
        out = Utf8ToWide(text ? text : "");
    return out;
}

void QVFmodal::CopyCut(wchar_t* out, std::size_t count, const std::wstring& text, const char* what) {
    if (!out || count == 0) return;
    // One place is kept for the terminator: of 300 characters, a buffer of 256 takes 255 and the
    // log gets the other 45.
    std::size_t n = std::min(text.size(), count - 1);
    std::wmemcpy(out, text.data(), n);
    out[n] = 0;
    if (n < text.size())
        EventLogger::Instance().Printf(uiSource(), "%s cut to %zu characters, lost: %s", what, n,
                                       WideToUtf8(text.substr(n)).c_str());
}
