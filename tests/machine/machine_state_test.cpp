// The machine's state made anew: one reset brings every part back to its values at start, so that a second
// machine built in one process, of another model, comes up as it does in a process of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "automation/manual_event.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/legacy/legacy_washer_unit.h"
#include "machine/machine_state.h"
#include "machine/plotter.h"
#include "machine/swathe_semaphore.h"
#include "machine/units/ext_roll.h"
#include "machine/units/media_meter.h"
#include "machine/units/moving_roll.h"
#include "machine/units/unit_tasks.h"
#include "printengine/engine_state.h"
#include "wired_fixture.h"
#include "wired_line.h"

namespace machine_state_test {

// What a machine's run leaves in one part, and whether the part reads as at start again.
struct Leftover {
    const char* part;
    // Must move at least one value away from its start value, otherwise the later check proves
    // nothing about the reset.
    std::function<void()> leave;
    // Called twice: it has to be false right after leave() and true once the reset has run.
    std::function<bool()> atStart;
};

}  // namespace machine_state_test

// Each part is disturbed and checked in turn, then a single ResetMachineState() has to bring them
// all back. The parts stay disturbed together until that call, so a new case must not undo the
// change of an earlier one.
TEST(MachineStateReset, EveryPartReadsAsAtStart) {
    // These states are globals of the process, so values from an earlier test could still be
    // there; the engine's state has a reset of its own.
    printengine::ResetState();
    ASSERT_TRUE(ResetMachineState());
    // Static, because the command layer's table is given its address: the event outlives the test
    // body even if an assertion ends it early, and the lambda can name it without a capture.
    static ManualEvent ownEvent;
    const std::vector<machine_state_test::Leftover> cases = {
        {"status flags and masks",
         [] {
             MachineStatusFlags = status_flag::FoldDetected | status_flag::InkTankLow;
             // This mask is not zero at start, so here zero is the disturbed value; the check
             // compares it with kPrintBlockingMask.
             PrintBlockingMask = 0;
             AcknowledgedFlags = kAcknowledgeableMask;
         },
         [] {
             return MachineStatusFlags == 0 && PrintBlockingMask == kPrintBlockingMask && AcknowledgedFlags == 0 &&
                    AcknowledgeableMask == kAcknowledgeableMask;
         }},
        {"status line",
         [] {
             MachineStatusLine.Text = "Updating motion unit... 5%";
             MachineStatusLine.Ready = true;
         },
         [] { return MachineStatusLine.Text.empty() && !MachineStatusLine.Ready; }},
        {"ramps, options and ink supply",
         [] {
             CarriageDecel = 4000;
             MachineOptionsText = "(WACx1,CAPv2,VALx1)";
             InkTankMode = 2;
             SingleInkChannel = 1;
             PmuReady = 1;
         },
         [] {
             return CarriageDecel == 0 && MachineOptionsText.empty() && InkTankMode == 0 && SingleInkChannel == 0 &&
                    PmuReady == 0;
         }},
        {"command layer",
         [] {
             machine_state::Command().events[CMD_MEDIA_FEED] = &ownEvent;
             machine_state::Command().pendingError = {71, 1, 2};
         },
         [] { return CTRL_CommandEvent(CMD_MEDIA_FEED) == nullptr && CTRL_PendingError().code == 0; }},
        {"housekeeping",
         [] {
             FoldCounter = 5;
             // One element past the first stands for the whole array, here and in the next two
             // lines, so a reset that cleared only element 0 would be noticed.
             IdleCleaningColours[3] = 1;
             CappingPumpCountdown[7] = 30;
             LastTankLow[2] = 0xFF;
         },
         [] { return FoldCounter == 0 && IdleCleaningColours[3] == 0 && CappingPumpCountdown[7] == 0 && LastTankLow[2] == 0; }},
        {"start-up",
         [] {
             CalibrationProgress[1] = 3;
             StartupAbortRequest = true;
         },
         [] { return CalibrationProgress[1] == 0 && !StartupAbortRequest; }},
        {"ink status",
         [] {
             MachineInkStatus.Pressure[2] = -12.5f;
             MachineAmbient.Valid = true;
         },
         [] { return MachineInkStatus.Pressure[2] == 0.0f && !MachineAmbient.Valid; }},
        {"unit tasks",
         [] {
             FillUpSlots[1].Request = 1;
             FillUpMask = 2;
             EndOfMedia = 1;
             ZDurabilityCount = 9;
         },
         [] { return FillUpSlots[1].Request == 0 && FillUpMask == 0 && EndOfMedia == 0 && ZDurabilityCount == 0; }},
        {"moving roll",
         [] {
             RollActiveMode = 2;
             RollButtons.Auto = 1;
             RollTravelPerRev = 314.0;
         },
         [] { return RollActiveMode == 0 && RollButtons.Auto == 0 && RollTravelPerRev == 0.0; }},
        {"external rolls", [] { ExtWinderSettled = true; }, [] { return !ExtWinderSettled; }},
        {"media meter",
         [] {
             // The meter gets the counter's address, so both are checked: a counter still at 12 or
             // a meter still started fails the case.
             MediaCounter = 12.0f;
             MachineMediaMeter.Start(&MediaCounter, 100);
         },
         [] { return MediaCounter == 0.0f && !MachineMediaMeter.Started(); }},
        {"legacy washer", [] { WasherRaise = 1; }, [] { return WasherRaise == 0; }},
        {"remote mode", [] { CTRL_EnterRemoteMode(); },
         [] { return CTRL_IsRemoteMode() == 0 && !RemoteModeEvent().IsSet(); }},
        {"swathe semaphore",
         [] {
             MachineSwatheSemaphore().Release(3);
             MachineSwatheSemaphore().Close();
         },
         [] { return MachineSwatheSemaphore().Count() == 0 && !MachineSwatheSemaphore().Acquire(std::chrono::milliseconds(0)); }},
    };
    for (const auto& c : cases) {
        c.leave();
        // One changed value is enough to make atStart() false, since its terms are joined with &&.
        // A second value that leave() failed to change would go unnoticed here.
        EXPECT_FALSE(c.atStart()) << c.part << ": the change did not show";
    }
    ASSERT_TRUE(ResetMachineState());
    // EXPECT instead of ASSERT, so one run names every part the reset missed.
    for (const auto& c : cases) EXPECT_TRUE(c.atStart()) << c.part;
}

// Model 12 with its external rolls and moving roll, then model 8 on a CAN line, each built, started up and
// brought to ready as its own wired test does; the one reset between them is all that separates the two.
TEST(MachineStateReset, Model12ThenModel8ComeUpInOneProcess) {
    // On true the test ends here and nothing below runs in this process.
    if (wired_test::RanInPrivateNetwork()) return;
    {
        // The inner scope destroys model 12's machine before the reset below, which must not find
        // its threads still running.
        wired_test::WiredBelt w({12, 1800, 2, 2, true, false}, "-minitessa",
                                {{"NVram.ExtUnwinderRollDirection", 1},
                                 {"NVram.ExtWinderRollDirection", 1},
                                 {"Motion.CarriageHeight.MaxPulsesLimit", 100000}});
        ASSERT_TRUE(w.Build()) << FieldBus::GetError().code << " " << ::testing::PrintToString(w.app.Errors());
        // Without this unit the run would not exercise the moving roll, and the test would show
        // less than it claims.
        EXPECT_NE(w.machine.MovingRollUnit, nullptr);
        EXPECT_TRUE(w.StartUp()) << ::testing::PrintToString(w.app.Errors());
        // Compared separately from StartUp()'s result, so an error recorded during a start-up that
        // succeeded still fails the test.
        EXPECT_EQ(w.app.Errors(), std::vector<std::string>{});
        // Argument 0 shuts the machine down, so the loop has stopped before the scope ends.
        EXPECT_EQ(CTRL_Init(0), 1);
        EXPECT_FALSE(w.machine.IsRunning());
    }
    // What model 12's run left behind, gone with the reset.
    EXPECT_GT(CarriageDecel.load(), 0);
    // The check above found a ramp greater than 0, so the zero expected below is the work of this
    // reset and not a value that was never set.
    ASSERT_TRUE(ResetMachineState());
    printengine::ResetState();
    EXPECT_EQ(CarriageDecel.load(), 0);
    // The MachineWiredModel8 test runs this same function without model 12 before it; a failure
    // only here points to state that survived the reset.
    wired_line::Model8StartsUpWipesAndMovesX();
}
