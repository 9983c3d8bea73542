/*
 * Builds the station's object dictionary as text from the eight module kinds, then parses it for
 * the node. Each slot gets its input and output images and one PDO in each direction, whatever its
 * kind; the configuration objects depend on the kind. While running, a read hook on the kind
 * entries decides between the real kind and "not ready", using the per-slot counters that
 * holdNotReady sets.
 */
#include "sim/devices/vzb112.h"

#include <cstdio>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
// Indexed by slot - 1, as is the output table; the bases do not rise evenly, so they cannot be
// computed from the slot.
constexpr std::uint32_t kInputCob[8] = {0x180, 0x280, 0x380, 0x480, 0x680, 0x1C0, 0x2C0, 0x3C0};
constexpr std::uint32_t kOutputCob[8] = {0x200, 0x300, 0x400, 0x500, 0x780, 0x240, 0x340, 0x440};

// The text is generated by this code, so a parse failure is a programming error and throws.
ObjectDictionary vzb112Dictionary(std::uint8_t nodeId, const Vzb112Model::Kinds& kinds) {
    std::string error;
    auto od = ObjectDictionary::parse(Vzb112Model::description(kinds), nodeId, &error);
    if (!od) throw std::logic_error("VZB112 dictionary: " + error);
    return std::move(*od);
}
// Makes one dictionary line: entry(0x2021, 3, "u8") gives "0x2021 3 u8 rw 0".
std::string entry(unsigned index, int sub, const char* type, int value = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%04X %d %s rw %d\n", index, sub, type, value);
    return text;
}
}  // namespace

std::string Vzb112Model::description(const Kinds& kinds) {
    using odtext::map;
    std::string s = odtext::identity(0x00000191, "VZ112 station");
    s += "0x100A 0 str ro \"0102\"\n0x2000 0 u8 ro 8\n";
    for (int slot = 1; slot <= 8; ++slot) {
        const unsigned in = kInputBase + slot, out = kOutputBase + slot;
        s += "0x2000 " + std::to_string(slot) + " u8 ro " + std::to_string(kinds[slot - 1]) + "\n";
        std::vector<std::uint32_t> inMap, outMap;
        char text[48];
        std::snprintf(text, sizeof text, "0x%04X 0 u8 ro 8\n0x%04X 0 u8 ro 8\n", in, out);
        s += text;
        for (std::uint8_t b = 1; b <= 8; ++b) {
            // Eight entries of 8 bits fill the 8-byte PDO exactly.
            inMap.push_back(map(static_cast<std::uint16_t>(in), b, 8));
            outMap.push_back(map(static_cast<std::uint16_t>(out), b, 8));
            std::snprintf(text, sizeof text, "0x%04X %u u8 ro 0\n", in, b);
            s += text;
            s += entry(out, b, "u8");
        }
        s += odtext::pdo(false, slot, kInputCob[slot - 1], 0xFF, inMap);
        s += odtext::pdo(true, slot, kOutputCob[slot - 1], 0xFF, outMap);
        // Kind 0 and unknown kinds add no configuration objects.
        switch (kinds[slot - 1]) {
        case 1: s += entry(0x2020 + slot, 3, "u8") + entry(0x2020 + slot, 4, "u8"); break;
        case 2:
            s += entry(0x2030 + slot, 3, "u8") + entry(0x2030 + slot, 4, "u16", 0xFFFF) + entry(0x2030 + slot, 5, "u16");
            break;
        case 3:
            s += entry(0x2010 + slot, 15, "u8") + entry(0x2010 + slot, 16, "i16") + entry(0x2010 + slot, 17, "i16");
            break;
        case 4:
            for (int sub : {9, 10, 12, 13, 14, 15, 16}) s += entry(0x2040 + slot, sub, "u8");
            break;
        default: break;
        }
    }
    return s;
}

Vzb112Model::Vzb112Model(std::uint8_t nodeId, const Kinds& kinds)
    : DeviceModel(vzb112Dictionary(nodeId, kinds), nodeId), kinds_(kinds) {
    // Sub 0, the entry count, is left alone.
    onRead(kKinds, kAnySub, [this](std::uint16_t, std::uint8_t sub) {
        if (sub < 1 || sub > 8) return;
        int& left = notReady_[sub - 1];
        // A positive count runs down with each read and a negative one stays: after
        // holdNotReady(3, 2) slot 3 answers 254 twice, then its kind again.
        if (left != 0) {
            if (left > 0) --left;
            setValue(kKinds, sub, kNotReady);
        } else {
            setValue(kKinds, sub, kinds_[sub - 1]);
        }
    });
}

// A count of 0 ends a hold; slots outside 1 to 8 are ignored.
void Vzb112Model::holdNotReady(int slot, int reads) {
    std::lock_guard lock(mutex());
    if (slot >= 1 && slot <= 8) notReady_[slot - 1] = reads;
}

}  // namespace qv::sim
