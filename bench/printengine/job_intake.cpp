// Job intake: eight channels of 37.8 KB lines put through the line slots and committed, with ink counting on
// and off, against memcpy of the same bytes in the same run. The rings take channels x ring depth x line
// length bytes (about 880 MB on a model-4 layout); the counters report it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench_app.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "printengine/head_init.h"
#include "printengine/head_parameters.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "state/machine_model.h"

namespace {
constexpr int kChannels = 8;
constexpr int kLineBytes = 37800;
constexpr int kWidth = kLineBytes * 8 / 4 - 64;  // 4-bit input

std::vector<std::uint8_t> sampleLine() {
    std::vector<std::uint8_t> line(kLineBytes);
    std::mt19937 random(7);
    for (auto& b : line) b = static_cast<std::uint8_t>(random() & 0x33);  // levels 0..3
    return line;
}

void startJob(bool inkCounting) {
    MachineModelCode = 4;  // one ring of nozzles + 256 lines per channel
    HeadDpiY = 300;
    HeadNozzlesUsed = 1328;
    HeadNozzlesData = 2656;
    SetBenchHeads(kChannels);
    // A 3.2 m line: the job start refuses what is wider than the printing width.
    SetBenchParm("Motion.Carriage.PrintingWidth", 3200);
    ParmRegistry.Get(printengine::kIdInkCounting)->SetValue(inkCounting ? 1 : 0, false);
    PRINTMODE_Init();
    JobHeader job = BenchJobHeader(kWidth, 1 << 30);
    if (!JOB_StartWith(job, nullptr)) throw std::runtime_error("job refused");
}

void intake(benchmark::State& state) {
    // The parameters are declared once per process.
    static BenchApp app("bench_intake", {}, [] {
        static std::int32_t inkCounting;
        KeepParmInRegistry(new QVFparm("InkCounting", 0, 0, 1, &inkCounting, printengine::kIdInkCounting, "%d"));
    });
    startJob(state.range(0) != 0);
    const std::vector<std::uint8_t> line = sampleLine();
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) std::memcpy(JOB_GetLineSlot(c), line.data(), kLineBytes);
        JOB_CommitLine();
    }
    state.SetBytesProcessed(state.iterations() * kChannels * kLineBytes);
    state.counters["ring_MB"] = static_cast<double>(kChannels) * Job.ringDepth * Job.lineLength / 1e6;
    JOB_Abort(0, 0, 0);
    JOB_End();
    printengine::ClearJobHeader();
}
BENCHMARK(intake)->Arg(0)->Arg(1)->ArgName("ink_counting")->UseRealTime();

void memcpyLines(benchmark::State& state) {
    const std::vector<std::uint8_t> line = sampleLine();
    std::vector<std::vector<std::uint8_t>> rings(kChannels, std::vector<std::uint8_t>(2912ull * kLineBytes));
    std::size_t slot = 0;
    for (auto _ : state) {
        for (auto& ring : rings) std::memcpy(ring.data() + slot * kLineBytes, line.data(), kLineBytes);
        benchmark::ClobberMemory();
        slot = (slot + 1) % 2912;
    }
    state.SetBytesProcessed(state.iterations() * kChannels * kLineBytes);
}
BENCHMARK(memcpyLines)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
