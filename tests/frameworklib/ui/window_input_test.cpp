/*
 * Drives a RecordingWindow with mouse input, timers and a settable clock and checks what it
 * records. A test builds a UiEnvironment first and then the window, as the environment supplies
 * the clock and the host state that the checks use. Input tests set the clock, queue messages and
 * call PumpMessages to have them handled; the window then adds lines such as "down 1 300,300" to
 * events, which are compared with the expected ones. The last tests call the window directly for
 * the window stack, the widget list and the saved backgrounds.
 */
#include <gtest/gtest.h>

#include <memory>

#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "ui_fixture.h"

namespace {

using uitest::RecordingWindow;
using uitest::UiEnvironment;
using Events = std::vector<std::string>;

// Only queues the press; the window handles it at the next PumpMessages, so a test can move the
// clock or run a command in between.
void press(RecordingWindow& w, int x, int y, WPARAM flags = MK_LBUTTON) {
    w.PostMessage(WM_LBUTTONDOWN, flags, MAKELPARAM(x, y));
}
void release(RecordingWindow& w, int x, int y) { w.PostMessage(WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }

TEST(WindowInput, PressesQueuedBeforeASynchronousCommandEndAreDropped) {
    struct Case {
        std::int64_t pressAt, commandEndsAt;
        bool seen;
    };
    // What counts is the time of posting, not of pumping: a press at 4990 is older than the
    // command's end at 5000 and is dropped, while one at exactly 5000 is kept.
    const Case cases[] = {{4990, 5000, false}, {5000, 5000, true}, {5010, 5000, true}};
    for (const auto& c : cases) {
        UiEnvironment env;
        RecordingWindow w;
        ASSERT_TRUE(w.Create(800, 600));
        env.clock.SetMillis(c.pressAt);
        press(w, 300, 300);
        env.clock.SetMillis(c.commandEndsAt);
        w.DispatchCommand(12);
        PumpMessages();
        EXPECT_EQ(w.commands, std::vector<int>{12});
        EXPECT_EQ(w.events, c.seen ? Events{"down 1 300,300"} : Events{}) << "press at " << c.pressAt;
    }
}

TEST(WindowInput, BackgroundTouchesWithin200msAreADoubleTouch) {
    struct Case {
        std::vector<std::int64_t> times;
        Events expected;
    };
    // A gap of 199 ms makes a double touch, 200 ms does not. The touch at 1250 follows the double
    // by only 51 ms, yet is a plain down, because the double ends the pair. The last two touches
    // are 0x110 = 272 ms apart.
    const Case cases[] = {
        {{1000, 1199}, {"down 1 10,10", "double 1 10,10"}},
        {{1000, 1200}, {"down 1 10,10", "down 1 10,10"}},
        {{1000, 1199, 1250}, {"down 1 10,10", "double 1 10,10", "down 1 10,10"}},
        // The message time is 32 bits; a wrap between the touches still counts forward.
        {{0xFFFFFF00LL, 0x100000010LL}, {"down 1 10,10", "down 1 10,10"}},
    };
    for (const auto& c : cases) {
        UiEnvironment env;
        RecordingWindow w;
        ASSERT_TRUE(w.Create(800, 600));
        for (std::int64_t t : c.times) {
            env.clock.SetMillis(t);
            press(w, 10, 10);
            release(w, 10, 10);
            // Pumping inside the loop gets each touch handled before the clock moves on.
            PumpMessages();
        }
        Events downs;
        for (auto& e : w.events)
            if (e.rfind("up", 0) != 0) downs.push_back(e);
        EXPECT_EQ(downs, c.expected) << "first touch at " << c.times[0];
    }
}

TEST(WindowInput, PressHitsAWidgetOnlyInsideItsBorders) {
    struct Case {
        int x, y;
        bool busy;
        const char* hit;  // name of the widget hit, "" for the background
    };
    // The button spans x 100 to 150 and y 100 to 140 with the borders left out: 101 and 149 hit
    // it, 100 and 150 do not. While asyncBusy is set, even 125,120 counts as background. 210,210
    // lies in both base and overlay and goes to the overlay; 202,202 lies in the base alone.
    const Case cases[] = {
        {100, 120, false, ""},      {120, 100, false, ""},      {101, 101, false, "button"},
        {150, 120, false, ""},      {149, 139, false, "button"}, {125, 140, false, ""},
        {125, 120, true, ""},       {210, 210, false, "overlay"}, {202, 202, false, "base"},
    };
    for (const auto& c : cases) {
        UiEnvironment env;
        RecordingWindow w;
        ASSERT_TRUE(w.Create(800, 600));
        QVFwidget button, base, overlay, hidden;
        auto place = [](QVFwidget& wd, const char* name, int x, int y, int width, int height) {
            std::snprintf(wd.name, sizeof wd.name, "%s", name);
            wd.x = x, wd.y = y, wd.w = width, wd.h = height, wd.visible = 1;
        };
        place(button, "button", 100, 100, 50, 40);
        place(base, "base", 200, 200, 40, 40);
        place(overlay, "overlay", 205, 205, 20, 20);
        place(hidden, "hidden", 0, 0, 800, 600);
        // It covers the whole window and is first in the list, so it would take the presses if
        // invisible widgets were not skipped.
        hidden.visible = 0;
        base.child = &overlay;
        w.AppendWidget(&hidden);
        w.AppendWidget(&button);
        w.AppendWidget(&overlay);
        overlay.visible = 0;  // drawn over its base, reached through it
        w.AppendWidget(&base);
        w.asyncBusy = c.busy;
        press(w, c.x, c.y);
        PumpMessages();
        std::string hit = w.pressedWidget ? w.pressedWidget->name : "";
        EXPECT_EQ(hit, c.hit) << c.x << "," << c.y;
        ASSERT_EQ(w.events.size(), 1u);
        // The digit is 1 for a press on the background and 0 for one on a widget.
        EXPECT_EQ(w.events[0].substr(0, 6), *c.hit ? "down 0" : "down 1") << c.x << "," << c.y;
        release(w, c.x, c.y);
        PumpMessages();
        EXPECT_EQ(w.pressedWidget, nullptr);
        EXPECT_EQ(button.pressed + base.pressed + overlay.pressed, 0);
        // The window keeps pointers to the widgets, which are declared after it and so destroyed
        // before it.
        w.ClearWidgets();
    }
}

TEST(WindowInput, LongLeftSwipeShowsTheLogWindow) {
    struct Case {
        int toX, toY;
        bool swipeFlag;
        int shown;
    };
    // From (500, 300): 351 px left with 79 px drift shows it; 350 px or 80 px drift do not.
    const Case cases[] = {{149, 379, true, 1}, {150, 300, true, 0}, {100, 380, true, 0},
                          {100, 221, true, 1}, {149, 300, false, 0}};
    // Drift counts in both directions: 221 is 79 px up and still passes. The last case goes 351 px
    // straight left, but with the swipe flag off nothing is shown.
    for (const auto& c : cases) {
        UiEnvironment env;
        env.host.swipe = c.swipeFlag;
        RecordingWindow w;
        ASSERT_TRUE(w.Create(800, 600));
        press(w, 500, 300);
        w.PostMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(c.toX, c.toY));
        PumpMessages();
        EXPECT_EQ(env.host.logShown, c.shown) << c.toX << "," << c.toY;
        EXPECT_EQ(w.events.back(), "move 1 " + std::to_string(c.toX) + "," + std::to_string(c.toY));
    }
}

TEST(WindowInput, TimersFireByTheInjectedClock) {
    struct Case {
        int id, period, count, steps;
        int fired;
    };
    // A count of 3 fires three times and stops; the same timer with count 1 fires once.
    const Case cases[] = {{672, 100, 3, 10, 3}, {703, 50, 1, 10, 1}, {690, 100, 2, 1, 1}};
    for (const auto& c : cases) {
        UiEnvironment env;
        RecordingWindow w;
        ASSERT_TRUE(w.Create(800, 600));
        w.SetUserTimer(c.id, c.period, c.count);
        for (int i = 0; i < c.steps; ++i) {
            // Ten steps of one period leave room for ticks beyond the count, which must not come.
            // The third case takes a single step and sees one of its two ticks.
            env.clock.AdvanceMillis(c.period);
            PumpMessages();
        }
        int fired = 0;
        for (auto& e : w.events) fired += e == "timer " + std::to_string(c.id);
        EXPECT_EQ(fired, c.fired) << "timer " << c.id;
    }
    // The refresh timer counts its ticks.
    UiEnvironment env;
    RecordingWindow w;
    ASSERT_TRUE(w.Create(800, 600));
    for (int i = 0; i < 4; ++i) {
        env.clock.AdvanceMillis(500);
        PumpMessages();
    }
    EXPECT_EQ(w.refreshTicks, 4);
}

TEST(WindowInput, HeldFingerOnTheBackgroundIsALongTouch) {
    struct Case {
        int cursorX, cursorY;
        bool longTouch;
    };
    // The cursor may stray by less than 10 px on each axis: 9 px on both is still a long touch, 10
    // px on either is not.
    const Case cases[] = {{309, 291, true}, {310, 300, false}, {300, 290, false}};
    for (const auto& c : cases) {
        UiEnvironment env;
        RecordingWindow w;
        ASSERT_TRUE(w.Create(800, 600));
        winsys::InjectMouse(winsys::MouseAction::Down, 300, 300);
        PumpMessages();
        w.SetUserTimer(QVFwnd::kTimerLongPress, 0, 0);
        winsys::InjectMouse(winsys::MouseAction::Move, c.cursorX, c.cursorY, MK_LBUTTON);
        env.clock.AdvanceMillis(2000);
        PumpMessages();
        env.clock.AdvanceMillis(2000);
        PumpMessages();
        int longs = 0;
        // The line carries the place of the press, not the cursor's 309,291, and comes once
        // although the finger is held for two waits of 2 s.
        for (auto& e : w.events) longs += e == "long 1 300,300";
        EXPECT_EQ(longs, c.longTouch ? 1 : 0) << c.cursorX << "," << c.cursorY;
        winsys::InjectMouse(winsys::MouseAction::Up, c.cursorX, c.cursorY);
    }
}

TEST(WindowStack, WindowsLeaveTheStackByIdentity) {
    UiEnvironment env;
    auto a = std::make_unique<RecordingWindow>();
    auto b = std::make_unique<RecordingWindow>();
    auto c = std::make_unique<RecordingWindow>();
    ASSERT_TRUE(a->Create(800, 600));
    ASSERT_TRUE(b->Create(800, 600));
    ASSERT_TRUE(c->Create(800, 600));
    QVFwnd* pa = a.get();
    QVFwnd* pc = c.get();
    EXPECT_EQ(env.host.windowStack.size(), 3u);
    b.reset();  // the middle one closes first
    // Taking off the top entry instead of b itself would leave a and b here.
    EXPECT_EQ(env.host.windowStack, (std::deque<QVFwnd*>{pa, pc}));
    EXPECT_TRUE(env.host.windowStackFlag);
    a.reset();
    EXPECT_EQ(env.host.windowStack, (std::deque<QVFwnd*>{pc}));
    c.reset();
    EXPECT_TRUE(env.host.windowStack.empty());
    EXPECT_FALSE(env.host.windowStackFlag);
}

TEST(WindowWidgets, UnknownIdGivesTheDummyWidget) {
    UiEnvironment env;
    RecordingWindow w;
    ASSERT_TRUE(w.Create(800, 600));
    QVFwidget known;
    known.id = 57;
    w.AppendWidget(&known);
    EXPECT_EQ(w.FindWidget(57), &known);
    // An id that is not listed gives one shared widget instead of null, so 9999 must return the
    // same pointer as 58.
    QVFwidget* dummy = w.FindWidget(58);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(w.FindWidget(9999), dummy);
    w.ClearWidgets();
    EXPECT_EQ(known.listed, 0);
    EXPECT_EQ(w.FindWidget(57), dummy);
}

TEST(WindowBackground, AtMostFiveLevelsArePushed) {
    UiEnvironment env;
    RecordingWindow w;
    ASSERT_TRUE(w.Create(800, 600));
    qvtest::LogRingCapture log;
    // Each level saves the background of its time: colour i, popped back in reverse order.
    for (int i = 0; i < 5; ++i) {
        w.background.FillSolidRect(0, 0, 800, 600, RGB(i * 40, 0, 0));
        w.work.FillSolidRect(0, 0, 800, 600, RGB(0, i * 40, 0));
        ASSERT_TRUE(w.PushBackground()) << i;
        // PushBackground saves the red background and then takes over the work picture, hence the
        // green read here.
        EXPECT_EQ(w.background.GetPixel(5, 5), RGB(0, i * 40, 0));
    }
    // The sixth push returns false, leaves savedCount at 5 and logs one line, so the five saved
    // levels can still be popped.
    EXPECT_FALSE(w.PushBackground());
    EXPECT_EQ(w.savedCount, 5);
    int refusals = 0;
    for (auto& line : log.Texts()) refusals += line.find("PushBackground refused") != std::string::npos;
    EXPECT_EQ(refusals, 1);
    for (int i = 4; i >= 0; --i) {
        ASSERT_TRUE(w.PopBackground());
        EXPECT_EQ(w.background.GetPixel(5, 5), RGB(i * 40, 0, 0)) << i;
    }
    EXPECT_FALSE(w.PopBackground());
}

}  // namespace
