#pragma once
// The drivers' settings come as separator-joined lists in environment variables.
#include <string>
#include <vector>

namespace qv::can_driver {

// The non-empty entries of text between separators.
inline std::vector<std::string> splitEntries(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace qv::can_driver
