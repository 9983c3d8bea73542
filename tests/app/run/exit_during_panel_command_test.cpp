// The program's end, as SIGTERM ends it, while "Find diameters" of model 10 runs on the window's command thread
// and the rolls never report steady: the command's settle ends at the stop, the command ends before the machine's
// units are freed (or a stop that could not wait keeps them and names the thread), and the exit stays within the
// stop's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/panel/kvr_panel.h"
#include "app/run/kvr_program.h"
#include "find_diameters_bench.h"
#include "log_capture.h"
#include "machine_fixture.h"
#include "machine/machine_run.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "test_util.h"

TEST(ExitDuringPanelCommand, Model10SigtermWhileFindDiametersSettlesEndsTheCommandBeforeTheUnitsGo) {
    using namespace finddiameters;
    using pagetest::PageBench;
    // The program's own machine object, built by the model's builder on the rig's device models.
    PageBench bench({.model = "10", .level = kTestControlsLevel, .stepped = true});
    const auto paced = rollsNeverSteady(bench);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(pressFindDiameters(bench, log));

    const qvtest::LogRingCapture exit;
    const auto start = std::chrono::steady_clock::now();
    // The bench's application is the program's own: its end as SIGTERM runs it after the panel's loop.
    EXPECT_EQ(dynamic_cast<KvrProgram&>(bench.App()).EndRun(KvrApp::kResultEsc, true), 0);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const bool running = FindDiametersRunning.load();
    // Well within the settle's seconds: a command the exit did not end still runs then.
    const bool windowFree =
        qvtest::eventually([&] { return bench.Panel().AsyncCommandId() == 0; }, std::chrono::seconds(2));
    *paced = false;

    if (machine_test::Logged(exit, "Machine units kept")) {
        EXPECT_TRUE(machine_test::Logged(exit, "Machine units kept: the Panel command thread still runs"));
    } else {
        EXPECT_FALSE(running) << "the machine's units were freed while Find diameters ran";
        EXPECT_TRUE(windowFree) << "the window's command thread still runs the command";
    }
    EXPECT_LT(tookMs, MachineStopLimitMs());
    EXPECT_TRUE(machine_test::Logged(exit, kMeasureCut));
    EXPECT_FALSE(machine_test::Logged(log, "FIND_DIAMETERS: EnterAutoMode done")) << "the settle ran to its end";
    if (HasFailure()) printLog(log);
    // A command that outlived the exit ends before the bench goes.
    EXPECT_TRUE(bench.WaitCommands(30000));
}
