#pragma once
// Test prints started by their control id from the pages and the panel: one at a time, on a thread of its own,
// with the RIP's data port closed to job data while it runs.
#include <atomic>
#include <cstdint>

#include "frameworklib/core/hooks/hook.h"
#include "printengine/scaled_time.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"

// Starts the test print of the id; 0 ends the running one (shows the page again, back to local mode).
void TestDraw_Start(std::int32_t id);

namespace printengine {
// A part of the engine's state (printengine/engine_state.h).
struct TestDrawPart {
    // The open flag of the status-and-controls side panel: set by that page, cleared by the panel's command 30 and
    // by the end of a test print.
    std::atomic<bool> statusPanelOpen{false};
};
TestDrawPart& TestDraw();
}  // namespace printengine

inline std::atomic<bool>& StatusPanelOpen = printengine::TestDraw().statusPanelOpen;

// 1 from the start of a test print until its thread has drawn and fed it: the machine's TestPrintActive.
inline std::atomic<std::uint8_t>& TestDrawRunning = TestPrintActive;

// The test-draw thread's routine: finds the reference column and runs the print of the id; returns 0.
int TestDrawDataThreadFunction(std::int32_t id);

namespace printengine {
// The control ids of the test buttons.
constexpr std::int32_t ID_TESTDRAW = 25, ID_FEEDING_COMP_TEST = 197, ID_HEAD_PARMS_TEST_A = 439,
                       ID_HEAD_PARMS_TEST_B = 440, ID_X_ALIGNMENT = 441, ID_X_ALIGNMENT_CHECK = 442,
                       ID_X_ALIGNMENT_TEST_FINE = 443, ID_X_ALIGNMENT_TEST_FINE_REV = 444, ID_X_SW_ENC_CHECK = 445,
                       ID_SLANT_REL_BLACK = 449, ID_CHECK_PATTERN = 450, ID_STACK_ADJUST_TEST = 451,
                       ID_HEAD_SLANT_STACK = 452, ID_CARRIAGE_SLANTTEST = 453, ID_STACK_FINE_TEST = 454,
                       ID_Y_ALIGNMENT_TEST = 455, ID_X_ALIGN_DIRECTION = 456, ID_TEST_WF_SPEED = 459,
                       ID_TEST_GRID = 460, ID_HEAD_SLANT = 589, ID_TEST_VADJUST_30KHZ = 591,
                       ID_TEST_VADJUST_20KHZ = 592, ID_TESTDRAW_ALL_LEVELS = 1322, ID_LONGBIDIRTEST = 1323,
                       ID_PLANAR_TEST = 1324, ID_ADVANCE_BIDIR_TEST = 1325, ID_FULLDENSITY = 1326,
                       ID_VERTICAL_LINES = 1327, ID_FULLDENSITY_PRINTDIR = 1329, ID_BIDIR_ALIGNMENT_TEST = 1333,
                       ID_BIDIR_ALIGNMENT_VERIFICATION = 1334, ID_FEEDING_STEP_TEST = 1336, ID_TEST_BITMAP = 1339;
// The side panel's control whose state the end of a test print shares with the linked units.
constexpr int kStatusPanelControl = ID_CLOSE_REMOTE_PANEL;
// How long the end of a test print waits for a thread that still feeds, after aborting its job.
constexpr Designed kTestDrawEndWait{10000};
constexpr Designed kServiceButtonDelay{1000};

// The prints a control id can name; the variants a choice selects are prints of their own.
enum class TestPrint {
    None,
    TestDraw,
    FeedingCross,
    HeadParmsA,
    HeadParmsB,
    XAlignmentForward,
    XAlignmentReverse,
    XAlignmentCheck,
    XFineForward,
    XFineReverse,
    XEncoderCheck,
    HeadOverlayForward,
    HeadOverlayBidirectional,
    AlignmentPattern,
    StackAdjustAll,
    ColourStackForward,
    ColourStackReverse,
    SlantTestAll,
    StackFine,
    YAlignment,
    DotsSpeed,
    Grid,
    HeadSlant,
    VoltageAdjust30,
    VoltageAdjust20,
    AllLevelsTestDraw,
    BidirLongCheck,
    PlanarCheck,
    AdvanceBidirCheck,
    FullDensity,
    VerticalLines,
    BidirAlignmentTest,
    BidirAlignmentCheck,
    FeedingTest,
    PrintBitmap,
    Count
};

// The print of a control id under the alignment direction choice (0 "Forward", 1 "Reverse") and the direction
// choice (0 forward, 1 to 3 bidirectional); None for an id without a print.
TestPrint TestPrintOf(std::int32_t id, int alignDirection, int directionChoice);
const char* TestPrintName(TestPrint print);

// A print function takes the reference column.
using TestPrintFunction = void (*)(int referenceColumn);
// Replaces the function of a print (tests; the prints built elsewhere register here); null restores the
// built-in one. A print without a function prints nothing.
void SetTestPrintFunction(TestPrint print, TestPrintFunction function);

// The first column in use whose colour is "<Black>", else 0.
int ReferenceColumn();

// Set by the end of a test print while its thread still runs: the print stops at its next check.
bool TestPrintStopRequested();
// True while a test-draw thread lives (also one the end sequence could not wait for).
bool TestDrawThreadAlive();

}  // namespace printengine

namespace printengine::hooks {
// Tests of the callers replace the runner: every call is still recorded, then handed to the one installed
// instead of the runner (none: the runner).
extern qvf::Hook<void(std::int32_t id)> ReplaceTestDraw;
}  // namespace printengine::hooks
