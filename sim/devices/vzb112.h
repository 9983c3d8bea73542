#pragma once
// The modular I/O station as a device model, with the module kinds of slots 1-8 (0 empty, 1 digital in,
// 2 digital out, 3 mixed, 4 analog):
//   0x100A str software version; 0x2000 subs 1-8 u8 module kinds (254 while a module is not ready)
//   0x2100+s subs 1-8 u8 input image of slot s (transmit PDO s), 0x2200+s subs 1-8 u8 output image
//   (receive PDO s); COB-ID bases per slot as the station has them
//   configuration objects of the module's kind only: 0x2020+s (digital in), 0x2030+s (digital out),
//   0x2010+s (mixed), 0x2040+s (analog)
#include <array>
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Vzb112Model : public DeviceModel {
public:
    using Kinds = std::array<std::uint8_t, 8>;
    static constexpr std::uint16_t kKinds = 0x2000, kInputBase = 0x2100, kOutputBase = 0x2200;
    static constexpr std::uint8_t kNotReady = 254;

    Vzb112Model(std::uint8_t nodeId, const Kinds& kinds);
    static std::string description(const Kinds& kinds);
    // The slot answers 254 to its next `reads` kind reads (-1: always).
    void holdNotReady(int slot, int reads);

private:
    Kinds kinds_;
    std::array<int, 8> notReady_{};
};

}  // namespace qv::sim
