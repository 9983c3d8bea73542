#pragma once
#include <cstdint>
#include <memory>

#include "corelib/object.h"

namespace qv {
template <class T>
class pimpl;
}

namespace qv::threads {

// Sleeps of a steady executor that other threads can cut short. Active until stop, again after reset.
class Scheduler : public Object {
public:
    Scheduler();
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void reset();
    bool isActive();
    // Wakes every waiter; the scheduler stays active.
    void notify();
    // Wakes every waiter and makes the scheduler inactive.
    void stop();
    // True when woken by notify or stop before the time ran out; false at once when inactive.
    // The time is measured on the monotonic clock.
    bool waitFor(std::uint32_t milliseconds);
    bool wait();

private:
    std::unique_ptr<pimpl<Scheduler>> impl_;
};

}  // namespace qv::threads
