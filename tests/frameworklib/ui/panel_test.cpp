/*
 * Drives a panel on the headless screen by posting messages or calling it directly, then compares
 * the recorded calls, window rectangles and public fields with expected values. Posted messages
 * wait in the queue until PumpMessages or RunLoop runs on the test's own thread, so a test sets up
 * its callbacks and hooks before it pumps. The environment is declared ahead of the panel because
 * the clock and the temporary working folder must outlive it. Tests that install global hooks also
 * hold a HooksGuard, which puts the earlier hooks back when the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvflogwnd.h"
#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"
#include "panel_fixture.h"
#include "saved_panel_hooks.h"

namespace {

using namespace uitest;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Looks for a part of a line, so a check doesn't depend on text the log may put around the
// message.
bool anyContains(const Lines& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

RECT windowRect(const CWnd& w) {
    RECT r;
    GetWindowRect(w.m_hWnd, &r);
    return r;
}

// Restores the hooks a test installed.
using HooksGuard = qvtest::SavedPanelHooks;

TEST(Panel, CommandLineSwitchesSetTheWindowAndTheLogWidth) {
    struct Case {
        const char* line;
        bool fullScreen;
        int width;
        bool cursor;
        int x, y;
    };
    // A full-screen window is the 800-pixel panel plus the log's width: 800 + 800 = 1600 without
    // -xlog, 800 + 224 = 1024 with -xlog=224. With -window no log width is added. The last line
    // buries the switch inside "x-showcursory" to pin that it is matched anywhere in the text, not
    // as a whole word.
    const Case cases[] = {
        {"ORUfw64 -no_logs", true, 1600, false, 0, 0},
        {"ORUfw64 -no_logs -xlog=0", true, 800, false, 0, 0},
        {"ORUfw64 -no_logs -xlog=224 -xpos=10 -ypos=20", true, 1024, false, 10, 20},
        {"ORUfw64 -no_logs -window", false, 800, false, 0, 0},
        {"ORUfw64 -no_logs x-showcursory", true, 1600, true, 0, 0},
    };
    for (const Case& c : cases) {
        PanelEnvironment env;
        TestPanel panel;
        panel.SetLogicalSize(800, 600, 8, 10);
        panel.commandLine = c.line;
        ASSERT_TRUE(panel.OpenWindow("t", c.fullScreen));
        RECT r = windowRect(panel);
        EXPECT_EQ(r.right - r.left, c.width) << c.line;
        EXPECT_EQ(r.bottom - r.top, 600) << c.line;
        EXPECT_EQ(r.left, c.x) << c.line;
        EXPECT_EQ(r.top, c.y) << c.line;
        EXPECT_EQ(panel.showCursor, c.cursor) << c.line;
        // One pixel less than the grid's pitch: 800 / 8 - 1 = 99 and 600 / 10 - 1 = 59.
        EXPECT_EQ(panel.cellWidth, 99);
        EXPECT_EQ(panel.cellHeight, 59);
    }
}

TEST(Panel, PostedCommandsRefreshThenRunAndOutOfRangeIdsAreIgnored) {
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    qvtest::LogRingCapture log;
    // A wParam of -1 means that lParam is a control to refresh, whose command then runs with
    // parameter 0. Any other wParam here is the command itself and lParam its parameter, so 12
    // with 3 gives "panel 12 3" and no refresh. Control 2048 is out of range and leaves only a log
    // line.
    panel.PostMessage(kPanelCommandMessage, static_cast<WPARAM>(-1), 57);
    panel.PostMessage(kPanelCommandMessage, 12, 3);
    panel.PostMessage(kPanelCommandMessage, static_cast<WPARAM>(-1), 2048);
    // Posted from another thread through the panel's queue, as PostPanelCommand does.
    std::thread([&] {
        // The thread is joined before the queue is pumped, which fixes the order: 58 comes after
        // the messages posted above.
        PanelMessage m;
        m.message = kPanelCommandMessage;
        m.wParam = -1;
        m.lParam = 58;
        panel.Queue().Post(std::move(m));
    }).join();
    PumpMessages();
    EXPECT_EQ(panel.calls.Lines(), (Lines{"refresh 57", "panel 57 0", "panel 12 3", "refresh 58", "panel 58 0"}));
    EXPECT_TRUE(anyContains(log.Texts(), "Refresh of control 2048 ignored"));
}

TEST(Panel, RaisedErrorsShowTheErrorDialog) {
    PanelEnvironment env;
    HooksGuard hooks;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    std::vector<int> shown;
    panel_hooks::ErrorDialog.Install([&](QVFpanel& p, const ErrorRecord& e) {
        EXPECT_EQ(&p, &panel);
        shown.push_back(e.code);
        return 1;
    });
    // A raw record travels in lParam and is not deleted here, so it must be on the heap. The
    // record "kept" is on the stack and goes out under another wParam, so the panel must not take
    // that lParam for one of its records.
    auto* record = new ErrorRecord;
    record->code = 501;
    panel.PostMessage(kPanelErrorMessage, kErrorMessageCode, reinterpret_cast<LPARAM>(record));
    ErrorRecord kept;
    kept.code = 502;
    panel.PostMessage(kPanelErrorMessage, 0x1234, reinterpret_cast<LPARAM>(&kept));  // not ours: ignored
    // The queue form carries the record in a unique_ptr, so ownership moves along with the message
    // and nothing is passed through lParam.
    PanelMessage queued;
    queued.message = kPanelErrorMessage;
    queued.wParam = kErrorMessageCode;
    queued.record = std::make_unique<ErrorRecord>();
    queued.record->code = 503;
    panel.Queue().Post(std::move(queued));
    PumpMessages();
    EXPECT_EQ(shown, (std::vector<int>{501, 503}));

    // Without a dialog the error goes to the log.
    panel_hooks::ErrorDialog.Install({});
    qvtest::LogRingCapture log;
    ErrorRecord plain;
    plain.code = 77;
    plain.shortCode = "#77";
    plain.message = "Wiper not clear";
    // With no dialog installed there is no answer to pass on, and the result is 0.
    EXPECT_EQ(panel.OnStartupError(plain), 0);
    EXPECT_TRUE(anyContains(log.Texts(), "Error 77 (#77): Wiper not clear"));
}

TEST(Panel, EscEndsTheLoopWith4UnlessTheHookConsumesIt) {
    // When the hook doesn't consume Esc, the loop ends with 4. When it does, the loop lives on to
    // the next message, command 5, which ends it with 9. That second message also keeps the
    // consuming case from waiting forever.
    for (bool consume : {false, true}) {
        PanelEnvironment env;
        TestPanel panel;
        ASSERT_TRUE(OpenTestPanel(panel));
        panel.consumeChars = consume;
        panel.onCommand = [&](int id, bool) {
            if (id == 5) panel.EndModalLoop(9);
        };
        panel.PostMessage(WM_CHAR, 27, 1);
        panel.PostMessage(kPanelCommandMessage, 5, 0);
        EXPECT_EQ(panel.RunLoop(), consume ? 9 : 4);
        EXPECT_EQ(panel.calls.Lines()[0], "char 27");
    }
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    // Closing ends the loop with the same 4 as Esc, but the window itself must still exist
    // afterwards.
    panel.PostMessage(WM_CLOSE);
    EXPECT_EQ(panel.RunLoop(), 4);
    EXPECT_TRUE(IsWindow(panel.m_hWnd));
}

TEST(Panel, ALoopResultOf7ReturnsOnlyAfter2500ms) {
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    std::atomic<bool> ended{false}, returned{false};
    // The flag is set after EndModalLoop, so once the driver thread sees it the result 7 is
    // already in place.
    panel.onCommand = [&](int id, bool) {
        panel.EndModalLoop(7);
        ended = true;
    };
    panel.PostMessage(kPanelCommandMessage, 6, 0);
    // RunLoop blocks this thread until the manual clock moves, so another thread has to move it.
    // Advancing before the loop has read its start time would count the 2499 ms before the wait
    // began, and the loop would then hang short of its end.
    auto clockDriver = std::async(std::launch::async, [&] {
        while (!ended) std::this_thread::sleep_for(1ms);
        // The loop has read its start time once it polls the clock again.
        long reads = env.clock.reads.load();
        while (env.clock.reads.load() < reads + 3) std::this_thread::sleep_for(1ms);
        // One millisecond short of the limit, followed by 50 ms of real time in which a loop that
        // returns too soon would set the flag. The next single millisecond must release it.
        env.clock.AdvanceMillis(2499);
        std::this_thread::sleep_for(50ms);
        bool early = returned.load();
        env.clock.AdvanceMillis(1);
        for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(5ms);
        if (!returned) env.clock.AdvanceMillis(100000);  // never leave the loop hanging
        return early;
    });
    std::int64_t before = GetTickCount64();
    EXPECT_EQ(panel.RunLoop(), 7);
    returned = true;
    EXPECT_FALSE(clockDriver.get());
    // The tick count follows the manual clock, so the difference is exactly 2499 + 1. If the
    // driver had to use its 100000 ms rescue, this check fails.
    EXPECT_EQ(GetTickCount64() - before, 2500u);
}

TEST(Panel, ServiceKeysReachTheirComponents) {
    PanelEnvironment env;
    HooksGuard hooks;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    Lines seen;
    panel_hooks::ToggleAutoMonitor.Install([&] { seen.push_back("F1"); });
    panel_hooks::TogglePhaseMonitor.Install([&] { seen.push_back("F2"); });
    panel_hooks::ToggleGatewayMonitor.Install([&] { seen.push_back("F3"); });
    // The keys are F1 to F4 and the left arrow. Just the first three have a hook installed here,
    // so the other two must add nothing to the list.
    for (UINT key : {VK_F1, VK_F1 + 1, VK_F1 + 2, VK_F1 + 3, VK_LEFT}) panel.PostMessage(WM_KEYDOWN, key, 1);
    // The counter is compared with its earlier value because its starting point isn't fixed by the
    // test. The three characters together must lower it by one.
    int cursor = winsys::CursorCounter();
    panel.PostMessage(WM_CHAR, 'h', 1);
    panel.PostMessage(WM_CHAR, 'H', 1);
    panel.PostMessage(WM_CHAR, 's', 1);
    PumpMessages();
    EXPECT_EQ(seen, (Lines{"F1", "F2", "F3"}));
    EXPECT_EQ(winsys::CursorCounter(), cursor - 1);

    // F11 writes the registered errors beside the program.
    QVFapp app;
    // The model name becomes part of the file name, "errors (Test).txt". The file lands in the
    // temporary folder, which is the current one during the test.
    app.SetMachineModelName("Test");
    app.RegisterError(9001, "Panel test error", 0);
    panel.PostMessage(WM_KEYDOWN, VK_F11, 1);
    PumpMessages();
    EXPECT_TRUE(qvtest::readFile("errors (Test).txt").find("Panel test error") != std::string::npos);
}

TEST(Panel, RefreshBlinksTheBlinkSetAndUpdatesThePages) {
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    TestPage page("Blink", panel.calls);
    page.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON | UI_BLINK, 70, "ID_BLINK", "Blink");
        target->AddControl(1, 0, 0, 1, 0, 1, 1, nullptr, UI_BUTTON, 71, "ID_STEADY", "Steady");
    };
    panel.ShowPage("Blink");
    panel.SetBlink(true, {71, 0, 70});
    EXPECT_TRUE(panel.Slot(71).flags & UI_BLINK);
    panel.Refresh(true);
    // The starting phase is read, not assumed. Both controls must share it, and the next refresh
    // must turn it to 1 - phase.
    int phase = panel.Slot(70).blinkOff;
    EXPECT_EQ(panel.Slot(71).blinkOff, phase);
    panel.Refresh(true);
    EXPECT_EQ(panel.Slot(70).blinkOff, 1 - phase);
    panel.SetBlink(false, {71, 0});
    // Leaving the blink set also resets the phase, so a control taken out during its off phase
    // doesn't stay there.
    EXPECT_EQ(panel.Slot(71).blinkOff, 0);
    EXPECT_FALSE(panel.Slot(71).flags & UI_BLINK);
    EXPECT_EQ(panel.blinkIds, (std::set<std::int16_t>{70}));

    // Pages change the blink set on the command thread while the UI thread refreshes.
    std::atomic<bool> stop{false};
    // There is no expectation on the outcome: the test passes if both threads get through their
    // overlapping work. The stop flag must be set before the join, as the thread has no other end.
    std::thread pageThread([&] {
        for (int i = 0; !stop; ++i) panel.SetBlink(i % 2 == 0, {71, 72, 73});
    });
    for (int i = 0; i < 300; ++i) panel.Refresh(true);
    stop = true;
    pageThread.join();
}

TEST(Panel, TheLogWindowDocksBesideThePanelAndMovesOverIt) {
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel, true));
    ASSERT_NE(panel.logWindow, nullptr);
    QVFlogwnd& log = *panel.logWindow;
    auto rect = [&] {
        RECT r = windowRect(log);
        return std::vector<int>{r.left, r.top, r.right, r.bottom};
    };
    EXPECT_EQ(rect(), (std::vector<int>{800, 0, 1600, 600}));
    // The headless screen is 1024 pixels wide: the docked log window is partly on it.
    EXPECT_TRUE(log.shown);
    // The arguments are position and size, so the right edge is 100 + 400 = 500 and the foot 120 +
    // 240 = 360. The visible lines follow the height at 12 pixels a line: 240 / 12 = 20 here, and
    // 600 / 12 = 50 once docked.
    panel.PlaceLogWindow(100, 120, 400, 240);
    EXPECT_EQ(rect(), (std::vector<int>{100, 120, 500, 360}));
    EXPECT_TRUE(log.insidePage);
    EXPECT_EQ(log.visibleLines, 20);
    panel.DockLogWindow();
    EXPECT_EQ(rect(), (std::vector<int>{800, 0, 1600, 600}));
    EXPECT_FALSE(log.insidePage);
    EXPECT_EQ(log.visibleLines, 50);
    // Laid over the panel, the log takes the panel's own rectangle instead of the place to its
    // right.
    panel.ShowLogOverPanel();
    EXPECT_EQ(rect(), (std::vector<int>{0, 0, 800, 600}));
}

}  // namespace
