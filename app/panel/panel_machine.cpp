/*
 * Wraps the machine calls the panel makes, so that each is written to the panel's call log before
 * it is carried out. The wrappers tolerate a missing panel or application: nothing is recorded,
 * and the queries answer 0. CarriageMotion holds the carriage drive's power for the length of one
 * move, and its Result turns a refused move into a visible error if the machine shows none itself.
 */
#include "app/panel/panel_machine.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"

namespace panelcall {

namespace {
std::mutex initMutex;
std::function<int(unsigned)> initReplacement;
// The loop takes the power with its next cycles; a motion asked for in the same cycle would find the drive off.
constexpr int kPowerSettleMs = 100;
// The drive's error reaches the application from the loop's error queue, within a cycle or so.
constexpr int kErrorBoxWaitMs = 1000;
}  // namespace

// Does nothing without a panel or a call log. Longer text is cut to 255 characters, as vsnprintf
// keeps the last place for the terminator.
void Record(const char* format, ...) {
    KvrPanel* panel = KvrPanel::Instance();
    qvf::CallLog* log = panel ? panel->GetCallLog() : nullptr;
    if (!log) return;
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log->Record(line);
}

void Log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    KvrApp* app = KvrApp::Instance();
    // The finished line goes through "%s", so a percent sign in it is not read as a format again.
    // Without an application the source is 0.
    EventLogger::Instance().Printf(app ? app->LogSource(KvrApp::LogMain) : 0, "%s", line);
}

void SetOutput(int channel, int value) {
    Record("CTRL_SetOutput(%d, %d)", channel, value);
    CTRL_SetOutput(channel, value);
}

int EnterLocalMode(bool wait) {
    Record("CTRL_EnterLocalMode(%d)", wait ? 1 : 0);
    return CTRL_EnterLocalMode(wait);
}

int EnterRemoteMode() {
    Record("CTRL_EnterRemoteMode()");
    return CTRL_EnterRemoteMode();
}

void SetPrinterState(std::int32_t state) {
    Record("SetPrinterState(%d)", state);
    if (KvrApp* app = KvrApp::Instance()) app->SetPrinterState(state);
}

// Calls the replacement if one is set, otherwise CTRL_Init. It is copied under the lock and called
// outside it, so a replacement may itself call SetInitController without a deadlock.
int InitController(unsigned kind) {
    Record("CTRL_Init(%u)", kind);
    std::function<int(unsigned)> replacement;
    {
        std::lock_guard lock(initMutex);
        replacement = initReplacement;
    }
    return replacement ? replacement(kind) : CTRL_Init(kind);
}

void SetInitController(std::function<int(unsigned)> replacement) {
    std::lock_guard lock(initMutex);
    initReplacement = std::move(replacement);
}

int AccessLevel() {
    KvrApp* app = KvrApp::Instance();
    return app ? app->GetCurrentLogin().level : 0;
}

std::int32_t PrinterState() {
    KvrApp* app = KvrApp::Instance();
    return app ? app->PrinterState() : 0;
}

// Takes the power only if the drive is off, and notes that in powered_. The destructor therefore
// leaves alone a drive that was already on.
CarriageMotion::CarriageMotion() {
    if (CTRL_GetStatus(ctrl_status::kXPower)) return;
    SetOutput(ctrl_output::kXPowerHold, 1);
    powered_ = true;
    CTRL_Delay(kPowerSettleMs);
}

CarriageMotion::~CarriageMotion() {
    if (powered_) SetOutput(ctrl_output::kXPowerHold, 0);
}

// Always returns the result it was given; the rest only makes sure that the operator sees a drive
// error. Anything but 1 counts as failure.
int CarriageMotion::Result(int result) {
    if (result == 1) return result;
    ErrorRecord query;
    {
        // The block ends the machine access before the wait below, which can last a full second.
        const MachineRead machine;
        const QVFdrv* unit = machine ? machine->XAxisUnit : nullptr;
        if (!unit) return result;
        query.code = static_cast<std::int32_t>(unit->axes[machine->XAxisIndex].errorWord.load());
        query.deviceId = unit->deviceId;
        query.deviceName = unit->name;
    }
    // Refused by an interlock, busy or timed out: the command layer says so itself.
    if (query.code == 0) return result;
    // An error that turns up within this time is shown by the machine's own path, so a second box
    // is avoided.
    if (CtrlWaitUntil([] { return CTRL_ErrorPending(); }, kErrorBoxWaitMs)) return result;
    Log("Carriage motion refused by its drive (error %d), shown here: the machine showed none", query.code);
    QVFapp* app = QVFapp::Instance();
    // ExpandError may give no record, and then nothing is offered; otherwise ownership passes to
    // the application.
    if (std::unique_ptr<ErrorRecord> record = app ? app->ExpandError(query, false) : nullptr)
        app->OfferError(std::move(record));
    return result;
}

}  // namespace panelcall
