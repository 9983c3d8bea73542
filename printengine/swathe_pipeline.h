#pragma once
// The swathe pipeline between the received lines and the printhead controllers: the DataProcess thread decides
// bank by bank when a swathe's lines are in, compute workers convert each channel's swathe into a named shared
// memory section, and one writer per bank sends the finished sections in order.
#include <atomic>
#include <cstdint>

#include "frameworklib/core/hooks/hook.h"
#include "printengine/scaled_time.h"

namespace printengine {
class SwatheBand;
constexpr int kPipelineBanks = 8;
constexpr int kSectionNameLength = 32;
constexpr int kSectionAttempts = 5;
constexpr int kBankLineMargin = 24;
constexpr Designed kDataWaitStep{250};
constexpr Designed kChannelWaitStep{500};
constexpr Designed kWriterWaitStep{1000};
constexpr Designed kShutdownStep{1000};
constexpr Designed kSectionRetryPause{200};
constexpr Designed kAbortSettle{3000};
// How long the shutdown waits for the writers to leave before it gives their memory up for lost; workers still
// converting past it are logged and waited for (they read the rings).
constexpr Designed kThreadEndLimit{10000};
constexpr int kIdTrimmedRows = 1335;

enum WorkKind : std::uint8_t { kWorkConvert = 0, kWorkBegin = 1, kWorkComplete = 2, kWorkStop = 255 };

// One work item as it travels through the pipes.
struct WorkItem {
    std::uint8_t kind;
    std::uint8_t channel;
    std::uint8_t bank;
    std::uint8_t reserved0;
    std::int32_t swathe;
    std::int32_t firstLine;
    std::int32_t handle;  // the section's descriptor, -1 when none
    alignas(8) void* view;  // 8 bytes in either build: the item stays 64 bytes
    char sectionName[kSectionNameLength];
    // The view's length as mapped, whatever the job's header says by the time the section is released.
    std::uint32_t viewBytes;
    std::uint8_t reserved1[4];
};
static_assert(sizeof(WorkItem) == 64, "a work item is 64 bytes");

// Creates, maps and fills the item's section; false when the section could not be created or mapped. The rows are
// converted band by band through band (by default one kept by the calling thread) and written into the section.
bool ComputeHeadData(WorkItem& item, SwatheBand& band);
bool ComputeHeadData(WorkItem& item);
// Unmaps, closes and unlinks an item's section (nothing when it has none).
void ReleaseSection(WorkItem& item);

// The pipeline's figures since start: conversion, section making and the waits. A part of the engine's state
// (printengine/engine_state.h).
struct PipelinePart {
    std::atomic<std::int64_t> conversionBytes{0}, conversionNs{0}, conversions{0}, sectionNs{0};
    std::atomic<std::int64_t> bankBusyWaits{0}, workersBusyWaits{0}, slotsFullWaits{0};
    // The peak of the last pipeline stays readable after its shutdown.
    std::atomic<int> lastPeak{0};
};
PipelinePart& PipelineFigures();

// The threads, pipes and semaphores of one job, started once the rings exist; the stop waits for all threads
// (bounded) before anything they use is given up.
void StartSwathePipeline();
void StopSwathePipeline();
// JOB_ReleaseSlots: a printed pass frees one head swathe slot of every active bank.
void ReleaseHeadSlots();
// The data semaphore: JOB_CommitLine tells the DataProcess thread that lines came in.
void SignalLineData();
// For the tests: threads the pipeline has running, and swathes sent per bank.
int PipelineThreads();
int SwathesSent(int bank);
// The most channels of one job converted at the same time.
int PeakConversions();
// The compute workers' conversions since the program started: image bytes read (rows x the job's image line) and
// the processor time spent converting, summed over the workers; for benchmarks of the whole machine. Apart, the
// processor time spent making and mapping the sections converted into.
struct ConversionTotals {
    std::int64_t bytes = 0, nanoseconds = 0, conversions = 0, sectionNanoseconds = 0;
};
ConversionTotals ConversionWork();
// Compute workers of the next pipeline; 0 takes the machine's count.
void SetComputeWorkers(int workers);
// For the tests: how often, since the program started, the DataProcess thread found a bank's writer still busy
// (its 250 ms wait ended), found every compute worker busy, and a writer found the heads' swathe slots all taken.
struct PipelineWaitCounts {
    std::int64_t bankBusy = 0, workersBusy = 0, slotsFull = 0;
};
PipelineWaitCounts PipelineWaits();
}  // namespace printengine

namespace printengine::hooks {
// For the tests: called by a compute worker before it converts an item, to hold it there (none: nothing).
extern qvf::Hook<void(const WorkItem& item)> BeforeConversion;
}  // namespace printengine::hooks
