// The wiper's down-position search against a small wiper model: a drive that jogs and moves on the search's
// own clock and a home sensor laid out along its travel; the machine side's storing and the page's dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"
#include "page_bench.h"
#include "pages/wiper_down_search.h"
#include "state/machine_model.h"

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
    bool sensorStuck = false;        // the input never leaves 1
    double faultAtPosition = -1;     // the drive faults once it passes this position
    std::vector<std::string> trace;

    bool HasDrive() override { return drive; }
    void SetRoundUp(int value) override { trace.push_back("EncoderRoundUp " + std::to_string(value)); }
    bool Home() override {
        trace.push_back("Home");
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
    void Wait(int ms) override {
        now_ += ms;
        position_ += speed_ * ms / 1000.0;
    }
    std::int64_t NowMs() override { return now_; }
    void StoreDownPosition(int position) override { trace.push_back("Store " + std::to_string(position)); }
    void ShowLocalMode() override { trace.push_back("LocalModePage"); }
    int JogSpeed() override { return jogSpeed; }
    int WiperStep() override { return step; }
    int ToStartSpeed() override { return 11; }

    std::int64_t now_ = 0;

private:
    double position_ = 0;
    double speed_ = 0;
    int lastInput_ = 1;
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
