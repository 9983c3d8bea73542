// A simulated CAN node in its boot loader, for trying the flash tool by hand or from tests:
//   sim_bootloader [-bus=can0] [-node=1] [-address=2|3|4] [-boot] [-fail=NAME[@n]]
//                  [-ready-interval=MS] [-erase-time=MS] [-image=FILE] [-transfers=N]
// It writes the received memory as S-records to FILE after every completed transfer and ends
// after N transfers (or on SIGINT/SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sim/bootloader/boot_node.h"

namespace {

// The handler only sets this flag, whose type the C standard lets a handler write; the loop in
// main polls it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Base 0 takes 0x10 as 16 and 010 as 8. The whole text must be used up, so "12ms" fails, and the
// empty text needs its own test because strtol also stops at its end. The value is overwritten
// even on failure.
bool number(const std::string& text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

int usage(const std::string& problem) {
    std::fprintf(stderr, "sim_bootloader: %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: sim_bootloader [-bus=can0] [-node=1] [-address=2|3|4] [-boot] [-fail=NAME[@n]]\n"
                 "                      [-ready-interval=MS] [-erase-time=MS] [-image=FILE] [-transfers=N]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string bus = "can0";
    std::string image;
    long transfers = 0;
    qv::sim::BootSettings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        // Without '=' the key is the whole argument and the value is empty.
        std::string key = arg.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        long n = 0;
        // The value checks are part of the conditions, so "-node=200" matches no branch and ends
        // as a bad argument.
        if (key == "-bus" && !value.empty()) {
            bus = value;
        } else if (key == "-node" && number(value, 0, 127, n)) {
            settings.node = static_cast<int>(n);
        } else if (key == "-address" && number(value, 2, 4, n)) {
            settings.addressBytes = static_cast<int>(n);
        } else if (arg == "-boot") {
            settings.startInBootLoader = true;
        } else if (key == "-fail") {
            // "wrong-echo@3" splits into the fault name and faultAt 3; without '@' the position
            // stays as it was.
            auto at = value.find('@');
            auto fault = qv::sim::bootFaultFromName(value.substr(0, at));
            if (!fault) return usage("unknown fault " + value);
            settings.fault = *fault;
            if (at != std::string::npos) {
                if (!number(value.substr(at + 1), 1, 1000000, n)) return usage("bad fault position " + value);
                settings.faultAt = static_cast<int>(n);
            }
        } else if (key == "-ready-interval" && number(value, 1, 60000, n)) {
            settings.readyInterval = std::chrono::milliseconds(n);
        } else if (key == "-erase-time" && number(value, 0, 600000, n)) {
            settings.eraseTime = std::chrono::milliseconds(n);
        } else if (key == "-image" && !value.empty()) {
            image = value;
        } else if (key == "-transfers" && number(value, 1, 1000000, n)) {
            transfers = n;
        } else {
            return usage("bad argument " + arg);
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    qv::sim::BootNode node(bus, settings);
    if (!node.isOpen()) return usage("cannot join bus " + bus);
    std::printf("node %d on %s\n", settings.node, bus.c_str());
    // A piped stdout is usually fully buffered, so the flush lets a waiting parent process see the
    // line at once.
    std::fflush(stdout);

    int written = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int done = node.transfersDone();
        // Two transfers that finish within one poll give one file and one line, for the later
        // count.
        if (done == written) continue;
        written = done;
        if (!image.empty() && !qv::sim::writeSrecFile(image, node.memory(), settings.addressBytes, node.startAddress().value_or(0))) {
            std::fprintf(stderr, "sim_bootloader: cannot write %s\n", image.c_str());
            return 1;
        }
        std::printf("transfer %d done\n", done);
        std::fflush(stdout);
        // The count can jump past the limit between polls, hence >= and not ==.
        if (transfers > 0 && done >= transfers) break;
    }
    return 0;
}
