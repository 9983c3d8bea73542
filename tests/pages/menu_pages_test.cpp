// The three menu columns inside a host page, as the maintenance, information and settings pages embed them:
// entries per model and state, the host's entry lit, and the buttons reaching the main window.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/parameters/settings_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "page_bench.h"
#include "pages/page_helpers.h"
#include "state/machine_model.h"

namespace {

using pagetest::PageBench;
using Column = std::vector<std::pair<int, int>>;  // (id, grid row)

// A page of a menu: the menu's rows first, its own entry lit, one control of its own.
class MenuHost : public QVFpage {
public:
    MenuHost() : QVFpage("MenuHost") {}
    std::string menu = "MenuParms";
    int lit = 0;
    void DeclareControls(QVFpage* target) override {
        ClearControls();
        EmbedPage(menu.c_str(), lit);
        target->AddControl(1, 0, 0, 2, 1, 3, 1, nullptr, UI_KIND_LABEL, 2000, "ID_HOST_TITLE", "Host page");
    }
};

// The menu's buttons as (id, grid row), in table order; every one one cell at x = 0.
Column column(const PageBench& bench) {
    Column out;
    for (const pagetest::WidgetState& w : bench.Dump()) {
        if (w.id == 2000) continue;
        EXPECT_EQ(w.x, 4) << w.Line();
        EXPECT_EQ(w.w, 99) << w.Line();
        EXPECT_EQ(w.h, 59) << w.Line();
        out.emplace_back(w.id, (w.y - 5) / 59);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return out;
}

}  // namespace

TEST(MenuPages, MaintenanceColumnPerModel) {
    const Column withVoltages = {{1346, 0}, {1341, 1}, {1097, 2}, {294, 3}, {436, 4},
                                 {590, 5},  {914, 6},  {1303, 7}, {1444, 8}, {1476, 9}};
    const Column withoutVoltages = {{1346, 0}, {1341, 1}, {1097, 2}, {294, 3}, {436, 4},
                                    {914, 5},  {1303, 6}, {1444, 7}, {1476, 9}};
    struct Case {
        int model;
        const Column& expected;
    };
    const Case cases[] = {{0, withVoltages},     {4, withoutVoltages},  {7, withoutVoltages}, {8, withoutVoltages},
                          {10, withoutVoltages}, {12, withVoltages},    {14, withoutVoltages}};
    // One bench (the program declares its parameters once per process); the menu reads the model code each
    // time it is declared.
    PageBench bench({.model = "0"});
    MenuHost host;
    for (const Case& c : cases) {
        MachineModelCode = static_cast<std::int8_t>(c.model);
        ASSERT_TRUE(bench.Show("MenuHost")) << c.model;
        EXPECT_EQ(column(bench), c.expected) << "model " << c.model;
        EXPECT_EQ(bench.Dump(914).rfind("914 ID_MECHPARMS 'Mechanical\\nparameters' on=0 en=1 vis=1", 0), 0u) << c.model;
    }
    MachineModelCode = 0;
}

TEST(MenuPages, InformationColumnFollowsTheJobListSettingAndTheEnvironmentReading) {
    PageBench bench;
    MenuHost host;
    host.menu = "MenuInfo";
    struct Case {
        int disableJobList;
        bool environment;
        Column expected;
    };
    const Case cases[] = {
        {0, true, {{155, 0}, {154, 1}, {157, 2}, {170, 3}, {110, 9}}},
        {0, false, {{155, 0}, {157, 1}, {170, 2}, {110, 9}}},
        {1, true, {{154, 0}, {157, 1}, {170, 2}, {110, 9}}},
        {1, false, {{157, 0}, {170, 1}, {110, 9}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(QVFparm::Find("Settings.DisablePrintjobList")->SetValue(c.disableJobList));
        MachineAmbient.Valid = c.environment;
        // The conditions are read each time a page that embeds the menu is shown.
        ASSERT_TRUE(bench.Show("MenuHost"));
        EXPECT_EQ(column(bench), c.expected) << c.disableJobList << " " << c.environment;
    }
    MachineAmbient.Valid = false;
}

TEST(MenuPages, TheHostsEntryIsLitAndEveryButtonReachesTheMainWindow) {
    PageBench bench;
    MenuHost host;
    struct Case {
        const char* menu;
        int lit;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {"MenuParms", 914, {1346, 1341, 1097, 294, 436, 590, 914, 1303, 1444, 1476}},
        {"MenuParms", 0, {1346, 1476}},
        {"MenuInfo", 157, {155, 157, 170, 110}},
        {"MenuSettings", 238, {210, 238, 272, 226, 110}},
        {"MenuSettings", 0, {210}},
    };
    for (const Case& c : cases) {
        host.menu = c.menu;
        host.lit = c.lit;
        ASSERT_TRUE(bench.Show("MenuHost"));
        for (const pagetest::WidgetState& w : bench.Dump())
            EXPECT_EQ(w.on, w.id == c.lit ? 1 : 0) << c.menu << " lit " << c.lit << ": " << w.Line();
        bench.Trace().Clear();
        for (int id : c.ids) ASSERT_TRUE(bench.Touch(id)) << id;
        std::vector<std::string> expected;
        for (int id : c.ids) expected.push_back("OnCommand(" + std::to_string(id) + ", 0)");
        EXPECT_EQ(bench.Trace().Lines("OnCommand("), expected) << c.menu;
    }
    EXPECT_NE(bench.Dump(110).find("icon=Icon_Back"), std::string::npos);
    EXPECT_NE(bench.Dump(272).find("icon=Icon_Key"), std::string::npos);
}

TEST(MenuPages, LookAsDesigned) {
    PageBench bench;
    MenuHost host;
    host.lit = 1346;
    ASSERT_TRUE(bench.Show("MenuHost"));
    pagetest::GoldenResult parms = bench.MatchesGolden("menu_parms_model12");
    EXPECT_TRUE(parms.ok) << parms.message;
    host.menu = "MenuSettings";
    host.lit = 272;
    ASSERT_TRUE(bench.Show("MenuHost"));
    pagetest::GoldenResult settings = bench.MatchesGolden("menu_settings");
    EXPECT_TRUE(settings.ok) << settings.message;
}
