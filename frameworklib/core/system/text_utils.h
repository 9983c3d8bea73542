#pragma once
// Address packing, paths, text conversions, time and version formatting, CRC-32.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corelib/exception.h"

// Set at start from IsEmbeddedEdition; selects UTC time formatting among others.
extern bool EmbeddedEdition;

std::uint32_t ParseIPv4(const char* text);
std::uint32_t PackIPv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
void UnpackIPv4(std::uint32_t value, std::uint8_t& a, std::uint8_t& b, std::uint8_t& c, std::uint8_t& d);
// Strict form for addresses handed to other programs: exactly four decimal parts of 0 to 255.
bool IsValidIPv4(const std::string& text);

std::string FormatVersion(std::uint32_t packed, bool dropZeros);
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum DateTimeFlags : std::uint32_t {
    DT_DATE = 0x1,
    DT_TIME = 0x2,
    DT_MILLISECONDS = 0x4,
    DT_DURATION = 0x8,
    DT_COMPACT_DATE = 0x10,
    DT_LONG_DATE = 0x20,
    DT_HOURS_MINUTES = 0x40,
};
constexpr std::size_t kDateTimeBufferSize = 40;
// Without a buffer, the text lives in the next of ten buffers of the calling thread.
const char* FormatDateTime(char* buffer, std::uint32_t flags, std::int64_t seconds, std::int32_t milliseconds,
                           bool utc = false);

std::string PathJoin(const std::string& first, const std::string& second);
std::wstring PathJoin(const std::wstring& first, const std::wstring& second);
const char* FindLastSeparator(const char* text);
std::wstring AbsoluteWidePath(const std::wstring& path);
bool EnsureFolder(const std::string& path);

class ConversionError : public qv::Exception {
public:
    ConversionError(std::uint32_t code, const char* file, std::int32_t line, const char* function);
    std::uint32_t code() const { return code_; }
    static std::string textFor(std::uint32_t code);

private:
    std::uint32_t code_;
};
constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// Into buffer (count characters with the terminator) or, without one, into a buffer of the calling thread.
const wchar_t* AnsiToWide(const char* text, wchar_t* buffer = nullptr, std::size_t count = 0);

std::uint32_t Crc32(const void* data, std::size_t length);
