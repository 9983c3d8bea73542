#pragma once
// The ink-supply PLC of the older machines as a device model (kind "legacy_ink_supply_plc", node 104): main-tank
// low and ink-loading bits, secondary-tank low and max levels, the eight signed negative pressures, temperature
// and humidity bytes and the encoder, the error flag with "last error" and its reset handshake, the status block
// (hardware code at byte 23, error code, firmware version) and the parameter block, decoded for tests.
//
// Colours are numbered 1 to 8, as the controller numbers them; the bits are those the controller's cycle reads:
// loading of colour n bit 2(n-1), main tank n low bit 25-n, secondary tank n low bit 56-n and max bit 64-n,
// pressure of colour n byte 8-n of input PDO 2.
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/legacy_plc_model.h"

namespace qv::sim {

class LegacyInkSupplyPlc : public LegacyPlcModel {
public:
    static constexpr int kNode = 104;
    static constexpr int kColours = 8;

    explicit LegacyInkSupplyPlc(std::uint8_t nodeId = kNode);
    static std::shared_ptr<LegacyInkSupplyPlc> make(std::uint8_t nodeId = kNode) {
        return std::make_shared<LegacyInkSupplyPlc>(nodeId);
    }

    void setMainTankLow(int colour, bool low);
    void setLoading(int colour, bool loading);
    void setSecondaryLow(int colour, bool low);
    void setSecondaryMax(int colour, bool max);
    void setPressure(int colour, std::int8_t value);
    void setTemperature(std::uint8_t raw);
    void setHumidity(std::uint8_t raw);
    void setEncoder(std::int32_t value);
    void setHardwareCode(std::uint8_t code);

    // A field of the last parameter block written, by its offset (u32 below 24, u16 below 62, else u8).
    std::uint32_t parameter(int offset) const;
    std::vector<std::uint8_t> parameterBlock() const;

protected:
    std::vector<std::uint8_t> statusBlock() const override;
    void onParameters(const std::vector<std::uint8_t>& block) override;
    void updateInputs(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    template <class T>
    void setColour(T* values, int colour, T value);

    bool mainLow_[kColours] = {}, loading_[kColours] = {}, secondaryLow_[kColours] = {}, secondaryMax_[kColours] = {};
    std::int8_t pressure_[kColours] = {};
    std::uint8_t temperature_ = 0, humidity_ = 0;
    std::int32_t encoder_ = 0;
    std::uint8_t hardwareCode_ = 0;
    std::vector<std::uint8_t> parameters_ = std::vector<std::uint8_t>(100);
};

}  // namespace qv::sim
