#pragma once
// The belt machines (models 12 and 13) on the stepped bus: their parameters, a main panel queue that collects
// the posted commands, the drive stand-ins of the task tests, and a clean state of the machine's tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/app/panel_queue.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/models/belt_machine.h"
#include "machine/models/zod_tasks.h"
#include "machine/units/ext_roll.h"
#include "machine/units/fault_reset.h"
#include "machine/units/fold_mode.h"
#include "printengine/engine_state.h"
#include "units/unit_fixture.h"

namespace belt_test {

using Parameter = std::pair<const char*, double>;

inline std::vector<Parameter> BeltParameters() {
    auto p = unit_test::UnitParameters();
    const std::vector<Parameter> more = {
        {"Devices.Enable.Keypad", 0},
        {"Devices.Enable.Carriage_VZB183", 0},
        {"Devices.Enable.PMU_ISS_VZB184", 0},
        {"Devices.Enable.Wiper", 0},
        {"Devices.Enable.Xaxis", 0},
        {"Devices.Enable.Yaxis", 0},
        {"Devices.Enable.Unwinder", 0},
        {"Devices.Enable.MovingRoll", 0},
        {"Devices.Enable.Zaxis", 0},
        {"Devices.Enable.Washer", 0},
        {"Devices.Enable.FoldSensors", 0},
        {"Devices.Enable.SafetyPLC", 0},
        {"Options.EnableBeltHeater", 0},
        {"Options.SafetyPLCvers", 2},
        {"Options.EnableWidener", 0},
        {"Options.PressureRoll", 0},
        {"Options.MovingRollHeater", 0},
        {"Options.EnableMovingRoll", 0},
        {"Options.WasherMovingBlade", 0},
        {"Motion.Carriage.PrintingWidth", 1800},
        {"Motion.Belt.MaxJogSpeedPercent", 80},
        {"Motion.CarriageHeight.MinPulsesLimit", 0},
        {"Motion.CarriageHeight.MaxPulsesLimit", 50000},
        {"Status.BeltHeater", 0},
        {"Motion.ExtUnwinder.TorqueTimeout", 2000},
        {"Motion.ExtUnwinder.pid_kp", -1},
        {"Motion.ExtUnwinder.pid_ki", 0},
        {"Motion.ExtUnwinder.pid_kff", 1},
        {"Motion.ExtWinder.TorqueTimeout", 2000},
        {"Motion.ExtWinder.pid_kp", -1},
        {"Motion.ExtWinder.pid_ki", 0},
        {"Motion.ExtWinder.pid_kff", -1},
        {"NVram.ExtUnwinderRollDirection", 0},
        {"NVram.ExtWinderRollDirection", 0},
    };
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

using machine_test::Logged;

// Every state the belt machine's tasks keep for the run, afresh.
inline void ResetBeltTasks() {
    ResetUnitTasks();
    ResetBeltMachine();
    ResetZodTasks();
    ResetFoldMode();
    ResetExtRolls();
    UnitFaultResets().Cancel();
    UnitFaultResets().SetManual(true);
}

// A drive that keeps every request as it was asked (no motion of its own) and counts its fault resets.
class HeldDrive : public QVFdrv {
public:
    HeldDrive(const char* driveName, int unit) {
        SetName(driveName);
        deviceId = unit;
        for (auto& a : axes) a.ready = 1;
    }
    bool ResetFault() override {
        ++resets;
        return true;
    }
    std::atomic<int> resets{0};
};

// The machine of a belt model with the stepped bus and clock, 10 ms cycles.
class BeltBench {
public:
    static constexpr std::int64_t kPeriodUs = 10'000;

    explicit BeltBench(int model, const std::vector<Parameter>& set = {}, std::vector<std::string> switches = {})
        : app(std::move(switches)) {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ResetBeltTasks();
        printengine::ResetState();
        MachineModelCode = static_cast<std::int8_t>(model);
        MachineStatusFlags = 0;
        ResetMachineStatusMasks();
        RegisterMachineErrors();
        QVFdrv::RegisterAxisErrors();
        for (const auto& [key, value] : set) machine_test::Parameters::Set(key, value);
        stepper.setPeriodUs(kPeriodUs);
        stepper.add([this](std::int64_t now) { bus.step(now); });
        app.SetMainPanel(&panel);
        CTRL_ResetRemoteMode();
    }
    ~BeltBench() {
        app.SetMainPanel(nullptr);
        CTRL_ReleaseCommandEvents();
        CTRL_ResetRemoteMode();
        FieldBus::Stop();
        machine.DeleteUnits();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ResetBeltTasks();
        UnitFaultResets().SetManual(false);
        printengine::ResetState();
        EXPECT_TRUE(ResetMachineState()) << "a machine thread outlived the test";
    }
    bool Start() { return FieldBus::Start(nullptr); }
    void RunMs(std::int64_t ms) { stepper.runFor(ms * 1000); }
    // Panel commands posted since the last call, as (id, value).
    std::vector<std::pair<std::int64_t, std::int64_t>> Posted() {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        PanelMessage m;
        while (panel.Get(m, std::chrono::milliseconds(0)))
            if (m.message == kPanelCommandMessage) out.emplace_back(m.wParam, m.lParam);
        return out;
    }
    // A drive in a machine slot; the machine's tear-down releases it.
    HeldDrive* Drive(QVFdrv** slot, const char* driveName, int unit) {
        auto* d = new HeldDrive(driveName, unit);
        machine.AddDevice(d);
        *slot = d;
        return d;
    }

    unit_test::UnitApp app;
    machine_test::Parameters parameters{BeltParameters(), unit_test::DryerParameterIds()};
    PanelQueue panel;
    PLOTTER machine;
    qv::sim::SteppedBus bus;
    qv::sim::CycleStepper stepper{&machine};
};

}  // namespace belt_test
