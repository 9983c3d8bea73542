#pragma once
// State shared by the window, message and screen sources.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsys/screen.h"

struct ThreadQueue;

struct WindowRecord {
    WNDPROC proc = nullptr;
    void* user = nullptr;
    std::shared_ptr<ThreadQueue> queue;
    std::thread::id owner;
    HWND parent = nullptr;
    std::vector<HWND> children;  // bottom to top
    std::string title;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, width = 0, height = 0;  // relative to the parent's client area
    bool visible = false;
    bool topmost = false;
    DWORD layeredFlags = 0;
    COLORREF colorKey = 0;
    BYTE alpha = 255;
    bool needsPaint = false;
    bool continueModal = false;
    bool modalEnding = false;
    int modalResult = 0;
    CBitmap surface;
    CDC dc;
};

struct SentMessage {
    MSG msg;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> replyTo;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    std::int64_t periodMs;
    std::int64_t dueMs;
};

struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<SentMessage*> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
};

namespace winsys::detail {

// Guards the window tree, the surfaces and the z order; drawing on a window DC holds it too.
std::recursive_mutex& screenMutex();
// Top-level windows, bottom to top.
std::vector<HWND>& topLevel();
bool isLive(HWND hwnd);
std::shared_ptr<ThreadQueue> queueOf(std::thread::id thread);
std::shared_ptr<ThreadQueue> currentQueue();
void wakeAll();
std::int64_t nowMillis();
// The screen's size and the hook that tells the backend a surface changed.
int screenWidth();
int screenHeight();
void surfaceChanged();
void ensureScreen();
// Composes the windows below stop (all of them when stop is null).
void composeInto(std::uint32_t* pixels, int width, int height, HWND stop = nullptr);
// Window under a screen point (children first), with the point in its client coordinates.
HWND windowAt(int x, int y, POINT* client);
POINT clientOrigin(HWND hwnd);

}  // namespace winsys::detail
