// The swathe pipeline against a controller simulator: a small job's lines converted into shared-memory sections
// and sent bank by bank, and nothing of the pipeline (names, threads, descriptors) left after the job or an abort.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "heads_rig.h"
#include "log_capture.h"
#include "netns.h"
#include "printengine/head_channels.h"
#include "printengine/head_data.h"
#include "printengine/head_job.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/swathe_pipeline.h"
#include "app/data/tiff_dump.h"

using namespace engine_test;
using namespace printengine;

namespace {
constexpr int kLineLength = 16;  // 32 four-bit pixels
constexpr int kHeadLineBytes = 16;

int sectionsLeft() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        if (e.path().filename().string().starts_with("KVRSW:")) ++n;
    return n;
}

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(std::stoi(e.path().filename()));
    return ids;
}

struct PipelineRig : HeadsRig {
    // One controller per bank (head row).
    explicit PipelineRig(int channels = 2, int inks = 2, int banks = 1)
        : HeadsRig(banks), channels(channels), banks(banks) {
        Layout(channels, banks);
        Inks(inks);
    }
    ~PipelineRig() { SetComputeWorkers(0); }
    int channels, banks;
    // The heads ready and a job over every bank laid out as the job start does: usable nozzles n per head row
    // (0: all), swathe height S = n x banks, the given passes (advance S / passes each), bank ends n x (k + 1)
    // and S for the last. Without unlimited slots the writers wait for JOB_ReleaseSlots as for the pass loop.
    bool Start(int swathes, int passes = 1, int usable = 0, bool unlimitedSlots = false) {
        if (!StartSims() || !Init() || HeadsState.load() != 3) return false;
        if (usable == 0) usable = HeadNozzlesUsed.load();
        Job = JobHeader{};
        Job.width = 32;
        Job.headLineWidth = 64;
        Job.xResolution = Job.headXResolution = 600;
        Job.yResolution = 600;
        Job.passes = passes;
        Job.advances[kIndexPasses] = passes;
        Job.advances[kIndexInputBits] = 4;
        Job.advances[kIndexHeadBits] = 2;
        Job.interlace = 1;
        Job.channels = channels;
        Job.banks = banks;
        Job.usableNozzles = usable;
        Job.swatheHeight = usable * banks / passes * passes;
        for (int p = 0; p < passes; ++p) Job.advances[p] = Job.swatheHeight / passes;
        for (int k = 0; k < banks; ++k) Job.bankEndLines[k] = k == banks - 1 ? Job.swatheHeight : usable * (k + 1);
        Job.totalSwathes = swathes;
        Job.lineLength = kLineLength;
        Job.ringDepth = 2 * Job.swatheHeight + 64;
        Job.linesPerWake = 64;
        Job.headLineBytes = kHeadLineBytes;
        Job.swatheBytes = HeadNozzlesUsed.load() * kHeadLineBytes;
        JobState = kJobReceiving;
        if (!HEAD_StartJob(nullptr)) return false;
        if (unlimitedSlots) Job.headSwatheSlots = kUnlimitedSwatheSlots;
        descriptors = openDescriptors();
        threads = threadIds();
        JOB_CreatePipeline();
        return true;
    }
    int descriptors = 0;  // open before the pipeline was made
    std::set<int> threads;  // running before the pipeline was made
    // Line l of channel c: a pattern that differs by line and channel.
    static std::uint8_t pattern(std::int64_t line, int channel, int byte) {
        return static_cast<std::uint8_t>(line * 7 + channel * 31 + byte);
    }
    void Commit(std::int64_t from, std::int64_t to) {
        for (std::int64_t l = from; l < to && JobState != kJobAborting; ++l) {
            for (int c = 0; c < Job.channels; ++c) {
                std::uint8_t* slot = JOB_GetLineSlot(c);
                for (int i = 0; i < kLineLength; ++i) slot[i] = pattern(l, c, i);
            }
            JOB_CommitLine();
        }
    }
    // The section the pipeline must have made for swathe s of channel c on a bank, its rows taken from the
    // lines as committed from the first line on.
    std::string Expected(int c, int s, int bank = 0, std::int64_t first = -1) {
        if (first < 0) first = static_cast<std::int64_t>(s) * Job.usableNozzles;
        std::vector<std::uint8_t> ring(static_cast<std::size_t>(Job.ringDepth) * kLineLength);
        for (std::int64_t l = first; l < first + Job.usableNozzles; ++l)
            for (int i = 0; i < kLineLength; ++i) ring[(l % Job.ringDepth) * kLineLength + i] = pattern(l, c, i);
        std::string out(static_cast<std::size_t>(Job.swatheBytes), '\0');
        ConvertSwathe(reinterpret_cast<std::uint8_t*>(out.data()), {ring.data(), Job.ringDepth, kLineLength},
                      ChannelVariant(c), bank, s, first, Job.usableNozzles);
        return out;
    }
};

std::string bytesOf(const dravmaster::SwatheRecord& r) { return std::string(r.bytes.begin(), r.bytes.end()); }
}  // namespace

// Three swathes of two channels reach their boards through named sections, in order and as converted; the pass
// loop's slot release lets the writer go on; afterwards no section name, thread or descriptor of the job is left.
TEST(SwathePipeline, SwathesReachTheControllerAndNothingIsLeft) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    PipelineRig rig;
    constexpr int kSwathes = 3;
    ASSERT_TRUE(rig.Start(kSwathes));
    EXPECT_EQ(PipelineThreads(), ComputeWorkerCount() + kPipelineBanks + 1);
    std::thread producer([&] { rig.Commit(0, static_cast<std::int64_t>(kSwathes) * Job.usableNozzles + 48); });
    for (int s = 0; s < kSwathes; ++s) {
        ASSERT_TRUE(qvtest::eventually([&] { return rig.sims[0]->Swathes(0).size() > static_cast<std::size_t>(s); }))
            << "swathe " << s;
        JOB_ReleaseSlots();  // the pass is printed
    }
    producer.join();
    ASSERT_TRUE(qvtest::eventually([&] { return rig.sims[0]->Swathes(1).size() == kSwathes; }));
    for (int c = 0; c < 2; ++c) {
        const auto got = rig.sims[0]->Swathes(c);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kSwathes));
        for (int s = 0; s < kSwathes; ++s) EXPECT_EQ(bytesOf(got[s]), rig.Expected(c, s)) << c << "/" << s;
    }
    EXPECT_TRUE(qvtest::eventually([] { return SwathesSent(0) == 2 * kSwathes; })) << SwathesSent(0);
    JOB_ShutdownPipeline();
    EXPECT_EQ(PipelineThreads(), 0);
    EXPECT_EQ(sectionsLeft(), 0);
    EXPECT_EQ(openDescriptors(), rig.descriptors);
    JobState = kJobNone;
    ClearJobHeader();
}

// An abort while the producer is stalled ends the pipeline within its wait steps; no section is left.
TEST(SwathePipeline, AbortLeavesNothing) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    PipelineRig rig;
    ASSERT_TRUE(rig.Start(40));
    std::thread producer([&] { rig.Commit(0, 40LL * Job.usableNozzles); });
    ASSERT_TRUE(qvtest::eventually([&] { return !rig.sims[0]->Swathes(0).empty(); }));
    // The producer stays within the ring: R - 5 lines past the lowest line a swathe still needs.
    ASSERT_TRUE(qvtest::eventually([] { return static_cast<int>(LinesReceived()) >= LinesReleased() + Job.ringDepth - 5; }));
    EXPECT_EQ(static_cast<int>(LinesReceived()), LinesReleased() + Job.ringDepth - kLineSemaphoreReserve);
    const auto before = std::chrono::steady_clock::now();
    JOB_Abort(0, 0, 0);
    producer.join();
    JOB_ShutdownPipeline();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(PipelineThreads(), 0);
    EXPECT_EQ(sectionsLeft(), 0);
    JobState = kJobNone;
    ClearJobHeader();
}

// A worker still converting when the DataProcess thread has given up on it after an abort, briefly or past the
// shutdown's limit for the threads: the shutdown waits for it (the rings it reads are freed after), its section
// reaches a writer that is still there and is released; nothing stays mapped or open.
std::atomic<int> heldPastDataProcessMs{0};
TEST(SwathePipeline, WorkerBusyPastTheAbortLeavesNothing) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    for (const int holdMs : {0, 1500}) {
        SCOPED_TRACE(holdMs);
        heldPastDataProcessMs = holdMs;
        PipelineRig rig;
        SetTimeScale(10);  // the shutdown's limit for the threads: 1 s
        SetComputeWorkers(1);
        // Held until the DataProcess thread has ended (only the worker and the writers run), and then some.
        printengine::hooks::BeforeConversion.Install([](const WorkItem&) {
            ASSERT_TRUE(qvtest::eventually([] { return JobState.load() == kJobAborting; }, std::chrono::seconds(20)));
            ASSERT_TRUE(
                qvtest::eventually([] { return PipelineThreads() <= 1 + kPipelineBanks; }, std::chrono::seconds(20)));
            std::this_thread::sleep_for(std::chrono::milliseconds(heldPastDataProcessMs.load()));
        });
        const std::int64_t busy = PipelineWaits().workersBusy;
        ASSERT_TRUE(rig.Start(3, 1, 0, true));
        std::thread producer([&] { rig.Commit(0, 3LL * Job.usableNozzles + 48); });
        ASSERT_TRUE(qvtest::eventually([&] { return PipelineWaits().workersBusy > busy; }));
        JOB_Abort(0, 0, 0);
        producer.join();
        JOB_ShutdownPipeline();
        printengine::hooks::BeforeConversion.Install({});
        EXPECT_EQ(PipelineThreads(), 0);
        EXPECT_EQ(sectionsLeft(), 0);
        EXPECT_EQ(openDescriptors(), rig.descriptors);
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find("/KVRSW:"), std::string::npos) << line;
        JobState = kJobNone;
        ClearJobHeader();
    }
}

// A writer stuck on its board at the shutdown: the board took swathe 0 of channel 0 and acknowledges it only after
// the shutdown's limit for the threads, or never. The writers then send no more (channel 1's section is dropped),
// and the shutdown returns only once the send under way has ended, at the acknowledge or at the send's own limit
// (224): no thread of the pipeline outlives it, and no section, mapping or descriptor is left.
TEST(SwathePipeline, AWriterStuckOnItsBoardAtTheShutdownEndsBeforeIt) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    struct Case {
        const char* what;
        bool acknowledged;
        int timeScale;  // the shutdown's limit for the threads 10 s, the acknowledge's 60 s, divided by it
    };
    const Case cases[] = {
        {"acknowledged late", true, 5},
        {"never acknowledged", false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PipelineRig rig;
        SetComputeWorkers(1);  // channel 0's section reaches the writer first
        qvtest::LogRingCapture log;
        ASSERT_TRUE(rig.Start(1, 1, 0, true));
        SetTimeScale(c.timeScale);
        rig.sims[0]->SetFaults(dravmaster::ParseFaults("noack"));
        rig.Commit(0, Job.usableNozzles + 48LL);
        ASSERT_TRUE(qvtest::eventually([&] { return rig.sims[0]->Swathes(0).size() == 1; }));
        // The heads start the printer control thread once the boards hold the swathes; these hold none, so it is
        // started here (its body ends at once) and the data thread's wait for it ends.
        PrintJobControl::StartThread();
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            JOB_ShutdownPipeline();
            returned = true;
        });
        const std::string letGo =
            "Swathe pipeline: 1 writers still sending at the shutdown; the rest of their sections is dropped";
        const bool wentOn = qvtest::eventually(
            [&] {
                const auto texts = log.Texts();
                return std::find(texts.begin(), texts.end(), letGo) != texts.end();
            },
            std::chrono::seconds(20));
        if (c.acknowledged) {
            // Nothing but the acknowledge ends the send under way: the shutdown waits for it.
            EXPECT_FALSE(qvtest::eventually([&] { return returned.load(); }, std::chrono::milliseconds(500)))
                << "the shutdown returned while a writer was still sending";
            EXPECT_TRUE(rig.sims[0]->SendAck(0, kAckBlock));
        }
        stopper.join();
        EXPECT_TRUE(wentOn) << "the writer was not let go";
        const auto texts = log.Texts();
        const bool timedOut = std::find(texts.begin(), texts.end(), "ShmAck[0][0] timeout") != texts.end();
        EXPECT_EQ(timedOut, !c.acknowledged);
        EXPECT_EQ(sectionsLeft(), 0);
        EXPECT_TRUE(rig.sims[0]->Swathes(1).empty()) << "a writer sent on after it was let go";
        EXPECT_EQ(rig.sims[0]->Swathes(0).size(), 1u);
        using Errors = std::vector<std::array<int, 4>>;
        EXPECT_EQ(rig.app.Errors(), (c.acknowledged ? Errors{} : Errors{{224, 1, 1, 0}}));
        EXPECT_EQ(openDescriptors(), rig.descriptors);
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find("/KVRSW:"), std::string::npos) << line;
        // A joined thread leaves the task list a moment after its join.
        EXPECT_TRUE(qvtest::eventually([&] {
            const std::set<int> now = threadIds();
            return std::includes(rig.threads.begin(), rig.threads.end(), now.begin(), now.end());
        }, std::chrono::seconds(2))) << "a thread started with the pipeline still runs";
        JobState = kJobNone;
        ClearJobHeader();
    }
}

// A section is unmapped with the length it was mapped with: a writer may release it after its job's header is gone
// (the next job's may give another swathe size), and a shorter length would leave the rest of the view mapped.
TEST(SwathePipeline, ASectionIsReleasedWholeWhateverTheHeaderSaysMeanwhile) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    Job = JobHeader{};
    Job.swatheBytes = 64 * 4096;
    ColumnInks[0] = ColumnInk{};  // not in use: the section stays blank
    WorkItem item{};
    item.handle = -1;
    ASSERT_TRUE(ComputeHeadData(item));
    Job.swatheBytes = 1;
    ReleaseSection(item);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find("/KVRSW:"), std::string::npos) << line;
    EXPECT_EQ(sectionsLeft(), 0);
    ClearJobHeader();
}

// A section that cannot be made (a full /dev/shm) is tried five times, then the job is aborted: no swathe goes
// out without its data.
TEST(SwathePipeline, SectionThatCannotBeMadeAbortsTheJob) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=8k,mode=1777"), 0);
    PipelineRig rig;
    qvtest::LogRingCapture log;
    ASSERT_TRUE(rig.Start(3));
    std::thread producer([&] { rig.Commit(0, 3LL * Job.usableNozzles + 48); });
    ASSERT_TRUE(qvtest::eventually([] { return JobState.load() == kJobAborting; }));
    producer.join();
    JOB_ShutdownPipeline();
    EXPECT_TRUE(rig.sims[0]->Swathes(0).empty());
    EXPECT_EQ(sectionsLeft(), 0);
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "CreateFileMapping(\"KVRSW:0-0-0\") failed: 28"), texts.end());
    JobState = kJobNone;
    ClearJobHeader();
}

// Eight channels and two workers: at most two channels are converted at a time, every swathe's eight sections
// reach the boards before the next swathe's, colours without ink get blank sections, idle wakes free no line,
// and the dump switches write the swathe's source lines and its section.
TEST(SwathePipeline, EightChannelsTwoWorkersBlankColoursAndDumps) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    const auto folder = std::filesystem::temp_directory_path() / ("qv_pipeline_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "Dump");
    std::filesystem::current_path(folder);
    PipelineRig rig(8, 8);
    ColumnInks[6].colourIndex = 0;  // no colour: blank sections
    ColumnInks[7].inUse = false;    // not in use: blank sections
    rig.app.Switches({"-vk", "-simulator", "-dump_source=2", "-dump_swathe=2"});
    SetComputeWorkers(2);
    constexpr int kSwathes = 2;
    ASSERT_TRUE(rig.Start(kSwathes));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several idle wait steps
    EXPECT_EQ(LinesReleased(), 0);
    std::thread producer([&] { rig.Commit(0, static_cast<std::int64_t>(kSwathes) * Job.usableNozzles + 48); });
    for (int s = 0; s < kSwathes; ++s) {
        ASSERT_TRUE(qvtest::eventually([&] {
            for (int c = 0; c < 8; ++c)
                if (rig.sims[0]->Swathes(c).size() <= static_cast<std::size_t>(s)) return false;
            return true;
        })) << "swathe " << s;
        JOB_ReleaseSlots();
    }
    producer.join();
    // Each board's swathes are numbered in order; all eight of swathe 0 were sent before any of swathe 1.
    std::vector<std::string> firstRows;
    for (int c = 0; c < 8; ++c) {
        const auto got = rig.sims[0]->Swathes(c);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kSwathes)) << c;
        for (int s = 0; s < kSwathes; ++s) {
            const std::string expected = c < 6 ? rig.Expected(c, s) : std::string(Job.swatheBytes, '\0');
            EXPECT_EQ(bytesOf(got[s]), expected) << c << "/" << s;
        }
        firstRows.push_back(bytesOf(got[0]).substr(0, kHeadLineBytes));
    }
    JOB_ShutdownPipeline();
    EXPECT_GE(PeakConversions(), 1);
    EXPECT_LE(PeakConversions(), 2);  // never more than the two workers
    EXPECT_EQ(sectionsLeft(), 0);

    // Channel 2 is channel index 1: one source and one destination picture per swathe, with the first line.
    for (int s = 0; s < kSwathes; ++s) {
        char source[64], dest[64];
        std::snprintf(source, sizeof source, "Dump/Source-Swathe%03d-1.1.tif", s);
        std::snprintf(dest, sizeof dest, "Dump/Dest-Swathe%03d-1.1.tif", s);
        ASSERT_TRUE(std::filesystem::exists(source)) << source;
        ASSERT_TRUE(std::filesystem::exists(dest)) << dest;
        std::ifstream in(source, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(bytes.size(), kTiffDumpHeaderSize + kLineLength);
        for (int i = 0; i < kLineLength; ++i)
            EXPECT_EQ(static_cast<std::uint8_t>(bytes[kTiffDumpHeaderSize + i]),
                      PipelineRig::pattern(static_cast<std::int64_t>(s) * Job.usableNozzles, 1, i))
                << source << " byte " << i;
        std::ifstream d(dest, std::ios::binary);
        std::string destBytes((std::istreambuf_iterator<char>(d)), {});
        if (s == 0) {
            EXPECT_EQ(destBytes.substr(kTiffDumpHeaderSize, kHeadLineBytes), firstRows[1]);
        }
    }
    EXPECT_FALSE(std::filesystem::exists("Dump/Source-Swathe000-0.1.tif"));
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    JobState = kJobNone;
    ClearJobHeader();
}

// Two banks (head rows) on two controllers with two passes: each bank's swathes go to its own controller in
// order with its own rows (bank 1 prints the lines bank 0 printed a pass before); the lines released follow
// the lowest line either bank still needs; once bank 0 has all its swathes while bank 1 still lacks its last,
// bank 0 skips past the total.
TEST(SwathePipeline, TwoBanksReleaseTheLowestNeededLineAndSkipPastTheTotal) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    PipelineRig rig(1, 1, 2);
    constexpr int kSwathes = 3, kPasses = 2;
    qvtest::LogRingCapture log;
    const int usable = HeadNozzlesData.load() - 16;  // 16 bottom nozzles not used
    ASSERT_TRUE(rig.Start(kSwathes, kPasses, usable, true));  // no pass loop frees slots here
    const int n = usable, T = HeadNozzlesData.load();
    ASSERT_EQ(Job.swatheHeight, 2 * n);
    ASSERT_EQ(Job.bankEndLines[0], n);
    ASSERT_EQ(Job.bankEndLines[1], 2 * n);

    // Lines for bank 0's swathes 0 and 1 and bank 1's swathe 0: both bank ends reach 3n. Bank 0 next needs
    // line 3n - T, bank 1 line 3n + T - 2n: the lower is released.
    rig.Commit(0, 2LL * n + kBankLineMargin);
    ASSERT_TRUE(qvtest::eventually([&] {
        return rig.sims[0]->Swathes(0).size() == 2 && rig.sims[1]->Swathes(0).size() == 1;
    }));
    ASSERT_TRUE(qvtest::eventually([&] { return LinesReleased() == 3 * n - T; })) << LinesReleased();
    EXPECT_EQ(LinesReleased(), 3 * n - T);
    EXPECT_LT(3 * n - T, n + T);
    EXPECT_EQ(rig.sims[0]->Swathes(0).size(), 2u);  // bank 0's next swathe waits for its lines

    // The rest: bank 0's last swathe needs the lines bank 1's last needs too.
    rig.Commit(2LL * n + kBankLineMargin, static_cast<std::int64_t>(kSwathes + 1) * n + kBankLineMargin);
    ASSERT_TRUE(qvtest::eventually([&] {
        return rig.sims[0]->Swathes(0).size() == kSwathes && rig.sims[1]->Swathes(0).size() == kSwathes;
    }));
    ASSERT_TRUE(qvtest::eventually([] { return std::atomic_ref<std::int32_t>(Job.passesProcessed).load() == kSwathes; }));
    for (int s = 0; s < kSwathes; ++s) {
        // Bank 0 prints lines from s x n, bank 1 from n + s x n.
        EXPECT_EQ(bytesOf(rig.sims[0]->Swathes(0)[s]), rig.Expected(0, s, 0, static_cast<std::int64_t>(s) * n)) << s;
        EXPECT_EQ(bytesOf(rig.sims[1]->Swathes(0)[s]), rig.Expected(0, s, 1, static_cast<std::int64_t>(s + 1) * n))
            << s;
    }
    JOB_ShutdownPipeline();
    const auto texts = log.Texts();
    const auto skips = std::count_if(texts.begin(), texts.end(),
                                     [](const std::string& t) { return t.starts_with("Skip swathe"); });
    EXPECT_EQ(skips, 1);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Skip swathe SwatheCounter[0]=3"), texts.end());
    EXPECT_EQ(sectionsLeft(), 0);
    JobState = kJobNone;
    ClearJobHeader();
}
