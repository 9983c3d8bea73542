// The layout editor over a panel page: F4 opens and closes it, a touch selects a widget, the editor's rows
// change its override, the arrow keys nudge it and SAVE_LAYOUT writes the page's ".pld" file.
#include <gtest/gtest.h>

#include <filesystem>

#include "frameworklib/ui/monitors/uieditor.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/widget_flags.h"
#include "hud_fixture.h"
#include "panel_fixture.h"
#include "saved_panel_hooks.h"

namespace {

using hudtest::Click;
using hudtest::HudScreen;
using hudtest::WindowOrigin;

constexpr double px(int pixels) { return 4096 + pixels; }
constexpr int kButton = 301;

struct LayoutEditorTest : testing::Test {
    HudScreen screen;
    qvtest::SavedPanelHooks saved;
    uitest::TestPanel panel;
    uitest::TestPage page{"Edit", panel.calls};
    UIeditor& editor = LayoutEditor();

    void SetUp() override {
        ASSERT_TRUE(uitest::OpenTestPanel(panel));
        InstallDebugMonitors();
        page.declare = [](uitest::TestPage&, QVFpage* target) {
            target->AddControl(1, 0, 0, px(100), px(50), px(120), px(40), nullptr, UI_BUTTON | UI_CENTER, kButton,
                               "ID_BUTTON", "Go");
            target->AddControl(1, 0, 0, px(100), px(150), px(120), px(40), nullptr, UI_LABEL, kButton + 1, "ID_LABEL",
                               "Text");
        };
        page.handles = {kButton};
        panel.ShowPage("Edit");
    }
    void TearDown() override {
        CloseDebugMonitors();
        saved.Restore();
    }
    void key(UINT vk, WPARAM modifiers = 0) {
        winsys::InjectKey(vk, 0, modifiers);
        PumpMessages();
    }
    void clickRow(int row) { Click(editor, 20, 20 + 14 * row + 7); }
    void touch(const QVFwidget& w) {
        winsys::InjectMouse(winsys::MouseAction::Down, w.x + w.w / 2, w.y + w.h / 2);
        winsys::InjectMouse(winsys::MouseAction::Up, w.x + w.w / 2, w.y + w.h / 2);
        PumpMessages();
    }
    QVFwidget& button() { return panel.Slot(kButton); }
    // The brightest red of a row's text band in the editor window, as the screen shows it.
    int rowBrightness(int row) {
        POINT o = WindowOrigin(editor);
        int y = o.y + 20 + 14 * row;
        auto seen = screen.Probe({"max " + std::to_string(o.x + 5) + "," + std::to_string(y + 2) + "," +
                                  std::to_string(o.x + 120) + "," + std::to_string(y + 12)});
        return seen.empty() ? -1 : std::stoi(seen[0]);
    }
};

TEST_F(LayoutEditorTest, F4EditsTheSelectionAndSavesTheLayout) {
    key(VK_F1 + 3);
    ASSERT_TRUE(editor.IsOpen());
    EXPECT_TRUE(editor.editing);
    EXPECT_TRUE(editor.showBorders);
    EXPECT_EQ(WindowOrigin(editor).x, 800 + 10);
    EXPECT_EQ(editor.height, 389);

    // A touch selects the widget instead of working it.
    touch(button());
    EXPECT_EQ(editor.selectedId, kButton);
    EXPECT_EQ(editor.Selection(), &button());
    for (const std::string& line : panel.calls.Lines()) EXPECT_NE(line, "Edit 301") << "the touch reached the page";

    // SHOW_IDS with a selection stores the widget's rectangle as its override.
    EXPECT_LT(rowBrightness(UIeditor::kRowShowIds), 150);
    clickRow(UIeditor::kRowShowIds);
    EXPECT_TRUE(editor.showIds);
    EXPECT_GT(rowBrightness(UIeditor::kRowShowIds), 200);
    ASSERT_EQ(page.overrides.size(), 1u);
    const LayoutOverride& o = page.overrides[0];
    EXPECT_EQ(o.id, kButton);
    EXPECT_EQ((std::vector<int>{o.x, o.y, o.w, o.h}), (std::vector<int>{4096 + 100, 4096 + 50, 4096 + 120, 4096 + 40}));
    EXPECT_TRUE(editor.overridden);

    // The font row steps through the eight fonts and comes back; the alignment row through the eleven.
    const std::uint32_t font = button().flags & UI_FONT_MASK;
    for (int k = 1; k <= 8; ++k) {
        clickRow(UIeditor::kRowFont);
        EXPECT_EQ(button().flags & UI_FONT_MASK, (font + 8u * k) & UI_FONT_MASK) << k;
    }
    EXPECT_EQ(button().flags & UI_FONT_MASK, font);
    const std::uint32_t align = (button().flags & UI_ALIGN_MASK) >> 6;
    EXPECT_EQ(align, UI_CENTER >> 6);
    for (int k = 1; k <= 11; ++k) {
        clickRow(UIeditor::kRowAlignment);
        EXPECT_EQ((button().flags & UI_ALIGN_MASK) >> 6, (align + k) % 11) << k;
    }
    clickRow(UIeditor::kRowFirstFlag + 2);  // UI_FILLED
    EXPECT_TRUE(button().flags & UI_FILLED);
    EXPECT_GT(rowBrightness(UIeditor::kRowFirstFlag + 2), 200);
    EXPECT_TRUE(button().flags & UI_BUTTON) << "the kind stays as declared";

    // Arrows move by a pixel, with Shift they resize.
    key(VK_RIGHT);
    key(VK_DOWN);
    key(VK_LEFT, MK_SHIFT);
    EXPECT_EQ((std::vector<int>{button().x, button().y, button().w, button().h}), (std::vector<int>{101, 51, 119, 40}));

    clickRow(UIeditor::kRowSaveLayout);
    std::vector<LayoutOverride> rows;
    std::string error;
    ASSERT_TRUE(ParseLayoutText(qvtest::readFile("Skins/Default/Layout/Edit.pld"), rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].name, "ID_BUTTON");
    EXPECT_EQ(rows[0].x, 4096 + 101);
    EXPECT_EQ(rows[0].w, 4096 + 119);
    EXPECT_TRUE(rows[0].flags & UI_FILLED);

    clickRow(UIeditor::kRowRemoveOverride);
    EXPECT_TRUE(page.overrides.empty());
    EXPECT_FALSE(editor.overridden);
    EXPECT_EQ(button().x, 100);
    // Removing it again changes nothing.
    clickRow(UIeditor::kRowRemoveOverride);
    EXPECT_TRUE(page.overrides.empty());

    // Closing with a selection keeps the rows made since; the page is drawn for use again.
    clickRow(UIeditor::kRowShowBorders);
    EXPECT_FALSE(editor.showBorders);
    EXPECT_EQ(page.overrides.size(), 1u);
    key(VK_F1 + 3);
    EXPECT_FALSE(editor.IsOpen());
    EXPECT_FALSE(editor.editing);
    EXPECT_EQ(page.overrides.size(), 1u);
    touch(button());
    bool reached = false;
    for (const std::string& line : panel.calls.Lines()) reached = reached || line == "Edit 301";
    EXPECT_TRUE(reached) << "after the editor closed a touch works the widget again";
}

TEST_F(LayoutEditorTest, WithoutSelectionOnlyTheOptionsChange) {
    key(VK_F1 + 3);
    ASSERT_TRUE(editor.IsOpen());
    for (int row : std::initializer_list<int>{UIeditor::kRowShowAllWidgets, UIeditor::kRowFont, UIeditor::kRowSaveLayout, 24})
        clickRow(row);
    EXPECT_TRUE(editor.showAllWidgets);
    EXPECT_TRUE(page.overrides.empty());
    EXPECT_FALSE(std::filesystem::exists("Skins/Default/Layout/Edit.pld"));
    // Widgets the page hides show while all are shown.
    panel.ShowWidgets(false, {kButton + 1});
    EXPECT_TRUE(panel.Slot(kButton + 1).visible);
    key(VK_F1 + 3);
    panel.ShowWidgets(false, {kButton + 1});
    EXPECT_FALSE(panel.Slot(kButton + 1).visible);
}

}  // namespace
