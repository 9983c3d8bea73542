// The wiper's down-position search against a small wiper model: a drive that jogs and moves on the search's
// own clock and a home sensor laid out along its travel; the machine side's storing and the page's dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "page_bench.h"
#include "pages/parm_tree.h"
#include "pages/wiper_down_search.h"
#include "sim/devices/vzb_motion_board.h"
#include "state/machine_model.h"
#include "stepped_machine.h"

namespace {

// The home sensor reads 1 at home, 0 over the travel, 1 on a short flag at 5000 and 1 again from the down
// edge on.
int sensorAt(double position, double downEdge) {
    return position < 1000 || (position >= 5000 && position < 6000) || position >= downEdge ? 1 : 0;
}

class WiperModel : public WiperSearchIo {
public:
    int jogSpeed = 1000, step = 557;
    double downEdge = 20000;
    bool drive = true;
    bool homeFails = false;
    // A restart asks for the machine back at the first wait for which cutAt holds, or in the cutInHome-th homing:
    // from then on every wait ends at once, false, and so does a homing.
    std::function<bool(const WiperModel&, int ms)> cutAt;
    int cutInHome = 0;
    bool sensorStuck = false;        // the input never leaves 1
    double faultAtPosition = -1;     // the drive faults once it passes this position
    std::vector<std::string> trace;

    bool HasDrive() override { return drive; }
    void SetRoundUp(int value) override { trace.push_back("EncoderRoundUp " + std::to_string(value)); }
    bool Home() override {
        trace.push_back("Home");
        if (++homes_ == cutInHome) cut();
        if (cut_) return false;
        position_ = 0;
        return !homeFails;
    }
    void Jog(int speed) override {
        speed_ = speed;
        trace.push_back("Jog " + std::to_string(speed));
    }
    int HomeInput() override {
        const int input = sensorStuck ? 1 : sensorAt(position_, downEdge);
        if (input != lastInput_) trace.push_back("Input " + std::to_string(input) + " at " + std::to_string(Position()));
        lastInput_ = input;
        return input;
    }
    int Position() override { return static_cast<int>(std::floor(position_)); }
    bool Fault() override { return faultAtPosition >= 0 && position_ >= faultAtPosition; }
    bool MoveAndWait(int target, int speed) override {
        trace.push_back("Move " + std::to_string(target) + " at " + std::to_string(speed));
        position_ = target;
        return true;
    }
    // The drive's time passes as ever; a wait the request ended says so.
    bool Wait(int ms) override {
        if (!cut_ && cutAt && cutAt(*this, ms)) cut();
        if (!cut_ && ms == kWiperSearchSettleMs) ++settles;
        now_ += ms;
        position_ += speed_ * ms / 1000.0;
        return !cut_;
    }
    std::int64_t NowMs() override { return now_; }
    void StoreDownPosition(int position) override { trace.push_back("Store " + std::to_string(position)); }
    void ShowLocalMode() override { trace.push_back("LocalModePage"); }
    int JogSpeed() override { return jogSpeed; }
    int WiperStep() override { return step; }
    int ToStartSpeed() override { return 11; }

    std::int64_t now_ = 0;
    int settles = 0;  // settles passed whole
    double speed() const { return speed_; }

private:
    void cut() {
        cut_ = true;
        trace.push_back("Cut");
    }

    double position_ = 0;
    double speed_ = 0;
    int lastInput_ = 1;
    int homes_ = 0;
    bool cut_ = false;
};

}  // namespace

TEST(WiperDownSearch, FindsTheSensorEdgeOnBothDriveModels) {
    struct Case {
        int jogSpeed, step;
        double downEdge;
        std::vector<std::string> trace;
    };
    // Model 10, 11, 14: jog 1000, step 557; models 12, 13: jog 2000, step 1114.
    const Case cases[] = {
        {1000, 557, 20000, {"EncoderRoundUp 0", "Home", "Jog 1000", "Input 0 at 1000", "Input 1 at 5000", "Jog 0", "Home",
                     "Move 16140 at 11", "Jog 50", "Input 0 at 16140", "Input 1 at 20000", "Jog 0", "Store 20000",
                     "Home", "EncoderRoundUp 20000", "LocalModePage"}},
        {2000, 1114, 30000, {"EncoderRoundUp 0", "Home", "Jog 2000", "Input 0 at 1000", "Input 1 at 5000", "Jog 0", "Home",
                      "Move 27280 at 11", "Jog 100", "Input 0 at 27280", "Input 1 at 30000", "Jog 0", "Store 30000",
                      "Home", "EncoderRoundUp 30000", "LocalModePage"}},
    };
    for (const Case& c : cases) {
        WiperModel wiper;
        wiper.jogSpeed = c.jogSpeed;
        wiper.step = c.step;
        wiper.downEdge = c.downEdge;
        EXPECT_TRUE(FindWiperDownPosition(wiper));
        EXPECT_EQ(wiper.trace, c.trace) << c.jogSpeed;
    }
}

TEST(WiperDownSearch, StopsWithoutStoringOnFaultsTimeOutsAndNoDrive) {
    struct Case {
        const char* name;
        void (*setup)(WiperModel&);
        std::vector<std::string> traceEnd;  // the last lines
        std::int64_t minimumMs;             // the search's clock at the end
    };
    const Case cases[] = {
        {"no wiper drive", [](WiperModel& w) { w.drive = false; }, {}, 0},
        {"first homing fails", [](WiperModel& w) { w.homeFails = true; }, {"EncoderRoundUp 0", "Home"}, 0},
        {"home input never changes", [](WiperModel& w) { w.sensorStuck = true; }, {"Jog 1000", "Jog 0"},
         kWiperEdgeSearchLimitMs},
        {"drive fault in the first search", [](WiperModel& w) { w.faultAtPosition = 3000; },
         {"Input 0 at 1000", "Jog 0"}, 0},
        {"drive fault in the slow search", [](WiperModel& w) { w.faultAtPosition = 18000; },
         {"Jog 50", "Input 0 at 16140", "Jog 0"}, 0},
    };
    for (const Case& c : cases) {
        WiperModel wiper;
        c.setup(wiper);
        EXPECT_FALSE(FindWiperDownPosition(wiper)) << c.name;
        ASSERT_GE(wiper.trace.size(), c.traceEnd.size()) << c.name;
        const std::vector<std::string> end(wiper.trace.end() - static_cast<long>(c.traceEnd.size()), wiper.trace.end());
        EXPECT_EQ(end, c.traceEnd) << c.name;
        for (const std::string& line : wiper.trace) {
            EXPECT_EQ(line.rfind("Store", 0), std::string::npos) << c.name;
            EXPECT_NE(line, "LocalModePage") << c.name;
            EXPECT_NE(line, "EncoderRoundUp 20000") << c.name;
        }
        EXPECT_GE(wiper.now_, c.minimumMs) << c.name;
        if (c.minimumMs) { EXPECT_LT(wiper.now_, c.minimumMs + 100) << c.name; }
    }
}

// A restart that asks for the machine back during the search: from its stage on nothing is stored, homed,
// moved or jogged forward (the running jog is stopped), the search is not reported found, and the log says a
// restart ended it, with no fault text. Stored just before the request, the position stays found, but the wiper
// goes nowhere after it.
TEST(WiperDownSearch, ARestartsRequestEndsTheSearchWithoutStoringOrMoving) {
    struct Case {
        const char* stage;
        std::function<bool(const WiperModel&, int ms)> cutAt;
        int cutInHome;
        std::vector<std::string> after;  // the trace after the request
        bool found;
    };
    const auto polling = [](double speed) {
        return [speed](const WiperModel& w, int ms) { return ms == kWiperSearchPollMs && w.speed() == speed; };
    };
    const auto settle = [](int passed) {
        return [passed](const WiperModel& w, int ms) { return ms == kWiperSearchSettleMs && w.settles == passed; };
    };
    const Case cases[] = {
        {"the first search over the sensor", polling(1000), 0, {"Jog 0"}, false},
        {"the first settle", settle(0), 0, {}, false},
        {"the homing before the way back", nullptr, 2, {}, false},
        {"the slow search", polling(50), 0, {"Jog 0"}, false},
        {"the last settle", settle(1), 0, {}, false},
        {"the wait after the position was stored",
         [](const WiperModel&, int ms) { return ms == kWiperSearchSaveWaitMs; }, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        WiperModel wiper;
        wiper.cutAt = c.cutAt;
        wiper.cutInHome = c.cutInHome;
        const qvtest::LogRingCapture log;
        EXPECT_EQ(FindWiperDownPosition(wiper), c.found);
        const auto cut = std::find(wiper.trace.begin(), wiper.trace.end(), "Cut");
        ASSERT_NE(cut, wiper.trace.end()) << testing::PrintToString(wiper.trace);
        EXPECT_EQ(std::vector<std::string>(cut + 1, wiper.trace.end()), c.after);
        const bool stored = std::find(wiper.trace.begin(), cut, "Store 20000") != cut;
        EXPECT_EQ(stored, c.found);
        EXPECT_TRUE(log.Holds("a restart ended the search"));
        EXPECT_FALSE(log.Holds("not passed within") || log.Holds("not found within") || log.Holds("drive fault"));
    }
}

// The machine side of the search: the position stored and its group file written at once; a model without a
// wiper drive sends nothing.
TEST(WiperDownSearch, MachineStoresTheDownPositionInItsGroupFile) {
    pagetest::PageBench bench({.model = "10", .level = 5});
    MachineWiperSearchIo().StoreDownPosition(4321);
    EXPECT_EQ(QVFparm::Find("Motion.Wiper.DownPos")->Value(), 4321);
    bool saved = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bench.Folder())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        const auto key = s.find("Motion.Wiper.DownPos");
        if (key != std::string::npos && s.find("4321", key) != std::string::npos) saved = true;
    }
    EXPECT_TRUE(saved);

    bench.Trace().Clear();
    MachineModelCode = 5;
    EXPECT_FALSE(FindWiperDownPosition(MachineWiperSearchIo()));
    MachineModelCode = 10;
    EXPECT_TRUE(bench.Trace().Lines().empty());
}

namespace wiper_cut {

using pagetest::PageBench;

constexpr const char* kTree = "MechanicalParametersTree";
constexpr int kFindIt = 1036;
constexpr int kLimitMs = 600000;  // only to end a hung search

// Where the request comes: once the search has jogged (jog on) or stopped a jog (jog off) so many times, in the
// first cycle after that: the search is then polling the sensor, or settling.
struct Stage {
    const char* name;
    bool jogOn;
    int count;
};

// "Find it" on model 12's stepped machine (its wiper board, the home switch on a cam that comes round once a
// turn), the carriage raised clear of the wiper, with a restart's request for the machine back (MachineCutHolds,
// as the restart makes it) at each stage: the window's command thread holds the machine on loan. After it, the
// board receives no homing, move or forward jog (the running jog is stopped), nothing is stored, no error is raised,
// the board comes to a stand once the thread gave the machine back, and the log names the restart, no fault.
TEST(WiperDownSearch, SteppedSearchEndedByARestartAtEachStageStoresAndMovesNothing) {
    const Stage stages[] = {
        {"the search over the sensor", true, 1},
        {"the first settle", false, 1},
        {"the slow search", true, 2},
        {"the last settle", false, 2},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        PageBench bench({.model = "12", .level = 5, .stepped = true});
        auto board = std::dynamic_pointer_cast<qv::sim::VzbMotionBoard>(bench.Machine()->Device("Wiper"));
        ASSERT_NE(board, nullptr);
        board->setHomeSwitchAt(100);
        board->setHomeSwitchRepeat(4000);
        ASSERT_EQ(CTRL_ExecuteCommand(CMD_Z_HOME | CMD_WAIT, 0), 1);
        ASSERT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT,
                                      ParmInt("Motion.Carriage.WipingPositionZ") + ZMm(3), 0, 1),
                  1);
        ParmTree.openGroup = 9;
        ASSERT_TRUE(bench.Show(kTree));
        const int before = ParmInt("Motion.Wiper.DownPos");
        bench.Trace().Clear();
        const qvtest::LogRingCapture log;

        struct Request {
            std::atomic<bool> made{false};
            std::uint64_t token = 0;
            std::size_t traced = 0;  // trace lines before it
        };
        auto request = std::make_shared<Request>();  // the cycles' callback outlives this case
        const std::string jog = stage.jogOn ? "Jog(Wiper, 0, 1," : "Jog(Wiper, 0, 0,";
        bench.Machine()->Stepper().add([request, jog, count = stage.count, &trace = bench.Trace()](std::int64_t) {
            if (request->made) return;
            const std::vector<std::string> lines = trace.Lines();
            const auto jogs = std::count_if(lines.begin(), lines.end(),
                                            [&](const std::string& l) { return l.starts_with(jog); });
            if (jogs < count) return;
            request->token = MachineCutHolds();
            request->traced = lines.size();
            request->made = true;
        });
        ASSERT_TRUE(QVFpage::Find(kTree)->OnCommand(kFindIt, false));
        ASSERT_TRUE(bench.WaitCommands(kLimitMs));
        ASSERT_TRUE(request->made) << "the search never got there";
        MachineLiftCut(request->token);
        bench.Pump();

        std::vector<std::string> after;
        const std::vector<std::string> lines = bench.Trace().Lines();
        for (std::size_t i = request->traced; i < lines.size(); ++i)
            if (!lines[i].starts_with("ShowPage(" + std::string(kTree))) after.push_back(lines[i]);
        const std::vector<std::string> jogOff{"Jog(Wiper, 0, 0, 0, -2147483648, -2147483648, -2147483648)"};
        EXPECT_EQ(after, stage.jogOn ? jogOff : std::vector<std::string>{});
        EXPECT_TRUE(bench.Trace().Lines("Save(").empty());
        EXPECT_TRUE(bench.Trace().Lines("ErrorDialog").empty());
        EXPECT_EQ(ParmInt("Motion.Wiper.DownPos"), before);
        EXPECT_EQ(std::string(bench.Panel().CurrentPage()->Name()), kTree);
        // The jog's stop was given (above); the board ends it after its own stop delay, in the cycles that follow.
        for (int ms = 0; ms < 1000 && (board->statusWord() & qv::sim::VzbMotionBoard::kExecute); ms += 10)
            bench.Machine()->RunMs(10);
        EXPECT_FALSE(board->statusWord() & qv::sim::VzbMotionBoard::kExecute) << "the wiper still moves";
        EXPECT_TRUE(log.Holds("a restart ended the search"));
        EXPECT_FALSE(log.Holds("not passed within") || log.Holds("not found within"));
    }
}

}  // namespace wiper_cut
