// The heads' start-up thread waiting for the carriage while restarts of the machine controller build the machine
// again: its status polls never read a unit being released (they answer as for a machine not built), and the wait
// goes on through the build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/data/event_record.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "heads_rig.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_hooks.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "printengine/head_init.h"
#include "scoped_hook.h"
#include "stepped_restarts.h"
#include "state/print_engine_state.h"
#include "test_util.h"

using namespace engine_test;

namespace {

// The heads' polls of the carriage come this many times faster than designed (every 5 ms, or 1 ms in the stress).
constexpr double kPollScale = 20;
constexpr double kStressPollScale = 100;
constexpr int kStressRestarts = 10;
// Many of the heads' polls fall inside the held build.
constexpr auto kHeldFor = std::chrono::milliseconds(300);
// A status poll refused during a release never waits.
constexpr auto kPollAtOnce = std::chrono::milliseconds(100);
// The carriage's position the machine image holds before the restart.
constexpr int kXPosition = 4242;

// What the X unit of the test went through, kept apart from it so that it is read after the unit has gone.
struct XLife {
    std::atomic<bool> holdInDestructor{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> goOn{false};
};

// The carriage's drive: never referenced while it is the machine's, "referenced" once its release has begun, so
// that a poll reading it during or after the release shows.
class XUnit : public QVFdrv {
public:
    explicit XUnit(std::shared_ptr<XLife> life) : life_(std::move(life)) {}
    ~XUnit() override {
        Poison(*this);
        if (!life_->holdInDestructor) return;
        life_->destroying = true;
        while (!life_->goOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void Poison(QVFdrv& unit) { unit.axes[Plotter().XAxisIndex].refDone = 1; }

private:
    std::shared_ptr<XLife> life_;
};

// Where the build holds while the test polls: its units released but in place, or inside the X unit's destructor.
enum class Hold { BeforeTheUnitsGo, InsideTheXUnitsDestructor };

class HeadsDuringBuild : public testing::TestWithParam<Hold> {};

// Model 8 under "-no_ctrl", its heads starting (simulated) and the carriage's drive the test's: its heads do not
// restart with the machine, so their start-up waits through a restart, which frees the units and builds none.
struct BuildHoldRig {
    BuildHoldRig() {
        rig.Layout(1, 1);
        printengine::SetTimeScale(kPollScale);
        SetCtrlInitTiming({.restartDelayMs = 1, .cappingStartMs = 1, .cappingStopMs = 1, .threadJoinLimitMs = 5000});
        Plotter().XAxisUnit = new XUnit(life);
        Plotter().XImage.Position = kXPosition;
    }
    ~BuildHoldRig() {
        life->goOn = true;
        CTRL_JoinBackgroundThreads(10000);
        CTRL_Init(3);
        Plotter().DeleteUnits();
        SetCtrlInitTiming({});
        MachineStatusLine.Ready = false;
        Plotter().XImage.Position = 0;
    }
    HeadsRig rig{0, {"-vk", "-no_heads", "-no_ctrl"}, 8};
    std::shared_ptr<XLife> life = std::make_shared<XLife>();
};

// Holds each build at its "Initializing" event (inside the release of the units, before they go) until the test
// lets it go on, when `holds` says so; `atHold` runs first.
using EventHook = qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)>;
EventHook HoldBuilds(XLife& life, std::atomic<bool>& held, bool holds = true, std::function<void()> atHold = {}) {
    return EventHook(machine_hooks::AddEventText, [&life, &held, holds, atHold](std::int32_t code, const char*, const char*) {
        if (code != kEventCodeInitializing || !holds) return 0;
        if (atHold) atHold();
        held = true;
        while (!life.goOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    });
}

}  // namespace

TEST_P(HeadsDuringBuild, PollsAnswerAsForAMachineNotBuiltAndTheCarriageWaitGoesOn) {
    const Hold hold = GetParam();
    BuildHoldRig r;
    XLife& life = *r.life;
    life.holdInDestructor = hold == Hold::InsideTheXUnitsDestructor;
    std::atomic<bool> buildHeld{false};
    const EventHook events = HoldBuilds(life, buildHeld, hold == Hold::BeforeTheUnitsGo,
                                        [] { XUnit::Poison(*Plotter().XAxisUnit); });

    const qvtest::LogRingCapture log;
    HEAD_SetState(6);
    HEAD_SetState(1);
    ASSERT_TRUE(qvtest::eventually([&] { return log.Holds("Waiting for X axis homing"); }))
        << "heads state " << HeadsState.load();
    ASSERT_EQ(CTRL_GetStatus(ctrl_status::kXReferenced), 0);

    CTRL_Init(2);
    ASSERT_TRUE(qvtest::eventually([&] { return buildHeld.load() || life.destroying.load(); }))
        << "the build did not come";
    // Another thread's polls: at once, and of nothing the build releases.
    const auto start = std::chrono::steady_clock::now();
    const int referenced = CTRL_GetStatus(ctrl_status::kXReferenced);
    const int position = CTRL_GetStatus(ctrl_status::kXPosition);
    const auto took = std::chrono::steady_clock::now() - start;
    // The heads' own polls meanwhile.
    std::this_thread::sleep_for(kHeldFor);
    const bool waiting = printengine::HeadsInitRunning();
    const bool leftTheWait = log.Holds("Waiting for steady X encoder");
    life.goOn = true;
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));

    EXPECT_EQ(referenced, 0) << "a poll read the X unit being released";
    EXPECT_EQ(position, 0) << "a poll read the machine being released";
    EXPECT_LT(took, kPollAtOnce);
    EXPECT_TRUE(waiting) << "the heads' start-up ended during the build (heads state " << HeadsState.load() << ")";
    EXPECT_FALSE(leftTheWait) << "the heads' start-up took the released X unit for a referenced one";
    // Built again without an X unit (as "-no_ctrl" builds): the carriage counts as referenced and the heads start.
    EXPECT_TRUE(qvtest::eventually([] { return !printengine::HeadsInitRunning(); }));
    EXPECT_EQ(HeadsState.load(), printengine::kHeadsReady);
}

INSTANTIATE_TEST_SUITE_P(Holds, HeadsDuringBuild, testing::Values(Hold::BeforeTheUnitsGo, Hold::InsideTheXUnitsDestructor),
                         [](const auto& info) {
                             return info.param == Hold::BeforeTheUnitsGo ? std::string("BeforeTheUnitsGo")
                                                                         : std::string("InsideTheXUnitsDestructor");
                         });

// A restart while the heads wait for a steady carriage encoder: the polls during the build's release read nothing
// of the machine, and they are no steady carriage; the heads wait for the new carriage axis to home, and set their
// encoders from a carriage that stood still, never from the 0 of a machine being rebuilt.
TEST(HeadsDuringBuild, AReleaseDuringTheSteadyEncoderWaitIsNoSteadyCarriage) {
    BuildHoldRig r;
    XLife& life = *r.life;
    Plotter().XAxisUnit->axes[Plotter().XAxisIndex].refDone = 1;
    // The carriage moves until the test lets it rest.
    std::atomic<bool> moving{true};
    std::thread carriage([&] {
        while (moving) {
            Plotter().XImage.Position = Plotter().XImage.Position + 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<bool> buildHeld{false};
    const EventHook events = HoldBuilds(life, buildHeld);

    const qvtest::LogRingCapture log;
    HEAD_SetState(6);
    HEAD_SetState(1);
    ASSERT_TRUE(qvtest::eventually([&] { return log.Holds("Waiting for steady X encoder"); }))
        << "heads state " << HeadsState.load();
    CTRL_Init(2);
    ASSERT_TRUE(qvtest::eventually([&] { return buildHeld.load(); })) << "the build did not come";
    // Many of the heads' polls fall inside the release.
    std::this_thread::sleep_for(kHeldFor);
    const bool waiting = printengine::HeadsInitRunning();
    const bool reset = log.Holds("ResetEncoder(");
    life.goOn = true;
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    moving = false;
    carriage.join();

    EXPECT_TRUE(waiting) << "the heads' start-up ended during the build (heads state " << HeadsState.load() << ")";
    EXPECT_FALSE(reset) << "the heads set their encoders during the build";
    EXPECT_TRUE(qvtest::eventually([] { return !printengine::HeadsInitRunning(); }));
    EXPECT_EQ(HeadsState.load(), printengine::kHeadsReady);
    EXPECT_FALSE(log.Holds("ResetEncoder(0)"));
    EXPECT_TRUE(log.Holds("ResetEncoder(" + std::to_string(Plotter().XImage.Position.load()) + ")"));
}

// The program's own machine of model 8 on its device models, restarted again and again while the heads' start-up
// polls the carriage every millisecond: under AddressSanitizer no poll reads a unit a build freed, and the heads'
// wait lasts through every build.
TEST(HeadsDuringRestarts, TheCarriageWaitPollsThroughEveryBuildOfTheStartedMachine) {
    pagetest::PageBench bench({.model = "8", .switches = {"-no_heads"}, .stepped = true});
    const qvtest::SteppedRestarts busStops;
    struct FastRestarts {
        FastRestarts() {
            printengine::SetTimeScale(kStressPollScale);
            SetCtrlInitTiming({.restartDelayMs = 10, .cappingStartMs = 1, .cappingStopMs = 1, .threadJoinLimitMs = 10000});
        }
        ~FastRestarts() {
            HEAD_SetState(0);
            CTRL_JoinBackgroundThreads(10000);
            SetCtrlInitTiming({});
            printengine::SetTimeScale(1);
        }
    } fast;
    QVFparm::Find("Status.BoardsPower")->SetValue(1);
    const qvtest::LogRingCapture log;
    HEAD_SetState(6);
    HEAD_SetState(1);
    ASSERT_TRUE(qvtest::eventually([&] { return log.Holds("Waiting for X axis homing"); }))
        << "heads state " << HeadsState.load();

    for (int restart = 0; restart < kStressRestarts; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        CTRL_Init(2);
        // The panel's messages go on (a build posts a page change); no cycles run beside the build.
        ASSERT_TRUE(qvtest::eventually([&] {
            bench.Pump();
            return MachineStatusLine.Ready.load();
        }, std::chrono::seconds(30)));
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        ASSERT_NE(Plotter().XAxisUnit, nullptr);
        ASSERT_TRUE(printengine::HeadsInitRunning()) << "heads state " << HeadsState.load();
    }
    EXPECT_FALSE(log.Holds("Waiting for steady X encoder"));
    EXPECT_FALSE(log.Holds("refused"));
    // The panel's log index rebuild, which the program's end joins: its thread does not outlive the test.
    EventLogger::Instance().Close();
}
