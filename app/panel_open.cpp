#include "app/panel_open.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/kvr_panel.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/monitors/debug_monitors.h"
#include "frameworklib/ui/panel_dialogs.h"
#include "frameworklib/ui/qvfgraph.h"
#include "frameworklib/ui/start_page.h"
#include "platform/winsys/screen.h"

namespace {

constexpr int kLogicalWidth = 800;
constexpr int kLogicalHeight = 600;
constexpr int kColumns = 8;
constexpr int kRows = 10;

class ControllerPanel : public KvrPanel {
public:
    void UpdateStatusIcons() override { ShowPage(kStartPageName); }
};

// The log window's width beside a full-screen panel: the panel's width unless "-xlog=" says otherwise.
int logWidth(const std::string& commandLine, int panelWidth) {
    std::size_t at = commandLine.find("-xlog=");
    return at == std::string::npos ? panelWidth : std::atoi(commandLine.c_str() + at + 6);
}

}  // namespace

PanelRun RunMainPanel(QVFapp& app) {
    StartPage();
    // The live graph the machine's units register their traces with, and the monitors behind F1 to F4.
    QVFgraph graph;
    InstallDebugMonitors();
    InstallPanelDialogs();
    ControllerPanel panel;
    panel.SetLogicalSize(kLogicalWidth, kLogicalHeight, kColumns, kRows);
    if (app.HasSwitch("-GUI=1024x768")) panel.SetWindowSize(1024, 768);
    bool windowed = app.HasSwitch("-window") || app.HasSwitch("-simulator");

    winsys::ScreenOptions screen;
    screen.fullScreen = !windowed;
    // Windowed or not, the window holds the panel and what it places beside it (log viewer, layout editor).
    screen.width = panel.windowWidth + logWidth(panel.commandLine, panel.windowWidth);
    screen.height = panel.windowHeight;
    screen.title = windowed ? (app.HasSwitch("-simulator") ? "YQx Simulator" : "YQ Series") : app.ModuleName();
    winsys::StartScreen(screen);

    // A stop signal ends the panel's loop with 0, the program's normal end; until the loop runs it is
    // repeated.
    std::atomic<bool> done{false};
    std::atomic<HWND> window{nullptr};
    std::thread stopper([&] {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        int signal = 0;
        sigwait(&stop, &signal);
        while (!done) {
            if (HWND h = window.load()) EndModalLoop(h, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    PanelRun run;
    run.opened = panel.OpenWindow(screen.title.c_str(), !windowed);
    window = panel.m_hWnd;
    run.result = run.opened ? panel.RunLoop() : -1;
    done = true;
    CloseDebugMonitors();
    graph.Close();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    panel.DestroyWindow();
    winsys::StopScreen();
    return run;
}
