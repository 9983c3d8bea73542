// The general settings page: which rows exist and where (heads per colour, model, options, simulator mode),
// their label and unit ids, and the glue application button.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "page_bench.h"
#include "state/machine_model.h"

namespace {

using pagetest::PageBench;

// The ASSERT leaves only this helper, and works here because the function returns void. An unknown
// key therefore marks the test as failed while the caller runs on with that parameter unchanged.
void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    p->SetValue(value, false);
}

// The rows of the value ids in order; units named by their value id. Label ids follow the design's count.
struct Expected {
    std::vector<int> values;
    std::vector<int> withUnit;
};

// "value:label[,unit]@y" per row, y in pixels of the value field.
std::string layout(PageBench& bench, const std::vector<int>& values) {
    // A label belongs to a row when its y equals the value field's, so labels are matched by
    // position and not by id. An absent value field gives "id:missing ", which can't equal an
    // expected row and names the lost id in the failure text.
    std::string out;
    for (int id : values) {
        QVFwidget* value = bench.Widget(id);
        if (!value) {
            out += fmt::format("{}:missing ", id);
            continue;
        }
        std::string labels;
        for (int l = 1623; l < 1650; ++l) {
            QVFwidget* w = bench.Widget(l);
            if (w && w->y == value->y) labels += (labels.empty() ? "" : ",") + std::to_string(l);
        }
        out += fmt::format("{}:{}@{} ", id, labels, value->y);
    }
    return out;
}

// Grid units to the panel's pixels.
int pxX(PageBench& bench, double x) {
    // The cast drops the fraction after margin and offset are added, so each position is truncated
    // once from the grid origin and errors don't add up from row to row.
    return static_cast<int>(bench.Panel().GridMarginX() + x * bench.Panel().CellWidth());
}
int pxY(PageBench& bench, double y) {
    return static_cast<int>(bench.Panel().GridMarginY() + y * bench.Panel().CellHeight());
}

// Label ids run on from 1623 without gaps: one per row, and a second directly after it when the
// row has a unit. With rows 211, 212, 961 and a unit on 212, the labels are 1623, then 1624 and
// 1625, then 1626. At y0 0.1 and pitch 0.6 these rows lie at 0.1, 0.7 and 1.3 grid units.
std::string expectedLayout(PageBench& bench, const Expected& e, double y0, double pitch) {
    std::string out;
    int label = 1623, row = 0;
    for (int id : e.values) {
        std::string labels = std::to_string(label++);
        for (int u : e.withUnit)
            if (u == id) labels += "," + std::to_string(label++);
        out += fmt::format("{}:{}@{} ", id, labels, pxY(bench, y0 + row++ * pitch));
    }
    return out;
}

// Counts labels at any height, so it also finds one that lines up with no value field, which
// layout() would pass over.
int labelCount(PageBench& bench) {
    int n = 0;
    for (int l = 1623; l < 1650; ++l) n += bench.Widget(l) != nullptr;
    return n;
}

// The cases fill this by position, so reordering the fields silently changes what each case sets:
// {2, 0, 1, 0, 0} is two heads per colour and the pressure roll.
struct Options {
    int headsPerColour, staticBars, pressureRoll, dryer, inkDust;
};

// Writes all five options every time, so nothing carries over from the case before.
void apply(const Options& o) {
    setParm("HeadsLayout.HeadsPerColor", o.headsPerColour);
    setParm("Options.EnableStaticBars", o.staticBars);
    setParm("Options.PressureRoll", o.pressureRoll);
    setParm("Options.EnableDryer", o.dryer);
    setParm("Options.InkDustExauster", o.inkDust);
}

}  // namespace

TEST(GeneralSettings, RowsLabelIdsAndLayoutPerModelAndOptions) {
    PageBench bench({.model = "12"});
    struct Case {
        const char* what;
        int model;
        Options options;
        bool simulator;
        Expected rows;
        double y0, pitch;
    };
    // One list serves every case, since an id that a case has no row for adds no label. The first
    // case has 11 rows, six of them with units, hence 17 labels: 1623 to 1639.
    const std::vector<int> units = {212, 213, 979, 976, 975, 214, 978, 953, 222};
    const Case cases[] = {
        {"12, two heads, pressure roll: compact", 12, {2, 0, 1, 0, 0}, false,
         {{211, 212, 961, 213, 979, 960, 976, 978, 953, 217, 218}, units}, 0.1, 0.6},
        {"12, one head: speed limit first", 12, {1, 0, 1, 0, 0}, false,
         {{212, 961, 213, 979, 960, 976, 978, 953, 217, 218}, units}, 0.1, 0.6},
        {"12, static bars only: compact", 12, {1, 1, 0, 0, 0}, false,
         {{212, 961, 213, 979, 960, 976, 214, 953, 217, 218}, units}, 0.1, 0.6},
        {"12, neither: wide", 12, {2, 0, 0, 0, 0}, false,
         {{211, 212, 961, 213, 979, 960, 976, 953, 217, 218}, units}, 0.7, 0.7},
        {"3, pressure roll: no compact layout below 10", 3, {1, 0, 1, 1, 1}, false,
         {{212, 961, 213, 979, 960, 976, 975, 978, 916, 217, 218}, units}, 0.7, 0.7},
        {"11: near-end diameter, no washer", 11, {1, 0, 0, 0, 0}, false,
         {{212, 961, 213, 979, 960, 222, 217, 218}, units}, 0.7, 0.7},
        {"7, simulator: ink computation row", 7, {1, 0, 0, 0, 0}, true,
         {{212, 961, 213, 979, 960, 217, 218, 216}, units}, 0.7, 0.7},
    };
    // Each case extends a fresh copy of these arguments, so "-simulator" doesn't reach the next
    // one.
    const std::vector<std::string> arguments = bench.App().CommandLine().Arguments();
    for (const Case& c : cases) {
        MachineModelCode = static_cast<std::int8_t>(c.model);
        apply(c.options);
        std::vector<std::string> switched = arguments;
        if (c.simulator) switched.push_back("-simulator");
        bench.App().ReplaceCommandLine(switched);
        ASSERT_TRUE(bench.Show("GeneralSettings")) << c.what;
        EXPECT_EQ(layout(bench, c.rows.values), expectedLayout(bench, c.rows, c.y0, c.pitch)) << c.what;
        int expectedLabels = 0;
        for (int id : c.rows.values) {
            expectedLabels += 1;
            for (int u : units) expectedLabels += u == id;
        }
        EXPECT_EQ(labelCount(bench), expectedLabels) << c.what << "\n" << bench.DumpText();
    }
    // The last case leaves model 7 and "-simulator" in force, so both are put back.
    bench.App().ReplaceCommandLine(arguments);
    MachineModelCode = 12;
}

// Checks field 954, which the table above leaves out because it shares the row of 953.
TEST(GeneralSettings, TheXOverrunRowHasTwoFieldsAndItsUnitFurtherRight) {
    PageBench bench({.model = "12"});
    apply({1, 0, 1, 0, 0});
    ASSERT_TRUE(bench.Show("GeneralSettings"));
    QVFwidget* start = bench.Widget(953);
    QVFwidget* end = bench.Widget(954);
    ASSERT_TRUE(start && end);
    EXPECT_EQ(start->y, end->y);
    EXPECT_EQ(start->x, pxX(bench, 5.25));
    EXPECT_EQ(end->x, pxX(bench, 6.05));
    EXPECT_STREQ(start->rawText, "<X start overrun>");
    EXPECT_STREQ(end->rawText, "<X end overrun>");
    // The unit's label sits at x = 6.85.
    bool unitFound = false;
    // The unit's id depends on the rows before it (1636 with these options), so it is looked up by
    // position. The x test is needed because the row's caption has the same y.
    for (int l = 1623; l < 1650; ++l)
        if (QVFwidget* w = bench.Widget(l); w && w->y == start->y && w->x == pxX(bench, 6.85)) unitFound = true;
    EXPECT_TRUE(unitFound) << bench.DumpText();
    // The info panes are wide choice fields without a caption of their own.
    EXPECT_EQ(bench.Widget(217)->w, pxX(bench, 7.25) - pxX(bench, 5.25));
    EXPECT_STREQ(bench.Widget(217)->rawText, "");
}

TEST(GeneralSettings, GlueButtonOnlyOnItsModelsWithoutTheMovingRoll) {
    PageBench bench({.model = "0"});
    struct Case {
        int model, movingRoll;
        bool shown;
    };
    const Case cases[] = {
        {0, 0, true},  {1, 0, true},  {2, 0, true},   {3, 0, false},  {4, 0, true},   {5, 0, true},
        {6, 0, true},  {7, 0, false}, {12, 0, false}, {0, 1, false},  {4, 1, false},  {6, 1, false},
    };
    for (const Case& c : cases) {
        MachineModelCode = static_cast<std::int8_t>(c.model);
        setParm("Options.EnableMovingRoll", c.movingRoll);
        ASSERT_TRUE(bench.Show("GeneralSettings"));
        // Where the button doesn't belong, it must be absent from the page, not merely disabled.
        EXPECT_EQ(bench.Widget(215) != nullptr, c.shown) << c.model << " " << c.movingRoll;
    }
    // A touch toggles the unnamed parameter, lit while on.
    MachineModelCode = 0;
    // The last case left the moving roll on, which would hide the button.
    setParm("Options.EnableMovingRoll", 0);
    // Starting from 0 makes the two touches below give 1 and then 0.
    QVFparm::GetById(215)->SetValue(0, false);
    ASSERT_TRUE(bench.Show("GeneralSettings"));
    ASSERT_TRUE(bench.Touch(215));
    EXPECT_EQ(QVFparm::GetById(215)->Value(), 1);
    EXPECT_NE(bench.Dump(215).find(" on=1 "), std::string::npos) << bench.Dump(215);
    ASSERT_TRUE(bench.Touch(215));
    EXPECT_EQ(QVFparm::GetById(215)->Value(), 0);
    // The settings menu is embedded with its entry lit.
    EXPECT_NE(bench.Dump(210).find(" on=1 "), std::string::npos) << bench.Dump(210);
}

// Uses the model and options of the table's first case, so an intended change to that layout also
// changes this picture.
TEST(GeneralSettings, LooksAsDesigned) {
    PageBench bench({.model = "12"});
    apply({2, 0, 1, 0, 0});
    ASSERT_TRUE(bench.Show("GeneralSettings"));
    bench.Tick();
    const pagetest::GoldenResult r = bench.MatchesGolden("general_settings_model12");
    EXPECT_TRUE(r.ok) << r.message;
}
