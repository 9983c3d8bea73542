/*
 * Defines the single instance of each hook that the header declares extern, so callers and
 * installers share the same objects; each signature here has to match its declaration there.
 */
#include "machine/machine_hooks.h"

namespace machine_hooks {

qvf::Hook<bool(std::int32_t, std::int32_t)> RecordProductionEvent;
qvf::Hook<std::int32_t(std::int32_t, const char*, const char*)> AddEventText;
qvf::Hook<bool(std::int64_t, std::int32_t, std::int32_t)> AppendEnvLog;

qvf::Hook<int(std::uint32_t)> HEAD_SetState;
qvf::Hook<std::int32_t(std::int32_t)> HEAD_GetPrintState;
qvf::Hook<void(std::int32_t)> HEAD_ApplyBoardValues;
qvf::Hook<std::int32_t(std::int32_t)> StartHeadsCleaning;
qvf::Hook<int(int)> QVHC_Command41;
qvf::Hook<int(int, int)> QVHC_Command48;
qvf::Hook<int(int, int)> QVHC_HeadSpit;
qvf::Hook<int()> QVHC_GetHeadSpit;

}  // namespace machine_hooks
