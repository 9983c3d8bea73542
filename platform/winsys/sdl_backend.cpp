// SDL2 backend: one thread owns the SDL window, shows the composed screen when it changed and turns
// SDL's mouse and key events into injected window messages.
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "platform/winsys/screen_backend.h"
#include "platform/winsys/winsys_internal.h"

namespace winsys {
namespace {

// A backend is handed out only after its thread has opened a window, a renderer and a texture.
// From then on that thread repeats one pass: it drains SDL's events, matches the mouse pointer to
// the cursor counter, redraws if something changed, and sleeps for 10 ms. Other threads steer the
// loop through two atomics: Changed sets dirty_ to ask for a redraw, and the destructor sets stop_
// and joins. Input leaves through the Inject functions or PostMessage.
UINT virtualKey(SDL_Keycode key) {
    // SDL's letter keycodes are lower-case ASCII while virtual keys use capitals, so SDLK_c
    // becomes 'A' + 2 = 'C' whether or not Shift is held.
    if (key >= SDLK_a && key <= SDLK_z) return static_cast<UINT>('A' + (key - SDLK_a));
    if (key >= SDLK_0 && key <= SDLK_9) return static_cast<UINT>('0' + (key - SDLK_0));
    if (key >= SDLK_F1 && key <= SDLK_F12) return VK_F1 + static_cast<UINT>(key - SDLK_F1);
    switch (key) {
        case SDLK_ESCAPE: return VK_ESCAPE;
        case SDLK_RETURN: return VK_RETURN;
        case SDLK_BACKSPACE: return VK_BACK;
        case SDLK_LEFT: return VK_LEFT;
        case SDLK_RIGHT: return VK_RIGHT;
        case SDLK_UP: return VK_UP;
        case SDLK_DOWN: return VK_DOWN;
        case SDLK_LSHIFT: case SDLK_RSHIFT: return VK_SHIFT;
        case SDLK_LCTRL: case SDLK_RCTRL: return VK_CONTROL;
        default: return 0;
    }
}

// Keys whose character SDL does not report as text.
UINT controlChar(SDL_Keycode key) {
    // Other keys give 0 so that InjectKey sends no WM_CHAR for them; printable characters arrive
    // through SDL_TEXTINPUT and would otherwise be delivered twice.
    switch (key) {
        case SDLK_ESCAPE: return 27;
        case SDLK_RETURN: return 13;
        case SDLK_BACKSPACE: return 8;
        default: return 0;
    }
}

class SdlBackend : public ScreenBackend {
public:
    explicit SdlBackend(const ScreenOptions& options) : options_(options) {}

    // Blocks until run has reported whether the window opened, so a true result means the screen
    // is already up.
    bool Start() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        if (started.get()) return true;
        // run returns right after reporting failure; the join is still needed because destroying a
        // joinable std::thread terminates the process.
        thread_.join();
        return false;
    }

    // The caller must not hold the screen mutex: the loop may be waiting for it in composeInto,
    // and the join would then never return.
    ~SdlBackend() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Only a flag is set, so callers may hold the screen mutex, and many changes within one pass
    // cost a single redraw.
    void Changed() override { dirty_ = true; }

private:
    // Every path sets ready exactly once, before the loop or before returning, since Start waits
    // for it.
    void run(std::promise<bool>& ready) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            std::fprintf(stderr, "screen: SDL video not available: %s\n", SDL_GetError());
            ready.set_value(false);
            return;
        }
        Uint32 flags = SDL_WINDOW_SHOWN | (options_.fullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        SDL_Window* window = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                              options_.width, options_.height, flags);
        // A failed step leaves the later pointers null, so the one test of texture covers window,
        // renderer and texture.
        SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
        SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                            SDL_TEXTUREACCESS_STREAMING, options_.width, options_.height)
                                        : nullptr;
        if (!texture) {
            std::fprintf(stderr, "screen: no SDL window: %s\n", SDL_GetError());
            if (renderer) SDL_DestroyRenderer(renderer);
            if (window) SDL_DestroyWindow(window);
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            ready.set_value(false);
            return;
        }
        // SDL scales output and mouse positions to this size: on a 2048 x 1536 desktop with a 1024
        // x 768 screen, a pointer at (1000, 600) arrives as (500, 300).
        SDL_RenderSetLogicalSize(renderer, options_.width, options_.height);
        ready.set_value(true);

        std::vector<std::uint32_t> frame(static_cast<std::size_t>(options_.width) * options_.height);
        // Neither 0 nor 1, so the first pass always sets the cursor state.
        int shownCursor = -2;
        dirty_ = true;
        while (!stop_) {
            SDL_Event e;
            while (SDL_PollEvent(&e)) handle(e);
            int cursor = CursorCounter() >= 0 ? 1 : 0;
            if (cursor != shownCursor) {
                SDL_ShowCursor(cursor ? SDL_ENABLE : SDL_DISABLE);
                shownCursor = cursor;
            }
            // The flag is cleared before composing: a change that comes in meanwhile sets it again
            // and is drawn in the next pass instead of being lost.
            if (dirty_.exchange(false)) {
                detail::composeInto(frame.data(), options_.width, options_.height);
                // ARGB8888 is B, G, R, A in memory on this machine, the layout of the surfaces.
                SDL_UpdateTexture(texture, nullptr, frame.data(), options_.width * 4);
                SDL_RenderClear(renderer);
                SDL_RenderCopy(renderer, texture, nullptr, nullptr);
                SDL_RenderPresent(renderer);
            }
            SDL_Delay(10);
        }
        SDL_DestroyTexture(texture);
        SDL_DestroyRenderer(renderer);
        SDL_DestroyWindow(window);
        // The video subsystem stays up for the process: quitting it unloads the X libraries SDL opened,
        // and a later screen would pay for loading them again.
    }

    void handle(const SDL_Event& e) {
        switch (e.type) {
            case SDL_MOUSEBUTTONDOWN:
                // The second press of a double click is sent as DoubleClick in place of Down; a
                // third quick press has clicks == 3 and is a Down again.
                if (e.button.button == SDL_BUTTON_LEFT)
                    InjectMouse(e.button.clicks == 2 ? MouseAction::DoubleClick : MouseAction::Down, e.button.x,
                                e.button.y, modifiers());
                break;
            case SDL_MOUSEBUTTONUP:
                if (e.button.button == SDL_BUTTON_LEFT) InjectMouse(MouseAction::Up, e.button.x, e.button.y, modifiers());
                break;
            case SDL_MOUSEMOTION:
                InjectMouse(MouseAction::Move, e.motion.x, e.motion.y,
                            modifiers() | ((e.motion.state & SDL_BUTTON_LMASK) ? MK_LBUTTON : 0));
                break;
            case SDL_KEYDOWN:
                if (UINT vk = virtualKey(e.key.keysym.sym)) InjectKey(vk, controlChar(e.key.keysym.sym), modifiers());
                break;
            case SDL_TEXTINPUT:
                // The text is UTF-8 and goes out one byte per WM_CHAR: "é" posts 0xC3, then 0xA9.
                // The cast keeps such bytes from turning negative.
                for (const char* p = e.text.text; *p; ++p)
                    if (HWND focus = GetFocus()) PostMessage(focus, WM_CHAR, static_cast<unsigned char>(*p), 1);
                break;
            case SDL_QUIT: {
                HWND bottom = nullptr;
                {
                    // The lock covers only the look at the list; the message is posted after it is
                    // released.
                    std::lock_guard lock(detail::screenMutex());
                    if (!detail::topLevel().empty()) bottom = detail::topLevel().front();
                }
                if (bottom) PostMessage(bottom, WM_CLOSE, 0, 0);
                break;
            }
            case SDL_DROPFILE:
                // SDL allocates the name and leaves freeing it to the receiver; the call gets its
                // own std::string copy.
                if (e.drop.file) {
                    InjectDropFiles({e.drop.file});
                    SDL_free(e.drop.file);
                }
                break;
            // Exposing or restoring the SDL window needs a redraw even though no composed window
            // changed.
            case SDL_WINDOWEVENT: dirty_ = true; break;
            default: break;
        }
    }

    static WPARAM modifiers() {
        SDL_Keymod mod = SDL_GetModState();
        return ((mod & KMOD_SHIFT) ? MK_SHIFT : 0) | ((mod & KMOD_CTRL) ? MK_CONTROL : 0);
    }

    ScreenOptions options_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dirty_{true};
};

}  // namespace

// On failure Start has already joined the thread, so dropping the object here has nothing left to
// stop.
std::unique_ptr<ScreenBackend> MakeSdlBackend(const ScreenOptions& options) {
    auto backend = std::make_unique<SdlBackend>(options);
    if (!backend->Start()) return nullptr;
    return backend;
}

}  // namespace winsys
