// The command executor against scripted unit drivers, stepped cycle by cycle on simulated time.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "machine/ctrl/ctrl_status.h"
#include "machine_fixture.h"

namespace machine_test {
namespace {

enum class Outcome { Completes, ErrorEvent, TimesOut, Interlock, Busy };

const char* OutcomeName(Outcome o) {
    switch (o) {
    case Outcome::Completes: return "completes";
    case Outcome::ErrorEvent: return "error event";
    case Outcome::TimesOut: return "times out";
    case Outcome::Interlock: return "interlock";
    case Outcome::Busy: return "busy";
    }
    return "";
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

struct CommandCase {
    const char* name;
    int model;
    std::function<int()> issue;                     // the command with CMD_WAIT
    std::function<ScriptedDriver*(TestMachine&)> unit;  // the unit that carries it out (null: none)
    int axis;
    std::function<void(TestMachine&)> interlock;   // makes the command refuse
    int interlockError;
    std::function<void(TestMachine&)> occupy;      // starts another command of the same group
};

TEST(CommandTable, EveryCommandCompletesFailsTimesOutOrIsRefused) {
    const std::vector<CommandCase> commands = {
        {"CMD_X_HOME", 9, [] { return CTRL_ExecuteCommand(CMD_X_HOME | CMD_WAIT); },
         [](TestMachine& t) { return &t.x; }, 0, [](TestMachine& t) { t.machine.WiperDown = 0; }, 55,
         [](TestMachine&) { CTRL_ExecuteCommand(CMD_X_POSITION, 100, 0, 10, 0, 0, 0); }},
        {"CMD_X_POSITION", 9, [] { return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 5000, 0, 10, 0, 0, 0); },
         [](TestMachine& t) { return &t.x; }, 0, [](TestMachine& t) { t.machine.ZImage.Position = 400; }, 58,
         [](TestMachine&) { CTRL_ExecuteCommand(CMD_X_HOME); }},
        {"CMD_Y_POSITION", 9, [] { return CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, 300, 1, 10, 0); },
         [](TestMachine& t) { return &t.media; }, 0,
         // A move of the media axis that never ends holds the next one back until its limit.
         [](TestMachine& t) {
             t.media.outcome[0] = ScriptedDriver::Outcome::Hang;
             t.media.requests[0][1] = 1;
         },
         506, [](TestMachine&) { CTRL_ExecuteCommand(CMD_Y_POSITION, 300, 1, 10, 0); }},
        {"CMD_Z_POSITION", 9, [] { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 500, 0, 0); },
         [](TestMachine& t) { return &t.z; }, 0, [](TestMachine& t) { t.machine.WiperDown = 0; }, 59,
         [](TestMachine&) { CTRL_ExecuteCommand(CMD_Z_HOME, 1); }},
        {"CMD_WIPER_MOVETO", 11, [] { return CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1); },
         [](TestMachine& t) { return &t.wiper; }, 0, [](TestMachine& t) { t.machine.ZImage.Position = 1010; }, 56,
         [](TestMachine&) { CTRL_ExecuteCommand(CMD_WIPER_MOVETO, 2); }},
        {"CMD_MEDIA_FEED", 9, [] { return CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1); },
         [](TestMachine&) { return static_cast<ScriptedDriver*>(nullptr); }, 0,
         // The roll logic lowers the pressure roll but its down sensor never comes.
         [](TestMachine& t) {
             t.machine.MediaFeed.PressureRollIntroduction = QVFparm::Find("Motion.Belt.JogSpeed");
             t.stepper.add([&t](std::int64_t) { t.machine.MediaFeed.PressureRollMoveRequest = 0; });
         },
         503, [](TestMachine&) { CTRL_CommandEvent(CMD_MEDIA_FEED)->Reset(); }},
    };
    const Outcome outcomes[] = {Outcome::Completes, Outcome::ErrorEvent, Outcome::TimesOut, Outcome::Interlock,
                                Outcome::Busy};
    for (const CommandCase& c : commands) {
        for (Outcome o : outcomes) {
            if (c.name == std::string("CMD_MEDIA_FEED") && o == Outcome::TimesOut) continue;  // no axis wait
            SCOPED_TRACE(std::string(c.name) + " " + OutcomeName(o));
            // A fresh machine for every case.
            auto machine = std::make_unique<TestMachine>(c.model);
            TestMachine& t = *machine;
            ScriptedDriver* unit = c.unit(t);
            int index = 0;
            for (int i = 0; i < kCommandCount; ++i)
                if (c.name == std::string(CtrlCommandName(i))) index = i;
            if (unit && o == Outcome::ErrorEvent) unit->outcome[c.axis] = ScriptedDriver::Outcome::Fail;
            if (unit && o == Outcome::TimesOut) unit->outcome[c.axis] = ScriptedDriver::Outcome::Hang;
            if (!unit && o == Outcome::ErrorEvent) CTRL_CommandEvent(CMD_ERROR)->Set();  // an error not yet cleared
            if (o == Outcome::Interlock) c.interlock(t);
            if (o == Outcome::Busy) {
                if (unit) unit->outcome[c.axis] = ScriptedDriver::Outcome::Hang;
                c.occupy(t);
            }
            qvtest::LogRingCapture log;
            auto before = t.app.Codes().size();
            std::int64_t start = t.stepper.nowUs();
            int result = c.issue();
            std::vector<std::string> lines = log.Texts();
            std::vector<int> codes = t.app.Codes();
            std::vector<int> raised(codes.begin() + static_cast<long>(before), codes.end());
            std::string name = c.name;

            switch (o) {
            case Outcome::Completes:
                EXPECT_EQ(result, 1);
                EXPECT_TRUE(Contains(lines, "Executing " + name));
                EXPECT_TRUE(Contains(lines, "Wait pending " + name + " = DONE"));
                EXPECT_TRUE(raised.empty());
                break;
            case Outcome::ErrorEvent:
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(Contains(lines, "Wait pending " + name + " = ERROR"));
                if (unit) { EXPECT_EQ(raised, std::vector<int>{506}); }
                break;
            case Outcome::TimesOut: {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(Contains(lines, "Wait pending " + name + " = TIMEOUT"));
                EXPECT_TRUE(raised.empty());
                // The axis may still move: its event stays reset for every other waiter.
                EXPECT_FALSE(unit->axes[c.axis].done.IsSet());
                std::int64_t waited = t.stepper.nowUs() - start;
                EXPECT_GE(waited, 30'000'000);
                EXPECT_LE(waited, 46'000'000);
                break;
            }
            case Outcome::Interlock:
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(Contains(lines, "Executing " + name));
                EXPECT_EQ(raised, std::vector<int>{c.interlockError});
                break;
            case Outcome::Busy:
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(Contains(lines, "Rejecting " + name + " already in progress!"));
                EXPECT_FALSE(Contains(lines, "Executing " + name));
                EXPECT_TRUE(raised.empty());
                break;
            }
            // Whatever the outcome, the command's group takes a new command, except while the other one runs.
            EXPECT_EQ(CTRL_CommandBusy(index), o == Outcome::Busy) << "slot";
            if (unit && o == Outcome::Completes) { EXPECT_FALSE(unit->IsBusy(c.axis)); }
            if (unit && o == Outcome::TimesOut) { EXPECT_TRUE(unit->IsBusy(c.axis)); }
            machine.reset();
        }
    }
}

TEST_F(MachineFixture, WithoutWaitACarriedOutCommandAnswers0AndSimulationAnswers1) {
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME), 0);
    EXPECT_TRUE(t.x.IsBusy(0));
    t.Cycles(5);
    EXPECT_TRUE(t.x.axes[0].refDone);
    EXPECT_FALSE(CTRL_CommandBusy(CMD_X_HOME));

    MachineApp simulated({"-no_ctrl"});
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | CMD_WAIT), 1);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_U_JOG), 1);
}

TEST_F(MachineFixture, CommandsSharingAnEventExcludeEachOther) {
    t.x.outcome[0] = ScriptedDriver::Outcome::Hang;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_POSITION, 100, 0, 10, 0, 0, 0), 0);
    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_JOG, 1, 1), 0);
    EXPECT_TRUE(Contains(log.Texts(), "Rejecting CMD_X_JOG already in progress!"));
    // Another group is not held up.
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1500, 0, 0), 1);
}

TEST_F(MachineFixture, TwoThreadsNeverBothStartCommandsOfOneGroup) {
    // Both threads find the X event free; only one may take it. The handler's first wait takes a little real
    // time, so that the second thread comes while the first is between its test and its request.
    struct SlowTimeline : CtrlTimeline {
        bool WaitUntil(const std::function<bool()>& done, int) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return !done || done();
        }
    } slow;
    SetCtrlTimeline(&slow);
    t.x.outcome[0] = ScriptedDriver::Outcome::Hang;
    for (int round = 0; round < 30; ++round) {
        t.x.requests[0][1] = 0;
        t.x.axes[0].done.Set();
        qvtest::LogRingCapture log;
        auto attempt = [round] { CTRL_ExecuteCommand(CMD_X_POSITION, 100 + round, 0, 10, 0, 0, 0); };
        std::thread a(attempt), b(attempt);
        a.join();
        b.join();
        auto lines = log.Texts();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Executing CMD_X_POSITION"), 1) << round;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Rejecting CMD_X_POSITION already in progress!"), 1);
    }
    SetCtrlTimeline(&t.timeline);
}

TEST_F(MachineFixture, AnErrorWhileWaitingEndsTheWaitAndFreesTheCommand) {
    t.z.outcome[0] = ScriptedDriver::Outcome::Hang;
    t.stepper.add([&](std::int64_t now) {
        if (now > 2'000'000 && t.app.Codes().empty()) t.app.RaiseError(71, 2, 0, 0, nullptr);
    });
    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1500, 0, 0), 0);
    EXPECT_TRUE(Contains(log.Texts(), "Wait pending CMD_Z_POSITION = ERROR"));
    EXPECT_FALSE(CTRL_CommandBusy(CMD_Z_JOG));
    // Until the error is acknowledged every wait ends at once.
    t.z.outcome[0] = ScriptedDriver::Outcome::Complete;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1600, 0, 0), 0);
    CTRL_ClearErrorEvent();
    t.Cycles(5);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1700, 0, 0), 1);
    EXPECT_EQ(t.z.axes[0].target, 1700);
}

// A motion the drive refuses ends on its event with an error the machine does not raise: the first wait for it
// fails and names the axis error; a later wait for the axis at rest, and a command that starts nothing, do not
// fail on it again.
TEST_F(MachineFixture, AMotionTheDriveRefusesFailsItsFirstWait) {
    struct Case {
        const char* name;
        ScriptedDriver* unit;
        std::function<int()> move;     // with CMD_WAIT
        int index;
        std::function<int()> nothing;  // a command of the group that starts no motion, with CMD_WAIT
    };
    const Case cases[] = {
        {"CMD_X_POSITION", &t.x, [] { return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 5000, 0, 10, 0, 0, 0); },
         CMD_X_POSITION, [] { return CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 0); }},
        {"CMD_Y_POSITION", &t.media, [] { return CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, 300, 1, 10, 0); },
         CMD_Y_POSITION, nullptr},
        {"CMD_Z_POSITION", &t.z, [] { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1500, 0, 0); },
         CMD_Z_POSITION, [] { return CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.unit->outcome[0] = ScriptedDriver::Outcome::Refuse;
        qvtest::LogRingCapture log;
        EXPECT_EQ(c.move(), 0);
        EXPECT_TRUE(Contains(log.Texts(), std::string("Wait pending ") + c.name + " = ERROR (axis error 510)"));
        EXPECT_TRUE(t.app.Codes().empty());
        EXPECT_FALSE(CTRL_CommandBusy(c.index));
        EXPECT_EQ(c.unit->axes[0].errorWord, 510u);
        EXPECT_EQ(CTRL_WaitPending(c.index, 30), 1);
        if (c.nothing) { EXPECT_EQ(c.nothing(), 1); }
        c.unit->outcome[0] = ScriptedDriver::Outcome::Complete;
        EXPECT_EQ(c.move(), 1);
    }
}

TEST_F(MachineFixture, WaitWithoutLimitEndsOnlyWithItsEvent) {
    t.x.outcome[0] = ScriptedDriver::Outcome::Hang;
    CTRL_ExecuteCommand(CMD_X_HOME);
    t.stepper.add([&](std::int64_t now) {
        if (now > 300'000'000) t.x.outcome[0] = ScriptedDriver::Outcome::Complete;
    });
    EXPECT_EQ(CTRL_WaitPending(CMD_X_HOME, -1), 1);
    EXPECT_GE(t.stepper.nowUs(), 300'000'000);
}

TEST_F(MachineFixture, MediaFeedReversesThroughAStopAndIgnoresItsCurrentDirection) {
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, -1), 1);
    EXPECT_EQ(static_cast<int>(MediaFeeding), -1);
    EXPECT_TRUE(t.media.IsJogging(0));
    EXPECT_EQ(t.media.axes[0].jogMode, 0);
    EXPECT_EQ(t.media.axes[0].jog[0], 400);  // 40 % of 1000
    EXPECT_EQ(t.machine.Vacuum, 1);
    EXPECT_EQ(t.machine.LampByte, 3);

    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1), 1);
    EXPECT_EQ(static_cast<int>(MediaFeeding), 1);
    EXPECT_TRUE(t.media.IsJogging(0));
    EXPECT_EQ(t.media.axes[0].jogMode, 1);
    EXPECT_TRUE(t.machine.WasherLiftedOnStop == 0);

    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1), 1);  // already forward
    EXPECT_TRUE(Contains(log.Texts(), "MEDIA_FEED: arg=1, current=1"));

    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0), 1);
    EXPECT_FALSE(t.media.IsJogging(0));
    EXPECT_EQ(static_cast<int>(MediaFeeding), 0);
    EXPECT_EQ(t.machine.Vacuum, 0);  // no job
}

// A drive that never confirms the end of the jog holds the stop 30 s, not for ever.
TEST_F(MachineFixture, MediaFeedStopWaitsForTheJogEndAtMostThirtySeconds) {
    ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1), 1);
    t.media.outcome[0] = ScriptedDriver::Outcome::Hang;
    qvtest::LogRingCapture log;
    const std::int64_t start = t.stepper.nowUs();
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0), 1);
    EXPECT_GE(t.stepper.nowUs() - start, 30'000'000);
    EXPECT_LT(t.stepper.nowUs() - start, 31'000'000);
    EXPECT_TRUE(Contains(log.Texts(), "MEDIA_FEED: jog end not confirmed"));
    EXPECT_EQ(static_cast<int>(MediaFeeding), 0);
}

TEST_F(MachineFixture, MediaFeedForwardStartsOnlyWithThePressureRollDown) {
    t.machine.MediaFeed.PressureRollIntroduction = QVFparm::Find("Motion.Belt.JogSpeed");
    // The roll logic lowers the roll when asked.
    t.stepper.add([&](std::int64_t) {
        if (t.machine.MediaFeed.PressureRollMoveRequest) {
            t.machine.MediaFeed.PressureRollDown = 1;
            t.machine.MediaFeed.PressureRollMoveRequest = 0;
        }
    });
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 1), 1);
    EXPECT_TRUE(t.media.IsJogging(0));
    EXPECT_TRUE(t.app.Codes().empty());
}

TEST_F(MachineFixture, CappingOnACarriageHeightMachineMovesZ) {
    t.machine.XImage.Position = 50;  // 0.5 mm from the capping position
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1), 1);
    EXPECT_EQ(t.z.axes[0].target, 200);
    // Kept open by the test switch: the carriage goes to the wiping height plus 4 mm.
    Parameters::SetId(kTestKeepCappingOpenId, 1);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1), 1);
    EXPECT_EQ(t.z.axes[0].target, 1400);
    Parameters::SetId(kTestKeepCappingOpenId, 0);
    // Carriage away from the capping position.
    t.machine.XImage.Position = 500;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1), 0);
    EXPECT_EQ(t.app.Codes(), std::vector<int>{52});
}

TEST_F(MachineFixture, WiperTargetsCheckTheCarriageHeight) {
    t.Rebuild(11);
    struct Case {
        int target;
        int z;
        int result;
        int position, speed;
    } cases[] = {
        {2, 975, 1, 900, 22},   // the end position accepts 0.3 mm below the wiping height
        {2, 965, 0, 0, 0},
        {0, 1035, 1, 50, 33},   // the others need 0.3 mm above it
        {1, 1025, 0, 0, 0},
        {3, 1035, 1, 100, 33},
        {4, 5000, 0, 0, 0},     // no such target
        {-1, 5000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        t.machine.ZImage.Position = c.z;
        t.wiper.axes[0].target = 0;
        EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, c.target), c.result);
        EXPECT_EQ(t.wiper.axes[0].target, c.position);
        if (c.result) { EXPECT_EQ(t.wiper.axes[0].move[0], c.speed); }
        CTRL_ClearErrorEvent();
    }
}

// The error thread signals the command layer's error event while the machine's command events are released and
// made again (a restart): it finds the event or none, never a table being written.
TEST_F(MachineFixture, UnitErrorsWhileCommandEventsRebuilt) {
    ErrorRecord e;
    e.code = 1;
    std::atomic<bool> done{false};
    std::atomic<int> raised{0};
    std::thread errors([&] {
        while (!done) {
            CTRL_OnUnitError(&e);
            ++raised;
        }
    });
    for (int i = 0; i < 2000 || raised < 100; ++i) {
        CTRL_ReleaseCommandEvents();
        CTRL_CreateCommandEvents(t.machine);
    }
    done = true;
    errors.join();
    CTRL_CreateCommandEvents(t.machine);
    EXPECT_FALSE(CTRL_ErrorPending()) << "made again, the error event starts clear";
    CTRL_OnUnitError(&e);
    EXPECT_TRUE(CTRL_ErrorPending());
    CTRL_ClearErrorEvent();
}

TEST_F(MachineFixture, WinderJogHasItsOwnEventAndUnknownCommandsAreRejected) {
    ScriptedDriver winder{"Winder", 6};
    t.machine.WinderUnit = &winder;
    t.machine.AddDevice(&winder);
    CTRL_CreateCommandEvents(t.machine);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_W_JOG, 1, 1), 0);
    EXPECT_TRUE(winder.IsJogging(0));
    t.Cycles(5);  // the jog runs and reports itself started
    CTRL_ExecuteCommand(CMD_W_JOG, 0, 0);
    t.Cycles(2);
    EXPECT_FALSE(winder.IsJogging(0));

    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_U_JOG, 1), 0);
    EXPECT_TRUE(Contains(log.Texts(), "Rejecting CMD_U_JOG: not available on this machine"));
    CTRL_ReleaseCommandEvents();
}

TEST_F(MachineFixture, RollModeCounterNeverGoesBelowZero) {
    t.Rebuild(8);
    UwOpModeCounter = 0;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | CMD_WAIT, 0), 1);
    EXPECT_EQ(UwOpModeCounter.load(), 0);
    // Entering arms the three rolls; the roll logic confirms with the event.
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 1), 0);
    EXPECT_EQ(t.machine.WinderRoll.AutoMode, 1);
    EXPECT_EQ(t.machine.FeederRoll.AutoMode, 1);
    CTRL_CommandEvent(CMD_UW_SETOPMODE)->Set();
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0), 0);
    EXPECT_EQ(t.machine.UnwinderRoll.AutoMode, 0);
    EXPECT_EQ(UwOpModeCounter.load(), 0);
}

TEST_F(MachineFixture, ZHomeSettlesAndXHomeReleasesTheCurrentLimit) {
    t.x.axes[0].maxCurrent = 1200;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_X_HOME | CMD_WAIT), 1);
    EXPECT_EQ(t.x.axes[0].maxCurrent, 0);
    t.z.axes[0].refDone = 0;
    std::int64_t start = t.stepper.nowUs();
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_Z_HOME | CMD_WAIT, 0), 1);
    EXPECT_GE(t.stepper.nowUs() - start, 500'000);
}

}  // namespace
}  // namespace machine_test
