#pragma once
// The machine calls of the main panel that the command layer does not record itself: each is written to the
// panel's call log ("CTRL_SetOutput(<channel>, <value>)") and then made, so a test reads one ordered trace of
// what a command did. The restart of the machine controller can be replaced by a test.
#include <cstdint>
#include <functional>

namespace panelcall {

void SetOutput(int channel, int value);
int EnterLocalMode(bool wait);
int EnterRemoteMode();
void SetPrinterState(std::int32_t state);
// CTRL_Init with the kind, or what a test installed.
int InitController(unsigned kind);
void SetInitController(std::function<int(unsigned)> replacement);
// A line in the application's main log.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line in the panel's call log.
void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The access level of the logged-in user and the machine status code (0 without an application object).
int AccessLevel();
std::int32_t PrinterState();

}  // namespace panelcall
