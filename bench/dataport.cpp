// The data port's intake rate: a simulated RIP streams 3.2 m lines over loopback, once through the read-ahead
// and the frame loop into an intake that drains each row at once, once into a plain sink of the same bytes.
// Counters: MB/s (bytes_per_second) and receive calls per MB.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "network/rip/data_port_session.h"
#include "network/rip/read_ahead.h"
#include "sim/rip/rip_simulator.h"

namespace {
constexpr int kWidth3m2 = 75591;  // 3.2 m at 600 dpi
constexpr int kRows = 150;
constexpr int kChannels = 4;

class DrainIntake : public rip::DataPortIntake {
public:
    explicit DrainIntake(int lineLength) : line_(static_cast<std::size_t>(lineLength)) { job_.lineLength = lineLength; }
    bool Start(const JobHeader&) override { return true; }
    JobHeader& Running() override { return job_; }
    std::int32_t JobState() override { return 2; }
    void SetJobState(std::int32_t) override {}
    std::uint8_t* LineSlot(int) override { return line_.data(); }
    void CommitLine() override { ++rows; }
    void SetHeight(std::uint32_t) override {}
    bool End() override { return true; }
    void RaiseError(std::int32_t, std::int32_t) override {}
    bool OrderNumberRequired() override { return false; }
    void EnterLocalMode() override {}
    void Log(const char*) override {}
    int rows = 0;

private:
    JobHeader job_{};
    std::vector<std::uint8_t> line_;
};

int listenLoopback(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 1);
    socklen_t size = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return s;
}

void run(benchmark::State& state, bool throughPort) {
    ripsim::RipOptions options;
    options.job.width = kWidth3m2;
    options.job.rows = kRows;
    options.job.channels = kChannels;
    options.job.inputBits = static_cast<int>(state.range(0));
    options.job.levelCode = options.job.inputBits == 4 ? 7 : 3;
    const int lineLength = ripsim::LineBytes(options.job);
    std::int64_t bytes = 0;
    std::uint64_t calls = 0;
    rip::ReadAhead readAhead;
    std::vector<std::uint8_t> sink(rip::kReadAheadSize);
    // Made once, so the sender costs only its sends.
    const std::vector<std::uint8_t> stream = ripsim::JobStream(options.job);
    for (auto _ : state) {
        int port = 0;
        const int listening = listenLoopback(port);
        std::int64_t sent = 0;
        std::thread sender([&] { sent = ripsim::SendStream("127.0.0.1", port, stream); });
        const int s = ::accept(listening, nullptr, nullptr);
        if (throughPort) {
            const std::uint64_t before = readAhead.ReceiveCalls();
            readAhead.Clear();
            DrainIntake intake(lineLength);
            rip::DataPortSession session(intake, [&](void* b, int n) { return readAhead.Receive(s, b, n, nullptr); });
            session.Run();
            calls += readAhead.ReceiveCalls() - before;
            if (intake.rows != kRows) state.SkipWithError("rows lost");
        } else {
            ssize_t n;
            while ((n = ::recv(s, sink.data(), sink.size(), 0)) > 0) ++calls;
        }
        ::close(s);
        sender.join();
        ::close(listening);
        bytes += sent;
    }
    state.SetBytesProcessed(bytes);
    state.counters["receive_calls_per_MB"] = static_cast<double>(calls) / (static_cast<double>(bytes) / 1e6);
}

void BM_DataPortIntake(benchmark::State& state) { run(state, true); }
void BM_LoopbackSink(benchmark::State& state) { run(state, false); }
}  // namespace

BENCHMARK(BM_DataPortIntake)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackSink)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
