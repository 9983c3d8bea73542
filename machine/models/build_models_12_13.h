#pragma once
// The builder of the belt machines (model codes 12 and 13) beside PLOTTER::BuildModels12_13: their device
// names, addresses and the parameters they read.
#include <cstdint>

#include "state/command_ids.h"

namespace models12_13 {
// Expected node order per CAN line of gateway 1 (0 the gateway, 0xFF the end).
constexpr int kTopologyEntries = 17;
extern const std::uint8_t kLine0Topology[kTopologyEntries];
extern const std::uint8_t kLine1Topology[kTopologyEntries];
// Panel commands of the keypad; the panel has no action for the unwinder selector's.
constexpr std::int32_t kMediaFeedFwd = ID_MEDIA_FEED_FWD, kMediaFeedRev = ID_MEDIA_FEED_REV, kPause = kPanelPause,
                       kBeltJogSpeed = kPanelJogSpeed, kRollModeSelect = kPanelPressureRollModeKeys,
                       kPressureRoll = kPanelPressureRollOn, kUnwinderSelector = 17;
constexpr std::int32_t kRollJogFwdButton = 14, kRollJogRevButton = 15;
}  // namespace models12_13
