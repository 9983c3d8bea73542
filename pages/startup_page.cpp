/*
 * Takes the operator from power-on to a running machine and shows what holds it up.
 * DeclareControls chooses the buttons and pictures from the machine's present state and ties the
 * watches to its fields. Update shows the page again when a watch reports a change; otherwise it
 * refreshes the texts, the safety controller's lines and the head map. Once the printer runs, it
 * moves on to the home page. A MachineRead must stay alive while anything taken from it, such as
 * the driver, is in use. The version and test counters are process-wide and outlast the page,
 * until ResetProcessState.
 */
#include "pages/startup_page.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin_image.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_status_text.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "network/machine_web/machine_data.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"
#include "platform/drives/drive_map.h"
#include "platform/winsys/winsys.h"
#include "printengine/head_init.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"

// One record per linked unit, read here through atomics. In flags, bit 0 reports an emergency,
// bits 1 to 4 its causes and bit 6 a failure.
SafetyUnitRecord SafetyUnits[kSafetyUnits];

namespace {

enum : int {
    ID_INITIALIZE = 1,
    ID_EMERGENCY = 3,
    ID_FLEXILINE_TEACH = 4,
    ID_INIT_STATUS = 5,
    ID_MODEL = 6,
    ID_PARAMETERS_RESTORE = 160,
    ID_TEXT30 = 1652,
    ID_TEXT31 = 1653,
};

constexpr int kPmuPageUpdate = 4;  // the fifth update shows the ink supply page
constexpr int kPopupRowHeight = 35;
constexpr int kBackupNameMax = 260;
constexpr const char* kModelKey = "Settings.Simulator.Model";
constexpr const char* kVersionKey = "Options.SafetyPLCvers";
// The failure texts of the linked units start at this device number of the safety controller.
constexpr int kFirstLinkedDevice = 2;

// The status line's band (red, green, blue, opacity) and its text's margins inside it.
constexpr int kStatusBand[4] = {32, 36, 44, 176};
constexpr int kStatusMarginX = 8, kStatusMarginY = 8;

// Process-wide: the safety controller's version not read yet (below 0), PMU-test updates counted.
std::atomic<int> safetyVersionRead{-1};
std::atomic<int> pmuUpdates{0};

// Ends the panel's loop: the application restarts on what was chosen.
void endLoop() {
    PageRecordCall("EndModalLoop(" + std::to_string(KvrApp::kResultStartPage) + ")");
    if (QVFpanel* p = MainPanel()) p->EndModalLoop(KvrApp::kResultStartPage);
}

// The safety controller's driver through the caller's read, which lasts as long as the driver is used.
QVFdrv* safetyDriver(const MachineRead& machine) { return machine->SafetyPlc; }

bool emergency() { return CTRL_GetStatus(ctrl_status::kEmergencyStop) != 0; }
bool safetyOperational() {
    const MachineRead machine;
    return machine->SafetyGatewayOperational != 0;
}
bool busStatus() {
    const MachineRead machine;
    return machine->SafetyGatewayStatus != 0;
}
bool teachRequired() { return BeltMachine().TeachRequired != 0; }

std::int32_t printerState() { return panelcall::PrinterState(); }

// The status line stands on a dark band while it has a text: its white, yellow and red read on any boot picture.
void setStatus(const char* text, int r, int g, int b) {
    QVFpanel* p = MainPanel();
    if (!p) return;
    QVFwidget* w = p->FindWidget(ID_INIT_STATUS);
    const bool band = text && *text;
    // The back colour is changed only when the line goes from empty to filled or back, since
    // Update leads here again and again.
    if (band != (w->backSet != 0)) {
        if (band)
            w->SetBackColor(kStatusBand[0], kStatusBand[1], kStatusBand[2], kStatusBand[3]);
        else
            w->SetBackColor(-1, 0, 0, 0);
    }
    w->SetTextColor(r, g, b);
    w->Printf("%s", text);
}

// The emergency text of the linked units: the first unit reporting one, its general text replaced by the
// text of each set cause (the highest winning).
std::string linkedUnitEmergency() {
    for (const SafetyUnitRecord& unit : SafetyUnits) {
        // The flags are loaded once, so all tests for this unit see the same value. Flags 0x0B
        // mean an emergency with causes 1 and 3: causes[0] is taken first and then replaced by
        // causes[2], if both have a text.
        const std::uint8_t flags = unit.flags.load();
        if (!(flags & 1)) continue;
        const char* text = unit.text.load();
        for (int cause = 1; cause <= 4; ++cause)
            if ((flags & (1u << cause)) && unit.causes[cause - 1].load()) text = unit.causes[cause - 1].load();
        // The first unit with bit 0 set decides; without a usable text it still gets this general
        // one.
        return text && *text ? text : "<Emergency from external unit>";
    }
    return "<Emergency button engaged!>";
}

// The failure text of the first linked unit reporting a failure; null when none does.
const char* linkedUnitFailure() {
    // Unit i has its text at index i + 2, so unit 0 uses entry 2. An empty string still reports a
    // failure, while null means that no unit has one.
    for (int i = 0; i < kSafetyUnits; ++i) {
        if (!(SafetyUnits[i].flags.load() & 0x40)) continue;
        const char* text = BeltMachine().ExternalUnitFailure[kFirstLinkedDevice + i];
        return text ? text : "";
    }
    return nullptr;
}

// The parameter backups offered by "Load parameters": the working folder first, then the removable drives.
std::vector<std::string> backupFiles() {
    std::vector<std::string> files;
    std::vector<std::filesystem::path> folders{std::filesystem::current_path()};
    for (char drive = 'D'; drive <= 'J'; ++drive)
        folders.emplace_back(qv::platform::mapDrivePath(std::string(1, drive) + ":/"));
    for (const std::filesystem::path& folder : folders) {
        std::error_code ec;
        std::vector<std::string> found;
        // The error_code forms keep a missing or unreadable drive from throwing; its loop then
        // does not run.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path& path = it->path();
            const std::string ext = path.extension().string();
            // The extension must match in lower case, and the full path may be at most 259 bytes
            // long.
            if ((ext == ".yqx" || ext == ".yqbk") && it->is_regular_file(ec) &&
                path.string().size() < static_cast<std::size_t>(kBackupNameMax))
                found.push_back(path.string());
        }
        // Each folder is sorted by itself, so the working folder's files stay ahead of those on
        // the drives.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

}  // namespace

UI_PAGE_StartupPage::UI_PAGE_StartupPage() : QVFpage("StartupPage") {
    stateWatch_.Reset();
    safetyFlags_.Reset();
    busFlags_.Reset();
    teachFlag_.Reset();
}

UI_PAGE_StartupPage::~UI_PAGE_StartupPage() = default;

void UI_PAGE_StartupPage::ResetProcessState() {
    // A value below 0 makes safetyController read the version again on its next pass.
    safetyVersionRead = -1;
    pmuUpdates = 0;
}

void UI_PAGE_StartupPage::DeclareControls(QVFpage* target) {
    ClearControls();
    const MachineRead machine;
    const PLOTTER& m = *machine;
    // Remembers that no machine was there to read. The watches below hold addresses inside m, so
    // Update must declare the page again once a machine appears.
    declaredUnbuilt_ = !machine;
    // Kept in a member because the watch needs an address that outlives this call; Update writes
    // each new state into it.
    printerState_ = printerState();
    stateWatch_.Attach(&printerState_);
    teachFlag_.Set({&BeltMachine().TeachRequired});
    busFlags_.Set({&m.SafetyGatewayStatus, &m.SafetyGatewayOperational});
    safetyFlags_.Set({&m.EmergencyStop, &m.CoversOpen, &m.MediaFeed.ProtectionStatus});

    const int model = ModelCode();
    const bool simulator = KvrApp::Instance() && KvrApp::Instance()->IsSimulator();
    const bool operational = safetyOperational();
    const bool teach = teachRequired();
    const bool beltModel = ModelTraits(model).beltServo;
    constexpr std::uint32_t kEmergencyStyle = UI_KIND_LABEL | UI_LEVEL(4) | UI_HOLD_ON | UI_HOLD_OFF;
    constexpr std::uint32_t kSimulatorStyle = UI_KIND_BUTTON | UI_CENTER | UI_ALTERNATE_SKIN;

    if (printerState_ == printer_state::kBuilt && MachineStatusLine.Ready.load() && !MachineStatusLine.Initialising.load() &&
        safetyFlags_.IsClear())
        target->AddControl(1, 0, 0, 1, 5, 0, 0, "Initialize", UI_KIND_LABEL, ID_INITIALIZE, "ID_INITIALIZE", "");
    target->AddControl(1, 0, 0, 6, 1, 0, 0, "Maintenance", UI_KIND_LABEL | UI_LEVEL(2), ID_ENTER_MAINTENANCE,
                       "ID_ENTER_MAINTENANCE", "");
    const char* emergencyImage = nullptr;
    // The order sets which picture wins: halt shows only without an emergency, and a broken bus
    // comes before the emergency picture. While teaching is required, a down bus is not shown as
    // broken, so the emergency picture can appear instead.
    if (!emergency() && printerState_ == printer_state::kHaltStatus)
        emergencyImage = "Halt";
    else if (operational && !busStatus() && !teach)
        emergencyImage = "SafetyBusBroken";
    else if (operational && !safetyFlags_.IsClear())
        emergencyImage = "Emergency";
    if (emergencyImage)
        target->AddControl(1, 0, 0, 0.5, 3.65, 0, 0, emergencyImage, kEmergencyStyle, ID_EMERGENCY, "ID_EMERGENCY",
                           "");
    target->AddControl(1, 0, 0, 0.5, 9, 5, 0.55, nullptr, UI_KIND_LABEL | UI_FONT_BOOT, ID_INIT_STATUS,
                       "ID_INIT_STATUS", "");
    if (simulator) {
        target->AddControl(1, 0, 0, 6.6, 0, 1.4, 0.45, nullptr, kSimulatorStyle, ID_MODEL, "ID_MODEL", "Select model");
        target->AddControl(1, 0, 0, 6.6, 0.5, 1.4, 0.45, nullptr, kSimulatorStyle, ID_PARAMETERS_RESTORE,
                           "ID_PARAMETERS_RESTORE", "Load parameters");
    }
    // This button and the note below exclude each other through teach: a required teach offers the
    // update, otherwise a down bus asks for the units to be checked.
    if (!simulator && beltModel && operational && teach)
        target->AddControl(1, 0, 0, 0.5, 8, 4, 0.75, nullptr,
                           kSimulatorStyle | UI_FONT_MEDIUM | UI_LEVEL(4) | UI_HOLD_ON | UI_HOLD_OFF,
                           ID_FLEXILINE_TEACH, "ID_FLEXILINE_TEACH", "Update safety bus configuration");
    if (!simulator && beltModel && operational && !teach && !busStatus()) {
        constexpr std::uint32_t kNote = UI_KIND_LABEL | UI_LEFT | UI_LEVEL(4);
        target->AddControl(1, 0, 0, 0.5, 8.25, 5, 0.3, nullptr, kNote, ID_TEXT30, "ID_TEXT30",
                           "One or more previously configured units are not available anymore.");
        target->AddControl(1, 0, 0, 0.5, 8.55, 5, 0.3, nullptr, kNote, ID_TEXT31, "ID_TEXT31",
                           "Please check if the linked units are switched on and the cable is plugged in.");
    }
    target->AddControl(kStatusLines, 0, 0.3, 3.2, 0, 2.8, 0.3, nullptr, UI_KIND_LABEL, kFirstStatusLineId,
                       "ID_TEXT1", "");
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_StartupPage::DrawBackground(QVFwnd* window) {
    if (!window) return;
    KvrPanel* p = KvrPanel::Instance();
    window->DrawBackground(p && !p->bootImage.empty() ? LoadSkinBitmap(p->bootImage, true, true) : nullptr);
    window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_StartupPage::OnShow() {
    statusList_.clear();
    if (QVFpanel* p = MainPanel()) {
        for (int id = kFirstStatusLineId; id < kFirstStatusLineId + kYellowWidgets; ++id)
            p->FindWidget(id)->SetTextColor(255, 255, 0);
        p->FindWidget(ID_INIT_STATUS)->SetMargins(kStatusMarginX, kStatusMarginY);
    }
    // Stopping a test print shows its page again, which comes back here: no second stop from inside the first.
    static thread_local bool stopping = false;
    if (emergency() && !stopping && (TestDrawRunning.load() || printengine::TestDrawThreadAlive())) {
        stopping = true;
        TestDraw_Start(0);
        stopping = false;
    }
}

void UI_PAGE_StartupPage::OnLeave() {
    statusList_.clear();
    machineweb::PowerOffAllowed = false;
}

void UI_PAGE_StartupPage::Update(bool tick) {
    machineweb::PowerOffAllowed = true;
    QVFpanel* p = MainPanel();
    if (!p) return;
    const std::int32_t state = printerState();
    KvrApp* app = KvrApp::Instance();
    if (state == printer_state::kBuilt && app && app->TestPmu()) {
        // fetch_add returns the count before adding, so the fifth update sees 4. The count goes on
        // rising, so the page is asked for once until ResetProcessState.
        if (pmuUpdates.fetch_add(1) == kPmuPageUpdate) p->ShowPage("InkSupplyParms3");
        return;
    }
    if (state == printer_state::kRunning) {
        p->ShowPage("LocalModePage");
        return;
    }
    // Must be written before stateWatch_ is asked, as the watch looks at this member.
    printerState_ = state;
    const bool builtAgain = declaredUnbuilt_ && static_cast<bool>(MachineRead());
    // The first change found ends the test, so later watches may not be asked; DeclareControls
    // sets them all anew.
    if (builtAgain || safetyFlags_.Update() || busFlags_.Update() || stateWatch_.Changed() || teachFlag_.Update()) {
        p->ShowPage(nullptr);
        return;
    }
    statusLine();
    safetyController();
    if (KvrPanel* kvr = KvrPanel::Instance()) {
        const bool initialising = HeadsState.load() == printengine::kHeadsInitialising;
        if (tick) ++headMapTicks_;
        // The argument stays true unless the heads are initialising; then it alternates with the
        // ticks, which makes the map blink.
        kvr->DrawHeadStatusMap(!initialising || headMapTicks_ % 2 == 0);
    }
}

void UI_PAGE_StartupPage::statusLine() {
    const MachineRead machine;
    const PLOTTER& m = *machine;
    const bool running = MachineStatusLine.Initialising.load();
    // An emergency outranks all the texts below, even while initialising. Within it, readiness to
    // restart is tested before the bus, so it shows whatever the bus status is.
    if (emergency()) {
        QVFdrv* driver = safetyDriver(machine);
        if (!driver) {
            setStatus("<Emergency button engaged!>", 255, 64, 64);
        } else if (BeltMachine().RestartEnabled) {
            setStatus("<Ready to restart>", 255, 255, 255);
        } else if (busStatus()) {
            setStatus(linkedUnitEmergency().c_str(), 255, 64, 64);
        } else {
            setStatus("<Safety bus connection failure>", 255, 64, 64);
        }
        return;
    }
    // The first match wins. While initialising, halt, open covers and a fold are passed over so
    // that the progress text can show, but an open pressure roll cover still shows.
    if (printerState() == printer_state::kHaltStatus && !running) {
        setStatus("<Halt status engaged>", 255, 255, 0);
    } else if (m.CoversOpen && !running) {
        setStatus("<Covers open!>", 255, 255, 0);
    } else if (m.MediaFeed.ProtectionStatus) {
        setStatus("<Pressure roll cover open!>", 255, 255, 0);
    } else if (CTRL_GetStatus(ctrl_status::kFoldDetected) && !running) {
        setStatus("<Fold detected!>", 255, 255, 0);
    } else if (safetyOperational() && m.SafetyPauseRequest) {
        if (const char* failure = linkedUnitFailure()) setStatus(failure, 255, 255, 0);
    } else {
        std::string text = CTRL_GetStatusText();
        // The heads' text is used only when CTRL_GetStatusText has nothing to say.
        if (text.empty()) text = printengine::HeadsStatusText();
        setStatus(text.c_str(), 255, 255, 255);
    }
}

void UI_PAGE_StartupPage::safetyController() {
    QVFpanel* p = MainPanel();
    // 0 means that no restart is pending. It is cleared before InitController is called, so one
    // deadline gives one call.
    if (restartAt_ && static_cast<std::int64_t>(GetTickCount64()) >= restartAt_) {
        restartAt_ = 0;
        panelcall::InitController(2);
        return;
    }
    const MachineRead machine;
    QVFdrv* driver = safetyDriver(machine);
    if (!driver || !safetyOperational() || !p) return;
    if (safetyVersionRead.load() < 0) {
        int version = 0;
        driver->Get("Version", &version, 0);
        // A negative answer is kept as 0, so the version is not read again on each update; version
        // itself keeps the negative value for the log and the error.
        safetyVersionRead = version < 0 ? 0 : version;
        PageLog("SafePLC version: %d", version);
        QVFparm* stored = QVFparm::Find(kVersionKey);
        if (version != 1 && version != 2) {
            // An unknown program is reported once; it is neither stored nor a reason to restart.
            RaiseError(kVersionErrorCode, version, "SafePLC version");
        } else if (stored && static_cast<int>(*stored) != version) {
            PageLog("SafePLC version changed. Old=%d New=%d", static_cast<int>(*stored), version);
            // Stored through the parameter and saved, so the next start finds it equal and does not restart.
            stored->SetValue(version);
            QVFparm::Save(false);
            char text[64];
            std::snprintf(text, sizeof text, "New SafetyPLC version:%d. Restarting...", version);
            setStatus(text, 255, 255, 255);
            restartAt_ = static_cast<std::int64_t>(GetTickCount64()) + kRestartWaitMs;
            // 0 is taken for no restart, so a deadline that comes out as 0 is moved to 1.
            if (restartAt_ == 0) restartAt_ = 1;
        }
    }
    const char** lines = nullptr;
    driver->Get("Status", &lines, 0);
    statusList_.clear();
    // The texts are copied before the array is released, and the list ends at a null entry or
    // after kStatusLines. Only the array is freed here, not the texts.
    for (int i = 0; lines && i < kStatusLines && lines[i]; ++i) statusList_.emplace_back(lines[i]);
    delete[] lines;
    for (int i = 0; i < kStatusLines; ++i)
        p->FindWidget(kFirstStatusLineId + i)
            ->Printf("%s", i < static_cast<int>(statusList_.size()) ? statusList_[i].c_str() : "");
}

bool UI_PAGE_StartupPage::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    QVFpanel* p = MainPanel();
    switch (id) {
        case ID_INITIALIZE:
            // The state is set before the page is shown again, so that DeclareControls no longer
            // finds kBuilt and leaves the Initialize control out; the startup call comes after
            // that.
            panelcall::SetPrinterState(printer_state::kInitialising);
            if (p) p->ShowPage(nullptr);
            CTRL_StartupThread();
            return true;
        case ID_EMERGENCY:
        case ID_FLEXILINE_TEACH:
            // Both buttons send the same request. The machine read is declared in the if so that
            // it lasts through the driver's call.
            if (const MachineRead machine; QVFdrv* driver = safetyDriver(machine)) driver->Set("Teach", nullptr, 0);
            return true;
        case ID_MODEL:
            endLoop();
            return true;
        case ID_PARAMETERS_RESTORE:
            restoreBackup();
            return true;
        default: return OnUnhandledCommand(id, down);
    }
}

void UI_PAGE_StartupPage::restoreBackup() {
    QVFpanel* p = MainPanel();
    KvrApp* app = KvrApp::Instance();
    if (!p || !app) return;
    const std::vector<std::string> files = backupFiles();
    std::vector<const char*> items;
    // The items point into the strings of files, so files must not change until the popup has
    // returned; the null entry ends the list.
    for (const std::string& f : files) items.push_back(f.c_str());
    items.push_back(nullptr);
    const int chosen = p->Popup(p->FindWidget(ID_PARAMETERS_RESTORE), "Load parms", items.data(), nullptr,
                                kPopupRowHeight);
    // The popup counts from 1: choice 1 is files[0], and a result outside 1 to the number of files
    // loads nothing.
    if (chosen < 1 || chosen > static_cast<int>(files.size())) return;
    QVFparm* model = QVFparm::Find(kModelKey);
    // The simulator's model is kept across the restore, because the backup may carry another one.
    const double kept = model ? model->Value() : 0;
    std::string error;
    // A failed restore is logged, but the model is still put back and the loop still ends.
    if (!app->RestoreBackup(files[static_cast<std::size_t>(chosen - 1)], {}, error))
        PageLog("Load parameters %s: %s", files[static_cast<std::size_t>(chosen - 1)].c_str(), error.c_str());
    if (model) model->SetValue(kept, true);
    endLoop();
}
