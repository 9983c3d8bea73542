// A remote-panel viewer may send anything: every record is read whole or refused, and what reaches
// the window is a press or release inside the panel. Rectangles are cut to the panel.
#include <cstddef>
#include <cstdint>

#include "frameworklib/ui/qvfrpanel.h"
#include "platform/winsys/winsys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first bytes choose the panel's size, the rest is the viewer's stream.
    const int width = 1 + (data[0] | (data[1] << 8)) % 2048;
    const int height = 1 + (data[2] | (data[3] << 8)) % 2048;
    data += 4;
    size -= 4;
    RemotePanelInput input{};
    for (; size >= sizeof input; data += sizeof input, size -= sizeof input) {
        if (!rpanel::ReadInput(data, sizeof input, input)) __builtin_trap();
        rpanel::InputAction action = rpanel::TranslateInput(input, width, height);
        if (action.post) {
            if (action.message != WM_LBUTTONDOWN && action.message != WM_LBUTTONUP) __builtin_trap();
            if (action.x < 0 || action.y < 0 || action.x >= width || action.y >= height) __builtin_trap();
        }
        int x = input.x, y = input.y, w = input.message, h = input.unused;
        if (rpanel::ClipRect(x, y, w, h, width, height) &&
            (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height))
            __builtin_trap();
    }
    if (size > 0 && rpanel::ReadInput(data, size, input)) __builtin_trap();
    return 0;
}
