#pragma once
// The debug monitors' tests: a headless screen in a temporary working folder with a manual window clock,
// bus nodes without hardware for the automation loop, and the screenshot and JSON probes run by python3.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/monitors/debug_monitors.h"
#include "platform/winsys/screen.h"
#include "test_util.h"

namespace hudtest {

// A driver on a node without hardware: one receive and one transmit PDO, described to the device monitor as
// the rows given (none: no description).
class VirtualDriver : public QVFdrv {
public:
    explicit VirtualDriver(const char* driverName, std::vector<IO_MAP_ROW> rows = {}) {
        SetName(driverName);
        node = FieldBus::CreateNode(driverName, "virtual_can:", this);
        if (!node) return;
        node->AddRxPDO(&input, 0, 0);
        node->AddTxPDO(&output, 0);
        if (!rows.empty()) {
            rows.push_back({0, nullptr});
            AddIoNames(rows.data());
        }
    }
    std::uint64_t input = 0, output = 0;
};

// Window (x, y) of a monitor on the screen.
inline POINT WindowOrigin(CWnd& window) {
    RECT r{};
    GetWindowRect(window.m_hWnd, &r);
    return {r.left, r.top};
}

inline void Click(CWnd& window, int x, int y, WPARAM keys = 0) {
    POINT o = WindowOrigin(window);
    winsys::InjectMouse(winsys::MouseAction::Down, o.x + x, o.y + y, keys);
    winsys::InjectMouse(winsys::MouseAction::Up, o.x + x, o.y + y, keys);
    PumpMessages();
}

// The screen and the folder of one test; monitors left open are closed at the end.
struct HudScreen {
    qvtest::TempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    winsys::ManualClock clock{100000};
    explicit HudScreen(int width = 1024, int height = 768) {
        winsys::StartScreen({width, height, winsys::Backend::Headless});
        std::filesystem::current_path(dir.path());
        winsys::SetClock(&clock);
    }
    ~HudScreen() {
        CloseDebugMonitors();
        PumpMessages();
        winsys::SetClock(nullptr);
        std::filesystem::current_path(previous);
    }
    // One tick of every window timer due within ms.
    void Tick(int ms) {
        clock.AdvanceMillis(ms);
        PumpMessages();
    }
    // The answers of hud_probe.py on a screenshot taken now.
    std::vector<std::string> Probe(const std::vector<std::string>& probes) {
        const std::string png = (dir.path() / "screen.png").string();
        EXPECT_TRUE(winsys::Screenshot(png));
        std::string command = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/frameworklib/ui/hud_probe.py " + png;
        for (const std::string& p : probes) command += " '" + p + "'";
        qvtest::CommandResult r = qvtest::run(command);
        EXPECT_EQ(r.exitCode, 0) << command;
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// A monitor's layered window shows its pixels at 240/255 over the black screen behind it.
inline int Shown(int level) { return (level * 240 + 127) / 255; }

}  // namespace hudtest
