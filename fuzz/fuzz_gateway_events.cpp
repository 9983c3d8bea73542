// The event link of a VZB204 gateway: packets of records as they arrive from its socket. Any stream must be
// taken apart within the bytes received, and a record may change only what it addresses.
// Input: packets of [control byte][length, u16 little-endian][records]; control bit 7 lets the automation loop
// take the rings first, bits 0 to 6 advance the arrival time (squared, in milliseconds). A command sent while a
// packet is handled (line error details) takes its 64-byte reply from the bytes after that packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_gateway_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 17) return 0;
    fuzzgw::Cursor input{data, size};
    fuzzgw::Gateway gw(input);
    gw.gateway->logLevel = size & 1 ? 3 : 2;
    std::int64_t arrival = 1000000;
    std::uint8_t head[3];
    while (input.Take(head, sizeof head)) {
        if (head[0] & 0x80) gw.Deliver();
        const std::int64_t step = head[0] & 0x7F;
        arrival += step * step * 1000;
        const std::size_t length = vzb::u16At(head + 1);
        if (length > vzb::kRecordBufferSize) {
            // The event thread reads such a packet past its buffer and parses nothing of it.
            if (input.size < length) break;
            input.data += length;
            input.size -= length;
            continue;
        }
        // A body cut short is dropped by the event thread; its own buffer shows any read past the end.
        std::vector<std::uint8_t> records(length);
        if (!input.Take(records.data(), length)) break;
        gw.gateway->HandlePacket(records.data(), static_cast<int>(length), arrival);
    }
    return 0;
}
