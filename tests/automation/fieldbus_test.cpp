/*
 * Tests FieldBus, the process-wide front for nodes, errors and the PDO cycle. Nodes are created
 * from address strings, inputs travel from a node's ring to bound variables in ReceivePDOs, and
 * changed outputs leave through the node's SendPdos. The first error is latched, and a fatal one
 * also stops the buses and starts a restart delay. Since this state is static, the fixture resets
 * it around the tests and replaces the clock, so that waiting costs no real time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "recording_app.h"

using namespace accdev;
using namespace fieldbus;

namespace {

// Carries on from test to test, so the tests compare it with a time noted earlier and not with a
// fixed number.
std::time_t g_now = 1000;
std::uint32_t g_slept = 0;
std::time_t fakeNow() { return g_now; }
// Moves the clock by one second when the total reaches a multiple of 1000. Ten sleeps of 100 ms
// make one second; steps that jump over the multiples would leave the clock standing.
void fakeSleep(std::uint32_t ms) {
    g_slept += ms;
    if (g_slept % 1000 == 0) ++g_now;
}

// A connected node that records the output values it sends.
class SendingNode : public ACC_DEV {
public:
    // Starts unconnected, unlike the node in acc_dev_test.cpp, because the output tests switch the
    // connection themselves.
    SendingNode() : ACC_DEV(KindIxxat) {}
    std::vector<std::pair<int, std::uint64_t>> sent;
    // TakeChangedOutput copies the value and remembers it as sent, so an unchanged output is not
    // recorded again in the next cycle.
    bool SendPdos() override {
        std::uint8_t v[8];
        for (int i = 0; i < txCount; ++i)
            if (TakeChangedOutput(i, v)) {
                std::uint64_t x;
                std::memcpy(&x, v, 8);
                sent.emplace_back(i, x);
            }
        return true;
    }
    bool SendSDO(std::uint16_t, std::uint8_t, std::uint8_t, const void*) override { return true; }
    std::uint32_t ReadSDO(std::uint16_t, std::uint8_t, std::uint8_t l, void*, bool) override { return l; }
};

ACC_DEV* g_sendingNode = nullptr;
// Matches the plain function pointer that RegisterNodeFactory takes. FieldBus keeps the node in
// its table, and a test gets it back from CreateNode.
ACC_DEV* makeSendingNode(const char*) { return g_sendingNode = new SendingNode(); }

class FieldBusTest : public testing::Test {
protected:
    void SetUp() override {
        FieldBus::DeleteNodes();
        FieldBus::SetHooks({});
        // Set before the latch is reset, because that may start a bus and wait for the restart
        // delay.
        FieldBus::SetClock(fakeNow, fakeSleep);
        FieldBus::RegisterNodeFactory(KindIxxat, nullptr);
        ResetLatch();
    }
    void TearDown() override {
        FieldBus::DeleteNodes();
        FieldBus::SetHooks({});
        FieldBus::SetClock(nullptr, nullptr);
        FieldBus::RegisterNodeFactory(KindIxxat, nullptr);
        ResetLatch();
    }
    // The loop never clears a fatal latch; a bus start does, so tests reset through one.
    static void ResetLatch() {
        if (FieldBus::ClearError()) return;
        BusHooks hooks;
        hooks.startIxxat = [] { return true; };
        FieldBus::SetHooks(hooks);
        FieldBus::CreateNode("reset", "ixxat_can:1", nullptr);
        FieldBus::Start(nullptr);
        FieldBus::DeleteNodes();
        FieldBus::SetHooks({});
    }
};

}  // namespace

// Later errors are often consequences of the first, so the second one is dropped until the latch
// is cleared.
TEST_F(FieldBusTest, LatchKeepsOnlyTheFirstError) {
    FieldBus::RaiseError(0, 412, 1, 2, 3, "first");
    FieldBus::RaiseError(0, 413, 4, 5, 6, "second");
    LatchedError e = FieldBus::GetError();
    EXPECT_EQ(e.code, 412);
    EXPECT_EQ(e.value3, 3);
    EXPECT_STREQ(e.text, "first");
    EXPECT_TRUE(FieldBus::ClearError());
    EXPECT_EQ(FieldBus::GetError().code, 0);
}

// The loop clears what it has reported, except the losses that end it: node guarding, heartbeat, data link and
// a gateway connection stay latched.
TEST_F(FieldBusTest, ClearErrorKeepsTheErrorsThatEndTheLoop) {
    struct Case {
        std::int32_t code;
        bool cleared;
    };
    const Case cases[] = {{419, false}, {420, false}, {421, false}, {427, false}, {400, true}, {413, true},
                          {414, true},  {418, true},  {422, true},  {425, true},  {426, true}, {441, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Unlike ClearError this also empties a fatal latch, which the row before may have left;
        // otherwise the new code would be dropped.
        FieldBus::ResetError();
        FieldBus::RaiseError(2, c.code, 1, 2, 3, nullptr);
        EXPECT_EQ(FieldBus::ClearError(), c.cleared);
        EXPECT_EQ(FieldBus::GetError().code, c.cleared ? 0 : c.code);
    }
    FieldBus::ResetError();
    EXPECT_TRUE(FieldBus::ClearError()) << "nothing latched";
}

// Two threads race for an empty latch. The values are the code minus 400, so a record mixed from
// both, such as 411 with 13, would be noticed.
TEST_F(FieldBusTest, ConcurrentFirstErrorsNeverMix) {
    for (int round = 0; round < 200; ++round) {
        std::thread a([] { FieldBus::RaiseError(0, 411, 11, 11, 11, nullptr); });
        std::thread b([] { FieldBus::RaiseError(0, 413, 13, 13, 13, nullptr); });
        a.join();
        b.join();
        LatchedError e = FieldBus::GetError();
        ASSERT_TRUE(e.code == 411 || e.code == 413);
        EXPECT_EQ(e.value1, e.code - 400);
        EXPECT_EQ(e.value3, e.code - 400);
        FieldBus::ClearError();
    }
}

// Raising the heartbeat error itself stops the nodes first and releases the bus second. A later
// error does not replace it, and ClearError refuses to remove it.
TEST_F(FieldBusTest, FatalErrorStopsBusesAndStaysLatched) {
    std::vector<std::string> calls;
    BusHooks hooks;
    hooks.startIxxat = [&] { calls.push_back("start"); return true; };
    hooks.stopIxxatNodes = [&](bool) { calls.push_back("stop nodes"); };
    hooks.releaseIxxat = [&] { calls.push_back("release"); };
    FieldBus::SetHooks(hooks);
    FieldBus::RaiseError(1, ErrHeartbeat, 0, 7, 0, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"stop nodes", "release"}));
    // The stop time is the starting point of the delay that the next start waits for.
    EXPECT_EQ(FieldBus::LastStopTime(), g_now);
    FieldBus::RaiseError(0, 412, 0, 0, 0, nullptr);
    EXPECT_EQ(FieldBus::GetError().code, ErrHeartbeat);
    EXPECT_FALSE(FieldBus::ClearError());
}

TEST_F(FieldBusTest, RestartWaitsThreeSecondsAfterStop) {
    BusHooks hooks;
    hooks.startIxxat = [] { return true; };
    FieldBus::SetHooks(hooks);
    FieldBus::Stop();
    std::time_t stopped = g_now;
    // Zeroed so that only the coming wait is counted, from a full second on.
    g_slept = 0;
    FieldBus::CreateNode("io", "ixxat_can:2", nullptr);
    EXPECT_TRUE(FieldBus::Start(nullptr));
    EXPECT_GE(g_now, stopped + kRestartDelaySeconds);
    // Leaves 100 ms of room for the step in which the wait is cut up.
    EXPECT_GE(g_slept, 2900u);
}

// The wall clock set back an hour after a stop (a time sync, the operator): the next start still waits the delay
// alone, not the hour as well.
TEST_F(FieldBusTest, RestartAfterTheClockWasSetBackWaitsOnlyTheDelay) {
    FieldBus::Stop();
    // The current time now lies before the recorded stop, so a plain difference would ask for an
    // hour more.
    g_now -= 3600;
    g_slept = 0;
    FieldBus::WaitRestartDelay();
    EXPECT_GE(g_slept, 2900u);
    EXPECT_LE(g_slept, kRestartDelaySeconds * 1000u + 100);
}

// There is no hook to start a gateway, so the start fails with an init error. The node stays in
// the table, and a read on it returns 0 bytes.
TEST_F(FieldBusTest, MissingBusKindFailsTheStartCleanly) {
    ACC_DEV* node = FieldBus::CreateNode("drive", "pelor_vzb:1->can0:5", nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, KindGateway);
    EXPECT_EQ(FieldBus::FindGatewayNode(1, 0, 5), node);
    EXPECT_FALSE(FieldBus::Start(nullptr));
    EXPECT_EQ(FieldBus::GetError().code, ErrInitFailure);
    std::uint8_t buf[4];
    EXPECT_EQ(node->ReadSDO(0x1000, 0, 4, buf, true), 0u);
}

// Gateway nodes are told apart by gateway, line and node together. The pairs are chosen to expose
// overlapping tables: with 64 places per line, can0:70 and can1:6 would both fall on place 70.
TEST_F(FieldBusTest, NodeTablesKeepNodesApart) {
    struct Case {
        const char* address;
        int gateway, line, node;
    };
    const Case cases[] = {
        {"pelor_vzb:1->can0:70", 1, 0, 70}, {"pelor_vzb:1->can1:6", 1, 1, 6}, {"pelor_vzb:1->can3:6", 1, 3, 6},
        {"pelor_vzb:2->can0:6", 2, 0, 6},   {"pelor_vzb:1->can1:70", 1, 1, 70},
    };
    std::vector<ACC_DEV*> nodes;
    for (const Case& c : cases) nodes.push_back(FieldBus::CreateNode(c.address, c.address, nullptr));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(cases[i].address);
        ASSERT_NE(nodes[i], nullptr);
        EXPECT_EQ(FieldBus::FindGatewayNode(cases[i].gateway, cases[i].line, cases[i].node), nodes[i]);
    }
    // Number 6 is used again on two other bus kinds, which must not disturb the gateway entries.
    ACC_DEV* ixxat = FieldBus::CreateNode("io", "ixxat_can:6", nullptr);
    ACC_DEV* plc = FieldBus::CreateNode("plc", "modbus:6", nullptr);
    EXPECT_EQ(FieldBus::FindIxxatNode(6), ixxat);
    EXPECT_EQ(FieldBus::FindModbusNode(6), plc);
    // The mask joins the kinds of the nodes created so far, and falls back to 0 when they are
    // deleted.
    EXPECT_EQ(FieldBus::BusMask(), KindIxxat | KindGateway | KindModbus);
    EXPECT_EQ(FieldBus::CreateNode("bad", "x pelor_vzb:1->can0:9", nullptr), nullptr);
    FieldBus::DeleteNodes();
    EXPECT_EQ(FieldBus::FindGatewayNode(1, 0, 70), nullptr);
    EXPECT_EQ(FieldBus::NodeCount(), 0);
    EXPECT_EQ(FieldBus::BusMask(), 0);
}

// A PDO takes one value per cycle, and a second one waits for the next. With 1 and 2 queued for
// the first PDO and 3 for the second, the cycles report masks 3, 1 and 0.
TEST_F(FieldBusTest, SameInputTwiceInOneCycleTakesTwoCycles) {
    ACC_DEV* node = FieldBus::CreateNode("v", "virtual_can:", nullptr);
    std::uint64_t a = 0, b = 0;
    node->AddRxPDO(&a, 0, 0);
    node->AddRxPDO(&b, 0, 0);
    std::uint64_t v1 = 1, v2 = 2, v3 = 3;
    node->PushReceived(0, reinterpret_cast<std::uint8_t*>(&v1), 8);
    node->PushReceived(0, reinterpret_cast<std::uint8_t*>(&v2), 8);
    node->PushReceived(1, reinterpret_cast<std::uint8_t*>(&v3), 8);
    FieldBus::ReceivePDOs();
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 3u);  // the second value of PDO 1 does not hold up PDO 2
    EXPECT_EQ(node->updatedMask, 3u);
    FieldBus::ReceivePDOs();
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(node->updatedMask, 1u);
    FieldBus::ReceivePDOs();
    EXPECT_EQ(node->updatedMask, 0u);
}

// A direct input bypasses the ring through StoreDirect. The masks work on the bound variable
// although nothing arrived for it: 0xFF and 0x0F gives 0x0F, or 0x100 gives 0x10F.
TEST_F(FieldBusTest, DirectAndMaskedInputs) {
    ACC_DEV* node = FieldBus::CreateNode("v", "virtual_can:", nullptr);
    std::uint64_t direct = 0, masked = 0xFF;
    node->AddRxPDO(&direct, 0, kRxDirect);
    node->AddRxPDO(&masked, 0, kRxMasked);
    node->rx[1].andMask = 0x0F;
    node->rx[1].orMask = 0x100;
    std::uint64_t v = 42;
    node->StoreDirect(0, reinterpret_cast<std::uint8_t*>(&v), 8);
    FieldBus::ReceivePDOs();
    EXPECT_EQ(direct, 42u);
    EXPECT_EQ(masked, 0x10Fu);
}

TEST_F(FieldBusTest, OutputsSendRules) {
    // Must come before CreateNode, which asks the factory for the node; the cast below depends on
    // it.
    FieldBus::RegisterNodeFactory(KindIxxat, makeSendingNode);
    ACC_DEV* node = FieldBus::CreateNode("io", "ixxat_can:3", nullptr);
    auto* sending = static_cast<SendingNode*>(node);
    std::uint64_t out = 5;
    node->AddTxPDO(&out, 0);
    node->AddTxPDO(nullptr, 0);  // no source: eight zero bytes once
    node->SetConnected(true);
    FieldBus::SendPDOs();
    EXPECT_EQ(sending->sent, (std::vector<std::pair<int, std::uint64_t>>{{0, 5}, {1, 0}}));
    sending->sent.clear();
    FieldBus::SendPDOs();
    EXPECT_TRUE(sending->sent.empty());
    // A change while disconnected reaches the node when it connects again.
    node->Disconnect();
    node->SetConnected(false);
    out = 6;
    FieldBus::SendPDOs();
    EXPECT_TRUE(sending->sent.empty());
    node->SetConnected(true);
    FieldBus::SendPDOs();
    EXPECT_EQ(sending->sent, (std::vector<std::pair<int, std::uint64_t>>{{0, 6}, {1, 0}}));
}

// With the -debug_auto switch nodes are not live, and a test or tool can supply inputs by hand and
// redirect them to another variable.
TEST_F(FieldBusTest, DebugAutoNodesAreNotLive) {
    auto app = std::make_unique<RecordingApp>(std::vector<std::string>{"-debug_auto"});
    ACC_DEV* node = FieldBus::CreateNode("v", "virtual_can:", nullptr);
    std::uint64_t input = 0, watch = 0;
    node->AddRxPDO(&input, 0, 0);
    EXPECT_EQ(node->live, 0);
    std::uint64_t simulated = 77;
    // Written straight into the PDO's stored value, without the ring; the next cycle copies it to
    // the bound variable.
    std::memcpy(node->rx[0].value, &simulated, 8);
    // PDO numbers count from 1 here, so this redirects rx[0] from input to watch.
    EXPECT_TRUE(node->RepointRxPDO(1, &watch));
    FieldBus::ReceivePDOs();
    EXPECT_EQ(watch, 77u);
    EXPECT_EQ(node->updatedMask, 1u);
    // The switch belongs to the application object, so destroying it turns redirecting off for the
    // node that still exists.
    app.reset();
    EXPECT_FALSE(node->RepointRxPDO(1, &input));  // ignored without the switch
}
