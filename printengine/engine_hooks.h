#pragma once
// What the print engine asks of the application: its event log, ink usage, counters, head records and job list.
// The application installs the first four when it is made, the program's global objects the job list's; a test
// installs its own (tests/common/scoped_hook.h). Without one a call does nothing, except those of the job list,
// the event log's events and the ink usage, whose records the engine then keeps in memory
// (printengine/print_job_record.h). The job's production events take the machine's hook (machine/machine_hooks.h).
#include <cstdint>
#include <string>
#include <vector>

#include "frameworklib/core/hooks/hook.h"

struct EventRecord;
struct PrintJobRecord;

namespace printengine {
struct TimedEvent;
}

namespace printengine::hooks {

// Appends a production event record with its start time to the event log: its index, or -1.
extern qvf::Hook<std::int32_t(const EventRecord& record, std::int64_t start)> AddEvent;
// Counts one cleaning of the strength on the ink-usage row of the ink and colour index.
extern qvf::Hook<void(const char* ink, int colourIndex, int strength)> CountInkCleaning;
// Writes the counters (and the ink usage when it changed), as each job's end asks.
extern qvf::Hook<void()> SaveCounters;
// Writes the head list to "heads.dat".
extern qvf::Hook<void()> SaveHeads;

// Keeps a job's record in the job list: append (true) or overwrite the last one (false).
extern qvf::Hook<void(const PrintJobRecord& record, bool append)> StorePrintJob;
// The event log's events, as the job start reads them.
extern qvf::Hook<std::vector<TimedEvent>()> ReadEventLog;
// Adds ml to the ink-usage entry of the waveform name and colour index (none: nothing).
extern qvf::Hook<void(const std::string& ink, int colourIndex, float ml)> AddInkUsage;

}  // namespace printengine::hooks

namespace printengine {
// Installs the print engine's head calls into the machine's hooks (machine/machine_hooks.h).
void ConnectMachineHeads();
}  // namespace printengine
