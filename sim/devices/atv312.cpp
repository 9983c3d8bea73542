/*
 * Simulates the inverter on top of its object dictionary: each step reads the control word and set
 * point, advances the power state, ramps the output speed, then writes speed and status word back.
 * The switches for a blocked motor, an unresponsive drive and the run terminal only leave fields,
 * under the shared mutex, that the next step obeys. A fault shows in the status word at once. That
 * word is rebuilt from scratch each time, so it has to be published after the state or speed
 * changes.
 */
#include "sim/devices/atv312.h"

#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
ObjectDictionary atv312Dictionary(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Atv312Model::description(), nodeId, &error);
    if (!od) throw std::logic_error("ATV312 dictionary: " + error);
    return std::move(*od);
}
constexpr std::uint16_t kResetBit = 0x80, kTerminalBit = 0x800;
constexpr std::uint16_t kVset = 1u << 4, kRemote = 1u << 9, kRefReached = 1u << 10, kReverse = 1u << 15;
}  // namespace

std::string Atv312Model::description() {
    using odtext::map;
    std::string s = odtext::identity(0x00010192, "ATV312");
    s += "0x6040 0 u16 rw 0\n0x6041 0 u16 ro 0x0040\n0x6042 0 i16 rw 0\n0x6044 0 i16 ro 0\n";
    s += "0x2016 41 u16 rw 0\n0x2016 43 i16 ro 0\n0x2016 62 i16 rw 0\n";
    s += "0x2003 3 u16 ro 0x5137\n0x2037 5 u16 rw 0\n";
    s += "0x203C 2 u16 rw 30\n0x203C 3 u16 rw 30\n0x2001 4 u16 rw 500\n";
    s += odtext::pdo(false, 1, 0x180, 0xFE, {map(kStatus, 0, 16), map(kSpeed, 0, 16)}, 4);
    s += odtext::pdo(true, 1, 0x200, 0xFE, {map(kControl, 0, 16), map(kSetPoint, 0, 16)}, 4);
    s += odtext::pdo(false, 6, 0x280, 0xFE, {}, 4);
    s += odtext::pdo(true, 6, 0x300, 0xFE, {}, 4);
    return s;
}

// The dictionary text starts the status word at 0x0040; publishing here adds the voltage, remote
// and reference bits, 0x0650 at rest, before the first step runs.
Atv312Model::Atv312Model(std::uint8_t nodeId) : DeviceModel(atv312Dictionary(nodeId), nodeId) { publish(); }

// Input n is bit n - 1, so input 4 is 0x08; numbers outside 1 to 6 are ignored. Only the low byte
// is pinned, which leaves relay bits 8 to 10 to whoever writes the object.
void Atv312Model::setInput(int n, bool on) {
    if (n < 1 || n > 6) return;
    {
        std::lock_guard lock(mutex());
        const auto bit = static_cast<std::uint8_t>(1u << (n - 1));
        inputs_ = on ? inputs_ | bit : inputs_ & ~bit;
    }
    // The inputs are the drive's: whatever the controller writes to the object leaves them.
    stickBits(kIo, kInputsSub, 0x00FF, inputs_);
}

void Atv312Model::setAnalog(std::int16_t value) { setValue(kIo, kAnalogInSub, static_cast<std::uint16_t>(value)); }

bool Atv312Model::relay(int n) const {
    return n >= 1 && n <= 3 && (value(kIo, kInputsSub).value_or(0) >> (7 + n) & 1) != 0;
}

void Atv312Model::fault(std::uint16_t code) {
    {
        std::lock_guard lock(mutex());
        // The status word shows the fault before the emergency goes out. The speed still has its
        // old value here; the next step sets it to 0.
        power_ = Power::Fault;
        publish();
    }
    emergency(code, 1);
}

void Atv312Model::setUnresponsive(bool on) {
    std::lock_guard lock(mutex());
    unresponsive_ = on;
}

void Atv312Model::setBlocked(bool on) {
    std::lock_guard lock(mutex());
    blocked_ = on;
}

void Atv312Model::setTerminalRunInput(int n, bool level) {
    std::lock_guard lock(mutex());
    runInput_ = n >= 1 && n <= 6 ? n : 0;
    runLevel_ = level;
}

bool Atv312Model::underTerminalControl() const { return (value(kControl, 0).value_or(0) & kTerminalBit) != 0; }

Atv312Model::Power Atv312Model::power() const {
    std::lock_guard lock(mutex());
    return power_;
}

std::int16_t Atv312Model::speed() const { return static_cast<std::int16_t>(value(kSpeed, 0).value_or(0)); }
std::uint16_t Atv312Model::status() const { return static_cast<std::uint16_t>(value(kStatus, 0).value_or(0)); }

void Atv312Model::publish() {
    auto& od = dictionary();
    // Indexed by the numeric value of Power, so the order must match the enum. Running at a set
    // point of -1500 gives 0x0027 plus 0x0010, 0x0200, 0x0400 and 0x8000, which is 0x8637.
    static constexpr std::uint16_t kWords[] = {0x0040, 0x0021, 0x0023, 0x0027, 0x0008};
    std::uint16_t sw = kWords[static_cast<int>(power_)] | kVset | kRemote;
    const auto speed = static_cast<std::int16_t>(od.get(kSpeed, 0).value_or(0));
    const auto setPoint = static_cast<std::int16_t>(od.get(kSetPoint, 0).value_or(0));
    if (speed == setPoint) sw |= kRefReached;
    if (speed < 0) sw |= kReverse;
    setValue(kStatus, 0, sw);
}

void Atv312Model::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    auto& od = dictionary();
    now_ = nowUs;
    const auto cw = static_cast<std::uint16_t>(od.get(kControl, 0).value_or(0));
    if (power_ == Power::Fault) {
        if ((cw & kResetBit) && !(lastCw_ & kResetBit)) power_ = Power::SwitchOnDisabled;
    } else if (!unresponsive_ && nowUs >= transitionAt_) {
        // Leaving switch on disabled needs bits 1 and 2 set and bit 0 clear, so 0x0F does nothing
        // there. From ready, 0x0F passes through switched on and needs a second transition at
        // least kTransitionUs later.
        const std::uint16_t low = cw & 0x0F;
        Power next = power_;
        if (!(cw & 0x2) || !(cw & 0x4)) next = Power::SwitchOnDisabled;  // disable voltage or quick stop
        else if (power_ == Power::SwitchOnDisabled) next = (cw & 0x1) ? power_ : Power::ReadyToSwitchOn;
        else if (low == 0x6 || low == 0xE) next = Power::ReadyToSwitchOn;
        else if (low == 0x7) next = Power::SwitchedOn;
        else if (low == 0xF) next = power_ == Power::ReadyToSwitchOn ? Power::SwitchedOn : Power::OperationEnabled;
        if (next != power_) {
            power_ = next;
            transitionAt_ = nowUs + kTransitionUs;
        }
    }
    lastCw_ = cw;

    const bool terminal = (cw & kTerminalBit) != 0 && power_ != Power::Fault;
    const bool terminalRuns = runInput_ == 0 || ((inputs_ >> (runInput_ - 1)) & 1) == (runLevel_ ? 1 : 0);
    const auto setPoint = static_cast<std::int16_t>(od.get(kSetPoint, 0).value_or(0));
    std::int32_t target = 0;
    if (terminal) target = terminalRuns ? setPoint : 0;
    else if (power_ == Power::OperationEnabled) target = setPoint;
    auto speed = static_cast<std::int16_t>(od.get(kSpeed, 0).value_or(0));
    // One rpm takes 200 us. Of 1100 us, five steps are used and 100 us carried over, so short
    // steps lose no ramp time. The remainder is cut even while blocked, so no jump follows the
    // release.
    carryUs_ += elapsedUs;
    const std::int64_t usPerUnit = 1'000'000 / kRampPerSecond;
    std::int64_t steps = carryUs_ / usPerUnit;
    carryUs_ %= usPerUnit;
    if (power_ == Power::Fault) speed = 0;
    while (!blocked_ && steps-- > 0 && speed != target) speed = static_cast<std::int16_t>(speed + (speed < target ? 1 : -1));
    setValue(kSpeed, 0, static_cast<std::uint16_t>(speed));
    motionTrace_.Step("ATV312 drive", nodeId(), speed != 0, speed);
    publish();
}

}  // namespace qv::sim
