// What an M221 PLC sends back arrives on a socket anyone on the machine network can write to: any byte stream
// must be framed, refused or stored without reading or writing outside the frame and its PDO, and must end.
//
// Input: one byte of switches, one byte with the number of receive time-outs (low 3 bits), that many 16-bit
// stream offsets (big-endian) where a read needing bytes past them times out, then the stream itself.
// Switches: bit 0 the driver first reads a command's reply itself and takes it as its diagnostic registers, as at
// initialisation; bit 1 a command awaits its reply while the receive loop runs; bit 2 received PDOs are traced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/modbus/schneider_plc.h"

namespace {

SchneiderPLC& Plc() {
    static SchneiderPLC* plc = [] {
        auto* p = SchneiderPLC::Create("QV-Link::Dryer", 0, "modbus:52", nullptr);
        if (!p->Node()) std::abort();
        return p;
    }();
    return *plc;
}

// Whether the stream holds a whole read reply to input PDO pdo (0-based) whose registers, bytes swapped, give value.
bool Answered(const std::uint8_t* stream, std::size_t size, int pdo, const std::uint8_t value[8]) {
    for (std::size_t o = 0; o + 9 <= size; ++o) {
        const std::uint8_t* f = stream + o;
        if (f[0] < modbus::kFirstInputId || (f[0] & 0x0F) != pdo + 1 || f[2] != 0 || f[3] != 0) continue;
        const std::size_t length = f[4] << 8 | f[5];
        if (f[6] != modbus::kUnitId || f[7] != modbus::kReadHolding || length != 3u + f[8] || o + 6 + length > size)
            continue;
        std::uint8_t expected[8] = {};
        const int count = f[8] < 8 ? f[8] : 8;
        std::memcpy(expected, f + 9, static_cast<std::size_t>(count));
        for (int w = 0; w < f[8] / 2 && w < 4; ++w) std::swap(expected[2 * w], expected[2 * w + 1]);
        if (std::memcmp(expected, value, 8) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    const std::uint8_t switches = data[0];
    const std::size_t timeoutCount = data[1] & 7u;
    std::size_t at = 2;
    if (size < at + 2 * timeoutCount) return 0;
    std::vector<std::size_t> timeouts;
    for (std::size_t i = 0; i < timeoutCount; ++i, at += 2) timeouts.push_back(data[at] << 8 | data[at + 1]);

    SchneiderPLC& plc = Plc();
    ACC_DEV_MODBUS& node = *plc.Node();
    FieldBus::ClearError();
    std::memset(plc.image, 0, sizeof plc.image);
    for (auto& p : node.rx) std::memset(p.value, 0, sizeof p.value);
    node.traceReceived = (switches & 4) ? 1 : 0;
    modbus::MemorySource stream(data + at, size - at, std::move(timeouts));

    if (switches & 1) {
        std::uint8_t reply[255];
        std::memset(reply, 0xA5, sizeof reply);
        const int got = plc.ReadCommandReply(stream, m221::kReadSdo, reply, sizeof reply);
        if (got < 0 || got > static_cast<int>(sizeof reply)) std::abort();
        std::uint8_t registers[2 * m221::kAlarmChars] = {};
        std::memcpy(registers, reply, sizeof registers);
        if (got > 0) plc.SetAlarmText(registers, got < static_cast<int>(sizeof registers) ? got : sizeof registers);
        if (std::strlen(plc.AlarmText()) > m221::kAlarmChars) std::abort();
    }

    // A guard byte on each side of the command's buffer shows a reply stored past its room.
    std::uint8_t command[1 + 40 + 1];
    std::memset(command, 0x5A, sizeof command);
    const bool awaiting = (switches & 2) != 0;
    if (awaiting) node.AwaitCommand(command + 1, 40);
    node.ReceiveFrames(stream);
    if (awaiting) {
        const std::int32_t got = node.EndCommand();
        if (got < 0 || got > 40 || command[0] != 0x5A || command[41] != 0x5A) std::abort();
    }
    if (stream.Position() > size - at) std::abort();
    // An input changes only through a whole reply to it, never through bytes taken out of step.
    static const std::uint8_t zero[8] = {};
    for (int pdo = 0; pdo < node.rxCount; ++pdo)
        if (std::memcmp(node.rx[pdo].value, zero, 8) != 0 && !Answered(data + at, size - at, pdo, node.rx[pdo].value))
            std::abort();
    return 0;
}
