// The main panel's own state: icon specs and status bitmaps made at creation, the reaction to parameter edits,
// and the status pane that every refresh brings up to date.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/column_inks.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "app/parameters/heads_parameters.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfrpanel.h"
#include "frameworklib/ui/skin_image.h"
#include "frameworklib/ui/start_page.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "platform/winsys/winsys.h"
#include "printengine/head_init.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/qvhc_link.h"
#include "printengine/test_draw.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/control_port_status.h"
#include "state/head_requests.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"

std::atomic<const char*> CoversOpenText{"<Covers open!>"};
std::atomic<const char*> PressureRollCoverOpenText{"<Pressure roll cover open!>"};
std::atomic<std::uint8_t> InkSupplyPageVisible{0};
std::atomic<std::uint8_t> ErrorBoxShown{0};
std::atomic<std::int32_t> LogsPageOrigin{0};
std::atomic<int> KvrPanel::RemotePanelNumber{KvrPanel::kRemotePanelNumber};

namespace {

// The tint of each ink colour index (0 none).
constexpr const char* kInkTints[KvrPanel::kInkColourIndexes] = {
    nullptr,     "#FF404040", "#FFA0A0A0", "#FFFF0000", "#FFFF8000", "#FFFFC000", "#FFF5E31D",
    "#FF04e904", "#FF00e6e6", "#FF0000FF", "#FFab29f6", "#FFd718d7", "#FFFFFFFF", "#6040FFF0",
    "#FFC0C0C0", "#FFFF8080", "#FFFFC0A0", "#FFFFFFA0", "#FFA0FFA0", "#FFA0DFFF", "#FFA0A0FF",
    "#FFA0A0FF", "#FFFFA0FF", "#FFFF00FF", "#FFFFFF00"};
constexpr const char* kDropSizeSuffix[KvrPanel::kDropSizes] = {"[20,28]", "[40,35]", ""};
constexpr const char* kLedSpecs[KvrPanel::kLedCount] = {
    "Led_Round[13,13]#80C0C0C0", "Led_Round[13,13]#FF00FF00", "Led_Round[13,13]#FFFF0000",
    "Led_Round[13,13]#FFFFFF00", "Led_Round[13,13]#FF0000FF", "Led_Round[13,13]#FFC0C0C0"};
constexpr const char* kHeadLeds[KvrPanel::kHeadLedImages] = {
    "Led_PrintHead#FF808080", "Led_PrintHead#FF0000FF", "Led_PrintHead#FFFFFFFF",
    "Led_PrintHead#FF00FF00", "Led_PrintHead#FFFF0000", "Led_PrintHead#FFFFFF00"};

constexpr std::uint32_t kJogBlockingFlags = status_flag::CoversOpen | status_flag::FoldDetected;
constexpr std::int64_t kHomeUpdateMs = 2000;
// The name a panel command holds the machine under (the stop names it when it keeps the units for it).
constexpr const char* kPanelCommandUser = "Panel command";

const std::string kNoSpec;

// The halt of the legacy PLC machines switches the heads off and on again.
bool headsFollowHalt(int model) { return ModelTraits(model).legacyPlc; }

}  // namespace

KvrPanel::KvrPanel() {
    // The production events of the machine (remote-mode time-out, ink tanks) and of the print engine (job start
    // and end) are asked on the panel of the moment.
    machine_hooks::RecordProductionEvent.Install([](std::int32_t code, std::int32_t value) {
        KvrPanel* panel = KvrPanel::Instance();
        return panel && panel->RecordProductionEvent(code, value);
    });
    // A command on a window's command thread holds the machine on loan while it runs: no stop or build frees the
    // units under it (a "Find diameters", a cleaning). Once the program's stop was asked for, none starts.
    panel_hooks::CommandScope.Install([](int id, const std::function<void()>& command) {
        const MachineUse use(kPanelCommandUser);
        if (!use) {
            panelcall::Log(use.Refused() == MachineUse::Refusal::Rebuilding
                               ? "Command %d not run: the machine is being rebuilt"
                               : "Command %d not run: the machine stops",
                           id);
            return false;
        }
        command();
        return true;
    });
}

KvrPanel::~KvrPanel() {
    // The listener this panel started goes with it; the windows stop feeding it first.
    if (ownedRemotePanel_) {
        remotePanel = nullptr;
        delete ownedRemotePanel_;
        ownedRemotePanel_ = nullptr;
    }
}

const std::string& KvrPanel::InkDropSpec(int colourIndex, int size) const {
    if (colourIndex < 1 || colourIndex >= kInkColourIndexes || size < 0 || size >= kDropSizes) return kNoSpec;
    return inkDrops_[colourIndex][size];
}

CBitmap* KvrPanel::Led(int index) const { return index >= 0 && index < kLedCount ? leds_[index] : nullptr; }

const char* KvrPanel::HeadLedSpec(int statusCode) {
    if (statusCode < 0) statusCode = 0;
    return kHeadLeds[statusCode < kHeadLedImages ? statusCode : 4];
}

void KvrPanel::buildInkDropSpecs() {
    for (int i = 1; i < kInkColourIndexes; ++i)
        for (int s = 0; s < kDropSizes; ++s) inkDrops_[i][s] = fmt::format("Icon_InkDrop{}{}", kInkTints[i], kDropSizeSuffix[s]);
}

void KvrPanel::LoadStatusLeds() {
    emergencyImage_ = LoadSkinBitmap("Emergency", true, true);
    std::string boot = bootImage;
    if (boot.empty())
        if (KvrApp* app = KvrApp::Instance()) boot = app->BootImage();
    bootBackground_ = boot.empty() ? nullptr : LoadSkinBitmap(boot, true, true);
    for (int i = 0; i < kLedCount; ++i) leds_[i] = LoadSkinBitmap(kLedSpecs[i], true, true);
}

void KvrPanel::UpdateStatusIcons() {
    buildInkDropSpecs();
    LoadStatusLeds();
    CoversOpenText = "<Covers open!>";
    PressureRollCoverOpenText = "<Pressure roll cover open!>";
    ShowPage(QVFpage::Find(kStartupPageName) ? kStartupPageName : kStartPageName);
    const int number = RemotePanelNumber.load();
    if (number > 0 && !remotePanel) {
        ownedRemotePanel_ = QVFrpanel::StartRemotePanel(number);
        remotePanel = ownedRemotePanel_;
    }
}

void KvrPanel::OnParameterChanged() {
    // A colour switched off on the ink set page prints no more from the next job on.
    UpdateColumnInkSwitches();
    panelcall::Record("CTRL_UpdateMotionParameters(1)");
    CTRL_UpdateMotionParameters(true);
    panelcall::Record("CTRL_UpdateInkParameters(1, 0)");
    CTRL_UpdateInkParameters(true, false);
    // A connected auxiliary unit gets the new values with the next status record.
    SignalControlPortStatus();
}

void KvrPanel::UpdateStatusPane(bool tick) {
    tickCount_ += tick ? 1 : 0;
    const int model = ModelCode();
    const std::int32_t state = panelcall::PrinterState();
    if (MachineStatusLine.Ready) {
        const int halt = CTRL_GetStatus(ctrl_status::kEmergencyStop) != 0 ? 1 : 0;
        if (lastHalt_ < 0) {
            // A halt already active at start is only remembered: it acts when it changes.
            lastHalt_ = halt;
        } else if (halt != lastHalt_) {
            lastHalt_ = halt;
            if (halt) {
                panelcall::EnterLocalMode(false);
                panelcall::SetPrinterState(printer_state::kHaltInput);
                ShowPage(kStartupPageName);
                CTRL_OnUnitError(nullptr);
                panelcall::SetOutput(ctrl_output::kXPower, 0);
                TestDraw_Start(0);
                panelcall::Record("JOB_Abort(-1, 0, 0)");
                JOB_Abort(-1, 0, 0);
                if (headsFollowHalt(model)) HEAD_SetState(printengine::kHeadsSwitchOff);
                lastPrinterState_ = panelcall::PrinterState();
                return;
            }
            if (headsFollowHalt(model)) HEAD_SetState(printengine::kHeadsStart);
            CTRL_ClearErrorEvent();
            panelcall::SetPrinterState(printer_state::kBuilt);
            ShowPage(kStartupPageName);
        }
        if (ParmInt("Options.EnableTUVAltRestore") && state != lastPrinterState_ && state == printer_state::kHaltStatus) {
            // Showing the page updates the pane again: the edge is taken before, or it would repeat for ever.
            lastPrinterState_ = state;
            panelcall::Record("PostPanelCommand(%d, 1)", kPanelPause);
            PostPanelCommand(kPanelPause, 1);
            ShowPage(kStartupPageName);
        }
    }
    lastPrinterState_ = state;

    const std::int32_t job = JobState.load();
    const std::uint32_t flags = MachineStatusFlags.load();
    EnableWidgets(job != printengine::kJobNone && job != printengine::kJobAborting && !(flags & status_flag::CoversOpen),
                  {ID_ABORTPRINT});

    // Job texts, from the job as the engine last published it.
    const JobDisplay shown = printengine::JobShown();
    Slot(ID_JOBNAME).Printf("%s", job != printengine::kJobNone ? shown.name : "");
    Slot(ID_PRINTMODE).Printf("%s", job != printengine::kJobNone ? shown.modeText : "");
    if (job != printengine::kJobNone && shown.printedMetres != 0)
        Slot(ID_METERS).Printf("%.1fm", shown.printedMetres);
    else
        Slot(ID_METERS).Printf("%s", "");
    const double speed = shown.averageSpeed * 3600.0;  // m/h
    if (job == printengine::kJobPrinting && speed != 0 && !speedHidden) {
        if (ParmInt("Settings.ShowSpeedInSquareMeters") && shown.xResolution > 0) {
            const double widthM = static_cast<double>(shown.width) / shown.xResolution * 25.4 / 1000.0;
            Slot(ID_SPEED).Printf("%.1fm\xC2\xB2/h", speed * widthM);
        } else {
            Slot(ID_SPEED).Printf("%.1fm/h", speed);
        }
    } else {
        Slot(ID_SPEED).Printf("%s", "");
    }

    // Home button: hidden while the heads are capped; ticks look at the capping at most every 2 s.
    const bool capped = CTRL_GetStatus(ctrl_status::kCappingClosedAsRead) != 0;
    if (state > printer_state::kInitialising && Slot(ID_HOME).listed) {
        const std::int64_t now = static_cast<std::int64_t>(GetTickCount64());
        if (!tick || !homeUpdated_ || now - lastHomeUpdateMs_ > kHomeUpdateMs) {
            Slot(ID_HOME).SetVisible(!capped);
            lastHomeUpdateMs_ = now;
            homeUpdated_ = true;
        }
    }

    // Jog arrows and home.
    bool left = false, right = false, home = false;
    if (flags & kJogBlockingFlags) {
    } else if (job == printengine::kJobNone) {
        left = right = home = true;
    } else if (job != printengine::kJobPrinting || CTRL_IsRemoteMode()) {
    } else {
        home = !capped;
    }
    EnableWidgets(left, {ID_LEFT});
    EnableWidgets(right, {ID_RIGHT});
    EnableWidgets(home, {ID_HOME});

    // Feed keys.
    const int feeding = MediaFeeding;
    const bool blocked = (flags & MediaBlockingMask) != 0;
    EnableWidgets(feeding != 0 || !blocked, {ID_DOWN, ID_MEDIA_FEED_FWD});
    EnableWidgets(feeding != 0 || (job == printengine::kJobNone && !blocked), {ID_MEDIA_FEED_REV});
    const bool jobActive = job != printengine::kJobNone;
    const bool rollModel = ModelTraits(model).forwardFeedOnly;
    const bool upRefused = (panelcall::AccessLevel() <= 3 && jobActive) || (rollModel && feeding == 0);
    EnableWidgets(!blocked && !upRefused, {ID_UP});
    Slot(ID_MEDIA_FEED_FWD).SetOn(feeding == 1 ? 1 : 0);
    Slot(ID_MEDIA_FEED_REV).SetOn(feeding == -1 ? 1 : 0);
}

void KvrPanel::UpdateInkIcons(bool tick) {
    if (!tick || !inkMemory_) {
        for (int c = 0; c < kInkIcons; ++c) inkState_[c] = inkCleaning_[c] = 128;
        inkMemory_ = true;
    }
    CTRL_UpdateInkStatusBits();
    inkCalls_ += tick ? 1 : 0;
    const bool blinkDark = (inkCalls_ & 1) != 0;
    const MachineRead machine;
    const PLOTTER& m = *machine;
    int colours = ParmInt("HeadsLayout.NumberOfColors");
    if (colours > kInkIcons) colours = kInkIcons;
    const bool dual = ParmInt("InkSet.EnableDualCMYKmode") == 1;
    for (int c = 0; c < colours; ++c) {
        const bool inUse = m.Ink.ColourInUse[c] != 0;
        const int index = ParmInt(fmt::format("InkSet.Color{}.ColorIndex", c + 1).c_str());
        // An index past the tints is a colour without a drop: no icon, never a read past the table.
        const bool hasDrop = index >= 1 && index < kInkColourIndexes;
        int state = 255;
        if (inUse && hasDrop) {
            state = 0;
            const std::uint32_t bits = MachineInkStatus.StatusWord[c].load();
            if (bits & 0x08) state = 1;
            if (bits & 0x10) state = 2;
            if (bits & 0x01) state = 3;
            if (bits & 0x02) state = 4;
            if (MachineInkStatus.LevelState[c].load() < 2) state = 7;
            if (bits & 0x80) state = 8;
            if (blinkDark) state = 0;
        }
        const std::uint8_t cleaning = IdleCleaningActive && IdleCleaningColours[c] ? 1 : 0;
        if (state == inkState_[c] && cleaning == inkCleaning_[c]) continue;
        std::string spec;
        if (state != 255) {
            spec = InkDropSpec(index, 2);
            if (dual) spec += "+" + InkDropSpec(index, 1) + "(24,0)";
            switch (state) {
                case 0:
                    if (ParmInt(fmt::format("InkSupply.Color{}.DisableInkLoading", c + 1).c_str()))
                        spec += "+InkBig_Closed";
                    else if (CTRL_GetStatus(ctrl_status::kColourFault + c))
                        spec += "+InkBig_Disabled";
                    else if (cleaning)
                        spec += "+InkBig_Cleaning";
                    break;
                case 1: spec = "Icon_Temp_Low"; break;
                case 2: spec = "Icon_Temp_High"; break;
                case 3: spec = "Icon_Pressure_Low"; break;
                case 4: spec = "Icon_Pressure_High"; break;
                case 7: spec = "Icon_LowInk"; break;
                case 8: spec += "+InkBig_Warmup"; break;
                default: break;
            }
        }
        Slot(kInkIconBaseId + c).SetIcon(spec.empty() ? nullptr : spec.c_str(), false);
        inkState_[c] = static_cast<std::uint8_t>(state);
        inkCleaning_[c] = cleaning;
    }
}

void KvrPanel::DrawHeadStatusMap(bool showStates) {
    const std::int32_t state = panelcall::PrinterState();
    if (state > printer_state::kInitialising && state != printer_state::kHaltInput) return;
    std::lock_guard lock(drawMutex);
    RestoreBackground(kHeadMapX, kHeadMapY, kHeadMapW, kHeadMapH);
    int rowCount = ParmInt("HeadsLayout.NumberOfColors") * std::max(1, ParmInt("HeadsLayout.NumberOfHeads"));
    rowCount = std::clamp(rowCount, 0, kHeadColours);
    const int perColour = std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 0, kHeadRows);
    // The MiniTessa's second bank of four colours stands a little apart.
    const bool apart = IsMachineModel(MachineModel::MiniTessa);
    headMap.clear();
    for (int i = 0; i < rowCount; ++i) {
        for (int j = 0; j < perColour; ++j) {
            const int port = HeadPositionTable[i][j].port;
            const int board = port / 10, head = port % 10;
            HeadMapLed led;
            led.x = LogicalWidth() + 16 * i + 8 * (j & 1) - 16 * rowCount - 20 + (apart && i > 3 ? 10 : 0);
            led.y = LogicalHeight() - 16 * j - 30;
            // Ports outside the controllers and boards show a dark LED.
            if (board >= 1 && board <= printengine::kControllers && head >= 1 && head <= printengine::kBoardsPerController) {
                led.code = showStates ? BoardState[board - 1][head - 1].load() : 0;
                led.alpha = 255;
            } else {
                led.code = 0;
                led.alpha = 64;
            }
            if (CBitmap* image = LoadSkinBitmap(HeadLedSpec(led.code), true, true))
                work.DrawBitmap(led.x, led.y, image, led.alpha);
            headMap.push_back(led);
        }
    }
    Flush(kHeadMapX, kHeadMapY, kHeadMapW, kHeadMapH);
    ++headMapCalls_;
}
