#pragma once
// The base library's thread object: one operating-system thread running run(), with the states
// idle, running and stop requested that run() polls.
#include <cstdint>
#include <memory>
#include <optional>

#include "corelib/object.h"
#include "corelib/system/iplatform.h"

namespace qv {
template <class T>
class pimpl;
}

namespace qv::threads {

class IRunnable {
public:
    virtual ~IRunnable() = default;
    virtual void run() = 0;
};

class ITask {
public:
    virtual ~ITask() = default;
    virtual bool isStopRequested() = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

class IThread : public IRunnable, public ITask {
public:
    enum State : std::int32_t { StateIdle = 0, StateRunning = 1, StateStopRequested = 2 };

    IThread();
    // Does not stop the thread: the owner stops it first.
    ~IThread() override;
    IThread(const IThread&) = delete;
    IThread& operator=(const IThread&) = delete;

    // False when the object is not idle. When the system cannot create the thread, the object goes back
    // to idle and the error is thrown.
    bool start() override;
    // Requests the stop and waits for the thread to end; from the thread itself it only requests it.
    void stop() override;
    bool isStopRequested() override;
    bool isIdle();
    bool isRunning();
    std::optional<std::uint32_t> getThreadId();
    bool isCurrentThread();
    system::ThreadPriority getPriority();
    // Takes effect at the next start.
    void setPriority(system::ThreadPriority priority);
    // Waits for the thread started last; returns at once when there is none or when called from it.
    void join();

    static void sleep(std::uint32_t milliseconds);
    static void yield();

protected:
    // False skips run().
    virtual bool onThreadStart();
    virtual void onThreadEnd();

    // Moves running to stop requested; true when it did.
    bool requestStop();

private:
    void threadMain();

    std::unique_ptr<pimpl<IThread>> impl_;
};

}  // namespace qv::threads
