#pragma once
// The application's services the job start and end use: storing a job's record, the event log, the ink usage.
// The application installs its own services; until then they are kept in memory here. The production events
// go to the panel through the machine's hook (machine/machine_hooks.h), kept here while none is installed.
#include <cstddef>
#include <cstdint>
#include <functional>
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

struct JobRecordServices {
    // Keeps the record: append (true) or overwrite the last one (false).
    std::function<void(const PrintJobRecord&, bool append)> storePrintJob;
    std::function<std::vector<TimedEvent>()> readEventLog;
    // Adds ml to the ink-usage entry of the waveform name and colour index (none: nothing).
    std::function<void(const std::string& ink, int colourIndex, float ml)> addInkUsage;
};
// Installs the application's services; empty members fall back to the in-memory ones below.
void SetJobRecordServices(JobRecordServices services);

// The in-memory stand-ins, kept until the application installs its services. A part of the engine's state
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
