#include "machine/ctrl/ctrl_init.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

ManualEvent stopEvent;
TrackedThread pendingThread, timedThread;
bool servicesRunning = false;
// The builds begun (their units released): a restart asked for before one began is carried out by it, one asked for
// while one runs comes after it.
std::atomic<std::uint64_t> buildsBegun{0};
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCtrlInitTiming().threadJoinLimitMs);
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

// held: the machine already held alone by the caller (a restart), or null.
int buildAndStart(MachineAlone* held = nullptr) {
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
    MachineRelease release(deadline);
    if (!release) return refuse(kReaderName);
    ++buildsBegun;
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
// thread end, so it joins within its limit.
int stop() {
    PLOTTER& m = Plotter();
    CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
    {
        // The loop's end releases the bus nodes and the device table the loans read through (a web request's PDO
        // monitor): the loans out are awaited, new ones waiting meanwhile. The program's stop awaited them already.
        const auto now = std::chrono::steady_clock::now();
        const int limitMs = GetCtrlInitTiming().threadJoinLimitMs;
        // A duty the stop ended (a heads cleaning) brings the machine to rest through the loop: the loop ends after it.
        if (!CtrlWaitDutiesEnded(limitMs)) CLOG("Stop: an idle duty still brings the machine to rest");
        MachineAlone alone(now + std::chrono::milliseconds(MachineLoansClosed() ? 0 : limitMs));
        if (!alone)
            for (const std::string& user : MachineUsers())
                CLOG("Stop: the %s thread still uses the machine", user.c_str());
        // The reads under way too: they last a call, and a read's wait ends at the release's request. One still
        // under way at the limit keeps the loop running rather than stop it under the read.
        const MachineRelease release(now + std::chrono::milliseconds(limitMs));
        if (!release) {
            CLOG("Stop: a read of the machine is still under way, the loop is not stopped");
            return 0;
        }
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

// A build begun since the restart was asked for is the restart's (buildsBefore: those begun when it was asked).
bool builtSince(std::uint64_t buildsBefore) {
    if (buildsBegun.load() == buildsBefore || !MachineStatusLine.Ready.load()) return false;
    CLOG("Restart: the machine was built since the restart was asked for");
    return true;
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

// A start-up sequence begun from the restart's hold on until its end is on a machine being taken down.
struct RestartHolding {
    RestartHolding() { CtrlEndStartupSequence(); }
    ~RestartHolding() { CtrlRestartDone(); }
    RestartHolding(const RestartHolding&) = delete;
    RestartHolding& operator=(const RestartHolding&) = delete;
};

void restartThread(std::uint64_t buildsBefore) {
    // Decided however it ends: held (the start-up sequence is ended first), or given up.
    struct Decision {
        bool decided = false;
        void Decide() {
            if (!std::exchange(decided, true)) CtrlRestartDecided();
        }
        ~Decision() { Decide(); }
    } decision;
    // Until it holds the machine the restart touches none of it: a build meanwhile does not wait for it.
    std::optional<AwaitingStart> awaiting(std::in_place);
    // The program's start builds the machine under its own loan: a restart asked for meanwhile takes the machine
    // after it, in the same order, and its build is the one asked for.
    if (!MachineWaitStart(std::chrono::steady_clock::now() + kStartWaitLimit))
        CLOG("Restart: the program's start did not end in time");
    if (builtSince(buildsBefore)) return;
    // The threads that hold the machine end what they do: they bring it to rest and give it back. No error is
    // signalled for it, so none of the operator's is lost or taken back.
    const CutHolds cut;
    // Nothing of the running machine changes under a loan: one still out after the limit refuses the restart, its
    // request is lifted and the machine goes on as it was. Another restart's build is awaited the same way.
    MachineAlone alone(std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(GetCtrlInitTiming().threadJoinLimitMs));
    awaiting.reset();
    // Another restart may have built it meanwhile.
    if (builtSince(buildsBefore)) return;
    if (!alone) {
        const std::vector<std::string> users = MachineUsers();
        const std::string user = users.empty() ? std::string("machine's") : users.front();
        CLOG("Restart refused: the %s thread still uses the machine", user.c_str());
        CtrlStartRefused(user);
        return;
    }
    // The machine is the restart's: its state says so before anything stops, and the start-up sequence ends without
    // writing over it (one begun from now on does not run). A build under way (another restart's) ends first: its
    // end would write over this state.
    std::optional<RestartHolding> holding;
    {
        std::lock_guard lock(initMutex);
        // A build begun since the restart was asked for has ended now: it is the restart's.
        if (builtSince(buildsBefore)) return;
        holding.emplace();
        decision.Decide();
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
        // CTRL_Init(0) with a stop of its own that answers no request: a stop asked for meanwhile stays raised.
        std::lock_guard lock(initMutex);
        CtrlStop stopping(false);
        if (!shutDown()) {
            CtrlStartRefused(kReaderName);
            return;
        }
    }
    std::this_thread::sleep_until(pauseFrom + std::chrono::milliseconds(GetCtrlInitTiming().restartDelayMs));
    CTRL_SetStatusText("<Restarting motion control>", true, -1);
    // CTRL_Init(1) on the machine this thread holds: loans asked for meanwhile wait for the new units.
    waitForStoppedThreads();
    std::lock_guard lock(initMutex);
    buildAndStart(&alone);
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
        CtrlRestartAsked();
        startBackground("Restart", [before = buildsBegun.load()] { restartThread(before); });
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
        bool ok = CTRL_StartupSequence();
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
