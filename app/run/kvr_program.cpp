// The program's application object: the run (start-up choices, the main panel's loop, and the ordered stop that
// turns the loop's result into the exit code), the parameter declarations and the boot thread.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/data/ink_parameters.h"
#include "app/data/media.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/declare_parameters.h"
#include "app/parameters/parameter_table.h"
#include "app/run/kvr_program.h"
#include "app/run/network_calls.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/crash/crash_handler.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "frameworklib/monitors/debug_monitors.h"
#include "frameworklib/ui/panel_dialogs.h"
#include "frameworklib/ui/qvfgraph.h"
#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/start_page.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/machine_errors.h"
#include "machine/machine_run.h"
#include "machine/machine_use.h"
#include "platform/winsys/screen.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "state/app_state.h"
#include "state/head_requests.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"
#include "state/production_events.h"

namespace {

constexpr int kLogicalWidth = 800;
constexpr int kLogicalHeight = 600;
constexpr int kColumns = 8;
constexpr int kRows = 10;
constexpr const char* kWindowTitle = "YQ Series";
constexpr const char* kSimulatorTitle = "YQx Simulator";
// The boot thread builds the machine; the stop waits this long for it before taking the machine down.
constexpr auto kBootWaitLimit = std::chrono::seconds(60);
constexpr std::int32_t kJobAborting = 6;
// The boot thread ends once its machine start has given up; a housekeeping save finishes well within this.
constexpr auto kBootStopLimit = kBootWaitLimit;
// The name the boot's machine steps hold the machine under.
constexpr const char* kBootMachineUser = "Boot";

// Before the crash screen: the machine leaves remote mode and the job is told to stop.
void crashPreCallback() {
    CTRL_EnterLocalMode(false);
    JobState = kJobAborting;
}

// The log window's width beside a full-screen panel: the panel's width unless "-xlog=" says otherwise.
int logWidth(const std::string& commandLine, int panelWidth) {
    std::size_t at = commandLine.find("-xlog=");
    return at == std::string::npos ? panelWidth : std::atoi(commandLine.c_str() + at + 6);
}

// The machine controller stops with the loop's result; the kinds that would build or restart a machine
// (1, 2, 6) stop it as an end does, so no machine is left running when the process ends.
unsigned stopKind(std::int32_t result) {
    return result == 1 || result == 2 || result == 6 || result < 0 || result > 7 ? 0u : static_cast<unsigned>(result);
}

// SIGINT and SIGTERM end the panel's loop as Esc does; until the loop runs the request is repeated. SIGUSR1
// writes a screenshot of the screen to the file QV_SCREENSHOT names (whole: written aside, then renamed), so a
// test can compare what a viewer sees with the panel. The caller keeps the three signals blocked in every thread.
class StopSignals {
public:
    explicit StopSignals(std::atomic<HWND>& window) : window_(window), thread_([this] { run(); }) {}
    ~StopSignals() {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    void run() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGUSR1);
        int signal = 0;
        while (sigwait(&stop, &signal) == 0 && signal == SIGUSR1 && !done_) screenshot();
        while (!done_) {
            if (HWND h = window_.load()) EndModalLoop(h, KvrApp::kResultEsc);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static void screenshot() {
        const char* path = std::getenv("QV_SCREENSHOT");
        if (!path || !*path) return;
        const std::string aside = std::string(path) + ".part";
        if (!winsys::Screenshot(aside) || std::rename(aside.c_str(), path) != 0)
            std::fprintf(stderr, "Screenshot to %s failed\n", path);
    }

    std::atomic<HWND>& window_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

std::int32_t KvrProgram::Run() {
    RegisterLogSources();
    InstallCrashHandler(true, &crashPreCallback);
    RewriteCommandLine();

    // The framework's start page shows until the application's own start page exists.
    StartPage();
    InstallDebugMonitors();
    InstallPanelDialogs();
    KvrPanel panel;
    panel.SetLogicalSize(kLogicalWidth, kLogicalHeight, kColumns, kRows);
    SelectSkin(SkinFromSettings().c_str(), false);
    if (HasOption("-GUI=1024x768")) panel.SetWindowSize(1024, 768);
    SelectModel();
    panel.bootImage = BootImage();
    RegisterSystemErrors();

    const bool windowed = HasOption("-window") || IsSimulator();
    const char* title = HasOption("-window") ? kWindowTitle : IsSimulator() ? kSimulatorTitle : ModuleName().c_str();
    winsys::ScreenOptions screen;
    screen.fullScreen = !windowed;
    // Windowed or not, the window holds the panel and what it places beside it (log viewer, layout editor).
    screen.width = panel.windowWidth + logWidth(panel.commandLine, panel.windowWidth);
    screen.height = panel.windowHeight;
    screen.title = title;
    winsys::StartScreen(screen);

    std::atomic<HWND> window{nullptr};
    std::int32_t result = kResultEsc;
    bool opened = false;
    {
        StopSignals signals(window);
        opened = panel.OpenWindow(title, !windowed);
        window = panel.m_hWnd;
        if (opened) result = panel.RunLoop();
        else EventLogger::Instance().Printf(LogSource(LogMain), "The main panel could not be opened");
    }
    CloseDebugMonitors();
    Graph().Close();
    std::int32_t code = EndRun(result, opened);
    panel.DestroyWindow();
    winsys::StopScreen();
    return code;
}

std::int32_t KvrProgram::EndRun(std::int32_t result, bool opened) {
    // What the machine does gives up first: a machine start in progress, so the exit does not wait for the whole
    // field-bus start; a start-up sequence; the command waits of a job's printer control thread, which brings the
    // machine to rest meanwhile. The stop's waits share one limit from here (machine/ctrl/ctrl_rest.h).
    if (opened) MachineRequestStop();
    // Not even a window's command (a panel cleaning) holds the exit beyond it.
    QVFwnd::SetCommandThreadDeadline(CtrlStopDeadline());
    const auto untilThreads = [](std::chrono::milliseconds limit) {
        return std::chrono::milliseconds(CtrlMsUntil(CtrlThreadsDeadline(), static_cast<int>(limit.count())));
    };
    // A stop during start-up lets the parameter files and the machine's build finish first, so that the
    // stop never races the build and the exit's save never writes half-loaded values.
    if (opened && bootStarted_ && bootedFuture_.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        EventLogger::Instance().Printf(LogSource(LogMain), "Exit waits for the boot thread (machine start)");
        if (bootedFuture_.wait_for(untilThreads(kBootWaitLimit)) != std::future_status::ready)
            EventLogger::Instance().Printf(LogSource(LogMain), "Boot still running at the end; stopping anyway");
    }
    // The housekeeping loop ends before the exit's saves, so that no two saves of the same file overlap.
    if (opened && bootStarted_ && !StopBootThread(untilThreads(kBootStopLimit)))
        EventLogger::Instance().Printf(LogSource(LogMain), "Boot thread still running at the exit");
    return FinishRun(result);
}

std::int32_t KvrProgram::FinishRun(std::int32_t result) {
    // A job still coming in or printing is aborted first: every wait of its pipeline, its end and its printer
    // control thread then returns within its step, so neither the heads' nor the ports' stop waits for it.
    if (const std::int32_t state = JobState.load(); state != printengine::kJobNone && state != printengine::kJobAborting) {
        EventLogger::Instance().Printf(LogSource(LogMain), "Exit aborts the print job in progress");
        record("JOB_Abort");
        JOB_Abort(0, 0, 0);
    }
    // The printer control thread drives the machine until its job's end, which brings the machine to rest: the
    // machine stops after it, within the stop's limit. One that outlives the limit keeps the machine's units
    // (MachineStop names it).
    if (!PrintJobControl::WaitThreadEnd(std::chrono::milliseconds(0))) {
        EventLogger::Instance().Printf(LogSource(LogMain), "Exit waits for the printer control thread");
        const int limitMs = CtrlMsUntil(CtrlThreadsDeadline(), MachineStopLimitMs());
        if (!PrintJobControl::WaitThreadEnd(std::chrono::milliseconds(limitMs)))
            EventLogger::Instance().Printf(LogSource(LogMain), "Printer control thread still runs after %d ms", limitMs);
    }
    record("SetPrinterState(0)");
    SetPrinterState(printer_state::kStopped);
    if (QVFpanel* panel = QVFpanel::Instance()) {
        record(std::string("ShowPage(") + kStartupPageName + ")");
        if (QVFpage::Find(kStartupPageName)) panel->ShowPage(kStartupPageName);
        if (panel->m_hWnd) panel->Invalidate();
    }
    if (result != kResultRestored) {
        // Counters that were never loaded are not written over the stored ones.
        if (CountersLoaded()) SaveCounters();
        else EventLogger::Instance().Printf(LogSource(LogMain), "Counters not loaded: not saved");
        ReloadInks(0);
    }
    record("HEAD_SetState(" + std::to_string(result) + ")");
    HEAD_SetState(result);
    const unsigned kind = stopKind(result);
    record("CTRL_Init(" + std::to_string(kind) + ")");
    MachineStop(kind);
    record("NETW_Stop");
    NETW_Stop();

    std::int32_t code = 0;
    switch (result) {
        case kResultPowerOff: code = 2; break;
        case kResultStartPage: code = IsSimulator() ? -1 : 0; break;
        case kResultRestart: code = 3; break;
        case kResultUpdate: code = 1; break;
        case kResultRestored: code = 3; break;
        default: code = 0; break;
    }
    if (result == kResultUpdate && UnitLinkConnected()) {
        record("ShareWidgetState(" + std::to_string(kUpdateNoticeId) + ", 1)");
        if (QVFpanel* panel = QVFpanel::Instance()) panel->ShareWidgetState(kUpdateNoticeId, true);
        using namespace qvf::control;
        const std::int64_t start = PerformanceCounter();
        while (UnitLinkConnected() && TicksToMs(PerformanceCounter() - start) < kLinkCloseLimitMs)
            SleepMs(kLinkPollMs);
        record(UnitLinkConnected() ? "LinkStillOpen" : "LinkClosed");
    }
    record("Exit(" + std::to_string(code) + ")");
    return code;
}

void KvrProgram::DeclareParameters() {
    // The boot thread starts once the panel shows its first page; the end of the run waits for it from now on.
    bootStarted_ = true;
    DeclareApplicationParameters();
    NETW_DeclareSettings();
    MachinePrepare();
}

void KvrProgram::BootThread() {
    {
        std::lock_guard lock(bootStopMutex_);
        bootRunning_ = true;
    }
    EventLogger& logger = EventLogger::Instance();
    const std::int32_t log = LogSource(LogMain);
    // The machine controller was prepared (CTRL_Init 6) with the parameter declarations, just before.
    record("HEAD_SetState(6)");
    HEAD_SetState(printengine::kHeadsPrepare);
    ApplyDebugSwitches();
    logger.Printf(log, "Booting Version %s", kPrintEngineVersion);
    std::uint32_t shellVersion = 0;
    record("UpdateShell");
    UpdateShell(shellVersion);
    const std::string environment = fmt::format("OS: {}, write filter {}, shell {}", GetOsName(),
                                                WriteFilterIsEnabled() ? "on" : "off", FormatVersion(shellVersion, true));
    logger.Printf(log, "%s", environment.c_str());
    record(environment);

    logger.Printf(log, "Loading parms...");
    std::error_code ec;
    if (!std::filesystem::exists("Motion.par", ec))
        if (QVFparm* sequence = DeclaredParm("HeadsLayout.DGHsequence")) {
            record("HeadsLayout.DGHsequence=1");
            sequence->SetValue(1, false);
        }
    record("Load");
    Load();
    record("SelectLanguage");
    SelectLanguage();
    CorrectModelParameters();
    record(fmt::format("Corrected: EncoderResolution={} VacuumType={} PressureRoll={} EnableWidener={}",
                       DeclaredParmValue("Motion.Carriage.EncoderResolution"),
                       DeclaredParmValue("InkSupply.VacuumType"), DeclaredParmValue("Options.PressureRoll"),
                       DeclaredParmValue("Options.EnableWidener")));
    logger.Printf(log, "Dravmasters mode: %s", VirtualControllers() ? "virtual" : "physical");
    record("UpdateDryer");
    if (UpdateDryer()) {
        // The program ends for the dryer's installer: nothing more is loaded or started.
        booted_.set_value();
        std::lock_guard lock(bootStopMutex_);
        bootRunning_ = false;
        bootStopEvent_.notify_all();
        return;
    }
    DeriveParameterRanges();
    record(fmt::format("Derived: PrintWidth={} IRlamps={} Dryer={} Winder={} Unwinder={} Washer={}/{}/{}",
                       DeclaredParmValue("Motion.Carriage.PrintingWidth"), DeclaredParmValue("Options.EnableIRlamps"),
                       DeclaredParmValue("Options.EnableDryer"), DeclaredParmValue("Motion.Winder.Type"),
                       DeclaredParmValue("Motion.Unwinder.Type"),
                       DeclaredParmById(70) ? DeclaredParmById(70)->Value() : -1,
                       DeclaredParmById(73) ? DeclaredParmById(73)->Value() : -1,
                       DeclaredParmById(76) ? DeclaredParmById(76)->Value() : -1));

    RemoveStaleTemporaries();
    record("LoadPrintJobs");
    LoadPrintJobs();
    record("LoadInkUsage");
    LoadInkUsage();
    ReloadInks(false);
    record("LoadCounters");
    LoadCounters();
    LoadHeads();
    record("LoadEventList");
    LoadEventList();
    record("MEDIA_Scan(1)");
    MEDIA_Scan(true);
    record("MEDIA_Load(" + MEDIA_CurrentName() + ")");
    MEDIA_Load(MEDIA_CurrentName().c_str());
    // The parameter files are in; the end of the run may now take the machine down.
    booted_.set_value();
    // The boot's machine steps hold the machine on loan as the program's start, so that a stop never frees the
    // units under them and a restart asked for meanwhile comes after them; once the program's stop was asked for
    // they are left out (the machine is not started). The record lists the steps that ran.
    MachineUse machineUse = MachineUse::ForStart(kBootMachineUser);
    if (!machineUse)
        logger.Printf(log, machineUse.Refused() == MachineUse::Refusal::Rebuilding
                               ? "The machine is being rebuilt: the boot does not start it"
                               : "The machine stops: it is not started");
    if (machineUse) {
        record("CTRL_UpdateMotionParameters(0)");
        CTRL_UpdateMotionParameters(false);
        record("CTRL_UpdateInkParameters(0, 0)");
        CTRL_UpdateInkParameters(false, false);
    }

    record("RecordProductionEvent(36)");
    if (KvrPanel* panel = KvrPanel::Instance()) panel->RecordProductionEvent(production_event::kPowerOff, 0);
    record("PRINTMODE_Init");
    PRINTMODE_Init();
    record("NETW_Start");
    NETW_Start();
    // The parameters pushed above reach the units as the machine starts.
    record("HEAD_SetState(1)");
    HEAD_SetState(printengine::kHeadsStart);
    if (machineUse) {
        record("MachineStart");
        MachineStart();
        record("CTRL_StartInkSupplyPulse");
        CTRL_StartInkSupplyPulse();
    }
    machineUse.Return();
    bool stopping = false;
    {
        std::lock_guard lock(bootStopMutex_);
        stopping = bootStopRequested_;
    }
    // An exit during the start publishes nothing more: the program is about to end.
    if (!stopping) {
        PublishSharedVariables();
        record(fmt::format("Shared: Pause MediaFeeding MediaIsMoving MediaFeedingSpeed MediaFeedForward PrintingON "
                           "AverageProductionSpeed MachineIsWide={}",
                           static_cast<int>(MachineIsWide)));
        record("Listen(1)");
        if (!ShareListener().Listen(1)) logger.Printf(log, "Shared variables: listener for unit 1 not opened");
        Housekeeping();
    }
    std::lock_guard lock(bootStopMutex_);
    bootRunning_ = false;
    bootStopEvent_.notify_all();
}
