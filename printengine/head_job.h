#pragma once
// The heads' side of a print job: the set-up of the controllers at job start (board map, encoder ratio, head
// delays, waveform timing, swathe slots), the swathe transfer to the boards, the warm-up before printing, the
// stop at the end, the heaters, and the ink the boards report.
#include <atomic>
#include <cstdint>

#include "app/data/print_job_record.h"
#include "printengine/qvhc_link.h"
#include "printengine/scaled_time.h"

// Delays of one board from the carriage's reference point, encoder counts.
struct HeadDelayPair {
    std::int32_t forward;
    std::int32_t reverse;
};

namespace printengine {
// The job tables, written by HEAD_StartJob before the pipeline starts and read-only while the job runs. A part of
// the engine's state (printengine/engine_state.h).
struct HeadJobPart {
    std::int16_t jobPrintMask[kControllers] = {};
    HeadDelayPair headDelay[kControllers][kBoardsPerController] = {};
    std::int32_t encoderMultiply = 1, encoderDivide = 1, encoderPassOffset = 0;
    std::int32_t printDelayForward = 0, printDelayReverse = 0;
};
HeadJobPart& HeadJob();
}  // namespace printengine

inline std::int16_t (&JobPrintMask)[printengine::kControllers] = printengine::HeadJob().jobPrintMask;
inline HeadDelayPair (&HeadDelay)[printengine::kControllers][printengine::kBoardsPerController] =
    printengine::HeadJob().headDelay;
inline std::int32_t& EncoderMultiply = printengine::HeadJob().encoderMultiply;
inline std::int32_t& EncoderDivide = printengine::HeadJob().encoderDivide;
inline std::int32_t& EncoderPassOffset = printengine::HeadJob().encoderPassOffset;
inline std::int32_t& PrintDelayForward = printengine::HeadJob().printDelayForward;
inline std::int32_t& PrintDelayReverse = printengine::HeadJob().printDelayReverse;

namespace printengine {

// One row of the waveform timing table; row 0 is the default, whose value A follows the speed class.
struct XtRow {
    char code[5];
    std::int32_t valueA;
    std::int32_t valueB;
};
constexpr XtRow kXtTable[10] = {
    {"6262", 0, 0},     {"4444", 40, 448}, {"4444", 20, 448}, {"6262", 40, 112}, {"6262", 20, 112},
    {"6262", 10, 112}, {"7373", 40, 336}, {"7373", 20, 336}, {"7373", 10, 336}, {"5151", 40, 336},
};
// The row a head gets: index 0..9 (another index is taken as 0) and the job's speed class.
XtRow XtFor(int index, int speedClass);
// A caller's table: 16 bytes per column, two per row (standard speed, then high speed).
constexpr int kXtOverrideBytes = 16 * 8;

struct EncoderRatio {
    std::int32_t multiply;
    std::int32_t divide;
    std::int32_t passOffset;
    double speed;
};
// The controllers' scaling of the carriage encoder (res counts per inch) to the head x resolution.
EncoderRatio ComputeEncoderRatio(double res, int headXResolution);

// The word sent before each swathe: start position modulo 2^24, bit 31 for the reverse direction.
std::uint32_t SwathePosition(std::int64_t position, bool reverse);
// Swathes every board must hold before printing starts.
std::int32_t StartThreshold(std::int32_t totalSwathes, std::int32_t jobFlags);

constexpr std::int32_t kJobKeepDisabledColours = 0x2000;
constexpr std::int32_t kJobNoBidirAlignment = 0x0004;
constexpr std::int32_t kJobHeadsConnectionTest = 0x0040;
constexpr std::int32_t kInitialSwatheSlots = 1000;
constexpr std::int32_t kUnlimitedSwatheSlots = 10000;
constexpr std::int32_t kWarmUpValue = 2000, kPrintingValue = 15000;

// A shared-memory swathe is waited for in abort-checked steps.
constexpr Designed kShmAckStep{1000};
constexpr int kShmAckSteps = 60;
// The heads must be warm within this limit, looked at every poll pause.
constexpr Designed kTemperatureWaitLimit{600000};
constexpr Designed kTemperaturePollPause{100};
constexpr int kSectionNameBytes = 32;

// Where the column shift of a swathe comes from: the head-data conversion knows the mode flag of a pass index
// and each colour's dual-CMYK variant. Unset sources read the job's conversion (tests set their own).
struct SwatheShiftSources {
    int (*modeFlag)(int passIndex) = nullptr;
    int (*dualVariant)(int column) = nullptr;
};
void SetSwatheShiftSources(SwatheShiftSources sources);
// The shift v of swathe s of a column (600-dpi dots, times the encoder pass offset).
int SwatheShift(int column, int swathe);

// How a job's cleaning counts become ink: the ml of one cleaning by strength (Soft, Normal, Strong), and whether
// the second heads' columns (7 - x) count as their colours' (x = 0..3), as on model 8 with two heads per colour.
// Taken from the parameters before the display's lock.
struct CleaningInkRule {
    double ml[3];
    bool folded;
};
CleaningInkRule CurrentCleaningInkRule();
// Every ink row's cleaning share from the cleaning counts as they stand, under the display's lock
// (ChangeJobDisplay): whoever counts a cleaning or reads the boards' ink writes the same share.
void WriteCleaningInk(PrintJobRecord& record, const CleaningInkRule& rule);

}  // namespace printengine

// Prepares the controllers for the job in Job; xtOverride is null or a table of kXtOverrideBytes. False when
// the heads cannot take the job (no swathe memory): the job is then aborted with error 224.
bool HEAD_StartJob(const void* xtOverride);
// Sends one channel's swathe of an active row to its board (or counts it as held when no board can take it).
int HEAD_SendSwatheData(int channel, int bank, int swathe, const void* data, const char* sectionName);
int QVHC_SendSwathe(int controller, int board, std::uint32_t word, const void* data, const char* sectionName);
// Warms the heads and starts printing; false when the job is aborted first or the heads stay cold.
bool StartPrinting();
int StopPrinting();
// HEAD_ApplyBoardValues is declared with the machine side's calls (head_calls.h).
void HEAD_ReadInkUsage();
