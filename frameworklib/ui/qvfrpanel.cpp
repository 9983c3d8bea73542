/*
 * Mirrors the panel to a remote viewer over a socket: window rectangles go out as JPEG images, and
 * the viewer's presses and releases come back as mouse messages. The listener and the clones that
 * serve connections hold one Shared, so Send on the listener reaches whichever connection is
 * active. Serve sends a hello with the panel size, makes its connection active, asks for a repaint
 * and then reads input until a read fails. Rectangles leave on the thread that calls Send while
 * input is read on the connection's own thread; viewerMutex guards what the two have in common.
 */
#include "frameworklib/ui/qvfrpanel.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfwnd.h"
#include "platform/gfx/gdi.h"
#include "platform/winsys/winsys.h"

namespace rpanel {

namespace {

void putLe16(std::uint8_t* out, std::int16_t value) {
    auto v = static_cast<std::uint16_t>(value);
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

void putLe32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The cast through uint16_t restores the sign: bytes FE FF make 0xFFFE, which is -2.
std::int16_t getLe16(const std::uint8_t* in) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(in[0] | (in[1] << 8)));
}

}  // namespace

RemotePanelHeader MakeHeader(std::uint32_t kind, std::uint32_t flags, std::uint32_t length, int x, int y, int w,
                             int h) {
    RemotePanelHeader header{};
    // The length takes the upper 24 bits, flags and kind four bits each: length 1000, flags 2 and
    // kind 1 give 0x3E821. A longer length would lose its top bits, so SendRect compares the size
    // with kMaxPayload first.
    header.word = (length << 8) | ((flags & 0xF) << 4) | (kind & 0xF);
    header.x = static_cast<std::int16_t>(x);
    header.y = static_cast<std::int16_t>(y);
    header.width = static_cast<std::int16_t>(w);
    header.height = static_cast<std::int16_t>(h);
    return header;
}

bool WriteHeader(const RemotePanelHeader& header, std::uint8_t* out, std::size_t size) {
    if (!out || size < sizeof(RemotePanelHeader)) return false;
    putLe32(out, header.word);
    putLe16(out + 4, header.x);
    putLe16(out + 6, header.y);
    putLe16(out + 8, header.width);
    putLe16(out + 10, header.height);
    return true;
}

bool ReadInput(const std::uint8_t* data, std::size_t size, RemotePanelInput& input) {
    if (!data || size != sizeof(RemotePanelInput)) return false;
    input.message = getLe16(data);
    input.unused = getLe16(data + 2);
    input.x = getLe16(data + 4);
    input.y = getLe16(data + 6);
    return true;
}

// Works on the caller's variables, which may already be changed when it returns false. With width
// 800, x = -5 and w = 20 become 0 and 15, and x = 790 with w = 30 keeps 10.
bool ClipRect(int& x, int& y, int& w, int& h, int width, int height) {
    // Both edges are cut alike: a rectangle reaching above the top keeps its visible part.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (x >= width || y >= height) return false;
    w = std::min(w, width - x);
    h = std::min(h, height - y);
    return w > 0 && h > 0;
}

InputAction TranslateInput(const RemotePanelInput& input, int width, int height) {
    InputAction action;
    if (width <= 0 || height <= 0) return action;
    if (input.message == kButtonDown) {
        // A press outside is dropped, but a release outside is moved to the nearest edge so that a
        // drag leaving the panel still ends: on 800 by 600, (850, -3) becomes (799, 0).
        if (input.x < 0 || input.y < 0 || input.x >= width || input.y >= height) return action;
        action = {true, WM_LBUTTONDOWN, input.x, input.y};
    } else if (input.message == kButtonUp) {
        action = {true, WM_LBUTTONUP, std::clamp<int>(input.x, 0, width - 1), std::clamp<int>(input.y, 0, height - 1)};
    }
    return action;
}

}  // namespace rpanel

namespace {
std::atomic<QVFrpanel*> currentListener{nullptr};
}  // namespace

// What the listener shares with the connection it serves: the compressor, the output buffer and the
// active viewer, all guarded by the viewer mutex.
struct QVFrpanel::Shared {
    tjhandle compressor = nullptr;
    int width = 0;
    int height = 0;
    // Header and JPEG image of one rectangle, sent with one write.
    std::vector<std::uint8_t> frame;
    mutable std::mutex viewerMutex;
    QVFrpanel* active = nullptr;
    Counters counters;

    ~Shared() {
        if (compressor) tjDestroy(compressor);
    }
};

QVFrpanel::QVFrpanel() : shared_(std::make_shared<Shared>()) {
    QVFwndHost& host = QVFwnd::Host();
    // The hello carries 16-bit sizes.
    shared_->width = std::clamp(host.LogicalWidth(), 0, 0x7FFF);
    shared_->height = std::clamp(host.LogicalHeight(), 0, 0x7FFF);
    shared_->compressor = tjInitCompress();
    // The worst case of a 4:4:4 image, not the panel's pixel bytes: noise at quality 90 needs more.
    unsigned long jpegBytes =
        shared_->width > 0 && shared_->height > 0 ? tjBufSize(shared_->width, shared_->height, TJSAMP_444) : 0;
    // Sized once: SendRect compresses straight into this memory behind the header and forbids the
    // library to reallocate it.
    shared_->frame.resize(sizeof(RemotePanelHeader) + jpegBytes);
}

// The clone shares the listener's Shared instead of copying it; that is how Send on the listener
// finds the connection.
QVFrpanel::QVFrpanel(const QVFrpanel& other) : QVFsocket(other), shared_(other.shared_) {}

QVFrpanel::~QVFrpanel() {
    QVFrpanel* self = this;
    // Clears the pointer only if it names this object, so the end of a connection's clone leaves
    // the listener registered.
    currentListener.compare_exchange_strong(self, nullptr);
    // The accept thread calls this object's clone: it must end while the object is whole.
    StopListening();
}

QVFrpanel* QVFrpanel::clone() const { return new QVFrpanel(*this); }

bool QVFrpanel::Start(std::uint16_t port) {
    if (!shared_->compressor || !Listen("Rpanel", port, false, true)) return false;
    currentListener = this;
    return true;
}

QVFrpanel* QVFrpanel::StartRemotePanel(int n) {
    auto* listener = new QVFrpanel;
    const int port = rpanel::kBasePort + n;
    if (port > 0 && port <= 0xFFFF && listener->Start(static_cast<std::uint16_t>(port))) return listener;
    EventLogger::Instance().Printf(0, "Rpanel: port %d cannot be listened on, no remote panel", port);
    delete listener;
    return nullptr;
}

QVFrpanel* QVFrpanel::Current() { return currentListener.load(); }

int QVFrpanel::Width() const { return shared_->width; }
int QVFrpanel::Height() const { return shared_->height; }

bool QVFrpanel::HasViewer() const {
    std::lock_guard lock(shared_->viewerMutex);
    return shared_->active != nullptr;
}

QVFrpanel::Counters QVFrpanel::Sent() const {
    std::lock_guard lock(shared_->viewerMutex);
    return shared_->counters;
}

void QVFrpanel::Send(int x, int y, int w, int h, const CBitmap* bitmap) {
    std::lock_guard lock(shared_->viewerMutex);
    // The lock is held through compression and the write, so the connection cannot end its Serve
    // and the buffer cannot be reused meanwhile.
    if (shared_->active) shared_->active->SendRect(x, y, w, h, bitmap);
}

// Called with viewerMutex held. False means the write failed and the connection was given up; a
// rectangle with nothing visible or one that cannot be compressed is skipped with true.
bool QVFrpanel::SendRect(int x, int y, int w, int h, const CBitmap* bitmap) {
    Shared& s = *shared_;
    if (!bitmap || !bitmap->IsValid() || !s.compressor) return true;
    if (!rpanel::ClipRect(x, y, w, h, std::min(s.width, bitmap->Width()), std::min(s.height, bitmap->Height())))
        return true;

    // Straight from the window's surface: 32-bit B, G, R and an alpha byte that the JPEG ignores.
    const int pitch = bitmap->Stride() * 4;
    const auto* source = reinterpret_cast<const unsigned char*>(bitmap->Bits()) +
                         static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
    unsigned char* jpeg = s.frame.data() + sizeof(RemotePanelHeader);
    unsigned long jpegSize = s.frame.size() - sizeof(RemotePanelHeader);
    if (tjCompress2(s.compressor, source, w, pitch, h, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_444,
                    rpanel::kJpegQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0 ||
        jpegSize > rpanel::kMaxPayload) {
        Log("JPEG compression failed: %s", tjGetErrorStr2(s.compressor));
        return true;
    }
    rpanel::WriteHeader(
        rpanel::MakeHeader(rpanel::kKindJpeg, rpanel::kJpegFlags, static_cast<std::uint32_t>(jpegSize), x, y, w, h),
        s.frame.data(), sizeof(RemotePanelHeader));
    const int total = static_cast<int>(sizeof(RemotePanelHeader) + jpegSize);
    if (SendAll(s.frame.data(), total) != total) {
        if (s.active == this) s.active = nullptr;
        // The connection's own thread may be waiting in Receive on this socket: it closes it.
        Shutdown();
        Log("write failed, panel deactivated");
        return false;
    }
    ++s.counters.rects;
    s.counters.bytes += static_cast<std::uint64_t>(total);
    return true;
}

void QVFrpanel::Serve() {
    RegisterLog("Rpanel");
    // Bounds a blocked write to a stalled viewer, which matters because SendRect writes with
    // viewerMutex held and Send's callers wait for it.
    SetSendTimeout(rpanel::kSendTimeoutMs);
    Log("connected");
    SetSendBufferSize(rpanel::kSendBufferBytes);

    std::uint8_t hello[sizeof(RemotePanelHeader)];
    rpanel::WriteHeader(rpanel::MakeHeader(rpanel::kKindHello, 0, 0, 0, 0, shared_->width, shared_->height), hello,
                        sizeof hello);
    // Sent before the connection becomes active, so no image can get ahead of the hello.
    SendAll(hello, sizeof hello);

    // Active first, then the topmost window repaints itself on its own thread: its full picture
    // comes through the same path as every later rectangle, so none flushed meanwhile is lost.
    {
        std::lock_guard lock(shared_->viewerMutex);
        shared_->active = this;
    }
    if (HWND top = QVFwnd::Host().TopWindowHandle()) InvalidateRect(top, nullptr, false);

    try {
        ServeLoop();
    } catch (const std::exception&) {
        Log("thread failure!");
    }
    {
        std::lock_guard lock(shared_->viewerMutex);
        // A later viewer may have taken over; its entry must stay.
        if (shared_->active == this) shared_->active = nullptr;
    }
    Log("connection closed");
}

void QVFrpanel::ServeLoop() {
    bool pressed = false;
    int pressX = 0, pressY = 0;
    bool reportedOutside = false;
    for (;;) {
        std::uint8_t bytes[sizeof(RemotePanelInput)];
        RemotePanelInput input{};
        if (Receive(bytes, sizeof bytes, true) != static_cast<int>(sizeof bytes) ||
            !rpanel::ReadInput(bytes, sizeof bytes, input)) {
            Log("EVENT read failed");
            break;
        }
        rpanel::InputAction action = rpanel::TranslateInput(input, shared_->width, shared_->height);
        if (!action.post) {
            if (input.message == rpanel::kButtonDown && !reportedOutside) {
                Log("press outside the panel ignored (%d,%d)", input.x, input.y);
                reportedOutside = true;
            }
            continue;
        }
        HWND top = QVFwnd::Host().TopWindowHandle();
        // Posting leaves the handling to the window's own thread; this one goes on reading. The
        // coordinates are already inside the panel and fit 16 bits.
        if (top) PostMessage(top, action.message, rpanel::kInputKeyFlags, MAKELPARAM(action.x, action.y));
        // Remembers the latest event so that a press without its release can be completed after
        // the loop.
        pressed = action.message == WM_LBUTTONDOWN;
        pressX = action.x;
        pressY = action.y;
    }
    // A viewer gone between press and release would leave the window holding a pressed widget.
    if (pressed) {
        if (HWND top = QVFwnd::Host().TopWindowHandle())
            PostMessage(top, WM_LBUTTONUP, rpanel::kInputKeyFlags, MAKELPARAM(pressX, pressY));
    }
}
