/*
 * Builds and runs a whole roll machine in simulated time. RollMachine's constructor merges the
 * parameters, resets the global machine state, puts a device model on the bus for each Placed
 * entry and couples the I/O station with the drives at nodes 12, 14 and 15. BuildAndStart() must
 * come next, since it creates the units and starts the bus; RunMs() and RunUntil() then advance
 * the time in fixed periods. The field bus, tasks and machine flags are global, so a second
 * RollMachine alive at the same time would delete the first one's nodes.
 */
#pragma once
// A machine of model code 10 built by its own builder against device models on the stepped bus: the I/O
// station, the Lexium drives (their dictionaries already stored, as delivered) and the media path between belt,
// rolls and dancers; the application records every error and the panel queue every posted command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/app/panel_queue.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/models/models_10_11_14.h"
#include "machine/units/roll_units.h"
#include "printengine/engine_state.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/roll_mechanics.h"
#include "sim/devices/vzb112.h"
#include "units/unit_fixture.h"

namespace roll_test {

using Parm = std::pair<const char*, double>;

// The unit parameters with the rolls' own; later entries replace earlier ones of the same key.
inline std::vector<Parm> RollParameters(const std::vector<Parm>& extra = {}) {
    std::vector<Parm> all = unit_test::UnitParameters();
    // The devices enabled here pair with StandardMachine(): X and Y axis, I/O module, unwinder and
    // winder. A rig with other devices changes both sides, through extra and through placed.
    const std::vector<Parm> rolls = {
        {"Devices.Enable.Xaxis", 1}, {"Devices.Enable.Yaxis", 1}, {"Devices.Enable.PMU_ISS_VZB184", 0},
        {"Devices.Enable.Carriage_VZB183", 0}, {"Devices.Enable.Wiper", 0}, {"Devices.Enable.IOmodule", 1},
        {"Devices.Enable.Unwinder", 1}, {"Devices.Enable.Winder", 1}, {"Devices.Enable.FrontWinder", 0},
        {"Devices.Enable.Feeder", 0}, {"Motion.Carriage.PrintingWidth", 1800}, {"Motion.Unwinder.Type", 0},
        {"Motion.Winder.Type", 0}, {"Motion.Unwinder.RangeMin", 20}, {"Motion.Unwinder.RangeMax", 220},
        {"Motion.Winder.RangeMin", 20}, {"Motion.Winder.RangeMax", 220}, {"Motion.Belt.MaxJogSpeedPercent", 100},
        {"Motion.Winder.MaxAllowedDiameter", 300}, {"Motion.UnwinderBigRoll.DiamSensDistance", 463},
        {"Motion.WinderBigRoll.DiamSensDistance", 215}, {"Motion.Unwinder1000.DiamSensDistance", 463},
        {"Motion.Unwinder500.DiamSensDistance", 213}, {"Options.ExternalFeeder", 0},
        {"Options.EnableTUVAltRestore", 0}, {"Options.EnableIRlamps", 0}, {"NVram.WinderActiveMotor", 1},
        {"NVram.UnwinderRollDirection", 0}, {"NVram.WinderRollDirection", 0}, {"Settings.VacuumPlate.Power", 2},
        {"Settings.Belt.DryerPower", 50}, {"Settings.Belt.HeatersTimeout", 0}, {"Settings.Belt.IRpower", 50},
        {"Settings.Belt.DryerTemperature", 0}, {"Status.FeederVacuum", 0}, {"Settings.Unwinder.NearEndDiameter", 0},
        {"Motion.Unwinder.Standstill", 0}, {"Motion.Winder.Standstill", 0}, {"Motion.Unwinder.Kp3", 2},
        {"Motion.Unwinder.Ki3", 0.02}, {"Motion.Unwinder.Kff3", 0}, {"Motion.UnwinderWide.Kp", 2},
        {"Motion.UnwinderWide.Ki", 0.02}, {"Motion.UnwinderWide.Kff", 0}, {"Motion.UnwinderBigRoll.Kp", 2},
        {"Motion.UnwinderBigRoll.Ki", 0.02}, {"Motion.UnwinderBigRoll.Kff", 1}, {"Motion.Winder.Kp", 2},
        {"Motion.Winder.Ki", 0.02}, {"Motion.Winder.Kff", 0}, {"Motion.WinderWide.Kp", 2},
        {"Motion.WinderWide.Ki", 0.02}, {"Motion.WinderWide.Kff", 0}, {"Motion.WinderBigRoll.Kp", 1},
        {"Motion.WinderBigRoll.Ki", 0.02}, {"Motion.WinderBigRoll.Kff", 1}, {"Motion.Feeder.Kp", 1},
        {"Motion.Feeder.Ki", 0.02},
    };
    // The order gives the precedence: extra comes last, so {"Motion.Winder.Type", 2} from a test
    // overwrites the 0 that rolls has just put in.
    for (const auto& list : {rolls, extra})
        for (const Parm& p : list) {
            // The keys are char pointers; the std::string makes this a comparison of text, where
            // == on two pointers would compare addresses and could leave a duplicate key.
            auto it = std::find_if(all.begin(), all.end(), [&](const Parm& q) { return std::string(q.first) == p.first; });
            if (it != all.end()) it->second = p.second;
            else all.push_back(p);
        }
    return all;
}

// A device model at an address; a drive with the dictionary it has stored.
struct Placed {
    std::string address;
    std::string kind;
    // Read for "lxm32" entries only; null leaves the stored name the drive model was made with.
    const char* dictionary = nullptr;
};

// The narrow machine with standard rolls, behind the gateway.
inline std::vector<Placed> StandardMachine() {
    return {{"pelor_vzb:1->can0:1", "vzb112"},
            {"pelor_vzb:1->can0:11", "lxm32", "VA4'16-X-02"},
            {"pelor_vzb:1->can0:12", "lxm32", "VA4'16-Y-02"},
            {"pelor_vzb:1->can0:14", "lxm32", "VA4'16-U-01"},
            {"pelor_vzb:1->can0:15", "lxm32", "VA4'16-W2-03"}};
}

class RollMachine {
public:
    static constexpr std::int64_t kPeriodUs = 2'000;

    RollMachine(const std::vector<Parm>& extra = {}, const std::vector<Placed>& placed = StandardMachine(),
                std::vector<std::string> switches = {})
        : app(std::move(switches)), parameters(RollParameters(extra), unit_test::DryerParameterIds()) {
        // Global state left by an earlier test in the same process goes first, before any device
        // or unit of this one exists.
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        ResetUnitTasks();
        ResetModels10_11_14Tasks();
        ResetRollUnits();
        printengine::ResetState();
        CTRL_ResetRemoteMode();
        MachineModelCode = 10;
        MachineStatusFlags = 0;
        MediaFeeding = 0;
        PrintingON = false;
        CurrentMediaRecord.tension = 50;
        RegisterMachineErrors();
        QVFdrv::RegisterAxisErrors();
        app.SetPrinterState(3);
        app.SetMainPanel(&panel);
        for (const Placed& p : placed) {
            std::shared_ptr<qv::sim::DeviceModel> model;
            // The node is the number after the last colon, as the address holds earlier ones:
            // "pelor_vzb:1->can0:14" gives 14. Text without a number there makes stoi throw.
            const int node = std::stoi(p.address.substr(p.address.rfind(':') + 1));
            if (p.kind == "vzb112") {
                // io and the bus share this one model. With several stations placed, io ends up as
                // the last of them.
                model = io = std::make_shared<qv::sim::Vzb112Model>(node, qv::sim::Vzb112Model::Kinds{1, 4, 2, 2, 0, 0, 0, 0});
            } else if (p.kind == "lxm32") {
                std::shared_ptr<qv::sim::Cia402Drive> d = qv::sim::Cia402Drive::makeLxm32(static_cast<std::uint8_t>(node));
                if (p.dictionary) d->setStoredDictionaryName(p.dictionary);
                drives.emplace_back(p.address, d);
                model = d;
            } else {
                // Models of other kinds are stepped with the bus, but neither Drive() nor the
                // mechanics know them.
                model = qv::sim::makeModel(p.kind, static_cast<std::uint8_t>(node));
            }
            bus.add(p.address, model);
        }
        // Only after the loop are io and the drives complete, whatever the order of placed.
        // Without an I/O station there are no mechanics, and a node without a drive is passed as
        // null.
        if (io) {
            mechanics = std::make_unique<qv::sim::RollMechanics>(io, Drive(12), Drive(14), Drive(15));
            mechanics->setLoops(0.5, 0.5);
        }
        stepper.setPeriodUs(kPeriodUs);
        // Runs once per period: the devices step first, so the mechanics work on the state they
        // reached in this same period.
        stepper.add([this](std::int64_t now) {
            bus.step(now);
            if (mechanics) mechanics->step(now);
        });
    }
    ~RollMachine() {
        // The panel is destroyed before app, being declared after it, so app must let go of the
        // pointer here.
        app.SetMainPanel(nullptr);
        // The bus stops before the units and nodes its cycle works with are deleted.
        FieldBus::Stop();
        CTRL_ReleaseCommandEvents();
        machine.DeleteUnits();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        // The call does the reset as well as the check; a failure is reported without ending the
        // rest of the clean-up.
        EXPECT_TRUE(ResetMachineState()) << "a machine thread outlived the test";
        printengine::ResetState();
        MediaFeeding = 0;
        PrintingON = false;
    }

    // The drive at a node, on whichever line or bus it sits (the first one placed).
    std::shared_ptr<qv::sim::Cia402Drive> Drive(int node) {
        for (auto& [a, d] : drives)
            if (d->nodeId() == node) return d;
        return nullptr;
    }
    // Builds the machine and starts its bus.
    bool BuildAndStart() {
        // The wait is limited to 500 cycles, which at 2 ms each is one second of simulated time. A
        // false result means unresolved addresses, a bus that did not start, or a media axis that
        // is missing or not ready by then.
        machine.BuildModels10_11_14();
        CTRL_CreateCommandEvents(machine);
        if (!bus.unresolved().empty()) return false;
        if (!FieldBus::Start(nullptr)) return false;
        // The loop skips the tasks in its first cycles; the drives report ready after their first status.
        return stepper.runUntil([&] { return machine.MediaAxisUnit && machine.MediaAxisUnit->axes[0].ready; }, 500);
    }
    void RunMs(std::int64_t ms) { stepper.runFor(ms * 1000); }
    bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs) {
        // The limit becomes whole cycles, rounded down: 1000 ms gives 500, 3 ms gives 1, and 1 ms
        // gives 0.
        return stepper.runUntil(done, static_cast<int>(limitMs * 1000 / kPeriodUs));
    }
    // Panel commands posted since the last call, as (id, value).
    std::vector<std::pair<std::int64_t, std::int64_t>> Posted() {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        PanelMessage m;
        // The zero timeout ends the loop once the queue is empty. Messages of other kinds are
        // taken out too and dropped, so a later call won't find them.
        while (panel.Get(m, std::chrono::milliseconds(0)))
            if (m.message == kPanelCommandMessage) out.emplace_back(m.wParam, m.lParam);
        return out;
    }
    static int Parm(const char* key) { return ParmInt(key); }
    static void SetParm(const char* key, double value) { machine_test::Parameters::Set(key, value); }

    unit_test::UnitApp app;
    machine_test::Parameters parameters;
    PLOTTER machine;
    qv::sim::SteppedBus bus;
    // Declared after machine, whose address it takes, and so destroyed before it.
    qv::sim::CycleStepper stepper{&machine};
    PanelQueue panel;
    std::shared_ptr<qv::sim::Vzb112Model> io;
    std::vector<std::pair<std::string, std::shared_ptr<qv::sim::Cia402Drive>>> drives;
    std::unique_ptr<qv::sim::RollMechanics> mechanics;
};

}  // namespace roll_test
