#pragma once
// The simulated devices of a belt machine (models 12 and 13) at the machine network's addresses: gateway 1 with
// every device of the model on its two CAN lines, gateways 4 and 5 with the external unwinder's and winder's
// drives (type 2) or their QV-Link PLCs (type 3), the wiring parameters that enable them and the configuration
// files the builder names. The wired tests, the benchmark and the fault campaign start the same machine from it.
// The addresses must be on the loopback device: run inside a private network namespace.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::sim {
class Cia402Drive;
class DeviceModel;
class WasherMechanics;
}  // namespace qv::sim
namespace gwsim {
class GatewaySim;
}
namespace plcsim {
class PlcSimulator;
}

namespace beltrig {

// Waits of the gateways (their restart delay included), the service threads, the command layer's restart and
// the start-up sequence short enough for tests and the fault campaign (the simulators answer at once); the
// program's own come back with the object.
struct ShortWaits {
    ShortWaits();
    ~ShortWaits();
    ShortWaits(const ShortWaits&) = delete;
    ShortWaits& operator=(const ShortWaits&) = delete;
};

// After a build of the machine: waits until its tasks run and the doors read closed, which they do only once
// the safety controller's inputs have stood for the doors' delay (until then the carriage and belt drives are
// held). False when they do not within the limit.
bool WaitDoorsClosed(int limitMs);

// CIDR texts of the addresses the simulators listen on.
const std::vector<std::string>& Addresses();

struct Options {
    int model = 12;
    int width = 1800;  // "Motion.Carriage.PrintingWidth"
    int unwinderType = 2, winderType = 2;  // external rolls: 1 none, 2 drive behind a gateway, 3 QV-Link PLC
    bool movingRoll = true;
    // The drives already hold the dictionaries the builder names, so the bus start downloads none.
    bool dictionariesHeld = false;
};

// One simulated device: its driver's node name, where it hangs and its model kind.
struct Device {
    std::string name;
    int gateway = 1, line = 0, node = 0;
    std::string kind;
    std::shared_ptr<qv::sim::DeviceModel> model;
};

using Parameter = std::pair<const char*, double>;

class BeltRig {
public:
    explicit BeltRig(Options options = {});
    ~BeltRig();
    BeltRig(const BeltRig&) = delete;
    BeltRig& operator=(const BeltRig&) = delete;

    // Starts every simulator; false when one could not listen.
    bool Start();
    void Stop();

    const Options& options() const { return options_; }
    const std::vector<Device>& Devices() const { return devices_; }
    // The device of that node name; null when the machine has none.
    const Device* Find(const std::string& name) const;
    gwsim::GatewaySim* Gateway(int number);
    // The QV-Link PLC of the external unwinder (0) or winder (1); null unless its type is 3.
    plcsim::PlcSimulator* Link(int roll);
    // The external unwinder's (0) or winder's (1) drive; null unless its type is 2.
    std::shared_ptr<qv::sim::Cia402Drive> RollDrive(int roll);

    // The wiring: every device of the model enabled, safety controller version 2, the external roll types, and
    // the carriage's speed range.
    std::vector<Parameter> Wiring() const;
    // The configuration files the builder names, in folder/DeviceConfigs. With dictionaries the Lexium drives'
    // files hold the drive's parameters (what a service dump of the drive writes), so a drive holding another
    // dictionary gets a whole download; without, the files are empty and the devices take no settings.
    void WriteDeviceConfigs(const std::filesystem::path& folder, bool dictionaries) const;

private:
    Options options_;
    std::vector<Device> devices_;
    std::unique_ptr<gwsim::GatewaySim> gateways_[3];  // gateway 1, 4, 5
    std::unique_ptr<plcsim::PlcSimulator> links_[2];
    // The washer's tank, blade, drawer and water between its I/O module and brush inverter, on real time.
    std::unique_ptr<qv::sim::WasherMechanics> washer_;
    std::atomic<bool> stepping_{false};
    std::thread mechanics_;
};

}  // namespace beltrig
