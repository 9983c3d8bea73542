#pragma once
// The machine's system id (shown to a RIP with the other info fields); kept in memory, set by the
// application at start and by tests.
#include <cstdint>
#include <string>

std::uint32_t MachineSystemId();
void SetMachineSystemId(std::uint32_t id);

// The manufacturing id of the machine's info file, kept in memory for the texts of the test prints; set when the
// application reads or changes its info.
std::string MachineManufacturingId();
void SetMachineManufacturingId(const std::string& id);
