#pragma once
// Windows, messages and timers with the calls of the Win32 window system: one message queue per
// thread that owns windows, messages posted or sent to a window run on its owner thread, per-window
// timers, a time stamp per message and modal loops that any thread may end. Every clock goes
// through winsys::Clock so that tests can drive time.
#include <cstdint>

#include "platform/gfx/gdi.h"

struct WindowRecord;
using HWND = WindowRecord*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
// The files of one drop (WM_DROPFILES's wParam); the receiver frees it with DragFinish.
struct DropFiles;
using HDROP = DropFiles*;

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::uint32_t time = 0;
    POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_TOUCH = 0x0240;
constexpr UINT WM_DROPFILES = 0x0233;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;

constexpr UINT VK_BACK = 0x08;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_SHIFT = 0x10;
constexpr UINT VK_CONTROL = 0x11;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;
constexpr UINT VK_F1 = 0x70;
constexpr UINT VK_F11 = 0x7A;

constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_EX_ACCEPTFILES = 0x00000010;
constexpr DWORD WS_EX_LAYERED = 0x00080000;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(1);
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

constexpr DWORD LWA_COLORKEY = 0x1;
constexpr DWORD LWA_ALPHA = 0x2;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

constexpr LPARAM MAKELPARAM(int low, int high) {
    return static_cast<LPARAM>((static_cast<std::uint32_t>(low) & 0xFFFF) | ((static_cast<std::uint32_t>(high) & 0xFFFF) << 16));
}
constexpr int GET_X_LPARAM(LPARAM l) { return static_cast<std::int16_t>(l & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM l) { return static_cast<std::int16_t>((l >> 16) & 0xFFFF); }

// Creates a window owned by the calling thread; WM_CREATE is sent before it returns (a result of
// -1 fails the creation). user is handed back by GetWindowUserData.
HWND CreateWindowEx(DWORD exStyle, const char* title, DWORD style, int x, int y, int width, int height, HWND parent,
                    WNDPROC proc, void* user);
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
void* GetWindowUserData(HWND hwnd);
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
bool GetMessage(MSG* msg, HWND filter, UINT, UINT);
bool PeekMessage(MSG* msg, HWND filter, UINT, UINT, UINT removeFlags);
LRESULT DispatchMessage(const MSG* msg);
// Handles every message that is due now on the calling thread without waiting; the number handled.
int PumpMessages();

// Index 0xFFFFFFFF: the number of files. Otherwise the index-th name, copied into buffer (at most size - 1
// characters and a terminator; null buffer: nothing copied); the name's full length, 0 for no such file.
UINT DragQueryFile(HDROP drop, UINT index, char* buffer, UINT size);
void DragFinish(HDROP drop);

std::uint32_t GetMessageTime();
std::uint32_t GetTickCount();
std::uint64_t GetTickCount64();
bool QueryPerformanceCounter(std::int64_t* count);
bool QueryPerformanceFrequency(std::int64_t* frequency);

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, void* unused);
bool KillTimer(HWND hwnd, UINT_PTR id);

bool SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
bool ShowWindow(HWND hwnd, int command);
bool IsWindowVisible(HWND hwnd);
bool GetClientRect(HWND hwnd, RECT* rect);
bool GetWindowRect(HWND hwnd, RECT* rect);
bool ScreenToClient(HWND hwnd, POINT* point);
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
bool ValidateRect(HWND hwnd, const RECT* rect);
bool SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags);
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// The window's own DC, drawing straight onto what the screen shows; valid until the window is destroyed.
CDC* GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, CDC* dc);
// What the screen shows under the window (the windows below it composed), copied from the
// window's client origin into target at (0, 0).
bool CopyScreenBehind(HWND hwnd, CDC* target, int width, int height);

// The state of Shift or Ctrl as the last injected input left it: the high bit is set while the key is held.
short GetKeyState(int virtualKey);

int ShowCursor(bool show);
bool GetCursorPos(POINT* point);
int GetSystemMetrics(int index);

// Runs the window's messages until EndModalLoop (from any thread) or the window's destruction.
int RunModalLoop(HWND hwnd);
void EndModalLoop(HWND hwnd, int result);
// Whether EndModalLoop was called for the window since its modal loop last started, or the window is gone:
// a loop nested inside that window's loop on the same thread can end with it.
bool IsModalLoopEnding(HWND hwnd);

namespace winsys {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t NowMicros() const = 0;
};

// A clock that moves only when told; waiting threads see each change.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::int64_t startMillis = 0) : micros_(startMillis * 1000) {}
    std::int64_t NowMicros() const override;
    void SetMillis(std::int64_t ms);
    void AdvanceMillis(std::int64_t ms);

private:
    std::int64_t micros_;
};

// Null goes back to the monotonic system clock.
void SetClock(Clock* clock);

}  // namespace winsys
