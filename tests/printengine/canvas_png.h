#pragma once
// Pictures of rasters for the Pillow probes: one grey per drop level, white where no drop falls.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/gfx/image.h"
#include "test_util.h"

namespace canvas_test {

// level(x, y) is 0 to 15; 0 white, higher levels darker.
inline bool SaveLevelsPng(int width, int height, const std::function<int(int, int)>& level, const std::string& path) {
    std::vector<std::uint32_t> bgra(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int l = level(x, y);
            const std::uint32_t g = l == 0 ? 255 : static_cast<std::uint32_t>(std::max(0, 200 - 13 * l));
            bgra[static_cast<std::size_t>(y) * width + x] = 0xFF000000u | g << 16 | g << 8 | g;
        }
    return gfx::SavePng(bgra.data(), width, height, width, path);
}

// "bbox L T R B inked N" of the picture's non-white pixels (right and bottom exclusive).
inline std::string Probe(const std::string& path) {
    auto r = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/canvas_probe.py probe '" + path + "' 2>&1");
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0, inked = 0;
    bool empty = true;
};
inline Box ProbeBox(const std::string& path) {
    Box b;
    const std::string out = Probe(path);
    if (std::sscanf(out.c_str(), "bbox %d %d %d %d inked %d", &b.left, &b.top, &b.right, &b.bottom, &b.inked) == 5)
        b.empty = false;
    return b;
}

}  // namespace canvas_test
