// The belt machines end to end: every device of the model as a device model behind the gateway simulator's two
// CAN lines, the external rolls' drives behind gateways 4 and 5 or their Modbus PLCs, the controller building
// the machine of the model, starting its loop and running the start-up sequence to the ready state without an
// error, and the external rolls following the print engine's phases. The gateways and PLCs sit at their machine
// addresses, so each case runs itself again inside a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "corelib/qv.h"
#include "log_capture.h"
#include "machine/belt_machine.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_startup.h"
#include "machine/ctrl_timed_events.h"
#include "machine/ext_roll.h"
#include "machine/machine_env.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/mkt_drive.h"
#include "sim/devices/model_factory.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/plc/plc_sim.h"
#include "belt_fixture.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the application: it keeps each reported error as a line of text and passes it on
// to the controller. Units may report from their own threads while the test reads the list, so
// `mutex` guards `errors`.
class WiredApp : public KvrApp {
public:
    // The first entry takes the program name's place, as in argv; the case's option follows it.
    explicit WiredApp(const std::string& option) { ParseCommandLine({"ORUfw64", option}); }
    bool SetError(const ErrorRecord& e) override {
        {
            std::lock_guard lock(mutex);
            errors.push_back(std::to_string(e.code) + "/" + std::to_string(e.value1) + " " + e.deviceName + " " +
                             e.message);
        }
        // Called after the inner block has released the lock: std::mutex is not recursive, so a
        // handler that reported another error or read Errors() on this thread would otherwise
        // deadlock.
        CTRL_OnUnitError(&e);
        return true;
    }
    // Returns a copy made under the lock, so the caller can compare or print it while further
    // errors arrive.
    std::vector<std::string> Errors() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::mutex mutex;
    std::vector<std::string> errors;
};

// Polls every 10 ms on the calling thread. The condition is tested before the deadline, so it is
// tried at least once, and one that comes true during the last sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Shortens the process-wide waits of the controller and the gateway driver for as long as the
// object lives. The destructor puts back the defaults, not the values found before, so two of
// these must not overlap.
struct ShortWaits {
    ShortWaits() {
        SetServiceThreadTiming({20, 10, 20});
        SetCtrlInitTiming({300, 50, 10, 10000});
        SetStartupTiming({50, 50, 50, 200, 100, 100, 100, 100});
        vzb::Timing& t = vzb::timing();
        // Starting from the defaults keeps a field not set below from carrying over an earlier
        // change.
        t = vzb::Timing{};
        t.connectWindowMs = 5000;
        t.connectPauseMs = 20;
        t.connectRetryMs = 20;
        t.replyTimeoutMs = 3000;
        t.silenceMs = 3000;
        t.heartbeatMs = 50;
        t.resetMs = 50;
        t.scanSettleMs = 10;
        t.startSettleMs = 10;
        t.statusPollMs = 20;
        t.statusLimitMs = 5000;
    }
    ~ShortWaits() {
        SetServiceThreadTiming({});
        SetCtrlInitTiming({});
        SetStartupTiming({});
        vzb::timing() = vzb::Timing{};
    }
};

// The configuration files the builder names; the simulated devices need no settings from them.
constexpr const char* kConfigFiles[] = {
    "YQKR8-Wp-01.ccr", "YQKV4-Wp-01.ccr", "YQKR8-X-04.ccr",  "YQKR8-X-03.cfm", "YQKV4-X-05.ccr", "YQKV4-X-04.cfm",
    "YQKR8-Y-05.ccr",  "YQKR8-YW-03.ccr", "YQKV4-Y-02.ccr",  "YQKV4-YW-01.ccr", "YQKR8BI-UW01.ccr", "YQKR8-Z-02.ccr",
    "YQKV4-Z-02.ccr",  "YQKR8-BH-01.ccr", "YQKR8-Ws-06.ccr", "Ext-UWN-01.ccr",
};

struct WiredCase {
    const char* name;
    int model;
    const char* option;
    int width;
    // 2 puts a simulated drive behind a gateway of its own, 3 starts a Modbus PLC, and another
    // value, such as the 1 of Model13Wide, gets no simulated roll.
    int unwinderType, winderType;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const WiredCase& c, std::ostream* os) { *os << c.name; }

class BeltMachineWired : public ::testing::TestWithParam<WiredCase> {};

// The node given here has to match the one given to AddModel, as it does in each call below.
std::shared_ptr<qv::sim::DeviceModel> model(const char* kind, int node) {
    return std::shared_ptr<qv::sim::DeviceModel>(qv::sim::makeModel(kind, static_cast<std::uint8_t>(node)));
}

}  // namespace

// Each case runs in two processes. The outer one only starts this program again in a network
// namespace and checks its exit code; the inner one carries out everything after the first block.
TEST_P(BeltMachineWired, BuildsStartsAndFollowsThePrintPhases) {
    const WiredCase c = GetParam();
    // The variable marks the inner run. Without it each child would start another child.
    if (!std::getenv("QV_NETNS_INSIDE")) {
        if (qvtest::run("unshare -rn true 2>/dev/null").exitCode != 0) GTEST_SKIP() << "no private network namespace";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The full names include the instantiation and the case, as in
        // BeltModels/BeltMachineWired.BuildsStartsAndFollowsThePrintPhases/Model12, so the child
        // runs this one case.
        const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string addresses;
        for (const char* a : {"2.1.1.1", "2.1.1.4", "2.1.1.5", "2.1.1.54", "2.1.1.55"})
            addresses += std::string(" && ip addr add ") + a + "/32 dev lo";
        // A new namespace has its loopback down, so it is brought up before the addresses are
        // added. The shell takes the program's path as $0 and the filter as $1, and exec makes the
        // test's exit code the command's own; a failed ip command breaks the chain and also gives
        // a non-zero code.
        const auto r = qvtest::run("QV_NETNS_INSIDE=1 unshare -rn -- /bin/sh -c 'ip link set lo up" + addresses +
                                   " && exec \"$0\" \"$@\"' " + self + " --gtest_filter=" + filter + " 2>&1");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return;
    }

    ASSERT_TRUE(qv::initialize(0));
    qvtest::TempDir dir;
    const fs::path previous = fs::current_path();
    // The configuration files are created by relative path, so the working directory moves to the
    // temporary folder first.
    fs::current_path(dir.path());
    fs::create_directories("DeviceConfigs");
    for (const char* f : kConfigFiles) std::ofstream(std::string("DeviceConfigs/") + f) << "# simulated device\n";
    VZB204::Install();
    ACC_DEV_MODBUS::Install();
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    {
        // Declared first in this block, so it is destroyed last: the short waits hold until the
        // machine, the application and the simulators are gone.
        ShortWaits waits;
        const bool m12 = c.model == 12;
        gwsim::GatewaySim plotter;
        // Line 0.
        plotter.AddModel(0, 7, model("impact67", 7));
        plotter.AddModel(0, 6, model("m200", 6));
        plotter.AddModel(0, 12, model("lxm32", 12));
        plotter.AddModel(0, 11, model("lxm32", 11));
        plotter.AddModel(0, 16, model("flexi_ready", 16));
        plotter.AddModel(0, 8, model("vzb196", 8));
        plotter.AddModel(0, 4, model("vzb224", 4));
        plotter.AddModel(0, 10, model("vzb183", 10));
        plotter.AddModel(0, 15, model("vzb231", 15));
        // Line 1.
        plotter.AddModel(1, 2, model("vzb238", 2));
        plotter.AddModel(1, 14, model("lxm32", 14));
        plotter.AddModel(1, 9, model("vzb184_pmu_air", 9));
        // The head height: one MKT drive, or two with their tape sensors.
        for (int line = 0; line < (m12 ? 2 : 1); ++line) {
            auto motor = std::shared_ptr<qv::sim::MktDrive>(qv::sim::MktDrive::make(1));
            // The name is that of the matching Z file in kConfigFiles without its extension.
            motor->setStoredDictionaryName(m12 ? "YQKR8-Z-02" : "YQKV4-Z-02");
            motor->setValue(0x306D, 0, 0);
            motor->save();
            plotter.AddModel(line, 1, motor);
            if (m12) plotter.AddModel(line, 5, model("qva501", 5));
        }
        if (m12) {
            plotter.AddModel(1, 8, model("vzb184", 8));
            plotter.AddModel(1, 10, model("vzb183", 10));
        }
        ASSERT_TRUE(plotter.Start());
        // Index 0 is the unwinder and 1 the winder. A pointer left empty means the roll has no
        // such simulator, and the later loops skip it.
        std::unique_ptr<gwsim::GatewaySim> rollGateways[2];
        std::shared_ptr<qv::sim::Cia402Drive> rollDrives[2];
        std::unique_ptr<plcsim::PlcSimulator> links[2];
        const int types[2] = {c.unwinderType, c.winderType};
        for (int i = 0; i < 2; ++i) {
            if (types[i] == 2) {
                gwsim::Options o;
                o.address = i == 0 ? "2.1.1.4" : "2.1.1.5";
                rollGateways[i] = std::make_unique<gwsim::GatewaySim>(o);
                rollDrives[i] = std::shared_ptr<qv::sim::Cia402Drive>(qv::sim::Cia402Drive::makeLxm32(1));
                rollDrives[i]->setValue(0x304F, 1, 50 * 98);  // the dancer at 50 %
                rollGateways[i]->AddModel(0, 1, rollDrives[i]);
                ASSERT_TRUE(rollGateways[i]->Start());
            } else if (types[i] == 3) {
                links[i] = std::make_unique<plcsim::PlcSimulator>(i == 0 ? "2.1.1.54" : "2.1.1.55", modbus::kPort);
                ASSERT_TRUE(links[i]->Listening());
            }
        }

        WiredApp app(c.option);
        MachineModelCode = static_cast<std::int8_t>(c.model);
        auto p = belt_test::BeltParameters();
        p.insert(p.end(), {{"Motion.Carriage.JogSpeed", 40}, {"Motion.Carriage.MaxSpeedRange", 1000}});
        machine_test::Parameters parameters(p, {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0},
                                                {kHeadHeightId, 2}});
        // The roll types set here must agree with the simulators started above, since both come
        // from the same case.
        for (const auto& [key, value] : std::vector<belt_test::Parameter>{
                 {"Devices.Enable.Keypad", 1}, {"Devices.Enable.Carriage_VZB183", 1},
                 {"Devices.Enable.PMU_ISS_VZB184", 1}, {"Devices.Enable.Wiper", 1}, {"Devices.Enable.Xaxis", 1},
                 {"Devices.Enable.Yaxis", 1}, {"Devices.Enable.Unwinder", 1}, {"Devices.Enable.Zaxis", 1},
                 {"Devices.Enable.Washer", 1}, {"Devices.Enable.FoldSensors", 1}, {"Devices.Enable.SafetyPLC", 1},
                 {"Options.EnableBeltHeater", 1}, {"Motion.Carriage.PrintingWidth", c.width},
                 {"Options.ExternalUnwinderType", c.unwinderType}, {"Options.ExternalWinderType", c.winderType},
                 {"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", 1},
                 {"Motion.CarriageHeight.MaxPulsesLimit", 100000}})
            machine_test::Parameters::Set(key, value);
        belt_test::ResetBeltTasks();
        UnitFaultResets().SetManual(false);
        PLOTTER machine;
        machine.startDelayMs = 0;
        QVFdrv::RegisterAxisErrors();
        // Capturing starts before CTRL_Init, so the log covers the building of the machine as well
        // as the start-up sequence.
        qvtest::LogRingCapture log;

        // The expected results differ by command: 0 for command 6, but 1 for commands 1 and 0.
        EXPECT_EQ(CTRL_Init(6), 0);
        ASSERT_EQ(CTRL_Init(1), 1) << FieldBus::GetError().code << " " << ::testing::PrintToString(app.Errors());
        EXPECT_TRUE(machine.IsRunning());
        EXPECT_NE(machine.SafetyPlc, nullptr);
        EXPECT_NE(machine.WasherSlot, nullptr);
        // The doors read closed once their delay has passed since the safety controller's first inputs.
        ASSERT_TRUE(eventually([&] { return !machine.CoversOpen && !machine.MediaFeed.ProtectionStatus; }, 30s));
        ASSERT_EQ(CTRL_StartupThread(), 1);
        // The start-up runs in the background, so the printer state and the log are read only
        // after this wait of up to 120 s.
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(120000));
        EXPECT_EQ(app.PrinterState(), 3) << ::testing::PrintToString(app.Errors());
        if (const char* dump = std::getenv("QV_WIRED_LOG")) {
            std::ofstream out(dump);
            for (const auto& line : log.Lines()) out << line << "\n";
        }
        EXPECT_TRUE(belt_test::Logged(log, "Start-up sequence done"));
        EXPECT_EQ(app.Errors(), std::vector<std::string>{});

        // The print engine's pass loop: phase 1, a few media steps, phase 2.
        AverageProductionSpeed = 0.2f;
        // The phase calls come from a thread other than the test's, but the join below keeps them
        // in sequence with the checks.
        std::thread printThread([&] {
            ExtUnwinder_OnPrintPhase(machine, 1);
            ExtWinder_OnPrintPhase(machine, 1);
            for (int step = 0; step < 3; ++step) {
                ExtUnwinder_OnPrintPhase(machine, 5);
                ExtWinder_OnPrintPhase(machine, 5);
                std::this_thread::sleep_for(100ms);
            }
        });
        printThread.join();
        for (int i = 0; i < 2; ++i) {
            if (!rollDrives[i]) continue;
            SCOPED_TRACE(i == 0 ? "external unwinder" : "external winder");
            qv::sim::Cia402Drive& drive = *rollDrives[i];
            // The drive turns some time after the phase call returns, so its speed is polled
            // rather than read once.
            EXPECT_TRUE(eventually([&] { return drive.velocity() != 0; }, 10s)) << "the roll follows the media steps";
        }
        // Phase 2 has returned for both rolls once the thread is joined, so the zero speeds are
        // checked without polling.
        std::thread([&] {
            ExtUnwinder_OnPrintPhase(machine, 2);
            ExtWinder_OnPrintPhase(machine, 2);
        }).join();
        EXPECT_EQ(ext_roll::LastRpm(ext_roll::Unit::Unwinder), 0);
        EXPECT_EQ(ext_roll::LastRpm(ext_roll::Unit::Winder), 0);
        for (int i = 0; i < 2; ++i) {
            if (!links[i]) continue;
            SCOPED_TRACE(i == 0 ? "unwinder link" : "winder link");
            // The average production speed in the link's units: 0.2 m/s x 60 x 1000 / 50.
            EXPECT_TRUE(eventually([&] { return links[i]->Register(102) == 240; }, 10s)) << links[i]->Register(102);
        }
        AverageProductionSpeed = 0.0f;
        EXPECT_EQ(app.Errors(), std::vector<std::string>{});

        // The controller is shut down before the simulators stop, so it does not lose its devices
        // while still running.
        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(machine.IsRunning());
        machine.DeleteUnits();
        // These are globals that outlive the machine object, so they are put back by hand.
        MachineStatusLine.Ready = false;
        InkTankMode = 0;
        SingleInkChannel = 0;
        PmuReady = 0;
        belt_test::ResetBeltTasks();
        for (auto& g : rollGateways)
            if (g) g->Stop();
        plotter.Stop();
    }
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    // Leaves the temporary folder before `dir` removes it at the end of the test.
    fs::current_path(previous);
}

// Together the cases cover both rolls on drives, both on PLCs, and a drive on the unwinder alone.
// The lambda's names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BeltModels, BeltMachineWired,
    ::testing::Values(WiredCase{"Model12", 12, "-minitessa", 1800, 2, 2},
                      WiredCase{"Model13Narrow", 13, "-zod20", 1800, 3, 3},
                      WiredCase{"Model13Wide", 13, "-zod20", 2400, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });
