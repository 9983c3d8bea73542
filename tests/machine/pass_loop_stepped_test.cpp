// The printer control thread on a stepped machine: a job of a few passes whose moves the scripted drives carry
// out; a move that fails at each stage of it; the carriage speeds of a top-speed job pass after pass; automatic
// cleaning between passes.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cleaning_machine.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_init.h"
#include "automation/fieldbus.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/machine_hooks.h"
#include "machine/machine_run.h"
#include "machine/swathe_semaphore.h"
#include "machine/units/moving_roll.h"
#include "printengine/head_channels.h"
#include "printengine/heads_cleaning.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"

namespace machine_test {
namespace {

constexpr int kXStart = 10000, kXEnd = 40000, kFeed = 2000;
const std::string kXMove = "CTRL_ExecuteCommand(CMD_X_POSITION", kYMove = "CTRL_ExecuteCommand(CMD_Y_POSITION";

std::vector<std::pair<const char*, double>> JobParameters(std::vector<std::pair<const char*, double>> extra) {
    extra.insert(extra.begin(), {{"Motion.Carriage.MaxPulsesLimit", 1e9},
                                 {"Motion.Belt.MaxSpeed", 100},
                                 {"Options.Trk", 1},
                                 {"Settings.Carriage.SpeedLimit", 100},
                                 {"Motion.Carriage.ReturnSpeed", 50}});
    return extra;
}

// Model 12's dual Z: its height moves end three cycles after they are asked, the carriage height's image following.
// The washer's blade runs on the washer unit's axis 3 (the rig's scripted washer), as on the machine.
class SteppedDualZ : public BareDualZaxis {
public:
    explicit SteppedDualZ(AxisImage& image) : BareDualZaxis(3), image_(image) {
        axes[0].actualPosition = image.Position.load();
    }
    bool Move(int a, int mode, std::int32_t position, std::int32_t speed, std::int32_t acceleration,
              std::int32_t deceleration, std::int32_t further) override {
        if (a == 0) {
            ++heightMoves;
            target_ = position;
            left_ = 3;
        }
        return DualZaxis::Move(a, mode, position, speed, acceleration, deceleration, further);
    }
    void Process() override {
        if (left_ > 0 && --left_ == 0) {
            axes[0].actualPosition = target_;
            Pending = 0;
            axes[0].done.Set();
        }
        image_.Position = axes[0].actualPosition.load();
    }
    std::atomic<int> heightMoves{0};

private:
    AxisImage& image_;
    std::int32_t target_ = 0;
    int left_ = 0;
};

// The cleaning machine with the pass loop as its printer control thread; the heads are off (no heads progress
// to wait for) and start printing at once. Model 12 has its dual Z.
class JobMachine : public CleaningMachine {
public:
    explicit JobMachine(const std::vector<std::pair<const char*, double>>& extra = {},
                        std::vector<std::pair<int, double>> ids = {}, int model = 9)
        : CleaningMachine(model, JobParameters(extra), 2000, std::move(ids)) {
        if (model == 12) {
            dualZ = std::make_unique<SteppedDualZ>(machine.ZImage);
            machine.ZAxisUnit = dualZ.get();
            machine.AddDevice(dualZ.get());
            CTRL_CreateCommandEvents(machine);
        }
        printengine::hooks::StartPrinting.Install([] { return true; });
        printengine::hooks::PrinterControlBody.Install({});
        HeadsState = -1;
        // A move fails once the given number of its device's moves has been commanded.
        stepper.add([this](std::int64_t) {
            for (auto& [prefix, driver, after] : failures)
                if (after > 0 && Count(prefix) >= after) driver->outcome[0] = ScriptedDriver::Outcome::Fail;
        });
    }
    ~JobMachine() {
        printengine::hooks::StartPrinting.Install({});
        PrintingAllowedEvent().Reset();
        MachineSwatheSemaphore().Drain();
        JobSwathesAvailable = 0;
        ClearJobHeader();
    }
    // A job of the given passes, already converted: every swathe available; the printer control thread
    // started unless the test runs the loop itself.
    void Start(int swathes, int direction, std::int32_t flags = 0, int autoClean = 0, bool thread = true) {
        Job = JobHeader{};
        Job.totalSwathes = swathes;
        Job.passes = Job.advances[kIndexPasses] = 1;
        Job.direction = direction;
        Job.feedCounts[0] = Job.cycleFeedCounts = kFeed;
        Job.xStart = kXStart;
        Job.xEnd = kXEnd;
        Job.returnToCapping = 1;
        Job.speedClass = 2;
        Job.jobFlags = flags;
        Job.autoCleanInterval = autoClean;
        Job.width = 1200;
        Job.xResolution = 600;
        ComputeXSpeed(Job.speedClass);
        JobState = kJobPrinting;
        MachineSwatheSemaphore().Drain();
        MachineSwatheSemaphore().Release(swathes);
        JobSwathesAvailable = swathes;
        PrintingAllowedEvent().Set();
        if (!thread) return;
        PrintJobControl::ExpectThread();
        PrintJobControl::StartThread();
    }
    int Count(const std::string& prefix) {
        const auto lines = timeline.commands.Lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::tuple<std::string, ScriptedDriver*, int>> failures;
    std::unique_ptr<SteppedDualZ> dualZ;
};

// The X targets of the job's own moves: the start move (the one waited for in the command), the moves the pass
// loop waits for itself, and the job's way back to its capping position at its end (at twice the jog speed, waited
// for in the command); the cleaning's moves (waited for in the command at other speeds, or its wipes at a tenth of
// the jog speed) are left out.
std::vector<int> Targets(JobMachine& t) {
    std::vector<int> targets;
    bool started = false;
    const int home = 2 * ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
    for (const std::string& line : t.timeline.commands.Lines()) {
        if (line.rfind(kXMove, 0) != 0) continue;
        int target = 0, zero = 0, speed = 0;
        const std::size_t args = line.find(", ");
        std::sscanf(line.c_str() + args + 2, "%d, %d, %d", &target, &zero, &speed);
        const bool waited = line.find("|CMD_WAIT") != std::string::npos;
        if ((waited && started && speed != home) || speed == 100) continue;
        started = true;
        targets.push_back(target);
    }
    return targets;
}

// A move that fails at each stage of a four-pass job: the thread logs the step's text, ends the job as aborted
// and moves nothing after the failure; printing is allowed again (no pause left held) and the job's end comes
// back not complete. The carriage is recapped where the job ends without a failed move: an abort goes back to
// capping, and a job whose capping fails at its very end stays complete with the heads left uncapped.
TEST(PassLoopStepped, AMoveFailingAtEachStageEndsTheJob) {
    struct Case {
        const char* what;
        const char* device;  // "X", "Y", or "C" (the capping's height move)
        int after;           // the device's move that fails (counted from 1); 0: none fails
        int autoClean;       // automatic-cleaning interval of the job
        const char* text;    // logged as the loop's abort; null: the job ends complete
        std::vector<int> targets;
        bool capped;
    };
    const int c = 0;  // the capping position
    const int S = kXStart, E = kXEnd;
    // Six passes: the X moves are the start move and the six passes (the last back to capping, where the job's end
    // finds the carriage: no way home); with automatic cleaning after pass 3, also the way to capping, the cleaning's
    // four and the way back.
    const Case cases[] = {
        {"no failure", "X", 0, 0, nullptr, {S, E, S, E, S, E, c}, true},
        {"the start move", "X", 1, 0, "Fail to move X axis to starting position", {S}, false},
        {"a forward pass", "X", 2, 0, "Error while moving X axis to end position", {S, E}, false},
        {"a return pass", "X", 3, 0, "Error while moving X axis to start position", {S, E, S}, false},
        {"the feed after a pass", "Y", 1, 0, "Error while feeding media", {S, E}, false},
        {"a later feed", "Y", 4, 0, "Error while feeding media", {S, E, S, E, S}, false},
        {"the last return to capping", "X", 7, 0, "Error while moving X axis to start position",
         {S, E, S, E, S, E, c}, false},
        {"the capping at the end", "C", 1, 0, nullptr, {S, E, S, E, S, E, c}, false},
        {"the automatic cleaning's way to capping", "X", 6, 1, "Error while moving X axis to capping position",
         {S, E, S, E, S, c}, false},
        {"the automatic cleaning's way back", "X", 11, 1, "Error while moving X axis back to print position",
         {S, E, S, E, S, c, S}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        JobMachine t({}, {{kIdAutoCleanMode, 1}, {kIdAutoCleanColour, 1}});
        switch (k.device[0]) {
        case 'X': t.failures.emplace_back(kXMove, &t.x, k.after); break;
        case 'Y': t.failures.emplace_back(kYMove, &t.media, k.after); break;
        default: t.failures.emplace_back("CTRL_ExecuteCommand(CMD_SET_CAPPING", &t.z, k.after); break;
        }
        qvtest::LogRingCapture log;
        t.Start(6, 1, 0, k.autoClean);
        EXPECT_EQ(PrintJobControl::WaitEnd(), k.text == nullptr);
        SCOPED_TRACE(t.timeline.Dump());
        const auto texts = log.Texts();
        const int aborted = static_cast<int>(std::count_if(texts.begin(), texts.end(), [](const std::string& l) {
            return l.rfind("PrintJobControl::Loop aborted - ", 0) == 0;
        }));
        if (k.text) {
            EXPECT_EQ(aborted, 1);
            EXPECT_TRUE(Logged(log, std::string("PrintJobControl::Loop aborted - ") + k.text));
            EXPECT_TRUE(Logged(log, "PrintJobControl::EndJob aborting"));
            EXPECT_EQ(JobState.load(), kJobAborting);
        } else {
            EXPECT_EQ(aborted, 0);
        }
        EXPECT_EQ(Targets(t), k.targets);
        EXPECT_EQ(CTRL_GetStatus(ctrl_status::kCappingClosed) != 0, k.capped);
        EXPECT_TRUE(PrintingAllowedEvent().IsSet());
        EXPECT_EQ(t.machine.XImage.PowerHold, 0);
        EXPECT_EQ(HeadsCleaning::Instance().Running(), false);
        CTRL_ClearErrorEvent();
    }
}

// A step whose wait an accepted error ends (the error event, signalled by the application's error hook) ends the
// job, and the job's record keeps that error with its values, so the job list says what ended it. A step that
// fails with no error behind it (a drive refusing the move, the halt's event) records none.
TEST(PassLoopStepped, AWaitEndedByAnErrorKeepsThatErrorInTheRecord) {
    struct Case {
        const char* what;
        std::function<void(JobMachine&)> fault;  // once the forward pass's move is commanded
        std::vector<std::int32_t> recorded;
    };
    const Case cases[] = {
        {"an error's event ends the wait",
         [](JobMachine&) {
             ErrorRecord e;
             e.code = 500;
             e.value1 = 7;
             e.value2 = 3;
             CTRL_OnUnitError(&e);
         },
         {500, 7, 3}},
        {"the drive's fault raises its axis error", [](JobMachine& t) { t.x.outcome[0] = ScriptedDriver::Outcome::Fail; },
         {506, 0, 0}},
        {"the drive refuses the move, no error raised",
         [](JobMachine& t) { t.x.outcome[0] = ScriptedDriver::Outcome::Refuse; }, {0, 0, 0}},
        {"the halt's event carries no error", [](JobMachine&) { CTRL_OnUnitError(nullptr); }, {0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        JobMachine t;
        bool done = false;
        t.stepper.add([&](std::int64_t) {
            if (done || t.Count(kXMove) < 2) return;
            done = true;
            k.fault(t);
        });
        qvtest::LogRingCapture log;
        t.Start(6, 1);
        EXPECT_FALSE(PrintJobControl::WaitEnd());
        SCOPED_TRACE(t.timeline.Dump());
        EXPECT_TRUE(Logged(log, "PrintJobControl::Loop aborted - Error while moving X axis to end position"));
        EXPECT_EQ(std::vector<std::int32_t>(JobRecord.Error, JobRecord.Error + 3), k.recorded);
        EXPECT_EQ(JobState.load(), kJobAborting);
        CTRL_ClearErrorEvent();
    }
}

// An operator's abort while the carriage crosses: the pass ends, no more media is fed, and the carriage goes
// back to capping and is capped.
TEST(PassLoopStepped, AnAbortMidJobRecapsTheCarriage) {
    JobMachine t;
    t.stepper.add([&](std::int64_t) {
        if (t.Count(kXMove) >= 3) JobState = kJobAborting;
    });
    t.Start(6, 1);
    EXPECT_FALSE(PrintJobControl::WaitEnd());
    SCOPED_TRACE(t.timeline.Dump());
    EXPECT_EQ(Targets(t), (std::vector<int>{kXStart, kXEnd, kXStart, 0}));
    EXPECT_EQ(t.Count(kYMove), 1);
    EXPECT_GE(t.timeline.At(kCloseCapping), 0);
    EXPECT_EQ(t.x.axes[0].actualPosition, 0);
}

// A restart's request for the machine back from the printer control thread of a job on model 12, while its start
// waits for the pressure roll to be lowered (the request to the roll is withdrawn), while the washer blade moves
// before a feed, while the blade's turn waits for a fed medium to rest, while the carriage crosses, or in an automatic
// cleaning's purge: an ended wait is neither met nor a fault. The waits run on to the
// blade's, the medium's or the carriage's end, so nothing the job moved still moves when the thread ends; after the
// request no medium is fed and no height or blade move is given, no error is raised or kept in the job's record, no
// blade event and no cleaning is recorded, and the job ends as an aborted one, the log saying a restart ended it.
// Bringing the machine to rest is no further step: the carriage goes back to its capping position (at twice the jog
// speed) and the heads are capped over it.
TEST(PassLoopStepped, ARestartsRequestEndsTheJobWithoutAnotherMove) {
    struct Case {
        const char* what;
        int direction;
        bool bladeRequest;         // a blade cleaning asked for: its turn comes after the feed
        std::string at;            // the request comes 300 ms after the first timeline entry that begins so
        int xCycles, mediaCycles;  // how long a carriage move and a feed last
        bool bladeMoves;           // the blade moves from the first pass's way to x_end on, for 1 s
        int autoClean;             // the automatic-cleaning interval of the job
        bool pressureRoll;         // a pressure roll that never answers
        bool away;                 // the carriage away from its capping position when the job ends
    };
    const std::string toEnd = kXMove + ", " + std::to_string(kXEnd);  // the first pass's way to x_end
    const Case cases[] = {
        // Asked for once the heads go down to the media.
        {"the pressure roll's answer", 1, false, "CTRL_ExecuteCommand(CMD_Z_POSITION, ", 3, 3, false, 0, true, false},
        {"the blade moves before the feed", 1, false, toEnd, 3, 3, true, 0, false, true},
        {"the blade's turn waits for the medium to rest", 0, true, "CTRL_ExecuteCommand(CMD_Y_POSITION", 3, 100, false, 0,
         false, true},
        {"the carriage crosses", 1, false, toEnd, 100, 3, false, 0, false, true},
        // The purge's first step: colour 0's high-pressure valve.
        {"an automatic cleaning's purge", 1, false, "107=1", 3, 3, false, 1, false, false},
    };
    QVFparm introduction("", 0, 1, 1, static_cast<double*>(nullptr), 7050, "%g");
    introduction.SetValue(1, false);
    std::vector<std::string> events;
    qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)> eventList(
        machine_hooks::AddEventText, [&](std::int32_t code, const char* text, const char* notes) {
            events.push_back(std::to_string(code) + " " + text + " / " + notes);
            return 0;
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        JobMachine t({}, {{kIdAutoCleanMode, 1}, {kIdAutoCleanColour, 1}}, 12);
        t.x.cycles[0] = c.xCycles;
        t.media.cycles[0] = c.mediaCycles;
        BladeCleaningRequest = c.bladeRequest ? 1 : 0;
        MediaFeedRecord& roll = t.machine.MediaFeed;
        roll.PressureRollIntroduction = c.pressureRoll ? &introduction : nullptr;
        MachineBackRequest restart;
        std::int64_t bladeFrom = -1, askAt = -1;
        std::size_t from = 0;
        int xMoves = 0, mediaMoves = 0, heightMoves = 0, bladeMoves = 0;
        t.stepper.add([&](std::int64_t now) {
            if (c.bladeMoves && bladeFrom < 0 && t.Count(toEnd) > 0) {
                // A blade cycle of 1 s on the washer.
                bladeFrom = now;
                t.washer.cycles[3] = 100;
                t.washer.Move(3, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
            }
            if (askAt < 0) {
                for (const auto& e : t.timeline.entries)
                    if (e.text.rfind(c.at, 0) == 0) {
                        askAt = e.ms * 1000LL + 300'000;
                        break;
                    }
            }
            if (askAt < 0 || now < askAt || restart.asked) return;
            from = t.timeline.entries.size();
            xMoves = t.x.moves[0];
            mediaMoves = t.media.moves[0];
            heightMoves = t.dualZ->heightMoves;
            bladeMoves = t.washer.moves[3];
            restart.Ask();
        });
        qvtest::LogRingCapture log;
        t.Start(6, c.direction, 0, c.autoClean);
        EXPECT_FALSE(PrintJobControl::WaitEnd());
        restart.Lift();
        ASSERT_TRUE(restart.asked);
        EXPECT_FALSE(t.x.IsBusy(0) || t.media.IsBusy(0) || t.washer.IsBusy(3)) << "still moving";
        t.stepper.run(1);
        SCOPED_TRACE(t.timeline.Dump());
        std::vector<std::string> moves;
        for (const std::string& command : CommandsFrom(t.timeline, from))
            if (command != "CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0)") moves.push_back(command);
        const std::vector<std::string> rest =
            c.away ? std::vector<std::string>{"CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 0, 0, 4000, 0, 0, 0)",
                                              kCloseCapping}
                   : std::vector<std::string>{kCloseCapping};
        EXPECT_EQ(moves, rest)
            << "only the rolls' automatic mode may be switched off, and the machine brought to rest at capping";
        EXPECT_FALSE(Logged(log, " not run: ")) << "a move was tried after the request";
        EXPECT_EQ(t.x.moves[0].load(), xMoves + (c.away ? 1 : 0));
        EXPECT_EQ(t.x.axes[0].actualPosition, 0);
        EXPECT_EQ(t.media.moves[0].load(), mediaMoves);
        EXPECT_EQ(t.dualZ->heightMoves.load(), heightMoves + 1);
        EXPECT_NE(CTRL_GetStatus(ctrl_status::kCappingClosed), 0) << "the heads left uncapped";
        EXPECT_EQ(t.washer.moves[3].load(), bladeMoves);
        EXPECT_EQ(t.app.Codes(), std::vector<int>{});
        EXPECT_EQ(std::vector<std::int32_t>(JobRecord.Error, JobRecord.Error + 3), (std::vector<std::int32_t>{0, 0, 0}));
        EXPECT_EQ(events, std::vector<std::string>{});
        EXPECT_TRUE(t.Events().empty());
        EXPECT_TRUE(t.inkCounts.empty());
        EXPECT_EQ(JobState.load(), kJobAborting);
        EXPECT_TRUE(Logged(log, "PrintJobControl: a restart ended the job"));
        EXPECT_FALSE(Logged(log, "Error while"));
        const std::string aborted = "PrintJobControl::Loop aborted - ";
        for (const std::string& line : log.Texts())
            EXPECT_FALSE(line.rfind(aborted, 0) == 0 && line.size() > aborted.size()) << line;
        EXPECT_EQ(roll.PressureRollMoveRequest.load(), 0);
        EXPECT_FALSE(Logged(log, "Washer: blade cleaning s"));  // neither starts nor skipped
        BladeCleaningRequest = 0;
        roll.PressureRollIntroduction = nullptr;
        roll.PressureRollMoveRequest = 0;
        CTRL_ClearErrorEvent();
    }
}

// Every end of a job brings the machine to rest by the same rules, on models 9 and 12: the job's own end, the
// operator's abort, an error, the program's stop as the exit gives it (the stop's request, then the job's abort) and a
// restart's request, each 300 ms into the last pass's crossing (1 s), and the job's own end after it; while the
// carriage just crosses, with a fold detected from then on, with "Settings.Carriage.RaiseZOnJobEnd" (the carriage
// ends at x_end), and with model 12's blade cycle (1.5 s) begun as the carriage starts across. The carriage height
// counts up here, 0 above the print height, as on the machines. When the printer control thread gives the machine back
// nothing the job moved still moves; no X move follows the fold, and the carriage is raised there; the carriage is
// raised at x_end before it goes back where the settings ask for it; the heads are capped at the carriage's capping
// position, or left uncapped with event 125 naming the reason (an error pending; a fold).
TEST(PassLoopStepped, EveryEndOfAJobBringsTheMachineToRestByTheSameRules) {
    enum class End { Own, Abort, Error, Stop, Restart };
    enum class State { Crossing, Fold, RaiseZ, Blade };
    const char* const endNames[] = {"its own end", "the operator's abort", "an error", "the program's stop",
                                    "a restart's request"};
    const char* const stateNames[] = {"crossing", "a fold detected while crossing", "near x_end with RaiseZOnJobEnd",
                                      "the blade cycle running"};
    struct Row {
        int model;
        State state;
    };
    const Row rows[] = {{9, State::Crossing}, {9, State::Fold},   {9, State::RaiseZ}, {12, State::Crossing},
                        {12, State::Fold},    {12, State::RaiseZ}, {12, State::Blade}};
    const std::string toEnd = kXMove + ", " + std::to_string(kXEnd);
    const std::string raise = "CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 0, 0, 0)";
    MachineEvents events;
    for (const Row& row : rows) {
        for (const End end : {End::Own, End::Abort, End::Error, End::Stop, End::Restart}) {
            SCOPED_TRACE(std::string("model ") + std::to_string(row.model) + ", " +
                         stateNames[static_cast<int>(row.state)] + ", " + endNames[static_cast<int>(end)]);
            events.lines.clear();
            const qvtest::LogRingCapture log;
            JobMachine t({{"Settings.Carriage.RaiseZOnJobEnd", row.state == State::RaiseZ ? 1 : 0}}, {}, row.model);
            Parameters::Set("Motion.CarriageHeight.Offset", -600);
            Parameters::Set("Motion.Carriage.WipingPositionZ", -1000);
            Parameters::Set("Motion.Carriage.CappingPositionZ", -1200);
            t.x.cycles[0] = 100;
            MachineBackRequest restart;
            std::int64_t crossAt = -1, stopAt = -1;
            int xMovesAtFold = -1;
            bool ended = false, aborted = false;
            t.stepper.add([&](std::int64_t now) {
                if (crossAt < 0 && t.Count(toEnd) > 0) {
                    crossAt = now;
                    if (row.state == State::Blade) {
                        t.washer.cycles[3] = 150;
                        t.washer.Move(3, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
                    }
                }
                if (stopAt >= 0 && !aborted && now >= stopAt + 50'000) {
                    // The exit aborts the job once its first steps are done.
                    aborted = true;
                    JOB_Abort(0, 0, 0);
                }
                if (crossAt < 0 || ended || now < crossAt + 300'000) return;
                ended = true;
                if (row.state == State::Fold) {
                    t.machine.MediaFeed.FoldDetected = 1;
                    xMovesAtFold = t.x.moves[0];
                }
                switch (end) {
                case End::Own: break;
                case End::Abort: JOB_Abort(0, 0, 0); break;
                case End::Error: {
                    ErrorRecord e{};
                    e.code = 500;
                    CTRL_OnUnitError(&e);
                    break;
                }
                case End::Stop:
                    MachineRequestStop();
                    stopAt = now;
                    break;
                case End::Restart: restart.Ask(); break;
                }
            });
            t.Start(1, 1);
            const bool whole = PrintJobControl::WaitEnd();
            QVFdrv& z = row.model == 12 ? static_cast<QVFdrv&>(*t.dualZ) : static_cast<QVFdrv&>(t.z);
            const bool moving = t.x.IsBusy(0) || t.media.IsBusy(0) || !z.axes[0].done.IsSet() || t.washer.IsBusy(3);
            restart.Lift();
            SCOPED_TRACE(t.timeline.Dump());
            ASSERT_TRUE(ended);
            EXPECT_EQ(whole, end == End::Own);
            EXPECT_FALSE(moving) << "the machine was given back moving";
            const bool error = end == End::Error;
            const bool fold = row.state == State::Fold;
            const bool raised = !error && (fold || row.state == State::RaiseZ);
            if (fold) {
                EXPECT_EQ(t.x.moves[0].load(), xMovesAtFold) << "the carriage moved with a fold detected";
                EXPECT_EQ(t.x.axes[0].actualPosition, kXEnd);
            }
            const auto raisedAt = t.timeline.Find(raise);
            EXPECT_EQ(raisedAt.second >= 0, raised) << "the carriage raised where the rules do not ask for it, or not raised";
            if (row.state == State::RaiseZ && raised) {
                const int home2Jog = 2 * ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
                const auto home = t.timeline.Find(X(0, home2Jog, 0, 0, true));
                ASSERT_GE(home.second, 0);
                EXPECT_LT(raisedAt.second, home.second) << "the carriage left x_end before it was raised";
            }
            if (fold && !error) {
                EXPECT_EQ(t.machine.ZImage.Position.load(), 0) << "the carriage not raised over the fold";
                EXPECT_TRUE(log.Holds("PrintJobControl::EndJob - Fold detected: can't move to home position"));
            }
            const char* why = error ? "an error is pending" : fold ? "a fold is detected" : nullptr;
            EXPECT_EQ(CTRL_GetStatus(ctrl_status::kCappingClosed) != 0, why == nullptr);
            if (why) {
                EXPECT_EQ(events.lines, std::vector<std::string>{std::to_string(kEventCodeHeadsUncapped) +
                                                                  " Heads left uncapped / " + why});
            } else {
                EXPECT_EQ(events.lines, std::vector<std::string>{});
                EXPECT_EQ(t.x.axes[0].actualPosition, 0) << "the heads capped away from the capping position";
            }
            t.machine.MediaFeed.FoldDetected = 0;
            CtrlDropStopRequests();
            CTRL_ClearErrorEvent();
            StartupAbortRequest = false;
            FieldBus::AbortStart(false);
        }
    }
}

// Model 12's washer runs its blade cycle on its own axis 3 (3 s here) at the job's start and before a feed once the
// blade cleaning's interval has passed (every pass here): no media feed begins while a cycle runs, across the
// passes of a job, and every cycle asked for runs. A restart's request while a cycle runs: the job gives the
// machine back only once the cycle has ended.
TEST(PassLoopStepped, Model12FeedsNoMediaWhileTheWashersBladeRuns) {
    // One blade cleaning per pass: floor(1 x 1000 x 76 / 25.4) = 2992 counts, one pass's feed of 2000.
    const std::vector<std::pair<const char*, double>> blade = {{"Settings.Washer.BladeCleaningFrequency", 1},
                                                               {"Motion.Belt.EncoderResolution", 76}};
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a restart's request while a cycle runs" : "a whole job");
        JobMachine t(blade, {}, 12);
        t.washer.cycles[3] = 300;
        // The carriage crosses in 2 s: the request comes while it crosses, the blade's cycle still running when the
        // job ends.
        if (restart) t.x.cycles[0] = 200;
        int fedDuringBlade = 0, mediaMoves = 0;
        std::int64_t bladeAt = -1;
        MachineBackRequest request;
        t.stepper.add([&](std::int64_t now) {
            const bool bladeRuns = t.washer.IsBusy(3);
            if (t.media.moves[0] != mediaMoves) {
                mediaMoves = t.media.moves[0];
                if (bladeRuns) ++fedDuringBlade;
            }
            // The second cycle (the first pass's), 1 s into it.
            if (bladeRuns && t.washer.moves[3] >= 2 && bladeAt < 0) bladeAt = now;
            if (restart && bladeAt >= 0 && now >= bladeAt + 1'000'000 && !request.asked) request.Ask();
        });
        t.Start(5, 1);
        const bool whole = PrintJobControl::WaitEnd();
        const bool bladeRan = t.washer.IsBusy(3);
        request.Lift();
        SCOPED_TRACE(t.timeline.Dump());
        EXPECT_FALSE(bladeRan) << "the machine was given back with the blade cycle running";
        EXPECT_EQ(fedDuringBlade, 0) << "media fed while the blade ran";
        if (restart) {
            ASSERT_TRUE(request.asked);
            EXPECT_FALSE(whole);
        } else {
            EXPECT_TRUE(whole);
            // The job's start and the four feeds between its five passes.
            EXPECT_EQ(t.washer.moves[3].load(), 5);
            EXPECT_EQ(t.media.moves[0].load(), 4);  // the four feeds (no preload here)
        }
        EXPECT_EQ(t.app.Codes(), std::vector<int>{});
        CTRL_ClearErrorEvent();
    }
}

// Model 12 with a pressure roll whose lowering moves the roll forward first (its request timed out, the roll in
// its second mode): a restart's request while the preload feed raises the washer, before the pressure roll's forward
// move. The move is not given, and neither is what follows it: no start of the roll's move is noted
// (RollMoveToStart), no lowering is asked for, the job ends without another move.
TEST(PassLoopStepped, ARestartsRequestBeforeThePressureRollsForwardMoveAsksNothingOfTheRoll) {
    QVFparm introduction("", 0, 1, 1, static_cast<double*>(nullptr), 7050, "%g");
    introduction.SetValue(1, false);
    JobMachine t({{"Status.Washer", 1}, {"Motion.PressureRoll.MaxRange", 100000}}, {}, 12);
    ScriptedDriver roll{"Roll", 9};
    t.machine.MovingRollUnit = &roll;
    t.machine.AddDevice(&roll);
    MediaFeedRecord& feed = t.machine.MediaFeed;
    feed.PressureRollIntroduction = &introduction;
    feed.RollModeRequest = 2;
    PressureRollTimedOut = 1;
    // The roll logic lowers the roll at once; its request stays timed out, so every lowering moves it forward.
    t.stepper.add([&](std::int64_t) {
        if (feed.PressureRollMoveRequest) {
            feed.PressureRollDown = 1;
            feed.PressureRollMoveRequest = 0;
            RollMoveToStart = 0;
        }
    });
    MachineBackRequest restart;
    int rollMoves = 0;
    t.stepper.add([&](std::int64_t) {
        // The job's start raised the washer once; the preload feed raises it again (the rig's washer never reports
        // itself up).
        if (restart.asked || t.washer.moves[0] < 2) return;
        rollMoves = roll.moves[0];
        restart.Ask();
    });
    qvtest::LogRingCapture log;
    t.Start(4, 1);
    EXPECT_FALSE(PrintJobControl::WaitEnd());
    restart.Lift();
    SCOPED_TRACE(t.timeline.Dump());
    ASSERT_TRUE(restart.asked);
    const auto lines = log.Texts();
    EXPECT_EQ(rollMoves, 1) << "the job's start moved the roll forward once";
    EXPECT_EQ(roll.moves[0].load(), rollMoves) << "the roll moved after the request";
    EXPECT_EQ(RollMoveToStart.load(), 0) << "a forward move not given noted as the roll's start";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pressure roll: lowering requested"), 1)
        << "a lowering asked for after the request";
    EXPECT_EQ(feed.PressureRollMoveRequest.load(), 0);
    EXPECT_EQ(t.media.moves[0].load(), 0) << "media fed";
    EXPECT_EQ(t.app.Codes(), std::vector<int>{});
    EXPECT_EQ(JobState.load(), kJobAborting);
    PressureRollTimedOut = 0;
    RollMoveToStart = 0;
    feed.PressureRollIntroduction = nullptr;
    t.machine.MovingRollUnit = nullptr;
    CTRL_ClearErrorEvent();
}

// A top-speed job slows the carriage by one speed class every two passes, down to the slowest class and never
// below, however long the job: the passes' speeds are those of the classes 2, 1 and 0 (441, 331 and 220 on the
// motion controller's scale of 511 at 1.9 m/s, 97 % of the class speed).
TEST(PassLoopStepped, TopSpeedJobStopsAtTheSlowestClass) {
    JobMachine t;
    qvtest::LogRingCapture log;
    t.Start(10, 1, kJobTopSpeed);
    EXPECT_TRUE(PrintJobControl::WaitEnd());
    SCOPED_TRACE(t.timeline.Dump());
    std::vector<int> speeds;
    for (const std::string& line : t.timeline.commands.Lines())
        if (line.rfind(kXMove + ",", 0) == 0) {
            int target, zero, speed;
            std::sscanf(line.c_str() + kXMove.size() + 1, " %d, %d, %d", &target, &zero, &speed);
            speeds.push_back(speed);
        }
    // The passes; the last one ends at the capping position, where the job's end finds the carriage.
    EXPECT_EQ(speeds, (std::vector<int>{441, 441, 331, 331, 220, 220, 220, 220, 220, 220}));
    EXPECT_FALSE(Logged(log, "ComputeXSpeed: speed class -"));
}

// Passes that take no measurable time (designed time all but stopped) give no production rate: the last rate
// stays as it was and the job's rate ends at 0, never a division by an elapsed 0.
TEST(PassLoopStepped, PassesOfNoMeasurableTimeGiveNoRate) {
    JobMachine t({{"Options.Trk", 1}});
    t.Start(3, 1, 0, 0, false);
    LastProductionRate = -1.0f;
    SetTimeScale(1e-9);
    PrintJobControl control;
    control.Loop();
    SetTimeScale(200);
    EXPECT_EQ(Job.passesPrinted, 3);
    EXPECT_EQ(LastProductionRate.load(), -1.0f);
    EXPECT_EQ(Job.productionRate, 0.0f);
    LastProductionRate = 0.0f;
}

// Automatic cleaning between passes: after the return pass once the interval has passed, the carriage goes to
// capping, printing is held, the heads are cleaned (their firing paused), the carriage returns to where it
// printed at half the jog speed, printing is released, and the job goes on with its next feed.
TEST(PassLoopStepped, AutomaticCleaningMidJob) {
    JobMachine t({}, {{kIdAutoCleanMode, 2}, {kIdAutoCleanColour + 1, 1}});
    bool last = true;
    t.stepper.add([&](std::int64_t now) {
        const bool allowed = PrintingAllowedEvent().IsSet();
        if (allowed != last) t.timeline.entries.push_back({static_cast<int>(now / 1000), allowed ? "allowed" : "held"});
        last = allowed;
    });
    t.Start(6, 1, 0, 1);
    EXPECT_TRUE(PrintJobControl::WaitEnd());
    SCOPED_TRACE(t.timeline.Dump());
    // After pass 3's return to x_start (the passes' moves: start, then x_end and x_start in turn).
    const auto returned = t.timeline.Find(X(kXStart, 441), t.timeline.Find(X(kXStart, 441)).second + 1);
    ASSERT_GE(returned.second, 0);
    const auto toCapping = t.timeline.Find(X(0, 400), returned.second);
    const auto held = t.timeline.Find("held", returned.second);
    const auto purge = t.timeline.Find("116=1", returned.second);  // colour 1's inlet: a normal cleaning
    const auto back = t.timeline.Find(X(kXStart, 200), returned.second);
    const auto released = t.timeline.Find("allowed", returned.second);
    const auto feed = t.timeline.Find("CTRL_ExecuteCommand(CMD_Y_POSITION, 2000, 1, 1000, 0)", returned.second);
    const auto next = t.timeline.Find(X(kXEnd, 441), returned.second);
    for (const auto& [what, at] : std::vector<std::pair<const char*, std::pair<int, int>>>{
             {"to capping", toCapping}, {"held", held}, {"purge", purge}, {"back", back}, {"released", released},
             {"feed", feed}, {"next pass", next}})
        ASSERT_GE(at.second, 0) << what;
    EXPECT_EQ(toCapping.second, returned.second + 1);
    EXPECT_LT(toCapping.second, held.second);
    EXPECT_LT(held.second, purge.second);
    EXPECT_LT(purge.second, back.second);
    EXPECT_LE(back.second, released.second);
    // Released in the cycle the way back ends, the feed commanded right after it (the marks of one cycle
    // follow its commands).
    EXPECT_LT(back.first, released.first);
    EXPECT_LE(released.first, feed.first);
    EXPECT_LT(back.second, feed.second);
    EXPECT_LT(feed.second, next.second);
    EXPECT_EQ(t.x.axes[0].actualPosition, 0);  // the job ended at capping
    // Once, after pass 3 (the interval is passed from the third pass on), and not after the last pass.
    EXPECT_EQ(t.Events().size(), 1u);
    EXPECT_EQ(t.Events()[0].record.Code, 141);
    EXPECT_EQ(t.calls.Lines("HEAD_SetPrintPause"),
              (std::vector<std::string>{"HEAD_SetPrintPause(1)", "HEAD_SetPrintPause(0)"}));
    EXPECT_TRUE(PrintingAllowedEvent().IsSet());
}

}  // namespace
}  // namespace machine_test
