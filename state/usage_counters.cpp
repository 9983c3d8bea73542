#include "state/usage_counters.h"

namespace counters {

std::mutex& SharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built zeroed on the first call, so the order of static initialisation does not matter.
UsageCounters& SharedRecord() {
    static UsageCounters record{};
    return record;
}

}  // namespace counters

// The returned copy is made before the guard unlocks.
UsageCounters CopyCounters() {
    std::lock_guard lock(counters::SharedMutex());
    return counters::SharedRecord();
}
