/*
 * Simulates a keypad as two 32-bit words in an object dictionary: buttons that a test sets and
 * LEDs that the host writes. Both are read straight from the dictionary, so no step logic is
 * needed here.
 */
#include "sim/devices/vzb238.h"

#include <stdexcept>
#include <vector>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Vzb238Model::description(), nodeId, &error);
    if (!od) throw std::logic_error("VZB238 dictionary: " + error);
    return std::move(*od);
}
}  // namespace

std::string Vzb238Model::description() {
    using odtext::map;
    std::string s = odtext::identity(0x00000191, "VZ238 keypad");
    s += "0x100A 0 str ro \"0103\"\n";
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(kButtons, 1, 32)});
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(kLeds, 1, 32)});
    s += "0x2100 0 u8 ro 1\n0x2100 1 u32 ro 0\n0x2200 0 u8 ro 1\n0x2200 1 u32 rw 0\n";
    s += "0x2011 0 u8 ro 41\n0x2011 1 u32 ro 0\n0x2011 40 u8 rw 0\n0x2011 41 u8 rw 0\n";
    return s;
}

Vzb238Model::Vzb238Model(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {}

void Vzb238Model::setDeviceName(const std::string& name) {
    setBytes(0x1008, 0, std::vector<std::uint8_t>(name.begin(), name.end()));
}

void Vzb238Model::press(int k, int j, bool down) {
    std::lock_guard lock(mutex());
    // Each k takes two neighbouring bits: k 2 with j 1 is bit 2, and with j 2 bit 3. Both numbers
    // start at 1.
    const std::uint32_t bit = 1u << (2 * (k - 1) + (j - 1));
    const std::uint32_t w = buttons();
    setButtons(down ? w | bit : w & ~bit);
}

void Vzb238Model::setButtons(std::uint32_t word) {
    // One lock covers both writes, so the transmitted word and its readable copy in the settings
    // change together for others who take the mutex.
    std::lock_guard lock(mutex());
    setValue(kButtons, 1, word);
    setValue(kSettings, 1, word);
}

std::uint32_t Vzb238Model::buttons() const { return static_cast<std::uint32_t>(value(kButtons, 1).value_or(0)); }

int Vzb238Model::led(int n) const {
    // LED 3 is bits 4-5; LED 12 is bits 22-23.
    return static_cast<int>((value(kLeds, 1).value_or(0) >> (2 * (n - 1))) & 3);
}

}  // namespace qv::sim
