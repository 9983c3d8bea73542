/*
 * Answers three kinds of request: without a query it sends the page itself, with "mouse" it passes
 * a click to the top window, and with "frame" it returns that window's picture as a JPEG. A
 * picture goes from the window's work bitmap into pixels_, through the TurboJPEG compressor into
 * jpeg_, and from there into the response. Both buffers and the compressor are members, so they
 * are reused from one picture to the next.
 */
#include "network/web/remote_display_page.h"

#include <turbojpeg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfwnd.h"

namespace {

// A whole decimal number, nothing else.
bool wholeNumber(const char* text, int& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtol sets errno only on failure, so an older value must be cleared before the test below.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Leftover text refuses the number, as in "12px", where end stops at 'p'. The limits also make
    // the cast to int lossless.
    if (*end != 0 || errno != 0 || v < -1000000 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

// The window on top of the panel's stack, or null.
QVFwnd* topWindow() {
    // The cast also gives null for a top window that is not a QVFwnd, so callers have one case to
    // test.
    HWND top = QVFwnd::Host().TopWindowHandle();
    return top ? dynamic_cast<QVFwnd*>(CWnd::FromHandle(top)) : nullptr;
}

}  // namespace

QVF_HTTP_HTML_RemoteDisplay::~QVF_HTTP_HTML_RemoteDisplay() {
    if (compressor_) tjDestroy(static_cast<tjhandle>(compressor_));
}

int QVF_HTTP_HTML_RemoteDisplay::Serve(HttpRequest& request) {
    if (!std::strchr(request.path, '?')) {
        SetBodyFromFile(LoadWebFile("remote.html"));
        return kHttpSend;
    }
    // The click is posted before the picture is taken when one request asks for both. If no
    // picture can be made, the request still gets an ordinary, empty page.
    if (request.GetText("mouse", nullptr, true)) mouse(request);
    if (request.GetText("frame", nullptr, true) && frame()) return kHttpSend;
    EndHtml();
    return kHttpSend;
}

void QVF_HTTP_HTML_RemoteDisplay::mouse(HttpRequest& request) {
    const char* action = request.GetText("mouse", "", true);
    int x = 0, y = 0;
    const QVFwndHost& host = QVFwnd::Host();
    // Clicks land on the panel only: not numbers or outside it, they are dropped.
    if (!wholeNumber(request.GetText("x", "0"), x) || !wholeNumber(request.GetText("y", "0"), y) || x < 0 || y < 0 ||
        x >= host.LogicalWidth() || y >= host.LogicalHeight()) {
        // Valid positions run from 0 to size - 1: on a panel 800 wide, 799 is accepted and 800
        // dropped. A missing coordinate counts as 0.
        EventLogger::Instance().Printf(0, "remote: click at '%s', '%s' dropped", request.GetText("x", ""),
                                       request.GetText("y", ""));
        return;
    }
    // Only "down" presses the button; every other action text releases it.
    if (QVFwnd* window = topWindow())
        window->PostMouseEvent(std::strcmp(action, "down") == 0 ? WM_LBUTTONDOWN : WM_LBUTTONUP, x, y);
}

bool QVF_HTTP_HTML_RemoteDisplay::frame() {
    QVFwnd* window = topWindow();
    if (!window) return false;
    int width = 0, height = 0;
    {
        // A copy taken under the drawing lock; compression runs without it, so drawing never waits for it.
        std::lock_guard lock(window->drawMutex);
        const CBitmap* bitmap = window->workBitmap;
        if (!bitmap || !bitmap->IsValid()) return false;
        width = bitmap->Width();
        height = bitmap->Height();
        if (width <= 0 || height <= 0) return false;
        // One 32-bit element per pixel: 800 x 480 needs 384000 elements, which are 1536000 bytes
        // for GetBitmapBits.
        pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        bitmap->GetBitmapBits(static_cast<long>(pixels_.size() * 4), pixels_.data());
    }
    if (!compressor_) compressor_ = tjInitCompress();
    if (!compressor_) return false;
    // tjBufSize gives the worst-case size for these dimensions and this subsampling.
    // TJFLAG_NOREALLOC forbids the library to enlarge the buffer, so a smaller one could make
    // compression fail; both calls must name the same subsampling.
    jpeg_.resize(tjBufSize(width, height, TJSAMP_444));
    unsigned char* out = jpeg_.data();
    // Holds the buffer's capacity going in and the length of the finished JPEG coming out.
    unsigned long size = jpeg_.size();
    if (tjCompress2(static_cast<tjhandle>(compressor_), reinterpret_cast<const unsigned char*>(pixels_.data()), width,
                    width * 4, height, TJPF_BGRX, &out, &size, TJSAMP_444, kJpegQuality,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
        EventLogger::Instance().Printf(0, "remote: picture not made (%s)", tjGetErrorStr2(static_cast<tjhandle>(compressor_)));
        return false;
    }
    // The response starts only after compression has succeeded; until then Serve can still answer
    // with the empty page.
    BeginResponse("image/jpeg");
    SetBody(out, static_cast<std::int32_t>(size));
    return true;
}
