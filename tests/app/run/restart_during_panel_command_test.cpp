// A restart (CTRL_Init 2) while "Find diameters" of model 10 runs on the window's command thread and the rolls never
// report steady: the restart asks the machine back, so the command's settle ends and the command ends (the
// diameters kept) before the restart stops anything; then the machine is built again and runs, nothing refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "app/data/event_record.h"
#include "app/panel/kvr_panel.h"
#include "automation/fieldbus.h"
#include "find_diameters_bench.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"
#include "test_util.h"

namespace {

// The restart's pause and limits shortened (the settle lasts 5 s), restored after the test.
struct ShortRestart {
    static constexpr int kJoinLimitMs = 3000;
    ShortRestart() { SetCtrlInitTiming({.restartDelayMs = 100, .threadJoinLimitMs = kJoinLimitMs}); }
    ~ShortRestart() { SetCtrlInitTiming({}); }
};

// The settle lasts 5 s: a command its restart ended is over long before.
constexpr std::int64_t kWindowFreeMs = 1000;

// Where the first text holding part lies in texts; texts.size() when none does.
std::size_t indexOf(const std::vector<std::string>& texts, const std::string& part) {
    const auto holds = [&](const std::string& t) { return t.find(part) != std::string::npos; };
    return static_cast<std::size_t>(std::find_if(texts.begin(), texts.end(), holds) - texts.begin());
}

}  // namespace

TEST(RestartDuringPanelCommand, Model10RestartWhileFindDiametersSettlesEndsTheCommandThenBuildsTheMachine) {
    using namespace finddiameters;
    using Clock = std::chrono::steady_clock;
    const ShortRestart timing;
    pagetest::PageBench bench({.model = "10", .level = kTestControlsLevel, .stepped = true});
    const qvtest::SteppedRestarts restarts;
    const auto paced = rollsNeverSteady(bench);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(pressFindDiameters(bench, log));

    const int nodes = FieldBus::NodeCount();
    const qvtest::LogRingCapture restart;
    const Clock::time_point asked = Clock::now();
    // The window's command thread is watched from a thread of its own: the restart's call holds this one for the
    // heads' restart pause.
    std::future<std::int64_t> windowFreeMs = std::async(std::launch::async, [&] {
        qvtest::eventually([&] { return bench.Panel().AsyncCommandId() == 0; }, std::chrono::seconds(20));
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    });
    EXPECT_EQ(CTRL_Init(2), 0);
    const std::int64_t freeMs = windowFreeMs.get();
    const bool running = FindDiametersRunning.load();
    // No cycles run on this thread until the restart is over: its build replaces the units they read.
    const bool restartEnded = CTRL_JoinBackgroundThreads(30000);
    *paced = false;

    // Well within the settle's seconds: a command the restart did not end still runs then.
    EXPECT_LT(freeMs, kWindowFreeMs) << "the window's command thread ran the command on";
    EXPECT_FALSE(running);
    EXPECT_TRUE(restartEnded);
    const std::vector<std::string> texts = restart.Texts();
    const std::size_t cut = indexOf(texts, kMeasureCut);
    EXPECT_LT(cut, texts.size()) << "the settle was not ended by the restart";
    EXPECT_FALSE(log.Holds("FIND_DIAMETERS: EnterAutoMode done")) << "the settle ran to its end";
    // Nothing stopped under the command: its wait had ended before the restart's shut-down (its washer command
    // first), which came once.
    EXPECT_EQ(indexOf(texts, "still uses the machine"), texts.size());
    const std::size_t commandEnd = indexOf(texts, "Wait pending CMD_UW_FIND_DIAMETERS = ");
    const std::size_t shutDown = indexOf(texts, "CMD_WASHER");
    EXPECT_LT(cut, commandEnd);
    EXPECT_LT(commandEnd, shutDown);
    EXPECT_EQ(bench.Trace().Lines("CTRL_ExecuteCommand(CMD_WASHER").size(), 1u);
    // The machine is built again and runs.
    const std::size_t ready = indexOf(texts, "Machine ready");
    EXPECT_LT(ready, texts.size());
    EXPECT_LT(cut, ready);
    EXPECT_EQ(indexOf(texts, "refused"), texts.size());
    EXPECT_EQ(FieldBus::NodeCount(), nodes) << "the released units' bus nodes were left";
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_EQ(CTRL_GetStatusText(), "");
    for (const EventRecord& event : bench.App().ReadEventLog())
        EXPECT_NE(event.Code, kEventCodeStartRefused) << event.Description << " / " << event.Notes;
    bench.Tick(2);
    std::string error;
    EXPECT_TRUE(bench.Machine()->Started(error)) << error;
    if (HasFailure()) printLog(log);
    // A command that outlived the restart ends before the bench goes.
    EXPECT_TRUE(bench.WaitCommands(30000));
}
