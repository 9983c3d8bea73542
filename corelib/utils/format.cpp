/*
 * Builds texts from byte counts and printf-style arguments, and offers small helpers for
 * searching, reversing and hexadecimal digits. Byte counts are formatted through a table of ranges
 * searched from the smallest up. printf-style text is produced in two passes, the first to measure
 * and the second to write. The functions share no changing state.
 */
#include "corelib/utils/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace qv::utils {

namespace {
// divisor turns the count into steps of the last shown decimal and scale turns those steps back
// into the unit: 1536 / 10.24 gives 150 steps, and 150 / 100 gives 1.50.
struct ByteSizeRow {
    std::uint64_t upperBound;  // exclusive; unused in the last row
    double divisor;
    double scale;
    std::int32_t decimals;
    const char* unit;
};

// Bounds are 10, 100 and 1000 times each unit; from TB on the divisors apply to the count in MB.
constexpr ByteSizeRow kByteSizeRows[16] = {
    {10240ULL, 10.24, 100, 2, " KB"},
    {102400ULL, 102.4, 10, 1, " KB"},
    {1024000ULL, 1024, 1, 0, " KB"},
    {10485760ULL, 10485.76, 100, 2, " MB"},
    {104857600ULL, 104857.6, 10, 1, " MB"},
    {1048576000ULL, 1048576, 1, 0, " MB"},
    {10737418240ULL, 10737418.24, 100, 2, " GB"},
    {107374182400ULL, 107374182.4, 10, 1, " GB"},
    {1073741824000ULL, 1073741824, 1, 0, " GB"},
    {10995116277760ULL, 10485.76, 100, 2, " TB"},
    {109951162777600ULL, 104857.6, 10, 1, " TB"},
    {1099511627776000ULL, 1048576, 1, 0, " TB"},
    {11258999068426240ULL, 10737418.24, 100, 2, " PB"},
    {112589990684262400ULL, 107374182.4, 10, 1, " PB"},
    {1125899906842624000ULL, 1073741824, 1, 0, " PB"},
    {0, 10995116277.76, 100, 2, " EB"},
};
// The search stops at this row without looking at its bound, so it takes whatever is larger than
// the rows before it.
constexpr std::size_t kLastByteSizeRow = 15;
// Rows from this index on divide a count in MB. Adding or moving rows must keep both indexes in
// step with the table.
constexpr std::size_t kFirstMegabyteRow = 9;
}  // namespace

// 1024000 bytes reach the bound of the third row and so move on to MB: 1024000 / 10485.76 is
// 97.65, cut to 97 and shown as "0.97 MB".
std::string format_byte_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} byte", bytes);
    std::size_t row = 0;
    while (row < kLastByteSizeRow && bytes >= kByteSizeRows[row].upperBound) ++row;
    const ByteSizeRow& r = kByteSizeRows[row];
    // Divisors such as 10.24 have no exact binary form; the small addition keeps an exact multiple
    // from being cut to the step below.
    double x = row < kFirstMegabyteRow ? static_cast<double>(bytes) + 0.00001
                                       : static_cast<double>(bytes >> 20) + 0.001;
    double value = std::floor(x / r.divisor) / r.scale;
    // Doubled braces stand for literal ones: 2 decimals give the pattern "{:.2f}". Being built at
    // run time, it has to be passed through fmt::runtime.
    std::string pattern = fmt::format("{{:.{}f}}", r.decimals);
    return fmt::format(fmt::runtime(pattern), value) + r.unit;
}

std::string format_string_v(const char* format, std::va_list args) {
    if (!format) return {};
    std::va_list counting;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // writing pass.
    va_copy(counting, args);
    int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (length <= 0) return {};
    // vsnprintf reports the length without the terminating zero but writes one, hence the extra
    // byte here and in the size below.
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(length) + 1);
    if (std::vsnprintf(buffer.get(), static_cast<std::size_t>(length) + 1, format, args) < 0) return {};
    return std::string(buffer.get(), static_cast<std::size_t>(length));
}

std::string format_string(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = format_string_v(format, args);
    va_end(args);
    return text;
}

const std::uint8_t* search_bytes(const std::uint8_t* data, std::uint32_t length, std::string_view pattern) {
    const std::uint8_t* end = data + length;
    // These two tests settle the edge cases: a pattern longer than the data is not found, and an
    // empty one is found at the start.
    if (length < pattern.size()) return end;
    if (pattern.empty()) return data;
    // char may be signed, so the pattern byte is converted first; otherwise 0xFF would be compared
    // as -1 with 255 and not match.
    auto found = std::search(data, end, pattern.begin(), pattern.end(),
                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return found;
}

const char* search_bytes(const char* data, std::uint32_t length, std::string_view pattern) {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return reinterpret_cast<const char*>(search_bytes(bytes, length, pattern));
}

void reverse_bytes(void* data, std::uint32_t length) {
    if (!data) return;
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::reverse(bytes, bytes + length);
}

// Masking makes 0x141 count as 'A' and give 10, whereas is_hex_digit tests the full value and
// refuses it.
std::int32_t hex_value(int c) {
    int v = c & 0xFF;
    if (v >= '0' && v <= '9') return v - '0';
    if (v >= 'a' && v <= 'f') return v - 'a' + 10;
    if (v >= 'A' && v <= 'F') return v - 'A' + 10;
    return -1;
}

// Meant for 0 to 15: 10 gives 'A', but 16 would already give 'G'.
char hex_char(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

bool is_hex_digit(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace qv::utils
