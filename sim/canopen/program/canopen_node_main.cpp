// A simulated CANopen node as its own program:
//   canopen_node --bus can0 --node 5 [--od extra.txt] [--pcap frames.pcap]
// The node has the standard communication objects plus the entries of the --od file. With --pcap it
// records every frame of the other participants on the bus. It runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/canbus/can_bus.h"
#include "sim/canopen/canopen_node.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr, "usage: canopen_node --bus NAME --node 1..127 [--od FILE] [--pcap FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bus, odFile, pcapFile;
    int node = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--bus") bus = value;
        else if (arg == "--node") node = std::atoi(value.c_str());
        else if (arg == "--od") odFile = value;
        else if (arg == "--pcap") pcapFile = value;
        else return usage();
    }
    if (bus.empty() || node < 1 || node > 127) return usage();

    std::string description = qv::sim::ObjectDictionary::standardDescription();
    if (!odFile.empty()) {
        std::ifstream in(odFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "canopen_node: cannot read %s\n", odFile.c_str());
            return 1;
        }
        description += std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string error;
    auto od = qv::sim::ObjectDictionary::parse(description, static_cast<std::uint8_t>(node), &error);
    if (!od) {
        std::fprintf(stderr, "canopen_node: object dictionary: %s\n", error.c_str());
        return 1;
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
            std::fprintf(stderr, "canopen_node: cannot record to %s\n", pcapFile.c_str());
            return 1;
        }
        recording = std::thread([&] {
            while (!g_stop)
                if (auto f = recorder->receive(std::chrono::milliseconds(50))) pcap->write(*f);
        });
    }

    qv::sim::CanopenNode sim(bus, static_cast<std::uint8_t>(node), std::move(*od));
    if (!sim.start()) {
        std::fprintf(stderr, "canopen_node: cannot open bus %s\n", bus.c_str());
        g_stop = 1;
        if (recording.joinable()) recording.join();
        return 1;
    }
    std::printf("canopen_node: node %d on %s\n", node, bus.c_str());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.stop();
    if (recording.joinable()) recording.join();
    return 0;
}
