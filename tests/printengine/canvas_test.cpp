// The test prints' raster: pixel packing, the drawing primitives, text through the platform's renderer and
// the bitmap import, checked byte by byte and as pictures probed with Pillow.
#include "printengine/canvas.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "canvas_png.h"
#include "frameworklib/ui/skin_image.h"
#include "printengine/head_init.h"
#include "test_util.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;

// Gathers the positions whose level is not 0. The level itself is lost, so tests that care about
// it read GetPixel or the raw bytes.
Pixels InkedPixels(const Canvas& c) {
    Pixels set;
    for (int y = 0; y < c.Height(); ++y)
        for (int x = 0; x < c.Width(); ++x)
            if (c.GetPixel(x, y) != 0) set.insert({x, y});
    return set;
}

// Both ends belong to the range: Range(0, 7, 0) has eight pixels.
Pixels Range(int x0, int x1, int y) {
    Pixels set;
    for (int x = x0; x <= x1; ++x) set.insert({x, y});
    return set;
}

// Takes the first set by value because it grows into the result.
Pixels Join(Pixels a, const Pixels& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class CanvasTest : public ::testing::Test {
protected:
    // The head resolution is global state, so it is set anew for each test. The drawing calls
    // mostly use 600 too, which makes one coordinate step one pixel.
    void SetUp() override {
        HeadDpiX = 600;
        HeadDpiY = 600;
    }
    qvtest::TempDir dir;

    // Writes the raster as a picture for the Pillow probe and returns its path. A failed save is
    // recorded, but the path is still returned.
    std::string Save(const Canvas& c, const std::string& name) {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(canvas_test::SaveLevelsPng(c.Width(), c.Height(), [&](int x, int y) { return c.GetPixel(x, y); },
                                               path));
        return path;
    }
};

TEST_F(CanvasTest, EdgeCases) {
    struct Case {
        const char* name;
        int width, height, bits;
        std::function<void(Canvas&)> draw;
        // Left empty, this field or the next one means that the case does not check it. An empty
        // Pixels{} is different: it demands a blank raster.
        std::optional<std::vector<std::uint8_t>> row0;  // the raster's first row, byte by byte
        std::optional<Pixels> inked;                    // every pixel that is not 0
    };
    // Eight steps of ink, then eight of gap, repeating every 16. The pattern runs from the line's
    // first point and not from x = 0: drawn from 31 down to 0 it inks 31 to 24 and 15 to 8.
    const char* dash = "........________";
    // Pixels are packed from the top bits down: at 2 bits, level 3 in pixel 0 is 0xC0. A level too
    // wide for its pixel is not cut but reaches into the pixel on its left: 13 in pixel 1 is 13 <<
    // 4 = 0xD0, which reads back as 3 and 1.
    const std::vector<Case> cases = {
        {"pixel 0 = 3", 8, 1, 2, [](Canvas& c) { c.SetPixel(0, 0, 3, 600, 600, 0, 0); }, {{0xC0, 0x00}}, {}},
        {"then pixel 3 = 1", 8, 1, 2,
         [](Canvas& c) {
             c.SetPixel(0, 0, 3, 600, 600, 0, 0);
             // Pixel 3 has the two lowest bits of the byte, so 0xC0 becomes 0xC1 and pixel 0 stays
             // as it was.
             c.SetPixel(3, 0, 1, 600, 600, 0, 0);
         },
         {{0xC1, 0x00}}, {}},
        {"then pixel 0 = 0 erases", 8, 1, 2,
         [](Canvas& c) {
             c.SetPixel(0, 0, 3, 600, 600, 0, 0);
             c.SetPixel(3, 0, 1, 600, 600, 0, 0);
             // A new level replaces the old one: the top two bits are cleared, and 0xC1 becomes
             // 0x01.
             c.SetPixel(0, 0, 0, 600, 600, 0, 0);
         },
         {{0x01, 0x00}}, {}},
        {"13 at pixel 1 spills left", 8, 1, 2, [](Canvas& c) { c.SetPixel(1, 0, 13, 600, 600, 0, 0); },
         {{0xD0, 0x00}}, {}},
        {"4 at pixel 1 spills left", 8, 1, 2, [](Canvas& c) { c.SetPixel(1, 0, 4, 600, 600, 0, 0); }, {{0x40, 0x00}},
         {}},
        {"4 bits: 5 then 10", 4, 1, 4,
         [](Canvas& c) {
             // At 4 bits a byte holds two pixels, the left one in the high half: 5 and 10 give
             // 0x5A.
             c.SetPixel(0, 0, 5, 600, 600, 0, 0);
             c.SetPixel(1, 0, 10, 600, 600, 0, 0);
         },
         {{0x5A, 0x00}}, {}},
        {"off the raster dropped", 8, 3, 2,
         [](Canvas& c) {
             // One step outside on each side of the 8 x 3 raster. A write that slipped through
             // could land in a neighbouring row.
             for (int x : {-1, 8}) c.SetPixel(x, 1, 3, 600, 600, 0, 0);
             for (int y : {-1, 3}) c.SetPixel(0, y, 3, 600, 600, 0, 0);
             // The offset of -5 moves x from 4 to -1, so the bounds must be tested after the
             // offset is added.
             c.SetPixel(4, 1, 2, 600, 600, -5, 0);
         },
         {{0x00, 0x00}}, Pixels{}},
        {"line (0,0)-(9,3)", 12, 4, 2, [](Canvas& c) { c.DrawLine(0, 0, 9, 3, 1, "."); }, {},
         Pixels{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 3}, {8, 3}, {9, 3}}},
        {"dashed line", 32, 1, 2, [dash](Canvas& c) { c.DrawLine(0, 0, 31, 0, 1, dash); }, {},
         Join(Range(0, 7, 0), Range(16, 23, 0))},
        {"dashed line backwards", 32, 1, 2, [dash](Canvas& c) { c.DrawLine(31, 0, 0, 0, 1, dash); }, {},
         Join(Range(24, 31, 0), Range(8, 15, 0))},
        {"vertical line", 2, 5, 2, [](Canvas& c) { c.DrawLine(1, 4, 1, 0, 2, "."); }, {},
         Pixels{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}}},
        {"point", 4, 4, 2, [](Canvas& c) { c.DrawLine(2, 2, 2, 2, 1, "."); }, {}, Pixels{{2, 2}}},
        {"point on a gap", 4, 4, 2, [](Canvas& c) { c.DrawLine(2, 2, 2, 2, 1, "_."); }, {}, Pixels{}},
        {"empty pattern is solid", 4, 1, 2, [](Canvas& c) { c.DrawLine(0, 0, 3, 0, 1, ""); }, {}, Range(0, 3, 0)},
        {"bars 8 wide at pitch 16", 40, 2, 2, [dash](Canvas& c) { c.FillRect(2, 0, 30, 2, 1, dash, "."); }, {},
         Join(Join(Range(2, 9, 0), Range(18, 25, 0)), Join(Range(2, 9, 1), Range(18, 25, 1)))},
        {"rows by the y pattern", 3, 4, 2, [](Canvas& c) { c.FillRect(0, 0, 2, 4, 1, ".", "._"); }, {},
         Join(Range(0, 1, 0), Range(0, 1, 2))},
        {"zero-size rectangles", 8, 8, 2,
         [](Canvas& c) {
             // A width or height of zero or less draws nothing, also when the other side is
             // positive.
             c.FillRect(1, 1, 0, 5, 3, ".", ".");
             c.FillRect(1, 1, 5, 0, 3, ".", ".");
             c.FillRect(1, 1, -2, -2, 3, ".", ".");
         },
         {}, Pixels{}},
        {"rectangle clipped at the edges", 4, 2, 2, [](Canvas& c) { c.FillRect(-1, -1, 3, 2, 1, nullptr, nullptr); },
         {}, Range(0, 1, 0)},
        {"tile", 4, 2, 2,
         [](Canvas& c) {
             // The tile is read row by row and repeated across: row 0 is 1, 0 and inks x = 0 and
             // 2, row 1 is 0, 1 and inks x = 1 and 3.
             const std::uint8_t tile[] = {1, 0, 0, 1};
             c.DrawTile(0, 0, 4, 2, 2, 2, 3, tile);
         },
         {}, Pixels{{0, 0}, {2, 0}, {1, 1}, {3, 1}}},
        {"x scale 300 merges 600 and 601", 400, 1, 2,
         [](Canvas& c) {
             // At 300 against the head's 600, positions are halved and rounded down: 600 gives 300
             // and 601 gives 300.5, so both fall on column 300. SetPixel is handed the scale,
             // while DrawLine uses the one set here.
             c.SetScale(300, 600);
             c.SetPixel(600, 0, 1, 300, 600, 0, 0);
             c.DrawLine(601, 0, 601, 0, 2, ".");
         },
         {}, Pixels{{300, 0}}},
        {"no text draws nothing", 64, 32, 2,
         [](Canvas& c) {
             c.DrawText(0, 0, 64, 32, 3, "", 0);
             c.DrawText(0, 0, 64, 32, 3, nullptr, 0);
         },
         {}, Pixels{}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new canvas for each case, so no ink carries over.
        Canvas c;
        c.Create(k.width, k.height, k.bits);
        k.draw(c);
        if (k.row0) {
            // Keeps the comparison below from reading past the end of the row.
            ASSERT_LE(k.row0->size(), static_cast<std::size_t>(c.Stride()));
            EXPECT_EQ(std::vector<std::uint8_t>(c.Pixels(), c.Pixels() + k.row0->size()), *k.row0);
        }
        if (k.inked) {
            EXPECT_EQ(InkedPixels(c), *k.inked);
        }
    }
}

TEST_F(CanvasTest, RasterAndRowCopies) {
    Canvas c;
    EXPECT_EQ(c.Pixels(), nullptr);
    // The 0xEE filling shows which bytes CopyRow wrote.
    std::uint8_t slot[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    c.CopyRow(0, slot);  // no raster: nothing
    // Without a raster, clearing and setting pixels must pass without touching memory.
    c.Clear();
    c.SetPixel(0, 0, 3, 600, 600, 0, 0);
    EXPECT_EQ(slot[0], 0xEE);

    c.Create(10, 2, 2);
    // Ten pixels of 2 bits are 20 bits, which need 3 bytes.
    EXPECT_EQ(c.Stride(), 3);
    EXPECT_EQ(c.PixelsPerByte(), 4);
    c.FillRect(0, 0, 10, 2, 3, ".", ".");
    // Ten pixels at four per byte make two whole bytes. The third slot byte keeps 0xEE although
    // pixels 8 and 9 are inked.
    c.CopyRow(1, slot);
    EXPECT_EQ(std::vector<std::uint8_t>(slot, slot + 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xEE, 0xEE}))
        << "only the whole bytes: pixels 0 to 7";
    std::uint8_t untouched[4] = {0x11, 0x11, 0x11, 0x11};
    // Rows 2 and -1 lie just outside the two rows, so the target must stay as it was.
    c.CopyRow(2, untouched);
    c.CopyRow(-1, untouched);
    EXPECT_EQ(untouched[0], 0x11);

    c.Clear();
    EXPECT_TRUE(InkedPixels(c).empty());
    c.Create(5, 3, 4);  // replaces the raster
    // Five pixels of 4 bits are 20 bits again, hence the same stride with half as many pixels per
    // byte.
    EXPECT_EQ(c.Stride(), 3);
    EXPECT_EQ(c.PixelsPerByte(), 2);
    EXPECT_TRUE(InkedPixels(c).empty());
    c.Free();
    // A second Free finds no raster and must do no harm.
    c.Free();
    EXPECT_EQ(c.Pixels(), nullptr);
}

// Text is inked only inside its box, in the turn asked for, and thinned when the text resolution is below 600.
TEST_F(CanvasTest, TextAsPictures) {
    struct Case {
        const char* name;
        std::int32_t flags;
        int xres, yres;
        // Turned by a quarter, the box swaps its sides: 20 + 60 = 80 and 30 + 300 = 330. At 300
        // dpi along y its height is halved, so it ends at 30 + 30 = 60.
        int boxLeft, boxTop, boxRight, boxBottom;  // the box on the canvas, right and bottom exclusive
        bool tall;                                 // reading direction along y
    };
    // A 300 x 60 box at (20, 30); turned, it stands 60 wide and 300 tall.
    const std::vector<Case> cases = {
        {"upright", 0, 600, 600, 20, 30, 320, 90, false},
        {"right aligned", printengine::kTextRight, 600, 600, 20, 30, 320, 90, false},
        {"centred bold", printengine::kTextCentre | printengine::kTextBold, 600, 600, 20, 30, 320, 90, false},
        {"quarter turn", printengine::kTextTurn90, 600, 600, 20, 30, 80, 330, true},
        {"half turn", printengine::kTextTurn180, 600, 600, 20, 30, 320, 90, false},
        {"three quarters", printengine::kTextTurn270, 600, 600, 20, 30, 80, 330, true},
        {"300 dpi along y", 0, 600, 300, 20, 30, 320, 60, false},
    };
    // Keeps the measured boxes by case name, so that the cases can be compared with one another
    // after the loop.
    std::map<std::string, canvas_test::Box> boxes;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c;
        c.Create(400, 400, 2);
        c.SetTextResolution(k.xres, k.yres);
        c.DrawText(20, 30, 300, 60, 3, "Hello 42", k.flags);
        const auto b = canvas_test::ProbeBox(Save(c, std::string("text-") + k.name + ".png"));
        ASSERT_FALSE(b.empty);
        EXPECT_GE(b.left, k.boxLeft);
        EXPECT_GE(b.top, k.boxTop);
        EXPECT_LE(b.right, k.boxRight);
        EXPECT_LE(b.bottom, k.boxBottom);
        const int across = b.right - b.left, down = b.bottom - b.top;
        // The text is much longer than it is high, so the longer side of its ink shows the reading
        // direction.
        EXPECT_EQ(down > across, k.tall) << across << " x " << down;
        // Text is drawn at the requested level or not at all; no softened edge levels may appear.
        for (const auto& [x, y] : InkedPixels(c)) ASSERT_EQ(c.GetPixel(x, y), 3);
        boxes[k.name] = b;
    }
    // The reference stays valid while the lookups below use operator[], because a std::map does
    // not move its elements.
    const auto& up = boxes["upright"];
    EXPECT_LT(up.left, boxes["right aligned"].left);
    EXPECT_GT(boxes["right aligned"].right, boxes["centred bold"].right);
    EXPECT_GT(boxes["centred bold"].inked, up.inked) << "bold inks more";
    // A turn moves the pixels without adding or losing one, so the counts must be equal.
    EXPECT_EQ(boxes["half turn"].inked, up.inked);
    EXPECT_EQ(boxes["quarter turn"].inked, up.inked);
    const auto& thin = boxes["300 dpi along y"];
    // Half the height, with one pixel allowed for rounding when the upright height is odd or the
    // rows thinned out fall at an edge.
    EXPECT_NEAR(thin.bottom - thin.top, (up.bottom - up.top) / 2.0, 1.0);
    EXPECT_LT(thin.inked, up.inked);
    // Only y was thinned, so the width must not change.
    EXPECT_EQ(thin.right - thin.left, up.right - up.left);
}

// A Pillow-made picture: only the luminances 0, 19, 62 and 124 print, at level 3, with 10 empty columns added.
TEST_F(CanvasTest, BitmapLuminanceRule) {
    // LoadBitmap is given a bare name and finds test_draw.png in this directory. The path is
    // global and is put back to empty at the end.
    SetSkinFrameworkPath(dir.str());
    // Columns of two pixels each: luminance 0, 19, 62 (grey), 62 (green), 124, 63, 18, white.
    const std::vector<std::pair<const char*, bool>> colours = {
        {"0,0,0", true},     {"19,19,19", true},   {"62,62,62", true},    {"0,87,0", true},
        {"124,124,124", true}, {"63,63,63", false}, {"18,18,18", false}, {"255,255,255", false}};
    std::string command = "/usr/bin/python3 " QV_TEST_DIR "/canvas_probe.py make '" + (dir / "test_draw.png").string() + "'";
    for (const auto& [rgb, printed] : colours) command += std::string(" ") + rgb;
    ASSERT_EQ(qvtest::run(command).exitCode, 0);

    Canvas c;
    c.Create(3, 3, 2);
    // A mark at level 2 in a small raster: after loading, this pixel must be 3, so old size and
    // old content are both replaced.
    c.SetPixel(0, 0, 2, 600, 600, 0, 0);
    ASSERT_EQ(c.LoadBitmap("test_draw"), 1);
    const int imageWidth = 2 * static_cast<int>(colours.size());
    // Eight colours of two columns make 16, and the empty margin brings the width to 26.
    EXPECT_EQ(c.Width(), imageWidth + 10);
    EXPECT_EQ(c.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < c.Width(); ++x) {
            // The width test comes first because the margin has no colour: x = 25 would index
            // entry 12 of 8.
            const bool printed = x < imageWidth && colours[x / 2].second;
            EXPECT_EQ(c.GetPixel(x, y), printed ? 3 : 0) << x << "," << y;
        }

    // Missing and truncated pictures: 0, the canvas unchanged.
    const std::string whole = qvtest::readFile(dir / "test_draw.png");
    // Half of a real PNG still starts with a proper header, so the load fails only once the
    // picture data runs out.
    qvtest::writeFile(dir / "cut.png", whole.substr(0, whole.size() / 2));
    for (const char* name : {"absent", "cut", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(c.LoadBitmap(name), 0);
        EXPECT_EQ(c.Width(), imageWidth + 10);
        // Still the level from the picture loaded before, so a failed load has not cleared the
        // raster.
        EXPECT_EQ(c.GetPixel(0, 0), 3);
    }
    SetSkinFrameworkPath("");
}

}  // namespace
