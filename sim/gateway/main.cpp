// The gateway simulator as a program of its own, for trying the controller by hand inside a network namespace:
//   gateway_simulator [--address 2.1.1.1] [--cpu N] [--can N] [--bootloader] [--node LINE:ID]...
//                     [--model LINE:ID:KIND]... [--machine NAME] [--store FILE]
// --node puts a plain object store behind a line, --model a device model of the model factory, --machine the
// device models of a whole machine with the mechanics between them (sim/machines). --store keeps what the models
// save (their non-volatile memory) in FILE from one run to the next.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/devices/model_factory.h"
#include "sim/devices/model_store.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/machines/machine_set.h"
#include "platform/process/end_with_parent.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    gwsim::Options options;
    std::vector<std::pair<int, int>> nodes;
    struct ModelNode {
        int line, id;
        std::string kind;
    };
    std::vector<ModelNode> models;
    std::unique_ptr<qv::sim::MachineSet> machine;
    std::string store;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--address" && hasValue) options.address = argv[++i];
        else if (a == "--cpu" && hasValue) options.cpuVersion = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        else if (a == "--can" && hasValue) options.canVersion = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        else if (a == "--bootloader") options.bootloader = true;
        else if (a == "--node" && hasValue) {
            int line = 0, id = 0;
            if (std::sscanf(argv[++i], "%d:%d", &line, &id) == 2) nodes.emplace_back(line, id);
        } else if (a == "--model" && hasValue) {
            int line = 0, id = 0, used = 0;
            const char* text = argv[++i];
            if (std::sscanf(text, "%d:%d:%n", &line, &id, &used) < 2 || used == 0) {
                std::fprintf(stderr, "--model wants LINE:ID:KIND, not %s\n", text);
                return 2;
            }
            models.push_back({line, id, text + used});
        } else if (a == "--store" && hasValue) {
            store = argv[++i];
        } else if (a == "--machine" && hasValue) {
            machine = qv::sim::makeMachineSet(argv[++i]);
            if (!machine) {
                std::fprintf(stderr, "unknown machine '%s'\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--address A] [--cpu N] [--can N] [--bootloader] [--node LINE:ID]... [--model LINE:ID:KIND]... [--machine NAME] [--store FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    gwsim::GatewaySim sim(options);
    qv::sim::ModelsByKey saved;
    for (auto [line, id] : nodes) sim.AddNode(line, id);
    for (const ModelNode& m : models) {
        std::shared_ptr<qv::sim::DeviceModel> model = qv::sim::makeModel(m.kind, static_cast<std::uint8_t>(m.id));
        if (!model) {
            std::fprintf(stderr, "unknown model kind '%s'\n", m.kind.c_str());
            return 2;
        }
        saved[std::to_string(m.line) + ":" + std::to_string(m.id)] = model;
        sim.AddModel(m.line, m.id, std::move(model));
    }
    if (machine)
        for (const auto& m : machine->models) {
            saved[std::to_string(m.line) + ":" + std::to_string(m.node)] = m.model;
            sim.AddModel(m.line, m.node, m.model);
        }
    if (!store.empty()) qv::sim::loadSavedValues(store, saved);
    if (!sim.Start()) {
        std::fprintf(stderr, "cannot listen on %s ports 50000/50001\n", options.address.c_str());
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!qv::process::endWithParent()) g_stop = 1;
    std::printf("gateway simulator on %s\n", options.address.c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
        // The machine's mechanics move with the models, which the gateway steps every 2 ms.
        if (machine)
            machine->step(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(machine ? 2 : 100));
    }
    sim.Stop();
    if (!store.empty() && !qv::sim::writeSavedValues(store, saved))
        std::fprintf(stderr, "cannot write the saved values to %s\n", store.c_str());
    return 0;
}
