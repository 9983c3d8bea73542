// The ink supply page: its layout per machine, the valves and pumps it switches, the fill-up with its carriage
// move, the set-point groups, the tabs and the two pressure calibrations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/units/pmu_task.h"
#include "machine/units/unit_tasks.h"
#include "page_bench.h"
#include "pages/ink_supply_page.h"
#include "printengine/qvhc_link.h"
#include "state/machine_model.h"

namespace {

using pagetest::PageBench;

// Looks the parameter up by its text key. ASSERT_NE returns from this helper only, so after an
// unknown key the calling test runs on with the failure recorded and the value unset.
void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    p->SetValue(value, false);
}
// Same as setParm but by numeric id. Editable rows share their id with the parameter behind them,
// so 1184 + i here sets what the page's row 1184 + i edits.
void setParmId(int id, double value) {
    QVFparm* p = QVFparm::GetById(id);
    ASSERT_NE(p, nullptr) << id;
    p->SetValue(value, false);
}
// Expects a registered id, since the pointer is used without a check.
double parmId(int id) { return QVFparm::GetById(id)->Value(); }

// The page is looked up by name at each call. The cast relies on that name being registered for
// exactly this type.
UI_PAGE_InkSupplyParms3& page() { return *static_cast<UI_PAGE_InkSupplyParms3*>(QVFpage::Find("InkSupplyParms3")); }

// The page's own rows by id (the side bar's rows left out).
std::map<int, PageControl> rows() {
    // Holds copies, so a result keeps the layout of the moment and must be fetched again after the
    // next prepare(). Two rows with one id would leave only the later one here.
    std::map<int, PageControl> out;
    QVFpage& p = page();
    for (int i = 0; i < p.rowCount; ++i)
        if (p.table[i].owner == &p || p.table[i].owner == nullptr) out[p.table[i].id] = p.table[i];
    return out;
}

// Row positions are sums of decimal fractions such as 1.8 + 0.42, which need not be bit-equal to
// the expected literal.
bool near(double a, double b) { return std::fabs(a - b) < 1e-6; }

// The machine as the page finds it: colours, meniscus sharing, capping type and head columns.
struct Machine {
    // The cases fill this by position: {3, 8, 0, 2} is model 3, 8 colours, mode 0, capping type 2,
    // and {12} keeps the defaults below, including capping type 2 and 8 columns.
    int model;
    int colours = 8;
    int mode = 0;
    int cappingType = 2;
    int columns = 8;
};

// Puts the machine state in place and only then shows the page, because the rows are laid out from
// that state. Changing a value afterwards does not move rows until the page is shown again.
void prepare(PageBench& bench, const Machine& s) {
    MachineModelCode = static_cast<std::int8_t>(s.model);
    setParm("HeadsLayout.NumberOfColors", s.colours);
    setParm("InkSupply.Cleaning.CappingType", s.cappingType);
    InkTankMode = s.mode;
    ColumnCount = s.columns;
    // A fatal failure here leaves prepare() but not the test that called it.
    ASSERT_TRUE(bench.Show("InkSupplyParms3"));
}

// Puts back globals that outlive a test. As a destructor it also runs when a fatal assertion
// returns early, and since it is declared after the bench it runs before the bench is destroyed.
// Other globals a test changes are put back by hand in that test.
struct Restore {
    ~Restore() {
        InkTankMode = 0;
        ColumnCount = 0;
        SingleInkChannel = 0;
        PmuReady = 0;
    }
};

}  // namespace

TEST(InkSupplyPage, RowsStandWhereTheMachineKindPutsThem) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    struct Case {
        Machine setup;
        std::vector<std::pair<int, double>> ys;  // id, y
        std::vector<int> absent;
    };
    // Expected places for capping type 0 without the pressure unit block. The same ids stand
    // elsewhere in the next table: 1168 is at 1.8 here and at 4.85 there.
    const std::vector<std::pair<int, double>> legacy = {{1168, 1.8}, {1192, 2.35}, {1136, 3.0}, {1144, 3.55},
                                                        {1152, 4.1}, {1120, 4.8},  {1128, 5.35}, {1112, 6.05},
                                                        {1104, 6.7}, {1160, 7.35}, {1286, 8.0}, {1287, 7.9}};
    // Here the loading rows come first and the meniscus and pressure rows follow below the tabs,
    // whose row 1283 is at 4.5.
    const std::vector<std::pair<int, double>> pmu = {{1120, 1.8},  {1128, 2.35}, {1112, 3.05}, {1104, 3.7},
                                                     {1168, 4.85}, {1192, 5.4},  {1136, 6.05}, {1144, 6.6},
                                                     {1152, 7.15}, {1253, 5.15}, {1283, 4.5},  {1286, 5.4}};
    const Case cases[] = {
        // The spitting, cleaning and recirculation block stands below the capping-pump row, where it is present.
        {{3, 8, 0, 0}, legacy, {1283, 1284, 1253}},
        {{9, 8, 0, 0}, legacy, {1283}},
        {{3, 8, 0, 2}, {{1104, 6.7}, {1286, 7.6}, {1287, 7.5}, {1297, 8.1}}, {1160, 1283}},
        {{8}, pmu, {1160, 1161, 1252, 1102}},
        {{10}, pmu, {1160, 1102}},
        {{12}, pmu, {1160, 1102, 1103}},
        // A capping-pump row moves the pressure block and group 0.65 down; the tabs stay.
        {{12, 8, 0, 1}, {{1160, 4.35}, {1168, 5.5}, {1253, 5.8}, {1283, 4.5}}, {}},
    };
    // One bench serves all cases, so each show must also remove the rows of the case before it;
    // the absent lists would catch leftovers.
    for (const Case& c : cases) {
        prepare(bench, c.setup);
        const auto r = rows();
        for (auto [id, y] : c.ys) {
            // Fatal, because at() below throws for a missing id.
            ASSERT_TRUE(r.count(id)) << "model " << c.setup.model << " id " << id;
            EXPECT_TRUE(near(r.at(id).y, y)) << "model " << c.setup.model << " id " << id << " y " << r.at(id).y;
        }
        for (int id : c.absent) EXPECT_FALSE(r.count(id)) << "model " << c.setup.model << " id " << id;
        // Row captions take consecutive ids from 1623.
        EXPECT_EQ(std::string(r.at(1623).caption), "Temperature\nsetpoint");
        // Checked in every case, so the caption numbering has to start again at 1623 each time the
        // page is laid out.
        EXPECT_EQ(std::string(r.at(1623).name), "label++");
    }
}

TEST(InkSupplyPage, MeniscusFieldsFollowTheSharingMode) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    // Pairs, with the seventh colour alone in a narrow field.
    prepare(bench, {3, 7, 1, 0});
    // Mode 1 with 7 colours gives fields at 0, 2, 4 and 6. The first three span two colours at
    // 1.5, while 6 has no partner and keeps the single width of 0.75.
    auto r = rows();
    for (int i : {0, 2, 4, 6}) ASSERT_TRUE(r.count(1168 + i) && r.count(1192 + i)) << i;
    for (int i : {1, 3, 5}) EXPECT_FALSE(r.count(1168 + i) || r.count(1192 + i)) << i;
    EXPECT_TRUE(near(r.at(1168).w, 1.5));
    // 1174 is 1168 + 6 and 1198 is 1192 + 6, the target and current fields of the seventh colour.
    EXPECT_TRUE(near(r.at(1174).w, 0.75));
    EXPECT_TRUE(near(r.at(1198).w, 0.75));
    // One field for every colour.
    prepare(bench, {3, 6, 2, 0});
    r = rows();
    for (int i = 1; i < 8; ++i) EXPECT_FALSE(r.count(1168 + i) || r.count(1192 + i)) << i;
    // The width follows the number of colours, not a fixed eight: 6 colours give 4.5.
    EXPECT_TRUE(near(r.at(1168).w, 0.75 * 6));
    EXPECT_TRUE(near(r.at(1192).w, 0.75 * 6));
    EXPECT_STREQ(r.at(1168).name, "ID_TARGET_MENISCUS1");
}

TEST(InkSupplyPage, HeadColumnsShapeTheTopRowsAndStopAtEight) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    struct Case {
        int model, columns;
        // A set-point field stands at the first column of its group, so a group of two leaves 0,
        // 2, 4, 6 and a group of four leaves 0 and 4. The width is the group size times 0.75, for
        // example 4 x 0.75 = 3.0.
        std::vector<int> setpoints;  // 1184 + i present
        double width;
    };
    const Case cases[] = {
        {3, 0, {}, 0},
        {3, 4, {0, 1, 2, 3}, 0.75},
        {10, 8, {0, 2, 4, 6}, 1.5},
        {8, 8, {0, 4}, 3.0},
        {4, 8, {0, 2, 4, 6}, 1.5},
        // 8 colours x 2 heads: cut to eight, so 1184 + 8 never stands on the current meniscus id 1192.
        {3, 16, {0, 1, 2, 3, 4, 5, 6, 7}, 0.75},
    };
    for (const Case& c : cases) {
        prepare(bench, {c.model, 8, 0, 0, c.columns});
        const auto r = rows();
        std::vector<int> found;
        // Runs past eight on purpose, so that a set point placed in the ids of the next block is
        // found. The name test keeps the genuine meniscus rows from 1192 on out of the result.
        for (int i = 0; i < 16; ++i)
            if (r.count(1184 + i) && std::string(r.at(1184 + i).name) == "ID_TARGET_TEMP1+c") found.push_back(i);
        EXPECT_EQ(found, c.setpoints) << "model " << c.model << " columns " << c.columns;
        for (int i : c.setpoints) {
            EXPECT_TRUE(near(r.at(1184 + i).w, c.width)) << c.model;
            EXPECT_TRUE(r.count(1240 + i)) << c.model;
        }
        // Drop icons follow the columns one by one even where the set points are grouped: model 8
        // has two set-point fields but eight icons. Zero columns give none.
        const int drops = std::min(c.columns, 8);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(r.count(119 + i) == 1, i < drops) << c.model << " " << i;
        EXPECT_STRNE(r.at(1192).name, "ID_TARGET_TEMP1+c");
        // 127 would be the icon of a ninth column, after 119 to 126.
        EXPECT_FALSE(r.count(127)) << c.columns;
    }
}

TEST(InkSupplyPage, LedsAndTrapsOfTheBeltMachines) {
    PageBench bench({.model = "12", .level = 5});
    Restore restore;
    // Each column's drop icon at its image size, the tank LEDs beside it and clear of the next column's icon.
    struct Case {
        int model;
        std::vector<int> leds;  // first ids of the LED pairs, left to right
    };
    for (const Case& c : {Case{12, {1200, 1216}}, Case{13, {1200}}, Case{3, {1200}}}) {
        prepare(bench, {c.model});
        // Uses the dumped widgets rather than the table rows, because the overlap check needs the
        // final pixel sizes and places.
        std::map<int, pagetest::WidgetState> w;
        for (const pagetest::WidgetState& s : bench.Dump()) w[s.id] = s;
        for (int i = 0; i < 8; ++i) {
            const pagetest::WidgetState& icon = w.at(119 + i);
            EXPECT_EQ(icon.w, 40) << c.model << " " << i;
            EXPECT_EQ(icon.h, 35) << c.model << " " << i;
            // First pixel column to the right of the icon; an LED may touch the icon but not cover
            // it.
            int left = icon.x + icon.w;
            // An LED pair has its second id 8 above the first: for column 2 and first id 1200
            // these are 1202 and 1210.
            for (int first : c.leds)
                for (int id : {first + i, first + 8 + i}) {
                    ASSERT_TRUE(w.count(id)) << c.model << " " << id;
                    EXPECT_GE(w.at(id).x, left) << c.model << " " << id;
                    EXPECT_EQ(w.at(id).w, 17) << c.model << " " << id;
                }
            // Right edge of the last LED pair, using the width of 17 checked above.
            const int right = w.at(c.leds.back() + i).x + 17;
            // The eighth column has no icon to its right, so 120 + i is only looked up for i below
            // 7.
            if (i < 7) { EXPECT_LE(right, w.at(120 + i).x) << c.model << " " << i; }
        }
    }
    prepare(bench, {12});
    auto r = rows();
    for (int id : {1200, 1208, 1216, 1224, 1251, 1249, 1250, 1248}) EXPECT_TRUE(r.count(id)) << id;
    // Model 13 has one LED pair per column where model 12 has two, so the second pair and rows
    // 1251 and 1249 must disappear on the same bench.
    prepare(bench, {13});
    r = rows();
    for (int id : {1200, 1208, 1250, 1248}) EXPECT_TRUE(r.count(id)) << id;
    for (int id : {1216, 1224, 1251, 1249}) EXPECT_FALSE(r.count(id)) << id;
    EXPECT_TRUE(near(r.at(1200).x, 1.8 + 0.42));
    // The carriage-tank captions without a pressure unit driver that reports the precise sensor.
    EXPECT_STREQ(r.at(1265).caption, "CKD fb");
    EXPECT_STREQ(r.at(1268).caption, "SMC analog");
}

TEST(InkSupplyPage, ValvesAndPumpsSwitchTheirChannels) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    PmuReady = 1;
    prepare(bench, {3, 8, 0, 0});
    bench.Tick();
    struct Case {
        int id;
        std::string line;
    };
    // Within a group the channel advances with the id: 1147 is the fourth valve of the group from
    // 1144, and its channel 126 is 123 + 3.
    const Case cases[] = {{1122, "CTRL_SetOutput(117, 1)"}, {1131, "CTRL_SetOutput(102, 1)"},
                          {1136, "CTRL_SetOutput(107, 1)"}, {1147, "CTRL_SetOutput(126, 1)"},
                          {1152, "CTRL_SetOutput(131, 1)"}, {1165, "CTRL_SetOutput(50, 1)"}};
    for (const Case& c : cases) {
        // The trace is emptied before each touch, so comparing the whole list also fails when a
        // touch switches a second output.
        bench.Trace().Clear();
        ASSERT_TRUE(bench.Touch(c.id)) << c.id;
        EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), std::vector<std::string>{c.line}) << c.id;
    }
    // Switched on, the next touch switches off.
    bench.Trace().Clear();
    bench.Touch(1122);
    EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), std::vector<std::string>{"CTRL_SetOutput(117, 0)"});
    // One valve set: every colour's pressure valves are those of colour 0.
    SingleInkChannel = 1;
    bench.Trace().Clear();
    // 1147 would normally drive 126; with the single channel the colour offset of 3 is dropped and
    // 123 remains.
    page().OnCommand(1147, false);
    EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), std::vector<std::string>{"CTRL_SetOutput(123, 1)"});
    // The vacuum type goes to its channel.
    setParm("InkSupply.VacuumType", 1);
    bench.Trace().Clear();
    page().OnCommand(1102, false);
    EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), std::vector<std::string>{"CTRL_SetOutput(98, 1)"});
}

TEST(InkSupplyPage, DisabledLoadingIsMirroredOnFourTanks) {
    PageBench bench({.model = "10", .level = 5});
    Restore restore;
    prepare(bench, {10});
    struct Case {
        int tanks;
        std::vector<std::string> lines;
        double mirrored;
    };
    const Case cases[] = {{0, {"CTRL_SetOutput(141, 1)"}, 0},
                          {1, {"CTRL_SetOutput(141, 1)", "CTRL_SetOutput(144, 1)"}, 1}};
    for (const Case& c : cases) {
        // With the parameter at 1 the switch for colour 2 is also applied to colour 5, three ids
        // and three channels further on: 1106 to 1109, 141 to 144. With 0 only the touched colour
        // changes.
        setParm("InkSupply.NumberOftanks", c.tanks);
        setParmId(1106, 1);
        // Cleared before each case so that a 1 afterwards can only come from the mirroring.
        setParmId(1109, 0);
        bench.Trace().Clear();
        page().OnCommand(1106, false);
        EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), c.lines) << c.tanks;
        EXPECT_EQ(parmId(1109), c.mirrored) << c.tanks;
    }
}

TEST(InkSupplyPage, FillUpIsEnabledOnlyWhenTheColourCanLoad) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    prepare(bench, {3, 8, 0, 0});
    struct Case {
        const char* what;
        // Each case sets all six inputs, and each differs from the first in what its label says,
        // so a wrong result points to one condition.
        int disabled, inkState, request, stage, wasteFull, ready;
        bool enabled;
    };
    const Case cases[] = {
        {"all good", 0, 2, 0, 0, 0, 1, true},       {"loading disabled", 1, 2, 0, 0, 0, 1, false},
        {"ink low", 0, 1, 0, 0, 0, 1, false},       {"running, not requested", 0, 2, 0, 1, 0, 1, false},
        {"running, requested", 0, 2, 1, 1, 0, 1, true}, {"waste full", 0, 2, 0, 0, 1, 1, false},
        {"supply not ready", 0, 2, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // All inputs and the button concern colour index 2: 1106 is its loading switch and 1114
        // its fill-up button. A running fill-up keeps the button enabled while it is requested, so
        // that it can be switched off.
        setParmId(1104 + 2, c.disabled);
        MachineInkStatus.LevelState[2] = static_cast<std::uint8_t>(c.inkState);
        FillUpSlots[2].Request = static_cast<std::uint8_t>(c.request);
        FillUpSlots[2].Stage = static_cast<std::uint8_t>(c.stage);
        Plotter().WasteTankFull = static_cast<std::uint8_t>(c.wasteFull);
        PmuReady = static_cast<std::uint8_t>(c.ready);
        bench.Tick();
        EXPECT_EQ(bench.Widget(1114)->enabled != 0, c.enabled) << c.what;
    }
    // Restore does not cover these, so they are cleared here for the tests that follow.
    FillUpSlots[2].Request = 0;
    FillUpSlots[2].Stage = 0;
    Plotter().WasteTankFull = 0;
}

TEST(InkSupplyPage, FillUpOpensTheCappingAndMovesTheCarriageFirst) {
    // Model 1: the carriage's place against the wiping zone is the capping's open feedback.
    PageBench bench({.model = "1", .level = 5});
    Restore restore;
    prepare(bench, {1, 8, 0, 0});
    UI_PAGE_InkSupplyParms3& p = page();
    int failAt = -1;  // the command index that fails
    // Passes each command on, so it still reaches the trace, and then reports 0, a failure, for
    // the chosen one. The mask drops flags such as CMD_WAIT before the comparison, and -1 matches
    // no masked code.
    p.execute = [&](int code, std::initializer_list<int> args) {
        const int result = CTRL_ExecuteCommandArgs(code, args);
        return (code & 0xfff) == failAt ? 0 : result;
    };
    struct Case {
        const char* what;
        int beyond, failAt;
        // Expected starts of the trace lines in order. The capping command must succeed before the
        // carriage is moved, so a failed capping leaves no second line, and either failure leaves
        // the request at 0.
        std::vector<std::string> commands;
        int request;
    };
    const Case cases[] = {
        {"within the zone", 0, -1,
         {"CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)", "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT"}, 1},
        {"capping fails", 0, CMD_SET_CAPPING, {"CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)"}, 0},
        {"move fails", 0, CMD_X_POSITION,
         {"CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)", "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT"}, 0},
        {"beyond the zone", 1, -1, {}, 1},
    };
    for (const Case& c : cases) {
        // Starts from off, since 1116 toggles the request of colour 4 and the case before may have
        // left it on.
        FillUpSlots[4].Request = 0;
        Plotter().CappingOpenFeedback = static_cast<std::uint8_t>(c.beyond);
        failAt = c.failAt;
        bench.Trace().Clear();
        p.OnCommand(1116, false);
        const auto lines = bench.Trace().Lines("CTRL_ExecuteCommand");
        // Fatal, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(lines.size(), c.commands.size()) << c.what;
        // rfind with start 0 finds the text only at the beginning, so this is a prefix test; the
        // target position of the move is left open.
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.commands[i], 0), 0u) << c.what;
        EXPECT_EQ(FillUpSlots[4].Request.load(), c.request) << c.what;
    }
    // A request that is on is switched off without a move.
    bench.Trace().Clear();
    // Relies on the last case having left the request at 1.
    p.OnCommand(1116, false);
    EXPECT_TRUE(bench.Trace().Lines("CTRL_ExecuteCommand").empty());
    EXPECT_EQ(FillUpSlots[4].Request.load(), 0);
    // The hook refers to failAt, a local of this test, so it must not stay in the page.
    p.execute = nullptr;
    Plotter().CappingOpenFeedback = 0;
}

TEST(InkSupplyPage, SetPointsOfASharedHeaterAreCopied) {
    PageBench bench({.model = "10", .level = 5});
    Restore restore;
    struct Case {
        int model, edited;
        std::vector<int> changed;
    };
    // The whole group takes the edited value: on model 8 an edit of colour 6 reaches 4 to 7, on
    // model 10 an edit of colour 3 reaches 2 and 3.
    const Case cases[] = {{10, 3, {2, 3}}, {14, 4, {4, 5}}, {8, 6, {4, 5, 6, 7}}, {3, 3, {3}}};
    for (const Case& c : cases) {
        // The page is not shown again here, so the handler has to work out the group from the
        // model code when the command arrives.
        MachineModelCode = static_cast<std::int8_t>(c.model);
        for (int i = 0; i < 8; ++i) setParmId(1184 + i, 30);
        setParmId(1184 + c.edited, 41.6);
        page().OnCommand(1184 + c.edited, false);
        for (int i = 0; i < 8; ++i) {
            const bool changed = std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
            // A shared value is cut to whole degrees, 41.6 to 41 and not to 42, in the edited
            // field as well. A colour with its own heater keeps 41.6.
            const double expected = !changed ? 30 : c.changed.size() > 1 ? 41 : 41.6;
            EXPECT_NEAR(parmId(1184 + i), expected, 1e-4) << "model " << c.model << " colour " << i;
        }
    }
}

TEST(InkSupplyPage, TabsShowTheirSets) {
    PageBench bench({.model = "12", .level = 5});
    Restore restore;
    prepare(bench, {12});
    // Reads the current widget at each call, so it can be used before and after a tab change.
    auto visible = [&](int id) { return bench.Widget(id)->visible != 0; };
    EXPECT_TRUE(visible(1253) && visible(1274));
    EXPECT_FALSE(visible(1286) || visible(1298));
    EXPECT_EQ(bench.Widget(1283)->on, 1);
    struct Case {
        int tab;
        bool pmu, spitting, recirculation, side;
    };
    // The last case returns to the first tab, which shows that the rows hidden by the others come
    // back.
    const Case cases[] = {{1284, false, true, false, true},
                          {1285, false, false, true, true},
                          {1283, true, false, false, false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(bench.Touch(c.tab));
        EXPECT_EQ(visible(1253), c.pmu) << c.tab;
        EXPECT_EQ(visible(1282), c.pmu) << c.tab;
        EXPECT_EQ(visible(1291), c.spitting) << c.tab;
        EXPECT_EQ(visible(1299), c.recirculation) << c.tab;
        // The meniscus and pressure valve rows belong to no tab and must stay visible throughout.
        EXPECT_TRUE(visible(1168) && visible(1136)) << c.tab;
        EXPECT_EQ(page().SideTab(), c.side);
        // Exactly the touched tab is lit; the other two must go out.
        for (int t : {1283, 1284, 1285}) EXPECT_EQ(bench.Widget(t)->on, t == c.tab ? 1 : 0) << c.tab;
    }
    EXPECT_EQ(InkSupplyPageVisible.load(), 1);
    ASSERT_TRUE(bench.Show("Cleaning"));
    // Showing another page has to clear the flag.
    EXPECT_EQ(InkSupplyPageVisible.load(), 0);
}

TEST(InkSupplyPage, ForceLoadingNeedsTheHighestLevels) {
    PageBench bench({.model = "3", .level = 3});
    Restore restore;
    prepare(bench, {3});
    Plotter().Ink.ForceLoading[1] = 0;
    // The handler takes the new state from the widget, so the test sets it before calling. 120 is
    // the icon of colour index 1.
    bench.Widget(120)->on = 1;
    page().OnCommand(120, false);
    EXPECT_EQ(Plotter().Ink.ForceLoading[1], 0);
    // Level 3 is refused and level 4 accepted with the same widget state, so the access level
    // alone decides.
    bench.SetLevel(4);
    page().OnCommand(120, false);
    EXPECT_EQ(Plotter().Ink.ForceLoading[1], 1);
    bench.Widget(120)->on = 0;
    page().OnCommand(120, false);
    EXPECT_EQ(Plotter().Ink.ForceLoading[1], 0);
}

TEST(InkSupplyPage, MeniscusOffsetIsTheEnteredPressureOfTheSharedChannel) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    prepare(bench, {3});
    UI_PAGE_InkSupplyParms3& p = page();
    for (int c = 0; c < 8; ++c) Plotter().Ink.ColourInUse[c] = 1;
    // This is the 10 in the formula for the expected offsets.
    setParm("Motion.Carriage.InkTanksHeight", 10);
    int entry = 0;
    bool confirm = true;
    // Stands in for the entry dialog: a confirmed one leaves its value in parameter 1099 and
    // returns true, a cancelled one returns false without writing.
    p.editPressure = [&](const char*) {
        if (confirm) setParmId(1099, entry);
        return confirm;
    };
    auto offset = [](int colour) {
        // Parameter names count colours from 1, the tests from 0.
        return ParmValue(("InkSupply.Color" + std::to_string(colour + 1) + ".NegPressFeedbackOffset").c_str());
    };
    struct Case {
        int mode, touched, entry, channel;
        double expected;  // shown -5 under simulation: -5 - (10 + -|entry|)
    };
    // The sign of the entry is dropped: -20 and 20 both give -5 - (10 - 20) = 5, and -40 gives 25.
    // Sharing picks the channel: in pairs colour 3 writes to 2, with one field for all colour 6
    // writes to 0.
    const Case cases[] = {
        {0, 4, -20, 4, 5},   {0, 4, 20, 4, 5},  {1, 3, -20, 2, 5}, {2, 6, -40, 0, 25},
        // The parameter's range: -5 - 10 + 150 = 135 is kept at 120.
        {0, 1, -150, 1, 120},
    };
    for (const Case& c : cases) {
        InkTankMode = c.mode;
        // All offsets start at 7, a value no case expects as its result, so a write to a wrong
        // channel shows up.
        for (int i = 0; i < 8; ++i)
            setParm(("InkSupply.Color" + std::to_string(i + 1) + ".NegPressFeedbackOffset").c_str(), 7);
        entry = c.entry;
        p.OnCommand(1192 + c.touched, false);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(offset(i), i == c.channel ? c.expected : 7)
                << "mode " << c.mode << " entry " << c.entry << " colour " << i;
    }
    // Cancelled: nothing but the entry reset.
    confirm = false;
    // A leftover entry of 33 must be cleared even though the dialog is cancelled. Offset 0 is
    // still 7 because the last case wrote to channel 1 only.
    setParmId(1099, 33);
    p.OnCommand(1192, false);
    EXPECT_EQ(parmId(1099), 0);
    EXPECT_EQ(offset(0), 7);
    p.editPressure = nullptr;
}

TEST(InkSupplyPage, PmuCalibrationPhases) {
    PageBench bench({.model = "12", .level = 5});
    Restore restore;
    prepare(bench, {12});
    UI_PAGE_InkSupplyParms3& p = page();
    PLOTTER& m = Plotter();
    PmuUnitState& u = PmuUnit();
    std::vector<std::string> phases;
    int slept = 0;
    // Adds up the waiting time instead of spending it and notes the status text whenever it
    // changes, which gives the order of the phases without real delays.
    p.sleep = [&](int ms) {
        slept += ms;
        const std::string text = u.PmuStatusText;
        if (!text.empty() && (phases.empty() || phases.back() != text)) phases.push_back(text);
    };
    bool confirm = true;
    p.editPressure = [&](const char*) {
        // Records the state at the moment the dialog opens: the calibration hold must be on and
        // the negative pressure valve open by then.
        phases.push_back(fmt::format("entry hold={} neg={}", u.CalibrationHold.load(), m.Ink.NegativePressureValve[0]));
        // Entry and raw reading are both supplied here, so the calibration must pick up the raw
        // value after the dialog has opened to get 1300.
        setParmId(1099, -70);
        *m.Pmu.Meniscus.RawPtr() = 1300;
        return confirm;
    };
    struct Case {
        bool confirm;
        std::vector<std::string> phases;
        int source;
        int slept;
    };
    const std::vector<std::string> confirmed = {
        "PMU Calibration: negative pressure", "entry hold=1 neg=1", "PMU Calibration: atmospheric pressure",
        "PMU Calibration: restoring pressure"};
    const std::vector<std::string> cancelled = {"PMU Calibration: negative pressure", "entry hold=1 neg=1",
                                                "PMU Calibration: restoring pressure"};
    // Cancelling skips the atmospheric phase, and the total wait drops by 10000 ms, but the
    // pressure is still restored.
    const Case cases[] = {{true, confirmed, pmu::kSourceParameters, 25000},
                          {false, cancelled, pmu::kSourceNone, 15000}};
    for (const Case& c : cases) {
        phases.clear();
        slept = 0;
        confirm = c.confirm;
        // Source and stored raw value are reset for each case, otherwise the cancelled run would
        // inherit the result of the confirmed one.
        u.CalibrationSource = pmu::kSourceNone;
        setParm("InkSupply.PMU.Calib_ReadRawValue", 0);
        p.OnCommand(1275, false);
        EXPECT_EQ(phases, c.phases) << c.confirm;
        EXPECT_EQ(slept, c.slept) << c.confirm;
        EXPECT_EQ(u.CalibrationSource, c.source) << c.confirm;
        EXPECT_EQ(ParmInt("InkSupply.PMU.Calib_ReadRawValue"), c.confirm ? 1300 : 0);
        // Confirmed or cancelled, the run must clean up: no status text, no hold, valve open
        // again.
        EXPECT_STREQ(u.PmuStatusText, "");
        EXPECT_EQ(u.CalibrationHold.load(), 0);
        EXPECT_EQ(m.Ink.NegativePressureValve[0], 1);
    }
    // A driver that keeps the point: the unit's own calibration, the parameters untouched, the button green.
    std::vector<std::pair<int, int>> stored;
    // Returning 1 reports the point as stored. The page then has to leave the raw parameter at 0
    // and mark the source as kSourceEeprom.
    p.storeCalibration = [&](int raw, int mbar) {
        stored.emplace_back(raw, mbar);
        return 1;
    };
    confirm = true;
    u.CalibrationSource = pmu::kSourceNone;
    setParm("InkSupply.PMU.Calib_ReadRawValue", 0);
    p.OnCommand(1275, false);
    EXPECT_EQ(stored, (std::vector<std::pair<int, int>>{{1300, -70}}));
    EXPECT_EQ(u.CalibrationSource, pmu::kSourceEeprom);
    EXPECT_EQ(ParmInt("InkSupply.PMU.Calib_ReadRawValue"), 0);
    // The button takes its colour from the calibration source on a tick, not when the command
    // ends.
    bench.Tick();
    EXPECT_EQ(bench.Widget(1275)->on, 1);
    EXPECT_EQ(bench.Widget(1275)->flags & UI_LED_MASK, 1u);
    p.storeCalibration = nullptr;
    // The parameters' point turns the button blue.
    u.CalibrationSource = pmu::kSourceParameters;
    bench.Tick();
    EXPECT_EQ(bench.Widget(1275)->on, 1);
    EXPECT_EQ(bench.Widget(1275)->flags & UI_LED_MASK, 4u);
    // With the fault flag set nothing happens.
    m.Pmu.FaultLatch = 1;
    phases.clear();
    p.OnCommand(1275, false);
    // An empty list means that neither a wait with a status text nor the entry dialog took place.
    EXPECT_TRUE(phases.empty());
    m.Pmu.FaultLatch = 0;
    // Both hooks refer to locals of this test and are removed before these go out of scope.
    p.sleep = nullptr;
    p.editPressure = nullptr;
}

// A reading that rounds to nothing reads "0.0", never "-0.0".
TEST(InkSupplyPage, ReadingsRoundingToNothingReadZero) {
    PageBench bench({.model = "12", .level = 5});
    Restore restore;
    struct Case {
        float pressure;
        const char* shown;
    };
    // At one decimal -0.04 rounds to zero and must lose its sign, while -0.06 rounds to -0.1 and
    // must keep it.
    const Case cases[] = {{-0.04f, "0.0"}, {-0.06f, "-0.1"}, {0.0f, "0.0"}, {0.04f, "0.0"}, {12.34f, "12.3"}};
    prepare(bench, {12});
    for (const Case& c : cases) {
        for (auto& p : MachineInkStatus.Pressure) p = c.pressure;
        bench.Tick();
        // The quotes are part of the search, so '0.0' is not found inside '-0.0'.
        EXPECT_NE(bench.Dump(1192).find(fmt::format("'{}'", c.shown)), std::string::npos) << bench.Dump(1192);
    }
    for (auto& p : MachineInkStatus.Pressure) p = 0;
    // The carriage tanks' sensors read 0: divided by a negative scale, still "0.0".
    EXPECT_NE(bench.Dump(1265).find("'0.0'"), std::string::npos) << bench.Dump(1265);
    EXPECT_NE(bench.Dump(1266).find("'0.0'"), std::string::npos) << bench.Dump(1266);
}

TEST(InkSupplyPage, GoldenLegacyMachine) {
    PageBench bench({.model = "3", .level = 5});
    Restore restore;
    // Gives the eight colours distinct indices, 1 to 8, so that the compared picture does not
    // depend on what an earlier test left here.
    for (int i = 0; i < 8; ++i) InkSetParms.ColorIndex[i] = static_cast<std::uint8_t>(i + 1);
    PmuReady = 1;
    prepare(bench, {3, 8, 0, 0});
    // A tick after showing brings the live values and enabled states up to date before the
    // comparison.
    bench.Tick();
    const auto result = bench.MatchesGolden("ink_supply_model3");
    EXPECT_TRUE(result.ok) << result.message;
}

TEST(InkSupplyPage, GoldenBeltMachine) {
    PageBench bench({.model = "12", .level = 5});
    Restore restore;
    for (int i = 0; i < 8; ++i) InkSetParms.ColorIndex[i] = static_cast<std::uint8_t>(i + 1);
    PmuReady = 1;
    prepare(bench, {12});
    bench.Tick();
    const auto result = bench.MatchesGolden("ink_supply_model12");
    EXPECT_TRUE(result.ok) << result.message;
}

TEST(InkSupplyPage, PumpTestSwitchAddsThePwmField) {
    PageBench bench({.model = "12", .level = 5, .switches = {"-test_pump"}});
    Restore restore;
    prepare(bench, {12});
    const auto r = rows();
    ASSERT_TRUE(r.count(1277));
    // The field hangs 2.85 below the start of the pressure block at 4.85, so it would move with
    // that block.
    EXPECT_TRUE(near(r.at(1277).y, 4.85 + 2.85));
}

TEST(InkSupplyPage, PmuTestModeDisablesTheOtherServicePages) {
    PageBench bench({.model = "12", .level = 5, .switches = {"-test_pmu"}});
    Restore restore;
    prepare(bench, {12});
    // The PWM field belongs to the pump test switch and must not appear with this one.
    EXPECT_FALSE(rows().count(1277));
    for (int id : {1346, 1341, 294, 436, 914, 1303, 1444, 1476}) EXPECT_EQ(bench.Widget(id)->enabled, 0) << id;
    // Shows that the mode disables selected buttons and not the whole bar.
    EXPECT_EQ(bench.Widget(1097)->enabled, 1);
}
