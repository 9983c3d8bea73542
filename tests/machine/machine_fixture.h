#pragma once
// A machine without hardware for the command-layer tests: scripted unit drivers whose axes complete, fail or
// hang as the test says, the machine's parameters in a temporary folder, an application whose error hook is the
// command layer's, and the automation cycle stepped on simulated time while commands wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "drivers/mkt.h"
#include "drivers/qva501.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_errors.h"
#include "machine/plotter.h"
#include "machine/units/dual_zaxis.h"
#include "recording_app.h"
#include "sim/stepped/cycle_stepper.h"
#include "state/app_state.h"
#include "state/machine_model.h"
#include "stepped_timeline.h"
#include "test_util.h"

namespace machine_test {

// A unit driver whose axes answer requests after a number of cycles: completed, failed with an axis error, or
// never. A jog reports completion when it runs; a stop (no request left) completes at once unless the axis hangs.
class ScriptedDriver : public QVFdrv {
public:
    // Refuse: the motion ends with an axis error the machine does not raise (a halted drive's 510).
    enum class Outcome { Complete, Fail, Hang, Refuse };

    explicit ScriptedDriver(const char* driverName, int unit) {
        SetName(driverName);
        deviceId = unit;
        for (auto& a : axes) a.done.Set();
        for (auto& a : axes) a.ready = 1;
    }

    void Process() override {
        for (int a = 0; a < qvfdrv::kAxes; ++a) {
            QVFaxis& ax = axes[a];
            bool requested = false;
            for (int r = 0; r < 4; ++r) requested = requested || requests[a][r];
            if (!requested) {
                if (!ax.done.IsSet() && outcome[a] != Outcome::Hang) ax.done.Set();
                continue;
            }
            if (++elapsed[a] < cycles[a]) continue;
            elapsed[a] = 0;
            switch (outcome[a]) {
            case Outcome::Complete:
                if (requests[a][0]) ax.refDone = 1;
                if (requests[a][1]) ax.actualPosition = ax.moveKind ? ax.actualPosition + ax.target : ax.target.load();
                // A running jog reports itself started; it goes on until it is stopped.
                if (requests[a][2]) {
                    ax.done.Set();
                    continue;
                }
                for (auto& r : requests[a]) r = 0;
                ax.done.Set();
                break;
            case Outcome::Fail:
                for (auto& r : requests[a]) r = 0;
                RaiseAxisError(a, 506, 0, 0, 0);
                break;
            case Outcome::Hang: break;
            case Outcome::Refuse:
                for (auto& r : requests[a]) r = 0;
                ax.errorWord = 510;
                ax.done.Set();
                break;
            }
        }
    }

    bool Move(int a, int kind, std::int32_t target, std::int32_t v1, std::int32_t v2, std::int32_t v3,
              std::int32_t v4) override {
        if (a >= 0 && a < qvfdrv::kAxes) ++moves[a];
        return QVFdrv::Move(a, kind, target, v1, v2, v3, v4);
    }

    Outcome outcome[qvfdrv::kAxes] = {};
    int cycles[qvfdrv::kAxes] = {3, 3, 3, 3, 3, 3};
    int elapsed[qvfdrv::kAxes] = {};
    // The moves asked of each axis.
    std::atomic<int> moves[qvfdrv::kAxes] = {};
};

// Model 12's dual Z axis without its two drives and two tape sensors, which this machine has no bus for: every
// axis rests unless the test leaves a motion of one under way. Only a machine with this unit moves its washer blade.
class BareDualZaxis : public DualZaxis {
public:
    explicit BareDualZaxis(int unit) : DualZaxis("Z", unit) {
        for (MKT*& motor : Motors) ReleaseRef(nullptr, &motor);
        for (QVA501*& sensor : Encoders) ReleaseRef(nullptr, &sensor);
        for (QVFdrv*& device : Devices) device = nullptr;
        // Their nodes would wait for a bus start that never comes.
        FieldBus::DeleteNodes();
        for (auto& a : axes) a.done.Set();
        for (auto& a : axes) a.ready = 1;
    }
    // A motion of the axis that never ends.
    void Hang(int axis) {
        axes[axis].done.Reset();
        requests[axis][1] = 1;
    }
};

// The error hook's hand-on: every accepted error reaches the command layer, as in the program.
inline bool HandToCommandLayer(const ErrorRecord& e) {
    CTRL_OnUnitError(&e);
    return true;
}

// The application: registered errors, recorded and handed to the command layer.
class MachineApp : public RecordingApp {
public:
    explicit MachineApp(std::vector<std::string> switches = {})
        : RecordingApp(std::move(switches), HandToCommandLayer) {}
};

// The machine's parameters, declared before loading (parameters cannot be added after it).
class Parameters {
public:
    // declare: the parameters as delivered, declared before the test's own (which set their values).
    // files: settings written into the group files before they load (a simulated machine's wiring).
    Parameters(const std::vector<std::pair<const char*, double>>& named,
               const std::vector<std::pair<int, double>>& unnamed, const std::function<void()>& declare = {},
               const std::vector<std::pair<std::string, std::string>>& files = {}) {
        ResetParmRegistry();
        SetParmFolder(dir_.str());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        if (std::string error; !files.empty() && !SetParmsInFiles(dir_.str(), files, error)) ADD_FAILURE() << error;
        if (declare) declare();
        for (auto& [name, value] : named) {
            parms_.push_back(std::make_unique<QVFparm>(name, -1e9, value, 1e9, static_cast<double*>(nullptr), 0, "%g"));
        }
        for (auto& [id, value] : unnamed) {
            parms_.push_back(std::make_unique<QVFparm>("", -1e9, value, 1e9, static_cast<double*>(nullptr), id, "%g"));
        }
        Load();
        // What the files set stays as read.
        for (auto& [name, value] : named)
            if (std::none_of(files.begin(), files.end(), [&key = name](const auto& f) { return f.first == key; }))
                QVFparm::Find(name)->SetValue(value, false);
        for (auto& [id, value] : unnamed) ParmRegistry.Get(id)->SetValue(value, false);
    }
    ~Parameters() {
        ResetParmRegistry();
        SetParmFolder("");
        SetParmSaverTiming({});
    }
    static void Set(const char* name, double value) { QVFparm::Find(name)->SetValue(value, false); }
    static void SetId(int id, double value) { ParmRegistry.Get(id)->SetValue(value, false); }

private:
    qvtest::TempDir dir_;
    std::vector<std::unique_ptr<QVFparm>> parms_;
};

// Whether a line logged since the capture began contains the text.
inline bool Logged(const qvtest::LogRingCapture& log, const std::string& text) { return log.Holds(text); }

using qvtest::SteppedTimeline;

// 1 mm is 100 counts on every axis.
inline std::vector<std::pair<const char*, double>> MachineParameters() {
    return {
        {"Motion.Carriage.EncoderResolution", 2540},
        {"Motion.CarriageHeight.EncoderResolution", 2540},
        {"Motion.Belt.EncoderResolution", 2540},
        {"Motion.Carriage.WipingPositionZ", 1000},
        {"Motion.CarriageHeight.Offset", 500},
        {"Motion.Carriage.CappingPosition", 0},
        {"Motion.Carriage.CappingPositionZ", 200},
        {"Motion.Belt.JogSpeed", 40},
        {"Motion.Belt.SlowSpeed", 10},
        {"Motion.Belt.MaxSpeedRange", 1000},
        {"Motion.Wiper.StartPos", 300},
        {"Motion.Wiper.EndPos", 900},
        {"Motion.Wiper.DownPos", 50},
        {"Motion.Wiper.ToStartSpeed", 11},
        {"Motion.Wiper.ToEndSpeed", 22},
        {"Motion.Wiper.ToDownSpeed", 33},
        {"Motion.Carriage.AccelerationRamp", 0.5},
        {"Motion.Carriage.DecelerationRamp", 0.25},
        {"Motion.Belt.AccelerationRamp", 2},
        {"Motion.Belt.DecelerationRamp", 4},
        {"Status.Vacuum", 1},
        {"Status.Washer", 0},
        {"Settings.Belt.WasherOverrun", 0},
        {"HeadsLayout.NumberOfColors", 4},
        {"HeadsLayout.HeadsPerColor", 4},
        {"InkSupply.NumberOftanks", 0},
        {"InkSupply.Color1.TargetMeniscus", 11},
        {"InkSupply.Color2.TargetMeniscus", 22},
        {"InkSupply.Color3.TargetMeniscus", 33},
        {"InkSupply.Color4.TargetMeniscus", 44},
        {"InkSupply.Color1.DisableInkLoading", 0},
        {"InkSupply.Color2.DisableInkLoading", 0},
        {"InkSupply.Color3.DisableInkLoading", 0},
        {"InkSupply.Color4.DisableInkLoading", 0},
        {"InkSupply.Color1.TargetTemperature", 40},
        {"NVram.WiperWaterChanged", 0},
        {"Options.ExternalUnitCheck", 0},
        {"Options.ExternalUnwinderType", 0},
        {"Options.ExternalWinderType", 0},
    };
}

// A built machine: X, media and Z drives, a wiper drive and a washer, with the carriage high and the wiper down.
class TestMachine {
public:
    // switches: the program's command-line switches the machine reads ("-uv").
    explicit TestMachine(int model = 9, const std::vector<std::pair<const char*, double>>& extra = {},
                         std::vector<std::string> switches = {})
        : app(std::move(switches)),
          parameters(withExtra(extra), {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}}) {
        Build(model);
    }
    ~TestMachine() { CTRL_ReleaseCommandEvents(); }

    void Build(int model) {
        MachineModelCode = static_cast<std::int8_t>(model);
        machine.XAxisUnit = &x;
        machine.MediaAxisUnit = &media;
        machine.ZAxisUnit = &z;
        machine.WiperUnit = &wiper;
        machine.WasherSlot = &washerUnit;
        for (QVFdrv* d : {static_cast<QVFdrv*>(&x), static_cast<QVFdrv*>(&media), static_cast<QVFdrv*>(&z),
                          static_cast<QVFdrv*>(&wiper), static_cast<QVFdrv*>(&washerUnit)})
            machine.AddDevice(d);
        machine.ZImage.Position = 2000;
        machine.WiperDown = 1;
        machine.WiperHome = 1;
        CTRL_CreateCommandEvents(machine);
        RegisterMachineErrors();
        MediaFeeding = 0;
        UwOpModeCounter = 0;
    }
    // Model 12's dual Z in place of the scripted one.
    BareDualZaxis& UseDualZ() {
        dualZ = std::make_unique<BareDualZaxis>(3);
        machine.ZAxisUnit = dualZ.get();
        machine.AddDevice(dualZ.get());
        CTRL_CreateCommandEvents(machine);
        return *dualZ;
    }
    // Another model on the same units.
    void Rebuild(int model) {
        MachineModelCode = static_cast<std::int8_t>(model);
        CTRL_CreateCommandEvents(machine);
    }

    static std::vector<std::pair<const char*, double>> withExtra(
        const std::vector<std::pair<const char*, double>>& extra) {
        auto all = MachineParameters();
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Lets the units run for a while, as the loop would between two commands.
    void Cycles(int n) { stepper.run(n); }

    MachineApp app;
    Parameters parameters;
    PLOTTER machine;
    ScriptedDriver x{"X", 1}, media{"Y", 2}, z{"Z", 3}, wiper{"Wiper", 4}, washerUnit{"Washer", 5};
    qv::sim::CycleStepper stepper{&machine};
    SteppedTimeline timeline{stepper};
    std::unique_ptr<BareDualZaxis> dualZ;
};

class MachineFixture : public ::testing::Test {
protected:
    TestMachine t;
};

}  // namespace machine_test
