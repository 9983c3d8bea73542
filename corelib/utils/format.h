#pragma once
// Formatting and byte helpers of the base library.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utils {

// "1023 byte", "1.50 KB", "999 KB", "0.97 MB" ... "15.99 EB"; shown values are rounded down.
std::string format_byte_size(std::uint64_t bytes);

// printf-style formatting; the empty text for a null format or a formatting error.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_string_v(const char* format, std::va_list args);

// First occurrence of pattern in [data, data + length), or data + length when there is none.
const std::uint8_t* search_bytes(const std::uint8_t* data, std::uint32_t length, std::string_view pattern);
const char* search_bytes(const char* data, std::uint32_t length, std::string_view pattern);
// Reverses the range in place; a null pointer does nothing.
void reverse_bytes(void* data, std::uint32_t length);

// 0 to 15 for a hexadecimal digit (low 8 bits of c), else -1.
std::int32_t hex_value(int c);
// Upper-case digit of v; no range check.
char hex_char(int v);
bool is_hex_digit(int c);

}  // namespace qv::utils
