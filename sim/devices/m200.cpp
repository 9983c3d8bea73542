/*
 * Simulates an inverter whose control and reference words drive a ramped speed. A write hook set
 * in the constructor handles the reset bit at once, while onStep evaluates the rest of the control
 * word, moves the speed and stores speed and status back into the dictionary. The trip flags tie
 * the two together: trip() sets them and sends an emergency, and the next step stops the motor and
 * drops the healthy bit. So healthy() shows a trip immediately, but speed() and status() only
 * after that step.
 */
#include "sim/devices/m200.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
constexpr std::uint16_t kHealthy = 1u << 0, kActive = 1u << 1, kZero = 1u << 2, kAtFrequency = 1u << 5,
                        kReverseCmd = 1u << 12, kReverseRun = 1u << 13;
constexpr std::uint16_t kEnable = 1u << 0, kFwdRev = 1u << 4, kRun = 1u << 5, kReset = 1u << 13;

ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(M200Model::description(), nodeId, &error);
    if (!od) throw std::logic_error("M200 dictionary: " + error);
    return std::move(*od);
}
}  // namespace

std::string M200Model::description() {
    std::string s = odtext::identity(0x00010192, "Unidrive M200");
    s += "0x100A 0 str ro \"V01.20.00.18 CT\"\n";
    s += "0x200A 40 u16 ro 0x0005\n0x2002 1 i16 ro 0\n";
    s += "0x2006 42 u16 rw 0\n0x2001 21 i16 rw 0\n";
    s += "0x2008 20 u16 ro 0\n0x2008 22 u16 rw 1\n0x2007 1 i16 ro 0\n0x2007 2 i16 ro 0\n";
    s += "0x2012 31 u16 rw 0\n0x2012 11 i16 rw 0\n";
    s += "0x2005 6 u32 ro 5000\n0x2005 8 u32 ro 20000\n";
    // Four 32-bit objects hold a name of up to 16 characters.
    for (int sub = 79; sub <= 82; ++sub) s += "0x200B " + std::to_string(sub) + " u32 rw 0\n";
    s += "0x2101 14 u8 rw 0\n0x2831 2 u32 rw 0\n0x2831 3 u32 rw 0\n";
    // Ramp and clamp parameters a configuration file may carry.
    s += "0x2001 6 u32 rw 5000\n0x2002 11 u32 rw 50\n0x2002 21 u32 rw 100\n0x2006 1 u8 rw 1\n";
    s += odtext::pdo(false, 1, 0x180, 0xFF, {}, 4);
    s += odtext::pdo(true, 1, 0x200, 0xFF, {}, 4);
    s += odtext::pdo(false, 3, 0x280, 0xFF, {}, 4);
    s += odtext::pdo(true, 3, 0x300, 0xFF, {}, 4);
    return s;
}

M200Model::M200Model(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {
    onWrite(kControl, kControlSub, [this](const WriteEvent& e) -> std::uint32_t {
        // Only a change of the reset bit from 0 to 1 counts; writing it again while set does
        // nothing. A held trip survives the reset, yet the attempt is still counted in resets_.
        if ((e.value & kReset) && !(e.oldValue & kReset)) {
            ++resets_;
            if (!held_) tripped_ = false;
        }
        return 0;
    });
}

void M200Model::setInput(int n, bool on) {
    // A number outside 1 to 4 is ignored, so the other bits of the word cannot be touched from
    // here.
    if (n < 1 || n > 4) return;
    const auto v = static_cast<std::uint16_t>(value(kInputs, kInputsSub).value_or(0));
    // Input n sits at bit n, not n - 1: input 3 is 0x0008.
    const auto bit = static_cast<std::uint16_t>(1u << n);
    setValue(kInputs, kInputsSub, on ? v | bit : v & ~bit);
}

bool M200Model::input(int n) const { return (value(kInputs, kInputsSub).value_or(0) >> n & 1) != 0; }

void M200Model::onLifeGuardingLost() { trip(0x8130); }

void M200Model::trip(std::uint16_t code, bool held) {
    {
        // Both flags change under one lock, which is released before the emergency goes out. held_
        // is assigned, not accumulated, so a later trip without hold also ends an earlier hold.
        std::lock_guard lock(mutex());
        tripped_ = true;
        held_ = held;
    }
    emergency(code, 1);
}

bool M200Model::healthy() const {
    std::lock_guard lock(mutex());
    return !tripped_;
}

std::int16_t M200Model::speed() const { return static_cast<std::int16_t>(value(kSpeed, 1).value_or(0)); }
std::uint16_t M200Model::status() const {
    return static_cast<std::uint16_t>(value(kStatus, kStatusSub).value_or(0));
}

std::string M200Model::storedDictionaryName() const {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // The first character is in the top byte, so "ABCD" is 0x41424344. The name ends at the
        // first zero byte or after 16 characters.
        const auto v = static_cast<std::uint32_t>(value(kDictionaryName, static_cast<std::uint8_t>(79 + i)).value_or(0));
        // The driver writes each four characters with their order reversed on the wire.
        for (int k = 3; k >= 0; --k) {
            const char c = static_cast<char>(v >> (8 * k));
            if (c == 0) return name;
            name += c;
        }
    }
    return name;
}

void M200Model::setStoredDictionaryName(const std::string& name) {
    // The zeroed buffer pads a short name, and all four objects are written, so nothing of a
    // longer earlier name remains: "AB" gives 0x41420000 and three zeros. Characters past the
    // sixteenth are dropped.
    char bytes[16] = {};
    std::memcpy(bytes, name.data(), name.size() < 16 ? name.size() : 16);
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<std::uint8_t>(bytes[4 * i + k]);
        setValue(kDictionaryName, static_cast<std::uint8_t>(79 + i), v);
    }
}

void M200Model::onStep(std::int64_t, std::int64_t elapsedUs) {
    auto& od = dictionary();
    const auto cw = static_cast<std::uint16_t>(od.get(kControl, kControlSub).value_or(0));
    const auto reference = static_cast<std::int16_t>(od.get(kReference, kReferenceSub).value_or(0));
    auto speed = static_cast<std::int16_t>(od.get(kSpeed, 1).value_or(0));
    const bool healthy = !tripped_;
    const bool running = healthy && (cw & kEnable) && (cw & kRun);
    // Without enable or run the target is 0, so a healthy drive ramps down instead of stopping at
    // once.
    const std::int32_t target = running ? ((cw & kFwdRev) ? -reference : reference) : 0;
    // One unit of speed takes 100 us. A step of 250 us therefore moves two units and carries 50 us
    // over; without the carry, steps shorter than 100 us would never move the speed.
    carryUs_ += elapsedUs;
    const std::int64_t usPerUnit = 1'000'000 / kRampPerSecond;
    std::int64_t steps = carryUs_ / usPerUnit;
    carryUs_ %= usPerUnit;
    if (!healthy) speed = 0;  // a tripped drive lets the motor coast; the model stops it at once
    while (steps-- > 0 && speed != target) speed = static_cast<std::int16_t>(speed + (speed < target ? 1 : -1));
    std::uint16_t status = 0;
    if (healthy) status |= kHealthy;
    if (running) status |= kActive;
    if (speed == 0) status |= kZero;
    // With a reference of 0 a running drive reports zero speed and at frequency together. The two
    // reverse bits below can differ during a reversal, since one follows the command and the other
    // the actual sign of the speed.
    if (running && speed == target) status |= kAtFrequency;
    if (cw & kFwdRev) status |= kReverseCmd;
    if (speed < 0) status |= kReverseRun;
    // The cast keeps the sign from spreading beyond 16 bits: -100 is stored as 0xFF9C, and speed()
    // casts it back.
    setValue(kSpeed, 1, static_cast<std::uint16_t>(speed));
    setValue(kStatus, kStatusSub, status);
    motionTrace_.Step("M200 drive", nodeId(), speed != 0, speed);
}

}  // namespace qv::sim
