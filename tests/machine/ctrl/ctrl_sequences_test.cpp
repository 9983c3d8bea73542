// The command layer's longer sequences (washer, wiper, capping) and its reactions to raised errors.
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine_fixture.h"
#include "restart_request.h"
#include "state/print_engine_state.h"

#include <functional>
#include <tuple>

namespace machine_test {
namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST_F(MachineFixture, WasherRisesAndAWasherThatDoesNotComeDownEndsTheCommand) {
    t.Rebuild(12);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 1), 1);
    EXPECT_EQ(t.washerUnit.axes[0].target, 1);
    EXPECT_EQ(t.machine.WasherBusy.load(), 0);

    t.machine.WasherUp = 1;
    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 1), 1);
    EXPECT_TRUE(Contains(log.Texts(), "Washer already in requested position"));

    t.washerUnit.outcome[0] = ScriptedDriver::Outcome::Hang;
    std::int64_t start = t.stepper.nowUs();
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0), 0);
    EXPECT_GE(t.stepper.nowUs() - start, 60'000'000);
    EXPECT_EQ(t.app.Codes(), std::vector<int>{506});
    EXPECT_EQ(t.machine.WasherBusy.load(), 0);
}

TEST_F(MachineFixture, WiperHomeFindsTheDownSensorWithinItsLimit) {
    t.Rebuild(11);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT), 1);
    EXPECT_TRUE(t.wiper.axes[0].refDone);
    EXPECT_EQ(t.wiper.axes[0].target, -2000);  // models 10, 11 and 14 park the wiper after homing

    // The sensor never comes: the jog is stopped and the wiper's jog time-out raised. A wiper drive reports
    // its down sensor as its home input.
    t.machine.WiperHome = 0;
    t.wiper.axes[0].refDone = 0;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT), 0);
    EXPECT_EQ(t.app.Codes(), std::vector<int>{504});
    EXPECT_FALSE(t.wiper.IsJogging(0));
    EXPECT_FALSE(t.wiper.axes[0].refDone);
}

TEST_F(MachineFixture, WipingCycleRunsItsStepsAndStopsAtAFailure) {
    t.Rebuild(11);
    std::vector<std::pair<char, int>> moves;
    t.stepper.add([&](std::int64_t) {
        for (auto [unit, d] : {std::pair{'Z', &t.z}, std::pair{'W', &t.wiper}})
            if (d->requests[0][1] && d->elapsed[0] == 0) moves.emplace_back(unit, d->axes[0].target);
    });
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING | CMD_WAIT), 1);
    std::vector<std::pair<char, int>> expected = {{'Z', 1400}, {'W', 300}, {'Z', 1000}, {'W', 900},
                                                  {'Z', 1400}, {'W', 50}};
    EXPECT_EQ(moves, expected);

    moves.clear();
    t.wiper.outcome[0] = ScriptedDriver::Outcome::Fail;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING | CMD_WAIT), 0);
    expected = {{'Z', 1400}, {'W', 300}};
    EXPECT_EQ(moves, expected);
}

TEST_F(MachineFixture, LegacyCappingRequestsTheControllerAndWaitsForItsFeedback) {
    t.Rebuild(1);
    // The pending-commands service signals the capping event once the controller's feedback matches.
    t.stepper.add([&](std::int64_t) {
        ManualEvent* pending = t.machine.PendingCappingEvent;
        if (pending && !pending->IsSet() && t.machine.CappingOpenRequest == t.machine.CappingOpenFeedback)
            pending->Set();
    });
    t.machine.CappingOpenFeedback = 0;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1), 1);
    EXPECT_EQ(t.machine.CappingOpenRequest, 0);
    Parameters::SetId(kTestKeepCappingOpenId, 1);
    t.machine.CappingOpenFeedback = 1;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1), 1);
    EXPECT_EQ(t.machine.CappingOpenRequest, 1);
    // A carriage that moves while the capping closes.
    Parameters::SetId(kTestKeepCappingOpenId, 0);
    t.stepper.add([&](std::int64_t) { t.machine.XImage.Position += 10; });
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1), 0);
    EXPECT_EQ(t.app.Codes(), std::vector<int>{51});
}

TEST_F(MachineFixture, RaisedErrorsReachTheCommandLayer) {
    // A fold lifts the carriage clear of the media.
    FieldbusError(71, 1);
    EXPECT_TRUE(t.z.IsMoving(0));
    EXPECT_EQ(t.z.axes[0].target, 1400);
    CTRL_ClearErrorEvent();

    // An ink-supply error of colour 3 stops that colour's ink loading; a carriage-trap error stops all.
    ErrorRecord e;
    e.code = 500;
    e.deviceId = 104;
    e.value1 = 31;
    e.value2 = 3;
    t.machine.Ink.InkInletValve[2] = t.machine.Ink.InkInletValve[1] = 1;
    CTRL_OnUnitError(&e);
    EXPECT_EQ(QVFparm::Find("InkSupply.Color3.DisableInkLoading")->Value(), 1);
    EXPECT_EQ(QVFparm::Find("InkSupply.Color2.DisableInkLoading")->Value(), 0);
    EXPECT_EQ(CTRL_GetStatus(139 + 2), 1);
    EXPECT_EQ(CTRL_GetStatus(115 + 2), 0);
    EXPECT_EQ(CTRL_GetStatus(115 + 1), 1);
    EXPECT_TRUE(CTRL_CommandEvent(CMD_ERROR)->IsSet());

    ErrorRecord trap;
    trap.code = 64;
    trap.value1 = 32;
    CTRL_OnUnitError(&trap);
    EXPECT_EQ(QVFparm::Find("InkSupply.Color4.DisableInkLoading")->Value(), 1);
    EXPECT_EQ(CTRL_GetStatus(115 + 1), 0);

    // The motion controller lost the wiper: the carriage goes home and every other move is refused.
    CTRL_ClearErrorEvent();
    t.Cycles(5);
    ErrorRecord wiper;
    wiper.code = 500;
    wiper.deviceId = 103;
    wiper.value1 = '[';
    CTRL_OnUnitError(&wiper);
    EXPECT_EQ(t.machine.WiperPositionLost, 1);
    EXPECT_EQ(t.z.axes[0].target, 0);
    t.Cycles(5);
    CTRL_ClearErrorEvent();
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1500, 0, 0), 0);
    EXPECT_EQ(t.app.Codes().back(), 50);
}

}  // namespace
}  // namespace machine_test

namespace machine_test {
namespace {

// A unit standing for the legacy motion controller: counts its parameter pushes and encoder reads.
class MotionController : public ScriptedDriver {
public:
    MotionController() : ScriptedDriver("Motion", 103) {}
    bool UpdateSettings() override {
        ++pushes;
        return true;
    }
    bool WriteCommands() override {
        ++encoderReads;
        return encodersOk;
    }
    int pushes = 0, encoderReads = 0;
    bool encodersOk = true;
};

TEST_F(MachineFixture, MotionParametersArePushedOnlyToAReadyRealMachine) {
    MotionController motion;
    t.machine.MotionUnit = &motion;
    MachineStatusLine.Ready = false;
    CTRL_UpdateMotionParameters(true);
    EXPECT_EQ(motion.pushes, 0);
    MachineStatusLine.Ready = true;
    CTRL_UpdateMotionParameters(true);
    EXPECT_EQ(motion.pushes, 1);
    EXPECT_EQ(t.x.axes[0].jog[1], 200000);
    EXPECT_EQ(t.machine.ZImage.CappingOffset, 30);

    motion.encodersOk = false;
    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_GetStatus(19), 0);
    EXPECT_EQ(motion.encoderReads, 1);
    EXPECT_TRUE(Contains(log.Texts(), "UpdateEncoders Failed!"));
    {
        // In controller simulation the values are written but nothing is sent or read.
        MachineApp simulated({"-no_ctrl"});
        Parameters::Set("Motion.Carriage.AccelerationRamp", 2);
        CTRL_UpdateMotionParameters(true);
        CTRL_UpdateEncoders();
        EXPECT_EQ(motion.pushes, 1);
        EXPECT_EQ(motion.encoderReads, 1);
        EXPECT_EQ(CarriageAccel.load(), 50000);
    }
    MachineStatusLine.Ready = false;
    t.machine.MotionUnit = nullptr;
}

// Model 10's winder and unwinder, both steady, and the roll logic that confirms every automatic-mode change.
struct SteadyRolls {
    explicit SteadyRolls(TestMachine& t) {
        t.Rebuild(10);
        winder.axes[0].statusFlags[0] = unwinder.axes[0].statusFlags[0] = 1;
        t.machine.WinderUnit = &winder;
        t.machine.UnwinderUnit = &unwinder;
        t.stepper.add([](std::int64_t) { CTRL_CommandEvent(CMD_UW_SETOPMODE)->Set(); });
    }
    ScriptedDriver winder{"Winder", 6}, unwinder{"Unwinder", 7};
};

TEST_F(MachineFixture, FindDiametersFeedsForthAndBackInAutomaticMode) {
    SteadyRolls rolls(t);
    PrintingON = true;
    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT), 1);
    auto lines = log.Texts();
    EXPECT_TRUE(Contains(lines, "FIND_DIAMETERS: EnterAutoMode done"));
    EXPECT_TRUE(Contains(lines, "Avg Diameters: Unwinder=0 Winder=0"));
    EXPECT_EQ(t.media.axes[0].target, -5000);  // 50 mm back after 50 mm forward
    EXPECT_EQ(UwOpModeCounter.load(), 0);
    EXPECT_TRUE(static_cast<bool>(PrintingON));
    EXPECT_FALSE(FindDiametersRunning.load());
    PrintingON = false;
}

// The measure's belt moves need the belt's drive powered, which a job's start asks for only after it (a drive not
// powered refuses a move as halted): the measure powers it for its moves and leaves it as it found it.
TEST_F(MachineFixture, FindDiametersPowersTheBeltForItsMovesAndLeavesItAsFound) {
    SteadyRolls rolls(t);
    int moves = 0, unpowered = 0;
    t.stepper.add([&](std::int64_t) {
        if (!t.media.requests[0][1]) return;
        ++moves;
        if (!t.machine.MediaImage.Power) ++unpowered;
    });
    for (const bool poweredBefore : {false, true}) {
        SCOPED_TRACE(poweredBefore ? "powered before" : "not powered before");
        moves = unpowered = 0;
        CTRL_SetOutput(ctrl_output::kMediaPowerHold, poweredBefore ? 1 : 0);
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT), 1);
        EXPECT_GT(moves, 0);
        EXPECT_EQ(unpowered, 0) << "a move of the belt asked of an unpowered drive";
        EXPECT_EQ(t.machine.MediaImage.Power != 0, poweredBefore);
    }
    CTRL_SetOutput(ctrl_output::kMediaPowerHold, 0);
}

// A measure cut short (an error, a stop or a restart ends its backward settle) changes nothing: the forward
// measure's estimate is no better than the diameters before the command, which stay, history and all.
TEST_F(MachineFixture, FindDiametersCutAfterItsForwardMeasureKeepsTheDiametersBefore) {
    SteadyRolls rolls(t);
    ScriptedDriver& winder = rolls.winder;
    ScriptedDriver& unwinder = rolls.unwinder;
    for (RollRecord* roll : {&t.machine.WinderRoll, &t.machine.UnwinderRoll}) {
        roll->CountsPerRevolution = 1000;
        roll->Diameter.Set(300);
    }
    const PLOTTER::RollEstimates before = t.machine.SaveRollEstimates();
    bool forward = false, cut = false;
    t.stepper.add([&](std::int64_t) {
        // 50 mm of media turn the rolls by about 80 counts each: an estimate of about 200 mm.
        if (!forward && t.media.axes[0].target == 5000) {
            forward = true;
            winder.axes[0].actualPosition = winder.axes[0].actualPosition + 80;
            unwinder.axes[0].actualPosition = unwinder.axes[0].actualPosition + 80;
        }
        // The way back is cut short, as the program's stop ends it.
        if (!cut && t.media.axes[0].target == -5000) {
            cut = true;
            CTRL_AbortWaits();
        }
    });
    qvtest::LogRingCapture log;
    CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT);
    ASSERT_TRUE(forward && cut) << "the measure did not run as far as its way back";
    EXPECT_TRUE(Logged(log, "Diameters: Unwinder avg_d=198.94")) << "the forward measure estimated nothing";
    EXPECT_TRUE(Contains(log.Texts(), "FIND_DIAMETERS: the measure was cut by an error, a stop or a restart, "
                                      "the diameters are kept"));
    const PLOTTER::RollEstimates after = t.machine.SaveRollEstimates();
    for (const auto& [name, b, a] : {std::tuple{"unwinder", before.unwinder, after.unwinder},
                                     std::tuple{"winder", before.winder, after.winder}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(a.diameterRaw, b.diameterRaw);
        EXPECT_EQ(a.historyCount, b.historyCount);
        EXPECT_EQ(a.historyIndex, b.historyIndex);
        EXPECT_EQ(a.feedForwardGain, b.feedForwardGain);
    }
    EXPECT_FALSE(FindDiametersRunning.load());
    CTRL_ClearErrorEvent();
}

}  // namespace
}  // namespace machine_test

namespace machine_test {
namespace {

TEST(Interlocks, RefuseWithTheirErrors) {
    struct Case {
        const char* what;
        int model;
        std::function<void(TestMachine&)> setup;
        std::function<int()> command;
        int error;  // 0: accepted
    } cases[] = {
        {"X jog, Z not ready", 9, [](TestMachine& t) { t.z.axes[0].ready = 0; },
         [] { return CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, 1); }, 77},
        {"X jog, carriage below the belt", 9, [](TestMachine& t) { t.machine.ZImage.Position = 450; },
         [] { return CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, 1); }, 58},
        {"X jog stop, carriage low", 9, [](TestMachine& t) { t.machine.ZImage.Position = 450; },
         [] { return CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 1); }, 0},
        {"X home, carriage at the wiping height", 9, [](TestMachine& t) { t.machine.ZImage.Position = 1030; },
         [] { return CTRL_ExecuteCommand(CMD_X_HOME | CMD_WAIT); }, 58},
        {"X move, wiper position lost", 9, [](TestMachine& t) { t.machine.WiperPositionLost = 1; },
         [] { return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 10, 0, 5, 0, 0, 0); }, 50},
        {"X move, wiper lost, carriage down", 9,
         [](TestMachine& t) {
             t.machine.WiperPositionLost = 1;
             t.machine.ZImage.Position = 20;
             t.machine.WiperDown = 1;
             Parameters::Set("Motion.Carriage.WipingPositionZ", 0);
             Parameters::Set("Motion.CarriageHeight.Offset", 0);
         },
         [] { return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 10, 0, 5, 0, 0, 0); }, 0},
        {"Z down, carriage away from the capping", 9, [](TestMachine& t) { t.machine.XImage.Position = 500; },
         [] { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 300, 0, 0); }, 60},
        {"Z down without interlock", 9, [](TestMachine& t) { t.machine.XImage.Position = 500; },
         [] { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 300, 0, 1); }, 0},
        {"capping, Z not ready", 9, [](TestMachine& t) { t.z.axes[0].ready = 0; },
         [] { return CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1); }, 77},
        {"capping, wiper engaged", 9, [](TestMachine& t) { t.machine.WiperDown = 0; },
         [] { return CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1); }, 57},
        {"wiper jog, carriage low", 11, [](TestMachine& t) { t.machine.ZImage.Position = 1090; },
         [] { return CTRL_ExecuteCommand(CMD_WIPER_JOG | CMD_WAIT, 1); }, 56},
        {"legacy wiper move, carriage low", 9, [](TestMachine& t) { t.machine.WiperUnit = nullptr; t.machine.ZImage.Position = 1020; t.Rebuild(9); },
         [] { return CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1); }, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine t(c.model);
        c.setup(t);
        int result = c.command();
        if (c.error) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(t.app.Codes(), std::vector<int>{c.error});
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(t.app.Codes().empty());
        }
    }
}

TEST_F(MachineFixture, LegacyWiperMovesThroughTheWiperLogic) {
    t.machine.WiperUnit = nullptr;
    t.Rebuild(4);
    // The model's wiper logic serves the request and signals the wiper event.
    int served = -1;
    t.stepper.add([&](std::int64_t) {
        if (t.machine.WiperRequest) {
            served = t.machine.WiperTarget;
            t.machine.WiperRequest = 0;
            t.machine.WiperEvent.Set();
        }
    });
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 3), 1);
    EXPECT_EQ(served, 2);  // models 4, 7 and 9 park the wiper at its end
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1), 1);
    EXPECT_EQ(served, 1);
    // Z already homed and ready: nothing to do.
    t.z.axes[0].refDone = 1;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_HOME, 0), 0);
    EXPECT_FALSE(t.z.IsBusy(0));
}

}  // namespace
}  // namespace machine_test

namespace machine_test {
namespace {

// The scripted machine of a model, with steady rolls whose roll logic confirms every automatic-mode change and a
// carriage height whose image follows its drive.
struct CutRig {
    explicit CutRig(int model) : t(model) {
        winder.axes[0].statusFlags[0] = unwinder.axes[0].statusFlags[0] = 1;
        t.machine.WinderUnit = &winder;
        t.machine.UnwinderUnit = &unwinder;
        t.stepper.add([this](std::int64_t) {
            CTRL_CommandEvent(CMD_UW_SETOPMODE)->Set();
            t.machine.ZImage.Position = t.z.axes[0].actualPosition.load();
        });
        t.z.axes[0].actualPosition = t.machine.ZImage.Position.load();
    }
    ~CutRig() {
        JobState = printengine::kJobNone;
        ResumeRequest = 0;
        CTRL_ResetRemoteMode();
        CTRL_ClearErrorEvent();
    }
    bool ErrorEvent() { return CTRL_CommandEvent(CMD_ERROR)->IsSet(); }

    TestMachine t;
    ScriptedDriver winder{"Winder", 6}, unwinder{"Unwinder", 7};
};

// A wait that a restart's request ended is neither its condition nor a time-out: the washer lowering, the wiper
// homing's wait for its down sensor and its homing, and the wait for a carriage move still running raise no
// error and set no error event; the motion the thread gave runs to its end, and nothing follows it.
TEST(EndedWaits, RaiseNoFaultAndGiveNoMotionAfter) {
    struct Case {
        const char* wait;
        int model;
        std::function<void(CutRig&)> setup;
        std::function<bool(CutRig&)> stage;
        std::function<int()> command;
        bool homed;  // the wiper referenced at the end: only by the homing the thread gave before the request
    };
    const Case cases[] = {
        {"the washer lowering", 12,
         [](CutRig& r) {
             r.t.machine.WasherUp = 1;
             r.t.washerUnit.cycles[0] = 300;
         },
         [](CutRig& r) { return r.t.washerUnit.requests[0][1] != 0; },
         [] { return CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0); }, false},
        {"the wiper homing's wait for its down sensor", 11, [](CutRig& r) { r.t.machine.WiperHome = 0; },
         [](CutRig& r) { return r.t.wiper.requests[0][2] != 0; },
         [] { return CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT); }, false},
        {"the wiper's homing", 11, [](CutRig& r) { r.t.wiper.cycles[0] = 300; },
         [](CutRig& r) { return r.t.wiper.requests[0][0] != 0; },
         [] { return CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT); }, true},
        // An earlier move whose wait ran out lets the next command in while the carriage still moves.
        {"a carriage move still running", 9,
         [](CutRig& r) {
             r.t.x.cycles[0] = 3000;
             CTRL_ExecuteCommand(CMD_X_POSITION, 5000, 0, 5, 0, 0, 0);
             CTRL_WaitPending(CMD_X_POSITION, 1);
         },
         [](CutRig& r) { return r.t.x.requests[0][1] != 0; },
         [] { return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 100, 0, 5, 0, 0, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        CutRig r(c.model);
        c.setup(r);
        const int moving = r.t.x.requests[0][1];  // a motion not the thread's own
        RestartRequest request(r.t, [&] { return c.stage(r); });
        int result = -1;
        ASSERT_TRUE(request.Run([&] { result = c.command(); }));
        ASSERT_TRUE(request.Made());
        EXPECT_EQ(result, 0) << "the ended wait was taken for its condition";
        EXPECT_EQ(r.t.app.Codes(), std::vector<int>{});
        EXPECT_FALSE(r.ErrorEvent());
        EXPECT_EQ(request.CommandsAfter(), std::vector<std::string>{});
        for (ScriptedDriver* d : {&r.t.x, &r.t.z, &r.t.wiper, &r.t.washerUnit}) {
            EXPECT_EQ(request.MovesAfter(*d), 0) << d->name;
            if (d != &r.t.x || !moving) { EXPECT_TRUE(Stands(*d)) << d->name << " still moves"; }
        }
        EXPECT_EQ(r.t.wiper.axes[0].refDone != 0, c.homed);
        EXPECT_EQ(r.t.machine.WasherBusy.load(), 0);
    }
}

// The machine's own sequences with a restart's request at their named stage, on a thread that holds the machine
// on loan: each takes no further step after it (no next measure or move, no carriage move after a cut height move),
// lets the rolls leave AUTO only once the belt stands, stores nothing, raises no error and gives the machine back
// at rest.
TEST(EndedWaits, SequencesTakeNoStepAfterARestartsRequest) {
    struct Case {
        const char* sequence;
        int model;
        std::function<void(CutRig&)> setup;
        std::function<bool(CutRig&)> stage;
        std::function<void()> run;
        std::function<void(CutRig&, const RestartRequest&)> check;
    };
    const Case cases[] = {
        {"Find diameters in its forward belt move", 10,
         [](CutRig& r) {
             for (RollRecord* roll : {&r.t.machine.WinderRoll, &r.t.machine.UnwinderRoll}) {
                 roll->CountsPerRevolution = 1000;
                 roll->Diameter.Set(300);
             }
             r.t.media.cycles[0] = 300;
         },
         [](CutRig& r) { return r.t.media.requests[0][1] && r.t.media.axes[0].target == 5000; },
         [] { CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT); },
         [](CutRig& r, const RestartRequest& request) {
             EXPECT_EQ(request.MovesAfter(r.t.media), 0) << "a next measure";
             EXPECT_EQ(r.t.machine.WinderRoll.AutoMode.load(), 0);
             EXPECT_FALSE(FindDiametersRunning.load());
             EXPECT_EQ(static_cast<double>(r.t.machine.WinderRoll.Diameter), 300);
             EXPECT_EQ(static_cast<double>(r.t.machine.UnwinderRoll.Diameter), 300);
         }},
        {"local mode's waits for a belt move still running", 10,
         [](CutRig& r) {
             ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 1), 1);
             JobState = printengine::kJobPrinting;
             r.t.media.cycles[0] = 300;
             CTRL_ExecuteCommand(CMD_Y_POSITION, 5000, 1, 100, 0);
         },
         [](CutRig& r) { return r.t.media.requests[0][1] != 0; }, [] { CTRL_EnterLocalMode(true); },
         [](CutRig& r, const RestartRequest&) { EXPECT_EQ(r.t.machine.WinderRoll.AutoMode.load(), 0); }},
        {"the job's resume in its height move", 9,
         [](CutRig& r) {
             // Paused over the capping: the carriage at its capping height.
             r.t.machine.ZImage.Position = r.t.z.axes[0].actualPosition = ParmInt("Motion.Carriage.CappingPositionZ");
             r.t.z.cycles[0] = 300;
             JobState = printengine::kJobPrinting;
             ResumeRequest = 1;
             PassStartXPosition = 30000;
         },
         [](CutRig& r) { return r.t.z.requests[0][1] != 0; }, [] { CTRL_EnterRemoteMode(); },
         [](CutRig& r, const RestartRequest& request) {
             EXPECT_EQ(request.MovesAfter(r.t.x), 0) << "the carriage moved after the cut height move";
             EXPECT_EQ(ResumeRequest.load(), 1) << "the job was not resumed";
             EXPECT_EQ(CTRL_IsRemoteMode(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence);
        CutRig r(c.model);
        c.setup(r);
        ASSERT_FALSE(HasFatalFailure());
        RestartRequest request(r.t, [&] { return c.stage(r); });
        // The rolls leave AUTO only over a belt that stands: watched in every cycle and when the thread ends.
        bool autoOffWhileMoving = false;
        const auto watch = [&] {
            if (request.Made() && !r.t.machine.WinderRoll.AutoMode && r.t.media.requests[0][1])
                autoOffWhileMoving = true;
        };
        r.t.stepper.add([&](std::int64_t) { watch(); });
        ASSERT_TRUE(request.Run(c.run));
        ASSERT_TRUE(request.Made());
        watch();
        EXPECT_FALSE(autoOffWhileMoving) << "the rolls left AUTO while the belt moved";
        EXPECT_EQ(r.t.app.Codes(), std::vector<int>{});
        EXPECT_FALSE(r.ErrorEvent());
        for (ScriptedDriver* d : {&r.t.x, &r.t.media, &r.t.z, &r.t.wiper, &r.t.washerUnit})
            EXPECT_TRUE(Stands(*d)) << d->name << " still moves";
        c.check(r, request);
    }
}

}  // namespace
}  // namespace machine_test
