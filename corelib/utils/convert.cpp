/*
 * Reads numbers, flags, times and lists of fields from text. from_string goes through read, which
 * sends 16-bit types to convertShort and the others to convert. Unreadable numbers give zero
 * instead of an error, so a caller cannot tell them from a real "0". parse_unsigned_set joins
 * split and from_string.
 */
#include "corelib/utils/convert.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

#include <limits>
#include <type_traits>

#include "corelib/utils/time.h"

namespace qv::utils {

namespace {
template <class Out>
std::uint32_t splitInto(std::string_view text, Out& out, std::string_view separators, bool skipEmpty) {
    out.clear();
    // The tokenizer keeps iterators into this string, so it has to outlive the loop.
    std::string source(text);
    boost::char_separator<char> sep(std::string(separators).c_str(), "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> tokens(source, sep);
    for (const std::string& field : tokens) {
        if (skipEmpty && field.empty()) continue;
        // Vectors take push_back and keep duplicates; sets take insert, so the returned size
        // counts distinct fields.
        if constexpr (requires { out.push_back(field); })
            out.push_back(field);
        else
            out.insert(field);
    }
    return static_cast<std::uint32_t>(out.size());
}

template <class T, class Char>
T convert(std::basic_string_view<Char> text) {
    if (text.empty()) return T{};
    T value{};
    // The whole text must be a number: "12 " with its trailing space gives 0.
    if (!boost::conversion::try_lexical_convert(text.data(), text.size(), value)) return T{};
    return value;
}

// Boost reads 16-bit numbers with products in int, which overflow on long digit runs:
// read 32 bits and narrow, with Boost's rules (an unsigned value may carry a minus).
template <class T, class Char>
T convertShort(std::basic_string_view<Char> text) {
    std::int32_t value = convert<std::int32_t>(text);
    // For std::uint16_t the lower limit is -65535. "-1" passes and wraps to 65535 in the cast,
    // while "70000" is out of range and gives 0.
    constexpr std::int32_t low = std::is_signed_v<T> ? std::numeric_limits<T>::min() : -std::int32_t{std::numeric_limits<T>::max()};
    if (value < low || value > std::int32_t{std::numeric_limits<T>::max()}) return T{};
    return static_cast<T>(value);
}

template <class T, class Char>
T read(std::basic_string_view<Char> text) {
    if constexpr (std::is_integral_v<T> && sizeof(T) == 2)
        return convertShort<T>(text);
    else
        return convert<T>(text);
}
}  // namespace

std::uint32_t split(std::string_view text, StringSet& out, std::string_view separators, bool skipEmpty) {
    return splitInto(text, out, separators, skipEmpty);
}

std::uint32_t split(std::string_view text, StringVector& out, std::string_view separators, bool skipEmpty) {
    return splitInto(text, out, separators, skipEmpty);
}

template <class T>
T from_string(std::string_view text) {
    return read<T>(text);
}

template <class T>
T from_string(std::wstring_view text) {
    return read<T>(text);
}

template <>
char16_t from_string<char16_t>(std::string_view text) {
    // The text is a number, not a character: "65" gives u'A'.
    return static_cast<char16_t>(convertShort<std::uint16_t>(text));
}

template <>
char16_t from_string<char16_t>(std::wstring_view text) {
    return static_cast<char16_t>(convertShort<std::uint16_t>(text));
}

template <>
bool from_string<bool>(std::string_view text) {
    // Exact match only, so "1" and "TRUE" are false.
    return text == "true";
}

template <>
boost::posix_time::ptime from_string<boost::posix_time::ptime>(std::string_view text) {
    return timestamp_to_ptime(text);
}

// The templates are defined in this source file, so a type without a specialization needs a line
// below before other sources can link against it.
#define QV_FROM_STRING(T)                            \
    template T from_string<T>(std::string_view);     \
    template T from_string<T>(std::wstring_view);
QV_FROM_STRING(std::int16_t)
QV_FROM_STRING(std::uint16_t)
QV_FROM_STRING(std::int32_t)
QV_FROM_STRING(std::uint32_t)
QV_FROM_STRING(float)
QV_FROM_STRING(double)
QV_FROM_STRING(std::int64_t)
#undef QV_FROM_STRING

UnsignedSet parse_unsigned_set(std::string_view text) {
    UnsignedSet values;
    StringVector fields;
    split(text, fields, ",");
    for (std::string& field : fields) {
        // Needed because convert rejects spaces: in "1, 2" the second field is " 2", which would
        // read as 0.
        boost::algorithm::trim(field);
        // A field that is no number adds 0 to the set: "1,x" gives 1 and 0.
        values.insert(from_string<std::uint32_t>(field));
    }
    return values;
}

}  // namespace qv::utils
