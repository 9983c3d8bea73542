#pragma once
// What the wired printing tests share: the belt machine of model 12 with the job keys the belt machine tests do
// not declare, a /dev/shm of the test's own, and heads of n colours started by the heads' own start-up through
// the controller programs, which record every swathe they receive.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/data/head_records.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/machine_env.h"
#include "printengine/head_init.h"
#include "printengine/scaled_time.h"
#include "sim/devices/flexi.h"
#include "wired_fixture.h"

namespace wired_printing {

inline const std::vector<belt_test::Parameter> kJobKeys = {
    {"Settings.Carriage.SpeedLimit", 100},
    {"Motion.Carriage.ReturnSpeed", 50},
    {"Motion.Carriage.PrintingPosition", 80},
    {"Motion.Carriage.Width", 10},
    {"Status.PrintWidth", 1000},
    {"Motion.Belt.MaxSpeedRange", 20000},
    {"Motion.Carriage.MinPulsesLimit", 0},
    {"Motion.Carriage.MaxPulsesLimit", 1e9},
    {"Motion.CarriageLamps.Installed", 0},
    {"Motion.Belt.MaxSpeed", 100},
    {"Status.PrintStart", 0},
    {"Settings.Carriage.XOverRunMMstart", 0},
    {"Settings.Carriage.XOverRunMMend", 0},
};

// The sections of the jobs stay inside the test: a /dev/shm of its own, shared with the controller programs.
inline bool OwnShm() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

// The belt machine of model 12 with its external rolls.
struct PrintingBelt : wired_test::WiredBelt {
    PrintingBelt()
        : WiredBeltOf({12, 1800, 2, 2, true, false}, "-minitessa",
                      {{"NVram.ExtUnwinderRollDirection", 1},
                       {"NVram.ExtWinderRollDirection", 1},
                       {"Motion.CarriageHeight.MaxPulsesLimit", 100000}},
                      kJobKeys) {}
};

// The machine built and started, then heads of colours 1..n (colour c on board c + 1 of controller 1, one row),
// powered, started through the controller programs found beside the test; they record into the folder "record"
// of the test's folder. Ends with a fatal failure when the machine or the heads are not ready.
inline void StartHeads(wired_test::WiredBelt& w, int colours) {
    ASSERT_TRUE(w.Build()) << FieldBus::GetError().code << " " << ::testing::PrintToString(w.app.Errors());
    ASSERT_TRUE(w.StartUp()) << ::testing::PrintToString(w.app.Errors());
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::create_symlink(std::string(QV_BINARY_DIR) + "/app/Dravmaster", here / "Dravmaster");
    std::filesystem::create_directories(here / "record");
    ::setenv("QV_DRAVMASTER_RECORD", (here / "record").c_str(), 1);
    printengine::SetTimeScale(5);

    machine_test::Parameters::Set("HeadsLayout.NumberOfColors", colours);
    machine_test::Parameters::Set("HeadsLayout.HeadsPerColor", 1);
    machine_test::Parameters::Set("HeadsLayout.NumberOfHeads", 1);
    machine_test::Parameters::Set("InkSet.EnableDualCMYKmode", 0);
    machine_test::Parameters::Set("HeadsLayout.ForceDualCMYK", 0);
    for (int c = 0; c < colours; ++c) {
        machine_test::Parameters::Set(("HeadsLayout.Color" + std::to_string(c + 1) + "Row1.Port").c_str(), 11 + c);
        std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "%s", "ABC");
        ColumnInks[c].colourIndex = 8;
        ColumnInks[c].inUse = ColumnInks[c].enabled = true;
    }
    machine_test::Parameters::Set("Status.BoardsPower", 1);
    // Head power and the carriage drive stay on while the machine prints; the safety controller confirms the
    // heads' power contactor.
    const beltrig::Device* safety = w.rig.Find("SafetyPLC");
    ASSERT_NE(safety, nullptr);
    auto* flexi = dynamic_cast<qv::sim::FlexiModel*>(safety->model.get());
    ASSERT_NE(flexi, nullptr);
    flexi->setInput(38, true);
    CTRL_SetOutput(68, 1);
    CTRL_SetOutput(28, 1);
    HEAD_SetState(6);
    HEAD_SetState(1);
    ASSERT_TRUE(qvtest::eventually([] { return !printengine::HeadsInitRunning(); }, std::chrono::seconds(60)));
    ASSERT_EQ(HeadsState.load(), 3) << printengine::HeadsStatusText();
}

}  // namespace wired_printing
