/*
 * Runs test prints one at a time on a detached thread. Unless a hook replaces it, startOnRunner
 * receives the id from TestDraw_Start: a non-zero id saves the current page, closes the data port,
 * enters remote mode and launches threadMain, while id 0 runs endSequence, which stops a live
 * print and goes back to local mode. The thread turns the id into a TestPrint and calls the
 * registered function or the built-in one. Start and end share the Runner under its sequence lock;
 * the thread reports through its own DrawThread. A print that finishes by itself leaves the set-up
 * in place until an end call or the next start.
 */
#include "printengine/test_draw.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/data/head_records.h"
#include "frameworklib/ui/qvfpanel.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/plotter.h"
#include "printengine/head_calls.h"
#include "printengine/head_log.h"
#include "printengine/job_intake.h"
#include "printengine/qvhc_link.h"
#include "printengine/test_prints.h"
#include "printengine/test_prints_alignment.h"
#include "printengine/test_prints_heads.h"
#include "state/print_engine_state.h"

namespace {
using namespace printengine;

constexpr int kBlackColourIndex = 1;
constexpr int kReverse = 1;

// One test-draw thread: it says here when it has finished, so that the end can wait for it.
struct DrawThread {
    std::mutex mutex;
    std::condition_variable finished;
    // Guarded by mutex. Set when the thread's print has returned, or by the start when no thread
    // could be created.
    bool done = false;
    // The end sequence let it go while it still ran: it enables the data port itself when it ends.
    bool orphaned = false;
};

struct Runner {
    // Start and end run one at a time (the command thread starts, the UI thread ends).
    std::mutex sequence;
    // Guarded by sequence. It stays set after the thread has finished, until endSequence resets
    // it, so a non-null pointer means a start not yet ended rather than a running print.
    std::shared_ptr<DrawThread> thread;  // TestDrawThread
    std::shared_ptr<DrawThread> orphan;  // a thread the end could not wait for
    QVFpage* shownPage = nullptr;
    // Atomic because the print thread polls it without a lock while endSequence sets it.
    std::atomic<bool> stop{false};
    std::mutex functionsMutex;
    // Indexed by TestPrint; a null entry falls back to builtIn.
    std::array<TestPrintFunction, static_cast<int>(TestPrint::Count)> functions{};
};

Runner& runner() {
    static Runner r;
    return r;
}

bool alive(const std::shared_ptr<DrawThread>& t) {
    if (!t) return false;
    std::lock_guard lock(t->mutex);
    return !t->done;
}

TestPrintFunction builtIn(TestPrint print) {
    switch (print) {
    case TestPrint::TestDraw: return TestPrint_TestDraw;
    case TestPrint::FeedingCross: return TestPrint_FeedingCross;
    case TestPrint::XEncoderCheck: return TestPrint_XEncoderCheck;
    case TestPrint::Grid: return TestPrint_Grid;
    case TestPrint::PlanarCheck: return TestPrint_PlanarCheck;
    case TestPrint::VerticalLines: return TestPrint_VerticalLines;
    case TestPrint::FeedingTest: return TestPrint_FeedingTest;
    case TestPrint::PrintBitmap: return TestPrint_PrintBitmap;
    case TestPrint::AlignmentPattern: return TestPrint_AlignmentPattern;
    case TestPrint::XFineForward: return TestPrint_XFineForward;
    case TestPrint::XFineReverse: return TestPrint_XFineReverse;
    case TestPrint::HeadOverlayForward: return TestPrint_HeadOverlayForward;
    case TestPrint::HeadOverlayBidirectional: return TestPrint_HeadOverlayBidirectional;
    case TestPrint::XAlignmentCheck: return TestPrint_XAlignmentCheck;
    case TestPrint::XAlignmentForward: return TestPrint_XAlignmentForward;
    case TestPrint::XAlignmentReverse: return TestPrint_XAlignmentReverse;
    case TestPrint::YAlignment: return TestPrint_YAlignment;
    case TestPrint::BidirAlignmentTest: return TestPrint_BidirAlignmentTest;
    case TestPrint::BidirAlignmentCheck: return TestPrint_BidirAlignmentCheck;
    case TestPrint::BidirLongCheck: return TestPrint_BidirLongCheck;
    case TestPrint::AdvanceBidirCheck: return TestPrint_AdvanceBidirCheck;
    case TestPrint::SlantTestAll: return TestPrint_SlantTestAll;
    case TestPrint::StackAdjustAll: return TestPrint_StackAdjustAll;
    case TestPrint::StackFine: return TestPrint_StackFine;
    case TestPrint::ColourStackForward: return TestPrint_ColourStackForward;
    case TestPrint::ColourStackReverse: return TestPrint_ColourStackReverse;
    case TestPrint::HeadSlant: return TestPrint_HeadSlant;
    case TestPrint::FullDensity: return TestPrint_FullDensity;
    case TestPrint::VoltageAdjust30: return TestPrint_VoltageAdjust30;
    case TestPrint::VoltageAdjust20: return TestPrint_VoltageAdjust20;
    case TestPrint::DotsSpeed: return TestPrint_DotsSpeed;
    case TestPrint::HeadParmsA: return TestPrint_HeadParmsA;
    case TestPrint::HeadParmsB: return TestPrint_HeadParmsB;
    case TestPrint::AllLevelsTestDraw: return TestPrint_AllLevelsTestDraw;
    default: return nullptr;
    }
}

TestPrintFunction functionOf(TestPrint print) {
    // Count would index one past the array, and None has no print. The lock below is released on
    // return, before the caller runs the function, so a long print does not block
    // SetTestPrintFunction.
    if (print == TestPrint::None || print == TestPrint::Count) return nullptr;
    std::lock_guard lock(runner().functionsMutex);
    TestPrintFunction f = runner().functions[static_cast<int>(print)];
    return f ? f : builtIn(print);
}

// Runs the end sequence; the caller holds the sequence lock.
void endSequence(Runner& r) {
    PLOG("TestDraw ended");
    // Turns false when the wait below times out; the orphaned thread then opens the port itself as
    // it ends.
    bool portFree = true;
    if (alive(r.thread)) {
        // A print still feeding would go on beside the RIP once the port opens: stop it first.
        r.stop = true;
        JOB_Abort(0, 0, 0);
        std::unique_lock lock(r.thread->mutex);
        // The wait releases the mutex so that threadMain can set done. Since orphaned is written
        // and read under the same mutex as done, a thread that finishes right at the timeout is
        // either seen as done here or finds orphaned set, and the port gets opened in both cases.
        if (!WaitScaled(r.thread->finished, lock, kTestDrawEndWait, [&] { return r.thread->done; })) {
            PLOG("TestDraw thread still running: the data port stays disabled until it ends");
            r.thread->orphaned = true;
            r.orphan = r.thread;
            portFree = false;
        }
    }
    if (BeltMachine().ServiceButton) {
        SleepDesigned(kServiceButtonDelay);
        Plotter().ServiceModeDrop = 1;
    }
    CTRL_EnterLocalMode(true);
    if (portFree) DataPortEnabled = true;
    QVFpanel* panel = QVFpanel::Instance();
    // The exchange stands first so that the flag is cleared even when there is no panel.
    if (StatusPanelOpen.exchange(false) && panel) panel->ShareWidgetState(kStatusPanelControl, true);
    // A thread that still runs keeps its DrawThread alive through its own copy of the pointer.
    r.thread.reset();
    if (panel) {
        // The page saved by the start comes back, except while the emergency stop status is set.
        if (!CTRL_GetStatus(ctrl_status::kEmergencyStop)) panel->ActivatePage(r.shownPage);
        panel->Refresh(false);
    }
}

// Takes self by value so that the mutex and the condition outlive the runner's reset. It must not
// take the sequence lock: endSequence holds that lock while it waits for done, so the wait would
// run into its timeout.
void threadMain(std::int32_t id, std::shared_ptr<DrawThread> self) {
    TestDrawDataThreadFunction(id);
    std::lock_guard lock(self->mutex);
    self->done = true;
    if (self->orphaned) {
        PLOG("TestDraw thread ended after its end sequence: data port enabled");
        DataPortEnabled = true;
    }
    self->finished.notify_all();
}
}  // namespace

namespace printengine {

// Three ids split by a choice. Id 441 gives XAlignmentReverse for alignDirection 1 and
// XAlignmentForward for other values, 452 splits the same way, and 449 gives
// HeadOverlayBidirectional for a directionChoice of 1, 2 or 3. The ids of the choices themselves,
// 456 and 1329, give None.
TestPrint TestPrintOf(std::int32_t id, int alignDirection, int directionChoice) {
    switch (id) {
    case ID_TESTDRAW: return TestPrint::TestDraw;
    case ID_FEEDING_COMP_TEST: return TestPrint::FeedingCross;
    case ID_HEAD_PARMS_TEST_A: return TestPrint::HeadParmsA;
    case ID_HEAD_PARMS_TEST_B: return TestPrint::HeadParmsB;
    case ID_X_ALIGNMENT:
        return alignDirection == kReverse ? TestPrint::XAlignmentReverse : TestPrint::XAlignmentForward;
    case ID_X_ALIGNMENT_CHECK: return TestPrint::XAlignmentCheck;
    case ID_X_ALIGNMENT_TEST_FINE: return TestPrint::XFineForward;
    case ID_X_ALIGNMENT_TEST_FINE_REV: return TestPrint::XFineReverse;
    case ID_X_SW_ENC_CHECK: return TestPrint::XEncoderCheck;
    case ID_SLANT_REL_BLACK:
        return directionChoice != 0 ? TestPrint::HeadOverlayBidirectional : TestPrint::HeadOverlayForward;
    case ID_CHECK_PATTERN: return TestPrint::AlignmentPattern;
    case ID_STACK_ADJUST_TEST: return TestPrint::StackAdjustAll;
    case ID_HEAD_SLANT_STACK:
        return alignDirection == kReverse ? TestPrint::ColourStackReverse : TestPrint::ColourStackForward;
    case ID_CARRIAGE_SLANTTEST: return TestPrint::SlantTestAll;
    case ID_STACK_FINE_TEST: return TestPrint::StackFine;
    case ID_Y_ALIGNMENT_TEST: return TestPrint::YAlignment;
    case ID_TEST_WF_SPEED: return TestPrint::DotsSpeed;
    case ID_TEST_GRID: return TestPrint::Grid;
    case ID_HEAD_SLANT: return TestPrint::HeadSlant;
    case ID_TEST_VADJUST_30KHZ: return TestPrint::VoltageAdjust30;
    case ID_TEST_VADJUST_20KHZ: return TestPrint::VoltageAdjust20;
    case ID_TESTDRAW_ALL_LEVELS: return TestPrint::AllLevelsTestDraw;
    case ID_LONGBIDIRTEST: return TestPrint::BidirLongCheck;
    case ID_PLANAR_TEST: return TestPrint::PlanarCheck;
    case ID_ADVANCE_BIDIR_TEST: return TestPrint::AdvanceBidirCheck;
    case ID_FULLDENSITY: return TestPrint::FullDensity;
    case ID_VERTICAL_LINES: return TestPrint::VerticalLines;
    case ID_BIDIR_ALIGNMENT_TEST: return TestPrint::BidirAlignmentTest;
    case ID_BIDIR_ALIGNMENT_VERIFICATION: return TestPrint::BidirAlignmentCheck;
    case ID_FEEDING_STEP_TEST: return TestPrint::FeedingTest;
    case ID_TEST_BITMAP: return TestPrint::PrintBitmap;
    default: return TestPrint::None;
    }
}

const char* TestPrintName(TestPrint print) {
    static constexpr const char* kNames[] = {
        "none", "Test draw", "Feeding cross", "Head parameters test A", "Head parameters test B",
        "X alignment test forward", "X alignment test reverse", "X alignment check", "X fine test forward",
        "X fine test reverse", "X encoder check", "Head overlay forward", "Head overlay bidirectional",
        "Alignment pattern", "Stack adjust all", "Colour stack/slant forward", "Colour stack/slant reverse",
        "Slant test all", "Fine stack test", "Y alignment test", "Dots speed check", "Grid", "Head slant test",
        "Voltage adjust 30 kHz", "Voltage adjust 20 kHz", "All levels test draw", "Bidirection long check",
        "Planar check", "Advance bidirectional check", "Full density", "Vertical lines",
        "Bidirection alignment test", "Bidirection alignment check", "Feeding test", "Print bitmap"};
    // Catches a missing or extra name but not a swapped one: the names must be kept in the order
    // of the enum.
    static_assert(std::size(kNames) == static_cast<std::size_t>(TestPrint::Count));
    const int i = static_cast<int>(print);
    return i >= 0 && i < static_cast<int>(TestPrint::Count) ? kNames[i] : "none";
}

void SetTestPrintFunction(TestPrint print, TestPrintFunction function) {
    if (print == TestPrint::None || print == TestPrint::Count) return;
    std::lock_guard lock(runner().functionsMutex);
    runner().functions[static_cast<int>(print)] = function;
}

// The result 0 can mean a match in column 0 or no match; the caller cannot tell which.
int ReferenceColumn() {
    const int columns = std::min<int>(ColumnCount.load(), kLayoutColumns);
    for (int c = 0; c < columns; ++c)
        if (ColumnInks[c].inUse && ColumnInks[c].colourIndex == kBlackColourIndex) return c;
    return 0;
}

bool TestPrintStopRequested() { return runner().stop.load(); }


bool TestDrawThreadAlive() {
    Runner& r = runner();
    // Blocks while a start or an end is under way, which can last as long as endSequence waits for
    // a thread.
    std::lock_guard lock(r.sequence);
    return alive(r.thread) || alive(r.orphan);
}

}  // namespace printengine

namespace {

// The runner's side of TestDraw_Start: ends the sequence (id 0) or starts the test print's thread.
void startOnRunner(std::int32_t id) {
    Runner& r = runner();
    std::lock_guard lock(r.sequence);
    if (id == 0) {
        endSequence(r);
        return;
    }
    if (r.thread || alive(r.orphan)) {
        // TestDrawRunning drops to 0 shortly before done is set, so the alive checks cover the gap
        // between the two. A living orphan also refuses the start, because clearing stop below
        // would let it carry on printing. A finished print that was never ended passes this test
        // and is ended first.
        if (TestDrawRunning || alive(r.thread) || alive(r.orphan)) {
            PLOG("TestDrawThreadHandle già esistente!");
            return;
        }
        PLOG("TestDrawThreadHandle inconsistente");
        endSequence(r);
    }
    r.orphan.reset();
    r.stop = false;
    // Set before the thread exists, because the print clears it when it finishes: a later store
    // could overwrite that 0 after a quick print and leave the flag at 1.
    TestDrawRunning = 1;
    QVFpanel* panel = QVFpanel::Instance();
    r.shownPage = panel ? panel->CurrentPage() : nullptr;
    LastJobEndTime = 0;
    DataPortEnabled = false;
    CTRL_EnterRemoteMode();
    auto self = std::make_shared<DrawThread>();
    r.thread = self;
    try {
        std::thread(threadMain, id, self).detach();
    } catch (const std::system_error& e) {
        PLOG("TestDraw thread cannot start: %s", e.what());
        TestDrawRunning = 0;
        std::lock_guard l(self->mutex);
        // Keeps a later end from waiting for a thread that never ran. r.thread stays set, so the
        // next start or end goes through endSequence, which opens the port again.
        self->done = true;
    }
    if (panel) {
        panel->ShowPage("TestPrintPage");
        panel->Refresh(false);
    }
}

}  // namespace

void TestDraw_Start(std::int32_t id) {
    printengine::RecordCall("TestDraw_Start", {id});
    printengine::hooks::ReplaceTestDraw.CallOr(startOnRunner, id);
}

// The two direction choices are read here, on the print thread, and not at the moment of the start
// call. An id without a print draws nothing, yet still needs the end sequence like the others.
int TestDrawDataThreadFunction(std::int32_t id) {
    PLOG("TestDrawDataThreadFunction %d begin", id);
    const int reference = ReferenceColumn();
    const TestPrint print = TestPrintOf(id, static_cast<int>(ParmValueById(ID_X_ALIGN_DIRECTION)),
                                        static_cast<int>(ParmValueById(ID_FULLDENSITY_PRINTDIR)));
    if (TestPrintFunction f = functionOf(print)) f(reference);
    TestDrawRunning = 0;
    PLOG("TestDrawDataThreadFunction %d completed", id);
    return 0;
}

namespace printengine::hooks {
qvf::Hook<void(std::int32_t)> ReplaceTestDraw;
}  // namespace printengine::hooks
