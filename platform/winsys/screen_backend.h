#pragma once
// What a screen backend does besides the headless default: show the composed picture and feed
// input back as injected events.
#include <memory>

#include "platform/winsys/screen.h"

namespace winsys {

class ScreenBackend {
public:
    virtual ~ScreenBackend() = default;
    // A window surface, the z order or the cursor changed; called from any thread.
    virtual void Changed() = 0;
};

// Null when no SDL2 window can be opened (no display, no video driver).
std::unique_ptr<ScreenBackend> MakeSdlBackend(const ScreenOptions& options);

}  // namespace winsys
