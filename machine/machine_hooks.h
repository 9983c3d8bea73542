#pragma once
// What the machine asks of the layers above it: the main panel's production events, the application's event
// log and environment log, and the print engine's head calls. The application installs its own when it is made,
// the panel the production events and printengine::ConnectMachineHeads the heads; a test installs its own
// (tests/common/scoped_hook.h). Without one a call does nothing and returns 0.
#include <cstdint>

#include "frameworklib/core/hooks/hook.h"

namespace machine_hooks {

// Records a production event on the main panel (33 remote-mode time-out, 38 ink tank low, 39 ink tank empty;
// value: the colour): true unless the operator refused.
extern qvf::Hook<bool(std::int32_t code, std::int32_t value)> RecordProductionEvent;
// Appends an event record of the code, text and notes to the event log: its index, or -1.
extern qvf::Hook<std::int32_t(std::int32_t code, const char* text, const char* notes)> AddEventText;
// Appends one sample {time, ambient temperature, ambient humidity} to the environment log.
extern qvf::Hook<bool(std::int64_t time, std::int32_t temperature, std::int32_t humidity)> AppendEnvLog;

// The heads: the print engine's functions of the same names.
extern qvf::Hook<int(std::uint32_t state)> HEAD_SetState;
extern qvf::Hook<std::int32_t(std::int32_t value)> HEAD_GetPrintState;
extern qvf::Hook<void(std::int32_t value)> HEAD_ApplyBoardValues;
extern qvf::Hook<std::int32_t(std::int32_t strength)> StartHeadsCleaning;
extern qvf::Hook<int(int value)> QVHC_Command41;
extern qvf::Hook<int(int value1, int value2)> QVHC_Command48;
extern qvf::Hook<int(int subcommand, int value)> QVHC_HeadSpit;
extern qvf::Hook<int()> QVHC_GetHeadSpit;

}  // namespace machine_hooks
