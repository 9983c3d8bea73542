#pragma once
// What the print engine asks of the application: its event log, ink usage, counters and head records. The
// application installs them when it is made; a test installs its own. Without one a call does nothing.
#include <cstdint>

#include "frameworklib/core/hooks/hook.h"

struct EventRecord;

namespace printengine::hooks {

// Appends a production event record with its start time to the event log: its index, or -1.
extern qvf::Hook<std::int32_t(const EventRecord& record, std::int64_t start)> AddEvent;
// Counts one cleaning of the strength on the ink-usage row of the ink and colour index.
extern qvf::Hook<void(const char* ink, int colourIndex, int strength)> CountInkCleaning;
// Writes the counters (and the ink usage when it changed), as each job's end asks.
extern qvf::Hook<void()> SaveCounters;
// Writes the head list to "heads.dat".
extern qvf::Hook<void()> SaveHeads;

}  // namespace printengine::hooks

namespace printengine {
// Installs the print engine's head calls into the machine's hooks (machine/machine_hooks.h).
void ConnectMachineHeads();
}  // namespace printengine
