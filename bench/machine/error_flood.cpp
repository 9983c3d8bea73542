// An error flood on the machine of model 12: one unit error raised in every cycle of the loop for 10 s, as a
// unit with a fault that stays would raise it. Prints the loop's period error, its cycle work and the size of
// the main panel's posted-message queue before, during and after the flood. The panel shows nothing meanwhile
// (an operator away from the machine): whatever it would have to show waits in its queue.
//   bench_error_flood [seconds per window, default 10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "bench/machine/bench_machine.h"
#include "frameworklib/core/app/panel_queue.h"
#include "machine/plotter.h"

namespace {

using benchmachine::Max;
using benchmachine::Percentile;

struct Flood {
    std::atomic<bool> on{false};
    std::atomic<long> raised{0};
    QVFdrv* unit = nullptr;
};

void floodTask(void* argument) {
    auto* f = static_cast<Flood*>(argument);
    if (!f->on.load(std::memory_order_relaxed) || !f->unit) return;
    f->unit->RaiseDeviceError(500, 2, 0, 0);
    f->raised.fetch_add(1, std::memory_order_relaxed);
}

// The largest queue size seen while it watches.
class QueueWatch {
public:
    explicit QueueWatch(const PanelQueue& queue) : queue_(queue) {
        thread_ = std::thread([this] {
            while (run_) {
                largest_ = std::max(largest_.load(), queue_.Size());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~QueueWatch() {
        run_ = false;
        thread_.join();
    }
    std::size_t Largest() const { return largest_; }

private:
    const PanelQueue& queue_;
    std::atomic<bool> run_{true};
    std::atomic<std::size_t> largest_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmachine::EnterNetwork(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
    std::printf("error flood on model 12, %s\n", benchmachine::MachineLoad().c_str());
    benchmachine::BenchMachine bench({12, 1800, 2, 2, true, true}, "-minitessa", false);
    PanelQueue panel;
    bench.app().SetMainPanel(&panel);
    if (!bench.Start().ready) {
        std::printf("the machine did not start\n");
        return 1;
    }
    QVFauto& automation = bench.automation();
    const std::uint32_t periodUs = qvfauto::PeriodUs(automation.periodSelector);
    benchmachine::CycleSampler sampler(automation, static_cast<std::size_t>(seconds) * 20000 + 10000);
    Flood flood;
    flood.unit = bench.machine().BeltHeaterBoard;
    automation.AddTask(floodTask, &flood);
    // What the start-up left for the panel to show is shown; from here it shows nothing.
    PanelMessage m;
    while (panel.Get(m, std::chrono::milliseconds(0))) {
    }
    bench.app().ClearErrors();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    int failures = 0;
    double before = 0;
    for (const char* window : {"before", "during", "after"}) {
        const bool flooding = std::string(window) == "during";
        benchmachine::TimerProbe probe(periodUs);
        QueueWatch watch(panel);
        const long raised0 = flood.raised.load();
        const std::size_t accepted0 = bench.app().ErrorCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sampler.Clear();
        probe.Record(true);
        sampler.Record(true);
        flood.on = flooding;
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        flood.on = false;
        sampler.Record(false);
        probe.Record(false);
        const std::vector<double> error = sampler.PeriodErrorsUs(), work = sampler.WorkUs(),
                                  bare = probe.PeriodErrorsUs();
        std::printf("%-6s: %ld errors raised, %zu reached the application; panel queue %zu at the end, at most %zu\n",
                    window, flood.raised.load() - raised0, bench.app().ErrorCount() - accepted0, panel.Size(),
                    watch.Largest());
        std::printf("        period error p50 %6.1f p99 %7.1f max %8.1f us (bare timer p99 %.1f); cycle work p50 %.1f "
                    "p99 %.1f max %.1f us\n",
                    Percentile(error, 0.5), Percentile(error, 0.99), Max(error), Percentile(bare, 0.99),
                    Percentile(work, 0.5), Percentile(work, 0.99), Max(work));
        if (!flooding) before = std::max(before, Percentile(error, 0.99));
        // Bounded: the queue holds each distinct error once, the loop keeps its period within a few of its own
        // periods of the quiet windows.
        if (watch.Largest() > 16) ++failures;
        if (Percentile(error, 0.99) > std::max(4.0 * before, 2.0 * periodUs)) ++failures;
    }
    benchmachine::DumpLog("");
    bench.app().SetMainPanel(nullptr);
    bench.Stop();
    return failures ? 1 : 0;
}
