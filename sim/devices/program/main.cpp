// A device model as a CANopen node on the user-space CAN bus:
//   device_node --bus can0 --node N --model KIND [--pcap frames.pcap]
// KIND is one of the model factory's kinds (--model list prints them). Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/canbus/can_bus.h"
#include "sim/canopen/canopen_node.h"
#include "sim/canopen/model_boot_loader.h"
#include "sim/devices/model_factory.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr, "usage: device_node --bus NAME --node 1..127 --model KIND [--pcap FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bus, kind, pcapFile;
    int node = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--bus") bus = value;
        else if (arg == "--node") node = std::atoi(value.c_str());
        else if (arg == "--model") kind = value;
        else if (arg == "--pcap") pcapFile = value;
        else return usage();
    }
    if (kind == "list") {
        for (const auto& k : qv::sim::modelKinds()) std::printf("%s\n", k.c_str());
        return 0;
    }
    if (bus.empty() || node < 1 || node > 127 || kind.empty()) return usage();
    std::shared_ptr<qv::sim::DeviceModel> model = qv::sim::makeModel(kind, static_cast<std::uint8_t>(node));
    if (!model) {
        std::fprintf(stderr, "device_node: unknown model '%s' (--model list shows the kinds)\n", kind.c_str());
        return 2;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::unique_ptr<qv::canbus::CanPort> recorder;
    std::unique_ptr<qv::canbus::PcapWriter> pcap;
    std::thread recording;
    if (!pcapFile.empty()) {
        pcap = std::make_unique<qv::canbus::PcapWriter>(pcapFile);
        recorder = qv::canbus::openPort(bus);
        if (!pcap->isOpen() || !recorder) {
            std::fprintf(stderr, "device_node: cannot record to %s\n", pcapFile.c_str());
            return 1;
        }
        recording = std::thread([&] {
            while (!g_stop)
                if (auto f = recorder->receive(std::chrono::milliseconds(50))) pcap->write(*f);
        });
    }

    qv::sim::CanopenNode sim(bus, model);
    if (!sim.start()) {
        std::fprintf(stderr, "device_node: cannot open bus %s\n", bus.c_str());
        g_stop = 1;
        if (recording.joinable()) recording.join();
        return 1;
    }
    // A model with the boot object takes firmware through its boot loader, as the flash tool writes it.
    std::unique_ptr<qv::sim::ModelBootLoader> boot;
    if (qv::sim::ModelBootLoader::appliesTo(sim)) boot = std::make_unique<qv::sim::ModelBootLoader>(sim);
    std::printf("device_node: %s node %d on %s\n", kind.c_str(), node, bus.c_str());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boot.reset();
    sim.stop();
    if (recording.joinable()) recording.join();
    return 0;
}
