// Whole machines end to end: their device models run as device_node programs on the CAN line, the controller
// builds the machine of the model behind our CANopen master, starts the loop thread and the service threads and
// runs the start-up sequence to the ready state. The older machines (motion and ink-supply PLCs) then enter and
// leave remote mode, restart and shut down; model 8 (servo drives, inverters, VZB boards) wipes and moves X.
#include <gtest/gtest.h>

#include <string>

#include "corelib/qv.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_state.h"
#include "machine_fixture.h"
#include "test_util.h"
#include "wired_line.h"

namespace {

using wired_line::ShortWaits;
using wired_line::WiredApp;
using wired_line::WiredLine;

struct WiredCase {
    int model;
    const char* option;
};

class MachineWired : public ::testing::TestWithParam<WiredCase> {};

}  // namespace

TEST_P(MachineWired, BuildsStartsHomesRestartsAndShutsDown) {
    const WiredCase c = GetParam();
    ASSERT_TRUE(qv::initialize(0));
    WiredLine line;
    {
        ShortWaits waits;
        auto watch = qv::canbus::openPort("can0");
        qvtest::NodeProgram motion(c.model <= 2 ? "legacy_motion_plc" : "legacy_motion_plc_z_capping", 103),
            ink("legacy_ink_supply_plc", 104);
        ASSERT_TRUE(motion.running() && ink.running());
        ASSERT_TRUE(WiredLine::BootedAll(*watch, {103, 104}));
        watch.reset();

        WiredApp app(c.option);
        MachineModelCode = static_cast<std::int8_t>(c.model);
        auto p = machine_test::MachineParameters();
        p.insert(p.end(), {{"Motion.Carriage.JogSpeed", 40}, {"Motion.Carriage.MaxSpeedRange", 1000}});
        machine_test::Parameters parameters(p, {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0},
                                                {kHeadHeightId, 2}});
        PLOTTER machine;
        machine.startDelayMs = 0;
        QVFdrv::RegisterAxisErrors();

        EXPECT_EQ(CTRL_Init(6), 0);
        ASSERT_EQ(CTRL_Init(1), 1) << FieldBus::GetError().code;
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_TRUE(CTRL_ServiceThreadsRunning());
        EXPECT_TRUE(MachineStatusLine.Ready);
        EXPECT_EQ(app.PrinterState(), 1);
        ASSERT_NE(machine.MotionUnit, nullptr);
        ASSERT_NE(machine.InkSupplyUnit, nullptr);
        if (c.model <= 6) {
            EXPECT_NE(machine.WasherSlot, nullptr);
        }

        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(60000));
        EXPECT_EQ(app.PrinterState(), 3) << ::testing::PrintToString(app.Codes());

        CTRL_EnterRemoteMode();
        EXPECT_EQ(CTRL_IsRemoteMode(), 1);
        EXPECT_TRUE(RemoteModeEvent().IsSet());
        CTRL_EnterLocalMode(true);
        EXPECT_EQ(CTRL_IsRemoteMode(), 0);

        // Restart: disconnect, wait, build again.
        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(60000));
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_TRUE(MachineStatusLine.Ready);
        EXPECT_EQ(app.PrinterState(), 1);

        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(machine.IsRunning());
        EXPECT_FALSE(CTRL_ServiceThreadsRunning());
        machine.DeleteUnits();
    }
    EXPECT_TRUE(ResetMachineState());
}

INSTANTIATE_TEST_SUITE_P(LegacyModels, MachineWired,
                         ::testing::Values(WiredCase{9, "-va4x"}, WiredCase{3, "-derodu"}),
                         [](const auto& info) { return std::string("Model") + std::to_string(info.param.model); });

TEST(MachineWiredModel8, StartsUpWipesAndMovesX) { wired_line::Model8StartsUpWipesAndMovesX(); }
