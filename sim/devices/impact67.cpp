/*
 * Simulates a digital I/O module whose inputs, outputs and diagnostic byte are held in the object
 * dictionary. The setters play the part of the wiring and write through setValue(), while output()
 * shows what was last stored for the outputs. A short circuit changes the diagnostic byte at once
 * and leaves a pending emergency, which onStep() sends once the delay has run.
 */
#include "sim/devices/impact67.h"

#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
ObjectDictionary impact67Dictionary(const std::string& deviceName, std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Impact67Model::description(deviceName), nodeId, &error);
    if (!od) throw std::logic_error("IMPACT67 dictionary: " + error);
    return std::move(*od);
}

// Channels count from 1, eight to a subindex: channel 10 is sub 2, mask 0x02.
std::uint8_t sub(int n) { return static_cast<std::uint8_t>(1 + (n - 1) / 8); }
// Callers check for 1 to 16 first, because channel 0 would give a negative shift count.
std::uint8_t bit(int n) { return static_cast<std::uint8_t>(1u << ((n - 1) % 8)); }
}  // namespace

std::string Impact67Model::description(const std::string& deviceName) {
    using odtext::map;
    std::string s = odtext::identity(0x00030191, deviceName);
    s += "0x100A 0 str ro \"0104\"\n";
    s += "0x6000 0 u8 ro 2\n0x6000 1 u8 ro 0\n0x6000 2 u8 ro 0\n";
    s += "0x6200 0 u8 ro 2\n0x6200 1 u8 rw 0\n0x6200 2 u8 rw 0\n";
    s += "0x2100 0 u8 ro 1\n0x2100 1 u8 ro 0\n";
    // As shipped: both inputs sent every 500 ms and on change, with an inhibit of 5 ms.
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(kInputs, 1, 8), map(kInputs, 2, 8)});
    s += odtext::pdo(false, 6, 0x280, 0xFF, {map(kDiagnostic, 1, 8)});
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(kOutputs, 1, 8), map(kOutputs, 2, 8)});
    // Sub 3 counts in units of 100 us, so 50 means 5 ms, while sub 5 counts in ms. 0x1805 belongs
    // to transmit PDO 6, as the numbering starts at 0x1800 for PDO 1.
    s += "0x1800 3 u16 rw 50\n0x1800 5 u16 rw 500\n0x1805 3 u16 rw 50\n0x1805 5 u16 rw 500\n";
    return s;
}

Impact67Model::Impact67Model(std::uint8_t nodeId, const std::string& deviceName)
    : DeviceModel(impact67Dictionary(deviceName, nodeId), nodeId) {}

void Impact67Model::setInput(int n, bool on) {
    // A channel outside 1 to 16 is ignored here and reads as false in input() and output().
    if (n < 1 || n > 16) return;
    const auto v = static_cast<std::uint8_t>(value(kInputs, sub(n)).value_or(0));
    setValue(kInputs, sub(n), on ? v | bit(n) : v & ~bit(n));
}

bool Impact67Model::input(int n) const {
    return n >= 1 && n <= 16 && (value(kInputs, sub(n)).value_or(0) & bit(n)) != 0;
}

bool Impact67Model::output(int n) const {
    return n >= 1 && n <= 16 && (value(kOutputs, sub(n)).value_or(0) & bit(n)) != 0;
}

void Impact67Model::setDiagnostic(std::uint8_t v) { setValue(kDiagnostic, 1, v); }
std::uint8_t Impact67Model::diagnostic() const {
    return static_cast<std::uint8_t>(value(kDiagnostic, 1).value_or(0));
}

// Changes its own bit only and, unlike a short circuit, queues no emergency.
void Impact67Model::setSupplyLow(bool low) {
    const std::uint8_t d = diagnostic();
    setDiagnostic(low ? d | kSupplyLow : d & ~kSupplyLow);
}

void Impact67Model::setShortCircuit(bool on) {
    const std::uint8_t d = diagnostic();
    setDiagnostic(on ? d | kShortCircuit : d & ~kShortCircuit);
    std::lock_guard lock(mutex());
    // The module reports the fault in its diagnostic byte first, then sends the message.
    emergencyPending_ = true;
    // There is one pending slot: a second call before the delay ends replaces the code and
    // restarts the delay, so a fault set and cleared between two steps sends just the reset.
    pendingCode_ = on ? 0x2320 : 0x0000;
    emergencyAt_ = -1;  // counted from the next step
}

void Impact67Model::onStep(std::int64_t nowUs, std::int64_t) {
    if (!emergencyPending_) return;
    // The first step after the call fixes the due time: seen at 100'000 us, the message goes out
    // at the first step from 120'000 us on.
    if (emergencyAt_ < 0) emergencyAt_ = nowUs + kEmergencyDelayUs;
    if (nowUs < emergencyAt_) return;
    emergencyPending_ = false;
    emergency(pendingCode_, pendingCode_ ? 1 : 0);
}

}  // namespace qv::sim
