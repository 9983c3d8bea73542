// The machine given back at rest: a stop passes every interlock, an action's own pulse or notice runs whole on a
// thread whose work was ended, an ended sequence takes no further step (and a limit passed meanwhile is still a
// time-out), and the heads are capped only over a carriage that stands at its capping position.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/data/event_record.h"
#include "cleaning_machine.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine_fixture.h"
#include "restart_request.h"
#include "state/print_engine_state.h"

namespace machine_test {
namespace rest_test {

// A stop under the interlock that refuses the start of that motion: the stop reaches the drive, the axis is left at
// rest and no error is raised. A jog started while its interlock allowed it, then the interlock closes (Z no longer
// ready, the carriage lowered towards the wiper).
TEST(StopsUnderInterlocks, ReachTheDriveAndLeaveTheAxisAtRest) {
    struct Case {
        const char* what;
        int model;
        ScriptedDriver TestMachine::*drive;
        std::function<void(TestMachine&)> start;  // the jog, while the interlock allows it
        std::function<void(TestMachine&)> close;  // the interlock closes while it runs
        std::function<int()> stop;
    };
    const Case cases[] = {
        {"the X jog's stop, Z not ready", 9, &TestMachine::x,
         [](TestMachine&) { ASSERT_EQ(CTRL_ExecuteCommand(CMD_X_JOG, 1, 1), 0); },
         [](TestMachine& t) { t.z.axes[0].ready = 0; }, [] { return CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 0); }},
        {"the wiper jog's stop, the carriage low", 11, &TestMachine::wiper,
         [](TestMachine&) { CTRL_ExecuteCommand(CMD_WIPER_JOG, 1); },
         [](TestMachine& t) { t.machine.ZImage.Position = 1050; },
         [] { return CTRL_ExecuteCommand(CMD_WIPER_JOG | CMD_WAIT, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine t(c.model);
        ScriptedDriver& drive = t.*c.drive;
        c.start(t);
        t.Cycles(5);
        ASSERT_TRUE(drive.IsJogging(0));
        c.close(t);
        EXPECT_EQ(c.stop(), 1);
        t.Cycles(5);
        EXPECT_FALSE(drive.IsJogging(0)) << "the jog's stop did not reach the drive";
        EXPECT_TRUE(Stands(drive));
        EXPECT_EQ(t.app.Codes(), std::vector<int>{});
    }
}

// The interlock guards every motion a command starts, not only the command's start: the wiper home checks the
// carriage's height again before its homing and before its move off the home (model 11). Lowered into the wiping
// height during the home's own jog onto the down sensor, the jog is ended and no homing begins; lowered during the
// homing, the move does not start. Either way the home is refused with the interlock's error and a log line.
TEST(StopsUnderInterlocks, GuardEveryMotionOfTheWiperHome) {
    struct Case {
        const char* what;
        bool lowerInJog;  // else during the homing
        bool homes;
    };
    const Case cases[] = {
        {"the carriage lowered during the home's jog", true, false},
        {"the carriage lowered during the homing", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine t(11);
        t.machine.WiperHome = 0;  // not on its down sensor: the home jogs onto it first
        const qvtest::LogRingCapture log;
        bool homed = false, joggingAtHome = false;
        t.stepper.add([&](std::int64_t) {
            if (t.wiper.IsJogging(0) && !t.machine.WiperHome) {
                if (c.lowerInJog) t.machine.ZImage.Position = 1050;
                t.machine.WiperHome = 1;
            }
            if (t.wiper.requests[0][0] && !homed) {
                homed = true;
                joggingAtHome = t.wiper.IsJogging(0);
                if (!c.lowerInJog) t.machine.ZImage.Position = 1050;
            }
        });
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT), 0);
        EXPECT_EQ(homed, c.homes);
        EXPECT_FALSE(joggingAtHome) << "the homing began with the jog still running";
        EXPECT_EQ(t.wiper.moves[0].load(), 0) << "the wiper moved with the carriage in the wiping height";
        EXPECT_FALSE(t.wiper.IsJogging(0)) << "the home's jog was left running";
        EXPECT_TRUE(Stands(t.wiper));
        EXPECT_EQ(t.app.Codes(), std::vector<int>{56});
        EXPECT_TRUE(log.Holds("CMD_WIPER_HOME: the carriage is in the wiping height"));
    }
}

// On a thread whose work a restart's request ended, the heads are switched off after their whole power-down notice
// (2.5 s) and the drives get their whole reset pulse (500 ms): a pulse or a notice that belongs to an action runs
// its full time once the action began.
TEST(ActionsRunWhole, AnEndedThreadGivesTheHeadsTheirNoticeAndTheDrivesTheirPulse) {
    TestMachine t(0);
    ScriptedDriver motion{"Motion", 8};
    t.machine.MotionUnit = &motion;
    t.machine.HeadsPower = 1;
    std::int64_t pulseFrom = -1, pulseTo = -1;
    t.stepper.add([&](std::int64_t now) {
        if (t.machine.DriveResetPulse && pulseFrom < 0) pulseFrom = now;
        if (!t.machine.DriveResetPulse && pulseFrom >= 0 && pulseTo < 0) pulseTo = now;
    });
    RestartRequest request(t, [] { return true; });
    std::int64_t noticeMs = -1, pulseMs = -1;
    bool ended = false;
    ASSERT_TRUE(request.Run([&] {
        // Ended at the request, in the first cycle.
        CtrlWaitUntil([] { return false; }, 1000);
        ended = CtrlWorkEnded();
        const std::int64_t start = CtrlNowMs();
        CTRL_SetOutput(ctrl_output::kHeadsPower, 0);
        noticeMs = CtrlNowMs() - start;
        const std::int64_t pulse = CtrlNowMs();
        CTRL_SetOutput(ctrl_output::kDriveResetPulse, 1);
        pulseMs = CtrlNowMs() - pulse;
    }));
    t.Cycles(2);
    t.machine.MotionUnit = nullptr;
    ASSERT_TRUE(ended);
    EXPECT_GE(noticeMs, 2500) << "the heads' power went off before their notice's time";
    EXPECT_EQ(t.machine.HeadsPower.load(), 0);
    EXPECT_GE(pulseMs, 500);
    ASSERT_GE(pulseFrom, 0);
    ASSERT_GE(pulseTo, 0) << "the pulse did not end";
    EXPECT_GE(pulseTo - pulseFrom, 490'000) << "a reset pulse too short to reset a drive";
}

// The scripted machine of a model with steady rolls whose roll logic confirms an automatic-mode change after 20
// cycles, and a carriage height whose image follows its drive.
struct RollRig {
    explicit RollRig(int model) : t(model) {
        winder.axes[0].statusFlags[0] = unwinder.axes[0].statusFlags[0] = 1;
        t.machine.WinderUnit = &winder;
        t.machine.UnwinderUnit = &unwinder;
        t.stepper.add([this](std::int64_t) {
            const int mode = t.machine.WinderRoll.AutoMode;
            if (mode != lastMode) {
                lastMode = mode;
                confirmIn = 20;
            }
            if (confirmIn > 0 && --confirmIn == 0) CTRL_CommandEvent(CMD_UW_SETOPMODE)->Set();
            t.machine.ZImage.Position = t.z.axes[0].actualPosition.load();
        });
        t.z.axes[0].actualPosition = t.machine.ZImage.Position.load();
    }
    ~RollRig() {
        JobState = printengine::kJobNone;
        ResumeRequest = 0;
        CTRL_ResetRemoteMode();
        CTRL_ClearErrorEvent();
    }

    TestMachine t;
    ScriptedDriver winder{"Winder", 6}, unwinder{"Unwinder", 7};
    int lastMode = 0, confirmIn = 0;
};

// A restart's request in a sequence's wait: the sequence takes no further step after it and gives the machine back
// at rest (remote mode is not entered after an ended wait for AUTO, the rolls do not stay in AUTO after a feed given
// up there), and a wait whose own limit passes meanwhile is the time-out it is, logged and raised (the washer not
// lowered in time), never a fault for the end itself.
TEST(EndedSteps, TakeNoStepAndReportTheirOwnTimeOuts) {
    struct Case {
        const char* what;
        int model;
        std::function<void(RollRig&)> setup;
        std::function<bool(RollRig&)> stage;
        std::function<void()> run;
        std::function<void(RollRig&, const RestartRequest&, const qvtest::LogRingCapture&)> check;
    };
    const Case cases[] = {
        {"remote mode, ended in its wait for AUTO", 10,
         [](RollRig&) { JobState = printengine::kJobPrinting; },
         [](RollRig& r) { return r.t.machine.WinderRoll.AutoMode != 0; }, [] { CTRL_EnterRemoteMode(); },
         [](RollRig& r, const RestartRequest& request, const qvtest::LogRingCapture& log) {
             EXPECT_EQ(CTRL_IsRemoteMode(), 0) << "remote mode entered after an ended wait";
             EXPECT_EQ(r.t.machine.WinderRoll.AutoMode.load(), 0) << "the rolls stayed in AUTO";
             EXPECT_EQ(request.CommandsAfter(), (std::vector<std::string>{"CTRL_ExecuteCommand(CMD_UW_SETOPMODE|CMD_WAIT, 0)"}));
             EXPECT_TRUE(log.Holds("Remote mode not entered: a restart ended it"));
         }},
        {"a media feed, ended in its wait for AUTO", 10, [](RollRig&) {},
         [](RollRig& r) { return r.t.machine.WinderRoll.AutoMode != 0; },
         [] { CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1); },
         [](RollRig& r, const RestartRequest& request, const qvtest::LogRingCapture&) {
             EXPECT_EQ(r.t.machine.WinderRoll.AutoMode.load(), 0) << "the rolls stayed in AUTO";
             EXPECT_EQ(static_cast<int>(MediaFeeding), 0);
             EXPECT_FALSE(r.t.media.IsJogging(0));
             EXPECT_EQ(request.MovesAfter(r.t.media), 0);
         }},
        {"the washer lowering, its limit passed meanwhile", 12,
         [](RollRig& r) {
             r.t.machine.WasherUp = 1;
             r.t.washerUnit.outcome[0] = ScriptedDriver::Outcome::Hang;
         },
         [](RollRig& r) { return r.t.washerUnit.requests[0][1] != 0; },
         [] { CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0); },
         [](RollRig& r, const RestartRequest&, const qvtest::LogRingCapture& log) {
             EXPECT_TRUE(log.Holds("Washer cmd (down): washer not lowered in time"));
             EXPECT_EQ(r.t.app.Codes(), std::vector<int>{506}) << "a time-out, not the end";
             r.t.washerUnit.requests[0][1] = 0;
             r.t.washerUnit.axes[0].done.Set();
             r.t.app.Clear();
             CTRL_ClearErrorEvent();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RollRig r(c.model);
        c.setup(r);
        RestartRequest request(r.t, [&] { return c.stage(r); });
        const qvtest::LogRingCapture log;
        ASSERT_TRUE(request.Run(c.run));
        ASSERT_TRUE(request.Made());
        c.check(r, request, log);
        EXPECT_EQ(r.t.app.Codes(), std::vector<int>{});
        for (ScriptedDriver* d : {&r.t.x, &r.t.media, &r.t.z, &r.t.wiper})
            EXPECT_TRUE(Stands(*d)) << d->name << " still moves";
    }
}

// The rolls' way out of AUTO never puts a roll into it: CMD_UW_SETOPMODE 0 with one or two holders left and the
// rolls out of AUTO (they leave it on their own at a search time-out or a dual-unwinder switch) leaves every roll out,
// on a working thread and on one whose work a restart ended (which still gives it, as a stop). The holders' count
// goes down by one.
TEST(RollsOutOfAuto, ADecrementLeavesThemOut) {
    struct Case {
        const char* what;
        int holders;
        bool ended;
    };
    const Case cases[] = {
        {"one holder, a working thread", 1, false},
        {"two holders, a working thread", 2, false},
        {"one holder, a thread a restart ended", 1, true},
        {"two holders, a thread a restart ended", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RollRig r(10);
        UwOpModeCounter = c.holders;
        PLOTTER& m = r.t.machine;
        bool intoAuto = false;
        r.t.stepper.add([&](std::int64_t) {
            if (m.WinderRoll.AutoMode || m.UnwinderRoll.AutoMode || m.FeederRoll.AutoMode) intoAuto = true;
        });
        const auto decrement = [] { CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0); };
        if (c.ended) {
            RestartRequest request(r.t, [] { return true; });
            ASSERT_TRUE(request.Run([&] {
                CtrlWaitUntil([] { return false; }, 1000);
                decrement();
            }));
            ASSERT_TRUE(request.Made());
        } else {
            decrement();
        }
        r.t.Cycles(40);
        EXPECT_FALSE(intoAuto) << "a roll was put into AUTO";
        EXPECT_EQ(UwOpModeCounter.load(), c.holders - 1);
        EXPECT_EQ(r.t.app.Codes(), std::vector<int>{});
        UwOpModeCounter = 0;
    }
}

// CTRL_CapAtRest: the capping closes over a carriage that stands at its capping position (the program's stop alone
// pending is no error); a carriage that still moves, even through its capping position, one away from it, or an
// error pending leave the heads uncapped, the log and event 125 saying why, no error raised and no command given.
TEST(CapAtRest, CapsOnlyOverAStandingCarriageAtItsCappingPositionAndSaysWhyNot) {
    struct Case {
        const char* what;
        int startMm10;    // the carriage's place, tenths of a mm from its capping position
        int stepMm100;    // what it moves each cycle, towards the capping position (hundredths of a mm)
        std::function<void()> pending;
        const char* why;  // null: capped
    };
    const Case cases[] = {
        {"standing at its capping position", 0, 0, [] {}, nullptr},
        {"only the program's stop pending", 0, 0, [] { CTRL_AbortWaits(); }, nullptr},
        {"moving through its capping position", -20, 10, [] {}, "the carriage still moves"},
        {"standing away from it", -50, 0, [] {}, "the carriage is not at its capping position"},
        {"an error pending", 0, 0,
         [] {
             ErrorRecord e{};
             e.code = 500;
             CTRL_OnUnitError(&e);
         },
         "an error is pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(12);
        const int capping = ParmInt("Motion.Carriage.CappingPosition");
        t.x.axes[0].actualPosition = t.machine.XImage.Position = capping + XMm(c.startMm10 / 10.0);
        t.stepper.add([&](std::int64_t) {
            const int x = t.x.axes[0].actualPosition;
            if (c.stepMm100 && x < capping) t.x.axes[0].actualPosition = std::min(capping, x + XMm(c.stepMm100 / 100.0));
        });
        t.stepper.run(1);
        c.pending();
        MachineEvents events;
        const qvtest::LogRingCapture log;
        const std::size_t from = t.timeline.entries.size();
        const bool capped = CTRL_CapAtRest();
        t.stepper.run(1);
        SCOPED_TRACE(t.timeline.Dump());
        EXPECT_EQ(capped, c.why == nullptr);
        EXPECT_EQ(CTRL_GetStatus(ctrl_status::kCappingClosed) != 0, c.why == nullptr);
        if (c.why) {
            EXPECT_EQ(CommandsFrom(t.timeline, from), std::vector<std::string>{});
            EXPECT_TRUE(log.Holds(std::string("Heads left uncapped: ") + c.why));
            EXPECT_EQ(events.lines, std::vector<std::string>{std::to_string(kEventCodeHeadsUncapped) +
                                                              " Heads left uncapped / " + c.why});
        } else {
            EXPECT_EQ(CommandsFrom(t.timeline, from), std::vector<std::string>{kCloseCapping});
            EXPECT_EQ(events.lines, std::vector<std::string>{});
        }
        const std::vector<int> raised = t.app.Codes();
        EXPECT_EQ(raised, std::vector<int>{});
        CTRL_ClearErrorEvent();
    }
}

// Each refusal of the carriage's way back to its capping position: the carriage stays where it stands (no command is
// given, its drive does not move), the heads stay uncapped, and event 125 names the reason; no error is raised for it.
TEST(RestAtCapping, EachRefusalLeavesTheCarriageWhereItStandsAndSaysWhy) {
    struct Case {
        const char* why;
        std::function<void(CleaningMachine&)> hold;
    };
    const Case cases[] = {
        {"an error is pending",
         [](CleaningMachine&) {
             ErrorRecord e{};
             e.code = 500;
             CTRL_OnUnitError(&e);
         }},
        {"a fold is detected", [](CleaningMachine& t) { t.machine.MediaFeed.FoldDetected = 1; }},
        {"the carriage height is not ready", [](CleaningMachine& t) { t.z.axes[0].ready = 0; }},
        {"the wiper's position is lost", [](CleaningMachine& t) { t.machine.WiperPositionLost = 1; }},
        // Model 12 reads its wiper drive's home sensor.
        {"the wiper is not clear of the heads", [](CleaningMachine& t) { t.machine.WiperHome = 0; }},
        // Below the print height's offset the move's own interlock would refuse it.
        {"the carriage is too low to move",
         [](CleaningMachine& t) { t.z.axes[0].actualPosition = t.machine.ZImage.Position = 300; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        CleaningMachine t(12);
        constexpr int kAway = 40000;
        t.x.axes[0].actualPosition = t.machine.XImage.Position = kAway;
        c.hold(t);
        t.stepper.run(1);
        MachineEvents events;
        const qvtest::LogRingCapture log;
        const std::size_t from = t.timeline.entries.size();
        EXPECT_FALSE(CTRL_RestAtCapping(800));
        t.stepper.run(5);
        SCOPED_TRACE(t.timeline.Dump());
        EXPECT_EQ(CommandsFrom(t.timeline, from), std::vector<std::string>{});
        EXPECT_EQ(t.x.moves[0].load(), 0);
        EXPECT_EQ(t.x.axes[0].actualPosition, kAway);
        EXPECT_EQ(CTRL_GetStatus(ctrl_status::kCappingClosed), 0);
        EXPECT_TRUE(log.Holds(std::string("Heads left uncapped: ") + c.why));
        EXPECT_EQ(events.lines, std::vector<std::string>{std::to_string(kEventCodeHeadsUncapped) +
                                                          " Heads left uncapped / " + c.why});
        EXPECT_EQ(t.app.Codes(), std::vector<int>{});
        CTRL_ClearErrorEvent();
        t.machine.MediaFeed.FoldDetected = 0;
    }
}

// At the program's stop, before the loop stops, the heads end capped where that is safe: over a carriage that stands
// at its capping position, its encoder referenced; the carriage itself does not move. Elsewhere they stay uncapped
// and event 125 says why.
TEST(CapAtStop, CapsOnlyOverAReferencedCarriageStandingAtItsCappingPosition) {
    struct Case {
        const char* what;
        bool referenced;
        int x;
        const char* why;  // null: capped
    };
    const Case cases[] = {
        {"standing at its capping position", true, 0, nullptr},
        {"its encoder never referenced", false, 0, "the carriage's position is not referenced"},
        {"standing away from it", true, 40000, "the carriage is not at its capping position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(12);
        t.x.axes[0].refDone = c.referenced ? 1 : 0;
        t.x.axes[0].actualPosition = t.machine.XImage.Position = c.x;
        t.stepper.run(1);
        MachineEvents events;
        const std::size_t from = t.timeline.entries.size();
        EXPECT_EQ(CtrlCapAtStop(), c.why == nullptr);
        t.stepper.run(5);
        SCOPED_TRACE(t.timeline.Dump());
        EXPECT_EQ(t.x.moves[0].load(), 0);
        EXPECT_EQ(CTRL_GetStatus(ctrl_status::kCappingClosed) != 0, c.why == nullptr);
        if (c.why) {
            EXPECT_EQ(CommandsFrom(t.timeline, from), std::vector<std::string>{});
            EXPECT_EQ(events.lines, std::vector<std::string>{std::to_string(kEventCodeHeadsUncapped) +
                                                              " Heads left uncapped / " + c.why});
        } else {
            EXPECT_EQ(CommandsFrom(t.timeline, from), std::vector<std::string>{kCloseCapping});
            EXPECT_EQ(events.lines, std::vector<std::string>{});
        }
    }
}

}  // namespace rest_test
}  // namespace machine_test
