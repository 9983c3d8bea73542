// A restart during the start-up sequence's homing of X on model 8's stepped machine (its Lexium X drive model): the
// sequence halts the homing, and the machine is built again only once the drive stands. A drive that ignores the
// halt keeps moving: the restart is refused before it changes anything, naming the axis, and a restart once the axis
// stands builds the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/data/event_record.h"
#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_hooks.h"
#include "machine/machine_run.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine_fixture.h"
#include "sim/devices/cia402_drive.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"
#include "test_util.h"

namespace restarthalt {

using qv::sim::Cia402Drive;
using Clock = std::chrono::steady_clock;

constexpr int kModel = 8;
constexpr int kLimitMs = 3000;

// The restart's pause and limit shortened, restored after the test.
struct ShortRestart {
    ShortRestart() { SetCtrlInitTiming({.restartDelayMs = 100, .threadJoinLimitMs = kLimitMs}); }
    ~ShortRestart() { SetCtrlInitTiming({}); }
};

// A fresh working folder for the life of the object (the device configurations, the event log).
class WorkingFolder {
public:
    WorkingFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~WorkingFolder() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
    }
    const std::filesystem::path& Path() const { return dir_.path(); }

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
};

// The command layer's waits on the rig's cycles, as the rig's own timeline runs them, except that they are held
// (no cycle runs) while the X drive homes and its driver has not been halted: the restart comes during the homing.
class HoldAtXHoming : public CtrlTimeline {
public:
    HoldAtXHoming(qvtest::SteppedMachine& rig, std::shared_ptr<Cia402Drive> x) : rig_(rig), x_(std::move(x)) {
        SetCtrlTimeline(this);
    }
    ~HoldAtXHoming() override { SetCtrlTimeline(&rig_.Timeline()); }

    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        const std::int64_t end = rig_.Stepper().nowUs() + std::int64_t{milliseconds} * 1000;
        for (;;) {
            if (done && done()) return true;
            if (held()) {
                holding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (rig_.Stepper().nowUs() >= end) return false;
            std::lock_guard lock(cycles_);
            rig_.Stepper().run(1);
        }
    }
    std::int64_t NowMs() override { return rig_.Stepper().nowUs() / 1000; }

    std::atomic<bool> holding{false};

private:
    bool held() {
        if (released_ || x_->velocity() == 0) return false;
        const QVFdrv* x = Plotter().XAxisUnit;
        released_ = x && x->IsHalted(0);
        return !released_;
    }

    qvtest::SteppedMachine& rig_;
    std::shared_ptr<Cia402Drive> x_;
    std::mutex cycles_;
    std::atomic<bool> released_{false};
};

// What the machine's builds saw as they began: whether the X drive model stood and the X axis was reported standing.
struct BuildWatch {
    explicit BuildWatch(std::shared_ptr<Cia402Drive> x) : x_(std::move(x)) {
        previous_ = machine_hooks::AddEventText.Install([this](std::int32_t code, const char* text, const char* notes) {
            if (code == kEventCodeInitializing) {
                std::lock_guard lock(mutex);
                const QVFdrv* unit = Plotter().XAxisUnit;
                builds.push_back({x_->velocity() == 0, unit && const_cast<QVFdrv*>(unit)->IsStanding(0), x_->position()});
            }
            return previous_ ? previous_(code, text, notes) : 0;
        });
    }
    ~BuildWatch() { machine_hooks::AddEventText.Install(std::move(previous_)); }
    BuildWatch(const BuildWatch&) = delete;
    BuildWatch& operator=(const BuildWatch&) = delete;

    struct Seen {
        bool driveStood;
        bool axisStanding;
        double position;
    };
    std::mutex mutex;
    std::vector<Seen> builds;

private:
    std::shared_ptr<Cia402Drive> x_;
    std::function<std::int32_t(std::int32_t, const char*, const char*)> previous_;
};

int count(const std::vector<std::string>& texts, const std::string& part) {
    int n = 0;
    for (const std::string& t : texts) n += t.find(part) != std::string::npos;
    return n;
}

struct Case {
    const char* name;
    bool haltIgnored;
};

TEST(RestartDuringStartupHoming, BuildsOnlyOnceTheHomingAxisStands) {
    QVTEST_COST(30);
    const Case cases[] = {
        {"the drive halts its homing", false},
        {"the drive ignores the halt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkingFolder folder;
        const ShortRestart timing;
        MachineModelCode = static_cast<std::int8_t>(kModel);
        MachineOpenLoans();
        StartupAbortRequest = false;
        RecordingAppOf<KvrApp> app({}, HandToCommandLayer);
        qvtest::SteppedMachine rig(kModel);
        rig.WriteDeviceConfigs(folder.Path());
        machine_test::Parameters parameters({}, {}, [] { DeclareApplicationParameters(); }, rig.Wiring());
        const auto x = std::static_pointer_cast<Cia402Drive>(rig.Device("Xaxis"));
        ASSERT_NE(x, nullptr);
        // A homing run longer than the sequence's wait for it: only a halt ends it within the test.
        x->setHomingUs(3'600'000'000);
        x->setHaltIgnored(c.haltIgnored);
        MachinePrepare();
        const qvtest::SteppedRestarts restarts;
        std::string error;
        ASSERT_TRUE(rig.Start(error)) << error;
        // No limit of the homing's own ends it meanwhile: what stops the drive is the halt, or nothing.
        Plotter().XAxisUnit->axes[0].motionTimeoutMs = 0;
        BuildWatch watch(x);
        HoldAtXHoming hold(rig, x);
        const qvtest::LogRingCapture log;
        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); }, std::chrono::seconds(30)))
            << "the sequence never homed X";

        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(qvtest::eventually(
            [&] { return log.Holds("Machine ready") || log.Holds("Restart refused"); }, std::chrono::seconds(30)));
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(30000));
        const std::vector<std::string> texts = log.Texts();
        EXPECT_TRUE(log.Holds("CMD_X_HOME halted: the start-up sequence was ended by a restart"));
        std::vector<BuildWatch::Seen> builds;
        {
            std::lock_guard lock(watch.mutex);
            builds = watch.builds;
        }
        if (!c.haltIgnored) {
            // Built once more, and only over a drive that stood, reported standing.
            EXPECT_EQ(count(texts, "refused"), 0);
            EXPECT_EQ(count(texts, "Machine ready"), 1);
            ASSERT_EQ(builds.size(), 1u);
            EXPECT_TRUE(builds[0].driveStood) << "the machine was built under a moving X drive";
            EXPECT_TRUE(builds[0].axisStanding) << "built before the X axis was reported standing";
            rig.RunMs(200);
            EXPECT_EQ(x->position(), builds[0].position) << "the X drive moved on after the halt";
            EXPECT_TRUE(MachineStatusLine.Ready);
            EXPECT_EQ(CTRL_GetStatusText(), "");
        } else {
            // Refused before anything changed: no stop, no build; the status line, the event list and the log name
            // the axis.
            EXPECT_TRUE(builds.empty()) << "the machine was built under a moving X drive";
            EXPECT_TRUE(x->velocity() != 0) << "the drive model stopped";
            EXPECT_EQ(count(texts, "Machine ready"), 0);
            EXPECT_TRUE(log.Holds("Restart refused: the Xaxis axis still moves after its halt"));
            EXPECT_EQ(CTRL_GetStatusText(), "<Start refused: an axis still moves, restart later> (Xaxis)");
            const std::vector<EventRecord> events = app.ReadEventLog();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(std::to_string(events.back().Code) + " " + events.back().Notes,
                      std::to_string(kEventCodeStartRefused) + " the Xaxis axis still moves");
            EXPECT_TRUE(MachineStatusLine.Ready);
            EXPECT_FALSE(MachineStatusLine.Initialising);
            EXPECT_TRUE(CTRL_ServiceThreadsRunning());
            EXPECT_EQ(app.PrinterState(), 1) << "the printer state changed";

            // Once the drive stands a restart builds the machine.
            x->setHaltIgnored(false);
            rig.RunMs(500);
            ASSERT_TRUE(Plotter().XAxisUnit->IsStanding(0));
            EXPECT_EQ(CTRL_Init(2), 0);
            EXPECT_TRUE(qvtest::eventually([&] { return log.Holds("Machine ready"); }, std::chrono::seconds(30)));
            EXPECT_TRUE(CTRL_JoinBackgroundThreads(30000));
            std::lock_guard lock(watch.mutex);
            ASSERT_EQ(watch.builds.size(), 1u);
            EXPECT_TRUE(watch.builds[0].driveStood);
        }
        if (HasFailure())
            for (const std::string& line : log.Lines()) std::printf("%s\n", line.c_str());
        MachineDestroy();
        rig.Stop();
        MachineStatusLine.Ready = false;
        MachineStatusLine.Initialising = false;
    }
}

}  // namespace restarthalt
