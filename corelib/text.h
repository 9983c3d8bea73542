/*
 * Declares conversions between narrow and wide strings, plus case mapping and a caseless
 * comparison. The encoded functions pick the conversion from an Encoding at run time, while the
 * others fix it by name. A length counts units of the source, with -1 meaning up to the
 * terminator, and a null pointer gives an empty result.
 */
#pragma once
// Text conversions. Narrow text is UTF-8 (the system code page here); wide text is std::wstring.
#include <cstdint>
#include <string>

namespace qv::text {

// Both values give the same result, because the ansi functions forward to the utf8 ones.
enum class Encoding : std::int32_t { System = 0, Utf8 = 1 };

bool initialize();

// Like the other three functions that take an Encoding, throws Exception for a value outside the
// enum.
std::wstring encoded_to_unicode(const char* text, Encoding encoding, std::int32_t length = -1);
std::wstring encoded_to_wide(const char* text, Encoding encoding, std::int32_t length = -1);
std::string unicode_to_encoded(const wchar_t* text, Encoding encoding, std::int32_t length = -1);
std::string wide_to_encoded(const wchar_t* text, Encoding encoding, std::int32_t length = -1);

std::wstring ansi_to_wide(const char* text, std::int32_t length = -1);
std::wstring ansi_to_unicode(const char* text, std::int32_t length = -1);
std::wstring utf8_to_wide(const char* text, std::int32_t length = -1);
std::wstring utf8_to_unicode(const char* text, std::int32_t length = -1);
std::string wide_to_ansi(const wchar_t* text, std::int32_t length = -1);
std::string unicode_to_ansi(const wchar_t* text, std::int32_t length = -1);
std::string wide_to_utf8(const wchar_t* text, std::int32_t length = -1);
std::string unicode_to_utf8(const wchar_t* text, std::int32_t length = -1);

// Convenience overloads for whole strings.
inline std::wstring ansi_to_wide(const std::string& s) { return ansi_to_wide(s.data(), static_cast<std::int32_t>(s.size())); }
// Passes the size along, so zeros inside the string are converted instead of ending it.
inline std::wstring utf8_to_wide(const std::string& s) { return utf8_to_wide(s.data(), static_cast<std::int32_t>(s.size())); }
inline std::string wide_to_ansi(const std::wstring& s) { return wide_to_ansi(s.data(), static_cast<std::int32_t>(s.size())); }
inline std::string wide_to_utf8(const std::wstring& s) { return wide_to_utf8(s.data(), static_cast<std::int32_t>(s.size())); }

// Exact copies of count units; a negative count copies up to the first zero unit.
std::wstring wide_to_unicode(const wchar_t* text, std::int32_t count);
std::wstring unicode_to_wide(const wchar_t* text, std::int32_t count);

std::wstring to_lower(const std::wstring& text);
std::wstring to_upper(const std::wstring& text);
// Compares upper-cased units in the global locale; strings of different length are never equal.
bool compare_nocase(const std::wstring& a, const std::wstring& b);

}  // namespace qv::text
