#include "frameworklib/core/app/app_log.h"

#include <cstdio>
#include <string>

#include "corelib/exception.h"

namespace qvf {

void appLog(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qv::debugOutput(text);
}

}  // namespace qvf
