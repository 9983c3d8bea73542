#pragma once
// The job list's record of one print job (1024 bytes, little-endian), and the application's services the
// job start and end use: storing the record, the production events, the ink usage. The application installs
// its own services; until then they are kept in memory here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct PrintJobInk {
    char Type[32];  // ink waveform name
    char PartNumber[16];
    std::uint8_t Color;  // colour index
    std::uint8_t Soft;
    std::uint8_t Normal;
    std::uint8_t Strong;
    float ToPrint;  // ml
    float ToClean;
};

struct PrintJobRecord {
    char Name[128];
    char User[31];
    std::uint8_t Direction;  // 0 "Uni", 1 "Bidi", 2 "VuzurUviz"
    std::int32_t PrintMode;
    std::int32_t Width;            // mm
    std::int32_t RequestedLength;  // mm
    std::int32_t PrintedLength;    // mm
    std::int64_t StartTime;        // seconds since 1970
    std::int64_t EndTime;          // 0 while the job runs
    char Media[30];
    std::int16_t HeadGap;  // tenths of a millimetre
    PrintJobInk Inks[8];
    std::uint8_t Status;  // 0 in progress, 1 completed, 2 short, 3 aborted, 4 aborted with an error, 5 incomplete log
    std::uint8_t ColorCount;
    std::uint8_t RowCount;
    std::uint8_t ActiveRows;
    std::uint16_t FoldDetected;
    std::uint16_t PauseCounter;
    std::int32_t PauseTime;
    std::int32_t Error[3];
    std::int32_t FirstEvent;
    std::uint16_t EventCount;
    std::uint8_t reserved1[2];
    char Order[16];
    char UUID[40];
    std::uint8_t FireDataPresent;
    std::uint8_t FireDensity;
    std::uint8_t FirePulses;
    std::int16_t ShadedSize;
    std::int16_t FireCount;
    std::int16_t FireDistance;
    std::uint8_t reserved2[223];
};
#pragma pack(pop)

static_assert(sizeof(PrintJobInk) == 60 && offsetof(PrintJobInk, Color) == 48 && offsetof(PrintJobInk, ToPrint) == 52);
static_assert(sizeof(PrintJobRecord) == 1024);
static_assert(offsetof(PrintJobRecord, User) == 0x080 && offsetof(PrintJobRecord, Direction) == 0x09F);
static_assert(offsetof(PrintJobRecord, PrintMode) == 0x0A0 && offsetof(PrintJobRecord, StartTime) == 0x0B0);
static_assert(offsetof(PrintJobRecord, EndTime) == 0x0B8 && offsetof(PrintJobRecord, Media) == 0x0C0);
static_assert(offsetof(PrintJobRecord, HeadGap) == 0x0DE && offsetof(PrintJobRecord, Inks) == 0x0E0);
static_assert(offsetof(PrintJobRecord, Status) == 0x2C0 && offsetof(PrintJobRecord, FoldDetected) == 0x2C4);
static_assert(offsetof(PrintJobRecord, PauseTime) == 0x2C8 && offsetof(PrintJobRecord, Error) == 0x2CC);
static_assert(offsetof(PrintJobRecord, FirstEvent) == 0x2D8 && offsetof(PrintJobRecord, EventCount) == 0x2DC);
static_assert(offsetof(PrintJobRecord, Order) == 0x2E0 && offsetof(PrintJobRecord, UUID) == 0x2F0);
static_assert(offsetof(PrintJobRecord, FireDataPresent) == 0x318 && offsetof(PrintJobRecord, ShadedSize) == 0x31B);
static_assert(offsetof(PrintJobRecord, FireCount) == 0x31D && offsetof(PrintJobRecord, FireDistance) == 0x31F);

namespace printengine {
// A production event as the job start reads them: its time and code, by index in the event log.
struct TimedEvent {
    std::int64_t time;
    std::int32_t code;
};

struct JobRecordServices {
    // Keeps the record: append (true) or overwrite the last one (false).
    std::function<void(const PrintJobRecord&, bool append)> storePrintJob;
    // Records a production event (34 job start, 35 job end) on the main panel.
    std::function<void(std::int32_t code, std::int32_t value)> recordProductionEvent;
    std::function<std::vector<TimedEvent>()> readEventLog;
    // Adds ml to the ink-usage entry of the waveform name and colour index (none: nothing).
    std::function<void(const std::string& ink, int colourIndex, float ml)> addInkUsage;
};
// Installs the application's services; empty members fall back to the in-memory ones below.
void SetJobRecordServices(JobRecordServices services);

// The in-memory stand-ins (what a test reads).
std::vector<PrintJobRecord> StoredPrintJobs();
std::vector<TimedEvent>& MemoryEventLog();
struct InkUsage {
    std::string ink;
    int colourIndex;
    double ml;
};
std::vector<InkUsage>& MemoryInkUsage();
void ClearMemoryRecords();

void StorePrintJob(const PrintJobRecord& record, bool append);
void RecordProductionEvent(std::int32_t code, std::int32_t value);
std::vector<TimedEvent> ReadEventLog();
void AddInkUsage(const std::string& ink, int colourIndex, float ml);
}  // namespace printengine
