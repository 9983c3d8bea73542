#pragma once
// The ink levels, pressures, head temperatures and per-colour status bits with the status lamp, the ambient
// readings with the environment log, and the ink valves.
#include <atomic>
#include <cstdint>

#include "machine/plotter.h"

constexpr int kHeadsPerColourMax = 8;

struct InkStatus {
    std::atomic<std::uint8_t> LevelState[kInkColours] = {};  // 0 empty, 1 low, 2 full
    std::atomic<float> Pressure[kInkColours] = {};           // mbar
    std::atomic<float> HeadTemperature[kInkColours][kHeadsPerColourMax] = {};
    std::atomic<std::uint32_t> StatusWord[kInkColours] = {};
};

namespace ink_status_bit {
constexpr std::uint32_t PressureLow = 1u << 0;
constexpr std::uint32_t PressureHigh = 1u << 1;
constexpr std::uint32_t TankLow = 1u << 2;
constexpr std::uint32_t Reserved = 1u << 3;
constexpr std::uint32_t HeadHot = 1u << 4;
constexpr std::uint32_t HeadCold = 1u << 7;
}  // namespace ink_status_bit

struct AmbientReadings {
    std::atomic<int> Temperature{0};
    std::atomic<int> Humidity{0};
    std::atomic<bool> Valid{false};
    std::atomic<std::int64_t> NextLogTime{0};  // seconds
};

namespace machine_state {
// The ink status's part of the machine's state (machine/machine_state.h).
struct InkStatusPart {
    InkStatus ink;
    AmbientReadings ambient;
};
InkStatusPart& InkStatusOf();
}  // namespace machine_state

inline InkStatus& MachineInkStatus = machine_state::InkStatusOf().ink;
inline AmbientReadings& MachineAmbient = machine_state::InkStatusOf().ambient;

// Levels, pressures, head temperatures, tank flags and ambient readings; answers true.
bool CTRL_UpdateInkLevels();
// The colours' status words and the status lamp.
void CTRL_UpdateInkStatusBits();
// Closes every ink inlet valve and lets them settle.
void CTRL_CloseInkValves();
// 1.2 s pulse of the legacy ink-supply controller.
void CTRL_StartInkSupplyPulse();
