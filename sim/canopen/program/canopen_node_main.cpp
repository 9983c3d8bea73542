// A simulated CANopen node as its own program:
//   canopen_node --bus can0 --node 5 [--od extra.txt] [--pcap frames.pcap]
// The node has the standard communication objects plus the entries of the --od file. With --pcap it
// records every frame of the other participants on the bus. It runs until SIGINT or SIGTERM.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/canopen/canopen_node.h"
#include "sim/canopen/node_program.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: canopen_node --bus NAME --node 1..127 [--od FILE] [--pcap FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qv::sim::NodeProgramArgs args;
    if (!qv::sim::parseNodeProgramArgs(argc, argv, "--od", args)) return usage();
    if (args.bus.empty() || args.node < 1 || args.node > 127) return usage();

    std::string description = qv::sim::ObjectDictionary::standardDescription();
    if (!args.extra.empty()) {
        std::ifstream in(args.extra, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "canopen_node: cannot read %s\n", args.extra.c_str());
            return 1;
        }
        description += std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string error;
    auto od = qv::sim::ObjectDictionary::parse(description, static_cast<std::uint8_t>(args.node), &error);
    if (!od) {
        std::fprintf(stderr, "canopen_node: object dictionary: %s\n", error.c_str());
        return 1;
    }
    qv::sim::CanopenNode sim(args.bus, static_cast<std::uint8_t>(args.node), std::move(*od));
    return qv::sim::runNodeProgram("canopen_node", args, sim,
                                   "node " + std::to_string(args.node) + " on " + args.bus);
}
