// The controls of the pages and the panel that act on the machine, touched while a restart's build holds the machine
// between the release of the old units and the new ones: every read they take is refused and shows a machine never
// built. None acts on what it shows: each keeps the operator's selection or entry, stores, starts and moves nothing,
// and says why; a roll jogging when its key's release came is stopped by the build.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfmodal.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "held_build.h"
#include "keypad_edit.h"
#include "keypad_touch.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/advanced_tests_page.h"
#include "pages/encoder_keypad_pages.h"
#include "pages/parm_tree.h"
#include "platform/winsys/screen.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace {

using pagetest::HeldBuild;
using pagetest::KeypadEdit;
using pagetest::PageBench;
using Lines = std::vector<std::string>;

constexpr int kCleanColour = ID_CLEAN_COLOR1;
constexpr int kTestColour = UI_PAGE_AdvancedTests::kTestColourId;
constexpr int kZKeypadParm = 923;
constexpr int kZUpTenth = 185, kZDownTenth = 186;
// The diagnostics page's belt washer blade outputs and the winder's jog forward key.
constexpr int kBladeRaise = 1429, kBladeRotate = 1430, kWinderJogForward = 1378;

void setParmId(int id, double value) { QVFparm::GetById(id)->SetValue(value, false); }
double parmId(int id) { return QVFparm::GetById(id)->Value(); }

// Reads eight consecutive ids, so one comparison covers the selected colours and those that must
// stay clear.
std::vector<int> parmRow(int first) {
    std::vector<int> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<int>(parmId(first + i)));
    return out;
}

// Four colours in use and cleanable; the first two selected for cleaning and for the test prints.
void fourColoursSelected() {
    QVFparm::Find("HeadsLayout.NumberOfColors")->SetValue(4, false);
    PLOTTER& m = Plotter();
    for (int i = 0; i < 8; ++i) {
        // Colours 4 to 7 are out of use, and 2 and 3 are usable but not selected. The row 1 1 0 0
        // 0 0 0 0 therefore differs both from a cleared selection and from one that takes in all
        // usable colours.
        m.Ink.ColourInUse[i] = i < 4;
        m.Ink.InkTankLow[i] = 0;
        setParmId(1104 + i, 0);
        setParmId(kCleanColour + i, i < 2);
        setParmId(kTestColour + i, i < 2);
    }
    m.WasteTankFull = 0;
    PmuReady = 1;
}
const std::vector<int> kFirstTwo = {1, 1, 0, 0, 0, 0, 0, 0};

// What a read refused now shows of the machine, read on a thread of its own: the stand-in every refused reader sees.
template <class F>
auto refusedView(F look) {
    // The lambda's result type sets the type of seen, which starts value-initialised. join() comes
    // before the return, so by then the thread has finished writing through its references.
    decltype(look(std::declval<const PLOTTER&>())) seen{};
    std::thread([&] {
        const MachineRead machine;
        EXPECT_FALSE(machine) << "the read was given: no build holds the machine";
        seen = look(*machine);
    }).join();
    return seen;
}

// A panel command that may open a list or a question on the thread that runs it: a list is cancelled, a question
// answered yes. What opened, as "list" or "question", or "" for nothing.
std::string panelCommand(PageBench& bench, int id, int value) {
    // The command may block in a modal window, so it runs aside and this thread looks for the
    // window. The id and the value are copied into the lambda; the bench is taken by reference and
    // must outlive the command.
    auto done = bench.Aside([&bench, id, value] { return bench.Panel().OnCommand(id, value, false); });
    QVFmodal* opened = nullptr;
    // Waits for whichever comes first, a modal window in its loop or the end of the command.
    // Without the second condition a refused command, which opens nothing, would not end the wait.
    // A top window that is not a QVFmodal gives null from the cast and is passed over.
    bench.Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        auto* window = top ? dynamic_cast<QVFmodal*>(CWnd::FromHandle(top)) : nullptr;
        if (window && window->running) opened = window;
        return opened || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    std::string what;
    // AnswerBox is tried first because its result tells the two apart: if it cannot answer, the
    // window counts as a list, and a press and release at 2,2 cancels it. Either way the window
    // has to go before Result below, as the command does not end while it is open.
    if (opened && bench.AnswerBox(1)) {
        what = "question";
    } else if (opened) {
        what = "list";
        winsys::InjectMouse(winsys::MouseAction::Down, 2, 2);
        winsys::InjectMouse(winsys::MouseAction::Up, 2, 2);
    }
    bench.Result(done);
    return what;
}

// Carries what the steps of a case share. A keypad made in before must still be open in during and
// after, so it lives here and not in a lambda.
struct Rig {
    PageBench& bench;
    std::unique_ptr<KeypadEdit> keypad;
};

// before and during are called without a check and must be set; after may be empty. says lists
// lines that must appear, and an empty list checks nothing about the log.
struct Case {
    const char* name;
    const char* model;
    std::function<void(Rig&)> before;  // the machine built
    std::function<void(Rig&)> during;  // the ticks and touches while the build holds, and what they left
    std::function<void(Rig&)> after;   // once the machine is built again
    Lines says;                        // what the log says of the touches
};

}  // namespace

TEST(ControlsDuringRebuild, NoControlActsOnARefusedRead) {
    const std::vector<Case> cases = {
        {"the cleaning page's tick keeps the selection", "12",
         [](Rig& r) {
             fourColoursSelected();
             ASSERT_TRUE(r.bench.Show("Cleaning"));
             r.bench.Tick();
             ASSERT_EQ(parmRow(kCleanColour), kFirstTwo);
         },
         [](Rig& r) {
             // The selection is written after Show, so what is left at the end tells what the two
             // ticks did, apart from what showing the page does. The next case covers showing
             // alone.
             ASSERT_TRUE(r.bench.Show("Cleaning"));
             fourColoursSelected();
             r.bench.Tick(2);
             EXPECT_EQ(parmRow(kCleanColour), kFirstTwo);
         },
         [](Rig& r) { EXPECT_EQ(parmRow(kCleanColour), kFirstTwo); },
         {}},
        {"the cleaning page shown again keeps the selection", "12",
         [](Rig& r) {
             fourColoursSelected();
             ASSERT_TRUE(r.bench.Show("Cleaning"));
         },
         [](Rig& r) {
             ASSERT_TRUE(r.bench.Show("Cleaning"));
             EXPECT_EQ(parmRow(kCleanColour), kFirstTwo);
         },
         {}, {}},
        {"the advanced tests page shown again keeps the selection", "12",
         [](Rig& r) {
             fourColoursSelected();
             ASSERT_TRUE(r.bench.Show("AdvancedTests"));
             ASSERT_EQ(parmRow(kTestColour), kFirstTwo);
         },
         [](Rig& r) {
             ASSERT_TRUE(r.bench.Show("AdvancedTests"));
             EXPECT_EQ(parmRow(kTestColour), kFirstTwo);
         },
         {}, {}},
        {"the vacuum power offers no list and stores nothing", "12",
         [](Rig&) {
             Plotter().VacuumZoneCount = 3;
             QVFparm::Find("Settings.VacuumPlate.Power")->SetValue(2, false);
         },
         [](Rig& r) {
             // The empty string means that neither a list nor a question opened before the command
             // ended.
             EXPECT_EQ(panelCommand(r.bench, ID_VACUUM_PLATE_POWER_BUTTON, 0), "");
             EXPECT_EQ(QVFparm::Find("Settings.VacuumPlate.Power")->Value(), 2);
         },
         [](Rig&) { EXPECT_EQ(QVFparm::Find("Settings.VacuumPlate.Power")->Value(), 2); },
         {"Vacuum power not chosen: the machine is being rebuilt"}},
        {"\"Clean all colours?\" selects nothing and starts no cleaning", "12",
         [](Rig& r) {
             fourColoursSelected();
             for (int i = 0; i < 8; ++i) setParmId(kCleanColour + i, 0);
             ASSERT_TRUE(r.bench.Show("Cleaning"));
         },
         [](Rig& r) {
             // A question, if one opens, is answered yes. The case holds either way, since even a
             // yes must not select colours on the strength of a refused read.
             panelCommand(r.bench, ID_HEAD_CLEANING, 0);
             EXPECT_EQ(parmRow(kCleanColour), std::vector<int>(8, 0));
         },
         [](Rig& r) {
             // Waits for the command queue after the build, so a cleaning put off until the
             // machine is back would be in the trace before it is read.
             ASSERT_TRUE(r.bench.WaitCommands(30000));
             EXPECT_EQ(r.bench.Trace().Lines("StartHeadsCleaning"), Lines{});
         },
         {"Cleaning not started: the machine is being rebuilt"}},
        {"the pressure roll's switch changes nothing", "12",
         [](Rig&) { setParmId(ID_PRESSURE_ROLL, 0); },
         [](Rig& r) {
             r.bench.Panel().OnCommand(ID_PRESSURE_ROLL, 1, false);
             EXPECT_EQ(parmId(ID_PRESSURE_ROLL), 0);
             // The parameter alone would not show a write that went to the machine a refused
             // reader sees, so that view is checked too.
             EXPECT_EQ(refusedView([](const PLOTTER& m) { return m.MediaFeed.RollModeRequest.load(); }), 0);
         },
         [](Rig&) { EXPECT_EQ(parmId(ID_PRESSURE_ROLL), 0); },
         {"Pressure roll not switched: the machine is being rebuilt"}},
        {"the antifoam dose is neither given nor recorded", "12", [](Rig&) { Plotter().AntifoamDose = 0; },
         [](Rig& r) {
             r.bench.Panel().OnCommand(ID_ANTIFOAM, 1, false);
             EXPECT_EQ(Plotter().AntifoamDose.load(), 0);
             EXPECT_EQ(refusedView([](const PLOTTER& m) { return m.AntifoamDose.load(); }), 0);
             EXPECT_EQ(r.bench.Trace().Lines("Antifoam"), Lines{});
         },
         {}, {"Antifoam not dosed: the machine is being rebuilt"}},
        {"the blade outputs switch nothing", "12",
         [](Rig& r) {
             PLOTTER& m = Plotter();
             m.BladeUpOut = m.BladeRotOut = m.BladeUnlockOut = 0;
             ASSERT_TRUE(r.bench.Show("Diagnostics"));
         },
         [](Rig& r) {
             ASSERT_TRUE(r.bench.Show("Diagnostics"));
             QVFpage* page = QVFpage::Find("Diagnostics");
             page->OnCommand(kBladeRaise, false);
             page->OnCommand(kBladeRotate, false);
             const PLOTTER& m = Plotter();
             EXPECT_EQ(m.BladeUpOut + m.BladeRotOut + m.BladeUnlockOut, 0);
             EXPECT_EQ(refusedView([](const PLOTTER& v) { return v.BladeUpOut + v.BladeRotOut + v.BladeUnlockOut; }),
                       0);
         },
         [](Rig&) {
             const PLOTTER& m = Plotter();
             EXPECT_EQ(m.BladeUpOut + m.BladeRotOut + m.BladeUnlockOut, 0);
         },
         {"Diagnostics: blade raise not switched: the machine is being rebuilt",
          "Diagnostics: blade rotation not switched: the machine is being rebuilt"}},
        {"the Z keypad's tenth steps move nothing", "12",
         [](Rig& r) {
             QVFparm::Find("Motion.CarriageHeight.EncoderResolution")->SetValue(1310000, false);
             Plotter().ZImage.Position = 20000;
             r.keypad = std::make_unique<KeypadEdit>(r.bench, kZKeypadParm);
             ASSERT_NE(r.keypad->keyboard, nullptr);
         },
         [](Rig& r) {
             // Nothing may come of the touch at once, and the search for CMD_Z_POSITION after the
             // build also catches a move that was held back until then.
             EXPECT_EQ(r.keypad->Touch(kZUpTenth), Lines{});
             EXPECT_EQ(r.keypad->Touch(kZDownTenth), Lines{});
         },
         [](Rig& r) { EXPECT_EQ(r.bench.Trace().Lines("CTRL_ExecuteCommand(CMD_Z_POSITION"), Lines{}); },
         {"Z +0.1 mm not moved: the machine is being rebuilt", "Z -0.1 mm not moved: the machine is being rebuilt"}},
        {"the keypad's current position keeps the entry", "12",
         [](Rig& r) {
             Plotter().ZImage.Position = 20000;
             r.keypad = std::make_unique<KeypadEdit>(r.bench, kZKeypadParm);
             ASSERT_NE(r.keypad->keyboard, nullptr);
             ASSERT_TRUE(r.keypad->Type("777"));
         },
         [](Rig& r) {
             r.keypad->Touch(kCurrentValueId);
             EXPECT_EQ(r.keypad->Entry(), "777");
         },
         [](Rig& r) {
             // The refused key must not have spoiled the edit: closing with true still stores the
             // 777 that was typed before the build.
             EXPECT_TRUE(r.keypad->Close(true));
             EXPECT_EQ(parmId(kZKeypadParm), 777);
         },
         {"Current position not taken: the machine is being rebuilt"}},
        {"a roll jog key released during the build: the build ends the jog", "10",
         [](Rig& r) {
             ASSERT_TRUE(r.bench.Show("Diagnostics"));
             ASSERT_TRUE(r.bench.Hold(kWinderJogForward, 0));
             // The jog must be running before the build, or the zero seen later would prove
             // nothing.
             ASSERT_EQ(Plotter().WinderRoll.JogForward.load(), 1);
         },
         [](Rig& r) {
             // The finger leaves the key on the start page the restart shows; back on the diagnostics page, a
             // release of the key reaches nothing either.
             ASSERT_TRUE(r.bench.Release(kWinderJogForward));
             ASSERT_TRUE(r.bench.Show("Diagnostics"));
             QVFpage::Find("Diagnostics")->OnCommand(kWinderJogForward, false);
             EXPECT_EQ(refusedView([](const PLOTTER& m) { return m.WinderRoll.JogForward.load(); }), 0);
         },
         [](Rig&) { EXPECT_EQ(Plotter().WinderRoll.JogForward.load(), 0); },
         {"Diagnostics: Winder jog not sent: the machine is being rebuilt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageBench bench({.model = c.model, .level = 5});
        Rig rig{bench, nullptr};
        ASSERT_EQ(CTRL_Init(1), 1);
        // A fatal assertion inside a step returns from its lambda only. This wrapper ends the test
        // as well, so a case whose preparation failed does not go on into the build.
        ASSERT_NO_FATAL_FAILURE(c.before(rig));
        {
            HeldBuild build;
            ASSERT_TRUE(build.Begin());
            // The log and the trace start once the build holds the machine, so what before logged
            // or called does not count. Finish must come before after is run, because after
            // expects a built machine.
            const qvtest::LogRingCapture log;
            bench.Trace().Clear();
            c.during(rig);
            ASSERT_TRUE(build.Finish());
            for (const std::string& line : c.says) EXPECT_TRUE(log.Holds(line)) << "no log line \"" << line << "\"";
            if (c.after) c.after(rig);
        }
        // The keypad was opened on this bench and is closed while the bench still exists.
        rig.keypad.reset();
        PmuReady = 0;
    }
}
