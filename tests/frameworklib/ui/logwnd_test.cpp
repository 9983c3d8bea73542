#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvflogwnd.h"
#include "test_util.h"
#include "ui_fixture.h"

namespace {

class LevelHost : public uitest::RecordingHost {
public:
    int level = 0;
    int AccessLevel() const override { return level; }
};

// The panel window the log sits in: it only records the keys the log's buttons post to it.
class PanelWindow : public CWnd {
public:
    std::vector<UINT> keys;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_KEYDOWN) keys.push_back(static_cast<UINT>(wParam));
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

// A 1600-pixel screen: the 800-pixel panel with its 800-pixel log beside it, on a logger of its own.
class LogWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { winsys::StartScreen({1600, 768, winsys::Backend::Headless}); }

    winsys::ManualClock clock{100000};
    LevelHost host;
    qvtest::TempDir dir;
    std::unique_ptr<EventLogger> logger;
    PanelWindow panel;
    std::unique_ptr<QVFlogwnd> log;

    void SetUp() override {
        winsys::SetClock(&clock);
        QVFwnd::SetHost(&host);
        EventLoggerOptions options;
        options.folder = (dir / "Logs").string();
        logger = std::make_unique<EventLogger>(options);
        ASSERT_TRUE(panel.CreateEx(0, "panel", WS_POPUP | WS_VISIBLE, 0, 0, 1600, 600, nullptr));
        log = std::make_unique<QVFlogwnd>(&panel, 800, logger.get());
        PumpMessages();
    }
    void TearDown() override {
        log.reset();
        panel.DestroyWindow();
        PumpMessages();
        logger.reset();
        QVFwnd::SetHost(nullptr);
        winsys::SetClock(nullptr);
    }

    // A new panel, log window and logger for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
    }
    void add(int n) {
        for (int i = 0; i < n; ++i) logger->Printf(0, "entry %d", i);
    }
    std::int32_t lines() const { return std::min(logger->HeadCount(), QVFlogwnd::kMaxLines); }
    void post(UINT message, int x, int y, WPARAM flags = 0) {
        log->PostMessage(message, flags, MAKELPARAM(x, y));
        PumpMessages();
    }
    COLORREF pixel(int x, int y) { return log->GetDC()->GetPixel(x, y); }
};

TEST_F(LogWindow, NewEntriesFollowOrKeepThePausedView) {
    struct Case {
        const char* name;
        int before;        // entries logged before the case starts (beyond "Starting log")
        bool paused;
        int firstLine;     // set before the new entry
        int expected;      // firstLine after one more entry; -1: lines - visible
    };
    const Case cases[] = {
        {"following", 100, false, 0, -1},
        {"paused, ring not full", 100, true, 10, 10},
        {"paused, ring full: the same entries stay", 9000, true, 100, 99},
        {"paused at the oldest, ring full: back to the newest", 9000, true, 0, -1},
    };
    for (const auto& c : cases) {
        fresh();
        add(c.before);
        log->paused = c.paused;
        log->firstLine = c.firstLine;
        add(1);
        const int expected = c.expected < 0 ? lines() - log->visibleLines : c.expected;
        EXPECT_EQ(log->firstLine.load(), expected) << c.name;
    }
}

TEST_F(LogWindow, RedrawsAtMostEvery100ms) {
    // Paused, so only an invalidation paints (the timer paints a following view only).
    log->paused = true;
    struct Step {
        int advanceMs;
        bool painted;
    };
    const Step steps[] = {{0, false}, {50, false}, {50, true}, {50, false}, {60, true}};
    int step = 0;
    for (const auto& s : steps) {
        clock.AdvanceMillis(s.advanceMs);
        const int before = log->paintedCount;
        add(1);
        PumpMessages();
        EXPECT_EQ(log->paintedCount != before, s.painted) << "step " << step;
        ++step;
    }
}

TEST_F(LogWindow, DragScrollsTwelvePixelsALineAndReleaseAtTheNewestFollowsAgain) {
    struct Case {
        int fromY, toY;
        int lineShift;
        bool pausedAfterRelease;
    };
    // 24 pixels up shows two newer lines, which reach the newest (the view ends past it): following
    // resumes; 24 down shows older lines and stays paused; 11 pixels are not a line.
    const Case cases[] = {{300, 276, 2, false}, {300, 324, -2, true}, {300, 289, 0, false}};
    for (const auto& c : cases) {
        fresh();
        add(200);
        const int start = log->firstLine;
        ASSERT_EQ(start, lines() - log->visibleLines);
        post(WM_LBUTTONDOWN, 100, c.fromY, MK_LBUTTON);
        post(WM_MOUSEMOVE, 100, c.toY, MK_LBUTTON);
        EXPECT_EQ(log->firstLine.load(), start + c.lineShift) << c.toY;
        EXPECT_EQ(log->paused.load(), c.lineShift != 0) << c.toY;
        post(WM_LBUTTONUP, 100, c.toY);
        EXPECT_EQ(log->paused.load(), c.pausedAfterRelease) << c.toY;
    }
}

TEST_F(LogWindow, DoubleClickAlternatesOldestAndNewest) {
    add(200);
    const int n = lines(), visible = log->visibleLines;
    post(WM_LBUTTONDBLCLK, 100, 100);
    const int first = log->firstLine;
    post(WM_LBUTTONDBLCLK, 100, 100);
    const int second = log->firstLine;
    // The process-wide toggle may start on either side; the two jumps alternate.
    std::vector<int> jumps{first, second};
    std::sort(jumps.begin(), jumps.end());
    EXPECT_EQ(jumps, (std::vector<int>{0, n - visible + 5}));
}

TEST_F(LogWindow, ServiceButtons) {
    struct Case {
        int index;
        const char* text;
        int y;
    };
    const Case cases[] = {{0, "Close log", 560}, {1, "QVFauto Monitor", 5}, {2, "QVFphase Monitor", 45},
                          {3, "VZB204 Monitor", 85}, {5, "Insert marker", 165}};
    for (const auto& c : cases) {
        LOGbutton& b = log->buttons[c.index];
        ASSERT_NE(b.GetSafeHwnd(), nullptr) << c.index;
        EXPECT_STREQ(b.text, c.text);
        RECT r;
        ASSERT_TRUE(GetWindowRect(b.GetSafeHwnd(), &r));
        EXPECT_EQ((std::vector<int>{r.left, r.top, r.right - r.left, r.bottom - r.top}),
                  (std::vector<int>{800 + 800 - 155, c.y, 149, 34}))
            << c.text;
    }
    for (int empty : {4, 6, 7}) EXPECT_EQ(log->buttons[empty].GetSafeHwnd(), nullptr) << empty;

    // Pressing the marker logs one line of dashes (as many as an entry holds).
    const std::int32_t head = logger->HeadCount();
    winsys::InjectMouse(winsys::MouseAction::Down, 1450, 170);
    winsys::InjectMouse(winsys::MouseAction::Up, 1450, 170);
    PumpMessages();
    ASSERT_EQ(logger->HeadCount(), head + 1);
    const std::string marker = logger->Entry(head).text;
    EXPECT_EQ(logger->Entry(head).source, 0);
    EXPECT_EQ(marker, std::string(std::min<std::size_t>(163, EventLogger::kTextCount - 1), '-'));

    // The monitor buttons act as the panel's keys F1 to F3.
    for (int i = 1; i <= 3; ++i) {
        winsys::InjectMouse(winsys::MouseAction::Down, 1450, 10 + 40 * (i - 1));
        winsys::InjectMouse(winsys::MouseAction::Up, 1450, 10 + 40 * (i - 1));
    }
    PumpMessages();
    EXPECT_EQ(panel.keys, (std::vector<UINT>{VK_F1, VK_F1 + 1, VK_F1 + 2}));

    // "Close log" docks a log placed in a page.
    log->PlaceInPage(100, 100, 400, 240);
    EXPECT_EQ(log->visibleLines.load(), 20);
    log->paused = true;
    log->Press(0);
    RECT r;
    ASSERT_TRUE(GetWindowRect(log->GetSafeHwnd(), &r));
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{800, 0, 1600, 600}));
    EXPECT_FALSE(log->insidePage);
    EXPECT_FALSE(log->paused.load());
    EXPECT_EQ(log->visibleLines.load(), 50);
}

TEST_F(LogWindow, PaintShowsLinesAndEdgeBars) {
    add(200);
    struct Case {
        int firstLine;
        COLORREF top, bottom;  // colour at the top and bottom edge, RGB(1, 2, 3): no bar
    };
    const COLORREF none = RGB(1, 2, 3);
    const int n = 201;
    const Case cases[] = {
        {0, RGB(255, 128, 0), none},
        {10, RGB(128, 64, 0), none},
        {n - 50, none, RGB(255, 128, 0)},
        {n - 55, none, RGB(255 - 255 * 5 / 20, 128 - 128 * 5 / 20, 0)},
        {60, none, none},
    };
    ASSERT_EQ(lines(), n);
    for (const auto& c : cases) {
        log->firstLine = c.firstLine;
        log->Paint();
        EXPECT_EQ(pixel(105, 0), c.top == none ? RGB(0, 0, 0) : c.top) << c.firstLine;
        // Below the last line's text, above the bar.
        EXPECT_EQ(pixel(105, 599), c.bottom == none ? RGB(0, 0, 0) : c.bottom) << c.firstLine;
    }
    // Text in grey on black in every line that holds an entry, beside the panel; dark on light in a page.
    log->firstLine = 60;
    log->Paint();
    auto inked = [&](int y0, COLORREF background) {
        int n = 0;
        for (int y = y0; y < y0 + 12; ++y)
            for (int x = 0; x < 300; ++x) n += pixel(x, y) != background;
        return n;
    };
    EXPECT_GT(inked(12 * 5, RGB(0, 0, 0)), 30);
    log->PlaceInPage(0, 0, 800, 600);
    log->firstLine = 60;
    log->Paint();
    EXPECT_EQ(pixel(700, 12 * 5 + 1), RGB(240, 240, 240));
    EXPECT_GT(inked(12 * 5, RGB(240, 240, 240)), 30);
}

TEST_F(LogWindow, SwipeAndCornerTapPushTheLogBack) {
    struct Case {
        bool corner;  // a tap in the top-right corner, else a rightward swipe
        int level;
        bool buttonsShown;
    };
    const Case cases[] = {{false, 0, true}, {true, 0, false}, {true, 4, true}};
    for (const auto& c : cases) {
        fresh();
        host.level = c.level;
        log->ShowOverPanel();
        RECT r;
        ASSERT_TRUE(GetWindowRect(log->GetSafeHwnd(), &r));
        ASSERT_EQ(r.left, 0);
        if (c.corner) {
            post(WM_LBUTTONDOWN, 790, 10, MK_LBUTTON);
            post(WM_LBUTTONUP, 790, 10);
            EXPECT_TRUE(log->shown.load());  // the screen is wider than the panel
        } else {
            post(WM_LBUTTONDOWN, 100, 300, MK_LBUTTON);
            post(WM_MOUSEMOVE, 301, 300, MK_LBUTTON);
            EXPECT_FALSE(log->shown.load());
            post(WM_LBUTTONUP, 301, 300);
        }
        ASSERT_TRUE(GetWindowRect(log->GetSafeHwnd(), &r));
        EXPECT_EQ(r.left, 800);
        EXPECT_EQ(IsWindowVisible(log->buttons[1].GetSafeHwnd()), c.buttonsShown) << c.corner << " " << c.level;
    }
}

}  // namespace
