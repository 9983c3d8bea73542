#include "frameworklib/core/app/panel_queue.h"

namespace {

bool sameError(const ErrorRecord& a, const ErrorRecord& b) {
    return a.code == b.code && a.deviceId == b.deviceId && a.axis == b.axis && a.value1 == b.value1 &&
           a.value2 == b.value2 && a.value3 == b.value3 && a.message == b.message;
}

}  // namespace

bool PanelQueue::Post(PanelMessage message) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // An error raised again while its first report still waits to be shown is that report: a fault
        // raised every cycle would otherwise fill the queue faster than the panel shows errors.
        if (message.message == kPanelErrorMessage && message.record) {
            for (const PanelMessage& waiting : messages_)
                if (waiting.message == kPanelErrorMessage && waiting.record &&
                    sameError(*waiting.record, *message.record))
                    return true;
        }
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
