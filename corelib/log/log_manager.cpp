/*
 * Queues log records from any thread and delivers them to subscribers from a periodic worker.
 * log() filters and stamps a record and appends it under queueMutex; dispatchPending(), run by the
 * worker or a caller, takes records one by one and signals them under dispatchMutex. Where both
 * locks are needed, dispatchMutex comes first, and keeping that order avoids a deadlock.
 * Subscribers run without queueMutex held, so a slow one does not block threads that post.
 */
#include "corelib/log/log_manager.h"

#include <boost/signals2/signal.hpp>
#include <list>

#include "corelib/exception.h"
#include "corelib/memory/allocators.h"
#include "corelib/threads/steady_executor.h"

namespace qv {

template <>
class pimpl<log::LogManager> : public threads::ISteadyExecutor {
public:
    pimpl() : ISteadyExecutor(log::LogManager::kPeriodMilliseconds) { setPriority(system::Idle); }

    // Holds the queue lock only for the removal; an empty pointer means nothing is waiting.
    log::MessagePtr takeNext() {
        std::lock_guard lock(queueMutex);
        if (queue.empty()) return {};
        log::MessagePtr next = std::move(queue.front());
        queue.pop_front();
        return next;
    }

    // Taken and delivered under the delivery lock: a record taken by one thread is never overtaken by a later one
    // that another thread delivers meanwhile (the worker and a caller of dispatchPending).
    bool dispatchPending() {
        std::lock_guard lock(dispatchMutex);
        log::MessagePtr message = takeNext();
        if (!message) return false;
        // A record that a subscriber logs during delivery joins the end of the queue and still
        // goes out in this loop.
        for (; message; message = takeNext()) signal(message);
        return true;
    }

    bool step() override { return dispatchPending(); }

    // A subscriber that stalls must not let the queue eat the memory: the oldest records go first.
    void dropOldest(std::size_t keep) {
        while (queue.size() > keep) {
            queue.pop_front();
            ++dropped;
        }
    }

    std::recursive_mutex queueMutex;
    bool enabled = true;
    std::uint32_t minimumLevel = log::LogManager::kDefaultMinimumLevel;
    std::size_t queueLimit = log::LogManager::kDefaultQueueLimit;
    std::uint64_t dropped = 0;
    std::list<log::MessagePtr, memory::StdAllocator<log::MessagePtr>> queue;
    // Recursive, so a subscriber may call connect() or dispatchPending() during a delivery on the
    // same thread.
    std::recursive_mutex dispatchMutex;
    boost::signals2::signal<void(const log::MessagePtr&)> signal;
};

namespace log {

Message::Message(std::string textA, std::string textB, std::uint32_t level, boost::posix_time::ptime time,
                 std::string textC, std::int32_t number, std::string textD)
    : textA(std::move(textA)),
      textB(std::move(textB)),
      level(level),
      time(time),
      textD(std::move(textD)),
      textC(std::move(textC)),
      number(number) {}

Message::~Message() = default;

LogManager::LogManager() : impl_(new pimpl<LogManager>()) {
    if (!impl_->start()) QV_THROW("failed to start LogManager");
}

LogManager::~LogManager() {
    // The order matters: the worker stops first, the remaining records are delivered while
    // subscribers are still connected, and only then are they detached.
    impl_->stop();
    impl_->dispatchPending();
    impl_->signal.disconnect_all_slots();
    impl_.reset();
}

void LogManager::log(const std::string& textA, const std::string& textB, std::uint32_t level,
                     const std::string& textC, std::int32_t number, const std::string& textD) {
    std::lock_guard lock(impl_->queueMutex);
    if (!impl_->enabled || level < impl_->minimumLevel) return;
    // Stamped under the lock, so records are queued in the order in which their times were taken.
    auto now = boost::posix_time::microsec_clock::local_time();
    MessagePtr message(new Message(textA, textB, level, now, textC, number, textD));
    // Makes room for the new record: with a limit of 3 and 3 waiting, one is dropped and the push
    // brings the queue back to 3. A limit of 0 means no limit.
    if (impl_->queueLimit) impl_->dropOldest(impl_->queueLimit - 1);
    impl_->queue.push_back(std::move(message));
}

// Waits for a delivery in progress on another thread. The wrapper catches exceptions, which would
// otherwise leave the signal call and skip the later subscribers.
boost::signals2::connection LogManager::connect(Subscriber subscriber) {
    std::lock_guard lock(impl_->dispatchMutex);
    return impl_->signal.connect([subscriber = std::move(subscriber)](const MessagePtr& message) {
        try {
            subscriber(message);
        } catch (const std::exception& e) {
            debugOutput(std::string("log subscriber failed: ") + e.what(), __FILE__, __LINE__);
        } catch (...) {
            debugOutput("log subscriber failed", __FILE__, __LINE__);
        }
    });
}

bool LogManager::isEnabled() {
    std::lock_guard lock(impl_->queueMutex);
    return impl_->enabled;
}

void LogManager::setEnabled(bool enabled) {
    std::lock_guard lock(impl_->queueMutex);
    impl_->enabled = enabled;
}

std::uint32_t LogManager::getLevel() {
    std::lock_guard lock(impl_->queueMutex);
    return impl_->minimumLevel;
}

void LogManager::setLevel(std::uint32_t minimumLevel) {
    std::lock_guard lock(impl_->queueMutex);
    impl_->minimumLevel = minimumLevel;
}

bool LogManager::dispatchPending() { return impl_->dispatchPending(); }

std::recursive_mutex& LogManager::getMutex() { return impl_->dispatchMutex; }

std::size_t LogManager::getQueueLimit() {
    std::lock_guard lock(impl_->queueMutex);
    return impl_->queueLimit;
}

void LogManager::setQueueLimit(std::size_t limit) {
    std::lock_guard lock(impl_->queueMutex);
    impl_->queueLimit = limit;
    // A lowered limit takes effect at once, and the records cut off count as dropped.
    if (limit) impl_->dropOldest(limit);
}

std::uint64_t LogManager::getDropped() {
    std::lock_guard lock(impl_->queueMutex);
    return impl_->dropped;
}

}  // namespace log
}  // namespace qv
