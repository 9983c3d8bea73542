// The media and alignments page on the program's panel: a preset switch stores the edited values under the
// previous name, never over a preset that failed to load; delete and the printing-disabled set; the fields per
// model and option; the test sheet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/data/media.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "page_bench.h"
#include "pages/media_and_alignments_page.h"
#include "start_home_media_support.h"
#include "state/print_engine_state.h"

namespace {

using pagetest::PageBench;

// Cast to the page's own type to reach RememberedName. The cast is unchecked, so the name must
// stay registered to this class.
UI_PAGE_MediaAndAlignments& page() {
    return static_cast<UI_PAGE_MediaAndAlignments&>(*QVFpage::Find("MediaAndAlignments"));
}

// A preset of that width stored as a file, the list rebuilt.
void addPreset(const char* name, std::int16_t width) {
    // MEDIA_Save stores the current record, so the record is changed for the save and put back
    // afterwards. The test's own values survive, and the new scan makes the preset known.
    const MediaRecord kept = CurrentMediaRecord;
    CurrentMediaRecord.width = width;
    ASSERT_EQ(MEDIA_Save(name), 0);
    CurrentMediaRecord = kept;
    MEDIA_Scan(false);
}

// Only writes the name. Storing the old preset and loading the new one happen when the page
// handles command 172.
void choose(const char* name) { QVFparm::Find("Status.CurrentMediaName")->SetText(name, false); }

// A widget that isn't declared has an empty dump and so counts as disabled too.
bool enabled(PageBench& bench, int id) { return bench.Dump(id).find(" en=1 ") != std::string::npos; }

}  // namespace

TEST(MediaAndAlignments, SwitchStoresTheEditedValuesUnderThePreviousName) {
    PageBench bench({.model = "8"});
    JobState = 0;
    addPreset("Cotton", 900);
    ASSERT_TRUE(bench.Show("MediaAndAlignments"));
    // By the time command 172 arrives the status parameter already holds the new name, so this
    // remembered name is what tells the page where to store the edits.
    ASSERT_EQ(page().RememberedName(), kDefaultMediaName);
    CurrentMediaRecord.width = 1234;
    CurrentMediaRecord.bidirAlignment[3] = -7;
    // Taken before the switch, because loading Cotton replaces the record.
    const std::string edited = MEDIA_FileBytes(CurrentMediaRecord);
    choose("Cotton");
    EXPECT_TRUE(page().OnCommand(172, false));
    bench.Pump();
    EXPECT_EQ(pagetest::FileBytes(bench.Folder() / kMediaFolder / kDefaultMediaName), edited);
    EXPECT_EQ(CurrentMediaRecord.width, 900);
    EXPECT_EQ(page().RememberedName(), "Cotton");

    // A preset whose load failed is not written over when the operator moves on.
    const std::filesystem::path bad = bench.Folder() / kMediaFolder / "Broken";
    {
        // The block closes the file before the scan reads the folder. The content has the full
        // preset size, so the length alone doesn't mark it as bad.
        std::ofstream out(bad, std::ios::binary);
        out << std::string(kMediaFileSize, '\x5A');
    }
    MEDIA_Scan(false);
    choose("Broken");
    page().OnCommand(172, false);
    bench.Pump();
    // The file may or may not remain after the failed load. A missing one is read as empty, so the
    // comparison after the next switch works in both cases.
    const std::string afterLoad = std::filesystem::exists(bad) ? pagetest::FileBytes(bad) : std::string();
    // An edit made while Broken is the chosen name, which must not end up in its file.
    CurrentMediaRecord.width = 1500;
    choose("Cotton");
    page().OnCommand(172, false);
    bench.Pump();
    const std::string afterSwitch = std::filesystem::exists(bad) ? pagetest::FileBytes(bad) : std::string();
    EXPECT_EQ(afterSwitch, afterLoad);
    EXPECT_NE(afterSwitch, MEDIA_FileBytes(CurrentMediaRecord));
    EXPECT_EQ(CurrentMediaRecord.width, 900);
}

TEST(MediaAndAlignments, DeleteAndThePrintingSet) {
    PageBench bench({.model = "8"});
    JobState = 0;
    addPreset("Silk", 700);
    ASSERT_TRUE(bench.Show("MediaAndAlignments"));
    EXPECT_FALSE(enabled(bench, 175)) << "Default is never deleted";
    ASSERT_EQ(MEDIA_Load("Silk"), 0);
    // Whether delete is enabled is decided when the page is shown, so loading Silk takes effect
    // only now.
    ASSERT_TRUE(bench.Show("MediaAndAlignments"));
    EXPECT_TRUE(enabled(bench, 175));
    const std::vector<int> printingSet{172, 174, 176, 187, 188, 189, 190, 1333, 1334};
    JobState = 5;
    // The printing set follows JobState on a tick, without the page being shown again. Field 181
    // is outside the set and stays editable.
    bench.Tick();
    for (int id : printingSet) EXPECT_FALSE(enabled(bench, id)) << bench.Dump(id);
    EXPECT_TRUE(enabled(bench, 181));
    JobState = 0;
    bench.Tick();
    for (int id : printingSet) EXPECT_TRUE(enabled(bench, id)) << bench.Dump(id);
    // Shown while printing: delete is off too.
    JobState = 5;
    ASSERT_TRUE(bench.Show("MediaAndAlignments"));
    EXPECT_FALSE(enabled(bench, 175));
    // JobState is a global, so it is put back to idle for the tests that follow.
    JobState = 0;
}

TEST(MediaAndAlignments, FieldsPerModelOptionAndLevel) {
    struct Case {
        const char* model;
        std::vector<std::string> switches;
        int level;
        std::vector<int> present, absent;
    };
    // With the -uv switch, model 12 loses 188, 190 and 204 and gains 179 and 180. The last two
    // rows differ only in level: 207, 208 and 1632 are there at level 4 and missing at 3.
    const Case cases[] = {
        {"8", {}, 0, {187, 188, 189, 190, 1333, 1334, 195}, {204, 179, 207, 208, 178}},
        {"3", {}, 0, {187, 188, 189, 204, 203, 200}, {190, 179}},
        {"12", {"-uv"}, 0, {187, 189, 179, 180, 1623, 1624}, {188, 190, 204}},
        {"12", {}, 4, {187, 188, 189, 190, 204, 1632, 207, 208}, {179}},
        {"12", {}, 3, {205}, {207, 208, 1632}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " level " + std::to_string(c.level));
        // A new bench for each row, as model, level and switches are given when it is made.
        PageBench bench({.model = c.model, .level = c.level, .switches = c.switches});
        JobState = 0;
        ASSERT_TRUE(bench.Show("MediaAndAlignments"));
        for (int id : c.present) EXPECT_NE(bench.Dump(id), "") << id;
        for (int id : c.absent) EXPECT_EQ(bench.Dump(id), "") << id;
    }
}

TEST(MediaAndAlignments, TestSheetMovesTheBelt) {
    PageBench bench({.model = "12", .level = 5});
    JobState = 0;
    QVFparm::Find("Motion.Belt.JogSpeed")->SetValue(20);
    QVFparm::Find("Motion.Belt.MaxSpeedRange")->SetValue(500);
    ASSERT_TRUE(bench.Show("MediaAndAlignments"));
    bench.Trace().Clear();
    EXPECT_TRUE(page().OnCommand(207, false));
    // Waiting between the two commands keeps their trace lines in a fixed order.
    ASSERT_TRUE(bench.WaitCommands());
    EXPECT_TRUE(page().OnCommand(208, false));
    ASSERT_TRUE(bench.WaitCommands());
    // Both buttons move by the same distance with opposite signs. For a jog speed of 20 and a
    // range of 500 the speed argument is 100, equal to 20 percent of the range.
    const std::vector<std::string> expected{"CTRL_ExecuteCommand(CMD_Y_POSITION|CMD_WAIT, 580000, 1, 100, 0)",
                                            "CTRL_ExecuteCommand(CMD_Y_POSITION|CMD_WAIT, -580000, 1, 100, 0)"};
    EXPECT_EQ(pagetest::TraceLines(bench, "CTRL_ExecuteCommand"), expected);
}
