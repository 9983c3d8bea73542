// Frames on the user-space CAN bus at full speed and at real bit rates: frames per second and, with a bit rate,
// the bus load (the share of the time the bus carried a frame). Streams show the bus's ceiling; request and
// answer rounds, as a boot-loader download or an SDO exchange makes them, show the load a protocol that waits
// for each answer leaves.
//   bench_can_bus [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/canbus/can_bus.h"

using namespace std::chrono_literals;
using qv::canbus::CanFrame;

namespace {

constexpr const char* kBus = "bench";

// A bus of its own in a temporary folder, at the benchmark's bit rate.
class BenchBus {
public:
    explicit BenchBus(std::uint32_t bitRate) {
        char pattern[] = "/tmp/qv-bench-canbus-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) folder_ = made;
        ::setenv("QV_CANBUS_DIR", folder_.c_str(), 1);
        qv::canbus::setBitRate(kBus, bitRate);
    }
    ~BenchBus() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
};

CanFrame fullFrame(std::uint32_t id) {
    CanFrame f;
    f.id = id;
    f.length = 8;
    for (std::uint8_t i = 0; i < 8; ++i) f.data[i] = i;
    return f;
}

void reportLoad(benchmark::State& state, std::uint32_t bitRate, std::uint64_t bits) {
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(bits / qv::canbus::frameBits(fullFrame(0))),
                                                    benchmark::Counter::kIsRate);
    if (bitRate > 0)
        state.counters["bus_load"] =
            benchmark::Counter(static_cast<double>(bits) / bitRate, benchmark::Counter::kIsRate);
}

void BM_Stream(benchmark::State& state) {
    const auto bitRate = static_cast<std::uint32_t>(state.range(0));
    BenchBus bus(bitRate);
    auto sender = qv::canbus::openPort(kBus);
    auto receiver = qv::canbus::openPort(kBus);
    if (!sender || !receiver) {
        state.SkipWithError("no bus");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) receiver->receive(10ms);
    });
    const CanFrame frame = fullFrame(0x181);
    std::uint64_t bits = 0;
    for (auto _ : state) {
        sender->send(frame);
        bits += qv::canbus::frameBits(frame);
    }
    stop = true;
    reader.join();
    reportLoad(state, bitRate, bits);
}

void BM_RequestAndAnswer(benchmark::State& state) {
    const auto bitRate = static_cast<std::uint32_t>(state.range(0));
    BenchBus bus(bitRate);
    auto asker = qv::canbus::openPort(kBus);
    auto answerer = qv::canbus::openPort(kBus);
    if (!asker || !answerer) {
        state.SkipWithError("no bus");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread answers([&] {
        while (!stop)
            if (auto f = answerer->receive(10ms)) {
                f->id = 0x585;
                answerer->send(*f);
            }
    });
    const CanFrame request = fullFrame(0x605);
    std::uint64_t bits = 0;
    for (auto _ : state) {
        asker->send(request);
        if (!asker->receive(1s)) {
            state.SkipWithError("no answer");
            break;
        }
        bits += 2 * qv::canbus::frameBits(request);
    }
    stop = true;
    answers.join();
    reportLoad(state, bitRate, bits);
}

}  // namespace

BENCHMARK(BM_Stream)->Arg(0)->Arg(125000)->Arg(500000)->Arg(1000000)->UseRealTime();
BENCHMARK(BM_RequestAndAnswer)->Arg(0)->Arg(125000)->Arg(1000000)->UseRealTime();
BENCHMARK_MAIN();
