// The printer control thread and its pass loop on the print engine's own side: a whole job without a machine
// ("-no_ctrl") through the job calls into controller simulators, the loop's waits and their aborts, the heads
// stall, and the wait of the pipeline for the printing.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "automation/manual_event.h"
#include "heads_rig.h"
#include "job_fixture.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_use.h"
#include "machine/swathe_semaphore.h"
#include "netns.h"
#include "printengine/head_channels.h"
#include "printengine/head_job.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_job_record.h"

using namespace engine_test;
using namespace printengine;

namespace {

// Heads of the given colours on controller 1, ready, with the pass loop as the printer control thread.
struct LoopRig : HeadsRig {
    LoopRig(int colours, std::vector<std::string> switches) : HeadsRig(1, std::move(switches), 12) {
        Layout(colours, 1);
        Inks(colours);
        printengine::hooks::PrinterControlBody.Install({});
        PrintingAllowedEvent().Set();
    }
    ~LoopRig() {
        printengine::hooks::PrinterControlBody.Install([] {});
        PrintingAllowedEvent().Reset();
        job_test::Finish();
        ResetPrintModes();
    }
    bool Ready() { return StartSims() && Init() && HeadsState.load() == 3; }
};

// Commits the job's lines, channel by channel random bytes, until the height or an abort.
void Produce(int height, unsigned seed) {
    std::mt19937 random(seed);
    for (int l = 0; l < height && JobState.load() != kJobAborting; ++l) {
        for (int c = 0; c < Job.channels; ++c) {
            std::uint8_t* slot = JOB_GetLineSlot(c);
            if (!slot) return;
            for (int i = 0; i < Job.lineLength; ++i) slot[i] = static_cast<std::uint8_t>(random());
        }
        JOB_CommitLine();
    }
}

int countOf(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace

// Without a machine the loop prints every swathe the heads received, one pass per 100 ms of designed time, and
// the job ends complete once the printing has ended.
TEST(PassLoop, SimulatedMachinePrintsEverySwathe) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    LoopRig rig(2, {"-vk", "-simulator", "-no_ctrl"});
    ASSERT_TRUE(rig.Ready());
    job_test::Layout(12, 2, 1);
    SetTimeScale(20);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(JOB_StartWith(job_test::Rip(600, 3000, 600, 600, 1, 3), nullptr));
    const int swathes = Job.totalSwathes;
    ASSERT_GE(swathes, 2);
    const std::int64_t start = DesignedNowMs();
    Produce(3000, 1);
    EXPECT_TRUE(JOB_End());
    const std::int64_t elapsed = DesignedNowMs() - start;
    EXPECT_GE(elapsed, swathes * kSimulatedPass.count());
    for (int b = 0; b < 2; ++b) EXPECT_EQ(rig.sims[0]->Swathes(b).size(), static_cast<std::size_t>(swathes)) << b;
    const auto lines = log.Texts();
    EXPECT_EQ(countOf(lines, "PrintJobControl::SIMULATION"), 1);
    EXPECT_EQ(countOf(lines, "Printing complete"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PrintJobControl::EndJob "), 1);
    EXPECT_GT(Job.printedMetres, 0.0f);
    EXPECT_EQ(JobState.load(), kJobNone);
    if (HasFailure())
        for (const auto& l : log.Lines()) std::printf("%s\n", l.c_str());
}

// Ready boards whose colours are all switched off receive nothing: each position's swathe counts as held at
// once, so the printer control thread starts at its threshold and the job ends complete, not given up.
TEST(PassLoop, SwitchedOffColoursCountEveryPositionAtOnce) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    LoopRig rig(2, {"-vk", "-simulator", "-no_ctrl"});
    ASSERT_TRUE(rig.Ready());
    job_test::Layout(12, 2, 1);
    SetTimeScale(20);
    ColumnInks[0].enabled = ColumnInks[1].enabled = false;
    qvtest::LogRingCapture log;
    ASSERT_TRUE(JOB_StartWith(job_test::Rip(600, 3000, 600, 600, 1, 3), nullptr));
    Produce(3000, 1);
    EXPECT_TRUE(JOB_End());
    for (int b = 0; b < 2; ++b) EXPECT_TRUE(rig.sims[0]->Swathes(b).empty()) << b;
    EXPECT_EQ(countOf(log.Texts(), "Printer control thread not started"), 0);
    EXPECT_EQ(countOf(log.Texts(), "Printing complete"), 1);
    ColumnInks[0].enabled = ColumnInks[1].enabled = true;
}

// An abort while the loop waits for a swathe ends it within one wait step; so does an abort while it waits for
// printing to be allowed.
TEST(PassLoop, AbortInTheSwatheWaitEndsTheLoop) {
    EngineApp app({"-no_ctrl"});
    SetTimeScale(1);
    MachineSwatheSemaphore().Drain();
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        if (allowed) PrintingAllowedEvent().Set();
        else PrintingAllowedEvent().Reset();
        Job = JobHeader{};
        Job.totalSwathes = 4;
        Job.advances[kIndexPasses] = 1;
        JobState = kJobPrinting;
        PrintJobControl control;
        std::atomic<bool> ended{false};
        std::thread loop([&] {
            control.Loop();
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(ended.load());
        const auto before = std::chrono::steady_clock::now();
        JobState = kJobAborting;
        loop.join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500) + std::chrono::milliseconds(100));
        EXPECT_EQ(Job.passesPrinted, 0);
    }
    PrintingAllowedEvent().Reset();
    JobState = kJobNone;
    ClearJobHeader();
}

// Heads that report no swathe printed within 8 s (designed) stop the job with error 225: value 1 when no
// controller answers with a status, 0 when one does.
TEST(PassLoop, HeadsStallRaisesTheTimeout) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(1, {"-vk", "-simulator"}, 12);
    rig.Layout(1, 1);
    rig.Inks(1);
    ASSERT_TRUE(rig.StartSims() && rig.Init() && HeadsState.load() == 3);
    SetTimeScale(40);
    PrintingAllowedEvent().Set();
    struct Case {
        int status;  // what the controller reports
        int value;
    };
    for (const Case& c : {Case{0, 1}, Case{4, 0}}) {
        SCOPED_TRACE(c.status);
        rig.sims[0]->SetStatus(c.status);
        rig.app.ClearErrors();
        Job = JobHeader{};
        Job.totalSwathes = 4;
        Job.passesPrinted = 1;
        Job.advances[kIndexPasses] = 1;
        JobSwathesAvailable = 3;
        JobState = kJobPrinting;
        MachineSwatheSemaphore().Drain();
        MachineSwatheSemaphore().Release(1);
        SwatheDoneSemaphore.Drain();
        PrintJobControl control;
        control.passesDone = 1;  // past the first pass: no preload feed
        const std::int64_t start = DesignedNowMs();
        control.Loop();
        EXPECT_GE(DesignedNowMs() - start, kHeadsProgressLimit.count());
        EXPECT_EQ(JobState.load(), kJobAborting);
        EXPECT_EQ(rig.app.Errors(), (std::vector<std::array<int, 4>>{{kErrorHeadsTimeout, c.value, 0, 0}}));
        EXPECT_EQ(Job.passesPrinted, 1);
    }
    PrintingAllowedEvent().Reset();
    JobSwathesAvailable = 0;
    JobState = kJobNone;
    ClearJobHeader();
}

// The pipeline's wait for the printing returns at once when no printer control thread is to come (no heads set
// up for it, or the job aborted before its start threshold); otherwise it waits for the thread to start and end.
TEST(PassLoop, WaitEndWithoutAndWithAThread) {
    EngineApp app({"-no_ctrl"});
    Job = JobHeader{};
    Job.totalSwathes = 5;
    JobState = kJobAborting;
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(PrintJobControl::WaitEnd());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));

    JobState = kJobPrinting;
    before = std::chrono::steady_clock::now();
    EXPECT_TRUE(PrintJobControl::WaitEnd());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));

    // Heads set up, the thread not started yet: the wait goes on until it starts and ends.
    PrintJobControl::ExpectThread();
    static std::atomic<bool> release{false};
    release = false;
    printengine::hooks::PrinterControlBody.Install([] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::atomic<bool> waited{false};
    bool result = true;
    std::thread waiter([&] {
        result = PrintJobControl::WaitEnd();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waited.load());
    PrintJobControl::StartThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waited.load());
    JobState = kJobAborting;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited.load());  // aborted, but the thread has not ended yet
    release = true;
    waiter.join();
    EXPECT_FALSE(result);
    JobState = kJobNone;
    ClearJobHeader();
}

// A start threshold reached once the job is being aborted, or once the program's stop was asked for (the exit has
// aborted the job and stops the machine), starts no printer control thread: nothing of the job moves the machine
// after it, the job ends as aborted, and the pipeline's wait for the printing does not wait for a thread that never
// comes.
TEST(PassLoop, NoPrinterControlThreadStartsOnceTheJobIsAbortedOrTheMachineStops) {
    EngineApp app({"-no_ctrl"});
    struct Case {
        const char* name;
        std::int32_t state;
        bool machineStops;
        const char* logged;
    };
    const Case cases[] = {
        {"the job is being aborted", kJobAborting, false, "the job is being aborted, no printer control thread"},
        {"the program's stop was asked for", kJobPrinting, true, "the machine stops, no printer control thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job = JobHeader{};
        Job.totalSwathes = 5;
        std::atomic<bool> ran{false};
        printengine::hooks::PrinterControlBody.Install([&] { ran = true; });
        qvtest::LogRingCapture log;
        JobState = c.state;
        if (c.machineStops) MachineCloseLoans();
        PrintJobControl::ExpectThread();
        PrintJobControl::StartThread();
        EXPECT_EQ(JobState.load(), kJobAborting);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(PrintJobControl::WaitEnd());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        EXPECT_TRUE(PrintJobControl::WaitThreadEnd(std::chrono::milliseconds(0)));
        EXPECT_FALSE(ran.load());
        EXPECT_TRUE(log.Holds(c.logged));
        printengine::hooks::PrinterControlBody.Install(nullptr);
        MachineOpenLoans();
        JobState = kJobNone;
        ClearJobHeader();
    }
}

// Boards that never report the start threshold leave no printer control thread to wait for: the job's end
// gives up once no swathe has become available for the limit, logs it and aborts the job. A swathe that does
// become available meanwhile starts the limit again.
TEST(PassLoop, WaitEndGivesUpOnAThreadThatNeverStarts) {
    EngineApp app({"-no_ctrl"});
    SetTimeScale(100);
    struct Case {
        const char* what;
        std::vector<int> availableAtMs;  // designed times at which one more swathe becomes available
    };
    const Case cases[] = {
        {"nothing comes", {}},
        {"two swathes come, then nothing", {10000, 20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job = JobHeader{};
        Job.totalSwathes = 5;
        JobSwathesAvailable = 1;
        JobState = kJobPrinting;
        PrintJobControl::ExpectThread();
        qvtest::LogRingCapture log;
        const int starts = PrintJobControl::threadStarts.load();
        const std::int64_t start = DesignedNowMs();
        std::thread boards([&] {
            for (const int at : c.availableAtMs) {
                SleepDesigned(Designed{at - (DesignedNowMs() - start)});
                ++JobSwathesAvailable;
            }
        });
        EXPECT_FALSE(PrintJobControl::WaitEnd());
        const std::int64_t waited = DesignedNowMs() - start;
        boards.join();
        const int last = c.availableAtMs.empty() ? 0 : c.availableAtMs.back();
        EXPECT_GE(waited, last + kThreadStartLimit.count());
        EXPECT_LT(waited, last + kThreadStartLimit.count() + 60000);
        EXPECT_EQ(JobState.load(), kJobAborting);
        EXPECT_EQ(countOf(log.Texts(), "Printer control thread not started: the heads reached no start threshold"), 1);
        EXPECT_EQ(PrintJobControl::threadStarts.load(), starts);
        // Nothing is expected any more: a second wait returns at once.
        JobState = kJobPrinting;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(PrintJobControl::WaitEnd());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    }
    JobSwathesAvailable = 0;
    JobState = kJobNone;
    ClearJobHeader();
    SetTimeScale(1);
}

// A job whose start sequence fails: the printer control thread logs the step and ends the job; the job's end
// comes back not complete, and the stored record says aborted, though every line came in. Here the pass end lies
// beyond the carriage's limit (no limit is set): error 509 before any move.
TEST(PassLoop, FailedMotionStepEndsTheJob) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    LoopRig rig(1, {"-vk", "-simulator"});
    ASSERT_TRUE(rig.Ready());
    job_test::Layout(12, 1, 1);
    SetTimeScale(20);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(JOB_StartWith(job_test::Rip(600, 3000, 600, 600, 1, 3), nullptr));
    const auto before = std::chrono::steady_clock::now();
    Produce(3000, 2);
    EXPECT_FALSE(JOB_End());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    const auto texts = log.Texts();
    for (const char* line : {"PrintJobControl::Loop aborted - ", "PrintJobControl::EndJob ", "Printing aborted"})
        EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;
    const auto errors = rig.app.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0][0], 509);
    const auto stored = StoredPrintJobs();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().Status, 3);
    EXPECT_EQ(JobState.load(), kJobNone);
}

// Without boards that acknowledge (simulated heads, or none in the layout), each swathe counts once as held,
// not once per channel: the pass loop never runs ahead of the swathes converted.
TEST(PassLoop, SwathesWithoutBoardsCountOnce) {
    for (const char* heads : {"-no_heads", "-vk"}) {
        SCOPED_TRACE(heads);
        job_test::JobApp app;
        app.Switches({heads, "-no_ctrl"});
        SetTimeScale(50);
        job_test::Layout(12, 3, 1);
        ASSERT_TRUE(JOB_StartWith(job_test::Rip(600, 3000, 600, 600, 1, 3), nullptr));
        Produce(3000, 3);
        const int total = Job.totalSwathes;
        JOB_End();  // the last lines go in, every swathe is sent (the loop here prints nothing)
        EXPECT_EQ(JobSwathesAvailable.load(), total);
        job_test::Finish();
        ResetPrintModes();
        SetTimeScale(1);
    }
}
