#pragma once
// What the job start and end keep: a job's record, the production events, the ink usage. They go to the
// application's hooks (printengine/engine_hooks.h) once it installs them, the production events to the panel
// through the machine's hook (machine/machine_hooks.h); until then they are kept in memory here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The record is the application's: one definition for the engine, the job list and the web documents.
#include "app/data/print_job_record.h"

namespace printengine {
// A production event as the job start reads them: its time and code, by index in the event log.
struct TimedEvent {
    std::int64_t time;
    std::int32_t code;
};

// The in-memory stand-ins, kept while the application's hooks are not installed. A part of the engine's state
// (printengine/engine_state.h).
struct InkUsage {
    std::string ink;
    int colourIndex;
    double ml;
};
struct RecordsPart {
    std::vector<PrintJobRecord> records;
    std::vector<TimedEvent> events;
    std::vector<InkUsage> usage;
};
RecordsPart& Records();

// The in-memory stand-ins (what a test reads).
std::vector<PrintJobRecord> StoredPrintJobs();
std::vector<TimedEvent>& MemoryEventLog();
std::vector<InkUsage>& MemoryInkUsage();
void ClearMemoryRecords();

void StorePrintJob(const PrintJobRecord& record, bool append);
// Records a production event (34 job start, 35 job end) on the main panel.
void RecordProductionEvent(std::int32_t code, std::int32_t value);
std::vector<TimedEvent> ReadEventLog();
void AddInkUsage(const std::string& ink, int colourIndex, float ml);
}  // namespace printengine
