#pragma once
// Modular I/O station: one CAN node with up to eight I/O modules in slots 1-8, each with its own input and
// output PDO. The builder's layout text says which module sits in which slot ("1:106,2:131,3:105").
#include <cstdint>

#include "drivers/device_driver.h"

namespace vzb112 {
constexpr int kSlots = 8;
enum Kind : std::uint8_t { Empty = 0, DigitalIn = 1, DigitalOut = 2, Mixed = 3, Analog = 4 };
constexpr std::uint8_t kNotReady = 254;                 // the station's answer while a module starts
constexpr std::uint32_t kNotReadyIntervalMs = 100;
constexpr std::uint32_t kNotReadyLimitMs = 10000;
// Kinds of slots 1-8 from a layout text.
void ParseLayout(const char* layout, std::uint8_t (&kinds)[kSlots]);
// The kind of a layout module code (105, 106, 107, 131), Empty for any other.
Kind KindOfCode(int code);
}  // namespace vzb112

class VZB112 : public DeviceDriver {
public:
    struct Module {
        std::uint8_t kind = 0;  // from the layout; the station's answer must agree at initialisation
        std::uint8_t digitalRefresh = 10, digitalFilter = 5;
        std::uint16_t digitalInhibit = 0;
        std::uint8_t analogRefresh = 10, analogFilter = 8;
        std::uint16_t analogInhibit = 0;
        std::int32_t thresholds[4] = {};
        std::uint16_t errorMask = 0xFFFF, errorValues = 0;
    };

    static VZB112* Create(const char* nodeName, int unit, const char* address, const char* layout);
    VZB112(const char* nodeName, int unit, const char* address, const char* layout);
    ~VZB112() override;

    // Set(key, text, slot) is SetValues(key, text, slot); slot 0 or below addresses all eight modules.
    int Set(const char* key, const char* text, int value) override;
    int SetValues(const char* key, const char* text, std::int32_t slot, std::int32_t v1 = 0, std::int32_t v2 = 0);
    void BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) override;
    void BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) override;
    void BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) override;
    int InitDevice() override;
    using QVFdrv::BindAnalogInput;
    using QVFdrv::BindAnalogOutput;
    using QVFdrv::BindDigitalInput;
    using QVFdrv::BindDigitalOutput;

    const Module& module(int slot) const { return modules_[slot - 1]; }
    // Kinds the station reported at the last initialisation.
    std::uint8_t reportedKind(int slot) const { return reported_[slot - 1]; }

    std::uint8_t in[vzb112::kSlots][8] = {};
    std::uint8_t out[vzb112::kSlots][8] = {};

private:
    void apply(int slot, const char* key, std::int32_t v1, std::int32_t v2);
    void configure(int slot);
    bool slotHas(int slot, std::uint8_t a, std::uint8_t b) const;

    Module modules_[vzb112::kSlots];
    std::uint8_t reported_[vzb112::kSlots] = {};
};
