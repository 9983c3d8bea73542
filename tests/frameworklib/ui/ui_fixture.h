#pragma once
// A test window over the headless screen with a manual clock, and a host that records what the
// window asks of the panel.
#include <string>
#include <vector>

#include "frameworklib/ui/qvfwnd.h"
#include "platform/winsys/screen.h"

namespace uitest {

class RecordingHost : public QVFwndHost {
public:
    int width = 800, height = 600;
    bool swipe = true;
    int logShown = 0;
    int LogicalWidth() const override { return width; }
    int LogicalHeight() const override { return height; }
    bool SwipeShowsLog() const override { return swipe; }
    void ShowLogOverPanel() override { ++logShown; }
};

class RecordingWindow : public QVFwnd {
public:
    std::vector<std::string> events;
    std::vector<int> commands;

    void OnTouchDown(int bg, int x, int y) override { add("down", bg, x, y); }
    void OnDoubleTouch(int bg, int x, int y) override { add("double", bg, x, y); }
    void OnTouchUp(int bg, int x, int y) override { add("up", bg, x, y); }
    void OnTouchMove(int bg, int x, int y) override { add("move", bg, x, y); }
    void OnLongTouch(int bg, int x, int y) override { add("long", bg, x, y); }
    void OnUserTimer(int id) override { events.push_back("timer " + std::to_string(id)); }
    bool OnCommand(int id, int, bool) override {
        commands.push_back(id);
        return true;
    }
    bool Create(int w, int h) { return CreateEx(0, "test", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr); }

private:
    void add(const char* what, int bg, int x, int y) {
        events.push_back(std::string(what) + " " + std::to_string(bg) + " " + std::to_string(x) + "," +
                         std::to_string(y));
    }
};

// Fixture state: a manual clock as the window system's clock and the recording host.
struct UiEnvironment {
    winsys::ManualClock clock{100000};
    RecordingHost host;
    UiEnvironment() {
        winsys::SetClock(&clock);
        QVFwnd::SetHost(&host);
    }
    ~UiEnvironment() {
        PumpMessages();
        QVFwnd::SetHost(nullptr);
        winsys::SetClock(nullptr);
    }
};

}  // namespace uitest
