// The test-print runner on the program's headless panel: starting and ending a print, the page it shows and
// restores, the data port and remote mode around it, the choices that select a print's variant, and an end
// that comes while the print still feeds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/data/head_records.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/models/belt_machine.h"
#include "machine/plotter.h"
#include "network/rip/netw_ports.h"
#include "page_bench.h"
#include "pages/page_helpers.h"
#include "printengine/job_intake.h"
#include "printengine/qvhc_link.h"
#include "printengine/test_draw.h"

namespace {

using namespace printengine;
using namespace std::chrono_literals;
using pagetest::PageBench;

class PlainPage : public QVFpage {
public:
    explicit PlainPage(const char* name) : QVFpage(name) {}
    void DeclareControls(QVFpage* target) override {
        ClearControls();
        target->AddControl(1, 0, 0, 0, 0, 2, 1, nullptr, UI_KIND_LABEL, 2000, "ID_TITLE", "Title");
    }
};

// What the recording prints saw.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> prints;
    std::vector<int> references;
    bool portDuringPrint = true;
    int remoteDuringPrint = 0;
    std::atomic<bool> release{false};
    std::atomic<bool> ignoreStop{false};
    std::atomic<bool> inside{false};
} seen;

void record(const char* name, int reference) {
    std::lock_guard lock(seen.mutex);
    seen.prints.push_back(name);
    seen.references.push_back(reference);
    seen.portDuringPrint = NETW_DataPortEnabled();
    seen.remoteDuringPrint = CTRL_IsRemoteMode();
}

// Feeds until released or stopped (an abort or the runner's stop); bounded.
void holdingPrint(int reference) {
    record("hold", reference);
    seen.inside = true;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!seen.release && std::chrono::steady_clock::now() < end) {
        if (!seen.ignoreStop && TestPrintStopRequested()) break;
        std::this_thread::sleep_for(2ms);
    }
    seen.inside = false;
}

template <const char* Name>
void named(int reference) {
    record(Name, reference);
}
constexpr char kXForward[] = "X forward", kXReverse[] = "X reverse", kStackForward[] = "stack forward",
               kStackReverse[] = "stack reverse", kOverlayForward[] = "overlay forward",
               kOverlayBidir[] = "overlay bidirectional";

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTimeScale(50);
        ASSERT_TRUE(bench.Show("RunnerHome"));
        home = bench.Panel().CurrentPage();
        {
            std::lock_guard lock(seen.mutex);
            seen.prints.clear();
            seen.references.clear();
        }
        seen.release = false;
        seen.ignoreStop = false;
        SetTestPrintFunction(TestPrint::TestDraw, holdingPrint);
        SetTestPrintFunction(TestPrint::XAlignmentForward, named<kXForward>);
        SetTestPrintFunction(TestPrint::XAlignmentReverse, named<kXReverse>);
        SetTestPrintFunction(TestPrint::ColourStackForward, named<kStackForward>);
        SetTestPrintFunction(TestPrint::ColourStackReverse, named<kStackReverse>);
        SetTestPrintFunction(TestPrint::HeadOverlayForward, named<kOverlayForward>);
        SetTestPrintFunction(TestPrint::HeadOverlayBidirectional, named<kOverlayBidir>);
    }
    void TearDown() override {
        seen.release = true;
        qvtest::eventually([] { return !TestDrawThreadAlive(); });
        TestDraw_Start(0);
        for (int p = 0; p < static_cast<int>(TestPrint::Count); ++p)
            SetTestPrintFunction(static_cast<TestPrint>(p), nullptr);
        BeltMachine().ServiceButton = 0;
        Plotter().EmergencyStop = 0;
        StatusPanelOpen = false;
        SetTimeScale(1);
    }
    // Starts a print and waits until its thread has finished.
    void RunToCompletion(std::int32_t id) {
        TestDraw_Start(id);
        ASSERT_TRUE(qvtest::eventually([] { return TestDrawRunning == 0 && !TestDrawThreadAlive(); }));
    }
    std::vector<std::string> Prints() {
        std::lock_guard lock(seen.mutex);
        return seen.prints;
    }

    PlainPage homePage{"RunnerHome"};
    PlainPage printPage{"TestPrintPage"};
    PageBench bench{{.model = "12", .level = 3}};
    QVFpage* home = nullptr;
};

// A print from start to end: the page, the data port, remote mode, a second press, the thread's log lines.
TEST_F(RunnerTest, StartDoublePressAndEnd) {
    qvtest::LogRingCapture log;
    TestDraw_Start(ID_TESTDRAW);
    ASSERT_TRUE(qvtest::eventually([] { return seen.inside.load(); }));
    EXPECT_EQ(TestDrawRunning.load(), 1);
    EXPECT_FALSE(NETW_DataPortEnabled());
    EXPECT_EQ(bench.Panel().CurrentPage(), &printPage);
    EXPECT_TRUE(contains(bench.Trace().Lines("ShowPage"), "ShowPage(TestPrintPage)"));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_FALSE(seen.portDuringPrint);
        EXPECT_EQ(seen.remoteDuringPrint, 1);
    }

    const auto traceBefore = bench.Trace().Lines().size();
    const auto logBefore = log.Texts().size();
    TestDraw_Start(ID_TESTDRAW);  // pressed again
    const auto after = log.Texts();
    ASSERT_EQ(after.size(), logBefore + 1);
    EXPECT_EQ(after.back(), "TestDrawThreadHandle già esistente!");
    // Only the call itself is recorded: no page change, no machine command.
    ASSERT_EQ(bench.Trace().Lines().size(), traceBefore + 1);
    EXPECT_EQ(bench.Trace().Lines().back(), "TestDraw_Start(" + std::to_string(ID_TESTDRAW) + ")");
    EXPECT_EQ(Prints().size(), 1u);

    seen.release = true;
    ASSERT_TRUE(qvtest::eventually([] { return TestDrawRunning == 0; }));
    TestDraw_Start(0);
    EXPECT_TRUE(NETW_DataPortEnabled());
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(bench.Panel().CurrentPage(), home);
    const auto texts = log.Texts();
    EXPECT_TRUE(contains(texts, "TestDrawDataThreadFunction 25 begin"));
    EXPECT_TRUE(contains(texts, "TestDrawDataThreadFunction 25 completed"));
    EXPECT_TRUE(contains(texts, "TestDraw ended"));
}

// Id 199 prints nothing: begin and completed, and the page comes back. A second start before the end finds a
// stale handle: "inconsistente", the end, then the new start.
TEST_F(RunnerTest, NoPrintAndStaleHandle) {
    qvtest::LogRingCapture log;
    RunToCompletion(199);
    EXPECT_TRUE(Prints().empty());
    RunToCompletion(199);
    const auto texts = log.Texts();
    const std::vector<std::string> expected = {
        "TestDrawDataThreadFunction 199 begin", "TestDrawDataThreadFunction 199 completed",
        "TestDrawThreadHandle inconsistente",  "TestDraw ended",
        "TestDrawDataThreadFunction 199 begin", "TestDrawDataThreadFunction 199 completed"};
    std::vector<std::string> runner;
    for (const auto& t : texts)
        if (t.rfind("TestDraw", 0) == 0) runner.push_back(t);
    EXPECT_EQ(runner, expected);
    TestDraw_Start(0);
    EXPECT_EQ(bench.Panel().CurrentPage(), home);
    EXPECT_TRUE(NETW_DataPortEnabled());
}

// 441 and 452 follow the alignment direction choice, 449 the direction choice.
TEST_F(RunnerTest, ChoicesSelectTheVariant) {
    struct Case {
        std::int32_t id;
        int alignDirection, directionChoice;
        const char* print;
    };
    const std::vector<Case> cases = {
        {ID_X_ALIGNMENT, 0, 1, kXForward},         {ID_X_ALIGNMENT, 1, 1, kXReverse},
        {ID_HEAD_SLANT_STACK, 0, 1, kStackForward}, {ID_HEAD_SLANT_STACK, 1, 0, kStackReverse},
        {ID_SLANT_REL_BLACK, 1, 0, kOverlayForward}, {ID_SLANT_REL_BLACK, 0, 1, kOverlayBidir},
        {ID_SLANT_REL_BLACK, 0, 2, kOverlayBidir},   {ID_SLANT_REL_BLACK, 0, 3, kOverlayBidir},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.id) + " " + k.print);
        QVFparm::GetById(ID_X_ALIGN_DIRECTION)->SetValue(k.alignDirection, false);
        QVFparm::GetById(ID_FULLDENSITY_PRINTDIR)->SetValue(k.directionChoice, false);
        RunToCompletion(k.id);
        TestDraw_Start(0);
        ASSERT_FALSE(Prints().empty());
        EXPECT_EQ(Prints().back(), k.print);
    }
    EXPECT_EQ(Prints().size(), cases.size());
}

// The reference column: the first column in use whose colour is black, else 0.
TEST_F(RunnerTest, ReferenceColumn) {
    const int columns = ColumnCount;
    ColumnCount = 4;
    const ColumnInk saved[8] = {ColumnInks[0], ColumnInks[1], ColumnInks[2], ColumnInks[3],
                                ColumnInks[4], ColumnInks[5], ColumnInks[6], ColumnInks[7]};
    struct Case {
        std::vector<std::pair<int, bool>> black;  // (column, in use)
        int reference;
    };
    const std::vector<Case> cases = {{{}, 0}, {{{2, true}}, 2}, {{{1, false}, {3, true}}, 3}, {{{5, true}}, 0}};
    for (const Case& k : cases) {
        for (auto& ink : ColumnInks) ink = {};
        for (auto [c, inUse] : k.black) {
            ColumnInks[c].colourIndex = 1;
            ColumnInks[c].inUse = inUse;
        }
        seen.release = true;
        RunToCompletion(ID_TESTDRAW);
        TestDraw_Start(0);
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.references.back(), k.reference);
    }
    for (int c = 0; c < 8; ++c) ColumnInks[c] = saved[c];
    ColumnCount = columns;
}

// The end sequence: with the service button pressed, 1 s and then the service-mode drop; local mode; the data
// port; the side panel closed. During an emergency halt the panel stays on its page.
TEST_F(RunnerTest, EndSequence) {
    BeltMachine().ServiceButton = 1;
    StatusPanelOpen = true;
    RunToCompletion(199);
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    Plotter().ServiceModeDrop = 0;
    const auto start = std::chrono::steady_clock::now();
    TestDraw_Start(0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, RealDuration(kServiceButtonDelay));
    EXPECT_EQ(Plotter().ServiceModeDrop, 1);
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_TRUE(NETW_DataPortEnabled());
    EXPECT_FALSE(StatusPanelOpen.load());
    EXPECT_EQ(bench.Panel().CurrentPage(), home);

    BeltMachine().ServiceButton = 0;
    RunToCompletion(199);
    Plotter().EmergencyStop = 1;
    TestDraw_Start(0);
    EXPECT_EQ(bench.Panel().CurrentPage(), &printPage) << "an emergency halt keeps the page";
    Plotter().EmergencyStop = 0;
}

// An end while the print still feeds stops it first and opens the data port only once it has stopped; a print
// that does not stop in time keeps the port closed and a new start away until it ends.
TEST_F(RunnerTest, EndWhileFeeding) {
    qvtest::LogRingCapture log;
    TestDraw_Start(ID_TESTDRAW);
    ASSERT_TRUE(qvtest::eventually([] { return seen.inside.load(); }));
    TestDraw_Start(0);
    EXPECT_FALSE(TestDrawThreadAlive());
    EXPECT_FALSE(seen.inside.load());
    EXPECT_TRUE(NETW_DataPortEnabled());

    seen.ignoreStop = true;
    TestDraw_Start(ID_TESTDRAW);
    ASSERT_TRUE(qvtest::eventually([] { return seen.inside.load(); }));
    TestDraw_Start(0);  // waits its limit, then lets the thread go
    EXPECT_TRUE(TestDrawThreadAlive());
    EXPECT_FALSE(NETW_DataPortEnabled());
    TestDraw_Start(ID_TESTDRAW);
    EXPECT_EQ(log.Texts().back(), "TestDrawThreadHandle già esistente!");
    seen.release = true;
    ASSERT_TRUE(qvtest::eventually([] { return !TestDrawThreadAlive(); }));
    EXPECT_TRUE(NETW_DataPortEnabled());
    EXPECT_EQ(Prints().size(), 2u);
}

}  // namespace
