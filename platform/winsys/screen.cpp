// The process's screen: its size, its backend, screenshots, cursor and injected input.
#include "platform/winsys/screen.h"

#include <cstdio>
#include <cstdlib>

#include "platform/gfx/image.h"
#include "platform/winsys/screen_backend.h"
#include "platform/winsys/winsys_internal.h"

namespace winsys {
namespace {

// The two atomics are used without the screen mutex, by GetKeyState and ShowCursor among others.
struct ScreenState {
    int width = 1024;
    int height = 768;
    bool started = false;
    Backend kind = Backend::Headless;
    std::unique_ptr<ScreenBackend> backend;
    POINT cursor;
    std::atomic<int> cursorCounter{0};
    HWND captured = nullptr;
    // MK_SHIFT and MK_CONTROL of the last injected event.
    std::atomic<WPARAM> modifiers{0};
};

ScreenState& state() {
    // Never destroyed, so process exit does not end the backend; StopScreen does.
    static auto* s = new ScreenState;
    return *s;
}

}  // namespace

namespace detail {

int screenWidth() { return state().width; }
int screenHeight() { return state().height; }

void surfaceChanged() {
    // The pointer is null when headless, and then there is nothing to tell.
    if (ScreenBackend* b = state().backend.get()) b->Changed();
}

void ensureScreen() {
    std::lock_guard lock(screenMutex());
    state().started = true;
}

}  // namespace detail

bool StartScreen(const ScreenOptions& options) {
    // An earlier backend is ended first, so it is gone even when this start then fails.
    StopScreen();
    std::unique_ptr<ScreenBackend> backend;
    Backend kind = Backend::Headless;
    const char* display = std::getenv("DISPLAY");
    // Auto tries SDL only when DISPLAY is set and not empty, and falls back to headless if it
    // cannot be made. An explicit request for SDL fails instead.
    if (options.backend == Backend::Sdl || (options.backend == Backend::Auto && display && *display)) {
        backend = MakeSdlBackend(options);
        if (backend) kind = Backend::Sdl;
        else if (options.backend == Backend::Sdl) return false;
    }
    std::lock_guard lock(detail::screenMutex());
    ScreenState& s = state();
    s.width = options.width;
    s.height = options.height;
    s.started = true;
    s.kind = kind;
    s.backend = std::move(backend);
    return true;
}

void StopScreen() {
    std::unique_ptr<ScreenBackend> old;
    {
        std::lock_guard lock(detail::screenMutex());
        old = std::move(state().backend);
        state().kind = Backend::Headless;
    }
    // Joined outside the lock: the backend's thread composes under it.
    old.reset();
}

Backend ActiveBackend() {
    std::lock_guard lock(detail::screenMutex());
    return state().kind;
}

std::vector<std::uint32_t> ComposeScreen() {
    std::lock_guard lock(detail::screenMutex());
    // One 32-bit value per pixel: 1024 by 768 gives 786432. The cast makes the product a size_t.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(state().width) * state().height);
    detail::composeInto(pixels.data(), state().width, state().height);
    return pixels;
}

bool Screenshot(const std::string& path) {
    std::vector<std::uint32_t> pixels = ComposeScreen();
    return gfx::SavePng(pixels.data(), state().width, state().height, state().width, path);
}

void InjectMouse(MouseAction action, int x, int y, WPARAM keyFlags) {
    state().modifiers = keyFlags & (MK_SHIFT | MK_CONTROL);
    HWND target;
    POINT client;
    {
        std::lock_guard lock(detail::screenMutex());
        ScreenState& s = state();
        s.cursor = {x, y};
        // Between press and release the pressed window gets every event, even outside its area, so
        // a drag ends where it began. Coordinates can then be negative: origin 100 and pointer 90
        // give -10.
        if (s.captured && detail::isLive(s.captured)) {
            target = s.captured;
            POINT o = detail::clientOrigin(target);
            client = {x - o.x, y - o.y};
        } else {
            s.captured = nullptr;
            target = detail::windowAt(x, y, &client);
        }
        // The cursor has already moved, so GetCursorPos reports the new place even with no window
        // under it.
        if (!target) return;
        if (action == MouseAction::Down || action == MouseAction::DoubleClick) s.captured = target;
        if (action == MouseAction::Up) s.captured = nullptr;
    }
    UINT message = WM_MOUSEMOVE;
    switch (action) {
        case MouseAction::Move: break;
        // The flags describe the state after the event: a press includes the left button, a
        // release does not.
        case MouseAction::Down: message = WM_LBUTTONDOWN; keyFlags |= MK_LBUTTON; break;
        case MouseAction::DoubleClick: message = WM_LBUTTONDBLCLK; keyFlags |= MK_LBUTTON; break;
        case MouseAction::Up: message = WM_LBUTTONUP; keyFlags &= ~MK_LBUTTON; break;
    }
    // Posted after the lock is released, since PostMessage locks the screen itself.
    PostMessage(target, message, keyFlags, MAKELPARAM(client.x, client.y));
}

void InjectKey(UINT vk, UINT ch, WPARAM modifiers) {
    state().modifiers = modifiers & (MK_SHIFT | MK_CONTROL);
    HWND target = GetFocus();
    // Without a focused window the keys go to the first top-level window, if there is one.
    if (!target) {
        std::lock_guard lock(detail::screenMutex());
        if (!detail::topLevel().empty()) target = detail::topLevel().front();
    }
    if (!target) return;
    PostMessage(target, WM_KEYDOWN, vk, 1);
    // Posted second, so the window sees the key before its character; with ch 0 only the key is
    // posted.
    if (ch) PostMessage(target, WM_CHAR, ch, 1);
}

int CursorCounter() { return state().cursorCounter.load(); }

}  // namespace winsys

// Knows only Shift and Control, as of the last injected event; other keys read as up. The high bit
// makes the short negative, so a test for below 0 works too.
short GetKeyState(int virtualKey) {
    WPARAM held = winsys::state().modifiers.load();
    bool down = (virtualKey == VK_SHIFT && (held & MK_SHIFT)) || (virtualKey == VK_CONTROL && (held & MK_CONTROL));
    return down ? static_cast<short>(0x8000) : 0;
}

int ShowCursor(bool show) {
    // The count starts at 0, so a first hide returns -1 and the matching show returns 0.
    int n = show ? ++winsys::state().cursorCounter : --winsys::state().cursorCounter;
    winsys::detail::surfaceChanged();
    return n;
}

bool GetCursorPos(POINT* point) {
    if (!point) return false;
    std::lock_guard lock(winsys::detail::screenMutex());
    *point = winsys::state().cursor;
    return true;
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN: return winsys::detail::screenWidth();
        case SM_CYSCREEN: return winsys::detail::screenHeight();
        default: return 0;
    }
}
