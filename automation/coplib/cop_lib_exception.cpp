#include "automation/coplib/cop_lib_exception.h"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace qv::coplib {

namespace {
std::string systemErrorText(std::uint32_t number) {
    // strerror_r of glibc answers "Unknown error N" for numbers it has no text for.
    char buf[256] = {};
    const char* text = ::strerror_r(static_cast<int>(number), buf, sizeof buf);
    if (number != 0 && text && *text && std::strncmp(text, "Unknown error", 13) != 0) return text;
    return fmt::format("system error 0x{:X}", number);
}
}  // namespace

CopLibException::CopLibException(std::uint32_t systemError, std::int32_t code)
    : message_(systemErrorText(systemError)), code_(code) {}

}  // namespace qv::coplib
