// Head-data conversion: one core converting 3.2 m lines (600 dpi, 75590 dots) with each mode group's kernel,
// against memcpy of the same input bytes in the same run. The ring holds 2558 lines, one swathe of a head's rows
// (97 MB of 4-bit lines; with the copy and the head data about 240 MB), far more than a core's caches, as the
// compute workers meet it. The counter vs_memcpy is the kernel's rate over memcpy's; each group runs with the
// vector kernels and by table look-ups alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "printengine/head_data.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "state/machine_model.h"

namespace {
using namespace printengine;
constexpr int kDots = 75590;  // 3.2 m at 600 dpi
constexpr int kRingLines = 2558;  // one swathe of a head's rows

struct Group {
    const char* mode;
    char family;
    int passes;
    int levelCode;
};
constexpr Group kGroups[] = {
    {"A", 'A', 1, 3},    {"A3", 'A', 3, 3},  {"A2", 'A', 2, 3},   {"A4", 'A', 4, 3},     {"C", 'C', 2, 7},
    {"F", 'F', 4, 12},   {"E", 'E', 3, 9},   {"E2", 'E', 6, 9},   {"C3", 'C', 6, 7},     {"C2", 'C', 4, 7},
    {"C4", 'C', 8, 7},   {"2QA", 'A', 1, 3}, {"2QA2", 'A', 2, 3}, {"2QC", 'C', 1, 7},    {"2QC2", 'C', 2, 7},
};

// The job of one mode on a factor-1 machine, its tables and a ring of random lines with their selectors.
struct Setup {
    std::vector<std::uint8_t> ring, out, copied;
    std::size_t inputBytes = 0;  // bytes of the printed dots per line
    explicit Setup(const Group& g) {
        MachineModelCode = 0;
        Job = JobHeader{};
        const int inBits = g.levelCode > 3 ? 4 : 2;
        Job.printWidth = kDots;
        Job.width = (kDots + 31) / 32 * 32;
        Job.headLineWidth = Job.width;
        Job.xResolution = Job.headXResolution = Job.yResolution = 600;
        Job.passes = g.passes;
        Job.interlace = 1;
        Job.ringDepth = kRingLines;
        Job.lineLength = (Job.width + 64) * inBits / 8;
        Job.advances[kIndexPasses] = g.passes;
        Job.advances[kIndexInputBits] = inBits;
        Job.advances[kIndexHeadBits] = 2;
        Job.advances[kIndexLevelCode] = g.levelCode;
        BuildConversion(PrintModeId(g.mode), g.family);
        Job.headLineBytes = Job.headLineWidth * 2 / 8;
        ring.resize(static_cast<std::size_t>(kRingLines) * Job.lineLength);
        std::mt19937 random(11);
        // Levels within the code, as a RIP sends them.
        for (auto& b : ring) {
            const unsigned a = random() % (g.levelCode + 1), c = random() % (g.levelCode + 1);
            b = static_cast<std::uint8_t>(inBits == 4 ? (a << 4 | c) : random());
        }
        for (int i = 0; i < kRingLines; ++i) FillSelectors(i);
        out.resize(static_cast<std::size_t>(kRingLines) * Job.headLineBytes);
        copied.resize(ring.size());
        inputBytes = static_cast<std::size_t>(kDots) * inBits / 8;
    }
    void convert(int q) {
        for (int i = 0; i < kRingLines; ++i)
            ConvertRow(ring.data() + static_cast<std::size_t>(i) * Job.lineLength, Job.lineLength, SelectorLine(i),
                       out.data() + static_cast<std::size_t>(i) * Job.headLineBytes, q, 0);
    }
    void copy() {
        for (int i = 0; i < kRingLines; ++i)
            std::memcpy(copied.data() + static_cast<std::size_t>(i) * Job.lineLength,
                        ring.data() + static_cast<std::size_t>(i) * Job.lineLength, inputBytes);
    }
};

double secondsFor(int rounds, const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Kernel(benchmark::State& state) {
    const Group& g = kGroups[state.range(0)];
    const bool vector = state.range(1) != 0;
    UseVectorKernels(vector);
    state.SetLabel(std::string(g.mode) + (vector ? "" : " tables"));
    Setup setup(g);
    int q = 0;
    for (auto _ : state) {
        setup.convert(q);
        q = (q + 1) % g.passes;
        benchmark::DoNotOptimize(setup.out.data());
        benchmark::ClobberMemory();
    }
    const double bytes = static_cast<double>(setup.inputBytes) * kRingLines;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    // memcpy of the same bytes, same ring, same run.
    constexpr int rounds = 40;
    double kernel = secondsFor(rounds, [&] { setup.convert(0); });
    double copy = secondsFor(rounds, [&] {
        setup.copy();
        benchmark::ClobberMemory();
    });
    state.counters["memcpy_MBps"] = bytes * rounds / copy / 1e6;
    state.counters["vs_memcpy"] = copy / kernel;
    FreeSelectorRing();
}
// Each group with the vector kernels (where the processor has AVX2), then by table look-ups alone.
BENCHMARK(BM_Kernel)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kGroups)) - 1, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
