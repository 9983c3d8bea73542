/*
 * Builds the exception object and writes diagnostic lines to stderr.
 */
#include "corelib/exception.h"

#include <fmt/format.h>

#include <cstdio>

namespace qv {

// A null file or function becomes "", as std::string cannot be built from a null pointer.
Exception::Exception(std::string message, const char* file, std::int32_t line, const char* function)
    : message_(std::move(message)), file_(file ? file : ""), line_(line), function_(function ? function : "") {}

void debugOutput(const std::string& text, const char* file, std::uint64_t line) {
    std::string out;
    if (file && line != 0) out = fmt::format("{}({}): ", file, line);
    out += text;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    // Flushed at once so the line survives a crash.
    std::fflush(stderr);
}

}  // namespace qv
