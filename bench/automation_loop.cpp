// Runs the automation loop with 64 drivers of 8 input and 8 output PDOs on nodes without hardware, and
// prints the period error, the cycle duration and the slow cycles; also counts allocations made by the loop
// thread once it is in steady state.
//   bench_automation_loop [seconds per run, default 10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "bench/alloc/loop_allocations.h"

namespace {

class BenchDriver : public QVFdrv {
public:
    explicit BenchDriver(int i) {
        char n[32];
        std::snprintf(n, sizeof n, "Drv%d", i);
        SetName(n);
        node = FieldBus::CreateNode(n, "virtual_can:", this);
        for (int p = 0; p < 8; ++p) {
            node->AddRxPDO(&in[p], 0, 0);
            node->AddTxPDO(&out[p], 0);
        }
    }
    void Process() override {
        // Some outputs change every cycle so the send pass has work.
        for (int p = 0; p < 8; ++p) out[p] = in[p] + static_cast<std::uint64_t>(p & 1 ? ++counter : 0);
    }
    std::uint64_t in[8] = {}, out[8] = {};
    std::uint64_t counter = 0;
};

struct Samples {
    std::vector<std::int64_t> taskTimes;
    std::vector<std::int64_t> cycleNs;
    std::size_t count = 0;
    QVFauto* automation = nullptr;
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sampleTask(void* arg) {
    auto* s = static_cast<Samples*>(arg);
    if (s->count == 0) loopalloc::loopThread = std::this_thread::get_id();
    if (s->count < s->taskTimes.size()) {
        s->taskTimes[s->count] = nowNs();
        s->cycleNs[s->count] = s->automation->Stats().lastCycleNs;
        ++s->count;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

void run(int selector, int seconds) {
    FieldBus::DeleteNodes();
    QVFauto automation;
    automation.periodSelector = static_cast<std::uint8_t>(selector);
    automation.startDelayMs = 0;
    std::vector<std::unique_ptr<BenchDriver>> drivers;
    for (int i = 0; i < 64; ++i) {
        drivers.push_back(std::make_unique<BenchDriver>(i));
        automation.AddDevice(drivers.back().get());
    }
    Samples s;
    s.automation = &automation;
    std::size_t capacity = static_cast<std::size_t>(seconds) * 1100 + 1000;
    s.taskTimes.assign(capacity, 0);
    s.cycleNs.assign(capacity, 0);
    automation.AddTask(sampleTask, &s);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        // One received PDO per node and millisecond, as a busy bus would deliver them.
        std::uint64_t v = 0;
        while (feeding) {
            ++v;
            for (int i = 0; i < FieldBus::NodeCount(); ++i)
                FieldBus::Node(i)->PushReceived(static_cast<std::uint8_t>(v % 8), reinterpret_cast<std::uint8_t*>(&v), 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    automation.StartLoop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long before = loopalloc::allocations.load();
    loopalloc::counting = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds > 2 ? seconds - 2 : 1));
    loopalloc::counting = false;
    long steadyAllocations = loopalloc::allocations.load() - before;
    feeding = false;
    feeder.join();
    int slow = automation.Stats().slowCycles;
    automation.StopLoop();

    double periodMs = qvfauto::PeriodUs(selector) / 1000.0;
    std::vector<double> periodError, cycle;
    for (std::size_t i = 1; i < s.count; ++i) {
        periodError.push_back(std::abs((s.taskTimes[i] - s.taskTimes[i - 1]) / 1e6 - periodMs));
        cycle.push_back(s.cycleNs[i] / 1e6);
    }
    std::printf("period %.0f ms, %zu cycles: period error p50 %.3f p99 %.3f max %.3f ms; cycle p50 %.3f p99 %.3f "
                "max %.3f ms; slow cycles %d; loop-thread allocations in steady state %ld\n",
                periodMs, s.count, percentile(periodError, 0.5), percentile(periodError, 0.99),
                periodError.empty() ? 0 : *std::max_element(periodError.begin(), periodError.end()),
                percentile(cycle, 0.5), percentile(cycle, 0.99),
                cycle.empty() ? 0 : *std::max_element(cycle.begin(), cycle.end()), slow, steadyAllocations);
    FieldBus::DeleteNodes();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
    run(2, seconds);  // 1 ms
    run(1, seconds);  // 5 ms
    return 0;
}
