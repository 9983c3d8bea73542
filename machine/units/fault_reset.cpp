#include "machine/units/fault_reset.h"

#include "automation/qvfdrv.h"
#include "frameworklib/core/log/event_logger.h"

namespace {
std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
}  // namespace

FaultResetQueue::~FaultResetQueue() {
    if (!thread_.joinable()) return;
    stop_ = true;
    wake();
    thread_.join();
}

void FaultResetQueue::Start() {
    if (manual_) return;
    std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
}

bool FaultResetQueue::Request(QVFdrv* unit) {
    if (!unit || Pending(unit)) return false;
    for (auto& slot : slots_) {
        QVFdrv* empty = nullptr;
        if (slot.compare_exchange_strong(empty, unit)) {
            if (thread_.joinable()) wake();
            return true;
        }
    }
    return false;
}

bool FaultResetQueue::Pending(const QVFdrv* unit) const {
    for (const auto& slot : slots_)
        if (slot.load() == unit) return true;
    return false;
}

int FaultResetQueue::RunPending() {
    std::lock_guard lock(running_);
    int ran = 0;
    for (auto& slot : slots_) {
        QVFdrv* unit = slot.load();
        if (!unit) continue;
        const bool ok = unit->ResetFault();
        // The slot stays taken while the reset runs, so that the loop does not ask for it again meanwhile.
        slot.store(nullptr);
        EventLogger::Instance().Printf(controlLog(), "Fault reset of %s %s", unit->name, ok ? "done" : "failed");
        ++ran;
    }
    return ran;
}

void FaultResetQueue::Cancel() {
    std::lock_guard lock(running_);
    for (auto& slot : slots_) slot.store(nullptr);
}

void FaultResetQueue::wake() {
    // The thread looks at every slot when it wakes, so one pending wake-up serves any number of requests.
    wake_.try_acquire();
    wake_.release();
}

void FaultResetQueue::run() {
    while (!stop_) {
        wake_.acquire();
        if (stop_) break;
        if (!manual_) RunPending();
    }
}

FaultResetQueue& UnitFaultResets() {
    static FaultResetQueue queue;
    return queue;
}
