#pragma once
// The application's job records, production events, ink usage, identity, counters and environment log as the
// machine's web documents read them. The application keeps these in its data files; until it does, they live
// here in memory, filled by the application (or a test) through the setters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/env_log.h"
#include "app/data/usage_counters.h"

namespace appseam {

#pragma pack(push, 1)
struct PrintJobInk {
    char inkType[32];
    char partNumber[16];
    std::uint8_t colourIndex;
    std::uint8_t cleanSoft, cleanNormal, cleanStrong;
    float inkToPrint;  // ml
    float inkToClean;  // ml
};
static_assert(sizeof(PrintJobInk) == 60, "ink entry of a job record");

// One record of "printjobs5.dat", little-endian.
struct PrintJobRecord {
    char name[128];
    char userName[31];
    std::int8_t direction;  // 0 Uni, 1 Bidi, 2 VuzurUviz
    std::int32_t printModeId;  // 0: an entry without print mode (idle entry)
    std::int32_t width;            // mm
    std::int32_t requestedLength;  // mm
    std::int32_t printedLength;    // mm
    std::int64_t startTime;
    std::int64_t endTime;  // 0 while running
    char mediaName[30];
    std::int16_t headGap;  // tenths of a millimetre above the machine's base gap
    PrintJobInk inks[8];
    std::uint8_t status;  // 0 in progress, 1 completed, 2 short, 3 aborted, 4 error, 5 incomplete log
    std::uint8_t inkCount;
    std::uint8_t headsPerColour;
    std::uint8_t activeRows;
    std::uint16_t foldDetections;
    std::uint16_t pauseCounter;
    std::int32_t pauseTime;  // seconds
    std::int32_t errorCode, errorValue1, errorValue2;
    std::int32_t firstEvent;
    std::uint16_t eventCount;
    std::uint8_t pad1[2];
    char orderNumber[16];
    char uuid[40];
    std::uint8_t fireSettings;  // 1: the fire fields below are set
    std::uint8_t fireDensity;   // 0 100 %, 1 75, 2 50, 3 25
    std::uint8_t firePulses;
    std::uint16_t shadedSize;
    std::uint16_t fireCount;
    std::uint16_t fireDistance;
    std::uint8_t reserved[1024 - 0x321];
};
static_assert(sizeof(PrintJobRecord) == 1024, "printjobs5.dat record");
static_assert(offsetof(PrintJobRecord, status) == 0x2C0, "status offset");
static_assert(offsetof(PrintJobRecord, orderNumber) == 0x2E0, "order offset");
static_assert(offsetof(PrintJobRecord, fireDistance) == 0x31F, "fire distance offset");

// One production event of "events.log".
struct EventRecord {
    std::int32_t time;
    std::int32_t duration;  // seconds
    float position;         // metres
    std::uint8_t code;
    char description[40];
    char notes[75];
};
static_assert(sizeof(EventRecord) == 128, "events.log record");
static_assert(offsetof(EventRecord, code) == 12, "event code offset");

struct EventDefinition {
    std::uint8_t code;
    std::uint8_t remarksRequired;
    char description[38];
};
static_assert(sizeof(EventDefinition) == 40, "event type row");
constexpr int kEventTypes = 40;
#pragma pack(pop)

struct InkUsageRecord {
    char inkName[32] = {};
    std::uint8_t colourIndex = 0;
    std::uint8_t channel = 0;  // assigned channel + 1, 0 for none
    std::uint32_t cleanings[3] = {};  // soft, normal, strong
    double inkToPrint = 0;            // ml
};

// A day of the environment log: 96 quarter hours of temperature and humidity.
using EnvDayRow = ::EnvDayRow;

// A fixed text field of a record, which need not end with a zero.
template <std::size_t N>
std::string Text(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n]) ++n;
    return std::string(field, n);
}

// The print-job list: records, count and the current job's record, under the list's lock.
std::unique_ptr<PrintJobRecord[]> CopyPrintJobs(int& count);
void LockPrintJobs(bool take);
// With the list's lock held: the current job's record, the number of records and one of them.
PrintJobRecord& CurrentJobRecord();
int PrintJobCountLocked();
const PrintJobRecord& PrintJobLocked(int index);
void SetPrintJobs(const std::vector<PrintJobRecord>& records);

std::unique_ptr<EventRecord[]> ReadEventLog(int& count);
void SetEventLog(const std::vector<EventRecord>& events);
EventDefinition* EventTable();

// Day rows of the working folder's "envlog.dat" (8-byte samples), oldest first; null and 0 when missing.
std::unique_ptr<EnvDayRow[]> ReadEnvLog(int& count);

// Identity, counters and ink usage of the application.
struct MachineData {
    std::string modelName, modelOptions;
    std::string manufacturingId, orderId;
    std::uint32_t systemId = 0;
    std::int64_t installationDate = 0;
    std::string netAddress, netMask, gateway;
    std::vector<InkUsageRecord> inkUsage;
    float inkPerCleaning[3] = {};  // ml per cleaning of each strength
    std::uint8_t tankLow[8] = {};  // the channels' tank-low status bits
    float baseHeadGap = 0;          // mm
    UsageCounters counters{};       // read when the program runs without its application object
    std::string printerName;
};
MachineData& Data();
std::mutex& DataMutex();

// Power control: whether the machine allows power-off, and the request "/power_off" sets.
extern std::atomic<bool> PowerOffAllowed;
extern std::atomic<bool> PowerOffRequest;
extern std::atomic<std::int32_t> PowerControlEnabled;  // "Devices.Enable.PowerControl"

// What the job intake and the print-mode table report; the print engine fills these in.
struct JobHooks {
    std::function<std::string()> statusText;                // JOB_StatusText
    std::function<int()> bufferFill;                        // JOB_BufferFill
    std::function<std::string(std::int32_t)> printModeName;  // PRINTMODE_Name
    std::function<void()> enterLocalMode;                   // CTRL_EnterLocalMode waiting for the moves
    std::function<std::int32_t()> linesReceived, linesNeeded;
    std::function<std::int32_t()> machineStatus;             // the printer state of the application
};
JobHooks& Hooks();

// The colour's HTML colour, by colour index; empty for no colour and outside the table.
const char* ColourHtml(int colourIndex);

// Back to empty lists and defaults (tests).
void Reset();

}  // namespace appseam
