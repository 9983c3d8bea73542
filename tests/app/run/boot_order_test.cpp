// The whole boot of a model, in a private network namespace (the RIP ports and the web server open): the calls it
// makes, in order, against a golden log beside this test. Once with the machine controller simulated
// ("-no_ctrl"), once with the program's machine started on the model's device models on stepped cycles
// (stepped_machine.h), which must come up: bus started, X ready, the start-up sequence done, no error raised. And
// once with the program's stop asked for before the boot's machine steps: the machine is not lent, none of them runs.
// QV_UPDATE_GOLDEN=1 rewrites the logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/run/kvr_program.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_run.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_ports.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "sim/devices/cia402_drive.h"
#include "state/machine_model.h"
#include "stepped_boot.h"
#include "stepped_machine.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

using boottest::BootApp;
using boottest::BootClock;
using boottest::modelOption;
using boottest::onBootThread;

struct BootCase {
    int model;
    const char* motion;  // "Motion.par" before the boot; null: none (a fresh installation)
    const char* golden;
    bool stepped = false;
    // The program's stop asked for before the boot's machine steps: the machine is not lent to them.
    bool notLent = false;
};

class BootOrder : public testing::TestWithParam<BootCase> {};

}  // namespace

TEST_P(BootOrder, CallsInTheGoldenOrder) {
    QVTEST_IN_PRIVATE_NETWORK("2.1.1.1/32");
    const BootCase& c = GetParam();
    qvtest::TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    if (c.motion) std::ofstream("Motion.par") << c.motion;
    const std::string option = modelOption(c.model);
    ASSERT_FALSE(option.empty());
    qvf::CallLog log;
    qvf::CallLog commands;
    qvtest::LogRingCapture trail;
    std::unique_ptr<qvtest::SteppedMachine> machine;
    std::unique_ptr<BootClock> clock;
    if (c.stepped) {
        machine = std::make_unique<qvtest::SteppedMachine>(c.model);
        if (c.model == 10 && c.motion) {
            // The wide machine's drives hold the wide belt's and rolls' settings, as delivered.
            for (const auto& [name, dictionary] : {std::pair{"Yaxis", "VA4'16-YW-03"},
                                                   std::pair{"Unwinder", "VA4'16-UW-03"},
                                                   std::pair{"Winder", "VA4'16-WW2-03"}}) {
                auto drive = std::dynamic_pointer_cast<qv::sim::Cia402Drive>(machine->Device(name));
                ASSERT_NE(drive, nullptr) << name;
                drive->setStoredDictionaryName(dictionary);
            }
        }
        machine->WriteDeviceConfigs(dir.path());
        std::string error;
        ASSERT_TRUE(SetParmsInFiles(dir.str(), machine->Wiring(), error)) << error;
        // The boot's own MachineStart brings the stepped bus up.
        machine->Attach();
        clock = std::make_unique<BootClock>(machine->Stepper(), log, boottest::kHousekeepingSlice);
    }
    {
        std::vector<std::string> arguments = {"ORUfw64", "-no_logs",
                                              "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data",
                                              option};
        if (!c.stepped) arguments.insert(arguments.begin() + 2, "-no_ctrl");
        BootApp app(arguments);
        app.SelectModel();
        ASSERT_EQ(MachineModelCode, c.model);
        app.DeclareParameters();
        if (c.notLent) MachineCloseLoans();
        app.SetCallLog(&log);
        // The start-up sequence's commands run on their own thread, beside the boot's last steps.
        CTRL_SetCallLog(c.stepped ? &commands : &log);
        std::thread boot([&app] {
            onBootThread = true;
            app.BootThread();
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log.Lines("Listen(1)").empty() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(log.Lines("Listen(1)").size(), 1u);
        if (machine) {
            // The start-up sequence steps the cycles its commands wait for; then the cycles run on a while.
            EXPECT_TRUE(CTRL_JoinBackgroundThreads(60000));
            EXPECT_EQ(app.PrinterState(), 3) << "the start-up sequence did not end well";
            machine->RunMs(1000);
            std::string error;
            EXPECT_TRUE(machine->Started(error)) << error;
            const QVFdrv* x = Plotter().XAxisUnit;
            EXPECT_TRUE(x && x->axes[Plotter().XAxisIndex].ready) << "X not ready";
            EXPECT_TRUE(MachineStatusLine.Ready);
            // The start-up sequence moved the machine through the command layer.
            EXPECT_FALSE(commands.Lines("CTRL_ExecuteCommand(").empty());
            EXPECT_EQ(app.Errors(), std::vector<int>{});
            if (HasFailure()) {
                for (const std::string& line : commands.Lines()) std::cerr << "command: " << line << "\n";
                for (const std::string& line : trail.Lines()) std::cerr << "log: " << line << "\n";
            }
            clock->Release();
        }
        EXPECT_TRUE(app.StopBootThread(std::chrono::seconds(20)));
        boot.join();
        CTRL_SetCallLog(nullptr);
        HEAD_SetState(0);
        NETW_Stop();
        QVFhttp::Stop();
        MachineDestroy();
        if (machine) machine->Stop();
    }
    clock.reset();
    machine.reset();
    fs::current_path(previous);

    // The record lists only the machine steps that ran: none when the machine was not lent to the boot.
    const std::vector<std::string> record = log.Lines();
    for (const char* step : {"CTRL_UpdateMotionParameters(0)", "CTRL_UpdateInkParameters(0, 0)", "MachineStart",
                             "CTRL_StartInkSupplyPulse"})
        EXPECT_EQ(std::count(record.begin(), record.end(), step), c.notLent ? 0 : 1) << step;
    EXPECT_EQ(trail.Holds("The machine stops: it is not started"), c.notLent);

    std::string lines;
    for (const std::string& line : log.Lines()) lines += line + "\n";
    const fs::path golden = fs::path(QV_TEST_DIR) / "golden" / c.golden;
    if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << lines;
    std::ifstream in(golden, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(lines, expected) << "against " << golden;
}

INSTANTIATE_TEST_SUITE_P(
    Models, BootOrder,
    testing::Values(BootCase{8, nullptr, "boot_model8.txt"},
                    BootCase{10, "Motion.Carriage.PrintingWidth=2301\n", "boot_model10_2301.txt"},
                    BootCase{12, nullptr, "boot_model12.txt"},
                    // On the stepped machine the order is the same; model 12's wiring writes "Motion.par", so its
                    // boot is no fresh installation (no "HeadsLayout.DGHsequence=1").
                    BootCase{8, nullptr, "boot_model8.txt", true},
                    BootCase{10, "Motion.Carriage.PrintingWidth=2301\n", "boot_model10_2301.txt", true},
                    BootCase{12, nullptr, "boot_model12_stepped.txt", true},
                    BootCase{8, nullptr, "boot_model8_not_lent.txt", false, true}),
    [](const testing::TestParamInfo<BootCase>& info) {
        return "model" + std::to_string(info.param.model) + (info.param.motion ? "_2301" : "") +
               (info.param.stepped ? "_stepped" : "") + (info.param.notLent ? "_not_lent" : "");
    });
