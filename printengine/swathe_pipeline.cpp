#include "printengine/head_log.h"
#include "printengine/swathe_pipeline.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/data/head_records.h"
#include "app/data/tiff_dump.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/machine_env.h"
#include "printengine/head_data.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "state/print_engine_state.h"

using namespace printengine;

namespace {
std::atomic<std::int64_t>& conversionBytes = PipelineFigures().conversionBytes;
std::atomic<std::int64_t>& conversionNs = PipelineFigures().conversionNs;
std::atomic<std::int64_t>& conversions = PipelineFigures().conversions;
std::atomic<std::int64_t>& sectionNs = PipelineFigures().sectionNs;
std::atomic<std::int64_t>& bankBusyWaits = PipelineFigures().bankBusyWaits;
std::atomic<std::int64_t>& workersBusyWaits = PipelineFigures().workersBusyWaits;
std::atomic<std::int64_t>& slotsFullWaits = PipelineFigures().slotsFullWaits;

bool aborting() { return JobState.load() == kJobAborting; }

// The pipe ends of one stage; closed when the stage goes.
struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

bool send(const Pipe& pipe, const WorkItem& item) {
    // 64 bytes are below PIPE_BUF: a write is whole or fails.
    ssize_t n;
    do n = write(pipe.write, &item, sizeof item);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof item);
}

bool receive(const Pipe& pipe, WorkItem& item) {
    ssize_t n;
    do n = read(pipe.read, &item, sizeof item);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof item);
}

WorkItem itemOf(WorkKind kind, int channel, int bank, int swathe, int firstLine) {
    WorkItem item{};
    item.kind = kind;
    item.channel = static_cast<std::uint8_t>(channel);
    item.bank = static_cast<std::uint8_t>(bank);
    item.swathe = swathe;
    item.firstLine = firstLine;
    item.handle = -1;
    return item;
}

void lowestPriority() {
    // Below the motion and acknowledge threads: SCHED_IDLE where the system lets us, nice 19 where it does not or
    // where every thread stays in normal scheduling (QV_NO_REALTIME=1).
    const char* normal = std::getenv("QV_NO_REALTIME");
    sched_param none{};
    if ((normal && std::strcmp(normal, "1") == 0) || pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0)
        (void)nice(19);
}

// Everything one job's pipeline owns. The threads hold it too, so a thread that outlives the shutdown's limit
// never reads freed memory.
struct Pipeline {
    std::mutex mutex;
    std::condition_variable changed;
    int dataUnits = 0;  // data semaphore, at most 100
    bool stop = false;  // stop event
    std::vector<int> workerFree;
    std::array<bool, 8> channelDone{};
    std::array<int, kPipelineBanks> slots{}, slotsMax{};
    std::array<int, kPipelineBanks> bankFree{};
    int running = 0, workersRunning = 0;
    int handled = 0;  // sections the writers have sent or dropped: their progress at shutdown
    bool dataEnded = false;
    std::atomic<bool> letGo{false};  // the writers are stuck at the shutdown: they send no more

    std::vector<Pipe> workerPipes;
    std::array<Pipe, kPipelineBanks> writerPipes;
    std::vector<std::thread> threads;
    std::thread dataProcess;
    std::array<int, kPipelineBanks> swathe{};
    std::array<std::atomic<int>, kPipelineBanks> sent{};
    std::int32_t linesReleased = 0;
    std::atomic<int> converting{0}, peakConversions{0};

    void signal() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
};

std::mutex pipelineMutex;  // guards `current` for the accessors
std::shared_ptr<Pipeline> current;
// The peak of the last pipeline stays readable after its shutdown.
std::atomic<int>& lastPeak = PipelineFigures().lastPeak;
std::atomic<int> workersOverride{0};

int nozzleRows(int bank) {
    const int n = Job.usableNozzles, b = std::max(Job.banks, 1);
    return bank == b - 1 ? Job.swatheHeight - (b - 1) * n : n;
}

// "-dump_source" / "-dump_swathe": channel 1 without a number, 0 when the switch is absent.
int dumpChannel(const std::string& name) {
    QVFapp* app = QVFapp::Instance();
    if (!app) return 0;
    for (const std::string& a : app->CommandLine().Arguments()) {
        if (a == name) return 1;
        if (a.starts_with(name + "=")) return std::atoi(a.c_str() + name.size() + 1);
    }
    return 0;
}

int dumpModeValue(int channel, int swathe) {
    const std::uint32_t id = Job.modeId;
    for (const char* m : {"2QC", "2QD", "2QV"})
        if (id == PrintModeId(m)) return 0;
    for (const char* m : {"2QA2", "2QA3", "2QA4", "2QB2", "2QB3", "2QB4", "2QU2", "2QU3", "2QU4"})
        if (id == PrintModeId(m)) return ChannelVariant(channel);
    return Job.modeFlags[swathe % std::max(Job.passes, 1)];
}

void writeDumps(const WorkItem& item, const LineRing& ring, int source) {
    const int ch = item.channel, sw = item.swathe;
    const int N = HeadNozzlesUsed.load();
    char path[96];
    if (dumpChannel("-dump_source") == ch + 1 && ring.lines) {
        const int bits = std::max(Job.advances[kIndexInputBits], 1);
        std::snprintf(path, sizeof path, "%s/Source-Swathe%03d-%d.%d.tif", kTiffDumpFolder, sw, ch, item.bank + 1);
        const int start = static_cast<int>(((item.firstLine % ring.depth) + ring.depth) % ring.depth);
        WriteTiffDump(path, ring.lineLength * 8 / bits, N, ring.lines, bits, ring.depth, 0, 1, start, 1, 0);
    }
    if (dumpChannel("-dump_swathe") == ch + 1) {
        const int bits = std::max(Job.advances[kIndexHeadBits], 1);
        std::snprintf(path, sizeof path, "%s/Dest-Swathe%03d-%d.%d.tif", kTiffDumpFolder, sw, ch, item.bank + 1);
        const int xFactor = Job.headXResolution > 0 ? Job.xResolution / Job.headXResolution : 1;
        const int yFactor = HeadDpiY.load() > 0 ? Job.yResolution / HeadDpiY.load() : 1;
        WriteTiffDump(path, 8 / bits * Job.headLineBytes, N, static_cast<const std::uint8_t*>(item.view), bits, N,
                      dumpModeValue(ch, sw), xFactor, 0, yFactor, 0);
    }
    (void)source;
}

// Compute worker w: converts items until its pipe is closed or a stop item comes.
void computeWorker(std::shared_ptr<Pipeline> p, int w) {
    lowestPriority();
    // The worker's band, mapped and written once here: its swathes go through it from a warm cache.
    SwatheBand band;
    WorkItem item;
    while (receive(p->workerPipes[w], item) && item.kind != kWorkStop) {
        const int now = ++p->converting;
        for (int peak = p->peakConversions; now > peak && !p->peakConversions.compare_exchange_weak(peak, now);) {
        }
        hooks::BeforeConversion(item);
        bool made = false;
        for (int attempt = 0; attempt < kSectionAttempts && !made; ++attempt) {
            made = ComputeHeadData(item, band);
            if (!made) SleepDesigned(kSectionRetryPause);
        }
        if (!made) {
            // A swathe without its section would leave a gap in the print: the job cannot be finished.
            PLOG("Swathe %d of channel %d, bank %d has no section: job aborted", item.swathe, item.channel, item.bank);
            JOB_Abort(0, 0, 0);
        }
        --p->converting;
        send(p->writerPipes[item.bank], item);
        std::lock_guard lock(p->mutex);
        p->channelDone[item.channel] = true;
        p->workerFree[w] = 1;
        p->changed.notify_all();
    }
    std::lock_guard lock(p->mutex);
    --p->running;
    --p->workersRunning;
    p->changed.notify_all();
}

// Writer of bank k: sends the bank's sections in order.
void bankWriter(std::shared_ptr<Pipeline> p, int k) {
    lowestPriority();
    WorkItem item;
    while (receive(p->writerPipes[k], item) && item.kind != kWorkStop) {
        if (item.kind == kWorkBegin) {
            std::unique_lock lock(p->mutex);
            // Heads that reported no swathe memory set no bound: waiting for a slot would never end.
            if (p->slotsMax[k] <= 0) continue;
            if (p->slots[k] == 0 && !aborting()) ++slotsFullWaits;
            while (!aborting() && !p->letGo && p->slots[k] == 0) WaitScaled(p->changed, lock, kWriterWaitStep, [&] {
                return p->slots[k] > 0 || aborting() || p->letGo;
            });
            if (p->slots[k] > 0) --p->slots[k];
            else PLOG("Writer %d: aborted while waiting for a head swathe slot (swathe %d)", k, item.swathe);
        } else if (item.kind == kWorkComplete) {
            std::lock_guard lock(p->mutex);
            p->bankFree[k] = 1;
            p->changed.notify_all();
        } else {
            if (!aborting() && !p->letGo && item.view) {
                HEAD_SendSwatheData(item.channel, k, item.swathe, item.view, item.sectionName);
                ++p->sent[k];
            }
            ReleaseSection(item);
            std::lock_guard lock(p->mutex);
            ++p->handled;
            p->changed.notify_all();
        }
    }
    std::lock_guard lock(p->mutex);
    --p->running;
    p->changed.notify_all();
}

// One swathe of bank i from line first: each channel to a free compute worker, then the wait until all are
// converted.
void convertSwathe(const std::shared_ptr<Pipeline>& p, int i, int sw, int first, int channels) {
    send(p->writerPipes[i], itemOf(kWorkBegin, 0, i, sw, 0));
    for (int j = 0; j < channels && !aborting(); ++j) {
        int w = -1;
        {
            std::unique_lock lock(p->mutex);
            p->channelDone[j] = false;
            // A free worker, looked for in abort-checked steps.
            auto freeWorker = [&] {
                for (std::size_t k = 0; k < p->workerFree.size(); ++k)
                    if (p->workerFree[k]) return static_cast<int>(k);
                return -1;
            };
            if (freeWorker() < 0 && !p->stop && !aborting()) ++workersBusyWaits;
            while ((w = freeWorker()) < 0 && !p->stop && !aborting())
                WaitScaled(p->changed, lock, kDataWaitStep,
                           [&] { return freeWorker() >= 0 || p->stop || aborting(); });
            if (w < 0) {
                PLOG("DataProcess: aborted while waiting for a free compute worker (swathe %d, bank %d, "
                     "channel %d)", sw, i, j);
                p->channelDone[j] = true;
                break;
            }
            p->workerFree[w] = 0;
        }
        send(p->workerPipes[w], itemOf(kWorkConvert, j, i, sw, first));
    }
    {
        std::unique_lock lock(p->mutex);
        auto allDone = [&] {
            for (int j = 0; j < channels; ++j)
                if (!p->channelDone[j]) return false;
            return true;
        };
        while (!allDone() && !aborting()) WaitScaled(p->changed, lock, kChannelWaitStep, allDone);
        if (!allDone()) {
            // Aborted: the workers already busy get time to hand their sections on.
            lock.unlock();
            SleepDesigned(kAbortSettle);
        }
    }
    send(p->writerPipes[i], itemOf(kWorkComplete, 0, i, sw, 0));
}

// Frees the ring slots of the lines no pending swathe needs any more.
void releaseLines(Pipeline& p, const std::array<std::int64_t, kPipelineBanks>& bankEnd, int banks, int T,
                  int I) {
    // The lowest line a pending swathe still needs; every line below it may be overwritten.
    std::uint32_t lowest = UINT32_MAX;
    for (int k = 0; k < banks; ++k) {
        const std::int64_t need = k < banks - 1
                                      ? bankEnd[k] - T
                                      : bankEnd[k] + static_cast<std::int64_t>(banks - 1) * T -
                                            static_cast<std::int64_t>(Job.swatheHeight) * I;
        lowest = std::min(lowest, static_cast<std::uint32_t>(need));
    }
    const std::int32_t released = static_cast<std::int32_t>(lowest);
    if (released > p.linesReleased) {
        AddLineUnits(released - p.linesReleased);
        p.linesReleased = released;
    }
}

void dataProcess(std::shared_ptr<Pipeline> p) {
    lowestPriority();
    PLOG("DataProcess thread started");
    const int banks = std::clamp(Job.banks, 0, kPipelineBanks);
    const int channels = std::clamp(Job.channels, 0, 8);
    const int passes = std::max(Job.advances[kIndexPasses], 1);
    const int I = std::max(Job.interlace, 1);
    const int T = HeadNozzlesData.load();
    std::array<std::int64_t, kPipelineBanks> bankEnd{};
    for (int i = 0; i < banks; ++i) bankEnd[i] = Job.bankEndLines[i];
    p->linesReleased = 0;
    p->swathe.fill(0);
    bool stopped = false;
    // The job's height may change the total while the pipeline runs.
    auto total = [] { return std::atomic_ref<std::int32_t>(Job.totalSwathes).load(); };
    while (!stopped && Job.passesProcessed < total()) {
        {
            std::unique_lock lock(p->mutex);
            WaitScaled(p->changed, lock, kDataWaitStep, [&] { return p->stop || p->dataUnits > 0; });
            if (p->stop) {
                PLOG("DataProcess shutdown (outer loop)");
                break;
            }
            if (p->dataUnits > 0) --p->dataUnits;
        }
        for (int i = 0; i < banks && !aborting(); ++i) {
            if (static_cast<std::int64_t>(LinesReceived()) < bankEnd[i] + kBankLineMargin) continue;
            const int sw = p->swathe[i];
            if (sw < total()) {
                {
                    std::unique_lock lock(p->mutex);
                    WaitScaled(p->changed, lock, kDataWaitStep, [&] { return p->stop || p->bankFree[i] > 0; });
                    if (p->stop) {
                        PLOG("DataProcess shutdown (inner loop)");
                        stopped = true;
                        break;
                    }
                    if (p->bankFree[i] == 0) {
                        ++bankBusyWaits;
                        continue;
                    }
                    p->bankFree[i] = 0;
                }
                const int first = static_cast<int>(bankEnd[i] - static_cast<std::int64_t>(nozzleRows(i)) * I);
                convertSwathe(p, i, sw, first, channels);
            } else {
                PLOG("Skip swathe SwatheCounter[%d]=%d", i, sw);
            }
            bankEnd[i] += Job.advances[sw % passes];
            p->swathe[i] = sw + 1;
            bool all = banks > 0;
            for (int k = 0; k < banks; ++k) all = all && p->swathe[k] > Job.passesProcessed;
            if (all) {
                // Others may watch the count (this thread alone writes it).
                std::atomic_ref<std::int32_t>(Job.passesProcessed).store(Job.passesProcessed + 1);
                if (HeadState.load() == kHeadsReady) PLOG("ProcessingPass=%d", Job.passesProcessed);
            }
            if (aborting()) continue;
            releaseLines(*p, bankEnd, banks, T, I);
        }
    }
    PLOG("DataProcess job ended");
    PrintJobControl::WaitEnd();
    StopPrinting();
    PLOG("DataProcess thread ended");
    std::lock_guard lock(p->mutex);
    p->dataEnded = true;
    p->changed.notify_all();
}

bool startThreads(const std::shared_ptr<Pipeline>& p, int workers) {
    p->workerPipes.resize(workers);
    p->workerFree.assign(workers, 1);
    for (auto& pipe : p->workerPipes)
        if (!pipe.open()) return false;
    for (auto& pipe : p->writerPipes)
        if (!pipe.open()) return false;
    for (int w = 0; w < workers; ++w) p->threads.emplace_back(computeWorker, p, w);
    for (int k = 0; k < kPipelineBanks; ++k) p->threads.emplace_back(bankWriter, p, k);
    p->running = static_cast<int>(p->threads.size());
    p->workersRunning = workers;
    return true;
}
}  // namespace

namespace printengine {

ConversionTotals ConversionWork() {
    return {conversionBytes.load(), conversionNs.load(), conversions.load(), sectionNs.load()};
}

bool ComputeHeadData(WorkItem& item) {
    thread_local SwatheBand band;
    return ComputeHeadData(item, band);
}

bool ComputeHeadData(WorkItem& item, SwatheBand& band) {
    const int ch = item.channel, k = item.bank, sw = item.swathe;
    std::snprintf(item.sectionName, sizeof item.sectionName, "KVRSW:%d-%d-%d", ch, k, sw);
    const std::string name = std::string("/") + item.sectionName;
    const std::size_t bytes = static_cast<std::size_t>(std::max(Job.swatheBytes, 1));
    timespec opened{}, from{}, to{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &opened);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a side that ended without cleaning up: ours is a new, blank one.
        shm_unlink(name.c_str());
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        PLOG("CreateFileMapping(\"%s\") failed: %d", item.sectionName, errno);
        if (fd >= 0) {
            close(fd);
            shm_unlink(name.c_str());
        }
        return false;
    }
    // Reserve the pages now: a full tmpfs shows here, not as a fault while converting.
    if (const int e = posix_fallocate(fd, 0, static_cast<off_t>(bytes)); e != 0) {
        PLOG("CreateFileMapping(\"%s\") failed: %d", item.sectionName, e);
        close(fd);
        shm_unlink(name.c_str());
        return false;
    }
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        PLOG("MapViewOfFile(\"%s\") failed: %d", item.sectionName, errno);
        close(fd);
        shm_unlink(name.c_str());
        return false;
    }
    item.view = view;
    item.viewBytes = static_cast<std::uint32_t>(bytes);
    item.handle = fd;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
    sectionNs += (from.tv_sec - opened.tv_sec) * 1000000000LL + (from.tv_nsec - opened.tv_nsec);

    const int source = SourceChannel(ch);
    const ColumnInk& ink = ColumnInks[std::clamp(ch, 0, 7)];
    if (ch >= 8 || source < 0 || !ink.inUse || ink.colourIndex == 0 || !ink.enabled) return true;

    const int N = HeadNozzlesUsed.load();
    const int b = std::max(Job.banks, 1);
    int rows = k == b - 1 ? Job.swatheHeight - (b - 1) * Job.usableNozzles : Job.usableNozzles;
    rows -= std::clamp(static_cast<int>(ParmValueById(kIdTrimmedRows)), 0, 100);
    std::int64_t first = item.firstLine;
    int shiftRows = 0;
    if (Job.direction == 2) {
        const int offset = ParmInt("Settings.Belt.VuzurUvizOffset");
        if ((sw & 1) && k == b - 1) rows -= offset;
        if (!(sw & 1) && k == 0) {
            rows -= offset;
            shiftRows = Job.mirroredRows ? -offset : offset;
            first += static_cast<std::int64_t>(offset) * std::max(Job.interlace, 1);
        }
    }
    const LineRing ring{ChannelRing(source), Job.ringDepth, Job.lineLength};
    // Each band goes into the section through its file: the first write to each page of a new mapping costs a
    // fault (where a hypervisor shadows the page tables, 0.2 GB/s against 10 GB/s for the same pages written
    // again), and every swathe's section is a new mapping.
    const auto into = [fd](std::size_t offset, const std::uint8_t* data, std::size_t count) {
        std::size_t written = 0;
        while (written < count) {
            const ssize_t n = pwrite(fd, data + written, count - written, static_cast<off_t>(offset + written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            written += static_cast<std::size_t>(n);
        }
        return true;
    };
    // The worker's own processor time: at idle priority on a busy machine the wall time is mostly waiting.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
    const bool converted = ConvertSwatheInBands(band, bytes, shiftRows, ring, ChannelVariant(ch), k, sw, first,
                                                std::clamp(rows, 0, N), into);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
    if (!converted) {
        PLOG("WriteFile(\"%s\") failed: %d", item.sectionName, errno);
        ReleaseSection(item);
        return false;
    }
    conversionNs += (to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
    conversionBytes += static_cast<std::int64_t>(std::clamp(rows, 0, N)) * Job.width *
                       std::max(Job.advances[kIndexInputBits], 1) / 8;
    ++conversions;
    writeDumps(item, ring, source);
    return true;
}

void ReleaseSection(WorkItem& item) {
    if (item.view) munmap(item.view, item.viewBytes);
    if (item.handle >= 0) {
        close(item.handle);
        shm_unlink((std::string("/") + item.sectionName).c_str());
    }
    item.view = nullptr;
    item.viewBytes = 0;
    item.handle = -1;
}

void SignalLineData() {
    std::shared_ptr<Pipeline> p;
    {
        std::lock_guard lock(pipelineMutex);
        p = current;
    }
    if (!p) return;
    std::lock_guard lock(p->mutex);
    p->dataUnits = std::min(p->dataUnits + 1, 100);
    p->changed.notify_all();
}

void ReleaseHeadSlots() {
    std::shared_ptr<Pipeline> p;
    {
        std::lock_guard lock(pipelineMutex);
        p = current;
    }
    if (!p) return;
    std::lock_guard lock(p->mutex);
    for (int k = 0; k < kPipelineBanks; ++k) p->slots[k] = std::min(p->slots[k] + 1, p->slotsMax[k]);
    p->changed.notify_all();
}

int PipelineThreads() {
    std::lock_guard lock(pipelineMutex);
    if (!current) return 0;
    std::lock_guard inner(current->mutex);
    return current->running + (current->dataEnded ? 0 : 1);
}

int PeakConversions() { return lastPeak; }
void SetComputeWorkers(int workers) { workersOverride = workers; }
PipelineWaitCounts PipelineWaits() { return {bankBusyWaits.load(), workersBusyWaits.load(), slotsFullWaits.load()}; }

int SwathesSent(int bank) {
    std::lock_guard lock(pipelineMutex);
    return current && bank >= 0 && bank < kPipelineBanks ? current->sent[bank].load() : 0;
}

void StartSwathePipeline() {
    StopSwathePipeline();
    auto p = std::make_shared<Pipeline>();
    const int banks = std::clamp(Job.banks, 0, kPipelineBanks);
    for (int k = 0; k < banks; ++k) {
        p->slots[k] = p->slotsMax[k] = std::max(Job.headSwatheSlots, 0);
        p->bankFree[k] = 1;
    }
    const int workers = workersOverride > 0 ? workersOverride.load() : ComputeWorkerCount();
    if (!startThreads(p, std::clamp(workers, 1, kMaxComputeWorkers))) {
        PLOG("Swathe pipeline cannot be built: %d", errno);
        JOB_Abort(0, 0, 0);
    }
    {
        std::lock_guard lock(pipelineMutex);
        current = p;
    }
    p->dataProcess = std::thread(dataProcess, p);
}

void StopSwathePipeline() {
    std::shared_ptr<Pipeline> p;
    {
        std::lock_guard lock(pipelineMutex);
        p = current;
    }
    if (!p) return;
    PLOG("terminating print processor...");
    if (p->dataProcess.joinable()) {
        std::unique_lock lock(p->mutex);
        // The DataProcess thread ends by itself once every pass is processed; an abort stops it.
        while (!p->dataEnded) {
            if (aborting()) {
                p->stop = true;
                p->changed.notify_all();
            }
            WaitScaled(p->changed, lock, kShutdownStep, [&] { return p->dataEnded; });
        }
        lock.unlock();
        p->dataProcess.join();
    }
    PLOG("print processor thread ended...");
    // The workers first, without a limit: a conversion always ends, and a worker still converting after an abort
    // reads the rings freed after this, then hands its section to its writer, which must still be there to release it.
    for (auto& pipe : p->workerPipes) send(pipe, itemOf(kWorkStop, 0, 0, 0, 0));
    {
        std::unique_lock lock(p->mutex);
        if (!WaitScaled(p->changed, lock, kThreadEndLimit, [&] { return p->workersRunning == 0; })) {
            PLOG("Swathe pipeline: %d compute workers still converting", p->workersRunning);
            while (!WaitScaled(p->changed, lock, kShutdownStep, [&] { return p->workersRunning == 0; })) {
            }
        }
    }
    for (auto& pipe : p->writerPipes) send(pipe, itemOf(kWorkStop, 0, 0, 0, 0));
    {
        // Writers still sending the sections queued for them are waited for (those are the job's last swathes; a
        // loaded machine may take long). One that handles nothing within the limit is stuck on its board: the
        // writers then send no more, and end once the send under way ends (its write and acknowledge have limits
        // of their own). None outlives the pipeline, so none reads the next job's header or board map.
        std::unique_lock lock(p->mutex);
        for (int handled = -1; p->running != 0 && handled != p->handled;) {
            handled = p->handled;
            WaitScaled(p->changed, lock, kThreadEndLimit, [&] { return p->running == 0 || p->handled != handled; });
        }
        if (p->running != 0) {
            PLOG("Swathe pipeline: %d writers still sending at the shutdown; the rest of their sections is dropped",
                 p->running);
            p->letGo = true;
            p->changed.notify_all();
            while (!WaitScaled(p->changed, lock, kShutdownStep, [&] { return p->running == 0; })) {
            }
        }
    }
    for (auto& t : p->threads) t.join();
    lastPeak = p->peakConversions.load();
    {
        std::lock_guard lock(pipelineMutex);
        current.reset();
    }
}
}  // namespace printengine

namespace printengine::hooks {
qvf::Hook<void(const WorkItem&)> BeforeConversion;
}  // namespace printengine::hooks
