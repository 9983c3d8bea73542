// Stand-in for the dryer's control program on the printer's computer. It serves the shared-variable link as
// unit 2 ("Dryer") and publishes the variables the controller watches:
//   "Power" (byte), "Temp1".."Temp4" (short, tenths of a degree, as the controller shows them),
//   "TempSetPoint1".."TempSetPoint4" (short, degrees), "Ready", "Fault", "FabricPresent", "MaxDiamReached" (bool)
// and the buttons "PowerToggle" (1711), "ShowPanel" (236), "HidePanel" (30), "Initialize" (1) and "Exit" (237),
// whose presses on the controller's panel arrive over the link: a press of "PowerToggle" switches the heaters'
// power, "Exit" ends the program, the others are only logged (the stand-in has no window).
// The heaters warm towards their set points while the power is on; "Ready" follows once all are within 5 degrees.
// A test steers the rest through a control file named by QV_DRYER_CONTROL, lines "Name=value" for Fault,
// FabricPresent, MaxDiamReached, Power, TempSetPoint, Temp1..Temp4 (a zone held at that reading in tenths,
// -1 lets it warm again) and Quit, read every 50 ms. QV_SHARE_PORT_BASE moves the
// link's ports. The program ends on "Exit", on "Quit" in the control file, or when its parent ends.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/core/var/qvfvar.h"

namespace {

constexpr std::uint32_t kDryerUnit = 2;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr int kWarmPerTick = 10;  // tenths of a degree per tick
constexpr int kReadyBand = 5;

std::atomic<bool> g_stop{false};

std::map<std::string, int> readControl(const char* path) {
    std::map<std::string, int> values;
    if (!path) return values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        try {
            values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        } catch (...) {
            std::fprintf(stderr, "dryer: bad control line \"%s\"\n", line.c_str());
        }
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGTERM, [](int) { g_stop = true; });
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "dryer: argument %s\n", argv[i]);
    if (const char* base = std::getenv("QV_SHARE_PORT_BASE")) QVFshare::SetPortBase(static_cast<std::uint16_t>(std::atoi(base)));
    const char* control = std::getenv("QV_DRYER_CONTROL");

    QVFvar<std::uint8_t> power;
    QVFvar<short> temp[4], setPoint[4];
    QVFvar<bool> ready, fault, fabric, maxDiameter;
    QVFshvar::Publish(power, "Power", true);
    for (int i = 0; i < 4; ++i) {
        QVFshvar::Publish(temp[i], ("Temp" + std::to_string(i + 1)).c_str(), false);
        QVFshvar::Publish(setPoint[i], ("TempSetPoint" + std::to_string(i + 1)).c_str(), true);
        setPoint[i] = 60;
        temp[i] = 200;
    }
    QVFshvar::Publish(ready, "Ready", false);
    QVFshvar::Publish(fault, "Fault", false);
    QVFshvar::Publish(fabric, "FabricPresent", false);
    QVFshvar::Publish(maxDiameter, "MaxDiamReached", false);

    // The presses arrive as panel commands of this program's application object.
    QVFapp app;
    PanelQueue presses;
    app.SetMainPanel(&presses);
    constexpr int kPowerToggle = 1711, kShowPanel = 236, kHidePanel = 30, kInitialize = 1, kExit = 237;
    QVFshare::ShareWidget("PowerToggle", kPowerToggle);
    QVFshare::ShareWidget("ShowPanel", kShowPanel);
    QVFshare::ShareWidget("HidePanel", kHidePanel);
    QVFshare::ShareWidget("Initialize", kInitialize);
    QVFshare::ShareWidget("Exit", kExit);

    QVFshare server;
    if (!server.Listen(kDryerUnit)) {
        std::fprintf(stderr, "dryer: cannot listen as unit %u\n", kDryerUnit);
        return 1;
    }
    std::fprintf(stderr, "dryer: ready\n");
    power = 1;
    bool exit = false;
    int held[4] = {-1, -1, -1, -1};
    while (!g_stop) {
        std::this_thread::sleep_for(kTick);
        const auto values = readControl(control);
        auto has = [&](const char* name, int& out) {
            auto it = values.find(name);
            if (it == values.end()) return false;
            out = it->second;
            return true;
        };
        int v = 0;
        if (has("Quit", v) && v) break;
        if (has("Fault", v)) fault = v != 0;
        if (has("FabricPresent", v)) fabric = v != 0;
        if (has("MaxDiamReached", v)) maxDiameter = v != 0;
        if (has("Power", v)) power = static_cast<std::uint8_t>(v);
        if (has("TempSetPoint", v))
            for (auto& s : setPoint) s = static_cast<short>(v);
        for (int i = 0; i < 4; ++i)
            if (has(("Temp" + std::to_string(i + 1)).c_str(), v)) held[i] = v;
        PanelMessage press;
        while (presses.Get(press, std::chrono::milliseconds(0))) {
            std::fprintf(stderr, "dryer: button %lld (%lld)\n", static_cast<long long>(press.wParam),
                         static_cast<long long>(press.lParam));
            if (press.wParam == kPowerToggle && press.lParam) power = power ? 0 : 1;
            if (press.wParam == kExit) exit = true;
        }
        if (exit) break;
        bool allReady = true;
        for (int i = 0; i < 4; ++i) {
            const int target = 10 * (power ? static_cast<short>(setPoint[i]) : 20);
            int t = static_cast<short>(temp[i]);
            if (held[i] >= 0) t = held[i];
            else t += t < target ? std::min(kWarmPerTick, target - t) : -std::min(kWarmPerTick, t - target);
            temp[i] = static_cast<short>(t);
            allReady = allReady && power && std::abs(t - target) <= 10 * kReadyBand;
        }
        ready = allReady && !static_cast<bool>(fault);
    }
    app.SetMainPanel(nullptr);
    std::fprintf(stderr, "dryer: end\n");
    server.StopListening();
    return 0;
}
