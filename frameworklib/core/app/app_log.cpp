/*
 * Hands printf-style framework messages to the shared EventLogger under source 0, as a va_list.
 */
#include "frameworklib/core/app/app_log.h"

#include "frameworklib/core/log/event_logger.h"

namespace qvf {

void appLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(0, format, args);
    va_end(args);
}

}  // namespace qvf
