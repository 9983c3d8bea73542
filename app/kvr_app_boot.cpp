// The boot thread's steps (the thread itself is the program's: app/run/kvr_program.cpp) and the slow housekeeping
// loop that keeps the head records and counters on disk.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "app/parameters/parameter_table.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/plotter.h"
#include "printengine/dump_levels.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/machine_model.h"

namespace {

constexpr std::uint32_t kHousekeepingSleepMs = 10000;
constexpr std::int64_t kHousekeepingSaveMs = 300000;
constexpr std::int32_t kPauseControl = kPanelPause;
constexpr int kWideFromMm = 2301;

void setValue(QVFparm* p, double value) {
    if (p && p->Value() != value) p->SetValue(value);
}

// A dump switch's level: 1 alone, the number after "=" when given, 0 when absent.
std::int32_t dumpLevel(const std::vector<std::string>& arguments, const std::string& option) {
    std::int32_t level = 0;
    for (const std::string& a : arguments) {
        if (a == option) level = 1;
        else if (a.starts_with(option + "=")) level = std::atoi(a.c_str() + option.size() + 1);
    }
    return level;
}

}  // namespace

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

void KvrApp::CorrectModelParameters() {
    // Through the parameters, so that the files, the pages and the web all show the corrected value.
    const MachineTraits& t = ModelTraits();
    if (IsMachineModel(MachineModel::Re3)) setValue(DeclaredParm("Motion.Carriage.EncoderResolution"), 6000);
    if (t.fixedVacuumType) setValue(DeclaredParm("InkSupply.VacuumType"), 1);
    // A pressure roll and the E+L widener belong to the belt machines.
    if (!t.belt) setValue(DeclaredParm("Options.PressureRoll"), 0);
    if (t.family != MachineFamily::ServoBelt)
        if (QVFparm* widener = DeclaredParm("Options.EnableWidener"); widener && widener->Value() == 2)
            setValue(widener, 0);
    if (TestPmu()) PmuTestMode = 0xFF;
}

void KvrApp::DeriveParameterRanges() {
    const double width = DeclaredParmValue("Motion.Carriage.PrintingWidth");
    QVFparm* start = DeclaredParmById(40);
    QVFparm* printWidth = DeclaredParmById(41);
    if (start) start->SetRange(0, width);
    if (printWidth) {
        printWidth->SetRange(10, width - (start ? start->Value() : 0));
        if (printWidth->Value() == 0) printWidth->SetValue(width);
    }
    if (QVFparm* headGap = DeclaredParmById(181))
        headGap->SetOffset(DeclaredParmValue("Motion.CarriageHeight.OffsetMM"));

    QVFparm* lamps = DeclaredParmById(993);
    QVFparm* dryer = DeclaredParmById(989);
    if (lamps && dryer && lamps->Value() == 255) {
        const int d = static_cast<int>(dryer->Value());
        setValue(lamps, d >= 2 ? 1 : 0);
        setValue(dryer, d == 1 || d == 3 ? 1 : 0);
    }

    QVFparm* unwinder = DeclaredParmById(1059);
    QVFparm* winder = DeclaredParmById(1042);
    if (ModelTraits().rollControl) {
        const int type = width > 2300 ? 1 : 0;
        for (QVFparm* p : {unwinder, winder})
            if (p && p->Value() == 255) setValue(p, type);
    } else {
        setValue(winder, 0);
        setValue(unwinder, 0);
    }

    const int flow = static_cast<int>(DeclaredParmValue("Settings.Washer.WaterFlow"));
    const int brush = static_cast<int>(DeclaredParmValue("Settings.Washer.BrushSpeed"));
    const int blade = static_cast<int>(DeclaredParmValue("Settings.Washer.BladeCleaningFrequency"));
    setValue(DeclaredParmById(70), flow / 10 - 1);
    setValue(DeclaredParmById(73), brush / 10 - 1);
    setValue(DeclaredParmById(76), blade / 50);

    // The first feed after the boot asks whether to lower the pressure roll.
    PressureRollQuestion = 1;
    PrintEnd =
        static_cast<std::int32_t>(DeclaredParmValue("Status.PrintStart") + DeclaredParmValue("Status.PrintWidth"));
}

void KvrApp::PublishSharedVariables() {
    QVFshare::ShareWidget("Pause", kPauseControl);
    PublishBootVariables(nullptr);
    MachineIsWide = DeclaredParmValue("Motion.Carriage.PrintingWidth") >= kWideFromMm ? 1 : 0;
    MachineIsWide.publish("MachineIsWide", false);
}

bool KvrApp::waitBootStop(std::uint32_t ms) {
    // A test's clock lets the time pass at once; the stop is seen at the next cycle.
    if (qvf::control::CurrentTimeSource()) {
        qvf::control::SleepMs(ms);
        std::lock_guard lock(bootStopMutex_);
        return bootStopRequested_;
    }
    std::unique_lock lock(bootStopMutex_);
    return bootStopEvent_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return bootStopRequested_; });
}

void KvrApp::Housekeeping() {
    // The monotonic clock: a calendar clock set back would otherwise stop the saves for as long.
    using namespace qvf::control;
    std::int64_t lastSave = TicksToMs(PerformanceCounter());
    while (!waitBootStop(kHousekeepingSleepMs)) {
        const std::int64_t now = TicksToMs(PerformanceCounter());
        if (now - lastSave <= kHousekeepingSaveMs) continue;
        record("SaveHeads");
        SaveHeads();
        SaveCounters();
        lastSave = now;
    }
}

bool KvrApp::StopBootThread(std::chrono::milliseconds limit) {
    std::unique_lock lock(bootStopMutex_);
    bootStopRequested_ = true;
    bootStopEvent_.notify_all();
    return bootStopEvent_.wait_for(lock, limit, [this] { return !bootRunning_; });
}

void KvrApp::SelectLanguage() {
    QVFparm* language = DeclaredParmById(227);
    if (!language) return;
    std::int32_t index = -1;
    for (std::int32_t i = 0; i < Languages().LanguageCount() && index < 0; ++i)
        if (Languages().LanguageKey(i) == language->TextCopy(false)) index = i;
    if (index < 0 && Languages().LanguageCount() > 0) {
        language->ResetToDefault();
        for (std::int32_t i = 0; i < Languages().LanguageCount() && index < 0; ++i)
            if (Languages().LanguageKey(i) == language->TextCopy(false)) index = i;
    }
    if (index >= 0) SetLanguageIndex(index);
}
