// The whole machine: model 12 (every device, the moving roll's function blocks, the external rolls), then model
// 10 (its rolls and their media path), each built wired against its simulators and run by its automation loop
// at the loop's configured period, as the controller runs it. Prints the bring-up (build, field-bus start with
// the Lexium dictionary downloads, start-up sequence) in total and per driver, then for the machine at rest and
// with the carriage and belt moving: the cycle's work (receive through send, timer wait excluded) p50/p99/max,
// the period error p50/p99/max beside a bare periodic timer run in the same process, slow cycles, allocations
// on the loop thread, and SDO transfers per 10,000 cycles; last the SDO transfers after one parameter push.
//   bench_machine [seconds per window, default 20] [--held: the drives already hold their dictionaries]
//                 [--model=12|10, default both]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "bench/alloc/loop_allocations.h"
#include "bench/machine/bench_machine.h"
#include "corelib/system/iplatform.h"
#include "corelib/system/platform_manager.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "platform/instance/instance.h"
#include "platform/process/child_process.h"
#include "platform/timer/periodic_timer.h"

namespace {

using benchmachine::Max;
using benchmachine::Percentile;

struct Window {
    std::vector<double> workUs, periodErrorUs, probeErrorUs;
    long allocations = 0;
    int slowCycles = 0, overPeriod = 0, receiveWakes = 0;
    long cycles = 0, sdo = 0;
};

Window measure(QVFauto& automation, benchmachine::CycleSampler& sampler, int seconds) {
    const std::uint32_t periodUs = qvfauto::PeriodUs(automation.periodSelector);
    Window w;
    benchmachine::TimerProbe probe(periodUs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sampler.Clear();
    const QVFauto::Statistics before = automation.Stats();
    const long cycles0 = automation.Cycles();
    const long allocations0 = loopalloc::allocations.load();
    loopalloc::counting = true;
    probe.Record(true);
    sampler.Record(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sampler.Record(false);
    probe.Record(false);
    loopalloc::counting = false;
    w.allocations = loopalloc::allocations.load() - allocations0;
    const QVFauto::Statistics after = automation.Stats();
    w.slowCycles = after.slowCycles - before.slowCycles;
    w.cycles = automation.Cycles() - cycles0;
    w.sdo = after.sdoWrites + after.sdoReads - (before.sdoWrites + before.sdoReads);
    w.probeErrorUs = probe.PeriodErrorsUs();
    w.workUs = sampler.WorkUs();
    w.periodErrorUs = sampler.PeriodErrorsUs();
    w.receiveWakes = sampler.ReceiveWakes();
    w.overPeriod = sampler.OverPeriod();
    return w;
}

void print(const char* title, const Window& w, std::uint32_t periodUs) {
    std::printf("%s: %ld cycles (%d woken by a received PDO)\n", title, w.cycles, w.receiveWakes);
    std::printf("  cycle work        p50 %7.1f  p99 %7.1f  max %8.1f us  (p99 %.1f %% of the %u us period)\n",
                Percentile(w.workUs, 0.5), Percentile(w.workUs, 0.99), Max(w.workUs),
                Percentile(w.workUs, 0.99) * 100.0 / periodUs, periodUs);
    std::printf("  period error      p50 %7.1f  p99 %7.1f  max %8.1f us\n", Percentile(w.periodErrorUs, 0.5),
                Percentile(w.periodErrorUs, 0.99), Max(w.periodErrorUs));
    std::printf("  bare timer probe  p50 %7.1f  p99 %7.1f  max %8.1f us  (loop p99 / probe p99 = %.2f)\n",
                Percentile(w.probeErrorUs, 0.5), Percentile(w.probeErrorUs, 0.99), Max(w.probeErrorUs),
                Percentile(w.probeErrorUs, 0.99) > 0 ? Percentile(w.periodErrorUs, 0.99) / Percentile(w.probeErrorUs, 0.99)
                                                     : 0.0);
    std::printf("  slow cycles %d (the loop's limit), %d with work over the period; loop-thread allocations %ld; "
                "SDO transfers %ld (%.1f per 10,000 cycles)\n",
                w.slowCycles, w.overPeriod, w.allocations, w.sdo, w.cycles ? w.sdo * 10000.0 / w.cycles : 0.0);
}

// The carriage across and back and the belt forward and back, over and over, while the window runs.
class Motion {
public:
    // beltPower: the belt's drive is powered by an output of its own only for its moves (model 12). Without
    // withBelt the carriage moves alone (a roll machine's belt moves only with the rolls, in a media feed).
    Motion(bool beltPower, bool withBelt) {
        thread_ = std::thread([this, beltPower, withBelt] {
            // 100 mm across in a quarter of a second and back.
            const int far = ParmInt("Motion.Carriage.CappingPosition") + XMm(100);
            const int speed = 4 * XMm(100);
            // The belt is powered only for its own moves: the carriage does not move while it is engaged.
            auto belt = [beltPower, withBelt](int distance) {
                if (!withBelt) return 1;
                if (beltPower) CTRL_SetOutput(9, 1);
                const int done = CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, distance, 1, 4000);
                if (beltPower) CTRL_SetOutput(9, 0);
                return done;
            };
            CTRL_SetOutput(27, 1);
            CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0);
            CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, ParmInt("Motion.CarriageHeight.Offset") + ZMm(2), 0);
            while (run_) {
                bool done = CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, far, 0, speed) == 1;
                done = belt(4000) == 1 && done;
                done = CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.CappingPosition"), 0,
                                           speed) == 1 && done;
                done = belt(-4000) == 1 && done;
                (done ? rounds_ : failed_)++;
            }
            CTRL_SetOutput(27, 0);
        });
    }
    ~Motion() {
        run_ = false;
        thread_.join();
    }
    int Rounds() const { return rounds_; }
    int Failed() const { return failed_; }

private:
    std::atomic<bool> run_{true};
    std::atomic<int> rounds_{0}, failed_{0};
    std::thread thread_;
};

void setParameter(const char* key, double value) {
    if (QVFparm* p = QVFparm::Find(key); p && p != &ParmFallback) p->SetValue(value, false);
}

void printBringup(const benchmachine::Bringup& b, const char* dictionaries) {
    std::printf("bring-up: build %.0f ms, field-bus start %.0f ms (%d bus starts, Lexium dictionaries %s), "
                "total %.0f ms; start-up sequence %.0f ms; %s\n",
                b.buildMs, b.busMs, b.busStarts, dictionaries, b.buildMs + b.busMs, b.startupMs,
                b.ready ? "ready" : "NOT READY");
    for (const auto& [gateway, ms] : b.roundTripMs) std::printf("  gateway %d round trip %.3f ms\n", gateway, ms);
    std::vector<benchmachine::DriverStart> drivers = b.drivers;
    std::sort(drivers.begin(), drivers.end(), [](const auto& a, const auto& c) { return a.ms > c.ms; });
    int over = 0;
    std::printf("  %-16s %10s  %8s  %10s  %10s  %s\n", "device", "bring-up", "SDO", "longest gap", "goal", "");
    for (const auto& d : drivers) {
        // Goal: no more than three round trips of its gateway per transfer.
        const auto rtt = b.roundTripMs.find(d.gateway);
        const double goal = rtt == b.roundTripMs.end() ? 0 : 3.0 * d.transfers * rtt->second;
        const bool met = goal > 0 && d.ms <= goal;
        over += goal > 0 && !met;
        std::printf("  %-16s %7.1f ms  %4d SDO  %7.1f ms  %7.1f ms  %s\n", d.name.c_str(), d.ms, d.transfers,
                    d.longestGapMs, goal, goal == 0 ? "" : met ? "ok" : "OVER");
    }
    std::printf("  %d of %zu devices over 3 x transfers x round trip\n", over, drivers.size());
}

// The machine at rest, then moving, then one parameter push; the number of goals missed.
int runWindows(benchmachine::BenchApp& app, benchmachine::CycleSampler& sampler, int seconds, bool beltPower,
               bool withBelt) {
    QVFauto& automation = *QVFauto::Instance();
    const std::uint32_t periodUs = qvfauto::PeriodUs(automation.periodSelector);
    std::printf("loop period %u us (selector %d), slow-cycle limit %d ms\n", periodUs, automation.periodSelector,
                automation.slowThresholdMs);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    int failures = 0;
    const Window rest = measure(automation, sampler, seconds);
    print("at rest", rest, periodUs);
    failures += rest.allocations != 0 || rest.sdo != 0;
    {
        Motion motion(beltPower, withBelt);
        const Window moving = measure(automation, sampler, seconds);
        print(withBelt ? "carriage and belt moving" : "carriage moving", moving, periodUs);
        std::printf("  (%d rounds of the carriage across and back%s, %d failed)\n", motion.Rounds(),
                    withBelt ? " and the belt forward and back" : "", motion.Failed());
        for (const std::string& e : app.Errors()) std::printf("  error %s\n", e.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // One parameter push: the meniscus set point travels in a PDO, the two encoder refreshes by SDO.
    PLOTTER& m = Plotter();
    setParameter("InkSupply.Color1.TargetMeniscus", ParmValue("InkSupply.Color1.TargetMeniscus") + 1);
    const int bySdo = 2;
    m.XAxisUnit->axes[m.XAxisIndex].encoderRefreshMs += 50;
    m.MediaAxisUnit->axes[m.MediaAxisIndex].encoderRefreshMs += 4;
    const QVFauto::Statistics before = automation.Stats();
    const long sdo0 = before.sdoWrites + before.sdoReads;
    const long cycles0 = automation.Cycles();
    CTRL_UpdateMotionParameters(true);
    CTRL_UpdateInkParameters(true, true);
    while (automation.Cycles() - cycles0 < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const QVFauto::Statistics after = automation.Stats();
    const long pushed = after.sdoWrites + after.sdoReads - sdo0;
    std::printf("parameter push: 3 values changed, %d of them sent by SDO; SDO transfers in the next %ld cycles: %ld\n",
                bySdo, automation.Cycles() - cycles0, pushed);
    failures += pushed != bySdo;
    return failures;
}

// Brings the machine up, prints its bring-up, then runs its windows; beltMachine: model 12's belt power and moves.
template <class Bench>
int startAndRun(Bench& bench, const char* dictionaries, const char* startLog, const char* runLog, int seconds,
                bool beltMachine) {
    const benchmachine::Bringup b = bench.Start();
    printBringup(b, dictionaries);
    benchmachine::DumpLog(startLog);
    if (!b.ready) {
        for (const std::string& e : bench.app().Errors()) std::printf("  error %s\n", e.c_str());
        return 1;
    }
    // The sampler's task runs in the loop until the machine stops: the sampler outlives the loop.
    benchmachine::CycleSampler sampler(*QVFauto::Instance(), static_cast<std::size_t>(seconds) * 20000 + 10000);
    int failures = runWindows(bench.app(), sampler, seconds, beltMachine, beltMachine);
    benchmachine::DumpLog(runLog);
    bench.Stop();
    // Every parameter the machine read was declared by the application's tables.
    for (const std::string& key : ParmsReadUndeclared()) {
        std::printf("  parameter %s read but not declared\n", key.c_str());
        ++failures;
    }
    return failures;
}

int runModel12(int seconds, bool held) {
    const beltrig::Options options{12, 1800, 2, 2, true, held};
    std::printf("== model 12 (-minitessa), %s\n", benchmachine::MachineLoad().c_str());
    benchmachine::BenchMachine bench(options, "-minitessa", !held);
    return startAndRun(bench, held ? "already held" : "downloaded", ".start", "", seconds, true);
}

int runModel10(int seconds) {
    std::printf("== model 10 (-va4_16), %s\n", benchmachine::MachineLoad().c_str());
    benchmachine::RollMachine bench;
    return startAndRun(bench, "already held", ".start10", ".10", seconds, false);
}

}  // namespace

int main(int argc, char** argv) {
    benchmachine::EnterNetwork(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = 20;
    bool held = false;
    std::string model = "all";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--held") held = true;
        else if (a.rfind("--model=", 0) == 0) model = a.substr(8);
        else seconds = std::max(3, std::atoi(argv[i]));
    }
    if (model == "all") {
        // Each machine in a process of its own, as the controller only ever runs one model per start.
        int failures = 0;
        for (const char* m : {"12", "10"}) {
            qv::process::ChildProcess child;
            std::vector<std::string> args = {argv[0], std::string("--model=") + m, std::to_string(seconds)};
            if (held) args.push_back("--held");
            if (!child.start(qv::platform::programPath(), args)) {
                std::fprintf(stderr, "cannot run the model %s bench\n", m);
                ++failures;
                continue;
            }
            for (char c; child.readByte(c);) std::putchar(c);
            failures += child.wait() != 0;
        }
        return failures ? 1 : 0;
    }
    int failures = 0;
    if (model == "12") failures += runModel12(seconds, held);
    else if (model == "10") failures += runModel10(seconds);
    else {
        std::fprintf(stderr, "unknown model %s (12 or 10)\n", model.c_str());
        return 2;
    }
    return failures ? 1 : 0;
}
