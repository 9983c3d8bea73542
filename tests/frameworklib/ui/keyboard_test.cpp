// The on-screen keyboard driven by touches on its keys and by typed characters.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"

namespace {

using namespace uitest;
using K = QVFkeyboard;

bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

struct Keyboard : DialogFixture {
    // A touch on the key of an action ('<' Backspace, '#' AC, 'D' Def, '!' Enter, '^' Shift, 'C' Caps lock) or of
    // a character.
    void press(K* kb, char key) {
        switch (key) {
            case '<': touch(kb, K::kBackspaceId); break;
            case '#': touch(kb, K::kClearId); break;
            case 'D': touch(kb, K::kDefId); break;
            case '!': touch(kb, K::kEnterId); break;
            case '^': touch(kb, K::kLeftShiftId); break;
            case 'C': touch(kb, K::kCapsId); break;
            default: touch(kb, K::kCharBaseId + static_cast<unsigned char>(key)); break;
        }
    }
    bool entryIs(K* kb, const std::string& text) {
        return until([&] { return std::string(kb->entry) == text; });
    }
    bool shows(K* kb, char c) { return kb->FindWidget(K::kCharBaseId + static_cast<unsigned char>(c))->visible != 0; }
};

TEST_F(Keyboard, NumericKeypadTypesSignsOnlyFirstAndCommitsOnlyValidValues) {
    ASSERT_TRUE(openPanel());
    struct Case {
        const char* keys;   // typed before Enter
        const char* entry;  // the entry then
        bool committed;     // whether Enter commits (else it is disabled and Esc ends the edit)
        int value;
    };
    const Case cases[] = {
        {"", "", true, 12},                                 // Enter at once commits the unchanged value
        {"-5", "-5", true, -5},   {"5-3", "53", true, 53},  // a sign only as the first character
        {"+7", "+7", true, 7},    {"5.", "5", true, 5},     // "." is refused by an integer
        {"<<", "", true, 0},  // Backspace on an empty entry leaves it empty (an empty number is 0)
        {"81<2", "82", true, 82}, {"9#4", "4", true, 4},   {"500", "500", false, 12},  // out of range
    };
    for (const Case& c : cases) {
        std::int32_t bound = 0;
        QVFparm number("", -100, 7, 100, &bound, 500, "%d");
        number.SetValue(12, false);
        auto edit = onThread([&] { return panel.EditText("Speed", &number, 0); });
        K* kb = waitFor<K>();
        ASSERT_NE(kb, nullptr) << c.keys;
        EXPECT_STREQ(kb->entry, "") << c.keys;
        EXPECT_TRUE(kb->FindWidget(K::kEnterId)->enabled) << c.keys;
        for (const char* key = c.keys; *key; ++key) press(kb, *key);
        EXPECT_TRUE(entryIs(kb, c.entry)) << c.keys << ": " << kb->entry;
        EXPECT_TRUE(until([&] { return (kb->FindWidget(K::kEnterId)->enabled != 0) == c.committed; })) << c.keys;
        press(kb, '!');
        if (!c.committed) touch(kb, K::kEscId);
        EXPECT_EQ(result(edit), c.committed) << c.keys;
        EXPECT_EQ(static_cast<int>(number), c.value) << c.keys;
        EXPECT_EQ(bound, c.value) << c.keys;
        EXPECT_FALSE(number.IsEditing()) << c.keys;
    }
}

TEST_F(Keyboard, DefShowsTheDefaultAndTheNextCharacterReparsesTheTypedText) {
    ASSERT_TRUE(openPanel());
    QVFparm number("", -100, 7, 100, static_cast<std::int32_t*>(nullptr), 501, "%d");
    number.SetValue(12, false);
    auto edit = onThread([&] { return panel.EditText("Speed", &number, 0); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    press(kb, '5');
    press(kb, 'D');
    EXPECT_TRUE(until([&] { return kb->shownText == L"7"; }));
    EXPECT_STREQ(kb->entry, "5");
    press(kb, '3');
    EXPECT_TRUE(until([&] { return kb->shownText == L"53"; }));
    press(kb, '!');
    EXPECT_TRUE(result(edit));
    EXPECT_EQ(static_cast<int>(number), 53);
}

TEST_F(Keyboard, ShiftTypesOneCapitalAndCapsLockWithShiftTypesLowerCase) {
    ASSERT_TRUE(openPanel());
    QVFparm text("", "", 502, "%s", nullptr);
    auto edit = onThread([&] { return panel.EditText("Name", &text, 0); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    EXPECT_TRUE(shows(kb, 'a'));
    EXPECT_FALSE(shows(kb, 'A'));

    press(kb, '^');
    EXPECT_TRUE(until([&] { return shows(kb, 'A') && !shows(kb, 'a') && shows(kb, '%') && shows(kb, '_'); }));
    EXPECT_TRUE(shows(kb, '\''));
    press(kb, 'A');
    EXPECT_TRUE(entryIs(kb, "A"));
    // Back to lower case at the release of the touch.
    EXPECT_TRUE(until([&] { return shows(kb, 'a') && !shows(kb, 'A') && kb->shift == 0; }));

    press(kb, 'C');
    EXPECT_TRUE(until([&] { return shows(kb, 'B'); }));
    press(kb, 'B');
    EXPECT_TRUE(entryIs(kb, "AB"));
    EXPECT_TRUE(shows(kb, 'C'));  // Caps lock stays
    press(kb, '^');
    EXPECT_TRUE(until([&] { return shows(kb, 'c'); }));
    press(kb, 'c');
    EXPECT_TRUE(entryIs(kb, "ABc"));
    EXPECT_TRUE(until([&] { return shows(kb, 'D') && kb->capsLock == 1 && kb->shift == 0; }));
    press(kb, '!');
    EXPECT_TRUE(result(edit));
    EXPECT_STREQ(static_cast<const char*>(text), "ABc");
}

struct BoxCase {
    int width, height;
    bool numeric;
    int boxX, boxY, boxW, boxH;
    int unit, margin;  // alphanumeric only
};

struct KeyboardBox : Keyboard, ::testing::WithParamInterface<BoxCase> {};

TEST_P(KeyboardBox, KeyUnitAndBoxFollowTheScreen) {
    const BoxCase& c = GetParam();
    ASSERT_TRUE(openPanel(c.width, c.height));
    QVFparm text("", "", 503, "%s", nullptr);
    QVFparm number("", 0, 1, 9, static_cast<std::int32_t*>(nullptr), 504, "%d");
    auto edit = onThread([&] { return panel.EditText("Size", c.numeric ? &number : &text, 0); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(kb->boxX, c.boxX);
    EXPECT_EQ(kb->boxY, c.boxY);
    EXPECT_EQ(kb->boxW, c.boxW);
    EXPECT_EQ(kb->boxH, c.boxH);
    if (!c.numeric) {
        EXPECT_EQ(kb->keyUnit, c.unit);
        EXPECT_EQ(kb->keyLeft - kb->boxX, c.margin);
        // Row 4 starts with "(" one unit wide at the margin; Esc is one and a half units wide.
        const QVFwidget* paren = kb->FindWidget(K::kCharBaseId + '(');
        EXPECT_EQ(paren->x, kb->keyLeft);
        EXPECT_EQ(paren->w, c.unit);
        EXPECT_EQ(kb->FindWidget(K::kEscId)->w, static_cast<int>(1.5 * c.unit));
        // The space bar: three and a half units in, seven units wide.
        const QVFwidget* space = kb->FindWidget(K::kCharBaseId + ' ');
        EXPECT_EQ(space->x, kb->keyLeft + static_cast<int>(3.5 * c.unit));
        EXPECT_EQ(space->w, 7 * c.unit);
    }
    touch(kb, K::kEscId);
    EXPECT_FALSE(result(edit));
}

INSTANTIATE_TEST_SUITE_P(Screens, KeyboardBox,
                         ::testing::Values(BoxCase{800, 600, false, 0, 0, 800, 600, 57, 1},
                                           BoxCase{1280, 800, false, 128, 125, 1024, 550, 68, 36},
                                           BoxCase{1280, 800, true, 365, 125, 550, 550, 0, 0}));

TEST_F(Keyboard, PasswordsShowBulletsAndNeverReachTheLog) {
    ASSERT_TRUE(openPanel());
    // A named parameter: declared before the parameter files are loaded, as the application declares them.
    QVFparm secret("Settings.Code", "old", nullptr, 505, "%s", nullptr);
    QVFparm name("Settings.Owner", "Ann", nullptr, 506, "%s", nullptr);
    qvtest::LogRingCapture log;
    auto edit = onThread([&] { return panel.EditText("Code", &secret, 1); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    kb->PostMessage(WM_CHAR, 'x');
    kb->PostMessage(WM_CHAR, '7');
    EXPECT_TRUE(until([&] { return kb->shownText == L"\u2022\u2022\u2022\u2022\u2022"; }));
    kb->SendMessage(WM_NULL);  // returns once the keyboard has finished drawing the last character

    std::string shot = (env.dir.path() / "password.png").string();
    ASSERT_TRUE(winsys::Screenshot(shot));
    // The entry field's text area (left-aligned) holds the five bullets: dark pixels where nothing else is drawn.
    int fx = kb->boxX + (kb->boxW - (kb->columns - 2) * kb->cellWidth) / 2;
    int fy = kb->boxY + kb->gridY + kb->cellHeight;
    auto probe = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/probe_png.py " + shot + " 'dark " +
                             std::to_string(fx + 10) + "," + std::to_string(fy + 5) + "," + std::to_string(fx + 150) +
                             "," + std::to_string(fy + kb->cellHeight - 8) + "'");
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_GT(std::stoi(probe.output.substr(probe.output.find('\n') + 1)), 20) << probe.output;

    kb->PostMessage(WM_CHAR, 13);
    EXPECT_TRUE(result(edit));
    EXPECT_STREQ(static_cast<const char*>(secret), "oldx7");

    auto plain = onThread([&] { return panel.EditText("Owner", &name, 0); });
    kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    kb->PostMessage(WM_CHAR, 'a');
    kb->PostMessage(WM_CHAR, 13);
    EXPECT_TRUE(result(plain));
    auto texts = log.Texts();
    EXPECT_TRUE(anyContains(texts, "Settings.Code changed")) << ::testing::PrintToString(texts);
    EXPECT_FALSE(anyContains(texts, "x7"));
    EXPECT_FALSE(anyContains(texts, "from old"));
    EXPECT_TRUE(anyContains(texts, "Settings.Owner changed from Ann to Anna")) << ::testing::PrintToString(texts);
}

TEST_F(Keyboard, RefusedAndForeignCharactersAreNeverTypedAndTheEntryStaysInItsBuffer) {
    ASSERT_TRUE(openPanel());
    QVFparm text("", "", 507, "%s", "xy<");
    auto edit = onThread([&] { return panel.EditText("Text", &text, 0); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    EXPECT_FALSE(kb->FindWidget(K::kCharBaseId + 'x')->enabled);
    EXPECT_FALSE(kb->FindWidget(K::kCharBaseId + 'y')->enabled);
    EXPECT_TRUE(kb->FindWidget(K::kCharBaseId + 'z')->enabled);
    EXPECT_TRUE(QVFwnd::DummyWidget()->enabled);  // "<" has no key: nothing else was disabled in its place
    // 'x' refused; 0x178 and 0x161 end in the bytes of 'x' and 'a', which they are not; a control code.
    for (unsigned code : {unsigned('x'), 0x178u, 0x161u, 7u, unsigned('<'), unsigned('b')})
        kb->PostMessage(WM_CHAR, code);
    EXPECT_TRUE(entryIs(kb, "b"));
    // The entry holds no more than the parameter's maximum text length.
    for (int i = 0; i < 80; ++i) kb->PostMessage(WM_CHAR, 'k');
    kb->PostMessage(WM_CHAR, 13);
    EXPECT_TRUE(result(edit));
    EXPECT_EQ(std::string(static_cast<const char*>(text)), "b" + std::string(62, 'k'));

    qvtest::LogRingCapture log;
    EXPECT_EQ(K::EntryLimit(63), 63);
    EXPECT_EQ(K::EntryLimit(99), 99);
    EXPECT_EQ(K::EntryLimit(150), 99);
    EXPECT_TRUE(anyContains(log.Texts(), "Keyboard entry cut to 99 characters (the parameter allows 150)"));
}

TEST_F(Keyboard, TheClearIconEmptiesTheEntry) {
    ASSERT_TRUE(openPanel());
    QVFparm text("", "abc", 508, "%s", nullptr);
    auto edit = onThread([&] { return panel.EditText("Text", &text, 0); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    EXPECT_STREQ(kb->entry, "abc");
    int a = (kb->columns - 2) * kb->cellWidth;
    int right = kb->boxX + (kb->boxW - a) / 2 + a;
    int top = kb->boxY + kb->gridY + kb->cellHeight + (kb->cellHeight - 40) / 2;
    touch(right - 5, top + 20);  // beside the icon
    press(kb, 'd');
    EXPECT_TRUE(entryIs(kb, "abcd"));
    touch(right - 30, top + 20);
    EXPECT_TRUE(entryIs(kb, ""));
    press(kb, '!');
    EXPECT_TRUE(result(edit));
    EXPECT_STREQ(static_cast<const char*>(text), "");
}

// A keypad page beside the keys: it sees every key first, its copy button puts a reading into the edit, and
// it gets its window back when the keyboard closes.
class KeypadPage : public TestPage {
public:
    using TestPage::TestPage;
    bool OnCommand(int id, bool down) override {
        if (id == 901)
            if (auto* kb = dynamic_cast<QVFkeyboard*>(owner)) kb->SetValue(321);
        return TestPage::OnCommand(id, down);
    }
};

TEST_F(Keyboard, AKeypadPageSeesTheKeysAndGetsItsWindowBack) {
    ASSERT_TRUE(openPanel());
    KeypadPage keypad("Keypad", panel.calls);
    keypad.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 6, 3, 1, 1, nullptr, UI_BUTTON | UI_CENTER, 901, "ID_COPY", "Copy");
    };
    keypad.owner = &panel;
    QVFparm number("", 0, 1, 1000, static_cast<std::int32_t*>(nullptr), 509, "%d");
    number.SetKeypadPage(&keypad);
    auto edit = onThread([&] { return panel.EditText("Position", &number, 0); });
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(keypad.owner, kb);
    press(kb, '4');
    EXPECT_TRUE(entryIs(kb, "4"));
    EXPECT_TRUE(until([&] { return anyContains(panel.calls.Lines(), "Keypad 10061"); }));
    touch(kb, 901);
    EXPECT_TRUE(until([&] { return kb->shownText == L"321"; }));
    press(kb, '!');
    EXPECT_TRUE(result(edit));
    EXPECT_EQ(static_cast<int>(number), 321);
    EXPECT_EQ(keypad.owner, &panel);
    EXPECT_TRUE(anyContains(panel.calls.Lines(), "show Keypad"));
}

TEST_F(Keyboard, InputWidgetsOpenTheKeyboardOnTheirWindowsThread) {
    ASSERT_TRUE(openPanel());
    QVFparm text("", "", 320, "%s", nullptr);
    TestPage page("Form", panel.calls);
    page.declare = [](TestPage&, QVFpage* target) {
        target->AddControl(1, 0, 0, 1, 1, 3, 1, nullptr, UI_INPUT, 320, "ID_TEXT", "Text");
    };
    panel.ShowPage("Form");
    // The UI thread's own press: the keyboard runs inside it, so the test drives it from another thread.
    auto typing = onThread([&] {
        K* kb = nullptr;
        for (int i = 0; i < 20000 && !kb; ++i) {
            HWND top = QVFwnd::Host().TopWindowHandle();
            auto* window = top ? dynamic_cast<K*>(CWnd::FromHandle(top)) : nullptr;
            if (window && window->running)
                kb = window;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!kb) return false;
        kb->PostMessage(WM_CHAR, 'o');
        kb->PostMessage(WM_CHAR, 'k');
        kb->PostMessage(WM_CHAR, 13);
        return true;
    });
    touch(&panel.Slot(320));
    PumpMessages();
    EXPECT_TRUE(typing.get());
    EXPECT_STREQ(static_cast<const char*>(text), "ok");
    EXPECT_STREQ(panel.Slot(320).valueText, "ok");
}

// A keyboard that page code opened on the command thread ends when the panel's loop ends: its edit is cancelled,
// so the parameter does not stay frozen.
TEST_F(Keyboard, AKeyboardEndsWithThePanelAndItsEditIsCancelled) {
    ASSERT_TRUE(openPanel());
    std::int32_t bound = 0;
    QVFparm number("", 0, 1, 100, &bound, 510, "%d");
    number.SetValue(12, false);
    std::promise<bool> edited;
    panel.onCommand = [&](int id, bool async) {
        if (id == 43 && async) edited.set_value(panel.EditText("Speed", &number, 0));
    };
    panel.StartAsync(43, false);
    K* kb = waitFor<K>();
    ASSERT_NE(kb, nullptr);
    kb->PostMessage(WM_CHAR, '3');
    EXPECT_TRUE(entryIs(kb, "3"));
    EXPECT_TRUE(number.IsEditing());
    EXPECT_EQ(runPanelUntilStopped(), 0);
    EXPECT_FALSE(edited.get_future().get());
    EXPECT_FALSE(number.IsEditing());
    EXPECT_EQ(static_cast<int>(number), 12);
    EXPECT_EQ(bound, 12);
}

}  // namespace
