// The cleaning page: which colours can be selected, the "4 tanks" mirror, the automatic cleaning settings and
// the three cleaning strengths carried out by the main window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "printengine/heads_cleaning.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;

// ASSERT_NE returns from this helper alone, which is why it must stay void: with an unknown id the
// failure is recorded and the calling test runs on with the parameter unset.
void setParmId(int id, double value) {
    QVFparm* p = QVFparm::GetById(id);
    ASSERT_NE(p, nullptr) << id;
    p->SetValue(value, false);
}
void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    p->SetValue(value, false);
}
double parmId(int id) { return QVFparm::GetById(id)->Value(); }

// Every colour in use, loading allowed, ink good, the supply ready.
void goodColours(int colours) {
    // All eight slots are made good even when colours is smaller, so the count alone decides about
    // the slots past it. With 3, slot 3 still has ink and may load, and a page that deselects it
    // does so because of the count.
    setParm("HeadsLayout.NumberOfColors", colours);
    PLOTTER& m = Plotter();
    for (int i = 0; i < 8; ++i) {
        m.Ink.ColourInUse[i] = 1;
        m.Ink.InkTankLow[i] = 0;
        setParmId(1104 + i, 0);
    }
    m.WasteTankFull = 0;
    PmuReady = 1;
}

// The destructor also runs when an ASSERT leaves the test early, so a full waste tank or an idle
// selection does not leak into the next test. The tests declare it after the bench, so it runs
// while the bench still exists.
struct Restore {
    ~Restore() {
        PmuReady = 0;
        Plotter().WasteTankFull = 0;
        for (auto& colour : IdleCleaningColours) colour = 0;
    }
};

std::vector<int> selections() {
    std::vector<int> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<int>(parmId(131 + i)));
    return out;
}

}  // namespace

TEST(CleaningPage, ColoursThatCannotBeCleanedAreDeselectedAndDisabled) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    struct Case {
        const char* what;
        int inUse, disabled, low, wasteFull, colours;
        bool can, cleaning;
    };
    // The rows change colour index 3, which is parameter 134 (131 + 3) for the selection and 1107
    // (1104 + 3) for the loading switch. Of these conditions only a full waste tank also takes
    // away the three strength buttons; the others concern this colour alone.
    const Case cases[] = {
        {"good", 1, 0, 0, 0, 8, true, true},         {"waste full", 1, 0, 0, 1, 8, false, false},
        {"ink low", 1, 0, 1, 0, 8, false, true},     {"loading disabled", 1, 1, 0, 0, 8, false, true},
        {"not in use", 0, 0, 0, 0, 8, false, true},  {"past the colour count", 1, 0, 0, 0, 3, false, true},
    };
    for (const Case& c : cases) {
        goodColours(c.colours);
        PLOTTER& m = Plotter();
        m.Ink.ColourInUse[3] = static_cast<std::uint8_t>(c.inUse);
        setParmId(1107, c.disabled);
        m.Ink.InkTankLow[3] = static_cast<std::uint8_t>(c.low);
        m.WasteTankFull = static_cast<std::uint8_t>(c.wasteFull);
        // The colour is selected before the page is shown, so a 0 read afterwards comes from the
        // page deselecting it.
        setParmId(134, 1);
        ASSERT_TRUE(bench.Show("Cleaning"));
        bench.Tick();
        EXPECT_EQ(parmId(134), c.can ? 1 : 0) << c.what;
        if (c.colours > 3) { EXPECT_EQ(bench.Widget(134)->enabled != 0, c.can) << c.what; }
        for (int id : {128, 129, 130}) EXPECT_EQ(bench.Widget(id)->enabled != 0, c.cleaning) << c.what;
    }
}

TEST(CleaningPage, FourTanksSelectTheMirroredColour) {
    PageBench bench({.model = "10", .level = 5});
    Restore restore;
    goodColours(8);
    struct Case {
        int tanks;
        std::vector<int> selected;
    };
    // Touching 133 selects index 2. With the setting at 1 the touch must also select index 5,
    // three places on; at 0 index 5 stays clear.
    const Case cases[] = {{1, {0, 0, 1, 0, 0, 1, 0, 0}}, {0, {0, 0, 1, 0, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        setParm("InkSupply.NumberOftanks", c.tanks);
        for (int i = 0; i < 8; ++i) setParmId(131 + i, 0);
        ASSERT_TRUE(bench.Show("Cleaning"));
        bench.Tick();
        ASSERT_TRUE(bench.Touch(133));
        EXPECT_EQ(selections(), c.selected) << c.tanks;
    }
}

TEST(CleaningPage, AutomaticCleaningOffClearsItsColoursAndHidesTheInterval) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    goodColours(8);
    setParmId(139, 2);
    for (int i = 0; i < 8; ++i) setParmId(141 + i, 1);
    ASSERT_TRUE(bench.Show("Cleaning"));
    for (int id : {140, 1623, 1624}) EXPECT_EQ(bench.Widget(id)->visible, 1) << id;
    EXPECT_EQ(bench.Widget(142)->enabled, 1);
    // The handler is given the id and a flag but not the value, so the parameter must hold 0
    // before the call. The colours 141 to 148 were all set to 1, which makes the zeros below the
    // handler's work.
    setParmId(139, 0);
    QVFpage::Find("Cleaning")->OnCommand(139, false);
    bench.Pump();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(parmId(141 + i), 0) << i;
    for (int id : {140, 1623, 1624}) EXPECT_EQ(bench.Widget(id)->visible, 0) << id;
    EXPECT_EQ(bench.Widget(142)->enabled, 0);
}

TEST(CleaningPage, CleaningStrengthsAndTheQuestionWithoutSelection) {
    QVTEST_COST(16);
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    goodColours(4);
    for (int i = 0; i < 8; ++i) setParmId(131 + i, 0);
    ASSERT_TRUE(bench.Show("Cleaning"));
    bench.Tick();
    // No colour selected: the question; No changes nothing.
    bench.Trace().Clear();
    // The command stays inside its question until it is answered, so it runs aside while this
    // thread answers. Result must come after AnswerBox, since the command cannot end before the
    // answer.
    auto asked = bench.Aside([&] { return bench.Panel().OnCommand(129, 0, false); });
    ASSERT_TRUE(bench.AnswerBox(0));
    bench.Result(asked);
    bench.WaitCommands();
    EXPECT_EQ(selections(), std::vector<int>(8, 0));
    EXPECT_TRUE(bench.Trace().Lines("StartHeadsCleaning").empty());
    // With a selection each button starts its strength on the colours selected, whatever an idle cleaning left
    // in its own selection, then the selections are cleared.
    struct Case {
        int id;
        std::string line;
    };
    const Case cases[] = {
        {128, "StartHeadsCleaning(2)"}, {129, "StartHeadsCleaning(1)"}, {130, "StartHeadsCleaning(0)"}};
    // Index 2 is marked in the idle cleaning's own selection but not on the page. The cleaning
    // must take 1 and 3, from parameters 132 and 134, and leave 2 out.
    IdleCleaningColours[2] = 1;
    for (const Case& c : cases) {
        // The cleaning clears the selections, so they are set again for each button.
        setParmId(132, 1);
        setParmId(134, 1);
        bench.Tick();
        bench.Trace().Clear();
        ASSERT_TRUE(bench.Touch(c.id));
        ASSERT_TRUE(bench.WaitCommands(30000));
        bench.Pump();
        EXPECT_EQ(bench.Trace().Lines("StartHeadsCleaning"), std::vector<std::string>{c.line}) << c.id;
        for (int colour = 0; colour < 8; ++colour)
            EXPECT_EQ(HeadsCleaning::Instance().Selected(colour), colour == 1 || colour == 3) << c.id << " " << colour;
        EXPECT_EQ(selections(), std::vector<int>(8, 0)) << c.id;
    }
}

TEST(CleaningPage, GoldenModel10) {
    PageBench bench({.model = "10", .level = 5});
    Restore restore;
    goodColours(8);
    setParm("InkSupply.Cleaning.CappingType", 2);
    for (int i = 0; i < 8; ++i) InkSetParms.ColorIndex[i] = static_cast<std::uint8_t>(i + 1);
    setParmId(139, 1);
    setParmId(131, 1);
    ASSERT_TRUE(bench.Show("Cleaning"));
    bench.Tick();
    const auto result = bench.MatchesGolden("cleaning_model10");
    EXPECT_TRUE(result.ok) << result.message;
}
