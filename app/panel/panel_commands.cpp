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
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/media_meter.h"
#include "machine/units/moving_roll.h"
#include "machine/units/unit_tasks.h"
#include "printengine/head_calls.h"
#include "printengine/job_start.h"
#include "printengine/test_draw.h"
#include "state/app_state.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"
#include "state/printer_state.h"
#include "state/production_events.h"

namespace {

// Finds the action for a command id by offering it to one group of handlers after another; the
// first that knows the id ends the search. Long carriage moves are passed to StartAsync and do
// their work when the id arrives with async set, so those handlers have two passes. Machine moves
// are mostly sent with CMD_WAIT, and a failed one ends the action early. The handlers share the
// job state, the status panel flag and the pressed slots with the rest of the program, so they
// read them afresh at each command.
constexpr int kPendingLimitSeconds = 30;

struct PageRow {
    int id;
    const char* page;
};
// Searched from the top before any other handler, so an id listed here never reaches the switches
// below. Several ids may lead to the same page, as ID_SETUP and ID_SETTINGS do.
constexpr PageRow kPages[] = {
    {ID_LOCALMODEPAGE, "LocalModePage"},
    {ID_CLEANING, "Cleaning"},
    {ID_ENVHISTORY, "Info_EnvHistory"},
    {ID_FIRMWARE, "Info_Firmware"},
    {ID_INSTALLED_HEADS, "Info_Installed_Heads"},
    {ID_MEDIA, "MediaAndAlignments"},
    {ID_SETUP, "GeneralSettings"},
    {ID_SETTINGS, "GeneralSettings"},
    {ID_SYSTEM_SETTINGS, "SystemSettings"},
    {ID_INKSET, "InkSet"},
    {ID_PASSWORDS, "Passwords2"},
    {ID_PARAMETERS, "Diagnostics"},
    {ID_DEBUG, "Diagnostics"},
    {ID_HEADS_LAYOUT, "HeadsLayout2"},
    {ID_HEADS_ALIGNMENT_PAGE, "HeadsAlignment2"},
    {ID_HEADS_VOLTAGES, "HeadsVoltages"},
    {ID_MECHPARMS, "MechanicalParametersTree"},
    {ID_INKSUPPLYPARMS, "InkSupplyParms3"},
    {ID_ADVANCEDTEST, "AdvancedTests"},
    {ID_HEADS_DIAGNOSTICS, "HeadsDiagnostics"},
};

// The test prints, started by their id.
constexpr int kTestPrintIds[] = {
    printengine::ID_TESTDRAW, printengine::ID_X_ALIGNMENT_CHECK, printengine::ID_X_ALIGNMENT_TEST_FINE,
    printengine::ID_X_ALIGNMENT_TEST_FINE_REV, printengine::ID_X_SW_ENC_CHECK, printengine::ID_SLANT_REL_BLACK,
    printengine::ID_CARRIAGE_SLANTTEST, printengine::ID_TEST_WF_SPEED, printengine::ID_TEST_GRID,
    printengine::ID_TESTDRAW_ALL_LEVELS, printengine::ID_LONGBIDIRTEST, printengine::ID_PLANAR_TEST,
    printengine::ID_ADVANCE_BIDIR_TEST, printengine::ID_FULLDENSITY, printengine::ID_VERTICAL_LINES,
    printengine::ID_FEEDING_STEP_TEST, printengine::ID_TEST_BITMAP};

bool isTestPrint(int id) {
    for (int t : kTestPrintIds)
        if (t == id) return true;
    return false;
}

// Aborting counts as active too: anything but kJobNone does.
bool jobActive() { return JobState.load() != printengine::kJobNone; }

// The jog speed in drive units: percent of the carriage's top speed.
int jogSpeed() { return static_cast<int>(ParmValue("Motion.Carriage.JogSpeed") * ParmValue("Motion.Carriage.MaxSpeedRange") / 100); }

// Clamped because the result bounds loops that add the colour number to the first pump channel; a
// wrong parameter must not reach outputs beyond the pumps.
int colourCount() { return std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kInkColours); }

}  // namespace

// Wall clock second at which remoteCommand last went on to remote mode; 0 until the first time.
std::atomic<std::int64_t> RemoteWaitStart{0};

// Ids outside the slot range count as not pressed, so a command without a widget slot reads as a
// released key in jogCommand.
bool KvrPanel::pressed(int id) { return id >= 0 && id < kSlotCount && Slot(id).pressed != 0; }

void KvrPanel::closeRemoteUnitPanel() {
    StatusPanelOpen = false;
    ShareWidgetState(ID_CLOSE_REMOTE_PANEL, true);
}

// True means that the id was recognised, not that its action succeeded: a refused move or a
// declined question still returns true. The order of the calls matters, since the handlers run one
// by one and stop at the first true. Handlers also call this method again for the pressure roll,
// so it must stay re-entrant.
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
    // Relies on the ids from ID_ADDUSER to ID_ADDQVADMIN being consecutive; an id placed between
    // them would be taken as a user command.
    if (id >= ID_ADDUSER && id <= ID_ADDQVADMIN) {
        addUser(id);
        return true;
    }
    panelcall::Log("Command %d (value %d) has no action", id, value);
    return false;
}

// Looks in the table first and then handles the ids whose page depends on a setting or which must
// store something before the page opens.
bool KvrPanel::pageCommand(int id) {
    for (const PageRow& row : kPages) {
        if (row.id != id) continue;
        ShowPage(row.page);
        return true;
    }
    switch (id) {
        case ID_INFO:
        case ID_PRINTEDJOBS: ShowPage(ParmInt("Settings.DisablePrintjobList") ? "Info_Firmware" : "Info_PrintedJobs"); return true;
        case kLogsFromInfoMenu:
        case ID_DEBUG_VIEWLOG_FROM_PARMS:
            // Stored before the page opens, so the origin is already set when the page is built.
            LogsPageOrigin = id;
            ShowPage("LogsPage");
            return true;
        case ID_SAVEPARMS:
            ZDurabilityRequest = 0;
            ShowPage("LocalModePage");
            return true;
        default: return false;
    }
}

// Changes between maintenance, local and remote mode, and handles pause, abort and parking. Only
// the home and park ids go on to moveToHome, which alone uses the async flag here.
bool KvrPanel::modeCommand(int id, int value, bool async) {
    KvrApp* app = KvrApp::Instance();
    switch (id) {
        case ID_ENTER_MAINTENANCE:
            if (app) app->AddEventText(122, "Entering maintenance mode", "");
            panelcall::SetPrinterState(printer_state::kMaintenance);
            ShowPage("Diagnostics");
            return true;
        case ID_EXIT_MAINTENANCE:
            // Leaving maintenance logs a user below the service level out.
            if (panelcall::AccessLevel() < 5) Login(false);
            panelcall::InitController(2);
            return true;
        // Goes back through OnCommand, so the panel key takes the same path as the pressure roll
        // command itself.
        case kPanelPressureRollOn: OnCommand(ID_PRESSURE_ROLL, 1, false); return true;
        case kPanelPause:
            // The one key has two meanings: in remote mode it drops to local mode, in local mode
            // it stops the media feed. In the halt state the local page is not opened.
            if (CTRL_IsRemoteMode()) {
                panelcall::Log("EnterLocalMode due to Front/Rear Pause Button pressed");
                panelcall::EnterLocalMode(true);
                if (panelcall::PrinterState() != printer_state::kHaltStatus) ShowPage("LocalModePage");
            } else {
                CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0);
                ShowPage(nullptr);
            }
            return true;
        case ID_LOCAL:
            panelcall::EnterLocalMode(true);
            if (StatusPanelOpen) closeRemoteUnitPanel();
            ShowPage("LocalModePage");
            return true;
        case ID_REMOTE: remoteCommand(); return true;
        case ID_ABORTPRINT:
            if (!jobActive()) return true;
            if (StatusPanelOpen) {
                closeRemoteUnitPanel();
                ShowPage(nullptr);
            }
            // With any job flag set the abort takes effect without a question. Otherwise the
            // machine enters local mode first and then asks, so after a No the job is kept but the
            // machine stays in local mode.
            if (JobFlags.load() != 0) {
                JobState = printengine::kJobAborting;
            } else {
                panelcall::EnterLocalMode(true);
                if (AskYesNo("<Abort current job?>")) JobState = printengine::kJobAborting;
            }
            return true;
        case ID_CLOSE_REMOTE_PANEL:
            // Clears only the flag. closeRemoteUnitPanel would also share the state of this very
            // id.
            StatusPanelOpen = false;
            ShowPage(nullptr);
            return true;
        case kPanelPauseAndPark:
            panelcall::Log("Pause and park");
            // Local mode comes before the move. This id is exempt from the hand-over in
            // moveToHome, so the parking runs within this call.
            panelcall::EnterLocalMode(true);
            moveToHome(id, async);
            return true;
        case ID_HOME:
        case kPanelHomeSecond: moveToHome(id, async); return true;
        case ID_MEDIACODE:
            RecordProductionEvent(production_event::kMediaCode, 0);
            ShowPage(nullptr);
            return true;
        default: return false;
    }
}

// Stops the feed and closes the side panel first, then passes through the login, the pressure roll
// question and the pause reason. A failed login or a refused pause reason leaves the machine in
// local mode, with the feed already stopped.
void KvrPanel::remoteCommand() {
    if (CTRL_IsRemoteMode()) return;
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0);
    closeRemoteUnitPanel();
    ShowPage(nullptr);
    if (ParmInt("Options.LoginRequiredToPrint") && panelcall::AccessLevel() == 0) {
        Login(true);
        // The level is read again because Login's outcome shows only there; level 0 means that
        // nobody is logged in.
        if (panelcall::AccessLevel() == 0) return;
    }
    KvrApp* app = KvrApp::Instance();
    const bool simulated = app && app->ControllerSimulation();
    QVFparm* roll = QVFparm::GetById(ID_PRESSURE_ROLL);
    // The question comes only when no job flag is set, the controller is real, the roll option is
    // on, the roll is off and the request is not disabled. AskYesNo stands last, so the box opens
    // only once all the other conditions hold.
    if (JobFlags.load() == 0 && !simulated && ParmInt("Options.PressureRoll") && roll && static_cast<int>(*roll) == 0 &&
        !ParmInt("Options.DisablePressureRollRequest") && AskYesNo("<Enable pressure roll ?>"))
        OnCommand(ID_PRESSURE_ROLL, 1, false);
    if (!RecordProductionEvent(production_event::kPauseReason, 0)) return;
    // Stamped before the mode change, so that whatever reacts to remote mode finds the new start
    // time.
    RemoteWaitStart = qvf::control::WallClockSeconds();
    panelcall::EnterRemoteMode();
    ShowPage(TestPrintActive.load() ? "TestPrintPage" : "RemoteModePage");
    RollLoweredMode = RollActiveMode.load();
}

// Parks the carriage in three steps: open the capping, drive to the capping position, close the
// capping. Each step must succeed before the next begins. It does nothing if the capping is
// already closed or the job is aborting.
void KvrPanel::moveToHome(int id, bool async) {
    panelcall::Log("Move to home: start (%d)", id);
    panelcall::Record("Move to home: start (%d)", id);
    if (CTRL_GetStatus(ctrl_status::kCappingClosed) || JobState.load() == printengine::kJobAborting) return;
    // The first pass only hands the id over; the work below is done when it comes back with async
    // set.
    if (!async && id != kPanelPauseAndPark) {
        StartAsync(id, true);
        return;
    }
    const int colours = colourCount();
    for (int c = 0; c < colours; ++c) panelcall::SetOutput(ctrl_output::kCappingPump + c, 0);
    const int capping = static_cast<int>(ParmValue("Motion.Carriage.CappingPosition"));
    // Half a millimetre in encoder counts, from a resolution per inch. At 720 counts per inch, 0.5
    // * 720 / 25.4 is 14.17, cut to 14.
    const int halfMm = static_cast<int>(0.5 * ParmValue("Motion.Carriage.EncoderResolution") / 25.4);
    // Reads the live position at each call. With the capping at 1000 and a tolerance of 14, the
    // carriage counts as parked at 1014 and as away at 1015.
    auto away = [&] { return std::abs(capping - CTRL_GetStatus(ctrl_status::kXPosition)) > halfMm; };
    if (away()) {
        panelcall::Log("Move to home: opening capping (x pos = %d, %d)", CTRL_GetStatus(ctrl_status::kXPosition),
                       capping);
        // The carriage must not travel with the capping closed, so a failed opening ends the move
        // here. An opening is not ordered again when the status already shows it open.
        if (!CTRL_GetStatus(ctrl_status::kCappingOpen) && !CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return;
    }
    panelcall::SetOutput(ctrl_output::kXPowerHold, 1);
    if (QVFparm* pumps = QVFparm::GetById(ID_CAPPING_PUMPS)) pumps->SetValue(0);
    // Remembered before the move, because the resume request at the end must depend on the job as
    // it was at the start.
    const bool printing = JobState.load() == printengine::kJobPrinting;
    if (printing) HEAD_GetPrintState(1);
    // Measured a second time: a carriage already in place is not moved, and only the capping
    // closes.
    if (away()) {
        panelcall::Log("Move to home: xpos");
        if (!CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, capping, 0, jogSpeed(), 0, 0, 0)) return;
        panelcall::Log("Move to home: xpos done!");
    }
    if (IsLegacyCappingModel()) {
        const bool pending = ZHeadsBusy.load() != 0;
        if (pending) {
            // A head move still pending is awaited, for at most 30 seconds, before a new height is
            // ordered.
            CTRL_WaitPending(CMD_Z_POSITION, kPendingLimitSeconds);
            // Height in millimetres to encoder counts, plus the offset. A height of 2 at 2540
            // counts per inch with an offset of 100 gives 2 * 2540 / 25.4 + 100 = 300.
            const double target = ParmValueById(ID_HEAD_HEIGHT) * ParmValue("Motion.CarriageHeight.EncoderResolution") / 25.4 +
                                  ParmValue("Motion.CarriageHeight.Offset");
            // Sent without CMD_WAIT, so the capping can close while the heads travel; the second
            // wait below collects the end of this move.
            CTRL_ExecuteCommand(CMD_Z_POSITION, static_cast<int>(target), 0, 0);
        }
        if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1)) return;
        if (pending) {
            CTRL_WaitPending(CMD_Z_POSITION, kPendingLimitSeconds);
            // Cleared only after the wait, so the heads stay marked busy as long as the move may
            // be running.
            ZHeadsBusy = 0;
        }
    } else if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1)) {
        return;
    }
    // Reached only with the carriage parked and the capping closed, so a job is not asked to
    // resume after a failed parking.
    if (printing) ResumeRequest = 1;
    panelcall::SetOutput(ctrl_output::kXPowerHold, 0);
    ShowPage(nullptr);
}

// Serves the keys that act while held, so most ids arrive twice: once with the slot pressed and
// once released. The release sends the stop, which is why each key must handle both.
bool KvrPanel::jogCommand(int id, int value, bool async) {
    const bool down = pressed(id);
    const bool blocked = (MachineStatusFlags.load() & MediaBlockingMask) != 0;
    switch (id) {
        case ID_CAPPING:
            // A toggle: the open status is itself the argument, 1 to close and 0 to open. An open
            // capping reads 1 and is closed; one that is not open is ordered to open.
            if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, CTRL_GetStatus(ctrl_status::kCappingOpen)))
                return true;
            // The home key is shown only while the capping is not closed, since homing does
            // nothing from there.
            ShowWidgets(!CTRL_GetStatus(ctrl_status::kCappingClosed), {ID_HOME});
            return true;
        case ID_CARRIAGE_MAINTENANCE:
            if (!async) {
                StartAsync(id, true);
                return true;
            }
            if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return true;
            {
                // The block limits the power hold to the move: the object switches the drive on if
                // needed and lets go on leaving the block, on the failure path as well.
                const panelcall::CarriageMotion motion;
                if (!panelcall::CarriageMotion::Result(CTRL_ExecuteCommand(
                        CMD_X_POSITION | CMD_WAIT, static_cast<int>(ParmValue("Motion.Carriage.MaintenancePosition")),
                        0, jogSpeed(), 0, 0, 0)))
                    return true;
            }
            ShowPage(nullptr);
            return true;
        case ID_CAPPING_PUMPS: {
            // The capping is opened before the pumps are switched; if that fails, the outputs stay
            // as they were.
            if (CTRL_GetStatus(ctrl_status::kCappingClosed) && !CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0))
                return true;
            const int on = static_cast<int>(ParmValueById(ID_CAPPING_PUMPS));
            for (int c = 0; c < colourCount(); ++c) panelcall::SetOutput(ctrl_output::kCappingPump + c, on);
            ShowPage(nullptr);
            return true;
        }
        case ID_HEADS_UP:
            CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, down ? 1 : 0, 0);
            return true;
        case ID_HEADS_DOWN:
            // The second argument is the direction, 1 for down, and a release sends 0 for both.
            // ID_HEADS_UP always sends direction 0.
            CTRL_ExecuteCommand(CMD_Z_JOG | CMD_WAIT, down ? 1 : 0, down ? 1 : 0);
            return true;
        case ID_KEEPCAPPINGOPEN:
            // Switching the setting on opens the capping at once; switching it off moves nothing.
            if (ParmValueById(ID_KEEPCAPPINGOPEN) != 0) CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0);
            return true;
        case ID_UP:
            if (blocked) return true;
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, down ? -1 : 0);
            return true;
        case ID_DOWN:
            if (blocked) return true;
            // A press that meets the pending question is used up by it, whatever the answer, and
            // the feed needs a new press. A release skips the question, so the stop is not held
            // up.
            if (down && askPressureRoll()) return true;
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, down ? 1 : 0);
            return true;
        case ID_LEFT:
            if (!down && !async) {
                // The async pass comes here even if the key has been released meanwhile, because
                // async is tested first above.
                stopCarriageJog();
            } else if (CTRL_GetStatus(ctrl_status::kCappingClosed) || async) {
                // From the capping the carriage first goes to its printing place, on the command thread.
                if (!async) {
                    StartAsync(id, true);
                    return true;
                }
                if (!CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 0)) return true;
                {
                    const panelcall::CarriageMotion motion;
                    if (!panelcall::CarriageMotion::Result(CTRL_ExecuteCommand(
                            CMD_X_POSITION | CMD_WAIT, static_cast<int>(ParmValue("Motion.Carriage.PrintingPosition")),
                            0, jogSpeed(), 0, 0, 0)))
                        return true;
                }
                ShowWidgets(true, {ID_HOME});
            } else {
                startCarriageJog(1);
            }
            return true;
        case ID_RIGHT:
            if (!down)
                stopCarriageJog();
            else if (!CTRL_GetStatus(ctrl_status::kCappingClosed))
                startCarriageJog(0);
            return true;
        case kPanelJogSpeed: {
            int direction = 0;
            // The difference of the two button states: 1 and 0 give 1, 0 and 1 give -1, and both
            // held or both free give 0.
            if (const MachineRead machine; machine)
                direction = machine->OperatorButtons[3] - machine->OperatorButtons[2];
            adjustJogSpeed(direction);
            return true;
        }
        case ID_MEDIA_FEED_SPEED_MORE: adjustJogSpeed(down ? 1 : 0); return true;
        case ID_MEDIA_FEED_SPEED_LESS: adjustJogSpeed(down ? -1 : 0); return true;
        default: return false;
    }
}

// Any earlier hold is dropped before a new one is taken. carriageJog_ stays set for as long as the
// key is held and is emptied at once if the jog is refused, so power is not kept for a carriage
// that does not move. Direction 1 is left, 0 is right.
void KvrPanel::startCarriageJog(int direction) {
    carriageJog_.reset();
    carriageJog_.emplace();
    if (panelcall::CarriageMotion::Result(CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 1, direction)) != 1)
        carriageJog_.reset();
}

void KvrPanel::stopCarriageJog() {
    // The jog's stop is given whatever else holds; the power goes back once the carriage stands.
    CTRL_ExecuteCommand(CMD_X_JOG | CMD_WAIT, 0, 0);
    carriageJog_.reset();
}

// Passes the direction on to the media axis drive: 1 faster, -1 slower, and 0 when the key is
// released.
void KvrPanel::adjustJogSpeed(int direction) {
    panelcall::Record("AdjustJogSpeed(%d, %d)", jogSpeed(), direction);
    const MachineRead machine;
    if (QVFdrv* unit = machine->MediaAxisUnit) unit->Set("AdjustJogSpeed", nullptr, direction);
}

// Returns true when a pending question was consumed, not when the answer was Yes. The flag is
// cleared before the box opens, so the question comes once until it is set again. During a feed
// the flag is consumed without a box.
bool KvrPanel::askPressureRoll() {
    QVFparm* roll = QVFparm::GetById(ID_PRESSURE_ROLL);
    if (!PressureRollQuestion.load() || !roll || static_cast<int>(*roll) != 0 || !ParmInt("Options.PressureRoll"))
        return false;
    PressureRollQuestion = 0;
    if (CTRL_GetStatus(ctrl_status::kMediaFeeding) == 0 && !ParmInt("Options.DisablePressureRollRequest") &&
        AskYesNo("<Enable pressure roll ?>"))
        OnCommand(ID_PRESSURE_ROLL, 1, false);
    return true;
}

// The feed keys are toggles: a press during a feed stops it, whichever way it runs. Both direction
// keys are ignored in remote mode and below the running state, while the stop command works in any
// state.
bool KvrPanel::feedCommand(int id, int value, bool async) {
    const bool feeding = CTRL_GetStatus(ctrl_status::kMediaFeeding) != 0;
    switch (id) {
        case ID_MEDIA_FEED_FWD:
            if (panelcall::PrinterState() < printer_state::kRunning || CTRL_IsRemoteMode()) return true;
            if (value == 0 && askPressureRoll()) {
                // The question has run; the feed key acts as well.
            }
            // The status is read again instead of using the value from the top, because the
            // question box may have stood open in between.
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, CTRL_GetStatus(ctrl_status::kMediaFeeding) != 0 ? 0 : 1);
            ShowPage(nullptr);
            return true;
        case ID_MEDIA_FEED_REV:
            if (panelcall::PrinterState() < printer_state::kRunning || CTRL_IsRemoteMode()) return true;
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, feeding ? 0 : -1);
            ShowPage(nullptr);
            return true;
        case kPanelMediaFeedStop:
            CTRL_ExecuteCommand(CMD_MEDIA_FEED | CMD_WAIT, 0);
            ShowPage(nullptr);
            return true;
        case ID_MEDIA_COMP_MORE:
        case ID_MEDIA_COMP_LESS:
            if (QVFparm* comp = QVFparm::GetById(ID_FEEDING_COMP)) {
                // One press changes the compensation by 0.01; the shown text is then refreshed
                // from the parameter.
                comp->SetValue(comp->Value() + (id == ID_MEDIA_COMP_MORE ? 0.01 : -0.01));
                RefreshParmText(ID_FEEDING_COMP);
            }
            Refresh(false);
            return true;
        case ID_MEDIA_COUNTER:
            if (AskYesNo("<Reset counter ?>")) {
                panelcall::Record("MediaMeter::Reset()");
                MachineMediaMeter.Reset();
            }
            return true;
        default: return false;
    }
}
