/*
 * Holds the system id in an atomic, 0 until it is set.
 */
#include "app/machine_identity.h"

#include <atomic>

namespace {
std::atomic<std::uint32_t> systemId{0};
}

std::uint32_t MachineSystemId() { return systemId.load(); }
void SetMachineSystemId(std::uint32_t id) { systemId.store(id); }
