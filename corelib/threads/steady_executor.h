#pragma once
#include <atomic>
#include <cstdint>

#include "corelib/threads/ithread.h"
#include "corelib/threads/scheduler.h"

namespace qv::threads {

// A thread whose run() calls step() until it reports no more work, then sleeps one period or until woken.
class ISteadyExecutor : public IThread, public Object {
public:
    explicit ISteadyExecutor(std::uint32_t periodMilliseconds);

    std::uint32_t getPeriod() const { return period_.load(); }
    void setPeriod(std::uint32_t milliseconds) { period_.store(milliseconds); }
    // Ends the loop at its next check without waiting for the thread.
    void interrupt() { scheduler_.stop(); }
    void stop() override;

    void run() override;

protected:
    // True when more work is waiting and step should be called again at once.
    virtual bool step() = 0;

private:
    std::atomic<std::uint32_t> period_;
    Scheduler scheduler_;
};

}  // namespace qv::threads
