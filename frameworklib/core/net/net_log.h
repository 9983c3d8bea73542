#pragma once
// Log door of the socket and link classes: a named source of the event logger and printf-style lines.
#include <cstdarg>
#include <cstdint>

namespace qvf::net {

// Registers name as a log source; 0 when it cannot be had (the object then does not log).
std::int32_t registerLogSource(const char* name);
void logLine(std::int32_t source, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLineV(std::int32_t source, const char* format, va_list args);

}  // namespace qvf::net
