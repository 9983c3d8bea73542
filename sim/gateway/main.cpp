// The gateway simulator as a program of its own, for trying the controller by hand inside a network namespace:
//   gateway_simulator [--address 2.1.1.1] [--cpu N] [--can N] [--bootloader] [--node LINE:ID]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/gateway/gateway_sim.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    gwsim::Options options;
    std::vector<std::pair<int, int>> nodes;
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
        } else {
            std::fprintf(stderr, "usage: %s [--address A] [--cpu N] [--can N] [--bootloader] [--node LINE:ID]...\n",
                         argv[0]);
            return 2;
        }
    }
    gwsim::GatewaySim sim(options);
    for (auto [line, id] : nodes) sim.AddNode(line, id);
    if (!sim.Start()) {
        std::fprintf(stderr, "cannot listen on %s ports 50000/50001\n", options.address.c_str());
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("gateway simulator on %s\n", options.address.c_str());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.Stop();
    return 0;
}
