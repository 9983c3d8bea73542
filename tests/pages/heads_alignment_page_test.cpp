// The heads alignment page on the program's panel: the grid per colours-per-head group and rows per colour,
// forward or reverse fields, the copy question, the exclusive test colour, soft cleaning and the test prints.
#include <gtest/gtest.h>

#include "app/parameters/ink_parameters.h"
#include "heads_pages_support.h"
#include "pages/heads_alignment_page.h"

namespace {

using namespace headstest;
using pagetest::PageBench;

QVFpage& page() { return *QVFpage::Find("HeadsAlignment2"); }

std::vector<int> fieldColours(PageBench& bench, int base, int row) {
    std::vector<int> colours;
    for (int i = 0; i < 8; ++i)
        if (Listed(bench, HeadFieldId(base, i, row))) colours.push_back(i);
    return colours;
}

std::vector<int> testColours() {
    std::vector<int> flags;
    for (int i = 0; i < 8; ++i) flags.push_back(static_cast<int>(ParmId(1304 + i)));
    return flags;
}

}  // namespace

// The grid by model and rows: which colours carry fields, their width, row height and font.
TEST(HeadsAlignmentPage, GridPerModelAndRows) {
    struct Case {
        const char* model;
        int channels, rows, heads;
        std::vector<int> colours;
        int width;      // px
        int rowHeight;  // px
        bool small;
    };
    const Case cases[] = {
        {"10", 8, 2, 1, {0, 2, 4, 6}, 148, 35, false},
        {"12", 4, 3, 1, {0, 1, 2, 3}, 74, 35, false},
        {"12", 4, 6, 1, {0, 1, 2, 3}, 74, 23, true},
        {"8", 4, 1, 1, {}, 0, 0, false},
        {"8", 4, 8, 1, {}, 0, 0, false},
        {"8", 8, 1, 2, {0, 4}, 297, 35, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << ", " << c.rows << " rows, " << c.heads << " heads");
        HeadsStateGuard guard;
        PageBench bench({.model = c.model, .level = 5});
        Layout(c.channels / c.heads, c.rows, c.heads);
        SetParmId(456, 0);
        ASSERT_TRUE(bench.Show("HeadsAlignment2"));
        EXPECT_EQ(ListedIds(bench, 1304, 8).size(), static_cast<std::size_t>(std::min(c.channels, 8)));
        for (int j = 0; j < c.rows; ++j) EXPECT_EQ(fieldColours(bench, kHeadForwardBase, j), c.colours) << j;
        EXPECT_TRUE(ListedIds(bench, kHeadReverseBase).empty());
        EXPECT_EQ(ListedIds(bench, 1623, 8).size(), c.colours.empty() ? 0u : static_cast<std::size_t>(c.rows));
        if (c.colours.empty()) continue;
        // Row 1 lowest, its band ending on the line 4.3 cells below the top (258 px); higher rows above.
        for (int j = 0; j < c.rows; ++j) {
            const QVFwidget* field = bench.Widget(HeadFieldId(kHeadForwardBase, c.colours[0], j));
            EXPECT_EQ(field->w, c.width);
            EXPECT_EQ(field->h, c.rowHeight);
            EXPECT_EQ(field->y, 258 - (j + 1) * c.rowHeight);
            EXPECT_EQ((field->flags & UI_SMALL) != 0, c.small);
            EXPECT_EQ(bench.Widget(1623 + j)->y, field->y);
            EXPECT_EQ(bench.Widget(1623 + j)->flags & UI_FONT_MASK, c.small ? UI_FONT_SMALL : UI_FONT_MEDIUM);
        }
    }
}

// Switching to reverse shows the reverse fields, each defaulting to its head's forward value; the copy asks
// first, and "No" leaves everything as it was.
TEST(HeadsAlignmentPage, ReverseFieldsAndTheCopy) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(3, 2);
    for (int k = 0; k < kHeadFamilySize; ++k) {
        SetParmId(kHeadForwardBase + k, k - 30);
        SetParmId(kHeadReverseBase + k, 100 + k);
    }
    SetParmId(456, 0);
    ASSERT_TRUE(bench.Show("HeadsAlignment2"));
    EXPECT_EQ(ListedIds(bench, kHeadForwardBase), (std::vector<int>{461, 462, 463, 469, 470, 471}));
    SetParmId(456, 1);
    bench.Trace().Clear();
    bench.Panel().DispatchCommand(456);
    bench.Pump();
    EXPECT_EQ(Redraws(bench), 1);
    EXPECT_TRUE(ListedIds(bench, kHeadForwardBase).empty());
    EXPECT_EQ(ListedIds(bench, kHeadReverseBase), (std::vector<int>{525, 526, 527, 533, 534, 535}));
    for (int id : ListedIds(bench, kHeadReverseBase)) {
        EXPECT_EQ(QVFparm::GetById(id)->Default(), ParmId(id - kHeadReverseBase + kHeadForwardBase)) << id;
        EXPECT_EQ(ParmId(id), 100 + id - kHeadReverseBase) << "the value stays";
    }
    EXPECT_EQ(bench.Dump(526).substr(0, 52), "526 ID_HEADALIGN_REV_C1_H1+c+n*8 '101' on=0 en=1 vis");

    auto reverse = [] {
        std::vector<double> v;
        for (int k = 0; k < kHeadFamilySize; ++k) v.push_back(ParmId(kHeadReverseBase + k));
        return v;
    };
    const auto before = reverse();
    struct Case {
        int answer;
        bool copied;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.answer);
        bench.Trace().Clear();
        auto done = bench.Aside([] { return page().OnCommand(458, false); });
        ASSERT_TRUE(bench.AnswerBox(c.answer));
        EXPECT_TRUE(bench.Result(done));
        bench.Pump();
        EXPECT_EQ(bench.Trace().Lines("AskYesNo"), Lines{"AskYesNo(Copy reverse alignment data?)"});
        EXPECT_EQ(Redraws(bench), c.copied ? 1 : 0);
        std::vector<double> want = before;
        if (c.copied)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 2; ++j) want[i + 8 * j] = ParmId(HeadFieldId(kHeadForwardBase, i, j));
        EXPECT_EQ(reverse(), want);
    }
}

// A touched test colour is the only one on, also when it was on already; soft cleaning needs one and takes it
// as the cleaning selection before the dispatcher cleans.
TEST(HeadsAlignmentPage, ExclusiveTestColourAndSoftCleaning) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(4, 1);
    for (int i = 0; i < 8; ++i) SetParmId(1304 + i, 0);
    ASSERT_TRUE(bench.Show("HeadsAlignment2"));
    bench.Tick();
    EXPECT_FALSE(Enabled(bench, 130));
    struct Case {
        int touch;
        std::vector<int> flags;
    };
    const Case cases[] = {{1306, {0, 0, 1, 0, 0, 0, 0, 0}},
                          {1306, {0, 0, 1, 0, 0, 0, 0, 0}},
                          {1304, {1, 0, 0, 0, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.touch);
        ASSERT_TRUE(bench.Touch(c.touch));
        EXPECT_EQ(testColours(), c.flags);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bench.Widget(1304 + i)->on, c.flags[i]) << i;
        bench.Tick();
        EXPECT_TRUE(Enabled(bench, 130));
    }
    MachineStatusFlags = status_flag::FoldDetected;
    bench.Tick();
    EXPECT_FALSE(Enabled(bench, 130));
    MachineStatusFlags = 0;
    bench.Tick();
    for (int i = 0; i < 8; ++i) SetParmId(131 + i, i == 5);
    bench.Trace().Clear();
    EXPECT_FALSE(page().OnCommand(130, false));  // passed on to the dispatcher
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ParmId(131 + i), i == 0) << i;
}

// The test prints by id; step back clears the washer state; the capping button follows the carriage height.
TEST(HeadsAlignmentPage, TestPrintsAndStepBack) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5, .recordTestPrints = true});
    Layout(2, 1);
    ASSERT_TRUE(bench.Show("HeadsAlignment2"));
    for (int id : {439, 440, 441, 450, 451, 452, 453, 454, 455, 589}) {
        bench.Trace().Clear();
        ASSERT_TRUE(bench.Touch(id)) << id;
        EXPECT_EQ(bench.Trace().Lines("TestDraw_Start"), Lines{"TestDraw_Start(" + std::to_string(id) + ")"});
    }
    SetParm("Status.Washer", 1);
    EXPECT_TRUE(page().OnCommand(437, false));
    EXPECT_EQ(ParmValue("Status.Washer"), 0);
    // "Move capping": on until the carriage is raised above the wiping height, green at the capping height.
    SetParm("Motion.Carriage.CappingPositionZ", 1000);
    SetParm("Motion.Carriage.WipingPositionZ", 5000);
    struct Case {
        int z;
        int on;
        std::uint32_t colour;
    };
    const Case cases[] = {{1000, 1, UI_GREEN}, {5000, 1, UI_YELLOW}, {200000, 0, UI_YELLOW}, {1000, 1, UI_GREEN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.z);
        Plotter().ZImage.Position = c.z;
        bench.Tick();
        const QVFwidget* capping = bench.Widget(28);
        ASSERT_NE(capping, nullptr);
        EXPECT_EQ(capping->on, c.on);
        EXPECT_EQ(capping->flags & UI_LED_MASK, c.colour);
        EXPECT_FALSE(capping->flags & UI_BLINK);
    }
    Plotter().ZImage.Position = 0;
}

TEST(HeadsAlignmentPage, GoldenModel10) {
    HeadsStateGuard guard;
    PageBench bench({.model = "10", .level = 5});
    Layout(8, 3);
    for (int i = 0; i < 8; ++i) {
        InkSetParms.ColorIndex[i] = static_cast<std::uint8_t>(i + 1);
        SetParmId(1304 + i, i == 2);
    }
    for (int k = 0; k < kHeadFamilySize; ++k) SetParmId(kHeadForwardBase + k, k * 3 - 40);
    SetParmId(456, 0);
    ASSERT_TRUE(bench.Show("HeadsAlignment2"));
    bench.Tick();
    const auto result = bench.MatchesGolden("heads_alignment_model10");
    EXPECT_TRUE(result.ok) << result.message;
}
