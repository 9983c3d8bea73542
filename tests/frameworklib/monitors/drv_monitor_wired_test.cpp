// The device monitor of a VZB224 I/O board whose device model answers on the CAN line behind our CANopen
// master, with the automation loop thread running: an input that changes lights up and fades, Ctrl-press
// forces an output that a plain press then switches on the board, and a forced analog output takes the
// number typed into its edit box.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "automation/ixxat/ixxat_master.h"
#include "corelib/qv.h"
#include "drivers/vzb224.h"
#include "frameworklib/monitors/qvfautomonitor.h"
#include "frameworklib/monitors/qvfdrvmonitor.h"
#include "hud_fixture.h"
#include "platform/canbus/can_bus.h"
#include "recording_app.h"
#include "sim/canopen/canopen_node.h"
#include "sim/devices/vzb224.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hudtest::Click;
using hudtest::HudScreen;
using hudtest::Shown;
using hudtest::WindowOrigin;
using qv::sim::Vzb224Model;

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";
constexpr int kNode = 4;

std::time_t fakeNow() {
    static std::atomic<std::time_t> t{1000};
    return t += 10;
}
void fakeSleep(std::uint32_t) {}

using qvtest::eventually;

// Cell of the device monitor on the screen: x0 of its column, y of its row.
struct CellBox {
    int x, y;
};
CellBox cell(CWnd& monitor, int column, int row) {
    POINT o = WindowOrigin(monitor);
    return {o.x + 5 + 160 * column, o.y + 20 + 14 * row};
}
std::string nameBand(CWnd& monitor, int column, int row) {
    CellBox c = cell(monitor, column, row);
    return "max " + std::to_string(c.x) + "," + std::to_string(c.y + 2) + "," + std::to_string(c.x + 90) + "," +
           std::to_string(c.y + 12);
}

TEST(DrvMonitorWired, FadesForcesAndEditsAgainstTheBoardModel) {
    ASSERT_TRUE(qv::initialize(0));
    HudScreen screen;
    const fs::path dir = screen.dir.path();
    ::setenv("QV_CANBUS_DIR", dir.c_str(), 1);
    for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
        fs::create_symlink(kMasterDir / file, dir / file);
    XAT_SetProgramPath((dir / "ORUfw64").string());
    XAT_SetRetrySleep([](std::uint32_t) {});
    FieldBus::SetClock(fakeNow, fakeSleep);
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    XAT_Register();
    {
        RecordingApp app;
        auto model = std::make_shared<Vzb224Model>(kNode);
        qv::sim::CanopenNode board("can0", model);
        auto watch = qv::canbus::openPort("can0");
        ASSERT_TRUE(board.start());
        bool booted = false;
        for (auto end = std::chrono::steady_clock::now() + 20s; !booted && std::chrono::steady_clock::now() < end;)
            if (auto f = watch->receive(100ms)) booted = f->id == 0x700u + kNode;
        ASSERT_TRUE(booted);
        watch.reset();

        QVFauto automation;
        automation.periodSelector = 2;  // 1 ms
        automation.startDelayMs = 0;
        std::unique_ptr<VZB224> io(VZB224::Create("IO", 104, ("ixxat_can:" + std::to_string(kNode)).c_str()));
        ASSERT_TRUE(io);
        automation.AddDevice(io.get());
        ASSERT_TRUE(automation.StartLoop()) << FieldBus::GetError().code;

        // The node's row in the automation monitor opens its device monitor.
        QVFautoMonitor& overview = AutoMonitor();
        overview.Toggle();
        ASSERT_TRUE(overview.IsOpen());
        int row = -1;
        for (std::size_t r = 0; r < overview.rows.size(); ++r)
            if (overview.rows[r].label == "IO:") row = static_cast<int>(r);
        ASSERT_EQ(row, 10);
        Click(overview, 100, 20 + 14 * row + 7);
        QVFdrvMonitor& monitor = *DrvMonitor(0);
        ASSERT_TRUE(monitor.IsOpen());
        overview.Toggle();
        EXPECT_EQ(WindowOrigin(monitor).x, 20 * row - 140);
        EXPECT_EQ(monitor.columns, 2);
        ASSERT_EQ(monitor.cells[2][0].name, "D.IN:1");
        ASSERT_EQ(monitor.cells[2][1].name, "D.OUT:1");
        ASSERT_EQ(monitor.cells[7][1].name, "A.OUT:1");
        screen.Tick(100);

        // A changed input is drawn white, then one grey step darker per refresh down to 201, where it rests.
        model->setInput(1, true);
        ASSERT_TRUE(eventually([&] { return io->node->rx[0].destination[0] & 1; }));
        const std::string band = nameBand(monitor, 0, 2);
        screen.Tick(100);
        EXPECT_EQ(screen.Probe({band}), std::vector<std::string>{std::to_string(Shown(255))});
        for (int i = 0; i < 54; ++i) screen.Tick(100);
        EXPECT_EQ(screen.Probe({band}), std::vector<std::string>{std::to_string(Shown(201))});
        screen.Tick(100);
        EXPECT_EQ(screen.Probe({band}), std::vector<std::string>{std::to_string(Shown(201))}) << "not redrawn at rest";
        monitor.PaintAll();
        EXPECT_EQ(screen.Probe({band}), std::vector<std::string>{std::to_string(Shown(199))});

        // Ctrl-press forces the output at its value; plain presses then switch it on the board.
        auto outputs = [&] { return model->value(Vzb224Model::kOutputs, 1).value_or(0xFF); };
        ASSERT_TRUE(eventually([&] { return outputs() == 0; }));
        CellBox out1 = cell(monitor, 1, 2);
        POINT o = WindowOrigin(monitor);
        Click(monitor, out1.x - o.x + 40, out1.y - o.y + 7, MK_CONTROL);
        EXPECT_EQ(monitor.cells[2][1].forced, 1);
        EXPECT_EQ(io->node->tx[0].andMask & 1, 0u);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(outputs(), 0u);
        Click(monitor, out1.x - o.x + 40, out1.y - o.y + 7);
        EXPECT_TRUE(eventually([&] { return outputs() == 1; }));
        Click(monitor, out1.x - o.x + 40, out1.y - o.y + 7);
        EXPECT_TRUE(eventually([&] { return outputs() == 0; }));
        Click(monitor, out1.x - o.x + 40, out1.y - o.y + 7);
        EXPECT_TRUE(eventually([&] { return outputs() == 1; }));
        // Released, the output follows the program again.
        Click(monitor, out1.x - o.x + 40, out1.y - o.y + 7, MK_CONTROL);
        EXPECT_EQ(monitor.cells[2][1].forced, 0);
        EXPECT_EQ(io->node->tx[0].andMask, ~0ull);
        EXPECT_TRUE(eventually([&] { return outputs() == 0; }));

        // A forced number opens the digits-only box over its value; Enter writes it.
        CellBox analog = cell(monitor, 1, 7);
        Click(monitor, analog.x - o.x + 40, analog.y - o.y + 7, MK_CONTROL);
        Click(monitor, analog.x - o.x + 40, analog.y - o.y + 7);
        ASSERT_TRUE(monitor.editBox);
        EXPECT_EQ(GetFocus(), monitor.editBox->m_hWnd);
        for (char c : std::string("12x3")) winsys::InjectKey(static_cast<UINT>(std::toupper(c)), static_cast<UINT>(c));
        PumpMessages();
        EXPECT_EQ(monitor.editBox->GetWindowText(), "123");
        winsys::InjectKey(VK_RETURN, '\r');
        PumpMessages();
        EXPECT_FALSE(monitor.editBox);
        EXPECT_TRUE(eventually([&] { return model->value(Vzb224Model::kAnalogOut, 1).value_or(0) == 123; }));

        EXPECT_TRUE(app.Codes().empty()) << app.Codes().front();
        monitor.Close();
        automation.StopLoop();
        board.stop();
    }
    FieldBus::DeleteNodes();
    FieldBus::SetClock(nullptr, nullptr);
    XAT_ReleaseLibrary();
}

}  // namespace
