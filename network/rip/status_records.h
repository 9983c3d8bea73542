#pragma once
// The status port's replies and the control port's status push as records: each builder takes the values
// it shows and returns the record, with no socket and no machine behind it, so the sessions, a fuzz target
// and a case table share them. Records go on the wire exactly as laid out (little-endian).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PrintModeEntry;

namespace rip {
static_assert(std::endian::native == std::endian::little, "the port records are sent as they lie in memory");

constexpr std::uint8_t kRequestStatus = 1, kRequestInks = 2, kRequestBackup = 3, kRequestMachineInfo = 4,
                       kRequestModes = 5, kRequestAlive = 6, kRequestConfiguration = 7;
constexpr const char* kAliveReply = "UOY";
constexpr const char* kSoftwareVersion = "7.76";
constexpr const char* kUnnamedPrinter = "Unnamed";
constexpr int kInkEntries = 8;
constexpr int kHighestColourCode = 24;
constexpr std::uint8_t kDualCmykCodes[4] = {8, 11, 6, 1};

#pragma pack(push, 1)
struct StatusRecord {
    std::uint8_t code;
    char text[38];
    std::uint8_t progress;  // percent, in codes 9 and 10
    std::uint8_t inkLevel[8];  // 0 empty, 10 low, 100 ok
    std::int32_t printedLength;  // mm
};
static_assert(sizeof(StatusRecord) == 52);

struct InkInfoEntry {
    std::uint8_t colour;
    char name[63];
};
struct InkInfoRecord {
    std::uint8_t count;
    std::uint8_t dualCmyk;
    InkInfoEntry entries[kInkEntries];
};
static_assert(sizeof(InkInfoRecord) == 514);

struct MachineInfoRecord {
    char printerName[32];
    char modelName[32];
    char stateText[32];
    char manufacturingId[16];
    char version[16];
    char orderId[16];
    std::int32_t installationDate;  // seconds since 1970
    std::int32_t systemId;
};
static_assert(sizeof(MachineInfoRecord) == 152);

struct PrintModeRecord {
    char family;
    char label[39];
    std::uint16_t xResolution;
    std::uint16_t yResolution;
    std::uint8_t levelCode;
    std::uint8_t passes;
    std::uint8_t hq;
    std::uint8_t directionLimit;
    std::uint8_t familyMask;  // 7 for 'A', 15 for 'B'
    std::uint8_t inkByte;
    std::uint8_t speedClass;
    std::uint8_t zero;
};
static_assert(sizeof(PrintModeRecord) == 52);

// A Windows system time, also what "set_date" receives.
struct SystemTimeRecord {
    std::uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
static_assert(sizeof(SystemTimeRecord) == 16);

struct ConfigurationRecord {
    char address[32];
    char mask[32];
    char language[32];
    char skin[32];
    std::uint8_t machineStatus;
    std::uint8_t dualCmyk;
    std::uint16_t printingWidth;
    SystemTimeRecord time;  // zeros on the status port; the current UTC time in the control port's push
    std::uint8_t zeros[108];
};
static_assert(sizeof(ConfigurationRecord) == 256);
static_assert(offsetof(ConfigurationRecord, time) == 132);
#pragma pack(pop)

// Copies text into a field of size bytes, cut so that a terminating zero always fits; the rest is zeros.
void PutText(char* field, std::size_t size, const std::string& text);
template <std::size_t N>
void PutText(char (&field)[N], const std::string& text) {
    PutText(field, N, text);
}

struct StatusInputs {
    std::int32_t machineStatus = 0;
    std::int32_t jobState = 0;
    bool remote = false;
    bool errorPending = false;  // an error waits for the operator's answer
    std::uint32_t linesReceived = 0;
    std::int32_t linesNeeded = 0;
    int colours = 0;
    std::uint8_t tankState[8] = {};  // 0 empty, 1 low, 2 ok
    bool inUse[8] = {};
    double printedMetres = 0;
};
StatusRecord BuildStatusRecord(const StatusInputs& in);

struct InkInputs {
    int colours = 0;
    bool dualCmyk = false;
    int colourIndex[8] = {};
    std::string name[8];
};
InkInfoRecord BuildInkInfoRecord(const InkInputs& in);

struct MachineInfoInputs {
    std::string printerName, modelName, manufacturingId, orderId;
    std::int32_t machineStatus = 0;
    std::int32_t jobState = 0;
    std::int32_t installationDate = 0;
    std::uint32_t systemId = 0;
};
MachineInfoRecord BuildMachineInfoRecord(const MachineInfoInputs& in);

// One record per mode of the list; from the first test mode ('T') on, records stay zeros.
std::vector<PrintModeRecord> BuildPrintModeRecords(const std::vector<const PrintModeEntry*>& modes);

struct ConfigurationInputs {
    std::string address, mask, language, skin;
    std::int32_t machineStatus = 0;
    std::int32_t dualCmyk = 0;
    double printingWidth = 0;
};
ConfigurationRecord BuildConfigurationRecord(const ConfigurationInputs& in);
// The UTC time of seconds since 1970 and milliseconds.
SystemTimeRecord UtcSystemTime(std::int64_t seconds, int milliseconds);
// Seconds since 1970 of a UTC system time; false when a field is out of its range.
bool SystemTimeSeconds(const SystemTimeRecord& time, std::int64_t& seconds);
}  // namespace rip
