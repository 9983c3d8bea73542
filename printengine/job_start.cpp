/*
 * Brings a print job from its request to the point where lines can arrive. An entry point first
 * claims the job state, so one start wins, then checks the parameters, picks a print mode, lays
 * out the swathes, files the record, starts heads and motion, and creates the line pipeline. Up to
 * the layout a failure refuses the job and frees the state; after that it marks the job as
 * aborting and leaves the closing to JOB_End. Job and JobRecord change under one display mutex
 * where the display shows them, and readers take a published snapshot without that mutex.
 */
#include "printengine/head_log.h"
#include "printengine/job_start.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "corelib/threads/seq_lock.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "printengine/head_channels.h"
#include "printengine/head_data.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/job_intake.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/swathe_layout.h"
#include "state/machine_model.h"
#include "state/production_events.h"

namespace printengine {
namespace {
// One publisher at a time (the engine's threads take turns); readers never wait for it.
std::mutex& jobDisplayMutex() {
    static std::mutex m;
    return m;
}
// A sequence lock takes one writer at a time, so Publish must be called with jobDisplayMutex held.
qv::SeqLock<JobDisplay>& jobDisplay() {
    static qv::SeqLock<JobDisplay> shown;
    return shown;
}

bool headStart(void* arg) { return HEAD_StartJob(arg); }


void raise249(std::int32_t value) {
    PLOG("RIP parameter error %d", value);
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(kErrorRipParameter, value, 0, 0, nullptr);
}

const PrintModeEntry* findMode(const std::vector<const PrintModeEntry*>& list, std::uint32_t id) {
    for (const PrintModeEntry* e : list)
        if (e && e->id == id) return e;
    return nullptr;
}

// The direction is an upper limit, the rest must be equal: a mode with limit 1 takes directions 0
// and 1 but not 2.
bool matches(const PrintModeEntry& e) {
    return e.xResolution == Job.xResolution && e.yResolution == Job.yResolution && e.passes == Job.passes &&
           e.levelCode == Job.advances[kIndexLevelCode] && e.directionLimit >= Job.direction && e.hq == Job.hq;
}

// Clears the whole field first, so no earlier text remains behind the new one, and keeps the last
// byte zero: a 16-byte field takes 15 characters. Null gives an empty text.
void copyText(char* to, std::size_t size, const char* from) {
    std::memset(to, 0, size);
    if (from) std::memcpy(to, from, strnlen(from, size - 1));
}

std::string parmText(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p && p != &ParmFallback ? p->TextCopy(false) : std::string();
}

int parmById(std::int32_t id) { return static_cast<int>(ParmValueById(id)); }

// Runs after layOut, so the width is that of the head lines, not the one requested. Sizes turn
// from pixels into millimetres: 3600 pixels at 360 per inch give 254. The head gap is kept in
// tenths: 2.5 becomes 25.
void fillRecord() {
    PrintJobRecord& r = JobRecord;
    r = {};
    copyText(r.Name, 128, Job.name);
    copyText(r.UUID, 40, Job.uuid);
    r.PrintMode = Job.modeId;
    r.Direction = static_cast<std::uint8_t>(Job.direction);
    r.Width = static_cast<std::int32_t>(Job.width * 25.4 / Job.xResolution);
    r.RequestedLength = static_cast<std::int32_t>(Job.height * 25.4 / Job.yResolution);
    r.StartTime = static_cast<std::int64_t>(std::time(nullptr));
    copyText(r.Media, 30, parmText("Status.CurrentMediaName").c_str());
    r.HeadGap = static_cast<std::int16_t>(ParmValueById(kIdMediaHeadGap) * 10);
    copyText(r.Order, 16, Job.orderNumber);
    r.FireDataPresent = 1;
    r.FireDensity = static_cast<std::uint8_t>(ParmInt("HeadsLayout.Fire6Density"));
    r.FirePulses = static_cast<std::uint8_t>(ParmInt("HeadsLayout.Fire6Pulses"));
    r.ShadedSize = static_cast<std::int16_t>(Job.shadedPassSize);
    r.FireCount = static_cast<std::int16_t>(ParmInt("HeadsLayout.Fire6Duration"));
    r.FireDistance = static_cast<std::int16_t>(ParmInt("HeadsLayout.Fire6Interval"));
    const int colours = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, 8);
    r.ColorCount = static_cast<std::uint8_t>(colours);
    r.RowCount = static_cast<std::uint8_t>(ParmInt("HeadsLayout.HeadsPerColor"));
    r.ActiveRows = static_cast<std::uint8_t>(Job.banks);
    for (int c = 0; c < colours; ++c) {
        char key[64];
        std::snprintf(key, sizeof key, "InkSet.Color%d.InkWaveform", c + 1);
        copyText(r.Inks[c].Type, 32, parmText(key).c_str());
        std::snprintf(key, sizeof key, "InkSet.Color%d.InkPartNumber", c + 1);
        copyText(r.Inks[c].PartNumber, 16, parmText(key).c_str());
        std::snprintf(key, sizeof key, "InkSet.Color%d.ColorIndex", c + 1);
        r.Inks[c].Color = static_cast<std::uint8_t>(ParmInt(key));
    }
}

// The idle period since the newest event 103, as its own record.
void storeIdleRecord() {
    // Searches from the newest event back. With 10 events and the 103 at index 6, the record
    // starts at event 6 and counts the 3 after it. recordJob calls this before it records the
    // job's start, which therefore stays out of the count.
    const std::vector<TimedEvent> events = ReadEventLog();
    for (int i = static_cast<int>(events.size()) - 1; i >= 0; --i) {
        if (events[i].code != 103) continue;
        PrintJobRecord idle{};
        copyText(idle.Name, 128, "#IDLE#");
        idle.StartTime = events[i].time;
        idle.EndTime = static_cast<std::int64_t>(std::time(nullptr));
        idle.Status = 1;
        idle.FirstEvent = i;
        idle.EventCount = static_cast<std::uint16_t>(events.size() - 1 - i);
        StorePrintJob(idle, true);
        return;
    }
}

// Ends a claimed start that has not been recorded yet. The state goes back to none last, so a new
// claim cannot meet the selector ring while it is being freed.
bool refuse(std::int32_t value) {
    raise249(value);
    FreeSelectorRing();
    JobState = kJobNone;
    return false;
}

// Later steps rely on these limits without testing again: the resolutions are divisors, the passes
// have to fit the advance slots, and the direction picks one of three texts in applyMode.
bool parametersValid() {
    const int levelCode = Job.advances[kIndexLevelCode];
    const int inBits = Job.advances[kIndexInputBits];
    return Job.passes > 0 && Job.passes <= kAdvanceSlots && Job.height > 0 && Job.width > 0 && Job.xResolution > 0 &&
           Job.yResolution > 0 && levelCode >= 0 && levelCode <= kMaxLevelCode && (inBits == 2 || inBits == 4) &&
           Job.direction >= 0 && Job.direction <= 2;
}

// The first offered mode that takes the job's parameters, after the substitutions of the level map and the
// test flags; nothing when none does, with the reason in refusal.
std::optional<PrintModeEntry> matchMode(std::int32_t& refusal) {
    // The list is read under its mutex and the entry returned as a copy, so the caller can use it
    // after the lock is gone. The first match wins.
    std::lock_guard modes(PrintModeMutex());
    const PrintModeEntry* mode = nullptr;
    for (const PrintModeEntry* e : PrintModeList)
        if (e && matches(*e)) {
            mode = e;
            break;
        }
    // Looks in the full table, which ends at an entry without a name, to tell a mode that is
    // merely not offered from one that does not exist.
    if (!mode) {
        bool inTable = false;
        for (const PrintModeEntry& e : PrintModeTable) {
            if (!e.name) break;
            inTable = inTable || matches(e);
        }
        refusal = inTable ? kRipModeNotOffered : kRipNoMode;
        return std::nullopt;
    }
    const double printingWidth = ParmValue("Motion.Carriage.PrintingWidth");
    // The limit is the printing width plus 200 mm, in pixels: 1600 mm at 360 per inch allows 1800
    // * 360 / 25.4, so up to 25511 pixels.
    if (Job.width > (printingWidth + 200) * Job.xResolution / 25.4) {
        refusal = kRipBadWidth;
        return std::nullopt;
    }

    static constexpr const char* kSubstitutes[][2] = {
        {"A", "B"},     {"A2", "B2"},   {"A3", "B3"},     {"A4", "B4"},     {"A2HQ", "B2HQ"}, {"A4HQ", "B4HQ"},
        {"2QAs", "2QBs"}, {"2QA", "2QB"}, {"2QA2", "2QB2"}, {"2QA3", "2QB3"}, {"2QA4", "2QB4"}};
    std::uint32_t id = mode->id;
    // A job whose third level is 4 moves to the partner mode, A2 to B2 for example. No right-hand
    // name appears on the left, so one pass through the list changes the id once at most.
    if (Job.levelMap[3] == 4)
        for (const auto& s : kSubstitutes)
            if (id == PrintModeId(s[0])) id = PrintModeId(s[1]);
    if (Job.jobFlags & kJobSecondTestMode) {
        if (id == PrintModeId("T1")) id = PrintModeId("T2");
        if (id == PrintModeId("T3")) id = PrintModeId("T4");
    }
    // The substitute counts only when it is offered too; otherwise the mode first matched stays.
    if (id != mode->id)
        if (const PrintModeEntry* sub = findMode(PrintModeList, id)) mode = sub;
    return *mode;
}

// The mode's id, speed, text and level map, and the ink weights of its family.
void applyMode(const PrintModeEntry& entry, const MachineTraits& traits) {
    const char family = entry.name[0];
    const bool dghSequence =
        ParmValue("HeadsLayout.DGHsequence") == 0 && (family == 'D' || family == 'G' || family == 'H');
    // The mode's text and speed are shown: a pause answered meanwhile publishes them.
    ChangeJobDisplay([&] {
        Job.modeId = static_cast<std::int32_t>(entry.id);
        Job.familyIndex = family - 64;
        Job.speedClass = entry.speedClass;
        if (Job.jobFlags & kJobTopSpeed) Job.speedClass = traits.servoCarriage ? 3 : 2;
        static constexpr const char* kDirections[] = {" Uni", " Bidi", " VuzurUviz"};
        std::snprintf(Job.modeText, sizeof Job.modeText, "%s%s", entry.label, kDirections[Job.direction]);
        // A mode without level values of its own leaves the job's map as it came. The DGH sequence
        // is applied afterwards, so its 1, 2, 4 wins over both.
        if (entry.levelMap[0] || entry.levelMap[1] || entry.levelMap[2])
            for (int i = 0; i < 3; ++i) Job.levelMap[i + 1] = entry.levelMap[i];
        Job.levelMap[0] = 0;
        if (dghSequence) {
            Job.levelMap[1] = 1;
            Job.levelMap[2] = 2;
            Job.levelMap[3] = 4;
        }
        Job.returnToCapping = 1;
    });
    // Comes after the level map is final, because the weights of family B depend on it. With
    // counting off, or a family without weights, InkCounting is false and JOB_CommitLine skips the
    // count.
    InkCounting = ParmValueById(kIdInkCounting) != 0 && BuildInkWeights(family, Job.levelMap, InkWeights);
}

// The swathe layout, the widths and the mode's conversion into the job; false when the heads cannot print
// it. preloadFeedLines: the lines the media moves before the first pass.
bool layOut(const MachineTraits& traits, const PrintModeEntry& entry, int& preloadFeedLines) {
    const bool internal = Job.jobFlags & kJobInternal;
    // The fields the display shows change under its lock (a pause answered meanwhile publishes them).
    ChangeJobDisplay([] { Job.lineLength = (Job.width + 64) * Job.advances[kIndexInputBits] / 8; });
    Job.shadedPassSize = internal ? 0 : ParmInt("Settings.Belt.ShadedPassSize");
    SwatheLayoutInput in;
    in.countsPerLine = ParmValue("Motion.Belt.EncoderResolution") / Job.yResolution;
    Job.countsPerLine = in.countsPerLine;
    const int headDpi = std::max(1, HeadDpiY.load());
    // Lines at 720 per inch on heads of 360 per inch give interlace 2. A resolution below that of
    // the heads gives 0, which is refused after the layout; until then the divisions have to guard
    // against it.
    in.interlace = Job.yResolution / headDpi;
    in.passes = Job.passes;
    Job.interlace = in.interlace;
    Job.passesPerStep = in.interlace > 0 ? in.passes / in.interlace : 0;
    in.usableNozzles = UsableNozzles.load();
    in.banks = std::clamp(JobActiveRows.load(), 0, kMaxBanks);
    Job.usableNozzles = in.usableNozzles;
    Job.banks = in.banks;
    in.shadedPassSize = Job.shadedPassSize;
    in.vuzurUvizOffset = ParmInt("Settings.Belt.VuzurUvizOffset");
    in.smartBidirectional = Job.direction == 2;
    in.shadedCycleFeed = traits.shadedCycleFeed;
    const SwatheLayout layout = ComputeSwatheLayout(in);
    Job.swatheHeight = layout.swatheHeight;
    if (in.interlace <= 0 || layout.swatheHeight <= 0) {
        PLOG("Print job layout refused: interlace %d, swathe height %d", in.interlace, layout.swatheHeight);
        return false;
    }

    Job.bankConcurrency = 1;
    const bool sharedHeads = traits.headRowFactor > 1;
    const int headsPerColour = sharedHeads ? 1 : ParmInt("HeadsLayout.HeadsPerColor");
    const int ringDepth =
        LineRingDepth(sharedHeads, IsMachineModel(MachineModel::MiniTessa), HeadNozzlesData.load(), headsPerColour);
    ChangeJobDisplay([&] { Job.ringDepth = ringDepth; });
    Job.linesPerWake = std::max(1, in.usableNozzles / in.passes);
    std::copy_n(layout.bankEndLines, in.banks, Job.bankEndLines);

    const int printWidth = PrintedWidth(Job.width, ParmValue("Status.PrintWidth"), Job.xResolution);
    ChangeJobDisplay([&] {
        Job.printWidth = printWidth;
        // From here on Job.width is the width of the head lines, no longer the requested one.
        Job.width = HeadLineWidthOf(printWidth);
    });
    Job.headLineWidth = Job.width;
    Job.headXResolution = Job.xResolution;
    Job.advances[kIndexHeadBits] = 2;
    PLOG("Print job mode: %s", Job.modeText);
    if (!BuildConversion(entry.id, entry.name[0])) return false;

    Job.advances[kIndexPasses] = in.passes;
    Job.cycleFeedCounts = layout.cycleFeedCounts;
    std::copy_n(layout.advances, in.passes, Job.advances);
    std::copy_n(layout.feedCounts, in.passes, Job.feedCounts);
    if (!LayoutFeeds(Job.advances, Job.advances[kIndexPasses])) {
        PLOG("Print job layout refused: the media never advances");
        return false;
    }
    Job.preload = layout.preload;
    const int channels =
        std::clamp(ParmInt("HeadsLayout.NumberOfColors") * ParmInt("HeadsLayout.NumberOfHeads"), 0, 64);
    ChangeJobDisplay([&] { Job.channels = channels; });
    // JOB_SetHeight works from the pass count, advances, preload, banks and swathe height, so it
    // can run only after these are stored. It sets the swathe total and the data lines.
    JOB_SetHeight(Job.height);
    PLOG("Preload=%d szy=%d data_szy=%d", Job.preload, Job.height, Job.advances[kIndexDataLines]);
    PLOG("Total swathes=%d", Job.totalSwathes);
    preloadFeedLines = layout.preloadFeedLines;
    // Only the feeds go to zero. The advances stay, so the job needs as many swathes and lines as
    // one that feeds.
    if (Job.jobFlags & kJobNoFeed) {
        preloadFeedLines = 0;
        std::fill(std::begin(Job.feedCounts), std::end(Job.feedCounts), 0);
    }
    return true;
}

// The job's intervals and its record; a job from the RIP goes into the job list with its production event.
void recordJob() {
    // Both intervals are worked out from the nozzles, banks and passes that layOut stored.
    JOB_AutoCleanInterval();
    JOB_SpitInterval();
    // The panel changes the record under the display's lock (a pause answered meanwhile).
    ChangeJobDisplay(fillRecord);
    if (Job.jobFlags & kJobInternal) return;
    if (ParmValue("Settings.EventLog.EnableLog") != 0 && ParmValue("Settings.EventLog.CreateIdlePrintJob") != 0)
        storeIdleRecord();
    RecordProductionEvent(production_event::kStartJob, 0);
    StorePrintJob(CurrentJobRecord(), true);
}

// Hands the job to the heads and the motion.
void startHeadsAndMotion(void* arg, int preloadFeedLines) {
    Job.preloadCounts = static_cast<int>(preloadFeedLines * Job.countsPerLine);
    JobFlags = Job.jobFlags;
    JobFirstPassAdvance = Job.feedCounts[0];
    JobHeadCount = Job.banks;
    JobFirstHead = JobFirstRow.load();
    JobStopNotice = 0;
    // An abort that came while the job was being set up holds: the job goes on to its end as an aborted one.
    std::int32_t claimed = kJobClaimed;
    if (!JobState.compare_exchange_strong(claimed, kJobReceiving)) PLOG("Print job aborted while starting");
    if (!printengine::hooks::HeadStartJob.CallOr(headStart, arg) ||
        !printengine::hooks::ControlStartJob.CallOr(PrintJobControl::StartJob)) {
        PLOG("Print job could not be started on the heads or the motion");
        // The job has been recorded by now, so it is not refused: the aborting state lets it run
        // to JOB_End, which closes the record. The motion is not started when the heads fail, as
        // the test stops there.
        JobState = kJobAborting;
    }
}

// The bytes of the head lines and swathes, once the heads have said how they take them.
void sizeHeadLines() {
    // Local controllers take their swathes as mapped sections, with the rows laid out from the section's end.
    Job.mirroredRows = VirtualControllers() && Job.advances[kIndexHeadBits] == 2;
    const HeadLineLayout line = HeadLineLayoutOf(Job.mirroredRows, HeadRowGap.load(), Job.headXResolution,
                                                 Job.headLineWidth, Job.advances[kIndexHeadBits]);
    Job.headLineMargin = line.margin;
    Job.headLineBytes = line.bytes;
    Job.swatheBytes = HeadNozzlesUsed.load() * Job.headLineBytes;
}

// Everything after the claim; the job state is 1 and Job holds the parameters.
bool startClaimed(void* arg) {
    const MachineTraits& traits = ModelTraits();
    PLOG("Print job name: %s", Job.name);
    PLOG("Print job size: %d x %d", Job.width, Job.height);
    // Done before the mode is matched, so that the search looks for a two-pass mode.
    if (IsMachineModel(MachineModel::Va4x) && Job.jobFlags == 0 && Job.passes < 2) Job.passes = 2;
    if (!parametersValid()) {
        PLOG("Print job parameters refused");
        return refuse(kRipNoMode);
    }
    std::int32_t refusal = kRipNoMode;
    const std::optional<PrintModeEntry> entry = matchMode(refusal);
    if (!entry) return refuse(refusal);
    applyMode(*entry, traits);
    int preloadFeedLines = 0;
    if (!layOut(traits, *entry, preloadFeedLines)) return refuse(kRipNoMode);
    recordJob();
    startHeadsAndMotion(arg, preloadFeedLines);
    sizeHeadLines();
    BuildShadingMasks();
    PublishJobDisplay();

    JOB_CreatePipeline();
    // The preload goes in as blank lines, which JOB_End adds to the height when it checks for an
    // early end. The pipeline has to exist first, or the commits would return at once. True is
    // returned for a job aborted on the way as well, so the caller still has to end it.
    for (int i = 0; i < Job.preload; ++i) JOB_CommitLine();
    return true;
}

bool claim(const char* who) {
    // While an error waits for the operator's answer every motion wait of the job would fail at once: the job
    // is refused, not taken and dropped.
    if (CTRL_ErrorPending()) {
        const CtrlPendingError e = CTRL_PendingError();
        PLOG("%s refused: printer error condition (error %d/%d not acknowledged)", who, e.code, e.value1);
        return false;
    }
    std::int32_t expected = kJobNone;
    // Test and change are one step, so of two threads starting together one gets the job. On
    // failure the exchange puts the state it found into expected, for the log line below.
    if (JobState.compare_exchange_strong(expected, kJobClaimed)) {
        ++JobStarts;
        return true;
    }
    PLOG("%s refused: a job is running (state %d)", who, expected);
    return false;
}
}  // namespace

namespace hooks {
qvf::Hook<bool(void*)> HeadStartJob;
qvf::Hook<bool()> ControlStartJob;
}  // namespace hooks

// The state goes to none only after the header is empty. The other way round, a new job could fill
// the header and then have it wiped. The printed metres survive for the display.
void ClearJobHeader(float keptMetres) {
    PublishJobDisplay([&] {
        Job = JobHeader{};
        JobRecord = {};
        Job.printedMetres = keptMetres;
    });
    JobState = kJobNone;
}

// Applies the change and copies the whole snapshot under one lock, so readers do not see half a
// change. The mutex is not recursive: a change must not call this function, ChangeJobDisplay or
// CurrentJobRecord, or the thread would block itself.
void PublishJobDisplay(const std::function<void()>& change) {
    std::lock_guard lock(jobDisplayMutex());
    if (change) change();
    JobDisplay d{};
    d.record = JobRecord;
    std::memcpy(d.name, Job.name, sizeof d.name);
    std::memcpy(d.modeText, Job.modeText, sizeof d.modeText);
    d.width = Job.width;
    d.xResolution = Job.xResolution;
    d.passesPrinted = std::atomic_ref<std::int32_t>(Job.passesPrinted).load();
    d.totalSwathes = std::atomic_ref<std::int32_t>(Job.totalSwathes).load();
    d.linesNeeded = Job.advances[kIndexDataLines];
    d.printedMetres = Job.printedMetres;
    d.averageSpeed = Job.averageSpeed;
    d.productionRate = Job.productionRate;
    d.ringDepth = Job.ringDepth;
    d.channels = Job.channels;
    d.lineLength = Job.lineLength;
    d.speedClass = Job.speedClass;
    jobDisplay().Publish(d);
}

// Readers see the change at the next PublishJobDisplay. Unlike there, the function must not be
// empty, as calling an empty one throws.
void ChangeJobDisplay(const std::function<void()>& change) {
    std::lock_guard lock(jobDisplayMutex());
    change();
}

PrintJobRecord CurrentJobRecord() {
    std::lock_guard lock(jobDisplayMutex());
    return JobRecord;
}

JobDisplay JobShown() { return jobDisplay().Read(); }

// Fills 65536 entries, one per 16-bit word, with the summed weights of its pixels: eight of 2 bits
// or four of 4 bits. For family A the word 0x001B holds levels 3, 2, 1 and zeros, so 12 + 7 + 4 =
// 23. An unknown family gives zeros and false.
bool BuildInkWeights(char family, const std::int32_t levelMap[4], std::uint16_t* weights) {
    std::vector<int> w;
    switch (family) {
    case '@': w = {0, 7, 12, 18}; break;
    case 'A': w = {0, 4, 7, 12}; break;
    case 'B': {
        static constexpr int kVolumes[] = {0, 4, 7, 12, 18};
        w = {0};
        for (int l = 1; l <= 3; ++l) w.push_back(kVolumes[std::clamp(levelMap[l], 0, 4)]);
        break;
    }
    case 'C': w = {0, 4, 7, 11, 14, 16, 19, 24}; break;
    case 'D': w = {0, 4, 8, 12, 16, 22, 24, 30, 36}; break;
    case 'E': w = {0, 4, 8, 12, 15, 19, 21, 26, 31, 36}; break;
    case 'F': w = {0, 4, 8, 12, 16, 19, 22, 25, 28, 33, 38, 43, 48}; break;
    case 'G': w = {0, 4, 8, 12, 16, 20, 28, 36, 42, 48, 54}; break;
    case 'H': w = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 48, 54, 60, 66, 72}; break;
    case 'U': w = {0, 6, 11, 14}; break;
    case 'V': w = {0, 6, 11, 17, 22, 28}; break;
    case 'W': w = {0, 6, 12, 18, 23, 28, 33, 39, 42}; break;
    case 'X': w = {0, 6, 11, 18, 24, 29, 34, 39, 44, 50, 56}; break;
    default: std::fill(weights, weights + 65536, 0); return false;
    }
    const bool twoBit = family == '@' || family == 'A' || family == 'B' || family == 'U';
    const int bits = twoBit ? 2 : 4, mask = (1 << bits) - 1;
    for (int word = 0; word < 65536; ++word) {
        int total = 0;
        for (int shift = 0; shift < 16; shift += bits) {
            const int level = (word >> shift) & mask;
            // Levels past the end of the family's list add nothing: family C knows 0 to 7, so
            // level 9 counts as no ink.
            if (level < static_cast<int>(w.size())) total += w[level];
        }
        weights[word] = static_cast<std::uint16_t>(total);
    }
    return true;
}
}  // namespace printengine

// Works on the parameters already in Job, so the caller must have filled the header before.
bool JOB_Start(void* arg) {
    if (!printengine::claim("Job start")) return false;
    return printengine::startClaimed(arg);
}

// The header is overwritten only after the claim, so a refused start leaves a running job's
// parameters alone.
bool JOB_StartWith(const JobHeader& parameters, void* arg) {
    if (!printengine::claim("Job start")) return false;
    // A pause answered now publishes the header: it changes under the display's lock.
    printengine::ChangeJobDisplay([&] { Job = parameters; });
    return printengine::startClaimed(arg);
}

bool JOB_StartTestJob(const char* name, int width, int height, int xResolution, int yResolution, int direction,
                      int passes, int flags) {
    using namespace printengine;
    if (!claim("Test job start")) return false;
    printengine::ChangeJobDisplay([&] {
        Job = JobHeader{};
        copyText(Job.name, sizeof Job.name, name);
        Job.width = width;
        Job.height = height;
        Job.xResolution = xResolution;
        Job.yResolution = yResolution;
        Job.direction = direction;
        Job.passes = passes;
        // The internal flag is added whatever the caller passes, which keeps test jobs out of the
        // job list and the production events and prints them without shading.
        Job.jobFlags = flags | kJobInternal;
        Job.advances[kIndexLevelCode] = 4;
        Job.advances[kIndexInputBits] = (flags & kJobTwoBitInput) ? 2 : 4;
        Job.levelMap[1] = 1;
        Job.levelMap[2] = 2;
        Job.levelMap[3] = 3;
    });
    return startClaimed(nullptr);
}

void JOB_AutoCleanInterval() {
    using namespace printengine;
    // Zero stays when a condition below fails: no job, no layout, the mode off, or none of the
    // eight colours chosen.
    Job.autoCleanInterval = 0;
    const int active = JobState.load();
    if (active == kJobNone || Job.advances[kIndexPasses] <= 0) return;
    if (parmById(kIdAutoCleanMode) == 0) return;
    bool selected = false;
    for (int c = 0; c < 8; ++c) selected = selected || parmById(kIdAutoCleanColour + c) != 0;
    const int nb = Job.usableNozzles * Job.banks;
    if (!selected || nb <= 0) return;
    // Turns metres into lines, then whole cycles, then passes. For 10 m at 360 per inch, 1000
    // nozzles over the banks and 4 passes: 141732 lines, 141 cycles, 564 passes. The next line
    // makes the result odd: 564 becomes 565, and 141 would become 143.
    const int v = static_cast<int>(ParmValueById(kIdAutoCleanDistance) * 1000 * HeadDpiY.load() / 25.4) / nb *
                  Job.advances[kIndexPasses];
    Job.autoCleanInterval = v + (v % 2 == 0 ? 1 : 2);
}

void JOB_SpitInterval() {
    Job.spitInterval = 0;
    const int nb = Job.usableNozzles * Job.banks;
    if (ParmValue("InkSupply.Spitting.OnPrintCount") == 0 || nb <= 0) return;
    int v = static_cast<int>(ParmValue("InkSupply.Spitting.OnPrintSpace") * 1000 * HeadDpiY.load() / 25.4) / nb *
            Job.advances[printengine::kIndexPasses];
    v = std::max(v, 1);
    // In the two directions above 0 an odd interval goes up to the next even one, 141 to 142,
    // while direction 0 keeps 141. The minimum of 1 comes first, so a very short distance gives 2
    // there.
    if (Job.direction >= 1 && v % 2 == 1) v += 1;
    Job.spitInterval = v;
}
