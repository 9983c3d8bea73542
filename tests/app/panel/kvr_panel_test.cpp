// The main panel on the program's own panel, headless: the status pane read from the widget dump, the ink and
// head icons, the command dispatcher's machine commands in order, the error dialog and dropped backups.
#include <cwchar>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/heads_parameters.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfmodal.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "netns.h"
#include "page_bench.h"
#include "pages/page_helpers.h"
#include "platform/winsys/screen.h"
#include "printengine/job_start.h"
#include "printengine/qvhc_link.h"
#include "state/app_state.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using Lines = std::vector<std::string>;

// Bench options by field, without leaving the others to a partial designated list.
pagetest::BenchOptions options(std::string model, int level = 0, bool errorDialogs = false,
                               std::vector<std::string> switches = {}, bool remotePanel = false) {
    pagetest::BenchOptions o;
    o.model = std::move(model);
    o.level = level;
    o.errorDialogs = errorDialogs;
    o.switches = std::move(switches);
    o.remotePanel = remotePanel;
    o.recordTestPrints = true;
    return o;
}

// A page with the status pane's controls, the ink drops and the jog bar with feed keys.
class PanePage : public QVFpage {
public:
    PanePage() : QVFpage("PanePage") {}
    void DeclareControls(QVFpage* target) override {
        ClearControls();
        target->AddControl(1, 0, 0, 0, 0, 2, 1, nullptr, UI_KIND_BUTTON, 22, "ID_ABORTPRINT", "Abort");
        target->AddControl(4, 0, 1, 0, 1, 3, 1, nullptr, UI_KIND_LABEL, 89, "ID_JOBNAME", "");
        target->AddControl(8, 0.5, 0, 3, 0, 0.5, 1, nullptr, UI_KIND_LABEL, 111, "ID_INK", "");
        KvrPanel::AddJogButtons(target, 4, 6, 1, true);
    }
};

// The trace lines of machine calls, page changes and box questions, without the commands themselves.
Lines machineLines(PageBench& bench) {
    Lines out;
    for (const std::string& line : bench.Trace().Lines()) {
        for (const char* prefix : {"CTRL_", "ShowPage", "SetPrinterState", "TestDraw_Start", "HEAD_", "JOB_", "Set(",
                                   "Move to home", "AskYesNo", "StartHeadsCleaning", "Login", "EndModalLoop",
                                   "PrintEnd", "Recovery", "StartupRetryCount", "Queued"}) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

// Whether want appears in have in its order (other lines may come between).
bool inOrder(const Lines& have, const Lines& want) {
    std::size_t i = 0;
    for (const std::string& line : have)
        if (i < want.size() && line == want[i]) ++i;
    return i == want.size();
}

std::string text(PageBench& bench, int id) { return bench.Panel().Slot(id).rawText; }

void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_TRUE(p) << key;
    p->SetValue(value, false);
}

// Capping position Z in counts: the heads are capped there.
void capHeads(bool capped) {
    Plotter().ZImage.Position = ParmInt("Motion.Carriage.CappingPositionZ") + (capped ? 0 : 100000);
}

// Answers the message box that the UI thread is about to open inside its own modal loop, from a thread of its own.
std::thread answerBoxLater(int button) {
    return std::thread([button] {
        for (int i = 0; i < 2000; ++i) {
            HWND top = QVFwnd::Host().TopWindowHandle();
            auto* box = top ? dynamic_cast<QVFmsgbox*>(CWnd::FromHandle(top)) : nullptr;
            if (box && box->running) {
                QVFwidget* w = box->FindWidget(QVFmsgbox::kButtonBaseId + button);
                winsys::InjectMouse(winsys::MouseAction::Down, w->x + w->w / 2, w->y + w->h / 2);
                winsys::InjectMouse(winsys::MouseAction::Up, w->x + w->w / 2, w->y + w->h / 2);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

class HaltOnModel : public testing::TestWithParam<int> {};

}  // namespace

// The first reading of the halt input is only remembered; its edges then act, and switch the heads on the
// older models only.
TEST_P(HaltOnModel, FirstReadingIsRecordedAndEdgesAct) {
    const int model = GetParam();
    PanePage page;
    PageBench bench(options(std::to_string(model), 0, false, {"-no_heads"}));
    ASSERT_TRUE(bench.Show("PanePage"));
    MachineStatusLine.Ready = true;
    PLOTTER& m = Plotter();
    m.EmergencyStop = 1;
    bench.Trace().Clear();
    bench.Tick();
    EXPECT_EQ(machineLines(bench), Lines{}) << "a halt active at the first reading only is remembered";

    m.EmergencyStop = 0;
    bench.Trace().Clear();
    bench.Tick();
    Lines released = {"SetPrinterState(1)", "ShowPage(StartupPage)"};
    if (model == 9) released.insert(released.begin(), "HEAD_SetState(1)");
    EXPECT_EQ(machineLines(bench), released);

    m.EmergencyStop = 1;
    bench.Trace().Clear();
    bench.Tick();
    // The start page shown behind rebuilds itself (ShowPage(null)) when the halt changes: no page change.
    Lines lines = machineLines(bench);
    lines.erase(std::remove(lines.begin(), lines.end(), "ShowPage(null)"), lines.end());
    Lines halted = {"CTRL_EnterLocalMode(0)", "SetPrinterState(4)", "ShowPage(StartupPage)", "CTRL_SetOutput(27, 0)",
                    "TestDraw_Start(0)", "JOB_Abort(-1, 0, 0)"};
    if (model == 9) halted.push_back("HEAD_SetState(0)");
    EXPECT_EQ(lines, halted);
    EXPECT_EQ(bench.App().PrinterState(), 4);
    MachineStatusLine.Ready = false;
    m.EmergencyStop = 0;
}

INSTANTIATE_TEST_SUITE_P(Models, HaltOnModel, testing::Values(8, 9));

// With the TUV restore option, the machine status turning to 10 posts one pause and shows the start page.
TEST(KvrPanelStatus, HaltStatusPostsOnePauseWithTheTuvOption) {
    PageBench bench(options("12"));
    setParm("Options.EnableTUVAltRestore", 1);
    MachineStatusLine.Ready = true;
    bench.App().SetPrinterState(3);
    bench.Tick();
    bench.App().SetPrinterState(10);
    bench.Trace().Clear();
    bench.Tick(2);
    EXPECT_EQ(bench.Trace().Lines("PostPanelCommand"), Lines{"PostPanelCommand(9, 1)"});
    EXPECT_EQ(bench.Trace().Lines("OnCommand"), Lines{"OnCommand(9, 1)"});
    EXPECT_EQ(bench.Trace().Lines("ShowPage(StartupPage)").size(), 1u);
    MachineStatusLine.Ready = false;
}

// Job texts, speed, abort and the jog and feed keys, read from the dump on a stepped refresh.
TEST(KvrPanelStatus, JobTextsSpeedAndKeyStates) {
    PanePage page;
    PageBench bench(options("12", 3));
    ASSERT_TRUE(bench.Show("PanePage"));
    bench.App().SetPrinterState(3);
    capHeads(false);

    // Speed: 3000 px at 300 dpi is 0.254 m wide; 10 m/h.
    std::snprintf(Job.name, sizeof Job.name, "%s", "Flowers");
    std::snprintf(Job.modeText, sizeof Job.modeText, "%s", "600x600 4p");
    Job.printedMetres = 12.34f;
    Job.averageSpeed = static_cast<float>(10.0 / 3600.0);
    Job.width = 3000;
    Job.xResolution = 300;
    printengine::PublishJobDisplay();
    struct SpeedCase {
        int job;
        int squareMetres;
        bool hidden;
        std::string speed;
    };
    for (const SpeedCase& c : {SpeedCase{5, 1, false, "2.5m\xC2\xB2/h"}, SpeedCase{5, 0, false, "10.0m/h"},
                               SpeedCase{5, 1, true, ""}, SpeedCase{2, 1, false, ""}}) {
        JobState = c.job;
        setParm("Settings.ShowSpeedInSquareMeters", c.squareMetres);
        bench.Panel().speedHidden = c.hidden;
        bench.Tick();
        EXPECT_EQ(text(bench, 92), c.speed) << c.job << c.squareMetres << c.hidden;
        EXPECT_EQ(text(bench, 89), "Flowers");
        EXPECT_EQ(text(bench, 91), "12.3m");
    }
    bench.Panel().speedHidden = false;

    struct KeyCase {
        const char* name;
        int job;
        std::uint32_t flags;
        int feeding;
        bool capped;
        int level;
        // enabled: abort, left, right, home, up, down, feed forward, feed reverse
        std::vector<int> enabled;
        int fwdOn, revOn;
    };
    const std::vector<KeyCase> cases = {
        {"idle", 0, 0, 0, false, 3, {0, 1, 1, 1, 1, 1, 1, 1}, 0, 0},
        {"covers open", 0, status_flag::CoversOpen, 0, false, 3, {0, 0, 0, 0, 1, 1, 1, 1}, 0, 0},
        {"pressure-roll cover blocks feeding", 0, status_flag::RearProtectionOpen, 0, false, 3, {0, 1, 1, 1, 0, 0, 0, 0},
         0, 0},
        {"blocked but feeding forward", 0, status_flag::RearProtectionOpen, 1, false, 3, {0, 1, 1, 1, 0, 1, 1, 1}, 1, 0},
        {"receiving", 2, 0, 0, false, 3, {1, 0, 0, 0, 0, 1, 1, 0}, 0, 0},
        {"receiving, service level", 2, 0, 0, false, 4, {1, 0, 0, 0, 1, 1, 1, 0}, 0, 0},
        {"printing in local mode", 5, 0, -1, false, 3, {1, 0, 0, 1, 0, 1, 1, 1}, 0, 1},
        {"printing, capped", 5, 0, 0, true, 3, {1, 0, 0, 0, 0, 1, 1, 0}, 0, 0},
        {"aborting", 6, 0, 0, false, 3, {0, 0, 0, 0, 0, 1, 1, 0}, 0, 0},
    };
    const int ids[] = {22, 1480, 1481, 26, 1478, 1479, 103, 104};
    for (const KeyCase& c : cases) {
        JobState = c.job;
        MachineStatusFlags = c.flags;
        MediaFeeding = c.feeding;
        capHeads(c.capped);
        bench.SetLevel(c.level);
        bench.Tick();
        std::vector<int> enabled;
        for (int id : ids) enabled.push_back(bench.Panel().Slot(id).enabled);
        EXPECT_EQ(enabled, c.enabled) << c.name;
        EXPECT_EQ(bench.Panel().Slot(103).on, c.fwdOn) << c.name;
        EXPECT_EQ(bench.Panel().Slot(104).on, c.revOn) << c.name;
    }
    JobState = 0;
    MachineStatusFlags = 0;
    MediaFeeding = 0;
}

// Home is hidden while the heads are capped; ticks look again only after 2 s, other refreshes every time.
TEST(KvrPanelStatus, HomeVisibilityFollowsTheCapping) {
    PanePage page;
    PageBench bench(options("12"));
    ASSERT_TRUE(bench.Show("PanePage"));
    bench.App().SetPrinterState(3);
    capHeads(true);
    bench.Tick();
    EXPECT_EQ(bench.Panel().Slot(26).visible, 0);
    capHeads(false);
    bench.Tick(2);  // 1 s: the last look is still fresh
    EXPECT_EQ(bench.Panel().Slot(26).visible, 0);
    bench.Tick(4);
    EXPECT_EQ(bench.Panel().Slot(26).visible, 1);
    capHeads(true);
    bench.Panel().Refresh(false);
    EXPECT_EQ(bench.Panel().Slot(26).visible, 0);
}

// Ink drops: the state order, blinking, dual CMYK, closed, disabled, cleaning, and a full redraw on tick 0. The
// status bits come from the machine's own readings (CTRL_UpdateInkStatusBits).
TEST(KvrPanelStatus, InkIconsFollowStatusBitsAndLevels) {
    PanePage page;
    PageBench bench(options("12"));
    ASSERT_TRUE(bench.Show("PanePage"));
    KvrPanel& panel = bench.Panel();
    setParm("HeadsLayout.NumberOfColors", 2);
    setParm("HeadsLayout.HeadsPerColor", 1);
    setParm("HeadsLayout.Color1Row1.Port", 11);
    setParm("InkSet.Color1.ColorIndex", 3);
    setParm("InkSupply.Color1.DisableInkLoading", 0);
    setParm("InkSupply.Color1.TargetTemperature", 40);
    setParm("InkSupply.MaxTempWarning", 50);
    PLOTTER& m = Plotter();
    m.Ink.ColourInUse[0] = 1;
    m.Ink.ColourInUse[1] = 0;
    m.Ink.InkInletValve[0] = 1;
    HeadState = 3;
    const std::string drop = "Icon_InkDrop#FFFF0000";
    // The readings of colour 1: level, pressure, head temperature, whether a job (using the head) runs, and the
    // temperature-low bit that only a job keeps.
    struct Reading {
        int level = 2;
        float pressure = 0;
        float temperature = 45;
        bool job = false;
        bool tempLowBit = false;
    };
    auto apply = [](const Reading& r) {
        MachineInkStatus.LevelState[0] = static_cast<std::uint8_t>(r.level);
        MachineInkStatus.Pressure[0] = r.pressure;
        MachineInkStatus.HeadTemperature[0][0] = r.temperature;
        MachineInkStatus.StatusWord[0] = r.tempLowBit ? 0x08 : 0;
        JobState = r.job ? 2 : 0;
        JobFirstHead = 0;
        JobHeadCount = r.job ? 1 : 0;
    };
    struct Case {
        const char* name;
        Reading reading;
        std::function<void()> set;
        std::string icon;
    };
    const std::vector<Case> cases = {
        {"plain", {}, {}, drop},
        {"temperature low", {.job = true, .tempLowBit = true}, {}, "Icon_Temp_Low"},
        {"temperature high wins over low", {.temperature = 55, .job = true, .tempLowBit = true}, {}, "Icon_Temp_High"},
        {"pressure low wins over temperature", {.pressure = -40, .temperature = 55}, {}, "Icon_Pressure_Low"},
        {"pressure high", {.pressure = 20}, {}, "Icon_Pressure_High"},
        {"ink low wins over pressure", {.level = 1, .pressure = 20}, {}, "Icon_LowInk"},
        {"warming up last", {.level = 1, .temperature = 20, .job = true}, {}, drop + "+InkBig_Warmup"},
        {"dual CMYK", {}, [] { setParm("InkSet.EnableDualCMYKmode", 1); }, drop + "+" + drop + "[40,35](24,0)"},
        {"closed", {}, [] { setParm("InkSet.EnableDualCMYKmode", 0); setParm("InkSupply.Color1.DisableInkLoading", 1); },
         drop + "+InkBig_Closed"},
        {"disabled", {}, [&] { setParm("InkSupply.Color1.DisableInkLoading", 0); m.Ink.ColourFault[0] = 1; },
         drop + "+InkBig_Disabled"},
        {"cleaning", {}, [&] {
             m.Ink.ColourFault[0] = 0;
             IdleCleaningActive = 1;
             IdleCleaningColours[0] = 1;
         }, drop + "+InkBig_Cleaning"},
        {"colour index past the table", {}, [] {
             IdleCleaningActive = 0;
             IdleCleaningColours[0] = 0;
             setParm("InkSet.Color1.ColorIndex", 25);
         }, ""},
    };
    for (const Case& c : cases) {
        apply(c.reading);
        if (c.set) c.set();
        panel.UpdateInkIcons(false);
        EXPECT_EQ(std::string(panel.Slot(111).iconSpec), c.icon) << c.name;
        EXPECT_EQ(std::string(panel.Slot(112).iconSpec), "") << "a colour not in use";
    }
    // Blinking: every other tick shows the plain drop.
    setParm("InkSet.Color1.ColorIndex", 3);
    apply({.pressure = 20});
    panel.UpdateInkIcons(false);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        panel.UpdateInkIcons(true);
        seen.push_back(panel.Slot(111).iconSpec);
    }
    EXPECT_EQ(seen[0] == drop ? seen[1] : seen[0], "Icon_Pressure_High");
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    // Tick 0 sets every icon again, even one changed behind the panel's back.
    panel.Slot(111).SetIcon("Something", false);
    panel.UpdateInkIcons(false);
    EXPECT_NE(std::string(panel.Slot(111).iconSpec), "Something");
    apply({});
    JobState = 0;
    m.Ink.ColourInUse[0] = 0;
    m.Ink.InkInletValve[0] = 0;
}

// Opening the main panel declares the parameters before its first page and its status pane read them, each key
// once. (A key is named once per process: the check holds for a test run as a program of its own.)
TEST(KvrPanelStatus, OpeningDeclaresEveryParameterOnceBeforeItIsRead) {
    qvtest::LogRingCapture log;
    PageBench bench(options("12"));
    for (const std::string& line : log.Texts()) {
        EXPECT_EQ(line.find("read but not declared"), std::string::npos) << line;
        EXPECT_EQ(line.find("declared again"), std::string::npos) << line;
    }
}

// The head map on model 12: LED places, states, and ports outside the controllers' tables dark.
TEST(KvrPanelStatus, HeadMapPlacesOnModel12) {
    PageBench bench(options("12"));
    KvrPanel& panel = bench.Panel();
    setParm("HeadsLayout.NumberOfColors", 6);
    setParm("HeadsLayout.NumberOfHeads", 1);
    setParm("HeadsLayout.HeadsPerColor", 2);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 2; ++j) HeadPositionTable[i][j].port = static_cast<std::uint8_t>(10 * (i + 1) + j + 1);
    HeadPositionTable[5][1].port = 99;  // board 9: no such controller
    HeadPositionTable[4][0].port = 50;  // head 0
    BoardState[0][0] = 3;
    BoardState[0][1] = 4;
    bench.App().SetPrinterState(2);
    panel.DrawHeadStatusMap(true);
    ASSERT_EQ(panel.headMap.size(), 12u);
    struct Led {
        int i, j, x, y, code, alpha;
    };
    for (const Led& e : {Led{0, 0, 800 + 0 - 96 - 20, 570, 3, 255}, Led{0, 1, 800 + 8 - 96 - 20, 554, 4, 255},
                         Led{4, 0, 800 + 64 - 96 - 20 + 10, 570, 0, 64}, Led{5, 1, 800 + 80 + 8 - 96 - 20 + 10, 554, 0, 64}}) {
        const KvrPanel::HeadMapLed& led = panel.headMap[e.i * 2 + e.j];
        EXPECT_EQ((std::vector<int>{led.x, led.y, led.code, led.alpha}), (std::vector<int>{e.x, e.y, e.code, e.alpha}))
            << e.i << "," << e.j;
    }
    panel.DrawHeadStatusMap(false);
    EXPECT_EQ(panel.headMap[1].code, 0) << "states hidden";
    // The start page draws the map on its own updates too: count only this call.
    const int drawn = panel.HeadMapCalls();
    bench.App().SetPrinterState(3);
    panel.DrawHeadStatusMap(true);
    EXPECT_EQ(panel.HeadMapCalls(), drawn) << "not drawn once the machine runs";
    BoardState[0][0] = 0;
    BoardState[0][1] = 0;
    for (auto& row : HeadPositionTable)
        for (auto& head : row) head.port = 0;
}

// Each id: the machine's commands in order and the page shown.
TEST(KvrPanelCommands, IdsGiveTheirMachineCommandsAndPages) {
    PanePage page;
    PageBench bench(options("12", 5));
    ASSERT_TRUE(bench.Show("PanePage"));
    KvrPanel& panel = bench.Panel();
    std::vector<unsigned> inits;
    panelcall::SetInitController([&](unsigned kind) {
        inits.push_back(kind);
        return 1;
    });
    setParm("Motion.Carriage.CappingPosition", 0);
    Plotter().XImage.Position = 0;
    setParm("HeadsLayout.NumberOfColors", 2);

    struct Case {
        const char* name;
        int id, value;
        std::function<void()> setup;
        Lines expected;
        bool exact = true;
    };
    const std::vector<Case> cases = {
        {"menu page", 110, 0, {}, {"ShowPage(LocalModePage)"}},
        {"job list", 155, 0, [] { setParm("Settings.DisablePrintjobList", 0); }, {"ShowPage(Info_PrintedJobs)"}},
        {"job list off", 153, 0, [] { setParm("Settings.DisablePrintjobList", 1); }, {"ShowPage(Info_Firmware)"}},
        {"logs", 1444, 0, {}, {"ShowPage(LogsPage)"}},
        {"save parameters", 1476, 0, {}, {"ShowPage(LocalModePage)"}},
        {"test print", 1339, 0, {}, {"TestDraw_Start(1339)"}},
        {"maintenance", 2, 0, {}, {"SetPrinterState(5)", "ShowPage(Diagnostics)"}},
        {"exit maintenance at level 5", 7, 0, {}, {"CTRL_Init(2)"}},
        {"pause in local mode stops the feed", 9, 1, {},
         {"CTRL_ExecuteCommand(CMD_MEDIA_FEED|CMD_WAIT, 0)", "ShowPage(null)"}},
        {"abort without a job", 22, 0, [] { JobState = 0; }, {}},
        {"abort of a test job at once", 22, 0, [] { JobState = 2; JobFlags = 0x2040; }, {}},
        {"home with capped heads", 26, 0, [] { JobState = 0; JobFlags = 0; capHeads(true); }, {"Move to home: start (26)"}},
        {"home", 26, 0, [] { capHeads(false); },
         {"Move to home: start (26)", "Move to home: start (26)", "CTRL_SetOutput(45, 0)", "CTRL_SetOutput(46, 0)",
          "CTRL_SetOutput(28, 1)", "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)", "CTRL_SetOutput(28, 0)",
          "ShowPage(null)"}},
        {"capping raised heads", 28, 0, {}, {"CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)"}},
        {"heads up released", 183, 0, {}, {"CTRL_ExecuteCommand(CMD_Z_JOG|CMD_WAIT, 0, 0)"}},
        {"right released", 1481, 0, {}, {"CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)"}},
        {"feed reverse before the machine runs", 104, 0, [&] { bench.App().SetPrinterState(1); }, {}},
        {"feed reverse", 104, 0, [&] { bench.App().SetPrinterState(3); },
         {"CTRL_ExecuteCommand(CMD_MEDIA_FEED|CMD_WAIT, -1)", "ShowPage(null)"}},
        {"feed stop posted", 105, 0, {}, {"CTRL_ExecuteCommand(CMD_MEDIA_FEED|CMD_WAIT, 0)", "ShowPage(null)"}},
        {"widener", 46, 0, [] { Plotter().Widener = 0; }, {"CTRL_SetOutput(70, 1)"}},
        {"extraction", 54, 0, [] { setParm("Status.Extraction", 1); }, {"CTRL_SetOutput(71, 1)"}},
        {"square metres", 92, 0, [] { setParm("Settings.ShowSpeedInSquareMeters", 0); },
         {"Set(Settings.ShowSpeedInSquareMeters, 1)"}},
        {"active rows", 211, 0, {}, {"HEAD_UpdateBanks()"}},
        {"print width", 41, 0, [] { setParm("Status.PrintStart", 100); setParm("Status.PrintWidth", 500); },
         {"PrintEnd = 600"}},
        // Ready heads and no warning: the remote page keeps remote mode.
        {"remote", 20, 0, [] { HeadsState = 3; MachineStatusFlags = 0; },
         {"CTRL_ExecuteCommand(CMD_MEDIA_FEED|CMD_WAIT, 0)", "ShowPage(null)", "CTRL_EnterRemoteMode()",
          "ShowPage(RemoteModePage)"},
         false},
        {"remote in remote mode", 20, 0, {}, {}},
        {"pause in remote mode", 9, 1, {}, {"CTRL_EnterLocalMode(1)", "ShowPage(LocalModePage)"}, false},
        {"an id of no table", 4321, 0, {}, {}},
    };
    for (const Case& c : cases) {
        if (c.setup) c.setup();
        bench.Trace().Clear();
        panel.OnCommand(c.id, c.value, false);
        ASSERT_TRUE(bench.WaitCommands());
        bench.Pump();
        if (c.exact)
            EXPECT_EQ(machineLines(bench), c.expected) << c.name;
        else
            EXPECT_TRUE(inOrder(machineLines(bench), c.expected)) << c.name << ": " << testing::PrintToString(machineLines(bench));
    }
    EXPECT_EQ(JobState.load(), 0);
    EXPECT_EQ(LogsPageOrigin.load(), 1444);
    EXPECT_EQ(inits, std::vector<unsigned>{2});
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    JobState = 0;
    JobFlags = 0;
    panelcall::SetInitController({});
}

// Leaving maintenance below the service level logs the user out before the restart.
TEST(KvrPanelCommands, ExitMaintenanceBelowLevelFiveLogsOut) {
    PageBench bench(options("12", 3));
    panelcall::SetInitController([](unsigned) { return 1; });
    bench.Panel().OnCommand(7, 0, false);
    bench.Pump();
    EXPECT_TRUE(inOrder(bench.Trace().Lines(), {"Login(0)", "CTRL_Init(2)"}));
    EXPECT_EQ(bench.App().GetCurrentLogin().level, 0);
    panelcall::SetInitController({});
}

// Abort asks when the job is the RIP's; a choice list cancelled changes nothing; the user dialog's flag.
TEST(KvrPanelCommands, QuestionsListsAndTheUserDialog) {
    PanePage page;
    PageBench bench(options("12", 5));
    ASSERT_TRUE(bench.Show("PanePage"));
    KvrPanel& panel = bench.Panel();

    JobState = 2;
    JobFlags = 0;
    auto abort = bench.Aside([&] { panel.OnCommand(22, 0, false); return 0; });
    ASSERT_TRUE(bench.AnswerBox(1));  // "<Yes>  "
    bench.Result(abort);
    EXPECT_EQ(JobState.load(), 6);
    JobState = 0;

    // A list cancelled: a touch outside it.
    setParm("Status.ElectrostaticBars.Power", 50);
    bench.Trace().Clear();
    auto list = bench.Aside([&] { panel.OnCommand(44, 0, false); return 0; });
    QVFmodal* popup = bench.WaitModal();
    ASSERT_TRUE(popup);
    winsys::InjectMouse(winsys::MouseAction::Down, 2, 2);
    winsys::InjectMouse(winsys::MouseAction::Up, 2, 2);
    bench.Result(list);
    EXPECT_EQ(ParmInt("Status.ElectrostaticBars.Power"), 50);
    EXPECT_TRUE(inOrder(bench.Trace().Lines(), {"Popup(44) = 0"})) << testing::PrintToString(bench.Trace().Lines());

    // The user name cancelled, then a name that exists: the flag is clear both times, so the dialog opens again.
    for (const std::string& name : {std::string(), std::string("taken")}) {
        if (!name.empty()) {
            ASSERT_EQ(bench.App().AddUser(UsersList, "taken", "pw1234", "pw1234", 1), 0);
        }
        bench.Trace().Clear();
        auto user = bench.Aside([&] { panel.OnCommand(281, 0, false); return 0; });
        ASSERT_TRUE(bench.Type(name, name.empty()));
        bench.Result(user);
        bench.Pump();
        if (!name.empty()) {
            EXPECT_EQ(bench.Trace().Lines("ErrorDialog(-1").size(), 1u) << testing::PrintToString(bench.Trace().Lines());
        }
    }
    auto again = bench.Aside([&] { panel.OnCommand(281, 0, false); return 0; });
    ASSERT_TRUE(bench.Type("", true)) << "the dialog opens again";
    bench.Result(again);
}

// "<Clean all colors?>" answered "Yes" where no colour may be cleaned (none has its ink loading on): no cleaning
// starts, and a box and the log tell the operator why.
TEST(KvrPanelCommands, CleanAllColoursWithNoneToCleanStartsNoCleaning) {
    PageBench bench(options("12", 5));
    KvrPanel& panel = bench.Panel();
    for (int c = 1; c <= 8; ++c) {
        setParm(("InkSupply.Color" + std::to_string(c) + ".DisableInkLoading").c_str(), 1);
        QVFparm::GetById(130 + c)->SetValue(0, false);
    }
    bench.Trace().Clear();
    qvtest::LogRingCapture log;
    auto clean = bench.Aside([&] { panel.OnCommand(130, 0, false); return 0; });
    ASSERT_TRUE(bench.AnswerBox(1));  // "<Yes>  "
    // The question's box may still be on top for a moment after its answer: the box that tells is the next one.
    QVFmsgbox* told = nullptr;
    ASSERT_TRUE(bench.Until([&] {
        told = dynamic_cast<QVFmsgbox*>(bench.WaitModal());
        return told && std::wcsstr(told->message, L"No colour to clean") != nullptr;
    })) << "no box told why";
    ASSERT_TRUE(bench.TouchIn(told, QVFmsgbox::kButtonBaseId));
    bench.Result(clean);
    ASSERT_TRUE(bench.WaitCommands());
    const Lines lines = machineLines(bench);
    EXPECT_EQ(lines, Lines{"AskYesNo(<Clean all colors?>)"});
    EXPECT_TRUE(log.Holds("Cleaning not started: no colour to clean")) << testing::PrintToString(log.Texts());
}

namespace {

ErrorRecord errorWith(int code, int flags, int unit = 0, int value1 = 0) {
    ErrorRecord e;
    e.code = code;
    e.flags = flags;
    e.deviceId = unit;
    e.value1 = value1;
    e.message = "Error " + std::to_string(code);
    e.shortCode = "#" + std::to_string(code);
    return e;
}

// The texts of the open error box's buttons.
Lines boxButtons(QVFmodal* box) {
    Lines out;
    for (int i = 0; i < QVFmsgbox::kMaxButtons; ++i) {
        QVFwidget* w = box->FindWidget(QVFmsgbox::kButtonBaseId + i);
        if (!w || w == QVFwnd::DummyWidget()) break;
        out.push_back(w->rawText);
    }
    return out;
}

}  // namespace

// Flags choose the buttons; the chosen button's recovery; errors that show no box; queued errors.
TEST(KvrPanelErrors, ButtonsRecoveriesAndQuietErrors) {
    PageBench bench(options("12", 0, true));
    KvrPanel& panel = bench.Panel();
    panelcall::SetInitController([](unsigned) { return 1; });
    bench.App().SetPrinterState(3);
    struct Case {
        int flags;
        Lines buttons;
        int answer;
        Lines recovery;
    };
    const std::vector<Case> cases = {
        {0, {"<Restart>", "<Maintenance>"}, 0, {"Recovery(2)", "CTRL_Init(2)"}},
        {1 | 32, {"<Retry>", "<Continue>"}, 1, {"Recovery(32)"}},
        {512 | 256, {"<Reset>", "<Reinit>"}, 1,
         {"Recovery(512)", "SetPrinterState(1)", "ShowPage(StartupPage)", "CTRL_SetOutput(4, 1)"}},
        {256, {"<Reset>"}, 0, {"Recovery(256)", "CTRL_SetOutput(4, 1)"}},
        {2048 | 1024, {"Recovery", "<Heads|diagnostic>"}, 1, {"Recovery(2048)", "ShowPage(HeadsDiagnostics)"}},
    };
    for (const Case& c : cases) {
        bench.Trace().Clear();
        auto shown = bench.Aside([&] { return panel.OnStartupError(errorWith(300, c.flags)); });
        QVFmodal* box = bench.WaitModal();
        ASSERT_TRUE(box) << c.flags;
        EXPECT_EQ(boxButtons(box), c.buttons) << c.flags;
        EXPECT_EQ(ErrorBoxShown.load(), 1);
        ASSERT_TRUE(bench.AnswerBox(c.answer));
        bench.Result(shown);
        bench.Pump();
        Lines lines = machineLines(bench);
        Lines after(std::find(lines.begin(), lines.end(), c.recovery.front()), lines.end());
        // The start page follows a restarted machine to the home page on its own: only the recovery's pages count.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [&](const std::string& l) {
                                       return l.rfind("ShowPage(", 0) == 0 &&
                                              std::find(c.recovery.begin(), c.recovery.end(), l) == c.recovery.end();
                                   }),
                    after.end());
        // The box runs on a thread of the test's: its page changes are posted to the UI thread and come later.
        Lines want = c.recovery;
        std::sort(after.begin(), after.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(after, want) << c.flags;
        EXPECT_EQ(ErrorBoxShown.load(), 0);
    }

    // Flag 8, and the ink page's pressure errors while it is shown, show nothing.
    InkSupplyPageVisible = 1;
    for (const ErrorRecord& e : {errorWith(300, 8 | 2), errorWith(500, 2, 104, 31), errorWith(64, 2, 0, 31)}) {
        bench.Trace().Clear();
        panel.OnStartupError(e);
        EXPECT_EQ(machineLines(bench), Lines{}) << e.code;
    }
    InkSupplyPageVisible = 0;

    // A second error while the box is open is shown after it, once however often it came.
    bench.Trace().Clear();
    auto first = bench.Aside([&] { return panel.OnStartupError(errorWith(301, 32)); });
    ASSERT_TRUE(bench.WaitModal());
    panel.OnStartupError(errorWith(302, 32));
    panel.OnStartupError(errorWith(302, 32));
    ASSERT_TRUE(bench.AnswerBox(0));
    QVFmodal* second = nullptr;
    ASSERT_TRUE(bench.Until([&] {
        second = bench.WaitModal();
        return second && bench.Trace().Lines("Recovery").size() == 1;
    }));
    ASSERT_TRUE(bench.AnswerBox(0));
    bench.Result(first);
    EXPECT_EQ(bench.Trace().Lines("Queued"), Lines{"Queued(302)"});
    EXPECT_EQ(bench.Trace().Lines("Recovery"), (Lines{"Recovery(32)", "Recovery(32)"}));

    // The safety error takes its sub-code from the machine flags first.
    MachineStatusFlags = 0x4000;
    bench.Trace().Clear();
    auto safety = bench.Aside([&] { return panel.OnStartupError(errorWith(72, 32)); });
    // The registered safety error's own flags decide whether a box shows.
    ASSERT_TRUE(bench.Until([&] {
        bench.Clock().AdvanceMillis(50);  // the half-second look at the safety inputs
        return !bench.Trace().Lines("Recovery").empty() || !bench.Trace().Lines("ErrorBox").empty() ||
               safety.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    if (!bench.Trace().Lines("ErrorBox").empty()) {
        ASSERT_TRUE(bench.AnswerBox(0));
    }
    bench.Result(safety);
    EXPECT_EQ(bench.Trace().Lines("SafetyError"), Lines{"SafetyError(2, 0)"});
    MachineStatusFlags = 0;
    panelcall::SetInitController({});
}

// A restart-during-boot error restarts without a box while fewer than two restarts were made, then shows it.
TEST(KvrPanelErrors, RestartDuringBootCountsItsRetries) {
    for (int retries : {0, 2}) {
        PageBench bench(options("12", 0, true));
        bench.App().SetPrinterState(0);
        setParm("Status.StartupRetryCount", retries);
        bench.Trace().Clear();
        auto shown = bench.Aside([&] { return bench.Panel().OnStartupError(errorWith(300, 128)); });
        if (retries == 0) {
            // The 2 s before the restart pass on the panel's clock.
            ASSERT_TRUE(bench.Until([&] {
                bench.Clock().AdvanceMillis(100);
                return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }));
            bench.Result(shown);
            EXPECT_EQ(machineLines(bench), (Lines{"StartupRetryCount = 1", "EndModalLoop(3)"}));
            EXPECT_EQ(ParmInt("Status.StartupRetryCount"), 1);
        } else {
            ASSERT_TRUE(bench.WaitModal()) << "the third shows the box";
            ASSERT_TRUE(bench.AnswerBox(0));
            bench.Result(shown);
            EXPECT_TRUE(inOrder(machineLines(bench), {"Recovery(128)", "SetPrinterState(0)", "EndModalLoop(3)"}));
        }
    }
}

namespace {

// A parameter backup of the bench's program, written where a drop would come from.
std::string writeBackup(PageBench& bench, const std::string& name) {
    auto image = bench.App().BuildBackup();
    const std::string path = (bench.Folder() / name).string();
    EXPECT_TRUE(bench.App().WriteBackup(path, image, true));
    return path;
}

}  // namespace

// Dropped files: a backup is restored after the question and the program restarts on it; other names, long
// names and drops during a job only leave a log line.
TEST(KvrPanelDrop, BackupsAreRestoredOnlyWhenIdleAndAgreed) {
    PageBench bench(options("12"));
    const std::string backup = writeBackup(bench, "saved.YQBK");
    struct Case {
        const char* name;
        std::string path;
        int job;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"no extension", (bench.Folder() / "saved").string(), 0, {}},
        {"extension inside the path", (bench.Folder() / "x.yqbk" / "notes.txt").string(), 0, {}},
        {"300 characters", "/" + std::string(294, 'a') + ".yqbk", 0, {}},
        {"during a job", backup, 5, {}},
        {"a backup, agreed", backup, 0, {"AskYesNo(<Restore parameters from the dropped file?>)", "EndModalLoop(7)"}},
    };
    for (const Case& c : cases) {
        JobState = c.job;
        bench.Trace().Clear();
        std::thread answer;
        if (!c.expected.empty()) answer = answerBoxLater(1);
        ASSERT_TRUE(winsys::InjectDropFiles({c.path}));
        bench.Pump();
        if (answer.joinable()) answer.join();
        bench.Pump();
        EXPECT_EQ(machineLines(bench), c.expected) << c.name;
    }
    JobState = 0;
}

// In a network of the test's own, a remote viewer on 9201 presses the home button and gets its redrawn
// rectangle as a JPEG picture.
TEST(KvrPanelRemote, AViewerPressesHomeAndSeesItRedrawn) {
    QVTEST_IN_PRIVATE_NETWORK();
    PanePage page;
    PageBench bench(options("12", 0, false, {}, true));
    ASSERT_TRUE(bench.Show("PanePage"));
    bench.App().SetPrinterState(3);
    capHeads(true);  // home then only logs its start
    QVFwidget* home = bench.Widget(26);
    ASSERT_TRUE(home);
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/app/panel/rpanel_press.py";
    const std::string command = "/usr/bin/python3 " + script + " 9201 " + std::to_string(home->x + home->w / 2) + " " +
                                std::to_string(home->y + home->h / 2) + " 2>&1";
    auto viewer = bench.Aside([command] { return qvtest::run(command); });
    qvtest::CommandResult r = bench.Result(viewer);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("JPEG"), std::string::npos) << r.output;
    EXPECT_TRUE(inOrder(bench.Trace().Lines(), {"OnCommand(26, 0)", "Move to home: start (26)"}))
        << testing::PrintToString(bench.Trace().Lines());
}

// The legacy motion unit's height errors move the heads back to their gap once the motion is idle; a motion
// that stays busy for 30 s gives the move up with a log line.
TEST(KvrPanelErrors, LegacyHeightErrorsWaitForTheMotionWithALimit) {
    PageBench bench(options("3", 0, true));
    KvrPanel& panel = bench.Panel();
    bench.App().SetPrinterState(3);
    for (bool busy : {false, true}) {
        Plotter().ErrorResetPending = busy ? 1 : 0;
        ZHeadsBusy = 0;
        bench.Trace().Clear();
        auto shown = bench.Aside([&] { return panel.OnStartupError(errorWith(500, 32, 103, 88)); });
        ASSERT_TRUE(bench.Until([&] {
            bench.Clock().AdvanceMillis(1000);
            return !bench.Trace().Lines("ErrorBox").empty();
        }));
        ASSERT_TRUE(bench.AnswerBox(0));
        bench.Result(shown);
        EXPECT_EQ(bench.Trace().Lines("CTRL_ExecuteCommand(CMD_Z_POSITION").size(), busy ? 0u : 1u) << busy;
        EXPECT_EQ(ZHeadsBusy.load(), busy ? 0 : 1) << busy;
    }
    Plotter().ErrorResetPending = 0;
    ZHeadsBusy = 0;
}
