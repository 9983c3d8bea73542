#pragma once
// The SocketCAN frame record, used both between ports and in pcap files.
#include <cstdint>

#include "platform/canbus/can_bus.h"

namespace qv::canbus {

constexpr std::uint32_t kEffFlag = 0x80000000u;  // 29-bit identifier
constexpr std::uint32_t kRtrFlag = 0x40000000u;  // remote request
constexpr std::uint32_t kSffMask = 0x000007FFu;
constexpr std::uint32_t kEffMask = 0x1FFFFFFFu;

struct WireFrame {
    std::uint8_t id[4];  // identifier and flags; byte order depends on the medium
    std::uint8_t length;
    std::uint8_t pad;
    std::uint8_t reserved[2];
    std::uint8_t data[8];
};
static_assert(sizeof(WireFrame) == 16);

WireFrame toWire(const CanFrame& frame, bool bigEndianId);
CanFrame fromWire(const WireFrame& wire, bool bigEndianId);

}  // namespace qv::canbus
