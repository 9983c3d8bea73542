/*
 * Takes a job's lines from the producer into one ring per channel and holds the producer back
 * while the swathe pipeline still needs the slots. The producer writes one slot per channel, then
 * commits the line once for the whole set, which costs a line unit; the pipeline returns units as
 * it frees lines. lineMutex guards the units. Ending a job pads it with blank lines, stops the
 * pipeline, files the record and then clears the header, which lets the next job start.
 */
#include "printengine/head_log.h"
#include "printengine/job_intake.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "printengine/engine_hooks.h"
#include "printengine/head_channels.h"
#include "printengine/head_data.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/swathe_pipeline.h"
#include "state/printer_state.h"
#include "state/production_events.h"

namespace {
std::vector<std::vector<std::uint8_t>>& rings = printengine::Intake().rings;
std::vector<std::uint8_t> scratch(printengine::kScratchMinimum);
std::atomic<std::uint32_t>& linesReceived = printengine::Intake().linesReceived;
std::atomic<std::int32_t>& linesReleased = printengine::Intake().linesReleased;
std::int64_t (&inkCounters)[8] = printengine::Intake().inkCounters;
std::atomic<bool>& bufferFull = printengine::Intake().bufferFull;
std::atomic<int>& bufferFullReports = printengine::Intake().bufferFullReports;
std::atomic<bool>& pipelineUp = printengine::Intake().pipelineUp;

// The line semaphore: units are lines the producer may still write.
std::mutex lineMutex;
std::condition_variable lineChanged;
int& lineUnits = printengine::Intake().lineUnits;
bool& consumerHeld = printengine::Intake().consumerHeld;
int& heldUnits = printengine::Intake().heldUnits;

bool jobRunning() { return pipelineUp.load() && !rings.empty(); }

// Gives callers without a ring slot a zeroed line to write into, so they need no null check. The
// next call clears it again.
std::uint8_t* scratchLine() {
    const std::size_t need = static_cast<std::size_t>(std::max(Job.lineLength, printengine::kScratchMinimum));
    if (scratch.size() < need) scratch.resize(need);
    std::fill(scratch.begin(), scratch.end(), 0);
    return scratch.data();
}

// Adds up the weights of the slot's 16-bit words, looked up in the table from BuildInkWeights.
// Channels lie colour after colour: with 2 heads per colour, colour 3 owns channels 6 and 7.
void countInk(std::size_t slot) {
    const bool dual = ParmValue("InkSet.EnableDualCMYKmode") != 0;
    const int colours = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, 8);
    const int perColour = std::max(1, ParmInt("HeadsLayout.NumberOfHeads"));
    const std::size_t words = static_cast<std::size_t>(Job.lineLength) / 2;
    for (int c = 0; c < colours; ++c) {
        if (dual && c > 3) break;
        std::int64_t sum = 0;
        for (int h = 0; h < perColour; ++h) {
            const int ch = c * perColour + h;
            if (ch >= static_cast<int>(rings.size())) break;
            const std::uint8_t* line = rings[ch].data() + slot * Job.lineLength;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint16_t word;
                std::memcpy(&word, line + 2 * w, 2);
                sum += InkWeights[word];
            }
        }
        // Colours c and 7 - c share the ink. The second half is a difference, so an odd sum stays
        // whole: 7 splits into 3 and 4.
        if (dual) {
            inkCounters[c] += sum / 2;
            inkCounters[7 - c] += sum - sum / 2;
        } else {
            inkCounters[c] += sum;
        }
    }
    printengine::ChangeJobDisplay([&] {
        for (int c = 0; c < colours; ++c) {
            if (dual && c > 3) break;
            if (dual) JobRecord.Inks[7 - c].ToPrint = static_cast<float>(inkCounters[7 - c] / 1e9);
            JobRecord.Inks[c].ToPrint = static_cast<float>(inkCounters[c] / 1e9);
        }
    });
}
}  // namespace

namespace printengine {
std::uint32_t LinesReceived() { return linesReceived; }
std::int32_t LinesReleased() { return linesReleased; }
std::int64_t InkCounter(int colour) { return colour >= 0 && colour < 8 ? inkCounters[colour] : 0; }
int BufferFullReports() { return bufferFullReports; }
const std::uint8_t* ChannelRing(int channel) {
    return jobRunning() && channel >= 0 && channel < static_cast<int>(rings.size()) ? rings[channel].data() : nullptr;
}
// Letting go hands over what AddLineUnits kept back, to both counts under one lock, so units and
// released lines stay in step.
void HoldLineConsumer(bool hold) {
    std::lock_guard lock(lineMutex);
    consumerHeld = hold;
    if (!hold) {
        linesReleased += heldUnits;
        lineUnits += heldUnits;
        heldUnits = 0;
    }
    lineChanged.notify_all();
}
void AddLineUnits(int units) {
    std::lock_guard lock(lineMutex);
    if (consumerHeld) {
        heldUnits += units;
        return;
    }
    linesReleased += units;
    lineUnits += units;
    lineChanged.notify_all();
}
}  // namespace printengine

void JOB_CreatePipeline() {
    JOB_ShutdownPipeline();
    const int channels = std::max(Job.channels, 0);
    rings.resize(channels);
    for (auto& ring : rings) ring.assign(static_cast<std::size_t>(std::max(Job.ringDepth, 0)) * Job.lineLength, 0);
    std::fill(std::begin(inkCounters), std::end(inkCounters), 0);
    {
        std::lock_guard lock(lineMutex);
        linesReceived = 0;
        linesReleased = 0;
        // A commit also clears the slot after its own, so the producer must stay clear of lines
        // still needed. A ring of 1000 lines starts with 995 units; a very small ring still gets
        // one.
        lineUnits = std::max(Job.ringDepth - printengine::kLineSemaphoreReserve, 1);
        heldUnits = 0;
    }
    bufferFull = false;
    pipelineUp = true;
    printengine::StartSwathePipeline();
}

void JOB_ShutdownPipeline() {
    // The pipeline reads the rings, so it has to stop before they are cleared.
    printengine::StopSwathePipeline();
    pipelineUp = false;
    rings.clear();
}

std::uint8_t* JOB_GetLineSlot(int channel) {
    if (!jobRunning() || channel < 0 || channel >= static_cast<int>(rings.size()) || Job.ringDepth <= 0)
        return scratchLine();
    const std::size_t slot = linesReceived % static_cast<std::uint32_t>(Job.ringDepth);
    return rings[channel].data() + slot * Job.lineLength;
}

void JOB_CommitLine() {
    using namespace printengine;
    if (!jobRunning() || Job.ringDepth <= 0) return;
    const std::size_t slot = linesReceived % static_cast<std::uint32_t>(Job.ringDepth);
    if (InkCounting) countInk(slot);
    {
        std::unique_lock lock(lineMutex);
        // Waits in steps until a unit is free or the job aborts. The exchange reports a stall
        // once, however many steps it lasts; taking a unit rearms it.
        while (lineUnits == 0) {
            if (JobState == kJobAborting) return;
            if (!WaitScaled(lineChanged, lock, kLineWaitStep,
                            [] { return lineUnits > 0 || JobState == kJobAborting; })) {
                if (!bufferFull.exchange(true)) {
                    ++bufferFullReports;
                    PLOG("receiving buffer full");
                }
            }
        }
        if (JobState == kJobAborting) return;
        --lineUnits;
        bufferFull = false;
    }
    FillSelectors(linesReceived);
    const std::uint32_t received = linesReceived + 1;
    const std::size_t next = received % static_cast<std::uint32_t>(Job.ringDepth);
    // Wipes what the ring's previous round left in the next slot, so lines committed unwritten, as
    // for the preload and in JOB_End, come out blank.
    for (auto& ring : rings) std::memset(ring.data() + next * Job.lineLength, 0, Job.lineLength);
    {
        std::lock_guard lock(lineMutex);
        linesReceived = received;
    }
    if (Job.linesPerWake > 0 && received % Job.linesPerWake == 0) SignalLineData();
}

// Wakes a producer waiting for a line unit when the job state became 6.
static void wakeProducer() {
    // With the lock held, a producer has either yet to test the state or is already asleep.
    // Without it the notify could fall between test and sleep and be missed.
    std::lock_guard lock(lineMutex);
    lineChanged.notify_all();
}

// Finds how many swathes cover height plus preload, then the data lines the last one reaches. With
// advances 100 and 60, height 300 and preload 20, the sums run 100, 160, 260, 320: 4 swathes.
// Swathe height 128 at interlace 2 gives 256, plus three advances (260), plus 48, makes 564 lines.
void JOB_SetHeight(int h) {
    const int passes = Job.advances[printengine::kIndexPasses];
    if (h < 0) return;
    // A cycle that adds up to nothing would keep the loop below from reaching its target, so it is
    // refused first. The clamp keeps this sum inside the advance slots when the pass count is bad.
    long long cycle = 0;
    for (int p = 0; p < std::clamp(passes, 0, printengine::kAdvanceSlots); ++p) cycle += Job.advances[p];
    if (passes <= 0 || passes > printengine::kAdvanceSlots || cycle <= 0) {
        PLOG("Job height %d ignored: no job layout", h);
        return;
    }
    const long long target = static_cast<long long>(h) + Job.preload;
    long long sum = 0;
    int s = 0;
    while (sum < target) sum += Job.advances[s++ % passes];
    const int n = Job.usableNozzles, I = Job.interlace, b = Job.banks;
    long long last = Job.direction == 2 ? static_cast<long long>(n) * I * b - ParmInt("Settings.Belt.VuzurUvizOffset")
                                        : static_cast<long long>(Job.swatheHeight) * I;
    for (int i = 0; i < s - 1; ++i) last += Job.advances[i % passes];
    // Swathes already printed cannot be taken back, so a height needing fewer is ignored.
    if (s < std::atomic_ref<std::int32_t>(Job.passesPrinted).load()) return;
    // The display shows the lines needed; the pipeline and the printer control read the total while they print.
    printengine::PublishJobDisplay([&] {
        Job.height = h;
        Job.advances[printengine::kIndexDataLines] = static_cast<std::int32_t>(last + 48);
        std::atomic_ref<std::int32_t>(Job.totalSwathes).store(s);
    });
}

void JOB_Abort(std::int32_t code, std::int32_t value1, std::int32_t value2) {
    // The state changes before the producer is woken, so the producer finds the abort and gives up
    // its wait.
    AbortJobInProgress();
    printengine::PublishJobDisplay([&] {
        JobRecord.Error[0] = code;
        JobRecord.Error[1] = value1;
        JobRecord.Error[2] = value2;
    });
    JobErrorCode = code;
    JobErrorValue1 = value1;
    JobErrorValue2 = value2;
    wakeProducer();
}

// Returns true only when the job was not aborted. The record's status becomes 1 for completed, 2
// for ended before its lines were in, 3 for aborted and 4 for aborted with an error code.
bool JOB_End() {
    using namespace printengine;
    PLOG("End job");
    if (!jobRunning()) {
        PLOG("End job: no job running");
        return false;
    }
    // The record changes under the display's lock: the printer control publishes it meanwhile.
    if (JobState == kJobAborting) {
        PLOG("Aborting job");
        PublishJobDisplay([] { JobRecord.Status = JobRecord.Error[0] != 0 ? 4 : 3; });
    } else if (static_cast<std::int64_t>(linesReceived) < static_cast<std::int64_t>(Job.preload) + Job.height) {
        // The blank preload lines count as received too: with preload 20 and height 300, an end
        // after 250 lines is early, and the rest is aborted.
        PublishJobDisplay([] { JobRecord.Status = 2; });
        JobState = kJobAborting;
    } else {
        PublishJobDisplay([] { JobRecord.Status = 1; });
        while (static_cast<std::int64_t>(linesReceived) < Job.advances[kIndexDataLines]) {
            JOB_CommitLine();
            // An aborted commit returns without raising the count, so the loop would not end
            // without this check.
            if (JobState == kJobAborting) break;
        }
    }
    JOB_ShutdownPipeline();
    // Read after the stop, since an abort can still arrive while the pipeline runs.
    const bool aborted = JobState == kJobAborting;
    float metres = 0;
    PublishJobDisplay([&] {
        // The printing may have been aborted after all lines came in: the record must not say completed.
        if (aborted && JobRecord.Status == 1) JobRecord.Status = JobRecord.Error[0] != 0 ? 4 : 3;
        metres = Job.printedMetres;
        JobRecord.PrintedLength = static_cast<std::int32_t>(metres * 1000);
        JobRecord.EndTime = static_cast<std::int64_t>(std::time(nullptr));
    });
    if (!(Job.jobFlags & kJobInternal)) {
        RecordProductionEvent(production_event::kEndJob, 0);
        StorePrintJob(CurrentJobRecord(), false);
    }
    FreeSelectorRing();
    const PrintJobRecord record = CurrentJobRecord();
    for (int c = 0; c < record.ColorCount && c < 8; ++c) {
        const PrintJobInk& ink = record.Inks[c];
        if (ink.Type[0] && ink.Color != 0) AddInkUsage(ink.Type, ink.Color, ink.ToPrint);
    }
    LastJobEndTime = static_cast<std::int64_t>(std::time(nullptr));
    JobSkipStartMove = 0;
    // Sets the state to none, after which another thread may claim a job. Whatever needs this
    // job's header or record must come before.
    ClearJobHeader(metres);
    EventLogger::Instance().Flush();
    printengine::hooks::SaveCounters();
    return !aborted;
}

void JOB_ReleaseSlots() {
    printengine::ReleaseHeadSlots();
    JobSwathesAvailable.fetch_sub(1);
}

void JOB_StatusText(char* text, std::size_t size) {
    using namespace printengine;
    // The text is left untouched for a machine state outside 0 to 7. State 3 has no fixed text:
    // there the job state decides.
    const int machine = PrinterState();
    static constexpr const char* kMachineTexts[] = {"Booting...", "Printer initialization required!", "Initializing...",
                                                    nullptr, "Emergency button engaged!", "Printer in maintenance mode!",
                                                    "First setup in progress!", "Printer error condition!"};
    if (machine < 0 || machine > 7) return;
    if (machine != 3) {
        std::snprintf(text, size, "%s", kMachineTexts[machine]);
        return;
    }
    const bool remote = CTRL_IsRemoteMode() != 0;
    switch (JobState.load()) {
    case kJobNone: std::snprintf(text, size, "%s", remote ? "Ready..." : "Printer in local mode..."); return;
    case kJobClaimed: std::snprintf(text, size, "Starting job..."); return;
    case kJobReceiving: std::snprintf(text, size, "Receiving job..."); return;
    case kJobHeating: std::snprintf(text, size, "Heating heads..."); return;
    case kJobAborting: std::snprintf(text, size, "Aborting job..."); return;
    default: break;
    }
    const JobDisplay job = JobShown();
    const int p = job.totalSwathes > 0 ? job.passesPrinted * 100 / job.totalSwathes : 0;
    if (remote)
        std::snprintf(text, size, "Printing... (%d %%, %.1f meters, %.1f ml/h)", p, job.printedMetres,
                      job.productionRate);
    else
        std::snprintf(text, size, "Paused... (%d %%, %.1f meters)", p, job.printedMetres);
}

// Percentage of the ring, less 256 lines, taken by lines not yet released: depth 1256 with 900
// received and 400 released gives 50.
unsigned JOB_BufferFill() {
    if (Job.ringDepth <= 0 || JobState == printengine::kJobNone) return 0;
    const int room = Job.ringDepth - 256;
    if (room <= 0) return 0;
    return static_cast<unsigned>(std::max<std::int64_t>(0, static_cast<std::int64_t>(linesReceived) - linesReleased) * 100 / room);
}
