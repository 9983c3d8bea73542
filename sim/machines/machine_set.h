#pragma once
// The device models of a whole machine, made together so that the mechanics between them (a media path, a
// washer) can couple them. A host (the gateway simulator, a CAN bus program, a test) puts each model behind
// its line and node and steps the mechanics with time; the models themselves are stepped by their host.
//
//   auto machine = qv::sim::makeMachineSet("va4_16");
//   for (auto& m : machine->models) gateway.AddModel(m.line, m.node, m.model);
//   ... machine->step(nowUs) every few milliseconds.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::sim {

class DeviceModel;

struct HostedModel {
    int line;  // CAN line of gateway 1 (a host on one CAN bus puts every model on it)
    int node;
    std::string kind;
    std::shared_ptr<DeviceModel> model;
};

class MachineSet {
public:
    virtual ~MachineSet() = default;
    // The mechanics between the models, at simulated or real time in microseconds.
    virtual void step(std::int64_t nowUs) = 0;

    std::vector<HostedModel> models;
    // The controller's parameters that enable the set's devices and fit its simulated mechanics (key, value): a
    // start writes them into the group files, since a machine as declared builds no device.
    std::vector<std::pair<std::string, std::string>> wiring;
};

// Null for an unknown name. Names: "va4_16" (model codes 10, 11 and 14 with standard rolls, narrow), "re3" (model
// code 8, every node on one CAN bus).
std::unique_ptr<MachineSet> makeMachineSet(const std::string& name);
std::vector<std::string> machineSetNames();

}  // namespace qv::sim
