// A second restart of model 12's stepped machine, asked for while the first one builds, with "Initialize" pressed on
// the start page after the first build's "Machine ready", before the second restart's build: the second restart is
// carried out, the sequence started on the machine it takes down neither runs on nor reports the printer ready, and
// the status is never "Printer in local mode" (ready, status code 7) until the last build's own start-up sequence
// has run, which "Initialize" pressed again starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/event_record.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "automation/manual_event.h"
#include "frameworklib/ui/qvfpage.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_hooks.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "restart_rig.h"
#include "pages/startup_page.h"
#include "scoped_hook.h"
#include "sim/devices/flexi.h"
#include "state/control_port_status.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using pagetest::ShortRestarts;
using Clock = std::chrono::steady_clock;

constexpr int kInitializeId = 1;  // the start page's "Initialize"
// The safety network's line byte 7: its status and "Operational".
constexpr std::uint8_t kLineOperational = 0x81;

int countOf(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

// When "Initialize" is pressed: at the first build's "Machine ready" (a touch on the page it shows), or as the second
// restart's build begins, its stop over (a press that reached the page before it was drawn again).
enum class Press { AtFirstReady, AtSecondBuild };

struct PressCase {
    const char* name;
    Press press;
};

class RestartDuringBuild : public testing::TestWithParam<PressCase> {};

}  // namespace

TEST_P(RestartDuringBuild, Model12ReportsReadyOnlyOnceTheLastBuildsOwnSequenceHasRun) {
    const PressCase& c = GetParam();
    PageBench bench({.model = "12", .level = 3, .stepped = true});
    // The heads are not this test's: a restart of model 12 restarts them too.
    const qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; });
    UI_PAGE_StartupPage::ResetProcessState();
    const ShortRestarts timing;
    auto safety = std::dynamic_pointer_cast<qv::sim::FlexiModel>(bench.Machine()->Device("SafetyPLC"));
    ASSERT_NE(safety, nullptr);
    safety->setLine(0, kLineOperational);
    // The doors read closed once the safety controller's inputs have stood for their delay.
    for (int tick = 0; tick < 40 && (Plotter().CoversOpen || Plotter().MediaFeed.ProtectionStatus); ++tick) bench.Tick();
    ASSERT_FALSE(Plotter().CoversOpen);
    // The machine initialised once: its axes homed and the heads capped, so that a sequence started on a later
    // build finds it ready at once.
    ASSERT_EQ(CTRL_StartupThread(), 1);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(60000));
    ASSERT_EQ(PrinterState(), printer_state::kRunning);

    // Every printer state stored, with what the RIP's status then reads: code 7 is a ready printer in local mode.
    std::mutex mutex;
    std::vector<int> codeSeven;  // the stores that read as code 7, by their index
    int stores = 0;
    const qvtest::ScopedHook<void()> states(SignalControlPortStatus, [&] {
        std::lock_guard lock(mutex);
        if (PrinterState() == printer_state::kRunning && !CTRL_IsRemoteMode() &&
            JobState.load() == printengine::kJobNone)
            codeSeven.push_back(stores);
        ++stores;
    });
    // The first restart's build asks for the second restart as it begins, and waits at its "Machine ready" while the
    // test runs its cycles (the new units read their drives, homed and capped) and, in the first case, presses;
    // in the second, the second restart's build waits for the press as it begins. Installed before the bus's own
    // hook, which hands on to it.
    std::atomic<int> builds{0};
    ManualEvent firstReady, firstGoesOn, secondBuild, pressed;
    const auto waitFor = [](ManualEvent& event) {
        EXPECT_TRUE(event.WaitUntil(Clock::now() + std::chrono::seconds(20)));
    };
    const qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)> events(
        machine_hooks::AddEventText, [&](std::int32_t code, const char*, const char*) {
            if (code == kEventCodeInitializing) {
                const int build = ++builds;
                if (build == 1) EXPECT_EQ(CTRL_Init(2), 0);
                if (build == 2 && c.press == Press::AtSecondBuild) {
                    secondBuild.Set();
                    waitFor(pressed);
                }
            }
            if (code == kEventCodeMachineReady && builds.load() == 1) {
                firstReady.Set();
                waitFor(firstGoesOn);
            }
            return 0;
        });
    const qvtest::SteppedRestarts busStops;
    const qvtest::LogRingCapture log;

    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(firstReady.WaitUntil(Clock::now() + std::chrono::seconds(30))) << "the first restart never built";
    bench.Tick(2);
    for (int tick = 0; tick < 40 && (Plotter().CoversOpen || Plotter().MediaFeed.ProtectionStatus); ++tick) bench.Tick();
    bool offered = true;
    if (c.press == Press::AtFirstReady) {
        ASSERT_TRUE(bench.Show("StartupPage"));
        offered = bench.Touch(kInitializeId);
        firstGoesOn.Set();
    } else {
        firstGoesOn.Set();
        ASSERT_TRUE(secondBuild.WaitUntil(Clock::now() + std::chrono::seconds(30))) << "the second restart never built";
        QVFpage* page = bench.Panel().CurrentPage();
        offered = page && std::string(page->Name()) == "StartupPage";
        if (offered) page->OnCommand(kInitializeId, false);
    }
    pressed.Set();
    ASSERT_TRUE(offered) << "the start page offered no \"Initialize\"";
    // Both restarts end (the second one's build is the last), and the sequence started on the first build's
    // machine with them.
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(60000));
    bench.Tick(2);

    std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(builds.load(), 2) << "the restart asked for during the build was not carried out";
    EXPECT_EQ(countOf(texts, "Machine ready"), 2);
    EXPECT_EQ(countOf(texts, "Start-up sequence done"), 0) << "the sequence of the machine taken down reported done";
    EXPECT_EQ(countOf(texts, "Start-up sequence ended by a restart"), 1);
    EXPECT_TRUE(MachineStatusLine.Ready.load());
    EXPECT_EQ(PrinterState(), printer_state::kBuilt) << "not \"initialization required\" after the last build";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(codeSeven, std::vector<int>{}) << "the printer read as ready before the last build's sequence";
    }

    // "Initialize" again: the last build's own sequence runs, and only then is the printer ready.
    int pressedAgainAt = 0;
    {
        std::lock_guard lock(mutex);
        pressedAgainAt = stores;
    }
    // The new build's door task reads the doors closed once their delay has passed again.
    for (int tick = 0; tick < 40 && (Plotter().CoversOpen || Plotter().MediaFeed.ProtectionStatus); ++tick) bench.Tick();
    ASSERT_TRUE(bench.Show("StartupPage"));
    ASSERT_TRUE(bench.Touch(kInitializeId)) << "the start page offered no \"Initialize\" after the last build";
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(120000));
    texts = log.Texts();
    EXPECT_EQ(countOf(texts, "Start-up sequence done"), 1);
    EXPECT_EQ(PrinterState(), printer_state::kRunning);
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(codeSeven.empty());
        EXPECT_GE(codeSeven.front(), pressedAgainAt) << "ready before the last build's own sequence ran";
    }
    if (HasFailure())
        for (const std::string& line : log.Lines()) std::cerr << "log: " << line << "\n";
    EXPECT_TRUE(bench.WaitCommands(30000));
}

INSTANTIATE_TEST_SUITE_P(Presses, RestartDuringBuild,
                         testing::Values(PressCase{"at_the_first_ready", Press::AtFirstReady},
                                         PressCase{"at_the_second_build", Press::AtSecondBuild}),
                         [](const testing::TestParamInfo<PressCase>& info) { return info.param.name; });
