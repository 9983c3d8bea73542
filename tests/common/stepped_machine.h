#pragma once
// The device models of a model's machine on the stepped field bus, for page benches and boot runs that start the
// program's own machine instead of "-no_ctrl": the models at the addresses the model's builder names, the
// parameters that enable those devices (written into the group files before they load), the automation cycle
// stepped on simulated time, and the command layer's waits stepping the same cycles.
//
//   qvtest::SteppedMachine rig(12);
//   rig.WriteDeviceConfigs(folder);                 // and rig.Wiring() into the group files
//   rig.Attach();                                   // the program's own MachineStart now starts on the rig
//   ... the boot runs; rig.RunMs(500) as the loop thread would; rig.Started(error)
//
// Sets: models 0 to 7 and 9 (the motion and ink-supply PLCs), 8 (X and belt drives, unwinder and winder
// inverters, the carriage board with the Z axis), 10, 11 and 14 (the narrow machine with standard rolls and its
// media path), 12 and 13 (every device of the belt machine, no external rolls, no moving roll). Every drive already
// holds the settings its builder names: a settings download waits on the drive's own time, which only the cycles
// move.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/device_model.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/stepped/cycle_stepper.h"
#include "stepped_timeline.h"

namespace qv::sim {
class MachineSet;
}
namespace beltrig {
class BeltRig;
}

namespace qvtest {

class SteppedMachine {
public:
    // One device model where the builder looks for it, with the driver's device name.
    struct Placed {
        std::string name;
        std::string address;
        std::shared_ptr<qv::sim::DeviceModel> model;
    };

    // Throws for a model without a set. parameters: the bench's own group-file values; on models 10, 11 and 14
    // "Options.BuiltinWinderUnwinder" 1 puts the big-roll drives on the roll module's line, and
    // "Devices.Enable.FrontWinder" the front winder's (both share node 16 there, so not both at once).
    explicit SteppedMachine(int model, const std::vector<std::pair<std::string, std::string>>& parameters = {});
    ~SteppedMachine();
    SteppedMachine(const SteppedMachine&) = delete;
    SteppedMachine& operator=(const SteppedMachine&) = delete;

    // Group-file values (key, value) that wire the devices (on the PLC machines also the carriage's maintenance
    // position); the bench writes them before the files load.
    const std::vector<std::pair<std::string, std::string>>& Wiring() const { return wiring_; }
    // The configuration files the builders name, under folder/DeviceConfigs.
    void WriteDeviceConfigs(const std::filesystem::path& folder) const;

    // From now on the program's machine start (CTRL_Init(1), from MachineStart or Start) brings the bus up here
    // instead of starting the loop thread; the stepper runs the cycles (RunMs and the command layer's waits).
    void Attach();
    // After the program's start: false with the reason when the field bus latched an error or an address the
    // builder named has no device model.
    bool Started(std::string& error) const;
    // Attaches, builds and starts the program's machine (the command layer's start) and runs until the drives
    // have reported; false with the reason when it did not start.
    bool Start(std::string& error);
    // After the program's machine was stopped and destroyed: the bus stops and its nodes go, the loop's own start
    // comes back.
    void Stop();

    // Runs the cycles of that much simulated time (never alongside a waiting command's cycles).
    void RunMs(std::int64_t ms);
    qv::sim::CycleStepper& Stepper() { return stepper_; }
    // The command layer's waits on these cycles: a test's own timeline hands on to it the waits it does not hold.
    CtrlTimeline& Timeline() { return timeline_; }
    qv::sim::SteppedBus& Bus() { return bus_; }
    // The device model of that driver name ("Xaxis", "Motion"); null when the set has none.
    std::shared_ptr<qv::sim::DeviceModel> Device(const std::string& name) const;
    const std::vector<Placed>& Devices() const { return placed_; }

private:
    void place(const std::string& name, const std::string& address, std::shared_ptr<qv::sim::DeviceModel> model);

    int model_;
    std::mutex cycles_;
    std::vector<Placed> placed_;
    std::vector<std::pair<std::string, std::string>> wiring_;
    std::vector<std::pair<std::string, std::string>> configFiles_;  // name, contents
    std::unique_ptr<beltrig::BeltRig> belt_;
    std::unique_ptr<qv::sim::MachineSet> set_;
    qv::sim::SteppedBus bus_;
    qv::sim::CycleStepper stepper_;
    qvtest::SteppedTimeline timeline_{stepper_, &cycles_};
    bool attached_ = false;
};

}  // namespace qvtest
