// A device model as a CANopen node on the user-space CAN bus:
//   device_node --bus can0 --node N --model KIND [--pcap frames.pcap]
// KIND is one of the model factory's kinds (--model list prints them). Runs until SIGINT or SIGTERM.
#include <cstdio>
#include <memory>
#include <string>

#include "sim/canopen/canopen_node.h"
#include "sim/canopen/model_boot_loader.h"
#include "sim/canopen/node_program.h"
#include "sim/devices/model_factory.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: device_node --bus NAME --node 1..127 --model KIND [--pcap FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qv::sim::NodeProgramArgs args;
    if (!qv::sim::parseNodeProgramArgs(argc, argv, "--model", args)) return usage();
    const std::string& kind = args.extra;
    if (kind == "list") {
        for (const auto& k : qv::sim::modelKinds()) std::printf("%s\n", k.c_str());
        return 0;
    }
    if (args.bus.empty() || args.node < 1 || args.node > 127 || kind.empty()) return usage();
    std::shared_ptr<qv::sim::DeviceModel> model = qv::sim::makeModel(kind, static_cast<std::uint8_t>(args.node));
    if (!model) {
        std::fprintf(stderr, "device_node: unknown model '%s' (--model list shows the kinds)\n", kind.c_str());
        return 2;
    }
    qv::sim::CanopenNode sim(args.bus, model);
    // A model with the boot object takes firmware through its boot loader, as the flash tool writes it.
    auto bootLoader = [](qv::sim::CanopenNode& node) -> std::shared_ptr<void> {
        if (!qv::sim::ModelBootLoader::appliesTo(node)) return nullptr;
        return std::make_shared<qv::sim::ModelBootLoader>(node);
    };
    return qv::sim::runNodeProgram("device_node", args, sim,
                                   kind + " node " + std::to_string(args.node) + " on " + args.bus, bootLoader);
}
