// The printing pages and the standby page on the program's panel: the status line by job state, the media
// line, the warnings that end remote mode, the test-print page's buttons and its end, the compact rows while
// the dryer panel is shown, and the standby picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/plotter.h"
#include "machine/units/moving_roll.h"
#include "page_bench.h"
#include "pages/local_mode_page.h"
#include "pages/printing_status.h"
#include "pages/status_and_controls_page.h"
#include "platform/winsys/screen.h"
#include "printengine/job_start.h"
#include "printengine/test_draw.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using Lines = std::vector<std::string>;

// Sets the machine's global state by hand, ticks the panel and compares the text, buttons and page
// it then shows. The printing pages read job state, counters and warning flags on a tick, so a
// test writes its inputs first and ticks afterwards. Job counters and texts take one step more:
// they reach the pages through PublishJobDisplay. The globals outlive a bench, which is why they
// are reset both before and after each one. Buttons are checked by the trace of controller calls
// they leave.
void resetMachine() {
    MachineStatusFlags = 0;
    AcknowledgedFlags = 0;
    JobState = 0;
    HeadsState = 3;
    JobDataExpected = 0;
    JobDataReceived = 0;
    Job.totalSwathes = 0;
    Job.passesPrinted = 0;
    printengine::PublishJobDisplay();
    IdleCleaningActive = 0;
    IdleSpittingActive = 0;
    Plotter().MediaFeed.FoldDetected = 0;
    DevicesParms.DebugIgnoreWarnings = 0;
    StatusPanelOpen = false;
    TestPrintActive = 0;
    JobPaused = 0;
}

// A ready machine in remote mode with the remote page shown.
struct PrintingBench {
    // The bench is a member and so is built before this body runs. The reset therefore clears
    // whatever building the machine left in the globals, and the printer state is set last.
    explicit PrintingBench(pagetest::BenchOptions options = {.model = "10"}) : bench(std::move(options)) {
        resetMachine();
        bench.App().SetPrinterState(3);
    }
    // Remote mode is left before the globals are cleared, and the bench still exists while this
    // runs.
    ~PrintingBench() {
        CTRL_EnterLocalMode(false);
        resetMachine();
        MachineAmbient.Temperature = 0;
        MachineAmbient.Humidity = 0;
    }
    // A failed assertion leaves only this helper, not the calling test, which goes on to its own
    // checks.
    void remote() {
        CTRL_EnterRemoteMode();
        ASSERT_TRUE(bench.Show("RemoteModePage"));
    }
    std::string status() { return bench.Panel().Slot(88).rawText; }
    // Gives an empty name when the panel has no page, so a comparison fails instead of reading
    // through null.
    std::string page() {
        QVFpage* p = bench.Panel().CurrentPage();
        return p ? p->Name() : "";
    }
    // The job state changes: the page rebuilds on one tick and shows the new line on the next.
    void state(int s) {
        JobState = s;
        bench.Tick(2);
    }
    PageBench bench;
};

// The dryer button's lower left corner: the power control and the zone fields lie over the rest of it.
void touchDryerButton(PageBench& bench) {
    // Five pixels in from the left and bottom edges. The middle of the button, where a plain touch
    // would land, belongs to the controls on top of it.
    const QVFwidget& w = bench.Panel().Slot(236);
    const int x = w.x + 5, y = w.y + w.h - 5;
    winsys::InjectMouse(winsys::MouseAction::Down, x, y);
    // Press and release are handled one after the other, so the panel has seen the press before
    // the release comes.
    bench.Pump();
    winsys::InjectMouse(winsys::MouseAction::Up, x, y);
    bench.Pump();
}

}  // namespace

TEST(RemoteModePage, StatusLineByJobState) {
    struct Case {
        const char* name;
        int state;
        std::int64_t expected, received;
        std::int32_t total, printed;
        std::uint8_t spitting;
        const char* text;
    };
    // The rows run in order on one page, and those marked unchanged rest on the row before. With
    // nothing announced, or a total of 0, no percentage can be worked out and the last text stays.
    // Received data stops at 100 % (5000 of 1000), while printed swathes do not: 300 of 200 gives
    // 150 %. In the large row 2000000000 x 100 needs 64 bits before the division by 1000000000
    // gives 200.
    const Case cases[] = {
        {"idle", 0, 0, 0, 0, 0, 0, "<Ready>"},
        {"idle spitting", 0, 0, 0, 0, 0, 1, "<Spitting>"},
        {"starting", 1, 0, 0, 0, 0, 0, "<Starting print job...>"},
        {"receiving", 2, 1000, 250, 0, 0, 0, "<Receiving data>: 25 %"},
        {"receiving capped at 100", 2, 1000, 5000, 0, 0, 0, "<Receiving data>: 100 %"},
        {"receiving, nothing announced: unchanged", 2, 0, 10, 0, 0, 0, "<Receiving data>: 100 %"},
        // The state change rebuilds the page, and "ready" writes nothing into the new line.
        {"ready: unchanged", 3, 0, 0, 0, 0, 0, ""},
        {"warming", 4, 0, 0, 0, 0, 0, "<Warming up inks...>"},
        {"printing", 5, 0, 0, 200, 50, 0, "<Printing>: 25 %"},
        {"printing above the total", 5, 0, 0, 200, 300, 0, "<Printing>: 150 %"},
        // printed x 100 leaves 32 bits.
        {"printing, large counts", 5, 0, 0, 1000000000, 2000000000, 0, "<Printing>: 200 %"},
        {"printing, total 0: unchanged", 5, 0, 0, 0, 7, 0, "<Printing>: 200 %"},
        {"aborting", 6, 0, 0, 0, 0, 0, "<Aborting...>"},
    };
    PrintingBench p;
    p.remote();
    for (const Case& c : cases) {
        JobDataExpected = c.expected;
        JobDataReceived = c.received;
        Job.totalSwathes = c.total;
        Job.passesPrinted = c.printed;
        // Has to follow the two job counters above and come before the ticks, or the page would
        // show the previous row's figures.
        printengine::PublishJobDisplay();
        IdleSpittingActive = c.spitting;
        p.state(c.state);
        EXPECT_EQ(p.status(), c.text) << c.name;
        EXPECT_EQ(p.page(), "RemoteModePage") << c.name;
    }
}

TEST(RemoteModePage, CleaningAndSpittingAlternateWithAnEmptyLine) {
    PrintingBench p;
    p.remote();
    Job.totalSwathes = 10;
    Job.passesPrinted = 1;
    printengine::PublishJobDisplay();
    for (const char* text : {"<Cleaning>...", "<Spitting>..."}) {
        // The letter after the "<" selects the flag, so exactly one of cleaning and spitting is on
        // in each round.
        IdleCleaningActive = text[1] == 'C';
        IdleSpittingActive = text[1] == 'S';
        // State 5 with 1 of 10 swathes would normally show a percentage; the cleaning or spitting
        // text has to take its place.
        p.state(5);
        std::vector<std::string> seen;
        for (int i = 0; i < 4; ++i) {
            p.bench.Tick();
            seen.push_back(p.status());
            // The line follows the counter's parity.
            EXPECT_EQ(p.status(), PrintingPageUpdates % 2 == 0 ? text : "") << text;
        }
        // The counter may start odd or even, so the test does not say which tick shows the text.
        // It demands a period of two: ticks 0 and 2 agree, ticks 0 and 1 differ.
        EXPECT_EQ(seen[0] == text, seen[2] == text);
        EXPECT_NE(seen[0], seen[1]);
        // Going back to idle makes the next round's state 5 a change again, so the page is rebuilt
        // for it.
        p.state(0);
    }
}

TEST(RemoteModePage, MediaLine) {
    PrintingBench p;
    QVFparm::GetById(181)->SetValue(2.0);
    QVFparm::Find("Motion.CarriageHeight.OffsetMM")->SetValue(0.5);
    p.remote();
    p.bench.Tick();
    // The gap shown is the sum of the two values, 2.0 + 0.5 = 2.5. With no media code the line
    // ends after it.
    EXPECT_EQ(std::string(p.bench.Panel().Slot(95).rawText), "<Media>: Default - <Head gap>: 2.5 ");
    QVFparm::GetById(173)->SetText("C-17");
    p.bench.Tick();
    EXPECT_EQ(std::string(p.bench.Panel().Slot(95).rawText), "<Media>: Default - <Head gap>: 2.5 - <Media code>: C-17");
}

TEST(RemoteModePage, StoppingWarningsEndRemoteMode) {
    struct Case {
        const char* name;
        std::uint32_t flags, acknowledged;
        bool ignoreWarnings;
        bool staysRemote;
        Lines trace;
    };
    // Low ink (bit 21) does not stop, ink empty (bit 20) and end of media (bit 4) do. Both end
    // remote mode, but only ink empty also sends the carriage home with command 26. Bit 10 does
    // not stop here because the same bit is set in the acknowledged flags, and the debug switch
    // holds back both stopping warnings at once.
    const Case cases[] = {
        {"low ink is no stop", 1u << 21, 0, false, true, {}},
        {"an ignored winder warning", 1u << 10, 1u << 10, false, true, {}},
        {"ink empty", 1u << 20, 0, false, false,
         {"CTRL_EnterLocalMode(1)", "OnCommand(26, 0)", "Move to home: start (26)", "ShowPage(LocalModePage)"}},
        {"end of media", 1u << 4, 0, false, false, {"CTRL_EnterLocalMode(1)", "ShowPage(LocalModePage)"}},
        {"warnings ignored by the debug switch", (1u << 20) | (1u << 4), 0, true, true, {}},
    };
    for (const Case& c : cases) {
        // Each row gets a machine of its own, since a stopping row leaves remote mode and changes
        // the page.
        PrintingBench p;
        p.remote();
        MachineStatusFlags = c.flags;
        AcknowledgedFlags = c.acknowledged;
        DevicesParms.DebugIgnoreWarnings = c.ignoreWarnings ? 1 : 0;
        // Entering remote mode left lines of its own; only what the warning causes is to be
        // compared.
        p.bench.Trace().Clear();
        p.bench.Tick();
        // The warning's commands have to finish first; the pump after it then delivers what they
        // posted to the panel.
        ASSERT_TRUE(p.bench.WaitCommands());
        p.bench.Pump();
        // Only four kinds of line are kept, and a line equal to the one kept before it is dropped,
        // so repeated calls do not change the expected list while the order still counts.
        Lines trace;
        for (const std::string& line : p.bench.Trace().Lines())
            for (const char* kept : {"CTRL_EnterLocalMode", "OnCommand(", "ShowPage(LocalModePage)", "Move to home"})
                if (line.rfind(kept, 0) == 0 && (trace.empty() || trace.back() != line)) trace.push_back(line);
        EXPECT_EQ(trace, c.trace) << c.name;
        EXPECT_EQ(CTRL_IsRemoteMode() != 0, c.staysRemote) << c.name;
        EXPECT_EQ(p.page(), c.staysRemote ? "RemoteModePage" : "LocalModePage") << c.name;
    }
}

TEST(RemoteModePage, LeavesWhenRemoteModeEndsAndRebuildsOnAStateChange) {
    PrintingBench p;
    p.remote();
    EXPECT_EQ(p.bench.Panel().Slot(18).on, 0);
    EXPECT_EQ(p.bench.Panel().Slot(20).on, 1);
    p.bench.Trace().Clear();
    JobState = 1;
    p.bench.Tick();
    // The page is rebuilt in place: the request names no page, and the remote page stays.
    EXPECT_EQ(p.bench.Trace().Lines("ShowPage"), Lines{"ShowPage(null)"});
    JobState = 0;
    // This tick uses up the change back to idle, so the next one meets nothing but the end of
    // remote mode.
    p.bench.Tick();
    CTRL_EnterLocalMode(false);
    p.bench.Tick();
    EXPECT_EQ(p.page(), "LocalModePage");
}

// The compact status row while the dryer program's panel is shown; the close tab brings the full rows back.
TEST(PrintingPages, DryerPanelCompactRows) {
    PrintingBench p({.model = "12"});
    ASSERT_TRUE(QVFparm::Find("Options.EnableDryer")->SetValue(1));  // the dryer program's dryer
    for (const char* name : {"RemoteModePage", "TestPrintPage"}) {
        // The first letter tells the pages apart: the remote page needs remote mode, the
        // test-print page its active flag.
        if (name[0] == 'R')
            CTRL_EnterRemoteMode();
        else
            TestPrintActive = 1;
        ASSERT_TRUE(p.bench.Show(name)) << name;
        // The status line's place in the full layout, taken before the panel opens. The compact
        // row must lie above it, and closing must bring back exactly this value.
        const int fullY = p.bench.Panel().Slot(88).y;
        EXPECT_NE(p.bench.Dump(91), "") << name;
        touchDryerButton(p.bench);
        EXPECT_TRUE(StatusPanelOpen.load()) << name;
        EXPECT_EQ(p.page(), name);
        EXPECT_LT(p.bench.Panel().Slot(88).y, fullY) << name;
        // These rows are not declared at all while the panel is open, rather than hidden, so their
        // dump is empty.
        for (int id : {89, 90, 91, 92, 95}) EXPECT_EQ(p.bench.Dump(id), "") << name << " " << id;
        EXPECT_NE(p.bench.Dump(30), "") << name;
        ASSERT_TRUE(p.bench.Touch(30)) << name;
        EXPECT_FALSE(StatusPanelOpen.load()) << name;
        EXPECT_EQ(p.bench.Panel().Slot(88).y, fullY) << name;
        EXPECT_EQ(p.bench.Dump(30), "") << name;
        // Both modes are ended whichever one this round used, so the next page starts from a
        // machine that is neither remote nor test printing.
        CTRL_EnterLocalMode(false);
        ASSERT_TRUE(p.bench.Show("LocalModePage"));
        TestPrintActive = 0;
    }
}

TEST(TestPrintPage, StatusLineAndButtons) {
    PrintingBench p;
    TestPrintActive = 1;
    ASSERT_TRUE(p.bench.Show("TestPrintPage"));
    struct Case {
        const char* name;
        int state;
        std::uint8_t fold, cleaning;
        std::uint32_t flags;
        const char* text;
    };
    Job.totalSwathes = 4;
    Job.passesPrinted = 6;
    printengine::PublishJobDisplay();
    // 6 of 4 swathes gives 150 %, uncapped as on the remote page. The cleaning flag set in that
    // row must not replace the text. A fold wins over the end of media when both are set, and
    // either of them wins over the printing percentage.
    const Case cases[] = {
        {"ready", 0, 0, 0, 0, "<Ready>"},
        {"printing, cleaning not shown", 5, 0, 1, 0, "<Printing>: 150 %"},
        {"end of media", 5, 0, 0, 1u << 4, "<End of media>"},
        {"fold first", 5, 1, 0, 1u << 4, "<Fold detected!>"},
        {"aborting", 6, 0, 0, 0, "<Aborting...>"},
    };
    for (const Case& c : cases) {
        Plotter().MediaFeed.FoldDetected = c.fold;
        IdleCleaningActive = c.cleaning;
        MachineStatusFlags = c.flags;
        JobState = c.state;
        // One tick is enough here, unlike the two the remote page is given after a change of
        // state.
        p.bench.Tick();
        EXPECT_EQ(p.status(), c.text) << c.name;
    }
    JobState = 0;
    MachineStatusFlags = 0;
    Plotter().MediaFeed.FoldDetected = 0;

    // Pause, then continue: remote mode, the paused flag cleared, the roll mode requested again.
    RollActiveMode = 2;
    RollLoweredMode = 0;
    p.bench.Trace().Clear();
    ASSERT_TRUE(p.bench.Touch(19));
    EXPECT_EQ(p.bench.Trace().Lines("CTRL_"), Lines{"CTRL_EnterLocalMode(1)"});
    // The test sets the paused flag itself; the page then lights button 19 and puts out 21 on the
    // next tick.
    JobPaused = 1;
    p.bench.Tick();
    EXPECT_EQ(p.bench.Panel().Slot(19).on, 1);
    EXPECT_EQ(p.bench.Panel().Slot(21).on, 0);
    p.bench.Trace().Clear();
    ASSERT_TRUE(p.bench.Touch(21));
    EXPECT_EQ(p.bench.Trace().Lines("CTRL_"), Lines{"CTRL_EnterRemoteMode()"});
    EXPECT_EQ(JobPaused.load(), 0);
    // Continue copied the active roll mode, 2, into the lowered mode, which was 0 before.
    EXPECT_EQ(RollLoweredMode.load(), 2);
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    // Continue while remote mode is on changes nothing.
    JobPaused = 1;
    // A mode other than the 2 requested before: if this touch acted after all, the lowered mode
    // would become 1 and the check below would fail.
    RollActiveMode = 1;
    p.bench.Trace().Clear();
    ASSERT_TRUE(p.bench.Touch(21));
    EXPECT_EQ(p.bench.Trace().Lines("CTRL_"), Lines{});
    EXPECT_EQ(JobPaused.load(), 1);
    EXPECT_EQ(RollLoweredMode.load(), 2);
    CTRL_EnterLocalMode(false);
    ASSERT_TRUE(p.bench.Show("LocalModePage"));
}

// A test print from the home page: the test-print page while it runs, the home page again when it ends.
TEST(TestPrintPage, ATestPrintEndToEnd) {
    // Static, so that the lambda below can use them without a capture. They keep their values when
    // the test runs again in the same process, hence the reset that follows.
    static std::atomic<bool> release{false}, inside{false};
    release = false;
    inside = false;
    PrintingBench p({.model = "12", .level = 3});
    // Takes the place of the drawing: it reports that it has started and then holds the test print
    // open until it is released.
    printengine::SetTestPrintFunction(printengine::TestPrint::TestDraw, [](int) {
        inside = true;
        // The wait also ends on a stop request or after 20 seconds, so a failed check cannot leave
        // the print thread waiting for ever.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!release && !printengine::TestPrintStopRequested() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(p.bench.Show("LocalModePage"));
    p.bench.Panel().OnCommand(printengine::ID_TESTDRAW, 0, false);
    // The function runs on a thread of its own, so the page is looked at only after it has really
    // started.
    ASSERT_TRUE(qvtest::eventually([] { return inside.load(); }));
    p.bench.Pump();
    EXPECT_EQ(p.page(), "TestPrintPage");
    p.bench.Tick();
    EXPECT_EQ(p.page(), "TestPrintPage");
    release = true;
    // The flag and the thread are both awaited: the tick after this must find the test print over,
    // and the function must no longer be running when it is replaced at the end.
    ASSERT_TRUE(qvtest::eventually([] { return TestPrintActive.load() == 0 && !printengine::TestDrawThreadAlive(); }));
    p.bench.Tick();
    EXPECT_EQ(p.page(), "LocalModePage");
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    // The function is set outside the bench and would otherwise stay in place for later tests.
    printengine::SetTestPrintFunction(printengine::TestPrint::TestDraw, nullptr);
}

TEST(Standby, CoversTheScreenAndATouchAnywhereGoesHome) {
    PrintingBench p({.model = "12"});
    ASSERT_TRUE(p.bench.Show("LocalModePage"));
    QVFpage::Find("LocalModePage")->OnCommand(23, false);
    p.bench.Pump();
    EXPECT_EQ(p.page(), "Standby");
    EXPECT_EQ(p.bench.Dump(23), "23 ID_STANDBY '' on=0 en=1 vis=1 col=0 icon=BackGround-Standby 0,0 800x600");
    // Two points just inside opposite corners of the 800x600 picture show that all of it takes the
    // touch.
    for (auto [x, y] : {std::pair{3, 3}, std::pair{796, 597}}) {
        // Shown again for each point, because the touch before it led back to the home page.
        ASSERT_TRUE(p.bench.Show("Standby"));
        winsys::InjectMouse(winsys::MouseAction::Down, x, y);
        winsys::InjectMouse(winsys::MouseAction::Up, x, y);
        p.bench.Pump();
        EXPECT_EQ(p.page(), "LocalModePage") << x << "," << y;
    }
}

// The home page with its side panel on a machine with the dryer program's dryer, and the remote page printing.
TEST(PrintingPages, Golden) {
    {
        // The inner block ends this machine before the second one is built, so their globals do
        // not mix.
        PrintingBench p({.model = "12"});
        // Options that would add controls to the side panel are set explicitly, so the picture
        // does not depend on defaults.
        for (const char* key : {"Options.EnableStaticBars", "Options.EnableIRlamps", "Options.EnableExtraction"})
            ASSERT_TRUE(QVFparm::Find(key)->SetValue(0, false));
        ASSERT_TRUE(QVFparm::Find("Options.EnableDryer")->SetValue(1, false));
        ASSERT_TRUE(QVFparm::Find("Options.EnableBeltHeater")->SetValue(1, false));
        ASSERT_TRUE(QVFparm::Find("Settings.ShowMediaCounter")->SetValue(1, false));
        MachineAmbient.Temperature = 21;
        MachineAmbient.Humidity = 55;
        DryerRecord& d = Plotter().DryerState;
        const short temps[8] = {452, 448, 0, 0, 50, 50, 0, 0};
        for (int i = 0; i < 8; ++i) d.SharedShorts[i] = temps[i];
        d.SharedByte = 1;
        ASSERT_TRUE(p.bench.Show("LocalModePage"));
        p.bench.Tick();
        const auto r = p.bench.MatchesGolden("local_mode_page_side_panel_model12");
        EXPECT_TRUE(r.ok) << r.message;
        // resetMachine does not touch the dryer record, so its values are cleared by hand.
        for (int i = 0; i < 8; ++i) d.SharedShorts[i] = 0;
        d.SharedByte = 0;
    }
    PrintingBench p({.model = "10"});
    ASSERT_TRUE(QVFparm::Find("Options.EnableDryer")->SetValue(1, false));
    ASSERT_TRUE(QVFparm::Find("Settings.VacuumPlate.Power")->SetValue(1, false));
    Plotter().VacuumZoneCount = 4;
    MachineAmbient.Temperature = 25;
    MachineAmbient.Humidity = 45;
    // The size limit keeps the text inside the job's fixed field and terminated.
    std::snprintf(Job.name, sizeof Job.name, "%s", "Flowers 160cm");
    std::snprintf(Job.modeText, sizeof Job.modeText, "%s", "600x600 4 pass");
    Job.totalSwathes = 400;
    Job.passesPrinted = 150;
    printengine::PublishJobDisplay();
    // Set before the page is shown, so the page is built for printing from the start and one tick
    // fills in its values.
    JobState = 5;
    p.remote();
    p.bench.Tick();
    const auto r = p.bench.MatchesGolden("remote_mode_page_printing_model10");
    EXPECT_TRUE(r.ok) << r.message;
    // Neither the zone count nor the job's texts are covered by resetMachine. Publishing once more
    // after clearing them also removes the texts from what the pages read.
    Plotter().VacuumZoneCount = 0;
    Job.name[0] = Job.modeText[0] = 0;
    printengine::PublishJobDisplay();
}
