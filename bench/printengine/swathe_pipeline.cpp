// The swathe pipeline, in one run:
// - Conversion on N workers: N threads each convert one channel's swathe of 3.2 m lines (2558 rows, 4-bit input,
//   mode "C") from one shared ring into a section of their own, as the compute workers do, against N threads each
//   copying the same input bytes with memcpy. vs_memcpy is the copy time over the conversion time (goal >= 0.5).
//   Memory: the ring (2558 lines of 37.8 KB, 97 MB) and N x (48 MB section + 97 MB copy).
// - End to end: a job of 4 channels (2-bit input) at 1.8 m and 3.2 m (and 0.14 m, where the fixed cost of a
//   swathe shows) through the whole pipeline into an
//   in-process printhead-controller simulator (virtual controller 1: sections by shared memory, commands and
//   acknowledges by TCP on 127.0.0.1), a producer committing lines and a stand-in pass loop freeing a head slot
//   for every swathe the controller holds. swathes_per_s is whole swathes (all channels) per second; the counter
//   pass_s is the time between passes of a model-12 carriage over the same width (2.0 m/s, 10.4 m/s², unjerked,
//   0.5 m of margins and heads travel, bidirectional: one carriage move per pass), and vs_pass how many
//   swathes the pipeline delivers in that time (above 1: the pipeline keeps up with the carriage). The pipeline's
//   threads run at idle priority as designed: on a busy machine they get only the time left over.
//   Memory per job: 4 rings of 5180 lines (98 MB each at 3.2 m) and up to 4 sections of 48 MB in flight.
// Run it in a private namespace so that the controller's ports and /dev/shm are its own:
//   unshare -rnm sh -c 'ip link set lo up && mount -t tmpfs -o size=2g tmpfs /dev/shm && ./bench_swathe_pipeline'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "app/data/head_records.h"
#include "bench_app.h"
#include "engine_parameters.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/plotter.h"
#include "printengine/head_data.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/scaled_time.h"
#include "printengine/swathe_pipeline.h"
#include "sim/dravmaster/dravmaster.h"
#include "state/machine_model.h"

namespace {
using namespace printengine;
using Clock = std::chrono::steady_clock;
constexpr int kRows = 2558;
constexpr int kDots32 = 75590;  // 3.2 m at 600 dpi
constexpr int kDots18 = 42520;  // 1.8 m at 600 dpi

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs work(i) on n threads at once; answers the wall time.
double onThreads(int n, const auto& work) {
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) threads.emplace_back([&work, i] { work(i); });
    for (auto& t : threads) t.join();
    return since(start);
}

// A one-bank job of lines of the given dots at 600 dpi, swathes of the given rows, 2-bit head data.
void layOutJob(int dots, int inputBits, int passes, int levelCode, int rows, int ringDepth) {
    Job = JobHeader{};
    Job.printWidth = dots;
    Job.width = (dots + 31) / 32 * 32;
    Job.headLineWidth = Job.width;
    Job.xResolution = Job.headXResolution = Job.yResolution = 600;
    Job.passes = passes;
    Job.advances[kIndexPasses] = passes;
    Job.advances[kIndexInputBits] = inputBits;
    Job.advances[kIndexHeadBits] = 2;
    Job.advances[kIndexLevelCode] = levelCode;
    Job.interlace = 1;
    Job.banks = 1;
    Job.usableNozzles = Job.swatheHeight = rows;
    Job.ringDepth = ringDepth;
    Job.lineLength = (Job.width + 64) * inputBits / 8;
    Job.headLineBytes = Job.headLineWidth * 2 / 8;
    Job.swatheBytes = rows * Job.headLineBytes;
}

// ---- conversion on N workers ------------------------------------------------------------------------------

struct ConversionSetup {
    std::vector<std::uint8_t> ring;
    std::vector<std::vector<std::uint8_t>> sections, copies;
    std::size_t inputBytes = 0;
    explicit ConversionSetup(int workers) {
        MachineModelCode = 0;
        layOutJob(kDots32, 4, 2, 7, kRows, kRows);
        BuildConversion(PrintModeId("C"), 'C');
        HeadNozzlesUsed = kRows;
        ring.resize(static_cast<std::size_t>(kRows) * Job.lineLength);
        std::mt19937 random(11);
        for (auto& b : ring) b = static_cast<std::uint8_t>((random() % 8) << 4 | (random() % 8));
        for (int i = 0; i < kRows; ++i) FillSelectors(i);
        sections.assign(workers, std::vector<std::uint8_t>(static_cast<std::size_t>(Job.swatheBytes), 1));
        copies.assign(workers, std::vector<std::uint8_t>(ring.size(), 1));
        inputBytes = static_cast<std::size_t>(kDots32) * 4 / 8;
    }
    ~ConversionSetup() { FreeSelectorRing(); }
    void convert(int w) {
        ConvertSwathe(sections[w].data(), {ring.data(), kRows, Job.lineLength}, 0, 0, w, 0, kRows);
    }
    void copy(int w) {
        for (int i = 0; i < kRows; ++i)
            std::memcpy(copies[w].data() + static_cast<std::size_t>(i) * Job.lineLength,
                        ring.data() + static_cast<std::size_t>(i) * Job.lineLength, inputBytes);
    }
};

void BM_ConversionOnWorkers(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    ConversionSetup setup(workers);
    double convert = 0, copy = 0;
    for (auto _ : state) {
        convert += onThreads(workers, [&](int w) { setup.convert(w); });
        copy += onThreads(workers, [&](int w) { setup.copy(w); });
        benchmark::ClobberMemory();
    }
    const double bytes = static_cast<double>(setup.inputBytes) * kRows * workers;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["convert_MBps"] = bytes * state.iterations() / convert / 1e6;
    state.counters["memcpy_MBps"] = bytes * state.iterations() / copy / 1e6;
    state.counters["vs_memcpy"] = copy / convert;
}
BENCHMARK(BM_ConversionOnWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- end to end -------------------------------------------------------------------------------------------

constexpr int kChannels = 4;

// Model 12's carriage over a width of w m: one pass at its 2.0 m/s limit with 10.4 m/s² ramps (26000 rpm/s
// at 24 mm per turn) over the image and 0.5 m of margins and heads travel.
double model12PassSeconds(double w) { return ComputeMoveTime(w + 0.5, 2.0, 10.4, 10.4, 0); }

void BM_EndToEnd(benchmark::State& state) {
    const int dots = static_cast<int>(state.range(0));
    const int swathes = static_cast<int>(state.range(1));
    BenchApp app("bench_swathe_pipeline", {"-vk", "-simulator"}, [] { engine_test::DeclareEngineParameters(); });
    MachineModelCode = 12;
    MachineStatusLine.Ready = true;
    SetBenchHeads(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        char key[64];
        std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow1.Port", c + 1);
        SetBenchParm(key, 10 + c + 1);
        std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "ABC");
        ColumnInks[c].colourIndex = static_cast<std::uint8_t>(c + 1);
        ColumnInks[c].inUse = ColumnInks[c].enabled = true;
    }
    dravmaster::Options o = dravmaster::VirtualOptions(1);
    o.keepSwathes = false;
    dravmaster::Controller sim(o);
    if (!sim.Start()) {
        state.SkipWithError("cannot start the controller simulator");
        return;
    }
    HEAD_SetState(6);
    HEAD_SetState(1);
    for (auto start = Clock::now(); HeadsInitRunning() && since(start) < 30;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (HeadsState.load() != printengine::kHeadsReady) {
        state.SkipWithError("heads not ready");
        HEAD_SetState(0);
        return;
    }
    const int n = HeadNozzlesUsed.load();
    double total = 0;
    int delivered = 0;
    for (auto _ : state) {
        layOutJob(dots, 2, 1, 3, n, 2 * n + 64);
        Job.channels = kChannels;
        Job.advances[0] = n;
        Job.bankEndLines[0] = n;
        Job.totalSwathes = swathes;
        Job.linesPerWake = n;
        BuildConversion(PrintModeId("A"), 'A');
        JobState = kJobReceiving;
        if (!HEAD_StartJob(nullptr)) {
            state.SkipWithError("job not started on the heads");
            break;
        }
        const auto start = Clock::now();
        JOB_CreatePipeline();
        std::vector<std::uint8_t> line(static_cast<std::size_t>(Job.lineLength));
        std::mt19937 random(5);
        for (auto& b : line) b = static_cast<std::uint8_t>(random());
        std::thread producer([&] {
            const std::int64_t lines = static_cast<std::int64_t>(swathes) * n + 48;
            for (std::int64_t l = 0; l < lines && JobState != kJobAborting; ++l) {
                for (int c = 0; c < kChannels; ++c) std::memcpy(JOB_GetLineSlot(c), line.data(), line.size());
                JOB_CommitLine();
            }
        });
        // The pass loop's part: a swathe held by the controller on every channel is printed at once.
        for (int freed = 0; freed < swathes && since(start) < 120;) {
            if (SwathesSent(0) / kChannels > freed) {
                JOB_ReleaseSlots();
                ++freed;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        producer.join();
        for (auto wait = Clock::now(); SwathesSent(0) < swathes * kChannels && since(wait) < 60;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        total += since(start);
        delivered += SwathesSent(0) / kChannels;  // all of them unless the job ran out of its time
        JOB_ShutdownPipeline();
        JobState = kJobNone;
        ClearJobHeader();
    }
    HEAD_SetState(0);
    sim.Stop();
    MachineStatusLine.Ready = false;
    const double widthM = dots * 0.0254 / 600;
    const double perSecond = total > 0 ? delivered / total : 0;
    state.counters["swathes_per_s"] = perSecond;
    state.counters["pass_s"] = model12PassSeconds(widthM);
    state.counters["vs_pass"] = perSecond * model12PassSeconds(widthM);
    state.counters["swathes"] = delivered;
    state.counters["section_MB"] = static_cast<double>(n) * ((dots + 31) / 32 * 32) * 2 / 8 / 1e6;
}
BENCHMARK(BM_EndToEnd)
    ->Args({3200, 6})
    ->Args({kDots18, 12})
    ->Args({kDots32, 12})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
