// A 48 MB physical swathe (2558 nozzles x 3.2 m at 600 dpi, 2-bit) sent by QVHC_SendSwathe to the controller
// simulator and acknowledged, against the same bytes sent over a raw loopback TCP connection to a sink that
// only reads them and answers one byte, in the same run. Both on 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "printengine/head_channels.h"
#include "printengine/head_job.h"
#include "printengine/job_start.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "sim/dravmaster/dravmaster.h"

namespace {
constexpr int kNozzles = 2558;
constexpr int kLineWidth = 75072;  // pixels: 3.18 m at 600 dpi
// Two bits a pixel packed without padding: 75072 * 2 / 8 = 18768 bytes a line. The width is a
// multiple of four, so no pixel is cut at the end of a line.
constexpr int kLineBytes = kLineWidth * 2 / 8;
constexpr int kSwatheBytes = kNozzles * kLineBytes;  // 48,008,544
// The simulator takes its commands on 31000, its board on 31001 and its log on 31100; the raw sink
// listens on 31500, so both benchmarks can run in one process.
constexpr int kPortBase = 31000;  // below the ephemeral range, away from the controllers' ports

// Gives back a connected loopback socket that the caller has to close, or -1 with the descriptor
// already closed. Nagle's algorithm is turned off, so a short write such as the 4-byte word of the
// raw run is not held back waiting for an acknowledgement.
int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

std::vector<std::uint8_t> swathe() {
    std::vector<std::uint8_t> bytes(kSwatheBytes);
    // A repeatable pattern from bits 24 to 31 of the product: indexes 0, 1 and 2 give 0x00, 0x9E
    // and 0x3C.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    return bytes;
}

// Works through the engine's global job and socket tables, so the order counts: the simulator
// listens first, then the sockets connect, then the job is announced, and only then are swathes
// sent.
void BM_SwatheToSimulator(benchmark::State& state) {
    dravmaster::Options o;
    o.physical = true;
    o.commandPort = kPortBase;
    o.logPort = kPortBase + 100;
    o.boardPortBase = kPortBase + 1;
    o.keepSwathes = false;
    dravmaster::Controller sim(o);
    if (!sim.Start()) {
        state.SkipWithError("cannot start the simulator");
        return;
    }
    // The job as opcode 5 tells the controller: the swathe's size follows from it.
    BoardMask[0] = 1;
    CommandSocket[0] = connectTo(o.commandPort);
    BoardSocket[0][0] = connectTo(o.boardPortBase);
    if (CommandSocket[0] < 0 || BoardSocket[0][0] < 0 || !QVHC_Command5(0, 1, kLineWidth, 2, 600, 0)) {
        state.SkipWithError("cannot reach the simulator");
        return;
    }
    // The send below gets a pointer and no length, so the global job has to agree with the size of
    // the vector.
    Job.swatheBytes = kSwatheBytes;
    const auto bytes = swathe();
    // One full round trip. It succeeds only when the board socket has answered a single byte of
    // value 1, so a new swathe starts after the previous one is acknowledged.
    auto send = [&] {
        std::uint8_t ack = 0;
        return QVHC_SendSwathe(0, 0, 0x123, bytes.data(), nullptr) && QVHC_Read(BoardSocket[0][0], &ack, 1, 0) &&
               ack == 1;
    };
    // The first swathe of a connection sizes the simulator's buffer: outside the measurement.
    if (!send()) state.SkipWithError("no acknowledge");
    for (auto _ : state)
        if (!send()) {
            state.SkipWithError("no acknowledge");
            break;
        }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSwatheBytes));
    // The exchange takes the descriptor out of the shared table before it is closed, so the table
    // does not keep a number the system may hand out again.
    QVHC_CloseSocket(BoardSocket[0][0].exchange(0));
    QVHC_CloseSocket(CommandSocket[0].exchange(0));
    BoardMask[0] = 0;
    sim.Stop();
}

void BM_RawLoopbackSink(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the fixed port be bound again while connections of an earlier run are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPortBase + 500);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
        state.SkipWithError("cannot listen");
        ::close(listener);
        return;
    }
    std::thread sink([listener] {
        const int s = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            std::size_t got = 0;
            // One message is the 4-byte word plus the swathe, 48,008,548 bytes. Each read is
            // capped at what is left of it, so the count starts at zero exactly on a message
            // boundary.
            while (got < 4 + static_cast<std::size_t>(kSwatheBytes)) {
                const ssize_t n = ::recv(s, buffer.data(), std::min(buffer.size(), 4 + kSwatheBytes - got), 0);
                // Zero means the client has closed its end, which is how this thread finishes.
                if (n <= 0) {
                    ::close(s);
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            const char ack = 1;
            ::send(s, &ack, 1, MSG_NOSIGNAL);
        }
    });
    const int s = connectTo(kPortBase + 500);
    const auto bytes = swathe();
    const std::uint32_t word = 0x123;
    for (auto _ : state) {
        char ack = 0;
        if (::send(s, &word, sizeof word, MSG_NOSIGNAL) != 4) break;
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (::recv(s, &ack, 1, MSG_WAITALL) != 1) break;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSwatheBytes));
    ::close(s);
    // The client socket has to be closed before the join: the sink's pending read then returns
    // zero and the thread ends.
    sink.join();
    ::close(listener);
}

// Wall-clock time, because much of the work happens on the receiving thread and would be absent
// from this thread's CPU time.
BENCHMARK(BM_SwatheToSimulator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLoopbackSink)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
