#pragma once
// The two mirrored carriage boards of a two-carriage machine as one carriage board with two modules: the level
// inputs of each board (the second carriage's channel k is the first one's channel 9-k), one set of sixteen
// valve outputs that both boards follow, and the average of the two boards' temperature and humidity.
#include <cstdint>
#include <memory>

#include "automation/qvfdrv.h"

class VZB183;

namespace dualcarriage {
constexpr int kBoards = 2;
constexpr int kDeviceNumbers[kBoards] = {110, 210};
// The second board's level word in the first board's channel order: the eight 2-bit groups reversed.
std::uint16_t MirrorInput(std::uint16_t w);
// The valve word for the second board: each valve of channel k becomes the same kind of valve of channel 9-k.
std::uint16_t MirrorOutput(std::uint16_t w);
}  // namespace dualcarriage

class DualCarriageBoard : public QVFdrv {
public:
    // Creates the boards "Carriage1" and "Carriage2" and registers them with the machine (Plotter()).
    DualCarriageBoard(const char* name, int deviceNumber);
    // The boards belong to the machine.
    ~DualCarriageBoard() override;

    // "EnableValvesOverride": the override flag.
    int Set(const char* key, const char* text, int value) override;
    // "D.IN:m:n" (module 1 or 2, n = 1..16), "D.OUT:n" (n = 1..16), "A.IN:n" (1 temperature, 2 humidity).
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;
    void Process() override;

    VZB183* carriage(int i) const { return i >= 1 && i <= dualcarriage::kBoards ? boards_[i - 1] : nullptr; }
    std::uint16_t inputWord(int module) const { return word(inputs_[module - 1]); }
    std::uint16_t outputWord() const { return word(output_); }
    std::uint16_t environment(int n) const { return env_[n - 1]; }
    bool valvesOverride() const { return override_ != 0; }

private:
    static std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
    static void setWord(std::uint8_t* p, std::uint16_t w) {
        p[0] = static_cast<std::uint8_t>(w);
        p[1] = static_cast<std::uint8_t>(w >> 8);
    }

    VZB183* boards_[dualcarriage::kBoards] = {};
    std::uint8_t* boardIn_[dualcarriage::kBoards] = {};
    std::uint8_t* boardOut_[dualcarriage::kBoards] = {};
    const std::uint16_t* boardEnv_[dualcarriage::kBoards] = {};
    // Little-endian words, as the boards' own images, so points bind by byte and bit.
    std::uint8_t inputs_[dualcarriage::kBoards][2] = {};
    std::uint8_t output_[2] = {};
    std::uint16_t env_[2] = {};
    std::unique_ptr<std::uint16_t[]> inputMirror_, outputMirror_;
    std::uint8_t override_ = 0;
};
