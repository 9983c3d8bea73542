#include "bench/machine/bench_machine.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app/parameters/declare_parameters.h"
#include "automation/fieldbus.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb204.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "bench/alloc/loop_allocations.h"
#include "corelib/qv.h"
#include "corelib/system/iplatform.h"
#include "corelib/system/platform_manager.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/hooks/app_hooks.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_run.h"
#include "machine/plotter.h"
#include "platform/timer/periodic_timer.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/machines/machine_set.h"
#include "state/machine_model.h"
#include "state/printer_state.h"
#include "tests/common/netns.h"

namespace benchmachine {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDoorsLimitMs = 60000;
constexpr int kStartupLimitMs = 300000;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Per node, from its first to its last SDO request of each bus start (a run of requests to one node), in the
// requests a gateway received between two times.
void driverStarts(const std::function<std::string(int line, int node)>& nameOf, gwsim::GatewaySim& gateway,
                  int number, Clock::time_point from, Clock::time_point to, std::vector<DriverStart>& out) {
    const auto requests = gateway.Requests();
    const auto times = gateway.RequestTimes();
    std::map<std::pair<int, int>, DriverStart> nodes;
    int lastKey = -1;
    Clock::time_point runStart{};
    Clock::time_point runLast{};
    auto close = [&] {
        if (lastKey < 0) return;
        nodes[{lastKey >> 8, lastKey & 0xFF}].ms += msBetween(runStart, runLast);
    };
    for (std::size_t i = 0; i < requests.size() && i < times.size(); ++i) {
        if (times[i] < from || times[i] > to) continue;
        const std::uint32_t code = vzb::u32At(requests[i].data());
        if (code == vzb::CmdGetVersion) {
            // A new bus start: the wait for it belongs to the bus, not to the node whose run it splits.
            close();
            lastKey = -1;
            continue;
        }
        if (code != vzb::CmdWriteSdo && code != vzb::CmdReadSdo) continue;
        const int key = requests[i][4] << 8 | requests[i][5];
        DriverStart& d = nodes[{key >> 8, key & 0xFF}];
        if (key != lastKey) {
            close();
            lastKey = key;
            runStart = times[i];
        } else {
            d.longestGapMs = std::max(d.longestGapMs, msBetween(runLast, times[i]));
        }
        runLast = times[i];
        ++d.transfers;
    }
    close();
    for (auto& [where, d] : nodes) {
        d.gateway = number;
        d.name = nameOf(where.first, where.second);
        if (d.name.empty())
            d.name = "gateway " + std::to_string(number) + " line " + std::to_string(where.first) + " node " +
                     std::to_string(where.second);
        out.push_back(d);
    }
}

struct TimedBuild {
    bool built = false;
    Clock::time_point start, firstCycle;
};

// CTRL_Init(1) (build, field-bus start, loop) timed until the loop's first cycle.
TimedBuild timedBuild() {
    TimedBuild t;
    t.start = Clock::now();
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        // One more look after the wait below ended: it may see the first cycle before this thread does.
        for (;;) {
            if (QVFauto* a = QVFauto::Instance(); a && a->Cycles() > 0) {
                t.firstCycle = Clock::now();
                return;
            }
            if (!watching) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    t.built = CTRL_Init(1) == 1;
    if (t.built)
        waitFor([] { return QVFauto::Instance() && QVFauto::Instance()->Cycles() > 0; },
                std::chrono::seconds(10));
    watching = false;
    watcher.join();
    return t;
}

// The program's parameters in the bench's folder: the application's declarations, and the simulated machine's
// wiring written into the group files before they load, as a start of the simulated machine writes it.
void loadParameters(const std::string& folder, BenchApp& app,
                    const std::vector<std::pair<std::string, std::string>>& wiring) {
    ResetParmRegistry();
    SetParmFolder(folder);
    SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
    if (std::string error; !SetParmsInFiles(folder, wiring, error))
        std::fprintf(stderr, "the wiring cannot be written: %s\n", error.c_str());
    MachineModelCode = SelectMachineModel(app.CommandLine().CommandLine());
    DeclareApplicationParameters();
    MachinePrepare();
    Load();
}

// The median time of an SDO read through a gateway (the device type of one of its nodes), from the
// controller's side: what one transfer needs of the network, the gateway and the device model.
double roundTrip(int gateway, int line, int node) {
    VZB204* g = vzbtable::Slot(gateway);
    if (!g) return 0;
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        std::uint8_t value[4];
        const auto start = Clock::now();
        if (g->ReadSDO(line, node, 0x1000, 0, sizeof value, value) != sizeof value) return 0;
        times.push_back(msBetween(start, Clock::now()));
    }
    return Percentile(times, 0.5);
}

}  // namespace

BenchApp::BenchApp(const char* option) { ParseCommandLine({"ORUfw64", option}); }

bool BenchApp::SetError(const ErrorRecord& e) {
    {
        std::lock_guard lock(mutex_);
        ++count_;
        // A flood would fill memory with its copies: the first few of a run are kept as examples.
        if (errors_.size() < 64)
            errors_.push_back(std::to_string(e.code) + "/" + std::to_string(e.value1) + " " + e.deviceName + " " +
                              e.message);
    }
    return KvrApp::SetError(e);
}

std::vector<std::string> BenchApp::Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::size_t BenchApp::ErrorCount() {
    std::lock_guard lock(mutex_);
    return count_;
}

void BenchApp::ClearErrors() {
    std::lock_guard lock(mutex_);
    errors_.clear();
    count_ = 0;
}

BenchMachine::BenchMachine(const beltrig::Options& options, const char* option, bool dictionaries)
    : folder_(MakeFolder("qvbench")), app_(option), rig_(options), dictionaries_(dictionaries) {}

BenchMachine::~BenchMachine() {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

PLOTTER& BenchMachine::machine() { return Plotter(); }
QVFauto& BenchMachine::automation() { return *QVFauto::Instance(); }

bool BenchMachine::startupSequence() {
    if (!beltrig::WaitDoorsClosed(kDoorsLimitMs)) return false;
    if (CTRL_StartupThread() != 1) return false;
    CTRL_JoinBackgroundThreads(kStartupLimitMs);
    return app_.PrinterState() == printer_state::kRunning;
}

Bringup BenchMachine::Start() {
    Bringup b;
    qv::initialize(0);
    fs::current_path(folder_);
    rig_.WriteDeviceConfigs(folder_, dictionaries_);
    VZB204::Install();
    ACC_DEV_MODBUS::Install();
    qvf::hooks::RegisterAxisErrors.Install(&QVFdrv::RegisterAxisErrors);
    if (!rig_.Start()) {
        std::fprintf(stderr, "the simulators cannot listen (are the machine addresses on lo?)\n");
        return b;
    }
    std::vector<std::pair<std::string, std::string>> wiring;
    for (const auto& [key, value] : rig_.Wiring()) wiring.emplace_back(key, fmt::format("{}", value));
    loadParameters(folder_, app_, wiring);
    started_ = true;

    CTRL_UpdateMotionParameters(false);
    CTRL_UpdateInkParameters(false, false);
    const TimedBuild t = timedBuild();
    if (!t.built) return b;
    const auto t0 = t.start;
    const Clock::time_point firstCycle = t.firstCycle;

    Clock::time_point firstRequest = firstCycle;
    for (int g : {1, 4, 5}) {
        gwsim::GatewaySim* gateway = rig_.Gateway(g);
        if (!gateway) continue;
        for (const auto& t : gateway->RequestTimes())
            if (t >= t0 && t < firstRequest) firstRequest = t;
        auto nameOf = [this, g](int line, int node) {
            for (const beltrig::Device& device : rig_.Devices())
                if (device.gateway == g && device.line == line && device.node == node) return device.name;
            return std::string();
        };
        driverStarts(nameOf, *gateway, g, t0, firstCycle, b.drivers);
        if (g != 1) continue;
        for (const auto& r : gateway->Requests())
            if (vzb::u32At(r.data()) == vzb::CmdGetVersion) ++b.busStarts;
    }
    b.buildMs = msBetween(t0, firstRequest);
    b.busMs = msBetween(firstRequest, firstCycle);
    for (const beltrig::Device& device : rig_.Devices())
        if (!b.roundTripMs.count(device.gateway) && device.line < 2)
            if (double ms = roundTrip(device.gateway, device.line, device.node); ms > 0) b.roundTripMs[device.gateway] = ms;
    const auto t1 = Clock::now();
    b.ready = startupSequence();
    b.startupMs = msBetween(t1, Clock::now());
    return b;
}

bool BenchMachine::Restart() {
    // As the restart thread does it.
    CTRL_Init(0);
    if (CTRL_Init(1) != 1) return false;
    return startupSequence();
}

void BenchMachine::Stop() {
    if (!started_) return;
    started_ = false;
    MachineStop();
    rig_.Stop();
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    ResetParmRegistry();
}

RollMachine::RollMachine() : folder_(MakeFolder("qvbench10")), app_("-va4_16") {}

RollMachine::~RollMachine() {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

Bringup RollMachine::Start() {
    Bringup b;
    qv::initialize(0);
    fs::current_path(folder_);
    VZB204::Install();
    qvf::hooks::RegisterAxisErrors.Install(&QVFdrv::RegisterAxisErrors);
    set_ = qv::sim::makeMachineSet("va4_16");
    gateway_ = std::make_unique<gwsim::GatewaySim>();
    for (const auto& m : set_->models) gateway_->AddModel(m.line, m.node, m.model);
    if (!gateway_->Start()) {
        std::fprintf(stderr, "the gateway simulator cannot listen (is 2.1.1.1 on lo?)\n");
        return b;
    }
    // The media path moves with real time beside the models, as in the gateway simulator program.
    stepping_ = true;
    mechanics_ = std::thread([this] {
        const auto start = Clock::now();
        while (stepping_) {
            set_->step(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    loadParameters(folder_, app_, set_->wiring);
    started_ = true;

    CTRL_UpdateMotionParameters(false);
    CTRL_UpdateInkParameters(false, false);
    const TimedBuild t = timedBuild();
    if (!t.built) return b;
    Clock::time_point firstRequest = t.firstCycle;
    for (const auto& time : gateway_->RequestTimes())
        if (time >= t.start && time < firstRequest) firstRequest = time;
    for (const auto& r : gateway_->Requests())
        if (vzb::u32At(r.data()) == vzb::CmdGetVersion) ++b.busStarts;
    auto nameOf = [](int line, int node) {
        const ACC_DEV* n = FieldBus::FindGatewayNode(1, line, node);
        return n ? std::string(n->name) : std::string();
    };
    driverStarts(nameOf, *gateway_, 1, t.start, t.firstCycle, b.drivers);
    b.buildMs = msBetween(t.start, firstRequest);
    b.busMs = msBetween(firstRequest, t.firstCycle);
    const auto t1 = Clock::now();
    b.ready = CTRL_StartupThread() == 1 && CTRL_JoinBackgroundThreads(kStartupLimitMs) && app_.PrinterState() == printer_state::kRunning;
    b.startupMs = msBetween(t1, Clock::now());
    return b;
}

void RollMachine::Stop() {
    if (!started_) return;
    started_ = false;
    MachineStop();
    stepping_ = false;
    if (mechanics_.joinable()) mechanics_.join();
    if (gateway_) gateway_->Stop();
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    ResetParmRegistry();
}

CycleSampler::CycleSampler(QVFauto& automation, std::size_t capacity)
    : automation_(automation), periodUs_(qvfauto::PeriodUs(automation.periodSelector)), samples_(capacity) {
    automation_.AddTask(&CycleSampler::task, this);
}

void CycleSampler::task(void* self) {
    auto* s = static_cast<CycleSampler*>(self);
    loopalloc::loopThread = std::this_thread::get_id();
    if (!s->on_.load(std::memory_order_relaxed)) return;
    const std::size_t n = s->count_.load(std::memory_order_relaxed);
    if (n >= s->samples_.size()) return;
    const QVFauto::Statistics st = s->automation_.Stats();
    s->samples_[n] = {st.lastStartNs, st.lastWorkNs, st.lastWokenByReceive};
    s->count_.store(n + 1, std::memory_order_release);
}


void CycleSampler::Record(bool on) { on_ = on; }

void CycleSampler::Clear() { count_ = 0; }

std::vector<double> CycleSampler::WorkUs() const {
    std::vector<double> v;
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) v.push_back(samples_[i].workNs / 1e3);
    return v;
}

std::vector<double> CycleSampler::PeriodErrorsUs() const {
    std::vector<double> v;
    const std::size_t n = count_.load(std::memory_order_acquire);
    std::int64_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (samples_[i].byReceive) continue;
        if (last) v.push_back(std::abs((samples_[i].startNs - last) / 1e3 - periodUs_));
        last = samples_[i].startNs;
    }
    return v;
}

int CycleSampler::ReceiveWakes() const {
    int wakes = 0;
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) wakes += samples_[i].byReceive;
    return wakes;
}

int CycleSampler::OverPeriod() const {
    int over = 0;
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) over += samples_[i].workNs > std::int64_t(periodUs_) * 1000;
    return over;
}

TimerProbe::TimerProbe(std::uint32_t periodUs) : periodUs_(periodUs) {
    wakes_.reserve(400000);
    thread_ = std::thread([this] {
        if (auto* p = qv::system::PlatformManager::instance())
            p->setThreadPriority(p->getCurrentThreadId(), qv::system::Highest);
        qv::timer::PeriodicTimer timer(periodUs_);
        while (run_) {
            timer.Wait();
            const std::int64_t now = qvf::control::PerformanceCounter();
            std::lock_guard lock(mutex_);
            if (recording_ && wakes_.size() < wakes_.capacity()) wakes_.push_back(now);
        }
    });
}

TimerProbe::~TimerProbe() {
    run_ = false;
    thread_.join();
}

void TimerProbe::Record(bool on) {
    std::lock_guard lock(mutex_);
    if (on) wakes_.clear();
    recording_ = on;
}

std::vector<double> TimerProbe::PeriodErrorsUs() const {
    std::lock_guard lock(mutex_);
    std::vector<double> e;
    for (std::size_t i = 1; i < wakes_.size(); ++i) e.push_back(std::abs((wakes_[i] - wakes_[i - 1]) / 1e3 - periodUs_));
    return e;
}

std::string MakeFolder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string MachineLoad() {
    double l[3] = {};
    std::ifstream in("/proc/loadavg");
    in >> l[0] >> l[1] >> l[2];
    char text[96];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f, %ld cores", l[0], l[1], l[2],
                  sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

void DumpLog(const char* suffix) {
    const char* path = std::getenv("QV_BENCH_LOG");
    if (!path) return;
    std::ofstream out(std::string(path) + suffix);
    EventLogger& log = EventLogger::Instance();
    const std::int32_t head = log.HeadCount();
    for (std::int32_t c = head > 8000 ? head - 8000 : 0; c != head; ++c) {
        const LogEntry& e = log.Entry(c);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%d.%03u ", e.time % 100000, static_cast<unsigned>(e.milliseconds));
        out << stamp << log.SourceName(e.source) << " " << e.text << "\n";
    }
}

void EnterNetwork(int argc, char** argv) { qvtest::EnterPrivateNetwork(argc, argv, beltrig::Addresses()); }

}  // namespace benchmachine
