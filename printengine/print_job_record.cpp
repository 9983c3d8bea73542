#include "printengine/print_job_record.h"

#include <ctime>
#include <mutex>

#include "machine/machine_hooks.h"
#include "printengine/engine_hooks.h"

namespace printengine {
namespace {
std::mutex recordsMutex;  // the print-job list's lock
std::vector<PrintJobRecord>& records = Records().records;
std::vector<TimedEvent>& events = Records().events;
std::vector<InkUsage>& usage = Records().usage;
}  // namespace

std::vector<PrintJobRecord> StoredPrintJobs() {
    std::lock_guard lock(recordsMutex);
    return records;
}
std::vector<TimedEvent>& MemoryEventLog() { return events; }
std::vector<InkUsage>& MemoryInkUsage() { return usage; }

void ClearMemoryRecords() {
    std::lock_guard lock(recordsMutex);
    records.clear();
    events.clear();
    usage.clear();
}

void StorePrintJob(const PrintJobRecord& record, bool append) {
    hooks::StorePrintJob.CallOr(
        [](const PrintJobRecord& kept, bool appended) {
            std::lock_guard lock(recordsMutex);
            if (appended || records.empty())
                records.push_back(kept);
            else
                records.back() = kept;
        },
        record, append);
}

void RecordProductionEvent(std::int32_t code, std::int32_t value) {
    machine_hooks::RecordProductionEvent.CallOr(
        [](std::int32_t eventCode, std::int32_t) {
            std::lock_guard lock(recordsMutex);
            events.push_back({static_cast<std::int64_t>(std::time(nullptr)), eventCode});
            return true;
        },
        code, value);
}

std::vector<TimedEvent> ReadEventLog() {
    return hooks::ReadEventLog.CallOr([] {
        std::lock_guard lock(recordsMutex);
        return events;
    });
}

void AddInkUsage(const std::string& ink, int colourIndex, float ml) {
    hooks::AddInkUsage.CallOr(
        [](const std::string& name, int colour, float added) {
            std::lock_guard lock(recordsMutex);
            for (InkUsage& u : usage)
                if (u.ink == name && u.colourIndex == colour) u.ml += added;
        },
        ink, colourIndex, ml);
}
}  // namespace printengine
