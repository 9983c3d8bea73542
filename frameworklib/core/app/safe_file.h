#pragma once
// Files that must survive a crash or power cut: written beside the old one, flushed, renamed over it,
// then committed through the write filter.
#include <cstddef>
#include <string>

namespace qvf {

// false when the file could not be written, renamed or committed; the old file then stays as it was.
bool writeFileSafely(const std::string& path, const void* data, std::size_t size);

// The same without the commit: false, with errno telling why, when the file could not be written or renamed.
bool replaceFile(const std::string& path, const void* data, std::size_t size);

// Commits a written file through the write filter.
bool commitFile(const std::string& path);

}  // namespace qvf
