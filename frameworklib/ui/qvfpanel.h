#pragma once
// The main panel as the machine side sees it: page switching and refresh, the login state, the input lock
// and the command message (WM_APP+0x40) that devices post. The window, its widgets and pages come with the
// touch-panel framework; until then ShowPage only keeps the page name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "frameworklib/core/app/panel_queue.h"

namespace qvf {
class CallLog;
}

class QVFpanel {
public:
    // Becomes the process's panel and the application's main panel (the target of PostPanelCommand).
    QVFpanel();
    virtual ~QVFpanel();
    QVFpanel(const QVFpanel&) = delete;
    QVFpanel& operator=(const QVFpanel&) = delete;
    static QVFpanel* Instance();

    // Replaces the page stack by the named page and draws it; null redraws the current page.
    virtual void ShowPage(const char* name);
    // One refresh pass of the current page.
    virtual void Refresh(bool tick);
    // ask false: user name := empty, access level := 0, then the current page is redrawn.
    virtual void Login(bool ask);
    // A command of a control or a device: pages on the page stack, then the application's command handler.
    // True when someone handled it.
    virtual bool OnCommand(std::int32_t id, std::int64_t value, bool touched);
    // Refreshes the parameter text of the widget with that id.
    virtual void RefreshParmText(std::int32_t id);
    // A raised error the application accepted; the answer is the error dialog's result.
    virtual std::int32_t OnStartupError(const ErrorRecord& error);

    // The logged-in operator's level: 0 nobody, 3 and above an administrator.
    std::int8_t AccessLevel() const;
    std::string CurrentPage() const;

    // While set the panel ignores touches and keys.
    std::atomic<std::uint8_t> inputLock{0};

    // The panel's window messages.
    PanelQueue& Queue() { return queue_; }
    bool HasPendingMessage() const { return queue_.Size() != 0; }
    // Handles the queued messages, waiting up to wait for the first one; the number handled.
    int PumpMessages(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // WM_APP+0x40: wParam -1 refreshes the widget lParam and runs (lParam, 0); else runs (wParam, lParam).
    // WM_APP+0x41 with "QVFE": OnStartupError. Other messages are ignored.
    void HandleMessage(const PanelMessage& message);

    // Where the panel records the calls above; null records nothing.
    void SetCallLog(qvf::CallLog* log) { callLog_ = log; }

protected:
    void record(const std::string& line);

private:
    PanelQueue queue_;
    mutable std::mutex pageMutex_;
    std::string currentPage_;
    std::atomic<qvf::CallLog*> callLog_{nullptr};
};
