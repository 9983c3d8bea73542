/*
 * Simulates an ink-supply PLC whose sensor readings are set by a test and copied to the input
 * image by updateInputs(). The setters take the model's mutex and only store the value, so a
 * change shows at the next update. In the other direction onParameters() keeps the last parameter
 * block, which parameter() decodes field by field.
 */
#include "sim/devices/legacy_ink_supply_plc.h"

#include <mutex>

#include "sim/devices/legacy_plc_dictionaries.h"

namespace qv::sim {

namespace {
constexpr int kStatusSize = 28;
constexpr int kBlockSize = 100;

bool validColour(int colour) { return colour >= 1 && colour <= LegacyInkSupplyPlc::kColours; }
}  // namespace

LegacyInkSupplyPlc::LegacyInkSupplyPlc(std::uint8_t nodeId)
    : LegacyPlcModel(legacyInkSupplyPlcDescription(), nodeId, kInkSupplyPlcFirmware) {}

// Shared by the bool and int8 arrays. A colour outside 1 to 8 is dropped before it can index the
// array; colour 1 is element 0.
template <class T>
void LegacyInkSupplyPlc::setColour(T* values, int colour, T value) {
    if (!validColour(colour)) return;
    std::lock_guard lock(mutex());
    values[colour - 1] = value;
}

void LegacyInkSupplyPlc::setMainTankLow(int colour, bool low) { setColour(mainLow_, colour, low); }
void LegacyInkSupplyPlc::setLoading(int colour, bool loading) { setColour(loading_, colour, loading); }
void LegacyInkSupplyPlc::setSecondaryLow(int colour, bool low) { setColour(secondaryLow_, colour, low); }
void LegacyInkSupplyPlc::setSecondaryMax(int colour, bool max) { setColour(secondaryMax_, colour, max); }
void LegacyInkSupplyPlc::setPressure(int colour, std::int8_t value) { setColour(pressure_, colour, value); }

void LegacyInkSupplyPlc::setTemperature(std::uint8_t raw) {
    std::lock_guard lock(mutex());
    temperature_ = raw;
}

void LegacyInkSupplyPlc::setHumidity(std::uint8_t raw) {
    std::lock_guard lock(mutex());
    humidity_ = raw;
}

void LegacyInkSupplyPlc::setEncoder(std::int32_t value) {
    std::lock_guard lock(mutex());
    encoder_ = value;
}

void LegacyInkSupplyPlc::setHardwareCode(std::uint8_t code) {
    std::lock_guard lock(mutex());
    hardwareCode_ = code;
}

std::uint32_t LegacyInkSupplyPlc::parameter(int offset) const {
    std::lock_guard lock(mutex());
    // The offset must be the start of a field: 24 reads bytes 24 and 25, but 25 would mix two
    // neighbouring fields.
    int width = offset < 24 ? 4 : offset < 62 ? 2 : 1;
    return getBigEndian(parameters_, static_cast<std::size_t>(offset), width);
}

std::vector<std::uint8_t> LegacyInkSupplyPlc::parameterBlock() const {
    std::lock_guard lock(mutex());
    return parameters_;
}

std::vector<std::uint8_t> LegacyInkSupplyPlc::statusBlock() const {
    // Starts zeroed, so bytes 0 to 22 are sent as 0.
    std::vector<std::uint8_t> s(kStatusSize);
    s[23] = hardwareCode_;
    putBigEndian(s, 24, static_cast<std::uint16_t>(errorCode()), 2);
    putBigEndian(s, 26, firmwareVersion(), 2);
    return s;
}

void LegacyInkSupplyPlc::onParameters(const std::vector<std::uint8_t>& block) {
    // The stored block keeps its 100 bytes whatever arrives: a short block is filled up with
    // zeros, not with the previous values, and extra bytes are dropped.
    parameters_.assign(kBlockSize, 0);
    for (std::size_t i = 0; i < block.size() && i < kBlockSize; ++i) parameters_[i] = block[i];
}

void LegacyInkSupplyPlc::updateInputs(std::int64_t, std::int64_t) {
    // Colour 3, for example, uses loading bit 4, main low bit 22, secondary low bit 53, secondary
    // max bit 61 and pressure byte 5. Over the eight colours the groups stay apart: even bits 0 to
    // 14, then 17 to 24, 48 to 55 and 56 to 63.
    for (int n = 1; n <= kColours; ++n) {
        setInBit(2 * (n - 1), loading_[n - 1]);
        setInBit(25 - n, mainLow_[n - 1]);
        setInBit(56 - n, secondaryLow_[n - 1]);
        setInBit(64 - n, secondaryMax_[n - 1]);
        // The cast keeps the two's complement pattern, so -5 goes out as 0xFB.
        setInByte(1, 8 - n, static_cast<std::uint8_t>(pressure_[n - 1]));
    }
    setInByte(2, 0, temperature_);
    setInByte(2, 1, humidity_);
    setInLong(2, 4, encoder_);
    setInLong(3, 0, errorCode());
}

}  // namespace qv::sim
