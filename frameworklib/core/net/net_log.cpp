/*
 * Forwards the network code's source registration and printf-style lines to the process-wide
 * EventLogger.
 */
#include "frameworklib/core/net/net_log.h"

#include <cstdarg>

#include "frameworklib/core/log/event_logger.h"

namespace qvf::net {

// A null name is registered as an empty string.
std::int32_t registerLogSource(const char* name) { return EventLogger::Instance().RegisterSource(name ? name : ""); }

void logLine(std::int32_t source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(source, format, args);
    va_end(args);
}

// The caller keeps ownership of args and must call va_end itself.
void logLineV(std::int32_t source, const char* format, va_list args) {
    EventLogger::Instance().VPrintf(source, format, args);
}

}  // namespace qvf::net
