#pragma once
// The requests the machine, the application and the pages send to the printhead controllers through the print
// engine: HEAD_SetState's kinds, the spitting sub-commands of QVHC_HeadSpit and the values of the controllers'
// commands 41 and 48. Named once here because callers sit on both sides of the machine/engine boundary.
#include <cstdint>

namespace printengine {
// HEAD_SetState's kinds. The application's run hands its end result (the main window's modal result: power off
// 0, restart 3, Esc 4, update 5, restored 7) straight to HEAD_SetState, so 3, 4 and 7 are the ends that close
// the links and end the controller programs. Above 7: nothing.
constexpr std::uint32_t kHeadsSwitchOff = 0;  // board masks cleared, links closed, programs ended
constexpr std::uint32_t kHeadsStart = 1;      // starts the initialisation thread
constexpr std::uint32_t kHeadsRestart = 2;    // links closed, a pause, then started again
constexpr std::uint32_t kHeadsCloseForRestart = 3;
constexpr std::uint32_t kHeadsCloseForExit = 4;
constexpr std::uint32_t kHeadsPowerOff = 5;   // every present controller powered off, then closed
constexpr std::uint32_t kHeadsPrepare = 6;    // once at boot: geometry by model, board states, semaphores
constexpr std::uint32_t kHeadsCloseForRestored = 7;

// QVHC_HeadSpit's sub-commands (2 to 6; others are refused before anything is sent).
constexpr int kSpitOnIdle = 2;          // the idle spitting, counts from "InkSupply.Spitting.OnIdle..."
constexpr int kSpitOnPrint = 3;         // at the caller's X position, counts from "...OnPrint..."
constexpr int kSpitAbort = 4;           // stops a spitting in progress
constexpr int kSpitPower = 5;           // sent as 2 with the power count "...OnPrintPowerCount"
constexpr int kSpitOnPrintPrepare = 6;  // as 3, armed before the pass reaches the X position

// QVHC_Command41's values: the controllers' encoder report mode.
constexpr int kEncoderReportOff = 0;
constexpr int kEncoderReportDualXCheck = 25;     // while the dual X encoder check scans
constexpr int kEncoderReportDiagnostics = 1000;  // while the heads diagnostics page is shown
// QVHC_Command48's two values before the heads' power output goes off.
constexpr int kHeadsPowerDownNotice = 0;
}  // namespace printengine
