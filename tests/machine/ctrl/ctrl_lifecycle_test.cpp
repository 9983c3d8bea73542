// The machine's lifecycle on stepped time: CTRL_Init kinds with the loop start replaced, the service threads'
// passes one at a time, remote and local mode, the ink status lamp, the media meter's wrap counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/data/event_record.h"
#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "app/parameters/motion_parameters.h"
#include "app/parameters/status_parameters.h"
#include "app/parameters/value_holder_parameters.h"
#include "automation/fieldbus.h"
#include "automation/manual_event.h"
#include "frameworklib/core/app/error_registry.h"
#include "frameworklib/core/hooks/call_log.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/machine_run.h"
#include "machine/machine_state.h"
#include "machine/machine_use.h"
#include "machine/units/media_meter.h"
#include "machine_fixture.h"
#include "log_capture.h"
#include "printengine/engine_state.h"
#include "printengine/print_job_control.h"
#include "state/head_requests.h"
#include "scoped_hook.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"
#include "sim/devices/cia402_drive.h"
#include "stepped_machine.h"
#include "stepped_restarts.h"
#include "test_util.h"

using namespace machine_test;

namespace {

// The application with its printer state and production events; accepted errors go to the command layer.
class LifecycleApp : public RecordingAppOf<KvrApp> {
public:
    explicit LifecycleApp(std::vector<std::string> switches = {})
        : RecordingAppOf(std::move(switches), HandToCommandLayer) {}
};

std::vector<std::pair<const char*, double>> LifecycleParameters() {
    auto p = MachineParameters();
    p.insert(p.end(), {{"InkSupply.Cleaning.CappingType", 1},
                       {"Motion.Carriage.JogSpeed", 40},
                       {"Motion.Carriage.MaxSpeedRange", 1000},
                       {"Motion.Carriage.MaintenancePosition", 5000},
                       {"Motion.Carriage.PrintingWidth", 402},
                       {"Settings.EventLog.EnableLog", 1},
                       {"Settings.EventLog.RemoteModeTimeout", 10},
                       {"Status.StartupRetryCount", 3}});
    return p;
}

// Fast passes and waits for the threads that these tests start.
struct FastThreads {
    FastThreads() {
        SetServiceThreadTiming({5, 1, 5});
        SetCtrlInitTiming({20, 1, 1, 5000});
    }
    ~FastThreads() {
        SetServiceThreadTiming({});
        SetCtrlInitTiming({});
        SetCtrlLoopStarter(nullptr);
    }
};

// A fresh working folder for the life of the object: the application's files (the event log a start appends
// to) go there.
class WorkingFolder {
public:
    WorkingFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~WorkingFolder() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
    }

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
};

// A machine whose builder creates nothing (no motion, no ink supply): CTRL_Init runs its own steps only.
class InitMachine {
public:
    // extra: parameters beside the lifecycle's own, with their values.
    explicit InitMachine(int model, std::vector<std::string> switches = {"-no_motion", "-no_inksupply"},
                         const std::vector<std::pair<const char*, double>>& extra = {})
        : app(std::move(switches)), parameters(withExtra(extra), {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}}) {
        MachineModelCode = static_cast<std::int8_t>(model);
        CTRL_ResetRemoteMode();
        // A new machine object lends the machine again, whatever an earlier test's stop left.
        MachineOpenLoans();
    }
    ~InitMachine() {
        CTRL_Init(3);
        CTRL_JoinBackgroundThreads(5000);
        machine.DeleteUnits();
        MachineOpenLoans();
        // What a start leaves behind would change the parameter pushes of later tests.
        MachineStatusLine.Ready = false;
        MachineStatusLine.Initialising = false;
        InkTankMode = 0;
        SingleInkChannel = 0;
        PmuReady = 0;
        MachineOptionsText.clear();
    }
    WorkingFolder folder;
    FastThreads fast;
    LifecycleApp app;
    Parameters parameters;
    PLOTTER machine;

private:
    static std::vector<std::pair<const char*, double>> withExtra(const std::vector<std::pair<const char*, double>>& extra) {
        auto p = LifecycleParameters();
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
};

// An idle cleaning as often as the settings allow, and nothing else of the idle duties.
std::vector<std::pair<const char*, double>> IdleCleaningParameters() {
    return {{"InkSupply.OnIdleCleaning.Enable", 1},
            {"InkSupply.OnIdleCleaning.Freq", 0},
            {"InkSupply.Recirculation.Enable", 0},
            {"InkSupply.Spitting.OnIdleEnable", 0}};
}

// An idle cleaning that, once armed, holds the timed-events thread in a wait no stop ends (a device that never
// answers), past the stop's limit for the thread; it reads the machine's X unit before and after, as the
// cleaning's moves would, then waits a delay of its own, which tells whether the stop was raised for it.
class HeldIdleCleaning {
public:
    static constexpr int kDelayMs = 3000;
    HeldIdleCleaning() : hook_(machine_hooks::StartHeadsCleaning, [this](std::int32_t) { return clean(); }) {}
    ~HeldIdleCleaning() { release.Set(); }
    HeldIdleCleaning(const HeldIdleCleaning&) = delete;
    HeldIdleCleaning& operator=(const HeldIdleCleaning&) = delete;

    std::atomic<bool> armed{false}, holding{false}, done{false};
    ManualEvent release;
    std::atomic<std::int64_t> delayMs{-1};  // how long its own delay after the hold took

private:
    std::int32_t clean() {
        if (!armed.exchange(false)) return 0;
        QVFdrv* unit = Plotter().XAxisUnit;
        holding = true;
        release.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        if (unit) unitName_ = unit->name;
        const auto start = std::chrono::steady_clock::now();
        CtrlSleep(kDelayMs);
        delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        done = true;
        return 0;
    }
    std::string unitName_;
    qvtest::ScopedHook<std::int32_t(std::int32_t)> hook_;
};

// The machine built with the idle cleaning's colours in use, and its timed-events thread held in an idle
// cleaning: false when it never got there.
bool HoldTimedEventsThread(InitMachine& t, HeldIdleCleaning& held) {
    for (int colour = 0; colour < 4; ++colour) t.machine.Ink.ColourInUse[colour] = 1;
    if (CTRL_Init(1) != 1) return false;
    held.armed = true;
    return qvtest::eventually([&] { return held.holding.load(); });
}

// How many lines logged since the capture began contain the text.
int LoggedTimes(const qvtest::LogRingCapture& log, const std::string& text) {
    const std::vector<std::string> texts = log.Texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.find(text) != std::string::npos; }));
}

// A Z drive whose homing never ends by itself (no loop runs it): the start-up sequence waits for it. It tells on
// which thread it was asked to home; with haltEnds a halt ends its homing (its axis done, not referenced), as a drive
// that honours halts does.
class UnhomedZ : public ScriptedDriver {
public:
    explicit UnhomedZ(bool haltEnds = false) : ScriptedDriver("Z", 3), haltEnds_(haltEnds) { axes[0].refDone = 0; }
    void Home(int axis, std::int32_t v1, std::int32_t v2) override {
        homingThread = std::this_thread::get_id();
        ScriptedDriver::Home(axis, v1, v2);
    }
    void Halt(int axis) override {
        ScriptedDriver::Halt(axis);
        if (!haltEnds_ || axis != 0) return;
        requests[0][0] = 0;
        axes[0].done.Set();
    }
    std::atomic<std::thread::id> homingThread{};

private:
    const bool haltEnds_;
};

// Every build puts a Z drive of its own in, as a builder would, and tells the test which.
void BuildWithUnhomedZ(UnhomedZ*& z, bool haltEnds = false) {
    SetCtrlLoopStarter([&z, haltEnds](PLOTTER& m) {
        z = new UnhomedZ(haltEnds);
        m.ZAxisUnit = z;
        m.AddDevice(z);
        return true;
    });
}

// The machine's clock, except for the thread that homes Z: its waits on a condition (the homing's) are held until
// released, and end at once after, ending earlier on their condition only when endsOnCondition (the restart's end
// of the command waits reaches it).
class HomingHold : public CtrlTimeline {
public:
    HomingHold(UnhomedZ*& z, bool endsOnCondition) : z_(z), endsOnCondition_(endsOnCondition) { SetCtrlTimeline(this); }
    ~HomingHold() override {
        release.Set();
        SetCtrlTimeline(nullptr);
    }
    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        UnhomedZ* z = z_;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        const bool held = done && z && z->homingThread.load() == std::this_thread::get_id();
        if (held) holding = true;
        for (;;) {
            // The drive ends its homing on the thread that waits for it, which a build awaits before it frees the
            // drive.
            if (held && homingEnds.exchange(false)) {
                z->requests[0][0] = 0;
                z->axes[0].done.Set();
            }
            if (done && done() && (!held || endsOnCondition_)) return true;
            if (held ? release.IsSet() : std::chrono::steady_clock::now() >= end) return done && done();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> holding{false};
    // Set by the test: the Z drive ends its homing.
    std::atomic<bool> homingEnds{false};
    ManualEvent release;

private:
    UnhomedZ*& z_;
    bool endsOnCondition_;
};

// A unit that counts its destruction.
class CountedUnit : public QVFdrv {
public:
    explicit CountedUnit(std::atomic<int>& destroyed) : destroyed_(destroyed) { SetName("X"); }
    ~CountedUnit() override { ++destroyed_; }

private:
    std::atomic<int>& destroyed_;
};

// A job's printer control thread held in its body (a pass loop in a motion that never ends) until released.
class HeldPrinterControl {
public:
    HeldPrinterControl()
        : hook_(printengine::hooks::PrinterControlBody, [this] {
              holding = true;
              release.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60));
          }) {}
    ~HeldPrinterControl() {
        release.Set();
        PrintJobControl::WaitThreadEnd(std::chrono::seconds(60));
    }
    HeldPrinterControl(const HeldPrinterControl&) = delete;
    HeldPrinterControl& operator=(const HeldPrinterControl&) = delete;

    std::atomic<bool> holding{false};
    ManualEvent release;

private:
    qvtest::ScopedHook<void()> hook_;
};

}  // namespace

TEST(CtrlInit, KindsAboveSevenDoNothingAndPrepareRegistersTheErrors) {
    InitMachine t(9);
    EXPECT_EQ(CTRL_Init(8), 0);
    EXPECT_FALSE(CTRL_ServiceThreadsRunning());
    EXPECT_EQ(CTRL_Init(6), 0);
    EXPECT_EQ(CTRL_GetStatusText(), "<Starting up>...");
}

TEST(CtrlInit, BuildStartsTheThreadsOnceAndShutDownJoinsThem) {
    InitMachine t(9);
    int starts = 0;
    SetCtrlLoopStarter([&](PLOTTER&) { return ++starts, true; });
    ASSERT_EQ(CTRL_Init(1), 1);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_FALSE(MachineStatusLine.Initialising);
    EXPECT_EQ(t.app.PrinterState(), 1);
    auto events = t.app.ReadEventLog();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().Code, 121);
    EXPECT_STREQ(events.back().Description, "Machine ready");
    EXPECT_EQ(InkTankMode.load(), 2);  // model code 9
    // A second start would overwrite the running threads: refused.
    EXPECT_EQ(CTRL_Init(1), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(CTRL_Init(0), 1);
    EXPECT_FALSE(CTRL_ServiceThreadsRunning());
    // Stopped, it may start again.
    EXPECT_EQ(CTRL_Init(1), 1);
    EXPECT_EQ(CTRL_Init(4), 1);
}

// The operator sees the build end: the status line says the loop did not start, and the machine is no longer shown
// as initialising.
TEST(CtrlInit, ALoopThatDoesNotStartLeavesNoThreads) {
    InitMachine t(7);
    SetCtrlLoopStarter([](PLOTTER&) { return false; });
    EXPECT_EQ(CTRL_Init(1), 0);
    EXPECT_FALSE(CTRL_ServiceThreadsRunning());
    EXPECT_FALSE(MachineStatusLine.Ready);
    EXPECT_EQ(t.app.PrinterState(), 0);
    EXPECT_EQ(CTRL_GetStatusText(), "<Automation loop not started>");
    EXPECT_FALSE(MachineStatusLine.Initialising);
}

TEST(CtrlInit, ControllerSimulationBuildsNothingButStartsTheThreads) {
    InitMachine t(9, {"-no_ctrl"});
    PmuReady = 0;
    bool started = false;
    SetCtrlLoopStarter([&](PLOTTER&) { return started = true; });
    EXPECT_EQ(CTRL_Init(1), 1);
    EXPECT_FALSE(started);
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_EQ(PmuReady.load(), 1);
    EXPECT_EQ(t.machine.DeviceCount(), 0);
}

// The machine's values are made anew only once none of its threads runs: while the service threads of a start
// run, the reset is refused and leaves every value as it was; after the stop it takes.
TEST(CtrlInit, TheMachineStateIsResetOnlyOnceItsThreadsHaveEnded) {
    InitMachine t(9, {"-no_ctrl"});
    ASSERT_EQ(CTRL_Init(1), 1);
    EXPECT_EQ(CTRL_RunningThreads(), (std::vector<std::string>{"CheckPendingCommands", "CheckTimedEventsThread"}));
    InkTankMode = 5;
    EXPECT_FALSE(ResetMachineState());
    EXPECT_EQ(InkTankMode.load(), 5);
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_EQ(CTRL_Init(3), 1);
    EXPECT_EQ(CTRL_RunningThreads(), std::vector<std::string>{});
    EXPECT_TRUE(ResetMachineState());
    EXPECT_EQ(InkTankMode.load(), 0);
    EXPECT_FALSE(MachineStatusLine.Ready);
}

// A stop (the program's MachineStop path: the request, then the shut-down) while the timed-events thread runs an
// idle cleaning, or has an idle spitting going: the cleaning's purge delay, longer than the stop's limit for the
// service threads, ends with the stop, so the thread is joined within that limit instead of being let go while
// it still drives the machine; the cleaning comes back to the thread, which gives the operator the input back;
// a spitting going is aborted on the heads. No thread of the machine is left.
TEST(CtrlInit, AStopDuringIdleCleaningOrSpittingEndsWithinTheLimit) {
    struct Case {
        const char* duty;
        bool cleaning;
    };
    for (const Case c : {Case{"cleaning", true}, Case{"spitting", false}}) {
        SCOPED_TRACE(c.duty);
        InitMachine t(9, {"-no_ctrl"},
                      {{"InkSupply.OnIdleCleaning.Enable", c.cleaning ? 1 : 0},
                       {"InkSupply.OnIdleCleaning.Freq", 0},
                       {"InkSupply.Recirculation.Enable", 0},
                       {"InkSupply.Spitting.OnIdleEnable", c.cleaning ? 0 : 1},
                       {"InkSupply.Spitting.OnIdleCount", 10},
                       {"InkSupply.Spitting.OnIdleFreq", 0}});
        const int limitMs = GetCtrlInitTiming().threadJoinLimitMs;
        for (int colour = 0; colour < 4; ++colour) t.machine.Ink.ColourInUse[colour] = 1;
        HeadState = c.cleaning ? printengine::kHeadsOff : printengine::kHeadsReady;
        std::atomic<bool> cleaning{false}, cleaned{false};
        qvtest::ScopedHook clean(machine_hooks::StartHeadsCleaning, [&](std::int32_t) {
            cleaning = true;
            // A purge step of the cleaning, longer than the stop waits for the thread.
            CtrlSleep(6 * limitMs);
            cleaned = true;
            return 0;
        });
        qvf::CallLog spits;
        qvtest::ScopedHook spit(machine_hooks::QVHC_HeadSpit, [&](int subcommand, int value) {
            spits.Record("QVHC_HeadSpit(" + std::to_string(subcommand) + ", " + std::to_string(value) + ")");
            return 1;
        });
        qvtest::ScopedHook spitDone(machine_hooks::QVHC_GetHeadSpit, [] { return 0; });
        ASSERT_EQ(CTRL_Init(1), 1);
        if (c.cleaning) ASSERT_TRUE(qvtest::eventually([&] { return cleaning.load(); }, std::chrono::seconds(10)));
        else ASSERT_TRUE(qvtest::eventually([&] { return IdleSpittingActive.load() != 0; }, std::chrono::seconds(10)));

        const auto start = std::chrono::steady_clock::now();
        MachineRequestStop();
        EXPECT_EQ(CTRL_Init(0), 1);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(tookMs, limitMs);
        EXPECT_EQ(CTRL_RunningThreads(), std::vector<std::string>{});
        EXPECT_FALSE(CtrlStopRaised());
        if (c.cleaning) {
            EXPECT_TRUE(cleaned);
            EXPECT_EQ(IdleCleaningColours[0].load(), 0);
        } else {
            // Every spitting started was aborted, the last one by the thread's end.
            const std::vector<std::string> lines = spits.Lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "QVHC_HeadSpit(2, 0)");
            EXPECT_EQ(lines.back(), "QVHC_HeadSpit(4, 0)");
            EXPECT_EQ(spits.Lines("QVHC_HeadSpit(2,").size(), spits.Lines("QVHC_HeadSpit(4,").size());
            EXPECT_EQ(IdleSpittingActive.load(), 0);
        }
        HeadState = printengine::kHeadsOff;
        // The stop's request ends every later start-up sequence and field-bus start until the next machine is
        // prepared (MachinePrepare); the tests after this one build theirs without it.
        StartupAbortRequest = false;
        FieldBus::AbortStart(false);
    }
}

// The stop's flag belongs to the stops that raise it: a build after the program's stop was asked for (an exit
// during the machine's start), or a restart's stop and build meanwhile, leave it raised until the stop that
// answers the request has ended; a service thread let go at the stop's limit keeps it raised, and its idle duty's
// delays short, until it ends. Lowered once every stop has ended.
TEST(CtrlStopFlag, BelongsToTheStopsThatRaiseItAndTheThreadsLetGo) {
    const auto endRequest = [] {
        StartupAbortRequest = false;
        FieldBus::AbortStart(false);
    };
    {
        SCOPED_TRACE("an exit during the machine's start");
        InitMachine t(9, {"-no_ctrl"});
        MachineRequestStop();
        EXPECT_TRUE(CtrlStopRaised());
        ASSERT_EQ(CTRL_Init(1), 1);  // the boot's build, which the exit waits for
        EXPECT_TRUE(CtrlStopRaised()) << "the build lowered the stop's flag";
        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(CtrlStopRaised());
        endRequest();
    }
    {
        SCOPED_TRACE("a restart under way when the program's stop is asked for");
        // Model 10 restarts its heads as the restart holds the machine, before its stop: the program's stop is
        // asked for there. The restart's stop runs, and it builds nothing since the program stops.
        InitMachine t(10);
        std::atomic<int> raisedAtStop{-1};
        qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t state) {
            if (state != printengine::kHeadsRestart) return 0;
            raisedAtStop = CtrlStopRaised() ? 1 : 0;
            MachineRequestStop();
            return 0;
        });
        SetCtrlLoopStarter([](PLOTTER&) { return true; });
        ASSERT_EQ(CTRL_Init(1), 1);
        qvtest::LogRingCapture log;
        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        EXPECT_EQ(raisedAtStop.load(), 0);
        EXPECT_FALSE(CTRL_ServiceThreadsRunning()) << "the restart did not stop the machine";
        EXPECT_TRUE(Logged(log, "Restart: the machine is not built again, the program stops"));
        EXPECT_TRUE(CtrlStopRaised()) << "the restart's stop lowered the program's";
        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(CtrlStopRaised());
        SetCtrlLoopStarter(nullptr);
        endRequest();
    }
    {
        SCOPED_TRACE("a service thread let go at the stop's limit");
        InitMachine t(9, {"-no_ctrl"}, IdleCleaningParameters());
        SetCtrlInitTiming({20, 1, 1, 300});
        for (int colour = 0; colour < 4; ++colour) t.machine.Ink.ColourInUse[colour] = 1;
        HeldIdleCleaning held;
        ASSERT_EQ(CTRL_Init(1), 1);
        held.armed = true;
        ASSERT_TRUE(qvtest::eventually([&] { return held.holding.load(); }));
        MachineRequestStop();
        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_EQ(CTRL_RunningThreads(), std::vector<std::string>{"CheckTimedEventsThread"});
        EXPECT_TRUE(CtrlStopRaised()) << "lowered while the thread let go still runs";
        held.release.Set();
        ASSERT_TRUE(qvtest::eventually([&] { return held.done.load(); }));
        EXPECT_LT(held.delayMs.load(), HeldIdleCleaning::kDelayMs / 2) << "the duty's delay kept its length";
        ASSERT_TRUE(qvtest::eventually([] { return CTRL_RunningThreads().empty(); }));
        EXPECT_FALSE(CtrlStopRaised());
        endRequest();
    }
}

// A restart whose stop lets the timed-events thread go at its limit (an idle cleaning held by a device that
// never answers) frees no unit while that thread runs: its build waits within the limit, then is refused with a
// log line, and the machine stays stopped; a start after the thread ended builds it again.
TEST(CtrlInit, ARestartFreesNoUnitWhileAThreadLetGoStillRuns) {
    InitMachine t(9, {"-no_ctrl"}, IdleCleaningParameters());
    SetCtrlInitTiming({20, 1, 1, 300});
    for (int colour = 0; colour < 4; ++colour) t.machine.Ink.ColourInUse[colour] = 1;
    HeldIdleCleaning held;
    std::atomic<int> destroyed{0};
    ASSERT_EQ(CTRL_Init(1), 1);
    auto* unit = new CountedUnit(destroyed);
    t.machine.XAxisUnit = unit;
    t.machine.AddDevice(unit);
    held.armed = true;
    ASSERT_TRUE(qvtest::eventually([&] { return held.holding.load(); }));

    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(destroyed.load(), 0) << "a unit was freed while the thread let go still runs";
    EXPECT_TRUE(Logged(log, "CTRL_Init(1) refused: the CheckTimedEventsThread thread still runs"));
    EXPECT_FALSE(CTRL_ServiceThreadsRunning());
    EXPECT_FALSE(MachineStatusLine.Ready);
    EXPECT_EQ(t.app.PrinterState(), 0);

    held.release.Set();
    ASSERT_TRUE(qvtest::eventually([&] { return held.done.load() && CTRL_RunningThreads().empty(); }));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(CTRL_Init(1), 1);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(t.machine.XAxisUnit, nullptr);
}

// A service thread that an earlier stop let go at its limit, and that still runs, refuses a restart before the restart
// changes anything (on model 10 it would restart the heads first): the log, the status line and the event list name
// the thread, and a restart once it has ended builds the machine.
TEST(CtrlInit, AServiceThreadLetGoEarlierRefusesARestartBeforeItChangesAnything) {
    InitMachine t(10, {"-no_ctrl"}, IdleCleaningParameters());
    SetCtrlInitTiming({20, 1, 1, 300});
    std::atomic<int> headRestarts{0};
    qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t state) {
        if (state == printengine::kHeadsRestart) ++headRestarts;
        return 0;
    });
    HeldIdleCleaning held;
    ASSERT_TRUE(HoldTimedEventsThread(t, held));
    ASSERT_EQ(CTRL_Init(3), 1);
    ASSERT_EQ(CTRL_RunningThreads(), std::vector<std::string>{"CheckTimedEventsThread"});
    const int state = t.app.PrinterState();

    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(Logged(log, "Restart refused: the CheckTimedEventsThread thread still runs"));
    EXPECT_FALSE(Logged(log, "startup..."));
    EXPECT_EQ(headRestarts.load(), 0) << "the heads were restarted";
    EXPECT_EQ(t.app.PrinterState(), state);
    EXPECT_EQ(CTRL_GetStatusText(), "<Start refused: a thread still runs, restart later> (CheckTimedEventsThread)");
    const std::vector<EventRecord> events = t.app.ReadEventLog();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Code, kEventCodeStartRefused);

    held.release.Set();
    ASSERT_TRUE(qvtest::eventually([&] { return held.done.load() && CTRL_RunningThreads().empty(); }));
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_EQ(headRestarts.load(), 1);
    // Stopped while the test's cleaning still stands in for the heads': the new machine's idle cleaning is due at
    // every pass.
    EXPECT_EQ(CTRL_Init(3), 1);
}

// A restart refused while a thread of the last machine still runs says so where the operator looks: the status
// line names the refusal and the thread instead of the restart's own text, and the event list holds it; a restart
// once the thread has ended brings the machine up as usual.
TEST(CtrlInit, ARefusedRestartSaysSoAndALaterRestartBringsTheMachineUp) {
    InitMachine t(9, {"-no_ctrl"}, IdleCleaningParameters());
    SetCtrlInitTiming({20, 1, 1, 300});
    HeldIdleCleaning held;
    ASSERT_TRUE(HoldTimedEventsThread(t, held));
    const auto lastEvent = [&] {
        const std::vector<EventRecord> events = t.app.ReadEventLog();
        return events.empty() ? std::string() : std::to_string(events.back().Code) + " " + events.back().Description +
                                                     " / " + events.back().Notes;
    };

    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(CTRL_GetStatusText(),
              "<Start refused: a thread still runs, restart later> (CheckTimedEventsThread)");
    EXPECT_EQ(lastEvent(), "123 Machine start refused / the CheckTimedEventsThread thread still runs");
    EXPECT_FALSE(MachineStatusLine.Ready);
    EXPECT_EQ(t.app.PrinterState(), 0);

    held.release.Set();
    ASSERT_TRUE(qvtest::eventually([&] { return held.done.load() && CTRL_RunningThreads().empty(); }));
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_EQ(CTRL_GetStatusText(), "");
    EXPECT_EQ(t.app.PrinterState(), 1);
    EXPECT_EQ(lastEvent(), "121 Machine ready / ");
}

// A restart while the start-up sequence waits for the Z axis's homing ends the sequence, halts the homing and builds
// the machine only once the Z axis stands: the homing the restart halts ends then (a drive that honours the halt), or
// ends by itself while the restart waits for it. A drive that ignores the halt and goes on homing past the restart's
// limit refuses the restart before anything changes (the machine runs on, Ready, its printer state as it was), the
// status line, the event list and the log naming the axis; a restart once the axis stands builds. The sequence takes
// no step after the homing and writes no "done", and the next "Initialize" homes Z again. Only a sequence whose wait
// ignores every end (a thread that does not stop, and halts nothing) still refuses the build; the status line, the
// printer state and the event list tell the truth then, also once the sequence has ended.
TEST(CtrlInit, ARestartDuringTheStartUpSequenceEndsItAndBuildsWithinTheLimit) {
    QVTEST_COST(15);
    enum class Outcome { Built, AxisRefused, BuildRefused };
    struct Case {
        const char* name;
        bool haltEnds;    // the Z drive ends its homing at a halt
        bool homingEnds;  // the Z drive ends its homing once it was halted, while the restart waits
        bool waitEnds;    // the sequence's wait ends on its condition
        Outcome outcome;
        std::string status;
        std::string lastEvent;
    };
    const Case cases[] = {
        {"the homing ends by itself while the restart waits", false, true, true, Outcome::Built, "",
         "121 Machine ready / "},
        {"the drive halts its homing at the restart's request", true, false, true, Outcome::Built, "",
         "121 Machine ready / "},
        {"the drive ignores the halt past the restart's limit", false, false, true, Outcome::AxisRefused,
         "<Start refused: an axis still moves, restart later> (Z)", "123 Machine start refused / the Z axis still moves"},
        {"the sequence's wait ignores every end", false, false, false, Outcome::BuildRefused,
         "<Start refused: a thread still runs, restart later> (Startup)",
         "123 Machine start refused / the Startup thread still runs"},
    };
    constexpr int kLimitMs = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool built = c.outcome == Outcome::Built;
        InitMachine t(9);
        // Room for the sequence's end after its wait (the settling delay of a homing).
        SetCtrlInitTiming({20, 1, 1, kLimitMs});
        UnhomedZ* z = nullptr;
        BuildWithUnhomedZ(z, c.haltEnds);
        HomingHold hold(z, c.waitEnds);
        ASSERT_EQ(CTRL_Init(1), 1);
        qvtest::LogRingCapture log;
        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); })) << "the sequence never homed Z";
        EXPECT_EQ(CTRL_GetStatusText(), "<Homing Z axis>...");

        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(CTRL_Init(2), 0);
        if (c.homingEnds) {
            ASSERT_TRUE(qvtest::eventually([&] { return Logged(log, "CMD_Z_HOME halted"); }));
            hold.homingEnds = true;
        }
        // The restart is over when its build ran or was refused; then the sequence may end whatever it does.
        ASSERT_TRUE(qvtest::eventually(
            [&] {
                return Logged(log, "Machine ready") || Logged(log, "CTRL_Init(1) refused") ||
                       Logged(log, "Restart refused");
            },
            std::chrono::seconds(10)));
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        if (built) {
            EXPECT_LT(tookMs, kLimitMs) << "the restart waited for the sequence past its limit";
        }
        if (!c.waitEnds) hold.release.Set();
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        EXPECT_TRUE(Logged(log, "Start-up sequence ended by a restart"));
        // Halted, ended, not done: the sequence took no step after the homing.
        EXPECT_TRUE(Logged(log, "CMD_Z_HOME halted: the start-up sequence was ended by a restart"));
        EXPECT_TRUE(Logged(log, "Wait pending CMD_Z_HOME = ENDED by a restart"));
        EXPECT_FALSE(Logged(log, "Wait pending CMD_Z_HOME = DONE"));
        EXPECT_FALSE(Logged(log, "Executing CMD_Z_POSITION"));
        EXPECT_FALSE(Logged(log, "Start-up sequence done"));

        const bool running = c.outcome != Outcome::BuildRefused;
        EXPECT_EQ(CTRL_ServiceThreadsRunning(), running);
        EXPECT_EQ(MachineStatusLine.Ready, running);
        EXPECT_FALSE(MachineStatusLine.Initialising);
        EXPECT_EQ(CTRL_GetStatusText(), c.status);
        EXPECT_EQ(t.app.PrinterState(), running ? 1 : 0);
        EXPECT_EQ(LoggedTimes(log, "Machine ready"), built ? 1 : 0);
        const std::vector<EventRecord> events = t.app.ReadEventLog();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::to_string(events.back().Code) + " " + events.back().Description + " / " + events.back().Notes,
                  c.lastEvent);
        if (c.outcome == Outcome::AxisRefused) {
            // Once the axis stands, a restart builds.
            z->requests[0][0] = 0;
            z->axes[0].done.Set();
            EXPECT_EQ(CTRL_Init(2), 0);
            ASSERT_TRUE(qvtest::eventually([&] { return Logged(log, "Machine ready"); }, std::chrono::seconds(10)));
            ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
            EXPECT_EQ(CTRL_GetStatusText(), "");
        }
        if (running) {
            // The next "Initialize" homes Z again, on the machine the restart built.
            z->homingThread = std::thread::id{};
            ASSERT_EQ(CTRL_StartupThread(), 1);
            ASSERT_TRUE(qvtest::eventually([&] { return z->homingThread.load() != std::thread::id{}; }))
                << "the next sequence did not home Z";
            hold.homingEnds = true;
            ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
            EXPECT_EQ(LoggedTimes(log, "Executing CMD_Z_HOME"), 2);
            EXPECT_TRUE(Logged(log, "Wait pending CMD_Z_HOME = DONE"));
        }
        SetCtrlLoopStarter(nullptr);
    }
}

// A thread of the layers above that holds the machine (a loan, or a read) until released: the stand-in of a panel
// command blocked in something no restart ends, or of a page's tick inside a unit's call. Once released it runs
// then, still holding, and gives the machine back. holding is set only once the loan or the read was given.
class Holder {
public:
    enum class Kind { Loan, Read };
    explicit Holder(Kind kind, std::function<void()> then = {})
        : thread_([this, kind, then = std::move(then)] {
              std::optional<MachineUse> use;
              std::optional<MachineRead> read;
              if (kind == Kind::Loan) use.emplace("Panel command");
              else read.emplace();
              if (kind == Kind::Loan ? static_cast<bool>(*use) : static_cast<bool>(*read)) holding.Set();
              else refused.Set();
              release.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
              if (then) then();
          }) {}
    ~Holder() {
        release.Set();
        thread_.join();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Set when the holder holds the machine; refused when its loan or read was not given.
    ManualEvent holding, refused, release;

private:
    std::thread thread_;
};

// The machine built with a counted X unit in place, as a builder would leave it. No loop thread runs (the test adds
// the unit to the device table the loop would walk).
CountedUnit* BuildWithCountedUnit(InitMachine& t, std::atomic<int>& destroyed) {
    SetCtrlLoopStarter([](PLOTTER&) { return true; });
    if (CTRL_Init(1) != 1) return nullptr;
    auto* unit = new CountedUnit(destroyed);
    unit->axes[0].ready = 1;
    t.machine.XAxisUnit = unit;
    t.machine.AddDevice(unit);
    return unit;
}

std::string LastEvent(InitMachine& t) {
    const std::vector<EventRecord> events = t.app.ReadEventLog();
    return events.empty() ? std::string()
                          : std::to_string(events.back().Code) + " " + events.back().Description + " / " +
                                events.back().Notes;
}

// A build releases the units only once the reads under way are over (a page's tick inside a unit's call); a read
// tried meanwhile is refused at once and sees a machine not built (a status reads 0).
TEST(CtrlInit, ARestartFreesNoUnitWhileAReadOfItIsUnderWay) {
    InitMachine t(9);
    std::atomic<int> destroyed{0};
    ASSERT_NE(BuildWithCountedUnit(t, destroyed), nullptr);
    EXPECT_EQ(CTRL_GetStatus(ctrl_status::kXReady), 1);
    Holder reader(Holder::Kind::Read);
    ASSERT_TRUE(reader.holding.WaitFor(std::chrono::seconds(5)));

    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(qvtest::eventually([&] { return CTRL_GetStatus(ctrl_status::kXReady) == 0; }))
        << "reads were given while the units were being released";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(destroyed.load(), 0) << "a unit was freed under a read";
    EXPECT_FALSE(Logged(log, "Machine ready"));
    reader.release.Set();
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(Logged(log, "Machine ready"));
    EXPECT_TRUE(MachineStatusLine.Ready);
}

// A restart asks the loans out back and waits for them before it stops anything: a loan given back within the
// limit is followed by the whole restart; one kept past it refuses the restart, and the machine goes on running
// with its units until a later restart finds it free.
TEST(CtrlInit, ARestartStopsNothingUnderALoanAndRefusesWhileOneStaysOut) {
    struct Case {
        const char* name;
        bool givenBack;  // within the restart's limit
        int limitMs;
    };
    for (const Case c : {Case{"the loan comes back", true, 5000}, Case{"the loan stays out", false, 300}}) {
        SCOPED_TRACE(c.name);
        InitMachine t(9);
        SetCtrlInitTiming({20, 1, 1, c.limitMs});
        std::atomic<int> destroyed{0};
        ASSERT_NE(BuildWithCountedUnit(t, destroyed), nullptr);
        Holder holder(Holder::Kind::Loan);
        ASSERT_TRUE(holder.holding.WaitFor(std::chrono::seconds(5)));

        qvtest::LogRingCapture log;
        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(qvtest::eventually([] { return MachineAloneAsked(); })) << "the restart never asked for the loan";
        EXPECT_TRUE(CTRL_ServiceThreadsRunning()) << "the machine was stopped under a loan";
        EXPECT_EQ(destroyed.load(), 0);
        if (c.givenBack) holder.release.Set();
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        EXPECT_TRUE(CTRL_ServiceThreadsRunning());
        if (c.givenBack) {
            EXPECT_EQ(destroyed.load(), 1);
            EXPECT_EQ(LastEvent(t), "121 Machine ready / ");
            EXPECT_TRUE(MachineStatusLine.Ready);
            continue;
        }
        EXPECT_TRUE(Logged(log, "Restart refused: the Panel command thread still uses the machine"));
        EXPECT_FALSE(Logged(log, "startup..."));
        EXPECT_EQ(destroyed.load(), 0) << "a unit was freed under a loan";
        EXPECT_EQ(CTRL_GetStatusText(), "<Start refused: a thread still runs, restart later> (Panel command)");
        EXPECT_EQ(LastEvent(t), "123 Machine start refused / the Panel command thread still runs");
        holder.release.Set();
        ASSERT_TRUE(qvtest::eventually([] { return MachineUsers().empty(); }));
        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_EQ(LastEvent(t), "121 Machine ready / ");
    }
}

// A restart refused under a loan changes nothing of the running machine: the printer state, Ready, the start-up
// sequence under way and the heads stay as they were, the status line and the event list say why, and the holder's
// waits work again once the refusal has lifted the restart's request (its delay lasts its length). The sequence then
// goes on to its own end, and a later restart works.
TEST(CtrlInit, ARefusedRestartChangesNothingAndLiftsItsRequest) {
    InitMachine t(10);
    SetCtrlInitTiming({20, 1, 1, 300});
    UnhomedZ* z = nullptr;
    BuildWithUnhomedZ(z);
    HomingHold hold(z, true);
    std::vector<std::uint32_t> headStates;
    std::mutex headMutex;
    qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t state) {
        std::lock_guard lock(headMutex);
        headStates.push_back(state);
        return 0;
    });
    ASSERT_EQ(CTRL_Init(1), 1);
    qvtest::LogRingCapture log;
    ASSERT_EQ(CTRL_StartupThread(), 1);
    ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); })) << "the sequence never homed Z";
    const int stateBefore = t.app.PrinterState();
    std::atomic<std::int64_t> sleptMs{-1};
    Holder holder(Holder::Kind::Loan, [&] {
        const auto start = std::chrono::steady_clock::now();
        CtrlSleep(1000);
        sleptMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
    ASSERT_TRUE(holder.holding.WaitFor(std::chrono::seconds(5)));

    EXPECT_EQ(CTRL_Init(2), 0);
    // The start-up thread still runs: the restart's own end is its refusal.
    ASSERT_TRUE(qvtest::eventually([&] { return Logged(log, "Restart refused: the Panel command thread still uses the machine"); }));
    EXPECT_EQ(t.app.PrinterState(), stateBefore);
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_TRUE(MachineStatusLine.Initialising) << "the start-up sequence under way was reported ended";
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_FALSE(Logged(log, "Start-up sequence ended by a restart"));
    {
        std::lock_guard lock(headMutex);
        EXPECT_EQ(headStates, std::vector<std::uint32_t>{}) << "the heads were restarted";
    }
    EXPECT_EQ(CTRL_GetStatusText(), "<Start refused: a thread still runs, restart later> (Panel command)");
    EXPECT_EQ(LastEvent(t), "123 Machine start refused / the Panel command thread still runs");

    holder.release.Set();
    ASSERT_TRUE(qvtest::eventually([&] { return sleptMs.load() >= 0; }, std::chrono::seconds(5)));
    EXPECT_GE(sleptMs.load(), 950) << "the holder's delay was still cut after the refusal";
    // The sequence was not ended: its homing, done now, is its own again.
    hold.homingEnds = true;
    ASSERT_TRUE(qvtest::eventually(
        [&] { return Logged(log, "Start-up sequence done") || Logged(log, "Start-up sequence failed"); }));
    EXPECT_TRUE(Logged(log, "Wait pending CMD_Z_HOME = DONE"));
    EXPECT_FALSE(Logged(log, "Start-up sequence ended by a restart"));

    hold.release.Set();
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(LastEvent(t), "121 Machine ready / ");
    EXPECT_TRUE(MachineStatusLine.Ready);
    {
        std::lock_guard lock(headMutex);
        EXPECT_EQ(headStates, std::vector<std::uint32_t>{printengine::kHeadsRestart});
    }
    SetCtrlLoopStarter(nullptr);
}

// The outputs a build switches on from the operator's settings, and the restart's stop off: all of them on.
std::vector<std::pair<const char*, double>> OutputsOnParameters() {
    return {{"Status.Widener", 1},          {"Status.Dryer", 1}, {"Status.BeltHeater", 1}, {"Status.IR", 1},
            {"Options.EnableExtraction", 1}, {"Status.Extraction", 1}};
}

// The machine's switched outputs: vacuum, widener, extraction, dryer, belt heater, IR lamps.
std::vector<int> SwitchedOutputs(const PLOTTER& m) {
    return {m.Vacuum, m.Widener, m.Extraction, m.Dryer, m.BeltHeater, m.IrLamps};
}

// The production events as the machine adds them, on the thread that adds them, before the application records
// them.
class EventWatch {
public:
    explicit EventWatch(std::function<void(std::int32_t)> seen) : seen_(std::move(seen)) {
        previous_ = machine_hooks::AddEventText.Install([this](std::int32_t code, const char* text, const char* notes) {
            seen_(code);
            return previous_ ? previous_(code, text, notes) : 0;
        });
    }
    ~EventWatch() { machine_hooks::AddEventText.Install(std::move(previous_)); }
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

private:
    std::function<void(std::int32_t)> seen_;
    std::function<std::int32_t(std::int32_t, const char*, const char*)> previous_;
};

// A restart refused because a read of the machine outlasts its limit is refused before it changes anything: on
// model 12 with its start-up sequence done, the printer state, Ready, the heads and every output stay as they were,
// the services run on, and the status line and the event list name the reader. Once the read is over a restart
// works.
TEST(CtrlInit, ARestartRefusedForAReadChangesNothing) {
    InitMachine t(12, {"-no_motion", "-no_inksupply"}, OutputsOnParameters());
    std::vector<std::uint32_t> headStates;
    std::mutex headMutex;
    qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t state) {
        std::lock_guard lock(headMutex);
        headStates.push_back(state);
        return 0;
    });
    SetCtrlLoopStarter([](PLOTTER&) { return true; });
    ASSERT_EQ(CTRL_Init(1), 1);
    ASSERT_EQ(CTRL_StartupThread(), 1);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    ASSERT_EQ(t.app.PrinterState(), printer_state::kRunning);
    CTRL_SetOutput(ctrl_output::kVacuum, 1);
    const std::vector<int> outputs = SwitchedOutputs(t.machine);
    ASSERT_EQ(outputs, std::vector<int>(6, 1));
    SetCtrlInitTiming({20, 1, 1, 300});
    Holder reader(Holder::Kind::Read);
    ASSERT_TRUE(reader.holding.WaitFor(std::chrono::seconds(5)));

    qvtest::LogRingCapture log;
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(Logged(log, "Restart refused: a read of the machine is still under way"));
    EXPECT_EQ(t.app.PrinterState(), printer_state::kRunning);
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_FALSE(MachineStatusLine.Initialising);
    EXPECT_EQ(SwitchedOutputs(t.machine), outputs);
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    {
        std::lock_guard lock(headMutex);
        EXPECT_EQ(headStates, std::vector<std::uint32_t>{}) << "the heads were restarted";
    }
    EXPECT_EQ(CTRL_GetStatusText(), "<Start refused: a thread still runs, restart later> (machine reader)");
    EXPECT_EQ(LastEvent(t), "123 Machine start refused / the machine reader thread still runs");
    EXPECT_FALSE(Logged(log, "startup..."));

    reader.release.Set();
    ASSERT_TRUE(qvtest::eventually([] { return !MachineReleasing(); }));
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(LastEvent(t), "121 Machine ready / ");
    EXPECT_EQ(t.app.PrinterState(), printer_state::kBuilt);
    {
        std::lock_guard lock(headMutex);
        EXPECT_EQ(headStates, std::vector<std::uint32_t>{printengine::kHeadsRestart});
    }
    SetCtrlLoopStarter(nullptr);
}

// A start-up sequence that ends while a restart asked for is still undecided (it waits for a loan) holds its end
// until the restart holds the machine: the restart then takes the machine down, and the sequence writes neither its
// end nor the printer's state over it.
TEST(CtrlInit, TheStartUpSequencesEndWaitsForAnUndecidedRestart) {
    InitMachine t(9);
    SetCtrlInitTiming({20, 1, 1, 5000});
    UnhomedZ* z = nullptr;
    BuildWithUnhomedZ(z);
    HomingHold hold(z, true);
    ASSERT_EQ(CTRL_Init(1), 1);
    qvtest::LogRingCapture log;
    ASSERT_EQ(CTRL_StartupThread(), 1);
    ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); })) << "the sequence never homed Z";
    Holder holder(Holder::Kind::Loan);
    ASSERT_TRUE(holder.holding.WaitFor(std::chrono::seconds(5)));
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(qvtest::eventually([] { return MachineAloneAsked(); })) << "the restart never asked for the loan";
    // The homing ends while the restart waits for the loan: the sequence runs on to its end, which waits.
    hold.homingEnds = true;
    ASSERT_TRUE(qvtest::eventually([&] { return Logged(log, "Start-up sequence: its end waits for the restart"); }));
    holder.release.Set();
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(Logged(log, "Wait pending CMD_Z_HOME = DONE"));
    EXPECT_TRUE(Logged(log, "Start-up sequence ended by a restart"));
    EXPECT_FALSE(Logged(log, "Start-up sequence done"));
    EXPECT_FALSE(Logged(log, "Start-up sequence failed"));
    EXPECT_EQ(LoggedTimes(log, "Machine ready"), 1);
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_EQ(t.app.PrinterState(), printer_state::kBuilt);
    SetCtrlLoopStarter(nullptr);
}

// Where a restart is asked for on the way of the first one: at once, once it holds the machine, in its pause after
// the stop, or as its build begins.
enum class AskAt { Start, Holding, Paused, Building };

// Restarts asked for close together are one restart: asked for while another is undecided, holds the machine, stops
// or pauses, they are answered by its build, and asked for once its build began, by one more build after it. None is
// refused, none writes event 123, and none waits for another's limit: two asked for while the start-up sequence homes
// Z, and five on the way of one restart, with its pause shorter and longer than its limit.
TEST(CtrlInit, RestartsAskedTogetherAreOneRebuild) {
    using enum AskAt;
    struct Case {
        const char* name;
        std::vector<AskAt> asks;
        int pauseMs;
        int limitMs;
        bool homing;  // asked for while the start-up sequence homes Z
        int builds;
    };
    const Case cases[] = {
        {"two during the start-up homing", {Start, Start}, 20, 1500, true, 1},
        {"five before the build, the pause shorter than the limit", {Start, Start, Holding, Paused, Paused}, 300, 600,
         false, 1},
        {"five before the build, the pause longer than the limit", {Start, Start, Holding, Paused, Paused}, 1000, 600,
         false, 1},
        {"two of five as the build begins, the pause shorter than the limit",
         {Start, Holding, Paused, Building, Building},
         300, 600, false, 2},
        {"two of five as the build begins, the pause longer than the limit",
         {Start, Holding, Paused, Building, Building},
         1000, 600, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine t(9);
        SetCtrlInitTiming({c.pauseMs, 1, 1, c.limitMs});
        UnhomedZ* z = nullptr;
        BuildWithUnhomedZ(z, true);
        HomingHold hold(z, true);
        ASSERT_EQ(CTRL_Init(1), 1);
        if (c.homing) {
            ASSERT_EQ(CTRL_StartupThread(), 1);
            ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); })) << "the sequence never homed Z";
        }
        // The builds begun from now on; the first waits as it begins for the restarts asked for there.
        const bool asksAtBuild = std::find(c.asks.begin(), c.asks.end(), Building) != c.asks.end();
        std::atomic<int> builds{0};
        ManualEvent buildBegins, askedAtBuild;
        const EventWatch events([&](std::int32_t code) {
            if (code != kEventCodeInitializing || ++builds != 1 || !asksAtBuild) return;
            buildBegins.Set();
            askedAtBuild.WaitFor(std::chrono::seconds(10));
        });
        qvtest::LogRingCapture log;
        const auto start = std::chrono::steady_clock::now();
        for (const AskAt at : c.asks) {
            bool reached = true;
            if (at == Holding) reached = qvtest::eventually([] { return !MachineStatusLine.Ready; });
            // Its stop is over (no lock taken: the build holds the lifecycle's while it waits for the test).
            if (at == Paused)
                reached = qvtest::eventually([&] { return Logged(log, "CheckTimedEventsThread thread ended"); });
            if (at == Building) reached = buildBegins.WaitFor(std::chrono::seconds(10));
            ASSERT_TRUE(reached) << "the first restart never reached the stage " << static_cast<int>(at);
            EXPECT_EQ(CTRL_Init(2), 0);
            if (at != Building) {
                EXPECT_EQ(builds.load(), 0) << "asked for only once the build began";
            }
        }
        askedAtBuild.Set();
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(20000));
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

        EXPECT_EQ(builds.load(), c.builds);
        EXPECT_EQ(LoggedTimes(log, "Machine ready"), c.builds);
        EXPECT_EQ(LoggedTimes(log, "refused"), 0);
        for (const EventRecord& event : t.app.ReadEventLog())
            EXPECT_NE(event.Code, kEventCodeStartRefused) << event.Description << " / " << event.Notes;
        EXPECT_LT(tookMs, c.builds * c.pauseMs + c.limitMs) << "a restart waited for another's limit";
        EXPECT_TRUE(MachineStatusLine.Ready);
        EXPECT_TRUE(CTRL_ServiceThreadsRunning());
        EXPECT_EQ(t.app.PrinterState(), printer_state::kBuilt);
        EXPECT_EQ(Logged(log, "Start-up sequence ended by a restart"), c.homing);
        SetCtrlLoopStarter(nullptr);
    }
}

// A restart asked for once the program's stop was asked for builds nothing and switches nothing on, whether the
// machine still runs (the program's stop has not reached it yet) or is stopped already: the log says the program
// stops, the heads are left alone, and no start is refused.
TEST(CtrlInit, ARestartAskedOnceTheProgramStopsBuildsNothing) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the machine stopped" : "the machine still running");
        InitMachine t(12, {"-no_motion", "-no_inksupply"}, OutputsOnParameters());
        std::atomic<int> headStates{0};
        qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t) {
            ++headStates;
            return 0;
        });
        SetCtrlLoopStarter([](PLOTTER&) { return true; });
        ASSERT_EQ(CTRL_Init(1), 1);
        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        qvtest::LogRingCapture log;
        MachineRequestStop();
        if (stopped) {
            ASSERT_EQ(CTRL_Init(0), 1);
        }
        const std::vector<int> outputs = SwitchedOutputs(t.machine);
        const bool ready = MachineStatusLine.Ready;
        const int state = t.app.PrinterState();

        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        EXPECT_TRUE(Logged(log, "Restart not carried out: the program stops"));
        EXPECT_FALSE(Logged(log, "startup..."));
        EXPECT_EQ(SwitchedOutputs(t.machine), outputs);
        EXPECT_EQ(MachineStatusLine.Ready, ready);
        EXPECT_EQ(t.app.PrinterState(), state);
        EXPECT_EQ(CTRL_ServiceThreadsRunning(), !stopped);
        EXPECT_EQ(headStates.load(), 0) << "the heads were restarted";
        EXPECT_EQ(LoggedTimes(log, "refused"), 0);
        for (const EventRecord& event : t.app.ReadEventLog())
            EXPECT_NE(event.Code, kEventCodeStartRefused) << event.Description << " / " << event.Notes;
        SetCtrlLoopStarter(nullptr);
        // The stop's request ends every later start-up sequence and field-bus start until the next machine is
        // prepared; the tests after this one build theirs without it.
        StartupAbortRequest = false;
        FieldBus::AbortStart(false);
    }
}

// A restart returns to its caller at once (the panel's thread): the heads' restart pause of the models whose heads
// restart with the machine runs on the restart's own thread.
TEST(CtrlInit, ARestartReturnsAtOnceAndTheHeadsPauseOnItsOwnThread) {
    InitMachine t(12);
    std::atomic<std::thread::id> headsThread{};
    qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t state) {
        if (state != printengine::kHeadsRestart) return 0;
        headsThread = std::this_thread::get_id();
        // The heads' restart pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 0;
    });
    SetCtrlLoopStarter([](PLOTTER&) { return true; });
    ASSERT_EQ(CTRL_Init(1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CTRL_Init(2), 0);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(tookMs, 100);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_NE(headsThread.load(), std::thread::id{}) << "the heads were not restarted";
    EXPECT_NE(headsThread.load(), std::this_thread::get_id());
    EXPECT_TRUE(MachineStatusLine.Ready);
}

// A restart asked for while a build runs (the program's start's, on its start loan, as the start page's restart
// after a new safety controller version comes) is carried out after that build, which began before it was asked
// for, even when it takes the machine only after the build has ended.
TEST(CtrlInit, ARestartAskedForDuringABuildIsCarriedOutAfterIt) {
    InitMachine t(9);
    std::atomic<int> starts{0};
    ManualEvent building, release;
    SetCtrlLoopStarter([&](PLOTTER&) {
        if (++starts == 1) {
            building.Set();
            release.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
        return true;
    });
    qvtest::LogRingCapture log;
    std::thread first([] {
        const MachineUse start = MachineUse::ForStart("Boot");
        EXPECT_EQ(CTRL_Init(1), 1);
    });
    ASSERT_TRUE(building.WaitFor(std::chrono::seconds(5)));
    EXPECT_EQ(CTRL_Init(2), 0);
    release.Set();
    first.join();
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(starts.load(), 2) << "the restart asked for during the build was dropped";
    EXPECT_FALSE(Logged(log, "Restart: the machine was built since the restart was asked for"));
    EXPECT_TRUE(MachineStatusLine.Ready);
    SetCtrlLoopStarter(nullptr);
}

// The loop's stop meets a command's wait of a thread that holds no loan (the panel's, a jog or a feed with
// CMD_WAIT): the wait holds a read, which ends at the stop's request instead of lasting to its limit, so the loop
// is never stopped under the read.
TEST(CtrlInit, TheLoopsStopEndsACommandsWaitOfAReaderAndStopsNothingUnderIt) {
    InitMachine t(9);
    ASSERT_EQ(CTRL_Init(1), 1);
    ManualEvent* event = CTRL_CommandEvent(CMD_UW_FIND_DIAMETERS);
    ASSERT_NE(event, nullptr);
    event->Reset();
    qvtest::LogRingCapture log;
    std::atomic<int> result{-1};
    std::atomic<bool> waitEnded{false};
    std::thread panel([&] {
        result = CTRL_WaitPending(CMD_UW_FIND_DIAMETERS, 30);
        waitEnded = true;
    });
    ASSERT_TRUE(qvtest::eventually([&] { return Logged(log, "Wait pending CMD_UW_FIND_DIAMETERS"); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CTRL_Init(3), 1);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(waitEnded) << "the loop was stopped while the reader still waited";
    panel.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(tookMs, GetCtrlInitTiming().threadJoinLimitMs / 2);
    EXPECT_FALSE(Logged(log, "a read of the machine is still under way"));
    EXPECT_TRUE(Logged(log, "Wait pending CMD_UW_FIND_DIAMETERS = ENDED by a stop or rebuild of the machine"));
    EXPECT_FALSE(CTRL_ServiceThreadsRunning());
}

// The program's stop with the carriage still moving (a move far longer than the stop gives bringing the machine to
// rest, on a drive that honours a halt): the stop waits for the motion up to its limit, then halts the axis at its
// drive and says so, and only once the axis stands (the command events still in place, the loop running) does the
// automation loop stop. Also where the driver ends the move's request at the halt and says the axis stands only once
// the drive has braked. A loop a fault ended before the stop moves nothing any more: nothing is awaited or halted,
// and the log says so rather than claim a halt that no drive heard.
TEST(CtrlInit, TheStopHaltsAnAxisStillMovingAtItsLimitBeforeTheLoopStops) {
    struct Case {
        const char* name;
        bool requestEndsAtHalt;
        bool loopEnded;
    };
    const Case cases[] = {
        {"the request ends once the drive stands", false, false},
        {"the request ends at the halt, the drive stands later", true, false},
        {"the loop ended before the stop", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool requestEndsAtHalt = c.requestEndsAtHalt;
        InitMachine t(9);
        // A move that never ends by itself; a halt stops the axis within a few cycles.
        class HaltedX : public ScriptedDriver {
        public:
            HaltedX(qv::sim::CycleStepper*& stepper, bool requestEndsAtHalt)
                : ScriptedDriver("X", 1), stepper_(stepper), requestEndsAtHalt_(requestEndsAtHalt) {
                outcome[0] = Outcome::Hang;
            }
            void Halt(int axis) override {
                ScriptedDriver::Halt(axis);
                if (axis != 0) return;
                haltedAtUs = stepper_ ? stepper_->nowUs() : -1;
                eventsInPlace = CTRL_CommandEvent(CMD_X_POSITION) != nullptr;
                halting_ = true;
                if (requestEndsAtHalt_) {
                    requests[0][1] = 0;
                    axes[0].done.Set();
                }
            }
            bool IsStanding(int axis) override {
                return ScriptedDriver::IsStanding(axis) && (axis != 0 || !halting_ || braking >= 3);
            }
            void Process() override {
                if (halting_ && braking < 3 && ++braking >= 3 && requests[0][1]) {
                    requests[0][1] = 0;
                    axes[0].stopRequest = 0;
                    axes[0].done.Set();
                }
                ScriptedDriver::Process();
            }
            std::atomic<std::int64_t> haltedAtUs{-1};
            std::atomic<bool> eventsInPlace{false};
            std::atomic<int> braking{0};

        private:
            qv::sim::CycleStepper*& stepper_;
            const bool requestEndsAtHalt_;
            std::atomic<bool> halting_{false};
        };
        qv::sim::CycleStepper* stepper = nullptr;
        HaltedX* x = nullptr;
        SetCtrlLoopStarter([&](PLOTTER& m) {
            x = new HaltedX(stepper, requestEndsAtHalt);
            m.XAxisUnit = x;
            m.AddDevice(x);
            return true;
        });
        ASSERT_EQ(CTRL_Init(1), 1);
        ASSERT_NE(x, nullptr);
        qv::sim::CycleStepper cycles{&t.machine};
        cycles.setPeriodUs(10'000);
        stepper = &cycles;
        SteppedTimeline timeline{cycles};
        x->Move(0, 0, 1'000'000, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
        cycles.run(5);
        ASSERT_TRUE(x->IsMoving(0));
        qvtest::LogRingCapture log;
        const std::int64_t stopFrom = cycles.nowUs();
        if (c.loopEnded) t.machine.FinishCycles();
        MachineRequestStop();
        EXPECT_EQ(CTRL_Init(0), 1);
        stepper = nullptr;
        if (c.loopEnded) {
            EXPECT_LT(x->haltedAtUs.load(), 0) << "a halt given to a loop that no longer runs";
            EXPECT_TRUE(Logged(log, "Stop: the automation loop has stopped, no motion can be awaited or halted"));
            EXPECT_FALSE(Logged(log, "halted at the drive"));
            StartupAbortRequest = false;
            FieldBus::AbortStart(false);
            continue;
        }
        ASSERT_GE(x->haltedAtUs.load(), 0) << "the moving axis was never halted";
        EXPECT_GE(x->haltedAtUs - stopFrom, 1000LL * GetCtrlInitTiming().threadJoinLimitMs)
            << "halted before the stop's limit for the motion";
        EXPECT_TRUE(x->eventsInPlace) << "halted after the loop's stop";
        EXPECT_FALSE(x->IsBusy(0)) << "the loop stopped under a moving axis";
        EXPECT_GE(x->braking.load(), 3) << "the loop stopped before the drive stood";
        EXPECT_NE(x->axes[0].actualPosition, 1'000'000);
        const std::vector<std::string> lines = log.Texts();
        const auto at = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
                   lines.begin();
        };
        const auto halted = at("X axis 0 still moves at the stop's limit, halted at the drive");
        const auto loopStops = at("Stop: the machine rests, the automation loop stops");
        ASSERT_LT(halted, static_cast<long>(lines.size())) << "the halt is not logged";
        ASSERT_LT(loopStops, static_cast<long>(lines.size()));
        EXPECT_LT(halted, loopStops);
        EXPECT_FALSE(Logged(log, "still moves after its halt"));
        StartupAbortRequest = false;
        FieldBus::AbortStart(false);
    }
}

// A build (kind 1 after a stop) frees the last machine's units only once the loans out are back: within the limit
// it builds; past it, it is refused and the units stay.
TEST(CtrlInit, ABuildWaitsForTheLoansOut) {
    for (const bool givenBack : {true, false}) {
        SCOPED_TRACE(givenBack ? "the loan comes back" : "the loan stays out");
        InitMachine t(9);
        SetCtrlInitTiming({20, 1, 1, givenBack ? 5000 : 300});
        std::atomic<int> destroyed{0};
        ASSERT_NE(BuildWithCountedUnit(t, destroyed), nullptr);
        ASSERT_EQ(CTRL_Init(3), 1);
        Holder holder(Holder::Kind::Loan);
        ASSERT_TRUE(holder.holding.WaitFor(std::chrono::seconds(5)));
        qvtest::LogRingCapture log;
        std::atomic<int> built{-1};
        std::thread building([&] { built = CTRL_Init(1); });
        ASSERT_TRUE(qvtest::eventually([] { return MachineAloneAsked(); })) << "the build never asked for the loan";
        EXPECT_EQ(built.load(), -1) << "the build did not wait for the loan";
        EXPECT_EQ(destroyed.load(), 0) << "a unit was freed under a loan";
        if (givenBack) holder.release.Set();
        building.join();
        EXPECT_EQ(built.load(), givenBack ? 1 : 0);
        EXPECT_EQ(destroyed.load(), givenBack ? 1 : 0);
        EXPECT_EQ(Logged(log, "CTRL_Init(1) refused: the Panel command thread still runs"), !givenBack);
    }
}

// The loop's stop (kind 3, and a restart's) releases the bus nodes and the device table: it waits for the loans and
// the reads under way first; nothing of the stop runs meanwhile.
TEST(CtrlInit, TheLoopsStopWaitsForTheLoansAndReadsOut) {
    for (const Holder::Kind kind : {Holder::Kind::Loan, Holder::Kind::Read}) {
        SCOPED_TRACE(kind == Holder::Kind::Loan ? "a loan" : "a read");
        InitMachine t(9);
        ASSERT_EQ(CTRL_Init(1), 1);
        Holder holder(kind);
        ASSERT_TRUE(holder.holding.WaitFor(std::chrono::seconds(5)));
        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            EXPECT_EQ(CTRL_Init(3), 1);
            stopped = true;
        });
        // The stop waits for the loan (alone), then for the read (its release).
        ASSERT_TRUE(qvtest::eventually(
            [&] { return kind == Holder::Kind::Loan ? MachineAloneAsked() : MachineReleasing(); }))
            << "the stop never asked for the machine";
        EXPECT_FALSE(stopped) << "the stop did not wait";
        holder.release.Set();
        stopping.join();
        EXPECT_FALSE(CTRL_ServiceThreadsRunning());
    }
}

// A restart ends the start-up sequence with a signal of its own: an error the operator has to see, pending before
// the restart or raised while it waits for a loan, keeps its record and its event once the restart has ended the
// sequence, where the old machine's events still stand (the heads' restart of model 10 comes next, and looks).
TEST(CtrlInit, ARestartNeitherEmptiesNorTakesBackTheOperatorsError) {
    struct Case {
        const char* name;
        bool before;  // the error is pending before the restart; else it is raised while the restart waits
    };
    for (const Case c : {Case{"pending before", true}, Case{"raised during the restart's wait", false}}) {
        SCOPED_TRACE(c.name);
        InitMachine t(10);
        SetCtrlInitTiming({20, 1, 1, 5000});
        UnhomedZ* z = nullptr;
        BuildWithUnhomedZ(z);
        // The sequence's wait is one neither the error nor the restart ends: it ends when the test says.
        HomingHold hold(z, false);
        std::atomic<bool> headsRestarted{false}, pendingThen{false};
        CtrlPendingError errorThen;
        qvtest::ScopedHook heads(machine_hooks::HEAD_SetState, [&](std::uint32_t state) {
            if (state != printengine::kHeadsRestart) return 0;
            errorThen = CTRL_PendingError();
            pendingThen = CTRL_ErrorPending();
            headsRestarted = true;
            return 0;
        });
        ASSERT_EQ(CTRL_Init(1), 1);
        qvtest::LogRingCapture log;
        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); })) << "the sequence never homed Z";
        Holder holder(Holder::Kind::Loan);
        ASSERT_TRUE(holder.holding.WaitFor(std::chrono::seconds(5)));
        ErrorRecord error;
        error.code = 500;
        error.value1 = 7;
        error.value2 = 3;
        if (c.before) CTRL_OnUnitError(&error);
        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(qvtest::eventually([] { return MachineAloneAsked(); })) << "the restart never asked for the loan";
        if (!c.before) CTRL_OnUnitError(&error);
        holder.release.Set();
        ASSERT_TRUE(qvtest::eventually([] { return !MachineStatusLine.Ready; })) << "the restart never took the machine";
        hold.release.Set();
        ASSERT_TRUE(qvtest::eventually([&] { return headsRestarted.load(); }));
        EXPECT_TRUE(Logged(log, "Start-up sequence ended by a restart"));
        EXPECT_TRUE(pendingThen) << "the operator's error was taken back";
        EXPECT_EQ(std::make_tuple(errorThen.code, errorThen.value1, errorThen.value2), std::make_tuple(500, 7, 3));
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
        EXPECT_TRUE(MachineStatusLine.Ready);
        SetCtrlLoopStarter(nullptr);
    }
}

// The idle duty's short waits belong to the timed-events thread: while it runs an idle cleaning with the stop
// raised, its delay ends at once, and a delay of another thread meanwhile keeps its whole length.
TEST(CtrlStopWaits, TheIdleDutysShortWaitsStayOnItsOwnThread) {
    InitMachine t(9, {"-no_ctrl"}, IdleCleaningParameters());
    HeldIdleCleaning held;
    ASSERT_TRUE(HoldTimedEventsThread(t, held));
    // A delay the stop cut short would end within 100 ms of it.
    constexpr int kOtherMs = 1000, kOtherAtLeastMs = 950;
    {
        const CtrlStop stop;
        std::int64_t otherMs = -1;
        bool otherSawDuty = true;
        std::thread other([&] {
            otherSawDuty = CtrlDutyStopped();
            const auto start = std::chrono::steady_clock::now();
            CtrlSleep(kOtherMs);
            otherMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
        });
        other.join();
        EXPECT_FALSE(otherSawDuty) << "another thread is inside the idle duty";
        EXPECT_GE(otherMs, kOtherAtLeastMs) << "another thread's delay was cut short by the idle duty's stop";
        held.release.Set();
        ASSERT_TRUE(qvtest::eventually([&] { return held.done.load(); }));
        EXPECT_LT(held.delayMs.load(), HeldIdleCleaning::kDelayMs / 2) << "the idle duty's delay kept its length";
    }
}

// A stop that kept the units for a service thread let go at its limit leaves the machine's values behind: the next
// machine of the process is prepared from the state a starting program has, once that thread has ended.
TEST(MachineRun, TheNextMachineIsResetOnceTheThreadsOfAStopThatKeptTheUnitsEnded) {
    WorkingFolder folder;
    FastThreads fast;
    SetCtrlInitTiming({20, 1, 1, 300});
    LifecycleApp app({"-no_ctrl"});
    MachineModelCode = 9;
    CTRL_ResetRemoteMode();
    auto named = LifecycleParameters();
    for (const auto& p : IdleCleaningParameters()) named.push_back(p);
    Parameters parameters(named, {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}});
    HeldIdleCleaning held;
    MachinePrepare();
    for (int colour = 0; colour < 4; ++colour) Plotter().Ink.ColourInUse[colour] = 1;
    ASSERT_TRUE(MachineStart());
    held.armed = true;
    ASSERT_TRUE(qvtest::eventually([&] { return held.holding.load(); }));

    qvtest::LogRingCapture log;
    MachineStop(0);
    EXPECT_TRUE(Logged(log, "Machine units kept: the CheckTimedEventsThread thread still runs"));
    InkTankMode = 5;  // a value the stopped machine leaves behind
    held.release.Set();
    MachinePrepare();
    EXPECT_EQ(CTRL_RunningThreads(), std::vector<std::string>{});
    EXPECT_EQ(InkTankMode.load(), 0) << "the next machine was not reset";
    MachineDestroy();
    MachineStatusLine.Ready = false;
    MachineStatusLine.Initialising = false;
    PmuReady = 0;
}

// The printer control thread holds the machine on loan: a stop whose limit passes while the thread still runs frees
// no unit under it and says why; the next machine's preparation frees them once the thread has ended.
TEST(MachineRun, AStopKeepsTheUnitsWhileThePrinterControlThreadRuns) {
    WorkingFolder folder;
    FastThreads fast;
    LifecycleApp app({"-no_ctrl"});
    MachineModelCode = 9;
    CTRL_ResetRemoteMode();
    Parameters parameters(LifecycleParameters(), {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}});
    MachinePrepare();
    ASSERT_EQ(CTRL_Init(1), 1);
    std::atomic<int> destroyed{0};
    auto* unit = new CountedUnit(destroyed);
    Plotter().XAxisUnit = unit;
    Plotter().AddDevice(unit);
    HeldPrinterControl held;
    PrintJobControl::StartThread();
    ASSERT_TRUE(qvtest::eventually([&] { return held.holding.load(); }));

    qvtest::LogRingCapture log;
    const auto start = std::chrono::steady_clock::now();
    MachineStop(0);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(tookMs, MachineStopLimitMs()) << "the stop did not wait for the thread";
    EXPECT_TRUE(Logged(log, "Machine units kept: the Printer control thread still runs"));
    EXPECT_EQ(CTRL_RunningThreads(), std::vector<std::string>{printengine::kPrinterControlThread});
    EXPECT_EQ(destroyed.load(), 0) << "a unit was freed under the printer control thread";

    held.release.Set();
    ASSERT_TRUE(PrintJobControl::WaitThreadEnd(std::chrono::seconds(10)));
    MachinePrepare();
    EXPECT_EQ(destroyed.load(), 1) << "the kept units were not freed once the thread had ended";
    MachineDestroy();
    MachineStatusLine.Ready = false;
    MachineStatusLine.Initialising = false;
    PmuReady = 0;
}

TEST(CtrlInit, InkSupplyTypeSetsTheOptionsTextOnModel1Only) {
    struct Case {
        int model, type;
        const char* options;
        int tankMode;
        int cappingType;
        int singleChannel;
    };
    const Case cases[] = {
        {1, 4, "(WACx1,CAPv2,VALx8)", 2, 2, 0}, {3, 4, "kept", 2, 2, 0}, {1, 1, "(WACx4,CAPv1,VALx8)", 1, 1, 0},
        {1, 6, "kept", 0, 1, 0},                 {4, 6, "kept", 0, 2, 0}, {5, 5, "kept", 2, 2, 1},
        {1, 0, "kept", 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " type " << c.type);
        InitMachine t(c.model);
        SetCtrlLoopStarter([](PLOTTER&) { return true; });
        SingleInkChannel = 0;
        MachineOptionsText = "kept";
        t.machine.Ink.InkSupplyType = static_cast<std::uint8_t>(c.type);
        ASSERT_EQ(CTRL_Init(1), 1);
        EXPECT_EQ(MachineOptionsText, c.options);
        EXPECT_EQ(InkTankMode.load(), c.tankMode);
        EXPECT_EQ(ParmInt("InkSupply.Cleaning.CappingType"), c.cappingType);
        EXPECT_EQ(SingleInkChannel.load(), c.singleChannel);
    }
}

TEST(CtrlInit, RestartDisconnectsWaitsAndBuildsAgain) {
    InitMachine t(9);
    int starts = 0;
    SetCtrlLoopStarter([&](PLOTTER&) { return ++starts, true; });
    ASSERT_EQ(CTRL_Init(1), 1);
    EXPECT_EQ(CTRL_Init(2), 0);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(CTRL_ServiceThreadsRunning());
    EXPECT_TRUE(MachineStatusLine.Ready);
    EXPECT_EQ(t.app.PrinterState(), 1);
}

TEST(CtrlInit, AThreadLetGoAfterItsLimitCountsUntilItEnds) {
    // The machine's stop frees the units only when no background thread can still reach them.
    InitMachine t(9);
    ManualEvent release;
    std::atomic<bool> armed{false};
    SetCtrlLoopStarter([&](PLOTTER&) {
        if (armed) release.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        return true;
    });
    ASSERT_EQ(CTRL_Init(1), 1);
    armed = true;
    EXPECT_EQ(CTRL_Init(2), 0);
    EXPECT_FALSE(CTRL_JoinBackgroundThreads(50));
    EXPECT_FALSE(CTRL_JoinBackgroundThreads(50)) << "the let-go restart thread still runs";
    release.Set();
    EXPECT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_TRUE(CTRL_JoinBackgroundThreads(0));
}

// Plain delays pass at a hundredth of their length; waits for a condition keep the machine's clock.
class QuickDelays : public CtrlTimeline {
public:
    QuickDelays() { SetCtrlTimeline(this); }
    ~QuickDelays() override { SetCtrlTimeline(nullptr); }
    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(done ? milliseconds : milliseconds / 100);
        for (;;) {
            if (done && done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

TEST(CtrlInit, ARestartDuringACalibrationKeepsTheApplicationsMemberParameters) {
    // The application's declarations: the calibrated speeds, the NVram members and holder 50 are its own objects.
    WorkingFolder folder;
    QuickDelays delays;
    FastThreads fast;
    LifecycleApp app({"-no_ctrl"});
    MachineModelCode = 9;
    CTRL_ResetRemoteMode();
    Parameters parameters({}, {}, DeclareApplicationParameters);
    {
        PLOTTER machine;
        SetCtrlLoopStarter([](PLOTTER&) { return true; });
        ASSERT_EQ(CTRL_Init(1), 1);
        // A calibration that a rebuild meets may end there (its read of the machine refused); one after the
        // restarts runs whole and writes into the same objects.
        std::thread calibration([] { CTRL_CalibrateCarriageSpeed(); });
        for (int restart = 0; restart < 3; ++restart) {
            EXPECT_EQ(CTRL_Init(2), 0);
            EXPECT_TRUE(CTRL_JoinBackgroundThreads(10000));
        }
        calibration.join();
        EXPECT_TRUE(CTRL_CalibrateCarriageSpeed());
        CTRL_Init(3);
        CTRL_JoinBackgroundThreads(5000);
        machine.DeleteUnits();
    }
    MachineStatusLine.Ready = false;
    MachineStatusLine.Initialising = false;
    PmuReady = 0;
    // The rebuilt machine finds the same objects, which hold what the calibration wrote.
    for (int n = 0; n < kCalibratedSpeeds; ++n) {
        EXPECT_EQ(QVFparm::Find(CarriageCalibratedSpeeds[n].Name()), &CarriageCalibratedSpeeds[n]);
        EXPECT_NE(CarriageCalibratedSpeeds[n].Value(), 0) << CarriageCalibratedSpeeds[n].Name();
        EXPECT_EQ(ParmValue(CarriageCalibratedSpeeds[n].Name()), CarriageCalibratedSpeeds[n].Value());
    }
    EXPECT_EQ(QVFparm::Find("NVram.WinderActiveMotor"), &NVramParms.WinderActiveMotor);
    EXPECT_EQ(ParmRegistry.Get(kPressureRollParmId), &PressureRollParm);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(CalibrationProgress[i].load(), 3) << i;
}

TEST(CtrlInit, StartupThreadSetsThePrinterStateFromTheSequence) {
    InitMachine t(9, {"-no_ctrl"});
    ASSERT_EQ(CTRL_Init(1), 1);
    EXPECT_EQ(CTRL_StartupThread(), 1);
    ASSERT_TRUE(CTRL_JoinBackgroundThreads(10000));
    EXPECT_EQ(t.app.PrinterState(), 3);
    EXPECT_EQ(ParmInt("Status.StartupRetryCount"), 0);
    EXPECT_FALSE(MachineStatusLine.Initialising);
}

// ---- service thread passes ----

TEST_F(MachineFixture, MissingCappingFeedbackRaises42AfterThirtyPasses) {
    t.Rebuild(2);
    SetServiceThreadTiming({250, 0, 100});
    PLOTTER& m = t.machine;
    m.CappingClosedFeedback = 0;
    m.CappingOpenFeedback = 1;
    ASSERT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING, 0), 0);  // started without wait: open
    ManualEvent* event = m.PendingCappingEvent.load();
    ASSERT_NE(event, nullptr);
    PendingCommandsPass();
    EXPECT_TRUE(event->IsSet());  // the feedback matched at once
    EXPECT_EQ(m.PendingCappingEvent.load(), nullptr);

    m.CappingOpenRequest = 0;
    m.PendingCappingEvent = event;
    event->Reset();
    for (int pass = 1; pass < 30; ++pass) PendingCommandsPass();
    EXPECT_EQ(std::count(t.app.codes.begin(), t.app.codes.end(), 42), 0);
    PendingCommandsPass();
    EXPECT_EQ(std::count(t.app.codes.begin(), t.app.codes.end(), 42), 1);
    EXPECT_EQ(m.PendingCappingEvent.load(), nullptr);
    EXPECT_FALSE(event->IsSet());
    SetServiceThreadTiming({});
}

TEST_F(MachineFixture, CoversOpenedInRemoteModeReturnToLocalModeInOnePass) {
    PLOTTER& m = t.machine;
    TimedEventsStart();
    CTRL_EnterRemoteMode();
    ASSERT_EQ(CTRL_IsRemoteMode(), 1);
    ASSERT_TRUE(RemoteModeEvent().IsSet());
    TimedEventsPass();
    EXPECT_EQ(CTRL_IsRemoteMode(), 1);
    m.CoversOpen = 1;
    TimedEventsPass();
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_FALSE(RemoteModeEvent().IsSet());
    EXPECT_TRUE(MachineStatusFlags & status_flag::CoversOpen);
}

TEST_F(MachineFixture, FoldDuringAJobLeavesRemoteModeOnceUntilRemoteIsEnteredAgain) {
    PLOTTER& m = t.machine;
    TimedEventsStart();
    JobState = 1;
    FoldCounter = 0;
    CTRL_EnterRemoteMode();
    m.MediaFeed.FoldDetected = 1;
    TimedEventsPass();
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(FoldCounter.load(), 1);
    TimedEventsPass();
    EXPECT_EQ(FoldCounter.load(), 1);
    CTRL_EnterRemoteMode();
    TimedEventsPass();
    EXPECT_EQ(FoldCounter.load(), 2);
    printengine::ResetState();
    CTRL_ResetRemoteMode();
}

// A servo carriage drive drops its power once nothing asks for it and then refuses every move: printing powers
// and holds it (a carriage of the legacy motion unit keeps its own), and the way back to the pass after a move
// home during a pause powers it before the first move.
TEST_F(MachineFixture, PrintingAndTheResumePowerAServoCarriage) {
    PLOTTER& m = t.machine;
    struct Case {
        const char* name;
        bool legacy;
        std::uint8_t powered;
    };
    ScriptedDriver legacyUnit{"Motion", 6};
    for (const Case& c : {Case{"servo", false, 1}, Case{"legacy motion unit", true, 0}}) {
        SCOPED_TRACE(c.name);
        m.MotionUnit = c.legacy ? &legacyUnit : nullptr;
        CTRL_SetOutput(28, 0);
        CTRL_SetOutput(3, 1);
        EXPECT_TRUE(PrintingON);
        EXPECT_EQ(m.XImage.Power, c.powered);
        EXPECT_EQ(m.XImage.PowerHold, c.powered);
        CTRL_SetOutput(3, 0);
        EXPECT_EQ(m.XImage.Power, c.powered);  // a pause keeps the carriage where it is
    }
    m.MotionUnit = nullptr;

    // The move home switched channel 28 off; the resume's first X move finds the drive powered.
    CTRL_SetOutput(28, 0);
    std::uint8_t poweredAtMove = 0;
    t.stepper.add([&](std::int64_t) {
        if (t.x.requests[0][1] && !poweredAtMove) poweredAtMove = m.XImage.Power;
    });
    JobState = 5;
    ResumeRequest = 1;
    PassStartXPosition = 3000;
    ResumeXPosition = 4000;
    CTRL_EnterRemoteMode();
    EXPECT_EQ(poweredAtMove, 1);
    EXPECT_EQ(t.x.axes[0].target, 4000);
    EXPECT_EQ(ResumeRequest.load(), 0);
    printengine::ResetState();
    CTRL_ResetRemoteMode();
}

TEST_F(MachineFixture, CappingPumpsAndTheSupplyPulseCountDownInTicks) {
    TimedEventsStart();
    CTRL_SetOutput(45 + 2, 1);
    CappingPumpCountdown[2] = 3;
    CTRL_StartInkSupplyPulse();
    for (int i = 0; i < 2; ++i) TimedEventsPass();
    EXPECT_EQ(t.machine.CappingPump[2], 1);
    TimedEventsPass();
    EXPECT_EQ(t.machine.CappingPump[2], 0);
    EXPECT_EQ(InkSupplyPulseCountdown.load(), 9);
}

TEST(RemoteMode, FlagAndEventAgreeWhicheverThreadsCall) {
    MachineApp app;
    Parameters parameters{MachineParameters(), {{kTestDisableMediaFeedingId, 0}, {kTestKeepCappingOpenId, 0}}};
    PLOTTER machine;
    std::atomic<bool> stop{false}, mismatch{false};
    std::thread checker([&] {
        while (!stop) {
            // Flag then event: the flag can change between the two reads, so compare under the same view.
            int flag = CTRL_IsRemoteMode();
            bool set = RemoteModeEvent().IsSet();
            if (flag == CTRL_IsRemoteMode() && flag != static_cast<int>(set) && flag == CTRL_IsRemoteMode())
                mismatch = true;
        }
    });
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([k] {
            for (int i = 0; i < 200; ++i) (k % 2) ? CTRL_EnterRemoteMode() : CTRL_EnterLocalMode(false);
        });
    for (auto& c : callers) c.join();
    stop = true;
    checker.join();
    EXPECT_EQ(CTRL_IsRemoteMode(), static_cast<int>(RemoteModeEvent().IsSet()));
    CTRL_ResetRemoteMode();
}

// ---- ink status ----

TEST_F(MachineFixture, TheLampFollowsTheTanksOfTheColoursInUse) {
    struct Case {
        const char* name;
        int low, empty;  // colour index or -1
        int red, yellow, blink, period;
    };
    const Case cases[] = {
        {"all full", -1, -1, 0, 0, 0, 5000},
        {"one low", 1, -1, 0, 1, 1, 5000},
        {"one empty", -1, 2, 1, 0, 1, 1000},
    };
    PLOTTER& m = t.machine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kInkColours; ++i) {
            m.Ink.ColourInUse[i] = i < 3;
            m.Ink.InkTankLow[i] = i == c.low || i == c.empty;
            m.Ink.InkTankEmpty[i] = i == c.empty;
        }
        CTRL_UpdateInkLevels();
        CTRL_UpdateInkStatusBits();
        EXPECT_EQ(m.StatusLamps[0], c.red);
        EXPECT_EQ(m.StatusLamps[1], c.yellow);
        EXPECT_EQ(m.StatusLamps[2], c.blink);
        EXPECT_EQ(m.LampBlinkPeriods[0], 1000);
        EXPECT_EQ(m.LampBlinkPeriods[1], c.period);
        if (c.low >= 0) {
            EXPECT_TRUE(MachineInkStatus.StatusWord[c.low] & ink_status_bit::TankLow);
        }
    }
    for (auto& u : m.Ink.ColourInUse) u = 0;
    CTRL_UpdateInkStatusBits();
    EXPECT_EQ(m.StatusLamps[0], 1);  // no colour in use
}

TEST(StatusText, DotsPercentAndTheLineLength) {
    struct Case {
        const char* text;
        bool dots;
        int percent;
        std::string expected;
        bool noProgress;
    };
    const Case cases[] = {
        {"<Homing Z axis>", true, -1, "<Homing Z axis>...", true},
        {"<Homing Z axis>", false, 40, "<Homing Z axis> 40%", false},
        {"<Homing Z axis>", false, 0, "<Homing Z axis>", false},
        {"", true, 10, "", false},
    };
    for (const Case& c : cases) {
        CTRL_SetStatusText(c.text, c.dots, c.percent);
        EXPECT_EQ(CTRL_GetStatusText(), c.expected);
        EXPECT_EQ(MachineStatusLine.NoProgress.load(), c.noProgress);
    }
    std::string longText(89, 'x');
    longText += "\xC3\xA9\xC3\xA9";  // two 2-byte characters across the limit
    CTRL_SetStatusText(longText.c_str(), false, -1);
    EXPECT_EQ(CTRL_GetStatusText(), std::string(89, 'x') + "\xC3\xA9");
    CTRL_SetStatusText("", false, 0);
}

// ---- media meter ----

TEST(WrapCounter, TurnsAtSignChangesAndKeepsTheValueAcrossAReset) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> readings;
        std::int64_t expected;
    };
    const std::int64_t range = 4294967295LL;
    const Case cases[] = {
        {"forward wrap", {2147483000, -2147483000}, range - 2147483000},
        {"backward wrap", {-2147483000, 2147483000}, -range + 2147483000},
        {"counter reset keeps the value", {2147483000, 0}, 2147483000},
        {"small steps", {100, 200, -50}, -50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrapCounter w;
        w.SetRaw(c.readings[0]);
        std::int64_t last = 0;
        for (std::size_t i = 1; i < c.readings.size(); ++i) last = w.Update(c.readings[i]);
        EXPECT_EQ(last, c.expected);
        EXPECT_EQ(w.Get(), c.expected);
    }
    WrapCounter small;
    small.SetRange(1000);  // counts -1000 .. 1000
    small.SetRaw(900);
    EXPECT_EQ(small.Update(-900), 2001 - 900);
}

TEST_F(MachineFixture, MediaMeterCountsMetresFromItsStartAndResets) {
    MediaMeter meter;
    float counter = 5;
    meter.Update(1000);  // not started: nothing bound
    EXPECT_EQ(counter, 5);
    meter.Start(&counter, 1000);
    meter.Update(1000 + 200000);  // 100 counts per mm: 2 m
    EXPECT_NEAR(counter, 5 + 2, 1e-3);
    meter.Reset();
    EXPECT_EQ(counter, 0);
    meter.Update(1000 + 300000);
    EXPECT_NEAR(counter, 1.0, 1e-3);
}

// A restart during the start-up sequence's homing of X on model 8's stepped machine (its Lexium X drive model): the
// sequence halts the homing, and the machine is built again only once the drive stands. A drive that ignores the
// halt keeps moving: the restart is refused before it changes anything, naming the axis, and a restart once the axis
// stands builds the machine.
namespace restarthalt {

using qv::sim::Cia402Drive;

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

TEST(RestartDuringStartupHoming, BuildsOnlyOnceTheHomingAxisStands) {
    constexpr int kRestartLimitMs = 3000;
    struct Case {
        const char* name;
        bool haltIgnored;
    };
    const Case cases[] = {
        {"the drive halts its homing", false},
        {"the drive ignores the halt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkingFolder folder;
        SetCtrlInitTiming({.restartDelayMs = 100, .threadJoinLimitMs = kRestartLimitMs});
        MachineModelCode = 8;
        MachineOpenLoans();
        StartupAbortRequest = false;
        RecordingAppOf<KvrApp> app({}, HandToCommandLayer);
        qvtest::SteppedMachine rig(8);
        rig.WriteDeviceConfigs(std::filesystem::current_path());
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
        // What each build saw as it began: whether the X drive model stood, and the X axis was reported standing.
        struct Seen {
            bool driveStood;
            bool axisStanding;
            double position;
        };
        std::mutex seenMutex;
        std::vector<Seen> seen;
        const EventWatch builds([&](std::int32_t code) {
            if (code != kEventCodeInitializing) return;
            QVFdrv* unit = Plotter().XAxisUnit;
            std::lock_guard lock(seenMutex);
            seen.push_back({x->velocity() == 0, unit && unit->IsStanding(0), x->position()});
        });
        HoldAtXHoming hold(rig, x);
        const qvtest::LogRingCapture log;
        // Also when an assertion ends the case: no thread of the machine outlives it.
        struct Teardown {
            qvtest::SteppedMachine& rig;
            const qvtest::LogRingCapture& log;
            ~Teardown() {
                if (::testing::Test::HasFailure())
                    for (const std::string& line : log.Lines()) std::printf("%s\n", line.c_str());
                MachineDestroy();
                rig.Stop();
                MachineStatusLine.Ready = false;
                MachineStatusLine.Initialising = false;
                SetCtrlInitTiming({});
            }
        } teardown{rig, log};
        ASSERT_EQ(CTRL_StartupThread(), 1);
        ASSERT_TRUE(qvtest::eventually([&] { return hold.holding.load(); }, std::chrono::seconds(30)))
            << "the sequence never homed X";

        EXPECT_EQ(CTRL_Init(2), 0);
        ASSERT_TRUE(qvtest::eventually(
            [&] { return log.Holds("Machine ready") || log.Holds("Restart refused"); }, std::chrono::seconds(30)));
        ASSERT_TRUE(CTRL_JoinBackgroundThreads(30000));
        EXPECT_TRUE(log.Holds("CMD_X_HOME halted: the start-up sequence was ended by a restart"));
        std::vector<Seen> built;
        {
            std::lock_guard lock(seenMutex);
            built = seen;
        }
        if (!c.haltIgnored) {
            // Built once more, and only over a drive that stood, reported standing.
            EXPECT_EQ(LoggedTimes(log, "refused"), 0);
            EXPECT_EQ(LoggedTimes(log, "Machine ready"), 1);
            ASSERT_EQ(built.size(), 1u);
            EXPECT_TRUE(built[0].driveStood) << "the machine was built under a moving X drive";
            EXPECT_TRUE(built[0].axisStanding) << "built before the X axis was reported standing";
            rig.RunMs(200);
            EXPECT_EQ(x->position(), built[0].position) << "the X drive moved on after the halt";
            EXPECT_TRUE(MachineStatusLine.Ready);
            EXPECT_EQ(CTRL_GetStatusText(), "");
        } else {
            // Refused before anything changed: no stop, no build; the status line, the event list and the log name
            // the axis.
            EXPECT_TRUE(built.empty()) << "the machine was built under a moving X drive";
            EXPECT_TRUE(x->velocity() != 0) << "the drive model stopped";
            EXPECT_EQ(LoggedTimes(log, "Machine ready"), 0);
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
            std::lock_guard lock(seenMutex);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_TRUE(seen[0].driveStood);
        }
    }
}

}  // namespace restarthalt
