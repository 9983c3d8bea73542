// The remote display: pictures of the top window read by Pillow, and clicks that reach it.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"
#include "platform/winsys/winsys.h"
#include "web_fixture.h"

namespace {

using namespace webtest;

// Records the left button messages that reach the window before the base class handles them. The
// list is guarded by a mutex, so the thread that reads it need not be the one that dispatches
// messages.
class ClickPanel : public QVFpanel {
public:
    using Click = std::tuple<UINT, int, int>;
    std::mutex mutex;
    std::vector<Click> clicks;
    bool OnCommand(int, int, bool) override { return true; }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP) {
            std::lock_guard lock(mutex);
            // The low 16 bits hold x and the next 16 hold y: 0x0014000A gives 10 and 20. The lock
            // ends with this block, so the base class runs without it.
            clicks.emplace_back(message, static_cast<int>(lParam & 0xFFFF), static_cast<int>((lParam >> 16) & 0xFFFF));
        }
        return QVFpanel::WindowProc(message, wParam, lParam);
    }
    // Returns a copy made under the lock, so callers can compare it while further clicks arrive.
    std::vector<Click> Clicks() {
        std::lock_guard lock(mutex);
        return clicks;
    }
};

class RemoteDisplay : public WebFixture {
protected:
    ClickPanel panel;

    // The flag has to be set before the base SetUp runs, because that is where the fixture is
    // built up.
    void SetUp() override {
        loadParameters = false;
        WebFixture::SetUp();
    }
    void TearDown() override {
        // The panel started the log's index rebuild: it ends with the test.
        EventLogger::Instance().Close();
        WebFixture::TearDown();
    }

    // The command line and the 800 by 600 size are set before the window opens. The tests rely on
    // that size for the picture, for the last valid click at 799,599 and for the row length in the
    // rate test.
    bool open() {
        panel.commandLine = "ORUfw64 -no_logs";
        panel.SetLogicalSize(800, 600, 8, 10);
        return panel.OpenWindow("panel", false);
    }
    // A picture with smooth areas and sharp edges in the work buffer.
    std::vector<std::uint32_t> paint() {
        // Needs a successful open() first; the bitmap pointer is used without a check.
        CBitmap* bitmap = panel.workBitmap;
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(bitmap->Width()) * bitmap->Height());
        for (int y = 0; y < bitmap->Height(); ++y)
            for (int x = 0; x < bitmap->Width(); ++x) {
                // Both ramps run from 0 to just under 255: at x = 400 of 800, red is 400 * 255 /
                // 800 = 127.
                std::uint32_t r = x * 255 / bitmap->Width(), g = y * 255 / bitmap->Height();
                // Squares of 100 pixels alternate between 200 and 40: at x = 150, y = 50 the sum 1
                // + 0 is odd and gives 200. These are the sharp edges.
                std::uint32_t b = ((x / 100 + y / 100) % 2) ? 200 : 40;
                // In memory a little-endian pixel lies as blue, green, red, 255. The Python
                // script's [2, 1, 0] and TJPF_BGRX in the rate test both depend on this order.
                pixels[static_cast<std::size_t>(y) * bitmap->Width() + x] = 0xFF000000u | (r << 16) | (g << 8) | b;
            }
        // The pixels are computed beforehand, so the lock is held only for the copy into the
        // bitmap.
        std::lock_guard lock(panel.drawMutex);
        bitmap->SetBitmapBits(static_cast<long>(pixels.size() * 4), pixels.data());
        return pixels;
    }
};

TEST_F(RemoteDisplay, FrameIsAJpegOfTheTopWindow) {
    // No window yet: the empty page.
    Reply none = curl("/remote?frame=1", 5);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.headers.find("image/jpeg"), std::string::npos);
    // "</html>\r\n" is 9 characters long, so this compares the very end of the page.
    EXPECT_EQ(none.body.substr(none.body.size() - 9), "</html>\r\n");

    ASSERT_TRUE(open());
    const std::vector<std::uint32_t> pixels = paint();
    // Level 4 is refused and level 5 accepted: the picture needs one level more than the restore
    // pages do.
    EXPECT_EQ(curl("/remote?frame=1", 4).status, 401);
    Reply frame = curl("/remote?frame=1", 5);
    ASSERT_EQ(frame.status, 200);
    EXPECT_NE(frame.headers.find("Content-Type: image/jpeg"), std::string::npos);
    qvtest::writeFile(dir / "frame.jpg", frame.body);
    // Bare pixels without a header. The script takes width and height from the decoded JPEG, so a
    // picture of another size already fails when it reshapes this data.
    qvtest::writeFile(dir / "work.raw", std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 4));
    // JPEG loses detail, so the script asks for a signal-to-noise ratio above 25 dB, which is a
    // mean squared error below about 205. An error of 0 is tested first because the ratio would
    // divide by it.
    qvtest::writeFile(dir / "psnr.py", R"(import sys, numpy as np
from PIL import Image
img = Image.open(sys.argv[1])
got = np.asarray(img.convert('RGB'), dtype=np.float64)
raw = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(img.size[1], img.size[0], 4)
want = raw[:, :, [2, 1, 0]].astype(np.float64)
mse = ((got - want) ** 2).mean()
print(img.format, img.size[0], img.size[1], 'good' if mse == 0 or 10 * np.log10(255 ** 2 / mse) > 25 else 'poor', end='')
)");
    EXPECT_EQ(qvtest::run("/usr/bin/python3 '" + (dir / "psnr.py").string() + "' '" + (dir / "frame.jpg").string() +
                          "' '" + (dir / "work.raw").string() + "'")
                  .output,
              "JPEG 800 600 good");

    Reply page = curl("/remote", 5);
    EXPECT_EQ(page.body, qvtest::readFile(QV_SOURCE_DIR "/frameworklib/data/Http/remote.html"));
}

TEST_F(RemoteDisplay, ClicksReachTheTopWindow) {
    ASSERT_TRUE(open());
    struct Case {
        std::string query;
        bool posted;
    };
    const std::vector<Case> cases = {
        {"mouse=down&x=10&y=20", true}, {"mouse=up&x=10&y=20", true},   {"mouse=move&x=799&y=599", true},
        {"mouse=down&x=800&y=20", false}, {"mouse=down&x=10&y=600", false}, {"mouse=down&x=-1&y=5", false},
        {"mouse=down&x=abc&y=5", false},  {"mouse=down&x=5&y=5px", false},  {"mouse=down", true},
    };
    std::vector<ClickPanel::Click> expected;
    // The reply is the same page with status 200 whether a click was taken or dropped, so only the
    // messages at the window tell them apart.
    for (const auto& c : cases) {
        Reply r = curl("/remote?" + c.query, 5);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body.substr(r.body.size() - 9), "</html>\r\n") << c.query;
    }
    // Coordinates outside the window or not fully numeric leave no message. A move arrives as a
    // button-up at its position, and a "down" without coordinates arrives at 0,0.
    expected = {{WM_LBUTTONDOWN, 10, 20}, {WM_LBUTTONUP, 10, 20}, {WM_LBUTTONUP, 799, 599}, {WM_LBUTTONDOWN, 0, 0}};
    // Messages are delivered only while this thread pumps them. Waiting for "at least" the
    // expected number lets a surplus click end the wait and then fail the exact comparison.
    ASSERT_TRUE(qvtest::eventually([&] {
        PumpMessages();
        return panel.Clicks().size() >= expected.size();
    }));
    // One more round, so that a surplus message still queued shows up in the comparison.
    PumpMessages();
    EXPECT_EQ(panel.Clicks(), expected);
}

// Closing note: pictures per second through the page beside TurboJPEG alone on the same surface.
TEST_F(RemoteDisplay, PictureRate) {
    ASSERT_TRUE(open());
    const std::vector<std::uint32_t> pixels = paint();
    using Clock = std::chrono::steady_clock;
    // The same 1.5 seconds are written into the script and into the division below; all three must
    // change together.
    const auto budget = std::chrono::milliseconds(1500);

    // Keeps one connection for all pictures and reads each reply to its end, which http.client
    // requires before the next request.
    qvtest::writeFile(dir / "rate.py", R"(import http.client, sys, time, base64
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)
auth = {'Authorization': 'Basic ' + base64.b64encode(sys.argv[2].encode()).decode()}
n, end = 0, time.monotonic() + 1.5
while time.monotonic() < end:
    c.request('GET', '/remote?frame=1', headers=auth)
    c.getresponse().read()
    n += 1
print('%.1f' % (n / 1.5), end='')
)");
    const std::string web = qvtest::run("/usr/bin/python3 '" + (dir / "rate.py").string() + "' " + std::to_string(port) +
                                        " '" + credentials(5) + "'")
                                .output;

    tjhandle compressor = tjInitCompress();
    // tjBufSize gives the worst case for this size and subsampling. With TJFLAG_NOREALLOC the
    // library cannot enlarge the buffer, so it has to be big enough from the start.
    std::vector<unsigned char> jpeg(tjBufSize(800, 600, TJSAMP_444));
    int n = 0;
    const auto end = Clock::now() + budget;
    while (Clock::now() < end) {
        unsigned char* out = jpeg.data();
        // Set again for each picture, because the call overwrites it with the compressed size.
        unsigned long size = jpeg.size();
        ASSERT_EQ(tjCompress2(compressor, reinterpret_cast<const unsigned char*>(pixels.data()), 800, 800 * 4, 600,
                              TJPF_BGRX, &out, &size, TJSAMP_444, 40, TJFLAG_FASTDCT | TJFLAG_NOREALLOC),
                  0);
        ++n;
    }
    tjDestroy(compressor);
    const double raw = n / 1.5;
    std::printf("remote display 800x600: %s pictures/s through /remote?frame, %.1f/s TurboJPEG alone\n", web.c_str(),
                raw);
    RecordProperty("web_pictures_per_second", web);
    RecordProperty("turbojpeg_pictures_per_second", std::to_string(raw));
    // Speed depends on the machine, so no rate is demanded. A script that failed and printed
    // nothing gives 0 here and fails the test.
    EXPECT_GT(std::atof(web.c_str()), 0.0);
}

}  // namespace
