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

// A motion of the carriage that a key of the panel or of a page gives. The carriage's drive is powered for it
// (output 28, power and hold), as the move home, a job and a cleaning power it: a drive asked to move without its
// power refuses the motion as halted. The power goes back when the object ends (output 28 off) unless it was on
// before, so that a technician's "Enable" on the diagnostics page stays.
class CarriageMotion {
public:
    CarriageMotion();
    ~CarriageMotion();
    CarriageMotion(const CarriageMotion&) = delete;
    CarriageMotion& operator=(const CarriageMotion&) = delete;
    // The result of the motion's command (1 done), passed on. A motion the drive refused is shown to the operator:
    // most models' error hooks pass the drive's error to the error box; where one keeps a halted drive quiet (it
    // resets it on its own), the drive's error is shown here, so that no key is silent on any model.
    static int Result(int result);

private:
    bool powered_ = false;
};

}  // namespace panelcall
