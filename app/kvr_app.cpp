/*
 * Builds the application object and settles at start-up which machine it stands for. The
 * constructor clears the shared printer state and counters, then installs the hooks through which
 * the machine and the print engine reach the object. RewriteCommandLine has to run before
 * SelectModel: it sets simulator_ and adds switches, and SelectModel reads both. SelectModel also
 * logs through logSources_, which the constructor has filled by then.
 */
#include "app/kvr_app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/data/event_list.h"
#include "app/data/ink_table.h"
#include "app/data/print_job_list.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfgraph.h"
#include "machine/machine_hooks.h"
#include "platform/instance/instance.h"
#include "printengine/engine_hooks.h"
#include "state/app_options.h"
#include "state/machine_model.h"
#include "state/printer_state.h"

namespace {

constexpr const char* kLogSourceNames[] = {"MainApp", "Control", "Automat", "Network", "PrintEngine", "HeadDriver"};
constexpr const char* kSimulatorProgram = "YQKsimulator";
// What the simulator and the PMU test add to the command line.
constexpr const char* kSimulatorSwitches[] = {"-simulator", "-showcursor", "-no_logs", "-no_heads", "-no_ctrl",
                                              "-no_passwd"};
constexpr const char* kPmuTestSwitches[] = {"-re3", "-showcursor", "-no_logs", "-no_heads", "-no_passwd"};
constexpr std::int8_t kSimulatorAccessLevel = 3;
constexpr const char* kDefaultSkin = "Default";

// What the machine and the print engine ask of the application. Each call goes to the application object of the
// moment; without one nothing is done, as before any was made.
void installServiceHooks() {
    machine_hooks::AddEventText.Install([](std::int32_t code, const char* text, const char* notes) {
        KvrApp* app = KvrApp::Instance();
        // Null notes become an empty text here, before they reach AddEventText; -1 tells the
        // caller that no record was made.
        return app ? app->AddEventText(code, text, notes ? notes : "") : -1;
    });
    machine_hooks::AppendEnvLog.Install([](std::int64_t time, std::int32_t temperature, std::int32_t humidity) {
        KvrApp* app = KvrApp::Instance();
        if (!app) return false;
        // Both readings are stored before the append, because AppendEnvLog receives only the time
        // and takes the values from these members.
        app->ambientTemperature = temperature;
        app->ambientHumidity = humidity;
        return app->AppendEnvLog(time);
    });
    printengine::hooks::AddEvent.Install([](const EventRecord& record, std::int64_t start) {
        KvrApp* app = KvrApp::Instance();
        return app ? app->AddEvent(record, start) : 0;
    });
    printengine::hooks::CountInkCleaning.Install([](const char* ink, int colourIndex, int strength) {
        if (KvrApp* app = KvrApp::Instance()) app->Inks().CountCleaning(ink, colourIndex, strength);
    });
    printengine::hooks::SaveCounters.Install([] {
        if (KvrApp* app = KvrApp::Instance()) app->SaveCounters();
    });
    printengine::hooks::SaveHeads.Install([] {
        if (KvrApp* app = KvrApp::Instance()) app->SaveHeads();
    });
    printengine::ConnectMachineHeads();
}

}  // namespace

KvrApp::KvrApp()
    : counters(counters::SharedRecord()),
      events_(std::make_unique<EventList>()),
      printJobs_(std::make_unique<PrintJobList>()),
      inks_(std::make_unique<InkTable>()),
      graph_(std::make_unique<QVFgraph>()) {
    // A new application object starts from nothing, as a new program does.
    ResetPrinterState();
    // The counters member refers to a record that outlives this object, so values of an earlier
    // one would remain without this. ChangeCounters is used because the record has a shared lock.
    ChangeCounters([](UsageCounters& c) { c = {}; });
    RegisterLogSources();
    AddVersion("Print engine", kPrintEngineVersion);
    installServiceHooks();
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
KvrApp::~KvrApp() = default;

// Null both when there is no application object and when the present one is not a KvrApp, so
// callers test the result.
KvrApp* KvrApp::Instance() { return dynamic_cast<KvrApp*>(QVFapp::Instance()); }

void KvrApp::EndProcess(std::int32_t code) {
    // _Exit runs no destructors or exit handlers and need not flush the C streams, so buffered
    // output has to be written first.
    std::fflush(nullptr);
    std::_Exit(code);
}

void KvrApp::record(const std::string& line) {
    // The pointer is loaded once, so a SetCallLog(nullptr) from another thread cannot fall between
    // the test and the use. The log itself must outlive the call.
    if (qvf::CallLog* log = callLog_.load()) log->Record(line);
}

void KvrApp::RegisterLogSources() {
    // The names are matched to LogIndex by position: a new source needs the same place in the enum
    // and in kLogSourceNames, and the 6 here and in the array size raised.
    for (int i = 0; i < 6; ++i) logSources_[i] = EventLogger::Instance().RegisterSource(kLogSourceNames[i]);
}

bool KvrApp::HasOption(const char* option) const { return ::HasOption(CommandLine().Arguments(), option); }

void KvrApp::RewriteCommandLine() {
    std::vector<std::string> arguments = CommandLine().Arguments();
    // Keeps arguments[0] valid for the test below when the command line is empty.
    if (arguments.empty()) arguments.push_back(qv::platform::programPath());
    const std::string program = qv::platform::programPath();
    if (program.find(kSimulatorProgram) != std::string::npos || arguments[0].find(kSimulatorProgram) != std::string::npos ||
        ::HasOption(arguments, "-simulator")) {
        // The switches are really added, not just remembered, so later HasOption calls find them:
        // "-no_ctrl" makes ControllerSimulation() true, for example.
        arguments.insert(arguments.end(), std::begin(kSimulatorSwitches), std::end(kSimulatorSwitches));
        simulator_ = true;
    }
    // Independent of the simulator test: with both, both lists are added and both flags set.
    // "-re3" then reaches SelectMachineModel only without the simulator, which takes its model
    // from the settings.
    if (::HasOption(arguments, "-test_pmu")) {
        arguments.insert(arguments.end(), std::begin(kPmuTestSwitches), std::end(kPmuTestSwitches));
        testPmu_ = true;
    }
    if (simulator_ || testPmu_) ReplaceCommandLine(arguments);
}

void KvrApp::SelectModel() {
    std::int8_t code = 0;
    if (simulator_) {
        // The login is read, changed and stored back whole, so that its other fields keep their
        // values.
        CurrentLogin login = GetCurrentLogin();
        login.level = kSimulatorAccessLevel;
        SetCurrentLogin(login);
        // A simulator shows the machine its settings name; the model options do not count.
        code = SimulatorModelCode(QVFparm::ReadFromFile("Settings.Simulator.Model"));
    } else {
        code = SelectMachineModel(CommandLine().Arguments());
    }
    MachineModelCode = code;
    BuildMachineModelNames();
    // A code without a name gives an empty model name, since a std::string must not be built from
    // null.
    modelName_ = MachineModelNames[code] ? MachineModelNames[code] : "";
    SetMachineModelName(modelName_);
    bootImage_ = MachineModelBootImage(code);
    virtualControllers_ = HasOption("-vk") || ModelTraits(code).virtualHeadsControllers;
    EventLogger::Instance().Printf(logSources_[LogMain], "Machine model %d (%s)%s%s", static_cast<int>(code),
                                   modelName_.c_str(), UvOption() ? ", UV" : "",
                                   virtualControllers_ ? ", virtual controllers" : "");
}

// Reads the file directly and falls back to the default for both a failed read and an empty value;
// the log line tells the two apart.
std::string KvrApp::SkinFromSettings() {
    std::optional<std::string> skin = QVFparm::ReadFromFile("Settings.Skin");
    if (skin && !skin->empty()) return *skin;
    // A static method has no logSources_ to use, so it registers the source itself, once, on the
    // first fallback.
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    EventLogger::Instance().Printf(source, "Settings.Skin %s: skin \"%s\"",
                                   skin ? "is empty" : "cannot be read", kDefaultSkin);
    return kDefaultSkin;
}

// The leading :: selects the free function; without it the method would call itself.
void KvrApp::SetPrinterState(std::int32_t state) { ::SetPrinterState(state); }

std::int32_t KvrApp::PrinterState() const { return ::PrinterState(); }


// The data files' operations are in app/kvr_app_data.cpp.
