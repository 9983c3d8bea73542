/*
 * Builds a fresh machine for one test, joins it to a simulated bus and a cycle stepper, and takes
 * it all down afterwards. Much of the state involved is process-wide, such as the field bus and
 * the task and engine state, so the constructor resets it before use and the destructor clears up
 * after the test. A test adds its models to the bus, runs the builders, starts the bus where it
 * needs one, and moves simulated time on through RunMs or RunUntil. Each stepper cycle also steps
 * the bus, and errors collect in the recording application until the test reads them.
 */
#pragma once
// A machine whose shared units are built by their builders against device models on the stepped bus, the
// application recording every error it is offered, and the automation cycle stepped on simulated time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/kvr_app.h"
#include "automation/fieldbus.h"
#include "machine/machine_errors.h"
#include "machine/machine_state.h"
#include "machine/plotter.h"
#include "machine/units/unit_tasks.h"
#include "machine_fixture.h"
#include "printengine/engine_state.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/stepped/cycle_stepper.h"
#include "state/app_state.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace unit_test {

// (code, value 1, value 2) of an error.
using Raised = std::tuple<int, int, int>;

class UnitApp : public RecordingAppOf<KvrApp> {
public:
    explicit UnitApp(std::vector<std::string> switches = {}, HandOn handOn = {})
        : RecordingAppOf(std::move(switches), std::move(handOn)) {}
    // Copies under the lock, so callers compare and count on a list that no other thread can
    // change.
    std::vector<Raised> Raised_() {
        std::lock_guard lock(mutex);
        std::vector<Raised> raised;
        for (const ErrorRecord& e : records) raised.emplace_back(e.code, e.value1, e.value2);
        return raised;
    }
    // A negative v1 or v2 matches any value: Count(75, 1) accepts whatever the second value is. A
    // real negative value therefore cannot be asked for.
    int Count(int code, int v1 = -1, int v2 = -1) {
        int n = 0;
        for (auto& [c, a, b] : Raised_())
            if (c == code && (v1 < 0 || a == v1) && (v2 < 0 || b == v2)) ++n;
        return n;
    }
};

inline std::vector<std::pair<const char*, double>> UnitParameters() {
    auto p = machine_test::MachineParameters();
    std::vector<std::pair<const char*, double>> more = {
        {"InkSupply.PMU.pwm_factor", 16},
        {"InkSupply.PMU.Calib_ReadRawValue", 0},
        {"InkSupply.PMU.Calib_InputMbarValue", 0},
        {"Motion.Carriage.InkTanksHeight", 5},
        {"InkSupply.Color5.DisableInkLoading", 0},
        {"InkSupply.Color6.DisableInkLoading", 0},
        {"InkSupply.Color7.DisableInkLoading", 0},
        {"InkSupply.Color8.DisableInkLoading", 0},
        {"Options.EnableStaticBars", 0},
        {"Options.EnableDryer", 0},
        {"Options.BuiltinWinderUnwinder", 0},
        {"Devices.Enable.CarriageTankHeater1", 1},
        {"Devices.Enable.CarriageTankHeater2", 0},
        {"Motion.Belt.FoldSensorSensibility", 3},
        {"Motion.Belt.FoldSensorPauseOffset", 40000},
        {"Motion.Belt.FoldSensorAbortOffset", 30000},
        {"Motion.Belt.FoldSensorRes", 1000},
        {"Settings.Belt.WasherTimeout", 60},
        {"Settings.Belt.StaticBarsTimeout", 20},
        {"Status.ElectrostaticBars.Enable", 1},
        {"Status.ElectrostaticBars.Power", 50},
        {"Status.ElectrostaticBars.Discharge", 1},
    };
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// The dryer program's parameters on its link, by id.
inline std::vector<std::pair<int, double>> DryerParameterIds() { return {{1711, 0}, {236, 0}, {30, 0}, {1, 0}, {237, 0}}; }

// An axis unit without a bus node: a test sets its actual values.
class PlainAxisUnit : public QVFdrv {};

// The machine, its bus and its clock. Cycles are 10 ms.
class UnitMachine {
public:
    static constexpr std::int64_t kPeriodUs = 10'000;

    explicit UnitMachine(int model, std::vector<std::string> switches = {}) : app(std::move(switches)) {
        // Nodes and errors left by an earlier test are process-wide and would otherwise be seen by
        // this one.
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ResetUnitTasks();
        printengine::ResetState();
        MachineModelCode = static_cast<std::int8_t>(model);
        MachineStatusFlags = 0;
        RegisterMachineErrors();
        stepper.setPeriodUs(kPeriodUs);
        stepper.add([this](std::int64_t now) { bus.step(now); });
    }
    ~UnitMachine() {
        // The bus stops first so that no cycle reaches a unit being deleted; the nodes go after
        // the units that use them.
        FieldBus::Stop();
        machine.DeleteUnits();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        EXPECT_TRUE(ResetMachineState()) << "a machine thread outlived the test";
        printengine::ResetState();
    }
    bool Start() { return FieldBus::Start(nullptr); }
    // Runs for the given simulated milliseconds.
    void RunMs(std::int64_t ms) { stepper.runFor(ms * 1000); }
    bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs) {
        // The limit becomes a number of 10 ms cycles: 25000 ms is 2500 cycles, and a limit under
        // 10 ms is none.
        return stepper.runUntil(done, static_cast<int>(limitMs * 1000 / kPeriodUs));
    }

    UnitApp app;
    machine_test::Parameters parameters{UnitParameters(), DryerParameterIds()};
    PLOTTER machine;
    qv::sim::SteppedBus bus;
    qv::sim::CycleStepper stepper{&machine};
};

}  // namespace unit_test
