/*
 * Keeps two identity values in memory for any thread to read or set: the number in an atomic, the
 * text behind a mutex.
 */
#include "state/machine_identity.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<std::uint32_t> systemId{0};
std::mutex manufacturingMutex;
std::string manufacturingId;
}

std::uint32_t MachineSystemId() { return systemId.load(); }
void SetMachineSystemId(std::uint32_t id) { systemId.store(id); }

// Returns a copy made under the lock, never a reference to the shared string.
std::string MachineManufacturingId() {
    std::lock_guard lock(manufacturingMutex);
    return manufacturingId;
}

void SetMachineManufacturingId(const std::string& id) {
    std::lock_guard lock(manufacturingMutex);
    manufacturingId = id;
}
