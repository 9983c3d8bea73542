// The pass loop without a machine ("-no_ctrl": moves take no time, each pass waits the designed 100 ms scaled
// down) fed by the whole pipeline of a narrow job without heads: the loop's own time per pass beyond that wait,
// and the pipeline's lead (swathes ready when a pass starts) against the time between passes, in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "automation/manual_event.h"
#include "bench_app.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_remote.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/head_parameters.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/scaled_time.h"
#include "state/machine_model.h"

namespace {
constexpr int kWidth = 2048;  // pixels, 4-bit input
constexpr int kSwathes = 30;


bool startJob() {
    MachineModelCode = 4;
    HeadDpiY = 300;
    HeadNozzlesUsed = 1328;
    HeadNozzlesData = 2656;
    SetBenchHeads(4);
    printengine::ResetPrintModes();
    PRINTMODE_Init();
    JobHeader job = BenchJobHeader(kWidth, kSwathes * 1328 / 2 - 200);
    return JOB_StartWith(job, nullptr);
}

// Arg: the time scale; the designed 100 ms between passes becomes 100 / scale ms (1 ms at least).
void passLoop(benchmark::State& state) {
    static BenchApp app("bench_pass_loop", {"-no_ctrl"});
    const double scale = static_cast<double>(state.range(0));
    printengine::SetTimeScale(scale);
    PrintingAllowedEvent().Set();
    const double between = std::max(1.0, 100.0 / scale);
    double passes = 0, seconds = 0, leadSum = 0, leadSamples = 0;
    for (auto _ : state) {
        if (!startJob()) {
            state.SkipWithError("job refused");
            break;
        }
        const int total = Job.totalSwathes;
        std::atomic<bool> done{false};
        // The swathes ready each time a pass starts (passes printed moves on).
        std::thread sampler([&] {
            int seen = -1;
            while (!done) {
                const int printed = std::atomic_ref<std::int32_t>(Job.passesPrinted).load();
                if (printed != seen) {
                    seen = printed;
                    leadSum += JobSwathesAvailable.load();
                    leadSamples += 1;
                }
                std::this_thread::yield();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> line(Job.lineLength, 0x12);
        for (int l = 0; l < Job.height; ++l) {
            for (int c = 0; c < Job.channels; ++c) std::memcpy(JOB_GetLineSlot(c), line.data(), line.size());
            JOB_CommitLine();
        }
        JOB_End();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        passes += total;
        done = true;
        sampler.join();
        printengine::ClearJobHeader();
    }
    PrintingAllowedEvent().Reset();
    printengine::SetTimeScale(1);
    state.counters["between_ms"] = between;
    state.counters["per_pass_ms"] = passes > 0 ? seconds * 1000 / passes : 0;
    state.counters["overhead_ms"] = passes > 0 ? seconds * 1000 / passes - between : 0;
    state.counters["lead_swathes"] = leadSamples > 0 ? leadSum / leadSamples : 0;
}
BENCHMARK(passLoop)->Arg(1)->Arg(10)->Arg(100)->ArgName("time_scale")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
