/*
 * Generates the gateway's dictionary as text, parses it for one node and hands it to the base
 * model, which does all bus work. The setters write the process bytes that the four transmit PDOs
 * map, and the getters read back what the receive PDOs stored. No state is kept here: everything
 * lives in the base model's dictionary under its lock.
 */
#include "sim/devices/flexi.h"

#include <cstdio>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
// Runs before the base class exists, so it relies only on the static description; a parse failure
// throws, as the text is built in and not user input.
ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(FlexiModel::description(), nodeId, &error);
    if (!od) throw std::logic_error("FLEXI dictionary: " + error);
    return std::move(*od);
}
}  // namespace

std::string FlexiModel::description() {
    using odtext::map;
    static constexpr std::uint32_t kInCob[4] = {0x180, 0x280, 0x380, 0x480};
    static constexpr std::uint32_t kOutCob[4] = {0x200, 0x300, 0x400, 0x500};
    std::string s = odtext::identity(0x00000191, "FX0-GCAN Gateway");
    s += "0x100A 0 str ro \"V2.01 B3\"\n";
    char text[64];
    for (int p = 0; p < 4; ++p) {
        const auto in = static_cast<std::uint16_t>(kInputs + p), out = static_cast<std::uint16_t>(kOutputs + p);
        std::snprintf(text, sizeof text, "0x%04X 0 u8 ro 8\n0x%04X 0 u8 ro 8\n", in, out);
        s += text;
        std::vector<std::uint32_t> inMap, outMap;
        for (std::uint8_t b = 1; b <= 8; ++b) {
            inMap.push_back(map(in, b, 8));
            outMap.push_back(map(out, b, 8));
            int initial = 0;
            // Only the last pass (0x2004) starts non-zero: subs 1-7 are 1 and sub 8 holds the
            // version, 3.
            if (in == kLoops) initial = b == 8 ? kDefaultVersion : 1;
            std::snprintf(text, sizeof text, "0x%04X %u u8 ro %d\n0x%04X %u u8 rw 0\n", in, b, initial, out, b);
            s += text;
        }
        s += odtext::pdo(false, p + 1, kInCob[p], 0xFF, inMap);
        s += odtext::pdo(true, p + 1, kOutCob[p], 0xFF, outMap);
    }
    return s;
}

FlexiModel::FlexiModel(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {}

// Inputs count from 1 to 64: n = 10 gives sub 2, mask 0x02. The lock spans the read and the write
// so a concurrent change to the same byte is not lost; setValue can lock again because the mutex
// is recursive.
void FlexiModel::setInput(int n, bool on) {
    std::lock_guard lock(mutex());
    const auto sub = static_cast<std::uint8_t>((n - 1) / 8 + 1);
    const std::uint64_t bit = 1u << ((n - 1) % 8);
    const std::uint64_t v = dictionary().get(kInputs, sub).value_or(0);
    setValue(kInputs, sub, on ? v | bit : v & ~bit);
}

void FlexiModel::setInputs(std::uint64_t bits) {
    std::lock_guard lock(mutex());
    for (std::uint8_t b = 0; b < 8; ++b) setValue(kInputs, static_cast<std::uint8_t>(b + 1), (bits >> (8 * b)) & 0xFF);
}

// Device 2 lands in sub 1 and device 7 in sub 6; subs 7 and 8 belong to setLine.
void FlexiModel::setDeviceByte(int device, std::uint8_t v) { setValue(kLine, static_cast<std::uint8_t>(device - 1), v); }

void FlexiModel::setLine(std::uint8_t byte6, std::uint8_t byte7) {
    std::lock_guard lock(mutex());
    setValue(kLine, 7, byte6);
    setValue(kLine, 8, byte7);
}

void FlexiModel::setModule(int module, std::uint8_t diagnostic) {
    setValue(kModules, static_cast<std::uint8_t>(module), diagnostic);
}

// Loops run from 1 to 7, since sub 8 is the version byte.
void FlexiModel::setLoop(int loop, std::uint8_t state) { setValue(kLoops, static_cast<std::uint8_t>(loop), state); }

void FlexiModel::setVersion(std::uint8_t version) { setValue(kLoops, 8, version); }

// Sub 1 is the lowest byte, so 0x01 in sub 2 reads as 0x100; an absent entry counts as 0.
std::uint32_t FlexiModel::outputs() const {
    std::uint32_t w = 0;
    for (std::uint8_t b = 0; b < 4; ++b)
        w |= static_cast<std::uint32_t>(value(kOutputs, static_cast<std::uint8_t>(b + 1)).value_or(0)) << (8 * b);
    return w;
}

std::uint8_t FlexiModel::control() const {
    return static_cast<std::uint8_t>(value(static_cast<std::uint16_t>(kOutputs + 3), 1).value_or(0));
}

}  // namespace qv::sim
