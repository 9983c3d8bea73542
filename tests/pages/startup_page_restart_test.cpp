// The start page's tick against a restart of the machine controller, step by step: the restart that releases the
// units waits for the tick that reads the safety controller's status, and a tick while the units are being released
// shows the page of a machine not built, reading nothing of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/data/event_record.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "automation/qvfdrv.h"
#include "drivers/flexi.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "restart_rig.h"
#include "pages/startup_page.h"
#include "scoped_hook.h"
#include "start_home_media_support.h"
#include "state/printer_state.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;

constexpr const char* kStatusLines[] = {"Module 2 fault", "Loop 3 open"};
constexpr int kFirstStatusLine = UI_PAGE_StartupPage::kFirstStatusLineId;
// The restart's pause between its stop and its build.
constexpr int kRestartPauseMs = 100;
// A restart that waits for a read frees nothing while it lasts: the read lasts this much longer once it is awaited.
constexpr auto kAwaitedFor = std::chrono::milliseconds(200);

// What the safety controller of the test went through, kept apart from it so that it is read after the driver has
// gone.
struct SafetyLife {
    std::atomic<int> statusReads{0};
    std::atomic<bool> inRead{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedDuringRead{false};
    // Runs inside the next status read, on the reading thread.
    std::atomic<bool> armed{false};
    std::function<void()> duringRead;
};

// The safety controller as the start page reads it: version 1, two status lines (texts that outlive it).
class SafetyUnit : public QVFdrv {
public:
    explicit SafetyUnit(std::shared_ptr<SafetyLife> life) : life_(std::move(life)) {}
    ~SafetyUnit() override {
        if (life_->inRead) life_->destroyedDuringRead = true;
        life_->destroyed = true;
    }
    int Get(const char* key, void* out, int) override {
        if (std::strcmp(key, "Version") == 0) {
            *static_cast<int*>(out) = 1;
            return 1;
        }
        if (std::strcmp(key, "Status") != 0) return 0;
        // A build that does not wait frees this driver during the read: only the shared record is touched after.
        const std::shared_ptr<SafetyLife> life = life_;
        life->inRead = true;
        ++life->statusReads;
        auto* list = new const char*[flexi::kStatusEntries]();
        list[0] = kStatusLines[0];
        list[1] = kStatusLines[1];
        *static_cast<const char***>(out) = list;
        if (life->armed.exchange(false) && life->duringRead) life->duringRead();
        life->inRead = false;
        return 1;
    }

private:
    std::shared_ptr<SafetyLife> life_;
};

std::string statusLines(PageBench& bench) {
    std::string lines;
    for (int i = 0; i < UI_PAGE_StartupPage::kStatusLines; ++i) {
        const std::string line = bench.Panel().Slot(kFirstStatusLine + i).rawText;
        if (!line.empty()) lines += line + ";";
    }
    return lines;
}

// Model 12 under "-no_ctrl", started, the start page showing the lines of the test's safety controller. A restart
// here stops the machine, pauses, frees the units (the safety controller with them) and builds none.
struct RestartRig {
    RestartRig() {
        UI_PAGE_StartupPage::ResetProcessState();
        pagetest::ClearSafety();
        QVFparm::Find("Options.SafetyPLCvers")->SetValue(1);
        SetCtrlInitTiming({.restartDelayMs = kRestartPauseMs, .cappingStartMs = 1, .cappingStopMs = 1,
                           .threadJoinLimitMs = 5000});
    }
    ~RestartRig() {
        CTRL_JoinBackgroundThreads(10000);
        SetCtrlInitTiming({});
        pagetest::ClearSafety();
    }
    // Starts the machine and shows the page with the safety controller's lines.
    void start() {
        ASSERT_EQ(CTRL_Init(1), 1);
        Plotter().SafetyPlc = new SafetyUnit(life);
        pagetest::SetSafety({});
        ASSERT_TRUE(bench.Show("StartupPage"));
        bench.Tick();
        ASSERT_GT(life->statusReads.load(), 0);
        ASSERT_EQ(statusLines(bench), "Module 2 fault;Loop 3 open;");
    }
    // A restart asked for on a thread of its own, as the panel's command thread asks for one.
    void restart() { std::thread([] { CTRL_Init(2); }).join(); }

    PageBench bench{{.model = "12"}};
    // The heads are not this test's: a restart of model 12 would restart them too.
    qvtest::ScopedHook<int(std::uint32_t)> heads{machine_hooks::HEAD_SetState, [](std::uint32_t) { return 0; }};
    std::shared_ptr<SafetyLife> life = std::make_shared<SafetyLife>();
};

}  // namespace

TEST(StartupPageDuringRestart, TheBuildFreesTheSafetyControllerOnlyOnceTheTickReadingItHasReturned) {
    RestartRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    const qvtest::LogRingCapture log;
    bool buildAwaitedTheRead = false, freedDuringTheRead = true;
    rig.life->duringRead = [&] {
        // Inside the tick's read of the unit a restart is asked for: it releases the units before it changes
        // anything (its stop and build come after), and must wait for the read.
        rig.restart();
        buildAwaitedTheRead = qvtest::eventually(pagetest::ReadRefusedElsewhere, std::chrono::seconds(5));
        std::this_thread::sleep_for(kAwaitedFor);
        freedDuringTheRead = rig.life->destroyed.load();
    };
    rig.life->armed = true;
    const int before = rig.life->statusReads.load();
    for (int tick = 0; tick < 5 && rig.life->statusReads.load() == before; ++tick) rig.bench.Tick();
    ASSERT_EQ(rig.life->statusReads.load(), before + 1) << "no tick read the safety controller";
    ASSERT_FALSE(rig.life->armed.load());
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));

    EXPECT_TRUE(buildAwaitedTheRead) << "no release of the units began while the tick read the safety controller";
    EXPECT_FALSE(freedDuringTheRead) << "the build freed the safety controller while the tick read it";
    EXPECT_FALSE(rig.life->destroyedDuringRead.load());
    EXPECT_TRUE(rig.life->destroyed.load()) << "the build did not free the units after the tick";
    EXPECT_TRUE(MachineStatusLine.Ready.load()) << "the restart did not build the machine again";
    EXPECT_FALSE(log.Holds("Machine units not released"));
}

TEST(StartupPageDuringRestart, ATickWhileTheUnitsAreReleasedShowsAMachineNotBuiltAndReadsNothingOfThem) {
    RestartRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    // The build holds, its units released but not yet freed, until the test lets it go on.
    std::atomic<bool> buildHeld{false}, buildGoesOn{false};
    qvtest::ScopedHook<std::int32_t(std::int32_t, const char*, const char*)> events{
        machine_hooks::AddEventText, [&](std::int32_t code, const char*, const char*) {
            if (code != kEventCodeInitializing) return 0;
            buildHeld = true;
            while (!buildGoesOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        }};
    SetCtrlInitTiming({.restartDelayMs = 1, .cappingStartMs = 1, .cappingStopMs = 1, .threadJoinLimitMs = 5000});
    rig.restart();
    ASSERT_TRUE(qvtest::eventually([&] { return buildHeld.load(); }));

    const int reads = rig.life->statusReads.load();
    ASSERT_TRUE(rig.bench.Show("StartupPage"));
    rig.bench.Tick(2);
    EXPECT_EQ(rig.life->statusReads.load(), reads) << "a tick read the safety controller while it was being released";
    EXPECT_EQ(statusLines(rig.bench), "");
    EXPECT_FALSE(rig.life->destroyed.load());

    buildGoesOn = true;
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(rig.life->destroyed.load());
    // Built again (with no safety controller under "-no_ctrl"): the page is declared again and reads what is there.
    rig.bench.Tick(2);
    EXPECT_EQ(rig.life->statusReads.load(), reads);
    EXPECT_EQ(statusLines(rig.bench), "");
    EXPECT_EQ(rig.bench.App().PrinterState(), printer_state::kBuilt);
}
