// Swathe sections: creating, filling and unmapping one named shared-memory section of a swathe (28 MB and 48 MB)
// as a compute worker and a writer do, against memset of the same bytes into memory already faulted in, in the
// same run. The counter vs_memset is the section's rate over memset's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/data/head_records.h"
#include "printengine/job_start.h"
#include "printengine/swathe_pipeline.h"

namespace {
using namespace printengine;

double memsetSeconds(std::size_t bytes) {
    static std::vector<std::uint8_t> faulted;
    faulted.assign(bytes, 0);
    const auto start = std::chrono::steady_clock::now();
    std::memset(faulted.data(), 0x55, bytes);
    benchmark::DoNotOptimize(faulted.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SectionCreateFillUnmap(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    Job = JobHeader{};
    Job.swatheBytes = static_cast<std::int32_t>(bytes);
    ColumnInks[0] = ColumnInk{};  // not in use: the section stays as made, the benchmark fills it
    double sectionTotal = 0, memsetTotal = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        WorkItem item{};
        item.handle = -1;
        if (!ComputeHeadData(item)) {
            state.SkipWithError("section could not be made");
            return;
        }
        std::memset(item.view, 0x55, bytes);
        ReleaseSection(item);
        sectionTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        memsetTotal += memsetSeconds(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["vs_memset"] = sectionTotal > 0 ? memsetTotal / sectionTotal : 0;
    state.counters["MB"] = static_cast<double>(bytes >> 20);
}
BENCHMARK(SectionCreateFillUnmap)->Arg(28)->Arg(48)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
