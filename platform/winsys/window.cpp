// Window records: creation, the window tree and z order, placement, layered attributes, DCs.
#include <algorithm>
#include <set>

#include "platform/winsys/winsys_internal.h"

namespace winsys::detail {

// Each window is a heap record, registered in the live set and kept in its parent's child list or,
// without a parent, in topLevel(). Lists run from bottom to top: composing walks them forwards so
// later windows cover earlier ones, and hit testing walks them backwards so the uppermost window
// wins. Calls that alter the picture check the handle and change the record under the screen
// mutex, then report through surfaceChanged once it is released. The mutex is recursive because
// CopyScreenBehind holds it while composeInto takes it again. It and the lists are never deleted,
// so they outlast static destruction.
std::recursive_mutex& screenMutex() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

std::vector<HWND>& topLevel() {
    static auto* v = new std::vector<HWND>;
    return *v;
}

namespace {

// Looking a handle up here compares pointers only, so a handle to a freed record can be tested
// without reading it.
std::set<HWND>& live() {
    static auto* s = new std::set<HWND>;
    return *s;
}

// Guarded by the screen mutex; DestroyWindow clears it so that it never points to a freed record.
HWND focusWindow = nullptr;

// Each call with true needs a matching call with false on the same thread, as the mutex belongs to
// the thread that locked it.
void lockScreen(bool lock) {
    if (lock) screenMutex().lock();
    else screenMutex().unlock();
}

void windowChanged(void*) { surfaceChanged(); }

// Returns the list itself, not a copy, so the caller must hold the screen mutex while using it.
std::vector<HWND>& siblingsOf(HWND h) { return h->parent ? h->parent->children : topLevel(); }

// Top-most windows stay above the others; inside each band the newest or raised is on top.
void placeInZOrder(HWND h, bool toTop) {
    auto& list = siblingsOf(h);
    // Removing first lets the same function place a new window and move an old one without a
    // duplicate entry.
    std::erase(list, h);
    if (!toTop) {
        // Lowering inserts before the first window with the same topmost flag: with A and B normal
        // and T topmost, lowering B in [A, B, T] gives [B, A, T].
        auto firstTop = std::find_if(list.begin(), list.end(), [h](HWND o) { return o->topmost == h->topmost; });
        list.insert(firstTop, h);
        return;
    }
    if (h->topmost) {
        list.push_back(h);
    } else {
        // A normal window goes just under the first topmost one: adding B to [A, T] gives [A, B,
        // T].
        auto firstTopmost = std::find_if(list.begin(), list.end(), [](HWND o) { return o->topmost; });
        list.insert(firstTopmost, h);
    }
}

// The caller holds the screen mutex. A zero size is kept in width and height while the bitmap
// stays at least 1 x 1, so such a window has a surface but shows nothing.
void resizeSurface(HWND h, int width, int height) {
    CBitmap fresh;
    fresh.CreateBitmap(std::max(width, 1), std::max(height, 1), 1, 32, nullptr);
    // Keep what was drawn, as the real window keeps its pixels until it repaints.
    CDC from, to;
    from.CreateCompatibleDC(nullptr);
    to.CreateCompatibleDC(nullptr);
    from.SelectObject(&h->surface);
    to.SelectObject(&fresh);
    // Only the overlap is copied: going from 200 x 100 to 150 x 300 keeps 150 x 100 pixels.
    to.BitBlt(0, 0, std::min(width, h->surface.Width()), std::min(height, h->surface.Height()), &from, 0, 0, SRCCOPY);
    // The surface object is refilled rather than replaced because the window's DC was attached to
    // its address.
    h->surface.CreateBitmap(fresh.Width(), fresh.Height(), 1, 32, fresh.Bits());
    h->width = width;
    h->height = height;
}

}  // namespace

// Call with the screen mutex held; otherwise the window may be destroyed before the answer is
// used.
bool isLive(HWND hwnd) { return hwnd && live().count(hwnd) != 0; }

POINT clientOrigin(HWND hwnd) {
    POINT p;
    // Positions are relative to the parent, so they add up to the root: a child at (10, 5) in a
    // window at (100, 50) starts at (110, 55).
    for (HWND h = hwnd; h; h = h->parent) {
        p.x += h->x;
        p.y += h->y;
    }
    return p;
}

namespace {

HWND hitIn(HWND h, int x, int y, POINT* client) {
    // The right and bottom edges are exclusive. A miss here also rules out the children, so a
    // child is hit only inside its visible parent.
    if (!h->visible || x < h->x || y < h->y || x >= h->x + h->width || y >= h->y + h->height) return nullptr;
    int cx = x - h->x, cy = y - h->y;
    // Children lie above their parent, so they are asked first, uppermost first.
    for (auto it = h->children.rbegin(); it != h->children.rend(); ++it)
        if (HWND c = hitIn(*it, cx, cy, client)) return c;
    if (client) *client = {cx, cy};
    return h;
}

// Draws h and its children; stops (and sets stopped) on reaching the window stop.
void composeWindow(HWND h, int ox, int oy, int clipL, int clipT, int clipR, int clipB, std::uint32_t* fb, int fbW,
                   int fbH, HWND stop, bool& stopped) {
    // Tested before visibility so that a hidden stop window still ends the walk. The flag is
    // shared by the whole recursion, so everything higher in z order is skipped too.
    if (h == stop) stopped = true;
    if (stopped || !h->visible) return;
    int left = ox + h->x, top = oy + h->y;
    // Clipping to parent and framebuffer keeps both indexes in range: a child at x = -20 in a
    // parent at 50 has left = 30 and l = 50, so reading starts at source column 20.
    int l = std::max({left, clipL, 0}), t = std::max({top, clipT, 0});
    int r = std::min({left + h->width, clipR, fbW}), b = std::min({top + h->height, clipB, fbH});
    const std::uint32_t* src = h->surface.Bits();
    int stride = h->surface.Stride();
    bool keyed = h->layeredFlags & LWA_COLORKEY;
    bool blended = (h->layeredFlags & LWA_ALPHA) && h->alpha != 255;
    // A COLORREF holds red in its low byte but pixels hold it in bits 16 to 23, so RGB(255, 0,
    // 128) becomes 0xFF0080.
    std::uint32_t key = (static_cast<std::uint32_t>(GetRValue(h->colorKey)) << 16) |
                        (static_cast<std::uint32_t>(GetGValue(h->colorKey)) << 8) | GetBValue(h->colorKey);
    for (int y = t; y < b; ++y) {
        const std::uint32_t* row = src + static_cast<std::size_t>(y - top) * stride;
        std::uint32_t* out = fb + static_cast<std::size_t>(y) * fbW;
        for (int x = l; x < r; ++x) {
            // A window's client area shows as opaque colour whatever alpha its pixels carry.
            std::uint32_t p = row[x - left] & 0x00FFFFFF;
            if (keyed && p == key) continue;
            if (blended) {
                // Each channel is mixed by itself, with 127 added for rounding: s = 200 over o =
                // 100 at a = 128 gives (25600 + 12700 + 127) / 255 = 150.
                std::uint32_t d = out[x], a = h->alpha, mixed = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    std::uint32_t s = (p >> shift) & 0xFF, o = (d >> shift) & 0xFF;
                    mixed |= ((s * a + o * (255 - a) + 127) / 255) << shift;
                }
                p = mixed;
            }
            out[x] = p | 0xFF000000;
        }
    }
    // Children are painted after the parent and clipped to its visible part; they use their own
    // alpha and colour key, not the parent's.
    for (HWND c : h->children) composeWindow(c, left, top, l, t, r, b, fb, fbW, fbH, stop, stopped);
}

}  // namespace

// Takes no lock, so the caller must hold the screen mutex. client receives the point relative to
// the window found and is left alone when there is none.
HWND windowAt(int x, int y, POINT* client) {
    auto& list = topLevel();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (HWND h = hitIn(*it, x, y, client)) return h;
    return nullptr;
}

void composeInto(std::uint32_t* pixels, int width, int height, HWND stop) {
    std::lock_guard lock(screenMutex());
    // Places no window covers stay opaque black.
    std::fill(pixels, pixels + static_cast<std::size_t>(width) * height, 0xFF000000u);
    bool stopped = false;
    for (HWND h : topLevel()) composeWindow(h, 0, 0, 0, 0, width, height, pixels, width, height, stop, stopped);
}

void dropTimers(HWND hwnd);

}  // namespace winsys::detail

using namespace winsys::detail;

HWND CreateWindowEx(DWORD exStyle, const char* title, DWORD style, int x, int y, int width, int height, HWND parent,
                    WNDPROC proc, void* user) {
    ensureScreen();
    auto* h = new WindowRecord;
    h->proc = proc;
    h->user = user;
    h->owner = std::this_thread::get_id();
    h->queue = currentQueue();
    h->title = title ? title : "";
    h->style = style;
    h->exStyle = exStyle;
    h->x = x;
    h->y = y;
    h->width = std::max(width, 0);
    h->height = std::max(height, 0);
    h->visible = (style & WS_VISIBLE) != 0;
    h->topmost = (exStyle & WS_EX_TOPMOST) != 0;
    h->surface.CreateBitmap(std::max(width, 1), std::max(height, 1), 1, 32, nullptr);
    h->dc.AttachSurface(&h->surface, lockScreen, windowChanged, h);
    {
        std::lock_guard lock(screenMutex());
        // Checked under the same lock that links the window in, so the parent cannot vanish in
        // between. The record is not registered yet, so a plain delete is enough.
        if (parent && !isLive(parent)) {
            delete h;
            return nullptr;
        }
        h->parent = parent;
        live().insert(h);
        placeInZOrder(h, true);
        h->needsPaint = h->visible;
    }
    // Called without the mutex and after registration, so the handler can already use its handle.
    // A result of -1 goes through DestroyWindow, so the procedure also gets WM_DESTROY.
    if (proc && proc(h, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    surfaceChanged();
    return h;
}

// Children go first, then WM_DESTROY is sent while the record is still live, then timers are
// dropped, and only then is the record unlinked and freed. The window procedure runs on the
// calling thread, whichever thread owns the window.
bool DestroyWindow(HWND hwnd) {
    std::vector<HWND> children;
    {
        std::lock_guard lock(screenMutex());
        if (!isLive(hwnd)) return false;
        // A copy is needed because each destroyed child erases itself from the original list.
        children = hwnd->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) DestroyWindow(*it);
    if (hwnd->proc) hwnd->proc(hwnd, WM_DESTROY, 0, 0);
    dropTimers(hwnd);
    std::shared_ptr<ThreadQueue> ownerQueue;
    {
        std::lock_guard lock(screenMutex());
        // The mutex was free while the procedure ran, so the window may have been destroyed
        // meanwhile; this check prevents a second delete.
        if (!isLive(hwnd)) return true;
        std::erase(siblingsOf(hwnd), hwnd);
        live().erase(hwnd);
        if (focusWindow == hwnd) focusWindow = nullptr;
        // Taken before the delete, so the shared pointer keeps the queue alive for the wake-up
        // below. The owner thread itself needs no waking.
        if (hwnd->owner != std::this_thread::get_id()) ownerQueue = hwnd->queue;
        // Modal loops of the window end; the record itself is freed here.
        delete hwnd;
    }
    // A modal loop of the window on its owner thread may wait for a message that will never come: an empty
    // message wakes it to see the window gone.
    if (ownerQueue) {
        MSG wake;
        wake.message = WM_NULL;
        std::lock_guard lock(ownerQueue->mutex);
        ownerQueue->posted.push_back(wake);
        ownerQueue->wake.notify_all();
    }
    surfaceChanged();
    return true;
}

bool IsWindow(HWND hwnd) {
    std::lock_guard lock(screenMutex());
    return isLive(hwnd);
}

void* GetWindowUserData(HWND hwnd) {
    std::lock_guard lock(screenMutex());
    return isLive(hwnd) ? hwnd->user : nullptr;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        // Closing means destroying by default; a procedure that wants to keep its window must
        // handle WM_CLOSE itself.
        case WM_CLOSE: DestroyWindow(hwnd); return 0;
        // A window that does not take dropped files still frees them.
        case WM_DROPFILES: DragFinish(reinterpret_cast<HDROP>(wParam)); return 0;
        // Clears needsPaint, which would otherwise stay set for a procedure that does not paint.
        case WM_PAINT: ValidateRect(hwnd, nullptr); return 0;
        case WM_ERASEBKGND: return 1;
        default: return 0;
    }
}

bool SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    {
        std::lock_guard lock(screenMutex());
        if (!isLive(hwnd)) return false;
        if (!(flags & SWP_NOMOVE)) {
            hwnd->x = x;
            hwnd->y = y;
        }
        // An unchanged size skips the reallocation and copying; negative sizes become 0.
        if (!(flags & SWP_NOSIZE) && (cx != hwnd->width || cy != hwnd->height)) resizeSurface(hwnd, std::max(cx, 0), std::max(cy, 0));
        if (!(flags & SWP_NOZORDER)) {
            // HWND_BOTTOM leaves the topmost flag alone. HWND_TOP and ordinary window handles
            // reach the last branch and raise the window within its band.
            if (after == HWND_TOPMOST) {
                hwnd->topmost = true;
                placeInZOrder(hwnd, true);
            } else if (after == HWND_NOTOPMOST) {
                hwnd->topmost = false;
                placeInZOrder(hwnd, true);
            } else if (after == HWND_BOTTOM) {
                placeInZOrder(hwnd, false);
            } else {
                placeInZOrder(hwnd, true);
            }
        }
        if (flags & SWP_SHOWWINDOW) hwnd->visible = true;
        if (flags & SWP_HIDEWINDOW) hwnd->visible = false;
        hwnd->needsPaint = hwnd->visible;
    }
    surfaceChanged();
    return true;
}

// Returns the earlier visibility, not success, so false can mean either a hidden window or a dead
// handle.
bool ShowWindow(HWND hwnd, int command) {
    bool was;
    {
        std::lock_guard lock(screenMutex());
        if (!isLive(hwnd)) return false;
        was = hwnd->visible;
        hwnd->visible = command != SW_HIDE;
        if (hwnd->visible && !was) hwnd->needsPaint = true;
    }
    surfaceChanged();
    return was;
}

bool IsWindowVisible(HWND hwnd) {
    std::lock_guard lock(screenMutex());
    // One hidden ancestor is enough to make the window invisible, just as composing skips its
    // whole subtree.
    for (HWND h = hwnd; h; h = h->parent)
        if (!isLive(h) || !h->visible) return false;
    return hwnd != nullptr;
}

bool GetClientRect(HWND hwnd, RECT* rect) {
    std::lock_guard lock(screenMutex());
    if (!isLive(hwnd) || !rect) return false;
    *rect = {0, 0, hwnd->width, hwnd->height};
    return true;
}

bool GetWindowRect(HWND hwnd, RECT* rect) {
    std::lock_guard lock(screenMutex());
    if (!isLive(hwnd) || !rect) return false;
    POINT o = clientOrigin(hwnd);
    *rect = {o.x, o.y, o.x + hwnd->width, o.y + hwnd->height};
    return true;
}

bool ScreenToClient(HWND hwnd, POINT* point) {
    std::lock_guard lock(screenMutex());
    if (!isLive(hwnd) || !point) return false;
    POINT o = clientOrigin(hwnd);
    point->x -= o.x;
    point->y -= o.y;
    return true;
}

// The rectangle is ignored: the whole window is marked for painting, and its thread is woken to
// notice.
bool InvalidateRect(HWND hwnd, const RECT*, bool) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard lock(screenMutex());
        if (!isLive(hwnd)) return false;
        hwnd->needsPaint = true;
        // Held as a shared pointer because the window may be destroyed between the two locks.
        q = hwnd->queue;
    }
    std::lock_guard lock(q->mutex);
    q->wake.notify_all();
    return true;
}

bool ValidateRect(HWND hwnd, const RECT*) {
    std::lock_guard lock(screenMutex());
    if (!isLive(hwnd)) return false;
    hwnd->needsPaint = false;
    return true;
}

bool SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) {
    {
        std::lock_guard lock(screenMutex());
        // Windows created without WS_EX_LAYERED are refused and keep their attributes.
        if (!isLive(hwnd) || !(hwnd->exStyle & WS_EX_LAYERED)) return false;
        hwnd->colorKey = key;
        hwnd->alpha = alpha;
        hwnd->layeredFlags = flags;
    }
    surfaceChanged();
    return true;
}

HWND SetFocus(HWND hwnd) {
    std::lock_guard lock(screenMutex());
    HWND old = focusWindow;
    // A null or dead handle leaves the focus where it is.
    if (isLive(hwnd)) focusWindow = hwnd;
    return old;
}

HWND GetFocus() {
    std::lock_guard lock(screenMutex());
    return focusWindow;
}

CDC* GetDC(HWND hwnd) {
    std::lock_guard lock(screenMutex());
    return isLive(hwnd) ? &hwnd->dc : nullptr;
}

// There is nothing to release, since the DC is part of the window record.
int ReleaseDC(HWND, CDC*) { return 1; }

bool CopyScreenBehind(HWND hwnd, CDC* target, int width, int height) {
    if (!target || width <= 0 || height <= 0) return false;
    std::lock_guard lock(screenMutex());
    if (!isLive(hwnd)) return false;
    int sw = screenWidth(), sh = screenHeight();
    CBitmap screen;
    if (!screen.CreateBitmap(sw, sh, 1, 32, nullptr)) return false;
    // Stopping at hwnd leaves out the window itself, its children and everything above it.
    composeInto(screen.Bits(), sw, sh, hwnd);
    screen.MarkDirty();
    POINT o = clientOrigin(hwnd);
    CDC from;
    from.CreateCompatibleDC(nullptr);
    from.SelectObject(&screen);
    // The window's screen origin is the source offset: for a window at (100, 50), screen pixel
    // (100, 50) lands at (0, 0) of target.
    return target->BitBlt(0, 0, width, height, &from, o.x, o.y, SRCCOPY);
}
