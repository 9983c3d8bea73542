#pragma once
// Log door of the socket and link classes: a named source and printf-style lines.
#include <cstdint>
#include <functional>
#include <string>

namespace qvf::net {

// Registers name as a log source; 0 when it cannot be had (the object then does not log).
std::int32_t registerLogSource(const char* name);
void logLine(std::int32_t source, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests watch the lines written here (source name, text); null removes the watcher.
void setLogWatcher(std::function<void(const std::string& source, const std::string& text)> watcher);

}  // namespace qvf::net
