// The home page on the program's panel: the warning rotation and the ignore question, the remote button's
// rule, the receiving percentage, the fields per model, the belt-back sequence and the head-gap move.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/data/media.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/motion_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/washer_unit.h"
#include "page_bench.h"
#include "pages/local_mode_page.h"
#include "sim/devices/impact67.h"
#include "sim/devices/m200.h"
#include "sim/devices/washer_mechanics.h"
#include "stepped_machine.h"
#include "start_home_media_support.h"
#include "state/print_engine_state.h"

namespace {

using pagetest::PageBench;

// A ready machine with the home page shown: no job, heads ready, no warning.
struct HomeBench {
    explicit HomeBench(pagetest::BenchOptions options = {}) : bench(std::move(options)) {
        reset();
        bench.App().SetPrinterState(3);
    }
    ~HomeBench() { reset(); }
    static void reset() {
        MachineStatusFlags = 0;
        AcknowledgedFlags = 0;
        JobState = 0;
        HeadsState = 3;
        JobDataExpected = 0;
        JobDataReceived = 0;
    }
    void show() { ASSERT_TRUE(bench.Show("LocalModePage")); }
    QVFpage& page() { return *QVFpage::Find("LocalModePage"); }
    std::string status() { return bench.Panel().Slot(88).rawText; }
    bool yellow() {
        const QVFwidget& w = bench.Panel().Slot(88);
        return w.textR == 255 && w.textG == 255 && w.textB == 0;
    }
    bool remoteEnabled() { return bench.Panel().Slot(20).enabled != 0; }
    // The page's status-line touch on a thread of its own, answered on the real box (0 no, 1 yes).
    void ignore(int answer) {
        auto done = bench.Aside([this] { return page().OnCommand(88, false); });
        ASSERT_TRUE(bench.AnswerBox(answer));
        EXPECT_TRUE(bench.Result(done));
        bench.Tick();
    }
    PageBench bench;
};

}  // namespace

TEST(LocalModePage, WarningsRotateEveryThirdTickAndCanBeIgnored) {
    HomeBench h({.model = "12"});
    MachineStatusFlags = (1u << 4) | (1u << 10);
    h.show();
    EXPECT_EQ(h.status(), "<End of media>");
    EXPECT_FALSE(h.remoteEnabled());
    // Over nine ticks the line changes three times, alternating.
    std::vector<std::string> seen{h.status()};
    for (int i = 0; i < 9; ++i) {
        h.bench.Tick();
        if (seen.back() != h.status()) seen.push_back(h.status());
    }
    const std::vector<std::string> alternating{"<End of media>", "<Winder not ready>", "<End of media>",
                                               "<Winder not ready>"};
    EXPECT_EQ(seen, alternating);
    // Bit 4 cannot be ignored: touching the line while it is shown asks nothing.
    while (h.status() != "<End of media>") h.bench.Tick();
    EXPECT_TRUE(h.page().OnCommand(88, false));
    EXPECT_EQ(pagetest::CountTrace(h.bench, "AskYesNo"), 0);
    // Yes while bit 10 is shown: its text turns yellow, remote stays off because bit 4 still stops it.
    while (h.status() != "<Winder not ready>") h.bench.Tick();
    h.ignore(1);
    EXPECT_EQ(AcknowledgedFlags & (1u << 10), 1u << 10);
    while (h.status() != "<Winder not ready>") h.bench.Tick();
    EXPECT_TRUE(h.yellow());
    EXPECT_FALSE(h.remoteEnabled());
    // Only bit 10, ignored: remote is allowed; answering no takes that back.
    MachineStatusFlags = 1u << 10;
    h.bench.Tick(3);
    EXPECT_EQ(h.status(), "<Winder not ready>");
    EXPECT_TRUE(h.remoteEnabled());
    h.ignore(0);
    EXPECT_EQ(AcknowledgedFlags & (1u << 10), 0u);
    EXPECT_FALSE(h.remoteEnabled());
    EXPECT_FALSE(h.yellow());
}

TEST(LocalModePage, BitsWithoutTextAreNeverShown) {
    HomeBench h({.model = "12"});
    // Bit 17 has no text: alone it leaves the ready line, beside bit 4 the rotation passes over it.
    MachineStatusFlags = 1u << 17;
    h.show();
    h.bench.Tick();
    EXPECT_EQ(h.status(), "<Ready>");
    MachineStatusFlags = (1u << 17) | (1u << 4);
    for (int i = 0; i < 7; ++i) {
        h.bench.Tick();
        EXPECT_EQ(h.status(), "<End of media>") << i;
    }
}

TEST(LocalModePage, ReceivingPercentage) {
    struct Case {
        std::int64_t expected, received;
        const char* text;
    };
    const std::int64_t big = std::int64_t{1} << 40;
    const Case cases[] = {
        {1000, 100, "<Receiving data>: 10 %"},
        {big, big / 2, "<Receiving data>: 50 %"},
        {big, big * 3, "<Receiving data>: 100 %"},
        {1000, 0, "<Receiving data>: 0 %"},
        // Nothing announced: the line keeps what it showed.
        {0, 5, "<Receiving data>: 0 %"},
    };
    HomeBench h({.model = "12"});
    h.show();
    JobState = 2;
    h.bench.Tick(2);
    for (const Case& c : cases) {
        JobDataExpected = c.expected;
        JobDataReceived = c.received;
        h.bench.Tick();
        EXPECT_EQ(h.status(), c.text) << c.expected << " " << c.received;
    }
}

TEST(LocalModePage, FieldsPerModelAndState) {
    struct Case {
        const char* model;
        std::vector<std::string> switches;
        int winderType;
        std::vector<int> present, absent;
    };
    const Case cases[] = {
        {"12", {}, 255, {172, 181, 173, 18, 20, 22, 91}, {178, 179, 24, 7}},
        {"10", {}, 0, {172, 178, 181}, {179}},
        {"10", {}, 1, {172}, {178, 179}},
        {"12", {"-uv"}, 255, {172, 179}, {178}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        HomeBench h({.model = c.model, .switches = c.switches});
        QVFparm::Find("Motion.Winder.Type")->SetValue(c.winderType);
        h.show();
        for (int id : c.present) EXPECT_NE(h.bench.Dump(id), "") << id;
        for (int id : c.absent) EXPECT_EQ(h.bench.Dump(id), "") << id;
    }
    // Power control on and no job: power off instead of abort; a job brings abort back (rebuilt at the tick).
    HomeBench h({.model = "12"});
    QVFparm::Find("Devices.Enable.PowerControl")->SetValue(1);
    h.show();
    EXPECT_NE(h.bench.Dump(24), "");
    EXPECT_EQ(h.bench.Dump(22), "");
    JobState = 5;
    h.bench.Tick();
    EXPECT_EQ(h.bench.Dump(24), "");
    EXPECT_NE(h.bench.Dump(22).find("vis=1"), std::string::npos) << h.bench.Dump(22);
    EXPECT_NE(h.bench.Dump(172).find("en=0"), std::string::npos) << h.bench.Dump(172);
    // Remote mode leaves for the remote page.
}

TEST(LocalModePage, BeltBackSequence) {
    struct Case {
        const char* model;
        double offset, resolution;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> washer{"CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0)",
                                          "CTRL_ExecuteCommand(CMD_WASHER|CMD_WAIT, 0)",
                                          "CTRL_ExecuteCommand(CMD_UW_SETOPMODE|CMD_WAIT, 1)",
                                          "CTRL_ExecuteCommand(CMD_Y_POSITION|CMD_WAIT, -10000, 1, 50, 0)",
                                          "CTRL_ExecuteCommand(CMD_UW_SETOPMODE|CMD_WAIT, 0)"};
    const std::vector<std::string> noWasher{washer[0], washer[2], washer[3], washer[4]};
    const Case cases[] = {
        {"12", 100, 2540, washer},
        {"10", 100, 2540, noWasher},
        // Counts beyond an int32: refused and logged, the belt does not move.
        {"12", 3000, 1e9, {washer[0], washer[1], washer[2], washer[4]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.resolution));
        HomeBench h({.model = c.model});
        QVFparm::Find("Motion.Belt.MoveBackButtonOffset")->SetValue(c.offset);
        // The bound value itself: the parameter's range keeps a typed value within an int32 of counts.
        MotionParms.BeltEncoderResolution = c.resolution;
        QVFparm::Find("Motion.Belt.JogSpeed")->SetValue(50);
        QVFparm::Find("Motion.Belt.MaxSpeedRange")->SetValue(100);
        h.show();
        ASSERT_NE(h.bench.Dump(29), "");
        h.bench.Trace().Clear();
        EXPECT_TRUE(h.page().OnCommand(29, false));
        ASSERT_TRUE(h.bench.WaitCommands());
        EXPECT_EQ(pagetest::TraceLines(h.bench, "CTRL_ExecuteCommand"), c.expected);
    }
}

TEST(LocalModePage, HeadGapMovesOnlyOnModelsZeroToTwo) {
    struct Case {
        const char* model;
        bool moves;
    };
    for (const Case& c : {Case{"3", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.model);
        HomeBench h({.model = c.model});
        QVFparm::Find("Motion.CarriageHeight.EncoderResolution")->SetValue(2540.0);
        QVFparm::Find("Motion.CarriageHeight.Offset")->SetValue(7);
        h.show();
        CurrentMediaRecord.headGap = 2.5f;
        h.bench.Trace().Clear();
        EXPECT_TRUE(h.page().OnCommand(181, false));
        ASSERT_TRUE(h.bench.WaitCommands());
        const std::vector<std::string> move{"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 257, 0, 0)"};
        EXPECT_EQ(pagetest::TraceLines(h.bench, "CTRL_ExecuteCommand"),
                  c.moves ? move : std::vector<std::string>{});
        // Saved as the current preset either way.
        EXPECT_EQ(pagetest::FileBytes(h.bench.Folder() / kMediaFolder / MEDIA_CurrentName()),
                  MEDIA_FileBytes(CurrentMediaRecord));
    }
}

namespace belt_back_cut {

// Belt back on model 12's stepped machine, its washer's mechanics stepped with the cycles, with a restart's request
// for the machine back (MachineCutHolds, as the restart makes it) while the window's command thread, which holds
// the machine on loan, waits for the washer: a rise still running, or the washer's own lowering. The washer's
// motion runs to its end, and nothing follows: no belt move, the rolls' AUTO neither asked for nor given back, no
// error raised; the washer and the belt stand when the thread gives the machine back.
TEST(LocalModePage, BeltBackEndedInAWasherWaitMovesNoBelt) {
    struct Case {
        const char* stage;
        bool rising;  // a rise runs when belt back is pressed; else the washer is up and is lowered
    };
    for (const Case& c : {Case{"a washer rise still running", true}, Case{"the washer's lowering", false}}) {
        SCOPED_TRACE(c.stage);
        HomeBench h({.model = "12", .stepped = true});
        qvtest::SteppedMachine& rig = *h.bench.Machine();
        auto washer = std::make_shared<qv::sim::WasherMechanics>(
            std::dynamic_pointer_cast<qv::sim::Impact67Model>(rig.Device("Washer Control")),
            std::dynamic_pointer_cast<qv::sim::M200Model>(rig.Device("Washer Motor")));
        rig.Stepper().add([washer](std::int64_t nowUs) { washer->step(nowUs); });
        h.show();
        // The covers read closed once the doors' delays have run: until then the belt is held.
        const auto coversClosed = [] {
            const MachineRead machine;
            return !machine->CoversOpen && !machine->MediaFeed.ProtectionStatus;
        };
        for (int tick = 0; tick < 20 && !coversClosed(); ++tick) h.bench.Tick();
        ASSERT_TRUE(coversClosed());
        // The belt's drive powered, as the machine's start leaves it; the washer rises without moving the belt.
        CTRL_SetOutput(ctrl_output::kMediaPowerHold, 1);
        QVFparm::Find("Settings.Belt.WasherOverrun")->SetValue(0);
        QVFparm::Find("Motion.Belt.MoveBackButtonOffset")->SetValue(100);
        std::int32_t belt = 0;
        {
            const MachineRead machine;
            ASSERT_NE(machine->WasherSlot, nullptr);
            belt = machine->MediaAxisUnit->axes[machine->MediaAxisIndex].actualPosition;
        }
        if (c.rising) ASSERT_EQ(CTRL_ExecuteCommand(CMD_WASHER, 1), 0);
        else ASSERT_EQ(CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 1), 1);
        h.bench.Trace().Clear();
        const qvtest::LogRingCapture log;

        struct Request {
            std::atomic<bool> made{false};
            std::uint64_t token = 0;
            std::size_t traced = 0;
        };
        auto request = std::make_shared<Request>();  // the cycles' callback outlives this case
        const bool rising = c.rising;
        rig.Stepper().add([request, rising, &trace = h.bench.Trace()](std::int64_t) {
            if (request->made || trace.Lines("CTRL_ExecuteCommand(CMD_MEDIA_FEED").empty()) return;
            const QVFdrv* unit = Plotter().WasherSlot;
            const bool raising = unit->requests[washer::kRaiseAxis][1] != 0;
            if (!raising || (unit->axes[washer::kRaiseAxis].target != 0) != rising) return;
            request->token = MachineCutHolds();
            request->traced = trace.Lines().size();
            request->made = true;
        });
        EXPECT_TRUE(h.page().OnCommand(29, false));
        ASSERT_TRUE(h.bench.WaitCommands(60000));
        ASSERT_TRUE(request->made) << "belt back never waited for the washer";
        MachineLiftCut(request->token);

        const std::vector<std::string> lines = h.bench.Trace().Lines();
        std::vector<std::string> after;
        for (std::size_t i = request->traced; i < lines.size(); ++i)
            if (lines[i].starts_with("CTRL_") || lines[i].starts_with("ErrorDialog")) after.push_back(lines[i]);
        EXPECT_EQ(after, std::vector<std::string>{});
        EXPECT_TRUE(h.bench.Trace().Lines("ErrorDialog").empty());
        EXPECT_FALSE(CTRL_ErrorPending());
        const MachineRead machine;
        const QVFaxis& media = machine->MediaAxisUnit->axes[machine->MediaAxisIndex];
        EXPECT_EQ(media.actualPosition.load(), belt) << "the belt moved";
        EXPECT_FALSE(machine->MediaAxisUnit->IsBusy(machine->MediaAxisIndex));
        // The washer's motion ran to its end: up after the rise, down after the lowering.
        EXPECT_TRUE(machine->WasherSlot->axes[0].done.IsSet());
        EXPECT_EQ(machine->WasherBusy.load(), 0);
        EXPECT_EQ(machine->WasherUp.load(), c.rising ? 1 : 0);
        EXPECT_FALSE(log.Holds("not lowered in time"));
    }
}

}  // namespace belt_back_cut
