#pragma once
// The data port's frames as records: each decoder takes the bytes of one frame and returns what they say,
// with no socket and no job behind it, so the frame loop, a fuzz target and a case table share them.
#include <cstdint>
#include <string>

namespace rip {
constexpr std::uint8_t kFrameMarker = 'X';
// The header travels with the first parameter byte: 'X', letter, L, P0.
constexpr int kFrameHeaderSize = 4;
constexpr int kMaxParameters = 255;
constexpr int kJobNameLimit = 120;
constexpr int kUuidLimit = 39;
constexpr int kColourBytes = 8;
constexpr int kMinOrderDigits = 7;
constexpr int kMaxOrderDigits = 15;

// One frame's letter and parameters; bytes beyond the count read as 0, never as an earlier frame's.
struct Frame {
    bool marked = false;  // byte 0 was 'X'
    char letter = 0;
    std::uint8_t count = 0;
    std::uint8_t p[kMaxParameters + 1] = {};
};

// The header's four bytes: the frame with its first parameter, and how many parameter bytes still follow.
Frame DecodeFrameHeader(const std::uint8_t header[kFrameHeaderSize]);
int ParametersToFollow(const Frame& frame);
// Puts the remaining parameter bytes behind P0; the rest of the array stays 0.
void AddParameters(Frame& frame, const std::uint8_t* rest, int size);

struct DataLine {
    int channel = 0;
    bool noData = false;
    std::uint32_t length = 0;  // 24 bits
};
DataLine DecodeDataLine(const Frame& frame);

struct StartOfJob {
    std::int32_t width = 0, height = 0;
};
StartOfJob DecodeStartOfJob(const Frame& frame);

struct Resolution {
    std::uint16_t x = 0, y = 0;
};
Resolution DecodeResolution(const Frame& frame);

struct TwoWords {
    std::uint32_t first = 0, second = 0;
};
TwoWords DecodeTwoWords(const Frame& frame);

std::uint32_t DecodeHeight(const Frame& frame);

// 'G': the level code, the bits per pixel and the level map the frame leaves behind.
enum class GreyOutcome { Ok, BadLevels, BadExtendedSyntax };
struct GreyLevels {
    GreyOutcome outcome = GreyOutcome::Ok;
    std::int32_t levelCode = 0;
    std::int32_t inputBits = 0;
    std::int32_t headBits = 0;
    std::int32_t levelMap[4] = {};
};
// current: the level map before the frame; entries a bad frame does not reach keep their values.
GreyLevels DecodeGreyLevels(const Frame& frame, const std::int32_t current[4]);

// 'J' and 'U': the frame's characters up to the limit (and up to a zero byte).
std::string DecodeText(const Frame& frame, int limit);

// The order number a job name carries after its last '_': digits up to a '.' or the end. A name without '_'
// keeps current; any other character, fewer than 7 or more than 15 digits give an empty number.
std::string DecodeOrderNumber(const std::string& name, const std::string& current);
}  // namespace rip
