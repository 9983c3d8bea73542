// The program's end, as SIGTERM ends it, while a job prints on the wired belt machine of model 12 and its printer
// control thread waits for the media to rest before the washer blade moves: the exit waits for that thread within
// the stop's limit, the blade never moves, and the machine's units are freed only once the thread has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/run/kvr_program.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/machine_run.h"
#include "machine/swathe_semaphore.h"
#include "machine/units/dual_zaxis.h"
#include "printengine/head_channels.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "scoped_hook.h"
#include "state/print_engine_state.h"
#include "wired_fixture.h"
#include "models/wired_job.h"

namespace {

using namespace printengine;

// A job's printer control thread that a failed step of the test leaves running is aborted and waited for
// before the rig goes.
struct EndsTheJob {
    ~EndsTheJob() {
        JOB_Abort(0, 0, 0);
        PrintJobControl::WaitThreadEnd(std::chrono::seconds(60));
        JobState = kJobNone;
        ClearJobHeader();
        PrintingAllowedEvent().Reset();
        MachineSwatheSemaphore().Drain();
        JobSwathesAvailable = 0;
        BladeCleaningRequest = 0;
    }
};

// Three unidirectional passes without preload; each pass's feed is far longer than the test, so the media never
// rests once the first one has begun.
void SetJob() {
    wired_job::SetJob();
    Job.feedCounts[0] = Job.cycleFeedCounts = 50'000'000;
    Job.preloadCounts = 0;
    Job.totalSwathes = 3;
}

}  // namespace

TEST(ExitDuringJob, Model12SigtermWhileTheBladeWaitsForTheMediaEndsThePrinterControlFirst) {
    if (wired_test::RanInPrivateNetwork()) return;
    wired_test::WiredBeltOf<wired_test::WiredAppOf<KvrProgram>> w(
        {12, 1800, 2, 2, true, false}, "-minitessa",
        {{"NVram.ExtUnwinderRollDirection", 1},
         {"NVram.ExtWinderRollDirection", 1},
         {"Motion.CarriageHeight.MaxPulsesLimit", 100000},
         // No blade cleaning of the job's own: the one due is asked for.
         {"Settings.Washer.BladeCleaningFrequency", 0}},
        wired_job::kJobKeys);
    // The program's own machine object, which its end stops and frees.
    MachineCreate();
    Plotter().startDelayMs = 0;
    ASSERT_TRUE(w.Build()) << FieldBus::GetError().code << " " << ::testing::PrintToString(w.app.Errors());
    ASSERT_TRUE(w.StartUp()) << ::testing::PrintToString(w.app.Errors());
    PLOTTER& m = Plotter();
    ASSERT_NE(dynamic_cast<DualZaxis*>(m.ZAxisUnit), nullptr) << "no blade to move on this machine";
    ASSERT_NE(m.WasherSlot, nullptr);
    ASSERT_NE(m.MediaAxisUnit, nullptr);
    // The job's start clear of the capping.
    machine_test::Parameters::Set("Motion.Carriage.PrintingPosition", 100);

    // No heads: the pass loop prints on without them.
    HeadsState = kHeadsOff;
    qvtest::ScopedHook<bool()> printing(hooks::StartPrinting, [] { return true; });
    SetJob();
    JobState = kJobPrinting;
    CTRL_EnterRemoteMode();
    ASSERT_TRUE(PrintJobControl::StartJob());
    PrintingAllowedEvent().Set();
    MachineSwatheSemaphore().Release(Job.totalSwathes);
    JobSwathesAvailable = Job.totalSwathes;
    BladeCleaningRequest = 1;
    qvtest::LogRingCapture log;
    const EndsTheJob ends;
    PrintJobControl::ExpectThread();
    PrintJobControl::StartThread();

    // The first pass's feed takes the blade cleaning asked for, then waits for the media to rest.
    const auto printLog = [&] {
        for (const std::string& line : log.Texts()) std::printf("%s\n", line.c_str());
    };
    if (!qvtest::eventually([] { return BladeCleaningRequest.load() == 0; }, std::chrono::seconds(60))) {
        printLog();
        FAIL() << "the blade cleaning was never taken";
    }
    ASSERT_TRUE(qvtest::eventually([&] { return m.MediaAxisUnit->IsBusy(m.MediaAxisIndex); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(PrintJobControl::WaitThreadEnd(std::chrono::milliseconds(0))) << "the job ended before the exit";
    EXPECT_FALSE(machine_test::Logged(log, "Washer: blade cleaning starts"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.app.EndRun(KvrApp::kResultEsc, true), 0);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    // The stop freed the units: the printer control thread had ended before, and nothing kept them for it.
    EXPECT_TRUE(PrintJobControl::WaitThreadEnd(std::chrono::milliseconds(0)))
        << "the machine's units were freed while the printer control thread still ran";
    EXPECT_FALSE(machine_test::Logged(log, "Machine units kept"));
    // The endless feed is awaited for bringing to rest's share, then halted: the exit ends within the stop's one limit.
    EXPECT_LT(tookMs, CtrlProgramStopLimitMs());
    EXPECT_TRUE(machine_test::Logged(log, "Exit waits for the printer control thread"));
    EXPECT_TRUE(machine_test::Logged(log, "Washer: blade cleaning dropped, the job was aborted"));
    EXPECT_FALSE(machine_test::Logged(log, "Washer: blade cleaning starts")) << "the blade moved";
    if (HasFailure()) printLog();
}
