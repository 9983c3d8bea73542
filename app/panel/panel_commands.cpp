// The main panel's command fallback: every id that no page on the stack took, and the commands the machine,
// the web commands and the error hook post to the panel. Page navigation, test prints, modes, pause and
// abort, remote start, homing and capping, jog and feed; the side panel, cleaning and users are in
// panel_side.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <initializer_list>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "machine/units/media_meter.h"
#include "machine/units/moving_roll.h"
#include "machine/units/unit_tasks.h"
#include "printengine/head_calls.h"
#include "printengine/job_start.h"
#include "printengine/test_draw.h"
#include "state/app_state.h"
#include "state/print_engine_state.h"

namespace {

constexpr int kCappedStatus = 33;
constexpr int kRaisedStatus = 34;
constexpr int kMediaFeedingStatus = 67;
constexpr int kCappingPumpOutput = 45;
constexpr int kCarriageEnables = 28;
constexpr int kPendingLimitSeconds = 30;

struct PageRow {
    int id;
    const char* page;
};
constexpr PageRow kPages[] = {
    {110, "LocalModePage"},        {127, "Cleaning"},         {154, "Info_EnvHistory"},
    {157, "Info_Firmware"},        {170, "Info_Installed_Heads"}, {171, "MediaAndAlignments"},
    {209, "GeneralSettings"},      {210, "GeneralSettings"},  {226, "SystemSettings"},
    {238, "InkSet"},               {272, "Passwords2"},       {293, "Diagnostics"},
    {1346, "Diagnostics"},         {294, "HeadsLayout2"},     {436, "HeadsAlignment2"},
    {590, "HeadsVoltages"},        {914, "MechanicalParametersTree"}, {1097, "InkSupplyParms3"},
    {1303, "AdvancedTests"},       {1341, "HeadsDiagnostics"},
};

constexpr int kTestPrintIds[] = {25, 442, 443, 444, 445, 449, 453, 459, 460, 1322, 1323, 1324, 1325, 1326, 1327, 1336, 1339};

bool isTestPrint(int id) {
    for (int t : kTestPrintIds)
        if (t == id) return true;
    return false;
}

bool jobActive() { return JobState.load() != printengine::kJobNone; }

// The jog speed in drive units: percent of the carriage's top speed.
int jogSpeed() { return static_cast<int>(ParmValue("Motion.Carriage.JogSpeed") * ParmValue("Motion.Carriage.MaxSpeedRange") / 100); }

int colourCount() { return std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kInkColours); }

}  // namespace

std::atomic<std::int64_t> RemoteWaitStart{0};

bool KvrPanel::pressed(int id) { return id >= 0 && id < kSlotCount && Slot(id).pressed != 0; }

void KvrPanel::closeRemoteUnitPanel() {
    StatusPanelOpen = false;
    ShareWidgetState(30, true);
}

bool KvrPanel::OnCommand(int id, int value, bool async) {
    if (async)
        panelcall::Record("OnCommand(%d, %d, async)", id, value);
    else
        panelcall::Record("OnCommand(%d, %d)", id, value);
    if (pageCommand(id)) return true;
    if (isTestPrint(id)) {
        TestDraw_Start(id);
        return true;
    }
    if (modeCommand(id, value, async) || jogCommand(id, value, async) || feedCommand(id, value, async) ||
        sidePanelCommand(id, value) || cleaningCommand(id, async) || followUpCommand(id))
        return true;
    if (id >= 281 && id <= 284) {
        addUser(id);
        return true;
    }
    panelcall::Log("Command %d (value %d) has no action", id, value);
    return false;
}

bool KvrPanel::pageCommand(int id) {
    for (const PageRow& row : kPages) {
        if (row.id != id) continue;
        ShowPage(row.page);
        return true;
    }
    switch (id) {
        case 153:
        case 155: ShowPage(ParmInt("Settings.DisablePrintjobList") ? "Info_Firmware" : "Info_PrintedJobs"); return true;
        case 1443:
        case 1444:
            LogsPageOrigin = id;
            ShowPage("LogsPage");
            return true;
        case 1476:
            ZDurabilityRequest = 0;
            ShowPage("LocalModePage");
            return true;
        default: return false;
    }
}

bool KvrPanel::modeCommand(int id, int value, bool async) {
    KvrApp* app = KvrApp::Instance();
    switch (id) {
        case 2:
            if (app) app->AddEventText(122, "Entering maintenance mode", "");
            panelcall::SetPrinterState(5);
            ShowPage("Diagnostics");
            return true;
        case 7:
            // Leaving maintenance logs a user below the service level out.
            if (panelcall::AccessLevel() < 5) Login(false);
            panelcall::InitController(2);
            return true;
        case 8: OnCommand(50, 1, false); return true;
        case 9:
            if (CTRL_IsRemoteMode()) {
                panelcall::Log("EnterLocalMode due to Front/Rear Pause Button pressed");
                panelcall::EnterLocalMode(true);
                if (panelcall::PrinterState() != 10) ShowPage("LocalModePage");
            } else {
                CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0);
                ShowPage(nullptr);
            }
            return true;
        case 18:
            panelcall::EnterLocalMode(true);
            if (StatusPanelOpen) closeRemoteUnitPanel();
            ShowPage("LocalModePage");
            return true;
        case 20: remoteCommand(); return true;
        case 22:
            if (!jobActive()) return true;
            if (StatusPanelOpen) {
                closeRemoteUnitPanel();
                ShowPage(nullptr);
            }
            if (JobFlags.load() != 0) {
                JobState = printengine::kJobAborting;
            } else {
                panelcall::EnterLocalMode(true);
                if (AskYesNo("<Abort current job?>")) JobState = printengine::kJobAborting;
            }
            return true;
        case 30:
            StatusPanelOpen = false;
            ShowPage(nullptr);
            return true;
        case 32:
            panelcall::Log("Pause and park");
            panelcall::EnterLocalMode(true);
            moveToHome(id, async);
            return true;
        case 26:
        case 27: moveToHome(id, async); return true;
        case 173:
            RecordProductionEvent(37, 0);
            ShowPage(nullptr);
            return true;
        default: return false;
    }
}

void KvrPanel::remoteCommand() {
    if (CTRL_IsRemoteMode()) return;
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0);
    closeRemoteUnitPanel();
    ShowPage(nullptr);
    if (ParmInt("Options.LoginRequiredToPrint") && panelcall::AccessLevel() == 0) {
        Login(true);
        if (panelcall::AccessLevel() == 0) return;
    }
    KvrApp* app = KvrApp::Instance();
    const bool simulated = app && app->ControllerSimulation();
    QVFparm* roll = QVFparm::GetById(50);
    if (JobFlags.load() == 0 && !simulated && ParmInt("Options.PressureRoll") && roll && static_cast<int>(*roll) == 0 &&
        !ParmInt("Options.DisablePressureRollRequest") && AskYesNo("<Enable pressure roll ?>"))
        OnCommand(50, 1, false);
    if (!RecordProductionEvent(20, 0)) return;
    RemoteWaitStart = qvf::control::WallClockSeconds();
    panelcall::EnterRemoteMode();
    ShowPage(TestPrintActive.load() ? "TestPrintPage" : "RemoteModePage");
    RollLoweredMode = RollActiveMode.load();
}

void KvrPanel::moveToHome(int id, bool async) {
    panelcall::Log("Move to home: start (%d)", id);
    panelcall::Record("Move to home: start (%d)", id);
    if (CTRL_GetStatus(kCappedStatus) || JobState.load() == printengine::kJobAborting) return;
    if (!async && id != 32) {
        StartAsync(id, true);
        return;
    }
    const int colours = colourCount();
    for (int c = 0; c < colours; ++c) panelcall::SetOutput(kCappingPumpOutput + c, 0);
    const int capping = static_cast<int>(ParmValue("Motion.Carriage.CappingPosition"));
    const int halfMm = static_cast<int>(0.5 * ParmValue("Motion.Carriage.EncoderResolution") / 25.4);
    auto away = [&] { return std::abs(capping - CTRL_GetStatus(19)) > halfMm; };
    if (away()) {
        panelcall::Log("Move to home: opening capping (x pos = %d, %d)", CTRL_GetStatus(19), capping);
        if (!CTRL_GetStatus(kRaisedStatus) && !CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return;
    }
    panelcall::SetOutput(kCarriageEnables, 1);
    if (QVFparm* pumps = QVFparm::GetById(150)) pumps->SetValue(0);
    const bool printing = JobState.load() == printengine::kJobPrinting;
    if (printing) HEAD_GetPrintState(1);
    if (away()) {
        panelcall::Log("Move to home: xpos");
        if (!CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, capping, 0, jogSpeed(), 0, 0, 0)) return;
        panelcall::Log("Move to home: xpos done!");
    }
    if (IsLegacyCappingModel()) {
        const bool pending = ZHeadsBusy.load() != 0;
        if (pending) {
            CTRL_WaitPending(CMD_Z_POSITION, kPendingLimitSeconds);
            const double target = ParmValueById(181) * ParmValue("Motion.CarriageHeight.EncoderResolution") / 25.4 +
                                  ParmValue("Motion.CarriageHeight.Offset");
            CTRL_ExecuteCommand(CMD_Z_POSITION, static_cast<int>(target), 0, 0);
        }
        if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1)) return;
        if (pending) {
            CTRL_WaitPending(CMD_Z_POSITION, kPendingLimitSeconds);
            ZHeadsBusy = 0;
        }
    } else if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1)) {
        return;
    }
    if (printing) ResumeRequest = 1;
    panelcall::SetOutput(kCarriageEnables, 0);
    ShowPage(nullptr);
}

bool KvrPanel::jogCommand(int id, int value, bool async) {
    const bool down = pressed(id);
    const bool blocked = (MachineStatusFlags.load() & MediaBlockingMask) != 0;
    switch (id) {
        case 28:
            if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, CTRL_GetStatus(kRaisedStatus))) return true;
            ShowWidgets(!CTRL_GetStatus(kCappedStatus), {26});
            return true;
        case 149:
            if (!async) {
                StartAsync(id, true);
                return true;
            }
            if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return true;
            if (!CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT,
                                     static_cast<int>(ParmValue("Motion.Carriage.MaintenancePosition")), 0, jogSpeed(),
                                     0, 0, 0))
                return true;
            ShowPage(nullptr);
            return true;
        case 150: {
            if (CTRL_GetStatus(kCappedStatus) && !CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return true;
            const int on = static_cast<int>(ParmValueById(150));
            for (int c = 0; c < colourCount(); ++c) panelcall::SetOutput(kCappingPumpOutput + c, on);
            ShowPage(nullptr);
            return true;
        }
        case 183:
            CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, down ? 1 : 0, 0);
            return true;
        case 184:
            CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, down ? 1 : 0, down ? 1 : 0);
            return true;
        case 1404:
            if (ParmValueById(1404) != 0) CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0);
            return true;
        case 1478:
            if (blocked) return true;
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, down ? -1 : 0);
            return true;
        case 1479:
            if (blocked) return true;
            if (down && askPressureRoll()) return true;
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, down ? 1 : 0);
            return true;
        case 1480:
            if (!down && !async) {
                CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 0);
            } else if (CTRL_GetStatus(kCappedStatus) || async) {
                // From the capping the carriage first goes to its printing place, on the command thread.
                if (!async) {
                    StartAsync(id, true);
                    return true;
                }
                if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return true;
                if (!CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT,
                                         static_cast<int>(ParmValue("Motion.Carriage.PrintingPosition")), 0,
                                         jogSpeed(), 0, 0, 0))
                    return true;
                ShowWidgets(true, {26});
            } else {
                CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, 1);
            }
            return true;
        case 1481:
            if (!down)
                CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 0);
            else if (!CTRL_GetStatus(kCappedStatus))
                CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, 0);
            return true;
        case 16: {
            PLOTTER& m = Plotter();
            adjustJogSpeed(m.OperatorButtons[3] - m.OperatorButtons[2]);
            return true;
        }
        case 106: adjustJogSpeed(down ? 1 : 0); return true;
        case 107: adjustJogSpeed(down ? -1 : 0); return true;
        default: return false;
    }
}

void KvrPanel::adjustJogSpeed(int direction) {
    panelcall::Record("AdjustJogSpeed(%d, %d)", jogSpeed(), direction);
    if (QVFdrv* unit = Plotter().MediaAxisUnit) unit->Set("AdjustJogSpeed", nullptr, direction);
}

bool KvrPanel::askPressureRoll() {
    QVFparm* roll = QVFparm::GetById(50);
    if (!PressureRollQuestion.load() || !roll || static_cast<int>(*roll) != 0 || !ParmInt("Options.PressureRoll"))
        return false;
    PressureRollQuestion = 0;
    if (CTRL_GetStatus(kMediaFeedingStatus) == 0 && !ParmInt("Options.DisablePressureRollRequest") &&
        AskYesNo("<Enable pressure roll ?>"))
        OnCommand(50, 1, false);
    return true;
}

bool KvrPanel::feedCommand(int id, int value, bool async) {
    const bool feeding = CTRL_GetStatus(kMediaFeedingStatus) != 0;
    switch (id) {
        case 103:
            if (panelcall::PrinterState() < 3 || CTRL_IsRemoteMode()) return true;
            if (value == 0 && askPressureRoll()) {
                // The question has run; the feed key acts as well.
            }
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, CTRL_GetStatus(kMediaFeedingStatus) != 0 ? 0 : 1);
            ShowPage(nullptr);
            return true;
        case 104:
            if (panelcall::PrinterState() < 3 || CTRL_IsRemoteMode()) return true;
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, feeding ? 0 : -1);
            ShowPage(nullptr);
            return true;
        case 105:
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0);
            ShowPage(nullptr);
            return true;
        case 108:
        case 109:
            if (QVFparm* comp = QVFparm::GetById(195)) {
                comp->SetValue(comp->Value() + (id == 108 ? 0.01 : -0.01));
                RefreshParmText(195);
            }
            Refresh(false);
            return true;
        case 93:
            if (AskYesNo("<Reset counter ?>")) {
                panelcall::Record("MediaMeter::Reset()");
                MachineMediaMeter.Reset();
            }
            return true;
        default: return false;
    }
}
