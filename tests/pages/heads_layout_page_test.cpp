// The heads layout page on the program's panel: the folding sections by rows per colour, the head fields per
// model, the questions, the reinitialisation mark and the lock while the heads initialise.
#include <gtest/gtest.h>

#include "app/kvr_app.h"
#include "heads_pages_support.h"
#include "log_capture.h"
#include "pages/heads_layout_page.h"

namespace {

using namespace headstest;
using pagetest::PageBench;
using Open = UI_PAGE_HeadsLayout2::OpenFlags;

UI_PAGE_HeadsLayout2& page() { return static_cast<UI_PAGE_HeadsLayout2&>(*QVFpage::Find("HeadsLayout2")); }

// A command as a touch sends it, from another thread where it may ask.
bool asideCommand(PageBench& bench, int id, int answer) {
    auto done = bench.Aside([id] { return page().OnCommand(id, false); });
    const bool answered = bench.AnswerBox(answer);
    const bool handled = bench.Result(done);
    bench.Pump();
    return answered && handled;
}

}  // namespace

TEST(HeadsLayoutIds, DecodeTheHeadOfEachFamily) {
    struct Case {
        int base, id;
        std::optional<HeadPosition> head;
    };
    const Case cases[] = {
        {kHeadPortBase, 308, HeadPosition{0, 0}},   {kHeadPortBase, 316, HeadPosition{0, 1}},
        {kHeadPortBase, 371, HeadPosition{7, 7}},   {kHeadPortBase, 307, std::nullopt},
        {kHeadPortBase, 372, std::nullopt},         {kHeadOffsetBase, 372 + 5 + 24, HeadPosition{5, 3}},
        {kHeadVoltageBase, 594, HeadPosition{0, 0}}, {kHeadVoltageBase, 657, HeadPosition{7, 7}},
        {kHeadVoltageBase, 658, std::nullopt},      {kHeadVoltageBase, 593, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(HeadOfId(c.base, c.id), c.head) << c.id;
    struct SubCase {
        int id;
        std::optional<HeadPosition> head;
    };
    const SubCase subs[] = {{658, HeadPosition{0, 0, 0}}, {658 + 3 + 8 + 32, HeadPosition{2, 1, 3}},
                            {913, HeadPosition{7, 7, 3}}, {914, std::nullopt}, {657, std::nullopt}};
    for (const SubCase& c : subs) EXPECT_EQ(HeadOfSubVoltageId(c.id), c.head) << c.id;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            for (int s = 0; s < 4; ++s) ASSERT_EQ(HeadOfSubVoltageId(SubVoltageId(i, j, s)), (HeadPosition{i, j, s}));
}

// Each tree and title toggles its section; the rows per colour decide what else closes. The page keeps its
// flags from one case to the next.
TEST(HeadsLayoutPage, SectionsFollowTheRowsPerColour) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(4, 4);
    SetParmId(297, 8);
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    struct Case {
        int rows;
        int touch;  // 0: a redraw only
        Open open;
    };
    const Case cases[] = {
        {4, 0, {true, true, true}},     {4, 1517, {true, true, true}},  {4, 1551, {true, true, true}},
        {4, 1519, {true, true, true}},  {6, 0, {false, true, true}},    {6, 1517, {true, true, false}},
        {6, 1519, {false, true, true}}, {6, 1551, {false, false, true}}, {8, 0, {false, false, true}},
        {8, 1550, {true, false, false}}, {8, 1518, {false, true, false}}, {8, 1552, {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, touch " << c.touch);
        SetParm("HeadsLayout.HeadsPerColor", c.rows);
        if (c.touch) ASSERT_TRUE(bench.Touch(c.touch));
        else ASSERT_TRUE(bench.Show(nullptr));
        EXPECT_EQ(page().Open(), c.open);
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(bench.Widget(1517 + s)->iconSpec, std::string(c.open[s] ? "Tree_Open" : "Tree_Closed")) << s;
            const int base = s == 0 ? kHeadPortBase : s == 1 ? kHeadOffsetBase : kHeadVoltageBase;
            EXPECT_EQ(ListedIds(bench, base).size(), c.open[s] ? 4u * c.rows : 0u) << s;
        }
    }
}

TEST(HeadsLayoutPage, SectionRulesAsFunctions) {
    // With 6 rows and the first two open, opening the third closes the first; 8 rows keep one.
    Open open{true, true, false};
    UI_PAGE_HeadsLayout2::ToggleSection(open, 2, 6);
    EXPECT_EQ(open, (Open{false, true, true}));
    open = {true, true, true};
    UI_PAGE_HeadsLayout2::FitSections(open, 8);
    EXPECT_EQ(open, (Open{true, false, false}));
    open = {false, true, true};
    UI_PAGE_HeadsLayout2::FitSections(open, 1);
    EXPECT_EQ(open, (Open{true, true, true}));
    UI_PAGE_HeadsLayout2::ToggleSection(open, 3, 6);  // no such section: nothing
    EXPECT_EQ(open, (Open{true, true, true}));
}

// The head fields per model: which colours carry an X offset and a voltage offset field, and how wide.
TEST(HeadsLayoutPage, HeadFieldsPerModel) {
    struct Case {
        const char* model;
        std::vector<int> offsetColours;
        int offsetWidth;
        std::vector<int> voltageColours;
        int voltageWidth;
    };
    const Case cases[] = {
        {"12", {0, 1, 2, 3, 4, 5, 6, 7}, 69, {0, 1, 2, 3, 4, 5, 6, 7}, 69},
        {"10", {0, 2, 4, 6}, 143, {0, 1, 2, 3, 4, 5, 6, 7}, 69},
        {"8", {0, 4}, 292, {0, 2, 4, 6}, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        HeadsStateGuard guard;
        PageBench bench({.model = c.model, .level = 5});
        Layout(8, 2);
        SetParmId(297, 1);  // the row limit 1: no "Rows" field
        ASSERT_TRUE(bench.Show("HeadsLayout2"));
        EXPECT_EQ(Listed(bench, 298), std::string(c.model) == "8");
        EXPECT_FALSE(Listed(bench, 296));
        EXPECT_EQ(QVFparm::GetById(296)->Max(), 1);
        std::vector<int> offsets, voltages;
        for (int i = 0; i < 8; ++i) {
            if (QVFwidget* w = bench.Widget(HeadFieldId(kHeadOffsetBase, i, 1))) {
                offsets.push_back(i);
                EXPECT_EQ(w->w, c.offsetWidth) << i;
            }
            if (QVFwidget* w = bench.Widget(HeadFieldId(kHeadVoltageBase, i, 0))) {
                voltages.push_back(i);
                EXPECT_EQ(w->w, c.voltageWidth) << i;
            }
            EXPECT_TRUE(Listed(bench, HeadFieldId(kHeadPortBase, i, 1))) << i;
        }
        EXPECT_EQ(offsets, c.offsetColours);
        EXPECT_EQ(voltages, c.voltageColours);
        // Row 1 lowest: the port field of row 1 one field row (29 px) below row 2's, which starts 1.75 cells
        // from the top.
        EXPECT_EQ(bench.Widget(HeadFieldId(kHeadPortBase, 0, 1))->y, 5 + 103);
        EXPECT_EQ(bench.Widget(HeadFieldId(kHeadPortBase, 0, 0))->y, 5 + 103 + 29);
        SetParmId(297, 3);
        ASSERT_TRUE(bench.Show(nullptr));
        EXPECT_TRUE(Listed(bench, 296));
        EXPECT_EQ(QVFparm::GetById(296)->Max(), 3);
    }
}

// 16 channels (8 colours, 2 heads) are cut to the 8 a family holds, with a log line: no id of another row.
TEST(HeadsLayoutPage, ChannelsBeyondEightAreCut) {
    HeadsStateGuard guard;
    PageBench bench({.model = "8", .level = 5});
    Layout(8, 1, 2);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    EXPECT_EQ(ListedIds(bench, kHeadPortBase), (std::vector<int>{308, 309, 310, 311, 312, 313, 314, 315}));
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "HeadsLayout2: 16 colour channels, only 8 shown"), texts.end());
}

// The layout values: the channel count follows colours x heads, the page redraws, the heads need a reinit.
TEST(HeadsLayoutPage, LayoutValuesMarkTheReinit) {
    struct Case {
        int id;
        int colours, heads;
        int channels;
    };
    const Case cases[] = {{295, 6, 1, 6}, {296, 4, 1, 4}, {298, 4, 2, 8}};
    HeadsStateGuard guard;
    PageBench bench({.model = "8", .level = 5});
    Layout(8, 2);
    SetParm("Status.BoardsPower", 1);
    bench.App().SetCallLog(&bench.Trace());
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HeadsLayoutChanged = false;
        SetParm("HeadsLayout.NumberOfColors", c.colours);
        SetParm("HeadsLayout.NumberOfHeads", c.heads);
        bench.Trace().Clear();
        bench.Panel().DispatchCommand(c.id);
        bench.Pump();
        EXPECT_EQ(ColumnCount.load(), c.channels);
        EXPECT_TRUE(HeadsLayoutChanged.load());
        EXPECT_EQ(Redraws(bench), 1);
        EXPECT_EQ(ListedIds(bench, kHeadPortBase).size(), static_cast<std::size_t>(2 * c.channels));
        // The heads per position change the inks of the channels: they are read again.
        EXPECT_EQ(bench.Trace().Lines("ReloadInks"), c.id == 298 ? Lines{"ReloadInks(1)"} : Lines{});
    }
    bench.App().SetCallLog(nullptr);
}

// Each question: "No" changes nothing and draws nothing; "Yes" does the change.
TEST(HeadsLayoutPage, QuestionsChangeOnlyOnYes) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(2, 2);
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    auto family = [](int base) {
        std::vector<double> v;
        for (int k = 0; k < kHeadFamilySize; ++k) v.push_back(ParmId(base + k));
        return v;
    };
    auto scramble = [] {
        for (int k = 0; k < kHeadFamilySize; ++k) {
            SetParmId(kHeadPortBase + k, 50 + k % 40);
            SetParmId(kHeadOffsetBase + k, 100 + k);
        }
    };
    std::vector<double> portDefaults, offsetDefaults;
    for (int k = 0; k < kHeadFamilySize; ++k) {
        portDefaults.push_back(QVFparm::GetById(kHeadPortBase + k)->Default());
        offsetDefaults.push_back(QVFparm::GetById(kHeadOffsetBase + k)->Default());
    }
    struct Case {
        int id;
        const char* question;
        bool marksReinit;
    };
    const Case cases[] = {{299, "AskYesNo(Reset ports to 0?)", true},
                          {300, "AskYesNo(Set ports to default values?)", true},
                          {301, "AskYesNo(Set offsets to default values?)", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        scramble();
        const auto ports = family(kHeadPortBase), offsets = family(kHeadOffsetBase);
        HeadsLayoutChanged = false;
        bench.Trace().Clear();
        ASSERT_TRUE(asideCommand(bench, c.id, 0));
        EXPECT_EQ(bench.Trace().Lines("AskYesNo"), Lines{c.question});
        EXPECT_EQ(family(kHeadPortBase), ports);
        EXPECT_EQ(family(kHeadOffsetBase), offsets);
        EXPECT_FALSE(HeadsLayoutChanged.load());
        EXPECT_EQ(Redraws(bench), 0);

        ASSERT_TRUE(asideCommand(bench, c.id, 1));
        EXPECT_EQ(HeadsLayoutChanged.load(), c.marksReinit);
        EXPECT_EQ(Redraws(bench), 1);
        std::vector<double> wantPorts = ports, wantOffsets = offsets;
        if (c.id == 299)
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) wantPorts[i + 8 * j] = 0;  // only the heads of the layout
        if (c.id == 300) wantPorts = portDefaults;
        if (c.id == 301) wantOffsets = offsetDefaults;
        EXPECT_EQ(family(kHeadPortBase), wantPorts);
        EXPECT_EQ(family(kHeadOffsetBase), wantOffsets);
    }
}

// A port edited (0 and 99 as much as any) marks the heads for a reinit, offered once the boards have power.
TEST(HeadsLayoutPage, PortChangeOffersTheReinit) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5, .switches = {"-simulator"}});
    Layout(4, 2);
    HeadsState = printengine::kHeadsReady;
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    struct Case {
        int port;
        int value;
        bool power;
        bool reinit;
    };
    const Case cases[] = {{308, 0, false, false}, {308, 0, true, true}, {319, 99, true, true}, {319, 99, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << "=" << c.value << " power " << c.power);
        HeadsLayoutChanged = false;
        SetParm("Status.BoardsPower", c.power);
        bench.Tick();
        EXPECT_FALSE(Enabled(bench, 1343));
        SetParmId(c.port, c.value);
        bench.Trace().Clear();
        bench.Panel().DispatchCommand(c.port);
        bench.Pump();
        EXPECT_EQ(Redraws(bench), 1);
        // The command goes on to the dispatcher.
        EXPECT_EQ(bench.Trace().Lines("OnCommand"), Lines{"OnCommand(" + std::to_string(c.port) + ", 0)"});
        bench.Tick();
        EXPECT_EQ(Enabled(bench, 1343), c.reinit);
    }
    // The reinit restarts the heads and shows their diagnostics.
    SetParm("Status.BoardsPower", 1);
    bench.Tick();
    ASSERT_TRUE(Enabled(bench, 1343));
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(1343));
    // The diagnostics page asks the controllers for their status on show.
    EXPECT_EQ(bench.Trace().Lines(), (Lines{"HEAD_SetState(2)", "ShowPage(HeadsDiagnostics)", "QVHC_Command41(1000)"}));
}

// While the heads initialise the wiring is locked and bit 16 of the machine flags is set.
TEST(HeadsLayoutPage, HeadsInitialisingLockTheWiring) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(2, 2);
    SetParmId(297, 4);
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    struct Case {
        int state;
        bool locked;
    };
    const Case cases[] = {{printengine::kHeadsInitialising, true}, {printengine::kHeadsReady, false}, {9, false},
                          {printengine::kHeadsInitialising, true}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        HeadsState = c.state;
        bench.Tick();
        EXPECT_EQ((MachineStatusFlags.load() & status_flag::HeadsNotReady) != 0, c.locked);
        for (int id : {295, 296, 299, 300, 306, 308, 309, 316, 317}) EXPECT_EQ(Enabled(bench, id), !c.locked) << id;
        // The offsets stay editable.
        EXPECT_TRUE(Enabled(bench, 372));
    }
}

// 306 sends the waveforms on the command thread; without heads nothing reaches a board and nothing hangs.
TEST(HeadsLayoutPage, PulsesGoToTheCommandThread) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(2, 1);
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    bench.Panel().DispatchCommand(306);
    EXPECT_TRUE(bench.WaitCommands());
    EXPECT_TRUE(bench.Trace().Lines("OnCommand").empty());
}

TEST(HeadsLayoutPage, GoldenFourRows) {
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5});
    Layout(4, 4);
    SetParmId(297, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            SetParmId(HeadFieldId(kHeadPortBase, i, j), 10 * (j + 1) + i + 1);
            SetParmId(HeadFieldId(kHeadOffsetBase, i, j), 25 * i);
            SetParmId(HeadFieldId(kHeadVoltageBase, i, j), 0.25 * j);
        }
    HeadsState = printengine::kHeadsReady;
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    bench.Tick();
    const auto result = bench.MatchesGolden("heads_layout_4rows");
    EXPECT_TRUE(result.ok) << result.message;
}
