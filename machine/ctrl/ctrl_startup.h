#pragma once
// The start-up sequence that brings a freshly built machine into its ready position, and two service
// procedures with the carriage: the speed calibration and the dual X encoder scan.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

// True when the machine reached its ready position (or nothing was to be done); false at the first failing
// step.
bool CTRL_StartupSequence();
// Finds the carriage speed values of three head firing frequencies; false when the capping could not be
// opened first or the final park failed.
bool CTRL_CalibrateCarriageSpeed();
// Records the carriage encoder against the head controllers' encoders across the print width into
// "dual_x_enc_check.txt"; false when the capping could not be opened, the file not created or the park failed.
bool CTRL_CheckDualXEncoders();

namespace machine_state {
// The start-up's part of the machine's state (machine/machine_state.h).
struct StartupPart {
    std::atomic<std::uint8_t> calibrationProgress[8] = {};
    std::atomic<std::uint8_t> dualXCheckRunning{0};
    std::atomic<bool> abortRequest{false};
};
StartupPart& Startup();
}  // namespace machine_state

// Progress of the calibration: entry 2i forward and 2i + 1 reverse run of speed i; 1 running, 3 done.
inline std::atomic<std::uint8_t> (&CalibrationProgress)[8] = machine_state::Startup().calibrationProgress;
// Set while the dual X scan runs; clearing it stops the scan.
inline std::atomic<std::uint8_t>& DualXCheckRunning = machine_state::Startup().dualXCheckRunning;

// Set by the program's stop: a running start-up sequence ends at its next step or delay.
inline std::atomic<bool>& StartupAbortRequest = machine_state::Startup().abortRequest;

// A restart that holds the machine: the start-up sequences begun before end at their next step or delay, and from
// then on write neither their step texts nor their end (printer state, status line) over what the restart shows. A
// sequence begun before the restart's CtrlRestartDone ends at once the same way: its machine is being taken down.
// The motion such a sequence waits for is halted, and waited for no later than motionsEndBy (the restart waits for
// the sequence within its own limit).
void CtrlEndStartupSequence(
    std::chrono::steady_clock::time_point motionsEndBy = std::chrono::steady_clock::time_point::max());
void CtrlRestartDone();
// On the thread of a start-up sequence that a restart ended: true once the restart's time for the motion it waits
// for has passed.
bool CtrlStartupMotionOverdue();
// A restart asked for (CTRL_Init 2) and not yet decided: until it holds the machine (then CtrlEndStartupSequence) or
// ends without (a refusal, a build since), a start-up sequence that ends holds its end back, so that it never
// reports a machine ready that the restart takes down, nor loses its end to a restart that was refused.
void CtrlRestartAsked();
void CtrlRestartDecided();
// StartupWrite for the sequence's end: waits while a restart asked for is undecided.
bool StartupEndWrite(const std::function<void()>& write);
// True on a thread inside a start-up sequence that a restart ended since it began.
bool CtrlStartupEndedByRestart();
// Runs write unless a restart ended the start-up sequence of the calling thread since it began; a restart waits for
// a write under way. False when not run.
bool StartupWrite(const std::function<void()>& write);

constexpr const char* kDualXCheckFile = "dual_x_enc_check.txt";

// The start-up sequence's delays; tests shorten them.
struct StartupTiming {
    int brakeReleaseMs = 1500;   // Z brake released before homing (models 8, 10, 11, 14)
    int beltPauseMs = 200;       // between the two belt moves
    int beltSettleMs = 1000;     // after the belt check
    int xPowerPulseMs = 5500;    // wake and shake: power on
    int xPowerPauseMs = 1000;    // wake and shake: power off
    int faultClearStepMs = 1000; // one of 30 checks for the fault to clear after a reset pulse
    int xLastPulseMs = 2000;     // the extra power pulse of models 10 to 14
    int xPowerOnMs = 500;        // before homing X
};
void SetStartupTiming(const StartupTiming& timing);
StartupTiming GetStartupTiming();

// How long the start-up sequence waits for the moving roll's homing.
constexpr int kMovingRollHomeLimitMs = 120000;
