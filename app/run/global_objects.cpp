/*
 * Creates the application, the machine and everything that hangs on them in one sequence, and
 * undoes that sequence backwards. The holder owns the application, the unit blocks and the pages;
 * the machine and the monitor windows are reached through free functions, so two flags remember
 * whether they were set up. Because the holder exists before the first step, an exception on the
 * way runs its destructor, which takes down what was built so far. The engine reaches the
 * application through callbacks that must be withdrawn before the application goes.
 */
#include "app/run/global_objects.h"


#include "app/data/ink_table.h"
#include "app/run/kvr_program.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/monitors/debug_monitors.h"
#include "frameworklib/ui/qvfpage.h"
#include "machine/machine_run.h"
#include "machine/unit_blocks.h"
#include "network/machine_web/machine_routes.h"
#include "network/web/framework_web.h"
#include "pages/advanced_tests_page.h"
#include "pages/advanced_zdiag_page.h"
#include "pages/cleaning_page.h"
#include "pages/diagnostics_page.h"
#include "pages/encoder_keypad_pages.h"
#include "pages/feed_comp_and_washer_page.h"
#include "pages/general_settings_page.h"
#include "pages/head_gap_keyboard_page.h"
#include "pages/heads_alignment_page.h"
#include "pages/heads_diagnostics_page.h"
#include "pages/heads_layout_page.h"
#include "pages/heads_voltages_page.h"
#include "pages/info_env_history_page.h"
#include "pages/info_firmware_page.h"
#include "pages/info_installed_heads_page.h"
#include "pages/info_printed_jobs_page.h"
#include "pages/ink_set_page.h"
#include "pages/ink_supply_page.h"
#include "pages/local_mode_page.h"
#include "pages/logs_page.h"
#include "pages/mechanical_parameters_tree_page.h"
#include "pages/media_and_alignments_page.h"
#include "pages/menu_info_page.h"
#include "pages/menu_parms_page.h"
#include "pages/menu_settings_page.h"
#include "pages/passwords2_page.h"
#include "pages/pmu_calibration_page.h"
#include "pages/remote_mode_page.h"
#include "pages/speed_calibration_page.h"
#include "pages/standby_page.h"
#include "pages/startup_page.h"
#include "pages/status_and_controls_page.h"
#include "pages/system_settings_page.h"
#include "pages/test_print_page.h"
#include "pages/unwinder_test_page.h"
#include "pages/washer_options_page.h"
#include "printengine/heads_cleaning.h"
#include "printengine/print_job_record.h"

namespace {
// Each page type gets its own plain function with the signature PageMaker::make expects, which
// lets the table below be a compile-time constant.
template <class Page>
std::unique_ptr<QVFpage> make() {
    // The page is handed on as a QVFpage and later deleted through that base, so each type in the
    // table must derive from it.
    return std::make_unique<Page>();
}

// The application's pages join this list, in their order, as they are written.
constexpr PageMaker kPages[] = {
    {"MenuParms", make<UI_PAGE_MenuParms>, PageKind::Side},
    {"MenuInfo", make<UI_PAGE_MenuInfo>, PageKind::Side},
    {"MenuSettings", make<UI_PAGE_MenuSettings>, PageKind::Side},
    {"Info_EnvHistory", make<UI_PAGE_Info_EnvHistory>},
    {"Info_PrintedJobs", make<UI_PAGE_Info_PrintedJobs>},
    {"Info_Installed_Heads", make<UI_PAGE_Info_Installed_Heads>},
    {"Info_Firmware", make<UI_PAGE_Info_Firmware>},
    {"MechanicalParametersTree", make<UI_PAGE_MechanicalParametersTree>, PageKind::Page},
    {"SpeedCalibration", make<UI_PAGE_SpeedCalibration>, PageKind::Page},
    {"UnWinderTestPage", make<UI_PAGE_UnWinderTestPage>, PageKind::Side},
    {"X_Encoder_Keyboard", make<UI_PAGE_X_Encoder_Keyboard>, PageKind::Keypad},
    {"Z_Encoder_Keyboard", make<UI_PAGE_Z_Encoder_Keyboard>, PageKind::Keypad},
    {"S_Encoder_Keyboard", make<UI_PAGE_S_Encoder_Keyboard>, PageKind::Keypad},
    {"Wiper_Encoder_Keyboard", make<UI_PAGE_Wiper_Encoder_Keyboard>, PageKind::Keypad},
    {"FoldSensor_Abort_Keyboard", make<UI_PAGE_FoldSensor_Abort_Keyboard>, PageKind::Keypad},
    {"FoldSensor_Pause_Keyboard", make<UI_PAGE_FoldSensor_Pause_Keyboard>, PageKind::Keypad},
    {"PMU_calibration_page", make<UI_PAGE_PMU_calibration_page>, PageKind::Keypad},
    {"InkSupplyParms3", make<UI_PAGE_InkSupplyParms3>},
    {"Cleaning", make<UI_PAGE_Cleaning>},
    {"StartupPage", make<UI_PAGE_StartupPage>},
    {"LocalModePage", make<UI_PAGE_LocalModePage>},
    {"MediaAndAlignments", make<UI_PAGE_MediaAndAlignments>},
    {"HeadsLayout2", make<UI_PAGE_HeadsLayout2>},
    {"HeadsAlignment2", make<UI_PAGE_HeadsAlignment2>},
    {"HeadsVoltages", make<UI_PAGE_HeadsVoltages>},
    {"HeadsDiagnostics", make<UI_PAGE_HeadsDiagnostics>},
    {"AdvancedTests", make<UI_PAGE_AdvancedTests>},
    {"LogsPage", make<UI_PAGE_LogsPage>},
    {"Diagnostics", make<UI_PAGE_Diagnostics>},
    {"AdvancedZdiag", make<UI_PAGE_AdvancedZdiag>},
    {"RemoteModePage", make<UI_PAGE_RemoteModePage>},
    {"TestPrintPage", make<UI_PAGE_TestPrintPage>},
    {"Standby", make<UI_PAGE_Standby>},
    {"StatusAndControls", make<UI_PAGE_StatusAndControls>, PageKind::Side},
    {"FeedCompAndWasher", make<UI_PAGE_FeedCompAndWasher>, PageKind::Side},
    {"WasherOptions", make<UI_PAGE_WasherOptions>},
    {"HeadGap_Keyboard", make<UI_PAGE_HeadGap_Keyboard>, PageKind::Keypad},
    {"GeneralSettings", make<UI_PAGE_GeneralSettings>},
    {"InkSet", make<UI_PAGE_InkSet>},
    {"SystemSettings", make<UI_PAGE_SystemSettings>},
    {"Passwords2", make<UI_PAGE_Passwords2>},
};
}  // namespace

// The view points into a static table and stays valid for the whole run. Entries without a third
// value get PageKind::Page from the default in PageMaker.
std::span<const PageMaker> ProgramPages() { return kPages; }

// Keeps the log without owning it. A log that is given must outlive this object, as the destructor
// still writes to it.
GlobalObjects::GlobalObjects(qvf::CallLog* log) : log_(log) {}

// Without a log the steps run just the same and leave no trace.
void GlobalObjects::record(const char* step) {
    if (log_) log_->Record(step);
}

std::unique_ptr<GlobalObjects> BuildGlobalObjects(qvf::CallLog* log) {
    // The constructor is private and this function is its friend; std::make_unique is not, hence
    // the plain new.
    std::unique_ptr<GlobalObjects> g(new GlobalObjects(log));
    g->record("KvrApp");
    // Comes first because the callbacks below capture its raw pointer. They stay valid only as
    // long as app_ lives.
    g->app_ = std::make_unique<KvrProgram>();
    // The jobs the engine starts and ends go to the application's job list (file and web pages), and so does
    // the event log it reads back. Its production events reach the panel through the machine's hook, as the
    // machine's own do.
    printengine::SetJobRecordServices(
        {.storePrintJob = [app = g->app_.get()](const PrintJobRecord& record,
                                                bool append) { app->StorePrintJob(record, append); },
         .readEventLog =
             [app = g->app_.get()] {
                 // The engine gets its own list holding just the time and code of each record, so
                 // it needs no knowledge of the application's EventRecord.
                 std::vector<printengine::TimedEvent> events;
                 for (const EventRecord& r : app->ReadEventLog()) events.push_back({r.Time, r.Code});
                 return events;
             },
         .addInkUsage = [app = g->app_.get()](const std::string& ink, int colourIndex,
                                              float ml) { app->Inks().AddPrinted(ink, colourIndex, ml); }});
    g->record("PLOTTER");
    MachineCreate();
    // Set only after MachineCreate has returned, so that a throw inside it does not lead the
    // destructor to MachineDestroy.
    g->machine_ = true;
    g->record("UnitBlocks");
    // Made after the machine and released before it in the destructor; keep both sides in step
    // when moving either.
    g->unitBlocks_ = std::make_unique<UnitBlocks>();
    HeadsCleaning_Init();
    g->record("ApplicationWebHandlers");
    // Only the handler of each route is kept, as a string, for ApplicationHandlers(); the
    // framework's routes further down are stored whole.
    for (const WebRoute& route : MachineWebRoutes()) g->handlers_.emplace_back(route.handler);
    RegisterMachineWebDocuments();
    g->record("Pages");
    // Pages are made in table order, so an entry's place in kPages also decides when its
    // constructor runs and, in reverse, when it is destroyed.
    for (const PageMaker& page : ProgramPages()) g->pages_.push_back(page.make());
    // The monitor windows in their order: phases, 32 controllers, the automation, the gateway, 64 devices,
    // 64 field-bus blocks.
    g->record("Monitors");
    // The results of these calls are not used here; the calls are made for their order.
    // CloseDebugMonitors later closes the windows together.
    PhaseMonitor();
    for (int i = 0; i < debugmonitors::kPidWindows; ++i) PidMonitor(i);
    AutoMonitor();
    GatewayMonitor();
    for (int i = 0; i < debugmonitors::kDeviceWindows; ++i) DrvMonitor(i);
    for (int i = 0; i < debugmonitors::kBlockWindows; ++i) FbMonitor(i);
    // Raised after the last window, so CloseDebugMonitors is called from the destructor only when
    // the whole set was gone through.
    g->monitors_ = true;
    g->record("FrameworkWebHandlers");
    // Copies each route into the holder, so Routes() lists them in the framework's order.
    for (const WebRoute& route : FrameworkWebRoutes()) g->routes_.push_back(route);
    RegisterFrameworkWebPages();
    return g;
}

// The steps are written out because member destruction alone would not place the monitors and the
// machine, which no member owns, at their points in the order. Each step is logged before it runs,
// so the last line names the step in progress.
GlobalObjects::~GlobalObjects() {
    record("~FrameworkWebHandlers");
    routes_.clear();
    if (monitors_) {
        record("~Monitors");
        CloseDebugMonitors();
    }
    // Pages are removed one by one from the back, which fixes the order: Passwords2 goes first and
    // MenuParms last. Clearing the vector would not promise that.
    record("~Pages");
    while (!pages_.empty()) pages_.pop_back();
    record("~ApplicationWebHandlers");
    handlers_.clear();
    record("~UnitBlocks");
    // Released explicitly here, since as a member it would otherwise outlive MachineDestroy below.
    unitBlocks_.reset();
    if (machine_) {
        record("~PLOTTER");
        MachineDestroy();
    }
    record("~KvrApp");
    // Replaces the callbacks with empty ones while the application still exists; left in place,
    // they would hold a dangling pointer after the reset.
    printengine::SetJobRecordServices({});
    app_.reset();
}
