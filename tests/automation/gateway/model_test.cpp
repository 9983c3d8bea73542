// A device model behind a gateway line: the controller's SDOs reach its dictionary, its output PDOs reach the
// model, and the model's own PDOs and emergency messages come back through the event link.
#include <chrono>
#include <thread>

#include "gateway_fixture.h"
#include "sim/devices/io_node.h"
#include "sim/devices/m200.h"

using namespace gwtest;
using qv::sim::IoNode;

namespace {

template <class Pred>
bool cycleUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        FieldBus::ReceivePDOs();
        if (pred()) return true;
        FieldBus::SendPDOs();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

TEST_F(GatewayTest, ModelBehindALineExchangesPdosThroughTheEventLink) {
    auto model = std::make_shared<IoNode>(7);
    sim = std::make_unique<gwsim::GatewaySim>();
    sim->AddModel(0, 7, model);
    ASSERT_TRUE(sim->Start());
    ACC_DEV* node = MakeNode(0, 7);
    std::uint64_t in[2] = {}, out[2] = {};
    for (int i = 0; i < 2; ++i) {
        node->AddRxPDO(&in[i], 0, 0);
        node->AddTxPDO(&out[i], 0);
    }
    ASSERT_TRUE(VZB204::StartAll());

    // SDO through the gateway into the dictionary, with a layout; refusals come back as failures.
    const std::uint32_t value = 0x11223344;
    ASSERT_TRUE(node->SendSDOWithLayout(0x2001, 0, 4, &value, "4"));
    EXPECT_EQ(model->bytes(0x2001, 0), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    std::uint32_t back = 0;
    EXPECT_EQ(node->ReadSDOWithLayout(0x2001, 0, 4, &back, "4"), 4u);
    EXPECT_EQ(back, value);
    EXPECT_FALSE(node->SendSDOValue(IoNode::kStatus, 0, 2, 1, nullptr));
    FieldBus::ResetError();

    // Outputs to the model, looped back as its own input PDO; the control word's handshake in the status PDO.
    out[0] = 0x0102;
    out[1] = IoNode::kReady;
    EXPECT_TRUE(cycleUntil([&] { return in[0] == 0x0102 && (in[1] & IoNode::kReady); }));
    EXPECT_EQ(model->value(IoNode::kOutputs, 2), 0x01u);

    model->emergency(0x2310, 0x03, {1, 2, 3, 4, 5});
    EXPECT_TRUE(cycleUntil([&] { return node->LastEmergency().code == 0x2310; }));
    EXPECT_EQ(node->LastEmergency().data[4], 5);
}

// The gateway numbers a node's PDOs by the predefined connection set: an inverter that sends its third PDO on
// 0x280 + node and takes its third on 0x300 + node exchanges them as the controller's second input and output.
TEST_F(GatewayTest, PdosAreNumberedByTheirCobIds) {
    auto model = std::make_shared<qv::sim::M200Model>(6);
    sim = std::make_unique<gwsim::GatewaySim>();
    sim->AddModel(0, 6, model);
    ASSERT_TRUE(sim->Start());
    ACC_DEV* node = MakeNode(0, 6);
    std::uint64_t in[2] = {}, out[2] = {};
    node->AddRxPDO(&in[0], 0x180, 0);
    node->AddRxPDO(&in[1], 0x280, 0);
    node->AddTxPDO(&out[0], 0x200);
    node->AddTxPDO(&out[1], 0x300);
    ASSERT_TRUE(VZB204::StartAll());
    // Digital inputs out in transmit PDO 3, the digital output in receive PDO 3.
    for (const auto& [index, entry] : {std::pair{0x1A02, 0x20081410u}, std::pair{0x1602, 0x20121F10u}}) {
        ASSERT_TRUE(node->SendSDOValue(index, 0, 1, 0, nullptr));
        ASSERT_TRUE(node->SendSDOValue(index, 1, 4, entry, nullptr));
        ASSERT_TRUE(node->SendSDOValue(index, 0, 1, 1, nullptr));
    }
    model->setInput(2, true);
    out[1] = 0x55;
    EXPECT_TRUE(cycleUntil([&] { return in[1] == 0x4 && model->value(0x2012, 31) == 0x55u; }))
        << in[1] << " " << model->value(0x2012, 31).value_or(0);
}
