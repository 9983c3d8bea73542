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
    return 0;
}
