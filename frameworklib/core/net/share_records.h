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

// The description of a shared parameter that a subscriber's mirror is re-initialised from.
struct ParameterDescription {
    std::uint8_t type = 0;
    std::string format;       // at most 46 characters
    double minimum = 0, defaultValue = 0, maximum = 0, value = 0;
    std::string defaultText;  // at most 63 characters each
    std::string displayText;
    std::string excluded;
    std::string choices;      // each text followed by a zero; the list ends with an empty text
};

void WriteHeader(const ShareHeader& header, std::uint8_t* out);
// False when fewer than kHeaderSize bytes are given.
bool ReadHeader(const std::uint8_t* bytes, std::size_t count, ShareHeader& header);
// Writes the name and bytes 40 to 42 over a record that may hold earlier requests.
void WriteNameRecord(const NameRecord& record, std::uint8_t* out);
// The name is taken up to its zero or the field's end, whichever comes first.
bool ReadNameRecord(const std::uint8_t* bytes, std::size_t count, NameRecord& record);
// Writes a whole record (2080 bytes, zero where nothing is written).
void WriteDescription(const ParameterDescription& description, std::uint8_t* out);
bool ReadDescription(const std::uint8_t* bytes, std::size_t count, ParameterDescription& description);
// A text of a fixed-size field, ended at its first zero or at the field's end.
std::string BoundedText(const std::uint8_t* bytes, std::size_t size);

}  // namespace qvf::share
