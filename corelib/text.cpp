/*
 * Converts between UTF-8 bytes and wide strings that hold one code point per wchar_t, and maps
 * case one unit at a time. The public conversion names differ, but the narrow and wide ones all
 * end in decodeUtf8 or encodeUtf8 once null and the length are dealt with. Malformed text does not
 * fail: decoding puts U+FFFD in its place and encoding puts '?'. An Encoding value outside the
 * enum does throw.
 */
#include "corelib/text.h"

#include <cstring>
#include <cwchar>
#include <locale>

#include <fmt/format.h>

#include "corelib/exception.h"

namespace qv::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kDefaultChar = '?';

// A negative length means zero-terminated text. Any other length is taken as it stands, so
// embedded zeros are kept and no terminator is needed.
std::size_t narrowLength(const char* text, std::int32_t length) {
    if (length < 0) return std::strlen(text);
    return static_cast<std::size_t>(length);
}

// Same rule as narrowLength, counted in wchar_t units rather than bytes.
std::size_t wideLength(const wchar_t* text, std::int32_t length) {
    if (length < 0) return std::wcslen(text);
    return static_cast<std::size_t>(length);
}

// Strict UTF-8 decoding; each maximal invalid subpart becomes one U+FFFD.
std::wstring decodeUtf8(const unsigned char* s, std::size_t n) {
    std::wstring out;
    // Each unit written uses up at least one byte, so n units are enough.
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        int need;
        char32_t cp;
        // These bounds apply to the first continuation byte only; later ones may be anything from
        // 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII. For C3 A9,
        // cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2; cp = c & 0x0F;
            // After E0, a byte below A0 would encode a value under 0x800, which belongs in two
            // bytes.
            if (c == 0xE0) lo = 0xA0;
            // After ED, a byte above 9F would give a surrogate, D800 to DFFF.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3; cp = c & 0x07;
            // After F0, a byte below 90 would encode a value under 0x10000, which belongs in three
            // bytes.
            if (c == 0xF0) lo = 0x90;
            // After F4, a byte above 8F would pass U+10FFFF.
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is
            // replaced by itself.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < n) {
            unsigned char b = s[j];
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
            cp = (cp << 6) | (b & 0x3F);
            ++j;
            ++got;
        }
        // Input that ends in the middle of a sequence also arrives here with got below need.
        if (got == need) out.push_back(static_cast<wchar_t>(cp));
        else out.push_back(static_cast<wchar_t>(kReplacement));
        // The byte that broke a sequence is not consumed but read again as a possible start: E2 82
        // 41 gives U+FFFD and then 'A'.
        i = j;
    }
    return out;
}

std::string encodeUtf8(const wchar_t* s, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Where wchar_t is signed, a negative unit becomes a large number here and ends in the
        // last branch as '?'.
        auto cp = static_cast<std::uint32_t>(s[i]);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.push_back(kDefaultChar);  // a lone surrogate has no encoding
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC: 2, then 2, then 0x2C go into the low bits of the three
            // bytes.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(kDefaultChar);
        }
    }
    return out;
}

// Reports the number, since a value outside the enum has no name. As it never returns, the switch
// functions can end with this call and no return statement.
[[noreturn]] void unsupported(Encoding encoding, const char* function) {
    throw Exception(fmt::format("unsupported encoding '{}'", static_cast<std::uint32_t>(encoding)), __FILE__,
                    __LINE__, function);
}

// Looks up the global locale on each call, so case mapping follows a later change of it.
const std::ctype<wchar_t>& facet() {
    return std::use_facet<std::ctype<wchar_t>>(std::locale());
}

}  // namespace

bool initialize() { return true; }

std::wstring utf8_to_wide(const char* text, std::int32_t length) {
    // Null gives an empty string whatever the length says, before strlen could touch it.
    if (!text) return {};
    return decodeUtf8(reinterpret_cast<const unsigned char*>(text), narrowLength(text, length));
}
std::wstring utf8_to_unicode(const char* text, std::int32_t length) { return utf8_to_wide(text, length); }
std::wstring ansi_to_wide(const char* text, std::int32_t length) { return utf8_to_wide(text, length); }
std::wstring ansi_to_unicode(const char* text, std::int32_t length) { return utf8_to_wide(text, length); }

std::string wide_to_utf8(const wchar_t* text, std::int32_t length) {
    if (!text) return {};
    return encodeUtf8(text, wideLength(text, length));
}
std::string unicode_to_utf8(const wchar_t* text, std::int32_t length) { return wide_to_utf8(text, length); }
std::string wide_to_ansi(const wchar_t* text, std::int32_t length) { return wide_to_utf8(text, length); }
std::string unicode_to_ansi(const wchar_t* text, std::int32_t length) { return wide_to_utf8(text, length); }

std::wstring encoded_to_unicode(const char* text, Encoding encoding, std::int32_t length) {
    switch (encoding) {
    case Encoding::System: return ansi_to_wide(text, length);
    case Encoding::Utf8: return utf8_to_wide(text, length);
    }
    // Both enumerators return above, so only a value cast from some other number gets here.
    unsupported(encoding, __PRETTY_FUNCTION__);
}
std::wstring encoded_to_wide(const char* text, Encoding encoding, std::int32_t length) {
    switch (encoding) {
    case Encoding::System: return ansi_to_wide(text, length);
    case Encoding::Utf8: return utf8_to_wide(text, length);
    }
    unsupported(encoding, __PRETTY_FUNCTION__);
}
std::string unicode_to_encoded(const wchar_t* text, Encoding encoding, std::int32_t length) {
    switch (encoding) {
    case Encoding::System: return wide_to_ansi(text, length);
    case Encoding::Utf8: return wide_to_utf8(text, length);
    }
    unsupported(encoding, __PRETTY_FUNCTION__);
}
std::string wide_to_encoded(const wchar_t* text, Encoding encoding, std::int32_t length) {
    switch (encoding) {
    case Encoding::System: return wide_to_ansi(text, length);
    case Encoding::Utf8: return wide_to_utf8(text, length);
    }
    unsupported(encoding, __PRETTY_FUNCTION__);
}

std::wstring wide_to_unicode(const wchar_t* text, std::int32_t count) {
    // Both sides are std::wstring, so units are copied unchecked and unchanged, lone surrogates
    // included.
    if (!text || count == 0) return {};
    return std::wstring(text, wideLength(text, count));
}
std::wstring unicode_to_wide(const wchar_t* text, std::int32_t count) { return wide_to_unicode(text, count); }

// The facet maps one unit to one unit, so the length stays the same and no letter can expand into
// two.
std::wstring to_lower(const std::wstring& text) {
    std::wstring out = text;
    const auto& f = facet();
    for (auto& c : out) c = f.tolower(c);
    return out;
}

std::wstring to_upper(const std::wstring& text) {
    std::wstring out = text;
    const auto& f = facet();
    for (auto& c : out) c = f.toupper(c);
    return out;
}

bool compare_nocase(const std::wstring& a, const std::wstring& b) {
    // Checked first so that the loop can index b with a's range.
    if (a.size() != b.size()) return false;
    const auto& f = facet();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (f.toupper(a[i]) != f.toupper(b[i])) return false;
    return true;
}

}  // namespace qv::text
