// The automation, gateway and function-block monitors on the headless screen: what the rows hold, where the
// monitors open, presses on rows and title bars, and tables past the windows' limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/monitors/qvfautomonitor.h"
#include "frameworklib/monitors/qvfdrvmonitor.h"
#include "frameworklib/monitors/qvffbmonitor.h"
#include "frameworklib/monitors/qvfgatewaymonitor.h"
#include "frameworklib/monitors/qvfphasemonitor.h"
#include "frameworklib/monitors/qvfpidmonitor.h"
#include "frameworklib/ui/panel_hooks.h"
#include "hud_fixture.h"
#include "panel_fixture.h"
#include "recording_app.h"
#include "saved_panel_hooks.h"

namespace {

using hudtest::Click;
using hudtest::HudScreen;
using hudtest::VirtualDriver;
using hudtest::WindowOrigin;
using Row = QVFautoMonitor::Row;

// The machine's clock, moved on 1 ms at every reading, for as long as it lives.
class TickingClock : public qvf::control::TimeSource {
public:
    TickingClock() { qvf::control::SetTimeSource(this); }
    ~TickingClock() override { qvf::control::SetTimeSource(nullptr); }
    std::int64_t CounterNs() override { return nowNs_ += 1'000'000; }
    std::int64_t WallUs() override { return nowNs_ / 1000; }
    void SleepMs(std::uint32_t milliseconds) override { nowNs_ += std::int64_t{milliseconds} * 1'000'000; }

private:
    std::int64_t nowNs_ = 1;
};

int rowOf(const std::vector<Row>& rows, const std::string& label) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].label == label) return static_cast<int>(i);
    return -1;
}

// Label band of a row of the automation monitor, in screen coordinates.
std::string labelBand(QVFautoMonitor& monitor, int row) {
    POINT o = WindowOrigin(monitor);
    int x0 = o.x + 250 * (row / 37), y = o.y + 20 + 14 * (row % 37);
    return "max " + std::to_string(x0 + 5) + "," + std::to_string(y + 2) + "," + std::to_string(x0 + 162) + "," +
           std::to_string(y + 12);
}

class HudMonitors : public testing::Test {
protected:
    void SetUp() override {
        FieldBus::DeleteNodes();
        saved_.emplace();
    }
    void TearDown() override {
        CloseDebugMonitors();
        saved_.reset();
        FieldBus::DeleteNodes();
    }
    std::optional<qvtest::SavedPanelHooks> saved_;
};

TEST_F(HudMonitors, F1TogglesTheAutomationMonitorAndTotalSdoFollowsThePids) {
    HudScreen screen;
    uitest::TestPanel panel;
    ASSERT_TRUE(uitest::OpenTestPanel(panel));
    InstallDebugMonitors();
    QVFauto automation;
    VirtualDriver a("Infeed"), b("Rewinder");
    automation.AddDevice(&a);
    automation.AddDevice(&b);

    struct Case {
        int pids;
        int totalSdo;
    };
    for (Case c : {Case{0, 8}, Case{2, 12}}) {
        SCOPED_TRACE(c.pids);
        std::vector<std::unique_ptr<QVFpid>> pids;
        for (int i = 0; i < c.pids; ++i) pids.push_back(std::make_unique<QVFpid>(("P" + std::to_string(i)).c_str()));
        winsys::InjectKey(VK_F1, 0);
        PumpMessages();
        QVFautoMonitor& monitor = AutoMonitor();
        ASSERT_TRUE(monitor.IsOpen());
        // The keys stay with the panel, so the same key closes the monitor again.
        EXPECT_EQ(GetFocus(), panel.m_hWnd);
        EXPECT_EQ(rowOf(monitor.rows, "Total SDO:"), c.totalSdo);
        EXPECT_EQ(rowOf(monitor.rows, "Infeed:"), c.totalSdo + 2);
        EXPECT_EQ(static_cast<int>(monitor.rows.size()), (c.pids ? 12 + c.pids : 10) + 2);
        // 10 pixels from the right edge of the screen, one column, a row of 14 pixels per row.
        POINT o = WindowOrigin(monitor);
        EXPECT_EQ(o.x, 1024 - 10 - 250);
        EXPECT_EQ(o.y, 10);
        EXPECT_EQ(monitor.height, static_cast<int>(monitor.rows.size()) * 14 + 25);
        std::vector<std::string> probes = {labelBand(monitor, c.totalSdo), labelBand(monitor, 6)};
        if (c.pids) probes.push_back(labelBand(monitor, 8));
        std::vector<std::string> seen = screen.Probe(probes);
        ASSERT_EQ(seen.size(), probes.size());
        EXPECT_GE(std::stoi(seen[0]), 200) << "no label on the Total SDO row";
        EXPECT_LT(std::stoi(seen[1]), 200) << "row 6 is the empty row before a section";
        if (c.pids) { EXPECT_GE(std::stoi(seen[2]), 200) << "the first PID's row"; }
        winsys::InjectKey(VK_F1, 0);
        PumpMessages();
        EXPECT_FALSE(monitor.IsOpen());
    }
    // F2 and F3: the phase and gateway monitors, each closed by its key again.
    for (auto [key, window] : {std::pair<UINT, HUDwnd*>{VK_F1 + 1, &PhaseMonitor()}, {VK_F1 + 2, &GatewayMonitor()}}) {
        winsys::InjectKey(key, 0);
        PumpMessages();
        EXPECT_TRUE(window->IsOpen()) << window->title;
        winsys::InjectKey(key, 0);
        PumpMessages();
        EXPECT_FALSE(window->IsOpen()) << window->title;
    }
}

TEST_F(HudMonitors, WithoutBusInputsAreForcedAsTheDeviceMonitorDrawsThem) {
    HudScreen screen;
    RecordingApp app({"-debug_auto"});
    QVFauto automation;
    VirtualDriver sim("Sim", {{100, "In"}, {101, nullptr}, {1, "a"}, {1, nullptr}, {4, "nibble"},
                              {100, "Out"}, {111, nullptr}, {1, "o"}});
    automation.AddDevice(&sim);
    sim.input = 0x14;  // a off, nibble 5
    QVFdrvMonitor& monitor = *DrvMonitor(0);
    monitor.Toggle(50, 50, &sim);
    ASSERT_TRUE(monitor.IsOpen());
    screen.Tick(100);
    // The named receive fields are held at their values, so they can be set by hand; outputs are left alone.
    EXPECT_EQ(sim.node->rx[0].andMask, ~0x3Dull);
    EXPECT_EQ(sim.node->rx[0].orMask, 0x14u);
    EXPECT_TRUE(sim.node->inputFlags & accdev::kRxMasked);
    EXPECT_EQ(sim.node->tx[0].andMask, ~0ull);
    EXPECT_EQ(monitor.cells[2][0].forced, 1);
    EXPECT_EQ(monitor.cells[2][1].forced, 0);
    // A plain press now switches the input for the program.
    Click(monitor, 50, 20 + 14 * 2 + 7);
    EXPECT_EQ(sim.input & 1, 1u);
    EXPECT_EQ(sim.node->rx[0].orMask, 0x15u);
}

TEST_F(HudMonitors, TitleBarClosesDragsAndTheMachinesPcOpensAtFive) {
    HudScreen screen;
    QVFauto automation;
    QVFautoMonitor& monitor = AutoMonitor();
    monitor.Toggle();
    ASSERT_TRUE(monitor.IsOpen());
    // The two maxima of the loop section are reset by a press on their rows; the loop publishes the reset with
    // its next cycle. Cycles on a clock that moves on at every reading have a length, and close the first
    // 10 s window of the average period within 2000 of them.
    {
        TickingClock clock;
        for (int i = 0; i < 2000; ++i) automation.RunCycle();
        const QVFauto::Statistics before = automation.Stats();
        ASSERT_GT(before.largestAveragePeriodMs, 0.0f);
        ASSERT_GT(before.longestCycleNs, 0);
        Click(monitor, 100, 20 + 14 * 4 + 7);
        automation.RunCycle();
        EXPECT_EQ(automation.Stats().largestAveragePeriodMs, 0.0f);
        EXPECT_EQ(automation.Stats().longestCycleNs, before.longestCycleNs);
        Click(monitor, 100, 20 + 14 * 5 + 7);
        automation.RunCycle();
        EXPECT_EQ(automation.Stats().longestCycleNs, 0);
    }
    POINT o = WindowOrigin(monitor);
    // A press at (30, 10) with no title button there drags the window along.
    winsys::InjectMouse(winsys::MouseAction::Down, o.x + 30, o.y + 10);
    winsys::InjectMouse(winsys::MouseAction::Move, o.x + 10, o.y + 40);
    winsys::InjectMouse(winsys::MouseAction::Up, o.x + 10, o.y + 40);
    PumpMessages();
    POINT moved = WindowOrigin(monitor);
    EXPECT_EQ(moved.x, o.x - 20);
    EXPECT_EQ(moved.y, o.y + 30);
    EXPECT_TRUE(monitor.IsOpen());
    Click(monitor, 10, 10);
    EXPECT_FALSE(monitor.IsOpen());

    EmbeddedEdition = true;
    monitor.Toggle();
    EXPECT_EQ(WindowOrigin(monitor).x, 5);
    EXPECT_EQ(WindowOrigin(monitor).y, 5);
    monitor.Toggle();
    EmbeddedEdition = false;
}

TEST_F(HudMonitors, RowsPastTheWindowsLimitsAreDrawnAndOpenNothing) {
    HudScreen screen(1600, 900);
    QVFauto automation;
    std::vector<std::unique_ptr<QVFpid>> pids;
    // One name for all: each name takes one of the logger's 63 sources for the rest of the process.
    for (int i = 0; i < 40; ++i) pids.push_back(std::make_unique<QVFpid>("Loop"));
    std::vector<std::unique_ptr<VirtualDriver>> drivers;
    for (int i = 0; i < 70; ++i) {
        drivers.push_back(std::make_unique<VirtualDriver>("N",
                                                          std::vector<IO_MAP_ROW>{{100, "In"}, {101, nullptr}, {1, "b"}}));
        automation.AddDevice(drivers.back().get());
    }
    QVFautoMonitor& monitor = AutoMonitor();
    monitor.Toggle();
    ASSERT_TRUE(monitor.IsOpen());
    // The field bus keeps a bounded number of nodes; drivers without a node have no row.
    const int nodes = static_cast<int>(std::count_if(drivers.begin(), drivers.end(), [](auto& d) { return d->node; }));
    ASSERT_GE(nodes, 64);
    const int rows = 12 + 40 + nodes;
    ASSERT_EQ(static_cast<int>(monitor.rows.size()), rows);
    EXPECT_EQ(monitor.columns, rows / 37 + 1);
    EXPECT_EQ(monitor.width, monitor.columns * 250);
    monitor.PaintAll();

    auto press = [&](int row) {
        Click(monitor, 250 * (row / 37) + 100, 20 + 14 * (row % 37) + 7);
    };
    // The PID of row 39 has index 31, the last window; the next one has none.
    press(8 + 31);
    EXPECT_TRUE(PidMonitor(31)->IsOpen());
    press(8 + 31);
    EXPECT_FALSE(PidMonitor(31)->IsOpen());
    press(8 + 32);
    for (int i = 0; i < debugmonitors::kPidWindows; ++i) EXPECT_FALSE(PidMonitor(i)->IsOpen()) << i;
    const int firstDevice = 12 + 40;
    ASSERT_EQ(monitor.rows[firstDevice].label, "N:");
    press(firstDevice);
    EXPECT_TRUE(DrvMonitor(0)->IsOpen());
    press(firstDevice);
    EXPECT_FALSE(DrvMonitor(0)->IsOpen());
    // Past the 64 row tags: nothing, also for a device whose window exists.
    ASSERT_EQ(monitor.rows[QVFautoMonitor::kMaxRowTags].kind, Row::Node);
    press(QVFautoMonitor::kMaxRowTags);
    press(rows - 1);
    for (int i = 0; i < debugmonitors::kDeviceWindows; ++i) EXPECT_FALSE(DrvMonitor(i)->IsOpen()) << i;
    // Below the last row of a column and past the columns.
    Click(monitor, monitor.width - 5, 20 + 14 * 36 + 7);
    EXPECT_TRUE(monitor.IsOpen());
}

TEST_F(HudMonitors, DeviceMonitorBoundsItsTableAndRefusesNodesWithoutDescription) {
    HudScreen screen(1600, 1200);
    QVFauto automation;
    std::vector<IO_MAP_ROW> rows = {{100, "Many"}, {101, nullptr}};
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 80; ++i) names.push_back("f" + std::to_string(i));
    for (const std::string& n : names) rows.push_back({1, n.c_str()});
    // A second column: a field that runs past its PDO, and a PDO the node does not have.
    rows.insert(rows.end(), {{100, "Odd"}, {111, nullptr}, {60, "wide"}, {8, "beyond"}, {102, nullptr}, {1, "missing"}});
    VirtualDriver many("Many", rows), bare("Bare");
    automation.AddDevice(&many);
    automation.AddDevice(&bare);

    QVFdrvMonitor& monitor = *DrvMonitor(0);
    monitor.Toggle(50, 50, &bare);
    EXPECT_FALSE(monitor.IsOpen());
    monitor.Toggle(50, 50, &many);
    ASSERT_TRUE(monitor.IsOpen());
    EXPECT_EQ(monitor.rows, QVFdrvMonitor::kMaxRows);
    EXPECT_EQ(monitor.columns, 2);
    EXPECT_EQ(monitor.cells[2][1].kind, QVFdrvMonitor::Cell::Field);  // "wide"
    EXPECT_EQ(monitor.cells[3][1].kind, QVFdrvMonitor::Cell::Header);  // "beyond" did not fit: RX2 follows
    screen.Tick(100);
    // Title buttons, left to right LOG 1 2 3 4 5 TX RX DICT: the driver's log level and traces, saved at once.
    auto button = [&](int index) {
        Click(monitor, (monitor.buttonRanges[index][0] + monitor.buttonRanges[index][1]) / 2, 8);
    };
    ASSERT_EQ(monitor.buttonCount, 9);
    button(3);
    EXPECT_EQ(many.debugFlags, 3);
    button(6);
    EXPECT_EQ(many.node->traceSent, 1);
    button(7);
    EXPECT_EQ(many.node->traceReceived, 1);
    EXPECT_EQ(std::filesystem::file_size("debug.dat"), 384u);
    button(0);
    EXPECT_EQ(many.debugFlags, 0);
    // Presses on the missing PDO's field and below the table change nothing.
    Click(monitor, 160 + 50, 20 + 14 * 4 + 7, MK_CONTROL);
    EXPECT_EQ(monitor.cells[4][1].forced, 0);
    Click(monitor, 50, monitor.height - 3, MK_CONTROL);
    EXPECT_TRUE(monitor.IsOpen());
}

TEST_F(HudMonitors, GatewayMonitorMeansTheGatewayItDraws) {
    HudScreen screen;
    VZB204 first("Front", 1), third("Rear", 3);
    vzbtable::Slot(1) = &first;
    vzbtable::Slot(3) = &third;
    first.maxPdosSent = 11;
    third.maxPdosSent = 33;
    third.maxPdosReceived = 34;
    QVFgatewayMonitor& monitor = GatewayMonitor();
    monitor.Toggle();
    ASSERT_TRUE(monitor.IsOpen());
    EXPECT_EQ(monitor.columns, 2);
    EXPECT_EQ(monitor.width, 400);
    EXPECT_EQ(monitor.height, 263);
    screen.Tick(250);
    // The second column shows gateway 3; a press on its "Max PDO sent/cycle:" row clears that gateway's.
    Click(monitor, 200 + 100, 34 + 14 * 4 + 7);
    EXPECT_EQ(third.maxPdosSent, 0u);
    EXPECT_EQ(third.maxPdosReceived, 34u);
    EXPECT_EQ(first.maxPdosSent, 11u);
    Click(monitor, 200 + 100, 34 + 14 * 5 + 7);
    EXPECT_EQ(third.maxPdosReceived, 0u);
    monitor.Toggle();
    EXPECT_FALSE(monitor.IsOpen());
    vzbtable::Slot(1) = nullptr;
    vzbtable::Slot(3) = nullptr;
}

TEST_F(HudMonitors, FunctionBlockMonitorOpensFromItsRowAndSwitchesReporting) {
    HudScreen screen;
    QVFauto automation;
    VZB204 gateway("Line", 2);
    vzbtable::Slot(2) = &gateway;
    // Each mapping command as (command, enable, reporting setting); every reply says done.
    std::vector<std::vector<int>> commands;
    gateway.exchange = [&](const VZB_BLOCK& request, VZB_BLOCK& reply) {
        commands.push_back({static_cast<int>(vzb::u32At(request.bytes)), request.bytes[5], vzb::u16At(request.bytes + 12)});
        reply = VZB_BLOCK{};
        return true;
    };
    VZB_FB_PID pid;
    ASSERT_TRUE(pid.Attach(2, "E+L::pid"));
    // The block's two map entries, as its download leaves them.
    pid.inputMap = gateway.MapPDO(vzb::kFunctionBlockLine, pid.blockId, 0, 15, 14, 0, false);
    pid.outputMap = gateway.MapPDO(vzb::kFunctionBlockLine, pid.blockId, 1, 4, 14, 0, true);
    pid.alertSlot = 4;
    ASSERT_GT(pid.outputMap, 0);
    commands.clear();

    std::vector<QVFfbMonitor::Row> rows = QVFfbMonitor::LayoutRows(pid);
    // Pins (4 input slots of two, 3 output slots of two, the alert), an empty row, 3 terms, an empty row,
    // 15 parameters of which the last two have no name.
    ASSERT_EQ(rows.size(), 8u + 6u + 1u + 1u + 3u + 1u + 15u);
    EXPECT_EQ(rows[0].name, "value");
    EXPECT_EQ(rows[15].kind, QVFfbMonitor::Row::Empty);
    EXPECT_EQ(rows[16].name, "result scaled");
    EXPECT_EQ(rows.back().name, "14");

    QVFautoMonitor& monitor = AutoMonitor();
    monitor.Toggle();
    const int blockRow = rowOf(monitor.rows, "E+L::pid:");
    ASSERT_GT(blockRow, 0);
    EXPECT_EQ(rowOf(monitor.rows, "CAN1 ( Avg / Max / Peak ):"), blockRow - 1);
    Click(monitor, 100, 20 + 14 * blockRow + 7);
    QVFfbMonitor& window = *FbMonitor(0);
    ASSERT_TRUE(window.IsOpen());
    EXPECT_EQ(window.height, static_cast<int>(rows.size()) * 14 + 25);
    EXPECT_EQ(WindowOrigin(window).x, 20 * blockRow - 100);
    const int map = vzb::CmdConfMappedIn;
    EXPECT_EQ(commands, (std::vector<std::vector<int>>{{map, 1, 5}, {map, 1, 5}}));
    screen.Tick(100);
    window.Toggle(0, 0, nullptr);
    EXPECT_FALSE(window.IsOpen());
    // Closing hands both entries back: the inputs off, the outputs reporting the alert slot only.
    EXPECT_EQ(commands, (std::vector<std::vector<int>>{{map, 1, 5}, {map, 1, 5}, {map, 0, 0}, {map, 1, 0}}));
    vzbtable::Slot(2) = nullptr;
}

std::atomic<std::int64_t> g_ticks{1};
std::int64_t injectedCounter() { return g_ticks.load(); }

TEST_F(HudMonitors, PidMonitorRecordsItsRingAndPlotsTheShownCurves) {
    HudScreen screen;
    QVFauto automation;
    QVFpid pid("Tension");
    pid.Enable(true);
    pid.Kp = 1;
    pid.SetOutputLimits(-100, 100);
    pid.SetSetpoint(10);

    QVFautoMonitor& overview = AutoMonitor();
    overview.Toggle();
    ASSERT_EQ(overview.rows[8].label, "Tension PID:");
    Click(overview, 100, 20 + 14 * 8 + 7);
    QVFpidMonitor& monitor = *PidMonitor(0);
    ASSERT_TRUE(monitor.IsOpen());
    overview.Toggle();
    EXPECT_EQ(WindowOrigin(monitor).x, 20 * 8 - 100);
    EXPECT_EQ(monitor.title, "Tension PID Monitor");
    screen.Tick(0);
    // Recording at the 100 ms time base: the controller fills its ring at that interval.
    EXPECT_EQ(pid.historyIntervalMs, 100);

    qvf::control::SetPerformanceCounterSource(injectedCounter);
    for (int k = 0; k < 60; ++k) {
        g_ticks = qvf::control::MsToTicks(1000 + 100 * k);
        pid.Update(0);
    }
    qvf::control::SetPerformanceCounterSource(nullptr);
    ASSERT_GE(pid.SampleCount(), 50u);
    screen.Tick(100);
    // Error and output stand at 10 %: at zoom "x4" 36 rows above the plot's middle. Only ERR and OUT are shown;
    // OUT is drawn last.
    POINT o = WindowOrigin(monitor);
    const int y = o.y + 20 + 91 - 36;
    const std::string outBand = "count " + std::to_string(o.x + 140 + 300) + "," + std::to_string(y) + "," +
                                std::to_string(o.x + 140 + 370) + "," + std::to_string(y + 1) + " 0,0," +
                                std::to_string(hudtest::Shown(255));
    std::vector<std::string> seen = screen.Probe({outBand});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::stoi(seen[0]), std::min<int>(70, static_cast<int>(pid.SampleCount())))
        << "the output curve, one pixel a sample, the newest at the right edge";

    // A press on the OUT row's square hides that curve; RUN stops the recording, which closing keeps.
    Click(monitor, 10, 20 + 14 * 4 + 7);
    EXPECT_FALSE(monitor.shown[3]);
    EXPECT_EQ(std::stoi(screen.Probe({outBand})[0]), 0);
    monitor.OnTitleButton(QVFpidMonitor::kBase500);
    EXPECT_EQ(pid.historyIntervalMs, 500);
    monitor.OnTitleButton(QVFpidMonitor::kRun);
    EXPECT_EQ(pid.historyIntervalMs, 0);
    monitor.OnTitleButton(QVFpidMonitor::kRun);
    monitor.Toggle(0, 0, nullptr);
    EXPECT_FALSE(monitor.IsOpen());
    EXPECT_EQ(pid.historyIntervalMs, 500);

    // A controller that goes away while its monitor is open closes the monitor at the next refresh.
    auto passing = std::make_unique<QVFpid>("Passing");
    monitor.Toggle(60, 60, passing.get());
    ASSERT_TRUE(monitor.IsOpen());
    passing.reset();
    screen.Tick(100);
    EXPECT_FALSE(monitor.IsOpen());
}

TEST_F(HudMonitors, PhaseMonitorGrowsAColumnAndSwitchesLogging) {
    HudScreen screen(1024, 300);  // (300 - 50) / 14 = 17 rows a column
    std::vector<std::unique_ptr<QVFphase>> phases;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            phases.push_back(std::make_unique<QVFphase>(("Unit" + std::to_string(phases.size())).c_str(), "Idle", "Run",
                                                        nullptr));
        }
    };
    add(10);
    QVFphaseMonitor& monitor = PhaseMonitor();
    monitor.Toggle();
    ASSERT_TRUE(monitor.IsOpen());
    EXPECT_EQ(monitor.columns, 1);
    EXPECT_EQ(monitor.rows, 10);
    EXPECT_EQ(monitor.height, 10 * 14 + 25);
    add(10);
    screen.Tick(100);
    EXPECT_EQ(monitor.columns, 2);
    EXPECT_EQ(monitor.rows, (20 + 2) / 2);
    EXPECT_EQ(monitor.width, 2 * 250 + 10);
    EXPECT_EQ(WindowOrigin(monitor).x, 10) << "resized in place";
    // The twelfth phase is the first of the second column; a press on its row switches its logging.
    Click(monitor, 250 + 50, 20 + 14 * 0 + 7);
    EXPECT_TRUE(phases[11]->LogFlag());
    Click(monitor, 250 + 50, 20 + 14 * 0 + 7);
    EXPECT_FALSE(phases[11]->LogFlag());
    // Below the last row nothing is switched.
    Click(monitor, 50, 20 + 14 * 11 + 7);
    for (auto& p : phases) EXPECT_FALSE(p->LogFlag());
    monitor.Toggle();
    EXPECT_FALSE(monitor.IsOpen());
}

}  // namespace
