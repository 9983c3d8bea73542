// The panel's debug monitors against a restart of the machine controller: a monitor's tick reads the automation
// objects inside a read, so the build that frees a monitored block waits for the tick reading it, and while the
// units are being released no tick or press of any monitor reaches what it shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "automation/fieldbus.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "automation/qvfdrv.h"
#include "frameworklib/monitors/debug_monitors.h"
#include "frameworklib/monitors/qvfautomonitor.h"
#include "frameworklib/monitors/qvfdrvmonitor.h"
#include "frameworklib/monitors/qvffbmonitor.h"
#include "frameworklib/monitors/qvfgatewaymonitor.h"
#include "frameworklib/monitors/qvfphasemonitor.h"
#include "frameworklib/monitors/qvfpidmonitor.h"
#include "held_build.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "restart_rig.h"
#include "platform/winsys/screen.h"
#include "scoped_hook.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;

constexpr int kGateway = 7;
// The restart's pause between its stop and its build.
constexpr int kRestartPauseMs = 100;
// A restart that waits for a read frees nothing while it lasts: the read lasts this much longer once it is awaited.
constexpr auto kAwaitedFor = std::chrono::milliseconds(200);

// What the block of the test went through, kept apart from it so that it is read after the block has gone.
struct BlockLife {
    std::atomic<int> reads{0};
    std::atomic<bool> inRead{false}, freed{false}, freedDuringRead{false};
    // Runs inside the next read of the block's values, on the reading thread.
    std::atomic<bool> armed{false};
    std::function<void()> duringRead;
};

// A gateway function block whose monitor values are read on every tick of its monitor.
class WatchedBlock : public VZB_FB {
public:
    explicit WatchedBlock(std::shared_ptr<BlockLife> life)
        : VZB_FB(0, 1, 1, nullptr, nullptr), life_(std::move(life)) {}
    void UpdateMonitorValues() override {
        // A build that does not wait frees this block during the read: only the shared record is touched after.
        const std::shared_ptr<BlockLife> life = life_;
        life->inRead = true;
        ++life->reads;
        if (life->armed.exchange(false) && life->duringRead) life->duringRead();
        life->inRead = false;
    }

private:
    std::shared_ptr<BlockLife> life_;
};

// A unit of the machine with a gateway and a block on it, in a slot of the machine object: the next build frees
// it with the other units, as a builder's unit would be.
class GatewayUnit : public QVFdrv {
public:
    explicit GatewayUnit(std::shared_ptr<BlockLife> life) : block(life), life_(std::move(life)) {
        vzbtable::Slot(kGateway) = &gateway;
        gateway.exchange = [](const VZB_BLOCK&, VZB_BLOCK& reply) {
            reply = VZB_BLOCK{};
            return true;
        };
        block.Attach(kGateway, "Test::block");
    }
    ~GatewayUnit() override {
        if (life_->inRead) life_->freedDuringRead = true;
        life_->freed = true;
    }
    VZB204 gateway{"Test", kGateway};
    WatchedBlock block;

private:
    std::shared_ptr<BlockLife> life_;
};

// A driver on a node without hardware with one field described for its monitor, in the device table.
class DescribedDriver : public QVFdrv {
public:
    DescribedDriver() {
        SetName("Described");
        node = FieldBus::CreateNode(name, "virtual_can:", this);
        if (!node) return;
        node->AddRxPDO(&input, 0, 0);
        static IO_MAP_ROW rows[] = {{100, "Described"}, {101, nullptr}, {1, "in"}, {0, nullptr}};
        AddIoNames(rows);
    }
    std::uint64_t input = 0;
};

// The objects every monitor of the table shows: a unit with a gateway and its block, a described driver, a PID and a
// phase, all of the test's own.
struct Shown {
    PageBench& bench;
    std::shared_ptr<BlockLife> life = std::make_shared<BlockLife>();
    GatewayUnit* unit = nullptr;
    DescribedDriver* driver = nullptr;
    QVFpid pid{"Tension"};
    QVFphase phase{"Unit", "Idle", "Run", nullptr};
};

void click(CWnd& window, int x, int y) {
    RECT r{};
    GetWindowRect(window.m_hWnd, &r);
    winsys::InjectMouse(winsys::MouseAction::Down, r.left + x, r.top + y);
    winsys::InjectMouse(winsys::MouseAction::Up, r.left + x, r.top + y);
    PumpMessages();
}

struct MonitorCase {
    const char* name;
    std::function<void(Shown&)> open;
    std::function<void(Shown&)> during;  // ticks and presses while the build holds, and what they left
    const char* says;                    // the log line that says why, or null
};

}  // namespace

TEST(MonitorsDuringRebuild, TheBuildFreesAMonitoredBlockOnlyOnceTheTickReadingItHasReturned) {
    PageBench bench({.model = "12"});
    const qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; });
    SetCtrlInitTiming({.restartDelayMs = kRestartPauseMs, .cappingStartMs = 1, .cappingStopMs = 1,
                       .threadJoinLimitMs = 5000});
    ASSERT_EQ(CTRL_Init(1), 1);
    const auto life = std::make_shared<BlockLife>();
    auto* unit = new GatewayUnit(life);
    Plotter().AfsIoBoard = unit;
    QVFfbMonitor& monitor = *FbMonitor(0);
    monitor.Toggle(0, 0, &unit->block);
    ASSERT_TRUE(monitor.IsOpen());
    bench.Tick();
    ASSERT_GT(life->reads.load(), 0) << "the monitor's tick did not read the block";

    const qvtest::LogRingCapture log;
    bool buildAwaitedTheRead = false, freedDuringTheRead = true;
    life->duringRead = [&] {
        // Inside the tick's read of the block a restart is asked for: it releases the units before it changes
        // anything (its stop and build come after), and must wait for the read.
        std::thread([] { CTRL_Init(2); }).join();
        buildAwaitedTheRead = qvtest::eventually(pagetest::ReadRefusedElsewhere, std::chrono::seconds(5));
        std::this_thread::sleep_for(kAwaitedFor);
        freedDuringTheRead = life->freed.load();
    };
    life->armed = true;
    const int before = life->reads.load();
    for (int tick = 0; tick < 5 && life->reads.load() == before; ++tick) bench.Tick();
    ASSERT_EQ(life->reads.load(), before + 1) << "no tick read the block";
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));

    EXPECT_TRUE(buildAwaitedTheRead) << "no release of the units began while the tick read the block";
    EXPECT_FALSE(freedDuringTheRead) << "the build freed the block while the tick read it";
    EXPECT_FALSE(life->freedDuringRead.load());
    EXPECT_TRUE(life->freed.load()) << "the build did not free the units after the tick";
    EXPECT_FALSE(log.Holds("Machine units not released"));
    // Built again without the block: the monitor reads nothing of the one that went.
    const int reads = life->reads.load();
    bench.Tick(2);
    EXPECT_EQ(life->reads.load(), reads);
    CloseDebugMonitors();
    SetCtrlInitTiming({});
}

TEST(MonitorsDuringRebuild, NoMonitorReachesWhatItShowsWhileTheUnitsAreReleased) {
    const std::vector<MonitorCase> cases = {
        {"the function block monitor's tick",
         [](Shown& s) { FbMonitor(0)->Toggle(0, 0, &s.unit->block); },
         [](Shown& s) {
             const int reads = s.life->reads.load();
             s.bench.Tick(2);
             EXPECT_EQ(s.life->reads.load(), reads);
         },
         nullptr},
        {"a press on the gateway monitor's maximum",
         [](Shown& s) {
             s.unit->gateway.maxPdosSent = 11;
             GatewayMonitor().Toggle();
         },
         [](Shown& s) {
             click(GatewayMonitor(), 100, QVFgatewayMonitor::kFirstRow + 14 * QVFgatewayMonitor::kMaxPdoSentRow + 7);
             EXPECT_EQ(s.unit->gateway.maxPdosSent, 11u);
         },
         nullptr},
        {"the device monitor's log level button",
         [](Shown& s) { DrvMonitor(0)->Toggle(50, 50, s.driver); },
         [](Shown& s) {
             DrvMonitor(0)->OnTitleButton(3);
             EXPECT_EQ(s.driver->debugFlags, 0);
         },
         nullptr},
        {"the PID monitor's time base",
         [](Shown& s) { PidMonitor(0)->Toggle(60, 60, &s.pid); },
         [](Shown& s) {
             PidMonitor(0)->OnTitleButton(QVFpidMonitor::kBase500);
             EXPECT_EQ(s.pid.historyIntervalMs, 100);
         },
         nullptr},
        {"a press on the phase monitor's log switch",
         [](Shown&) { PhaseMonitor().Toggle(); },
         [](Shown& s) {
             int index = 0, i = 0;
             QVFphase::ForEach([&](QVFphase& p) { index = &p == &s.phase ? i : index, ++i; });
             const int rows = PhaseMonitor().rows;
             click(PhaseMonitor(), QVFphaseMonitor::kColumnWidth * (index / rows) + 50, 20 + 14 * (index % rows) + 7);
             EXPECT_FALSE(s.phase.LogFlag());
         },
         nullptr},
        {"F1 on the automation monitor", [](Shown&) {},
         [](Shown&) {
             AutoMonitor().Toggle();
             EXPECT_FALSE(AutoMonitor().IsOpen());
         },
         "QVFauto Monitor not opened: not built"},
    };
    for (const MonitorCase& c : cases) {
        SCOPED_TRACE(c.name);
        PageBench bench({.model = "12"});
        ASSERT_EQ(CTRL_Init(1), 1);
        Shown shown{bench};
        shown.unit = new GatewayUnit(shown.life);
        shown.driver = new DescribedDriver;
        PLOTTER& m = Plotter();
        m.AfsIoBoard = shown.unit;
        m.AddDevice(shown.driver);
        m.IoModule = shown.driver;
        c.open(shown);
        bench.Tick();
        {
            pagetest::HeldBuild build;
            ASSERT_TRUE(build.Begin());
            const qvtest::LogRingCapture log;
            c.during(shown);
            ASSERT_TRUE(build.Finish());
            if (c.says) {
                EXPECT_TRUE(log.Holds(c.says)) << "no log line \"" << c.says << "\"";
            }
        }
        // Built again without the test's unit and driver: the monitors open on them find them gone.
        bench.Tick(2);
        CloseDebugMonitors();
        FieldBus::DeleteNodes();
    }
}
