/*
 * Checks how a skin is selected and what it then supplies: fonts from its Fonts.txt, folder names,
 * and the element, frame and LED bitmaps. Skin() is one shared object that outlives a test, so the
 * fixture deletes its fonts beforehand and resets the path and the selection afterwards. Selecting
 * with false only sets the folders, and LoadSkinFonts or LoadSkinElements must follow; selecting
 * with true loads bitmaps and fonts at once.
 */
#include <gtest/gtest.h>

#include "frameworklib/ui/qvfdc.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "test_util.h"

namespace {

// A line needs three fields, a known font name in capitals and a height that fits an int. It may
// end in "\n", "\r\n" or nothing.
TEST(SkinFonts, LinesOfTheFontList) {
    struct Case {
        std::string line;
        bool ok;
        int font;
        std::string face;
        int height;
    };
    // The two long lines lie on either side of the 63-character cut: 5 + 50 + 4 = 59 is read
    // whole, while 5 + 70 uses up the 63 before the height begins.
    const std::vector<Case> cases = {
        {"BIG,Arial,-24\n", true, kFontBig, "Arial", -24},
        {"BOOT,DejaVu Sans Condensed,14\r\n", true, kFontBoot, "DejaVu Sans Condensed", 14},
        {"NONE,Arial,-9", true, kFontNone, "Arial", -9},
        {"BIG,Arial\n", false, 0, "", 0},  // two fields
        {"LARGE,Arial,-24\n", false, 0, "", 0},
        {"big,Arial,-24\n", false, 0, "", 0},
        {"", false, 0, "", 0},
        {"HUGE,Arial,-99999999999999999999", false, 0, "", 0},
        // Cut at 63 characters: the face keeps what fits, the height is lost.
        {"TINY," + std::string(70, 'F') + ",-11", false, 0, "", 0},
        {"TINY," + std::string(50, 'F') + ",-11", true, kFontTiny, std::string(50, 'F'), -11},
    };
    for (const Case& c : cases) {
        // No accepted case expects a height of 0, so an output the parser leaves untouched is
        // noticed.
        int font = -1, height = 0;
        std::string face;
        ASSERT_EQ(ParseFontLine(c.line.c_str(), font, face, height), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(font, c.font) << c.line;
        EXPECT_EQ(face, c.face) << c.line;
        EXPECT_EQ(height, c.height) << c.line;
    }
}

class SkinSelection : public ::testing::Test {
protected:
    qvtest::TempDir dir;
    void SetUp() override {
        SetSkinFrameworkPath(dir.str());
        // Taken by reference so that the shared slots themselves become null. The tests read null
        // as "not loaded", and a stale pointer would be deleted twice.
        for (CFont*& f : Skin().fonts) {
            delete f;
            f = nullptr;
        }
    }
    void TearDown() override {
        SetSkinFrameworkPath("");
        SelectSkin(nullptr, false);
    }
};

TEST_F(SkinSelection, FontListMakesTheNamedFontsOnly) {
    std::filesystem::create_directories(dir / "Skins/Mine");
    qvtest::writeFile(dir / "Skins/Mine/Fonts.txt",
                      "MEDIUM,Arial,-18\n"
                      "BIG,Arial\n"
                      "SHOUT,Arial,-40\n"
                      // Its tail past 63 characters would be a valid line if it were read as one.
                      "DEFAULT,Arial," + std::string(60, '1') + "HUGE,Arial,-30\n"
                      "TINY,Arial,-11\r\n");
    SelectSkin("Mine", false);
    EXPECT_EQ(Skin().fonts[kFontMedium], nullptr);  // nothing loaded before the window exists
    LoadSkinFonts();
    QVFskin& s = Skin();
    // TINY is the last line of the list, so its font shows that the bad lines before it were
    // skipped and did not end the reading.
    ASSERT_NE(s.fonts[kFontMedium], nullptr);
    ASSERT_NE(s.fonts[kFontTiny], nullptr);
    EXPECT_EQ(s.fonts[kFontBig], nullptr);
    EXPECT_EQ(s.fonts[kFontHuge], nullptr);
    // "DEFAULT,Arial," takes 14 of the 63 characters, which leaves 49 digits, far more than an int
    // holds.
    EXPECT_EQ(s.fonts[kFontDefault], nullptr);  // cut inside a height no screen has

    CDC dc;
    CBitmap pixels;
    dc.CreateCompatibleDC(nullptr);
    pixels.CreateBitmap(10, 10, 1, 32, nullptr);
    dc.SelectObject(&pixels);
    dc.SelectObject(s.fonts[kFontMedium]);
    int medium = dc.GetTextExtent("Hg", 2).cy;
    dc.SelectObject(s.fonts[kFontTiny]);
    int tiny = dc.GetTextExtent("Hg", 2).cy;
    // The list asks for heights of 18 and 11. Requiring more than 4 of those 7 pixels leaves room
    // for the metrics of the actual font.
    EXPECT_GT(medium, tiny + 4);

    // SelectFontByFlags picks by the font bits and keeps the font when that one is missing.
    QVFdc qdc;
    // Font bits go in steps of 8: 0x18 is the third step and picks Medium, while 0x20, the next
    // one, is a font this list did not load.
    qdc.SelectFontByFlags(0x18);
    EXPECT_EQ(qdc.GetCurrentFont(), s.fonts[kFontMedium]);
    qdc.SelectFontByFlags(0x20);
    EXPECT_EQ(qdc.GetCurrentFont(), s.fonts[kFontMedium]);
}

TEST_F(SkinSelection, FoldersAndElements) {
    SelectSkin(nullptr, false);
    EXPECT_EQ(CurrentSkinFolders().name, "Default");
    EXPECT_EQ(CurrentSkinFolders().folder, "Skins/Default");
    SelectSkin("Night", false);
    // No such folder exists here yet: the path follows from the skin's name alone.
    EXPECT_EQ(CurrentSkinFolders().folder, "Skins/Night");
    EXPECT_EQ(CurrentSkinFolders().defaultFolder, "Skins/Default");

    // The shipped skin draws every element; the background comes from "QVF" when no other is found.
    SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
    SelectSkin("Night", true);
    QVFskin& s = Skin();
    for (int i = 0; i < kSkinElementCount; ++i) EXPECT_TRUE(s.elements[i] && s.elements[i]->IsValid()) << i;
    EXPECT_EQ(s.elements[kSkinBackground]->Width(), 800);
    for (CBitmap* b : s.elements2) EXPECT_TRUE(b && b->IsValid());
    for (CBitmap* b : s.elements5) EXPECT_TRUE(b && b->IsValid());
    for (CBitmap* b : s.frames) EXPECT_TRUE(b && b->IsValid());
    for (int c = 0; c < kLedColours; ++c) EXPECT_TRUE(s.leds[c]->IsValid() && s.barLeds[c]->IsValid());
    EXPECT_EQ(RoundLed(13, 5)->Width(), 13);
    EXPECT_EQ(RoundLed(17, 1)->Height(), 17);
    // Colour 5 is served and 6 is not; a number out of range gives null, which callers have to
    // expect.
    EXPECT_EQ(RoundLed(17, 6), nullptr);
    // The index matches the edge bits of EditorHitTest in widget_input_test.cpp: 5 = 4 + 1 is
    // right and bottom, 9 = 8 + 1 is left and bottom, and 15 is the whole widget.
    EXPECT_EQ(s.cursors[15], kCursorSizeAll);
    EXPECT_EQ(s.cursors[5], kCursorSizeNWSE);
    EXPECT_EQ(s.cursors[9], kCursorSizeNESW);
    // Fonts are not borrowed from the default skin when the chosen one lacks them; the default,
    // selected next, has them all.
    for (int f = kFontDefault; f <= kFontBoot; ++f) EXPECT_EQ(s.fonts[f], nullptr) << f;  // Night has no fonts
    SelectSkin(nullptr, true);
    for (int f = kFontDefault; f <= kFontBoot; ++f) EXPECT_NE(s.fonts[f], nullptr) << f;
    // The LEDs are one image recoloured: green and red differ, the off LED has no hue.
    auto centre = [](CBitmap* b) { return b->Bits()[(b->Height() / 2) * b->Stride() + b->Width() / 2]; };
    std::uint32_t green = centre(s.leds[1]), red = centre(s.leds[2]), off = centre(s.leds[0]);
    EXPECT_GT((green >> 8) & 255, (green >> 16) & 255);
    EXPECT_GT((red >> 16) & 255, (red >> 8) & 255);
    EXPECT_EQ((off >> 16) & 255, (off >> 8) & 255);

    // A root "BackGround" wins over the one in "QVF".
    std::filesystem::create_directories(dir / "Skins/Night");
    SetSkinFrameworkPath(dir.str());
    SelectSkin("Night", false);
    auto r = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/write_image.py " + (dir / "Skins/Night/BackGround.png").string() +
                         " 64 48 1 2 3 255");
    ASSERT_EQ(r.exitCode, 0);
    // Must come after the image is written. A width of 64, against 800 above, shows which
    // background was taken.
    LoadSkinElements();
    EXPECT_EQ(s.elements[kSkinBackground]->Width(), 64);
}

}  // namespace
