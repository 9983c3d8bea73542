/*
 * Models the ink supply with a fixed dictionary and two parameter banks backed by a simulated
 * EEPROM. A master works on the bank entries in the dictionary and writes a command to sub 11 to
 * store them or load them back. Only stored values come back after a reboot, when onReboot copies
 * the EEPROM over the dictionary. Each step also feeds the pressure set point back as an analog
 * input.
 */
#include "sim/devices/vzb184.h"

#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
// The description is fixed text in this file, so failing to parse it is a programming error.
ObjectDictionary vzb184Dictionary(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Vzb184Model::description(), nodeId, &error);
    if (!od) throw std::logic_error("VZB184 dictionary: " + error);
    return std::move(*od);
}
}  // namespace

std::string Vzb184Model::description() {
    using odtext::map;
    std::string s = odtext::identity(0x00000191, "VZ184 ink supply");
    s += "0x1009 0 str ro \"02\"\n0x100A 0 str ro \"0107\"\n";
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(kInputs, 1, 8), map(kInputs, 2, 8), map(kInputs, 3, 8)});
    s += odtext::pdo(false, 2, 0x280, 0xFF, {map(kAnalog, 1, 16), map(kAnalog, 2, 16)});
    s += odtext::pdo(false, 3, 0x380, 0xFF,
                     {map(kAnalog, 3, 16), map(kAnalog, 4, 16), map(kAnalog, 5, 16), map(kAnalog, 6, 16)});
    // One 16-bit set point and two output bytes, 4 bytes in all.
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(kSetPoint, 1, 16), map(kOutputs, 1, 8), map(kOutputs, 2, 8)});
    std::vector<std::uint32_t> pwm;
    // Eight 8-bit values fill the second receive PDO completely.
    for (std::uint8_t i = 1; i <= 8; ++i) pwm.push_back(map(kPwm, i, 8));
    s += odtext::pdo(true, 2, 0x300, 0xFF, pwm);
    s += "0x6000 0 u8 ro 3\n0x6401 0 u8 ro 6\n0x6411 0 u8 ro 1\n0x6411 1 i16 rw 0\n0x6200 0 u8 ro 2\n";
    s += "0x6200 1 u8 rw 0\n0x6200 2 u8 rw 0\n0x2100 0 u8 ro 8\n";
    for (int i = 1; i <= 3; ++i) s += "0x6000 " + std::to_string(i) + " u8 ro 0\n";
    for (int i = 1; i <= 6; ++i) s += "0x6401 " + std::to_string(i) + " i16 ro 0\n";
    for (int i = 1; i <= 8; ++i) s += "0x2100 " + std::to_string(i) + " u8 rw 0\n";
    s += "0x2011 0 u8 ro 37\n";
    for (int sub : {16, 17, 33, 34, 35}) s += "0x2011 " + std::to_string(sub) + " i16 rw 0\n";
    s += "0x2011 36 u8 rw 10\n0x2011 37 u8 rw 20\n";
    // Both banks have the same layout: ten 32-bit values in subs 1 to 10 and the command in sub
    // 11.
    for (const char* bank : {"0x2075", "0x2076"}) {
        s += std::string(bank) + " 0 u8 ro 11\n";
        for (int i = 1; i <= 10; ++i) s += std::string(bank) + " " + std::to_string(i) + " u32 rw 0\n";
        s += std::string(bank) + " 11 u8 rw 0\n";
    }
    s += "0x207F 0 u8 ro 0\n";
    return s;
}

Vzb184Model::Vzb184Model(std::uint8_t nodeId) : DeviceModel(vzb184Dictionary(nodeId), nodeId) {
    for (int bank = 0; bank < 2; ++bank) {
        const std::uint16_t index = bank == 0 ? kBank0 : kBank1;
        autoClear(index, 11, kCommandTimeUs);
        // Command 2 stores the ten entries in the EEPROM and sets kStatus to 1; command 1 loads
        // them back, overwriting unsaved changes. Other values are accepted without effect. Bank
        // and index are captured by value because the hook outlives the loop.
        onWrite(index, 11, [this, bank, index](const WriteEvent& e) -> std::uint32_t {
            auto& od = dictionary();
            if (e.value == 2) {
                for (int i = 0; i < 10; ++i)
                    eeprom_[bank][i] = static_cast<std::uint32_t>(od.get(index, static_cast<std::uint8_t>(i + 1)).value_or(0));
                setValue(kStatus, 0, 1);
            } else if (e.value == 1) {
                for (int i = 0; i < 10; ++i) setValue(index, static_cast<std::uint8_t>(i + 1), eeprom_[bank][i]);
            }
            return 0;
        });
    }
}

// Slots count from 1, so slot 1 is the value at sub 1 of the bank; any bank other than 0 means the
// second.
std::uint32_t Vzb184Model::eeprom(int bank, int slot) const {
    std::lock_guard lock(mutex());
    return eeprom_[bank ? 1 : 0][(slot - 1) % 10];
}

// kAnalog sub 3 is the first word of transmit PDO 3, so a set point of 1200 shows there as 1200
// after the next step.
void Vzb184Model::onStep(std::int64_t, std::int64_t) {
    // The regulator reaches its set point at once; its feedback is the SMC word.
    setValue(kAnalog, 3, dictionary().get(kSetPoint, 1).value_or(0));
}

// Values written to a bank but not stored with command 2 are lost here.
void Vzb184Model::onReboot() {
    for (int bank = 0; bank < 2; ++bank)
        for (int i = 0; i < 10; ++i)
            setValue(bank == 0 ? kBank0 : kBank1, static_cast<std::uint8_t>(i + 1), eeprom_[bank][i]);
}

}  // namespace qv::sim
