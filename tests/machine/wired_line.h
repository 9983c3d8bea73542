#pragma once
// The older machines and model 8 on a CAN line of their own: a working folder with its own bus folder and our
// CANopen master libraries, short waits of the lifecycle, and model 8's whole run from its device programs to a
// wipe and an X move.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "node_program.h"
#include "app/kvr_app.h"
#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "corelib/qv.h"
#include "drivers/lxm32.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_env.h"
#include "machine/machine_state.h"
#include "machine/units/unit_tasks.h"
#include "machine_fixture.h"
#include "units/unit_fixture.h"
#include "platform/canbus/can_bus.h"
#include "test_util.h"

namespace wired_line {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::eventually;

inline const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";

class WiredApp : public RecordingAppOf<KvrApp> {
public:
    explicit WiredApp(const std::string& option) : RecordingAppOf({option}, machine_test::HandToCommandLayer) {}
};

// Short waits of the lifecycle and the start-up sequence; the defaults are the machine's.
struct ShortWaits {
    ShortWaits() {
        SetServiceThreadTiming({20, 10, 20});
        SetCtrlInitTiming({300, 50, 10, 10000});
        SetStartupTiming({50, 50, 50, 200, 100, 100, 100, 100});
    }
    ~ShortWaits() {
        SetServiceThreadTiming({});
        SetCtrlInitTiming({});
        SetStartupTiming({});
    }
};

// A working folder of its own with its own CAN bus folder, our CANopen master libraries beside the program, and
// the field bus registered, as scripts/run sets the controller up.
class WiredLine {
public:
    WiredLine() : previous_(fs::current_path()) {
        fs::current_path(dir.path());
        ::setenv("QV_CANBUS_DIR", dir.str().c_str(), 1);
        for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
            fs::create_symlink(kMasterDir / file, dir / file);
        XAT_SetProgramPath((dir / "ORUfw64").string());
        XAT_SetRetrySleep([](std::uint32_t) {});
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        XAT_Register();
    }
    ~WiredLine() {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        fs::current_path(previous_);
    }
    // Waits until every node has sent its boot-up message on the line the watch listens to.
    static bool BootedAll(qv::canbus::CanPort& watch, std::vector<int> nodes) {
        for (auto end = std::chrono::steady_clock::now() + 20s; !nodes.empty() && std::chrono::steady_clock::now() < end;)
            if (auto f = watch.receive(100ms))
                std::erase_if(nodes, [&](int n) { return f->id == 0x700u + static_cast<unsigned>(n); });
        return nodes.empty();
    }

    qvtest::TempDir dir;

private:
    fs::path previous_;
};

// Model 8 on the line: both Lexium drives, both roll inverters (the winder's turning the wiper on its relay), the
// carriage board and the pressure-unit board as device_node programs, with the drives' configuration files of
// the simulated machine.
inline void Model8StartsUpWipesAndMovesX() {
    ASSERT_TRUE(qv::initialize(0));
    WiredLine line;
    fs::create_directories("DeviceConfigs");
    for (const auto& file : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "sim/devices/configs"))
        fs::copy_file(file.path(), fs::path("DeviceConfigs") / file.path().filename());
    ResetUnitTasks();
    {
        ShortWaits waits;
        auto watch = qv::canbus::openPort("can0");
        qvtest::NodeProgram pmu("vzb184_pmu", 9), carriage("vzb183", 10), x("lxm32", 11), y("lxm32", 12),
            unwinder("atv312", 14), winder("atv312_wiper", 15);
        for (const auto* program : {&pmu, &carriage, &x, &y, &unwinder, &winder}) ASSERT_TRUE(program->running());
        ASSERT_TRUE(WiredLine::BootedAll(*watch, {9, 10, 11, 12, 14, 15}));
        watch.reset();

        WiredApp app("-re3");
        MachineModelCode = 8;
        // Declared as delivered (no device), the devices enabled by the wiring written into the group files.
        auto p = unit_test::UnitParameters();
        std::vector<std::pair<std::string, std::string>> wiring;
        for (const char* key :
             {"Devices.Enable.PMU_ISS_VZB184", "Devices.Enable.Carriage_VZB183", "Devices.Enable.Xaxis",
              "Devices.Enable.Yaxis", "Devices.Enable.Unwinder", "Devices.Enable.Winder"}) {
            wiring.emplace_back(key, "1");
            std::erase_if(p, [&](const auto& parm) { return std::string(key) == parm.first; });
            p.emplace_back(key, 0);
        }
        p.insert(p.end(), {{"Motion.Carriage.JogSpeed", 40},
                           {"Motion.Carriage.MaxSpeedRange", 1000},
                           {"Motion.Belt.RE3MotorLocation", 0},
                           {"NVram.UnwinderRollDirection", 0},
                           {"NVram.WinderRollDirection", 0}});
        machine_test::Parameters parameters(
            p, {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}, {kHeadHeightId, 2}}, {}, wiring);
        PLOTTER machine;
        machine.startDelayMs = 0;
        QVFdrv::RegisterAxisErrors();

        EXPECT_EQ(CTRL_Init(6), 0);
        ASSERT_EQ(CTRL_Init(1), 1) << FieldBus::GetError().code;
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_EQ(machine.DeviceCount(), 6);
        ASSERT_TRUE(machine.XAxisUnit && machine.MediaAxisUnit && machine.ZAxisUnit && machine.PmuIssBoard);
        ASSERT_TRUE(machine.UnwinderUnit && machine.WinderUnit);
        EXPECT_EQ(machine.WiperUnit, machine.WinderUnit);
        EXPECT_EQ(app.PrinterState(), 1);

        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(90000));
        EXPECT_EQ(app.PrinterState(), 3) << ::testing::PrintToString(app.Codes());
        EXPECT_EQ(machine.WiperHome, 1);

        // A wipe: the carriage down to the wiping height, the wiper once round on the winder's relay.
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING | CMD_WAIT), 1);
        EXPECT_EQ(machine.WiperHome, 1);
        EXPECT_FALSE(machine.WiperRequest.load());

        // An X move and back to the capping position, with the carriage drive powered as a pass powers it.
        CTRL_SetOutput(28, 1);
        auto* xDrive = static_cast<LXM32*>(machine.XAxisUnit);
        EXPECT_TRUE(eventually([&] { return (xDrive->node->ShownInput(0) & 0x47) == 0x07; }, 5000ms)) << "X powered";
        const int target = XMm(100);
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, target, 0, 40000, 100000, 100000), 1);
        EXPECT_TRUE(eventually([&] { return std::abs(machine.XImage.Position - target) <= 1; }, 5000ms))
            << machine.XImage.Position;
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 0, 0, 40000, 100000, 100000), 1);
        CTRL_SetOutput(28, 0);
        EXPECT_TRUE(app.Codes().empty()) << ::testing::PrintToString(app.Codes());

        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(machine.IsRunning());
        EXPECT_FALSE(CTRL_ServiceThreadsRunning());
        machine.DeleteUnits();
    }
    // The machine's values (ready flag, ink tank mode, unit tasks...) back to a new program's, as a later test expects.
    EXPECT_TRUE(ResetMachineState());
}

}  // namespace wired_line
