#pragma once
// What the node programs (canopen_node, device_node) share: their common switches and the run until a signal.
#include <functional>
#include <memory>
#include <string>

namespace qv::sim {

class CanopenNode;

struct NodeProgramArgs {
    std::string bus;
    std::string pcap;
    std::string extra;  // the value of the program's own switch
    int node = 0;
};

// Reads "--bus NAME --node N [--pcap FILE]" and the program's own switch (extraSwitch, e.g. "--od").
// False on an unknown switch or a switch without its value.
bool parseNodeProgramArgs(int argc, char** argv, const char* extraSwitch, NodeProgramArgs& out);

// What a program attaches to its started node; released before the node stops.
using NodeAttachment = std::function<std::shared_ptr<void>(CanopenNode&)>;

// Starts the node, records the other participants' frames to the pcap file when one is named, prints the banner
// and runs until SIGINT or SIGTERM. Answers the program's exit code.
int runNodeProgram(const char* program, const NodeProgramArgs& args, CanopenNode& node, const std::string& banner,
                   const NodeAttachment& attach = {});

}  // namespace qv::sim
