#pragma once
// Splitting texts and converting texts to values. Conversions never throw for bad text: they give 0 (false).
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corelib/memory/allocators.h"

namespace boost::posix_time {
class ptime;
}

namespace qv::utils {

using StringSet = std::set<std::string, std::less<std::string>, memory::StdAllocator<std::string>>;
using StringVector = std::vector<std::string, memory::StdAllocator<std::string>>;
using UnsignedSet = std::unordered_set<std::uint32_t, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                                       memory::StdAllocator<std::uint32_t>>;

// Clears out, then adds every non-empty field of text; each character of separators ends a field.
// Returns the number of elements of out afterwards.
std::uint32_t split(std::string_view text, StringSet& out, std::string_view separators, bool skipEmpty = true);
std::uint32_t split(std::string_view text, StringVector& out, std::string_view separators, bool skipEmpty = true);

// Available for std::int16_t, std::uint16_t, char16_t (a second unsigned 16-bit entry point), std::int32_t,
// std::uint32_t, float, double, std::int64_t, and for narrow text also bool ("true" only) and
// boost::posix_time::ptime (the time-stamp text).
template <class T>
T from_string(std::string_view text);
template <class T>
T from_string(std::wstring_view text);
template <>
char16_t from_string<char16_t>(std::string_view text);
template <>
char16_t from_string<char16_t>(std::wstring_view text);
template <>
bool from_string<bool>(std::string_view text);
template <>
boost::posix_time::ptime from_string<boost::posix_time::ptime>(std::string_view text);

// Comma-separated unsigned values; blanks around a value are ignored, a bad value counts as 0.
UnsignedSet parse_unsigned_set(std::string_view text);

}  // namespace qv::utils
