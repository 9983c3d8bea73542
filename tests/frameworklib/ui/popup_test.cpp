// List popups at their anchor and floating pages at the touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "frameworklib/ui/qvffloatpage.h"
#include "frameworklib/ui/qvfpopup.h"
#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"

namespace {

using namespace uitest;
using Lines = std::vector<std::string>;

// Adding 4096 marks a coordinate or size as pixels, so px(100) is 4196. Plain small values, such
// as those the floating page below declares, count grid cells.
constexpr double px(int pixels) { return 4096 + pixels; }

// A page with one anchor button at a rectangle of pixels.
struct Popups : DialogFixture {
    // The page keeps a reference to the panel's call record, which exists by now because the base
    // fixture is built first.
    TestPage page{"Anchor", panel.calls};
    int anchorX = 100, anchorY = 100;
    // Owns the characters that the pointers in items refer to; both must stay unchanged while a
    // popup is using the list.
    std::vector<std::string> texts;
    std::vector<const char*> items;

    // The position is kept in members because the declaration runs later, when the page is shown,
    // and reads them through the captured fixture. They must therefore be set before ShowPage.
    void showAnchor(int x, int y) {
        anchorX = x;
        anchorY = y;
        page.declare = [this](TestPage&, QVFpage* target) {
            target->AddControl(1, 0, 0, px(anchorX), px(anchorY), px(80), px(40), nullptr, UI_BUTTON, 330, "ID_ANCHOR",
                               "Mode");
        };
        panel.ShowPage("Anchor");
    }
    // Builds a list that ends with a null pointer, numbered from 0. The strings are all stored
    // before any pointer is taken, since a growing vector moves its strings and would leave
    // earlier pointers dangling. The result is valid until the next call.
    const char* const* list(int count, const std::string& stem) {
        texts.clear();
        items.clear();
        for (int i = 0; i < count; ++i) texts.push_back(stem + std::to_string(i));
        for (const std::string& t : texts) items.push_back(t.c_str());
        items.push_back(nullptr);
        return items.data();
    }
};

TEST_F(Popups, FortyItemsShowInColumnsWhenTheyFitElsePaged) {
    ASSERT_TRUE(openPanel());
    struct Case {
        int anchorX;
        const char* stem;
        int columns, paged, pages;
    };
    // With 14 rows to a column, 40 items need three columns (14 + 14 + 12). Long names make three
    // columns too wide, and an anchor at 650 leaves too little room on its right. Both then fall
    // back to one column on three pages.
    const Case cases[] = {
        {100, "Item ", 3, 0, 1},
        {100, "A rather long item name number ", 1, 1, 3},
        {650, "Item ", 1, 1, 3},
    };
    for (const Case& c : cases) {
        showAnchor(c.anchorX, 100);
        const char* const* items = list(40, c.stem);
        // Popup blocks until it is answered, so it runs on another thread while this one finds the
        // window and touches it.
        auto choice = onThread([&] { return panel.Popup(&panel.Slot(330), "Mode", items, nullptr, 35); });
        auto* popup = waitFor<QVFpopup>();
        ASSERT_NE(popup, nullptr) << c.stem;
        EXPECT_EQ(popup->rows, 14) << c.stem;  // (600 - 85) / 35
        EXPECT_EQ(popup->columns, c.columns) << c.stem;
        EXPECT_EQ(popup->paged, c.paged) << c.stem;
        EXPECT_EQ(popup->pageCount, c.pages) << c.stem;
        // 14 rows below the caption reach past the screen's foot: the list moves up to end 30 pixels above it.
        EXPECT_EQ(popup->listBottom, 570) << c.stem;
        // The 14 rows take 490 pixels, which puts the top of the list at 80 and the caption at 55.
        EXPECT_EQ(popup->listTop, 570 - 14 * 35) << c.stem;
        EXPECT_EQ(popup->captionTop, popup->listTop - 25) << c.stem;
        EXPECT_LE(popup->listRight, 790) << c.stem;
        // This point is above the caption and cancels the popup. Its result is collected before
        // the next case, which rebuilds the strings the popup is reading.
        touch(5, 5);
        EXPECT_EQ(result(choice), 0) << c.stem;
    }
}

TEST_F(Popups, TheScrollColumnTurnsPagesAndATouchChoosesOrCancels) {
    ASSERT_TRUE(openPanel());
    showAnchor(650, 100);
    const char* const* items = list(40, "Item ");
    auto choice = onThread([&] { return panel.Popup(&panel.Slot(330), "Mode", items, nullptr, 35); });
    auto* popup = waitFor<QVFpopup>();
    ASSERT_NE(popup, nullptr);
    ASSERT_EQ(popup->paged, 1);
    // The scroll column lies just right of the list; its lower end turns a page forward and its
    // upper end a page back.
    int scrollX = popup->listRight + 20;
    touch(scrollX, popup->listBottom - 20);  // down
    EXPECT_TRUE(until([&] { return popup->firstShown == 14; }));
    touch(scrollX, popup->listBottom - 20);
    EXPECT_TRUE(until([&] { return popup->firstShown == 28; }));
    // The page starts go 0, 14, 28, and another step would be 42, past the 40 items. If this touch
    // had moved the list anyway, the following step up would not arrive at 14.
    touch(scrollX, popup->listBottom - 20);  // no page after the last
    touch(scrollX, popup->listTop + 20);     // up
    EXPECT_TRUE(until([&] { return popup->firstShown == 14; }));
    EXPECT_TRUE(popup->running);
    // Row 3 of the second page: item 17.
    touch(popup->listLeft + 20, popup->listTop + 3 * 35 + 10);
    // The first row shown is item 14, so row 3 is item 17. The answer counts from 1, which gives
    // 18 and leaves 0 free to mean that nothing was chosen.
    EXPECT_EQ(result(choice), 18);

    // A touch outside the list (the anchor's own place is outside it now) answers 0.
    auto missed = onThread([&] { return panel.Popup(&panel.Slot(330), "Mode", items, nullptr, 35); });
    popup = waitFor<QVFpopup>();
    ASSERT_NE(popup, nullptr);
    touch(popup->listLeft - 30, popup->listTop + 10);
    EXPECT_EQ(result(missed), 0);
}

TEST_F(Popups, AParameterPopupStoresTheChoiceAndAnswersWhetherItChanged) {
    ASSERT_TRUE(openPanel());
    showAnchor(100, 100);
    static const char* const speeds[] = {"Off", "Slow", "Fast", nullptr};
    std::uint8_t speed = 0;
    // This parameter stores the chosen index in speed, and the named one stores the chosen text in
    // name. Both start at item 1: the first by its third argument, though speed is set to 0 above,
    // the second by its text "Slow".
    QVFparm numbered("", 0, 1, 2, &speed, 331, speeds, "%d");
    char name[64] = {};
    QVFparm named("", "Slow", name, 332, speeds);
    struct Case {
        QVFparm* parm;
        int row;  // chosen row
        int answer;
        int value;
    };
    // The cases build on one another and must stay in this order. With a parameter given, the
    // answer is 1 for a change and 0 for none, not the row. A cancelled popup would also answer 0,
    // so the stored value is checked as well.
    const Case cases[] = {
        {&numbered, 1, 0, 1},  // the current item again
        {&numbered, 2, 1, 2},
        {&named, 1, 0, 1},
        {&named, 0, 1, 0},
    };
    for (const Case& c : cases) {
        auto changed = onThread([&] { return panel.Popup(&panel.Slot(330), "Speed", speeds, c.parm, 35); });
        auto* popup = waitFor<QVFpopup>();
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(popup->columns, 1);
        touch(popup->listLeft + 20, popup->listTop + c.row * 35 + 10);
        EXPECT_EQ(result(changed), c.answer) << c.row;
        EXPECT_EQ(static_cast<int>(c.parm->Value()), c.value) << c.row;
    }
    EXPECT_EQ(speed, 2);
    EXPECT_STREQ(name, "Off");
}

TEST_F(Popups, AButtonWithOptionsOpensThePopupAtItself) {
    ASSERT_TRUE(openPanel());
    static const char* const speeds[] = {"Off", "Slow", "Fast", nullptr};
    std::uint8_t speed = 0;
    // Nothing below names this object again. It shares the id 330 with the anchor button, and that
    // is how the button comes to have options to open.
    QVFparm parm("", 0, 0, 2, &speed, 330, speeds, "%d");
    showAnchor(300, 200);
    // The press runs on the UI thread, the popup inside it; another thread answers it.
    auto answer = onThread([&] {
        // Polls for up to 20000 steps of 1 ms and waits for the popup to be running before posting
        // to it. Giving up returns false, which fails the test.
        for (int i = 0; i < 20000; ++i) {
            HWND top = QVFwnd::Host().TopWindowHandle();
            auto* popup = top ? dynamic_cast<QVFpopup*>(CWnd::FromHandle(top)) : nullptr;
            if (popup && popup->running) {
                bool atAnchor = popup->listLeft == 300 && popup->captionTop == 200;
                // With rows of 35 pixels, 80 pixels below the top of the list is in row 2 (70 to
                // 104), so speed becomes 2.
                popup->PostMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(popup->listLeft + 20, popup->listTop + 80));
                return atAnchor;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    });
    touch(&panel.Slot(330));
    PumpMessages();
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(speed, 2);
}

TEST_F(Popups, AnEmptyListOrARowHeightOfNothingIsRefusedWithALogLine) {
    ASSERT_TRUE(openPanel());
    showAnchor(100, 100);
    qvtest::LogRingCapture log;
    static const char* const none[] = {nullptr};
    // Called directly on this thread because an empty list must return at once; a popup that
    // opened here would have no one to answer it.
    EXPECT_EQ(panel.Popup(&panel.Slot(330), "Empty", none, nullptr, 35), 0);
    const char* const* items = list(3, "Item ");
    // A row height of 0 doesn't stop the popup: it opens with 35 instead. The touch 45 pixels down
    // the list is then in row 1, which answers 2.
    auto choice = onThread([&] { return panel.Popup(&panel.Slot(330), "Flat", items, nullptr, 0); });
    auto* popup = waitFor<QVFpopup>();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->rowHeight, 35);
    touch(popup->listLeft + 20, popup->listTop + 35 + 10);
    EXPECT_EQ(result(choice), 2);
    Lines texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Popup Empty not shown: it has no items"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Popup row height 0 refused, 35 used"), texts.end());
}

// A page that records its updates and commands in the floating box.
class FloatingPage : public TestPage {
public:
    // The size is in grid cells of 99 by 59 pixels, so the box becomes 3 * 99 = 297 wide and 2 *
    // 59 = 118 high.
    FloatingPage(const char* name, CallRecord& calls) : TestPage(name, calls) {
        floatWidth = 3;
        floatHeight = 2;
    }
};

TEST_F(Popups, AFloatingPageOpensAtTheTouchInsideTheScreenAndClosesOnATouchOutside) {
    ASSERT_TRUE(openPanel());
    FloatingPage floating("Tools", panel.calls);
    floating.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 0, 0, 2, 1, nullptr, UI_BUTTON | UI_CENTER, 910, "ID_TOOL", "Tool");
    };
    struct Case {
        int touchX, touchY;
        int boxX, boxY;
    };
    // Centring subtracts half the box, 148 and 59. A touch at 790, 590 would push the box off the
    // screen, so it stops at 487, 466. A touch at 5, 5 would give negative positions, so it stops
    // at the 16-pixel margin.
    const Case cases[] = {
        {400, 300, 400 - 148, 300 - 59},             // centred on the touch: 297 by 118
        {790, 590, 800 - 297 - 16, 600 - 118 - 16},  // near the right and bottom edges: 16 pixels from them
        {5, 5, 16, 16},
    };
    for (const Case& c : cases) {
        // No press opens the page here, so the touch position that the box is placed from is set
        // by hand.
        panel.touchX = c.touchX;
        panel.touchY = c.touchY;
        // Without this, the "Tools 910" line of the previous case would satisfy the wait below
        // before the button had been touched.
        panel.calls.Clear();
        auto shown = onThread([&] { panel.ShowFloatPage("Tools", 0, 0); });
        auto* box = waitFor<QVFfloatpage>();
        ASSERT_NE(box, nullptr) << c.touchX;
        EXPECT_EQ(box->boxW, 297);
        EXPECT_EQ(box->boxH, 118);
        EXPECT_EQ(box->boxX, c.boxX) << c.touchX;
        EXPECT_EQ(box->boxY, c.boxY) << c.touchX;
        EXPECT_EQ(floating.owner, box);
        // The page's grid starts at the box.
        const QVFwidget* tool = box->FindWidget(910);
        // The button is declared at cell 0, 0, and its place is the corner of the box plus an
        // inset of 4 pixels across and 5 down.
        EXPECT_EQ(tool->x, c.boxX + 4);
        EXPECT_EQ(tool->y, c.boxY + 5);
        touch(tool);
        EXPECT_TRUE(until([&] {
            Lines l = panel.calls.Lines();
            return std::find(l.begin(), l.end(), "Tools 910") != l.end();
        }));
        touch(box->boxX + 10, box->boxY + 10);  // inside the box: stays open
        // The third box covers x from 16 to 313, where 20 would be inside it, so that case uses
        // 700.
        touch(c.boxX > 100 ? 20 : 700, 300);    // outside: closes
        // Waits for the showing thread to finish, so the page has been released by the time its
        // owner is read.
        result(shown);
        EXPECT_EQ(floating.owner, nullptr);
    }
    // An unknown page shows nothing.
    panel.ShowFloatPage("Nowhere", 0, 0);
}

}  // namespace
