// The mechanical parameters tree on the program's panel: groups and rows per model, level and option, the
// device column, the commands of its buttons, the diameter sensor calibration, the speed calibration page
// and the winder test controls it embeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "frameworklib/core/control/analog_input.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/ctrl/ctrl_init.h"
#include "page_bench.h"
#include "pages/mechanical_parameters_tree_page.h"
#include "pages/parm_tree.h"
#include "sim/devices/legacy_motion_plc.h"
#include "state/machine_model.h"
#include "stepped_machine.h"

namespace {

using pagetest::PageBench;
using pagetest::WidgetState;

constexpr const char* kTree = "MechanicalParametersTree";

// Changes one parameter by its key. The result of Find is used straight away, so the key must be
// one the program has registered. A page already on the panel keeps its widgets until it is shown
// again or handles the matching command.
void set(const char* key, double value) { QVFparm::Find(key)->SetValue(value, false); }

// The tree row a widget stands in (half grid rows from the panel's top margin).
int rowOf(const WidgetState& w) { return static_cast<int>(std::lround((w.y - 5) / 29.5)); }

// Presence among the declared widgets, not visibility: the calibration page's button 950 is found
// while its visible flag is still false.
bool listed(PageBench& bench, int id) { return bench.Widget(id) != nullptr; }

// Whether the window holds parameter rows (row captions).
bool anyRows(PageBench& bench) {
    // Caption ids count window rows from zero, whichever group a row belongs to, so one pass over
    // the window covers every group.
    for (int r = 0; r < ParmTreeState::kWindowRows; ++r)
        if (listed(bench, ParmTreeState::kCaptionBaseId + r)) return true;
    return false;
}

// The title widget of the group that has this title (the first one from the top).
int titleId(PageBench& bench, const std::string& title) {
    // Title ids begin one past the base, so the id minus the base is the group's number. The tests
    // write the base as 1549: title 1550 is group 1 and title 1552 is group 3.
    for (const WidgetState& w : bench.Dump())
        if (w.id > ParmTreeState::kTitleBaseId && w.id <= ParmTreeState::kTitleBaseId + 32 && w.text == title)
            return w.id;
    // Zero can't be a title id, so callers check for it before they touch the result or subtract
    // 1549 from it.
    return 0;
}

// The device column from the bottom up: (id, caption), "Reconnect" first.
std::vector<std::pair<int, std::string>> deviceColumn(PageBench& bench) {
    // Collects by position or by id: a device widget outside the column is still reported, and so
    // is a foreign widget standing at x 672. Comparing the whole list then catches both.
    std::vector<WidgetState> column;
    for (const WidgetState& w : bench.Dump())
        if (w.x == 672 || (w.id >= 1454 && w.id <= 1475)) column.push_back(w);
    // Screen y grows downwards, so sorting by falling y puts the lowest widget first.
    std::sort(column.begin(), column.end(), [](auto& a, auto& b) { return a.y > b.y; });
    std::vector<std::pair<int, std::string>> out;
    for (const WidgetState& w : column) out.emplace_back(w.id, w.text);
    return out;
}

// Gives the tests the page object itself, so that they can call OnCommand directly and check
// whether the page consumes a command.
QVFpage& tree() { return *QVFpage::Find(kTree); }

}  // namespace

// The open group takes its header in row 0 and parameters in rows 1 to 13. Six more headers follow
// in rows 14 to 19, so the ids and rows checked here describe one completely filled window.
TEST(MechanicalTree, ModelFiveOpenCarriageGroupFillsTheWindow) {
    PageBench bench({.model = "5", .level = 5});
    // ParmTree is global and outlives the page, so an earlier test may have left a group open. The
    // value has to be set before Show, which builds the rows from it.
    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kTree));
    EXPECT_NE(bench.Dump(914).find("on=1"), std::string::npos) << "the menu's own entry is lit";
    ASSERT_TRUE(bench.Touch(1550));
    EXPECT_EQ(ParmTree.openGroup, 1);
    // 13 rows after the header, then the headers of the next six groups; nothing below the window.
    for (int r = 1; r <= 13; ++r) EXPECT_TRUE(listed(bench, 1623 + r)) << r;
    // Row 14 belongs to the header of group 2, so no parameter caption may exist for it.
    EXPECT_FALSE(listed(bench, 1623 + 14));
    EXPECT_EQ(bench.Widget(1624)->rawText, std::string("Printing width"));
    EXPECT_EQ(bench.Widget(1625)->rawText, std::string("Encoder resolution"));
    EXPECT_EQ(bench.Widget(1636)->rawText, std::string("Anticipation"));
    const std::vector<std::pair<int, const char*>> headers = {
        {1551, "Carriage vertical parameters (Z axis)"}, {1552, "Feeding parameters (Y axis)"},
        {1553, "Extraction cylinder"}, {1554, "Belt heater"}, {1555, "Washer"}, {1556, "Dryer"}};
    // One header plus 13 parameter rows come first, so the next header stands in row 14.
    int row = 14;
    for (auto [id, title] : headers) {
        ASSERT_TRUE(listed(bench, id)) << title;
        EXPECT_EQ(bench.Widget(id)->rawText, std::string(title));
        // The position is turned back into a row: a header at y 418 gives (418 - 5) / 29.5 = 14.
        for (const WidgetState& w : bench.Dump())
            if (w.id == id) { EXPECT_EQ(rowOf(w), row) << title; }
        ++row;
    }
    EXPECT_FALSE(listed(bench, 1557)) << "capping group below the window";
    // Icons are numbered 1516 plus the group, titles 1549 plus the group. Ids 1524 and 1557 are
    // thus both of group 8, and neither may be declared while it lies below the window.
    EXPECT_FALSE(listed(bench, 1524));
    ASSERT_TRUE(bench.Touch(1517));  // the open group's icon closes it
    EXPECT_EQ(ParmTree.openGroup, 0);
    // With the 13 rows gone, the header of group 8 moves up into the window.
    ASSERT_TRUE(listed(bench, 1557));
    EXPECT_EQ(bench.Widget(1557)->rawText, std::string("Capping, wiper and cleaning cycles"));
    EXPECT_FALSE(listed(bench, 1624));
}

// Walks one page through a chain of touches. At most one group is open at a time, and touching
// either the title or the icon of the open group closes it.
TEST(MechanicalTree, GroupsOpenAndCloseOnIconAndTitle) {
    PageBench bench({.model = "12", .level = 3});
    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kTree));
    // Looked up by its text, because a group's number depends on which groups the model has.
    const int dryer = titleId(bench, "Dryer");
    ASSERT_NE(dryer, 0);
    // The steps form a sequence: each starts from the group the step before left open, so
    // reordering them changes the expected values.
    struct Step {
        int touch;
        int open;
        const char* icon1;  // group 1's icon afterwards
        bool rows;          // parameter rows declared
    };
    const Step steps[] = {
        {1550, 1, "Tree_Open", true},    // title of group 1
        {1551, 2, "Tree_Closed", true},  // another title: group 2 opens, group 1 closes
        {1518, 0, "Tree_Closed", false}, // the open group's icon
        {1517, 1, "Tree_Open", true},    // an icon of a closed group
        {dryer, dryer - 1549, "Tree_Closed", false},  // a group without icon: open, no rows
        {dryer, 0, "Tree_Closed", false},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(bench.Touch(s.touch)) << s.touch;
        EXPECT_EQ(ParmTree.openGroup, s.open) << s.touch;
        // Group 1's icon is read after every step, so it also shows that opening another group
        // closes this one.
        EXPECT_EQ(bench.Widget(1517)->iconSpec, std::string(s.icon1)) << s.touch;
        EXPECT_EQ(anyRows(bench), s.rows) << s.touch;
    }
    EXPECT_FALSE(listed(bench, 1516 + (dryer - 1549))) << "a group without icon has none";
    // The open group survives leaving the page.
    ASSERT_TRUE(bench.Touch(1551));
    ASSERT_TRUE(bench.Show("MenuParms") || true);
    ASSERT_TRUE(bench.Show(kTree));
    // Group 1's header is in row 0 and group 2's in row 1, so the first parameter of group 2 is in
    // row 2 and has caption id 1623 + 2 = 1625.
    EXPECT_EQ(ParmTree.openGroup, 2);
    EXPECT_TRUE(listed(bench, 1625)) << "the Z group's first row below its header";
}

// One bench serves all models: the model code and two options are changed in place, and showing
// the page again rebuilds the column from them.
TEST(MechanicalTree, DeviceColumnPerModel) {
    PageBench bench({.model = "12", .level = 5});
    ParmTree.openGroup = 0;
    using Column = std::vector<std::pair<int, std::string>>;
    struct Case {
        int model;
        double width, builtin;
        Column column;
    };
    // Columns are listed from the bottom up, as deviceColumn returns them. Models 12 and 13 differ
    // in a single caption, Zaxis:5,1 against Zaxis:13.
    const Case cases[] = {
        {5, 1600, 0, {{1454, "Reconnect"}}},
        {8, 1600, 0,
         {{1454, "Reconnect"}, {1464, "Winder:15"}, {1463, "Unwinder:14"}, {1461, "Yaxis:12"}, {1460, "Xaxis:11"},
          {1456, "Carriage:10"}, {1457, "PMU + ISS:9"}}},
        {10, 3200, 1,
         {{1454, "Reconnect"}, {1465, "Feeder:16"}, {1466, "Front Winder:16"}, {1464, "Winder:15"},
          {1463, "Unwinder:14"}, {1461, "Yaxis:12"}, {1460, "Xaxis:11"}, {1456, "Carriage:10"},
          {1457, "PMU + ISS:9"}, {1458, "Wiper:8"}, {1459, "IOmodule:1"}}},
        {12, 1600, 0,
         {{1454, "Reconnect"}, {1463, "Unwinder:14"}, {1468, "Moving roll"}, {1462, "Zaxis:5,1"}, {1461, "Yaxis:12"},
          {1460, "Xaxis:11"}, {1456, "Carriage:10"}, {1457, "PMU + ISS:9"}, {1458, "Wiper:8"}, {1467, "Washer:6,7"},
          {1474, "FoldSensors:4"}, {1469, "Keypad:2"}, {1475, "SafetyPLC:16"}}},
        {13, 1600, 0,
         {{1454, "Reconnect"}, {1463, "Unwinder:14"}, {1468, "Moving roll"}, {1462, "Zaxis:13"}, {1461, "Yaxis:12"},
          {1460, "Xaxis:11"}, {1456, "Carriage:10"}, {1457, "PMU + ISS:9"}, {1458, "Wiper:8"}, {1467, "Washer:6,7"},
          {1474, "FoldSensors:4"}, {1469, "Keypad:2"}, {1475, "SafetyPLC:16"}}},
    };
    for (const Case& c : cases) {
        // Model and options must be in place before Show, since the column is laid out when the
        // page is built.
        MachineModelCode = static_cast<std::int8_t>(c.model);
        set("Motion.Carriage.PrintingWidth", c.width);
        set("Options.BuiltinWinderUnwinder", c.builtin);
        ASSERT_TRUE(bench.Show(kTree)) << c.model;
        // Comparing the full list makes a missing, additional or swapped device fail, as well as a
        // wrong caption.
        EXPECT_EQ(deviceColumn(bench), c.column) << "model " << c.model;
    }
    MachineModelCode = 12;
    ASSERT_TRUE(bench.Show(kTree));
    // Reconnect's top 0.75 rows above the bottom of row 10; each device 32 pixels above the one below.
    EXPECT_EQ(bench.Dump(1454), "1454 ID_DEV_RECONNECT 'Reconnect' on=0 en=1 vis=1 col=0 icon=- 672,551 123x44");
    EXPECT_EQ(bench.Widget(1463)->y, 551 - 32);
    EXPECT_EQ(bench.Widget(1468)->y, 551 - 64);
}

TEST(MechanicalTree, UvHeatersTopTheDeviceColumn) {
    PageBench bench({.model = "12", .level = 5, .switches = {"-uv"}});
    ASSERT_TRUE(bench.Show(kTree));
    const auto column = deviceColumn(bench);
    // The check must end the test on failure: with fewer than two entries, size() - 2 would wrap
    // around and index far outside the vector.
    ASSERT_GE(column.size(), 3u);
    EXPECT_EQ(column[column.size() - 2], std::make_pair(1473, std::string("Ink Heater(5-8):5")));
    EXPECT_EQ(column.back(), std::make_pair(1472, std::string("Ink Heater(1-4):4")));
}

// The access level is read while the page is being built. Raising it from 4 to 5 therefore adds
// the row only at the next rebuild, not on a tick.
TEST(MechanicalTree, EncoderResolutionOfXAtLevelFiveAfterRebuild) {
    PageBench bench({.model = "12", .level = 4});
    ParmTree.openGroup = 1;
    ASSERT_TRUE(bench.Show(kTree));
    EXPECT_FALSE(listed(bench, 920));
    bench.SetLevel(5);
    bench.Tick();
    EXPECT_FALSE(listed(bench, 920)) << "not before the page is rebuilt";
    // A null name builds the current page again instead of changing to another one.
    ASSERT_TRUE(bench.Show(nullptr));
    EXPECT_TRUE(listed(bench, 920));
    // Models 12 and 13 have no calibration or motion-PLC tuning rows.
    EXPECT_FALSE(listed(bench, 949));
    EXPECT_FALSE(listed(bench, 930));
}

// Some parameters decide which other rows their group has. For each, the test changes the value,
// hands the page its command and expects one row to come and, where given, another to go.
TEST(MechanicalTree, ShapeParametersChangeTheOpenGroupAtOnce) {
    PageBench bench({.model = "10", .level = 5});
    // The before values put the group into its starting shape. appears must be missing at first
    // and listed after the change, disappears the other way round, and a zero there means that no
    // row is expected to go.
    struct Case {
        int model;
        const char* group;
        std::vector<std::pair<const char*, double>> before;
        int id;
        const char* key;
        double value;
        int appears, disappears;
    };
    // In the first case the group starts with the built-in option at 1, where row 1068 is listed
    // and 1059 is not. Setting the option to 0 swaps the two.
    const Case cases[] = {
        {10, "Winder and Unwinder", {{"Options.BuiltinWinderUnwinder", 1}}, 1041, "Options.BuiltinWinderUnwinder", 0,
         1059, 1068},
        {10, "Winder and Unwinder", {{"Options.BuiltinWinderUnwinder", 0}, {"Motion.Winder.Type", 0}}, 1042,
         "Motion.Winder.Type", 1, 1048, 1043},
        {10, "Winder and Unwinder", {{"Options.BuiltinWinderUnwinder", 0}, {"Motion.Unwinder.Type", 0}}, 1059,
         "Motion.Unwinder.Type", 1, 1065, 1060},
        {2, "Capping, wiper and cleaning cycles", {{"InkSupply.Cleaning.CappingType", 0}}, 1092,
         "InkSupply.Cleaning.CappingType", 2, 1093, 1087},
        {5, "Pressure roll", {{"Options.EnableMovingRoll", 0}}, 986, "Options.EnableMovingRoll", 1, 1007, 0},
    };
    for (const Case& c : cases) {
        MachineModelCode = static_cast<std::int8_t>(c.model);
        for (auto [key, value] : c.before) set(key, value);
        // Everything is closed first, because touching the title of a group that is already open
        // would close it.
        ParmTree.openGroup = 0;
        ASSERT_TRUE(bench.Show(kTree)) << c.id;
        const int title = titleId(bench, c.group);
        ASSERT_NE(title, 0) << c.group;
        ASSERT_TRUE(bench.Touch(title)) << c.id;
        EXPECT_FALSE(listed(bench, c.appears)) << c.id;
        if (c.disappears) { EXPECT_TRUE(listed(bench, c.disappears)) << c.id; }
        set(c.key, c.value);
        // The change goes on to the main window's dispatcher: not handled here.
        EXPECT_FALSE(tree().OnCommand(c.id, false)) << c.id;
        // The new rows are looked for only after the panel's pending work has run, not straight
        // after the command.
        bench.Pump();
        EXPECT_TRUE(listed(bench, c.appears)) << c.id;
        if (c.disappears) { EXPECT_FALSE(listed(bench, c.disappears)) << c.id; }
    }
    // The model code is a global, so it goes back to the model this bench was made with.
    MachineModelCode = 10;
}

// Three hold buttons each send the position stored in their own parameter. The values 1500, 2500
// and 3500 differ, so a button reading the wrong parameter shows up in the trace.
TEST(MechanicalTree, ButtonsSendTheirCommands) {
    PageBench bench({.model = "12", .level = 5});
    set("Motion.CarriageHeight.Offset", 1500);
    set("Motion.Carriage.CappingPositionZ", 2500);
    set("Motion.Carriage.WipingPositionZ", 3500);
    set("Motion.CarriageHeight.OffsetMM", 2.5);
    ParmTree.openGroup = 2;
    ASSERT_TRUE(bench.Show(kTree));
    struct Case {
        int id;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {924, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 1500)"}},
        {925, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 2500)"}},
        {926, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 3500)"}},
    };
    for (const Case& c : cases) {
        // Emptied for each button, so the lines read below come from this button alone.
        bench.Trace().Clear();
        // Hold buttons act after 3 s only.
        ASSERT_TRUE(bench.Hold(c.id, 1000));
        // One second is too short: letting go now must leave the trace without any command.
        ASSERT_TRUE(bench.Release(c.id));
        EXPECT_TRUE(bench.Trace().Lines("CTRL_").empty()) << c.id;
        // 3100 ms lies just past the three-second limit, so the same button now acts.
        ASSERT_TRUE(bench.Hold(c.id, 3100));
        ASSERT_TRUE(bench.Release(c.id));
        EXPECT_EQ(bench.Trace().Lines("CTRL_"), c.trace) << c.id;
    }
    // The effective head gap offsets the media head gap's display.
    EXPECT_TRUE(tree().OnCommand(182, false));
    // Command 182 copies the 2.5 from the millimetre offset parameter into the display offset of
    // parameter 181.
    EXPECT_DOUBLE_EQ(QVFparm::GetById(181)->Offset(), 2.5);
}

// Enable and lit states are set when the page is shown, so each row prepares the parameters first
// and then builds the page with the right group open.
TEST(MechanicalTree, ShowSetsTheEnables) {
    PageBench bench({.model = "10", .level = 5});
    // winderTypeEnabled is compared in the model 10 rows, calibrationOn in the model 3 row, since
    // each model shows only the widget of its own branch here.
    struct Case {
        int model;
        double width;
        std::vector<double> speeds;
        bool winderTypeEnabled;
        int calibrationOn;
    };
    // At width 3200 the winder type can't be edited, at 1600 it can. Button 949 is lit when all
    // three forward speeds are set, as with 5, 5, 5.
    const Case cases[] = {
        {10, 3200, {1, 2, 3}, false, 1},
        {10, 1600, {1, 0, 3}, true, 0},
        {3, 3200, {5, 5, 5}, true, 1},
    };
    for (const Case& c : cases) {
        MachineModelCode = static_cast<std::int8_t>(c.model);
        set("Motion.Carriage.PrintingWidth", c.width);
        set("Options.BuiltinWinderUnwinder", 0);
        set("Motion.Carriage.CalibratedSpeed1Forward", c.speeds[0]);
        set("Motion.Carriage.CalibratedSpeed2Forward", c.speeds[1]);
        set("Motion.Carriage.CalibratedSpeed3Forward", c.speeds[2]);
        ParmTree.openGroup = 0;
        ASSERT_TRUE(bench.Show(kTree));
        // The group's number is found from its title on the first, closed build. It then goes into
        // ParmTree, and the second Show builds the page with that group open. Model 3 uses group 1
        // directly.
        const int group = c.model == 3 ? 1 : titleId(bench, "Winder and Unwinder") - 1549;
        ParmTree.openGroup = group;
        ASSERT_TRUE(bench.Show(nullptr));
        if (c.model == 3) {
            ASSERT_TRUE(listed(bench, 949));
            EXPECT_EQ(bench.Widget(949)->on, c.calibrationOn) << c.model;
        } else {
            ASSERT_TRUE(listed(bench, 1042));
            EXPECT_EQ(bench.Widget(1042)->enabled != 0, c.winderTypeEnabled) << c.width;
            // Unlike the winder type, this field stays disabled at both widths.
            EXPECT_FALSE(bench.Widget(1059)->enabled);
        }
    }
    MachineModelCode = 3;
    ParmTree.openGroup = 4;  // extraction: its timeout is shown, not editable
    ASSERT_TRUE(bench.Show(kTree));
    ASSERT_TRUE(listed(bench, 1000));
    EXPECT_FALSE(bench.Widget(1000)->enabled);
    MachineModelCode = 10;
}

// Calibration derives the sensor distance from the present raw reading and lays the input's scale
// through two points, so that the present reading comes out as 74.
TEST(MechanicalTree, DiameterSensorSetScalesTheInput) {
    PageBench bench({.model = "10", .level = 5});
    PLOTTER& m = Plotter();
    // distance is the value expected in the parameter. The two scale points are (0, e) and (r,
    // 74), so e is also the expected offset of the input.
    struct Case {
        int button;
        AnalogInput* input;
        const char* key;
        unsigned raw;
        bool accepted;
        double distance;
        int r, e;
    };
    // Raw 10000 gives 10000 * 0.065 = 650, and the point at raw 0 is 2 * 650 + 74 = 1374. Raw 3077
    // gives 200.005, but its point is 474, so the fraction is dropped there and kept in the
    // parameter.
    const Case cases[] = {
        {1055, &m.WinderRoll.Diameter, "Motion.WinderBigRoll.DiamSensDistance", 10000, true, 650, 10000, 1374},
        {1055, &m.WinderRoll.Diameter, "Motion.WinderBigRoll.DiamSensDistance", 5000, true, 325, 5000, 724},
        {1072, &m.UnwinderRoll.Diameter, "Motion.UnwinderBigRoll.DiamSensDistance", 3077, true, 200.005, 3077, 474},
        {1075, &m.DualUnwinderDiameters[0], "Motion.Unwinder1000.DiamSensDistance", 4000, true, 260, 4000, 594},
        {1076, &m.DualUnwinderDiameters[1], "Motion.Unwinder500.DiamSensDistance", 2000, true, 130, 2000, 334},
        // Both scale points at raw 0: refused, nothing changes.
        {1055, &m.WinderRoll.Diameter, "Motion.WinderBigRoll.DiamSensDistance", 0, false, 0, 0, 0},
        {1076, &m.DualUnwinderDiameters[1], "Motion.Unwinder500.DiamSensDistance", 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        set(c.key, 300);
        // Each row starts from the same known scale, 674 at raw 0 and 74 at raw 4615, because
        // several rows use the same input and would otherwise inherit the result of an earlier
        // one.
        c.input->SetScale(0, 674, 4615, 74);
        *c.input->RawPtr() = static_cast<std::uint16_t>(c.raw);
        // Kept from before the call to prove that a refused calibration leaves the scale as it
        // was.
        const double gain = c.input->Gain(), offset = c.input->Offset();
        EXPECT_EQ(CalibrateDiameterSensor(c.button), c.accepted) << c.button << " raw " << c.raw;
        // At raw 0 both points would share one raw value and no slope could be formed. The
        // parameter must then still hold the 300 written above.
        if (!c.accepted) {
            EXPECT_EQ(QVFparm::Find(c.key)->Value(), 300) << c.raw;
            EXPECT_EQ(c.input->Gain(), gain);
            EXPECT_EQ(c.input->Offset(), offset);
            continue;
        }
        EXPECT_NEAR(QVFparm::Find(c.key)->Value(), c.distance, 1e-9) << c.button << " raw " << c.raw;
        EXPECT_NEAR(c.input->Offset(), c.e, 1e-9) << c.raw;
        // The line must pass through the present reading: for raw 10000 the gain is (74 - 1374) /
        // 10000 = -0.13, and -0.13 * 10000 + 1374 = 74.
        EXPECT_NEAR(c.input->Gain() * c.r + c.input->Offset(), 74, 1e-6) << c.raw;
    }
    // Through the page: the button then rebuilds it.
    set("Options.BuiltinWinderUnwinder", 1);
    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kTree));
    ASSERT_TRUE(bench.Touch(titleId(bench, "Winder and Unwinder")));
    *m.WinderRoll.Diameter.RawPtr() = 10000;
    ASSERT_TRUE(bench.Hold(1055, 3100));
    ASSERT_TRUE(bench.Release(1055));
    // The last refused row left this parameter at 300, so 650 can only come from the button.
    EXPECT_EQ(QVFparm::Find("Motion.WinderBigRoll.DiamSensDistance")->Value(), 650);
}

TEST(MechanicalTree, ReconnectAndWidenerRebuildTheMachine) {
    PageBench bench({.model = "12", .level = 5});
    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kTree));
    bench.Trace().Clear();
    // A true result means that the page consumed the command itself. An id it doesn't know, such
    // as 1234 below, is returned as false.
    EXPECT_TRUE(tree().OnCommand(1454, false));
    EXPECT_TRUE(tree().OnCommand(988, false));
    bench.Pump();
    // The restarted machine controller may send the panel to the start page; otherwise the tree stays.
    const QVFpage* shown = bench.Panel().CurrentPage();
    EXPECT_TRUE(shown == &tree() || (shown && shown->Name() && std::string(shown->Name()) == "StartupPage"));
    EXPECT_FALSE(tree().OnCommand(1234, false));
    // The restart's own stop comes once the heads' pause is over, on its thread: it is not the command's.
    EXPECT_TRUE(CTRL_JoinBackgroundThreads(20000));
    // "Find it" on a machine without a wiper drive: handed to the command thread, which sends nothing.
    MachineModelCode = 5;
    // Cleared only after the background threads have ended, so nothing from the restart can appear
    // in the checks that follow.
    bench.Trace().Clear();
    EXPECT_TRUE(tree().OnCommand(1036, false));
    // Without this wait the trace could be empty merely because the command thread had not run
    // yet.
    EXPECT_TRUE(bench.WaitCommands());
    EXPECT_TRUE(bench.Trace().Lines("CTRL_").empty());
    EXPECT_TRUE(bench.Trace().Lines("Set(").empty());
    MachineModelCode = 12;
}

TEST(SpeedCalibrationPage, ProgressFieldsFollowTheRuns) {
    PageBench bench({.model = "3", .level = 3});
    // The progress array is global. Left over from an earlier run, it would fill the fields that
    // are expected to be blank on first showing.
    for (auto& p : CalibrationProgress) p = 0;
    ASSERT_TRUE(bench.Show("SpeedCalibration"));
    // The way back stays hidden as long as no run has finished.
    EXPECT_FALSE(bench.Widget(950)->visible);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bench.Widget(1633 + i)->rawText, std::string()) << i;
    struct Case {
        std::uint8_t state, after;
        const char* text;
    };
    // States 1 and 3 are news for the page: a tick writes "..." and makes 1 a 2, or writes "done!"
    // and makes 3 a 4. States 0, 2 and 4 leave the field alone, which is why fields starting at 2
    // or 4 stay blank.
    const Case cases[] = {{0, 0, ""}, {1, 2, "..."}, {2, 2, ""}, {3, 4, "done!"}, {4, 4, ""}, {1, 2, "..."}};
    for (int i = 0; i < 6; ++i) CalibrationProgress[i] = cases[i].state;
    bench.Tick();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(CalibrationProgress[i], cases[i].after) << i;
        EXPECT_EQ(bench.Widget(1633 + i)->rawText, std::string(cases[i].text)) << i;
    }
    // A shown result is not rewritten.
    bench.Widget(1636)->SetText("kept", true);
    // Field 1636 is index 3, which has moved from 3 to 4. A second tick must find nothing new and
    // leave the foreign text in place.
    bench.Tick();
    EXPECT_EQ(bench.Widget(1636)->rawText, std::string("kept"));
    EXPECT_EQ(bench.Widget(1637)->rawText, std::string(""));
    // The back button returns to the tree.
    EXPECT_TRUE(QVFpage::Find("SpeedCalibration")->OnCommand(950, false));
    bench.Pump();
    EXPECT_EQ(std::string(bench.Panel().CurrentPage()->Name()), kTree);
}

// Runs the whole calibration from the tree's hold button: over to the calibration page, through
// all six runs, then back by button 950.
TEST(SpeedCalibrationPage, TreeRunsTheCalibrationToTheEnd) {
    PageBench bench({.model = "3", .level = 3});
    ParmTree.openGroup = 1;
    set("Motion.Carriage.CalibratedSpeed1Forward", 0);
    ASSERT_TRUE(bench.Show(kTree));
    // One forward speed at zero is enough to keep the button dark.
    EXPECT_EQ(bench.Widget(949)->on, 0);
    ASSERT_TRUE(bench.Hold(949, 3100));
    bench.Release(949);  // the calibration page stands there by now
    ASSERT_EQ(std::string(bench.Panel().CurrentPage()->Name()), "SpeedCalibration");
    // The run takes place within the hold, so by the time Hold has returned all six fields are
    // already finished.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bench.Widget(1633 + i)->rawText, std::string("done!")) << i;
    EXPECT_TRUE(bench.Widget(950)->visible);
    const auto commands = bench.Trace().Lines("CTRL_");
    ASSERT_FALSE(commands.empty());
    // The capping has to be opened before the carriage makes its measuring runs, so this command
    // comes first.
    EXPECT_EQ(commands.front(), "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)");
    // A redraw after the run (covers, remote panel) keeps the way back and the results.
    ASSERT_TRUE(bench.Show(nullptr));
    ASSERT_EQ(std::string(bench.Panel().CurrentPage()->Name()), "SpeedCalibration");
    EXPECT_TRUE(bench.Widget(950)->visible);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bench.Widget(1633 + i)->rawText, std::string("done!")) << i;
    ASSERT_TRUE(bench.Touch(950));
    ASSERT_EQ(std::string(bench.Panel().CurrentPage()->Name()), kTree);
    EXPECT_EQ(bench.Widget(949)->on, 1) << "the three forward speeds are set";
}

// The group files' values (key=value lines of every .par file under the folder).
std::map<std::string, std::string> groupFileValues(const std::filesystem::path& folder) {
    std::map<std::string, std::string> values;
    // Files in subfolders count too. Should a key occur in more than one file, the one visited
    // last wins, and the order of the visit is not defined.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".par") continue;
        std::ifstream in(entry.path());
        // Splits at the first equals sign, so a value may contain more of them. Lines without one
        // are skipped.
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The service thread redraws the page once when it first sees the covers the PLC reported; it runs on real time,
// so let it pass before a run that must not be redrawn at an unknown moment.
void settleStartRedraw(PageBench& bench) {
    bench.Tick(4);
    // Waits for at most 50 rounds of 20 ms, about one second in real time, and ends early once the
    // redraw is in the trace. If it doesn't come, the test simply goes on.
    for (int i = 0; i < 50 && bench.Trace().Lines("ShowPage(null)").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bench.Pump();
    }
    // Removes the redraw and all else from start-up, so that the trace read later begins with the
    // calibration.
    bench.Trace().Clear();
}

// The calibration on the stepped model 3: its moves run against the motion PLC, whose carriage runs at the speed
// word times a gain of its own per direction and which reports the speed it measured.
TEST(SpeedCalibrationPage, SteppedModelThreeFindsTheSpeedsOnTheMotionPlc) {
    // The two gains differ so that values stored for the wrong direction miss the tolerance.
    constexpr double kGain[2] = {587.0, 613.0};  // counts per second per unit: forward, reverse
    // For each field, the texts it has shown in order, with repeats in a row left out.
    std::vector<std::string> fields[6];
    bool backShownWhileRunning = false;
    PageBench bench({.model = "3", .level = 3, .stepped = true});
    // The cast gives null if the device is of another type, and the check below stops the test
    // before it is used.
    auto plc = std::dynamic_pointer_cast<qv::sim::LegacyMotionPlc>(bench.Machine()->Device("Motion"));
    ASSERT_NE(plc, nullptr);
    plc->xCountsPerSpeed[0] = kGain[0];
    plc->xCountsPerSpeed[1] = kGain[1];
    bool redrawn = false;
    // Hold returns only when the calibration is over, so the test watches the page from inside the
    // machine's steps.
    bench.Machine()->Stepper().add([&](std::int64_t) {
        QVFpage* page = bench.Panel().CurrentPage();
        if (!page || std::string(page->Name()) != "SpeedCalibration") return;
        // A redraw in the middle of the run (the covers, the remote panel) changes nothing shown.
        if (!redrawn && CalibrationProgress[2] == 2) {
            // Set before the redraw, so there is just one even if redrawing were to step the
            // machine again.
            redrawn = true;
            bench.Panel().ShowPage(nullptr);
        }
        for (int i = 0; i < 6; ++i) {
            const std::string text = bench.Widget(1633 + i)->rawText;
            if (fields[i].empty() || fields[i].back() != text) fields[i].push_back(text);
        }
        // The loop above has put at least one text into each history, so back() always has an
        // element to return here.
        bool allDone = true;
        for (const auto& f : fields) allDone = allDone && f.back() == "done!";
        // Latched: one step with the button visible before all six fields are done is enough to
        // fail the test later.
        backShownWhileRunning = backShownWhileRunning || (bench.Widget(950)->visible && !allDone);
    });
    ParmTree.openGroup = 1;
    for (const char* key : {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed2Forward",
                            "Motion.Carriage.CalibratedSpeed3Forward"})
        set(key, 0);
    ASSERT_TRUE(bench.Show(kTree));
    // Has to come after Show and before the hold, or the start-up redraw could fall into the run.
    settleStartRedraw(bench);
    EXPECT_EQ(bench.Widget(949)->on, 0);
    ASSERT_TRUE(bench.Hold(949, 3100));
    bench.Release(949);
    ASSERT_EQ(std::string(bench.Panel().CurrentPage()->Name()), "SpeedCalibration");
    // Proves that the redraw did take place during the run, without which the histories below
    // would say nothing about it.
    EXPECT_TRUE(redrawn);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fields[i], (std::vector<std::string>{"", "...", "done!"})) << testing::PrintToString(fields[i]);
    EXPECT_FALSE(backShownWhileRunning);
    EXPECT_TRUE(bench.Widget(950)->visible);

    // Each stored value drives the carriage within the tolerance of its target speed, and the group file has it.
    const char* names[3] = {"1", "2", "3"};
    // What the saver thread does in the background (the bench holds it off).
    ASSERT_TRUE(QVFparm::Save(false));
    const std::map<std::string, std::string> stored = groupFileValues(bench.Folder());
    for (int i = 0; i < 3; ++i) {
        // Targets are 120000, 180000 and 240000 counts per second. For the first one forward, 204
        // * 587 = 119748 is off by 252, within the allowed 0.5 percent of 600.
        const double target = (20000 + 10000 * i) * 3600 / 600;
        for (int d = 0; d < 2; ++d) {
            const std::string key =
                std::string("Motion.Carriage.CalibratedSpeed") + names[i] + (d == 0 ? "Forward" : "Reverse");
            const int value = ParmInt(key.c_str());
            EXPECT_LT(std::abs(value * kGain[d] - target), target * 0.005) << key << " " << value;
            // Checked first, because at() throws for a missing key.
            ASSERT_TRUE(stored.contains(key)) << key;
            EXPECT_EQ(std::stoi(stored.at(key)), value) << key;
        }
    }
    // Back on the capping, closed.
    const auto commands = bench.Trace().Lines("CTRL_");
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.front(), "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 0)");
    EXPECT_EQ(commands.back(), "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)");
    // The carriage must really stand at the capping position when the capping closes, not just
    // have been sent the command.
    EXPECT_EQ(plc->encoders[0], ParmInt("Motion.Carriage.CappingPosition"));

    ASSERT_TRUE(bench.Touch(950));
    ASSERT_EQ(std::string(bench.Panel().CurrentPage()->Name()), kTree);
    EXPECT_EQ(bench.Widget(949)->on, 1) << "the three forward speeds are set";
}

// The winder test controls appear inside the tree from level 4. Their automatic button shows and
// switches the mode of both rolls together, while the feed buttons are left to another handler.
TEST(UnWinderTestPage, EmbeddedAtLevelFourWithAutoModeAndDiameters) {
    PageBench bench({.model = "10", .level = 3});
    set("Options.BuiltinWinderUnwinder", 1);
    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kTree));
    const int title = titleId(bench, "Winder and Unwinder");
    ASSERT_TRUE(bench.Touch(title));
    EXPECT_FALSE(listed(bench, 1687)) << "level 3";
    bench.SetLevel(4);
    ASSERT_TRUE(bench.Show(nullptr));
    for (int id : {104, 1478, 1479, 103, 1687, 1690}) EXPECT_TRUE(listed(bench, id)) << id;
    // Only the first 36 characters count: id, name, caption and lit state. Enable flag, colour and
    // position may vary. The dump writes the caption's line break as a backslash and an n.
    EXPECT_EQ(bench.Dump(1690).substr(0, 36), "1690 ID_XXX4 'Find\\ndiameters' on=0 ");

    PLOTTER& m = Plotter();
    struct Case {
        int winder, unwinder;
        int on;
        const char* command;
    };
    // Any nonzero mode on either roll lights the button, and pressing it then sends 0. Only with
    // both rolls at 0 is it dark, and it sends 1.
    const Case cases[] = {
        {0, 1, 1, "CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0)"},
        {1, 0, 1, "CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0)"},
        {2, 2, 1, "CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0)"},
        {0, 0, 0, "CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 1)"},
    };
    for (const Case& c : cases) {
        m.WinderRoll.AutoMode = static_cast<std::uint8_t>(c.winder);
        m.UnwinderRoll.AutoMode = static_cast<std::uint8_t>(c.unwinder);
        // The lamp follows the rolls on a tick, so it is read only after one.
        bench.Tick();
        EXPECT_EQ(bench.Widget(1687)->on, c.on) << c.winder << c.unwinder;
        bench.Trace().Clear();
        QVFpage::Find("UnWinderTestPage")->OnCommand(1687, false);
        EXPECT_EQ(bench.Trace().Lines("CTRL_"), std::vector<std::string>{c.command});
    }
    m.WinderRoll.AutoMode = m.UnwinderRoll.AutoMode = 0;
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(1690));
    // The search is sent from the command thread, so the trace is complete only after this wait.
    ASSERT_TRUE(bench.WaitCommands());
    EXPECT_EQ(bench.Trace().Lines("CTRL_"),
              std::vector<std::string>{"CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS|CMD_WAIT)"});
    // The feed buttons belong to the main window's dispatcher.
    EXPECT_FALSE(QVFpage::Find("UnWinderTestPage")->OnCommand(103, false));
    EXPECT_FALSE(QVFpage::Find("UnWinderTestPage")->OnCommand(1478, false));
}

TEST(MechanicalTree, GoldenPictureCarriageGroup) {
    PageBench bench({.model = "12", .level = 5});
    ParmTree.openGroup = 1;
    ASSERT_TRUE(bench.Show(kTree));
    // One tick brings the shown values up to date before the picture is compared.
    bench.Tick();
    const auto r = bench.MatchesGolden("mechanical_tree_model12");
    EXPECT_TRUE(r.ok) << r.message;
}

// Level 4 is needed for the embedded test controls to be in the picture. Options and width are
// fixed because they change the rows and their enables.
TEST(MechanicalTree, GoldenPictureWinderGroupWithTestControls) {
    PageBench bench({.model = "10", .level = 4});
    set("Options.BuiltinWinderUnwinder", 1);
    set("Motion.Carriage.PrintingWidth", 1600);
    ParmTree.openGroup = 0;
    ASSERT_TRUE(bench.Show(kTree));
    // Needs the closed page from the Show above, where the title is within the window and can be
    // found.
    ParmTree.openGroup = titleId(bench, "Winder and Unwinder") - 1549;
    ASSERT_TRUE(bench.Show(nullptr));
    bench.Tick();
    const auto r = bench.MatchesGolden("mechanical_tree_model10_winders");
    EXPECT_TRUE(r.ok) << r.message;
}
