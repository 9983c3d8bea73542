#include "machine/ctrl/ctrl_init.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/data/event_record.h"
#include "automation/manual_event.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/machine_errors.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/models/machine_builders.h"
#include "machine/plotter.h"
#include "machine/swathe_semaphore.h"
#include "machine/units/unit_tasks.h"
#include "state/head_requests.h"
#include "state/printer_state.h"

namespace {

std::int32_t controlLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}
#define CLOG(...) EventLogger::Instance().Printf(controlLog(), __VA_ARGS__)

constexpr int kSwatheMaximum = 1000;
// A service thread's pass and its end.
constexpr int kServicePassMs = 500;
// An axis halted at the stop's limit is given this long to stand before the loop stops.
constexpr int kHaltSettleMs = 2000;

std::mutex timingMutex;
CtrlInitTiming timing;
std::function<bool(PLOTTER&)> loopStarter;

// Kinds run one at a time: the boot thread, the restart thread and the panel may each ask for one.
std::mutex initMutex;
// The parameter mutex and the encoder mutex of kind 6 are the process's own (machine/ctrl_parameters.cpp).

// A thread whose end can be waited for with a limit.
struct TrackedThread {
    const char* name = "";
    std::thread thread;
    std::shared_ptr<ManualEvent> ended;
};

TrackedThread startTracked(const char* name, std::function<void()> body) {
    TrackedThread t;
    t.name = name;
    t.ended = std::make_shared<ManualEvent>();
    t.thread = std::thread([body = std::move(body), ended = t.ended] {
        {
            // The lifecycle orders this thread's reads of the units: it runs between a build and the stop.
            const MachineOwnThread own;
            body();
        }
        ended->Set();
    });
    return t;
}

// Joins the thread when it ends within the limit; otherwise logs it and lets it go, so that shutting down
// never hangs on a thread that does not stop.
bool joinWithin(TrackedThread& t, std::chrono::steady_clock::time_point deadline) {
    if (!t.thread.joinable()) return true;
    // A stop that takes longer than a moment says which thread it waits for.
    const auto notice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (!t.ended->WaitUntil(notice) && notice < deadline) CLOG("Stop waits for the %s thread", t.name);
    if (t.ended->WaitUntil(deadline)) {
        t.thread.join();
        return true;
    }
    CLOG("%s thread did not end in time", t.name);
    t.thread.detach();
    return false;
}

constexpr const char* kStartupThread = "Startup";
// A build refused for a read still under way names this.
constexpr const char* kReaderName = "machine reader";
// A restart asked for during the program's start waits this long for that start's machine steps (its build and
// bus start included).
constexpr auto kStartWaitLimit = std::chrono::seconds(120);

// The start-up sequences whose steps still run: a restart that ended them waits for their waits' end (they halt the
// motions they wait for) before it looks at the axes.
std::mutex sequenceStepsMutex;
std::condition_variable sequenceStepsEnded;
int sequencesRunning = 0;  // under sequenceStepsMutex

struct SequenceSteps {
    SequenceSteps() {
        std::lock_guard lock(sequenceStepsMutex);
        ++sequencesRunning;
    }
    ~SequenceSteps() {
        {
            std::lock_guard lock(sequenceStepsMutex);
            --sequencesRunning;
        }
        sequenceStepsEnded.notify_all();
    }
    SequenceSteps(const SequenceSteps&) = delete;
    SequenceSteps& operator=(const SequenceSteps&) = delete;
};

ManualEvent stopEvent;
TrackedThread pendingThread, timedThread;
bool servicesRunning = false;

// The restarts asked for (CTRL_Init 2). One restart thread answers them all, a round at a time: a restart asked for
// before a build began is answered by that build (the round's own or another's), and one asked for while a round is
// undecided or holds the machine is that round's; only one asked for once the round's build began takes one more
// round after it. A round's refusal answers every restart asked for until then.
struct Restarts {
    std::mutex mutex;
    std::uint64_t asked = 0;
    std::uint64_t answered = 0;
    bool running = false;    // the restart thread runs
    bool holding = false;    // a round holds the machine and its build has not begun
    bool undecided = false;  // a restart asked for waits for a round that has neither held the machine nor ended
};
Restarts restarts;

// A build begins: the restarts asked for until now are its own, and decided.
void answerRestartsByBuild() {
    bool wasUndecided = false;
    {
        std::lock_guard lock(restarts.mutex);
        restarts.answered = restarts.asked;
        restarts.holding = false;
        wasUndecided = std::exchange(restarts.undecided, false);
    }
    if (wasUndecided) CtrlRestartDecided();
}
// Service threads let go after their limit, by name, until they end.
std::vector<std::pair<const char*, std::shared_ptr<ManualEvent>>> serviceStragglers;

std::mutex backgroundMutex;
std::vector<TrackedThread> background;
// Background threads let go after their limit: the machine they use must outlive them.
struct Straggler {
    const char* name;
    std::thread::id id;
    std::shared_ptr<ManualEvent> ended;
};
std::vector<Straggler> stragglers;
// Restart threads waiting for the program's start or a build to give the machine back: until then they touch none
// of it.
std::vector<std::thread::id> awaitingStart;

// The calling restart thread waits for the machine, for the life of the object.
class AwaitingStart {
public:
    AwaitingStart() {
        std::lock_guard lock(backgroundMutex);
        awaitingStart.push_back(std::this_thread::get_id());
    }
    ~AwaitingStart() {
        std::lock_guard lock(backgroundMutex);
        std::erase(awaitingStart, std::this_thread::get_id());
    }
    AwaitingStart(const AwaitingStart&) = delete;
    AwaitingStart& operator=(const AwaitingStart&) = delete;
};

void startBackground(const char* name, std::function<void()> body) {
    std::lock_guard lock(backgroundMutex);
    // Threads that have ended are joined here, so the list stays short.
    for (auto it = background.begin(); it != background.end();) {
        if (it->ended->IsSet()) {
            it->thread.join();
            it = background.erase(it);
        } else {
            ++it;
        }
    }
    background.push_back(startTracked(name, std::move(body)));
}

int printerState() { return PrinterState(); }
void setPrinterState(int state) {
    SetPrinterState(state);
}
void addEventText(int code, const char* text, const char* notes = "") {
    machine_hooks::AddEventText(code, text, notes);
}
void showPage(const char* name) {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(name);
}
void setParm(const char* key, double value) {
    if (QVFparm* p = QVFparm::Find(key); p && p != &ParmFallback) p->SetValue(value);
}
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void setPressureRollIntroduction(PLOTTER& m) {
    if (QVFparm* p = m.MediaFeed.PressureRollIntroduction) p->SetValue(0);
}

void setInitialOutputs(PLOTTER& m) {
    CTRL_SetOutput(ctrl_output::kVacuum, 0);
    CTRL_SetOutput(ctrl_output::kWidener, ParmInt("Status.Widener"));
    setPressureRollIntroduction(m);
    CTRL_SetOutput(ctrl_output::kExtraction, ParmInt("Options.EnableExtraction") ? ParmInt("Status.Extraction") : 1);
    CTRL_SetOutput(ctrl_output::kDryer, ParmInt("Status.Dryer"));
    CTRL_SetOutput(ctrl_output::kIrLamps, ParmInt("Status.IR"));
    CTRL_SetOutput(ctrl_output::kBeltHeater, ParmInt("Status.BeltHeater"));
    bool movingRoll = ParmInt("Options.EnableMovingRoll") != 0;
    m.MediaFeed.RollModeRequest = (ModelTraits().motion3Plc && movingRoll) ? 2 : 0;
    CTRL_SetOutput(ctrl_output::kVacuumType, ParmInt("InkSupply.VacuumType"));
    if (AutomationSwitch("-set_heads_power")) CTRL_SetOutput(ctrl_output::kHeadsPower, 1);
    if (!movingRoll) setParm("Options.MovingRollHeater", 0);
}

void buildMachine(PLOTTER& m) {
    int model = ModelCode();
    if (MachineBuilder build = BuilderForModel(model)) build(m);
    else CLOG("No machine builder for model code %d", model);
    m.AddCarriageInkHeaters();
    showPage(nullptr);
}

// The ink-tank set-up by the ink-supply hardware type, and the options text of a machine that shows it.
void setUpInkSupply(PLOTTER& m) {
    const MachineTraits& traits = ModelTraits();
    bool simulation = ControllerSimulation();
    if (traits.pmuInkSupply) {
        m.Ink.InkSupplyType = 9;
        InkTankMode = 2;
        SingleInkChannel = 1;
        setParm("InkSupply.Cleaning.CappingType", 2);
    } else {
        InkTankMode = traits.inkTankMode;
    }
    CTRL_UpdateInkLevels();
    PmuReady = simulation ? 1 : 0;
    int type = m.Ink.InkSupplyType;
    CLOG("InkSupply Hardware type: %d", type);
    struct Row {
        int type;
        const char* options;
        int tankMode;      // -1 unchanged
        bool cappingType2;  // unless in controller simulation (types 2, 4, 5)
        bool singleChannel;
    };
    static constexpr Row rows[] = {
        {1, "(WACx4,CAPv1,VALx8)", -1, false, false}, {2, "(WACx4,CAPv2,VALx8)", -1, true, false},
        {3, "(WACx1,CAPv1,VALx8)", 2, false, false},  {4, "(WACx1,CAPv2,VALx8)", 2, true, false},
        {5, "(WACx1,CAPv2,VALx1)", 2, true, true},
    };
    for (const Row& r : rows) {
        if (r.type != type) continue;
        if (traits.showsInkSupplyOptions) MachineOptionsText = r.options;
        if (r.tankMode >= 0) InkTankMode = r.tankMode;
        if (r.cappingType2 && !simulation) setParm("InkSupply.Cleaning.CappingType", 2);
        if (r.singleChannel) SingleInkChannel = 1;
    }
    if (type == 6) {
        InkTankMode = 0;
        if (!IsMachineModel(MachineModel::Vu6)) setParm("InkSupply.Cleaning.CappingType", 2);
    } else if (type == 7) {
        setParm("InkSupply.Cleaning.CappingType", 2);
        SingleInkChannel = 1;
    } else if (type == 9) {
        if (!ParmInt("Devices.Enable.PMU_ISS_VZB184") || AutomationSwitch("-simulator")) PmuReady = 1;
    }
}

void startServiceThreads() {
    stopEvent.Reset();
    pendingThread = startTracked("CheckPendingCommands", [] { CheckPendingCommands(stopEvent); });
    timedThread = startTracked("CheckTimedEventsThread", [] { CheckTimedEventsThread(stopEvent); });
    servicesRunning = true;
}

void stopServiceThreads() {
    stopEvent.Set();
    // Within the program's stop's limit; a pass of theirs is never cut short.
    const int limitMs = std::max(CtrlMsUntil(CtrlStopDeadline(), GetCtrlInitTiming().threadJoinLimitMs), kServicePassMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (TrackedThread* t : {&pendingThread, &timedThread}) {
        if (joinWithin(*t, deadline)) continue;
        serviceStragglers.emplace_back(t->name, t->ended);
        // Its idle duty keeps its short waits until it ends.
        CtrlKeepStopFor(t->ended);
    }
    servicesRunning = false;
}

// The machine's threads that still run, the caller's own left out (a restart builds on its own thread); with
// initMutex held. With loans also the threads of the layers above that hold the machine on loan; without (for a
// build, which awaits the loans itself) no restart that waits for the program's start either: the start's build
// comes before it, and it then finds the machine built.
std::vector<std::string> runningThreads(bool loans = true) {
    std::vector<std::string> names;
    if (Plotter().IsRunning()) names.emplace_back("automation loop");
    if (servicesRunning) names.insert(names.end(), {pendingThread.name, timedThread.name});
    std::erase_if(serviceStragglers, [](const auto& t) { return t.second->IsSet(); });
    for (const auto& t : serviceStragglers) names.emplace_back(t.first);
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(backgroundMutex);
    const auto counted = [&](std::thread::id id) {
        return id != self && (loans || std::find(awaitingStart.begin(), awaitingStart.end(), id) == awaitingStart.end());
    };
    for (const TrackedThread& t : background)
        if (!t.ended->IsSet() && counted(t.thread.get_id())) names.emplace_back(t.name);
    for (const Straggler& t : stragglers)
        if (!t.ended->IsSet() && counted(t.id)) names.emplace_back(t.name);
    if (loans)
        for (std::string& user : MachineUsers()) names.push_back(std::move(user));
    return names;
}

// Before a build: waits up to the join limit for the threads of the last machine, which may still reach its
// units; the build frees them (and then waits for the loans out itself). Not while the machine runs: that start is
// refused at once.
void waitForStoppedThreads() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCtrlInitTiming().threadJoinLimitMs);
    for (;;) {
        {
            std::lock_guard lock(initMutex);
            if (servicesRunning || runningThreads(false).empty()) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        sleepMs(10);
    }
}

// held, heldRelease: the machine already held alone, and its units released, by the caller (a restart), or null.
int buildAndStart(MachineAlone* held = nullptr, MachineRelease* heldRelease = nullptr) {
    PLOTTER& m = Plotter();
    if (servicesRunning) {
        // A second start would lose the running threads and events: the machine must be stopped first.
        CLOG("CTRL_Init(1) refused: the machine is running; stop it first");
        return 0;
    }
    // The build would free the units under a thread that still runs: the machine stays stopped until a start finds
    // it ended.
    const auto refuse = [](const std::string& thread) {
        CLOG("CTRL_Init(1) refused: the %s thread still runs", thread.c_str());
        CtrlStartRefused(thread);
        return 0;
    };
    if (const std::vector<std::string> running = runningThreads(false); !running.empty())
        return refuse(running.front());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCtrlInitTiming().threadJoinLimitMs);
    // The threads that hold the machine on loan are awaited within the limit, new loans waiting meanwhile.
    std::optional<MachineAlone> own;
    if (!held) own.emplace(deadline);
    MachineAlone& alone = held ? *held : *own;
    if (!alone) {
        const std::vector<std::string> users = MachineUsers();
        return refuse(users.empty() ? std::string("machine's") : users.front());
    }
    // And the reads under way (a page's tick, a status read): none reaches the old units once they go.
    std::optional<MachineRelease> ownRelease;
    if (!heldRelease) ownRelease.emplace(deadline);
    MachineRelease& release = heldRelease ? *heldRelease : *ownRelease;
    if (!release) return refuse(kReaderName);
    answerRestartsByBuild();
    CLOG("startup...");
    addEventText(kEventCodeInitializing, "Initializing");
    CTRL_SetStatusText("<Initializing motion control>", true, -1);
    MachineStatusLine.Ready = false;
    MachineStatusLine.Initialising = true;
    // The command events point into the units about to be released.
    CTRL_ReleaseCommandEvents();
    m.DeleteUnits();
    setInitialOutputs(m);
    m.CappingControlOn = 0;
    m.PendingCappingEvent = nullptr;
    ResetMachineStatusMasks();
    bool simulation = ControllerSimulation();
    if (!simulation) buildMachine(m);
    m.AddDryerLink();
    InkFillUp_Task(const_cast<char*>("Init"));
    m.AddTask(InkFillUp_Task, nullptr);
    // The new units are in place: the machine is read and lent again.
    release.End();
    alone.End();
    CTRL_UpdateMotionParameters(false);
    if (!simulation) {
        bool started = loopStarter ? loopStarter(m) : m.StartLoop();
        if (!started) {
            CLOG("Automation loop not started");
            // The operator sees the build end instead of a start that never comes.
            MachineStatusLine.Initialising = false;
            CTRL_SetStatusText("<Automation loop not started>", false, 0);
            return 0;
        }
    }
    startServiceThreads();
    if (IsLegacyCappingModel()) {
        sleepMs(GetCtrlInitTiming().cappingStartMs);
        // Keep the capping where it is.
        m.CappingOpenRequest = m.CappingClosedFeedback ? 0 : 1;
        m.CappingControlOn = 1;
    }
    CTRL_ResetRemoteMode();
    MachineSwatheSemaphore().Reset();
    CTRL_CreateCommandEvents(m);
    setUpInkSupply(m);
    // Every build waits for its own start-up sequence: the state of the last machine's ("Initializing",
    // "running") is not this one's. The operator's states (maintenance, first set-up, halts) stay.
    if (const int state = printerState(); state == printer_state::kStopped ||
                                          state == printer_state::kInitialising || state == printer_state::kRunning)
        setPrinterState(printer_state::kBuilt);
    CTRL_UpdateInkParameters(true, true);
    if (ModelTraits().motion3Plc) CTRL_UpdateMotionParameters(true);
    CTRL_UpdateInkLevels();
    MachineStatusLine.Ready = true;
    MachineStatusLine.Initialising = false;
    CTRL_SetStatusText("", false, 0);
    addEventText(kEventCodeMachineReady, "Machine ready");
    CLOG("Machine ready");
    return 1;
}

// With the stop raised (CtrlStop) by the caller: the delays of an idle cleaning or spitting on the timed-events
// thread end, so it joins within its limit. The loop never stops under a moving axis: the machine is brought to rest
// first. The program's stop shares one limit among its waits (ctrl_rest.h); a restart's stop waits the join limit.
int stop() {
    PLOTTER& m = Plotter();
    CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
    {
        const int limitMs = GetCtrlInitTiming().threadJoinLimitMs;
        const auto threadsBy = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(CtrlMsUntil(CtrlThreadsDeadline(), limitMs));
        // A duty the stop ended (a heads cleaning) brings the machine to rest through the loop: the loop ends after it.
        if (!CtrlWaitDutiesEnded(CtrlMsUntil(threadsBy, limitMs))) CLOG("Stop: an idle duty still brings the machine to rest");
        // What the machine's sequences moved ends its motion; what still moves at the limit is halted at its drive.
        // A restart's stop comes once the threads that held the machine brought it to rest and its start-up sequence
        // halted its motion, within the restart's own limit: what still moves then is halted at once.
        const bool simulated = ControllerSimulation();
        if (!simulated)
            CtrlRestMotions(CtrlProgramStops() ? CtrlMsUntil(CtrlRestDeadline(), limitMs) : 0,
                            std::min(kHaltSettleMs, limitMs / 4));
        // The loop's end releases the bus nodes and the device table the loans read through (a web request's PDO
        // monitor): the loans out are awaited, new ones waiting meanwhile. The program's stop awaited them already.
        MachineAlone alone(MachineLoansClosed() ? std::chrono::steady_clock::now() : threadsBy);
        if (!alone)
            for (const std::string& user : MachineUsers())
                CLOG("Stop: the %s thread still uses the machine", user.c_str());
        // At the program's stop the heads end capped where that is safe, once nothing else uses the machine.
        if (!simulated && alone && CtrlProgramStops()) CtrlCapAtStop();
        // The reads under way too: they last a call, and a read's wait ends at the release's request. One still
        // under way at the limit keeps the loop running rather than stop it under the read.
        const MachineRelease release(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(CtrlMsUntil(CtrlStopDeadline(), limitMs)));
        if (!release) {
            CLOG("Stop: a read of the machine is still under way, the loop is not stopped");
            return 0;
        }
        CLOG("Stop: the machine rests, the automation loop stops");
        m.StopLoop();
    }
    if (servicesRunning) stopServiceThreads();
    MachineSwatheSemaphore().Close();
    CTRL_ReleaseCommandEvents();
    return 1;
}

int shutDown() {
    PLOTTER& m = Plotter();
    CTRL_SetOutput(ctrl_output::kVacuum, 0);
    CTRL_SetOutput(ctrl_output::kWidener, 0);
    setPressureRollIntroduction(m);
    CTRL_SetOutput(ctrl_output::kExtraction, 0);
    CTRL_SetOutput(ctrl_output::kDryer, 0);
    CTRL_SetOutput(ctrl_output::kBeltHeater, 0);
    CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0);
    if (IsLegacyCappingModel()) {
        m.CappingControlOn = 0;
        sleepMs(GetCtrlInitTiming().cappingStopMs);
    }
    return stop();
}

// Waits until the start-up threads other than the caller have ended, or the deadline; false when one still runs.
bool waitStartupEnded(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<ManualEvent>> ends;
    {
        std::lock_guard lock(backgroundMutex);
        for (const TrackedThread& t : background)
            if (std::string_view(t.name) == kStartupThread && t.thread.get_id() != std::this_thread::get_id())
                ends.push_back(t.ended);
        for (const Straggler& t : stragglers)
            if (std::string_view(t.name) == kStartupThread) ends.push_back(t.ended);
    }
    return std::all_of(ends.begin(), ends.end(), [&](const auto& ended) { return ended->WaitUntil(deadline); });
}

// The start-up sequence of the machine about to stop, ended by CTRL_Init 2 (its waits end with it), is awaited, so
// that it ends before the restart builds instead of outliving its wait and refusing the start.
void endStartupThread() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCtrlInitTiming().threadJoinLimitMs);
    if (!waitStartupEnded(deadline)) CLOG("Restart: the start-up sequence did not end in time");
}

// How an axis is named to the operator: its driver's name, and its own where it has one of its own.
std::string axisName(QVFdrv& unit, int axis) {
    const std::string own = unit.axes[axis].name;
    return own.empty() || own == unit.name ? std::string(unit.name) : fmt::format("{} {}", unit.name, own);
}

// The first axis of the machine that was halted (a halt its last request) and does not stand yet; empty when none.
std::string haltedAxisMoving() {
    PLOTTER& m = Plotter();
    std::vector<QVFdrv*> units;
    for (int i = 0; i < m.DeviceCount(); ++i) units.push_back(m.GetDevice(i));
    // The command layer's units, which a sequence halts, also where no device table holds them.
    for (QVFdrv* u : {m.XAxisUnit, m.MediaAxisUnit, m.ZAxisUnit, m.WasherSlot, m.WiperUnit, m.WinderUnit})
        if (std::find(units.begin(), units.end(), u) == units.end()) units.push_back(u);
    for (QVFdrv* u : units)
        for (int a = 0; u && a < qvfdrv::kAxes; ++a)
            if (u->IsHalted(a) && !u->IsStanding(a)) return axisName(*u, a);
    return {};
}

// After the restart ended the start-up sequence: waits for the sequence's steps to end (its waits halt the motions
// they wait for, and give them up at half the restart's limit), then for every axis halted to stand, until the
// deadline. The name of an axis that still moves then; empty when none does. sequenceEnded tells whether the
// sequence's steps ended.
std::string awaitHaltedAxes(std::chrono::steady_clock::time_point deadline, bool& sequenceEnded) {
    {
        std::unique_lock lock(sequenceStepsMutex);
        sequenceEnded = sequenceStepsEnded.wait_until(lock, deadline, [] { return sequencesRunning == 0; });
    }
    for (;;) {
        std::string moving = haltedAxisMoving();
        if (moving.empty() || std::chrono::steady_clock::now() >= deadline) return moving;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// True when a build that began since the restarts outstanding were asked for answered them, and the machine is ready.
bool answeredSince() {
    {
        std::lock_guard lock(restarts.mutex);
        if (restarts.answered < restarts.asked) return false;
    }
    if (!MachineStatusLine.Ready.load()) return false;
    CLOG("Restart: the machine was built since the restart was asked for");
    return true;
}

// The round's decision: it holds the machine (its build answers the restarts asked for until it begins), or it ends
// without, refused (answering every restart asked for until now) or answered by a build since. A start-up sequence
// whose end waits for it goes on.
void decideRound(bool holds, bool refused = false) {
    bool wasUndecided = false;
    {
        std::lock_guard lock(restarts.mutex);
        wasUndecided = std::exchange(restarts.undecided, false);
        restarts.holding = holds;
        if (refused) restarts.answered = restarts.asked;
    }
    if (wasUndecided) CtrlRestartDecided();
}

// A round refused while the machine is as it was: the status line, the event list and then the log say why.
void refuseRound(const std::string& thread, const std::string& why) {
    CtrlStartRefused(thread);
    CLOG("Restart refused: %s", why.c_str());
    decideRound(false, true);
}

// A round refused for an axis that still moves after its halt: nothing is stopped or built under it.
void refuseForAxis(const std::string& axis) {
    CTRL_SetStatusText(fmt::format("<Start refused: an axis still moves, restart later> ({})", axis).c_str(), false, 0);
    addEventText(kEventCodeStartRefused, "Machine start refused", fmt::format("the {} axis still moves", axis).c_str());
    CLOG("Restart refused: the %s axis still moves after its halt", axis.c_str());
    decideRound(false, true);
}

// The service threads let go at an earlier stop's limit that still run, with initMutex held: the build would free
// the units under them, so they refuse a restart before it changes anything. (A start-up sequence is the restart's
// to end.)
std::vector<std::string> lingeringThreads() {
    std::vector<std::string> names;
    std::erase_if(serviceStragglers, [](const auto& t) { return t.second->IsSet(); });
    for (const auto& t : serviceStragglers) names.emplace_back(t.first);
    return names;
}

// The restart's request for the machine back, lifted however the restart ends: a refused one leaves the holders'
// waits working again, a carried out one has no holder of the old machine left.
class CutHolds {
public:
    CutHolds() : request_(MachineCutHolds()) {}
    ~CutHolds() { MachineLiftCut(request_); }
    CutHolds(const CutHolds&) = delete;
    CutHolds& operator=(const CutHolds&) = delete;

private:
    std::uint64_t request_;
};

// A start-up sequence begun from the restart's hold on until its end is on a machine being taken down; one under
// way gives up its motion by motionsEndBy.
struct RestartHolding {
    explicit RestartHolding(std::chrono::steady_clock::time_point motionsEndBy) {
        CtrlEndStartupSequence(motionsEndBy);
    }
    ~RestartHolding() { CtrlRestartDone(); }
    RestartHolding(const RestartHolding&) = delete;
    RestartHolding& operator=(const RestartHolding&) = delete;
};

// One round of the restart thread: every refusal comes while the machine is as it was; once the round has changed
// the machine it stops and builds it.
void restartRound() {
    // Until it holds the machine the restart touches none of it: a build meanwhile does not wait for it.
    std::optional<AwaitingStart> awaiting(std::in_place);
    // The program's start builds the machine under its own loan: a restart asked for meanwhile takes the machine
    // after it, in the same order, and its build is the one asked for.
    if (!MachineWaitStart(std::chrono::steady_clock::now() + kStartWaitLimit))
        CLOG("Restart: the program's start did not end in time");
    if (answeredSince()) return decideRound(false);
    const auto programStops = [] {
        if (!MachineLoansClosed()) return false;
        CLOG("Restart not carried out: the program stops");
        decideRound(false, true);
        return true;
    };
    if (programStops()) return;
    // The threads that hold the machine end what they do: they bring it to rest and give it back. No error is
    // signalled for it, so none of the operator's is lost or taken back.
    const CutHolds cut;
    const int limitMs = GetCtrlInitTiming().threadJoinLimitMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Nothing of the running machine changes under a loan: one still out after the limit refuses the restart, its
    // request is lifted and the machine goes on as it was.
    MachineAlone alone(deadline);
    awaiting.reset();
    if (answeredSince()) return decideRound(false);
    if (programStops()) return;
    if (!alone) {
        const std::vector<std::string> users = MachineUsers();
        const std::string user = users.empty() ? std::string("machine's") : users.front();
        return refuseRound(user, "the " + user + " thread still uses the machine");
    }
    // The start-up sequence under way ends here (one begun from now on does not run): its waits halt the motions they
    // wait for and give them up once half the restart's limit has passed. Nothing is stopped or built under an axis
    // that still moves: one halted that does not stand at the limit refuses the restart, the machine as it was but
    // for the sequence, which the next "Initialize" runs again.
    const auto halted = std::chrono::steady_clock::now();
    const auto motionsBy = halted + std::chrono::milliseconds(limitMs / 2);
    std::optional<RestartHolding> holding(std::in_place, motionsBy);
    bool sequenceEnded = false;
    if (const std::string moving = awaitHaltedAxes(halted + std::chrono::milliseconds(limitMs), sequenceEnded);
        !moving.empty()) {
        // The sequence the restart ended no longer initialises the machine.
        if (sequenceEnded) MachineStatusLine.Initialising = false;
        return refuseForAxis(moving);
    }
    std::optional<MachineRelease> release;
    {
        std::lock_guard lock(initMutex);
        // A build under way (the program's start's) has ended now: begun since the restart was asked for, it is the
        // restart's.
        if (answeredSince()) return decideRound(false);
        // The reads under way too, before anything changes: from here to the new units no read is given (a page
        // sees a machine not built), so neither the stop nor the build is refused for one.
        release.emplace(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)));
        if (!*release) return refuseRound(kReaderName, "a read of the machine is still under way");
        if (programStops()) return;
        if (const std::vector<std::string> lingering = lingeringThreads(); !lingering.empty())
            return refuseRound(lingering.front(), "the " + lingering.front() + " thread still runs");
        // The machine is the restart's: its state says so before anything stops, and the start-up sequence ended
        // writes nothing over it.
        decideRound(true);
        setPrinterState(printer_state::kStopped);
        MachineStatusLine.Ready = false;
        MachineStatusLine.Initialising = false;
        CTRL_SetStatusText("<Disconnecting motion control>", true, -1);
    }
    showPage("StartupPage");
    endStartupThread();
    // The heads' restart pause runs here, never on the caller's thread (the panel's), and counts toward the
    // machine's own pause, so that the machine is held no longer than before.
    const auto pauseFrom = std::chrono::steady_clock::now();
    if (ModelTraits().headsRestartWithMachine) machine_hooks::HEAD_SetState(printengine::kHeadsRestart);
    {
        // CTRL_Init(0) with a stop of its own that answers no request: a stop asked for meanwhile stays raised. The
        // machine and its reads are held: the stop is not refused.
        std::lock_guard lock(initMutex);
        CtrlStop stopping(false);
        shutDown();
    }
    std::this_thread::sleep_until(pauseFrom + std::chrono::milliseconds(GetCtrlInitTiming().restartDelayMs));
    // The program's stop asked for meanwhile: it stops the machine itself, and nothing is switched on again.
    if (MachineLoansClosed()) {
        CLOG("Restart: the machine is not built again, the program stops");
        return;
    }
    CTRL_SetStatusText("<Restarting motion control>", true, -1);
    // CTRL_Init(1) on the machine this thread holds: loans asked for meanwhile wait for the new units.
    waitForStoppedThreads();
    std::lock_guard lock(initMutex);
    buildAndStart(&alone, &*release);
}

void restartThread() {
    for (;;) {
        restartRound();
        std::lock_guard lock(restarts.mutex);
        // A round that held the machine but began no build (refused at it, or the program stops) answers every
        // restart asked for until now.
        if (std::exchange(restarts.holding, false)) restarts.answered = restarts.asked;
        // Restarts asked for once this round's build began, or after it ended without, take one more round.
        if (restarts.answered >= restarts.asked) {
            restarts.running = false;
            return;
        }
    }
}

}  // namespace

int CTRL_Init(unsigned kind) {
    if (kind > 7) return 0;
    if (kind == 6) {
        CTRL_SetStatusText("<Starting up>", true, -1);
        RegisterMachineErrors();
        return 0;
    }
    if (kind == 2) {
        // Returns at once: the restart changes nothing of the running machine before it holds it alone.
        // A start-up sequence that ends meanwhile waits for the restart's decision before it reports its end.
        std::lock_guard lock(restarts.mutex);
        ++restarts.asked;
        if (!restarts.holding && !std::exchange(restarts.undecided, true)) CtrlRestartAsked();
        if (!std::exchange(restarts.running, true)) startBackground("Restart", restartThread);
        return 0;
    }
    if (kind == 1) {
        waitForStoppedThreads();
        std::lock_guard lock(initMutex);
        return buildAndStart();
    }
    std::lock_guard lock(initMutex);
    CtrlStop stopping;
    switch (kind) {
    case 3: return stop();
    case 5: CTRL_SetOutput(ctrl_output::kHeadsPower, 0); return shutDown();
    default: return shutDown();
    }
}

int CTRL_StartupThread() {
    startBackground(kStartupThread, [] {
        MachineStatusLine.Initialising = true;
        bool ok = false;
        {
            const SequenceSteps steps;
            ok = CTRL_StartupSequence();
        }
        // A restart since the sequence began shows its own state: the machine of this sequence is gone.
        if (!StartupEndWrite([ok] {
                CLOG(ok ? "Start-up sequence done" : "Start-up sequence failed");
                setPrinterState(ok ? printer_state::kRunning : printer_state::kBuilt);
                CTRL_SetStatusText("", false, 0);
                MachineStatusLine.Initialising = false;
            }))
            CLOG("Start-up sequence ended by a restart");
    });
    return 1;
}

bool CTRL_ServiceThreadsRunning() {
    std::lock_guard lock(initMutex);
    return servicesRunning;
}

bool CTRL_JoinBackgroundThreads(int limitMs) {
    std::vector<TrackedThread> threads;
    std::vector<Straggler> waited;
    {
        std::lock_guard lock(backgroundMutex);
        threads.swap(background);
        // Named as running while they are waited for, and after until they end when let go.
        for (const TrackedThread& t : threads) stragglers.push_back({t.name, t.thread.get_id(), t.ended});
        waited = stragglers;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (TrackedThread& t : threads) joinWithin(t, deadline);
    // Threads let go by an earlier call still count until they have ended.
    for (const Straggler& t : waited) t.ended->WaitUntil(deadline);
    std::lock_guard lock(backgroundMutex);
    std::erase_if(stragglers, [](const Straggler& t) { return t.ended->IsSet(); });
    return stragglers.empty();
}

void CtrlStartRefused(const std::string& thread) {
    // The operator reads the status line and the event list, not the log: both say why, and that a later restart
    // will do once the thread has ended.
    CTRL_SetStatusText(fmt::format("<Start refused: a thread still runs, restart later> ({})", thread).c_str(),
                       false, 0);
    addEventText(kEventCodeStartRefused, "Machine start refused",
                 fmt::format("the {} thread still runs", thread).c_str());
}

std::vector<std::string> CTRL_RunningThreads() {
    std::lock_guard lock(initMutex);
    return runningThreads();
}

SwatheSemaphore& MachineSwatheSemaphore() {
    static SwatheSemaphore semaphore(kSwatheMaximum);
    return semaphore;
}

void SetCtrlInitTiming(const CtrlInitTiming& t) {
    std::lock_guard lock(timingMutex);
    timing = t;
}

CtrlInitTiming GetCtrlInitTiming() {
    std::lock_guard lock(timingMutex);
    return timing;
}

void SetCtrlLoopStarter(std::function<bool(PLOTTER&)> starter) { loopStarter = std::move(starter); }
