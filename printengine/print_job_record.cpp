/*
 * Passes job records, event-log reads and ink usage on to the services the application installed,
 * and keeps them in memory here for each service that is empty. The choice is made anew at each
 * call, under the one mutex; production events go by the machine's hook instead.
 */
#include "printengine/print_job_record.h"

#include <ctime>
#include <mutex>

#include "machine/machine_hooks.h"

namespace printengine {
namespace {
std::mutex recordsMutex;  // the print-job list's lock
std::vector<PrintJobRecord>& records = Records().records;
std::vector<TimedEvent>& events = Records().events;
std::vector<InkUsage>& usage = Records().usage;
JobRecordServices services;
}  // namespace

void SetJobRecordServices(JobRecordServices s) {
    std::lock_guard lock(recordsMutex);
    services = std::move(s);
}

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
    std::unique_lock lock(recordsMutex);
    // The function is copied out and the lock released before the call, so a service may be slow
    // or call back into these functions without blocking on the non-recursive mutex.
    if (auto store = services.storePrintJob) {
        lock.unlock();
        store(record, append);
        return;
    }
    // An overwrite with nothing stored yet becomes an append, because back() needs a non-empty
    // vector.
    if (append || records.empty())
        records.push_back(record);
    else
        records.back() = record;
}

void RecordProductionEvent(std::int32_t code, std::int32_t value) {
    if (machine_hooks::RecordProductionEvent.Installed()) {
        machine_hooks::RecordProductionEvent(code, value);
        return;
    }
    std::lock_guard lock(recordsMutex);
    events.push_back({static_cast<std::int64_t>(std::time(nullptr)), code});
}

std::vector<TimedEvent> ReadEventLog() {
    std::unique_lock lock(recordsMutex);
    if (auto read = services.readEventLog) {
        lock.unlock();
        return read();
    }
    return events;
}

void AddInkUsage(const std::string& ink, int colourIndex, float ml) {
    std::unique_lock lock(recordsMutex);
    if (auto add = services.addInkUsage) {
        lock.unlock();
        add(ink, colourIndex, ml);
        return;
    }
    // Adds to existing entries only: an ink and colour index without one leaves the list as it is.
    for (InkUsage& u : usage)
        if (u.ink == ink && u.colourIndex == colourIndex) u.ml += ml;
}
}  // namespace printengine
