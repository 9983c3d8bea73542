// The start page on the program's panel: its rows per machine status code, safety flags and model, the status
// line's priority, the rebuild on change, the safety controller's version check and status lines, the PMU test
// and the Initialize button.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin_image.h"
#include "info_pages_test.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/startup_page.h"
#include "platform/drives/drive_map.h"
#include "printengine/head_init.h"
#include "start_home_media_support.h"
#include "state/machine_model.h"

namespace {

using pagetest::PageBench;
using pagetest::SafetyDriverModel;
using pagetest::SafetyState;

// The rows that tell the page's state apart: "id:image" for the emergency picture, else the id.
std::string rows(PageBench& bench) {
    std::string out;
    for (const pagetest::WidgetState& w : bench.Dump()) {
        if (w.id >= 1623 && w.id < 1647) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(w.id);
        if (w.id == 3) out += ":" + w.icon;
    }
    return out;
}

struct Status {
    std::string text;
    int r, g, b;
};
Status statusLine(PageBench& bench) {
    const QVFwidget& w = bench.Panel().Slot(5);
    return {w.rawText, w.textR, w.textG, w.textB};
}

// A machine at a status code, ready for Initialize, with the start page shown.
struct StartBench {
    explicit StartBench(pagetest::BenchOptions options = {}) : bench(std::move(options)) {
        UI_PAGE_StartupPage::ResetProcessState();
        pagetest::ClearSafety();
        MachineStatusLine.Ready = true;
        MachineStatusLine.Initialising = false;
        // The page restarts the machine controller when the safety controller's version changed; a restart
        // releases the machine's units, the test's own safety driver among them. Tests that count restarts
        // install their own.
        panelcall::SetInitController([](unsigned) { return 1; });
    }
    ~StartBench() {
        pagetest::ClearSafety();
        panelcall::SetInitController({});
    }
    void show(int state) {
        bench.App().SetPrinterState(state);
        ASSERT_TRUE(bench.Show("StartupPage"));
    }
    PageBench bench;
    SafetyDriverModel driver;
};

}  // namespace

TEST(StartupPage, RowsPerStateFlagsAndModel) {
    struct Case {
        const char* model;
        int state;
        SafetyState safety;
        bool driver;
        const char* expected;
    };
    const SafetyState none{};
    const SafetyState emergency{.emergency = true};
    const SafetyState covers{.covers = true};
    const SafetyState busBroken{.busStatus = false};
    const SafetyState teach{.busStatus = false, .teach = true};
    const SafetyState notOperational{.covers = true, .operational = false};
    const Case cases[] = {
        {"12", 0, none, true, "2 5"},
        {"12", 1, none, true, "1 2 5"},
        {"12", 1, covers, true, "2 3:Emergency 5"},
        {"12", 1, emergency, true, "2 3:Emergency 5"},
        {"12", 2, none, true, "2 5"},
        {"12", 5, none, true, "2 5"},
        {"12", 10, none, true, "2 3:Halt 5"},
        // The emergency input wins over the halt: no "Halt" picture.
        {"12", 10, emergency, true, "2 3:Emergency 5"},
        {"12", 1, busBroken, true, "1 2 3:SafetyBusBroken 5 1652 1653"},
        {"12", 1, teach, true, "1 2 4 5"},
        {"12", 1, notOperational, true, "2 5"},
        {"8", 1, busBroken, false, "1 2 3:SafetyBusBroken 5"},
        {"8", 1, teach, false, "1 2 5"},
        {"3", 10, covers, false, "2 3:Halt 5"},
        {"3", 1, emergency, false, "2 3:Emergency 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("model ") + c.model + " state " + std::to_string(c.state) + " expected " + c.expected);
        StartBench s({.model = c.model});
        if (c.driver) Plotter().SafetyPlc = &s.driver;
        pagetest::SetSafety(c.safety);
        s.show(c.state);
        EXPECT_EQ(rows(s.bench), c.expected);
    }
}

TEST(StartupPage, SimulatorOffersModelAndBackupButtons) {
    StartBench s({.model = "12", .switches = {"-simulator"}});
    pagetest::SetSafety({.busStatus = false, .teach = true});
    s.show(1);
    // No teach button and no unit notes in the simulator.
    EXPECT_EQ(rows(s.bench), "1 2 5 6 160");
    EXPECT_NE(s.bench.Dump(6).find("'Select model'"), std::string::npos) << s.bench.Dump(6);
}

TEST(StartupPage, StatusLinePriority) {
    struct Case {
        const char* what;
        int state;
        SafetyState safety;
        bool driver;
        std::uint8_t unitFlags;
        bool running;
        Status expected;
    };
    const Case cases[] = {
        {"emergency without driver", 1, {.emergency = true}, false, 0, false,
         {"<Emergency button engaged!>", 255, 64, 64}},
        {"emergency wins over halt", 10, {.emergency = true, .busStatus = true}, true, 0, false,
         {"<Emergency button engaged!>", 255, 64, 64}},
        {"ready to restart", 1, {.emergency = true, .restartEnabled = true}, true, 0, false,
         {"<Ready to restart>", 255, 255, 255}},
        {"bus connection failure", 1, {.emergency = true, .busStatus = false}, true, 0, false,
         {"<Safety bus connection failure>", 255, 64, 64}},
        {"unit with cause 3 over 1", 1, {.emergency = true}, true, 0x1 | 0x2 | 0x8, false, {"cause 3", 255, 64, 64}},
        {"unit without text", 1, {.emergency = true}, true, 0x1 | 0x10, false,
         {"<Emergency from external unit>", 255, 64, 64}},
        {"halt", 10, {.covers = true}, true, 0, false, {"<Halt status engaged>", 255, 255, 0}},
        {"halt while starting gives way", 10, {.rollCover = true}, true, 0, true,
         {"<Pressure roll cover open!>", 255, 255, 0}},
        {"covers", 1, {.covers = true, .rollCover = true}, true, 0, false, {"<Covers open!>", 255, 255, 0}},
        {"unit failure on pause", 1, {.pauseRequest = true}, true, 0x40, false, {"unit 2 failed", 255, 255, 0}},
        {"start-up text", 1, {}, true, 0, false, {"Homing", 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartBench s({.model = "12"});
        if (c.driver) Plotter().SafetyPlc = &s.driver;
        pagetest::SetSafety(c.safety);
        BeltMachine().ExternalUnitFailure[3] = "unit 2 failed";
        SafetyUnits[0].flags = 0;
        SafetyUnits[1].flags = c.unitFlags;
        SafetyUnits[1].text = (c.unitFlags & 0x10) ? "" : "general";
        SafetyUnits[1].causes[0] = "cause 1";
        SafetyUnits[1].causes[2] = "cause 3";
        MachineStatusLine.Initialising = c.running;
        CTRL_SetStatusText("Homing", false, -1);
        s.show(c.state);
        s.bench.Tick();
        const Status got = statusLine(s.bench);
        EXPECT_EQ(got.text, c.expected.text);
        EXPECT_EQ(got.r, c.expected.r);
        EXPECT_EQ(got.g, c.expected.g);
        EXPECT_EQ(got.b, c.expected.b);
        CTRL_SetStatusText("", false, -1);
    }
}

// The status line reads on any boot picture: a dark band stands behind it while it has a text, none while it
// is empty; and every model's boot picture, named by the model table, is in the shipped skin at the panel's size.
TEST(StartupPage, StatusLineBandAndBootPictures) {
    StartBench s({.model = "12"});
    s.show(1);
    struct Case {
        const char* text;
        bool band;
    };
    for (const Case& c : {Case{"Starting up...", true}, Case{"", false}, Case{"Homing", true}}) {
        CTRL_SetStatusText(c.text, false, -1);
        HEAD_StatusText("", false, 0);
        s.bench.Tick();
        const QVFwidget& w = s.bench.Panel().Slot(5);
        EXPECT_EQ(w.backSet != 0, c.band) << c.text;
        if (!c.band) continue;
        // The band is dark where no letter stands: the white text reads on it.
        CDC& dc = s.bench.Panel().work;
        const COLORREF band = dc.GetPixel(w.x + w.w - 3, w.y + w.h / 2);
        EXPECT_LT(GetRValue(band) + GetGValue(band) + GetBValue(band), 3 * 110) << c.text;
    }
    CTRL_SetStatusText("", false, -1);
    for (const MachineModelEntry& m : kMachineModels) {
        if (!m.option) break;
        std::unique_ptr<CBitmap> picture(LoadSkinBitmap(m.bootImage, false, true));
        ASSERT_NE(picture, nullptr) << m.bootImage;
        EXPECT_EQ(picture->Width(), 800) << m.bootImage;
        EXPECT_EQ(picture->Height(), 600) << m.bootImage;
    }
}

// A start refused while a thread of the last machine runs names that thread on the status line: whole, with the
// longest name a machine thread has, within the line's place and the label's room for text.
TEST(StartupPage, ARefusedStartShowsItsThreadWhole) {
    StartBench s({.model = "12"});
    s.show(0);
    CtrlStartRefused("CheckTimedEventsThread");
    HEAD_StatusText("", false, 0);
    s.bench.Tick();
    const std::wstring shown = s.bench.Panel().Slot(5).text;
    EXPECT_EQ(shown, L"Start refused: a thread still runs, restart later (CheckTimedEventsThread)");
    for (const pagetest::WidgetState& w : s.bench.Dump()) {
        if (w.id != 5) continue;
        for (const pagetest::WidgetState::Text& t : w.texts) { EXPECT_FALSE(t.cut) << w.LineWithTexts(); }
    }
    CTRL_SetStatusText("", false, -1);
}

TEST(StartupPage, RebuildsOnlyOnAChangeSeenAtATick) {
    StartBench s({.model = "12"});
    Plotter().SafetyPlc = &s.driver;
    s.show(1);
    const int shown = pagetest::CountTrace(s.bench, "ShowPage");
    // On and off again between two ticks: both reads alike, no rebuild.
    Plotter().CoversOpen = 1;
    Plotter().CoversOpen = 0;
    s.bench.Tick();
    EXPECT_EQ(pagetest::CountTrace(s.bench, "ShowPage"), shown);
    // On at a tick: one rebuild, and the Initialize button goes.
    Plotter().CoversOpen = 1;
    s.bench.Tick();
    EXPECT_EQ(pagetest::CountTrace(s.bench, "ShowPage(null)"), 1);
    EXPECT_EQ(s.bench.Dump(1), "");
    s.bench.Tick(2);
    EXPECT_EQ(pagetest::CountTrace(s.bench, "ShowPage(null)"), 1);
}

TEST(StartupPage, SafetyControllerVersionCheck) {
    struct Case {
        int stored, reported;
        int restarts, errors, storedAfter;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 1},
        {2, 2, 0, 0, 2},
        {1, 2, 1, 0, 2},
        {2, 1, 1, 0, 1},
        // Not a version this program knows: reported once, neither stored nor a restart.
        {1, 3, 0, 1, 1},
        {2, 0, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stored " + std::to_string(c.stored) + " reported " + std::to_string(c.reported));
        StartBench s({.model = "12"});
        int restarts = 0;
        panelcall::SetInitController([&](unsigned kind) {
            if (kind == 2) ++restarts;
            return 0;
        });
        QVFparm::Find("Options.SafetyPLCvers")->SetValue(c.stored);
        s.driver.version = c.reported;
        Plotter().SafetyPlc = &s.driver;
        s.show(1);
        // The restart waits 2000 ms of the panel's clock.
        s.bench.Tick(3);
        EXPECT_EQ(restarts, 0);
        s.bench.Tick(3);
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(s.driver.versionReads, 1);
        EXPECT_EQ(pagetest::CountTrace(s.bench, "ErrorDialog(206"), c.errors);
        EXPECT_EQ(static_cast<int>(*QVFparm::Find("Options.SafetyPLCvers")), c.storedAfter);
        // Stored through its parameter and saved: the file holds it, so the next start finds it equal.
        if (c.restarts) {
            const auto saved = QVFparm::ReadFromFile("Options.SafetyPLCvers");
            ASSERT_TRUE(saved.has_value());
            EXPECT_EQ(std::stoi(*saved), c.reported);
        }
    }
}

TEST(StartupPage, SafetyStatusLinesShortEmptyAndOverLong) {
    struct Case {
        std::vector<std::string> lines;
        int shown;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("line " + std::to_string(i));
    const Case cases[] = {{{}, 0}, {{"a", "b"}, 2}, {{"a", "", "c"}, 3}, {many, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.size());
        StartBench s({.model = "12"});
        s.driver.lines = c.lines;
        Plotter().SafetyPlc = &s.driver;
        s.show(1);
        s.bench.Tick();
        for (int i = 0; i < 24; ++i) {
            const std::string want = i < c.shown ? c.lines[static_cast<std::size_t>(i)] : "";
            EXPECT_EQ(std::string(s.bench.Panel().Slot(1623 + i).rawText), want) << i;
        }
        // The line after the 24 is no status line of the page.
        EXPECT_EQ(std::string(s.bench.Panel().Slot(1647).rawText), "");
    }
}

TEST(StartupPage, PmuTestShowsTheInkSupplyPageOnTheFifthUpdate) {
    StartBench s({.model = "12", .switches = {"-test_pmu"}});
    s.show(1);
    // The show's own update was the first; three more ticks make four, the next one the fifth.
    s.bench.Tick(3);
    EXPECT_EQ(pagetest::CountTrace(s.bench, "ShowPage(InkSupplyParms3)"), 0);
    s.bench.Tick();
    EXPECT_EQ(pagetest::CountTrace(s.bench, "ShowPage(InkSupplyParms3)"), 1);
}

TEST(StartupPage, TeachOnTheEmergencyPicture) {
    // The picture asks for level 4.
    StartBench s({.model = "12", .level = 4});
    Plotter().SafetyPlc = &s.driver;
    pagetest::SetSafety({.emergency = true});
    s.show(1);
    QVFpage* page = QVFpage::Find("StartupPage");
    EXPECT_TRUE(page->OnCommand(3, false));
    EXPECT_EQ(s.driver.teaches, 1);
    // Without a safety controller driver the command does nothing, and is still the page's.
    Plotter().SafetyPlc = nullptr;
    EXPECT_TRUE(page->OnCommand(4, false));
    EXPECT_EQ(s.driver.teaches, 1);
}

TEST(StartupPage, InitializeRunsTheStartUpAndShowsTheHomePage) {
    StartBench s({.model = "12"});
    s.show(1);
    ASSERT_NE(s.bench.Dump(1), "");
    ASSERT_TRUE(s.bench.Touch(1));
    EXPECT_EQ(pagetest::CountTrace(s.bench, "SetPrinterState(2)"), 1);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(5000));
    s.bench.Tick();
    EXPECT_EQ(s.bench.App().PrinterState(), 3);
    EXPECT_EQ(pagetest::CountTrace(s.bench, "ShowPage(LocalModePage)"), 1);
    EXPECT_STREQ(s.bench.Panel().CurrentPage()->Name(), "LocalModePage");
}

TEST(StartupPage, SimulatorModelChoiceAndBackupRestore) {
    StartBench s({.model = "12", .switches = {"-simulator"}});
    PageBench& bench = s.bench;
    // The removable drives point into the test's folder (none of them holds a backup).
    for (char d = 'D'; d <= 'J'; ++d)
        qv::platform::setDriveRoot(d, (bench.Folder() / (std::string("drive_") + d)).string());
    QVFparm* model = QVFparm::Find("Settings.Simulator.Model");
    model->SetValue(3);
    QVFparm* jog = QVFparm::Find("Motion.Belt.JogSpeed");
    jog->SetValue(30);
    ASSERT_TRUE(QVFparm::Save(false));
    auto image = bench.App().BuildBackup();
    const std::string backup = (bench.Folder() / "saved.yqbk").string();
    ASSERT_TRUE(bench.App().WriteBackup(backup, image, true));
    model->SetValue(5);
    jog->SetValue(60);
    s.show(1);
    QVFpage* page = QVFpage::Find("StartupPage");

    // Cancelled (a touch past the list): nothing changes, the loop goes on.
    bench.Trace().Clear();
    auto cancelled = bench.Aside([page] { return page->OnCommand(160, false); });
    EXPECT_TRUE(infotest::ChoosePopupRow(bench, 5));
    EXPECT_TRUE(bench.Result(cancelled));
    EXPECT_EQ(pagetest::CountTrace(bench, "EndModalLoop"), 0);
    EXPECT_EQ(static_cast<int>(*model), 5);
    EXPECT_EQ(static_cast<int>(*jog), 60);

    // Chosen: restored, the model kept, the loop ends for the restart.
    auto chosen = bench.Aside([page] { return page->OnCommand(160, false); });
    EXPECT_TRUE(infotest::ChoosePopupRow(bench, 0));
    EXPECT_TRUE(bench.Result(chosen));
    EXPECT_EQ(pagetest::CountTrace(bench, "EndModalLoop(2)"), 1);
    EXPECT_EQ(static_cast<int>(*model), 5);
    EXPECT_EQ(static_cast<int>(*jog), 30);

    // The model's choice ends the loop for the restart as well.
    bench.Trace().Clear();
    EXPECT_TRUE(page->OnCommand(6, false));
    EXPECT_EQ(pagetest::CountTrace(bench, "EndModalLoop(2)"), 1);
    for (char d = 'D'; d <= 'J'; ++d) qv::platform::setDriveRoot(d, "");
}
