#pragma once
// The remote panel: a TCP listener ("Rpanel") that serves one viewer at a time. The viewer gets a
// hello with the panel's size, then every rectangle the topmost window flushes as a JPEG image, and
// sends back button presses and releases that reach the topmost window as mouse messages.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "frameworklib/core/net/qvfsocket.h"

class CBitmap;

// Frame header from the panel; all fields little-endian.
struct RemotePanelHeader {
    std::uint32_t word;  // bits 0-3 kind, 4-7 flags, 8-31 payload length
    std::int16_t x, y, width, height;
};
static_assert(sizeof(RemotePanelHeader) == 12);

// Input record from the viewer; all fields little-endian.
struct RemotePanelInput {
    std::int16_t message;  // 513 button down, 514 button up, others ignored
    std::int16_t unused;
    std::int16_t x, y;
};
static_assert(sizeof(RemotePanelInput) == 8);

namespace rpanel {

constexpr std::uint16_t kBasePort = 9200;
constexpr std::uint32_t kKindHello = 1;
constexpr std::uint32_t kKindJpeg = 2;
constexpr std::uint32_t kJpegFlags = 3;
constexpr std::uint32_t kMaxPayload = 0xFFFFFF;
constexpr int kSendTimeoutMs = 50;
constexpr int kSendBufferBytes = 512;
constexpr int kJpegQuality = 90;
constexpr std::int16_t kButtonDown = 513;
constexpr std::int16_t kButtonUp = 514;
// Key flags of the posted mouse messages.
constexpr std::uintptr_t kInputKeyFlags = 4;

// The 12 header bytes; false when the length does not fit its 24 bits.
bool WriteHeader(const RemotePanelHeader& header, std::uint8_t* out, std::size_t size);
RemotePanelHeader MakeHeader(std::uint32_t kind, std::uint32_t flags, std::uint32_t length, int x, int y, int w,
                             int h);
// One record from exactly 8 bytes; false for any other length.
bool ReadInput(const std::uint8_t* data, std::size_t size, RemotePanelInput& input);

// A rectangle cut to a width by height panel; false when nothing of it remains.
bool ClipRect(int& x, int& y, int& w, int& h, int width, int height);

// What a viewer's input record becomes for the topmost window: a mouse message and its point, or
// nothing. A press outside the panel is dropped; a release is pulled inside, so that the window
// always sees the end of a press it took.
struct InputAction {
    bool post = false;
    std::uint32_t message = 0;
    int x = 0, y = 0;
};
InputAction TranslateInput(const RemotePanelInput& input, int width, int height);

}  // namespace rpanel

class QVFrpanel : public QVFsocket {
public:
    // The listener: the panel's logical size now, the shared buffers and the compressor.
    QVFrpanel();
    ~QVFrpanel() override;

    // Listens under the name "Rpanel" on port (9200 + N for the panel), not threaded; the listener
    // becomes the process's remote panel, which the windows' host feeds by default.
    bool Start(std::uint16_t port);
    // The panel's remote panel on port 9200 + n; null (and logged) when the port cannot be had. The
    // listener lives until the program ends.
    static QVFrpanel* StartRemotePanel(int n);
    // The running listener, null when none.
    static QVFrpanel* Current();

    QVFrpanel* clone() const override;
    // Runs one viewer connection on the listener's accept thread.
    void Serve() override;

    // A rectangle of a window's work bitmap for the active viewer, if there is one; the caller holds
    // the window's drawing lock. Safe from any thread.
    void Send(int x, int y, int w, int h, const CBitmap* bitmap);

    bool HasViewer() const;
    int Width() const;
    int Height() const;

    // Figures of the rectangles sent (for the benchmark and the tests).
    struct Counters {
        std::uint64_t rects = 0;
        std::uint64_t bytes = 0;
    };
    Counters Sent() const;

    struct Shared;

private:
    QVFrpanel(const QVFrpanel& other);
    // Compresses and sends one rectangle to this connection; the viewer mutex is held.
    bool SendRect(int x, int y, int w, int h, const CBitmap* bitmap);
    void ServeLoop();

    std::shared_ptr<Shared> shared_;
};
