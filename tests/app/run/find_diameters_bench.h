#pragma once
// "Find diameters" of model 10 on the window's command thread of a stepped page bench (page_bench.h), with the
// rolls never reporting steady: the command's settle lasts its seconds, the cycles at the loop's own pace, until
// something ends it (the program's end, a restart).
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
#include "log_capture.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/parm_tree.h"
#include "sim/devices/cia402_drive.h"
#include "stepped_machine.h"
#include "test_util.h"

namespace finddiameters {

constexpr const char* kMechanicalTree = "MechanicalParametersTree";
constexpr const char* kRollsGroup = "Winder and Unwinder";
// The unwinder test controls' "Find diameters" (pages/unwinder_test_page.cpp), shown from access level 4.
constexpr int kFindDiametersId = 1690;
constexpr int kTestControlsLevel = 4;
// The Lexium's statusword bit the rolls' settle reads as steady (drivers/lxm32.cpp, statusFlags[0]).
constexpr std::uint64_t kSteadyBit = 0x4000;
constexpr const char* kMeasureCut =
    "FIND_DIAMETERS: the measure was cut by an error, a stop or a restart, the diameters are kept";

// The title widget of the tree's group with that title.
inline int groupTitle(pagetest::PageBench& bench, const std::string& title) {
    for (const pagetest::WidgetState& w : bench.Dump())
        if (w.id > ParmTreeState::kTitleBaseId && w.id <= ParmTreeState::kTitleBaseId + 32 && w.text == title)
            return w.id;
    return 0;
}

// The rolls of the bench's machine never steady, and its cycles at the loop's own pace while the switch returned is
// on: the settle then lasts its seconds, as on the machine, instead of the moment its simulated time takes. The
// stepper shares the switch: the bench's end may run it.
inline std::shared_ptr<std::atomic<bool>> rollsNeverSteady(pagetest::PageBench& bench) {
    qvtest::SteppedMachine& rig = *bench.Machine();
    for (const char* roll : {"Unwinder", "Winder"})
        rig.Device(roll)->stickBits(qv::sim::Cia402Drive::kStatusword, 0, kSteadyBit, 0);
    const auto paced = std::make_shared<std::atomic<bool>>(true);
    const auto period = std::chrono::microseconds(rig.Stepper().periodUs());
    rig.Stepper().add([paced, period](std::int64_t) {
        if (*paced) std::this_thread::sleep_for(period);
    });
    return paced;
}

inline void printLog(const qvtest::LogRingCapture& log) {
    for (const std::string& line : log.Texts()) std::printf("%s\n", line.c_str());
}

// Presses Find diameters on the rolls' group of the mechanical tree: true once the window's command thread runs it
// and the rolls have entered AUTO; false, the failure added, when it did not get there.
inline bool pressFindDiameters(pagetest::PageBench& bench, const qvtest::LogRingCapture& log) {
    if (!Plotter().WinderUnit || !Plotter().UnwinderUnit) {
        ADD_FAILURE() << "the machine has no winder or no unwinder";
        return false;
    }
    ParmTree.openGroup = 0;
    if (!bench.Show(kMechanicalTree) || !bench.Touch(groupTitle(bench, kRollsGroup))) {
        ADD_FAILURE() << "the rolls' group of the mechanical tree did not open";
        return false;
    }
    if (!bench.Widget(kFindDiametersId)) {
        ADD_FAILURE() << "no Find diameters on the rolls' group";
        return false;
    }
    bench.Trace().Clear();
    if (!bench.Touch(kFindDiametersId)) {
        ADD_FAILURE() << "Find diameters not pressed";
        return false;
    }
    // The page hands the command to the window's command thread, which runs it: the rolls enter AUTO and settle.
    EXPECT_EQ(bench.Panel().AsyncCommandId(), kFindDiametersId);
    if (!qvtest::eventually([&] { return log.Holds("Wait pending CMD_UW_SETOPMODE = DONE"); })) {
        printLog(log);
        ADD_FAILURE() << "the rolls never entered AUTO";
        return false;
    }
    EXPECT_TRUE(FindDiametersRunning.load());
    EXPECT_TRUE(log.Holds("Start async execution ID:" + std::to_string(kFindDiametersId)));
    EXPECT_TRUE(log.Holds("FIND_DIAMETERS: EnterAutoMode"));
    EXPECT_EQ(bench.Trace().Lines("CTRL_"),
              std::vector<std::string>{"CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS|CMD_WAIT)"});
    return true;
}

}  // namespace finddiameters
