/*
 * Builds a complete older machine in memory for the tests: two PLC device models are attached to a
 * stepped bus, the machine's units are built on top of them, and the cycle stepper moves both
 * forward on simulated time. A test constructs the fixture, adjusts the models or parameters,
 * calls Start, and then advances with RunUntil or RunMs; each stepper tick also steps the bus.
 * Errors raised on the way end up in RecordingApp, which keeps them for later queries. The field
 * bus and the model code are global state, so the constructor clears the bus before building and
 * the destructor clears it again for the next test.
 */
#pragma once
// An older machine (model codes 0 to 7 and 9) built by its builder on the stepped bus, its two PLCs the device
// models of the factory ("legacy_motion_plc" at node 103, "legacy_ink_supply_plc" at node 104), cycles on
// simulated time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "machine/models/build_legacy.h"
#include "machine/legacy/legacy_ink_supply_plc.h"
#include "machine/legacy/legacy_motion_plc.h"
#include "machine_fixture.h"
#include "sim/devices/legacy_ink_supply_plc.h"
#include "sim/devices/legacy_motion_plc.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/stepped/stepped_bus.h"

namespace legacy_test {

using namespace machine_test;

// The numeric part of an error record. The defaulted comparison lets a test compare whole lists of
// these, order and duplicates included.
struct Raised {
    int code, axis, value1, value2;
    bool operator==(const Raised&) const = default;
};

// The application: every accepted error with its expanded text, then the command layer's hook.
class RecordingApp : public MachineApp {
public:
    explicit RecordingApp(std::vector<std::string> switches = {}) : MachineApp(std::move(switches)) {}
    // Both vectors grow under one lock, so index i names the same error in each. The inner block
    // ends before the base class is called, so the mutex is not held while the base handles the
    // error.
    bool SetError(const ErrorRecord& e) override {
        {
            std::lock_guard lock(mutex);
            raised.push_back({e.code, e.axis, e.value1, e.value2});
            auto expanded = ExpandError(e, false);
            messages.push_back(expanded ? expanded->message : e.message);
        }
        return MachineApp::SetError(e);
    }
    // Returns a copy made under the lock, so callers can loop over it while further errors arrive.
    std::vector<Raised> Raised_() {
        std::lock_guard lock(mutex);
        return raised;
    }
    bool Has(int code) {
        for (auto& r : Raised_())
            if (r.code == code) return true;
        return false;
    }
    // Gives the text of the first error with this code, found through the shared index, or an
    // empty string if the code was not raised.
    std::string Message(int code) {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < raised.size(); ++i)
            if (raised[i].code == code) return messages[i];
        return {};
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::vector<Raised> raised;
    std::vector<std::string> messages;
};

inline std::vector<std::pair<const char*, double>> LegacyParameters() {
    auto p = MachineParameters();
    p.insert(p.end(), {{"Motion.PressureRoll.MaxRange", 70000},
                       {"Motion.PressureRoll.Kspeed", 1.25},
                       {"Motion.PressureRoll.PendulumSpeed", 7},
                       {"Settings.Washer.WaterFlow", 80},
                       {"Settings.Belt.HeatersTimeout", 600},
                       {"InkSupply.TempSensorRangeMax", 100}});
    return p;
}

// The cast shares ownership with the factory's pointer and gives null if the kind is of another
// model class.
template <class Model>
std::shared_ptr<Model> FactoryModel(const char* kind, std::uint8_t node) {
    std::shared_ptr<qv::sim::DeviceModel> model = qv::sim::makeModel(kind, node);
    return std::dynamic_pointer_cast<Model>(model);
}

class LegacyMachine {
public:
    explicit LegacyMachine(int model = 4, std::vector<std::string> switches = {}) : app(std::move(switches)) {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        MachineModelCode = static_cast<std::int8_t>(model);
        bus.add("ixxat_can:103", plc);
        bus.add("ixxat_can:104", ink);
        machine.BuildLegacy();
        // These casts are unchecked: they rely on BuildLegacy having put the legacy unit types
        // into both slots.
        unit = static_cast<Legacy_Motion_PLC*>(machine.MotionUnit);
        inkUnit = static_cast<Legacy_InkSupply_PLC*>(machine.InkSupplyUnit);
        QVFdrv::RegisterAxisErrors();
        RegisterMachineErrors();
        CTRL_CreateCommandEvents(machine);
        stepper.add([this](std::int64_t t) { bus.step(t); });
    }
    // The bus stops before anything is released, and the unit references go before the nodes are
    // deleted. All of this runs while the members, including the models and the machine, still
    // exist.
    ~LegacyMachine() {
        FieldBus::Stop();
        CTRL_ReleaseCommandEvents();
        for (QVFdrv** slot : {&machine.XAxisUnit, &machine.MediaAxisUnit, &machine.ZAxisUnit, &machine.MotionUnit,
                              &machine.InkSupplyUnit, &machine.WasherSlot})
            ReleaseRef(&machine, slot);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    // The bus start: each PLC unit's initialisation, then the nodes run.
    bool Start() { return FieldBus::Start(nullptr); }
    // Runs until the condition holds or the simulated time has passed.
    bool RunUntil(const std::function<bool()>& done, int ms) {
        // Converts milliseconds to cycles and adds one, so that a division with a remainder does
        // not cut the time short: at a period of 5000 us, 2000 ms would give 401 cycles. The
        // 64-bit product keeps long limits from overflowing.
        return stepper.runUntil(done, static_cast<int>(std::int64_t(ms) * 1000 / stepper.periodUs()) + 1);
    }
    void RunMs(int ms) { stepper.runFor(std::int64_t(ms) * 1000); }

    // Declaration order matters: the stepper takes the address of the machine and the timeline
    // takes the stepper, so each must follow what it uses.
    RecordingApp app;
    Parameters parameters{LegacyParameters(), {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}}};
    qv::sim::SteppedBus bus;
    std::shared_ptr<qv::sim::LegacyMotionPlc> plc =
        FactoryModel<qv::sim::LegacyMotionPlc>("legacy_motion_plc", qv::sim::LegacyMotionPlc::kNode);
    std::shared_ptr<qv::sim::LegacyInkSupplyPlc> ink =
        FactoryModel<qv::sim::LegacyInkSupplyPlc>("legacy_ink_supply_plc", qv::sim::LegacyInkSupplyPlc::kNode);
    PLOTTER machine;
    // Typed views of the machine's two unit slots. They hold no reference of their own; the
    // destructor releases the slots.
    Legacy_Motion_PLC* unit = nullptr;
    Legacy_InkSupply_PLC* inkUnit = nullptr;
    qv::sim::CycleStepper stepper{&machine};
    SteppedTimeline timeline{stepper};
};

}  // namespace legacy_test
