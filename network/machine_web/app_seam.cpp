/*
 * Holds the web documents' machine data in process memory and passes environment log reads on to
 * KvrApp. Print jobs and events each sit behind their own mutex and can be copied out, so a page
 * can format them without holding a lock. Identity and counters are one shared object that callers
 * reach through Data() while holding DataMutex(). Hooks are replaceable callbacks, two of which
 * have defaults here.
 */
#include "network/machine_web/app_seam.h"

#include <cstring>

#include "app/data/env_log.h"
#include "app/kvr_app.h"
#include "machine/ctrl/ctrl_remote.h"

namespace appseam {
namespace {

std::mutex listMutex;  // the print-job list's lock
std::vector<PrintJobRecord> jobs;
// Guarded by listMutex too, although it is not an element of jobs.
PrintJobRecord currentJob{};

std::mutex eventMutex;
std::vector<EventRecord> events;
EventDefinition eventTable[kEventTypes] = {};

constexpr const char* kColourHtml[] = {
    "",        "#404040", "#A0A0A0", "#FF0000", "#FF8000",   "#FFC000", "#F5E31D", "#04e904", "#00e6e6",
    "#0000FF", "#ab29f6", "#d718d7", "#FFFFFF", "#40FFF080", "#C0C0C0", "#FF8080", "#FFC0A0", "#FFFFA0",
    "#A0FFA0", "#A0DFFF", "#A0A0FF", "#A0A0FF", "#FFA0FF", "#FF00FF",   "#FFFF00",
};
static_assert(std::size(kColourHtml) == 25, "one HTML colour per colour index");

}  // namespace

std::atomic<bool> PowerOffAllowed{false};
std::atomic<bool> PowerOffRequest{false};
std::atomic<std::int32_t> PowerControlEnabled{0};

std::unique_ptr<PrintJobRecord[]> CopyPrintJobs(int& count) {
    std::lock_guard lock(listMutex);
    count = static_cast<int>(jobs.size());
    // One extra zeroed record keeps the array non-empty when there are no jobs; count leaves it
    // out.
    auto copy = std::make_unique<PrintJobRecord[]>(jobs.size() + 1);
    if (!jobs.empty()) std::memcpy(copy.get(), jobs.data(), jobs.size() * sizeof(PrintJobRecord));
    return copy;
}

// Callers must pair take and release on the same thread. CopyPrintJobs and SetPrintJobs lock the
// same non-recursive mutex, so calling them in between would deadlock.
void LockPrintJobs(bool take) {
    if (take)
        listMutex.lock();
    else
        listMutex.unlock();
}

PrintJobRecord& CurrentJobRecord() { return currentJob; }
int PrintJobCountLocked() { return static_cast<int>(jobs.size()); }
const PrintJobRecord& PrintJobLocked(int index) { return jobs[static_cast<std::size_t>(index)]; }

void SetPrintJobs(const std::vector<PrintJobRecord>& records) {
    std::lock_guard lock(listMutex);
    jobs = records;
}

std::unique_ptr<EventRecord[]> ReadEventLog(int& count) {
    std::lock_guard lock(eventMutex);
    count = static_cast<int>(events.size());
    auto copy = std::make_unique<EventRecord[]>(events.size() + 1);
    if (!events.empty()) std::memcpy(copy.get(), events.data(), events.size() * sizeof(EventRecord));
    return copy;
}

void SetEventLog(const std::vector<EventRecord>& list) {
    std::lock_guard lock(eventMutex);
    events = list;
}

EventDefinition* EventTable() { return eventTable; }

std::unique_ptr<EnvDayRow[]> ReadEnvLog(int& count) {
    std::int32_t days = 0;
    auto rows = KvrApp::ReadEnvLog(days);
    count = days;
    return rows;
}

MachineData& Data() {
    static MachineData data;
    return data;
}

std::mutex& DataMutex() {
    static std::mutex mutex;
    return mutex;
}

namespace {
// Only these two hooks get a function; the others stay empty, and calling an empty std::function
// throws, so test them first.
JobHooks defaultHooks() {
    JobHooks hooks;
    hooks.enterLocalMode = [] { CTRL_EnterLocalMode(true); };
    hooks.machineStatus = [] {
        const KvrApp* app = KvrApp::Instance();
        // Without an application object the state reads as 0.
        return app ? app->PrinterState() : 0;
    };
    return hooks;
}
}  // namespace

JobHooks& Hooks() {
    static JobHooks hooks = defaultHooks();
    return hooks;
}

const char* ColourHtml(int colourIndex) {
    return colourIndex >= 0 && colourIndex < static_cast<int>(std::size(kColourHtml)) ? kColourHtml[colourIndex]
                                                                                       : "";
}

void Reset() {
    SetPrintJobs({});
    {
        // Locked only after SetPrintJobs has returned, since that takes listMutex itself.
        std::lock_guard lock(listMutex);
        currentJob = PrintJobRecord{};
    }
    SetEventLog({});
    std::memset(eventTable, 0, sizeof eventTable);
    {
        std::lock_guard lock(DataMutex());
        Data() = MachineData{};
    }
    PowerOffAllowed = false;
    PowerOffRequest = false;
    PowerControlEnabled = 0;
    Hooks() = defaultHooks();
}

}  // namespace appseam
