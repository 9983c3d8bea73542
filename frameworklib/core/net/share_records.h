#pragma once
// Wire records of the shared-variable links: the 24-byte header and the 2080-byte records that follow it.
// Multi-byte fields are little-endian on the wire.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvf::share {

enum MessageKind : std::uint8_t {
    kAccepted = 0,
    kLinkName = 1,
    kSubscribeVariable = 2,
    kVariableWritable = 3,
    kSubscribeParameter = 4,
    kParameterDescription = 5,
    kParameterWritable = 6,
    kSubscribeWidget = 7,
    kWidgetLinked = 8,
    kLinkError = 9,
    kVariableValue = 10,
    kParameterValue = 11,
    kWidgetEvent = 12,
    kEndOfRequests = 17,
};

constexpr std::int32_t kErrorNotFound = 901;
constexpr std::int32_t kErrorTypeMismatch = 902;
constexpr std::int32_t kErrorWriteNotAllowed = 903;
// The object already has as many links as its list holds.
constexpr std::int32_t kErrorLinkListFull = 906;
constexpr std::int32_t kErrorQueueOverrun = 904;
constexpr std::int32_t kErrorConnectionLost = 905;

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRecordSize = 2080;
constexpr std::size_t kRecordNameSize = 40;
constexpr std::size_t kValueTextSize = 100;

struct ShareHeader {
    std::uint8_t kind = 0;
    std::uint8_t widgetValue = 0;   // kind 12
    std::uint16_t textLength = 0;   // kind 11
    std::uint32_t reserved = 0;
    std::uint64_t handleA = 0;
    std::uint64_t valueB = 0;
};

struct NameRecord {
    std::string name;  // at most 39 characters
    std::uint8_t typeCode = 0;
    std::uint8_t size = 0;
    std::uint8_t writeWanted = 0;
};

void WriteHeader(const ShareHeader& header, std::uint8_t* out);
// False when fewer than kHeaderSize bytes are given.
bool ReadHeader(const std::uint8_t* bytes, std::size_t count, ShareHeader& header);
// Writes the name and bytes 40 to 42 over a record that may hold earlier requests.
void WriteNameRecord(const NameRecord& record, std::uint8_t* out);
// The name is taken up to its zero or the field's end, whichever comes first.
bool ReadNameRecord(const std::uint8_t* bytes, std::size_t count, NameRecord& record);
// A text of a fixed-size field, ended at its first zero or at the field's end.
std::string BoundedText(const std::uint8_t* bytes, std::size_t size);

}  // namespace qvf::share
