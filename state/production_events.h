#pragma once
// The production moments the machine, the print engine and the application hand to the panel's production
// event log (KvrPanel::RecordProductionEvent).
#include <cstdint>

namespace production_event {
constexpr std::int32_t kPauseReason = 20;        // asks the operator why the machine paused
constexpr std::int32_t kRemoteModeTimeout = 33;  // closes the wait in remote mode that a job's end started
constexpr std::int32_t kStartJob = 34;
constexpr std::int32_t kEndJob = 35;
constexpr std::int32_t kPowerOff = 36;  // the time the machine was off
constexpr std::int32_t kMediaCode = 37;
constexpr std::int32_t kInkLow = 38;  // with the colour
constexpr std::int32_t kInkEnd = 39;  // with the colour
}  // namespace production_event
