#pragma once
// The bytes of a CANopen process image as the drivers read and write them: little-endian words, and the
// entries of a PDO mapping (object, sub-index, length in bits).
#include <cstdint>
#include <cstring>

namespace drivers {

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::int32_t Get32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void Put32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

constexpr std::uint32_t MapEntry(std::uint16_t index, std::uint8_t sub, std::uint8_t bits) {
    return static_cast<std::uint32_t>(index) << 16 | static_cast<std::uint32_t>(sub) << 8 | bits;
}

}  // namespace drivers
