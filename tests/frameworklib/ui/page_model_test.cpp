/*
 * Checks the way from a page's declaration to the widgets on the panel. AddControl fills a page's
 * table, overrides from a layout file change its rows, and ShowPage runs the declare callbacks,
 * stacks embedded side pages and turns the rows into widget slots. A TestPage can be found by its
 * name from construction until destruction, so it has to exist before ShowPage or EmbedPage names
 * it. Pages and panel note their calls in a CallRecord, which gives the order of show, leave and
 * command calls. Tests that use a panel or layout files create a PanelEnvironment first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "frameworklib/ui/skin_image.h"
#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"
#include "panel_fixture.h"

namespace {

using namespace uitest;
using Lines = std::vector<std::string>;

// Substring search over log lines, so the expected texts can leave out whatever surrounds them in
// the log.
bool anyContains(const Lines& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST(PageModel, AddControlRepeatsRowsWithNumberedNamesAndCaptions) {
    CallRecord calls;
    TestPage page("Repeat", calls);
    // Three rows with steps of 1 and 0.5 from 2,3 give 2,3 then 3,3.5 then 4,4. The ids count up
    // from 100, repeated names get "+1" and "+2", and the captions, ended by null, start over when
    // they run out: A, B, A. The return value is the number of rows now in the table.
    EXPECT_EQ(page.AddControl(3, 1, 0.5, 2, 3, 1, 1, nullptr, UI_BUTTON, 100, "ID_X", "A", "B", nullptr), 3);
    EXPECT_EQ(page.AddControlRow(1, 0, 0, 0, 0, 2, 1, "img", UI_LABEL, 7, "ID_L", "Label"), 4);
    struct Row {
        int id;
        const char* name;
        const char* caption;
        double x, y;
    };
    const Row expected[] = {{100, "ID_X", "A", 2, 3},
                            {101, "ID_X+1", "B", 3, 3.5},
                            {102, "ID_X+2", "A", 4, 4},
                            {7, "ID_L", "Label", 0, 0}};
    for (int i = 0; i < 4; ++i) {
        const PageControl& r = page.table[i];
        EXPECT_EQ(r.id, expected[i].id);
        EXPECT_STREQ(r.name, expected[i].name);
        EXPECT_STREQ(r.caption, expected[i].caption);
        EXPECT_EQ(r.x, expected[i].x);
        EXPECT_EQ(r.y, expected[i].y);
        EXPECT_EQ(r.owner, &page);
    }
    // The table ends with a row whose caption is null, so a reader can walk it without knowing the
    // count.
    EXPECT_EQ(page.table[4].caption, nullptr);
    // The extent is the far edge of the outermost control: it starts at 4 and is 1 wide, which
    // gives 5.
    EXPECT_EQ(page.extentX, 5);
    EXPECT_EQ(page.extentY, 5);
    // A count of 0 adds nothing and still returns the present total.
    EXPECT_EQ(page.AddControl(0, 0, 0, 0, 0, 0, 0, nullptr, 0, 9, "ID_NONE", "x"), 4);
    page.ClearControls();
    EXPECT_EQ(page.table, nullptr);
    EXPECT_EQ(page.rowCount, 0);
}

// A cell is the logical size divided by the grid, less one pixel: 800 / 8 - 1 = 99 and 600 / 10 -
// 1 = 59. What the cells leave over is split between the two sides: 800 - 8 * 99 = 8 gives the
// margin 4, and 600 - 10 * 59 = 10 gives 5.
TEST(PageModel, GridUnitsOfThePanel) {
    PanelEnvironment env;
    TestPanel panel;
    panel.SetLogicalSize(800, 600, 8, 10);
    panel.ComputeGrid();
    EXPECT_EQ(panel.cellWidth, 99);
    EXPECT_EQ(panel.cellHeight, 59);
    EXPECT_EQ(panel.marginX, 4);
    EXPECT_EQ(panel.marginY, 5);
    struct Case {
        double gx, gy, gw, gh;
        int x, y, w, h;
    };
    // A position is margin plus cells: 2,3 gives 4 + 2 * 99 = 202 and 5 + 3 * 59 = 182, and a size
    // of 0 means one cell. Values from 4096 up are plain pixels with 4096 added, without margin.
    // Fractions are cut off, not rounded: 4 + 0.5 * 99 = 53.5 becomes 53 and 2.5 * 99 = 247.5
    // becomes 247.
    const Case cases[] = {
        {0, 0, 1, 1, 4, 5, 99, 59},
        {2, 3, 0, 0, 202, 182, 99, 59},
        {4096 + 700, 4096 + 300, 4096 + 30, 4096 + 48, 700, 300, 30, 48},
        {0.5, 1.5, 2.5, 0.5, 53, 93, 247, 29},
    };
    for (const Case& c : cases) {
        int x = 0, y = 0, w = 0, h = 0;
        panel.GridToPixel(c.gx, c.gy, x, y);
        panel.GridSizeToPixel(c.gw, c.gh, w, h);
        EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.x, c.y, c.w, c.h})) << c.gx << "," << c.gy;
    }
    // -1 continues where the last placement was.
    int x = 0, y = 0;
    // Sets the column that -1 then takes over: x stays 4 + 3 * 99 = 301 while y moves to 5 + 4 *
    // 59 = 241.
    panel.GridToPixel(3, 2, x, y);
    panel.GridToPixel(-1, 4, x, y);
    EXPECT_EQ(x, 301);
    EXPECT_EQ(y, 241);
}

TEST(PageModel, OverridesApplyByNameOrIdAndTakeOnlyTheirBits) {
    CallRecord calls;
    TestPage page("Overrides", calls);
    // Mixes bits an override may replace, the font and the alignment, with bits it must leave
    // alone: the kind, UI_MOMENTARY and the low number 3.
    const std::uint32_t declared = UI_BUTTON | UI_FONT_SMALL | UI_LEFT | UI_MOMENTARY | 3;
    page.AddControl(1, 0, 0, 1, 1, 1, 1, nullptr, declared, 10, "ID_A", "a");
    page.AddControl(1, 0, 0, 2, 1, 1, 1, nullptr, declared, 11, "ID_B", "b");
    // The search by name ends at a row with id 0, so this row hides ID_C behind it from the third
    // override.
    page.AddControl(1, 0, 0, 3, 1, 1, 1, nullptr, UI_LABEL, 0, "ID_ZERO", "z");
    page.AddControl(1, 0, 0, 4, 1, 1, 1, nullptr, declared, 12, "ID_C", "c");

    // An override with id 0 is looked up by name; one with an id and an empty name is looked up by
    // id.
    auto add = [&](int id, const char* name, int x, std::uint32_t flags) {
        LayoutOverride o;
        o.id = id;
        std::strcpy(o.name, name);
        o.x = static_cast<std::int16_t>(x);
        o.y = 4096 + 10;
        o.w = 2;
        o.h = 0;
        o.flags = static_cast<std::int32_t>(flags);
        page.overrides.push_back(o);
    };
    add(0, "ID_B", 4096 + 50, UI_FILLED | UI_LABEL | UI_FONT_BIG | UI_CENTER);  // by name; kind stays
    add(10, "", 5, UI_BLINK);                                                    // by id
    add(0, "ID_C", 7, UI_FILLED);                                                // after an id-0 row: skipped
    add(0, "ID_NONE", 7, UI_FILLED);                                             // no such control
    page.ApplyOverrides(page.table);

    EXPECT_EQ(page.table[1].x, 4096 + 50);
    EXPECT_EQ(page.table[1].y, 4096 + 10);
    EXPECT_EQ(page.table[1].w, 2);
    // Small and left give way to big and center, and UI_FILLED is added. The UI_LABEL of the
    // override is dropped, so the control remains a button.
    EXPECT_EQ(static_cast<std::uint32_t>(page.table[1].flags),
              UI_BUTTON | UI_MOMENTARY | 3 | UI_FILLED | UI_FONT_BIG | UI_CENTER);
    // A match by name writes the control's id back into the override; one without a match keeps 0.
    EXPECT_EQ(page.overrides[0].id, 11);
    EXPECT_EQ(page.table[0].x, 5);
    // This override names neither font nor alignment, and the declared ones are still removed:
    // bits it may set are replaced as a group, not merged.
    EXPECT_EQ(static_cast<std::uint32_t>(page.table[0].flags), UI_BUTTON | UI_MOMENTARY | 3 | UI_BLINK);
    EXPECT_EQ(page.table[3].x, 4);
    EXPECT_EQ(static_cast<std::uint32_t>(page.table[3].flags), declared);
    EXPECT_EQ(page.overrides[2].id, 0);
}

TEST(PageModel, LayoutFileRoundTripsTheEditorsLine) {
    PanelEnvironment env;
    CallRecord calls;
    TestPage page("Layout", calls);
    LayoutOverride up;
    std::strcpy(up.name, "ID_UP");
    up.x = 4096 + 700;
    up.y = 4096 + 300;
    up.w = 4096 + 64;
    up.h = 4096 + 48;
    up.flags = static_cast<std::int32_t>(UI_BUTTON | UI_FONT_MEDIUM | UI_CENTER | UI_FILLED);
    // The numbers are the stored ones, with the 4096 pixel offset included: 4796 is 4096 + 700.
    // UI_BUTTON does not appear because the kind is not written.
    const std::string line = "ID_UP 4796 4396 4160 4144 UI_FONT_MEDIUM|UI_CENTER|UI_FILLED\n";
    EXPECT_EQ(FormatLayoutText({up}), "1\n" + line);

    // The path is relative to the current directory and built from the page's name, hence
    // Layout.pld for the page "Layout".
    std::filesystem::create_directories("Skins/Default/Layout");
    EXPECT_EQ(page.LayoutPath(), "Skins/Default/Layout/Layout.pld");
    page.overrides = {up};
    page.SaveLayout();
    EXPECT_EQ(qvtest::readFile("Skins/Default/Layout/Layout.pld"), "1\n" + line);
    // Emptied so that the row found after LoadLayout must have come from the file.
    page.overrides.clear();
    // What an editor stopped before its rename left goes with the first load; another page's stays.
    qvtest::writeFile("Skins/Default/Layout/Layout.pld.AbC123", "1\n");
    qvtest::writeFile("Skins/Default/Layout/Other.pld.AbC123", "1\n");
    page.LoadLayout();
    EXPECT_FALSE(std::filesystem::exists("Skins/Default/Layout/Layout.pld.AbC123"));
    EXPECT_TRUE(std::filesystem::exists("Skins/Default/Layout/Other.pld.AbC123"));
    ASSERT_EQ(page.overrides.size(), 1u);
    const LayoutOverride& read = page.overrides[0];
    EXPECT_STREQ(read.name, "ID_UP");
    // The file holds names and no ids, so a loaded row has id 0 until it is matched with a
    // control.
    EXPECT_EQ(read.id, 0);
    EXPECT_EQ((std::vector<int>{read.x, read.y, read.w, read.h}), (std::vector<int>{4796, 4396, 4160, 4144}));
    // The kind is not part of the file: it stays as the page declares it.
    EXPECT_EQ(static_cast<std::uint32_t>(read.flags), UI_FONT_MEDIUM | UI_CENTER | UI_FILLED);

    // Another reader: CRLF line ends and unknown flag names are accepted.
    std::vector<LayoutOverride> rows;
    std::string error;
    // The unknown flag is left out and its row stays, with UI_SMALL alone. The -1 survives as a
    // coordinate, since it has a meaning of its own in the grid.
    ASSERT_TRUE(ParseLayoutText("2\r\nA 1 2 3 4 UI_SMALL|UI_NOPE\r\nB -1 0 0 0 UI_LED_ROUND\r\n", rows, error)) << error;
    EXPECT_EQ(rows[0].flags, static_cast<std::int32_t>(UI_SMALL));
    EXPECT_EQ(rows[1].x, -1);

    // Two alignments on one row: the later one holds, and the row writes back as it reads.
    ASSERT_TRUE(ParseLayoutText("1\nID_UP 4796 4396 4160 4144 UI_LEFT_FIT|UI_CENTER\n", rows, error)) << error;
    EXPECT_EQ(static_cast<std::uint32_t>(rows[0].flags) & UI_ALIGN_MASK, UI_CENTER);
    const std::string written = FormatLayoutText(rows);
    std::vector<LayoutOverride> again;
    ASSERT_TRUE(ParseLayoutText(written, again, error)) << error;
    // Compares two written texts instead of the first input: the superfluous alignment is lost on
    // the first pass, and from then on the text must not change.
    EXPECT_EQ(FormatLayoutText(again), written);
}

TEST(PageModel, BrokenLayoutFilesAreRefusedAndThePageKeepsItsLayout) {
    struct Case {
        const char* name;
        const char* text;  // null: no file
        const char* logged;
    };
    // 40 characters, one more than a name may have. Both strings must stay alive through the loop
    // because the table holds just a pointer to the text.
    const std::string longName(40, 'N');
    const std::string longRow = "1\n" + longName + " 1 2 3 4 UI_SMALL\n";
    const Case cases[] = {
        {"missing", nullptr, "no file"},
        {"long name", longRow.c_str(), "longer than 39"},
        {"negative count", "-3\nA 1 2 3 4 UI_SMALL\n", "out of range"},
        {"short file", "3\nA 1 2 3 4 UI_SMALL\nB 1 2 3 4 UI_SMALL\n", "3 rows announced, 2 found"},
        {"bad number", "1\nA 1 x 3 4 UI_SMALL\n", "bad number"},
        {"number too big", "1\nA 1 70000 3 4 UI_SMALL\n", "bad number"},
        {"no count", "ID_UP 1 2 3 4\n", "no row count"},
        {"empty", "", "empty file"},
        {"huge count", "99999999999\n", "out of range"},
    };
    for (const Case& c : cases) {
        // A new environment for each case, so the missing file of the first case is really missing
        // and no case reads the file of another.
        PanelEnvironment env;
        CallRecord calls;
        TestPage page("Broken", calls);
        std::filesystem::create_directories("Skins/Default/Layout");
        // The temporary stream is closed at the end of the statement, so the text is complete on
        // disk before LoadLayout opens it.
        if (c.text) std::ofstream("Skins/Default/Layout/Broken.pld") << c.text;
        // Two old entries, so an empty list afterwards shows that a refused file clears the
        // overrides. The short file proves the same for its two good rows: they are not applied by
        // themselves.
        page.overrides.resize(2);
        qvtest::LogRingCapture log;
        page.LoadLayout();
        EXPECT_TRUE(page.overrides.empty()) << c.name;
        EXPECT_TRUE(anyContains(log.Texts(), c.logged)) << c.name;
        EXPECT_TRUE(anyContains(log.Texts(), "Layout Broken.pld")) << c.name;
    }
}

// A declare callback gets its own page as self and, as target, the page whose table receives the
// rows. EmbedPage runs the side page's callback with the host as target, so the rows of Side1 and
// Side2 end up in main's table.
TEST(PageModel, ShowingAPageWithSidePagesStacksThemAndOffersCommandsInOrder) {
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    CallRecord& calls = panel.calls;
    TestPage side1("Side1", calls), side2("Side2", calls), main("Main", calls), other("Other", calls);
    side1.declare = [](TestPage& self, QVFpage* target) {
        target->AddControl(2, 0, 1, 6, 0, 2, 1, nullptr, UI_BUTTON, 20, "ID_SIDE1", "One", "Two", nullptr);
    };
    side2.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 0, 9, 8, 1, nullptr, UI_LABEL | UI_BLINK, 30, "ID_STATUS", "Status");
    };
    main.declare = [](TestPage& self, QVFpage* target) {
        target->AddControl(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON, 10, "ID_MAIN", "Main");
        self.EmbedPage("Side1", 21);
        self.EmbedPage("Side2", 21);
        // An unknown name is passed over: the stack below holds three pages, and the two side
        // pages before it stay.
        self.EmbedPage("NoSuchPage", 0);
    };
    other.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 1, 1, 1, 1, nullptr, UI_BUTTON, 40, "ID_OTHER", "Other");
    };

    panel.ShowPage("Main");
    ASSERT_EQ(panel.pageCount, 3);
    EXPECT_EQ(panel.pages[0], &main);
    EXPECT_EQ(panel.pages[1], &side1);
    EXPECT_EQ(panel.pages[2], &side2);
    EXPECT_EQ(panel.CurrentPage(), &main);
    EXPECT_EQ(calls.Lines(), (Lines{"show Main", "show Side1", "show Side2"}));
    // One widget from Main, two from Side1 and one from Side2.
    ASSERT_EQ(panel.widgetCount, 4);
    EXPECT_EQ(panel.widgets[0], &panel.Slot(10));
    // The row lies in main's table but keeps the side page as its owner.
    EXPECT_EQ(main.table[1].owner, &side1);
    EXPECT_STREQ(panel.Slot(21).name, "ID_SIDE1+1");
    // The second of two rows that step down by one cell: x is 4 + 6 * 99 = 598 and y is 5 + 59 =
    // 64.
    EXPECT_EQ(panel.Slot(21).x, 4 + 6 * 99);
    EXPECT_EQ(panel.Slot(21).y, 5 + 59);
    EXPECT_EQ(panel.Slot(21).on, 1);  // the embedding's selection
    EXPECT_EQ(panel.blinkIds, (std::set<std::int16_t>{30}));
    EXPECT_TRUE(panel.pageReady);

    calls.Clear();
    // No page handles 99, so it passes through the stack from the host to the last side page and
    // reaches the panel at the end.
    panel.DispatchCommand(99);
    EXPECT_EQ(calls.Lines(), (Lines{"Main 99", "Side1 99", "Side2 99", "panel 99 0"}));
    calls.Clear();
    // Once Side1 accepts the command the walk stops: neither Side2 nor the panel is asked.
    side1.handles = {20};
    panel.DispatchCommand(20);
    EXPECT_EQ(calls.Lines(), (Lines{"Main 20", "Side1 20"}));

    // An unknown name changes nothing; null shows the current stack again.
    calls.Clear();
    qvtest::LogRingCapture log;
    panel.ShowPage("Nowhere");
    EXPECT_EQ(panel.CurrentPage(), &main);
    EXPECT_TRUE(anyContains(log.Texts(), "no page named Nowhere"));
    panel.ShowPage(nullptr);
    // The whole list is compared, so a page left by the failed "Nowhere" would show up here too.
    // The pages are left from the host on, before the first one is shown again.
    EXPECT_EQ(calls.Lines(), (Lines{"leave Main", "leave Side1", "leave Side2", "show Main", "show Side1",
                                    "show Side2"}));
    calls.Clear();
    panel.ShowPage("Other");
    EXPECT_EQ(calls.Lines(), (Lines{"leave Main", "leave Side1", "leave Side2", "show Other"}));
    EXPECT_EQ(panel.pageCount, 1);
    EXPECT_EQ(panel.widgetCount, 1);
    // Slots are found by id and outlive a page change, so the slot of the old button must be
    // marked as no longer listed.
    EXPECT_EQ(panel.Slot(10).listed, 0);
    EXPECT_TRUE(panel.blinkIds.empty());
}

TEST(PageModel, AShownPageIsDrawnWithTheSkinOnTheScreen) {
    PanelEnvironment env;
    SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    TestPage page("Drawn", panel.calls);
    page.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 1, 1, 2, 1, nullptr, UI_BUTTON | UI_FONT_BIG | UI_CENTER, 10, "ID_B", "Button");
    };
    panel.ShowPage("Drawn");
    std::vector<std::uint32_t> screen = winsys::ComposeScreen();
    // The screen is one array of rows 1024 pixels wide, so y * 1024 + x picks a pixel. The mask
    // drops the alpha byte and leaves the colour.
    auto at = [&](int x, int y) { return screen[static_cast<std::size_t>(y) * 1024 + x] & 0xFFFFFF; };
    const QVFwidget& b = panel.Slot(10);
    // The first point lies far from the button, which starts at 103,64 and is two cells wide. The
    // second is four pixels inside its left edge, away from the centred caption.
    std::uint32_t ground = at(700, 550), button = at(b.x + 4, b.y + b.h / 2);
    EXPECT_NE(ground, 0u);  // the skin's background was drawn and flushed
    EXPECT_NE(button, ground);
    // The skin path is process-wide and would otherwise carry over into the tests that follow.
    SetSkinFrameworkPath("");
}

TEST(PageModel, ShowPageOfNothingWithAnEmptyStackDoesNothing) {
    PanelEnvironment env;
    TestPanel panel;
    panel.ShowPage(nullptr);
    EXPECT_EQ(panel.pageCount, 0);
    EXPECT_EQ(panel.CurrentPage(), nullptr);
}

TEST(PageModel, PageListAndPageStackHaveTheirBounds) {
    PanelEnvironment env;
    CallRecord calls;
    qvtest::LogRingCapture log;
    std::vector<std::unique_ptr<TestPage>> pages;
    int before = static_cast<int>(QVFpage::Pages().size());
    // The loop includes kMaxPages, so it creates one page more than the list has room for,
    // whatever was registered before. The last one is the page refused.
    for (int i = before; i <= QVFpage::kMaxPages; ++i)
        pages.push_back(std::make_unique<TestPage>(("P" + std::to_string(i)).c_str(), calls));
    EXPECT_EQ(QVFpage::Pages().size(), static_cast<std::size_t>(QVFpage::kMaxPages));
    EXPECT_EQ(QVFpage::Find(pages.back()->Name()), nullptr);
    EXPECT_TRUE(anyContains(log.Texts(), "the page list holds 64 pages already"));
    EXPECT_NE(qvf::hooks::FindRegisteredPage(pages.front()->Name()), nullptr);
    // Destroying the pages takes them off the list, which also makes room for the two pages
    // created below.
    pages.clear();
    EXPECT_EQ(static_cast<int>(QVFpage::Pages().size()), before);

    TestPanel panel;
    TestPage host("Host", calls), side("Side", calls);
    host.declare = [](TestPage& self, QVFpage*) {
        // Twelve embeddings and the host would make 13 pages. The stack stops at kMaxPages, and an
        // embedding beyond it is logged and left out.
        for (int i = 0; i < 12; ++i) self.EmbedPage("Side", 0);
    };
    panel.ShowPage("Host");
    EXPECT_EQ(panel.pageCount, QVFwnd::kMaxPages);
    EXPECT_TRUE(anyContains(log.Texts(), "Page Side not embedded into Host: 10 pages are stacked already"));
}

TEST(PageModel, FramesAreDrawnIntoTheBackgroundAndMakeNoWidget) {
    PanelEnvironment env;
    TestPanel panel;
    ASSERT_TRUE(OpenTestPanel(panel));
    CallRecord calls;
    TestPage page("Frames", calls);
    page.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 1, 1, 3, 3, nullptr, UI_FRAME | UI_FILLED, 50, "ID_FRAME", "Group");
        target->AddControl(1, 0, 0, 2, 2, 1, 1, nullptr, UI_BUTTON, 51, "ID_IN", "In");
        target->AddControl(1, 0, 0, 2, 3, 1, 1, nullptr, UI_BUTTON | UI_OVERLAY, 52, "ID_CHILD", "Child");
        // The id has no widget slot, so the control is logged and skipped while the rest of the
        // page is still built.
        target->AddControl(1, 0, 0, 2, 3, 1, 1, nullptr, UI_BUTTON, 4000, "ID_FAR", "Too far");
    };
    qvtest::LogRingCapture log;
    panel.ShowPage("Frames");
    // Buttons 51 and 52 count; the frame is just painted and the far control has no slot. The
    // overlay keeps its own widget and is also attached as child to the button declared before it.
    ASSERT_EQ(panel.widgetCount, 2);
    EXPECT_EQ(panel.widgets[0]->id, 51u);
    EXPECT_EQ(panel.widgets[0]->child, &panel.Slot(52));
    EXPECT_EQ(panel.Slot(50).listed, 0);
    EXPECT_TRUE(anyContains(log.Texts(), "Control ID_FAR with id 4000 has no widget slot"));
}

}  // namespace
