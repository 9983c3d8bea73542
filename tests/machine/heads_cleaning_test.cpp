// The heads cleaning on a stepped machine: the valve outputs and commands it gives, stamped with the simulated
// time of the cycle that first sees them, the wipe and wiping motion by model, the failures, the event and the
// pressure restore thread.
#include <algorithm>
#include <optional>

#include "automation/fieldbus.h"
#include "cleaning_machine.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_run.h"

namespace machine_test {
namespace {


TEST(HeadsCleaning, SoftCleaningRunsItsTwoStepsAndRecordsTheEvent) {
    CleaningMachine t(9);
    t.Select({0, 2});
    qvtest::LogRingCapture log;
    const std::int32_t result = t.Clean(0);
    SCOPED_TRACE(t.timeline.Dump());
    EXPECT_EQ(result, 1);
    // Step 1 (high pressure on) for 1 s, then step 2 (air on) for SoftCleaningTime, then the wipe opens the
    // capping; the colours left out see nothing.
    const int step1 = t.timeline.At("107=1"), step2 = t.timeline.At("107=0"), wipe = t.timeline.At(kOpenCapping);
    ASSERT_GE(step1, 0);
    EXPECT_EQ(t.timeline.At("109=1"), step1);
    EXPECT_EQ(step2 - step1, 1000);
    EXPECT_EQ(t.timeline.At("131=1"), step2);
    EXPECT_EQ(wipe - step2, 3000);
    EXPECT_EQ(t.timeline.At("108=1"), -1);
    EXPECT_EQ(t.timeline.At("98=1"), step1);
    // The start move reached the cleaning height (6 mm above the wiping height) before the purge.
    const auto startZ = t.timeline.Find("CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 1600, 0, 0)");
    ASSERT_GE(startZ.first, 0);
    EXPECT_LE(startZ.first, step1);
    // Revision 1.0: WipingDelay3 with the capping open, then the capping closes 3 s and opens again.
    const auto opened = t.timeline.Find(kOpenCapping);
    const auto closed = t.timeline.Find(kCloseCapping, opened.second);
    EXPECT_GE(closed.first - opened.first, 1000);
    EXPECT_LT(closed.first - opened.first, 1500);
    const auto reopened = t.timeline.Find(kOpenCapping, closed.second);
    ASSERT_GE(reopened.first, 0);
    EXPECT_GE(reopened.first - closed.first, 3000);
    // Wiped at the positions of columns 0 and 2, then capped, the cleaning output back to the vacuum type.
    const std::vector<std::string> moves = t.timeline.Commands("CTRL_ExecuteCommand(CMD_X_POSITION,");
    EXPECT_EQ(moves, (std::vector<std::string>{X(5000, 100, 2000, 2000), X(7000, 100, 2000, 2000), X(0, 100)}));
    EXPECT_TRUE(CTRL_GetStatus(33));
    EXPECT_EQ(t.machine.VacuumType, 1);
    EXPECT_EQ(t.machine.CappingPump[0], 0);
    EXPECT_EQ(t.machine.WaterPump, 0);
    EXPECT_EQ(IdleCleaningActive.load(), 0);
    EXPECT_TRUE(Logged(log, "RESTORE_PRESSURE_NEGATIVE: OK"));
    EXPECT_EQ(static_cast<int>(HeadsCleaning::Instance().Phase()), kRestoreDone);

    const std::vector<Event> events = t.Events();
    ASSERT_EQ(events.size(), 1u);
    const EventRecord& e = events[0].record;
    EXPECT_EQ(e.Code, 140);
    EXPECT_STREQ(e.Description, "Heads cleaning (Soft)");
    EXPECT_STREQ(e.Notes, "Inks: 1, 3");
    const int seconds = static_cast<int>((t.end - t.start) / 1000000);
    EXPECT_NEAR(e.Duration, seconds, 1);
    EXPECT_GE(e.Duration, 8);  // purge 4 s, wipe 1 + 3 s, valves 1 s
    // Counted on the job's rows and the inks' usage rows.
    EXPECT_EQ(JobRecord.Inks[0].Soft, 1);
    EXPECT_FLOAT_EQ(JobRecord.Inks[2].ToClean, 1.5f);
    EXPECT_EQ(JobRecord.Inks[1].Soft, 0);
    EXPECT_EQ(t.inkCounts, (std::vector<std::string>{"[R] Ink C#8/0", "[R] Ink M#11/0"}));
}

// A cleaning of no colour is not begun, whoever asks for it: nothing moves, no valve opens, nothing is counted or
// recorded, and the log says why.
TEST(HeadsCleaning, ACleaningOfNoColourIsNotBegun) {
    CleaningMachine t(9);
    t.Select({});
    qvtest::LogRingCapture log;
    EXPECT_EQ(t.Clean(1), 0);
    EXPECT_TRUE(t.timeline.Commands("CTRL_ExecuteCommand(").empty()) << t.timeline.Dump();
    EXPECT_EQ(t.timeline.At("107=1"), -1);
    EXPECT_TRUE(t.Events().empty());
    EXPECT_EQ(JobRecord.Inks[0].Normal, 0);
    EXPECT_TRUE(Logged(log, "Heads cleaning (Normal) not begun: no colour to clean"));
    const std::uint8_t none[8] = {};
    EXPECT_EQ(HeadsCleaning::Instance().Clean(0, none), 0);
    EXPECT_TRUE(t.Events().empty());
}

// Model 7 opens the colours of a grouped step one after the other in cleaning order: Black (column 1) before
// Cyan (column 0), each for CleaningTime, then one more CleaningTime.
TEST(HeadsCleaning, NormalCleaningOnModel7TakesBlackBeforeCyan) {
    CleaningMachine t(7);
    t.Select({0, 1});
    EXPECT_EQ(t.Clean(1), 1);
    SCOPED_TRACE(t.timeline.Dump());
    const int preOp = t.timeline.At("107=1");
    const int black = t.timeline.At("116=1"), blackShut = t.timeline.At("116=0");
    const int cyan = t.timeline.At("115=1"), cyanShut = t.timeline.At("115=0");
    ASSERT_GE(preOp, 0);
    EXPECT_EQ(black - preOp, 1000);
    EXPECT_EQ(blackShut - black, 1000);
    EXPECT_EQ(cyan, blackShut);
    EXPECT_EQ(cyanShut - cyan, 1000);
    EXPECT_EQ(t.timeline.At(kOpenCapping) - cyanShut, 1000);
    // Columns 0 and 1 are one nozzle group on model 7: one wipe.
    EXPECT_EQ(t.timeline.Commands("CTRL_ExecuteCommand(CMD_X_POSITION,").size(), 2u);
    const std::vector<Event> events = t.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].record.Code, 141);
    EXPECT_STREQ(events[0].record.Notes, "Inks: 1, 2");
}

// Strong: the purge times are shared by the heads of a colour (truncated seconds). A step of no time is left
// out and the purge after it still runs.
TEST(HeadsCleaning, StrongCleaningDividesThePurgeByTheHeads) {
    struct Case {
        const char* what;
        double time1, time2, heads;
        int outletMs;  // step 2 alone opens the outlet; -1 never
        int purgeMs;   // from the pre-operation to the wipe
    };
    const Case cases[] = {
        {"two heads", 5, 3, 2, 2000, 1000 + 2000 + 1000},
        {"one head", 5, 3, 1, 5000, 1000 + 5000 + 3000},
        {"step 2 of no time", 1, 3, 2, -1, 1000 + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(9, {{"InkSupply.Cleaning.StrongPurgeTime1", c.time1},
                              {"InkSupply.Cleaning.StrongPurgeTime2", c.time2},
                              {"HeadsLayout.NumberOfHeads", c.heads}});
        t.Select({1});
        EXPECT_EQ(t.Clean(2), 1);
        SCOPED_TRACE(t.timeline.Dump());
        const int preOp = t.timeline.At("108=1"), outlet = t.timeline.At("100=1");
        if (c.outletMs < 0) {
            EXPECT_EQ(outlet, -1);
        } else {
            EXPECT_EQ(t.timeline.At("100=0") - outlet, c.outletMs);
        }
        EXPECT_EQ(t.timeline.At(kOpenCapping) - preOp, c.purgeMs);
        EXPECT_NE(t.timeline.At("116=1"), -1);  // the last purge ran
        EXPECT_EQ(JobRecord.Inks[1].Strong, 1);
        EXPECT_FLOAT_EQ(JobRecord.Inks[1].ToClean, 4.0f);
    }
}

// Mirrored wiping: columns 0 and 2 also wipe the groups of columns 7 and 5 (their second heads).
TEST(HeadsCleaning, MirroredWipingAlsoWipesTheMirrorColumns) {
    struct Case {
        const char* what;
        int model;
        std::vector<std::pair<const char*, double>> parameters;
        std::string wipeCommand;
        std::vector<int> positions;
    };
    const Case cases[] = {
        {"forced, one column a group", 9, {{"HeadsLayout.ForceMirroredWiping", 1}}, "CTRL_ExecuteCommand(CMD_X_POSITION,",
         {5000, 7000, 10000, 12000}},
        {"not mirrored", 9, {}, "CTRL_ExecuteCommand(CMD_X_POSITION,", {5000, 7000}},
        {"model 8 with two heads: groups of four", 8, {{"HeadsLayout.NumberOfHeads", 2}},
         "CTRL_ExecuteCommand(CMD_WIPING|CMD_WAIT,", {5000, 9000}},
        {"model 1: the motion controller's wiping cycle", 1, {}, "CTRL_ExecuteCommand(CMD_WIPING|CMD_WAIT,",
         {5000, 7000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(c.model, c.parameters);
        t.Select({0, 2});
        EXPECT_EQ(t.Clean(1), 1);
        SCOPED_TRACE(t.timeline.Dump());
        std::vector<std::string> expected;
        const bool wipingCommand = c.model == 8 || c.model <= 2;
        for (int p : c.positions) {
            if (wipingCommand)
                expected.push_back("CTRL_ExecuteCommand(CMD_WIPING|CMD_WAIT, " + std::to_string(p) + ")");
            else
                expected.push_back(X(p, 100, 2000, 2000));
        }
        if (!wipingCommand) expected.push_back(X(0, 100));
        EXPECT_EQ(t.timeline.Commands(c.wipeCommand), expected);
        if (wipingCommand) {
            // Each wipe first brings the carriage there at a quarter of the jog speed.
            for (int p : c.positions) EXPECT_NE(t.timeline.At(X(p, 100, 2000, 2000, true)), -1) << p;
        }
        for (int col = 0; col < 8; ++col) EXPECT_TRUE(HeadsCleaning::Instance().Done(col)) << col;
        EXPECT_TRUE(CTRL_GetStatus(33));
    }
}

// With one valve for all colours the inlets close for a second before the purge, and the sixth level goes to
// every enabled colour that may load ink. A feeding medium is stopped first.
TEST(HeadsCleaning, SharedValveSupplyClosesTheInletsAndSwitchesEveryColour) {
    CleaningMachine t(9, {{"InkSupply.Color3.DisableInkLoading", 1}});
    t.Select({0});
    SingleInkChannel = 1;
    MediaFeeding = 1;
    for (auto& inlet : t.machine.Ink.InkInletValve) inlet = 1;
    EXPECT_EQ(t.Clean(1), 1);
    SingleInkChannel = 0;
    SCOPED_TRACE(t.timeline.Dump());
    const auto feed = t.timeline.Find("CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0)");
    const auto washer = t.timeline.Find("CTRL_ExecuteCommand(CMD_WASHER, 0)");
    ASSERT_GE(feed.first, 0);
    EXPECT_GT(washer.second, feed.second);
    EXPECT_LT(washer.second, t.timeline.Find("CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 1600, 0, 0)").second);
    const int closed = t.timeline.At("115=0");
    EXPECT_EQ(t.timeline.At("118=0"), closed);
    const int preOp = t.timeline.At("107=1");
    EXPECT_EQ(preOp - closed, 1000);
    // Colours 0, 1 and 3 are enabled and may load ink; colour 2 may not, colours 4 to 7 are not enabled.
    for (int c : {139, 140, 142}) EXPECT_EQ(t.timeline.At(std::to_string(c) + "=1"), preOp) << c;
    for (int c : {141, 143, 146}) EXPECT_EQ(t.timeline.At(std::to_string(c) + "=1"), -1) << c;
}

// On the pressure models the wipe may first wait for the negative pressure; a pressure that never comes gives
// up after 160 polls, and the restore thread that waits for it is stopped after its limit.
TEST(HeadsCleaning, APressureThatNeverComesDelaysButDoesNotHoldTheCleaning) {
    CleaningMachine t(12, {{"InkSupply.Cleaning.RestoreNegPresBeforeWiping", 1}});
    t.machine.Pmu.Meniscus.SetScale(0, -30000, 30000, 0);
    t.machine.Pmu.Meniscus.Set(-5000);
    t.Select({2});
    std::vector<int> wiping;
    t.stepper.add([&](std::int64_t) {
        if (wiping.empty() || wiping.back() != CarriageWiping.load()) wiping.push_back(CarriageWiping.load());
    });
    qvtest::LogRingCapture log;
    EXPECT_EQ(t.Clean(1), 1);
    SCOPED_TRACE(t.timeline.Dump());
    EXPECT_TRUE(Logged(log, "Negative pressure restoring... 0, TankPress:-50.00"));
    EXPECT_TRUE(Logged(log, "Negative pressure restoring... 39, TankPress:-50.00"));
    EXPECT_TRUE(Logged(log, "WARNING: Timeout in Negative pressure restoring before wiping."));
    EXPECT_TRUE(Logged(log, "Restore pressure: not finished in time, stopped"));
    EXPECT_FALSE(Logged(log, "RESTORE_PRESSURE_ATMOSPHERIC: OK"));
    EXPECT_EQ(static_cast<int>(HeadsCleaning::Instance().Phase()), kRestoreDone);
    // 40 s between the wiping output and the first move of the wiping motion.
    const auto on = t.timeline.Find("28=1");
    const auto motion = t.timeline.Find("CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 1400, 0, 0)", on.second);
    EXPECT_GE(motion.first - on.first, 40000);
    EXPECT_EQ(wiping, (std::vector<int>{0, 1}));
    EXPECT_EQ(CarriageWiping.load(), 0);
    EXPECT_NE(t.timeline.At("CTRL_ExecuteCommand(CMD_WIPER_HOME|CMD_WAIT)"), -1);
}

TEST(HeadsCleaning, AFailedStartMoveSkipsThePurgeAndStillSwitchesThePumpsOff) {
    CleaningMachine t(9);
    t.Select({0, 2});
    JobState = kJobPrinting;
    for (auto& pump : t.machine.CappingPump) pump = 1;
    t.machine.WaterPump = 1;
    t.x.outcome[0] = ScriptedDriver::Outcome::Fail;
    EXPECT_EQ(t.Clean(0), 0);
    SCOPED_TRACE(t.timeline.Dump());
    EXPECT_EQ(t.timeline.At("98=1"), -1);
    EXPECT_EQ(t.timeline.At("107=1"), -1);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(t.machine.CappingPump[c], 0) << c;
    EXPECT_EQ(t.machine.WaterPump, 0);
    EXPECT_EQ(IdleCleaningActive.load(), 0);
    // The heads' firing, held for the job, is released.
    EXPECT_EQ(t.calls.Lines("HEAD_SetPrintPause"),
              (std::vector<std::string>{"HEAD_SetPrintPause(1)", "HEAD_SetPrintPause(0)"}));
    EXPECT_TRUE(t.Events().empty());
    EXPECT_EQ(JobRecord.Inks[0].Soft, 0);
}

// The machine's stop half a second into the purge's second step (3 s): the purge of an idle cleaning, and of a
// cleaning of the panel alike, ends with it, and nothing of the cleaning is counted (the job's rows, the inks' usage,
// the event), which the log says once.
TEST(HeadsCleaning, AStopEndsTheIdleOrThePanelCleaningsPurgeWhichIsThenNotCounted) {
    struct Case {
        const char* name;
        bool idle;
    };
    const std::string notCounted = "Heads cleaning (Soft): the machine's stop ended the purge, not counted";
    for (const Case c : {Case{"the idle cleaning", true}, Case{"a cleaning of the panel", false}}) {
        SCOPED_TRACE(c.name);
        CleaningMachine t(9);
        t.Select({0, 2});
        std::int64_t stopAt = -1;
        bool stopped = false;
        t.stepper.add([&](std::int64_t now) {
            if (stopAt < 0 && t.machine.Ink.AirValve[0]) stopAt = now + 500'000;
            if (stopAt >= 0 && now >= stopAt && !stopped) {
                stopped = true;
                MachineRequestStop();
            }
        });
        qvtest::LogRingCapture log;
        std::int32_t result = -1;
        {
            std::optional<CtrlIdleDuty> duty;
            if (c.idle) duty.emplace();
            result = t.Clean(0);
        }
        SCOPED_TRACE(t.timeline.Dump());
        ASSERT_TRUE(stopped);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(t.Events().empty());
        const auto lines = log.Texts();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), notCounted), 1);
        EXPECT_TRUE(Logged(log, "Heads cleaning (Soft) failed"));
        EXPECT_LT(t.end - stopAt, 2'000'000) << "the purge kept its length";
        EXPECT_EQ(JobRecord.Inks[0].Soft, 0);
        EXPECT_EQ(JobRecord.Inks[0].ToClean, 0.0f);
        EXPECT_TRUE(t.inkCounts.empty());
        // The stop asked for ends with this machine (a new one drops it), and its waits' error with it.
        CtrlDropStopRequests();
        CTRL_ClearErrorEvent();
        StartupAbortRequest = false;
        FieldBus::AbortStart(false);
    }
}

// A restart's request for the machine back from a cleaning of the panel (which holds the machine on loan) at each of
// its stages, and the program's stop in an idle cleaning's purge and its wiping motion: from the request on, the
// cleaning takes no further step, nor tries one. It brings the machine to rest, which is none: the motion under way
// runs to its end; a wiping motion's wiper goes back to its rest (homed on model 12's drive), the carriage height
// clear of it; the carriage goes back to its capping position and the heads are capped over it once it stands (the
// program's stop ends none of these waits). Nothing else is given, no output switches on (the purge's valves close
// and no pressure restore starts; a restore begun before runs on until the cleaning stops it, as at an error; the
// inlets go back to their rest), nothing moves when the cleaning returns, no error is raised, nothing more is
// counted, no event recorded, and the log says who ended it.
TEST(HeadsCleaning, AnEndedCleaningTakesNoFurtherStepAtEachStage) {
    enum class Stage { Inlets, Purge, Wipe, Meniscus, Wiping };
    struct Case {
        const char* what;
        int model;
        Stage stage;
        std::string after;  // the request comes afterMs after this entry's first time in the timeline
        int afterMs;
        bool stop;  // the program's stop of an idle cleaning, in place of a restart
        std::vector<std::string> rest;  // the commands that bring the machine to rest, after the request
    };
    const std::string wipe = X(5000, 100, 2000, 2000);  // the first wipe's way, half a second long here
    const std::vector<std::string> capped = {kCloseCapping};
    // The carriage at the first wipe's end: the wiper back at its rest, the carriage back at its capping position
    // at half the jog speed, the heads capped.
    const std::vector<std::string> wiped9 = {"CTRL_ExecuteCommand(CMD_WIPER_MOVETO|CMD_WAIT, 3)",
                                             "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 0, 0, 200, 0, 0, 0)",
                                             kCloseCapping};
    const std::vector<std::string> wiped12 = {"CTRL_ExecuteCommand(CMD_WIPER_MOVETO|CMD_WAIT, 0)",
                                              "CTRL_ExecuteCommand(CMD_WIPER_HOME|CMD_WAIT)",
                                              "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 0, 0, 200, 0, 0, 0)",
                                              kCloseCapping};
    const Case cases[] = {
        // With one valve for all colours the inlets close for a second before the purge.
        {"the inlets' closing before the purge, model 9", 9, Stage::Inlets, "115=0", 500, false, capped},
        {"the purge, model 9", 9, Stage::Purge, "131=1", 500, false, capped},
        {"the purge, model 12", 12, Stage::Purge, "107=1", 500, false, capped},
        {"the wipe's delay with the capping open, model 9", 9, Stage::Wipe, kOpenCapping, 500, false, capped},
        {"the wait for the meniscus, model 12", 12, Stage::Meniscus, "28=1", 1000, false, capped},
        {"the wiping motion, model 9", 9, Stage::Wiping, wipe, 200, false, wiped9},
        {"the wiping motion, model 12", 12, Stage::Wiping, wipe, 200, false, wiped12},
        // The stop's error event ends the cleaning's command waits, none of bringing the machine to rest.
        {"an idle cleaning's purge, the program's stop, model 9", 9, Stage::Purge, "131=1", 500, true, capped},
        {"an idle cleaning's purge, the program's stop, model 12", 12, Stage::Purge, "107=1", 500, true, capped},
        {"an idle cleaning's wiping motion, the program's stop, model 9", 9, Stage::Wiping, wipe, 200, true, wiped9},
        {"an idle cleaning's wiping motion, the program's stop, model 12", 12, Stage::Wiping, wipe, 200, true,
         wiped12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(c.model, {{"InkSupply.Cleaning.RestoreNegPresBeforeWiping", c.stage == Stage::Meniscus ? 1.0 : 0.0}});
        if (c.stage == Stage::Meniscus) {
            t.machine.Pmu.Meniscus.SetScale(0, -30000, 30000, 0);
            t.machine.Pmu.Meniscus.Set(-5000);  // never reached
        }
        // The first wipe's way lasts half a second, the wiper's move along (model 12's drive) a little longer.
        t.x.cycles[0] = 50;
        t.wiper.cycles[0] = 80;
        t.Select({0, 2});
        SingleInkChannel = c.stage == Stage::Inlets;
        for (auto& inlet : t.machine.Ink.InkInletValve) inlet = 1;
        MachineBackRequest restart;
        std::int64_t askAt = -1;
        std::size_t from = 0;
        int xMoves = 0, zMoves = 0, wiperMoves = 0;
        std::vector<int> counted;
        const auto counts = [&t] {
            std::vector<int> n;
            for (int col = 0; col < 8; ++col) n.push_back(JobRecord.Inks[col].Soft);
            n.push_back(static_cast<int>(t.inkCounts.size()));
            return n;
        };
        int lastX = -1;  // where the carriage stood before the way back to its capping position was given
        t.stepper.add([&](std::int64_t now) {
            if (from > 0 && t.x.moves[0] == xMoves) lastX = t.x.axes[0].actualPosition;
            if (askAt < 0 && t.timeline.At(c.after) >= 0) askAt = t.timeline.At(c.after) * 1000LL + c.afterMs * 1000LL;
            if (askAt < 0 || now < askAt || from > 0) return;
            from = t.timeline.entries.size();
            xMoves = t.x.moves[0];
            zMoves = t.z.moves[0];
            wiperMoves = t.wiper.moves[0];
            counted = counts();
            if (c.stop) MachineRequestStop();
            else restart.Ask();
        });
        qvtest::LogRingCapture log;
        std::int32_t result = -1;
        {
            std::optional<MachineUse> use;
            std::optional<CtrlIdleDuty> duty;
            if (c.stop) duty.emplace();
            else use.emplace("Panel command");
            result = t.Clean(0);
        }
        restart.Lift();
        SingleInkChannel = 0;
        ASSERT_GT(from, 0u) << "no request came";
        for (ScriptedDriver* d : std::initializer_list<ScriptedDriver*>{&t.x, &t.z, &t.wiper})
            EXPECT_FALSE(d->IsBusy(0)) << "still moving";
        t.stepper.run(1);
        SCOPED_TRACE(t.timeline.Dump());
        EXPECT_EQ(result, 0);
        const std::vector<std::string> rest = CommandsFrom(t.timeline, from);
        EXPECT_EQ(rest, c.rest);
        EXPECT_FALSE(Logged(log, " not run: ")) << "a command of a further step was tried";
        EXPECT_EQ(SwitchedOn(t.timeline, from, c.stage > Stage::Purge), std::vector<std::string>{});
        const auto given = [&rest](const std::string& command) {
            return static_cast<int>(std::count_if(rest.begin(), rest.end(), [&](const std::string& r) {
                return r.find(command) != std::string::npos;
            }));
        };
        // The capping is the carriage height's move; the wiper's drive (model 12) moves to its rest.
        EXPECT_EQ(t.x.moves[0].load(), xMoves + given("CMD_X_POSITION"));
        EXPECT_EQ(t.wiper.moves[0].load(), wiperMoves + (c.model == 12 ? given("CMD_WIPER_MOVETO") : 0));
        EXPECT_EQ(t.z.moves[0].load(), zMoves + given("CMD_SET_CAPPING") + given("CMD_Z_POSITION"));
        EXPECT_NE(CTRL_GetStatus(ctrl_status::kCappingClosed), 0) << "the heads left uncapped";
        EXPECT_EQ(t.x.axes[0].actualPosition, 0) << "the carriage not back at its capping position";
        // The purge's valves closed, the pumps and the water off.
        const InkRecord& ink = t.machine.Ink;
        for (int col = 0; col < 8; ++col) {
            SCOPED_TRACE(col);
            EXPECT_EQ(ink.HighPressureValve[col] + ink.InkOutletValve[col] + t.machine.CappingPump[col], 0);
            if (c.stage <= Stage::Purge) {
                EXPECT_EQ(ink.AirValve[col] + ink.ColourFault[col] + ink.NegativePressureValve[col], 0);
            }
        }
        EXPECT_EQ(t.machine.WaterPump, 0);
        if (c.stage == Stage::Wiping) {
            EXPECT_EQ(lastX, 5000) << "the wipe's way did not end before the way back";
        }
        EXPECT_EQ(t.app.Codes(), std::vector<int>{});
        EXPECT_TRUE(t.Events().empty());
        EXPECT_EQ(counts(), counted);
        const std::string by = c.stop ? "the machine's stop" : "a restart";
        EXPECT_TRUE(Logged(log, by + " ended"));
        if (!c.stop) {
            EXPECT_FALSE(Logged(log, "the machine's stop ended"));
        }
        if (c.stage <= Stage::Purge) {
            EXPECT_TRUE(Logged(log, by + " ended the purge, not counted"));
            EXPECT_FALSE(Logged(log, "RESTORE_PRESSURE")) << "the pressure restore started";
        }
        EXPECT_FALSE(Logged(log, "capping the heads after a failed stage"));
        EXPECT_EQ(IdleCleaningActive.load(), 0);
        EXPECT_EQ(CarriageWiping.load(), 0);
        if (c.stop) {
            CtrlDropStopRequests();
            CTRL_ClearErrorEvent();
            StartupAbortRequest = false;
            FieldBus::AbortStart(false);
        }
    }
}

// Revision 1.5 shakes the carriage; a shake that fails ends the wipe with the heads open: they are capped again
// where nothing holds the carriage (a drive that refused the shake). A shake whose drive failed raised its error,
// which holds the carriage: the heads are left uncapped, event 125 saying why.
TEST(HeadsCleaning, AFailedWipeStillClosesTheCapping) {
    struct Case {
        const char* what;
        ScriptedDriver::Outcome shake;
        bool capped;
    };
    const Case cases[] = {
        {"the drive refuses the shake", ScriptedDriver::Outcome::Refuse, true},
        {"the drive fails the shake, its error pending", ScriptedDriver::Outcome::Fail, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(9, {{"InkSupply.Cleaning.CappingType", 1}, {"InkSupply.Cleaning.CarriageShake", 1}}, kCappingZ);
        t.Select({1});
        t.x.outcome[0] = c.shake;  // the carriage is capped: the start move does not need X
        MachineEvents events;
        qvtest::LogRingCapture log;
        EXPECT_EQ(t.Clean(0), 0);
        t.stepper.run(10);
        SCOPED_TRACE(t.timeline.Dump());
        const auto shake = t.timeline.Find(X(-300, 800, 0, 0, true));
        ASSERT_GE(shake.first, 0);
        EXPECT_GT(shake.second, t.timeline.Find(kOpenCapping).second);
        EXPECT_EQ(t.timeline.Find(kCloseCapping, shake.second).second > shake.second, c.capped);
        EXPECT_EQ(CTRL_GetStatus(33) != 0, c.capped);
        if (c.capped) {
            EXPECT_EQ(t.z.axes[0].target, kCappingZ);
            EXPECT_TRUE(Logged(log, "capping the heads after a failed stage"));
            EXPECT_EQ(events.lines, std::vector<std::string>{});
        } else {
            EXPECT_EQ(events.lines, std::vector<std::string>{"125 Heads left uncapped / an error is pending"});
        }
        EXPECT_EQ(t.machine.CappingPump[1], 0);
        EXPECT_EQ(t.machine.WaterPump, 0);
        // The restore thread was told to stop.
        EXPECT_EQ(static_cast<int>(HeadsCleaning::Instance().Phase()), kRestoreDone);
        EXPECT_TRUE(t.Events().empty());
        CTRL_ClearErrorEvent();
    }
}

// During a job the carriage goes back to where it printed, at the media's head gap, and the firing is released.
TEST(HeadsCleaning, DuringAJobTheCarriageReturnsToThePrint) {
    CleaningMachine t(9);
    t.x.axes[0].actualPosition = t.machine.XImage.Position = 40000;
    t.Select({3});
    JobState = kJobPrinting;
    EXPECT_EQ(t.Clean(1), 1);
    SCOPED_TRACE(t.timeline.Dump());
    const auto back = t.timeline.Find("CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 800, 0, 0)");  // 3 mm + 500
    ASSERT_GE(back.first, 0);
    EXPECT_GT(t.timeline.Find(X(40000, 400, 0, 0, true)).second, back.second);
    EXPECT_EQ(t.x.axes[0].actualPosition, 40000);
    EXPECT_EQ(t.calls.Lines("HEAD_SetPrintPause"),
              (std::vector<std::string>{"HEAD_SetPrintPause(1)", "HEAD_SetPrintPause(0)"}));
}

TEST(HeadsCleaning, ASecondCleaningWhileOneRunsIsRefused) {
    CleaningMachine t(9);
    t.Select({0});
    std::promise<void> running, tried;
    std::shared_future<void> triedFuture = tried.get_future().share();
    bool first = true;
    t.stepper.add([&](std::int64_t) {
        if (!first) return;
        first = false;
        running.set_value();
        triedFuture.wait();
    });
    std::int32_t firstResult = 0;
    std::thread cleaning([&] { firstResult = StartHeadsCleaning(0); });
    running.get_future().wait();
    qvtest::LogRingCapture log;
    EXPECT_TRUE(HeadsCleaning::Instance().Running());
    EXPECT_EQ(StartHeadsCleaning(1), 0);
    tried.set_value();
    cleaning.join();
    EXPECT_EQ(firstResult, 1);
    EXPECT_TRUE(Logged(log, "Heads cleaning (Normal) refused: a cleaning is already running"));
    const std::vector<Event> events = t.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].record.Code, 140);
    EXPECT_EQ(StartHeadsCleaning(3), 0);  // no such strength
}

// Each caller's cleaning takes its own colours: the operator's those of the cleaning keys, whatever the idle
// cleaning's selection holds, and the machine's own (the idle and the automatic cleaning) the selection it set.
// The purge valves open on those colours alone, their column groups are wiped and the event names them.
TEST(HeadsCleaning, EachCallerCleansTheColoursItSelected) {
    struct Case {
        const char* what;
        std::vector<int> idleSelection;
        std::optional<std::vector<int>> operatorColours;  // none: the machine's own cleaning
        std::vector<int> cleaned;
        const char* notes;
    };
    const Case cases[] = {
        {"operator's, nothing left in the idle selection", {}, std::vector<int>{0, 2}, {0, 2}, "Inks: 1, 3"},
        {"operator's beside another idle selection", {1, 3}, std::vector<int>{2}, {2}, "Inks: 3"},
        {"the machine's own", {1, 3}, std::nullopt, {1, 3}, "Inks: 2, 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(9);
        for (int colour : c.idleSelection) IdleCleaningColours[colour] = 1;
        std::int32_t result = 0;
        if (c.operatorColours) {
            std::uint8_t selected[8] = {};
            for (int colour : *c.operatorColours) selected[colour] = 1;
            result = StartHeadsCleaning(1, selected);
        } else {
            result = StartHeadsCleaning(1);
        }
        EXPECT_EQ(result, 1);
        SCOPED_TRACE(t.timeline.Dump());
        std::vector<int> purged, wiped;
        for (int colour = 0; colour < 4; ++colour) {
            if (t.timeline.At(std::to_string(107 + colour) + "=1") >= 0) purged.push_back(colour);
            // Model 9 wipes each column on its own, 1000 counts a column from the wiping position.
            if (t.timeline.At(X(5000 + 1000 * colour, 100, 2000, 2000)) >= 0) wiped.push_back(colour);
        }
        EXPECT_EQ(purged, c.cleaned);
        EXPECT_EQ(wiped, c.cleaned);
        const std::vector<Event> events = t.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_STREQ(events[0].record.Notes, c.notes);
        // The operator's cleaning leaves the idle cleaning's selection as it found it.
        for (int colour = 0; colour < 8; ++colour)
            EXPECT_EQ(IdleCleaningColours[colour].load() != 0,
                      std::count(c.idleSelection.begin(), c.idleSelection.end(), colour) != 0)
                << colour;
    }
}

TEST(HeadsCleaning, SimulatedMotionWaitsAndRecordsTheCleaning) {
    CleaningMachine t(9);
    t.app.ParseCommandLine({"ORUfw64", "-no_ctrl"});
    t.Select({1, 3});
    EXPECT_EQ(StartHeadsCleaning(2), 1);
    EXPECT_TRUE(t.timeline.commands.Lines().empty());
    const std::vector<Event> events = t.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_STREQ(events[0].record.Description, "Heads cleaning (Strong)");
    EXPECT_STREQ(events[0].record.Notes, "Inks: 2, 4");
}

// The restore thread on its own: the phases it goes through, the valves it sets and where a stop ends it.
TEST(HeadsCleaning, RestorePressureThreadPhases) {
    struct Case {
        const char* what;
        int model, mode;
        double load2, meniscus;  // the tank reading, hundredths of a millibar
        bool stop;               // told to stop (a failed cleaning)
        std::vector<std::string> phases;
        std::vector<std::string> logged;
        std::uint8_t inlet;  // colour 0's inlet at the end
    };
    const Case cases[] = {
        {"fixed times from atmospheric", 9, 1, 0, 0, false,
         {"Restore Pres.: ATMOSPHERIC", "Restore Pres.: NEGATIVE", "Restore Pres.: OPEN INLET", "Restore Pres.: DONE"},
         {"RESTORE_PRESSURE_ATMOSPHERIC: OK", "RESTORE_PRESSURE_NEGATIVE: OK"}, 1},
        {"fixed times, negative, loading the second tank", 9, 2, 1, 0, false,
         {"Restore Pres.: NEGATIVE", "Restore Pres.: OPEN INLET", "Restore Pres.: DONE"},
         {"RESTORE_PRESSURE_NEGATIVE: load_2tank_during_purge enabled", "RESTORE_PRESSURE_NEGATIVE: OK"}, 1},
        {"the pressure is reached", 12, 1, 1, 2000, false,
         {"Restore Pres.: ATMOSPHERIC", "Restore Pres.: NEGATIVE", "Restore Pres.: OPEN INLET", "Restore Pres.: DONE"},
         {"RESTORE_PRESSURE_ATMOSPHERIC: load_2tank_during_purge enabled", "RESTORE_PRESSURE_ATMOSPHERIC: OK",
          "RESTORE_PRESSURE_NEGATIVE: load_2tank_during_purge enabled", "RESTORE_PRESSURE_NEGATIVE: OK"},
         1},
        {"the pressure never comes: stopped", 12, 1, 0, -5000, true,
         {"Restore Pres.: ATMOSPHERIC", "Restore Pres.: DONE"}, {}, 0},
        {"inlets only", 9, 3, 0, 0, false, {"Restore Pres.: OPEN INLET", "Restore Pres.: DONE"}, {}, 1},
        {"an unknown mode ends at once", 9, 7, 0, 0, false, {"Restore Pres.: 7", "Restore Pres.: DONE"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleaningMachine t(c.model, {{"InkSupply.Cleaning.Load2TankDuringPurge", c.load2}});
        t.machine.Pmu.Meniscus.SetScale(0, -30000, 30000, 0);  // a vacuum reads below 0
        t.machine.Pmu.Meniscus.Set(c.meniscus);
        HeadsCleaning& cleaning = HeadsCleaning::Instance();
        cleaning.RegisterPhase();
        cleaning.Phase().SetLogFlag(true);
        const std::uint8_t selection[8] = {1, 0, 1, 0, 0, 0, 0, 0};
        cleaning.SetSelection(selection);
        cleaning.MarkDone(0);
        qvtest::LogRingCapture log;
        cleaning.StartPressureRestore(c.mode);
        if (!c.stop) {
            // Colour 2 is not wiped yet: the thread opens colour 0 and waits for it.
            EXPECT_TRUE(RealWait([&] { return t.machine.Ink.InkInletValve[0] == 1 || c.mode == 7; }));
            EXPECT_EQ(t.machine.Ink.InkInletValve[2], 0);
            cleaning.MarkDone(2);
        }
        EXPECT_EQ(cleaning.StopPressureRestore(c.stop), kRestoreDone);
        cleaning.Phase().SetLogFlag(false);
        std::vector<std::string> phases, logged;
        for (const std::string& line : log.Texts()) {
            if (line.rfind("Restore Pres.:", 0) == 0) phases.push_back(line);
            if (line.rfind("RESTORE_PRESSURE", 0) == 0) logged.push_back(line);
        }
        EXPECT_EQ(phases, c.phases);
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(t.machine.Ink.InkInletValve[0], c.inlet);
        if (c.mode == 1 && !c.stop) {
            EXPECT_EQ(t.machine.Ink.InkInletValve[2], 1);
        }
        if (c.mode == 2) {
            EXPECT_EQ(t.machine.Ink.NegativePressureValve[2], 1);  // the negative level
        }
        EXPECT_EQ(t.machine.Ink.NegativePressureValve[1], 0);  // not selected
    }
}

}  // namespace
}  // namespace machine_test
