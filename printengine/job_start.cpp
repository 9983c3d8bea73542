#include "printengine/head_log.h"
#include "printengine/job_start.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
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

using namespace printengine;


namespace {
// One publisher at a time (the engine's threads take turns); readers never wait for it.
std::mutex& jobDisplayMutex() {
    static std::mutex m;
    return m;
}
qv::SeqLock<JobDisplay>& jobDisplay() {
    static qv::SeqLock<JobDisplay> shown;
    return shown;
}

bool realHeadStart(void* arg) { return HEAD_StartJob(arg); }
bool (*headStartJob)(void*) = realHeadStart;
bool (*controlStartJob)() = PrintJobControl::StartJob;


void raise249(std::int32_t value) {
    PLOG("RIP parameter error %d", value);
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(kErrorRipParameter, value, 0, 0, nullptr);
}

const PrintModeEntry* findMode(const std::vector<const PrintModeEntry*>& list, std::uint32_t id) {
    for (const PrintModeEntry* e : list)
        if (e && e->id == id) return e;
    return nullptr;
}

bool matches(const PrintModeEntry& e) {
    return e.xResolution == Job.xResolution && e.yResolution == Job.yResolution && e.passes == Job.passes &&
           e.levelCode == Job.advances[kIndexLevelCode] && e.directionLimit >= Job.direction && e.hq == Job.hq;
}

bool topSpeedModel(int model) { return model == 8 || (model >= 10 && model <= 14); }

void copyText(char* to, std::size_t size, const char* from) {
    std::memset(to, 0, size);
    if (from) std::memcpy(to, from, strnlen(from, size - 1));
}

std::string parmText(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p && p != &ParmFallback ? p->TextCopy(false) : std::string();
}

int parmById(std::int32_t id) { return static_cast<int>(ParmValueById(id)); }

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

// A layout that never feeds would make the height's swathe count endless.
bool feeds() {
    const int passes = Job.advances[kIndexPasses];
    if (passes <= 0 || passes > kAdvanceSlots) return false;
    long long cycle = 0;
    for (int p = 0; p < passes; ++p) cycle += Job.advances[p];
    return cycle > 0;
}

bool refuse(std::int32_t value) {
    raise249(value);
    FreeSelectorRing();
    JobState = kJobNone;
    return false;
}

// Everything after the claim; the job state is 1 and Job holds the parameters.
bool startClaimed(void* arg) {
    const int model = ModelCode();
    PLOG("Print job name: %s", Job.name);
    PLOG("Print job size: %d x %d", Job.width, Job.height);
    if (model == 9 && Job.jobFlags == 0 && Job.passes < 2) Job.passes = 2;

    const int levelCode = Job.advances[kIndexLevelCode];
    const int inBits = Job.advances[kIndexInputBits];
    if (Job.passes <= 0 || Job.passes > kAdvanceSlots || Job.height <= 0 || Job.width <= 0 ||
        Job.xResolution <= 0 || Job.yResolution <= 0 || levelCode < 0 || levelCode > kMaxLevelCode ||
        (inBits != 2 && inBits != 4) || Job.direction < 0 || Job.direction > 2) {
        PLOG("Print job parameters refused");
        return refuse(kRipNoMode);
    }

    std::unique_lock modes(PrintModeMutex());
    const PrintModeEntry* mode = nullptr;
    for (const PrintModeEntry* e : PrintModeList)
        if (e && matches(*e)) {
            mode = e;
            break;
        }
    if (!mode) {
        bool inTable = false;
        for (const PrintModeEntry& e : PrintModeTable) {
            if (!e.name) break;
            inTable = inTable || matches(e);
        }
        modes.unlock();
        return refuse(inTable ? kRipModeNotOffered : kRipNoMode);
    }
    const double printingWidth = ParmValue("Motion.Carriage.PrintingWidth");
    if (Job.width > (printingWidth + 200) * Job.xResolution / 25.4) {
        modes.unlock();
        return refuse(kRipBadWidth);
    }

    static constexpr const char* kSubstitutes[][2] = {
        {"A", "B"},     {"A2", "B2"},   {"A3", "B3"},     {"A4", "B4"},     {"A2HQ", "B2HQ"}, {"A4HQ", "B4HQ"},
        {"2QAs", "2QBs"}, {"2QA", "2QB"}, {"2QA2", "2QB2"}, {"2QA3", "2QB3"}, {"2QA4", "2QB4"}};
    std::uint32_t id = mode->id;
    if (Job.levelMap[3] == 4)
        for (const auto& s : kSubstitutes)
            if (id == PrintModeId(s[0])) id = PrintModeId(s[1]);
    if (Job.jobFlags & kJobSecondTestMode) {
        if (id == PrintModeId("T1")) id = PrintModeId("T2");
        if (id == PrintModeId("T3")) id = PrintModeId("T4");
    }
    if (id != mode->id)
        if (const PrintModeEntry* sub = findMode(PrintModeList, id)) mode = sub;
    const PrintModeEntry entry = *mode;
    modes.unlock();

    Job.modeId = static_cast<std::int32_t>(entry.id);
    Job.familyIndex = entry.name[0] - 64;
    Job.speedClass = entry.speedClass;
    if (Job.jobFlags & kJobTopSpeed) Job.speedClass = topSpeedModel(model) ? 3 : 2;
    static constexpr const char* kDirections[] = {" Uni", " Bidi", " VuzurUviz"};
    std::snprintf(Job.modeText, sizeof Job.modeText, "%s%s", entry.label, kDirections[Job.direction]);
    if (entry.levelMap[0] || entry.levelMap[1] || entry.levelMap[2])
        for (int i = 0; i < 3; ++i) Job.levelMap[i + 1] = entry.levelMap[i];
    Job.levelMap[0] = 0;
    const char family = entry.name[0];
    if (ParmValue("HeadsLayout.DGHsequence") == 0 && (family == 'D' || family == 'G' || family == 'H')) {
        Job.levelMap[1] = 1;
        Job.levelMap[2] = 2;
        Job.levelMap[3] = 4;
    }

    InkCounting = ParmValueById(kIdInkCounting) != 0 && BuildInkWeights(family, Job.levelMap, InkWeights);
    Job.returnToCapping = 1;

    const bool internal = Job.jobFlags & kJobInternal;
    Job.lineLength = (Job.width + 64) * inBits / 8;
    Job.shadedPassSize = internal ? 0 : ParmInt("Settings.Belt.ShadedPassSize");
    const int shaded = Job.shadedPassSize;
    const double K = ParmValue("Motion.Belt.EncoderResolution") / Job.yResolution;
    Job.countsPerLine = K;
    const int headDpi = std::max(1, HeadDpiY.load());
    const int I = Job.yResolution / headDpi;
    const int passes = Job.passes;
    Job.interlace = I;
    Job.passesPerStep = I > 0 ? passes / I : 0;
    const int n = UsableNozzles.load();
    const int b = std::clamp(JobActiveRows.load(), 0, 8);
    Job.usableNozzles = n;
    Job.banks = b;
    const int S = n * b / passes * passes;
    Job.swatheHeight = S;
    if (I <= 0 || S <= 0) {
        PLOG("Print job layout refused: interlace %d, swathe height %d", I, S);
        return refuse(kRipNoMode);
    }

    Job.bankConcurrency = 1;
    const int fullNozzles = HeadNozzlesData.load();
    if (model == 4 || model == 7 || model == 8 || model == 10 || model == 14)
        Job.ringDepth = fullNozzles + 256;
    else
        Job.ringDepth = (std::max(ParmInt("HeadsLayout.HeadsPerColor"), 2) * fullNozzles + 256) * (model == 12 ? 2 : 1);
    Job.linesPerWake = std::max(1, n / passes);

    const int vuzur = ParmInt("Settings.Belt.VuzurUvizOffset");
    const bool smart = Job.direction == 2;
    for (int k = 0; k < b; ++k)
        Job.bankEndLines[k] = smart ? n * I * (k + 1) - vuzur : (k == b - 1 ? S * I : n * I * (k + 1));

    Job.printWidth = std::min(Job.width, static_cast<int>(ParmValue("Status.PrintWidth") * Job.xResolution / 25.4));
    Job.width = (Job.printWidth + 31) / 32 * 32;
    Job.headLineWidth = Job.width;
    Job.headXResolution = Job.xResolution;
    Job.advances[kIndexHeadBits] = 2;
    PLOG("Print job mode: %s", Job.modeText);
    if (!BuildConversion(entry.id, family)) return refuse(kRipNoMode);

    Job.advances[kIndexPasses] = passes;
    int A = S * I;
    Job.cycleFeedCounts = static_cast<int>(K * (model > 7 ? S - shaded : S) * I);
    int sum = 0;
    for (int p = 0; p < passes; ++p) {
        int& adv = Job.advances[p];
        adv = 0;
        if (smart) {
            if (p == 0) adv = vuzur;
            if (p == 1) adv = n * b - 2 * vuzur - shaded;
            Job.cycleFeedCounts = static_cast<int>(K * (n * b - vuzur - shaded));
        } else {
            if (p < passes - 1) {
                adv = (S - shaded) / passes * I;
                A -= adv;
            } else {
                adv = (S - shaded) * I - sum;
            }
            sum += adv;
            if (I == 2) {
                if (p % 2 == 0) adv += 1;
                else if (p != passes - 1) adv -= 1;
            } else if (I == 4 && p != passes - 1) {
                static constexpr int kStep[] = {1, 1, 1, -3};
                adv += kStep[p % 4];
            }
        }
        Job.feedCounts[p] = static_cast<int>(adv * K);
    }
    if (!feeds()) {
        PLOG("Print job layout refused: the media never advances");
        return refuse(kRipNoMode);
    }
    Job.preload = smart ? 0 : S * I - A;
    Job.channels = std::clamp(ParmInt("HeadsLayout.NumberOfColors") * ParmInt("HeadsLayout.NumberOfHeads"), 0, 64);
    JOB_SetHeight(Job.height);
    PLOG("Preload=%d szy=%d data_szy=%d", Job.preload, Job.height, Job.advances[kIndexDataLines]);
    PLOG("Total swathes=%d", Job.totalSwathes);
    if (Job.jobFlags & kJobNoFeed) {
        A = 0;
        std::fill(std::begin(Job.feedCounts), std::end(Job.feedCounts), 0);
    }

    JOB_AutoCleanInterval();
    JOB_SpitInterval();
    fillRecord();
    if (!internal) {
        if (ParmValue("Settings.EventLog.EnableLog") != 0 && ParmValue("Settings.EventLog.CreateIdlePrintJob") != 0)
            storeIdleRecord();
        RecordProductionEvent(34, 0);
        StorePrintJob(JobRecord, true);
    }

    Job.preloadCounts = static_cast<int>(A * K);
    JobFlags = Job.jobFlags;
    JobFirstPassAdvance = Job.feedCounts[0];
    JobHeadCount = b;
    JobFirstHead = JobFirstRow.load();
    JobStopNotice = 0;
    // An abort that came while the job was being set up holds: the job goes on to its end as an aborted one.
    std::int32_t claimed = kJobClaimed;
    if (!JobState.compare_exchange_strong(claimed, kJobReceiving)) PLOG("Print job aborted while starting");
    if (!headStartJob(arg) || !controlStartJob()) {
        PLOG("Print job could not be started on the heads or the motion");
        JobState = kJobAborting;
    }

    // Local controllers take their swathes as mapped sections, with the rows laid out from the section's end.
    Job.mirroredRows = VirtualControllers() && Job.advances[kIndexHeadBits] == 2;
    const int headBits = Job.advances[kIndexHeadBits];
    const int m = HeadRowGap.load();
    if (Job.mirroredRows) {
        Job.headLineMargin = (m + 528) * Job.headXResolution / 2400;
        Job.headLineBytes = (2 * m + 1056) * Job.headXResolution / 2400 + Job.headLineWidth * headBits / 8;
    } else {
        Job.headLineMargin = 0;
        Job.headLineBytes = Job.headLineWidth * headBits / 8;
    }
    Job.swatheBytes = HeadNozzlesUsed.load() * Job.headLineBytes;
    BuildShadingMasks();
    PublishJobDisplay();

    JOB_CreatePipeline();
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
    if (JobState.compare_exchange_strong(expected, kJobClaimed)) {
        ++JobStarts;
        return true;
    }
    PLOG("%s refused: a job is running (state %d)", who, expected);
    return false;
}
}  // namespace

namespace printengine {
void SetJobStartSeams(bool (*h)(void*), bool (*c)()) {
    headStartJob = h ? h : realHeadStart;
    controlStartJob = c ? c : PrintJobControl::StartJob;
}

void ClearJobHeader(float keptMetres) {
    Job = JobHeader{};
    JobRecord = {};
    Job.printedMetres = keptMetres;
    PublishJobDisplay();
    JobState = kJobNone;
}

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

JobDisplay JobShown() { return jobDisplay().Read(); }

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
            if (level < static_cast<int>(w.size())) total += w[level];
        }
        weights[word] = static_cast<std::uint16_t>(total);
    }
    return true;
}
}  // namespace printengine

bool JOB_Start(void* arg) {
    if (!claim("Job start")) return false;
    return startClaimed(arg);
}

bool JOB_StartWith(const JobHeader& parameters, void* arg) {
    if (!claim("Job start")) return false;
    Job = parameters;
    return startClaimed(arg);
}

bool JOB_StartTestJob(const char* name, int width, int height, int xResolution, int yResolution, int direction,
                      int passes, int flags) {
    if (!claim("Test job start")) return false;
    Job = JobHeader{};
    copyText(Job.name, sizeof Job.name, name);
    Job.width = width;
    Job.height = height;
    Job.xResolution = xResolution;
    Job.yResolution = yResolution;
    Job.direction = direction;
    Job.passes = passes;
    Job.jobFlags = flags | kJobInternal;
    Job.advances[kIndexLevelCode] = 4;
    Job.advances[kIndexInputBits] = (flags & kJobTwoBitInput) ? 2 : 4;
    Job.levelMap[1] = 1;
    Job.levelMap[2] = 2;
    Job.levelMap[3] = 3;
    return startClaimed(nullptr);
}

void JOB_AutoCleanInterval() {
    Job.autoCleanInterval = 0;
    const int active = JobState.load();
    if (active == kJobNone || Job.advances[kIndexPasses] <= 0) return;
    if (parmById(kIdAutoCleanMode) == 0) return;
    bool selected = false;
    for (int c = 0; c < 8; ++c) selected = selected || parmById(kIdAutoCleanColour + c) != 0;
    const int nb = Job.usableNozzles * Job.banks;
    if (!selected || nb <= 0) return;
    const int v = static_cast<int>(ParmValueById(kIdAutoCleanDistance) * 1000 * HeadDpiY.load() / 25.4) / nb *
                  Job.advances[kIndexPasses];
    Job.autoCleanInterval = v + (v % 2 == 0 ? 1 : 2);
}

void JOB_SpitInterval() {
    Job.spitInterval = 0;
    const int nb = Job.usableNozzles * Job.banks;
    if (ParmValue("InkSupply.Spitting.OnPrintCount") == 0 || nb <= 0) return;
    int v = static_cast<int>(ParmValue("InkSupply.Spitting.OnPrintSpace") * 1000 * HeadDpiY.load() / 25.4) / nb *
            Job.advances[kIndexPasses];
    v = std::max(v, 1);
    if (Job.direction >= 1 && v % 2 == 1) v += 1;
    Job.spitInterval = v;
}
