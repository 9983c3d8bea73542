// A simulated M221 PLC for trying the controller by hand:
//   sim_plc [-address=2.1.1.52] [-port=502] [-set=REGISTER:VALUE]... [-exception=FUNCTION:CODE]
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/plc/plc_sim.h"
#include "platform/process/end_with_parent.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

bool pair(const std::string& text, long& a, long& b) {
    char* end = nullptr;
    a = std::strtol(text.c_str(), &end, 0);
    if (*end != ':') return false;
    b = std::strtol(end + 1, &end, 0);
    return *end == '\0';
}

int usage(const std::string& problem) {
    std::fprintf(stderr, "sim_plc: %s\nusage: sim_plc [-address=2.1.1.52] [-port=502] [-set=REGISTER:VALUE]... "
                         "[-exception=FUNCTION:CODE]\n", problem.c_str());
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string address = "2.1.1.52";
    int port = 502;
    struct Setting { long a, b; bool exception; };
    std::vector<Setting> settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        long a = 0, b = 0;
        if (arg.rfind("-address=", 0) == 0) address = arg.substr(9);
        else if (arg.rfind("-port=", 0) == 0) port = std::atoi(arg.c_str() + 6);
        else if (arg.rfind("-set=", 0) == 0 && pair(arg.substr(5), a, b) && a >= 0 && a < plcsim::kRegisters && b >= 0 && b <= 0xFFFF)
            settings.push_back({a, b, false});
        else if (arg.rfind("-exception=", 0) == 0 && pair(arg.substr(11), a, b) && a > 0 && a < 128 && b >= 0 && b < 256)
            settings.push_back({a, b, true});
        else return usage("bad argument " + arg);
    }
    plcsim::PlcSimulator plc(address, port);
    if (!plc.Listening()) return usage("cannot listen on " + address + ":" + std::to_string(port));
    for (const auto& s : settings) {
        if (s.exception) plc.SetException(static_cast<std::uint8_t>(s.a), static_cast<std::uint8_t>(s.b));
        else plc.SetRegister(static_cast<int>(s.a), static_cast<std::uint16_t>(s.b));
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!qv::process::endWithParent()) g_stop = 1;
    std::fprintf(stderr, "sim_plc: listening on %s:%d\n", address.c_str(), port);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
