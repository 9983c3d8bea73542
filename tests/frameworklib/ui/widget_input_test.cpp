/*
 * Drives widgets on a test panel with posted mouse messages and a manual clock, then checks the
 * resulting values, commands, hook calls and layout overrides. Where a test needs parameters, it
 * creates them before show() puts widgets with the same ids on the page, and a press then works
 * the parameter. The input helpers pump messages before they return, so effects can be checked
 * straight away. The parameter registry and the panel hooks are shared by the process, so the
 * fixture resets the one and restores the other.
 */
#include <gtest/gtest.h>

#include <deque>

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/widget_flags.h"
#include "panel_fixture.h"
#include "saved_panel_hooks.h"

namespace {

using namespace uitest;
using Lines = std::vector<std::string>;

// Coordinates offset by 4096 are plain pixels: px(100) is 4196 and places a widget at x = 100.
// Overrides are stored in the same form.
constexpr double px(int pixels) { return 4096 + pixels; }

// Widgets at known pixels on a shown page; parameters bound by id.
struct WidgetInput : ::testing::Test {
    // Declared first and therefore destroyed last, so the clock outlives the panel and the page.
    PanelEnvironment env;
    qvtest::SavedPanelHooks savedHooks;
    TestPanel panel;
    TestPage page{"Input", panel.calls};
    std::vector<std::pair<int, std::uint32_t>> controls;  // id, flags; each at its own row
    // push_back on a deque leaves existing elements where they are, so the c_str() pointers given
    // to AddControl stay valid. A growing vector would move its strings.
    std::deque<std::string> names;                        // the rows keep pointers to their names

    void SetUp() override {
        ResetParmRegistry();
        ASSERT_TRUE(OpenTestPanel(panel));
        page.declare = [this](TestPage&, QVFpage* target) {
            int y = 10;
            for (auto [id, flags] : controls) {
                // Bars are 20 x 200 and other widgets 80 x 40, with 20 pixels between rows: two
                // bars start at y = 10 and y = 230.
                bool bar = (flags & UI_KIND_MASK) == UI_SCROLLBAR;
                names.push_back("ID_" + std::to_string(id));
                target->AddControl(1, 0, 0, px(100), px(y), px(bar ? 20 : 80), px(bar ? 200 : 40), nullptr, flags, id,
                                   names.back().c_str(), "x");
                y += bar ? 220 : 60;
            }
        };
    }
    void TearDown() override {
        // Hooks installed by a test refer to locals of its finished body, so they are removed
        // first.
        savedHooks.Restore();
        ResetParmRegistry();
    }
    // The list is stored before ShowPage because the page's declare callback reads it. Clearing
    // the calls afterwards makes commands() count from this point.
    void show(std::vector<std::pair<int, std::uint32_t>> list) {
        controls = std::move(list);
        panel.ShowPage("Input");
        panel.calls.Clear();
    }
    // dx and dy are offsets inside the widget, and a negative one means its middle: an 80 x 40
    // button is pressed at (40, 20).
    void press(const QVFwidget& w, int dx = -1, int dy = -1) {
        int x = w.x + (dx < 0 ? w.w / 2 : dx), y = w.y + (dy < 0 ? w.h / 2 : dy);
        panel.PostMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
        PumpMessages();
    }
    void move(int x, int y) {
        panel.PostMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y));
        PumpMessages();
    }
    // The button goes up at (0, 0), outside all the widgets, so the tests rely on the release
    // reaching the pressed widget wherever the pointer is.
    void release() {
        panel.PostMessage(WM_LBUTTONUP, 0, MAKELPARAM(0, 0));
        PumpMessages();
    }
    // Time moves in one jump and messages are pumped once after it, so tests of repeated steps
    // advance once per step.
    void advance(int ms) {
        env.clock.AdvanceMillis(ms);
        PumpMessages();
    }
    int commands(int id) {
        int n = 0;
        for (const auto& l : panel.calls.Lines()) n += l == "Input " + std::to_string(id);
        return n;
    }
};

TEST_F(WidgetInput, AHeldScrollArrowStepsAtOnceThenAfter400msThenEvery100ms) {
    show({{200, UI_SCROLLBAR}, {201, UI_SCROLLBAR}});
    QVFwidget& bar = panel.Slot(200);
    // With 5 of 20 rows visible the value runs from 0 to 20 - 5 = 15.
    bar.totalCount = 20;
    bar.visibleCount = 5;
    press(bar, 10, 195);  // the forward arrow at the bar's end
    EXPECT_EQ(bar.value, 1);
    advance(399);
    EXPECT_EQ(bar.value, 1);
    advance(1);
    EXPECT_EQ(bar.value, 2);
    advance(100);
    advance(100);
    EXPECT_EQ(bar.value, 4);
    release();
    advance(1000);
    EXPECT_EQ(bar.value, 4);
    // One command per step: at the press, at 400 ms, and at the two repeats after it.
    EXPECT_EQ(commands(200), 4);

    // Back arrow and page steps stop at the ends.
    press(bar, 10, 5);
    release();
    EXPECT_EQ(bar.value, 3);
    bar.thumbPos = 100;
    bar.thumbLen = 20;
    bar.pageStep = 0;
    // 150 lies beyond the thumb's end at 100 + 20, so the press pages forward. With pageStep 0 the
    // step is the 5 visible rows: 3 + 5 = 8.
    press(bar, 10, 150);
    release();
    EXPECT_EQ(bar.value, 8);

    // The thumb follows the finger: value = range * (p + thumb - start - t - 3) / (L + 6 - 2t - thumbLen).
    bar.value = 0;
    bar.thumbPos = 17;
    bar.thumbLen = 91;
    press(bar, 10, 40);
    // The thumb covers 17 to 107, so a press at 40 takes hold of it instead of paging. The action
    // lasts until the release sets it back to 0.
    EXPECT_EQ(bar.scrollAction, 3);
    move(bar.x + 10, bar.y + 40 + 30);
    // The finger is at p = 70 and t is 20: 15 * 24 / 75 = 4.8, which integer division cuts to 4.
    EXPECT_EQ(bar.value, 15 * (70 + 17 - 40 - 20 - 3) / (200 + 6 - 40 - 91));
    // Far below the bar's end, where the value must stop at its maximum.
    move(bar.x + 10, bar.y + 400);
    EXPECT_EQ(bar.value, 15);
    release();
    EXPECT_EQ(bar.scrollAction, 0);

    // Nothing to scroll: the press does nothing.
    QVFwidget& full = panel.Slot(201);
    full.totalCount = 5;
    full.visibleCount = 5;
    press(full, 10, 195);
    advance(1000);
    release();
    EXPECT_EQ(full.value, 0);
    EXPECT_EQ(commands(201), 0);
}

TEST_F(WidgetInput, GuardedSwitchesNeedA3sHoldOnlyInTheGuardedDirection) {
    struct Case {
        std::uint32_t guard;
        int start;
        bool needsHold;
    };
    const Case cases[] = {
        {UI_HOLD_ON, 0, true}, {UI_HOLD_ON, 1, false}, {UI_HOLD_OFF, 1, true}, {UI_HOLD_OFF, 0, false}};
    for (const Case& c : cases) {
        // Each round binds a new parameter to id 300, so the earlier registration has to be gone
        // before the widget looks it up.
        ResetParmRegistry();
        QVFparm parm("", 0, c.start, 1, static_cast<std::int32_t*>(nullptr), 300, "%.0lf");
        show({{300, UI_BUTTON | c.guard}});
        QVFwidget& sw = panel.Slot(300);
        press(sw);
        if (c.needsHold) {
            EXPECT_EQ(sw.pressed, 1);
            advance(2999);
            EXPECT_EQ(static_cast<int>(parm), c.start);
            advance(1);
        }
        // Checked before the release: an unguarded switch flips at the press and a guarded one
        // when the hold reaches 3000 ms, each with a single command.
        EXPECT_EQ(static_cast<int>(parm), 1 - c.start) << c.guard << " from " << c.start;
        EXPECT_EQ(commands(300), 1);
        release();
        EXPECT_EQ(sw.pressed, 0);
    }
}

TEST_F(WidgetInput, MomentaryAndTristateButtons) {
    QVFparm momentary("", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 310, "%.0lf");
    QVFparm tristate("", 0, 0, 2, static_cast<std::int32_t*>(nullptr), 311, "%.0lf");
    show({{310, UI_BUTTON | UI_MOMENTARY}, {311, UI_BUTTON | UI_TRISTATE}});
    Lines seen;
    page.handles = {310};
    panel.onCommand = nullptr;
    press(panel.Slot(310));
    EXPECT_EQ(static_cast<int>(momentary), 1);
    EXPECT_EQ(panel.Slot(310).pressed, 1);
    EXPECT_EQ(commands(310), 1);
    release();
    EXPECT_EQ(static_cast<int>(momentary), 0);
    // A momentary button sends a command on both edges, at the press with value 1 and at the
    // release with 0.
    EXPECT_EQ(commands(310), 2);

    std::vector<int> values;
    for (int i = 0; i < 4; ++i) {
        press(panel.Slot(311));
        release();
        values.push_back(static_cast<int>(tristate));
    }
    // The value counts up to the parameter's maximum of 2 and then wraps to 0.
    EXPECT_EQ(values, (std::vector<int>{1, 2, 0, 1}));
}

TEST_F(WidgetInput, AWidgetAboveTheUsersLevelOpensTheLogin) {
    QVFparm parm("", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 320, "%.0lf");
    int logins = 0;
    panel_hooks::Login.Install([&] { ++logins; });
    // The test sets no user level, so it relies on the starting level being below 3.
    show({{320, UI_BUTTON | UI_LEVEL(3)}});
    press(panel.Slot(320));
    release();
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(static_cast<int>(parm), 0);
    EXPECT_EQ(commands(320), 0);
}

TEST_F(WidgetInput, OptionsOpenThePopupAndInputFieldsTheKeyboard) {
    static const char* const modes[] = {"Off", "Slow", "Fast", nullptr};
    std::uint8_t mode = 0;
    QVFparm choice("", 0, 0, 2, &mode, 330, modes, "%.0lf");
    QVFparm text("", "abc", 331, "%s", "");
    // Captured by reference, so changing it later changes what the popup returns on the next
    // press.
    int answer = 0;
    Lines asked;
    panel_hooks::PopupList.Install([&](QVFwidget&, const char* title, QVFparm& p) {
        asked.push_back(std::string("popup ") + title);
        return answer;
    });
    // This hook writes the new text itself; returning true reports the edit as accepted, and the
    // command follows.
    panel_hooks::EditParameter.Install([&](const char* title, QVFparm& p) {
        asked.push_back(std::string("keyboard ") + title);
        p.SetText("xyz");
        return true;
    });
    show({{330, UI_BUTTON}, {331, UI_INPUT}});
    press(panel.Slot(330));
    release();
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(commands(330), 0);  // cancelled
    // The popup's answer counts from 1 because 0 means cancelled, so 3 selects index 2, "Fast".
    answer = 3;
    press(panel.Slot(330));
    release();
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(commands(330), 1);
    press(panel.Slot(331));
    release();
    EXPECT_STREQ(panel.Slot(331).valueText, "xyz");
    EXPECT_EQ(commands(331), 1);
    EXPECT_EQ(asked, (Lines{"popup x", "popup x", "keyboard x"}));
}

// A minimal editor that remembers the selection and counts repaints, so the panel's editing path
// runs without a real editor window. Calls the test has no use for do nothing.
class TestEditor : public PanelEditor {
public:
    bool editing = true;
    QVFwidget* selection = nullptr;
    int repaints = 0;
    bool Editing() const override { return editing; }
    QVFwidget* Selection() const override { return selection; }
    void Select(QVFwidget* widget) override { selection = widget; }
    void MarkOverridden(bool) override {}
    void Repaint() override { ++repaints; }
    void Toggle() override { editing = !editing; }
    void ArrowKey(unsigned) override {}
};

TEST_F(WidgetInput, TheEditorSelectsThenDragsWidgetsIntoOverrides) {
    TestEditor editor;
    panel_hooks::Editor.Install([&editor]() -> PanelEditor* { return &editor; });
    show({{340, UI_BUTTON}});
    QVFwidget* w = &panel.Slot(340);
    EXPECT_EQ((std::vector<int>{w->x, w->y, w->w, w->h}), (std::vector<int>{100, 10, 80, 40}));
    struct Hit {
        int dx, dy, edges;
    };
    // Edge bits are 8 left, 4 right, 2 top and 1 bottom; corners add up, as 8 + 2 = 10 does, and
    // 15 means the inside. Row 40 is one past the last row of a 40-pixel widget and gives 0.
    for (Hit h : {Hit{40, 20, 15}, Hit{3, 20, 8}, Hit{77, 20, 4}, Hit{40, 0, 2}, Hit{40, 39, 1}, Hit{2, 2, 10},
                  Hit{0, 20, 0}, Hit{40, 40, 0}})
        EXPECT_EQ(w->EditorHitTest(w->x + h.dx, w->y + h.dy), h.edges) << h.dx << "," << h.dy;

    // The first press on an unselected widget only selects it; dragging starts with the next
    // press.
    press(*w);
    EXPECT_EQ(editor.selection, w);
    EXPECT_EQ(commands(340), 0);
    release();
    press(*w);  // inside, away from the edges: the whole widget moves
    // The press was at the centre, (140, 30), so the move is +10, +5 and the corner goes from
    // (100, 10) to (110, 15).
    move(150, 35);
    release();
    ASSERT_EQ(page.overrides.size(), 1u);
    EXPECT_EQ(page.overrides[0].id, 340);
    EXPECT_STREQ(page.overrides[0].name, "ID_340");
    EXPECT_EQ((std::vector<int>{page.overrides[0].x, page.overrides[0].y, page.overrides[0].w, page.overrides[0].h}),
              (std::vector<int>{4096 + 110, 4096 + 15, 4096 + 80, 4096 + 40}));
    EXPECT_EQ((std::vector<int>{w->x, w->y, w->w, w->h}), (std::vector<int>{110, 15, 80, 40}));
    EXPECT_GE(editor.repaints, 1);

    press(*w, 78, 20);  // the right edge: only the width changes
    // The pointer moves 12 to the right and 5 down. Only the right edge is held, so the width
    // becomes 80 + 12 = 92 and the vertical part is ignored.
    move(w->x + 78 + 12, w->y + 25);
    release();
    EXPECT_EQ((std::vector<int>{w->x, w->y, w->w, w->h}), (std::vector<int>{110, 15, 92, 40}));
    EXPECT_EQ(commands(340), 0);
}

}  // namespace
