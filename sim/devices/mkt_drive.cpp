/*
 * Adds one servo drive's own behaviour to the general CiA 402 drive. make() turns the description
 * text into a dictionary, constructs the drive from it and saves once before handing it out. The
 * constructor hooks writes of the save command and of the controlword, and the overrides adapt the
 * statusword, homing and fault reset. Homing by setting the position moves the counter but not the
 * shaft, so homeShift_ collects those jumps and shaftPosition() takes them out again.
 */
#include "sim/devices/mkt_drive.h"

#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {

std::string mktDescription() {
    using odtext::map;
    std::string s = odtext::identity(0x00020192, "MKT", 0x000001D4, 0x00000A01, 0x00010000);
    s += "0x1009 0 u32 ro 0x0203\n0x100A 0 u32 ro 0x00010417\n0x1015 0 u16 rw 0\n";
    // A CAN frame carries 64 bits, so the lengths in one mapping must not add up to more: two
    // 32-bit objects fill it, and the third receive PDO uses 32 + 16 + 8 = 56.
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(0x607A, 0, 32), map(0x6081, 0, 32)});
    s += odtext::pdo(true, 2, 0x300, 0xFF, {map(0x6083, 0, 32), map(0x6084, 0, 32)});
    s += odtext::pdo(true, 3, 0x400, 0xFF, {map(0x60FF, 0, 32), map(0x6040, 0, 16), map(0x6060, 0, 8)});
    s += odtext::pdo(true, 4, 0x500, 0xFF, {});
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(0x6064, 0, 32), map(0x6041, 0, 16), map(0x6061, 0, 8)});
    s += odtext::pdo(false, 2, 0x280, 0xFF, {map(0x6064, 0, 32), map(0x606C, 0, 32)});
    s += odtext::pdo(false, 3, 0x380, 0xFF, {map(0x60FD, 0, 32), map(0x603F, 0, 16)});
    s += odtext::pdo(false, 4, 0x480, 0xFF, {});
    // Inside this raw string the lines starting with # are part of the text handed to the parser,
    // not C++ comments.
    s += R"(# node id, markers, bus termination, stored dictionary name
0x3002 0 u32 rw $NODEID
0x30B1 0 u16 rw 0
0x306D 0 u32 rw 1
0x306E 0 u16 rw 0
0x306F 0 u16 rw 0
0x3070 0 u16 rw 0
0x3071 0 u16 rw 0
0x3072 0 u16 rw 0
0x3073 0 u16 rw 0
0x3074 0 u16 rw 0
0x3075 0 u16 rw 0
0x3FFF 1 u32 rw 0
# parameters of the configuration dump
0x3014 0 i32 rw 0
0x3017 0 i32 rw 0
0x3018 0 i32 rw 0
0x3019 0 i32 rw 0
0x301A 0 i32 rw 0
0x301B 0 i32 rw 0
0x301F 0 i32 rw 0
0x3026 0 i32 rw 0
0x3027 0 i32 rw 0
0x3029 0 i32 rw 0
0x302A 0 i32 rw 2000
0x302C 0 i32 rw 0
0x3045 0 u8 rw 0
0x3046 0 i32 rw 0
0x3047 0 i32 rw 0
0x3049 0 i32 rw 0
0x304A 0 i32 rw 0
0x3057 0 i32 rw 0
0x3068 0 i32 rw 0
0x30B0 0 i32 rw 0
0x3080 0 i32 rw 0
0x3081 0 i32 rw 0
0x307D 0 i32 rw 0
0x6007 0 i16 rw 1
0x605A 0 i16 rw 2
0x605B 0 i16 rw 0
0x605C 0 i16 rw 0
0x605D 0 i16 rw 1
0x607E 0 u8 rw 0
# drive profile
0x603F 0 u16 ro 0
0x6040 0 u16 rw 0
0x6041 0 u16 ro 0x0250
0x605E 0 i16 rw 0
0x6060 0 i8 rw 0
0x6061 0 i8 ro 0
0x6064 0 i32 ro 0
0x6067 0 u32 rw 20
0x6068 0 u16 rw 50
0x606C 0 i32 ro 0
0x607A 0 i32 rw 0
0x607C 0 i32 rw 0
0x6081 0 u32 rw 10000
0x6083 0 u32 rw 100000
0x6084 0 u32 rw 100000
0x6085 0 u32 rw 100000
0x6092 0 u8 ro 2
0x6092 1 u32 rw 4096
0x6092 2 u32 rw 1
0x6098 0 i8 rw 1
0x6099 0 u8 ro 2
0x6099 1 u32 rw 10000
0x6099 2 u32 rw 1000
0x60FD 0 u32 ro 0
0x60FF 0 i32 rw 0
)";
    return s;
}

}  // namespace

std::unique_ptr<MktDrive> MktDrive::make(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(mktDescription(), nodeId, &error);
    if (!od) throw std::logic_error("MKT dictionary: " + error);
    auto drive = std::make_unique<MktDrive>(std::move(*od), nodeId);
    drive->save();
    return drive;
}

MktDrive::MktDrive(ObjectDictionary dictionary, std::uint8_t nodeId) : Cia402Drive(std::move(dictionary), nodeId, false) {
    onWrite(0x1010, 1, [this](const WriteEvent& e) -> std::uint32_t {
        // Only the four bytes of "save" in this order are counted. Another value returns 0 as
        // well, but leaves the counter alone.
        if (e.bytes.size() == 4 && e.bytes[0] == 's' && e.bytes[1] == 'a' && e.bytes[2] == 'v' && e.bytes[3] == 'e')
            ++saves_;
        return 0;
    });
    // Bit 7 has to rise: after 0x0006 a write of 0x0086 resets the fault, and a repeated 0x0086
    // does not.
    onWrite(kControlword, 0, [this](const WriteEvent& e) -> std::uint32_t {
        // The drive takes a fault reset written by SDO at once, not only from the controlword of its PDO.
        if (e.source == WriteSource::Sdo && (e.value & 0x80) && !(e.oldValue & 0x80)) resetFault();
        return 0;
    });
}

void MktDrive::injectAlarm(int bit) {
    std::lock_guard lock(mutex());
    // The alarm word goes high word first, each word little-endian, into bytes 4 to 7 of the frame.
    const std::uint32_t word = bit >= 0 && bit < 32 ? 1u << bit : 0;
    // Bit 20 gives high = 0x0010 and low = 0, so data is 0, 0x10, 0, 0, 0; bit 3 gives 0, 0, 0,
    // 0x08, 0. A bit outside 0 to 31 leaves the word zero, but the fault is entered all the same.
    const std::uint16_t high = static_cast<std::uint16_t>(word >> 16), low = static_cast<std::uint16_t>(word);
    const std::uint8_t data[5] = {0, static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(high >> 8),
                                  static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8)};
    enterFault(kAlarmEmergency, kAlarmEmergency, data);
}

void MktDrive::warn(std::uint16_t code) { emergency(code, 0x01); }

void MktDrive::setStoredDictionaryName(const std::string& name) {
    std::lock_guard lock(mutex());
    // Each object takes two characters, the first in the high byte: "ABC" becomes 0x4142 and
    // 0x4300. All eight objects are written, so a shorter name wipes out a longer one, and
    // characters past the sixteenth are dropped.
    for (int i = 0; i < 8; ++i) {
        const auto c0 = static_cast<std::uint8_t>(2 * i < static_cast<int>(name.size()) ? name[2 * i] : 0);
        const auto c1 = static_cast<std::uint8_t>(2 * i + 1 < static_cast<int>(name.size()) ? name[2 * i + 1] : 0);
        setValue(static_cast<std::uint16_t>(kNameFirst + i), 0, static_cast<std::uint64_t>(c0) << 8 | c1);
    }
    // Saving comes after the loop and under the same lock, so the name is complete by then.
    save();
}

std::string MktDrive::storedDictionaryName() const {
    std::string name;
    for (int i = 0; i < 8; ++i) {
        const auto v = static_cast<std::uint16_t>(value(static_cast<std::uint16_t>(kNameFirst + i), 0).value_or(0));
        // The high byte comes first, matching the order of writing. A zero byte ends the name,
        // even in the middle of an object.
        for (int k = 1; k >= 0; --k) {
            const char c = static_cast<char>(v >> (8 * k));
            if (!c) return name;
            name += c;
        }
    }
    return name;
}

int MktDrive::saves() const {
    std::lock_guard lock(mutex());
    return saves_;
}

// Bit 3 is the fault bit: 0x0007 becomes 0x0017, while 0x0008 comes back unchanged.
std::uint16_t MktDrive::personalStatus(std::uint16_t sw) const {
    // Main voltage present whenever the drive is not in fault.
    return (sw & 0x0008) ? sw : static_cast<std::uint16_t>(sw | 0x0010);
}

double MktDrive::settingHomePosition() {
    // The value is cut to 32 bits and then read as signed, so 0xFFFFFF9C is -100 and not
    // 4294967196.
    const double p = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value(kHomeOffset, 0).value_or(0))));
    // This needs the counter as it was before the jump. With the counter at 500 and an offset of
    // 100, the shift changes by -400; once the counter stands at 100, shaftPosition() gives 100 +
    // 400 = 500 as before. The shift adds up over repeated homings.
    homeShift_ += p - position();
    return p;
}

double MktDrive::shaftPosition() const {
    std::lock_guard lock(mutex());
    return position() - homeShift_;
}

// In CANopen an emergency with code 0 reports that the error is gone.
void MktDrive::onFaultReset() { emergency(0, 0); }

}  // namespace qv::sim
