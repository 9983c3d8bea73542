#pragma once
// The one screen of the process: composes every visible window (z order, layered alpha and colour
// key) into a framebuffer shown by a backend: headless (screenshots and injected input) or an SDL2
// window on the X display.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/winsys/winsys.h"

namespace winsys {

enum class Backend { Auto, Headless, Sdl };

struct ScreenOptions {
    int width = 1024;
    int height = 768;
    // Auto: SDL2 when DISPLAY is set and a window can be opened, else headless.
    Backend backend = Backend::Auto;
    bool fullScreen = false;
    std::string title = "ORUfw64";
};

// Replaces the current screen; windows keep their places. Without a call the screen is headless 1024 x 768.
bool StartScreen(const ScreenOptions& options);
void StopScreen();
Backend ActiveBackend();

// The composed picture as premultiplied BGRA rows of ScreenWidth() pixels.
std::vector<std::uint32_t> ComposeScreen();
bool Screenshot(const std::string& path);

enum class MouseAction { Move, Down, Up, DoubleClick };
// A mouse event at a screen position, delivered like the real one: to the top window under the
// point, or to the window that took the press until the release.
void InjectMouse(MouseAction action, int x, int y, WPARAM keyFlags = 0);
// A key press: WM_KEYDOWN with vk, then WM_CHAR with ch when ch is not 0, to the focus window; modifiers
// (MK_SHIFT, MK_CONTROL) are held during the press, as GetKeyState reports.
void InjectKey(UINT vk, UINT ch, WPARAM modifiers = 0);

// Files dropped on the screen: WM_DROPFILES to the top window that accepts files (WS_EX_ACCEPTFILES), as a
// desktop's drag and drop delivers it; false when no window takes them.
bool InjectDropFiles(const std::vector<std::string>& paths);

// Cursor show counter (>= 0 shows it), for the backends.
int CursorCounter();

}  // namespace winsys
