#pragma once
// The cyclic tasks of model 8 (run once per automation cycle on the loop thread): the wiper on the winder's
// relay, the automatic terminal control, keys, direction learning and media end of the two roll inverters, and
// the dryer.
#include <cstdint>

// One wiper cycle per request: the relay runs the wiper off its home switch and back.
void WiperCycle_Task(void* argument);
// Automatic mode of both rolls, the roll and panel keys, the dancer-switch watch and the media end.
void WinderCcs_Task(void* argument);
// Time-proportional heater on the relay, or a temperature controller on the analog output.
void DryerControl_Task(void* argument);

namespace model8 {
// Wiper: the home switch must open within this time and close again within the next.
constexpr std::int32_t kWiperLeaveHomeMs = 2000;
constexpr std::int32_t kWiperReturnMs = 10000;
constexpr std::int32_t kWiperSettleMs = 100;
constexpr std::int32_t kWiperJogEndMs = 250;
// Roll speeds given to the inverters.
constexpr std::int32_t kRunSpeed = 2000, kSearchSpeed = 1000, kSlowSpeed = 200;
// Dryer relay period; the power in percent is its share of it.
constexpr std::int32_t kDryerPeriodMs = 30000;
}  // namespace model8

// Tests start the tasks' working storage afresh (the program keeps it for its whole life).
void ResetModel8Tasks();
