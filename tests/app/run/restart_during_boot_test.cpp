// A restart asked for while the boot thread runs its machine steps (the program's start, on its start loan), on
// model 8's stepped machine in a private network namespace (the boot opens the RIP ports and the web server): the
// restart comes after the boot's steps. Asked for before the boot's build began, it ends with the machine that build
// made: the machine is built once and the boot's start-up sequence runs to its end. Asked for during the build, it
// is carried out after the boot's steps: the machine is built again, the boot's sequence ended, and the printer waits
// for the new machine's own sequence. Either way no start is refused and the restart waits for no limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/data/event_record.h"
#include "automation/fieldbus.h"
#include "automation/manual_event.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/machine_run.h"
#include "machine/plotter.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_ports.h"
#include "printengine/head_init.h"
#include "stepped_boot.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kModel = 8;
// Long beside the boot's steps after its build, short for a test: a restart that waited for the boot's loan to its
// limit shows as one that took the limit.
constexpr int kJoinLimitMs = 5000;
constexpr int kRestartDelayMs = 100;
constexpr int kPrinterRunning = 3, kPrinterBuilt = 1;
constexpr auto kBootLimit = std::chrono::seconds(60);

// Where the boot's machine steps are held while the restart is asked for.
enum class Hold {
    BeforeBuild,  // MachineStart begun, its build (CTRL_Init 1) not yet: the parameters pushed, the services open
    InBuild,      // the build's loop start, the init lock held
};

struct RestartCase {
    const char* name;
    Hold hold;
    bool carriedOut;  // the restart builds the machine again
};

// The lifecycle's waits shortened for the test, and the working folder a temporary one, both restored after it.
class ShortLifecycle {
public:
    ShortLifecycle() : previous_(fs::current_path()) {
        fs::current_path(dir_.path());
        SetCtrlInitTiming({.restartDelayMs = kRestartDelayMs, .threadJoinLimitMs = kJoinLimitMs});
    }
    ~ShortLifecycle() {
        SetCtrlInitTiming({});
        fs::current_path(previous_);
    }
    const qvtest::TempDir& Folder() const { return dir_; }

private:
    qvtest::TempDir dir_;
    fs::path previous_;
};

// Holds the boot thread at one of its machine steps until Release: before the build, at the line MachineStart logs
// first (the logger calls its notice on the thread that logs); in the build, in the loop's start, which then brings the
// stepped bus up as the rig's own start does.
class BootHold {
public:
    BootHold(Hold where, const qvf::CallLog& record) : where_(where), record_(record) {
        EventLogger::Instance().SetNotify(&BootHold::logged, this);
        SetCtrlLoopStarter([this](PLOTTER&) {
            ++loopStarts_;
            if (where_ == Hold::InBuild) hold();
            for (int restarts = 0; restarts <= FieldBus::NodeCount(); ++restarts) {
                if (FieldBus::Start(nullptr)) return true;
                if (FieldBus::GetError().code != fieldbus::ErrRestartRequired) return false;
            }
            return false;
        });
    }
    ~BootHold() {
        EventLogger::Instance().SetNotify(nullptr, nullptr);
        SetCtrlLoopStarter(nullptr);
        Release();
    }
    BootHold(const BootHold&) = delete;
    BootHold& operator=(const BootHold&) = delete;

    bool WaitHeld() { return held_.WaitUntil(Clock::now() + kBootLimit); }
    void Release() { release_.Set(); }
    int LoopStarts() const { return loopStarts_; }

private:
    static void logged(void* user) {
        auto* self = static_cast<BootHold*>(user);
        if (!boottest::onBootThread || self->where_ != Hold::BeforeBuild || self->held_.IsSet()) return;
        if (!self->record_.Lines("MachineStart").empty()) self->hold();
    }
    void hold() {
        held_.Set();
        release_.WaitUntil(Clock::now() + kBootLimit);
    }

    const Hold where_;
    const qvf::CallLog& record_;
    ManualEvent held_, release_;
    std::atomic<int> loopStarts_{0};
};

int countOf(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

bool restartRuns() {
    const std::vector<std::string> running = CTRL_RunningThreads();
    return std::find(running.begin(), running.end(), "Restart") != running.end();
}

class RestartDuringBoot : public testing::TestWithParam<RestartCase> {};

}  // namespace

TEST_P(RestartDuringBoot, Model8ComesAfterTheBootsSteps) {
    QVTEST_IN_PRIVATE_NETWORK("2.1.1.1/32");
    const RestartCase& c = GetParam();
    const ShortLifecycle lifecycle;
    qvtest::SteppedMachine machine(kModel);
    machine.WriteDeviceConfigs(lifecycle.Folder().path());
    std::string error;
    ASSERT_TRUE(SetParmsInFiles(lifecycle.Folder().str(), machine.Wiring(), error)) << error;
    machine.Attach();
    // A restart that built the machine again would reach the rig's released nodes otherwise.
    const qvtest::SteppedRestarts restarts;
    qvf::CallLog record;
    BootHold hold(c.hold, record);
    boottest::BootClock clock(machine.Stepper(), record, boottest::kHousekeepingSlice);
    qvtest::LogRingCapture log;

    boottest::BootApp app({"ORUfw64", "-no_logs",
                           "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data",
                           boottest::modelOption(kModel)});
    app.SelectModel();
    app.DeclareParameters();
    app.SetCallLog(&record);
    std::thread boot([&app] {
        boottest::onBootThread = true;
        app.BootThread();
    });
    EXPECT_TRUE(hold.WaitHeld()) << "the boot was never held";
    // Asked for while the boot runs its machine steps: the restart's thread begins and waits, changing nothing yet
    // (the boot's build holds the lifecycle's lock, which the list of running threads would wait for).
    EXPECT_EQ(CTRL_Init(2), 0);
    EXPECT_NE(CTRL_GetStatusText(), "<Disconnecting motion control>...");
    const Clock::time_point released = Clock::now();
    hold.Release();
    const bool restartEnded = qvtest::eventually([] { return !restartRuns(); }, std::chrono::seconds(30));
    const auto restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released).count();
    EXPECT_TRUE(qvtest::eventually([&] { return !record.Lines("Listen(1)").empty(); }, kBootLimit))
        << "the boot did not reach its housekeeping";
    // The boot's start-up sequence steps the cycles its commands wait for.
    EXPECT_TRUE(CTRL_JoinBackgroundThreads(60000));

    EXPECT_TRUE(restartEnded);
    EXPECT_LT(restartMs, kJoinLimitMs) << "the restart waited for the boot to its limit";
    const int builds = c.carriedOut ? 2 : 1;
    EXPECT_EQ(hold.LoopStarts(), builds);
    const std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(countOf(texts, "Machine ready"), builds);
    EXPECT_EQ(countOf(texts, "Restart: the machine was built since the restart was asked for"), c.carriedOut ? 0 : 1);
    EXPECT_EQ(countOf(texts, "refused"), 0);
    EXPECT_EQ(countOf(texts, "still uses the machine"), 0);
    EXPECT_EQ(CTRL_GetStatusText().find("Start refused"), std::string::npos) << CTRL_GetStatusText();
    for (const EventRecord& event : app.ReadEventLog())
        EXPECT_NE(event.Code, kEventCodeStartRefused) << event.Description << " / " << event.Notes;
    // The machine is up; the boot's start-up sequence done, or ended by the restart that built it again.
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_EQ(app.PrinterState(), c.carriedOut ? kPrinterBuilt : kPrinterRunning);
    EXPECT_EQ(countOf(texts, "Start-up sequence done"), c.carriedOut ? 0 : 1);
    EXPECT_EQ(countOf(texts, "Start-up sequence ended by a restart"), c.carriedOut ? 1 : 0);
    EXPECT_TRUE(machine.Started(error)) << error;
    EXPECT_EQ(app.Errors(), std::vector<int>{});
    if (HasFailure())
        for (const std::string& line : log.Lines()) std::cerr << "log: " << line << "\n";

    hold.Release();
    clock.Release();
    EXPECT_TRUE(app.StopBootThread(std::chrono::seconds(20)));
    boot.join();
    HEAD_SetState(0);
    NETW_Stop();
    QVFhttp::Stop();
    MachineDestroy();
    machine.Stop();
}

INSTANTIATE_TEST_SUITE_P(Holds, RestartDuringBoot,
                         testing::Values(RestartCase{"before_the_build", Hold::BeforeBuild, false},
                                         RestartCase{"in_the_build", Hold::InBuild, true}),
                         [](const testing::TestParamInfo<RestartCase>& info) { return info.param.name; });
