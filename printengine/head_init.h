#pragma once
// Heads start-up and shut-down: HEAD_SetState prepares, initialises, restarts, closes or powers off the
// printhead controllers; the initialisation thread starts the controller programs where they are local,
// connects to every controller and checks its boards.
#include <atomic>
#include <cstdint>
#include <string>

#include "printengine/scaled_time.h"
#include "state/head_requests.h"

struct HeadRecord;

// The kinds are printengine::kHeads... (state/head_requests.h). Above 7: nothing.
int HEAD_SetState(std::uint32_t state);
int HEAD_InitThread();
void HEAD_StartControllers();
int QVHC_ConnectThread(int controller);
void QVHC_BootCheck();
HeadRecord* QVHC_GetHeadSerial(int controller, int board);
void HEAD_CloseAll();
void HEAD_SetFailed(int = 0, int = 0);
// "%s%s %d%%" with a percentage, "%s%s" without; an empty text clears it. Busy while percent is -1.
void HEAD_StatusText(const char* text, bool ellipsis, int percent);
// The rows the banks use: every row of the layout, or the chosen count from the chosen first row; also the
// usable nozzles per row.
void HEAD_UpdateBanks();
void HEAD_UpdateBanks(int rows, int firstRow);
// The package name "Dravmaster-346.pkg" and, when "C:/Updates/" holds it, the package itself.
void HEAD_ReferenceVersion(char* packageName, std::size_t size);

namespace printengine {
// What the heads' start-up keeps: the heads' geometry, the layout flags and the status text. A part of the
// engine's state (printengine/engine_state.h).
struct HeadsPart {
    // Head geometry, set by state 6 from the machine model.
    std::atomic<std::int32_t> nozzleGroupFactor{1};
    std::atomic<std::int32_t> dpiX{600}, dpiY{600}, nozzlesUsed{2558}, nozzlesData{2558}, rowGap{432};
    std::atomic<bool> boardsUpdating{false};
    // The job's first active head row and the nozzles of a row that print (the bottom ones disabled excluded).
    std::atomic<std::int32_t> jobFirstRow{0}, usableNozzles{2558};
    std::atomic<bool> layoutChanged{false};
    // Polling cycles of the last boot check.
    std::atomic<int> bootCheckCycles{0};
    // The start-up's text for the start page, under its lock; busy while a percentage is shown.
    char statusText[80] = {};
    std::atomic<bool> statusBusy{false};
};
HeadsPart& Heads();
}  // namespace printengine

inline std::atomic<std::int32_t>& NozzleGroupFactor = printengine::Heads().nozzleGroupFactor;
inline std::atomic<std::int32_t>& HeadDpiX = printengine::Heads().dpiX;
inline std::atomic<std::int32_t>& HeadDpiY = printengine::Heads().dpiY;
inline std::atomic<std::int32_t>& HeadNozzlesUsed = printengine::Heads().nozzlesUsed;
inline std::atomic<std::int32_t>& HeadNozzlesData = printengine::Heads().nozzlesData;
inline std::atomic<std::int32_t>& HeadRowGap = printengine::Heads().rowGap;
inline std::atomic<bool>& BoardsUpdating = printengine::Heads().boardsUpdating;
inline std::atomic<std::int32_t>& JobFirstRow = printengine::Heads().jobFirstRow;
inline std::atomic<std::int32_t>& UsableNozzles = printengine::Heads().usableNozzles;
inline std::atomic<bool>& HeadsLayoutChanged = printengine::Heads().layoutChanged;

namespace printengine {
constexpr int kReferenceVersion = 346;
constexpr int kPackageUpdateAttempts = 3;
constexpr Designed kBootCheckLimit{180000};
constexpr Designed kBootCheckUpdateLimit{360000};
constexpr Designed kBootPollPause{500};
constexpr Designed kMachinePollPause{100};
constexpr Designed kEncoderPollPause{250};
constexpr Designed kRestartPause{3000};
constexpr Designed kPackageRestartPause{12000};
constexpr std::chrono::milliseconds kControllerEndLimit{2000};
constexpr int kSteadyReadings = 4;
constexpr int kSteadyCounts = 3;

std::string HeadsStatusText();
// True while HEAD_InitThread runs.
bool HeadsInitRunning();
bool HeadsStatusBusy();
// Polling cycles of the last boot check, for tests of its time limits.
inline std::atomic<int>& BootCheckCycles = Heads().bootCheckCycles;
// The controller programs this process runs now (their process ids; 0 for none).
int ControllerProcess(int controller);
// Ends the controller programs: TERM to each one's group, then KILL after the limit.
void EndControllerProcesses();
}  // namespace printengine
