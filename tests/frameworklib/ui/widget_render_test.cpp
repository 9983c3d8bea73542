#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "ui_fixture.h"

namespace {

using uitest::RecordingWindow;
using uitest::UiEnvironment;

class LevelHost : public uitest::RecordingHost {
public:
    int level = 0;
    int AccessLevel() const override { return level; }
};

struct Rgb {
    int r, g, b;
};

// Widgets on the shipped skin in a 400 x 300 window, drawn into its work buffer.
class WidgetRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { winsys::StartScreen({400, 300, winsys::Backend::Headless}); }
    UiEnvironment env;
    LevelHost host;
    RecordingWindow window;
    Rgb background{};

    void SetUp() override {
        host.width = 400;
        host.height = 300;
        QVFwnd::SetHost(&host);
        SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
        SelectSkin(nullptr, true);
        ASSERT_TRUE(window.Create(400, 300));
        window.pageReady = true;
        window.DrawBackground(nullptr);
        window.DrawBackground(Skin().elements[kSkinBackground]);
        window.RestoreBackground(0, 0, 0, 0);
        background = at(399, 299);
    }
    void TearDown() override {
        window.ClearWidgets();
        made.clear();
        QVFwnd::SetHost(&env.host);
        SetSkinFrameworkPath("");
    }

    QVFwidget* make(int x, int y, int w, int h, const char* text, std::uint32_t flags, const char* icon = nullptr) {
        auto* widget = new QVFwidget;
        // 0 asks for the automatic size; other sizes are pixels.
        widget->Create(&window, 4096 + x, 4096 + y, w ? 4096 + w : 0, h ? 4096 + h : 0, text, icon, 1 + window.widgetCount, "", flags,
                       nullptr);
        widget->visible = 1;
        window.AppendWidget(widget);
        made.emplace_back(widget);
        return widget;
    }
    std::vector<std::unique_ptr<QVFwidget>> made;
    Rgb at(int x, int y) {
        COLORREF c = window.work.GetPixel(x, y);
        return {GetRValue(c), GetGValue(c), GetBValue(c)};
    }
    bool near(Rgb a, Rgb b, int tolerance = 6) {
        return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
    }
    // Pixels in the box that differ from the page background.
    int changed(int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += !near(at(x, y), background, 20);
        return n;
    }
    // Height of the rows in the box holding pixels darker than the threshold (r + g + b).
    int inkHeight(int x0, int y0, int x1, int y1, int threshold = 300) {
        int top = -1, bottom = -1;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                Rgb c = at(x, y);
                if (c.r + c.g + c.b < threshold) {
                    if (top < 0) top = y;
                    bottom = y;
                }
            }
        return top < 0 ? 0 : bottom - top + 1;
    }
    // The darkest pixel in the box (the text's core).
    Rgb darkest(int x0, int y0, int x1, int y1) {
        Rgb best{255, 255, 255};
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                Rgb c = at(x, y);
                if (c.r + c.g + c.b < best.r + best.g + best.b) best = c;
            }
        return best;
    }
};

TEST_F(WidgetRender, HiddenAndBlinkingWidgetsShowTheBackground) {
    QVFwidget* label = make(10, 10, 100, 40, "XXXX", UI_LABEL | UI_FONT_BIG | UI_CENTER);
    label->Render();
    EXPECT_GT(changed(10, 10, 110, 50), 50);
    label->flags |= UI_BLINK;
    label->blinkOff = 1;
    label->Render();
    EXPECT_EQ(changed(10, 10, 110, 50), 0);
    label->blinkOff = 0;
    label->SetVisible(false);
    EXPECT_EQ(changed(10, 10, 110, 50), 0);
    label->SetVisible(true);
    label->SetBackColor(255, 0, 0, 255);
    EXPECT_TRUE(near(at(12, 12), {255, 0, 0}));

    // A blinking lamp stays drawn but dark in its dark half.
    QVFwidget* led = make(10, 60, 0, 0, "", UI_LED | 1);
    led->Render();
    Rgb lit = at(led->x + 8, led->y + led->h / 2 + 2);
    EXPECT_GT(lit.g, lit.r + 60);
    led->flags |= UI_BLINK;
    led->blinkOff = 1;
    led->Render();
    Rgb dark = at(led->x + 8, led->y + led->h / 2 + 2);
    EXPECT_LT(dark.g, dark.r + 20);
}

TEST_F(WidgetRender, ScrollBarThumbOnlyWhenItCanScroll) {
    struct Case {
        int visible, total;
        Rgb thumbArea, arrow;
    };
    const Rgb container{90, 90, 90}, enabled{240, 240, 240}, disabled{200, 200, 200};
    for (const Case& c : std::vector<Case>{{10, 5, container, disabled}, {5, 5, container, disabled},
                                           {5, 20, enabled, enabled}}) {
        QVFwidget* bar = make(10, 100, 200, 30, "", UI_SCROLLBAR);
        bar->visibleCount = c.visible;
        bar->totalCount = c.total;
        bar->Render();
        EXPECT_TRUE(near(at(10 + 60, 100 + 8), c.thumbArea)) << c.visible << "/" << c.total;
        EXPECT_TRUE(near(at(10 + 7, 100 + 15), c.arrow)) << c.visible << "/" << c.total;
        EXPECT_TRUE(near(at(10 + 200 - 7, 100 + 15), c.arrow)) << c.visible << "/" << c.total;
        if (c.total > c.visible) {
            EXPECT_EQ(bar->thumbPos, 27);
            EXPECT_EQ(bar->thumbLen, 71);
        }
        window.ClearWidgets();
    }
    // Vertical, scrolled to the end: the thumb sits just before the lower arrow.
    QVFwidget* bar = make(300, 20, 30, 200, "", UI_SCROLLBAR);
    bar->visibleCount = 5;
    bar->totalCount = 20;
    bar->value = 15;
    bar->Render();
    EXPECT_EQ(bar->thumbPos + bar->thumbLen, 200 - 27);
    EXPECT_TRUE(near(at(300 + 8, 20 + bar->thumbPos + 5), enabled));
}

TEST_F(WidgetRender, MarkersByLevelAndHeight) {
    struct Case {
        int userLevel, height;
        std::uint32_t flags;
        bool lock, clock;
    };
    const std::vector<Case> cases = {
        {0, 50, UI_LEVEL(3), true, false},   // taller than 0.7 cells and not allowed
        {0, 40, UI_LEVEL(3), false, false},  // low buttons show no lock
        {3, 50, UI_LEVEL(3), false, false},
        {3, 50, UI_LEVEL(3) | UI_HOLD_ON, false, true},
    };
    for (const Case& c : cases) {
        host.level = c.userLevel;
        QVFwidget* button = make(10, 150, 100, c.height, "", UI_BUTTON | UI_FONT_NONE | c.flags);
        button->Render();
        int x = 10 + 100 - 12;
        // Markers are drawn translucent (disabled, or the clock at half strength) over the button.
        int lockInk = inkHeight(x - 7, 150 + 7, x - 7 + 12, 150 + 7 + 14, 450);
        int clockInk = inkHeight(x - 5, 150 + 5, x - 5 + 12, 150 + 5 + 12, 450);
        EXPECT_EQ(lockInk > 10, c.lock) << c.userLevel << " " << c.height;
        EXPECT_EQ(clockInk > 0 && !c.lock, c.clock) << c.userLevel << " " << c.height;
        window.ClearWidgets();
    }
}

TEST_F(WidgetRender, LeftFitStepsTheFontDown) {
    // "HIHI..." long enough to need the tiny font, and long enough to need a size below it.
    auto widthIn = [this](CFont* font, const std::string& text) {
        CFont* previous = window.work.SelectObject(font);
        const int width = window.work.GetTextExtent(text.c_str(), -1).cx;
        window.work.SelectObject(previous);
        return width;
    };
    std::string needsTiny = "HI", needsLess = "HI";
    while (widthIn(Skin().fonts[kFontSmall], needsTiny) <= 150) needsTiny += "HI";
    while (widthIn(Skin().fonts[kFontTiny], needsLess) <= 160) needsLess += "HI";
    ASSERT_LE(widthIn(Skin().fonts[kFontTiny], needsTiny), 150);
    QVFwidget* fits = make(10, 10, 160, 40, "HIH", UI_LABEL | UI_FONT_BIG | UI_LEFT_FIT);
    QVFwidget* tinyFits = make(10, 60, 160, 40, needsTiny.c_str(), UI_LABEL | UI_FONT_BIG | UI_LEFT_FIT);
    QVFwidget* tooLong = make(10, 210, 160, 40, needsLess.c_str(), UI_LABEL | UI_FONT_BIG | UI_LEFT_FIT);
    QVFwidget* tiny = make(10, 110, 160, 40, "HIH", UI_LABEL | UI_FONT_TINY | UI_LEFT);
    QVFwidget* big = make(10, 160, 160, 40, "HIH", UI_LABEL | UI_FONT_BIG | UI_LEFT);
    for (QVFwidget* w : {fits, tinyFits, tooLong, tiny, big}) w->Render();
    int bigHeight = inkHeight(10, 160, 170, 200);
    int tinyHeight = inkHeight(10, 110, 170, 150);
    EXPECT_GT(bigHeight, tinyHeight + 5);
    EXPECT_EQ(inkHeight(10, 10, 170, 50), bigHeight);
    EXPECT_EQ(inkHeight(10, 60, 170, 100), tinyHeight);
    // Wider than the widget even in the tiny font: a smaller size of it, drawn whole.
    ASSERT_EQ(tooLong->drawnTexts.size(), 1u);
    EXPECT_LT(tooLong->drawnTexts[0].right - tooLong->drawnTexts[0].left, widthIn(Skin().fonts[kFontTiny], needsLess));
    EXPECT_FALSE(tooLong->drawnTexts[0].cut);
    EXPECT_LE(tooLong->drawnTexts[0].right, 170);
}

// A text wider than its place is drawn whole: in a smaller size of its skin font, on two lines where the widget is
// tall enough, cut only when even the smallest size does not fit; the recorded box holds every drawn pixel.
TEST_F(WidgetRender, TextWiderThanItsPlaceIsDrawnWhole) {
    enum Expect { OwnSize, Smaller, TwoLines, Cut };
    struct Case {
        const char* what;
        int w, h;
        const char* text;
        std::uint32_t flags;
        Expect expect;
    };
    const Case cases[] = {
        {"a caption that fits", 74, 44, "Home", UI_LABEL | UI_CENTER, OwnSize},
        {"a button caption a little too wide", 74, 44, "Move To", UI_BUTTON, Smaller},
        {"a centred caption cut at both ends before", 149, 44, "Set default X offsets", UI_BUTTON | UI_CENTER, Smaller},
        {"a tall label", 100, 60, "Keep capping open", UI_LABEL | UI_CENTER, TwoLines},
        {"an input field's label", 74, 44, "FastSpeed", UI_INPUT, Smaller},
        {"a lamp's text", 80, 17, "Degasser trap", UI_LED | UI_FONT_TINY, Smaller},
        {"one long word in a small place", 40, 20, "Durabilityyyyyyyyy", UI_LABEL, Cut},
    };
    int y = 2;
    for (const Case& c : cases) {
        CFont* previous = window.work.SelectObject(Skin().fonts[(c.flags & UI_FONT_MASK) >> 3]);
        const int ownLine = window.work.GetTextExtent(L"x", 1).cy;
        const int ownWidth = window.work.GetTextExtent(c.text, -1).cx;
        window.work.SelectObject(previous);
        QVFwidget* w = make(10, y, c.w, c.h, c.text, c.flags);
        w->Render();
        ASSERT_EQ(w->drawnTexts.size(), 1u) << c.what;
        const QVFwidget::DrawnTextBox& t = w->drawnTexts[0];
        EXPECT_EQ(t.cut, c.expect == Cut) << c.what;
        if (c.expect != Cut) {
            EXPECT_GE(t.left, w->x) << c.what;
            EXPECT_LE(t.right, w->x + w->w) << c.what;
        }
        const int width = t.right - t.left, height = t.bottom - t.top;
        if (c.expect == OwnSize) {
            EXPECT_EQ(width, ownWidth) << c.what;
            EXPECT_EQ(height, ownLine) << c.what;
        }
        if (c.expect == Smaller) {
            EXPECT_LT(width, ownWidth) << c.what;
            EXPECT_LE(height, ownLine) << c.what;
        }
        if (c.expect == TwoLines) { EXPECT_EQ(height, 2 * ownLine) << c.what; }
        // Every pixel of a label's text lies in its recorded box (a descender may reach a pixel below its line).
        if ((c.flags & UI_KIND_MASK) == UI_LABEL && c.expect != Cut) {
            EXPECT_EQ(changed(w->x, w->y, w->x + w->w, t.top), 0) << c.what;
            EXPECT_EQ(changed(w->x, t.bottom + 2, w->x + w->w, w->y + w->h), 0) << c.what;
            EXPECT_EQ(changed(w->x, t.top, t.left, t.bottom + 2), 0) << c.what;
            EXPECT_EQ(changed(t.right, t.top, w->x + w->w, t.bottom + 2), 0) << c.what;
        }
        y += c.h + 2;
    }
}

TEST_F(WidgetRender, OnStateColoursTextIconsAndLeds) {
    QVFwidget* button = make(10, 10, 100, 40, "OOO", UI_BUTTON | UI_FONT_BIG | UI_CENTER);
    button->Render();
    Rgb off = darkest(20, 15, 100, 45);
    EXPECT_LT(off.r + off.g + off.b, 150);
    button->SetOn(1);
    Rgb on = darkest(20, 15, 100, 45);
    EXPECT_GT(on.b, 180);
    EXPECT_LT(on.r, 80);
    // A set colour wins; a disabled button is grey.
    button->SetTextColor(200, 0, 0);
    EXPECT_GT(darkest(20, 15, 100, 45).r, 150);
    button->textSet = 0;
    button->SetEnabled(false);
    Rgb grey = darkest(20, 15, 100, 45);
    EXPECT_NEAR(grey.r, 150, 20);

    // The icon of an "on" label is tinted blue unless told not to.
    QVFwidget* label = make(150, 10, 60, 40, "", UI_LABEL | UI_FONT_NONE, "QVF/Button_menu");
    label->Render();
    Rgb iconOff = at(150 + 30, 10 + 20 - 2);
    EXPECT_LT(iconOff.r + iconOff.g + iconOff.b, 60);
    label->SetOn(1);
    Rgb iconOn = at(150 + 30, 10 + 20 - 2);
    EXPECT_GT(iconOn.b, 200);
    EXPECT_LT(iconOn.r, 40);
    label->SetFlags(UI_NO_ON_TINT, UI_NO_ON_TINT);
    EXPECT_TRUE(near(at(150 + 30, 10 + 20 - 2), iconOff));

    // Corner LED of a wide button: red when on, the off colour when not.
    QVFwidget* ledButton = make(230, 10, 100, 40, "", UI_BUTTON | UI_FONT_NONE | 2);
    ledButton->Render();
    Rgb ledOff = at(230 + 4 + 7, 10 + 4 + 3);
    EXPECT_NEAR(ledOff.r, ledOff.g, 4);
    ledButton->SetOn(1);
    Rgb ledOn = at(230 + 4 + 7, 10 + 4 + 3);
    EXPECT_GT(ledOn.r, ledOn.g + 100);
    // A round one at the right.
    QVFwidget* round = make(230, 60, 100, 40, "", UI_BUTTON | UI_FONT_NONE | UI_LED_ROUND | UI_ICON_RIGHT | 1);
    round->SetOn(1);
    Rgb lamp = at(230 + 100 - 17 - 8 + 8, 60 + 20 + 3);
    EXPECT_GT(lamp.g, lamp.r + 60);
}

TEST_F(WidgetRender, InputFieldBoxAndValue) {
    QVFwidget* input = make(10, 200, 150, 59, "Speed", UI_INPUT | UI_FONT_SMALL | UI_RIGHT);
    input->Printf("%d", 1234);
    EXPECT_STREQ(input->valueText, "1234");
    input->Render();
    EXPECT_TRUE(near(at(20, 259 - 5), {255, 255, 255}));
    EXPECT_GT(inkHeight(90, 259 - 28, 152, 259), 8);   // the value, right-aligned
    EXPECT_EQ(inkHeight(14, 259 - 26, 60, 259 - 4), 0);
    EXPECT_GT(inkHeight(12, 259 - 50, 80, 259 - 30), 6);  // the label above the box
    input->SetEnabled(false);
    EXPECT_TRUE(near(at(20, 259 - 5), {210, 210, 210}));
    // The value text is cut to 79 characters.
    input->Printf("%s", std::string(100, '7').c_str());
    EXPECT_EQ(std::string(input->valueText), std::string(79, '7'));
}

TEST_F(WidgetRender, ShadowsFallToTheLowerRight) {
    QVFwidget* button = make(200, 150, 80, 40, "", UI_BUTTON | UI_FONT_NONE | UI_SHADOW);
    button->Render();
    Rgb below = at(200 + 80 + 4, 150 + 40 + 4);
    Rgb above = at(200 - 4, 150 - 4);
    EXPECT_LT(below.r + below.g + below.b, background.r + background.g + background.b - 30);
    EXPECT_TRUE(near(above, background));
}

TEST_F(WidgetRender, CreatePlacesLedLampsAndSizesAutoWidths) {
    // Auto width with the lamp on the right ends 17 pixels right of the given x.
    QVFwidget* right = make(200, 10, 0, 0, "Pump", UI_LED | UI_RIGHT);
    EXPECT_EQ(right->x + right->w, 200 + 17);
    // The lamp is on the right for every alignment with bit 0x40 or 0x100, UI_LEFT included.
    QVFwidget* left = make(200, 40, 0, 0, "Pump", UI_LED | UI_BOTTOMLEFT);
    EXPECT_EQ(make(200, 70, 0, 0, "Pump", UI_LED | UI_LEFT)->x + right->w, 200 + 17);
    EXPECT_EQ(left->x, 200);
    EXPECT_EQ(left->w, right->w);
    EXPECT_EQ(left->on, 1);
    EXPECT_GE(left->h, 17);
    QVFwidget* button = make(200, 80, 0, 0, "Go", UI_BUTTON);
    QVFwidget* label = make(200, 120, 0, 0, "Go", UI_LABEL);
    EXPECT_EQ(button->w, label->w + 4);
    EXPECT_EQ(button->marginX, 7);
    EXPECT_EQ(button->marginY, 5);
    EXPECT_EQ(window.lastX, 200 + label->w);
    QVFwidget* icon = make(200, 160, 0, 0, "", UI_LABEL, "QVF/Button_lock");
    EXPECT_EQ(icon->w, 12);
    EXPECT_EQ(icon->h, 14);
    EXPECT_EQ(icon->level, 0);
    EXPECT_EQ(make(0, 0, 10, 10, "", UI_BUTTON | UI_LEVEL(5))->level, 5);
}

}  // namespace
