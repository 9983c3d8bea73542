// Model code 10 end to end: the machine's device models with their media path behind the gateway simulator (line 0 of
// gateway 1, at its machine address in a private network namespace), or as CANopen nodes on the CAN bus with
// "-usb2can"; the controller builds the machine of "-va4_16" with the devices its written wiring enables, starts the
// loop and the service threads, runs the start-up sequence to the ready state (homing Z from 14 mm, where a restart
// finds the carriage, and the wiper), the rolls learn their directions from the operator's keys, a media feed puts them
// in AUTO and they follow the belt; then it shuts down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "sim/gateway/quick_timing.h"
#include "automation/ixxat/ixxat_master.h"
#include "corelib/qv.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_env.h"
#include "machine/units/roll_units.h"
#include "models/roll_machine_fixture.h"
#include "sim/canopen/canopen_node.h"
#include "sim/devices/vzb_motion_board.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/machines/va4_16.h"
#include "log_capture.h"
#include "netns.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::sim::RollMechanics;

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";

class WiredApp : public RecordingAppOf<KvrApp> {
public:
    explicit WiredApp(std::vector<std::string> options)
        : RecordingAppOf(std::move(options), machine_test::HandToCommandLayer) {}
    // (code, value 1) of each error.
    std::vector<std::pair<int, int>> Codes() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<int, int>> raised;
        for (const ErrorRecord& e : records) raised.emplace_back(e.code, e.value1);
        return raised;
    }
};

using qvtest::eventually;

// Short waits of the lifecycle, the start-up sequence and the gateway link; the defaults are the machine's.
struct ShortWaits {
    ShortWaits() {
        SetServiceThreadTiming({20, 10, 20});
        SetCtrlInitTiming({300, 50, 10, 10000});
        SetStartupTiming({50, 50, 50, 200, 100, 100, 100, 100});
        vzb::timing() = gwsim::QuickTiming(1000, 5000, 5000);
    }
    ~ShortWaits() {
        SetServiceThreadTiming({});
        SetCtrlInitTiming({});
        SetStartupTiming({});
        vzb::timing() = vzb::Timing{};
    }
};

// The machine's mechanics move with real time beside the models' own hosts.
class MechanicsThread {
public:
    explicit MechanicsThread(qv::sim::MachineSet& machine)
        : thread_([this, &machine] {
              const auto start = std::chrono::steady_clock::now();
              while (!stop_) {
                  machine.step(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~MechanicsThread() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct WiredCase {
    const char* name;
    bool usb2can;
};

class Model10Wired : public ::testing::TestWithParam<WiredCase> {};

// What the test does with the built machine; the caller shuts it down whatever happened here.
void exercise(WiredApp& app, PLOTTER& machine, qv::sim::Va416Machine& va) {
    ASSERT_NE(machine.IoModule, nullptr);
    ASSERT_NE(machine.UnwinderUnit, nullptr);
    ASSERT_NE(machine.WinderUnit, nullptr);
    ASSERT_NE(machine.WiperUnit, nullptr);
    ASSERT_NE(machine.ZAxisUnit, nullptr);
    qvtest::LogRingCapture log;
    ASSERT_EQ(CTRL_StartupThread(), 1);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(60000));
    EXPECT_TRUE(machine_test::Logged(log, "Start-up sequence done")) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(app.PrinterState(), 3) << ::testing::PrintToString(app.Codes());
    EXPECT_TRUE(va.carriage->statusWord() & qv::sim::VzbMotionBoard::kRefDone);
    EXPECT_TRUE(va.wiper->statusWord() & qv::sim::VzbMotionBoard::kRefDone);

    // The operator's keys on the I/O station jog each roll until its dancer tells the direction.
    struct Key {
        RollMechanics::Input input;
        const char* parameter;
        int learnt;
    };
    for (const Key k : {Key{RollMechanics::UnwinderFwdKey, "NVram.UnwinderRollDirection", 1},
                        Key{RollMechanics::WinderFwdKey, "NVram.WinderRollDirection", -1}}) {
        SCOPED_TRACE(k.parameter);
        va.mechanics->setInput(k.input, true);
        EXPECT_TRUE(eventually([&] { return ParmInt(k.parameter) != 0; }, 20s));
        va.mechanics->setInput(k.input, false);
        EXPECT_EQ(ParmInt(k.parameter), k.learnt);
    }
    EXPECT_TRUE(eventually([&] { return !machine.UnwinderUnit->IsBusy(0) && !machine.WinderUnit->IsBusy(0); }, 10s));

    // A media feed: the rolls enter AUTO (the command waits for it), then the belt runs and they follow.
    va.mechanics->setLoops(0.2, 0.8);
    ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1), 1);
    EXPECT_EQ(RollState(roll_units::Roll::Unwinder), roll_units::State::AUTO);
    EXPECT_EQ(RollState(roll_units::Roll::Winder), roll_units::State::AUTO);
    const double travelled = va.mechanics->beltTravel();
    double lowest = 1, highest = 0;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        for (double loop : {va.mechanics->unwinderLoop(), va.mechanics->winderLoop()}) {
            lowest = std::min(lowest, loop);
            highest = std::max(highest, loop);
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(va.mechanics->beltTravel() - travelled, 200);
    EXPECT_GT(lowest, 0.05);
    EXPECT_LT(highest, 0.95);
    EXPECT_GT(va.unwinder->velocity(), 0);
    EXPECT_GT(va.winder->velocity(), 0);
    EXPECT_EQ(static_cast<int>(MediaFeeding), 1);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0), 1);
    EXPECT_TRUE(eventually([&] { return va.belt->velocity() == 0 && va.unwinder->velocity() == 0; }, 10s));
}

void runMachine(bool usb2can) {
    ASSERT_TRUE(qv::initialize(0));
    qvtest::TempDir dir;
    struct WorkingFolder {
        fs::path previous = fs::current_path();
        ~WorkingFolder() { fs::current_path(previous); }
    } folder;
    fs::current_path(dir.path());
    ::setenv("QV_CANBUS_DIR", dir.str().c_str(), 1);
    for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
        fs::create_symlink(kMasterDir / file, dir / file);
    XAT_SetProgramPath((dir / "ORUfw64").string());
    XAT_SetRetrySleep([](std::uint32_t) {});
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    XAT_Register();
    VZB204::Install();
    {
        ShortWaits waits;
        qv::sim::Va416Machine va;
        va.mechanics->setLoops(0.3, 0.6);
        std::unique_ptr<gwsim::GatewaySim> gateway;
        std::vector<std::unique_ptr<qv::sim::CanopenNode>> nodes;
        if (usb2can) {
            for (const auto& m : va.models) {
                nodes.push_back(std::make_unique<qv::sim::CanopenNode>("can0", m.model));
                ASSERT_TRUE(nodes.back()->start());
            }
        } else {
            gateway = std::make_unique<gwsim::GatewaySim>();
            for (const auto& m : va.models) gateway->AddModel(m.line, m.node, m.model);
            ASSERT_TRUE(gateway->Start());
        }
        MechanicsThread mechanics(va);

        std::vector<std::string> options = {"-va4_16"};
        if (usb2can) options.push_back("-usb2can");
        WiredApp app(options);
        MachineModelCode = 10;
        // The application's parameters; which devices the machine has comes from the wiring written into the
        // group files, as a start of the simulated machine writes it.
        std::vector<roll_test::Parm> settings =
            roll_test::RollParameters({{"Motion.Carriage.JogSpeed", 40}, {"Motion.Carriage.MaxSpeedRange", 1000}});
        std::erase_if(settings, [](const roll_test::Parm& p) { return std::string(p.first).starts_with("Devices.Enable."); });
        machine_test::Parameters parameters(
            settings, {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}, {kHeadHeightId, 2}},
            DeclareApplicationParameters, va.wiring);
        va.carriage->setPosition(
            static_cast<std::int32_t>(14 * ParmValue("Motion.CarriageHeight.EncoderResolution") / 25.4));
        CurrentMediaRecord.tension = 50;
        PLOTTER machine;
        machine.startDelayMs = 0;
        QVFdrv::RegisterAxisErrors();
        ResetRollUnits();

        EXPECT_EQ(CTRL_Init(6), 0);
        const bool built = CTRL_Init(1) == 1;
        EXPECT_TRUE(built) << FieldBus::GetError().code;
        if (built) {
            EXPECT_TRUE(machine.IsRunning());
            EXPECT_EQ(machine.DirectCan, usb2can);
            exercise(app, machine, va);
        }
        for (auto [code, value] : app.Codes()) ADD_FAILURE() << "raised " << code << "/" << value;
        EXPECT_EQ(ParmsReadUndeclared(), std::vector<std::string>{});

        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(machine.IsRunning());
        machine.DeleteUnits();
        MachineStatusLine.Ready = false;
        InkTankMode = 0;
        SingleInkChannel = 0;
        PmuReady = 0;
        ResetRollUnits();
        ResetModels10_11_14Tasks();
        if (gateway) gateway->Stop();
        for (auto& n : nodes) n->stop();
    }
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
}

}  // namespace

TEST_P(Model10Wired, StartsLearnsTheRollsAndFeeds) {
    const WiredCase c = GetParam();
    // The gateway sits at its machine address.
    if (!c.usb2can) QVTEST_IN_PRIVATE_NETWORK("2.1.1.1/32");
    runMachine(c.usb2can);
}

INSTANTIATE_TEST_SUITE_P(Models10_11_14, Model10Wired,
                         ::testing::Values(WiredCase{"Gateway", false}, WiredCase{"DirectCan", true}),
                         [](const auto& info) { return std::string(info.param.name); });
