#pragma once
// The print engine's dump switches, set once by the boot thread from the command line.
#include <atomic>
#include <cstdint>

// Entry 1: source dump level; entry 2: swathe dump level; entry 3: raw RIP data flag (entry 0 unused).
extern std::atomic<std::int32_t> DumpLevels[4];
