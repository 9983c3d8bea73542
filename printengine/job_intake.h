#pragma once
// The job's lines as they arrive: one ring of lines per channel, the line semaphore that keeps the producer
// within the ring, the end and abort of a job, and the status shown to users.
#include <atomic>
#include <cstdint>
#include <vector>

#include "printengine/scaled_time.h"

namespace printengine {
constexpr Designed kLineWaitStep{500};
constexpr int kLineSemaphoreReserve = 5;
constexpr int kScratchMinimum = 1 << 16;
// Lines committed since the job start, and lines no ring slot is needed for any more.
std::uint32_t LinesReceived();
std::int32_t LinesReleased();
// Ink counted per colour (weights summed).
std::int64_t InkCounter(int colour);
// While held, lines the swathe pipeline frees are kept back (a stalled pipeline, for the tests).
void HoldLineConsumer(bool hold);
// The swathe pipeline: units more lines may be overwritten.
void AddLineUnits(int units);
// Times "receiving buffer full" was logged.
int BufferFullReports();
// A channel's ring of Job.ringDepth lines of Job.lineLength bytes while a job runs, else null.
const std::uint8_t* ChannelRing(int channel);

// The job's lines as they arrive: the rings, the counts, the line semaphore's units (under its lock). A part of
// the engine's state (printengine/engine_state.h).
struct IntakePart {
    std::vector<std::vector<std::uint8_t>> rings;
    std::atomic<std::uint32_t> linesReceived{0};
    std::atomic<std::int32_t> linesReleased{0};
    std::int64_t inkCounters[8] = {};
    std::atomic<bool> bufferFull{false};
    std::atomic<int> bufferFullReports{0};
    std::atomic<bool> pipelineUp{false};
    int lineUnits = 0;
    bool consumerHeld = false;
    int heldUnits = 0;
};
IntakePart& Intake();
}  // namespace printengine

// The rings, the line semaphore and the swathe pipeline that reads them.
void JOB_CreatePipeline();
void JOB_ShutdownPipeline();

std::uint8_t* JOB_GetLineSlot(int channel);
void JOB_CommitLine();
void JOB_SetHeight(int height);
bool JOB_End();
void JOB_Abort(std::int32_t code, std::int32_t value1, std::int32_t value2);
void JOB_ReleaseSlots();
void JOB_StatusText(char* text, std::size_t size);
unsigned JOB_BufferFill();
