// The window's command thread: long commands run there, away from the UI thread, one at a time.
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"

namespace {

constexpr std::int64_t kAsyncWaitMs = 500;
constexpr UINT kHighlightPeriodMs = 150;

std::int64_t counterFrequency() {
    static const std::int64_t frequency = [] {
        std::int64_t f = 0;
        QueryPerformanceFrequency(&f);
        return f > 0 ? f : 1;
    }();
    return frequency;
}

}  // namespace

bool CommandEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        signalled_ = true;
    }
    wake_.notify_one();
    return true;
}

bool CommandEvent::Wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return signalled_ || closed_; });
    if (closed_) return false;
    signalled_ = false;
    return true;
}

void CommandEvent::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

int QVFwnd::StartAsync(int id, bool highlight) {
    const std::int64_t frequency = counterFrequency();
    std::int64_t start = 0;
    QueryPerformanceCounter(&start);
    while (asyncCommandId.load() != 0) {
        std::int64_t now = 0;
        QueryPerformanceCounter(&now);
        if (start == 0) start = now;
        else if ((now - start) * 1000 / frequency >= kAsyncWaitMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (int running = asyncCommandId.load()) return running;

    {
        std::lock_guard lock(drawMutex);
        highlightedWidget = nullptr;
        if (highlight) {
            asyncBusy = true;
            for (int i = 0; i < widgetCount; ++i) {
                if (widgets[i]->id == static_cast<std::uint32_t>(id)) {
                    highlightedWidget = widgets[i];
                    SetTimer(kTimerHighlight, kHighlightPeriodMs);
                    break;
                }
            }
        }
    }
    asyncCommandId = id;
    return commandEvent.Set() ? 1 : 0;
}

void QVFwnd::commandExecutorThread() {
    while (commandEvent.Wait()) {
        int id = asyncCommandId.load();
        EventLogger::Instance().Printf(0, "Start async execution ID:%d.%d", id, 0);
        try {
            const std::function<void()> command = [this, id] {
                bool handled = false;
                for (int i = 0; i < pageCount && !handled; ++i) handled = pages[i] && pages[i]->OnCommand(id, true);
                if (!handled) OnCommand(id, 0, true);
            };
            const auto unscoped = [](int, const std::function<void()>& run) {
                run();
                return true;
            };
            if (!panel_hooks::CommandScope.CallOr(unscoped, id, command))
                EventLogger::Instance().Printf(0, "Async command %d dropped", id);
        } catch (const std::exception& e) {
            // The thread serves the window for its whole life: a failed command must not end it.
            EventLogger::Instance().Printf(0, "Async command %d failed: %s", id, e.what());
        }
        {
            std::lock_guard lock(drawMutex);
            if (highlightedWidget) {
                highlightedWidget->highlight = 0;
                highlightedWidget->Render();
                highlightedWidget = nullptr;
            }
        }
        asyncBusy = false;
        // Cleared last: a waiting StartAsync may set up the next command only once this one is done.
        asyncCommandId = 0;
    }
}

void QVFwnd::StopCommandThread() {
    commandEvent.Close();
    if (!commandThread_.joinable()) return;
    // A command that closes its own window cannot wait for itself.
    if (commandThread_.get_id() == std::this_thread::get_id()) commandThread_.detach();
    else commandThread_.join();
}
