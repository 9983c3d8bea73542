// The start-up sequence and the carriage procedures on scripted units, stepped on simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_env.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine_fixture.h"
#include "restart_request.h"

using namespace machine_test;

namespace {

std::vector<std::pair<const char*, double>> StartupParameters() {
    return {{"Motion.Carriage.JogSpeed", 40},
                       {"Motion.Carriage.MaxSpeedRange", 1000},
                       {"Motion.Carriage.MaintenancePosition", 5000},
                       {"Motion.Carriage.PrintingWidth", 401},
                       {"Status.StartupRetryCount", 2},
                       {"Motion.Carriage.CalibratedSpeed1Forward", 0},
                       {"Motion.Carriage.CalibratedSpeed1Reverse", 0},
                       {"Motion.Carriage.CalibratedSpeed2Forward", 0},
                       {"Motion.Carriage.CalibratedSpeed2Reverse", 0},
                       {"Motion.Carriage.CalibratedSpeed3Forward", 0},
                       {"Motion.Carriage.CalibratedSpeed3Reverse", 0}};
}

// The scripted machine with the start-up parameters and 10 ms cycles (the sequence's waits are seconds long).
class StartupMachine : public TestMachine {
public:
    explicit StartupMachine(int model) : TestMachine(model, StartupParameters()) {
        // A new machine's sequence runs, whatever stop an earlier test in this process asked for.
        StartupAbortRequest = false;
        stepper.setPeriodUs(10000);
        x.axes[0].refDone = 0;
        z.axes[0].refDone = 0;
    }
    int Count(int code) {
        auto c = app.Codes();
        return static_cast<int>(std::count(c.begin(), c.end(), code));
    }
    bool Requested(ScriptedDriver& d) {
        for (int r = 0; r < 4; ++r)
            if (d.requests[0][r]) return true;
        return false;
    }
};

// Runs a test in another working folder.
struct WorkingFolder {
    explicit WorkingFolder(const std::string& path) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingFolder() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

}  // namespace

TEST(StartupSequence, ReachesTheParkedCarriageAndStartsTheMediaMeter) {
    StartupMachine t(9);
    EXPECT_TRUE(CTRL_StartupSequence());
    EXPECT_TRUE(t.x.axes[0].refDone);
    EXPECT_TRUE(t.z.axes[0].refDone);
    EXPECT_EQ(ParmInt("Status.StartupRetryCount"), 0);
    EXPECT_EQ(t.machine.XImage.Power, 0);  // channel 28 released after the park
    EXPECT_EQ(CTRL_GetStatusText(), "");
    EXPECT_TRUE(t.app.Codes().empty());
}

// Models 5 and 6 check the wiper's travel at start (start, then end). Their motion PLC reports the wiper at its end
// until it is moved down; left there it would block the X homing and the capping with "Wiper engaged".
TEST(StartupSequence, TheWiperTravelCheckEndsWithTheWiperDown) {
    for (int model : {5, 6}) {
        SCOPED_TRACE(model);
        StartupMachine t(model);
        t.machine.WiperUnit = nullptr;  // the wiper is the motion PLC's
        std::vector<int> served;
        t.stepper.add([&](std::int64_t) {
            if (!t.machine.WiperRequest) return;
            const int target = t.machine.WiperTarget;
            served.push_back(target);
            t.machine.WiperStart = target == 1;
            t.machine.WiperEnd = target == 2;
            t.machine.WiperDown = target == 0;
            t.machine.WiperRequest = 0;
            t.machine.WiperEvent.Set();
        });
        EXPECT_TRUE(CTRL_StartupSequence());
        EXPECT_EQ(served, (std::vector<int>{1, 2, 0}));
        EXPECT_EQ(CTRL_GetStatus(30), 1);  // the wiper clear
        EXPECT_TRUE(t.x.axes[0].refDone);
        EXPECT_TRUE(t.app.Codes().empty()) << ::testing::PrintToString(t.app.Codes());
    }
}

TEST(StartupSequence, AFoldAtStartStopsBeforeTheBeltMoves) {
    StartupMachine t(3);
    t.machine.MediaFeed.FoldDetected = 1;
    EXPECT_FALSE(CTRL_StartupSequence());
    EXPECT_EQ(t.Count(54), 1);
    EXPECT_EQ(t.media.axes[0].target, 0);
    EXPECT_EQ(t.machine.MediaImage.Power, 0);
}

TEST(StartupSequence, AFailedBeltCheckSwitchesTheBeltPowerOff) {
    StartupMachine t(3);
    t.media.outcome[0] = ScriptedDriver::Outcome::Fail;
    EXPECT_FALSE(CTRL_StartupSequence());
    EXPECT_EQ(CTRL_GetStatus(9), 0);
    EXPECT_EQ(t.machine.MediaImage.Power, 0);
}

TEST(StartupSequence, AnXFaultThatKeepsComingBackEndsWith53AfterFiveTries) {
    StartupMachine t(9);
    // The drive reset pulse goes through the motion controller.
    ScriptedDriver motion{"Motion", 103};
    t.machine.MotionUnit = &motion;
    // The fault clears after each reset pulse and comes back with the next power pulse.
    int powerPulses = 0;
    std::uint8_t lastPower = 0;
    t.stepper.add([&](std::int64_t) {
        std::uint8_t power = t.machine.XImage.Power;
        if (power && !lastPower) {
            ++powerPulses;
            t.x.axes[0].fault = 1;
        }
        if (t.machine.DriveResetPulse) t.x.axes[0].fault = 0;
        lastPower = power;
    });
    EXPECT_FALSE(CTRL_StartupSequence());
    EXPECT_EQ(t.Count(53), 1);
    EXPECT_EQ(powerPulses, 5);
    EXPECT_FALSE(t.x.axes[0].refDone);
    t.machine.MotionUnit = nullptr;
}

TEST(StartupSequence, ModelZeroHomesXWithoutWakeAndShake) {
    StartupMachine t(0);
    t.machine.CappingOpenFeedback = 1;
    t.machine.CappingClosedFeedback = 1;
    t.x.axes[0].fault = 1;  // would fail the wake and shake at once
    CTRL_StartupSequence();
    EXPECT_EQ(t.Count(53), 0);
}

// After a restart the drive may still hold its reference: homing is skipped, and with it the power-up that
// homing gives the drive before the park moves it.
TEST(StartupSequence, AReferencedCarriageIsPoweredBeforeItIsParked) {
    StartupMachine t(9);
    t.x.axes[0].refDone = 1;
    int poweredCycles = 0, poweredAtMove = -1;
    t.stepper.add([&](std::int64_t) {
        poweredCycles = t.machine.XImage.Power ? poweredCycles + 1 : 0;
        if (poweredAtMove < 0 && t.x.requests[0][1]) poweredAtMove = poweredCycles;
    });
    EXPECT_TRUE(CTRL_StartupSequence());
    // 10 ms cycles: powered for most of the half second homing would have given it.
    EXPECT_GE(poweredAtMove, 40);
}

TEST(StartupSequence, AReferencedCappedMachineOnlyRefreshesItsState) {
    StartupMachine t(3);
    t.x.axes[0].refDone = 1;
    t.z.axes[0].refDone = 1;
    t.machine.ZImage.Position = ParmInt("Motion.Carriage.CappingPositionZ");
    if (!CTRL_GetStatus(33)) GTEST_SKIP() << "capping position not closed on this fixture";
    EXPECT_TRUE(CTRL_StartupSequence());
    EXPECT_FALSE(t.Requested(t.x));
    EXPECT_EQ(t.media.axes[0].target, 0);
}

TEST(CarriageCalibration, ASpeedAlwaysTooHighEndsEachDirectionAtOne) {
    StartupMachine t(4);
    ScriptedDriver motion{"Motion", 103};
    t.machine.MotionUnit = &motion;
    t.machine.MotionStatusWord = 0x7FFFFFF;
    t.machine.CappingOpenFeedback = 1;
    t.machine.CappingClosedFeedback = 1;
    EXPECT_TRUE(CTRL_CalibrateCarriageSpeed());
    EXPECT_TRUE(t.app.Codes().empty());
    for (const char* key : {"Motion.Carriage.CalibratedSpeed1Forward", "Motion.Carriage.CalibratedSpeed1Reverse",
                            "Motion.Carriage.CalibratedSpeed3Forward", "Motion.Carriage.CalibratedSpeed3Reverse"})
        EXPECT_EQ(ParmInt(key), 1) << key;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(CalibrationProgress[i].load(), 3) << i;
    t.machine.MotionUnit = nullptr;
}

TEST(DualXCheck, WritesOneLinePerPositionAndSwitchesThePowerOffAfterAFailedPark) {
    qvtest::TempDir dir;
    WorkingFolder cd(dir.str());
    StartupMachine t(4);
    t.machine.CappingOpenFeedback = 1;
    t.machine.CappingClosedFeedback = 1;
    EXPECT_TRUE(CTRL_CheckDualXEncoders());
    std::ifstream in(dir.str() + "/" + kDualXCheckFile);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    EXPECT_EQ(lines, 2);  // 400 and 400.5 mm below 401
    EXPECT_EQ(t.machine.XImage.Power, 0);

    t.x.outcome[0] = ScriptedDriver::Outcome::Fail;
    EXPECT_FALSE(CTRL_CheckDualXEncoders());
    EXPECT_EQ(t.machine.XImage.Power, 0);
}

namespace {

// The carriage travels to its move's target at up to 4 mm a cycle, slowing over the last part of the way (an
// eighth of what is left, at least 0.1 mm a cycle); its encoder image follows, and the move completes once it is
// there.
void RampCarriage(StartupMachine& t) {
    t.x.cycles[0] = 1 << 30;  // the scripted completion never comes
    t.stepper.add([&t](std::int64_t) {
        ScriptedDriver& x = t.x;
        if (!x.requests[0][1]) return;
        const int at = x.axes[0].actualPosition, left = x.axes[0].target - at;
        const int step = std::clamp(std::abs(left) / 8, 10, 400);
        const int next = std::abs(left) <= step ? at + left : at + (left > 0 ? step : -step);
        x.axes[0].actualPosition = next;
        t.machine.XImage.Position = next;
        if (next == x.axes[0].target)
            for (auto& r : x.requests[0]) r = 0;
    });
}

int FileLines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    return lines;
}

}  // namespace

// The park to the capping (after the dual-X encoder scan) and the start-up sequence's park and capping, with a
// restart's request at each stage while the carriage still moves or settles: the carriage's move runs to its end,
// no further move follows, the heads are capped only over a carriage that stands at its capping position (and
// then capped), nothing more is recorded, no error is raised, and every drive stands when the thread gives the
// machine back.
TEST(CarriageParkEndedByARestart, CapsOnlyOverAStandingCarriage) {
    constexpr int kScanStart = 40000;  // 400 mm
    struct Case {
        const char* name;
        bool startup;  // the start-up sequence, else the dual-X encoder scan and its park
        std::function<bool(StartupMachine&)> stage;
        bool capped;
        int recorded;  // lines of the scan's file
    };
    const auto parking = [](StartupMachine& t) { return t.x.requests[0][1] && t.x.axes[0].target == 0; };
    const Case cases[] = {
        {"the park, far from the capping", false,
         [parking](StartupMachine& t) { return parking(t) && t.machine.XImage.Position > kScanStart / 2; }, true, 2},
        {"the park's last millimetre", false,
         [parking](StartupMachine& t) {
             const int x = t.machine.XImage.Position;
             return parking(t) && x > 0 && x < 100;
         },
         true, 2},
        {"the scan's settle at its first position", false,
         [](StartupMachine& t) {
             return t.x.axes[0].done.IsSet() && !t.x.requests[0][1] && t.machine.XImage.Position == kScanStart;
         },
         false, 0},
        {"the start-up sequence's move to the capping position", true,
         [parking](StartupMachine& t) { return parking(t) && t.machine.XImage.Position < kScanStart / 2; }, true, 0},
        {"the start-up sequence's closing of the capping", true,
         [](StartupMachine&) { return CTRL_GetStatusText().starts_with("<Closing capping>"); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        WorkingFolder cd(dir.str());
        StartupMachine t(9);
        t.x.axes[0].refDone = t.z.axes[0].refDone = 1;
        t.machine.XImage.Position = t.x.axes[0].actualPosition = kScanStart / 2 + 10000;
        RampCarriage(t);
        // Every capping move, and whether the carriage still moved then: watched in every cycle and when the thread
        // ends.
        const int cappingZ = ParmInt("Motion.Carriage.CappingPositionZ");
        std::vector<bool> capping;  // each capping move: whether the carriage still moved
        bool closing = false;
        const auto watch = [&] {
            const bool now = t.z.requests[0][1] && t.z.axes[0].target == cappingZ;
            if (now && !closing) capping.push_back(t.x.requests[0][1] != 0);
            closing = now;
        };
        t.stepper.add([&](std::int64_t) { watch(); });
        RestartRequest request(t, [&] { return c.stage(t); },
                               c.startup ? RestartRequest::Ends::StartupSequence : RestartRequest::Ends::Holds);
        std::optional<std::size_t> cappedBefore;  // capping moves when the request came
        t.stepper.add([&](std::int64_t) {
            if (request.Made() && !cappedBefore) cappedBefore = capping.size();
        });
        ASSERT_TRUE(request.Run([&] { c.startup ? CTRL_StartupSequence() : CTRL_CheckDualXEncoders(); }));
        ASSERT_TRUE(request.Made());
        watch();
        EXPECT_EQ(request.MovesAfter(t.x), 0) << "a carriage move after the request";
        EXPECT_EQ(std::count(capping.begin(), capping.end(), true), 0) << "capped over a moving carriage";
        EXPECT_EQ(capping.size() > cappedBefore.value_or(0), c.capped);
        EXPECT_EQ(t.app.Codes(), std::vector<int>{});
        EXPECT_FALSE(CTRL_CommandEvent(CMD_ERROR)->IsSet());
        for (ScriptedDriver* d : {&t.x, &t.media, &t.z, &t.wiper})
            EXPECT_FALSE(t.Requested(*d)) << d->name << " still moves";
        if (!c.startup) { EXPECT_EQ(FileLines(dir.str() + "/" + kDualXCheckFile), c.recorded); }
    }
}
