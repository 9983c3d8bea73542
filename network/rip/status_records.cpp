/*
 * Turns values handed in by the caller into fixed-layout records, and converts between Unix
 * seconds and a system time. The builders start from zeroed records and fill texts through
 * PutText, so unfilled entries and the tail of a text go out as zeros. For the status record
 * stateRow picks code and text first, and that code decides whether progress is filled; machine
 * info takes coarser texts from machineStateText. Nothing is kept between calls, so their order is
 * free.
 */
#include "network/rip/status_records.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "printengine/job_start.h"
#include "printengine/print_modes.h"

namespace rip {
namespace {
// The code sent is not the machine status: status 3 has no code of its own, so statuses 4 to 7
// send 3 to 6, and codes 7 to 11 tell apart what a ready machine is doing.
struct StateRow {
    std::uint8_t code;
    const char* text;
};
// By machine status code 0 to 7; status 3 (ready) is refined by the job state and the remote mode.
constexpr StateRow kMachineStates[] = {
    {0, "Booting... Please wait..."},     {1, "Printer initialization required!"},
    {2, "Initializing... Please wait..."}, {0, nullptr},
    {3, "Emergency button engaged!"},      {4, "Printer in maintenance mode!"},
    {5, "First setup not terminated!"},    {6, "Printer error condition!"},
};
constexpr int kReadyStatus = 3, kErrorStatus = 7;
constexpr StateRow kLocalIdle{7, "Printer in local mode..."};
constexpr StateRow kRemoteIdle{8, ""};
constexpr StateRow kPrinting{9, "Printing..."};
constexpr StateRow kPaused{10, "Paused..."};
constexpr StateRow kAborting{11, "Aborting job... Please Wait..."};
constexpr std::uint8_t kTankLevels[] = {0, 10, 100};  // by tank state: empty, low, ok

// The order of the tests is the precedence on a ready machine: aborting, pending error, idle, then
// the job, which reads as printing in remote and paused in local mode. The table's row for status
// 3 has a null text and must not be returned, since PutText makes a std::string of it.
StateRow stateRow(const StatusInputs& in) {
    if (in.machineStatus < 0 || in.machineStatus >= static_cast<int>(std::size(kMachineStates))) return {0, ""};
    if (in.machineStatus != kReadyStatus) return kMachineStates[in.machineStatus];
    if (in.jobState == printengine::kJobAborting) return kAborting;
    // A ready machine whose error box is not answered takes no job: the RIP must not read it as ready.
    if (in.errorPending) return kMachineStates[kErrorStatus];
    if (in.jobState == printengine::kJobNone) return in.remote ? kRemoteIdle : kLocalIdle;
    return in.remote ? kPrinting : kPaused;
}

// Unlike stateRow this ignores remote mode and pending errors, so a paused job still reads as
// printing. A status without a case gives an empty text, not null, because PutText needs a valid
// string.
const char* machineStateText(std::int32_t status, std::int32_t jobState) {
    switch (status) {
    case 0:
    case 1:
    case 2: return "Booting...";
    case 3: return jobState == printengine::kJobNone ? "Idle." : "Printing...";
    case 4: return "Emergency!";
    case 5: return "Maintenance";
    case 7: return "Error";
    default: return "";
    }
}

constexpr std::uint8_t familyMask(char family) { return family == 'A' ? 7 : family == 'B' ? 15 : 0; }
}  // namespace

void PutText(char* field, std::size_t size, const std::string& text) {
    // Without this, size - 1 would wrap to a huge limit.
    if (size == 0) return;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

StatusRecord BuildStatusRecord(const StatusInputs& in) {
    StatusRecord r{};
    const StateRow row = stateRow(in);
    r.code = row.code;
    PutText(r.text, row.text);
    // Requiring more than 0 lines avoids a division by zero and a negative count cast to a huge
    // one. The product is 64-bit because 32 bits overflow from 42949673 lines on. 1500 lines of
    // 1000 give 150, stored as 100.
    if ((row.code == kPrinting.code || row.code == kPaused.code) && in.linesNeeded > 0) {
        // A job padded past its last line must not wrap the byte.
        const std::uint64_t percent = std::uint64_t{in.linesReceived} * 100 / static_cast<std::uint64_t>(in.linesNeeded);
        r.progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
    }
    const int colours = std::clamp(in.colours, 0, kInkEntries);
    // A slot not in use stays 0, the same value as an empty tank; tank states above 2 read as ok.
    for (int c = 0; c < colours; ++c)
        if (in.inUse[c]) r.inkLevel[c] = kTankLevels[std::min<int>(in.tankState[c], 2)];
    // Clamped first, as converting a double beyond the int32 range is undefined. 12.3456 m becomes
    // 12345 mm, the fraction dropped.
    const double mm = std::clamp(in.printedMetres * 1000.0, -2147483648.0, 2147483647.0);
    r.printedLength = static_cast<std::int32_t>(mm);
    return r;
}

InkInfoRecord BuildInkInfoRecord(const InkInputs& in) {
    InkInfoRecord r{};
    // The colour count and indexes are ignored here: four fixed codes all carry the first name.
    if (in.dualCmyk) {
        r.count = 4;
        r.dualCmyk = 1;
        for (int i = 0; i < 4; ++i) {
            r.entries[i].colour = kDualCmykCodes[i];
            PutText(r.entries[i].name, in.name[0]);
        }
        return r;
    }
    const int colours = std::clamp(in.colours, 0, kInkEntries);
    r.count = static_cast<std::uint8_t>(colours);
    for (int i = 0; i < colours; ++i) {
        const int index = in.colourIndex[i];
        // Codes the RIP does not know (and negative ones) read as black.
        r.entries[i].colour = static_cast<std::uint8_t>(index < 0 || index > kHighestColourCode ? 1 : index);
        PutText(r.entries[i].name, in.name[i]);
    }
    return r;
}

MachineInfoRecord BuildMachineInfoRecord(const MachineInfoInputs& in) {
    MachineInfoRecord r{};
    PutText(r.printerName, in.printerName.empty() ? std::string(kUnnamedPrinter) : in.printerName);
    PutText(r.modelName, in.modelName);
    PutText(r.stateText, machineStateText(in.machineStatus, in.jobState));
    PutText(r.manufacturingId, in.manufacturingId);
    PutText(r.version, kSoftwareVersion);
    PutText(r.orderId, in.orderId);
    r.installationDate = in.installationDate;
    r.systemId = static_cast<std::int32_t>(in.systemId);
    return r;
}

std::vector<PrintModeRecord> BuildPrintModeRecords(const std::vector<const PrintModeEntry*>& modes) {
    std::size_t count = 0;
    while (count < modes.size() && modes[count]) ++count;
    // The count includes the test modes: RIPs read it, and get their records as zeros.
    std::vector<PrintModeRecord> records(count, PrintModeRecord{});
    for (std::size_t i = 0; i < count; ++i) {
        const PrintModeEntry& m = *modes[i];
        const char family = m.name ? m.name[0] : 0;
        // Stops rather than skips: of five modes with a 'T' third, five records return and only
        // the first two are filled.
        if (family == 'T') break;
        PrintModeRecord& r = records[i];
        r.family = family;
        // The label may fill its array without a terminator, so its length is bounded by the
        // array.
        PutText(r.label, std::string(m.label, strnlen(m.label, sizeof m.label)));
        r.xResolution = m.xResolution;
        r.yResolution = m.yResolution;
        r.levelCode = m.levelCode;
        r.passes = m.passes;
        r.hq = m.hq;
        r.directionLimit = m.directionLimit;
        r.familyMask = familyMask(family);
        r.inkByte = m.inkByte;
        r.speedClass = m.speedClass;
    }
    return records;
}

ConfigurationRecord BuildConfigurationRecord(const ConfigurationInputs& in) {
    ConfigurationRecord r{};
    PutText(r.address, in.address);
    PutText(r.mask, in.mask);
    PutText(r.language, in.language);
    PutText(r.skin, in.skin);
    r.machineStatus = static_cast<std::uint8_t>(in.machineStatus);
    r.dualCmyk = static_cast<std::uint8_t>(in.dualCmyk);
    r.printingWidth = static_cast<std::uint16_t>(std::clamp(in.printingWidth, 0.0, 65535.0));
    return r;
}

SystemTimeRecord UtcSystemTime(std::int64_t seconds, int milliseconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0. Second 0 gives year 1970, month 1, dayOfWeek 4
    // (Thursday), day 1.
    return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
            static_cast<std::uint16_t>(tm.tm_wday),        static_cast<std::uint16_t>(tm.tm_mday),
            static_cast<std::uint16_t>(tm.tm_hour),        static_cast<std::uint16_t>(tm.tm_min),
            static_cast<std::uint16_t>(tm.tm_sec),         static_cast<std::uint16_t>(milliseconds)};
}

bool SystemTimeSeconds(const SystemTimeRecord& time, std::int64_t& seconds) {
    // dayOfWeek is not checked, and milliseconds are checked but do not enter the result.
    if (time.year < 1970 || time.year > 2100 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > 31 || time.hour > 23 || time.minute > 59 || time.second > 59 || time.milliseconds > 999)
        return false;
    std::tm tm{};
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    // timegm carries 31 April to 1 May, so the day read back is 1, not 31. The output is already
    // written by then: callers must go by the return value.
    seconds = static_cast<std::int64_t>(timegm(&tm));
    // A day beyond its month (31 April) is refused, not carried into the next month.
    return UtcSystemTime(seconds, 0).day == time.day;
}
}  // namespace rip
