// The boot thread: the machine's start-up in its fixed order, then the slow housekeeping loop that keeps the
// head records and counters on disk.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/data/media.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/run/network_calls.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/machine_run.h"
#include "printengine/dump_levels.h"
#include "printengine/head_init.h"
#include "printengine/print_modes.h"
#include "state/app_state.h"
#include "state/machine_model.h"

namespace {

constexpr std::uint32_t kHousekeepingSleepMs = 10000;
// Tested with "<=" at each wake of the 10 s sleep, so a save comes at the first wake more than 300
// s after the last one, not on the exact mark.
constexpr std::int64_t kHousekeepingSaveMs = 300000;
constexpr std::int32_t kPauseControl = 9;
// The width is compared with ">=", so 2300 mm is not wide and 2301 mm is.
constexpr int kWideFromMm = 2301;

// A failed lookup yields the shared ParmFallback object; turning it into null lets callers test
// the pointer and keeps their writes off that shared object.
QVFparm* parm(const char* name) {
    QVFparm* p = QVFparm::FindDeclared(name);
    return p == &ParmFallback ? nullptr : p;
}

QVFparm* parmById(std::int32_t id) {
    QVFparm* p = QVFparm::GetById(id);
    return p == &ParmFallback ? nullptr : p;
}

// A parameter that is not declared reads as 0, so callers cannot tell it from one that holds 0.
double valueOf(const char* name) {
    QVFparm* p = parm(name);
    return p ? p->Value() : 0;
}

// Accepts null, so the result of a lookup can be passed straight in. An equal value is not written
// again, which keeps SetValue for real changes.
void setValue(QVFparm* p, double value) {
    if (p && p->Value() != value) p->SetValue(value);
}

// A dump switch's level: 1 alone, the number after "=" when given, 0 when absent.
std::int32_t dumpLevel(const std::vector<std::string>& arguments, const std::string& option) {
    // The last matching argument wins: "-dump_source=3 -dump_source" ends at 1. A level of 0, or
    // text after "=" that is no number, gives 0 and so counts as absent for the callers.
    std::int32_t level = 0;
    for (const std::string& a : arguments) {
        // The match is the whole option or the option followed by "=", so a longer switch that
        // merely begins with the same letters is not taken for this one.
        if (a == option) level = 1;
        else if (a.starts_with(option + "=")) level = std::atoi(a.c_str() + option.size() + 1);
    }
    return level;
}

}  // namespace

// Writes a dump level only when its switch is present, so without one the entry keeps the value it
// had. The last four switches are only logged here.
void KvrApp::ApplyDebugSwitches() {
    const std::vector<std::string>& arguments = CommandLine().Arguments();
    const std::int32_t log = LogSource(LogMain);
    EventLogger& logger = EventLogger::Instance();
    if (std::int32_t level = dumpLevel(arguments, "-dump_source")) {
        DumpLevels[1] = level;
        logger.Printf(log, "dump source enabled!");
    }
    if (HasOption("-dump_rawripdata")) {
        DumpLevels[3] = 1;
        logger.Printf(log, "dump rip raw data enabled!");
    }
    if (std::int32_t level = dumpLevel(arguments, "-dump_swathe")) {
        DumpLevels[2] = level;
        logger.Printf(log, "dump swathe enabled!");
    }
    // The machine and the heads read the remaining switches from the command line themselves.
    if (HasOption("-no_motion")) logger.Printf(log, "motion PLC disabled!");
    if (HasOption("-no_inksupply")) logger.Printf(log, "inksupply PLC disabled!");
    if (HasOption("-no_ctrl")) logger.Printf(log, "forcing CTRL simulation mode!");
    if (HasOption("-no_heads")) logger.Printf(log, "entering HEAD simulation mode!");
}

// Must run after Load, or the files would bring the old values back, and before
// DeriveParameterRanges and the pushes to the controller, which come later in BootThread.
void KvrApp::CorrectModelParameters() {
    // Through the parameters, so that the files, the pages and the web all show the corrected value.
    const MachineTraits& t = ModelTraits();
    if (IsMachineModel(MachineModel::Re3)) setValue(parm("Motion.Carriage.EncoderResolution"), 6000);
    if (t.fixedVacuumType) setValue(parm("InkSupply.VacuumType"), 1);
    // A pressure roll and the E+L widener belong to the belt machines.
    if (!t.belt) setValue(parm("Options.PressureRoll"), 0);
    // Only the widener value 2 is tied to the servo belt family; other values are left as they are
    // on every model.
    if (t.family != MachineFamily::ServoBelt)
        if (QVFparm* widener = parm("Options.EnableWidener"); widener && widener->Value() == 2) setValue(widener, 0);
    if (TestPmu()) PmuTestMode = 0xFF;
}

// Works from loaded and corrected values, so it comes after Load and CorrectModelParameters. Each
// parameter may be missing; its step is then skipped.
void KvrApp::DeriveParameterRanges() {
    const double width = valueOf("Motion.Carriage.PrintingWidth");
    QVFparm* start = parmById(40);
    QVFparm* printWidth = parmById(41);
    if (start) start->SetRange(0, width);
    if (printWidth) {
        // What lies left of the start is not printable: with a printing width of 3200 and a start
        // of 200, the print width may run from 10 to 3000.
        printWidth->SetRange(10, width - (start ? start->Value() : 0));
        if (printWidth->Value() == 0) printWidth->SetValue(width);
    }
    if (QVFparm* headGap = parmById(181)) headGap->SetOffset(valueOf("Motion.CarriageHeight.OffsetMM"));

    QVFparm* lamps = parmById(993);
    QVFparm* dryer = parmById(989);
    // A lamps value of 255 means that the dryer value still carries both choices, lamps in 2 and
    // dryer in 1. A dryer value of 3 becomes lamps 1 and dryer 1; 2 becomes lamps 1 and dryer 0; 1
    // becomes lamps 0 and dryer 1. Once split, lamps is no longer 255 and the step does nothing.
    if (lamps && dryer && lamps->Value() == 255) {
        const int d = static_cast<int>(dryer->Value());
        setValue(lamps, d >= 2 ? 1 : 0);
        setValue(dryer, d == 1 || d == 3 ? 1 : 0);
    }

    QVFparm* unwinder = parmById(1059);
    QVFparm* winder = parmById(1042);
    if (ModelTraits().rollControl) {
        // The width only fills in a type still at 255: 2300 mm gives 0, anything above gives 1. A
        // type already chosen stays.
        const int type = width > 2300 ? 1 : 0;
        for (QVFparm* p : {unwinder, winder})
            if (p && p->Value() == 255) setValue(p, type);
    } else {
        // Without roll control both types are forced to 0, whatever the files held.
        setValue(winder, 0);
        setValue(unwinder, 0);
    }

    const int flow = static_cast<int>(valueOf("Settings.Washer.WaterFlow"));
    const int brush = static_cast<int>(valueOf("Settings.Washer.BrushSpeed"));
    const int blade = static_cast<int>(valueOf("Settings.Washer.BladeCleaningFrequency"));
    // Turns settings into zero-based steps with whole-number division: a water flow of 50 gives 50
    // / 10 - 1 = 4, and so does 55. The blade frequency has no shift: 150 / 50 = 3.
    setValue(parmById(70), flow / 10 - 1);
    setValue(parmById(73), brush / 10 - 1);
    setValue(parmById(76), blade / 50);

    // The first feed after the boot asks whether to lower the pressure roll.
    PressureRollQuestion = 1;
    // The end is a position, not a length: a start of 200 and a width of 1000 give 1200. A
    // fraction is cut off after the sum.
    PrintEnd = static_cast<std::int32_t>(valueOf("Status.PrintStart") + valueOf("Status.PrintWidth"));
}

void KvrApp::PublishSharedVariables() {
    QVFshare::ShareWidget("Pause", kPauseControl);
    PublishBootVariables(nullptr);
    // Assigned before it is published, so that the first value readers get is the real one.
    MachineIsWide = valueOf("Motion.Carriage.PrintingWidth") >= kWideFromMm ? 1 : 0;
    MachineIsWide.publish("MachineIsWide", false);
}

// Returns true when a stop was requested and false when the time simply ran out.
bool KvrApp::waitBootStop(std::uint32_t ms) {
    // A test's clock lets the time pass at once; the stop is seen at the next cycle.
    if (qvf::control::CurrentTimeSource()) {
        // Sleeps without the mutex, so StopBootThread can set its flag meanwhile; the lock is
        // taken only to read it.
        qvf::control::SleepMs(ms);
        std::lock_guard lock(bootStopMutex_);
        return bootStopRequested_;
    }
    std::unique_lock lock(bootStopMutex_);
    // The predicate catches a stop requested before the wait began, whose notification would
    // otherwise be missed, and ignores spurious wakes.
    return bootStopEvent_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return bootStopRequested_; });
}

void KvrApp::Housekeeping() {
    // The monotonic clock: a calendar clock set back would otherwise stop the saves for as long.
    using namespace qvf::control;
    // Counting starts when the loop is entered, so the first save comes more than five minutes
    // after the boot, not at once.
    std::int64_t lastSave = TicksToMs(PerformanceCounter());
    while (!waitBootStop(kHousekeepingSleepMs)) {
        const std::int64_t now = TicksToMs(PerformanceCounter());
        if (now - lastSave <= kHousekeepingSaveMs) continue;
        record("SaveHeads");
        SaveHeads();
        SaveCounters();
        // Takes the time read before the saves, so their own duration does not stretch the
        // interval.
        lastSave = now;
    }
}

// One condition variable serves both directions: the notification wakes the housekeeping wait,
// then this call waits for bootRunning_ to fall, releasing the mutex meanwhile. False means the
// thread still ran at the limit. As bootRunning_ rises only inside BootThread, the caller first
// waits for the boot to get going, as EndRun does through bootedFuture_.
bool KvrApp::StopBootThread(std::chrono::milliseconds limit) {
    std::unique_lock lock(bootStopMutex_);
    bootStopRequested_ = true;
    bootStopEvent_.notify_all();
    return bootStopEvent_.wait_for(lock, limit, [this] { return !bootRunning_; });
}

void KvrApp::BootThread() {
    {
        std::lock_guard lock(bootStopMutex_);
        bootRunning_ = true;
    }
    EventLogger& logger = EventLogger::Instance();
    const std::int32_t log = LogSource(LogMain);
    // The machine controller was prepared (CTRL_Init 6) with the parameter declarations, just before.
    record("HEAD_SetState(6)");
    HEAD_SetState(6);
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
    // With the error code the check does not throw, and a failed check counts as a missing file.
    // The value is set before Load, so it serves as a starting value and not as a correction of
    // what was loaded.
    if (!std::filesystem::exists("Motion.par", ec))
        if (QVFparm* sequence = parm("HeadsLayout.DGHsequence")) {
            record("HeadsLayout.DGHsequence=1");
            sequence->SetValue(1, false);
        }
    record("Load");
    Load();
    record("SelectLanguage");
    SelectLanguage();
    CorrectModelParameters();
    record(fmt::format("Corrected: EncoderResolution={} VacuumType={} PressureRoll={} EnableWidener={}",
                       valueOf("Motion.Carriage.EncoderResolution"), valueOf("InkSupply.VacuumType"),
                       valueOf("Options.PressureRoll"), valueOf("Options.EnableWidener")));
    logger.Printf(log, "Dravmasters mode: %s", VirtualControllers() ? "virtual" : "physical");
    record("UpdateDryer");
    // Each way through this function sets booted_ exactly once, since a second set_value would
    // throw. Here it is set early so that a waiting end of the run is released.
    if (UpdateDryer()) {
        // The program ends for the dryer's installer: nothing more is loaded or started.
        booted_.set_value();
        std::lock_guard lock(bootStopMutex_);
        bootRunning_ = false;
        bootStopEvent_.notify_all();
        return;
    }
    // Reads the corrected values, so it cannot move above CorrectModelParameters.
    DeriveParameterRanges();
    record(fmt::format("Derived: PrintWidth={} IRlamps={} Dryer={} Winder={} Unwinder={} Washer={}/{}/{}",
                       valueOf("Motion.Carriage.PrintingWidth"), valueOf("Options.EnableIRlamps"),
                       valueOf("Options.EnableDryer"), valueOf("Motion.Winder.Type"),
                       valueOf("Motion.Unwinder.Type"), parmById(70) ? parmById(70)->Value() : -1,
                       parmById(73) ? parmById(73)->Value() : -1, parmById(76) ? parmById(76)->Value() : -1));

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
    record("CTRL_UpdateMotionParameters(0)");
    CTRL_UpdateMotionParameters(false);
    record("CTRL_UpdateInkParameters(0, 0)");
    CTRL_UpdateInkParameters(false, false);

    record("RecordProductionEvent(36)");
    // The boot can run without a panel; the event is then not recorded.
    if (KvrPanel* panel = KvrPanel::Instance()) panel->RecordProductionEvent(36, 0);
    record("PRINTMODE_Init");
    PRINTMODE_Init();
    record("NETW_Start");
    NETW_Start();
    // The parameters pushed above reach the units as the machine starts.
    record("HEAD_SetState(1)");
    HEAD_SetState(1);
    record("MachineStart");
    MachineStart();
    record("CTRL_StartInkSupplyPulse");
    CTRL_StartInkSupplyPulse();
    bool stopping = false;
    {
        // The flag is copied and the mutex released before going on, because waitBootStop inside
        // Housekeeping locks the same mutex and would block for good.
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
        // A listener that does not open is only logged; the boot goes on to its housekeeping.
        if (!shareListener_.Listen(1)) logger.Printf(log, "Shared variables: listener for unit 1 not opened");
        // Returns only once a stop is requested, so the lines below are the thread's last.
        Housekeeping();
    }
    std::lock_guard lock(bootStopMutex_);
    // Changed under the mutex and then notified, so StopBootThread cannot miss it between its test
    // and its wait.
    bootRunning_ = false;
    bootStopEvent_.notify_all();
}

// Looks up the stored language text among the installed language keys and sets the index of the
// first match. Needs the loaded parameter, so it follows Load.
void KvrApp::SelectLanguage() {
    QVFparm* language = parmById(227);
    if (!language) return;
    std::int32_t index = -1;
    for (std::int32_t i = 0; i < Languages().LanguageCount() && index < 0; ++i)
        if (Languages().LanguageKey(i) == language->TextCopy(false)) index = i;
    // A stored text that matches no installed language is replaced by the parameter's default, and
    // the search runs once more.
    if (index < 0 && Languages().LanguageCount() > 0) {
        language->ResetToDefault();
        for (std::int32_t i = 0; i < Languages().LanguageCount() && index < 0; ++i)
            if (Languages().LanguageKey(i) == language->TextCopy(false)) index = i;
    }
    // If the default is not installed either, the language index stays as it was.
    if (index >= 0) SetLanguageIndex(index);
}
