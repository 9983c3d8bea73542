#pragma once
// Fault resets asked for on the automation loop thread. A unit's ResetFault writes to its devices and waits for
// their answers, which the loop may not do: the loop hands the unit to this queue and a thread of its own runs
// the reset. A unit already waiting is not queued twice.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>

class QVFdrv;

class FaultResetQueue {
public:
    static constexpr int kSlots = 16;

    FaultResetQueue() = default;
    ~FaultResetQueue();
    FaultResetQueue(const FaultResetQueue&) = delete;
    FaultResetQueue& operator=(const FaultResetQueue&) = delete;

    // Starts the thread that runs the resets (once; later calls do nothing). Without it the resets wait for
    // RunPending.
    void Start();
    // Stepped tests run the resets themselves: while set, Start starts nothing and a running thread leaves the
    // resets to RunPending.
    void SetManual(bool manual) { manual_ = manual; }
    // Loop thread: never blocks, never allocates. False when the unit is already waiting or no slot is free.
    bool Request(QVFdrv* unit);
    // Runs every waiting reset on the calling thread; answers how many ran.
    int RunPending();
    // Drops every waiting reset and waits for one that is running; afterwards no reset touches a unit that
    // was queued before. Called before the units go.
    void Cancel();
    bool Pending(const QVFdrv* unit) const;

private:
    void run();
    void wake();

    std::atomic<QVFdrv*> slots_[kSlots] = {};
    std::mutex running_;  // held while resets run; Cancel waits on it
    std::binary_semaphore wake_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> manual_{false};
    std::thread thread_;
    std::once_flag started_;
};

// The queue of the machine's fault resets.
FaultResetQueue& UnitFaultResets();
