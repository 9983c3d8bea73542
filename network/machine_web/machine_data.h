#pragma once
// What the machine's web pages and documents read of the application: its data (print-job list, event log
// and event types, identity, counters, ink usage) through the application object, the running job's record
// of the print engine, parameters by name, and the few values that have no home in the application yet.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/env_log.h"
#include "app/data/event_record.h"
#include "app/data/ink_table.h"
#include "app/data/print_job_record.h"
#include "app/data/usage_counters.h"
#include "frameworklib/core/hooks/hook.h"

class KvrApp;

namespace machineweb {

// The name a web request holds the machine under while it reads it (machine/machine_use.h).
constexpr const char* kWebMachineUser = "Web request";

// The application object; null while the program has none (the data then reads as empty).
KvrApp* App();

// A fixed text field of a record, which need not end with a zero.
template <std::size_t N>
std::string Text(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n]) ++n;
    return std::string(field, n);
}

// The print-job list, copied under its lock.
std::vector<PrintJobRecord> CopyPrintJobs();
// Under the list's lock: the running job's record (index < 0) or record index (an empty record past the
// list), and the number of records.
PrintJobRecord PrintJobAt(int index, int& count);
// The running job's record as the print engine fills it, read without the lock (a snapshot).
PrintJobRecord CurrentJob();
int PrintJobCount();

std::vector<EventRecord> ReadEventLog();
// The application's 40 event types; null without an application.
EventDefinition* EventTable();
std::int32_t SaveEventList();

MachineInfo Info();
void SetInfo(const MachineInfo& info);
std::int32_t SaveInfo();
UsageCounters Counters();
std::vector<InkUsageRecord> InkUsage();
// Ink consumed by one cleaning of strength 0 (soft), 1 (normal), 2 (strong), ml.
float InkPerCleaning(int strength);
// Whether the channel's tank is low; nothing while the machine stops or is being rebuilt (it is not lent to web
// requests then), and for a channel out of range.
std::optional<bool> TankLow(int channel);

namespace hooks {
// For the tests: called by a web request in the middle of its read of the machine (a tank's level, a word of the
// PDO monitor's device), to hold it there (none: nothing).
extern qvf::Hook<void()> ReadingMachine;
}  // namespace hooks

// The identity the info page and document show.
struct Identity {
    std::string printerName, modelName, modelOptions;
    std::string manufacturingId, orderId;
    std::uint32_t systemId = 0;
    std::string netAddress, netMask, gateway;
};
Identity ReadIdentity();
// The machine's system id (0: none); set by the program where it knows one.
extern std::atomic<std::uint32_t> SystemId;

// The printheads history: the heads at their positions now (columns and rows from 0) and every other head
// record, whose ink text holds the ink name, '#' and the colour index (0 outside the colour list).
struct HeadsHistory {
    struct Installed {
        int column, row;
        std::string serial;
        std::int64_t installed;
    };
    struct Removed {
        std::string serial;
        std::int64_t installed, removed;
        std::string ink;
        int colourIndex;
    };
    std::vector<Installed> installed;
    std::vector<Removed> removed;
};
HeadsHistory ReadHeadsHistory();

// A parameter's text or number by name; "" and 0 when it is not declared.
std::string ParmText(const char* name);
int ParmInt(const char* name);
// Sets the parameter from text with notification; false when it is not declared or refuses the text.
bool SetParmFromText(const char* name, const char* text);

// A line of the network log source: refused requests of the pages.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of the head driver's log source.
void HeadLogLine(const char* text);

// The machine's base head gap (mm), which the job documents add to a record's gap.
extern std::atomic<float> BaseHeadGap;
// Power control: whether the machine allows power-off now, and the request "/power_off" sets.
extern std::atomic<bool> PowerOffAllowed;
extern std::atomic<bool> PowerOffRequest;

// What the job intake, the print-mode table and the controller report. They call the print engine and the
// machine; a test replaces them.
struct JobHooks {
    std::function<std::string()> statusText;                // JOB_StatusText
    std::function<int()> bufferFill;                        // JOB_BufferFill
    std::function<std::string(std::int32_t)> printModeName;  // PRINTMODE_Name
    // CTRL_EnterLocalMode waiting for the moves; false when the machine was not lent for it (it stops or is being
    // rebuilt).
    std::function<bool()> enterLocalMode;
    std::function<std::int32_t()> linesReceived, linesNeeded;
    std::function<std::int32_t()> machineStatus;  // the application's printer state
    std::function<std::int32_t()> reloadInks;     // KvrApp::ReloadInks
    std::function<int(int column, int row, const char* ink, int colourIndex)> downloadWaveform;
};
JobHooks& Hooks();
// Back to the real calls and the defaults above (tests).
void ResetHooks();

// A waveform file or download name the pages accept: a plain file name below 64 characters.
bool PlainFileName(const std::string& name);

// The colour's HTML colour, by colour index; empty for no colour and outside the table.
const char* ColourHtml(int colourIndex);

// Day rows of the working folder's "envlog.dat", oldest first; null and 0 when missing.
std::unique_ptr<EnvDayRow[]> ReadEnvLog(int& count);

}  // namespace machineweb
