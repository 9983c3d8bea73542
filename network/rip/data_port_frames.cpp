/*
 * Turns the bytes of data-port frames into plain records. A caller decodes the four header bytes,
 * asks how many parameter bytes follow, adds them, and then passes the frame to the decoder for
 * its letter. The decoders keep no state: where a result depends on earlier frames, the caller
 * passes the current value in. Most do not check the count, so parameters that were not sent read
 * as 0.
 */
#include "network/rip/data_port_frames.h"

#include <algorithm>
#include <cstring>

namespace rip {
namespace {
// Put together byte by byte, lowest first, so neither alignment nor the host's byte order matters:
// 10 27 00 00 (hex) gives 10000.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::int32_t kExtendedLevelCodes[] = {5, 7, 8, 9, 10, 11, 12, 15};
}  // namespace

Frame DecodeFrameHeader(const std::uint8_t header[kFrameHeaderSize]) {
    Frame f;
    // Only recorded here; the other fields are filled even without the marker, so the caller has
    // to test it.
    f.marked = header[0] == kFrameMarker;
    f.letter = static_cast<char>(header[1]);
    f.count = header[2];
    // With L = 0 the fourth byte is only padding.
    if (f.count >= 1) f.p[0] = header[3];
    return f;
}

// P0 came with the header: a count of 5 leaves 4 bytes to read, counts of 0 and 1 leave none.
int ParametersToFollow(const Frame& frame) { return frame.count > 1 ? frame.count - 1 : 0; }

void AddParameters(Frame& frame, const std::uint8_t* rest, int size) {
    // Limits the copy to what was received and what the frame announced, at most 254 bytes behind
    // P0; a negative size copies nothing.
    const int n = std::clamp(std::min(size, ParametersToFollow(frame)), 0, kMaxParameters - 1);
    std::memcpy(frame.p + 1, rest, n);
}

DataLine DecodeDataLine(const Frame& f) {
    // The length is three bytes, lowest first: 00 10 00 (hex) is 4096.
    return {f.p[0], f.p[1] != 0, f.p[2] | static_cast<std::uint32_t>(f.p[3]) << 8 | static_cast<std::uint32_t>(f.p[4]) << 16};
}

StartOfJob DecodeStartOfJob(const Frame& f) {
    return {static_cast<std::int32_t>(le32(f.p)), static_cast<std::int32_t>(le32(f.p + 4))};
}

Resolution DecodeResolution(const Frame& f) { return {le16(f.p), le16(f.p + 2)}; }

TwoWords DecodeTwoWords(const Frame& f) { return {le32(f.p), le32(f.p + 4)}; }

std::uint32_t DecodeHeight(const Frame& f) { return le32(f.p); }

// Codes below 4 mean 2 input bits, and the frame may list a level for each step. Code 2 with
// levels 1 and 3 has count 3 and gives the map 0, 1, 3, with the last entry kept from current. The
// code and bits are set even when the outcome is bad, so the caller must look at the outcome
// first.
GreyLevels DecodeGreyLevels(const Frame& f, const std::int32_t current[4]) {
    GreyLevels g;
    std::copy(current, current + 4, g.levelMap);
    const int dpd = f.p[0];
    g.levelCode = dpd;
    g.inputBits = dpd < 4 ? 2 : 4;
    g.headBits = 2;
    g.levelMap[0] = 0;
    if (g.inputBits == 2) {
        // The code alone selects the standard levels 2, 3, 4. This test comes first, so code 0
        // with count 1 lands here too.
        if (f.count == 1) {
            g.levelMap[1] = 2, g.levelMap[2] = 3, g.levelMap[3] = 4;
        } else if (f.count == dpd + 1) {
            for (int i = 1; i <= dpd; ++i) {
                if (f.p[i] == 0 || f.p[i] > 4) {
                    g.outcome = GreyOutcome::BadLevels;
                    break;
                }
                g.levelMap[i] = f.p[i];
            }
        } else {
            g.outcome = GreyOutcome::BadLevels;
        }
        return g;
    }
    // Codes from 4 up take no level list; entries 1 to 3 of the map stay as they were.
    if (f.count != 1) {
        g.outcome = GreyOutcome::BadExtendedSyntax;
    } else if (std::find(std::begin(kExtendedLevelCodes), std::end(kExtendedLevelCodes), dpd) ==
               std::end(kExtendedLevelCodes)) {
        g.outcome = GreyOutcome::BadLevels;
    }
    return g;
}

std::string DecodeText(const Frame& f, int limit) {
    const int n = std::min<int>(f.count, limit);
    const auto* begin = reinterpret_cast<const char*>(f.p);
    return std::string(begin, std::find(begin, begin + n, '\0'));
}

// "Poster_1234567.pdf" gives "1234567", "Poster" gives current, and "Poster_12a4567" gives an
// empty number.
std::string DecodeOrderNumber(const std::string& name, const std::string& current) {
    const auto underscore = name.rfind('_');
    if (underscore == std::string::npos) return current;
    std::string digits;
    for (std::size_t i = underscore + 1; i < name.size() && name[i] != '.'; ++i) {
        if (name[i] < '0' || name[i] > '9') return {};
        digits += name[i];
    }
    if (digits.size() < kMinOrderDigits || digits.size() > kMaxOrderDigits) return {};
    return digits;
}
}  // namespace rip
