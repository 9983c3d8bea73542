#pragma once
// The print engine's dump switches, set once by the boot thread from the command line.
#include <atomic>
#include <cstdint>

namespace printengine {
// A part of the engine's state (printengine/engine_state.h). Entry 1: source dump level; entry 2: swathe dump
// level; entry 3: raw RIP data flag (entry 0 unused).
struct DumpPart {
    std::atomic<std::int32_t> levels[4] = {};
};
DumpPart& Dumps();
}  // namespace printengine

inline std::atomic<std::int32_t> (&DumpLevels)[4] = printengine::Dumps().levels;
