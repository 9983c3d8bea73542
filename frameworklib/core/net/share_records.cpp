/*
 * Converts the link's headers and records between structs and fixed byte layouts, field by field,
 * so struct padding and host byte order never reach the wire. Integers go through put and get,
 * doubles through their bit patterns, and texts are cut to their field on writing and bounded by
 * it on reading. The writers take no buffer size, so the caller must provide a whole header or
 * record. The header and record readers check the count first and leave the output struct
 * untouched when they return false.
 */
#include "frameworklib/core/net/share_records.h"

#include <algorithm>
#include <cstring>

namespace qvf::share {
namespace {

// Stores the lowest byte first: the value 0x0102 in 2 bytes becomes 02 01.
void put(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    // Widened before the shift, since shifting a promoted int by 32 or more is undefined.
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

void WriteHeader(const ShareHeader& header, std::uint8_t* out) {
    out[0] = header.kind;
    out[1] = header.widgetValue;
    put(out + 2, header.textLength, 2);
    put(out + 4, header.reserved, 4);
    put(out + 8, header.handleA, 8);
    put(out + 16, header.valueB, 8);
}

bool ReadHeader(const std::uint8_t* bytes, std::size_t count, ShareHeader& header) {
    if (count < kHeaderSize) return false;
    header.kind = bytes[0];
    header.widgetValue = bytes[1];
    header.textLength = static_cast<std::uint16_t>(get(bytes + 2, 2));
    header.reserved = static_cast<std::uint32_t>(get(bytes + 4, 4));
    header.handleA = get(bytes + 8, 8);
    header.valueB = get(bytes + 16, 8);
    return true;
}

void WriteNameRecord(const NameRecord& record, std::uint8_t* out) {
    // At most 39 characters are copied, so the closing zero lands at byte 39 at the latest and
    // never on the type code at byte 40.
    std::size_t n = std::min(record.name.size(), kRecordNameSize - 1);
    std::memcpy(out, record.name.data(), n);
    out[n] = 0;
    out[40] = record.typeCode;
    out[41] = record.size;
    out[42] = record.writeWanted;
}

bool ReadNameRecord(const std::uint8_t* bytes, std::size_t count, NameRecord& record) {
    // A whole record is required although only its first 43 bytes are read.
    if (count < kRecordSize) return false;
    record.name = BoundedText(bytes, kRecordNameSize);
    record.typeCode = bytes[40];
    record.size = bytes[41];
    record.writeWanted = bytes[42];
    return true;
}

namespace {

constexpr std::size_t kFormatOffset = 1, kFormatSize = 47;
constexpr std::size_t kNumbersOffset = 48;
constexpr std::size_t kDefaultTextOffset = 80, kDisplayTextOffset = 144, kExcludedOffset = 208, kTextSize = 64;
// The choices take what is left of the record: 2080 - 272 = 1808 bytes.
constexpr std::size_t kChoicesOffset = 272, kChoicesSize = kRecordSize - kChoicesOffset;

void putText(std::uint8_t* out, const std::string& text, std::size_t size) {
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

void putDouble(std::uint8_t* out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put(out, bits, 8);
}

double getDouble(const std::uint8_t* in) {
    std::uint64_t bits = get(in, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

void WriteDescription(const ParameterDescription& d, std::uint8_t* out) {
    // The choices loop writes no zeros of its own: this fill supplies the one after each text and
    // the one that ends the list.
    std::memset(out, 0, kRecordSize);
    out[0] = d.type;
    putText(out + kFormatOffset, d.format, kFormatSize);
    putDouble(out + kNumbersOffset, d.minimum);
    putDouble(out + kNumbersOffset + 8, d.defaultValue);
    putDouble(out + kNumbersOffset + 16, d.maximum);
    putDouble(out + kNumbersOffset + 24, d.value);
    putText(out + kDefaultTextOffset, d.defaultText, kTextSize);
    putText(out + kDisplayTextOffset, d.displayText, kTextSize);
    putText(out + kExcludedOffset, d.excluded, kTextSize);
    // Whole texts only, and room left for the empty text that ends the list.
    std::size_t at = 0;
    for (std::size_t p = 0; p < d.choices.size();) {
        std::size_t end = d.choices.find('\0', p);
        if (end == std::string::npos) end = d.choices.size();
        std::size_t n = end - p;
        // The 2 counts this text's zero and the list's closing one: at offset 1800 a text of 6
        // characters still fits, one of 7 does not. Stopping here, rather than skipping the text,
        // keeps the written choices an unbroken leading part of the list, so their positions stay
        // the same.
        if (n == 0 || at + n + 2 > kChoicesSize) break;
        std::memcpy(out + kChoicesOffset + at, d.choices.data() + p, n);
        at += n + 1;
        p = end + 1;
    }
}

bool ReadDescription(const std::uint8_t* bytes, std::size_t count, ParameterDescription& d) {
    if (count < kRecordSize) return false;
    d.type = bytes[0];
    d.format = BoundedText(bytes + kFormatOffset, kFormatSize);
    d.minimum = getDouble(bytes + kNumbersOffset);
    d.defaultValue = getDouble(bytes + kNumbersOffset + 8);
    d.maximum = getDouble(bytes + kNumbersOffset + 16);
    d.value = getDouble(bytes + kNumbersOffset + 24);
    d.defaultText = BoundedText(bytes + kDefaultTextOffset, kTextSize);
    d.displayText = BoundedText(bytes + kDisplayTextOffset, kTextSize);
    d.excluded = BoundedText(bytes + kExcludedOffset, kTextSize);
    d.choices.clear();
    for (std::size_t p = 0; p < kChoicesSize;) {
        // The limit shrinks with p, so a last text without a zero ends at the record's end; p then
        // passes kChoicesSize and the loop stops.
        std::string text = BoundedText(bytes + kChoicesOffset + p, kChoicesSize - p);
        if (text.empty()) break;
        d.choices += text;
        d.choices += '\0';
        p += text.size() + 1;
    }
    return true;
}

std::string BoundedText(const std::uint8_t* bytes, std::size_t size) {
    // Without a zero in the field memchr gives null, and the text is the full size.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, size));
    return std::string(reinterpret_cast<const char*>(bytes), end ? static_cast<std::size_t>(end - bytes) : size);
}

}  // namespace qvf::share
