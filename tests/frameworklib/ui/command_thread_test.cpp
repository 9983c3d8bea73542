/*
 * Tests how a panel runs commands on its command thread, with a page that can hold a command open
 * for as long as a test needs. Page command 41 blocks on a promise, the test looks at the panel
 * meanwhile, then sets the promise and waits for the command id to return to 0. Time limits and
 * blinking follow a manual clock, while `eventually` polls for what the other thread does. The
 * last test builds its own panel so that it can destroy it while a command still runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"
#include "panel_fixture.h"
#include "test_util.h"

namespace {

using namespace uitest;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using qvtest::eventually;

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A page whose command 41, run on the command thread, does the test's work (waiting for a release).
class BlockingPage : public TestPage {
public:
    BlockingPage(const char* name, CallRecord& calls, std::function<void()>& work)
        : TestPage(name, calls), work_(work) {}
    bool OnCommand(int id, bool down) override {
        // The base call comes first so that the "down" line is recorded before the work blocks;
        // tests wait for that line to know the command is running.
        bool handled = TestPage::OnCommand(id, down);
        if (down && id == 41 && work_) work_();
        return handled;
    }

private:
    // A reference, so a test can set the work after the page is built; the function must outlive
    // the page and any command still running on it.
    std::function<void()>& work_;
};

struct CommandThread : ::testing::Test {
    PanelEnvironment env;
    CountingClock& clock = env.clock;
    TestPanel panel;
    std::function<void()> work;
    BlockingPage page{"Async", panel.calls, work};
    // Command 41 runs until this is set.
    std::promise<void> release;

    void SetUp() override {
        ASSERT_TRUE(OpenTestPanel(panel));
        page.declare = [](TestPage&, QVFpage* target) {
            target->AddControl(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON, 41, "ID_LONG", "Long");
        };
        page.handles = {41, 42};
        panel.ShowPage("Async");
    }
    void TearDown() override {
        // Never leave the command thread blocked.
        try {
            // Throws when the test has already set the promise, which is the normal case and is
            // ignored.
            release.set_value();
        } catch (const std::future_error&) {
        }
        // The command uses the page and the work, so it has to end before the fixture's members
        // are destroyed.
        eventually([&] { return panel.AsyncCommandId() == 0; });
    }
    // Usable once per test, since a promise gives out its future only once. The gate is a
    // shared_future because std::function needs a copyable callable.
    void startLongCommand(bool highlight) {
        std::shared_future<void> gate = release.get_future().share();
        work = [gate] { gate.wait(); };
        EXPECT_EQ(panel.StartAsync(41, highlight), 1);
        ASSERT_TRUE(eventually([&] { return contains(panel.calls.Lines(), "Async 41 down"); }));
    }
    // The call blocks while command 41 runs, so it gets its own thread. Waiting for two more clock
    // reads keeps the test from advancing the clock before the call has begun to measure its wait.
    std::future<int> startSecond() {
        long before = clock.reads.load();
        auto f = std::async(std::launch::async, [this] { return panel.StartAsync(42, false); });
        EXPECT_TRUE(eventually([&] { return clock.reads.load() >= before + 2; }));
        return f;
    }
};

TEST_F(CommandThread, ASecondCommandStartsWhenTheFirstEndsWithin500ms) {
    startLongCommand(false);
    std::future<int> second = startSecond();
    clock.AdvanceMillis(299);
    EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
    clock.AdvanceMillis(1);
    // The release comes at 300 ms of the 500 ms limit, so the waiting call starts its command and
    // returns 1.
    release.set_value();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), 1);
    ASSERT_TRUE(eventually([&] { return contains(panel.calls.Lines(), "Async 42 down"); }));
}

TEST_F(CommandThread, ASecondCommandIsDroppedWhenTheFirstRunsOn) {
    startLongCommand(false);
    std::future<int> second = startSecond();
    clock.AdvanceMillis(499);
    EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
    // 499 + 1 reaches the 500 ms limit: the call gives up and returns 41, the id of the command
    // still running.
    clock.AdvanceMillis(1);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), 41);
    clock.AdvanceMillis(1500);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return panel.AsyncCommandId() == 0; }));
    EXPECT_FALSE(contains(panel.calls.Lines(), "Async 42 down"));
}

TEST_F(CommandThread, UnhandledIdsReachTheWindowAndTheStartIsLogged) {
    qvtest::LogRingCapture log;
    // The page handles only 41 and 42, so 77 passes on to the window, while 42 below stops at the
    // page.
    EXPECT_EQ(panel.StartAsync(77, false), 1);
    ASSERT_TRUE(eventually([&] { return panel.AsyncCommandId() == 0 && contains(panel.calls.Lines(), "panel 77 0 async"); }));
    EXPECT_EQ(panel.calls.Lines(), (Lines{"show Async", "Async 77 down", "panel 77 0 async"}));
    EXPECT_EQ(panel.StartAsync(42, false), 1);
    ASSERT_TRUE(eventually([&] { return contains(panel.calls.Lines(), "Async 42 down"); }));
    Lines texts = log.Texts();
    EXPECT_TRUE(contains(texts, "Start async execution ID:77.0"));
    EXPECT_TRUE(contains(texts, "Start async execution ID:42.0"));
}

TEST_F(CommandThread, HighlightBlinksTheWidgetAndBlocksTouchesUntilTheEnd) {
    QVFwidget& button = panel.Slot(41);
    startLongCommand(true);
    EXPECT_TRUE(panel.asyncBusy);
    EXPECT_EQ(panel.highlightedWidget, &button);
    POINT inside{button.x + 5, button.y + 5};
    EXPECT_EQ(panel.HitTest(&button, inside), nullptr);
    // The blink advances when the test's thread pumps messages: the highlight is 1 after 150 ms
    // and 2 after 300 ms.
    clock.AdvanceMillis(150);
    PumpMessages();
    EXPECT_EQ(button.highlight, 1);
    clock.AdvanceMillis(150);
    PumpMessages();
    EXPECT_EQ(button.highlight, 2);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return panel.AsyncCommandId() == 0; }));
    EXPECT_FALSE(panel.asyncBusy);
    EXPECT_EQ(button.highlight, 0);
    EXPECT_EQ(panel.highlightedWidget, nullptr);
    EXPECT_EQ(panel.HitTest(&button, inside), &button);
}

TEST_F(CommandThread, HighlightWithoutItsWidgetStillBlocksTouches) {
    // TearDown does not set this promise, but if an assertion leaves the test early, its
    // destruction makes the gate ready and the command still ends.
    std::promise<void> done;
    std::shared_future<void> gate = done.get_future().share();
    work = nullptr;
    panel.onCommand = [gate](int id, bool async) {
        if (async && id == 500) gate.wait();
    };
    EXPECT_EQ(panel.StartAsync(500, true), 1);
    ASSERT_TRUE(eventually([&] { return contains(panel.calls.Lines(), "panel 500 0 async"); }));
    EXPECT_TRUE(panel.asyncBusy);
    EXPECT_EQ(panel.highlightedWidget, nullptr);
    QVFwidget& button = panel.Slot(41);
    EXPECT_EQ(panel.HitTest(&button, POINT{button.x + 5, button.y + 5}), nullptr);
    done.set_value();
    ASSERT_TRUE(eventually([&] { return panel.AsyncCommandId() == 0; }));
    EXPECT_FALSE(panel.asyncBusy);
}

// A window that closes while its command still runs (a panel cleaning at the program's stop) waits for it up to the
// stop's deadline, and at least a moment, then lets its thread go and says so: its close is never held for ever. Once
// the command returns, the thread touches nothing of the window and ends.
TEST(CommandThreadEnd, AWindowClosingLetsACommandThatOutlivesTheDeadlineGo) {
    PanelEnvironment env;
    CallRecord calls;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::function<void()> work = [gate] { gate.wait(); };
    BlockingPage page{"LetGo", calls, work};
    page.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON, 41, "ID_LONG", "Long");
    };
    page.handles = {41};
    // Declared after the page, its work and the call record, which the command's thread still uses
    // once the panel is gone.
    auto panel = std::make_unique<TestPanel>();
    ASSERT_TRUE(OpenTestPanel(*panel));
    panel->ShowPage("LetGo");
    EXPECT_EQ(panel->StartAsync(41, false), 1);
    ASSERT_TRUE(eventually([&] { return contains(calls.Lines(), "LetGo 41 down"); }));
    qvtest::LogRingCapture log;
    // A close that waited for the command would wait for ever: the command ends by itself after 15 s then.
    const auto letOut = [&release] {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    };
    std::promise<void> done;
    // From here to the join the checks are EXPECT only: an early return would destroy a joinable
    // thread and terminate the program.
    std::thread guard([&letOut, over = done.get_future()] {
        if (over.wait_for(15s) == std::future_status::timeout) letOut();
    });
    // A deadline of now leaves the close only its minimum wait. A close held by the command would
    // last until the guard's 15 s, well over the 10 s allowed below.
    QVFwnd::SetCommandThreadDeadline(std::chrono::steady_clock::now());
    const auto start = std::chrono::steady_clock::now();
    panel.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the close waited for the command";
    EXPECT_TRUE(contains(log.Texts(), "Async command 41 still runs as its window closes: its thread is let go"));
    letOut();
    // Waiting for this line also keeps the page and the work alive until the thread is done with
    // them.
    EXPECT_TRUE(eventually([&] { return contains(log.Texts(), "Async command 41 ended after its window was let go"); }));
    // The deadline is shared by all windows, so it must not stay in the past for later tests.
    QVFwnd::SetCommandThreadDeadline(std::chrono::steady_clock::time_point::max());
    // Wakes the guard at once; otherwise the join would wait out the rest of its 15 s.
    done.set_value();
    guard.join();
}

}  // namespace
