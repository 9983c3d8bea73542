// Remote panel throughput: full screens and widget-sized rectangles sent to a viewer on 127.0.0.1
// that reads everything, beside raw TurboJPEG compression of the same surface with the same settings.
// The last lines give the remote panel's rate as a share of the raw compression rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/ui/qvfrpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "platform/winsys/screen.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;
// The size of the widgets in the fixture and of the rectangles both rectangle benchmarks take from
// the surface.
constexpr int kRectW = 160, kRectH = 60;

class PanelWindow : public QVFwnd {
public:
    bool OnCommand(int, int, bool) override { return true; }
};

// A viewer that reads and discards everything, counting whole frames.
class DrainViewer {
public:
    // The thread starts last, when the descriptor it reads from is already set.
    explicit DrainViewer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
        thread_ = std::thread([this] { run(); });
    }
    // The shutdown wakes the reader from a blocking receive, and the descriptor is closed only
    // after the join, so the thread cannot read from a number that has been reused.
    ~DrainViewer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Raised by the reader thread and polled by the benchmark thread, hence atomic. A frame counts
    // when its last payload byte has been read.
    std::atomic<std::uint64_t> frames{0};

private:
    // The stream is a 12-byte header followed by its payload, again and again. Both counters live
    // outside the receive loop, so a header or payload may be split over several receives, and one
    // receive may hold several frames.
    void run() {
        std::vector<char> buffer(1 << 20);
        std::uint64_t payloadLeft = 0;
        std::uint8_t header[12];
        std::size_t headerHave = 0;
        for (;;) {
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n;) {
                if (payloadLeft > 0) {
                    // Payload is skipped in one step, up to the end of the frame or of the
                    // received chunk, whichever comes first.
                    std::uint64_t take = std::min<std::uint64_t>(payloadLeft, static_cast<std::uint64_t>(n - i));
                    payloadLeft -= take;
                    i += static_cast<ssize_t>(take);
                    if (payloadLeft == 0) ++frames;
                    continue;
                }
                header[headerHave++] = static_cast<std::uint8_t>(buffer[static_cast<std::size_t>(i++)]);
                if (headerHave == 12) {
                    headerHave = 0;
                    // The first four header bytes form a little-endian word whose upper 24 bits
                    // are the payload length. Bytes 01 34 12 00 give 0x00123401, and shifted by
                    // eight 0x1234, so 4660 bytes follow. The other eight header bytes are not
                    // looked at.
                    std::uint32_t word = header[0] | (header[1] << 8) | (header[2] << 16) |
                                         (static_cast<std::uint32_t>(header[3]) << 24);
                    payloadLeft = word >> 8;
                    // A frame without payload is complete with its header; the payload branch
                    // above would not count it.
                    if (payloadLeft == 0) ++frames;
                }
            }
        }
    }
    int fd_ = -1;
    std::thread thread_;
};

// One headless window with a skin and eight widgets, a remote panel serving it and a viewer
// connected to that panel. Raw and remote runs take their pixels from the same surface, which
// makes their rates comparable.
struct Fixture {
    QVFwndHost host;
    PanelWindow window;
    std::unique_ptr<QVFrpanel> rpanel;
    std::unique_ptr<DrainViewer> viewer;
    tjhandle raw = tjInitCompress();
    std::vector<unsigned char> out;

    Fixture() {
        winsys::StartScreen({kWidth, kHeight, winsys::Backend::Headless});
        QVFwnd::SetHost(&host);
        SetSkinFrameworkPath(QV_SOURCE_DIR "/frameworklib/data");
        SelectSkin(nullptr, true);
        window.CreateEx(0, "bench", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight, nullptr);
        window.DrawBackground(Skin().elements[kSkinBackground]);
        window.RestoreBackground(0, 0, 0, 0);
        const char* texts[] = {"Start", "Stop", "Service", "Heads", "Inks", "Jobs", "Settings", "Log"};
        for (int i = 0; i < 8; ++i) {
            auto* w = new QVFwidget;
            // Four columns and two rows. Apart from the 4096 added to each value, widget 5 lies in
            // column 1 and row 1, at x = 20 + 190 = 210 and y = 100 + 200 = 300.
            w->Create(&window, 4096 + 20 + 190 * (i % 4), 4096 + 100 + 200 * (i / 4), 4096 + kRectW, 4096 + kRectH,
                      texts[i], nullptr, 1 + i, "", i % 2 ? UI_LABEL | UI_FONT_BIG : 0u, nullptr);
            w->ownedByWindow = true;
            w->visible = 1;
            window.AppendWidget(w);
        }
        // The widgets have to be appended and marked visible before this call, so that the surface
        // holds more than plain background when it is compressed.
        window.RenderVisibleWidgets();
        window.pageReady = true;
        PumpMessages();
        // Tries base port + 1 up to + 799 and keeps the first panel that starts. A candidate that
        // fails is destroyed at the end of its round, and the viewer connects to the very port
        // that worked.
        for (int n = 1; n < 800 && !rpanel; ++n) {
            auto candidate = std::make_unique<QVFrpanel>();
            if (candidate->Start(static_cast<std::uint16_t>(rpanel::kBasePort + n))) {
                rpanel = std::move(candidate);
                viewer = std::make_unique<DrainViewer>(rpanel::kBasePort + n);
            }
        }
        while (rpanel && !rpanel->HasViewer()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The worst-case JPEG size of a full screen without chroma subsampling. Smaller rectangles
        // fit as well, which compressRaw needs because it forbids TurboJPEG to allocate.
        out.resize(tjBufSize(kWidth, kHeight, TJSAMP_444));
    }
    ~Fixture() {
        // The viewer goes first: its destructor joins the reader thread while the panel still
        // exists.
        viewer.reset();
        rpanel.reset();
        tjDestroy(raw);
    }
    CBitmap* surface() { return window.workBitmap; }
};

// Built on first use and shared by the four benchmarks. It is not deleted, so window, panel and
// viewer stay alive until the process ends.
Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void compressRaw(Fixture& f, int x, int y, int w, int h) {
    const CBitmap* b = f.surface();
    const int pitch = b->Stride() * 4;
    // Rows are a pitch apart and pixels four bytes wide. With a stride of 800 pixels the pitch is
    // 3200, and the rectangle at (97, 61) starts at 61 * 3200 + 97 * 4 = 195,588 bytes.
    const auto* src = reinterpret_cast<const unsigned char*>(b->Bits()) + static_cast<std::size_t>(y) * pitch + x * 4;
    unsigned char* jpeg = f.out.data();
    unsigned long size = f.out.size();
    // The size goes in as the capacity of the buffer and comes back as the length of the JPEG.
    // Without reallocation the pointer keeps naming the fixture's vector, so there is nothing to
    // free.
    tjCompress2(f.raw, src, w, pitch, h, TJPF_BGRX, &jpeg, &size, TJSAMP_444, rpanel::kJpegQuality,
                TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
}

// Widget-sized rectangles walking over the screen.
void rectAt(std::int64_t i, int& x, int& y) {
    // x stays below 640 and y below 540, so the whole rectangle lies on the screen. Step 7 gives x
    // = 679 % 640 = 39 and y = 427.
    x = static_cast<int>((i * 97) % (kWidth - kRectW));
    y = static_cast<int>((i * 61) % (kHeight - kRectH));
}

void BM_RawFullScreen(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) compressRaw(f, 0, 0, kWidth, kHeight);
    state.SetItemsProcessed(state.iterations());
}

void BM_RemoteFullScreen(benchmark::State& state) {
    Fixture& f = fixture();
    // The viewer is shared and its counter is not reset, so frames of earlier benchmarks and of
    // trial runs have to be left out.
    const std::uint64_t before = f.viewer->frames;
    for (auto _ : state) f.window.SendRectToRemote(0, 0, kWidth, kHeight, f.surface());
    // Counted only once the viewer has read them all.
    while (f.viewer->frames < before + state.iterations()) std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
}

void BM_RawRectangle(benchmark::State& state) {
    Fixture& f = fixture();
    // Starts at zero as in the remote run, so both walk through the same sequence of positions.
    std::int64_t i = 0;
    for (auto _ : state) {
        int x, y;
        rectAt(i++, x, y);
        compressRaw(f, x, y, kRectW, kRectH);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RemoteRectangle(benchmark::State& state) {
    Fixture& f = fixture();
    const std::uint64_t before = f.viewer->frames;
    std::int64_t i = 0;
    for (auto _ : state) {
        int x, y;
        rectAt(i++, x, y);
        f.window.SendRectToRemote(x, y, kRectW, kRectH, f.surface());
    }
    while (f.viewer->frames < before + state.iterations()) std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawFullScreen)->UseRealTime();
BENCHMARK(BM_RemoteFullScreen)->UseRealTime();
BENCHMARK(BM_RawRectangle)->UseRealTime();
BENCHMARK(BM_RemoteRectangle)->UseRealTime();

// Keeps each benchmark's rate for the closing comparison.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    // Passes the runs on to the console reporter after noting the rates, so the usual table still
    // appears. A later run of the same name replaces the earlier rate.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// Its own main instead of the library's macro, because the reporter has to outlive the runs for
// the closing comparison.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* remote, const char* raw, const char* what) {
        // UseRealTime adds this suffix to the reported name; without it the lookup would find
        // nothing.
        auto a = reporter.rates.find(std::string(remote) + "/real_time");
        auto b = reporter.rates.find(std::string(raw) + "/real_time");
        // A benchmark left out by a command-line filter has no rate, and its comparison line is
        // then dropped. With 45 remote and 60 raw frames a second the share would be 0.75.
        if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) return;
        std::printf("%s: remote panel %.1f/s, raw TurboJPEG %.1f/s, share %.2f\n", what, a->second, b->second,
                    a->second / b->second);
    };
    ratio("BM_RemoteFullScreen", "BM_RawFullScreen", "full screens");
    ratio("BM_RemoteRectangle", "BM_RawRectangle", "rectangles");
    benchmark::Shutdown();
    return 0;
}
