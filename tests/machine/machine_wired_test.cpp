// Older machines end to end: the motion and ink-supply PLC models run as device_node programs on the CAN line,
// the controller builds the machine of the model behind our CANopen master, starts the loop thread and the
// service threads, runs the start-up sequence to the ready state, enters and leaves remote mode, restarts and
// shuts down.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "node_program.h"
#include "app/kvr_app.h"
#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "corelib/qv.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_remote.h"
#include "machine/ctrl_startup.h"
#include "machine/ctrl_timed_events.h"
#include "machine/machine_env.h"
#include "machine_fixture.h"
#include "platform/canbus/can_bus.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";

class WiredApp : public KvrApp {
public:
    explicit WiredApp(const std::string& option) { ParseCommandLine({"ORUfw64", option}); }
    bool SetError(const ErrorRecord& e) override {
        {
            std::lock_guard lock(mutex);
            codes.push_back(e.code);
        }
        CTRL_OnUnitError(&e);
        return true;
    }
    std::vector<int> Codes() {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::vector<int> codes;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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

struct WiredCase {
    int model;
    const char* option;
};

class MachineWired : public ::testing::TestWithParam<WiredCase> {};

}  // namespace

TEST_P(MachineWired, BuildsStartsHomesRestartsAndShutsDown) {
    const WiredCase c = GetParam();
    ASSERT_TRUE(qv::initialize(0));
    qvtest::TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    ::setenv("QV_CANBUS_DIR", dir.str().c_str(), 1);
    for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
        fs::create_symlink(kMasterDir / file, dir / file);
    XAT_SetProgramPath((dir / "ORUfw64").string());
    XAT_SetRetrySleep([](std::uint32_t) {});
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    XAT_Register();
    {
        ShortWaits waits;
        auto watch = qv::canbus::openPort("can0");
        qvtest::NodeProgram motion(c.model <= 2 ? "legacy_motion_plc" : "legacy_motion_plc_z_capping", 103),
            ink("legacy_ink_supply_plc", 104);
        ASSERT_TRUE(motion.running() && ink.running());
        bool seen103 = false, seen104 = false;
        for (auto end = std::chrono::steady_clock::now() + 20s;
             !(seen103 && seen104) && std::chrono::steady_clock::now() < end;)
            if (auto f = watch->receive(100ms)) {
                seen103 = seen103 || f->id == 0x700 + 103;
                seen104 = seen104 || f->id == 0x700 + 104;
            }
        ASSERT_TRUE(seen103 && seen104);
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
        EXPECT_FALSE(MachineStatusLine.Ready);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(60000));
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_TRUE(MachineStatusLine.Ready);
        EXPECT_EQ(app.PrinterState(), 1);

        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(machine.IsRunning());
        EXPECT_FALSE(CTRL_ServiceThreadsRunning());
        machine.DeleteUnits();
        MachineStatusLine.Ready = false;
        InkTankMode = 0;
        SingleInkChannel = 0;
        PmuReady = 0;
    }
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    fs::current_path(previous);
}

INSTANTIATE_TEST_SUITE_P(LegacyModels, MachineWired,
                         ::testing::Values(WiredCase{9, "-va4x"}, WiredCase{3, "-derodu"}),
                         [](const auto& info) { return std::string("Model") + std::to_string(info.param.model); });
