// sim_rip: streams one synthetic job to a data port.
//   sim_rip [host] [port] [rows] [width] [bits] [channels] [rows-per-second] [fault: none|close|stall|garbage|header]
//           [passes] [direction: 0 uni, 1 bidi]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/rip/rip_simulator.h"

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 9100;
    ripsim::RipOptions o;
    if (argc > 3) o.job.rows = std::atoi(argv[3]);
    if (argc > 4) o.job.width = std::atoi(argv[4]);
    if (argc > 5) o.job.inputBits = std::atoi(argv[5]) == 4 ? 4 : 2;
    if (o.job.inputBits == 4) o.job.levelCode = 7;
    if (argc > 6) o.job.channels = std::atoi(argv[6]);
    if (argc > 7) o.rowsPerSecond = std::atof(argv[7]);
    if (argc > 8) {
        const char* f = argv[8];
        o.fault = !std::strcmp(f, "close")     ? ripsim::RipFault::CloseMidLine
                  : !std::strcmp(f, "stall")   ? ripsim::RipFault::Stall
                  : !std::strcmp(f, "garbage") ? ripsim::RipFault::Garbage
                  : !std::strcmp(f, "header")  ? ripsim::RipFault::CloseMidHeader
                                               : ripsim::RipFault::None;
        o.faultRow = o.job.rows / 2;
    }
    if (argc > 9) o.job.passes = std::atoi(argv[9]);
    if (argc > 10) o.job.direction = std::atoi(argv[10]);
    const std::int64_t sent = ripsim::RunRip(host, port, o);
    if (sent < 0) {
        std::fprintf(stderr, "sim_rip: cannot stream to %s:%d\n", host, port);
        return 1;
    }
    std::printf("%lld bytes sent\n", static_cast<long long>(sent));
    return 0;
}
