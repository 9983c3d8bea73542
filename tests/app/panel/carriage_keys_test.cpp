// The panel's keys that move the carriage, on the program's panel over the stepped machines of the three model
// families: judged by the simulated X drive's own position, read twice apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "page_bench.h"
#include "sim/devices/cia402_drive.h"
#include "state/command_ids.h"
#include "stepped_machine.h"

namespace {

using pagetest::PageBench;
using Lines = std::vector<std::string>;

// The carriage stands clear of the capping, the wiper and the belt, as the interlocks of its motions see it.
const std::vector<std::pair<std::string, std::string>> kClear = {
    {"Motion.Carriage.WipingPositionZ", "-100000"},
    {"Motion.CarriageHeight.Offset", "-100000"},
    {"Motion.Carriage.CappingPositionZ", "100000"},
};

constexpr int kXHome = 1354, kZHome = 1362;  // the diagnostics page's "Home" of the carriage and of its height

struct KeyCase {
    const char* model;
    const char* page;
};

class CarriageKeys : public ::testing::TestWithParam<KeyCase> {};

std::shared_ptr<qv::sim::Cia402Drive> xDrive(PageBench& bench) {
    return std::dynamic_pointer_cast<qv::sim::Cia402Drive>(bench.Machine()->Device("Xaxis"));
}

// The jog bar's arrows are enabled once the machine reads its covers closed (a belt machine's door inputs settle
// after its start); false when they are not within 20 s of the bench's clock.
bool arrowsEnabled(PageBench& bench) {
    for (int tick = 0; tick < 40; ++tick) {
        if (bench.Widget(ID_LEFT)->enabled && bench.Widget(ID_RIGHT)->enabled) return true;
        bench.Tick();
    }
    return false;
}

// The carriage homed from the diagnostics page, as the start-up sequence leaves it: a jog then runs as a move to the
// axis' limit, which the drive starts only with its power on. The page is shown afterwards.
void homeCarriage(PageBench& bench, const char* page) {
    ASSERT_TRUE(bench.Show("Diagnostics"));
    ASSERT_TRUE(arrowsEnabled(bench));
    ASSERT_TRUE(bench.Touch(kXHome));
    ASSERT_TRUE(bench.WaitCommands(60000));
    ASSERT_TRUE(bench.Trace().Lines("ErrorDialog").empty()) << testing::PrintToString(bench.Trace().Lines());
    ASSERT_TRUE(bench.Show(page));
    ASSERT_TRUE(arrowsEnabled(bench));
}

bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Where the line stands in the trace; lines.size() when it is not there.
std::size_t at(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

// Each arrow of the jog bar, held 2 s on the home page and on the diagnostics page of a machine whose carriage was
// homed, moves the carriage its way and stops it at the release; its drive is powered for the jog and the power
// given back once it stands; no error.
TEST_P(CarriageKeys, HeldArrowsJogTheCarriageAndTheirReleaseStopsIt) {
    QVTEST_COST(20);
    PageBench bench({.model = GetParam().model, .level = 5, .stepped = true, .parameters = kClear});
    homeCarriage(bench, GetParam().page);
    if (HasFatalFailure()) return;
    const std::shared_ptr<qv::sim::Cia402Drive> x = xDrive(bench);
    ASSERT_NE(x, nullptr);
    struct Arrow {
        int id;
        int direction;  // the drive's position grows (1) or falls (-1)
    };
    // From the home at the axis' low end: left first, then right back.
    for (const Arrow arrow : {Arrow{ID_LEFT, 1}, Arrow{ID_RIGHT, -1}}) {
        SCOPED_TRACE(arrow.id);
        bench.Trace().Clear();
        const double before = x->position();
        ASSERT_TRUE(bench.Hold(arrow.id, 1000));
        const double early = x->position();
        bench.Tick(2);  // held on
        const double late = x->position();
        EXPECT_GT((early - before) * arrow.direction, 0) << before << " " << early;
        EXPECT_GT((late - early) * arrow.direction, 0) << early << " " << late;
        ASSERT_TRUE(bench.Release(arrow.id));
        bench.Tick(2);
        const double stopped = x->position();
        bench.Tick(2);
        EXPECT_EQ(x->position(), stopped) << "still moving after the release";
        const Lines lines = bench.Trace().Lines();
        const std::string start = "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 1, " +
                                  std::to_string(arrow.id == ID_LEFT ? 1 : 0) + ")";
        const std::string stop = "CTRL_ExecuteCommand(CMD_X_JOG|CMD_WAIT, 0, 0)";
        ASSERT_TRUE(has(lines, start) && has(lines, stop)) << testing::PrintToString(lines);
        EXPECT_LT(at(lines, "CTRL_SetOutput(28, 1)"), at(lines, start)) << testing::PrintToString(lines);
        EXPECT_GT(at(lines, "CTRL_SetOutput(28, 0)"), at(lines, stop)) << testing::PrintToString(lines);
        EXPECT_TRUE(bench.Trace().Lines("ErrorDialog").empty()) << testing::PrintToString(lines);
    }
}

class CarriageByModel : public ::testing::TestWithParam<const char*> {};

// The cleaning page's carriage maintenance key takes the homed carriage to its maintenance position, its drive
// powered for the move and the power given back.
TEST_P(CarriageByModel, TheMaintenanceKeyTakesTheCarriageThere) {
    QVTEST_COST(15);
    // The carriage height homed too: the key opens the capping first, to 4 mm over the wiping height, which is
    // where the height homes (100 counts a millimetre).
    PageBench bench({.model = GetParam(), .level = 5, .stepped = true,
                     .parameters = {{"Motion.CarriageHeight.EncoderResolution", "2540"},
                                    {"Motion.Carriage.WipingPositionZ", "-400"},
                                    {"Motion.CarriageHeight.Offset", "-400"},
                                    {"Motion.Carriage.CappingPositionZ", "100000"},
                                    {"Motion.Carriage.MaintenancePosition", "50000"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    ASSERT_TRUE(bench.Touch(kZHome));
    ASSERT_TRUE(bench.WaitCommands(60000));
    homeCarriage(bench, "Cleaning");
    if (HasFatalFailure()) return;
    const double before = xDrive(bench)->position();
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(ID_CARRIAGE_MAINTENANCE));
    ASSERT_TRUE(bench.WaitCommands(60000));
    const Lines lines = bench.Trace().Lines();
    const std::string move = "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 50000, 0, ";
    const auto moved = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(move, 0) == 0; });
    ASSERT_NE(moved, lines.end()) << testing::PrintToString(lines);
    EXPECT_LT(at(lines, "CTRL_SetOutput(28, 1)"), static_cast<std::size_t>(moved - lines.begin()));
    EXPECT_GT(at(lines, "CTRL_SetOutput(28, 0)"), static_cast<std::size_t>(moved - lines.begin()));
    EXPECT_NE(xDrive(bench)->position(), before);
    const double there = xDrive(bench)->position();
    bench.Tick(2);
    EXPECT_EQ(xDrive(bench)->position(), there);
    EXPECT_TRUE(bench.Trace().Lines("ErrorDialog").empty()) << testing::PrintToString(lines);
}

// A jog the drive refuses all the same (it reports a halt) is shown in an error box on every model, once: where the model's error hook keeps a halted
// drive quiet (model 12), the panel shows the drive's error itself. The power is given back.
TEST_P(CarriageByModel, AJogTheDriveRefusesShowsItsErrorOnEveryModel) {
    QVTEST_COST(15);
    PageBench bench({.model = GetParam(), .level = 5, .stepped = true, .parameters = kClear});
    homeCarriage(bench, "LocalModePage");
    if (HasFatalFailure()) return;
    bench.Machine()->Device("Xaxis")->stickBits(0x6041, 0, 0x0100, 0x0100);
    bench.Trace().Clear();
    const double before = xDrive(bench)->position();
    ASSERT_TRUE(bench.Hold(ID_RIGHT, 1500));
    ASSERT_TRUE(bench.Release(ID_RIGHT));
    bench.Tick(2);
    EXPECT_EQ(xDrive(bench)->position(), before);
    const Lines lines = bench.Trace().Lines();
    EXPECT_EQ(bench.Trace().Lines("ErrorDialog(510").size(), 1u) << testing::PrintToString(lines);
    EXPECT_GT(at(lines, "CTRL_SetOutput(28, 0)"), at(lines, "CTRL_SetOutput(28, 1)")) << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Families, CarriageByModel, ::testing::Values("12", "10", "8"),
                         [](const auto& info) { return std::string("Model") + info.param; });

INSTANTIATE_TEST_SUITE_P(Families, CarriageKeys,
                         ::testing::Values(KeyCase{"12", "LocalModePage"}, KeyCase{"10", "LocalModePage"},
                                           KeyCase{"8", "LocalModePage"}, KeyCase{"12", "Diagnostics"},
                                           KeyCase{"10", "Diagnostics"}, KeyCase{"8", "Diagnostics"}),
                         [](const auto& info) {
                             return std::string("Model") + info.param.model + info.param.page;
                         });
