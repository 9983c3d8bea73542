/*
 * Draws into windows on a headless screen and checks the pixels, text measurements and
 * remote-panel messages that come out. A drawing test fills a window's work buffer, flushes it,
 * then reads the composed screen or hands a screenshot to a Python script that reports the pixels
 * back. Each drawing test starts its own screen and sets up a host before it creates a window, as
 * sizes and coordinates depend on both. Expected colours are worked out from plain fills
 * underneath, with small tolerances for rounding in the blends. The text test needs no screen; it
 * compares measured widths with those Python's PIL gets from the font files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "ui_fixture.h"

namespace {

using uitest::RecordingWindow;
using uitest::UiEnvironment;

constexpr COLORREF kWhite = RGB(255, 255, 255);

// Makes a one-colour bitmap; the pixel is 0xAARRGGBB. A failed ASSERT leaves just this helper, so
// the calling test would go on with the bitmap uncreated.
void fill(CBitmap& b, int w, int h, std::uint32_t pixel) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h, pixel);
    ASSERT_TRUE(b.CreateBitmap(w, h, 1, 32, pixels.data()));
}

// Nine-slice test image: green 10 x 10 corners, red edges, blue centre.
void frameImage(CBitmap& b) {
    std::vector<std::uint32_t> pixels(30 * 30);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            // Columns and rows 0 to 9 and 20 to 29 are the border. A pixel in both is a corner, in
            // one an edge, in neither the centre: (5, 5) is green, (15, 5) red, (15, 15) blue.
            bool edgeX = x < 10 || x >= 20, edgeY = y < 10 || y >= 20;
            pixels[y * 30 + x] = edgeX && edgeY ? 0xFF00FF00u : (edgeX || edgeY) ? 0xFFFF0000u : 0xFF0000FFu;
        }
    }
    ASSERT_TRUE(b.CreateBitmap(30, 30, 1, 32, pixels.data()));
}

// One question for the Python script and the answer it must give. The query's form decides how
// expected is read; tolerance applies to points and is ignored for dark counts.
struct Probe {
    const char* what;
    std::string query;  // a point "x,y" or "dark x0,y0,x1,y1"
    std::vector<int> expected;  // r, g, b of a point, or {min, max} dark pixels
    int tolerance;
};

TEST(WindowDrawing, PrimitivesReachTheScreenshotWhereFlushed) {
    winsys::StartScreen({400, 300, winsys::Backend::Headless});
    UiEnvironment env;
    env.host.width = 400;
    env.host.height = 300;
    RecordingWindow w;
    ASSERT_TRUE(w.Create(400, 300));
    QVFdc& dc = w.work;
    // White below everything makes the blends easy to predict: black at 128/255 leaves 255 * 127 /
    // 255 = 127.
    dc.FillSolidRect(0, 0, 400, 300, kWhite);

    CBitmap opaque, half, solidRed, frame;
    fill(opaque, 40, 30, 0x00FF0000u);  // red with a zero alpha byte: copied as it is
    fill(half, 40, 30, 0x80000080u);    // half-transparent blue, premultiplied
    fill(solidRed, 40, 30, 0xFFFF0000u);
    frameImage(frame);
    dc.DrawBitmap(10, 10, &opaque, -1);
    // The bitmap's own alpha does the blending here: 0x80 of blue over white keeps 127 of red and
    // green, while blue comes to 128 + 127 = 255.
    dc.DrawBitmap(60, 10, &half, 255);
    dc.DrawBitmap(110, 10, &solidRed, 128);
    // The corners keep their 10 pixels while the rest stretches. The frame ends at (260, 70), so
    // the probe at (257, 67) must still be corner green.
    dc.DrawFramed(160, 10, 100, 60, &frame, 255);
    // Zero width and height take the image's own 30 x 30, which puts the blue centre around (295,
    // 25).
    dc.DrawFramed(280, 10, 0, 0, &frame, -1);
    dc.FillRectAlpha(10, 100, 50, 30, 0, 0, 0, 128);
    dc.DrawRectShadow(100, 100, 60, 40, 4, 1, 255);
    dc.DrawBitmapShadow(200, 100, &solidRed, 4, -1, 0);

    CFont font;
    ASSERT_TRUE(font.CreateFont(-24, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_CHARACTER_PRECIS,
                                ANTIALIASED_QUALITY, DEFAULT_PITCH, "Arial"));
    dc.SelectObject(&font);
    dc.SetTextColor(RGB(0, 0, 0));
    dc.SetBkMode(TRANSPARENT);
    // The text is far wider than this clip, which ends at x = 70. The probes want ink left of that
    // and none from 70 to 100.
    dc.SetClipRect(10, 200, 60, 40, RGN_COPY);
    dc.DrawText("MMMMMMMMMM", 10, 200, 380, 40, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    // All zeros lift the clip.
    dc.SetClipRect(0, 0, 0, 0, 0);
    dc.SetClipRect(100, 200, 80, 80, RGN_COPY);
    // Cuts a hole out of the region set just before, so the black fill must leave x 120 to 139, y
    // 220 to 239 white.
    dc.SetClipRect(120, 220, 20, 20, RGN_DIFF);
    dc.FillSolidRect(100, 200, 80, 80, RGB(0, 0, 0));
    // Without this the next text, starting at x = 200, would lie outside the region that ends at
    // 180.
    dc.SetClipRect(0, 0, 0, 0, 0);
    dc.DrawText(L"Wide", 200, 200, 100, 40, DT_CENTER | DT_VCENTER | DT_SINGLELINE);

    w.Flush(0, 0, 0, 0);  // page not ready: nothing reaches the screen
    // The screen is still black at (50, 50), although the work buffer is already painted.
    EXPECT_EQ(winsys::ComposeScreen()[50 * 400 + 50], 0xFF000000u);
    w.pageReady = true;
    w.Flush(0, 0, 300, 300);
    w.Flush(300, 0, 100, 0);  // h 0: the whole height
    w.Flush(0, 0, 0, 0);
    // Kept in the build folder for a look when a probe fails.
    std::string png = std::string(QV_BINARY_DIR) + "/window_drawing.png";
    ASSERT_TRUE(winsys::Screenshot(png));

    const std::vector<Probe> probes = {
        {"opaque bitmap", "20,20", {255, 0, 0}, 1},
        {"per-pixel alpha", "70,20", {127, 127, 255}, 2},
        {"constant alpha", "120,20", {255, 127, 127}, 2},
        {"frame corner", "162,12", {0, 255, 0}, 1},
        {"frame top edge", "210,12", {255, 0, 0}, 1},
        {"frame left edge", "162,40", {255, 0, 0}, 1},
        {"frame centre", "210,40", {0, 0, 255}, 1},
        {"frame far corner", "257,67", {0, 255, 0}, 1},
        {"frame at own size", "295,25", {0, 0, 255}, 1},
        {"translucent fill", "30,110", {127, 127, 127}, 2},
        {"rect shadow core", "134,124", {0, 0, 0}, 4},
        {"beside rect shadow", "190,124", {255, 255, 255}, 1},
        {"bitmap shadow core", "220,115", {63, 63, 63}, 4},
        {"clipped region", "110,210", {0, 0, 0}, 0},
        {"excluded region", "130,230", {255, 255, 255}, 0},
        {"text inside clip", "dark 10,200,70,240", {20, 2400}, 0},
        {"text outside clip", "dark 70,200,100,240", {0, 0}, 0},
        {"wide text", "dark 200,200,300,240", {20, 4000}, 0},
    };
    // Each query goes in quotes because the "dark" form contains a space and must arrive as one
    // argument.
    std::string command = "/usr/bin/python3 " + std::string(QV_TEST_DIR) + "/probe_png.py " + png;
    for (const auto& p : probes) command += " '" + p.query + "'";
    auto r = qvtest::run(command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    int width = 0, height = 0;
    // The script prints the image size first, then one answer per query in the order given: a
    // single count for "dark", four channels for a point. The loop below must read in the same
    // order or every later probe is off.
    out >> width >> height;
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    for (const auto& p : probes) {
        if (p.query.rfind("dark", 0) == 0) {
            // A read past the end of the output leaves -1 in place, so a missing answer fails even
            // the {0, 0} probe.
            int n = -1;
            out >> n;
            EXPECT_GE(n, p.expected[0]) << p.what;
            EXPECT_LE(n, p.expected[1]) << p.what;
        } else {
            int rgba[4] = {-1, -1, -1, -1};
            out >> rgba[0] >> rgba[1] >> rgba[2] >> rgba[3];
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgba[c], p.expected[c], p.tolerance) << p.what << " channel " << c;
            EXPECT_EQ(rgba[3], 255) << p.what;
        }
    }
}

// The panel is black left of x = 200 and white from there on, so column 200 is the first white
// one: 255 when sharp, something between when blurred.
TEST(WindowDrawing, BackdropIsTheBlurredScreenUnderThePopup) {
    struct Case {
        int radius, x, y, w, h;
        int edgeMin, edgeMax;  // red at the black/white edge
    };
    // Radius 0 copies; a blur softens the edge; a rectangle reaching past the buffer is cut to it.
    const Case cases[] = {{0, 0, 0, 0, 0, 255, 255}, {8, 0, 0, 0, 0, 60, 200}, {8, 150, 100, 2000, 400, 60, 200},
                          {8, 0, 0, 5, 5, 255, 255}};
    // Up to 1024 pixels wide the channels are blurred one after the other, wider on three threads.
    for (int width : {400, 1280}) {
        winsys::StartScreen({width, 300, winsys::Backend::Headless});
        UiEnvironment env;
        env.host.width = width;
        env.host.height = 300;
        RecordingWindow panel;
        ASSERT_TRUE(panel.Create(width, 300));
        panel.work.FillSolidRect(0, 0, width, 300, RGB(255, 255, 255));
        panel.work.FillSolidRect(0, 0, 200, 300, RGB(0, 0, 0));
        panel.pageReady = true;
        // The popup takes its backdrop from the screen, so the panel has to be there first.
        panel.Flush(0, 0, 0, 0);
        for (const auto& c : cases) {
            // A new popup for each case, so that no earlier backdrop is left in its buffer.
            RecordingWindow popup;
            ASSERT_TRUE(popup.Create(width, 300));
            popup.CaptureBackdrop(nullptr, c.radius, c.x, c.y, c.w, c.h);
            int edge = GetRValue(popup.work.GetPixel(200, 150));
            EXPECT_GE(edge, c.edgeMin) << "radius " << c.radius << " width " << width;
            EXPECT_LE(edge, c.edgeMax) << "radius " << c.radius << " width " << width;
            // Both points lie much further from the edge than the radius of 8, so they must keep
            // their exact colours.
            EXPECT_EQ(popup.work.GetPixel(20, 20), RGB(0, 0, 0));
            EXPECT_EQ(popup.work.GetPixel(width - 10, 290), RGB(255, 255, 255));
            // All three channels blurred alike: the backdrop stays grey.
            COLORREF p = popup.work.GetPixel(201, 150);
            EXPECT_EQ(GetRValue(p), GetGValue(p));
            EXPECT_EQ(GetGValue(p), GetBValue(p));
        }
    }
}

}  // namespace

namespace {

// Checks the measured width and height of a text against the font file that the requested face
// should lead to. A negative height is the em size in pixels: -24 gives PIL size 24 and an
// expected cell of 24 * 115 / 100 = 27.
TEST(TextMetrics, ExtentsFollowTheFontFilesThroughTheArialMapping) {
    struct Case {
        const char* face;
        int height, weight;
        const char* file;  // the face the mapping must land on
        const char* text;
    };
    const Case cases[] = {
        {"Arial", -24, FW_NORMAL, "LiberationSans-Regular.ttf", "MMMM"},
        {"Arial", -24, FW_NORMAL, "LiberationSans-Regular.ttf", "Hello, world"},
        {"Arial", -13, FW_BOLD, "LiberationSans-Bold.ttf", "Wide text"},
        {"Courier New", -16, FW_NORMAL, "LiberationMono-Regular.ttf", "0123456789"},
    };
    for (const auto& c : cases) {
        CFont font;
        ASSERT_TRUE(font.CreateFont(c.height, 0, 0, 0, c.weight, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS,
                                    CLIP_CHARACTER_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, c.face));
        QVFdc dc;
        dc.SelectObject(&font);
        CSize size = dc.TextExtentA(c.text, -1);
        // Rounds each character's advance before adding, since rounding the total could differ by
        // several pixels. The text sits inside Python and shell quotes, so a case must not contain
        // quote marks.
        auto r = qvtest::run("/usr/bin/python3 -c \"from PIL import ImageFont; f = ImageFont.truetype("
                             "'/usr/share/fonts/truetype/liberation2/" + std::string(c.file) + "', " +
                             std::to_string(-c.height) + "); print(sum(int(f.getlength(ch) + 0.5) for ch in '" + c.text + "'))\"");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // Advances are whole pixels per character, as on the panel's original screen.
        EXPECT_NEAR(size.cx, std::stoi(r.output), 1) << c.face << " " << c.text;
        // The cell is about 1.15 em for these faces, and the wide form measures the same.
        EXPECT_NEAR(size.cy, -c.height * 115 / 100, 1) << c.face;
        // Widens byte by byte, which is right for ASCII texts such as these.
        std::wstring wide(c.text, c.text + std::strlen(c.text));
        EXPECT_EQ(dc.TextExtentW(wide.c_str(), -1).cx, size.cx);
        // DT_CALCRECT draws nothing: it returns the height and shrinks the 1000-pixel rectangle to
        // the text's width.
        RECT calc{0, 0, 1000, 0};
        EXPECT_EQ(dc.DrawText(c.text, -1, &calc, DT_CALCRECT | DT_SINGLELINE), size.cy);
        EXPECT_EQ(calc.right, size.cx);
    }
}

TEST(WindowDrawing, OverlaysComposeByZOrderColourKeyAndAlpha) {
    winsys::StartScreen({200, 100, winsys::Backend::Headless});
    UiEnvironment env;
    env.host.width = 200;
    env.host.height = 100;
    RecordingWindow panel;
    ASSERT_TRUE(panel.Create(200, 100));
    // Paints the window's own surface rather than the work buffer, so no flush is needed.
    panel.GetDC()->FillSolidRect(0, 0, 200, 100, RGB(0, 0, 200));
    // A layered top-most overlay as the debug monitors make: black is see-through, the rest 240/255 opaque.
    HWND overlay = CreateWindowEx(WS_EX_TOPMOST | WS_EX_LAYERED, "HUD Debug", WS_POPUP | WS_VISIBLE, 50, 0, 100, 100,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(SetLayeredWindowAttributes(overlay, RGB(0, 0, 0), 240, LWA_COLORKEY | LWA_ALPHA));
    // Paints the left half, screen x 50 to 99. The right half stays black, the key colour, and
    // must let the windows below show through.
    GetDC(overlay)->FillSolidRect(0, 0, 50, 100, RGB(255, 255, 255));
    // A plain window made later still stays under the top-most one.
    RecordingWindow later;
    ASSERT_TRUE(later.CreateEx(0, "later", WS_POPUP | WS_VISIBLE, 120, 0, 80, 100, nullptr));
    later.GetDC()->FillSolidRect(0, 0, 80, 100, RGB(0, 200, 0));

    struct Case {
        int x, y;
        COLORREF expected;
    };
    // At x = 60 red and green are 255 * 240 / 255 = 240; blue adds 200 * 15 / 255, about 12, from
    // the panel and comes to 252.
    const Case cases[] = {
        {10, 10, RGB(0, 0, 200)},      // panel only
        {60, 10, RGB(240, 240, 252)},  // white overlay at 240/255 over blue
        {110, 10, RGB(0, 0, 200)},     // the overlay's black is the colour key
        {130, 10, RGB(0, 200, 0)},     // later window under the overlay's key colour
        {170, 10, RGB(0, 200, 0)},
    };
    std::vector<std::uint32_t> screen = winsys::ComposeScreen();
    for (const auto& c : cases) {
        std::uint32_t p = screen[static_cast<std::size_t>(c.y) * 200 + c.x];
        // Screen pixels hold red in the high byte and COLORREF holds it in the low one, so the
        // channels are compared one by one.
        EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), GetRValue(c.expected), 1) << c.x;
        EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), GetGValue(c.expected), 1) << c.x;
        EXPECT_NEAR(static_cast<int>(p & 0xFF), GetBValue(c.expected), 1) << c.x;
    }
    // The overlay is a bare handle with no object to close it.
    DestroyWindow(overlay);
}

// The host records each rectangle it is sent and, during the send, tests whether a window's
// drawing lock is held.
TEST(WindowDrawing, OnlyTheTopWindowFeedsTheRemotePanel) {
    struct RemoteHost : uitest::RecordingHost {
        std::vector<std::string> sent;
        std::vector<QVFwnd*> windows;
        bool drawingHeld = false;
        bool HasRemotePanel() const override { return true; }
        void SendToRemote(int x, int y, int w, int h, CBitmap*) override {
            sent.push_back(std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                           std::to_string(h));
            // A slow viewer must not hold up drawing: the send runs without any window's drawing lock.
            for (QVFwnd* window : windows) {
                // The try must come from another thread, as a lock held by the sending thread
                // cannot be tested reliably from that same thread. Joining at once keeps the write
                // to drawingHeld free of a race.
                std::thread other([&] {
                    if (window->drawMutex.try_lock()) window->drawMutex.unlock();
                    else drawingHeld = true;
                });
                other.join();
            }
        }
    };
    winsys::StartScreen({800, 600, winsys::Backend::Headless});
    RemoteHost host;
    // The host is a local object, so it is unset at the end, after the inner block has destroyed
    // the windows.
    QVFwnd::SetHost(&host);
    {
        RecordingWindow panel;
        ASSERT_TRUE(panel.Create(800, 600));
        panel.pageReady = true;
        host.windows = {&panel};
        panel.Flush(10, 20, 30, 40);
        {
            RecordingWindow popup;
            ASSERT_TRUE(popup.Create(800, 600));
            popup.pageReady = true;
            // Both locks are now tested, whichever window sends.
            host.windows = {&panel, &popup};
            panel.Flush(1, 1, 1, 1);  // under the popup: the viewer sees the popup
            popup.Flush(0, 0, 0, 0);
        }
        // The popup is gone and its pointer must leave the list before the next send goes through
        // it. The panel is on top again and feeds the viewer.
        host.windows = {&panel};
        panel.Flush(5, 5, 0, 0);
        // The flush at 1,1 is missing because the popup covered the panel. Zero sizes are sent as
        // the full 800x600 even from 5,5, not reduced by the offset.
        EXPECT_EQ(host.sent, (std::vector<std::string>{"10,20 30x40", "0,0 800x600", "5,5 800x600"}));
        EXPECT_FALSE(host.drawingHeld);
    }
    QVFwnd::SetHost(nullptr);
}

}  // namespace
