// The controller's boot-loader download reads a firmware file that service staff chose: any file must be
// refused with a reason before the node is erased, or give lines the node's length byte can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ixxat/direct_can.h"

namespace {

// The text a line's messages carry, after the length byte; aborts when the cut is not the one the node expects.
std::string lineText(const XatLine& line) {
    if (line.empty()) std::abort();
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const XatMessage& m = line[i];
        if (m.length == 0 || m.length > 8) std::abort();
        if (i + 1 < line.size() && m.length != 8) std::abort();
        text.append(reinterpret_cast<const char*>(m.data) + (i == 0 ? 1 : 0), m.length - (i == 0 ? 1u : 0u));
    }
    if (text.size() > static_cast<std::size_t>(kXatMaxLineLength) || text.size() < 6) std::abort();
    if (line[0].data[0] != static_cast<std::uint8_t>(text.size() + 0x80)) std::abort();
    if (text[0] != 'S' || text.compare(text.size() - 2, 2, "\r\n") != 0) std::abort();
    if (text.find_first_of("\r\n") != text.size() - 2) std::abort();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<XatLine> lines;
    std::string reason;
    if (!XAT_ReadDownload(text, lines, reason)) {
        if (reason.empty() || !lines.empty()) std::abort();
        return 0;
    }
    if (lines.empty()) std::abort();
    std::string again;
    for (const auto& line : lines) again += lineText(line);

    // What goes out is itself a file the download takes, line for line.
    std::vector<XatLine> second;
    if (!XAT_ReadDownload(again, second, reason)) std::abort();
    if (second.size() != lines.size()) std::abort();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lineText(second[i]) != lineText(lines[i])) std::abort();
    return 0;
}
