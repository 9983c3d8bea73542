// Entries per second through EventLogger::Printf, and the writer's bytes per second to disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frameworklib/core/log/event_logger.h"

namespace fs = std::filesystem;

namespace {

std::string benchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// One logger with an open file, shared by the threads of a run.
EventLogger* shared = nullptr;
std::string sharedFolder;

void setUp(const benchmark::State&) {
    sharedFolder = benchFolder();
    EventLoggerOptions options;
    options.folder = sharedFolder + "/Logs";
    shared = new EventLogger(options);
    shared->OpenLogFile(false);
}

void tearDown(const benchmark::State&) {
    delete shared;
    shared = nullptr;
    std::error_code ec;
    fs::remove_all(sharedFolder, ec);
}

void BM_Printf(benchmark::State& state) {
    std::int32_t source = shared->RegisterSource("Bench");
    std::int64_t i = 0;
    for (auto _ : state) shared->Printf(source, "axis %d position %lld speed %.2f", 3, static_cast<long long>(i++), 1.5);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(shared->DroppedCount());
}
BENCHMARK(BM_Printf)->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(4)->UseRealTime();

// The writer alone: a batch below the write threshold is stored untimed, then written by Flush.
constexpr int kBatch = 6000;
void BM_Writer(benchmark::State& state) {
    std::string folder = benchFolder();
    EventLoggerOptions options;
    options.folder = folder + "/Logs";
    options.partSize = std::int64_t(1) << 40;
    EventLogger logger(options);
    logger.OpenLogFile(false);
    std::int32_t source = logger.RegisterSource("Bench");
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        logger.Flush();
        auto before = fs::file_size(fs::path(options.folder) / logger.CurrentFileName());
        for (int i = 0; i < kBatch; ++i)
            logger.Printf(source, "axis %d position %d speed %.2f and some more text of a typical line", 3, i, 1.5);
        state.ResumeTiming();
        logger.Flush();
        state.PauseTiming();
        bytes += static_cast<std::int64_t>(fs::file_size(fs::path(options.folder) / logger.CurrentFileName()) - before);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations() * (kBatch));
    logger.Close();
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
