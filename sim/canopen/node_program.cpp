/*
 * Reads the switches of a node program and runs its node until a stop is asked for. One flag ends
 * everything: the signal handler sets it, and both the main loop and the recording thread poll it.
 * Recording starts before the node so that its first frames can be caught, and the shutdown goes
 * in the opposite order: attachment, node, recorder.
 */
#include "sim/canopen/node_program.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/canbus/can_bus.h"
#include "sim/canopen/canopen_node.h"
#include "platform/process/end_with_parent.h"

namespace qv::sim {
namespace {
// volatile sig_atomic_t is the plain type a signal handler may write, so the handler does no more
// than set it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

bool parseNodeProgramArgs(int argc, char** argv, const char* extraSwitch, NodeProgramArgs& out) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every switch takes a value, so a lone last argument fails here whatever it is. A
        // repeated switch keeps its last value.
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (arg == "--bus") out.bus = value;
        else if (arg == "--node") out.node = std::atoi(value.c_str());
        else if (arg == "--pcap") out.pcap = value;
        else if (extraSwitch && arg == extraSwitch) out.extra = value;
        else return false;
    }
    return true;
}

int runNodeProgram(const char* program, const NodeProgramArgs& args, CanopenNode& node, const std::string& banner,
                   const NodeAttachment& attach) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // With the flag set this early, the node still starts and prints its banner, then the wait
    // loop is skipped and the normal shutdown follows.
    if (!qv::process::endWithParent()) g_stop = 1;

    std::unique_ptr<canbus::CanPort> recorder;
    std::unique_ptr<canbus::PcapWriter> pcap;
    std::thread recording;
    if (!args.pcap.empty()) {
        pcap = std::make_unique<canbus::PcapWriter>(args.pcap);
        recorder = canbus::openPort(args.bus);
        if (!pcap->isOpen() || !recorder) {
            std::fprintf(stderr, "%s: cannot record to %s\n", program, args.pcap.c_str());
            return 1;
        }
        // The 50 ms receive timeout lets the thread look at the flag even on a quiet bus.
        recording = std::thread([&] {
            while (!g_stop)
                if (auto f = recorder->receive(std::chrono::milliseconds(50))) pcap->write(*f);
        });
    }

    if (!node.start()) {
        std::fprintf(stderr, "%s: cannot open bus %s\n", program, args.bus.c_str());
        // The recording thread leaves its loop only on this flag, so without it the join would
        // wait forever.
        g_stop = 1;
        if (recording.joinable()) recording.join();
        return 1;
    }
    std::shared_ptr<void> attached = attach ? attach(node) : nullptr;
    std::printf("%s: %s\n", program, banner.c_str());
    // A piped stdout is buffered, so without the flush a parent process waiting for the banner
    // would not see it.
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    attached.reset();
    node.stop();
    if (recording.joinable()) recording.join();
    return 0;
}

}  // namespace qv::sim
