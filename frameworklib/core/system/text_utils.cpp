/*
 * Converts between text and binary forms: packed IPv4 addresses and versions, times, UTF-8 and
 * wide strings, with path helpers and a checksum beside them. Shared state is limited to
 * EmbeddedEdition, which selects UTC, and to per-thread buffers behind the pointers FormatDateTime
 * and AnsiToWide return when the caller passes no buffer. Utf8ToWide and WideToUtf8 throw
 * ConversionError on bad input; AnsiToWide catches it and falls back to single bytes.
 */
#include "frameworklib/core/system/text_utils.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <vector>

#include "corelib/utils/format.h"

bool EmbeddedEdition = false;

std::uint32_t ParseIPv4(const char* text) {
    if (!text) return 0;
    unsigned parts[4] = {0, 0, 0, 0};
    int read = std::sscanf(text, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    if (read <= 0) return 0;
    for (unsigned p : parts)
        if (p > 255) return 0;
    return PackIPv4(parts[0], parts[1], parts[2], parts[3]);
}

std::uint32_t PackIPv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return ((a & 0xff) << 24) | ((b & 0xff) << 16) | ((c & 0xff) << 8) | (d & 0xff);
}

void UnpackIPv4(std::uint32_t value, std::uint8_t& a, std::uint8_t& b, std::uint8_t& c, std::uint8_t& d) {
    a = static_cast<std::uint8_t>(value >> 24);
    b = static_cast<std::uint8_t>(value >> 16);
    c = static_cast<std::uint8_t>(value >> 8);
    d = static_cast<std::uint8_t>(value);
}

bool IsValidIPv4(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + unsigned(text[i++] - '0');
        // The loop above takes at most three digits, so a fourth one fails the test for '.' or, in
        // the last part, the final length test.
        if (i == start || value > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

std::string FormatVersion(std::uint32_t packed, bool dropZeros) {
    std::uint32_t parts[4] = {packed >> 24, (packed >> 16) & 0xff, (packed >> 8) & 0xff, packed & 0xff};
    int count = 4;
    // Only trailing zeros go, and the first part stays: 0x01000200 gives "1.0.2", 0x01020000 gives
    // "1.2" and 0 gives "0".
    if (dropZeros)
        while (count > 1 && parts[count - 1] == 0) --count;
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += '.';
        out += std::to_string(parts[i]);
    }
    return out;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = qv::utils::format_string_v(format, args);
    va_end(args);
    return out;
}

const char* FormatDateTime(char* buffer, std::uint32_t flags, std::int64_t seconds, std::int32_t milliseconds,
                           bool utc) {
    // One set of rotating buffers per thread, so callers on other threads never overwrite each other.
    thread_local std::array<std::array<char, kDateTimeBufferSize>, 10> buffers{};
    thread_local std::size_t next = 0;
    // A caller's buffer must hold kDateTimeBufferSize characters, since its real size is not
    // passed. Without one, the returned text survives nine more such calls on the thread; the
    // tenth reuses its buffer.
    char* out = buffer;
    if (!out) {
        out = buffers[next].data();
        next = (next + 1) % buffers.size();
    }
    out[0] = 0;
    const std::size_t size = kDateTimeBufferSize;
    // A duration ignores the other flags and the time zone. Negative values count as 0, and days
    // appear only when there are some: 3661 gives "1:01:01", 90061 gives "1:01:01:01".
    if (flags & DT_DURATION) {
        std::int64_t s = seconds < 0 ? 0 : seconds;
        std::int64_t days = s / 86400;
        std::int64_t rest = s % 86400;
        if (days > 0)
            std::snprintf(out, size, "%lld:%02lld:%02lld:%02lld", static_cast<long long>(days),
                          static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60),
                          static_cast<long long>(rest % 60));
        else
            std::snprintf(out, size, "%lld:%02lld:%02lld", static_cast<long long>(rest / 3600),
                          static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
        return out;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (EmbeddedEdition || utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    std::size_t used = 0;
    auto append = [&](const char* format) {
        if (used < size) used += std::strftime(out + used, size - used, format, &tm);
    };
    auto appendText = [&](const char* text) {
        if (used < size) used += static_cast<std::size_t>(std::snprintf(out + used, size - used, "%s", text));
        // snprintf returns the length it wanted, not what it wrote, so used is pulled back to the
        // terminator to keep size - used from wrapping.
        if (used >= size) used = size - 1;
    };
    if (flags & DT_DATE) seconds == 0 ? appendText("00/00/00") : append("%d/%m/%y ");
    if (flags & DT_LONG_DATE) seconds == 0 ? appendText("00/00/0000") : append("%d/%m/%Y ");
    if (flags & DT_TIME) append("%H:%M:%S");
    if (flags & DT_MILLISECONDS) {
        char ms[16];
        std::snprintf(ms, sizeof ms, ".%03d", milliseconds);
        appendText(ms);
    }
    if (flags & DT_COMPACT_DATE) append("%y%m%d");
    if (flags & DT_HOURS_MINUTES) append("%H:%M");
    return out;
}

namespace {
// An empty side returns the other unchanged, and either slash counts as a separator: "a/" and "b"
// give "a/b", while "a" and "b" get a backslash between them.
template <class S>
S join(const S& first, const S& second) {
    using C = typename S::value_type;
    if (first.empty()) return second;
    if (second.empty()) return first;
    bool firstEnds = first.back() == C('\\') || first.back() == C('/');
    bool secondStarts = second.front() == C('\\') || second.front() == C('/');
    S out = first;
    if (!firstEnds && !secondStarts) out += C('\\');
    out += second;
    return out;
}
}  // namespace

std::string PathJoin(const std::string& first, const std::string& second) { return join(first, second); }
std::wstring PathJoin(const std::wstring& first, const std::wstring& second) { return join(first, second); }

const char* FindLastSeparator(const char* text) {
    if (!text) return nullptr;
    const char* back = std::strrchr(text, '\\');
    return back ? back : std::strrchr(text, '/');
}

std::wstring AbsoluteWidePath(const std::wstring& path) {
    std::filesystem::path p(path);
    // std::filesystem on a POSIX system takes a drive path such as "C:/x" for a relative one, so
    // the colon test keeps it from being put behind the current folder.
    bool relative = p.is_relative() && !(path.size() >= 2 && path[1] == L':');
    if (!relative) return path;
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (ec) return path;
    return (current / p).lexically_normal().wstring();
}

bool EnsureFolder(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    // mkdir creates one level only, so a missing parent folder gives false.
    return ::mkdir(path.c_str(), 0777) == 0;
}

// textFor is static because the base class needs its result before code_ is initialised.
ConversionError::ConversionError(std::uint32_t code, const char* file, std::int32_t line, const char* function)
    : qv::Exception(textFor(code), file, line, function), code_(code) {}

std::string ConversionError::textFor(std::uint32_t code) {
    switch (code) {
        case 87: return "any of the parameters was invalid";
        case 122: {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", code);
            return std::string("buffer was not provided or it was not large enough (error code = 0x") + hex + ")";
        }
        case 1004: return "supplied flags were not valid";
        case 1113: return "found invalid unicode in a string";
        default: return "unknown error in path conversion";
    }
}

// Each code point becomes one wchar_t, which relies on a 32-bit wchar_t. The lead byte tells how
// many bytes follow, and each of those adds six bits: E2 82 AC goes 0x2, 0x82, 0x20ac.
std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        int extra;
        if (b < 0x80) { cp = b; extra = 0; }
        else if ((b & 0xe0) == 0xc0) { cp = b & 0x1f; extra = 1; }
        else if ((b & 0xf0) == 0xe0) { cp = b & 0x0f; extra = 2; }
        else if ((b & 0xf8) == 0xf0) { cp = b & 0x07; extra = 3; }
        else throw ConversionError(kErrorNoUnicodeTranslation, __FILE__, __LINE__, __func__);
        // Tested before the following bytes are read, so a sequence cut off at the end throws. i
        // is below the size here, so the subtraction cannot wrap.
        if (static_cast<std::size_t>(extra) > text.size() - i - 1)
            throw ConversionError(kErrorNoUnicodeTranslation, __FILE__, __LINE__, __func__);
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((c & 0xc0) != 0x80) throw ConversionError(kErrorNoUnicodeTranslation, __FILE__, __LINE__, __func__);
            cp = (cp << 6) | (c & 0x3f);
        }
        // The smallest code point that needs each length. C0 80 would decode to 0, below 0x80, and
        // is refused, so a character has just one accepted encoding.
        static constexpr std::uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            throw ConversionError(kErrorNoUnicodeTranslation, __FILE__, __LINE__, __func__);
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto cp = static_cast<std::uint32_t>(w);
        // Refuses the same code points as Utf8ToWide, so the bytes produced here convert back.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            throw ConversionError(kErrorNoUnicodeTranslation, __FILE__, __LINE__, __func__);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    return out;
}

// One malformed sequence switches the whole text to the byte-by-byte form: a lone E9 becomes
// U+00E9. Null is treated as empty text.
const wchar_t* AnsiToWide(const char* text, wchar_t* buffer, std::size_t count) {
    thread_local std::vector<wchar_t> own;
    std::wstring wide;
    try {
        wide = Utf8ToWide(text ? text : "");
    } catch (const ConversionError&) {
        // The system code page is UTF-8; bytes that are not become one character each.
        for (const char* p = text; p && *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    }
    if (!buffer) {
        // The returned pointer holds until the next call without a buffer on this thread.
        own.assign(wide.begin(), wide.end());
        own.push_back(0);
        return own.data();
    }
    if (count == 0) return buffer;
    // Keeps one place for the terminator, so longer text is cut: with count 4, "abcdef" gives
    // "abc".
    std::size_t n = std::min(wide.size(), count - 1);
    std::wmemcpy(buffer, wide.data(), n);
    buffer[n] = 0;
    return buffer;
}

std::uint32_t Crc32(const void* data, std::size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* bytes = static_cast<const Bytef*>(data);
    while (length > 0) {
        // zlib takes the length as a uInt, so larger data goes in pieces of up to 1 GiB; passing
        // crc on gives the same result as one pass.
        auto chunk = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        crc = crc32(crc, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}
