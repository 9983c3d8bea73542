// The machine's stop against the waits that may run while it is raised, on the machine's own clock (no timeline
// of a test): the stop ends only the idle duties' delays; every other wait keeps its length.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_hooks.h"
#include "machine/units/moving_roll.h"
#include "machine_fixture.h"
#include "printengine/engine_state.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "scoped_hook.h"
#include "state/print_engine_state.h"

namespace machine_test {
namespace {

// The machine's clock on the stepper's time, whose sleeps run the automation cycles they let pass: the command
// layer waits on the machine's clock as in the program, and the machine moves meanwhile.
class CyclingClock : public qvf::control::TimeSource {
public:
    explicit CyclingClock(qv::sim::CycleStepper& stepper) : stepper_(stepper) {
        previous_ = qvf::control::CurrentTimeSource();
        qvf::control::SetTimeSource(this);
        SetCtrlTimeline(nullptr);
    }
    ~CyclingClock() override { qvf::control::SetTimeSource(previous_); }
    CyclingClock(const CyclingClock&) = delete;
    CyclingClock& operator=(const CyclingClock&) = delete;

    std::int64_t CounterNs() override { return stepper_.CounterNs(); }
    std::int64_t WallUs() override { return stepper_.WallUs(); }
    void SleepMs(std::uint32_t milliseconds) override { stepper_.runFor(std::int64_t{milliseconds} * 1000); }

private:
    qv::sim::CycleStepper& stepper_;
    qvf::control::TimeSource* previous_ = nullptr;
};

// A job on a belt machine feeding its media, as the pass loop gives it.
void StartFeedingJob() {
    printengine::ClearJobHeader();
    Job.feedCounts[0] = Job.cycleFeedCounts = 2000;
    JobState = printengine::kJobPrinting;
    PrintingAllowedEvent().Set();
}

void EndFeedingJob(PLOTTER& m) {
    m.MediaFeed.PressureRollIntroduction = nullptr;
    m.MediaFeed.PressureRollMoveRequest = 0;
    m.MediaFeed.PressureRollDown = 0;
    BladeCleaningRequest = 0;
    JobState = printengine::kJobNone;
    CTRL_ResetRemoteMode();
    printengine::ClearJobHeader();
}

// The media fed by 20 mm: what the pass loop's feed does between two passes; the text it threw, "" when none.
std::string FeedMedia() {
    PrintJobControl control;
    try {
        control.FeedMedia(2000, 0);
    } catch (const printengine::JobMotionError& e) {
        return std::string("threw: ") + e.what();
    }
    return "";
}

// The operator aborts the job 2 s after the step began.
void AbortJobAt2s(TestMachine& t) {
    t.stepper.add([from = t.stepper.nowUs(), aborted = false](std::int64_t now) mutable {
        if (aborted || now - from < 2'000'000) return;
        aborted = true;
        JobState = printengine::kJobAborting;
    });
}

constexpr std::int64_t kStopWaitsCycleUs = 10'000;

std::vector<int> LoggedCounts(const qvtest::LogRingCapture& log, const char* format) {
    std::vector<int> counts;
    for (const std::string& line : log.Texts()) {
        int n = 0, m = 0;
        if (std::sscanf(line.c_str(), format, &n, &m) == 2) counts.push_back(n);
    }
    return counts;
}

// While the stop is raised, each wait that may run meanwhile lasts as long as without it, by the machine's clock:
// the settle of FIND_DIAMETERS with rolls that never rest polls every 5 ms for its 5 s, the UV home pulse stays
// high for its 100 ms, the pressure roll is awaited for its answer or its limit, and the washer blade waits for the
// media to rest, or for its limit, before it moves, and never over moving media. The pass loop's own waits for a
// motion end at the job's abort.
TEST(CtrlStopWaits, EveryWaitButTheIdleDutiesKeepsItsLengthDuringAStop) {
    struct Case {
        const char* name;
        int model;
        std::function<void(TestMachine&)> arrange;
        std::function<std::string(TestMachine&)> run;  // what it threw, "" when nothing
        std::string thrown;
        int minMs, maxMs;  // how long it took on the machine's clock
        std::function<void(TestMachine&, const qvtest::LogRingCapture&)> check;
    };
    QVFparm introduction("", 0, 1, 1, static_cast<double*>(nullptr), 7050, "%g");
    introduction.SetValue(1, false);
    ScriptedDriver winder{"Winder", 6}, unwinder{"Unwinder", 7}, roll{"MovingRoll", 8};
    std::int64_t highFrom = -1, highTo = -1;  // the UV pulse, stepper microseconds
    std::vector<std::string> events;          // "code text / notes" of the event list
    qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)> eventList(
        machine_hooks::AddEventText, [&](std::int32_t code, const char* text, const char* notes) {
            events.push_back(std::to_string(code) + " " + text + " / " + notes);
            return 0;
        });
    const Case cases[] = {
        {"the UV pulse of a home of X", 9, [](TestMachine& t) { t.x.axes[0].refDone = 1; },
         [](TestMachine&) {
             CTRL_AfterCommand(CMD_X_HOME);
             return std::string();
         },
         "", 600, 650,
         [&](TestMachine&, const qvtest::LogRingCapture&) {
             ASSERT_GE(highFrom, 0) << "the pulse was never high in a cycle";
             EXPECT_GE(highTo - highFrom, 100'000);
         }},
        {"the pressure roll that never answers", 12,
         [&](TestMachine& t) {
             StartFeedingJob();
             t.machine.MediaFeed.PressureRollIntroduction = &introduction;
         },
         [](TestMachine&) { return FeedMedia(); }, "threw: Pressure roll: sensor down not active",
         ctrl_limits::kPressureRollMs, ctrl_limits::kPressureRollMs + 100,
         [](TestMachine& t, const qvtest::LogRingCapture& log) {
             EXPECT_TRUE(Logged(log, "Pressure roll: no answer within 30000 ms"));
             EndFeedingJob(t.machine);
         }},
        {"the pressure roll lowered after 2 s", 12,
         [&](TestMachine& t) {
             StartFeedingJob();
             t.machine.MediaFeed.PressureRollIntroduction = &introduction;
             t.stepper.add([&t, from = t.stepper.nowUs()](std::int64_t now) {
                 if (now - from < 2'000'000 || !t.machine.MediaFeed.PressureRollMoveRequest) return;
                 t.machine.MediaFeed.PressureRollDown = 1;
                 t.machine.MediaFeed.PressureRollMoveRequest = 0;
             });
         },
         [](TestMachine&) { return FeedMedia(); }, "", 2000, 2100,
         [](TestMachine& t, const qvtest::LogRingCapture&) { EndFeedingJob(t.machine); }},
        {"the blade cleaning while the media moves for 3 s", 12,
         [](TestMachine& t) {
             StartFeedingJob();
             BladeCleaningRequest = 1;
             t.UseDualZ();
             t.media.cycles[0] = 300;
         },
         [](TestMachine&) { return FeedMedia(); }, "", 3000, 3100,
         [](TestMachine& t, const qvtest::LogRingCapture& log) {
             EXPECT_FALSE(t.media.IsBusy(0)) << "the blade's turn came with the media moving";
             EXPECT_EQ(BladeCleaningRequest.load(), 0);
             EXPECT_TRUE(Logged(log, "Washer: blade cleaning starts"));
             EXPECT_EQ(t.washerUnit.moves[3].load(), 1) << "the blade did not move once the media rested";
             EndFeedingJob(t.machine);
         }},
        {"the blade cleaning while the media never rests", 12,
         [](TestMachine& t) {
             StartFeedingJob();
             BladeCleaningRequest = 1;
             t.UseDualZ();
             t.media.outcome[0] = ScriptedDriver::Outcome::Hang;
         },
         [](TestMachine&) { return FeedMedia(); }, "", printengine::kMoveWaitSeconds * 1000,
         printengine::kMoveWaitSeconds * 1000 + 100,
         [&](TestMachine& t, const qvtest::LogRingCapture& log) {
             EXPECT_TRUE(Logged(log, "Washer: the media still moves after 30 s"));
             // Never over moving media: the blade cleaning is skipped, and the event list says so.
             EXPECT_TRUE(Logged(log, "Washer: blade cleaning skipped"));
             EXPECT_EQ(events, std::vector<std::string>{"124 Blade cleaning skipped / the media still moved after 30 s"});
             EXPECT_FALSE(Logged(log, "Washer: blade cleaning starts"));
             EXPECT_EQ(t.washerUnit.moves[3].load(), 0) << "the blade moved over moving media";
             events.clear();
             EndFeedingJob(t.machine);
             // The move ends, so that no command of it is left in progress.
             t.media.outcome[0] = ScriptedDriver::Outcome::Complete;
             t.Cycles(10);
         }},
        {"the blade cleaning of a job aborted while the media moves", 12,
         [](TestMachine& t) {
             StartFeedingJob();
             BladeCleaningRequest = 1;
             t.media.outcome[0] = ScriptedDriver::Outcome::Hang;
             AbortJobAt2s(t);
         },
         [](TestMachine&) { return FeedMedia(); }, "threw: ", 2000, 2100,
         [&](TestMachine& t, const qvtest::LogRingCapture& log) {
             EXPECT_TRUE(Logged(log, "Washer: blade cleaning dropped, the job was aborted"));
             EXPECT_FALSE(Logged(log, "Washer: the media still moves"));
             EXPECT_EQ(events, std::vector<std::string>{});
             EndFeedingJob(t.machine);
             t.media.outcome[0] = ScriptedDriver::Outcome::Complete;
             t.Cycles(10);
         }},
        {"the washer's blade cycle (its axis 3) running before a feed of a job aborted at 2 s", 12,
         [](TestMachine& t) {
             StartFeedingJob();
             t.UseDualZ();
             t.washerUnit.outcome[3] = ScriptedDriver::Outcome::Hang;
             t.washerUnit.Move(3, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
             AbortJobAt2s(t);
         },
         [](TestMachine&) { return FeedMedia(); }, "threw: ", 2000, 2100,
         [](TestMachine& t, const qvtest::LogRingCapture&) {
             EXPECT_EQ(t.media.moves[0].load(), 0) << "the media fed before the blade's cycle ended";
             t.washerUnit.requests[3][1] = 0;
             t.washerUnit.axes[3].done.Set();
             EndFeedingJob(t.machine);
         }},
        {"the moving roll's move forward that never ends, of a job aborted at 2 s", 12,
         [&](TestMachine& t) {
             StartFeedingJob();
             // The pressure roll was raised after the belt stood still too long in follow mode: the roll moves
             // forward before it is lowered again.
             t.machine.MediaFeed.PressureRollIntroduction = &introduction;
             t.machine.MediaFeed.RollModeRequest = 2;
             PressureRollTimedOut = 1;
             roll.outcome[0] = ScriptedDriver::Outcome::Hang;
             t.machine.MovingRollUnit = &roll;
             AbortJobAt2s(t);
         },
         [](TestMachine&) { return FeedMedia(); }, "threw: ", 2000, 2100,
         [&](TestMachine& t, const qvtest::LogRingCapture& log) {
             EXPECT_EQ(roll.moves[0].load(), 1);
             EXPECT_FALSE(Logged(log, "Pressure roll: lowering requested"));
             EXPECT_EQ(t.media.moves[0].load(), 0);
             t.machine.MovingRollUnit = nullptr;
             t.machine.MediaFeed.RollModeRequest = 0;
             PressureRollTimedOut = 0;
             EndFeedingJob(t.machine);
         }},
        {"FIND_DIAMETERS with rolls that keep moving", 10,
         [&](TestMachine& t) {
             winder.axes[0].statusFlags[0] = unwinder.axes[0].statusFlags[0] = 0;
             t.machine.WinderUnit = &winder;
             t.machine.UnwinderUnit = &unwinder;
             // The roll logic confirms every automatic-mode change.
             t.stepper.add([](std::int64_t) { CTRL_CommandEvent(CMD_UW_SETOPMODE)->Set(); });
         },
         [](TestMachine&) {
             return CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | CMD_WAIT) == 1 ? std::string() : std::string("failed");
         },
         "", 15000, 16000,
         [](TestMachine& t, const qvtest::LogRingCapture& log) {
             // Three settles of 5 s (forth and back), each polled every 5 ms at the most often.
             const std::vector<int> resets =
                 LoggedCounts(log, "FIND_DIAMETERS: steady_reset_counter=%d steady_counter=%d");
             ASSERT_EQ(resets.size(), 3u);
             for (int r : resets) EXPECT_LE(r, 1000);
             t.machine.WinderUnit = t.machine.UnwinderUnit = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine t(c.model, {}, {"-uv"});
        t.stepper.setPeriodUs(kStopWaitsCycleUs);
        c.arrange(t);
        highFrom = highTo = -1;
        t.stepper.add([&](std::int64_t now) {
            if (t.machine.UvHomePulse && highFrom < 0) highFrom = now;
            if (!t.machine.UvHomePulse && highFrom >= 0 && highTo < 0) highTo = now;
        });
        qvtest::LogRingCapture log;
        std::string thrown;
        std::int64_t tookMs = 0;
        {
            CyclingClock clock(t.stepper);
            const CtrlStop stop;
            ASSERT_TRUE(CtrlStopRaised());
            const std::int64_t start = CtrlNowMs();
            thrown = c.run(t);
            tookMs = CtrlNowMs() - start;
        }
        SetCtrlTimeline(&t.timeline);
        EXPECT_FALSE(CtrlStopRaised());
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_GE(tookMs, c.minMs);
        EXPECT_LE(tookMs, c.maxMs);
        c.check(t, log);
    }
}

}  // namespace
}  // namespace machine_test
