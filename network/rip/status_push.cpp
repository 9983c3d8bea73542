/*
 * Counts, for each registered connection, the statuses it has yet to send. Release adds one to
 * every count, and each connection's Wait takes one off its own, so a slow connection takes
 * nothing from the others. A single mutex guards the counts and flags.
 */
#include "network/rip/status_push.h"

#include <algorithm>
#include <chrono>

namespace rip {
namespace {
// How often a waiting connection looks whether its peer has gone.
constexpr std::chrono::milliseconds kPeerPollStep{100};
}  // namespace

void StatusPush::Reset(bool create) {
    std::lock_guard lock(mutex_);
    active_ = create;
    stopped_ = false;
    // Ids continue across a reset, so a wait from before it finds no entry and ends as Stopped.
    pending_.clear();
    wake_.notify_all();
}

bool StatusPush::Active() const {
    std::lock_guard lock(mutex_);
    return active_ && !stopped_;
}

void StatusPush::Release() {
    std::lock_guard lock(mutex_);
    // A count of 99 becomes 100 and then stays there; further statuses add no wake.
    for (auto& [id, count] : pending_) count = std::min(count + 1, kPushSemaphoreMaximum);
    wake_.notify_all();
}

void StatusPush::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    active_ = false;
    pending_.clear();
    wake_.notify_all();
}

StatusPush::Registration::Registration(StatusPush& push) : push_(push) {
    std::lock_guard lock(push_.mutex_);
    if (!push_.active_ || push_.stopped_) return;
    // Counted up first, so a valid id is never 0, the mark of no registration.
    id_ = ++push_.next_;
    push_.pending_[id_] = 0;
}

StatusPush::Registration::~Registration() {
    if (!id_) return;
    std::lock_guard lock(push_.mutex_);
    // Does nothing when a stop or reset has already dropped the entry.
    push_.pending_.erase(id_);
}

PushWake StatusPush::Registration::Wait(const std::function<bool()>& peerClosed) {
    std::unique_lock lock(push_.mutex_);
    for (;;) {
        // Looked up on every pass, because the map may have changed while the lock was released.
        auto it = push_.pending_.find(id_);
        // Dropped by a stop or a new start of the ports.
        if (push_.stopped_ || it == push_.pending_.end()) return PushWake::Stopped;
        if (it->second > 0) {
            --it->second;
            return PushWake::Status;
        }
        push_.wake_.wait_for(lock, kPeerPollStep);
        // The peer check runs unlocked, so a slow one does not block Release or Stop.
        lock.unlock();
        const bool closed = peerClosed && peerClosed();
        lock.lock();
        if (closed) return PushWake::PeerClosed;
    }
}

StatusPush& ControlStatusPush() {
    static StatusPush push;
    return push;
}
}  // namespace rip
