#pragma once
// The main panel's window messages: a thread-safe queue that the panel owns and drains on its UI thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "frameworklib/core/app/error_registry.h"

constexpr std::uint32_t kWmApp = 0x8000;
// wParam, lParam: a control id and its value, or -1 and a control id to refresh and handle.
constexpr std::uint32_t kPanelCommandMessage = kWmApp + 0x40;
// wParam kErrorMessageCode; the record travels with the message and the panel owns it.
constexpr std::uint32_t kPanelErrorMessage = kWmApp + 0x41;
constexpr std::uint32_t kErrorMessageCode = 'Q' << 24 | 'V' << 16 | 'F' << 8 | 'E';

struct PanelMessage {
    std::uint32_t message = 0;
    std::int64_t wParam = 0;
    std::int64_t lParam = 0;
    std::unique_ptr<ErrorRecord> record;
};

class PanelQueue {
public:
    // false once the queue is closed. An error equal to one still waiting is not queued again.
    bool Post(PanelMessage message);
    // Waits up to timeout for the next message; false on time-out or when closed and empty.
    bool Get(PanelMessage& message, std::chrono::milliseconds timeout);
    void Close();
    std::size_t Size() const;
    // Called after each post, outside the queue's lock: the owner's window wakes up to drain the queue.
    void SetWake(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PanelMessage> messages_;
    bool closed_ = false;
    std::function<void()> wake_;
};
