// The device models of a whole machine as CANopen nodes on the user-space CAN bus, coupled by their
// mechanics, as a machine started with "-usb2can" reaches them:
//   machine_node --bus can0 --machine va4_16
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/canopen/canopen_node.h"
#include "sim/machines/machine_set.h"
#include "platform/process/end_with_parent.h"

namespace {
// The handler does no more than set this flag, since little else is allowed in a signal handler;
// the main loop polls it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr, "usage: machine_node --bus NAME --machine NAME\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string bus, name;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given last, without its value, fails this test and ends in the usage text; a
        // repeated flag keeps its last value.
        if (a == "--bus" && i + 1 < argc) bus = argv[++i];
        else if (a == "--machine" && i + 1 < argc) name = argv[++i];
        else return usage();
    }
    if (bus.empty() || name.empty()) return usage();
    std::unique_ptr<qv::sim::MachineSet> machine = qv::sim::makeMachineSet(name);
    if (!machine) {
        std::fprintf(stderr, "machine_node: unknown machine '%s'\n", name.c_str());
        return 2;
    }
    std::vector<std::unique_ptr<qv::sim::CanopenNode>> nodes;
    for (const auto& m : machine->models) {
        // The model's line is not used here: all nodes share the one bus.
        nodes.push_back(std::make_unique<qv::sim::CanopenNode>(bus, m.model));
        if (!nodes.back()->start()) {
            std::fprintf(stderr, "machine_node: cannot open the bus %s\n", bus.c_str());
            return 1;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // On failure the loop below is skipped, yet the nodes are still stopped in order.
    if (!qv::process::endWithParent()) g_stop = 1;
    std::printf("machine %s on %s\n", name.c_str(), bus.c_str());
    // Piped output is buffered, so without the flush a reader would not see the line while the
    // loop runs.
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        // Time is measured from the start, not counted in sleeps, so a late wake-up loses nothing:
        // calls at 2000 and 7000 us give Re3Machine a 0.005 s step.
        machine->step(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& n : nodes) n->stop();
    return 0;
}
