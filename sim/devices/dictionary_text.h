#pragma once
// Pieces of dictionary descriptions (see ObjectDictionary) that every CANopen device model repeats:
// identity and monitoring objects, and the communication and mapping objects of one PDO.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::sim::odtext {

// 0x1000, 0x1001, 0x1008, 0x100C, 0x100D, 0x1010 sub 1 ("save"), 0x1014, 0x1016 sub 1, 0x1017, 0x1018 subs 1-4.
std::string identity(std::uint32_t deviceType, const std::string& deviceName, std::uint32_t vendor = 0xAB,
                     std::uint32_t product = 1, std::uint32_t revision = 0x00010000);

// One PDO as the device numbers it (receive: 0x1400/0x1600 + number - 1; transmit: 0x1800/0x1A00 + number - 1).
// cobBase is added to the node id ($NODEID); 0 leaves the PDO disabled (bit 31 set, base 0x80000000 + the
// default of the first four). `mapping` fills subs 1.. of the mapping object, which always has `entries` subs
// so a driver can write its own mapping. Transmit PDOs carry an event timer (sub 5).
std::string pdo(bool receive, int number, std::uint32_t cobBase, std::uint8_t transmissionType,
                const std::vector<std::uint32_t>& mapping, int entries = 8);

// A mapping entry: object, sub-index, bits.
constexpr std::uint32_t map(std::uint16_t index, std::uint8_t sub, std::uint8_t bits) {
    return std::uint32_t(index) << 16 | std::uint32_t(sub) << 8 | bits;
}

}  // namespace qv::sim::odtext
