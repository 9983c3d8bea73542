/*
 * Exercises the remote panel listener over loopback sockets and checks the wire helpers in rpanel
 * without one. A fixture test starts a listener on a free port, shows a window and connects the
 * Python viewer or a RawViewer. Picture rectangles travel from the window's Flush to the viewer;
 * input records travel back and reach the window as mouse messages once the test thread pumps
 * them. The connection is served on another thread, so tests wait for HasViewer, a sent count or a
 * log line before relying on its state, and those waits pump messages meanwhile.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "frameworklib/ui/qvfrpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "log_capture.h"
#include "panel_fixture.h"
#include "test_util.h"
#include "ui_fixture.h"

namespace {

using namespace std::chrono_literals;
using uitest::RecordingWindow;

// A viewer over plain sockets, for the cases that need exact control of its reads.
class RawViewer {
public:
    // A successful connect shows that the port listens, not that the connection is being served:
    // the kernel completes it for a waiting viewer too. Failure is kept in connected_ for the test
    // to assert.
    explicit RawViewer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawViewer() { Close(); }
    bool Connected() const { return connected_; }
    // Resetting fd_ lets a test close early and the destructor run again without closing a
    // descriptor number that has been reused since.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Exactly n bytes within the time limit, or fewer.
    std::string Read(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        // A short result means timeout, end of stream or socket error; callers tell by the size.
        // The deadline covers the whole read, so data trickling in does not extend it.
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Polling first keeps recv from blocking past the deadline.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            // Asking for no more than is still missing leaves the bytes of the next frame in the
            // socket.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    struct Frame {
        int kind = 0, flags = 0, length = 0, x = 0, y = 0, w = 0, h = 0;
    };
    // Reads one header and consumes its payload, so the next call starts at the next header. The
    // payload itself is dropped; tests look at the header fields. The limit applies to header and
    // payload separately, and f is already filled when the payload falls short.
    bool ReadFrame(Frame& f, std::chrono::milliseconds limit = 5000ms) {
        std::string h = Read(12, limit);
        if (h.size() != 12) return false;
        auto le16 = [&](int at) {
            // The bytes go through uint8_t because a plain char may be signed and would smear its
            // sign over the high byte. The final int16_t cast restores negatives: FE FF becomes
            // -2.
            return static_cast<std::int16_t>(static_cast<std::uint8_t>(h[at]) | (static_cast<std::uint8_t>(h[at + 1]) << 8));
        };
        // The first four bytes form one little-endian word: kind in bits 0 to 3, flags in bits 4
        // to 7, payload length in the upper 24.
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i) word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(h[i])) << (8 * i);
        f = {static_cast<int>(word & 15), static_cast<int>((word >> 4) & 15), static_cast<int>(word >> 8),
             le16(4), le16(6), le16(8), le16(10)};
        return f.length == 0 || Read(static_cast<std::size_t>(f.length), limit).size() == static_cast<std::size_t>(f.length);
    }
    // MSG_NOSIGNAL turns a connection closed by the panel into a failed send instead of a SIGPIPE
    // that would end the test process. A partial send counts as failure.
    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Builds an 8-byte input record of four little-endian 16-bit fields: message, a zero, x and y.
    // Negative values keep their two's complement form, so -5 goes out as FB FF.
    static std::string Record(int message, int x, int y) {
        std::uint8_t b[8];
        auto put = [&](int at, int v) {
            b[at] = static_cast<std::uint8_t>(v & 0xFF);
            b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
        };
        put(0, message), put(2, 0), put(4, x), put(6, y);
        return std::string(reinterpret_cast<char*>(b), 8);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Gives each test its own listener, clock and host, while the headless screen is started once and
// shared by the suite.
class RemotePanel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { winsys::StartScreen({1024, 768, winsys::Backend::Headless}); }

    // Installed in SetUp and not advanced by these tests. Their own time limits use steady_clock,
    // so they still run out.
    winsys::ManualClock clock{100000};
    // The windows' host feeds the running listener by default.
    uitest::RecordingHost host;
    std::unique_ptr<QVFrpanel> rpanel;
    int port = 0;

    void SetUp() override {
        winsys::SetClock(&clock);
        QVFwnd::SetHost(&host);
        // Another run on this machine may hold a port: take the first free 9200 + N.
        std::mt19937 pick(static_cast<unsigned>(::getpid()));
        // Seeding with the process id makes parallel runs try different ports. n lies in 1 to 700;
        // a candidate that cannot start is destroyed and another number drawn, 200 times at most.
        for (int attempt = 0; attempt < 200 && !rpanel; ++attempt) {
            int n = 1 + static_cast<int>(pick() % 700);
            auto candidate = std::make_unique<QVFrpanel>();
            if (candidate->Start(static_cast<std::uint16_t>(rpanel::kBasePort + n))) {
                rpanel = std::move(candidate);
                port = rpanel::kBasePort + n;
            }
        }
        // A fatal failure here skips the test body but not TearDown, which copes with an empty
        // rpanel.
        ASSERT_TRUE(rpanel);
        ASSERT_EQ(QVFrpanel::Current(), rpanel.get());
    }
    void TearDown() override {
        // The listener goes first, while the host and clock are still installed. Pumping then
        // handles messages left in the queue, and after that the pointers to fixture members are
        // withdrawn before those members die.
        rpanel.reset();
        EXPECT_EQ(QVFrpanel::Current(), nullptr);
        PumpMessages();
        QVFwnd::SetHost(nullptr);
        winsys::SetClock(nullptr);
        SetSkinFrameworkPath("");
    }

    // A window showing the shipped skin with a few widgets, flushed to the screen.
    void showWindow(RecordingWindow& window) {
        SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
        SelectSkin(nullptr, true);
        ASSERT_TRUE(window.Create(800, 600));
        // Not ready while it builds its picture: the viewer gets the finished screen in one piece.
        window.DrawBackground(Skin().elements[kSkinBackground]);
        window.RestoreBackground(0, 0, 0, 0);
        const char* texts[] = {"Start", "Stop", "Service", "Heads 23.5 C"};
        for (int i = 0; i < 4; ++i) {
            auto* widget = new QVFwidget;
            widget->Create(&window, 4096 + 40 + 180 * i, 4096 + 60 + 90 * i, 4096 + 160, 4096 + 60, texts[i], nullptr,
                           1 + i, "", i == 3 ? UI_LABEL | UI_FONT_BIG : 0u, nullptr);
            // Tests do not delete these widgets; those that call showWindow finish with
            // ClearWidgets.
            widget->ownedByWindow = true;
            widget->visible = 1;
            window.AppendWidget(widget);
        }
        window.RenderVisibleWidgets();
        window.pageReady = true;
        // Four zeros ask for the whole window, not an empty rectangle: a viewer already connected
        // receives 0,0 800x600.
        window.Flush(0, 0, 0, 0);
        PumpMessages();
    }

    // Runs a command while the window's thread handles its messages, as the UI thread would.
    qvtest::CommandResult runWhilePumping(const std::string& command) {
        // The command blocks on a second thread so that this one can keep pumping. The result
        // needs no lock because it is read after join; the atomic flag just ends the loop.
        std::atomic<bool> done{false};
        qvtest::CommandResult result;
        std::thread runner([&] {
            result = qvtest::run(command + " 2>&1");
            done = true;
        });
        // Without pumping, presses sent by the viewer would stay in the queue, and a viewer
        // waiting for the redraw they cause would not finish.
        while (!done) {
            PumpMessages();
            std::this_thread::sleep_for(2ms);
        }
        runner.join();
        // Handles messages posted between the last pump and the end of the command.
        PumpMessages();
        return result;
    }

    // Polls the condition while pumping messages, so it can wait for things that this thread
    // itself must carry out. A condition that holds at once returns true without any pumping.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            PumpMessages();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

// Ends in a space because callers append the subcommand directly.
const std::string kViewer = "/usr/bin/python3 " QV_TEST_DIR "/rpanel_viewer.py ";

// Runs the full round trip: the viewer rebuilds the picture from the rectangles it receives, and
// its press and release act on the first widget.
TEST_F(RemotePanel, ViewerRebuildsTheScreenAndPressesWidgets) {
    qvtest::TempDir dir;
    RecordingWindow window;
    showWindow(window);
    QVFwidget* start = window.widgets[0];
    const int bx = start->x + 10, by = start->y + 10;
    qvtest::LogRingCapture log;

    // 512 is read and ignored; the press and the release each redraw the widget.
    auto r = runWhilePumping(kViewer + "view " + std::to_string(port) + " " + (dir / "remote.png").string() +
                             " --rects 2 --send 512," + std::to_string(bx) + "," + std::to_string(by) + " 513," +
                             std::to_string(bx) + "," + std::to_string(by) + " 514," + std::to_string(bx) + "," +
                             std::to_string(by));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string rect = "rect " + std::to_string(start->x) + "," + std::to_string(start->y) + " " +
                             std::to_string(start->w) + "x" + std::to_string(start->h);
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.output.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.output.substr(at, nl - at));
    // Four lines: the hello, the whole screen, then one rectangle for the press and one for the
    // release. A redraw caused by 512 would add a fifth.
    ASSERT_EQ(lines.size(), 4u) << r.output;
    EXPECT_EQ(lines[0], "hello kind=1 flags=0 length=0 0,0 800x600");
    // The 17 characters compared end with the space after the size; the rest of the line is not
    // checked.
    EXPECT_EQ(lines[1].substr(0, 17), "rect 0,0 800x600 ");
    EXPECT_EQ(lines[2].substr(0, rect.size()), rect);
    EXPECT_EQ(lines[3].substr(0, rect.size()), rect);
    // The exact list also proves that 512 left no event.
    EXPECT_EQ(window.events, (std::vector<std::string>{"down 0 " + std::to_string(bx) + "," + std::to_string(by),
                                                        "up 0 " + std::to_string(bx) + "," + std::to_string(by)}));

    ASSERT_TRUE(winsys::Screenshot((dir / "panel.png").string()));
    auto psnr = qvtest::run(kViewer + "psnr " + (dir / "remote.png").string() + " " + (dir / "panel.png").string() +
                            " 800 600");
    ASSERT_EQ(psnr.exitCode, 0) << psnr.output;
    // The pictures need to be close, not identical. With the usual peak of 255, 35 dB means a root
    // mean square error of about 4.5 levels.
    EXPECT_GT(std::stod(psnr.output), 35.0) << "PSNR " << psnr.output;

    // The viewer process has ended by now, but the listener notices that on its own thread, so the
    // log is read after the wait.
    ASSERT_TRUE(waitFor([&] { return !rpanel->HasViewer(); }));
    auto texts = log.Texts();
    for (const char* expected : {"connected", "EVENT read failed", "connection closed"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    window.ClearWidgets();
}

TEST(RemotePanelWire, HeaderAndInputRecordsKeepTheirBytes) {
    std::uint8_t bytes[12];
    ASSERT_TRUE(rpanel::WriteHeader(rpanel::MakeHeader(2, 3, 0x012345, -2, 600, 800, 7), bytes, sizeof bytes));
    // Kind 2, flags 3 and length 0x012345 make the word 0x01234532, sent as 32 45 23 01. Then
    // follow -2 as FE FF, 600 (0x258) as 58 02, 800 (0x320) as 20 03, and 7.
    const std::uint8_t expected[12] = {0x32, 0x45, 0x23, 0x01, 0xFE, 0xFF, 0x58, 0x02, 0x20, 0x03, 0x07, 0x00};
    EXPECT_EQ(std::memcmp(bytes, expected, 12), 0);
    // A buffer one byte short of the 12-byte header must be refused.
    EXPECT_FALSE(rpanel::WriteHeader(rpanel::MakeHeader(1, 0, 0, 0, 0, 1, 1), bytes, 11));

    // 01 02 reads as 0x0201, which is 513; AA BB fill the second field, which is not compared; 10
    // 00 is 16 and FF FF is -1. Seven bytes are no complete record.
    const std::uint8_t record[8] = {0x01, 0x02, 0xAA, 0xBB, 0x10, 0x00, 0xFF, 0xFF};
    RemotePanelInput in{};
    ASSERT_TRUE(rpanel::ReadInput(record, 8, in));
    EXPECT_EQ(in.message, 513);
    EXPECT_EQ(in.x, 16);
    EXPECT_EQ(in.y, -1);
    EXPECT_FALSE(rpanel::ReadInput(record, 7, in));
}

TEST(RemotePanelWire, RectanglesAreCutToThePanel) {
    struct Case {
        int x, y, w, h;
        bool sent;
        int cx, cy, cw, ch;
    };
    // Columns run from 0 to 799 and rows from 0 to 599, so a rectangle starting at x 800 has
    // nothing to send. Cutting moves the near edge and shrinks the size together: x -30 with width
    // 100 becomes x 0 with width 70.
    const Case cases[] = {
        {700, 10, 200, 20, true, 700, 10, 100, 20},   // past the right edge
        {-30, 10, 100, 20, true, 0, 10, 70, 20},       // left of 0
        {10, -5, 50, 20, true, 10, 0, 50, 15},         // above the top: its visible part
        {10, 590, 50, 20, true, 10, 590, 50, 10},      // past the bottom
        {-100, 10, 100, 20, false, 0, 0, 0, 0},        // wholly left
        {800, 10, 10, 10, false, 0, 0, 0, 0},          // wholly right
        {10, -20, 10, 20, false, 0, 0, 0, 0},          // wholly above
        {0, 0, 0, 10, false, 0, 0, 0, 0},              // empty
        {0, 0, 800, 600, true, 0, 0, 800, 600},
    };
    for (const auto& c : cases) {
        int x = c.x, y = c.y, w = c.w, h = c.h;
        // ClipRect changes its arguments in place, hence the copies; the original case stays
        // available for the failure message.
        bool sent = rpanel::ClipRect(x, y, w, h, 800, 600);
        EXPECT_EQ(sent, c.sent) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        // When nothing is left to send, the values in the rectangle carry no meaning and are not
        // compared.
        if (sent) {
            EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.cx, c.cy, c.cw, c.ch}));
        }
    }
}

TEST(RemotePanelWire, InputRecordsBecomeMouseMessagesOnlyInsideThePanel) {
    struct Case {
        std::int16_t message, x, y;
        bool post;
        UINT posted;
        int px, py;
    };
    // Presses and releases are treated differently outside the panel. A press there is dropped,
    // but a release is moved to the nearest pixel, so a finger that slid off still comes up:
    // -300,32767 becomes 0,599.
    const Case cases[] = {
        {513, 100, 200, true, WM_LBUTTONDOWN, 100, 200}, {514, 799, 599, true, WM_LBUTTONUP, 799, 599},
        {512, 100, 200, false, 0, 0, 0},                 {0, 1, 1, false, 0, 0, 0},
        {-1, 1, 1, false, 0, 0, 0},                      {515, 1, 1, false, 0, 0, 0},
        {513, -1, 10, false, 0, 0, 0},                   {513, 800, 10, false, 0, 0, 0},
        {513, 10, 600, false, 0, 0, 0},                  {514, -300, 32767, true, WM_LBUTTONUP, 0, 599},
    };
    for (const auto& c : cases) {
        auto a = rpanel::TranslateInput(RemotePanelInput{c.message, 0, c.x, c.y}, 800, 600);
        EXPECT_EQ(a.post, c.post) << c.message << " " << c.x << "," << c.y;
        if (c.post) {
            EXPECT_EQ((std::vector<int>{static_cast<int>(a.message), a.x, a.y}),
                      (std::vector<int>{static_cast<int>(c.posted), c.px, c.py}));
        }
    }
}

TEST_F(RemotePanel, ViewerBeforeAnyWindowGetsTheHelloAndLaterRectangles) {
    // A port already taken gives no second listener; the running one stays the panel's.
    qvtest::LogRingCapture log;
    // StartRemotePanel takes the offset from the base port, not the port itself, hence the
    // subtraction.
    EXPECT_EQ(QVFrpanel::StartRemotePanel(port - rpanel::kBasePort), nullptr);
    EXPECT_EQ(QVFrpanel::Current(), rpanel.get());
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "bind() failed"), texts.end());

    RawViewer viewer(port);
    ASSERT_TRUE(viewer.Connected());
    RawViewer::Frame f;
    ASSERT_TRUE(viewer.ReadFrame(f));
    // The hello is a bare header of kind 1 that carries the panel size, here known before any
    // window exists.
    EXPECT_EQ((std::vector<int>{f.kind, f.flags, f.length, f.x, f.y, f.w, f.h}),
              (std::vector<int>{1, 0, 0, 0, 0, 800, 600}));
    ASSERT_TRUE(waitFor([&] { return rpanel->HasViewer(); }));
    // With no window there is no picture, so silence must follow the hello.
    EXPECT_EQ(viewer.Read(1, 100ms), "");

    RecordingWindow window;
    showWindow(window);
    ASSERT_TRUE(viewer.ReadFrame(f));
    EXPECT_EQ((std::vector<int>{f.kind, f.flags, f.x, f.y, f.w, f.h}), (std::vector<int>{2, 3, 0, 0, 800, 600}));
    // The exact size depends on the picture; the test asks just for a payload that is not
    // trivially small.
    EXPECT_GT(f.length, 100);
    // The new window's first paint shows it whole once more.
    while (viewer.ReadFrame(f, 100ms)) EXPECT_EQ((std::vector<int>{f.x, f.y, f.w, f.h}), (std::vector<int>{0, 0, 800, 600}));
    // A rectangle partly off screen arrives cut to the panel.
    window.Flush(-20, 580, 100, 50);
    // Columns -20 to 79 keep 0 to 79, so the width is 80; rows 580 to 629 end at 599, leaving a
    // height of 20. The loop above has drained the full repaints, so this frame is next.
    ASSERT_TRUE(viewer.ReadFrame(f));
    EXPECT_EQ((std::vector<int>{f.x, f.y, f.w, f.h}), (std::vector<int>{0, 580, 80, 20}));
    window.ClearWidgets();
}

TEST_F(RemotePanel, SecondViewerWaitsUntilTheFirstLeaves) {
    RecordingWindow window;
    showWindow(window);
    RawViewer first(port);
    RawViewer::Frame f;
    ASSERT_TRUE(first.ReadFrame(f));
    ASSERT_TRUE(waitFor([&] { return rpanel->HasViewer(); }));
    // ReadFrame does not pump messages, so the wait comes before it and lets this thread do its
    // part of the first full picture. Reading that picture leaves the stream empty for the
    // rectangle flushed below.
    ASSERT_TRUE(waitFor([&] { return rpanel->Sent().rects == 1; }));
    ASSERT_TRUE(first.ReadFrame(f));

    RawViewer second(port);
    // The connection succeeds although nobody serves it yet; the missing hello further down is
    // what shows that it waits.
    ASSERT_TRUE(second.Connected());
    window.Flush(10, 10, 50, 50);
    ASSERT_TRUE(first.ReadFrame(f));
    EXPECT_EQ((std::vector<int>{f.x, f.y, f.w, f.h}), (std::vector<int>{10, 10, 50, 50}));
    EXPECT_EQ(second.Read(1, 200ms), "") << "the second viewer is served while the first is";

    first.Close();
    ASSERT_TRUE(second.ReadFrame(f));
    EXPECT_EQ(f.kind, 1);
    // The count runs on across viewers: the first one's full screen, the 50x50 rectangle, and now
    // the second one's full screen.
    ASSERT_TRUE(waitFor([&] { return rpanel->Sent().rects == 3; }));
    ASSERT_TRUE(second.ReadFrame(f));
    EXPECT_EQ((std::vector<int>{f.kind, f.x, f.y, f.w, f.h}), (std::vector<int>{2, 0, 0, 800, 600}));
    window.ClearWidgets();
}

TEST_F(RemotePanel, ViewerThatNeverReadsIsDroppedWithoutFreezingThePanel) {
    RecordingWindow window;
    showWindow(window);
    // Noise compresses badly: every full screen is a megabyte or more.
    std::mt19937 noise(7);
    // The noise is written straight into the window's bitmap, so it must be marked dirty
    // afterwards. The fixed seed gives the same picture on each run.
    std::uint32_t* bits = window.workBitmap->Bits();
    for (int i = 0; i < 800 * 600; ++i) bits[i] = noise() | 0xFF000000u;
    window.workBitmap->MarkDirty();

    qvtest::LogRingCapture log;
    // This viewer stays connected but never calls Read, so the socket buffers fill up until the
    // panel's writes can no longer proceed.
    RawViewer viewer(port);
    ASSERT_TRUE(waitFor([&] { return rpanel->HasViewer(); }));
    const auto start = std::chrono::steady_clock::now();
    int flushes = 0;
    // The bound of 50 ends the loop even if the viewer is never dropped; the checks below then
    // fail instead of the test hanging.
    while (rpanel->HasViewer() && flushes < 50) {
        window.Flush(0, 0, 0, 0);
        ++flushes;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(rpanel->HasViewer());
    EXPECT_LT(flushes, 50);
    // Flush runs on this thread, so the time taken by the loop shows how long a stuck viewer can
    // hold up the panel.
    EXPECT_LT(took, 3s);
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "write failed, panel deactivated"), texts.end());
    // The connection ends on its own thread and the next viewer is served.
    ASSERT_TRUE(waitFor([&] {
        auto t = log.Texts();
        return std::find(t.begin(), t.end(), "connection closed") != t.end();
    }));
    // The first viewer's socket is still open at this end, so a hello for the next one proves that
    // the panel gave up the old connection by itself.
    RawViewer next(port);
    RawViewer::Frame f;
    ASSERT_TRUE(next.ReadFrame(f));
    EXPECT_EQ(f.kind, 1);
    window.ClearWidgets();
}

TEST_F(RemotePanel, GarbageInputAndAViewerLeavingMidPressLeaveTheWindowSound) {
    RecordingWindow window;
    showWindow(window);
    qvtest::LogRingCapture log;
    {
        RawViewer viewer(port);
        RawViewer::Frame f;
        ASSERT_TRUE(viewer.ReadFrame(f));
        ASSERT_TRUE(waitFor([&] { return rpanel->HasViewer(); }));
        // Mixes a press outside the panel, unknown messages, a release far outside and a 512
        // before one valid press. Records are handled in order, so once that press shows up as the
        // last event the others have been dealt with.
        std::string bytes = RawViewer::Record(513, -5, 700) + RawViewer::Record(0x1234, 1, 1) +
                            RawViewer::Record(514, 30000, -3) + RawViewer::Record(-1, -1, -1) +
                            RawViewer::Record(512, 300, 400) + RawViewer::Record(513, 300, 400);
        ASSERT_TRUE(viewer.Send(bytes));
        ASSERT_TRUE(waitFor([&] {
            return !window.events.empty() && window.events.back() == "down 1 300,400";
        }));
        // Gone in the middle of a record, with the finger still down.
        ASSERT_TRUE(viewer.Send(std::string("\x01\x02\x03", 3)));
    }
    ASSERT_TRUE(waitFor([&] { return !rpanel->HasViewer(); }));
    // No release was sent for the press at 300,400. The panel has to supply one at the same place,
    // or the window would stay pressed after its viewer has gone.
    ASSERT_TRUE(waitFor([&] { return window.events.back() == "up 1 300,400"; }));
    EXPECT_FALSE(window.touchDown);
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "press outside the panel ignored (-5,700)"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "EVENT read failed"), texts.end());

    // A viewer closing while a frame is on its way: the write fails cleanly and the panel goes on.
    {
        RawViewer viewer(port);
        RawViewer::Frame f;
        ASSERT_TRUE(viewer.ReadFrame(f));
        ASSERT_TRUE(waitFor([&] { return rpanel->HasViewer(); }));
        // Takes at most the first 1000 bytes and leaves the rest unread, so the socket closes in
        // the middle of a picture.
        viewer.Read(1000, 200ms);
    }
    // The departure may be noticed by a failing write or by the reading side; the loop stops at
    // whichever comes first, and the wait below covers the slower case.
    for (int i = 0; i < 20 && rpanel->HasViewer(); ++i) window.Flush(0, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return !rpanel->HasViewer(); }));
    window.ClearWidgets();
}

// Uses a real test panel instead of the fixture's recording window, so the listener is attached
// through the panel's own remotePanel member.
TEST(RemotePanelOfThePanel, ThePanelsListenerGetsItsFlushesAndItsInput) {
    uitest::PanelEnvironment env;
    uitest::TestPanel panel;
    ASSERT_TRUE(uitest::OpenTestPanel(panel));
    std::unique_ptr<QVFrpanel> listener;
    // The start depends on the process id, and n moves on by 38, wrapping within 1 to 700: 690 is
    // followed by 28. That sequence does not repeat within 200 tries.
    for (int n = 1 + ::getpid() % 700, tries = 0; !listener && tries < 200; ++tries, n = 1 + (n + 37) % 700)
        listener.reset(QVFrpanel::StartRemotePanel(n));
    ASSERT_TRUE(listener);
    // The panel gets a plain pointer; the unique_ptr stays the owner.
    panel.remotePanel = listener.get();
    panel.pageReady = true;

    RawViewer viewer(listener->LocalPort());
    RawViewer::Frame f;
    ASSERT_TRUE(viewer.ReadFrame(f));
    EXPECT_EQ((std::vector<int>{f.kind, f.w, f.h}), (std::vector<int>{1, 800, 600}));
    // The panel repaints itself for the new viewer on its own thread.
    bool full = false;
    // The repaint needs this thread, so short reads alternate with pumping; one long blocking read
    // would hold up the very picture it waits for.
    for (int i = 0; i < 500 && !full; ++i) {
        PumpMessages();
        full = viewer.ReadFrame(f, 10ms) && f.kind == 2 && f.w == 800 && f.h == 600;
    }
    EXPECT_TRUE(full);
    panel.Flush(100, 100, 40, 30);
    // Repaints of the whole panel may come first.
    do {
        ASSERT_TRUE(viewer.ReadFrame(f));
    } while (f.w == 800 && f.h == 600);
    EXPECT_EQ((std::vector<int>{f.kind, f.x, f.y, f.w, f.h}), (std::vector<int>{2, 100, 100, 40, 30}));

    // A press and release from the viewer reach the panel as a touch of its background.
    ASSERT_TRUE(viewer.Send(RawViewer::Record(513, 300, 300) + RawViewer::Record(514, 300, 300)));
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
        PumpMessages();
        // A lifted finger alone could also mean that the touch has not begun, so the position is
        // checked with it.
        released = panel.touchX == 300 && panel.touchY == 300 && !panel.touchDown;
        if (!released) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(released);
    viewer.Close();
    // The listener is declared after the panel and so destroyed before it; clearing the pointer
    // keeps the panel from holding a dangling one.
    panel.remotePanel = nullptr;
}

}  // namespace
