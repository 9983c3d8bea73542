// The test prints page: which buttons a model and a level get, the enable rules by heads state, covers and
// level, the test colours on show, the prints every page and the dispatcher start, and the dual X encoder check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/advanced_tests_page.h"
#include "printengine/print_modes.h"
#include "printengine/test_draw.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using Page = UI_PAGE_AdvancedTests;

// ASSERT_NE returns from this helper only, so an unknown id marks the test as failed but the
// caller carries on.
void setParmId(int id, double value) {
    QVFparm* p = QVFparm::GetById(id);
    ASSERT_NE(p, nullptr) << id;
    p->SetValue(value, false);
}
// The id must belong to a registered parameter, as the pointer is used without a check. The cast
// drops any fraction.
int parmId(int id) { return static_cast<int>(QVFparm::GetById(id)->Value()); }

// These globals outlive a test, so the destructor puts them back to fixed idle values, also when
// an ASSERT leaves the test early. Declared after the bench, it runs before the bench is
// destroyed.
struct MachineState {
    ~MachineState() {
        HeadsState = -1;
        MachineStatusFlags = 0;
        DualXCheckRunning = 0;
        for (auto& used : Plotter().Ink.ColourInUse) used = 0;
    }
};

// The bench returns null for an id the page has not declared, which is a different thing from a
// declared widget that is hidden or disabled.
bool declared(PageBench& bench, int id) { return bench.Widget(id) != nullptr; }

// Per level (one model per bench): "WF" from level 4, "Bitmap" shown from level 5.
void checkLevels(PageBench& bench, bool dual) {
    struct Case {
        int level;
        bool wf, bitmapShown;
    };
    const Case cases[] = {{3, false, false}, {4, true, false}, {5, true, true}};
    for (const Case& c : cases) {
        // The level goes in before Show, because building the page is what decides which buttons
        // are declared.
        bench.SetLevel(c.level);
        ASSERT_TRUE(bench.Show("AdvancedTests"));
        // Exactly one of 446 and 460 is present: the encoder check takes the place of the grid.
        EXPECT_EQ(declared(bench, 446), dual) << c.level;
        EXPECT_EQ(declared(bench, 460), !dual) << c.level;
        EXPECT_EQ(declared(bench, 459), c.wf) << c.level;
        // This button is declared at every level tested and only its visibility changes, unlike
        // 459 above, which is absent below level 4.
        EXPECT_EQ(bench.Widget(1339)->visible != 0, c.bitmapShown) << c.level;
        EXPECT_EQ(bench.Widget(1303)->on, 1) << "the side bar's item";
    }
}

}  // namespace

TEST(AdvancedTests, DualEncoderCheckReplacesGridOnModel12) {
    PageBench bench({.model = "12", .level = 3});
    MachineState restore;
    checkLevels(bench, true);
    // rfind with position 0 is a starts-with test. The text stops at "en=" because the heads state
    // is not set up here, so whether the button is enabled is left open.
    EXPECT_EQ(bench.Dump(446).rfind("446 ID_X_DUAL_ENC_CHECK 'Dual X encoder check' on=0 en=", 0), 0u) << bench.Dump(446);
}

TEST(AdvancedTests, GridOnModel3) {
    PageBench bench({.model = "3", .level = 3});
    MachineState restore;
    checkLevels(bench, false);
    EXPECT_EQ(bench.Dump(460).rfind("460 ID_TEST_GRID 'Grid' on=0 en=", 0), 0u) << bench.Dump(460);
}

TEST(AdvancedTests, EnableRules) {
    PageBench bench({.model = "12", .level = 3});
    MachineState restore;
    ASSERT_TRUE(bench.Show("AdvancedTests"));
    struct Case {
        int heads;
        std::uint32_t flags;
        int level;
        bool tests, fullDensity, testDraw;
    };
    const std::uint32_t open = status_flag::CoversOpen, roll = status_flag::RearProtectionOpen;
    // With the covers closed, the test buttons need heads state 3, while full density is refused
    // only in state 2. Level 5 lifts the heads rule for the test draw, as {2, 0, 5} shows, but not
    // the covers rule, as {3, open, 5} shows.
    const Case cases[] = {
        {3, 0, 3, true, true, true},      {3, open, 3, false, false, false}, {3, roll, 3, false, false, false},
        {3, open, 5, false, false, false}, {2, 0, 3, false, false, false},   {2, 0, 5, false, false, true},
        {0, 0, 3, false, true, false},    {-1, 0, 5, false, true, true},     {7, 0, 3, false, true, false},
    };
    for (const Case& c : cases) {
        HeadsState = c.heads;
        MachineStatusFlags = c.flags;
        bench.SetLevel(c.level);
        // The page is not shown again between cases, so the tick is what carries the new globals
        // into the widgets.
        bench.Tick();
        const std::string what = "heads " + std::to_string(c.heads) + " flags " + std::to_string(c.flags) +
                                 " level " + std::to_string(c.level);
        for (int id : Page::kTestButtons) {
            // The list may name buttons that this model or level does not have, and those have no
            // state to check.
            if (!declared(bench, id)) continue;
            const bool expected = (id == 25 || id == 1322) ? c.testDraw : c.tests;
            EXPECT_EQ(bench.Widget(id)->enabled != 0, expected) << id << " " << what;
        }
        // Full density has a rule of its own: for {0, 0, 3} it is enabled while the test buttons
        // are not.
        EXPECT_EQ(bench.Widget(1326)->enabled != 0, c.fullDensity) << what;
    }
}

TEST(AdvancedTests, ColoursNotInUseAreClearedOnShow) {
    PageBench bench({.model = "12", .level = 3});
    MachineState restore;
    // Colours 0, 1, 2 and 6 are in use but all eight flags start at 1, so Show has to clear 3, 4,
    // 5 and 7. The gap before 6 would expose a rule that only counts colours.
    for (int i = 0; i < 8; ++i) {
        Plotter().Ink.ColourInUse[i] = i < 3 || i == 6;
        setParmId(Page::kTestColourId + i, 1);
    }
    ASSERT_TRUE(bench.Show("AdvancedTests"));
    for (int i = 0; i < 8; ++i) {
        const bool used = i < 3 || i == 6;
        EXPECT_EQ(parmId(Page::kTestColourId + i), used ? 1 : 0) << i;
        EXPECT_EQ(bench.Widget(Page::kTestColourId + i)->enabled != 0, used) << i;
    }
    // Several colours at once: a touch toggles one flag and leaves the others.
    ASSERT_TRUE(bench.Touch(Page::kTestColourId + 1));
    // The touched flag goes from 1 to 0 while its neighbours on both sides stay at 1; a
    // one-of-many choice would not leave them so.
    EXPECT_EQ(parmId(Page::kTestColourId + 1), 0);
    EXPECT_EQ(parmId(Page::kTestColourId), 1);
    EXPECT_EQ(parmId(Page::kTestColourId + 2), 1);
}

// Every button of this page starts its print through the runner, by its id; every id the pages and the dispatcher
// send names a print of the engine's table (199 alone names none).
TEST(AdvancedTests, TestPrintsStartThroughTheRunner) {
    // Model 3 has the grid button 460, and level 5 brings 459 and makes 1339 visible, so one bench
    // can touch every button in the list.
    PageBench bench({.model = "3", .level = 5, .recordTestPrints = true});
    MachineState restore;
    HeadsState = 3;
    for (auto& used : Plotter().Ink.ColourInUse) used = 1;
    ASSERT_TRUE(bench.Show("AdvancedTests"));
    bench.Tick();
    const int buttons[] = {25, 197, 442, 443, 444, 445, 449, 459, 460, 1322, 1323, 1324, 1325, 1326, 1327, 1336, 1339};
    for (int id : buttons) {
        // Clearing before each touch lets the comparison prove exactly one start, with this
        // button's id, and not just that one occurred.
        bench.Trace().Clear();
        ASSERT_TRUE(bench.Touch(id)) << id;
        EXPECT_EQ(bench.Trace().Lines("TestDraw_Start"), std::vector<std::string>{"TestDraw_Start(" + std::to_string(id) + ")"})
            << id;
    }
    bench.Trace().Clear();
    // 199 is sent as a command without a touch. The page passes it on unchanged, although the
    // engine's table has no print for it, as the last check on the table shows.
    EXPECT_TRUE(QVFpage::Find("AdvancedTests")->OnCommand(199, false));
    EXPECT_EQ(bench.Trace().Lines("TestDraw_Start"), std::vector<std::string>{"TestDraw_Start(199)"});

    const int sent[] = {25,  197, 439, 440, 441, 442, 443, 444,  445,  449,  450,  451,  452,  453,  454,  455,  459,
                        460, 589, 591, 592, 1322, 1323, 1324, 1325, 1326, 1327, 1333, 1334, 1336, 1339};
    for (int id : sent) {
        const printengine::TestPrint print = printengine::TestPrintOf(id, 0, 0);
        EXPECT_NE(print, printengine::TestPrint::None) << id;
        EXPECT_NE(std::string(printengine::TestPrintName(print)), "") << id;
    }
    EXPECT_EQ(printengine::TestPrintOf(199, 0, 0), printengine::TestPrint::None);

    // The print mode's field rebuilds the mode lists and the page; no print starts.
    bench.Trace().Clear();
    // The command is reported as handled although it starts no print, so the return value alone
    // does not mean that something was printed.
    EXPECT_TRUE(QVFpage::Find("AdvancedTests")->OnCommand(Page::kPrintModeId, false));
    EXPECT_TRUE(bench.Trace().Lines("TestDraw_Start").empty());
    EXPECT_NE(bench.Widget(Page::kPrintModeId), nullptr);
}

// On models 12 and 13 the dual X encoder check runs on the command thread; a second touch stops it.
TEST(AdvancedTests, DualEncoderCheckStartsAndStops) {
    PageBench bench({.model = "12", .level = 3});
    MachineState restore;
    HeadsState = 3;
    ASSERT_TRUE(bench.Show("AdvancedTests"));
    bench.Tick();
    ASSERT_TRUE(bench.Touch(Page::kDualEncoderCheckId));
    // The flag is raised on another thread, so the test has to poll for it.
    ASSERT_TRUE(qvtest::eventually([] { return DualXCheckRunning.load() != 0; }));
    ASSERT_TRUE(bench.Touch(Page::kDualEncoderCheckId));
    // No polling here: the flag must already be down when the second touch returns, while the
    // command itself may take longer to finish and is waited for next.
    EXPECT_EQ(DualXCheckRunning.load(), 0);
    EXPECT_TRUE(bench.WaitCommands(20000));
    EXPECT_TRUE(bench.Trace().Lines("TestDraw_Start").empty());
}

// The choice fields show the texts of the lists the print modes build, not their numbers.
TEST(AdvancedTests, ChoiceFieldsShowTheirTexts) {
    PageBench bench({.model = "12", .level = 5});
    MachineState restore;
    // The lists must be built before the cases below, which take copies of them.
    PRINTMODE_Init();
    std::vector<std::string> rows;
    for (const printengine::ActiveRowsChoice& r : printengine::ActiveRowsChoices()) rows.push_back(r.text);
    struct Case {
        int id, value;
        std::vector<std::string> list;
    };
    // Each value is an index into its list. Field 1329 appears with both 0 and 1, so a field stuck
    // on one text cannot pass.
    const Case cases[] = {{211, 0, rows},
                          {1328, 1, printengine::PrintModeChoices()},
                          {1329, 0, printengine::DirectionChoices()},
                          {1329, 1, printengine::DirectionChoices()},
                          {1321, 0, printengine::LevelChoices()}};
    for (const Case& c : cases) {
        // Guards the indexing below: value 1 needs a list of at least two texts.
        ASSERT_GT(c.list.size(), static_cast<std::size_t>(c.value)) << c.id;
        setParmId(c.id, c.value);
        ASSERT_TRUE(bench.Show("AdvancedTests"));
        // The quotes are part of the search, so a longer text that merely contains the expected
        // one does not match.
        EXPECT_NE(bench.Dump(c.id).find("'" + c.list[c.value] + "'"), std::string::npos) << bench.Dump(c.id);
    }
}

TEST(AdvancedTests, Golden) {
    PageBench bench({.model = "12", .level = 5});
    MachineState restore;
    // Model, level, heads state and colours in use are all fixed, since each can change what the
    // page shows and so the comparison with the stored picture of it.
    HeadsState = 3;
    for (int i = 0; i < 6; ++i) Plotter().Ink.ColourInUse[i] = 1;
    ASSERT_TRUE(bench.Show("AdvancedTests"));
    // The tick settles the enabled states for heads state 3 before the page is compared.
    bench.Tick();
    const auto result = bench.MatchesGolden("advanced_tests");
    EXPECT_TRUE(result.ok) << result.message;
}
