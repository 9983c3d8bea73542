#pragma once
// The keypad as a device model:
//   0x2100 sub 1 u32 button word, bit 2(k-1)+(j-1) for button k.j (transmit PDO 1)
//   0x2200 sub 1 u32 LED word, two bits per LED (receive PDO 1)
//   0x2011 sub 1 u32 the button word as a readable object ("first input"), subs 40 and 41 u8 board settings
// The device name says "VZ238" unless a test gives another (a VZB243 successor, or a wrong board).
#include <cstdint>
#include <string>

#include "sim/devices/device_model.h"

namespace qv::sim {

class Vzb238Model : public DeviceModel {
public:
    static constexpr std::uint16_t kButtons = 0x2100, kLeds = 0x2200, kSettings = 0x2011;

    explicit Vzb238Model(std::uint8_t nodeId);
    static std::string description();

    void setDeviceName(const std::string& name);
    void press(int k, int j, bool down);
    void setButtons(std::uint32_t word);
    std::uint32_t buttons() const;
    // State 0..3 of LED n (1-12).
    int led(int n) const;
};

}  // namespace qv::sim
