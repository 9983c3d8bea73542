/*
 * Simulates a four-zone heater controller on top of an object dictionary that it generates as text
 * and parses on construction. At each step onStep() reads a zone's set point and alarm threshold
 * from its output object, moves the temperature by the elapsed time and writes the result to its
 * input object. The temperature itself lives in the dictionary, so carryUs_ is the only zone state
 * held outside it.
 */
#include "sim/devices/gfx4.h"

#include <cstdio>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
// The text is built in, so a parse error is a programming error and throws instead of yielding a
// model without a dictionary.
ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Gfx4Model::description(), nodeId, &error);
    if (!od) throw std::logic_error("GFX4 dictionary: " + error);
    return std::move(*od);
}
}  // namespace

std::string Gfx4Model::description() {
    using odtext::map;
    static constexpr std::uint32_t kInCob[4] = {0x180, 0x280, 0x380, 0x480};
    static constexpr std::uint32_t kOutCob[4] = {0x200, 0x300, 0x400, 0x500};
    std::string s = odtext::identity(0x00000194, "GFX4");
    s += "0x100A 0 str ro \"0310\"\n";
    // snprintf cuts longer text silently; the longest pair of lines written here takes 36
    // characters.
    char text[64];
    for (int z = 1; z <= 4; ++z) {
        const auto in = static_cast<std::uint16_t>(kZoneIn + z), out = static_cast<std::uint16_t>(kZoneOut + z);
        std::snprintf(text, sizeof text, "0x%04X 0 u8 ro 4\n0x%04X 0 u8 ro 4\n", in, out);
        s += text;
        std::vector<std::uint32_t> inMap, outMap;
        for (std::uint8_t k = 1; k <= 4; ++k) {
            // Four 16-bit entries fill the 8 bytes of a CAN frame, so a zone's PDO has no room for
            // a fifth.
            inMap.push_back(map(in, k, 16));
            outMap.push_back(map(out, k, 16));
            std::snprintf(text, sizeof text, "0x%04X %u u16 ro 0\n0x%04X %u u16 rw 0\n", in, k, out, k);
            s += text;
        }
        s += odtext::pdo(false, z, kInCob[z - 1], 0xFF, inMap);
        s += odtext::pdo(true, z, kOutCob[z - 1], 0xFF, outMap);
    }
    for (unsigned index : {0x751Au, 0x2371u, 0x2372u, 0x7402u, 0x2005u}) {
        std::snprintf(text, sizeof text, "0x%04X 0 u8 ro 4\n", index);
        s += text;
        for (int z = 1; z <= 4; ++z) {
            const char* type = index == 0x7402 ? "i16" : index == 0x2005 ? "u8" : "u16";
            std::snprintf(text, sizeof text, "0x%04X %d %s rw 0\n", index, z, type);
            s += text;
        }
    }
    return s;
}

Gfx4Model::Gfx4Model(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {}

std::int16_t Gfx4Model::temperature(int zone) const {
    return static_cast<std::int16_t>(value(static_cast<std::uint16_t>(kZoneIn + zone), 1).value_or(0));
}

void Gfx4Model::onStep(std::int64_t, std::int64_t elapsedUs) {
    auto& od = dictionary();
    for (int z = 1; z <= 4; ++z) {
        const auto in = static_cast<std::uint16_t>(kZoneIn + z), out = static_cast<std::uint16_t>(kZoneOut + z);
        // The dictionary holds raw u16 values; the cast restores the sign, so 0xFFFF reads as -1.
        const auto setPoint = static_cast<std::int16_t>(od.get(out, 1).value_or(0));
        const auto threshold = static_cast<std::int16_t>(od.get(out, 4).value_or(0));
        auto temp = static_cast<std::int16_t>(od.get(in, 1).value_or(0));
        carryUs_[z - 1] += elapsedUs;
        const std::int64_t usPerDegree = 1'000'000 / kRatePerSecond;
        // One degree takes 10'000 us: a 25'000 us step gives 2 degrees and carries 5'000 us over.
        // Time spent at the set point is used up too, so it cannot pile up into a later jump.
        std::int64_t steps = carryUs_[z - 1] / usPerDegree;
        carryUs_[z - 1] %= usPerDegree;
        while (steps-- > 0 && temp != setPoint) temp = static_cast<std::int16_t>(temp + (temp < setPoint ? 1 : -1));
        std::uint16_t state = 0;
        if (temp < setPoint) state |= kHeating;
        // The comparison is strict: a temperature equal to the threshold raises no alarm.
        if (threshold != 0 && temp > threshold) state |= kAl2;
        setValue(in, 1, static_cast<std::uint16_t>(temp));
        setValue(in, 2, state);
        setValue(in, 4, static_cast<std::uint16_t>(setPoint));
    }
}

}  // namespace qv::sim
