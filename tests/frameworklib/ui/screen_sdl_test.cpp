/*
 * Checks the SDL backend end to end on a virtual X display: a window is drawn and flushed, xdotool
 * clicks into it, and a grab of the display must show its colours. Drawing and input thus both
 * pass through a real X server. The test is skipped where Xvfb or the SDL window cannot start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test_util.h"
#include "ui_fixture.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

TEST(ScreenSdl, PanelShowsOnTheXDisplayAndTakesAClick) {
    qvtest::Xvfb x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb does not start here";
    // Must be set before StartScreen, because SDL picks its X display from the environment when it
    // opens.
    setenv("DISPLAY", x.Display().c_str(), 1);
    if (!winsys::StartScreen({320, 240, winsys::Backend::Sdl, false, "qvsmoke"})) {
        unsetenv("DISPLAY");
        GTEST_SKIP() << "no SDL window on " << x.Display();
    }
    EXPECT_EQ(winsys::ActiveBackend(), winsys::Backend::Sdl);

    uitest::RecordingHost host;
    host.width = 320;
    host.height = 240;
    QVFwnd::SetHost(&host);
    {
        // The inner scope destroys the window before its host is withdrawn and the screen stopped.
        uitest::RecordingWindow w;
        ASSERT_TRUE(w.Create(320, 240));
        w.work.FillSolidRect(0, 0, 320, 240, RGB(255, 0, 0));
        w.work.FillSolidRect(200, 150, 60, 40, RGB(0, 0, 255));
        w.pageReady = true;
        w.Flush(0, 0, 0, 0);

        std::string xdo = "DISPLAY=" + x.Display() + " xdotool ";
        std::string answer;
        const std::string window = qvtest::FindWindow(x.Display(), "qvsmoke", &answer);
        ASSERT_FALSE(window.empty()) << answer;
        // With --sync the click waits until the pointer has moved, so it lands at 50,60.
        auto click = qvtest::run(xdo + "mousemove --sync --window " + window + " 50 60 click 1");
        EXPECT_EQ(click.exitCode, 0) << click.output;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // The click arrives through the X server some time after xdotool has returned.
        while (w.events.empty() && std::chrono::steady_clock::now() < deadline) {
            PumpMessages();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(w.events.empty());
        EXPECT_EQ(w.events[0], "down 1 50,60");

        // What the X server shows, read back by Pillow.
        auto geometry = qvtest::run(xdo + "getwindowgeometry --shell " + window);
        // The grab covers the whole display, so the window's origin is added to both sample
        // points: 20,20 lies in the red, 230,170 in the middle of the blue block.
        int wx = 0, wy = 0;
        std::istringstream lines(geometry.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("X=", 0) == 0) wx = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) wy = std::stoi(line.substr(2));
        }
        std::string grab = "/usr/bin/python3 -c \"from PIL import ImageGrab; im = ImageGrab.grab(xdisplay='" +
                           x.Display() + "'); print(*im.getpixel((" + std::to_string(wx + 20) + "," +
                           std::to_string(wy + 20) + "))[:3], *im.getpixel((" + std::to_string(wx + 230) + "," +
                           std::to_string(wy + 170) + "))[:3])\"";
        std::string shown;
        // The display may lag behind the flush, so the grab is repeated up to 50 times.
        for (int i = 0; i < 50 && shown != "255 0 0 0 0 255\n"; ++i) {
            shown = qvtest::run(grab).output;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(shown, "255 0 0 0 0 255\n");
    }
    QVFwnd::SetHost(nullptr);
    winsys::StopScreen();
    unsetenv("DISPLAY");
}

}  // namespace
