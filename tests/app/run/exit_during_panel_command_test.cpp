// The program's end, as SIGTERM ends it, while "Find diameters" of model 10 runs on the window's command thread
// and the rolls never report steady: the command's settle ends at the stop, the command ends before the machine's
// units are freed (or a stop that could not wait keeps them and names the thread), and the exit stays within the
// stop's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "app/run/kvr_program.h"
#include "log_capture.h"
#include "machine_fixture.h"
#include "machine/machine_run.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/parm_tree.h"
#include "sim/devices/cia402_drive.h"
#include "stepped_machine.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;

constexpr const char* kMechanicalTree = "MechanicalParametersTree";
constexpr const char* kRollsGroup = "Winder and Unwinder";
// The unwinder test controls' "Find diameters" (pages/unwinder_test_page.cpp), shown from access level 4.
constexpr int kFindDiametersId = 1690;
constexpr int kTestControlsLevel = 4;
// The Lexium's statusword bit the rolls' settle reads as steady (drivers/lxm32.cpp, statusFlags[0]).
constexpr std::uint64_t kSteadyBit = 0x4000;

// The title widget of the tree's group with that title.
int groupTitle(PageBench& bench, const std::string& title) {
    for (const pagetest::WidgetState& w : bench.Dump())
        if (w.id > ParmTreeState::kTitleBaseId && w.id <= ParmTreeState::kTitleBaseId + 32 && w.text == title)
            return w.id;
    return 0;
}

}  // namespace

TEST(ExitDuringPanelCommand, Model10SigtermWhileFindDiametersSettlesEndsTheCommandBeforeTheUnitsGo) {
    // The program's own machine object, built by the model's builder on the rig's device models.
    PageBench bench({.model = "10", .level = kTestControlsLevel, .stepped = true});
    ASSERT_NE(Plotter().WinderUnit, nullptr);
    ASSERT_NE(Plotter().UnwinderUnit, nullptr);
    qvtest::SteppedMachine& rig = *bench.Machine();
    for (const char* roll : {"Unwinder", "Winder"})
        rig.Device(roll)->stickBits(qv::sim::Cia402Drive::kStatusword, 0, kSteadyBit, 0);
    // The cycles keep the loop's own pace until the exit is over: the settle lasts its seconds, as on the machine,
    // instead of the moment its simulated time takes. The stepper shares the switch: the bench's end may run it.
    const auto paced = std::make_shared<std::atomic<bool>>(true);
    const auto period = std::chrono::microseconds(rig.Stepper().periodUs());
    rig.Stepper().add([paced, period](std::int64_t) {
        if (*paced) std::this_thread::sleep_for(period);
    });

    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kMechanicalTree));
    ASSERT_TRUE(bench.Touch(groupTitle(bench, kRollsGroup)));
    ASSERT_NE(bench.Widget(kFindDiametersId), nullptr) << "no Find diameters on the rolls' group";
    qvtest::LogRingCapture log;
    const auto printLog = [&] {
        for (const std::string& line : log.Texts()) std::printf("%s\n", line.c_str());
    };
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(kFindDiametersId));
    // The page hands the command to the window's command thread, which runs it: the rolls enter AUTO and settle.
    EXPECT_EQ(bench.Panel().AsyncCommandId(), kFindDiametersId);
    if (!qvtest::eventually([&] { return machine_test::Logged(log, "Wait pending CMD_UW_SETOPMODE = DONE"); })) {
        printLog();
        FAIL() << "the rolls never entered AUTO";
    }
    EXPECT_TRUE(FindDiametersRunning.load());
    EXPECT_TRUE(machine_test::Logged(log, "Start async execution ID:" + std::to_string(kFindDiametersId)));
    EXPECT_TRUE(machine_test::Logged(log, "FIND_DIAMETERS: EnterAutoMode"));
    EXPECT_EQ(bench.Trace().Lines("CTRL_"),
              std::vector<std::string>{"CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS|CMD_WAIT)"});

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
    EXPECT_TRUE(machine_test::Logged(exit, "FIND_DIAMETERS: the measure was cut by an error, a stop or a restart, the diameters are kept"));
    EXPECT_FALSE(machine_test::Logged(log, "FIND_DIAMETERS: EnterAutoMode done")) << "the settle ran to its end";
    if (HasFailure()) printLog();
    // A command that outlived the exit ends before the bench goes.
    EXPECT_TRUE(bench.WaitCommands(30000));
}
