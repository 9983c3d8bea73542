#pragma once
// The builder of the belt machines (model codes 12 and 13) beside PLOTTER::BuildModels12_13: their device
// names, addresses and the parameters they read.
#include <cstdint>

namespace models12_13 {
// Expected node order per CAN line of gateway 1 (0 the gateway, 0xFF the end).
constexpr int kTopologyEntries = 17;
extern const std::uint8_t kLine0Topology[kTopologyEntries];
extern const std::uint8_t kLine1Topology[kTopologyEntries];
// Panel commands of the keypad.
constexpr std::int32_t kMediaFeedFwd = 103, kMediaFeedRev = 104, kPause = 9, kBeltJogSpeed = 16,
                       kRollModeSelect = 53, kPressureRoll = 8, kUnwinderSelector = 17;
constexpr std::int32_t kRollJogFwdButton = 14, kRollJogRevButton = 15;
}  // namespace models12_13
