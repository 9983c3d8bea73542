// "Find it" of the mechanical parameters tree on the stepped wiper board: the search's steps against the board's
// own homing, jogging and moves and a home cam that passes the switch once a turn; the position stored in its
// group file; a board error during the slow search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "frameworklib/ui/qvfpage.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "page_bench.h"
#include "pages/parm_tree.h"
#include "pages/wiper_down_search.h"
#include "sim/devices/vzb_motion_board.h"
#include "stepped_machine.h"

namespace {

using pagetest::PageBench;

constexpr const char* kTree = "MechanicalParametersTree";
constexpr int kFindIt = 1036;
// Only to end a hung search: a sanitized build steps the search's cycles many times slower (a minute and a half
// alone under AddressSanitizer).
constexpr int kSearchLimitMs = 600000;
constexpr int kTurn = 4000;      // encoder counts per turn of the wiper's shaft
constexpr int kCamWidth = 100;   // the switch is on within this of the cam

struct SearchCase {
    const char* model;
    int jog, step;  // the model's wiper jog speed and step
};

// The machine's wiper board, its cam set up, and the carriage raised clear of the wiper as the operator leaves it.
std::shared_ptr<qv::sim::VzbMotionBoard> prepare(PageBench& bench) {
    auto wiper = std::dynamic_pointer_cast<qv::sim::VzbMotionBoard>(bench.Machine()->Device("Wiper"));
    if (!wiper) return nullptr;
    wiper->setHomeSwitchAt(kCamWidth);
    wiper->setHomeSwitchRepeat(kTurn);
    if (CTRL_ExecuteCommand(CMD_Z_HOME | CMD_WAIT, 0) != 1) return nullptr;
    if (CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.WipingPositionZ") + ZMm(3), 0, 1) != 1)
        return nullptr;
    ParmTree.openGroup = 9;
    if (!bench.Show(kTree)) return nullptr;
    bench.Trace().Clear();
    return wiper;
}

// The search's own lines: the drive settings, wiper commands, jogs, moves, the save and the page it shows.
std::vector<std::string> searchLines(PageBench& bench) {
    std::vector<std::string> lines;
    for (const std::string& l : bench.Trace().Lines())
        if (l.starts_with("Set(Wiper") || l.starts_with("CTRL_ExecuteCommand(CMD_WIPER") || l.starts_with("Jog(Wiper") ||
            l.starts_with("Move(Wiper") || l.starts_with("Save(") || l.starts_with("ShowPage(") ||
            l.starts_with("ErrorDialog"))
            lines.push_back(l);
    return lines;
}

int distanceToCam(int position) {
    const int phase = ((position % kTurn) + kTurn) % kTurn;
    return std::min(phase, kTurn - phase);
}

std::string groupFilesText(const std::filesystem::path& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".par") {
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    return all;
}

class SteppedWiperSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(SteppedWiperSearch, FindsTheCamAndStoresItsPosition) {
    const SearchCase& c = GetParam();
    PageBench bench({.model = c.model, .level = 5, .stepped = true});
    ASSERT_NE(prepare(bench), nullptr);
    ASSERT_TRUE(QVFpage::Find(kTree)->OnCommand(kFindIt, false));
    ASSERT_TRUE(bench.WaitCommands(kSearchLimitMs));
    bench.Pump();

    const std::vector<std::string> lines = searchLines(bench);
    ASSERT_EQ(lines.size(), 12u) << testing::PrintToString(lines);
    const int down = ParmInt("Motion.Wiper.DownPos");
    const std::string jogOff = "Jog(Wiper, 0, 0, 0, -2147483648, -2147483648, -2147483648)";
    EXPECT_EQ(lines[0], "Set(Wiper, EncoderRoundUp, , 0)");
    EXPECT_EQ(lines[1], "CTRL_ExecuteCommand(CMD_WIPER_HOME|CMD_WAIT)");
    EXPECT_EQ(lines[2], "Jog(Wiper, 0, 1, 0, " + std::to_string(c.jog) + ", -2147483648, -2147483648)");
    EXPECT_EQ(lines[3], jogOff);
    EXPECT_EQ(lines[4], "CTRL_ExecuteCommand(CMD_WIPER_HOME|CMD_WAIT)");
    // Twenty steps past the cam the fast jog met, at the speed to the start.
    const int target = std::atoi(lines[5].c_str() + std::string("Move(Wiper, 0, ").size());
    EXPECT_LE(distanceToCam(target - 20 * c.step), kCamWidth + c.jog / 50) << lines[5];
    EXPECT_NE(lines[5].find(", " + std::to_string(ParmInt("Motion.Wiper.ToStartSpeed")) + ")"), std::string::npos)
        << lines[5];
    EXPECT_EQ(lines[6], "Jog(Wiper, 0, 1, 0, " + std::to_string(c.jog / 20) + ", -2147483648, -2147483648)");
    EXPECT_EQ(lines[7], jogOff);
    EXPECT_EQ(lines[8], "Save(Motion.Wiper.DownPos, " + std::to_string(down) + ")");
    EXPECT_EQ(lines[9], "CTRL_ExecuteCommand(CMD_WIPER_HOME|CMD_WAIT)");
    EXPECT_EQ(lines[10], "Set(Wiper, EncoderRoundUp, , " + std::to_string(down) + ")");
    EXPECT_EQ(lines[11], "ShowPage(LocalModePage)");
    // The slow jog stopped on the next cam, and the group file holds the position.
    EXPECT_LE(distanceToCam(down), kCamWidth + 2) << down;
    EXPECT_NE(groupFilesText(bench.Folder()).find(std::to_string(down)), std::string::npos);
}

TEST_P(SteppedWiperSearch, ABoardErrorDuringTheSlowSearchStopsIt) {
    const SearchCase& c = GetParam();
    PageBench bench({.model = c.model, .level = 5, .stepped = true});
    auto wiper = prepare(bench);
    ASSERT_NE(wiper, nullptr);
    const int before = ParmInt("Motion.Wiper.DownPos");
    const std::string slowJog = "Jog(Wiper, 0, 1, 0, " + std::to_string(c.jog / 20);
    // The board errs in the first cycle of the slow jog's motion, on the cycles' own thread, however fast the
    // search runs.
    auto faultAt = std::make_shared<std::int64_t>(-1);  // the callback outlives this test's locals
    bench.Machine()->Stepper().add([faultAt, wiper, slowJog, &trace = bench.Trace()](std::int64_t nowUs) {
        if (*faultAt >= 0 || !(wiper->statusWord() & qv::sim::VzbMotionBoard::kExecute)) return;
        for (const std::string& l : trace.Lines("Jog(Wiper"))
            if (l.starts_with(slowJog)) {
                *faultAt = nowUs;
                wiper->boardError(10);  // encoder failure
            }
    });
    ASSERT_TRUE(QVFpage::Find(kTree)->OnCommand(kFindIt, false));
    ASSERT_TRUE(bench.WaitCommands(kSearchLimitMs));
    bench.Pump();

    const std::vector<std::string> jogs = bench.Trace().Lines("Jog(Wiper");
    ASSERT_FALSE(jogs.empty());
    EXPECT_EQ(jogs.back(), "Jog(Wiper, 0, 0, 0, -2147483648, -2147483648, -2147483648)");
    EXPECT_TRUE(bench.Trace().Lines("Save(").empty());
    EXPECT_TRUE(bench.Trace().Lines("ShowPage(LocalModePage)").empty());
    EXPECT_EQ(ParmInt("Motion.Wiper.DownPos"), before);
    EXPECT_EQ(std::string(bench.Panel().CurrentPage()->Name()), kTree);
    // The search left at its next polls, not at the slow search's time limit.
    ASSERT_GE(*faultAt, 0);
    EXPECT_LT(bench.Machine()->Stepper().nowUs() - *faultAt, 2'000'000);
    EXPECT_EQ(bench.Trace().Lines("ErrorDialog(500"), std::vector<std::string>{"ErrorDialog(500, <Wiper unit>|<Encoder failure>)"});
}

INSTANTIATE_TEST_SUITE_P(Models, SteppedWiperSearch,
                         testing::Values(SearchCase{"10", 1000, 557}, SearchCase{"12", 2000, 1114}),
                         [](const auto& info) { return std::string("model") + info.param.model; });

}  // namespace
