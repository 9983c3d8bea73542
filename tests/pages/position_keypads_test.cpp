// The position and sensor keypads inside the program's keyboard: the live value, its copy into the entry,
// and the axis buttons' commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/widget_flags.h"
#include "keypad_edit.h"
#include "keypad_touch.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/encoder_keypad_pages.h"
#include "pages/parm_tree.h"
#include "platform/winsys/screen.h"
#include "state/machine_model.h"

namespace {

using pagetest::KeypadEdit;
using pagetest::PageBench;
using Lines = std::vector<std::string>;

// Opens the keypad of a position or sensor parameter, feeds the machine's live values by hand and
// compares the commands its buttons send with expected trace lines. Touching the live value copies
// it into the entry, and closing with true commits the entry to the parameter while closing with
// false leaves the edit. Touch is given the number of trace lines expected. Machine state is
// global, so the tests write it directly through Plotter().
void set(const char* key, double value) { QVFparm::Find(key)->SetValue(value, false); }

}  // namespace

TEST(PositionKeypads, ZKeypadMovesTenthsAndJogs) {
    PageBench bench({.model = "12", .level = 5});
    set("Motion.CarriageHeight.EncoderResolution", 1310000);
    Plotter().ZImage.Position = 20000;
    KeypadEdit edit(bench, 923);
    ASSERT_NE(edit.keyboard, nullptr);
    EXPECT_EQ(edit.Text(kCurrentValueId), "  Current position: 20000");
    // One step is 5157 pulses at this resolution. From position 20000 the two step buttons must
    // therefore ask for 20000 + 5157 = 25157 and 20000 - 5157 = 14843.
    EXPECT_EQ(ZTenthMillimetrePulses(1310000), 5157);
    struct Case {
        int id;
        Lines trace;
    };
    const Case cases[] = {
        {185, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 25157, 0, 1)"}},
        {186, {"CTRL_ExecuteCommand(CMD_Z_POSITION|CMD_WAIT, 14843, 0, 1)"}},
        // Momentary: the press and the release.
        {183, {"CTRL_ExecuteCommand(CMD_Z_JOG|CMD_WAIT, 1, 0)", "CTRL_ExecuteCommand(CMD_Z_JOG|CMD_WAIT, 0, 0)"}},
        {184, {"CTRL_ExecuteCommand(CMD_Z_JOG|CMD_WAIT, 1, 1)", "CTRL_ExecuteCommand(CMD_Z_JOG|CMD_WAIT, 0, 0)"}},
    };
    // The jog buttons leave two lines, one for the press and one for the release, so the count
    // passed on differs by row. The live position stays at 20000 throughout, since no row changes
    // it.
    for (const Case& c : cases) EXPECT_EQ(edit.Touch(c.id, c.trace.size()), c.trace) << c.id;
    const auto golden = bench.MatchesGolden("z_encoder_keypad");
    EXPECT_TRUE(golden.ok) << golden.message;
    // The live value copied into the entry and committed.
    Plotter().ZImage.Position = 1234;
    edit.Touch(kCurrentValueId);
    EXPECT_TRUE(edit.Close(true));
    // The new position reaches the parameter through the entry: the touch copies 1234 and the
    // close commits it.
    EXPECT_EQ(QVFparm::GetById(923)->Value(), 1234);
}

TEST(PositionKeypads, XKeypadLeavesTheCappingBeforeJogging) {
    PageBench bench({.model = "12", .level = 5});
    set("Motion.Carriage.CappingPositionZ", 3000);
    set("Motion.Carriage.PrintingPosition", 4000);
    set("Motion.Carriage.JogSpeed", 50);
    set("Motion.Carriage.MaxSpeedRange", 300);
    KeypadEdit edit(bench, 939);
    ASSERT_NE(edit.keyboard, nullptr);
    for (const pagetest::CarriageArrowCase& c : pagetest::CarriageArrowCases()) {
        // 3000 is the capping height set above, so the carriage counts as capped there; 9000 is
        // well away from it. The position is set before each touch because the button decides by
        // the value it finds then.
        Plotter().ZImage.Position = c.capped ? 3000 : 9000;
        EXPECT_EQ(edit.Touch(c.id, c.trace.size()), c.trace) << c.capped << " " << c.id;
    }
    EXPECT_FALSE(edit.Close(false));
}

TEST(PositionKeypads, FoldKeypadsCopyTheSensorValue) {
    PageBench bench({.model = "12", .level = 5});
    PLOTTER& m = Plotter();
    struct Case {
        int parm;
        double abort, pause;
        int copied;
    };
    // 995 shows status 85, 996 status 87.
    m.MediaFeed.PauseFoldInput.SetScale(0, 0, 1000, 1000);
    // Both inputs are scaled from 0..1000 to 0..1000, so a raw 417 is shown and copied as 417.
    m.MediaFeed.AbortFoldInput.SetScale(0, 0, 1000, 1000);
    *m.MediaFeed.PauseFoldInput.RawPtr() = 417;
    *m.MediaFeed.AbortFoldInput.RawPtr() = 623;
    // The two inputs hold different values, so a keypad that read the other one's sensor would
    // fail.
    const Case cases[] = {{995, 0, 0, 417}, {996, 0, 0, 623}};
    for (const Case& c : cases) {
        KeypadEdit edit(bench, c.parm);
        ASSERT_NE(edit.keyboard, nullptr);
        EXPECT_EQ(edit.Text(kCurrentValueId), "  Current position: " + std::to_string(c.copied));
        // Copying a value is no machine command, so the trace has to stay empty.
        EXPECT_TRUE(edit.Touch(kCurrentValueId).empty());
        EXPECT_TRUE(edit.Close(true));
        EXPECT_EQ(QVFparm::GetById(c.parm)->Value(), c.copied) << c.parm;
    }
}

TEST(PositionKeypads, WiperKeypadStepsOnlyWithAWiperDrive) {
    PageBench bench({.model = "12", .level = 5});
    KeypadEdit edit(bench, 1030);
    ASSERT_NE(edit.keyboard, nullptr);
    EXPECT_EQ(edit.Touch(1416, 1), Lines{"CTRL_ExecuteCommand(CMD_WIPER_HOME|CMD_WAIT)"});
    EXPECT_EQ(edit.Touch(1035, 2),
              (Lines{"CTRL_ExecuteCommand(CMD_WIPER_JOG, 1)", "CTRL_ExecuteCommand(CMD_WIPER_JOG, 0)"}));
    // The model's build decides whether there is a wiper unit; the expectations below follow what
    // it made.
    const bool drive = Plotter().WiperUnit != nullptr;
    // The step goes 1114 down from the present position: from 5000 the target would be 3886.
    const int target = drive ? Plotter().WiperUnit->axes[0].actualPosition - 1114 : 0;
    // With a drive one "Move(" line is awaited, without one none.
    const Lines moved = edit.Touch(1033, drive ? 1 : 0, "Move(");
    if (drive) {
        EXPECT_EQ(moved, Lines{"Move(" + std::string(Plotter().WiperUnit->name) + ", 0, " +
                                                      std::to_string(target) + ", keep)"});
    }
    // The keypad stays open while the model changes, so the button must look at the model when
    // touched and not only when the keypad was built.
    MachineModelCode = 5;  // no wiper drive
    edit.Touch(1033, 0, "");
    EXPECT_TRUE(bench.Trace().Lines().empty());
    // The model code is global, so it is put back before the keypad closes and the bench ends.
    MachineModelCode = 12;
    EXPECT_FALSE(edit.Close(false));
}
