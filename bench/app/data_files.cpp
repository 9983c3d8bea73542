// An append to the event log and a job store cost the same on an empty file and on one of 100,000
// records: neither reads nor rewrites what the file holds. Runs in a fresh folder under TMPDIR (point it at
// /dev/shm to leave the disk's flush out of the figures).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/data/event_list.h"
#include "app/data/print_job_list.h"
#include "app/data/record_file.h"

namespace {

// A fresh working folder for one benchmark, removed after it.
class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~Folder() {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(path_);
    }

private:
    std::filesystem::path path_, old_;
};

template <class T>
void fill(const char* file, std::int64_t records, const T& record) {
    std::FILE* f = std::fopen(file, "wb");
    for (std::int64_t i = 0; i < records; ++i) std::fwrite(&record, sizeof record, 1, f);
    std::fclose(f);
}

void BM_EventListAppend(benchmark::State& state) {
    Folder folder;
    EventRecord record{};
    record.Time = 1700000000;
    record.Code = 102;
    datafile::SetText(record.Description, "Start job");
    fill(EventList::kLogFile, state.range(0), record);
    EventList list;
    std::int64_t index = 0;
    for (auto _ : state) index = list.Append(record, 0);
    if (index != state.range(0) + static_cast<std::int64_t>(state.iterations()) - 1) state.SkipWithError("index");
}
BENCHMARK(BM_EventListAppend)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_StorePrintJob(benchmark::State& state) {
    Folder folder;
    PrintJobRecord record{};
    datafile::SetText(record.Name, "job");
    record.StartTime = 1700000000;
    record.EndTime = 1700000600;
    fill(PrintJobList::kFile, state.range(0), record);
    PrintJobList jobs;
    jobs.Load({});
    if (jobs.Count() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("load");
    // A job's start appends its record, its end writes over it: two stores per job.
    for (auto _ : state) {
        record.EndTime = 0;
        jobs.Store(record, true);
        record.EndTime = 1700000600;
        jobs.Store(record, false);
    }
    state.counters["records"] = static_cast<double>(jobs.Count());
}
BENCHMARK(BM_StorePrintJob)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
