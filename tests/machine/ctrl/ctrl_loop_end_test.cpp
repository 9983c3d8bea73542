// The automation loop's end against the waits a cleaning and a job use: once the loop has stopped nothing
// completes a motion any more, so every wait under way, or begun after, ends at once and never as done.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "machine_fixture.h"

namespace machine_test {
namespace {

// The stepped loop as its thread runs it: the cycle a field-bus error fails is its last one, then FinishCycles, as
// at a stop asked for; time goes on for the waits after it.
class LoopTimeline : public CtrlTimeline {
public:
    explicit LoopTimeline(TestMachine& t) : t_(t) { SetCtrlTimeline(this); }
    ~LoopTimeline() override { SetCtrlTimeline(nullptr); }
    LoopTimeline(const LoopTimeline&) = delete;
    LoopTimeline& operator=(const LoopTimeline&) = delete;

    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        const std::int64_t end = t_.stepper.nowUs() + std::int64_t{milliseconds} * 1000;
        for (;;) {
            if (done && done()) return true;
            if (t_.stepper.nowUs() >= end) return false;
            const bool stopped = stopAt >= 0 && t_.stepper.nowUs() >= stopAt;
            if (endedAt < 0 && (t_.stepper.ended() || stopped)) {
                t_.machine.FinishCycles();
                endedAt = t_.stepper.nowUs();
                if (released) released->done.Set();
            }
            if (endedAt >= 0) t_.stepper.advanceUs(t_.stepper.periodUs());
            else t_.stepper.run(1);
        }
    }
    std::int64_t NowMs() override { return t_.stepper.nowUs() / 1000; }

    // When the loop is to stop without a fault, and when it ended (simulated microseconds); -1: not (yet).
    std::int64_t stopAt = -1;
    std::int64_t endedAt = -1;
    // An axis whose event the stop sets without an error, as a release of the waiters that saw no end would.
    QVFaxis* released = nullptr;

private:
    TestMachine& t_;
};

struct WaitCase {
    const char* name;
    int model;
    std::function<ScriptedDriver&(TestMachine&)> unit;  // the unit whose motion is under way
    std::function<int(TestMachine&)> wait;              // the motion given and awaited: 1 done
    const char* logged;                                 // the command wait's line, none for an axis wait
};

const std::vector<WaitCase>& Waits() {
    static const std::vector<WaitCase> cases = {
        // The cleaning's and the job's carriage moves.
        {"X move", 9, [](TestMachine& t) -> ScriptedDriver& { return t.x; },
         [](TestMachine&) { return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, 5000, 0, 10, 0, 0, 0); },
         "Wait pending CMD_X_POSITION = ERROR, the automation loop has stopped"},
        {"X move awaited apart", 9, [](TestMachine& t) -> ScriptedDriver& { return t.x; },
         [](TestMachine&) {
             CTRL_ExecuteCommand(CMD_X_POSITION, 5000, 0, 10, 0, 0, 0);
             return CTRL_WaitPending(CMD_X_POSITION, 30);
         },
         "Wait pending CMD_X_POSITION = ERROR, the automation loop has stopped"},
        // The cleaning's move to its height, and the capping's.
        {"Z move", 9, [](TestMachine& t) -> ScriptedDriver& { return t.z; },
         [](TestMachine&) { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, 1500, 0, 0); },
         "Wait pending CMD_Z_POSITION = ERROR, the automation loop has stopped"},
        {"capping", 9, [](TestMachine& t) -> ScriptedDriver& { return t.z; },
         [](TestMachine&) { return CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0); },
         "Wait pending CMD_Z_POSITION = ERROR, the automation loop has stopped"},
        {"wiper move", 11, [](TestMachine& t) -> ScriptedDriver& { return t.wiper; },
         [](TestMachine&) { return CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, 1); },
         "Wait pending CMD_WIPER_MOVETO = ERROR, the automation loop has stopped"},
        // The job's media feed, and its waits on an axis of its own.
        {"media move", 9, [](TestMachine& t) -> ScriptedDriver& { return t.media; },
         [](TestMachine&) { return CTRL_ExecuteCommand(CMD_Y_POSITION | CMD_WAIT, 300, 1, 10, 0); },
         "Wait pending CMD_Y_POSITION = ERROR, the automation loop has stopped"},
        {"axis wait", 9, [](TestMachine& t) -> ScriptedDriver& { return t.media; },
         [](TestMachine& t) {
             t.media.Move(0, 1, 300, 10, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
             return CtrlWaitAxis(&t.media, 0, 30000);
         },
         nullptr},
    };
    return cases;
}

enum class End { FaultUnderWay, StopUnderWay, ReleasedUnderWay, FaultBefore };

const char* EndName(End end) {
    switch (end) {
    case End::FaultUnderWay: return "a fault under way";
    case End::StopUnderWay: return "a stop under way";
    case End::ReleasedUnderWay: return "a stop that sets the event under way";
    case End::FaultBefore: return "a fault before";
    }
    return "";
}

// The loop ends 2 s into a motion that would run on: on a field-bus fault, or on a stop (as the machine's stop ends
// it while a thread still waits), which may set the motion's event without an axis error; or it ended before the
// motion is given, on a fault whose box the operator answered (no error stands for the waits then). The wait ends
// at once, never done; a command wait says the loop has stopped.
TEST(LoopEnd, EveryWaitOfACleaningAndAJobEndsAtOnceNeverDone) {
    for (const WaitCase& c : Waits()) {
        for (const End end : {End::FaultUnderWay, End::StopUnderWay, End::ReleasedUnderWay, End::FaultBefore}) {
            SCOPED_TRACE(std::string(c.name) + ", " + EndName(end));
            TestMachine t(c.model);
            LoopTimeline timeline(t);
            c.unit(t).outcome[0] = ScriptedDriver::Outcome::Hang;
            const std::int64_t endAt = t.stepper.nowUs() + 2'000'000;
            if (end == End::StopUnderWay || end == End::ReleasedUnderWay) {
                timeline.stopAt = endAt;
                if (end == End::ReleasedUnderWay) timeline.released = &c.unit(t).axes[0];
            } else {
                t.stepper.add([&, done = false](std::int64_t now) mutable {
                    if (done || now < endAt) return;
                    done = true;
                    FieldBus::RaiseError(1, fieldbus::ErrHeartbeat, 0, 5, 0, nullptr);
                });
            }
            if (end == End::FaultBefore) {
                CtrlWait([] { return false; }, 3000);
                ASSERT_GE(timeline.endedAt, 0);
                CTRL_ClearErrorEvent();
            }
            qvtest::LogRingCapture log;
            const int result = c.wait(t);
            EXPECT_NE(result, 1);
            if (c.logged) {
                EXPECT_EQ(result, 0);
                EXPECT_FALSE(log.Holds("= DONE"));
                // A fault's error may end the wait under way before the loop ends: an error all the same. Once the
                // loop has stopped a motion is not even given.
                if (end == End::FaultUnderWay)
                    EXPECT_TRUE(log.Holds("= ERROR")) << testing::PrintToString(log.Texts());
                else if (end != End::FaultBefore)
                    EXPECT_TRUE(log.Holds(c.logged)) << testing::PrintToString(log.Texts());
                else
                    EXPECT_TRUE(log.Holds(c.logged) || log.Holds("not run: the automation loop's stop ended"))
                        << testing::PrintToString(log.Texts());
            } else if (end != End::FaultUnderWay) {
                EXPECT_EQ(result, -1);
            }
            EXPECT_LE(t.stepper.nowUs() - std::max(endAt, timeline.endedAt), 100'000) << "not at once";
            FieldBus::ResetError();
        }
    }
}

}  // namespace
}  // namespace machine_test
