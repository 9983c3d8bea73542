#pragma once
// What the wired machine tests share: each case runs itself again inside a private network namespace with the
// machine network's addresses, an application that records every error it accepts and hands it to the command
// layer, and waits of the gateways, the service threads and the start-up sequence short enough for a test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "corelib/qv.h"
#include "frameworklib/core/app/error_registry.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/units/fault_reset.h"
#include "models/belt_fixture.h"
#include "sim/machines/belt_rig.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace wired_test {

// App: the application (KvrApp) or the program's own (KvrProgram), whose end a test runs.
template <class App>
class WiredAppOf : public RecordingAppOf<App> {
public:
    explicit WiredAppOf(const std::string& option)
        : RecordingAppOf<App>({option}, machine_test::HandToCommandLayer) {}
    // "code/value1 device text" of each error.
    std::vector<std::string> Errors() {
        std::lock_guard lock(this->mutex);
        std::vector<std::string> errors;
        for (const ErrorRecord& e : this->records)
            errors.push_back(std::to_string(e.code) + "/" + std::to_string(e.value1) + " " + e.deviceName + " " +
                             e.message);
        return errors;
    }
    void ClearErrors() { this->Clear(); }
};
using WiredApp = WiredAppOf<KvrApp>;

using qvtest::eventually;

using ShortWaits = beltrig::ShortWaits;

// A belt machine built and started against its simulators in a folder of its own, with the parameters of the
// belt machine tests and the rig's wiring; taken down and cleaned up with the object. Construct it inside the
// private network namespace. App: the application object (WiredAppOf).
template <class App>
class WiredBeltOf {
public:
    // set: values of parameters the belt machine tests declare, set after the wiring; more: further parameters
    // a test declares with their values.
    WiredBeltOf(const beltrig::Options& options, const char* option, const std::vector<belt_test::Parameter>& set = {},
                const std::vector<belt_test::Parameter>& more = {})
        : previous_(std::filesystem::current_path()), rig(options), app(option),
          // The application's parameters for the rig's model, the tests' values set on them, and the rig's wiring
          // written into the group files before they load, as a start of the simulated machine writes it.
          parameters_{parameters(more),
                      {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}, {kHeadHeightId, 2}},
                      [this] {
                          MachineModelCode = static_cast<std::int8_t>(rig.options().model);
                          DeclareApplicationParameters();
                      },
                      wiringFiles(rig)} {
        std::filesystem::current_path(dir_.path());
        // A CAN bus of this machine's own: wired machines of parallel tests never share one.
        ::setenv("QV_CANBUS_DIR", (dir_.path() / "bus").c_str(), 1);
        rig.WriteDeviceConfigs(dir_.path(), false);
        VZB204::Install();
        ACC_DEV_MODBUS::Install();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        started_ = rig.Start();
        MachineModelCode = static_cast<std::int8_t>(options.model);
        for (const auto& [key, value] : set) machine_test::Parameters::Set(key, value);
        belt_test::ResetBeltTasks();
        UnitFaultResets().SetManual(false);
        machine.startDelayMs = 0;
        QVFdrv::RegisterAxisErrors();
    }
    ~WiredBeltOf() {
        CTRL_JoinBackgroundThreads(60000);
        // A stop that gave up (a read still under way at its limit, on a loaded machine) keeps the loop running:
        // it is asked again, and the units go only once no loop delivers to them.
        for (int attempt = 0; attempt < 3 && machine.IsRunning(); ++attempt) CTRL_Init(0);
        if (machine.IsRunning()) {
            ADD_FAILURE() << "the machine's loop did not stop";
            machine.StopLoop();
        }
        machine.DeleteUnits();
        MachineStatusLine.Ready = false;
        InkTankMode = 0;
        SingleInkChannel = 0;
        PmuReady = 0;
        belt_test::ResetBeltTasks();
        rig.Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ::unsetenv("QV_CANBUS_DIR");
        std::filesystem::current_path(previous_);
    }
    WiredBeltOf(const WiredBeltOf&) = delete;
    WiredBeltOf& operator=(const WiredBeltOf&) = delete;

    // The simulators listen, the machine builds and its loop runs.
    bool Build() { return started_ && CTRL_Init(6) == 0 && CTRL_Init(1) == 1; }
    // The start-up sequence once the doors read closed; true when the machine is ready.
    bool StartUp() {
        return beltrig::WaitDoorsClosed(30000) && CTRL_StartupThread() == 1 && CTRL_JoinBackgroundThreads(120000) &&
               app.PrinterState() == 3;
    }

private:
    static std::vector<std::pair<std::string, std::string>> wiringFiles(const beltrig::BeltRig& rig) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& [key, value] : rig.Wiring()) files.emplace_back(key, std::to_string(static_cast<long>(value)));
        return files;
    }
    static std::vector<belt_test::Parameter> parameters(const std::vector<belt_test::Parameter>& more) {
        auto p = belt_test::BeltParameters();
        p.insert(p.end(), {{"Motion.Carriage.JogSpeed", 40}, {"Motion.Carriage.MaxSpeedRange", 1000}});
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }

    bool initialized_ = qv::initialize(0);
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    ShortWaits waits_;
    bool started_ = false;

public:
    beltrig::BeltRig rig;
    App app;
    machine_test::Parameters parameters_;
    PLOTTER machine;
};
using WiredBelt = WiredBeltOf<WiredApp>;

// Outside the namespace: runs the current test again inside one, checks its result and answers true; the test
// then returns. Inside: answers false and the test goes on. Skips when no namespace can be made.
inline bool RanInPrivateNetwork() {
    if (std::getenv("QV_NETNS_INSIDE")) return false;
    if (qvtest::run("unshare -rn true 2>/dev/null").exitCode != 0) {
        [] { GTEST_SKIP() << "no private network namespace"; }();
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string addresses;
    for (const std::string& a : beltrig::Addresses()) addresses += " && ip addr add " + a + " dev lo";
    const auto r = qvtest::run("QV_NETNS_INSIDE=1 unshare -rn -- /bin/sh -c 'ip link set lo up" + addresses +
                               " && exec \"$0\" \"$@\"' " + self + " --gtest_filter=" + filter + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return true;
}

}  // namespace wired_test
