/*
 * Packs a CanFrame into the 16-byte record and back, folding the extended and remote flags into
 * the identifier's top bits.
 */
#include "platform/canbus/can_wire.h"

#include <algorithm>
#include <cstring>

namespace qv::canbus {

WireFrame toWire(const CanFrame& frame, bool bigEndianId) {
    // Masking keeps stray high bits of the identifier from being read as flags.
    std::uint32_t id = frame.extended ? (frame.id & kEffMask) | kEffFlag : frame.id & kSffMask;
    if (frame.remote) id |= kRtrFlag;
    WireFrame wire{};
    for (int i = 0; i < 4; ++i) {
        // Identifier 0x123 becomes 00 00 01 23 when big-endian, else 23 01 00 00.
        int shift = bigEndianId ? 24 - 8 * i : 8 * i;
        wire.id[i] = static_cast<std::uint8_t>(id >> shift);
    }
    wire.length = std::min<std::uint8_t>(frame.length, 8);
    // A remote frame keeps its length but carries no data, so its bytes stay zero.
    if (!frame.remote) std::memcpy(wire.data, frame.data, wire.length);
    return wire;
}

CanFrame fromWire(const WireFrame& wire, bool bigEndianId) {
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        int shift = bigEndianId ? 24 - 8 * i : 8 * i;
        id |= static_cast<std::uint32_t>(wire.id[i]) << shift;
    }
    CanFrame frame;
    frame.extended = (id & kEffFlag) != 0;
    frame.remote = (id & kRtrFlag) != 0;
    frame.id = id & (frame.extended ? kEffMask : kSffMask);
    frame.length = std::min<std::uint8_t>(wire.length, 8);
    if (!frame.remote) std::memcpy(frame.data, wire.data, frame.length);
    return frame;
}

}  // namespace qv::canbus
