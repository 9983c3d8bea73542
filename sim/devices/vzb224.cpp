/*
 * Simulates an I/O board by publishing a text object dictionary and refreshing its latch bytes on
 * each step. The constructor parses the text from description() for one node id; a parse error
 * ends in std::logic_error. setInput and setAnalog write raw readings into the dictionary, and
 * onStep later combines them with the settings in 0x2011 to derive subs 2 and 4 of the input
 * object. latchUntil_ keeps what the dictionary doesn't hold: when each input's latch runs out.
 */
#include "sim/devices/vzb224.h"

#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Vzb224Model::description(), nodeId, &error);
    if (!od) throw std::logic_error("VZB224 dictionary: " + error);
    return std::move(*od);
}
std::string entry(int sub, const char* type, int value = 0) {
    return "0x2011 " + std::to_string(sub) + " " + type + " rw " + std::to_string(value) + "\n";
}
}  // namespace

std::string Vzb224Model::description() {
    using odtext::map;
    std::string s = odtext::identity(0x00000191, "VZ224 I/O board");
    s += "0x100A 0 str ro \"0105\"\n";
    s += odtext::pdo(false, 1, 0x180, 0xFF,
                     {map(kInputs, 1, 8), map(kInputs, 2, 8), map(kInputs, 3, 8), map(kInputs, 4, 8)});
    s += odtext::pdo(false, 2, 0x280, 0xFF, {map(kAnalogIn, 1, 16), map(kAnalogIn, 2, 16)});
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(kOutputs, 1, 8)});
    s += odtext::pdo(true, 2, 0x300, 0xFF, {map(kAnalogOut, 1, 16), map(kAnalogOut, 2, 16)});
    s += "0x6000 0 u8 ro 4\n0x6401 0 u8 ro 2\n0x6200 0 u8 ro 1\n0x6200 1 u8 rw 0\n0x6411 0 u8 ro 2\n";
    for (int i = 1; i <= 4; ++i) s += "0x6000 " + std::to_string(i) + " u8 ro 0\n";
    for (int i = 1; i <= 2; ++i) s += "0x6401 " + std::to_string(i) + " i16 ro 0\n0x6411 " + std::to_string(i) + " i16 rw 0\n";
    s += "0x2011 0 u8 ro 63\n";
    for (int sub = 8; sub <= 11; ++sub) s += entry(sub, "u8");
    s += entry(16, "i16") + entry(17, "i16") + entry(18, "u16", 0xFFFF) + entry(19, "u16");
    s += entry(20, "u8", 1) + entry(21, "i16") + entry(22, "u8", 1) + entry(23, "i16");
    for (int sub = 40; sub <= 57; ++sub) s += entry(sub, "u8");
    s += entry(58, "i16") + entry(59, "i16");
    for (int sub = 60; sub <= 63; ++sub) s += entry(sub, "u8");
    return s;
}

Vzb224Model::Vzb224Model(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {}

void Vzb224Model::setInput(int input, bool on) {
    std::lock_guard lock(mutex());
    // Inputs count from 1, so input 3 is mask 0x04, and the u8 object limits the range to 1-8. The
    // lock spans read and write so that two callers can't lose each other's bit.
    const std::uint64_t bit = 1u << (input - 1);
    const std::uint64_t v = dictionary().get(kInputs, 1).value_or(0);
    setValue(kInputs, 1, on ? v | bit : v & ~bit);
}

void Vzb224Model::setAnalog(int channel, std::int16_t value) {
    // Going through uint16_t keeps a negative reading within 16 bits: -1 is passed as 0xFFFF.
    setValue(kAnalogIn, static_cast<std::uint8_t>(channel), static_cast<std::uint16_t>(value));
}

void Vzb224Model::onStep(std::int64_t nowUs, std::int64_t) {
    auto& od = dictionary();
    const std::uint64_t inputs = od.get(kInputs, 1).value_or(0);
    std::uint64_t latches = 0;
    for (int i = 0; i < 8; ++i) {
        const bool enabled = od.get(kSettings, static_cast<std::uint8_t>(40 + i)).value_or(0) != 0;
        // The hold time is in units of 10 ms, so 50 means 500 ms. It counts from the last step
        // that saw the input on, because each such step moves the deadline.
        const std::int64_t holdUs = static_cast<std::int64_t>(od.get(kSettings, static_cast<std::uint8_t>(48 + i)).value_or(0)) * 10'000;
        if (!enabled) continue;
        if (inputs & (1u << i)) latchUntil_[i] = nowUs + holdUs;
        if (nowUs < latchUntil_[i] || (inputs & (1u << i))) latches |= 1u << i;
    }
    setValue(kInputs, 2, latches);
    std::uint64_t analogLatches = 0;
    for (int c = 0; c < 2; ++c) {
        // Compared as signed numbers and not held: with threshold 100, a value of 100 leaves the
        // bit clear and 101 sets it.
        const auto threshold = static_cast<std::int16_t>(od.get(kSettings, static_cast<std::uint8_t>(16 + c)).value_or(0));
        const auto value = static_cast<std::int16_t>(od.get(kAnalogIn, static_cast<std::uint8_t>(c + 1)).value_or(0));
        if (threshold != 0 && value > threshold) analogLatches |= 1u << c;
    }
    setValue(kInputs, 4, analogLatches);
}

}  // namespace qv::sim
