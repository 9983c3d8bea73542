// The heads voltages page on the program's panel: at most four rows of heads placed from the bottom, the scroll
// bar and its kept position, the enables by heads state and access level, the redraw on a heads-state change.
#include <gtest/gtest.h>

#include "heads_pages_support.h"
#include "log_capture.h"

namespace {

using namespace headstest;
using pagetest::PageBench;

// The captions of the row labels, lowest first.
std::vector<std::string> rowLabels(PageBench& bench) {
    std::vector<std::string> labels;
    // Label ids run upward from 1623, and a row that is not shown has no widget. The vector is
    // therefore as long as the number of rows on the page: two entries for a layout of two rows,
    // four for a layout of eight.
    for (int n = 0; n < 4; ++n)
        if (QVFwidget* w = bench.Widget(1623 + n)) labels.push_back(w->rawText);
    return labels;
}

// Pixel top of a row at y cells.
int rowPixel(double cells) { return static_cast<int>(cells * 59) + 5; }

}  // namespace

TEST(HeadsVoltagesPage, RowsFromTheBottomAndTheScrollBar) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    HeadsState = printengine::kHeadsReady;
    Layout(2, 2);
    ASSERT_TRUE(bench.Show("HeadsVoltages"));
    EXPECT_FALSE(Listed(bench, 156));
    EXPECT_EQ(rowLabels(bench), (std::vector<std::string>{"1", "2"}));
    // Worked through rowPixel: 4.84 cells * 59 = 285.56, cut to 285, plus 5 gives 290 for the
    // lowest row. The row above it stands 2.28 cells higher: 2.56 * 59 = 151.04, so 156.
    EXPECT_EQ(bench.Widget(1623)->y, rowPixel(4.84));
    EXPECT_EQ(bench.Widget(1624)->y, rowPixel(4.84 - 2.28));
    EXPECT_EQ(bench.Widget(594)->y, rowPixel(4.84));
    // Two colours by two rows give four fields. Ids step by 1 along one index and by 8 along the
    // other, so the second pair starts at 602 and not at 596.
    EXPECT_EQ(ListedIds(bench, kHeadVoltageBase), (std::vector<int>{594, 595, 602, 603}));
    // A sub-voltage is placed from the top of its own row: 2.56 + 0.55 + 1.2 = 4.31 cells, which
    // is pixel 259.
    EXPECT_EQ(bench.Widget(SubVoltageId(1, 1, 3))->y, rowPixel(4.84 - 2.28 + 0.55 + 1.2));

    struct Case {
        int rows;
        int scroll;  // -1: none moved
        std::vector<std::string> labels;
        int firstRow;
    };
    // The cases run in order on one page and share HeadsVoltages_Scroll_Pos, so each starts from
    // the position the one before left. The largest first row is rows - 4: position 4 is valid
    // with 8 rows, becomes 1 with 5 rows, and 0 when the rows fit without scrolling. Reordering
    // the cases changes the expected labels.
    const Case cases[] = {
        {6, -1, {"1", "2", "3", "4"}, 0},
        {6, 2, {"3", "4", "5", "6"}, 2},
        {8, -1, {"3", "4", "5", "6"}, 2},   // the position is kept
        {8, 4, {"5", "6", "7", "8"}, 4},
        {5, -1, {"2", "3", "4", "5"}, 1},   // the rows shrank: the position follows
        {1, -1, {"1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, scroll " << c.scroll);
        Layout(2, c.rows);
        ASSERT_TRUE(bench.Show(nullptr));
        if (c.scroll >= 0) {
            // The bar's value is set first and its command sent after, since the handler takes the
            // new position from the widget. Pump then lets the page be drawn again before the
            // labels are read.
            bench.Widget(156)->value = c.scroll;
            bench.Panel().DispatchCommand(156);
            bench.Pump();
        }
        EXPECT_EQ(rowLabels(bench), c.labels);
        EXPECT_EQ(HeadsVoltages_Scroll_Pos, static_cast<unsigned>(c.firstRow));
        EXPECT_EQ(Listed(bench, 156), c.rows > 4);
        if (c.rows > 4) {
            EXPECT_EQ(bench.Widget(156)->value, c.firstRow);
            EXPECT_EQ(bench.Widget(156)->totalCount, c.rows);
            EXPECT_EQ(bench.Widget(156)->y, 7);
            EXPECT_EQ(bench.Widget(156)->h, 527);
        }
        // The expected fields belong to the rows scrolled into view, not to rows 0 to 3. They are
        // sorted because ListedIds returns ids in ascending order, which the nested loops need not
        // produce.
        std::vector<int> ids;
        const int shown = std::min(c.rows, 4);
        for (int n = 0; n < shown; ++n)
            for (int i = 0; i < 2; ++i) ids.push_back(HeadFieldId(kHeadVoltageBase, i, c.firstRow + n));
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ListedIds(bench, kHeadVoltageBase), ids);
        // The first visible row stands at place 0, the bottom one, whatever its number in the
        // layout.
        EXPECT_EQ(bench.Widget(HeadFieldId(kHeadVoltageBase, 1, c.firstRow))->y,
                  rowPixel(UI_PAGE_HeadsVoltages::RowTop(0, c.rows)));
        // Each visible head has four sub-voltages: two colours with four rows shown list 8 voltage
        // fields and 32 sub-voltages.
        EXPECT_EQ(ListedIds(bench, kHeadSubVoltageBase, 256).size(), 4u * ids.size());
    }
}

// Enables: the voltage fields and the tests while the heads are ready, the sub-voltages also from level 3;
// models without sub-voltages show none.
TEST(HeadsVoltagesPage, EnablesByHeadsStateAndLevel) {
    struct Case {
        const char* model;
        int level;
        int heads;
        bool voltages, subs, subsShown;
    };
    // The first two cases differ only in level, which turns off the sub-voltages alone. The third
    // shows that level 5 does not help while the heads initialise: the sub-voltages stay listed
    // but disabled.
    const Case cases[] = {
        {"12", 3, printengine::kHeadsReady, true, true, true},
        {"12", 2, printengine::kHeadsReady, true, false, true},
        {"12", 5, printengine::kHeadsInitialising, false, false, true},
        {"10", 5, printengine::kHeadsReady, true, false, false},
        {"8", 5, printengine::kHeadsReady, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " level " << c.level << " heads " << c.heads);
        // Made anew for each case and before the bench, so it is destroyed after it: the shared
        // heads state is reset once the bench is gone.
        HeadsStateGuard guard;
        PageBench bench({.model = c.model, .level = c.level});
        HeadsState = c.heads;
        Layout(3, 2);
        ASSERT_TRUE(bench.Show("HeadsVoltages"));
        for (int id : ListedIds(bench, kHeadVoltageBase)) EXPECT_EQ(Enabled(bench, id), c.voltages) << id;
        const auto subs = ListedIds(bench, kHeadSubVoltageBase, 256);
        // Three colours by two rows are 6 heads, with 4 sub-voltages each: 24.
        EXPECT_EQ(subs.size(), c.subsShown ? 24u : 0u);
        for (int id : subs) EXPECT_EQ(Enabled(bench, id), c.subs) << id;
        for (int id : {591, 592}) EXPECT_EQ(Enabled(bench, id), c.voltages) << id;
    }
}

// The heads leaving the ready state redraw the page at the next update; it then disables everything.
TEST(HeadsVoltagesPage, HeadsStateChangeRedraws) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5, .recordTestPrints = true});
    HeadsState = printengine::kHeadsReady;
    Layout(2, 1);
    ASSERT_TRUE(bench.Show("HeadsVoltages"));
    // One tick goes by before the trace is cleared, so that work left over from showing the page
    // is not counted. The two ticks after it must draw nothing while the heads state stays the
    // same.
    bench.Tick();
    bench.Trace().Clear();
    bench.Tick(2);
    EXPECT_EQ(Redraws(bench), 0);
    for (int id : {591, 592}) {
        ASSERT_TRUE(bench.Touch(id));
        EXPECT_EQ(bench.Trace().Lines("TestDraw_Start").back(), "TestDraw_Start(" + std::to_string(id) + ")");
    }
    HeadsState = printengine::kHeadsInitialising;
    bench.Trace().Clear();
    bench.Tick();
    EXPECT_EQ(Redraws(bench), 1);
    // Enabled is also false for an id without a widget, so this holds for both disabled and
    // unlisted ids.
    for (int id : {594, 595, 658, 662, 591, 592}) EXPECT_FALSE(Enabled(bench, id)) << id;
    // The count stays at 1 because the redraw answers the change of state, not the state itself; a
    // page that redrew on every tick while initialising would reach 2.
    bench.Tick();
    EXPECT_EQ(Redraws(bench), 1);
}

// A voltage outside -10 ... 10 is refused on the keyboard: the value stays.
TEST(HeadsVoltagesPage, KeyboardRefusesVoltagesOutOfRange) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    HeadsState = printengine::kHeadsReady;
    Layout(1, 1);
    ASSERT_TRUE(bench.Show("HeadsVoltages"));
    SetParmId(594, 1.5);
    for (const char* text : {"11", "-10.5"}) {
        SCOPED_TRACE(text);
        // The edit waits for the keyboard, so it runs aside while this thread types. It must be
        // ended before Result is asked for.
        auto edit = bench.Aside([&bench] { return bench.Panel().EditText("Value", QVFparm::GetById(594), 0); });
        ASSERT_TRUE(bench.Type(text));
        bench.Type("", true);
        bench.Result(edit);
        EXPECT_EQ(ParmId(594), 1.5);
    }
    auto edit = bench.Aside([&bench] { return bench.Panel().EditText("Value", QVFparm::GetById(594), 0); });
    ASSERT_TRUE(bench.Type("-9.5"));
    EXPECT_TRUE(bench.Result(edit));
    EXPECT_EQ(ParmId(594), -9.5);
}

TEST(HeadsVoltagesPage, GoldenSixRows) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    HeadsState = printengine::kHeadsReady;
    Layout(4, 6);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) {
            // The offsets run from -1.25 (first colour, last row) to 1.5 (last colour, first row),
            // so the picture contains both signs. The guard has put the scroll position at 0, so
            // four of the six rows are in it.
            SetParmId(HeadFieldId(kHeadVoltageBase, i, j), 0.5 * i - 0.25 * j);
            for (int s = 0; s < 4; ++s) SetParmId(SubVoltageId(i, j, s), 21 + 0.5 * s);
        }
    ASSERT_TRUE(bench.Show("HeadsVoltages"));
    bench.Tick();
    const auto result = bench.MatchesGolden("heads_voltages_6rows");
    EXPECT_TRUE(result.ok) << result.message;
}
