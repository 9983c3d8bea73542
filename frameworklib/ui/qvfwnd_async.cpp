// The window's command thread: long commands run there, away from the UI thread, one at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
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
// A window closing waits this long at most for the command its thread runs.
constexpr auto kCommandEndLimit = std::chrono::seconds(30);
constexpr auto kCommandEndGrace = std::chrono::seconds(1);
// The program's stop's deadline for it, as ticks of the steady clock; none until set.
std::atomic<std::chrono::steady_clock::rep> commandDeadline{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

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

void CommandEvent::MarkEnded() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    wake_.notify_all();
}

bool CommandEvent::WaitEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [this] { return ended_; });
}

void CommandEvent::LetGo() {
    std::lock_guard lock(windowMutex_);
    letGo_ = true;
}

bool CommandEvent::ClaimWindow() {
    windowMutex_.lock();
    if (!letGo_) return true;
    windowMutex_.unlock();
    return false;
}

void CommandEvent::ReleaseWindow() { windowMutex_.unlock(); }

void QVFwnd::SetCommandThreadDeadline(std::chrono::steady_clock::time_point deadline) {
    commandDeadline = deadline.time_since_epoch().count();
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
    return commandEvent->Set() ? 1 : 0;
}

void QVFwnd::commandExecutorThread() {
    // The thread's own hold on the event: a window that let the thread go is gone when its command returns.
    const std::shared_ptr<CommandEvent> event = commandEvent;
    struct Ended {
        CommandEvent& event;
        ~Ended() { event.MarkEnded(); }
    } ended{*event};
    while (event->Wait()) {
        int id = asyncCommandId.load();
        EventLogger::Instance().Printf(0, "Start async execution ID:%d.%d", id, 0);
        try {
            const std::function<void()> command = [this, id] {
                bool handled = false;
                // Once a page took it, the window is not read again: it may have let this thread go meanwhile.
                for (int i = 0; !handled && i < pageCount; ++i) handled = pages[i] && pages[i]->OnCommand(id, true);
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
        if (!event->ClaimWindow()) {
            EventLogger::Instance().Printf(0, "Async command %d ended after its window was let go", id);
            return;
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
        event->ReleaseWindow();
    }
}

void QVFwnd::StopCommandThread() {
    commandEvent->Close();
    if (!commandThread_.joinable()) return;
    // A command that closes its own window cannot wait for itself.
    if (commandThread_.get_id() == std::this_thread::get_id()) return commandThread_.detach();
    using Clock = std::chrono::steady_clock;
    // An idle thread, or a command about to end, is always given its moment.
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = std::clamp(Clock::time_point(Clock::duration(commandDeadline.load())),
                                                  now + kCommandEndGrace, now + kCommandEndLimit);
    if (commandEvent->WaitEnded(deadline)) return commandThread_.join();
    // A command that outlives the limit is let go rather than hold the window's end for ever.
    EventLogger::Instance().Printf(0, "Async command %d still runs as its window closes: its thread is let go",
                                   asyncCommandId.load());
    commandEvent->LetGo();
    commandThread_.detach();
}
