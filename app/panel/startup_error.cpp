// The error dialog of the main panel: every error SetError accepted, with the recovery buttons its flags
// allow, and the recovery chosen.
#include <iterator>
#include <thread>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/panel/panel_machine.h"
#include "automation/fieldbus.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "platform/winsys/winsys.h"
#include "printengine/test_draw.h"
#include "state/command_ids.h"
#include "state/printer_state.h"

namespace {

constexpr std::int32_t kSafetyError = 72;
constexpr std::int32_t kFoldSensorError = 71;
// The recovery bits of an error's flags, one per button of the error box (64 has none).
enum : std::int32_t {
    kRecoverRetry = 1,
    kRecoverRestartController = 2,
    kRecoverPowerOff = 4,
    kIgnoreFlag = 8,
    kRecoverMaintenance = 16,
    kRecoverContinue = 32,
    kRestartDuringBoot = 128,
    kRecoverReset = 256,
    kRecoverReinit = 512,
    kRecoverGateways = 1024,
    kRecoverHeadsDiagnostics = 2048,
};
// Used for an error whose flags are 0. The value is 2 + 16 = 18, so such an error offers the
// controller restart and maintenance, and neither restarts by itself nor is ignored.
constexpr std::int32_t kDefaultFlags = kRecoverRestartController | kRecoverMaintenance;
constexpr int kMaxBootRestarts = 2;
constexpr int kSafetyDelayMs = 500;
constexpr int kBootRestartDelayMs = 2000;
constexpr int kLegacyMoveDelayMs = 250;
constexpr int kBusyPollMs = 100;
// A motion that stays busy longer than this gives up the height move.
constexpr std::int64_t kBusyLimitMs = 30000;
constexpr int kLegacyMotionUnit = 103;
constexpr int kInkSupplyUnit = 104;

// The sub-code of the safety error: machine flags first, else the first safety input that is not active.
bool safetySubCode(std::int32_t& subCode, std::int32_t& input) {
    // Read once, so the three tests below judge the same snapshot. Their order is the priority
    // when several flags are set.
    const std::uint32_t flags = MachineStatusFlags.load();
    if (flags & status_flag::DryerFault) {
        subCode = 2;
        return true;
    }
    if (flags & status_flag::UnwinderFailure) {
        subCode = 4;
        return true;
    }
    if (flags & status_flag::WinderFailure) {
        subCode = 5;
        return true;
    }
    const MachineRead machine;
    for (const PLOTTER::DoorEntry& door : machine->DoorTable) {
        // An entry with input 0 ends the table; whatever follows it is not looked at.
        if (door.Input == 0) break;
        if (door.State) continue;
        subCode = 1;
        // Inputs 12 and 20 are reported as 11 and 19, so either input of those pairs leads to the
        // same error text lookup. Any other input is reported under its own number.
        input = door.Input == 12 ? 11 : door.Input == 20 ? 19 : door.Input.load();
        return true;
    }
    return false;
}

void sleepMs(int ms) {
    // The box and the panel's own timers keep running: the wait lets the panel's messages through.
    const std::uint64_t end = GetTickCount64() + static_cast<std::uint64_t>(ms);
    while (GetTickCount64() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Flags are not compared: two records that differ only there count as the same error.
bool sameError(const ErrorRecord& a, const ErrorRecord& b) {
    return a.code == b.code && a.deviceId == b.deviceId && a.value1 == b.value1 && a.value2 == b.value2 &&
           a.value3 == b.value3;
}

}  // namespace

// The first caller to set inError_ handles its error and then empties the queue in order of
// arrival. Calls that come meanwhile, including those made while the box waits for an answer, only
// add to the queue and return at once.
std::int32_t KvrPanel::OnStartupError(const ErrorRecord& error) {
    panelcall::Record("OnStartupError(%d)", error.code);
    if (error.code == 0) return 0;
    if (inError_.exchange(true)) {
        // One more error while the box is open: shown after it, once per code, unit and values.
        std::lock_guard lock(queuedMutex_);
        // Only waiting errors are compared. A repeat of the error now in the box is therefore
        // queued, but just once.
        for (const ErrorRecord& queued : queuedErrors_)
            if (sameError(queued, error)) return 0;
        queuedErrors_.push_back(error);
        panelcall::Record("Queued(%d)", error.code);
        return 0;
    }
    bool restarting = handleError(error);
    while (!restarting && !closing) {
        ErrorRecord next;
        {
            // The lock ends with this block, before handleError runs. Held through the box, it
            // would block each new error that tries to join the queue.
            std::lock_guard lock(queuedMutex_);
            if (queuedErrors_.empty()) break;
            next = std::move(queuedErrors_.front());
            queuedErrors_.pop_front();
        }
        restarting = handleError(next);
    }
    // The automatic restart keeps the flag: nothing more is shown before the program ends.
    if (!restarting) inError_ = false;
    return 0;
}

// Returns true only for the automatic restart during boot. A restart or power off picked in the
// box returns false like any other answer, and the caller's loop then goes on unless closing is
// set.
bool KvrPanel::handleError(const ErrorRecord& original) {
    ErrorRecord error = original;
    // Comes before every decision below, so the axes are stopped even for an error that is then
    // ignored without a box.
    CTRL_StopAxes();
    EventLogger::Instance().Flush();
    if (error.code == kSafetyError) {
        sleepMs(kSafetyDelayMs);
        // Input starts as the error's own second value, so a sub-code found from a machine flag is
        // looked up with that value.
        std::int32_t subCode = 0, input = error.value2;
        QVFapp* app = QVFapp::Instance();
        if (app && safetySubCode(subCode, input)) {
            ErrorInfo info;
            // The record is replaced only when the lookup succeeds; otherwise the box shows the
            // error as it arrived.
            if (app->LookupError(info, kSafetyError, subCode, input, 0, nullptr)) {
                error = info;
            }
        }
        panelcall::Record("SafetyError(%d, %d)", error.value1, error.value2);
    }
    // Placed after the safety lookup, so that a replaced record without flags gets the default
    // too.
    if (error.flags == 0) error.flags = kDefaultFlags;

    QVFparm* retries = QVFparm::Find("Status.StartupRetryCount");
    // Restarts without asking while the count is below 2: counts 0 and 1 restart, and at 2 the
    // error goes on to the checks and the box below. The count is raised before the loop ends, and
    // nothing in this function lowers it.
    if ((error.flags & kRestartDuringBoot) && panelcall::PrinterState() == printer_state::kStopped && retries &&
        static_cast<int>(*retries) < kMaxBootRestarts) {
        panelcall::Log("Error requiring restart during boot!");
        retries->SetValue(static_cast<int>(*retries) + 1);
        panelcall::Record("StartupRetryCount = %d", static_cast<int>(*retries));
        sleepMs(kBootRestartDelayMs);
        panelcall::Record("EndModalLoop(%d)", KvrApp::kResultRestart);
        EndModalLoop(KvrApp::kResultRestart);
        return true;
    }

    // With the ink supply page visible, value1 of 31 keeps the box away for code 500 from unit 104
    // and for code 64 from any unit.
    const bool inkPageQuiet =
        InkSupplyPageVisible.load() && error.value1 == 31 &&
        ((error.code == 500 && error.deviceId == kInkSupplyUnit) || error.code == 64);
    if ((error.flags & kIgnoreFlag) || inkPageQuiet) {
        // The controller's error event is cleared here as well, because this path never reaches
        // the clearing after the box.
        CTRL_ClearErrorEvent();
        return false;
    }

    if (error.deviceId == kLegacyMotionUnit && error.code == 500 &&
        (error.value1 == 38 || error.value1 == 88 || error.value1 == 89)) {
        CTRL_Delay(kLegacyMoveDelayMs);
        const std::uint64_t start = GetTickCount64();
        bool busy = false;
        // The status is read before the time is checked, so busy holds the last reading when the
        // loop ends: false if the motion finished, true if the limit ran out.
        while ((busy = CTRL_GetStatus(ctrl_status::kErrorResetPending) != 0) &&
               GetTickCount64() - start < static_cast<std::uint64_t>(kBusyLimitMs))
            sleepMs(kBusyPollMs);
        if (busy) {
            panelcall::Log("Error %d: the motion stayed busy for 30 s, head height not moved", error.code);
        } else {
            // For example, height 2, resolution 2540 and offset 100 give 2 * 2540 / 25.4 + 100 =
            // 300. The cast in the command drops any fraction.
            const double target = ParmValueById(kHeadHeightId) * ParmValue("Motion.CarriageHeight.EncoderResolution") / 25.4 +
                                  ParmValue("Motion.CarriageHeight.Offset");
            CTRL_ExecuteCommand(CMD_Z_POSITION, static_cast<int>(target), 0, 0);
            ZHeadsBusy = 1;
        }
    }

    // An open status panel is closed before the box appears. pageReady stays false during the page
    // change and is set again only once it is done.
    if (StatusPanelOpen) {
        pageReady = false;
        ShareWidgetState(ID_CLOSE_REMOTE_PANEL, true);
        StatusPanelOpen = false;
        ShowPage(nullptr);
        pageReady = true;
    }

    panelcall::Record("ErrorBox(%d, %d, %d)", error.code, error.value1, error.value2);
    ErrorBoxShown = 1;
    const int bit = showErrorBox(error);
    // Cleared only after the operator has answered, and before the recovery starts, so that an
    // error event raised by the recovery itself is not wiped here.
    CTRL_ClearErrorEvent();
    ErrorBoxShown = 0;
    panelcall::Record("Recovery(%d)", bit);

    // Done after the box closes, whichever button was chosen.
    if (error.code == kFoldSensorError)
        if (const MachineRead machine; PLOTTER* m = machine.Given()) m->UpdateFoldThresholds();
    // Must precede recover, which may show a page of its own, such as the startup page; the other
    // way round this call would come after that choice.
    ShowPage(nullptr);
    recover(bit);
    return false;
}

int KvrPanel::showErrorBox(const ErrorRecord& error) {
    // A dialog a test installed in place of the framework's answers for the box.
    if (panel_hooks::ErrorDialog.Installed() && !panel_hooks::ErrorDialog.Holds(&ShowErrorDialog))
        return panel_hooks::ErrorDialog(*this, error);
    // Pairs each flag bit with its button text; the bit of the chosen button is what recover
    // receives. Flags of 18 match "<Restart>" and "<Maintenance>". The two "<Restart>" entries
    // differ: bit 2 initialises the controller again, bit 128 ends the panel's loop with the
    // restart result.
    static constexpr RecoveryButton kButtons[] = {
        {kRecoverRetry, "<Retry>"},
        {kRecoverRestartController, "<Restart>"},
        {kRecoverPowerOff, "<Power off>"},
        {kIgnoreFlag, "<Ignore>"},
        {kRecoverMaintenance, "<Maintenance>"},
        {kRecoverContinue, "<Continue>"},
        {kRestartDuringBoot, "<Restart>"},
        {kRecoverReset, "<Reset>"},
        {kRecoverReinit, "<Reinit>"},
        {kRecoverGateways, "Recovery"},
        {kRecoverHeadsDiagnostics, "<Heads|diagnostic>"}};
    return ShowRecoveryBox(*this, error, kButtons, std::size(kButtons));
}

// Expects a single bit. The switch compares the whole value, so 0 or a sum of bits does nothing.
void KvrPanel::recover(int bit) {
    switch (bit) {
        case kRecoverRestartController: panelcall::InitController(2); break;
        case kRecoverPowerOff:
            panelcall::Record("EndModalLoop(%d)", KvrApp::kResultPowerOff);
            EndModalLoop(KvrApp::kResultPowerOff);
            break;
        case kRecoverMaintenance:
            // The command is sent only from states below kRunning, while the maintenance state is
            // set in either case.
            if (panelcall::PrinterState() < printer_state::kRunning) OnCommand(ID_ENTER_MAINTENANCE, 0, false);
            panelcall::SetPrinterState(printer_state::kMaintenance);
            break;
        case kRestartDuringBoot:
            panelcall::SetPrinterState(printer_state::kStopped);
            ShowPage(kStartupPageName);
            panelcall::Record("EndModalLoop(%d)", KvrApp::kResultRestart);
            EndModalLoop(KvrApp::kResultRestart);
            break;
        case kRecoverReset: panelcall::SetOutput(ctrl_output::kDriveResetPulse, 1); break;
        // Same reset pulse as kRecoverReset, but the state first goes back to kBuilt and the
        // startup page is shown.
        case kRecoverReinit:
            panelcall::SetPrinterState(printer_state::kBuilt);
            ShowPage(kStartupPageName);
            panelcall::SetOutput(ctrl_output::kDriveResetPulse, 1);
            break;
        case kRecoverGateways:
            // Set before the controller is initialised, so the flag is already there when that
            // begins; otherwise this is the same call as the plain controller restart.
            FieldBus::gatewayRecovery = 1;
            panelcall::InitController(2);
            break;
        case kRecoverHeadsDiagnostics: ShowPage("HeadsDiagnostics"); break;
        default: break;  // "<Retry>", "<Ignore>", "<Continue>": the box only closes
    }
}
