#include "frameworklib/core/app/panel_queue.h"

bool PanelQueue::Post(PanelMessage message) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        messages_.push_back(std::move(message));
        wake = wake_;
    }
    ready_.notify_one();
    if (wake) wake();
    return true;
}

void PanelQueue::SetWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

bool PanelQueue::Get(PanelMessage& message, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return closed_ || !messages_.empty(); })) return false;
    if (messages_.empty()) return false;
    message = std::move(messages_.front());
    messages_.pop_front();
    return true;
}

void PanelQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t PanelQueue::Size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}
