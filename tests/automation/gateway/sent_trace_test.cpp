// A traced output PDO of a gateway node gives one log line per value sent.
#include <algorithm>
#include <cstdint>

#include "gateway_fixture.h"

using namespace gwtest;

TEST_F(GatewayTest, TracedOutputPdoIsLoggedOncePerSentValue) {
    qvtest::LogRingCapture log;
    ACC_DEV_VZB* node = MakeNode(0, 5);
    ASSERT_NE(node, nullptr);
    std::uint64_t out = 0x1122;
    node->AddTxPDO(&out, 0);
    node->traceSent = 1;
    node->SendPdos();
    node->SendPdos();  // unchanged: nothing sent, nothing traced
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("TxPDO1=0x0000000000001122") != std::string::npos; }),
              1);
}
