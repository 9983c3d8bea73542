#pragma once
// A VZB204 gateway held in memory for the gateway fuzz targets: nodes on its lines, two function blocks, and a
// command link whose replies come from the input. No socket and no thread is involved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"

namespace fuzzgw {

// The bytes of one input, taken from the front.
struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    bool Take(void* out, std::size_t n) {
        if (size < n) return false;
        if (n > 0) std::memcpy(out, data, n);
        data += n;
        size -= n;
        return true;
    }
    std::uint8_t Byte() {
        std::uint8_t b = 0;
        Take(&b, 1);
        return b;
    }
};

class Gateway {
public:
    explicit Gateway(Cursor& replies) {
        static const bool installed = [] {
            VZB204::Install();
            FieldBus::SetGatewayName(1, "GW1");
            vzb::Timing& t = vzb::timing();
            t.resetMs = t.scanSettleMs = t.startSettleMs = t.statusPollMs = 0;
            t.statusLimitMs = 1000000;  // the replies run out long before
            return true;
        }();
        (void)installed;
        FieldBus::ResetError();
        FieldBus::gatewayRecovery = 0;
        node5 = FieldBus::CreateNode("Node5", "pelor_vzb:1->can0:5", nullptr);
        node9 = FieldBus::CreateNode("Node9", "pelor_vzb:1->can1:9", nullptr);
        node3 = FieldBus::CreateNode("Node127", "pelor_vzb:1->can3:127", nullptr);
        node5->AddRxPDO(&in5[0], 0, 0);
        node5->AddRxPDO(&in5[1], 0, accdev::kRxDirect);
        for (std::uint64_t& v : in9) node9->AddRxPDO(&v, 0, 0);
        node9->traceReceived = 1;
        node3->AddRxPDO(&in3, 0, accdev::kRxDirect);
        node5->nodeFlags = accdev::kNodeGuarded;
        node9->nodeFlags = accdev::kNodeHeartbeat;
        gateway = VZB204::Find(1);
        pid.Attach(1, "Pid");
        delta.Attach(1, "Delta");
        delta.Link("value1", 0x0400000Au);
        gateway->exchange = [&replies](const VZB_BLOCK&, VZB_BLOCK& reply) {
            return replies.Take(reply.bytes, sizeof reply.bytes);
        };
    }
    ~Gateway() {
        gateway->exchange = nullptr;
        for (int line = 0; line < 2; ++line) FieldBus::SetLineTopology(1, line, nullptr);
        FieldBus::DeleteNodes();  // the last node takes the gateway with it
        FieldBus::ResetError();
    }
    // The automation loop's side: every node's ring is taken.
    void Deliver() {
        node5->DeliverReceived();
        node9->DeliverReceived();
        node3->DeliverReceived();
    }

    ACC_DEV* node5 = nullptr;
    ACC_DEV* node9 = nullptr;
    ACC_DEV* node3 = nullptr;
    VZB204* gateway = nullptr;
    VZB_FB_PID pid;
    VZB_FB_DELTA delta;
    std::uint64_t in5[2] = {}, in9[8] = {}, in3 = 0;
};

}  // namespace fuzzgw
