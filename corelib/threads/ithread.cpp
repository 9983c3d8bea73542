/*
 * Runs an object's run() on a detached operating-system thread and tracks it with a state kept
 * under one lock. start moves idle to running, stop or requestStop moves running to stop
 * requested, and onThreadEnd returns to idle. A stop is a request that run() has to poll for.
 * Waiters use a separate ThreadRun record, which the thread marks done after threadMain returns.
 */
#include "corelib/threads/ithread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

namespace {
// End of one operating-system thread, shared by the thread and everyone who waits for it.
struct ThreadRun {
    std::mutex mutex;
    std::condition_variable ended;
    // Lets a waiter that arrives after finish() return at once instead of missing the
    // notification.
    bool done = false;
    std::thread::id id;

    void finish() {
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    }
    void wait() {
        // A thread waiting for its own end would never wake.
        if (std::this_thread::get_id() == id) return;
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return done; });
    }
};
}  // namespace

template <>
class pimpl<threads::IThread> : public Object {
public:
    std::mutex lock;
    // Set from onThreadStart to onThreadEnd and empty otherwise.
    std::optional<std::uint32_t> threadId;
    system::ThreadPriority priority = system::Normal;
    std::int32_t state = threads::IThread::StateIdle;
    std::shared_ptr<ThreadRun> run;
};

namespace threads {

IThread::IThread() : impl_(std::make_unique<pimpl<IThread>>()) {}
// Defined here because unique_ptr needs the complete pimpl<IThread> to delete it.
IThread::~IThread() = default;

bool IThread::start() {
    // Held until the run record is stored, so stop() cannot find the running state without the
    // record to wait on. The new thread's onThreadStart blocks on it meanwhile.
    std::lock_guard lock(impl_->lock);
    if (impl_->state != StateIdle) return false;
    impl_->state = StateRunning;
    auto run = std::make_shared<ThreadRun>();
    try {
        // Detached: waiting goes through the run record, so no one joins the thread itself.
        std::thread thread([this, run] {
            threadMain();
            run->finish();
        });
        run->id = thread.get_id();
        impl_->run = run;
        thread.detach();
    } catch (const std::system_error&) {
        // No thread exists, so nothing would ever set the object back to idle.
        impl_->state = StateIdle;
        throw;
    }
    return true;
}

void IThread::threadMain() {
    system::platform().notifyThreadStarted();
    // onThreadEnd is called even when run() is skipped, or the state would stay running.
    if (onThreadStart()) run();
    onThreadEnd();
    system::platform().notifyThreadEnded();
}

bool IThread::onThreadStart() {
    std::lock_guard lock(impl_->lock);
    std::uint32_t id = system::platform().getCurrentThreadId();
    impl_->threadId = id;
    // setPriority only stores the value; it reaches the system here, and Normal leaves the thread
    // as created.
    if (impl_->priority != system::Normal) system::platform().setThreadPriority(id, impl_->priority);
    return true;
}

// An override has to call this one, or the object never becomes idle and start() keeps returning
// false.
void IThread::onThreadEnd() {
    std::lock_guard lock(impl_->lock);
    impl_->threadId.reset();
    impl_->state = StateIdle;
}

// Of several callers only one gets true, which lets ISteadyExecutor::stop decide whether to join.
bool IThread::requestStop() {
    std::lock_guard lock(impl_->lock);
    if (impl_->state != StateRunning) return false;
    impl_->state = StateStopRequested;
    return true;
}

void IThread::stop() {
    std::shared_ptr<ThreadRun> run;
    {
        std::lock_guard lock(impl_->lock);
        // A second call while a stop is pending returns without waiting; join() still waits.
        if (impl_->state != StateRunning) return;
        impl_->state = StateStopRequested;
        run = impl_->run;
    }
    // Waits with the lock released, since the thread needs it in isStopRequested and onThreadEnd.
    // The local pointer keeps this run's record even if a new start() replaces it.
    if (run) run->wait();
}

void IThread::join() {
    std::shared_ptr<ThreadRun> run;
    {
        std::lock_guard lock(impl_->lock);
        run = impl_->run;
    }
    if (run) run->wait();
}

bool IThread::isStopRequested() {
    std::lock_guard lock(impl_->lock);
    return impl_->state == StateStopRequested;
}

bool IThread::isIdle() {
    std::lock_guard lock(impl_->lock);
    return impl_->state == StateIdle;
}

bool IThread::isRunning() {
    std::lock_guard lock(impl_->lock);
    return impl_->state == StateRunning;
}

std::optional<std::uint32_t> IThread::getThreadId() {
    std::lock_guard lock(impl_->lock);
    return impl_->threadId;
}

bool IThread::isCurrentThread() {
    std::lock_guard lock(impl_->lock);
    if (!impl_->threadId) return false;
    auto& platform = system::platform();
    return platform.isSameThread(*impl_->threadId, platform.getCurrentThreadId());
}

system::ThreadPriority IThread::getPriority() {
    std::lock_guard lock(impl_->lock);
    return impl_->priority;
}

void IThread::setPriority(system::ThreadPriority priority) {
    std::lock_guard lock(impl_->lock);
    impl_->priority = priority;
}

void IThread::sleep(std::uint32_t milliseconds) { system::platform().sleep(milliseconds); }

void IThread::yield() { system::platform().yield(); }

}  // namespace threads
}  // namespace qv
