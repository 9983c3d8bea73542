#pragma once
// The machine's system id (shown to a RIP with the other info fields); kept in memory, set by the
// application at start and by tests.
#include <cstdint>

std::uint32_t MachineSystemId();
void SetMachineSystemId(std::uint32_t id);
