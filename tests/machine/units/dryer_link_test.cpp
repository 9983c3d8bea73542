// The dryer links against their peers: the dryer program's stand-in as a child process on the shared-variable
// link (kind 6), and a libmodbus PLC at the link's fixed address inside a private network (kind 7).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "automation/fieldbus.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/modbus/schneider_plc.h"
#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/net/qvfshare.h"
#include "machine/units/unit_builders.h"
#include "sim/plc/plc_sim.h"
#include "tests/frameworklib/core/free_port.h"
#include "units/unit_fixture.h"

using namespace std::chrono_literals;

namespace {

// Polls the condition about every 10 ms until it holds or the limit is over. The condition runs
// many times, so callers may put work into it: both tests below drive the dryer's tasks from
// inside it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return done();
}

// The machine without a stepped clock: the links' threads run on real time.
struct Dryer {
    // The bus nodes, the unit tasks and the status flags are global, so they are cleared before
    // the test starts and again in the destructor.
    Dryer() {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ResetUnitTasks();
        MachineModelCode = 12;
        MachineStatusFlags = 0;
        app.SetMainPanel(&panel);
    }
    // The panel is detached first, because app is declared before panel and outlives it. The units
    // go while their bus nodes still exist.
    ~Dryer() {
        app.SetMainPanel(nullptr);
        machine.DeleteUnits();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        MachineStatusFlags = 0;
        ResetUnitTasks();
    }
    // Empties the queue without waiting and returns a running total, not the number since the last
    // call: one command 105 gives 1, and a second one later gives 2. Messages with other ids are
    // dropped and the total is shared, so a test should ask for one id only.
    int PanelCommands(std::int64_t id) {
        PanelMessage m;
        while (panel.Get(m, 0ms))
            if (m.wParam == id) ++commands;
        return commands;
    }

    unit_test::UnitApp app;
    machine_test::Parameters parameters{unit_test::UnitParameters(), unit_test::DryerParameterIds()};
    PanelQueue panel;
    PLOTTER machine;
    int commands = 0;
};

TEST(DryerLink, DryerProgramOnTheSharedVariableLink) {
    Dryer t;
    machine_test::Parameters::Set("Options.EnableDryer", 1);
    qvtest::TempDir dir;
    const std::filesystem::path root(dir.str());
    std::filesystem::create_directories(root / "run");
    std::filesystem::create_directories(root / "Calor-A");
    std::filesystem::create_symlink(std::string(QV_BINARY_DIR) + "/sim/dryer/sim_dryer", root / "Calor-A/QV-CDryer64.exe");
    const std::string control = (root / "control").string();
    // The text goes to a second file that is then renamed over the control file, so a reader finds
    // either the old text or the whole new one. The temporary stream closes at the end of its
    // statement, before the rename.
    auto steer = [&](const std::string& text) {
        std::ofstream(control + ".new") << text;
        std::filesystem::rename(control + ".new", control);
    };
    steer("");
    const int base = qvtest::freePort() - 2;
    QVFshare::SetPortBase(static_cast<std::uint16_t>(base));
    // A child process receives its environment when it starts, so both variables must be set
    // before the link is added.
    setenv("QV_SHARE_PORT_BASE", std::to_string(base).c_str(), 1);
    setenv("QV_DRYER_CONTROL", control.c_str(), 1);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root / "run");
    t.machine.AddDryerLink();
    std::filesystem::current_path(previous);
    EXPECT_EQ(BuiltDryerKind(), units::kDryerProgramKind);

    DryerRecord& d = t.machine.DryerState;
    // No automation loop runs here, so each poll calls the status task itself before it looks at
    // the result.
    auto run = [&](const std::function<bool()>& done) {
        return waitFor(
            [&] {
                DryerStatus_Task(nullptr);
                return done();
            },
            10s);
    };
    // A ready link does not yet show that data has crossed it, so the wait also needs the value
    // 60.
    ASSERT_TRUE(run([&] { return DryerShareLink().Ready() && static_cast<short>(d.SharedShorts[4]) == 60; }))
        << "the program's set points arrive";
    // Fabric under a dryer that is still warming: not ready, and a running feed is stopped once.
    MediaFeeding = 1;
    steer("FabricPresent=1\n");
    ASSERT_TRUE(run([&] { return (MachineStatusFlags & status_flag::DryerNotReady) != 0; }));
    EXPECT_TRUE(run([&] { return t.PanelCommands(105) == 1; }));
    std::this_thread::sleep_for(200ms);
    DryerStatus_Task(nullptr);
    EXPECT_EQ(t.PanelCommands(105), 1) << "asked once while the cause lasts";
    MediaFeeding = 0;
    ASSERT_TRUE(run([&] { return static_cast<bool>(d.SharedBools[0]); })) << "warm at last";
    EXPECT_TRUE(run([&] { return (MachineStatusFlags & status_flag::DryerNotReady) == 0; }));
    // A fault and a full roll.
    steer("FabricPresent=1\nFault=1\nMaxDiamReached=1\n");
    ASSERT_TRUE(run([&] { return (MachineStatusFlags & status_flag::DryerFault) != 0; }));
    EXPECT_TRUE(run([&] { return (MachineStatusFlags & status_flag::DryerMaxDiameter) != 0; }));
    // The total is cumulative: 2 means one more command since the warming case, and it comes
    // although MediaFeeding is 0 by now.
    EXPECT_TRUE(run([&] { return t.PanelCommands(105) == 2; }));
    steer("Quit=1\n");
    DryerShareLink().Stop();
    unsetenv("QV_DRYER_CONTROL");
    unsetenv("QV_SHARE_PORT_BASE");
}

// Runs inside a private network namespace where the PLC's fixed address exists (started by the test below).
TEST(DryerLink, DISABLED_ModbusDryerInside) {
    // Listens before the link is added, so that the link finds its peer.
    plcsim::PlcSimulator plc("2.1.1.52", modbus::kPort);
    ASSERT_TRUE(plc.Listening());
    Dryer t;
    // The value 2 selects the Modbus PLC, where 1 in the test above selects the dryer program.
    machine_test::Parameters::Set("Options.EnableDryer", 2);
    t.machine.AddDryerLink();
    ASSERT_NE(t.machine.DryerLink, nullptr);
    ASSERT_TRUE(ModBusPLC());
    unit_test::PlainAxisUnit media;
    media.axes[0].actualSpeed = 100;
    t.machine.MediaAxisUnit = &media;
    MediaFeedingSpeed = 1.5f;
    AverageProductionSpeed = 0.5f;
    JobState = 5;
    // One bus cycle by hand. In this order the status task works on the inputs just received, and
    // its outputs leave in the same cycle.
    auto cycle = [&] {
        FieldBus::ReceivePDOs();
        t.machine.DryerLink->CopyInputs();
        DryerStatus_Task(nullptr);
        t.machine.DryerLink->CopyOutputs();
        FieldBus::SendPDOs();
    };
    const bool sent = waitFor(
        [&] {
            cycle();
            // Both speeds arrive multiplied by 1200: 1.5 gives 1800 and 0.5 gives 600. Only the
            // low three bits of register 100 are compared.
            return plc.Register(101) == 1800 && plc.Register(102) == 600 && (plc.Register(100) & 0x07) == 0x05;
        },
        5s);
    EXPECT_TRUE(sent) << plc.Register(100) << " " << plc.Register(101) << " " << plc.Register(102);
    media.axes[0].actualSpeed = -100;
    JobState = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            cycle();
            // With the speed reversed and JobState 0, the low bits change from 101 to 010.
            return (plc.Register(100) & 0x07) == 0x02;
        },
        5s));
    // The media unit is declared after the fixture and destroyed before it, so the machine must
    // let go of its pointer here.
    t.machine.MediaAxisUnit = nullptr;
    JobState = 0;
    StopModbus();
}

TEST(DryerLink, ModbusDryerAgainstALibmodbusPlc) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // unshare -rn gives an unprivileged user a network of its own, where the loopback starts down
    // and must be brought up before the address is of use. The exec makes the test's exit status
    // that of the shell. The filter must match the name of the test above.
    const std::string command = "unshare -rn -- /bin/sh -c 'ip link set lo up && ip addr add 2.1.1.52/32 dev lo && exec \"" +
                                self + "\" --gtest_also_run_disabled_tests --gtest_filter=DryerLink.DISABLED_ModbusDryerInside'"
                                " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
