// The command link of a VZB204 gateway: 64-byte replies to every command whose reply the controller reads, and
// the boot loader's replies during a firmware download. Any reply must be taken within its 64 bytes and copied
// no further than the caller's buffer.
// Input: operations of [operation byte][its parameters], each followed by the replies its commands read, 64 bytes
// each; when the input runs out the command link fails, as a gateway gone silent would make it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_gateway_util.h"

namespace {

std::uint32_t u32(fuzzgw::Cursor& in) {
    std::uint8_t b[4] = {};
    in.Take(b, 4);
    return vzb::u32At(b);
}

// The records of one event packet, as the event thread hands them over.
void packet(VZB204* g, std::vector<std::uint8_t> records) {
    g->HandlePacket(records.data(), static_cast<int>(records.size()), 1000000);
}

void run(fuzzgw::Gateway& gw, fuzzgw::Cursor& in, std::uint8_t operation) {
    VZB204* g = gw.gateway;
    switch (operation % 14) {
    case 0: {  // VZB_READ_SDO into a buffer of exactly the requested length
        const int line = in.Byte() & 3, node = in.Byte(), length = in.Byte();
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
        const int got = g->ReadSDO(line, node, 0x1000, 0, length, length ? buffer.data() : nullptr);
        if (got < 0 || got > vzb::kMaxReplyData) __builtin_trap();
        break;
    }
    case 1: {  // VZB_WRITE_SDO, also of lengths the gateway cannot take
        const int length = in.Byte() % 64;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0x5A);
        g->WriteSDO(0, 5, 0x2000, 1, length, bytes.data());
        break;
    }
    case 2: {  // VZB_CONF_MAPPED_IN through the mapped list
        const int line = in.Byte() % 6, node = in.Byte() & 0x7F, pdo = in.Byte() % 16, direction = in.Byte() & 1;
        const int index = g->MapPDO(line, node, direction, pdo, 14, 0, true);
        g->ConfMappedIn(index ? index : in.Byte(), in.Byte() % 16, 14, 100, (operation & 0x80) != 0);
        break;
    }
    case 3: g->ConfigureLines(); break;             // VZB_LCAN_REINIT_ALL, VZB_LCAN_NET_CONFIG
    case 4: g->GetLcanStatus(); break;              // node configuration, VZB_LCAN_GET_STATUS until ready
    case 5: g->ReportCommandError(); break;         // VZB_LCAN_GET_STATUS, VZB_LCAN_GET_ERROR_DETAILS
    case 6: {                                       // the network scan against an expected node order
        std::uint8_t topology[17];
        for (int line = 0; line < 2; ++line) {
            if (!in.Take(topology, sizeof topology)) return;
            FieldBus::SetLineTopology(1, line, topology);
        }
        g->ScanNetwork();
        break;
    }
    case 7: {  // VZB_GET_VERSION
        VZB_BLOCK q, a;
        vzb::putU32(q.bytes, vzb::CmdGetVersion);
        std::uint32_t cpu = 0, can = 0;
        if (g->Command(q, a)) g->NoteVersions(a, &cpu, &can);
        if (can > 9999) __builtin_trap();
        break;
    }
    case 8: {  // #VZB_FB_NEW and the block's parameter, link and mapping writes
        VZB_FB_COMPUTE compute;
        compute.Compile("v1+v2=r1;fv3*p1=r2;");
        compute.Link("v1", 0x0400000Au);
        compute.MapObject(0x0420000Au, "r1");
        if (compute.Attach(1, "Compute")) {
            compute.Download(g);
            // The id the gateway gave the block addresses its slots on the event link.
            std::vector<std::uint8_t> r(40, 0);
            r[0] = vzb::RecReadPdo;
            r[1] = 40;
            r[3] = vzb::kFunctionBlockLine;
            r[4] = static_cast<std::uint8_t>(compute.blockId);
            r[5] = 255;
            r[6] = operation & 1;
            packet(g, r);
            g->blocks.pop_back();
        }
        VZB_FB* block = (operation & 0x80) ? static_cast<VZB_FB*>(&gw.pid) : &gw.delta;
        block->Download(g);
        block->Enable(operation & 0x40 ? 100 : 0);
        break;
    }
    case 9: {  // commands whose status alone counts, or whose reply is ignored
        g->SetPowerDownMode();
        g->PdoToPdoMap(u32(in), u32(in));
        g->SetOperational();
        if (operation & 0x80) g->ResetBoard();
        break;
    }
    case 10: {  // the boot loader's start and end replies
        VZB_BLOCK a;
        if (!in.Take(a.bytes, sizeof a.bytes)) return;
        if (VZB204::FirmwareAccepted(a) != (a.bytes[0] == 1)) __builtin_trap();
        break;
    }
    case 11: {  // the boot loader's echo of a data packet
        const std::size_t length = in.Byte();
        std::vector<std::uint8_t> sent(length), echo(length);
        if (!in.Take(sent.data(), length) || !in.Take(echo.data(), length)) return;
        VZB204::FirmwareEchoOk(echo.data(), sent.data(), length, (operation & 0x80) != 0);
        break;
    }
    case 12: {  // LCAN_STATE_CHANGED on the event link asks for the error details of the lines in error
        std::vector<std::uint8_t> r(40, 0);
        r[0] = vzb::RecLcanState;
        r[1] = 40;
        r[8] = in.Byte();
        vzb::putU32(r.data() + 12, u32(in));
        vzb::putU32(r.data() + 20, u32(in));
        packet(g, r);
        break;
    }
    default: {  // any command code, logged by name or number
        VZB_BLOCK q, a;
        vzb::putU32(q.bytes, u32(in));
        g->Command(q, a);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    fuzzgw::Cursor input{data, size};
    fuzzgw::Gateway gw(input);
    gw.gateway->logLevel = size & 1 ? 3 : 2;
    for (int operations = 0; input.size > 0 && operations < 64; ++operations) run(gw, input, input.Byte());
    return 0;
}
