/*
 * Checks how image specs are parsed, how pixels are recoloured, and how bitmaps are loaded,
 * fitted, composed, cached and reported when missing or damaged. The fixture points the skin code
 * at a temporary folder, while Python scripts write the input images and supply the reference
 * colours. The selected skin and the image cache are shared by the whole process, so the fixture
 * resets both around each of its tests. The second argument of LoadSkinBitmap decides ownership:
 * with true the bitmap is left to the cache and never deleted here, with false the test must
 * delete it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "log_capture.h"
#include "platform/gfx/gdi.h"
#include "platform/gfx/image.h"
#include "test_util.h"

namespace {

const std::string kPython = "/usr/bin/python3";

// A framework folder of our own in a temporary folder; the shipped skin for LED images.
class SkinImages : public ::testing::Test {
protected:
    // Destroyed only after TearDown has run, by which time the skin code no longer points into
    // this folder.
    qvtest::TempDir dir;
    void SetUp() override {
        std::filesystem::create_directories(dir / "Skins/Test");
        std::filesystem::create_directories(dir / "Skins/Default");
        SetSkinFrameworkPath(dir.str());
        // With false the skin is only selected; elements and fonts are not loaded, as these tests
        // load their bitmaps one by one.
        SelectSkin("Test", false);
        // Entries are found by spec text, so a "dot[8,8]" left by an earlier test could be
        // returned in place of the image this test writes.
        ClearSkinImageCache();
    }
    void TearDown() override {
        // Pointers obtained with caching on must be treated as dead from here.
        ClearSkinImageCache();
        SetSkinFrameworkPath("");
        SelectSkin(nullptr, false);
    }
    // A solid image written by Pillow.
    void image(const std::string& relative, int w, int h, int r, int g, int b, int a = 255) {
        auto path = dir / relative;
        std::filesystem::create_directories(path.parent_path());
        auto result = qvtest::run(kPython + " " + QV_TEST_DIR "/write_image.py " + path.string() + " " +
                                  std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(r) + " " +
                                  std::to_string(g) + " " + std::to_string(b) + " " + std::to_string(a));
        // A failed ASSERT leaves only this helper, not the calling test, which goes on without the
        // image and fails again at its first load.
        ASSERT_EQ(result.exitCode, 0) << relative;
    }
    // Pixels are 32-bit words with alpha in the top byte and row 0 at the top. Stride() counts
    // words, not bytes: (10, 5) is word 5 * Stride() + 10. There is no bounds check.
    static std::uint32_t pixel(CBitmap* b, int x, int y) { return b->Bits()[y * b->Stride() + x]; }
};

TEST(SkinImageSpecParse, Cases) {
    // For a rejected spec only the first two fields are read; the rest is filler.
    struct Case {
        std::string spec;
        bool ok;
        std::string name;
        int w, h;
        bool colour;
        std::uint32_t argb;
        int ox, oy;
    };
    const std::vector<Case> cases = {
        {"Button", true, "Button", 0, 0, false, 0, 0, 0},
        {"QVF/Led_Round[17,17]#FFA0A0A0", true, "QVF/Led_Round", 17, 17, true, 0xFFA0A0A0, 0, 0},
        {"Icons/Pump#00ff0000", true, "Icons/Pump", 0, 0, true, 0x00FF0000, 0, 0},
        {"Arrow(10,5)", true, "Arrow", 0, 0, false, 0, 10, 5},
        {"Arrow[20,10](3,4)#80112233", true, "Arrow", 20, 10, true, 0x80112233, 3, 4},
        {"#FF000000", false, "", 0, 0, false, 0, 0, 0},           // no name
        {"[40,35]", true, "", 40, 35, false, 0, 0, 0},            // a blank of that size
        {"Big[0,10]", false, "", 0, 0, false, 0, 0, 0},           // no size
        {"Big[5000,10]", false, "", 0, 0, false, 0, 0, 0},        // beyond any screen
        {"Big[10]", false, "", 0, 0, false, 0, 0, 0},             // one number
        {"Tint#FF00GG00", false, "", 0, 0, false, 0, 0, 0},       // not hex
        {"Tint#FF00", false, "", 0, 0, false, 0, 0, 0},           // too short
        {std::string(120, 'a'), false, "", 0, 0, false, 0, 0, 0}, // longer than the cache keeps
        {std::string(119, 'a'), true, std::string(119, 'a'), 0, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object for each case keeps a value parsed from the previous spec from passing as
        // this one's.
        SkinImageSpec spec;
        // Stops the table at the first wrong verdict, because the fields of a spec that failed to
        // parse mean nothing.
        ASSERT_EQ(ParseSkinImageSpec(c.spec, spec), c.ok) << c.spec;
        if (!c.ok) continue;
        EXPECT_EQ(spec.name, c.name) << c.spec;
        // A width of 0 in the table stands for "no size given". That is unambiguous because a 0
        // inside the brackets is rejected, as "Big[0,10]" shows.
        EXPECT_EQ(spec.hasSize, c.w != 0) << c.spec;
        EXPECT_EQ(spec.width, c.w) << c.spec;
        EXPECT_EQ(spec.height, c.h) << c.spec;
        EXPECT_EQ(spec.hasColour, c.colour) << c.spec;
        // Rebuilds the word from its parts: 0x80, 0x11, 0x22 and 0x33 give 0x80112233. Alpha is
        // widened first, since 0x80 shifted by 24 does not fit a signed 32-bit int.
        std::uint32_t argb = (std::uint32_t(spec.alpha) << 24) | (spec.red << 16) | (spec.green << 8) | spec.blue;
        if (c.colour) { EXPECT_EQ(argb, c.argb) << c.spec; }
        EXPECT_EQ(spec.offsetX, c.ox) << c.spec;
        EXPECT_EQ(spec.offsetY, c.oy) << c.spec;
    }
}

// Runs the same pixels through RecolourPixels and through a Python script, then compares the
// results component by component. The script is started once, with one input line per colour.
TEST(SkinImageRecolour, MatchesPythonReference) {
    // No component exceeds its pixel's alpha, as premultiplied pixels require; 0x00000000 covers
    // the fully transparent case.
    const std::vector<std::uint32_t> pixels = {0xFF804020, 0x80402010, 0xFFFFFFFF, 0xFF000000, 0x00000000,
                                               0xFF808080, 0x40101010, 0xFF00FF00, 0xC0C00000, 0xFF1020F0};
    // Covers colours with alpha 0, which FitCentreTintAndComposite shows to be a flat tint, as
    // well as greys, saturated hues and black.
    const std::vector<std::uint32_t> colours = {0x00FF0000, 0x000000FF, 0xFFA0A0A0, 0x80808080, 0xFF00EE00,
                                                0xFFFF0000, 0xFFFFFF00, 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF,
                                                0x80FF8000, 0xFF000000};
    std::ostringstream input;
    std::vector<std::vector<std::uint32_t>> ours;
    for (std::uint32_t c : colours) {
        // The colour goes out as four decimal numbers and each pixel as one: the first line starts
        // "0 255 0 0 4286595104", the last number being 0xFF804020.
        input << (c >> 24) << ' ' << ((c >> 16) & 255) << ' ' << ((c >> 8) & 255) << ' ' << (c & 255);
        for (std::uint32_t p : pixels) input << ' ' << p;
        input << '\n';
        // RecolourPixels works in place, so each colour needs a new copy of the original pixels.
        std::vector<std::uint32_t> out = pixels;
        RecolourPixels(out.data(), out.size(), c >> 24, (c >> 16) & 255, (c >> 8) & 255, c & 255);
        ours.push_back(out);
    }
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "in.txt", input.str());
    auto result = qvtest::run(kPython + " " QV_TEST_DIR "/recolour_ref.py < " + (dir / "in.txt").string());
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            // If the script prints too few words this stays empty and std::stoul throws, so
            // missing results cannot pass unnoticed.
            std::string word;
            lines >> word;
            std::uint32_t expected = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
            // Components are compared separately because a rounding difference of 1 in red would
            // be 0x10000 in the whole word.
            for (int shift : {0, 8, 16, 24}) {
                int a = (ours[i][k] >> shift) & 255, b = (expected >> shift) & 255;
                EXPECT_LE(std::abs(a - b), 1) << std::hex << "colour " << colours[i] << " pixel " << pixels[k]
                                              << " ours " << ours[i][k] << " python " << expected;
            }
        }
    }
}

TEST_F(SkinImages, GreyLedOfTheShippedSkinHasNoColour) {
    // Replaces the folder and skin chosen in SetUp; TearDown resets both.
    SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
    SelectSkin(nullptr, false);
    CBitmap* led = LoadSkinBitmap("QVF/Led_Round[17,17]#FFA0A0A0", false);
    ASSERT_TRUE(led && led->IsValid());
    EXPECT_EQ(led->Width(), 17);
    EXPECT_EQ(led->Height(), 17);
    // Counts pixels that are more than half opaque. Without it a blank bitmap would pass, since
    // its components are all equal too.
    int visible = 0;
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x) {
            std::uint32_t p = pixel(led, x, y);
            EXPECT_EQ((p >> 16) & 255, (p >> 8) & 255);
            EXPECT_EQ((p >> 8) & 255, p & 255);
            visible += (p >> 24) > 128;
        }
    EXPECT_GT(visible, 100);
    // Loaded without the cache, so it belongs to the test.
    delete led;
}

TEST_F(SkinImages, FitCentreTintAndComposite) {
    // The images lie in the selected skin, the default skin and the framework folder itself, with
    // three different extensions. The specs below name neither folder nor extension.
    image("Skins/Test/wide.png", 100, 50, 0, 0, 255);
    image("Skins/Test/half.png", 8, 8, 10, 200, 30, 128);
    image("Skins/Default/base.jpg", 40, 40, 0, 0, 255);
    image("layer.tif", 10, 10, 255, 0, 0);

    // Fitted and centred: 20 x 10 at vertical offset 5.
    std::unique_ptr<CBitmap> fit(LoadSkinBitmap("wide[20,20]", false));
    ASSERT_TRUE(fit && fit->IsValid());
    ASSERT_EQ(fit->Width(), 20);
    ASSERT_EQ(fit->Height(), 20);
    // 100 x 50 shrinks by a factor of 5 to 20 x 10, which leaves (20 - 10) / 2 = 5 clear rows
    // above and below. The picture fills rows 5 to 14, and the samples sit on both sides of each
    // border.
    for (int y : {0, 4, 15, 19}) EXPECT_EQ(pixel(fit.get(), 10, y) >> 24, 0u) << y;
    for (int y : {5, 10, 14}) EXPECT_EQ(pixel(fit.get(), 10, y), 0xFF0000FFu) << y;

    // Flat tint: pure red premultiplied by each pixel's own alpha.
    std::unique_ptr<CBitmap> red(LoadSkinBitmap("half#00FF0000", false));
    ASSERT_TRUE(red && red->IsValid());
    std::uint32_t p = pixel(red.get(), 3, 3);
    // Alpha 128 comes from the image and the colour from the spec: 255 * 128 / 255 = 128, or 0x80,
    // in red. Nothing of the image's own 10, 200, 30 remains.
    EXPECT_EQ(p >> 24, 128u);
    EXPECT_EQ(p & 0x00FFFFFF, 0x800000u);

    // A composite from the default skin's folder and the base folder itself, cached under the whole spec.
    CBitmap* composite = LoadSkinBitmap("base+layer(10,5)", true);
    ASSERT_TRUE(composite && composite->IsValid());
    EXPECT_EQ(composite, LoadSkinBitmap("base+layer(10,5)", true));
    // Read rather than written as a number, so the check does not depend on whether the parts of a
    // composite have entries of their own.
    const std::size_t cached = SkinImageCacheCount();
    // Without the cache the caller owns its own copy, which the cache never holds (and never frees).
    std::unique_ptr<CBitmap> own(LoadSkinBitmap("base+layer(10,5)", false));
    ASSERT_TRUE(own && own->IsValid());
    EXPECT_NE(own.get(), composite);
    EXPECT_EQ(pixel(own.get(), 10, 5), pixel(composite, 10, 5));
    EXPECT_EQ(SkinImageCacheCount(), cached);
    struct Point {
        int x, y;
        std::uint32_t rgb;
    };
    // The 10 x 10 layer at (10,5) covers x 10 to 19 and y 5 to 14. The points are two opposite
    // corners inside it and three neighbours just outside.
    for (Point pt : std::vector<Point>{{9, 5, 0x0000FF}, {10, 5, 0xFF0000}, {19, 14, 0xFF0000}, {20, 15, 0x0000FF},
                                       {10, 4, 0x0000FF}}) {
        std::uint32_t c = pixel(composite, pt.x, pt.y) & 0xFFFFFF;
        // The base is a JPEG, which is lossy, so a difference of 3 per component is allowed.
        for (int shift : {0, 8, 16})
            EXPECT_NEAR((c >> shift) & 255, (pt.rgb >> shift) & 255, 3) << pt.x << "," << pt.y;
    }
}

TEST_F(SkinImages, CacheSharesAndMissingImagesFallBack) {
    image("Skins/Test/dot.png", 4, 4, 255, 255, 255);
    CBitmap* first = LoadSkinBitmap("dot[8,8]", true);
    ASSERT_TRUE(first && first->IsValid());
    // The same text in another string object must hit, so the key is the text and not its address.
    EXPECT_EQ(first, LoadSkinBitmap(std::string("dot[8,8]"), true));
    EXPECT_NE(first, LoadSkinBitmap("dot[8,9]", true));
    EXPECT_EQ(SkinImageCacheCount(), 2u);

    qvtest::LogRingCapture log;
    // What a miss returns depends on the call: null if the third argument is true, a transparent
    // bitmap if the spec has a size, and otherwise a bitmap that exists but is not valid.
    EXPECT_EQ(LoadSkinBitmap("nowhere", true, true), nullptr);
    CBitmap* sized = LoadSkinBitmap("nowhere[6,7]", true);
    ASSERT_TRUE(sized && sized->IsValid());
    EXPECT_EQ(sized->Width(), 6);
    EXPECT_EQ(pixel(sized, 3, 3), 0u);
    // A size alone is a blank place of that size, searched for nowhere and missed by nobody.
    CBitmap* blank = LoadSkinBitmap("[40,35]", true);
    ASSERT_TRUE(blank && blank->IsValid());
    EXPECT_EQ(blank->Width(), 40);
    EXPECT_EQ(blank->Height(), 35);
    EXPECT_EQ(pixel(blank, 20, 17), 0u);
    EXPECT_EQ(LoadSkinBitmap("[17,17]", false, true), nullptr);
    CBitmap* empty = LoadSkinBitmap("nowhere", true);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->IsValid());
    auto texts = log.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("nowhere") != std::string::npos;
    }));
    // The two spaces in the second text leave room for an empty name, which is how a complaint
    // about a size alone would read.
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("[40,35]") != std::string::npos || t.find("Image  not found") != std::string::npos;
    }));
    // Not marked optional, yet null: 150 characters is more than the 119 that ParseSkinImageSpec
    // accepts, and such a spec gets no empty bitmap.
    EXPECT_EQ(LoadSkinBitmap(std::string(150, 'x').c_str(), true), nullptr);
}

TEST_F(SkinImages, FullCacheKeepsItsBoundsAndThreadsShareEntries) {
    image("Skins/Test/dot.png", 4, 4, 255, 255, 255);
    std::vector<CBitmap*> loaded;
    // Each height makes a distinct spec. The loop must run past kSkinImageCacheSize, so raising
    // that limit above 600 means raising this number as well.
    for (int i = 1; i <= 600; ++i) {
        std::string spec = "dot[1," + std::to_string(i) + "]";
        CBitmap* b = LoadSkinBitmap(spec, true);
        ASSERT_TRUE(b && b->IsValid()) << spec;
        EXPECT_EQ(b->Height(), i);
        loaded.push_back(b);
    }
    EXPECT_EQ(SkinImageCacheCount(), kSkinImageCacheSize);
    // Entries past the limit are still usable by their callers.
    EXPECT_EQ(loaded[599]->Height(), 600);
    // The oldest entry is still there after the overflow: a full cache keeps what it holds and
    // does not evict.
    EXPECT_EQ(LoadSkinBitmap("dot[1,1]", true), loaded[0]);
    ClearSkinImageCache();

    // Sized before the threads start, so that each thread only writes elements of its own vector
    // and nothing reallocates.
    std::vector<CBitmap*> a(100), b(100);
    auto load = [](std::vector<CBitmap*>& out) {
        for (int i = 0; i < 100; ++i) out[i] = LoadSkinBitmap("dot[2," + std::to_string(i + 1) + "]", true);
    };
    // std::thread copies its arguments, so std::ref is needed for the results to reach a and b.
    std::thread t1(load, std::ref(a)), t2(load, std::ref(b));
    t1.join();
    t2.join();
    // Compares pointers: both threads must have received the same bitmap for each spec. A race
    // that stored an entry twice would show here or in the count.
    EXPECT_EQ(a, b);
    EXPECT_EQ(SkinImageCacheCount(), 100u);
}

TEST_F(SkinImages, DamagedFilesGiveAnEmptyImageAndALogLine) {
    for (const char* ext : {"png", "jpg", "tif"}) {
        std::string name = std::string("whole_") + ext;
        image("Skins/Test/" + name + "." + ext, 30, 20, 200, 100, 50);
        std::string bytes = qvtest::readFile(dir / ("Skins/Test/" + name + "." + ext));
        struct Damage {
            // More than a label: the checks below are chosen by comparing it with "corrupt".
            const char* what;
            std::string bytes;
        };
        std::string flipped = bytes;
        // The first 8 bytes stay whole, which covers the PNG signature, the JPEG start marker and
        // the TIFF header, so the damage lies behind the part that identifies the format.
        for (std::size_t i = 8; i < flipped.size(); i += 3) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        for (const Damage& d : std::vector<Damage>{{"truncated", bytes.substr(0, bytes.size() / 2)},
                                                   {"header only", bytes.substr(0, 12)},
                                                   {"corrupt", flipped}}) {
            ClearSkinImageCache();
            qvtest::writeFile(dir / ("Skins/Test/bad." + std::string(ext)), d.bytes);
            qvtest::LogRingCapture log;
            std::unique_ptr<CBitmap> b(LoadSkinBitmap("bad", false));
            ASSERT_NE(b, nullptr) << ext << " " << d.what;
            // A decoder may recover part of a corrupt picture; a truncated one must not crash or claim a size.
            if (std::string(d.what) != "corrupt") {
                EXPECT_FALSE(b->IsValid()) << ext << " " << d.what;
                auto texts = log.Texts();
                EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
                    return t.find("bad") != std::string::npos;
                })) << ext << " " << d.what;
            }
            // Optional: a picture of no size is no picture.
            if (!b->IsValid()) { EXPECT_EQ(LoadSkinBitmap("bad", false, true), nullptr) << ext << " " << d.what; }
            // The spec "bad" names no extension, so a leftover bad.png could be found in the jpg
            // round.
            std::filesystem::remove(dir / ("Skins/Test/bad." + std::string(ext)));
        }
    }
}

}  // namespace
