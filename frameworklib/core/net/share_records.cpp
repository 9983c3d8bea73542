#include "frameworklib/core/net/share_records.h"

#include <algorithm>
#include <cstring>

namespace qvf::share {
namespace {

void put(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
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
    std::size_t n = std::min(record.name.size(), kRecordNameSize - 1);
    std::memcpy(out, record.name.data(), n);
    out[n] = 0;
    out[40] = record.typeCode;
    out[41] = record.size;
    out[42] = record.writeWanted;
}

bool ReadNameRecord(const std::uint8_t* bytes, std::size_t count, NameRecord& record) {
    if (count < kRecordSize) return false;
    record.name = BoundedText(bytes, kRecordNameSize);
    record.typeCode = bytes[40];
    record.size = bytes[41];
    record.writeWanted = bytes[42];
    return true;
}

std::string BoundedText(const std::uint8_t* bytes, std::size_t size) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, size));
    return std::string(reinterpret_cast<const char*>(bytes), end ? static_cast<std::size_t>(end - bytes) : size);
}

}  // namespace qvf::share
