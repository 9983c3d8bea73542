#pragma once
// The framework's own log lines (source 0) from the application object and its tables.
#include <cstdarg>

namespace qvf {

void appLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvf
