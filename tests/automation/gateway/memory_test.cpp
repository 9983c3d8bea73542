// The gateway's byte handling without sockets: event packets and command replies handed over in memory,
// among them inputs that once went wrong.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool Logged(const qvtest::LogRingCapture& log, const std::string& text) {
    for (const std::string& l : log.Lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

Bytes PdoRecord(int line, int node, int pdo, std::uint64_t value, std::uint32_t stamp) {
    Bytes r(20, 0);
    r[0] = vzb::RecReadPdo;
    r[1] = 20;
    r[3] = static_cast<std::uint8_t>(line);
    r[4] = static_cast<std::uint8_t>(node);
    r[5] = static_cast<std::uint8_t>(pdo);
    vzb::putU64(r.data() + 8, value);
    vzb::putU32(r.data() + 16, stamp);
    return r;
}

class GatewayInMemory : public ::testing::Test {
protected:
    void SetUp() override {
        VZB204::Install();
        FieldBus::ResetError();
        FieldBus::SetGatewayName(1, "GW1");
        node5 = FieldBus::CreateNode("Node5", "pelor_vzb:1->can0:5", nullptr);
        ASSERT_NE(node5, nullptr);
        node5->AddRxPDO(&in5, 0, accdev::kRxDirect);
        gateway = VZB204::Find(1);
        gateway->exchange = [this](const VZB_BLOCK& request, VZB_BLOCK& reply) {
            requests.push_back(request);
            if (replies.empty()) return false;
            reply = replies.front();
            replies.pop_front();
            return true;
        };
    }
    void TearDown() override {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    void Packet(const Bytes& records, std::int64_t arrival) {
        gateway->HandlePacket(records.data(), static_cast<int>(records.size()), arrival);
    }

    ACC_DEV* node5 = nullptr;
    VZB204* gateway = nullptr;
    std::uint64_t in5 = 0;
    std::deque<VZB_BLOCK> replies;
    std::vector<VZB_BLOCK> requests;
};

TEST_F(GatewayInMemory, TimeStampsFarFromTheFirstKeepTheirAverage) {
    // Offsets near the top of 32 bits once overflowed the running average, which then reported jitter that
    // was not there (and hid jitter that was).
    struct Case {
        const char* what;
        std::uint32_t offset;  // of every stamp after the first, against the controller's clock
        std::uint32_t last;    // of the stamp after the averaging
        bool jitter;
    };
    const Case cases[] = {
        {"steady offset of 2000000000 ms", 2000000000u, 2000000000u, false},
        {"20 s late against 2000000000 ms", 2000000000u, 2000020000u, true},
        {"stamps behind the first one", 0xC0000000u, 0xC0000000u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        qvtest::LogRingCapture log;
        const std::int64_t start = 5000000;
        Packet(PdoRecord(0, 5, 1, 0, 1), start);
        for (int i = 1; i < 50; ++i) Packet(PdoRecord(0, 5, 1, i, 1 + c.offset + i), start + i * 1000);
        Packet(PdoRecord(0, 5, 1, 50, 1 + c.last + 50), start + 50 * 1000);
        EXPECT_EQ(Logged(log, "RxPDO1-Jitter="), c.jitter);
        if (c.jitter) {
            EXPECT_TRUE(Logged(log, "RxPDO1-Jitter=2000")) << "about 20000 ms late";
        }
        EXPECT_EQ(vzb::u64At(node5->rx[0].value), 50u);
    }
}

TEST_F(GatewayInMemory, RepliesAreTakenWithinTheirBlock) {
    // An SDO reply claiming more bytes than a reply holds is cut to 60, and the caller's buffer gets no more
    // than it asked for.
    VZB_BLOCK sdo;
    sdo.bytes[1] = 255;
    for (int i = 4; i < vzb::kBlockSize; ++i) sdo.bytes[i] = static_cast<std::uint8_t>(i);
    replies.push_back(sdo);
    std::uint8_t buffer[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(gateway->ReadSDO(0, 5, 0x1000, 0, 4, buffer), vzb::kMaxReplyData);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE}));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes[9], 4);

    // Without a reply the command fails and nothing is copied.
    std::uint8_t untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(gateway->ReadSDO(0, 5, 0x1000, 0, 4, untouched), 0);
    EXPECT_EQ(Bytes(untouched, untouched + 4), (Bytes{9, 9, 9, 9}));

    VZB_BLOCK versions;
    vzb::putU32(versions.bytes + 4, 105);
    vzb::putU32(versions.bytes + 12, 0xFFFFFFFFu);
    std::uint32_t cpu = 0, can = 0;
    gateway->NoteVersions(versions, &cpu, &can);
    EXPECT_EQ(cpu, 105u);
    EXPECT_EQ(can, 4294u);
}

}  // namespace
