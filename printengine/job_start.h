#pragma once
// The one print job: its parameters (from the data port or a test print), the matched mode and the swathe
// layout that JOB_Start computes. Its job state is the machine-visible JobState.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "frameworklib/core/hooks/hook.h"
#include "printengine/print_job_record.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"

namespace printengine {
constexpr int kAdvanceSlots = 32;
// Indexes after the advances in JobHeader::advances.
constexpr int kIndexPasses = 32, kIndexDataLines = 33, kIndexInputBits = 34, kIndexHeadBits = 35, kIndexLevelCode = 36;
constexpr std::int32_t kErrorRipParameter = 249;
constexpr std::int32_t kRipNoMode = 0, kRipBadWidth = 1, kRipModeNotOffered = 5;
constexpr int kMaxLevelCode = 16;
constexpr std::int32_t kIdInkCounting = 216;
constexpr std::int32_t kIdAutoCleanMode = 139, kIdAutoCleanDistance = 140;
// Colour c (0 to 7) takes part in automatic cleaning: id 141 + c. The current media's head gap in mm: 181.
constexpr std::int32_t kIdAutoCleanColour = 141, kIdMediaHeadGap = ID_HEAD_HEIGHT;
}  // namespace printengine

struct JobHeader {
    // Job parameters.
    char name[128];
    char uuid[40];
    std::uint32_t xOffset;
    std::uint32_t firstFeedOffset;
    std::int32_t width;
    std::int32_t height;
    std::int32_t xResolution, yResolution;
    std::int32_t passes;
    std::int32_t direction;  // 0 uni, 1 bidi, 2 smart bidi
    std::int32_t pValue, unused;
    std::int32_t hq;
    std::uint8_t hTable[8];
    char orderNumber[16];
    // Mode and flags.
    char modeText[128];
    std::int32_t modeId;
    std::int32_t speedClass;
    std::int32_t jobFlags;
    std::uint8_t returnToCapping;
    // Swathe layout.
    std::int32_t passesPerStep;
    std::int32_t interlace;
    std::int32_t lineLength;
    std::int32_t startThreshold;
    std::int32_t bankConcurrency;
    std::int32_t headSwatheSlots;
    std::int32_t totalSwathes;
    std::int32_t passesPrinted;
    std::int32_t passesProcessed;
    std::int32_t slotTotal;
    float printedMetres;
    float productionRate;  // ml/h
    std::int32_t printWidth;
    double countsPerLine;
    std::int32_t cycleFeedCounts;
    std::int32_t preloadCounts;
    std::int32_t feedCounts[printengine::kAdvanceSlots];
    std::int32_t advances[printengine::kIndexLevelCode + 1];
    std::int32_t levelMap[4];
    double jobSpeed;
    std::int32_t headLineWidth;
    std::int32_t headXResolution;
    std::int32_t shadedPassSize;
    std::uint8_t mirroredRows;
    std::int32_t headLineMargin;
    std::int32_t headLineBytes;
    std::int32_t swatheBytes;
    std::int32_t autoCleanInterval;
    std::int32_t spitInterval;
    // Beside the layout: ring depth, lines per wake, bank end lines, preload, the channel count.
    std::int32_t ringDepth;
    std::int32_t linesPerWake;
    std::int32_t bankEndLines[8];
    std::int32_t preload;
    std::int32_t swatheHeight;
    std::int32_t usableNozzles;
    std::int32_t banks;
    std::int32_t channels;
    std::int32_t familyIndex;  // the mode name's first character minus 64
    // Motion: carriage speeds in drive units, anticipations and pass ends in encoder counts.
    std::int32_t forwardSpeed, backSpeed;
    std::int32_t xAnticipation, yAnticipation;
    std::int32_t mediaOffset;
    float averageSpeed;  // m/s
    std::int32_t currentX;
    std::int32_t xStart, xEnd;
    double encoderDotsPerInch;  // of the heads' clock, written by the heads' job set-up
    std::uint8_t mediaState;    // the machine's media-path flag when the motion was set up
    // Head-data conversion (the tables themselves are head_data's).
    std::int16_t modeFlags[33];  // 1: the pass step's head data holds the odd columns; [32] the shaded pass size
    std::int32_t subPassCount;   // 0: none
    std::int32_t selectorBytes;  // per line, one per four head pixels
    std::int32_t dualRole[8];    // per colour, -1 none
    std::int32_t dualVariant[8];
    std::uint8_t twoTables;
    std::uint8_t modeGroup;

    std::atomic<std::int32_t>& state() { return JobState; }
};

// What the status pane, the pages, the status ports and the web show of the job: published whole by the print
// engine (at the start, after each pass, at an abort and at the end), read whole by them.
struct JobDisplay {
    PrintJobRecord record;
    char name[128];
    char modeText[128];
    std::int32_t width, xResolution;
    std::int32_t passesPrinted, totalSwathes;
    std::int32_t linesNeeded;  // Job.advances[kIndexDataLines]
    float printedMetres;
    float averageSpeed;  // m/s
    float productionRate;  // ml/h
    // The layout's figures the benchmarks report.
    std::int32_t ringDepth, channels, lineLength, speedClass;
};
namespace printengine {
class Conversion;
// The job: its header, its record, its ink weights and its head-data conversion. A part of the engine's state
// (printengine/engine_state.h).
struct JobPart {
    JobHeader job{};
    // The job's record for the job list.
    PrintJobRecord jobRecord{};
    // Ink weight of each 16-bit word of a line, built for the mode when ink counting is on.
    std::uint16_t inkWeights[65536] = {};
    bool inkCounting = false;
    // The conversion the job's start made (printengine/head_data.h), under the conversion's lock.
    std::shared_ptr<Conversion> conversion;
};
JobPart& CurrentJob();
}  // namespace printengine

inline JobHeader& Job = printengine::CurrentJob().job;
inline PrintJobRecord& JobRecord = printengine::CurrentJob().jobRecord;
inline std::uint16_t (&InkWeights)[65536] = printengine::CurrentJob().inkWeights;
inline bool& InkCounting = printengine::CurrentJob().inkCounting;

// Starts the job whose parameters are in Job (arg goes to HEAD_StartJob). False when refused: another job
// holds the job state, an error waits for the operator's answer, or the parameters match no mode the machine
// offers.
bool JOB_Start(void* arg);
// The entry for a producer that brings its own parameters (the data port): claims the job, then copies
// them into Job and starts it, so a running job's header is never touched.
bool JOB_StartWith(const JobHeader& parameters, void* arg);
bool JOB_StartTestJob(const char* name, int width, int height, int xResolution, int yResolution, int direction,
                      int passes, int flags);
void JOB_AutoCleanInterval();
void JOB_SpitInterval();

namespace printengine::hooks {
// The heads' and the motion's parts of a job's start: true to go on. Without one the heads' own set-up
// (HEAD_StartJob) and the motion's own (PrintJobControl::StartJob) run; a test installs its own.
extern qvf::Hook<bool(void* arg)> HeadStartJob;
extern qvf::Hook<bool()> ControlStartJob;
}  // namespace printengine::hooks

namespace printengine {
// Clears Job and the job record, keeping the printed metres shown, then frees the job state (last: the next job
// may take the header from then on).
void ClearJobHeader(float keptMetres = 0);
// Publishes what Job and JobRecord show now (the engine's threads, after changing it); a change given is made
// first, under the same lock, so that engine threads changing the record never meet; the job shown.
void PublishJobDisplay(const std::function<void()>& change = {});
// A change of Job's shown fields or of JobRecord under the same lock, left for the next publish to show (the ink
// counts of each line).
void ChangeJobDisplay(const std::function<void()>& change);
// JobRecord as it stands, copied under the lock.
PrintJobRecord CurrentJobRecord();
JobDisplay JobShown();
// Ink weights of the mode family ('@', 'A' ...) with the job's level map; false for a family that counts nothing.
bool BuildInkWeights(char family, const std::int32_t levelMap[4], std::uint16_t* weights);
}  // namespace printengine
