/*
 * Lets threads sleep until notified, stopped or out of time. One mutex guards the condition
 * pointer, whose presence means active, and the wake-up counter that waiters compare.
 * ISteadyExecutor sleeps here between steps and is woken by its own stop or interrupt.
 */
#include "corelib/threads/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

template <>
class pimpl<threads::Scheduler> : public Object {
public:
    std::mutex lock;
    std::shared_ptr<std::condition_variable_any> condition;
    // Counts wake-ups, so a waiter tells a real wake-up from a spurious one.
    std::uint64_t wakeups = 0;

    // The caller holds the lock and has checked that condition is set.
    void wakeAll() {
        ++wakeups;
        condition->notify_all();
    }
};

namespace threads {

Scheduler::Scheduler() : impl_(std::make_unique<pimpl<Scheduler>>()) { reset(); }

Scheduler::~Scheduler() { stop(); }

void Scheduler::reset() {
    std::lock_guard lock(impl_->lock);
    // An active scheduler keeps its condition, so present waiters can still be notified.
    if (!impl_->condition) impl_->condition = std::make_shared<std::condition_variable_any>();
}

bool Scheduler::isActive() {
    std::lock_guard lock(impl_->lock);
    return impl_->condition != nullptr;
}

void Scheduler::notify() {
    std::lock_guard lock(impl_->lock);
    if (impl_->condition) impl_->wakeAll();
}

void Scheduler::stop() {
    std::lock_guard lock(impl_->lock);
    if (!impl_->condition) return;
    // Must precede the reset, which drops the pointer wakeAll uses.
    impl_->wakeAll();
    impl_->condition.reset();
}

bool Scheduler::waitFor(std::uint32_t milliseconds) {
    std::unique_lock lock(impl_->lock);
    // This copy keeps the condition variable alive when stop() drops the scheduler's own pointer
    // during the wait.
    std::shared_ptr<std::condition_variable_any> condition = impl_->condition;
    if (!condition) return false;
    // Only later wake-ups count; an earlier notify() is not remembered.
    const std::uint64_t seen = impl_->wakeups;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return condition->wait_until(lock, deadline, [&] { return impl_->wakeups != seen; });
}

bool Scheduler::wait() {
    std::unique_lock lock(impl_->lock);
    std::shared_ptr<std::condition_variable_any> condition = impl_->condition;
    if (!condition) return false;
    const std::uint64_t seen = impl_->wakeups;
    condition->wait(lock, [&] { return impl_->wakeups != seen; });
    // True after stop() as well; false means the scheduler was already inactive on entry.
    return true;
}

}  // namespace threads
}  // namespace qv
