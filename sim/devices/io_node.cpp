/*
 * Simulates a generic node that loops its outputs back to its inputs and answers a control word
 * with a status word. The constructor parses the generated dictionary and then registers the
 * command's automatic clearing, the set point limits and a write hook on the control word. The
 * hook only notes when the ready bit changed; onStep() compares that time with the current one and
 * updates the status.
 */
#include "sim/devices/io_node.h"

#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {

ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(IoNode::description(), nodeId, &error);
    if (!od) throw std::logic_error("I/O node dictionary: " + error);
    return std::move(*od);
}

}  // namespace

std::string IoNode::description() {
    using odtext::map;
    std::string s = odtext::identity(0x00000191, "QV simulated I/O node");
    std::vector<std::uint32_t> outputs, inputs;
    for (std::uint8_t i = 1; i <= 8; ++i) {
        outputs.push_back(map(kOutputs, i, 8));
        inputs.push_back(map(kInputs, i, 8));
    }
    s += odtext::pdo(true, 1, 0x200, 0xFF, outputs);
    // The control word takes bytes 0 and 1 of the frame and the command byte 2.
    s += odtext::pdo(true, 2, 0x300, 0xFF, {map(kControl, 0, 16), map(kCommand, 0, 8)});
    s += odtext::pdo(true, 3, 0, 0xFF, {});
    s += odtext::pdo(true, 4, 0, 0xFF, {});
    s += odtext::pdo(false, 1, 0x180, 0xFF, inputs);
    s += odtext::pdo(false, 2, 0x280, 0xFF, {map(kStatus, 0, 16), map(kSetPoint, 0, 16)});
    s += odtext::pdo(false, 3, 0, 0xFF, {});
    s += odtext::pdo(false, 4, 0, 0xFF, {});
    s += R"(0x2000 0 dom rw
0x2001 0 u32 rw 0
0x2002 0 u16 rw 0
0x2003 0 u8 rw 0
0x2100 0 u16 rw 0
0x2101 0 u16 ro 0
0x2102 0 u8 rw 0
0x2103 0 u32 ro 0
0x2104 0 u16 rw 0
0x6000 0 u8 ro 8
0x6200 0 u8 ro 8
)";
    for (int i = 1; i <= 8; ++i) {
        s += "0x6000 " + std::to_string(i) + " u8 ro 0\n";
        s += "0x6200 " + std::to_string(i) + " u8 rw 0\n";
    }
    return s;
}

IoNode::IoNode(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {
    // This clearing is also what ends "busy", which onStep() derives from a non-zero command.
    autoClear(kCommand, 0, kCommandTimeUs);
    setLimits(kSetPoint, 0, 0, 1000);
    nameBit("ready", kStatus, 0, 0);
    nameBit("busy", kStatus, 0, 1);
    onWrite(kControl, 0, [this](const WriteEvent& e) -> std::uint32_t {
        // XOR picks out a changed bit, so rewriting the same control word does not restart the
        // handshake delay.
        if ((e.value ^ e.oldValue) & kReady) controlChangedAt_ = nowUs();
        // Acts on the rising edge: holding the bit set sends one message, and it must be cleared
        // before it can send another.
        if ((e.value & kFaultReset) && !(e.oldValue & kFaultReset)) emergency(0, 0);
        return 0;
    });
}

void IoNode::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    auto& od = dictionary();
    // Through the model, so stuck bits hold and changed inputs go out.
    for (std::uint8_t i = 1; i <= 8; ++i) setValue(kInputs, i, od.get(kOutputs, i).value_or(0));
    // Summed in microseconds so that short steps are not lost: four steps of 300 us make 1'200 us,
    // reported as 1 ms.
    uptimeUs_ += elapsedUs;
    setValue(kUptime, 0, static_cast<std::uint64_t>(uptimeUs_ / 1000));
    std::uint64_t status = od.get(kStatus, 0).value_or(0);
    const std::uint64_t control = od.get(kControl, 0).value_or(0);
    // Until the delay has passed the old ready bit stays, for setting and clearing alike: a change
    // at 50'000 us shows from 60'000 us on. Only this bit is copied from the control word.
    if (nowUs - controlChangedAt_ >= kHandshakeDelayUs) status = (status & ~std::uint64_t{kReady}) | (control & kReady);
    status = od.get(kCommand, 0).value_or(0) ? status | kBusy : status & ~std::uint64_t{kBusy};
    setValue(kStatus, 0, status);
}

}  // namespace qv::sim
