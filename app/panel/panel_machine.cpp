#include "app/panel/panel_machine.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_remote.h"

namespace panelcall {

namespace {
std::mutex initMutex;
std::function<int(unsigned)> initReplacement;
}  // namespace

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

}  // namespace panelcall
