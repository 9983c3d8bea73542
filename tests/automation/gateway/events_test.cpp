// The event link and the heartbeat: input PDOs into the rings, output records once per cycle, gateway events,
// a silent gateway, and malformed packets.
#include <chrono>
#include <cstring>
#include <thread>

#include "automation/qvfauto.h"
#include "gateway_fixture.h"
#include "recording_app.h"

using namespace gwtest;
using gwsim::Bytes;

namespace {

// Joins several records into one packet body, in the order given. The handling order of records
// matters in the tests that use it.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a zeroed record whose byte 0 is the code and byte 1 its full length, then writes 32-bit
// words at byte offsets. There is no bounds check: the length must be at least 2 and each offset
// plus 4 must fit in it. Record(94, 40, {{20, 0x20}}) fills bytes 20 to 23 of 40.
Bytes Record(std::uint8_t code, std::uint8_t length, std::initializer_list<std::pair<int, std::uint32_t>> words = {}) {
    Bytes r(length, 0);
    r[0] = code;
    r[1] = length;
    for (auto [offset, value] : words) vzb::putU32(r.data() + offset, value);
    return r;
}

// Runs one delivery cycle and reads what the node then has at the PDO's destination. Each call
// consumes a queued entry, so two calls for the same PDO can return different values. pdo counts
// from 1, while rx is indexed from 0.
std::uint64_t Latest(ACC_DEV* node, int pdo) {
    node->DeliverReceived();
    std::uint64_t v;
    std::memcpy(&v, node->rx[pdo - 1].destination, 8);
    return v;
}

}  // namespace

class GatewayEvents : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        StartSim({}, {{0, 5}, {1, 9}});
        node5 = FieldBus::FindGatewayNode(1, 0, 5);
        node9 = FieldBus::FindGatewayNode(1, 1, 9);
        node5->AddRxPDO(&in5[0], 0, 0);
        // A direct PDO bypasses the ring: its value shows up in rx[1].value without a call to
        // DeliverReceived, and RingCount does not include it.
        node5->AddRxPDO(&in5[1], 0, accdev::kRxDirect);
        node5->AddTxPDO(&out5[0], 0);
        node5->AddTxPDO(&out5[1], 0);
        node9->AddRxPDO(&in9, 0, 0);
        // Linking comes last, so that all PDOs are registered before the first record can arrive.
        Link();
    }
    bool WaitLog(qvtest::LogRingCapture& log, const char* text) {
        return sim->WaitFor([&] { return Contains(log.Lines(), text); }, 1500);
    }
    ACC_DEV* node5 = nullptr;
    ACC_DEV* node9 = nullptr;
    // The nodes keep the addresses of these variables. Writing out5 is enough to change what the
    // next SendPdos call compares and sends.
    std::uint64_t in5[2] = {}, in9 = 0, out5[2] = {};
};

TEST_F(GatewayEvents, HeartbeatRequestsAndTheLastOne) {
    ASSERT_TRUE(sim->WaitFor([&] { return sim->Requests(13).size() >= 4; }, 3000));
    const auto beats = sim->Requests(13);
    EXPECT_EQ(U32(beats[0], 4), 1000u);
    EXPECT_EQ(U32(beats[0], 8), 33u);
    EXPECT_EQ(U32(beats[0], 12), 250u);
    // Stopping and then joining lets the thread send its closing request before the test looks for
    // it.
    Gateway()->StopHeartbeat();
    Gateway()->JoinHeartbeatThread();
    // back() is valid here because at least four requests were recorded above.
    ASSERT_TRUE(sim->WaitFor([&] { return U32(sim->Requests(13).back(), 8) == 0; }, 3000));
    const auto after = sim->Requests(13);
    int finals = 0;
    // The closing request keeps 1000 at offset 4 but has zero at offsets 8 and 12. Counting over
    // all requests catches both a missing one and a repeated one.
    for (const auto& b : after) finals += U32(b, 8) == 0 && U32(b, 12) == 0 && U32(b, 4) == 1000;
    EXPECT_EQ(finals, 1);
    // The heartbeat status values arrive with the gateway's own records.
    EXPECT_EQ(Gateway()->status.temperature, 35u);
    EXPECT_EQ(Gateway()->status.line[0].averageRate, 7u);
    EXPECT_EQ(Gateway()->resetCounter, 3u);
}

TEST_F(GatewayEvents, SilentGatewayRaises427AfterTheSilenceTime) {
    // Two requests prove that the exchange is running, so the error below comes from the silence
    // and not from a link that never started.
    ASSERT_TRUE(sim->WaitFor([&] { return sim->Requests(13).size() >= 2; }, 3000));
    // Taken before the simulator goes silent, so the measured time includes the whole silence.
    const auto start = std::chrono::steady_clock::now();
    sim->SetSilent(true);
    ASSERT_TRUE(sim->WaitFor([] { return FieldBus::GetError().code != 0; }, 5000));
    const auto took = std::chrono::steady_clock::now() - start;
    const auto e = FieldBus::GetError();
    EXPECT_EQ(e.code, fieldbus::ErrGatewayFailure);
    EXPECT_EQ(e.value1, 1);
    EXPECT_EQ(e.value2, vzb::DetailHeartbeatRead);
    // The last record may have arrived shortly before the clock was read, so the error may come a
    // little less than the silence time after start. The upper bound leaves room for a slow
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(vzb::timing().silenceMs - 100));
    EXPECT_LT(took, std::chrono::milliseconds(vzb::timing().silenceMs + 3000));
}

// One packet carries four records for two nodes on two lines, which checks that the receiver walks
// through all of them and sorts them by line, node and PDO.
TEST_F(GatewayEvents, InputPdosThroughRingAndDirectEntry) {
    ASSERT_TRUE(sim->SendPacket(Concat({gwsim::GatewaySim::PdoRecord(0, 5, 1, 0x1111),
                                        gwsim::GatewaySim::PdoRecord(0, 5, 1, 0x2222),
                                        gwsim::GatewaySim::PdoRecord(0, 5, 2, 0xD1D1),
                                        gwsim::GatewaySim::PdoRecord(1, 9, 1, 0x9999, 1234u)})));
    // Node 5 gets three records but queues only two, because its PDO 2 is direct.
    ASSERT_TRUE(sim->WaitFor([&] { return node5->RingCount() == 2 && node9->RingCount() == 1; }, 3000));
    // Both values of PDO 1 are queued in order; the loop takes the first this cycle, the second the next.
    EXPECT_EQ(Latest(node5, 1), 0x1111u);
    EXPECT_EQ(Latest(node5, 1), 0x2222u);
    EXPECT_EQ(Latest(node5, 2), 0xD1D1u);
    EXPECT_EQ(Latest(node9, 1), 0x9999u);
    // This is the number of PDOs in one packet, direct ones included: 3 for node 5 and 1 for node
    // 9.
    EXPECT_EQ(Gateway()->maxPdosReceived, 4u);
}

TEST_F(GatewayEvents, OutputRecordsOneWritePerCycle) {
    struct Cycle {
        std::uint64_t pdo1, pdo2;
        std::size_t records;
    };
    // The first cycle sends both PDOs although both are zero, since nothing has been sent before.
    // After that a PDO goes out only when its value differs from the last one sent: 0 to 7 gives
    // one record, and 7 to 8 together with the change to 9 gives two.
    const Cycle cycles[] = {{0, 0, 2}, {0, 0, 0}, {7, 0, 1}, {7, 0x0102030405060708ull, 1}, {8, 9, 2}};
    node5->SetConnected(true);
    std::size_t total = 0;
    for (const Cycle& c : cycles) {
        out5[0] = c.pdo1;
        out5[1] = c.pdo2;
        // Counted before SendPdos, so the difference below covers exactly this cycle.
        const std::size_t chunksBefore = sim->OutputChunks().size();
        node5->SendPdos();
        VZB204::FlushGateways();
        total += c.records;
        ASSERT_TRUE(sim->WaitFor([&] { return sim->OutputRecords().size() == total; }, 3000));
        // A cycle without records passes the wait at once. The pause gives an unwanted extra write
        // time to arrive, or the chunk count below would miss it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sim->OutputChunks().size() - chunksBefore, c.records ? 1u : 0u);
    }
    const auto records = sim->OutputRecords();
    ASSERT_EQ(records.size(), total);
    // Index 3 follows from the counts above: cycle 1 gives records 0 and 1, cycle 2 none, cycle 3
    // record 2.
    const auto& r = records[3];  // cycle 4: PDO 2 changed
    EXPECT_EQ(r[0], 98);
    // The length byte does not cover the whole output record: the value at offset 8 ends at byte
    // 15, yet the byte says 14. In the records built by Record() it covers everything.
    EXPECT_EQ(r[1], 14);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], 5);
    EXPECT_EQ(r[4], 2);
    EXPECT_EQ(r[5], 8);
    EXPECT_EQ(vzb::u64At(r.data() + 8), 0x0102030405060708ull);
    // The peak of a single flush, not the sum of 6 over all cycles.
    EXPECT_EQ(Gateway()->maxPdosSent, 2u);
}

TEST_F(GatewayEvents, FullOutputBufferIsSentBeforeItOverflows) {
    // No flush happens in this loop, so AppendOutput has to send by itself when the buffer fills
    // up. The values 0 to 299 serve as sequence numbers that reveal a lost, repeated or reordered
    // record.
    for (int i = 0; i < 300; ++i) Gateway()->AppendOutput(0, 5, 1, static_cast<std::uint64_t>(i));
    // Sends what is left in the buffer after the last automatic send.
    Gateway()->FlushOutputs();
    ASSERT_TRUE(sim->WaitFor([&] { return sim->OutputRecords().size() == 300; }, 3000));
    const auto records = sim->OutputRecords();
    for (int i = 0; i < 300; ++i) EXPECT_EQ(vzb::u64At(records[i].data() + 8), static_cast<std::uint64_t>(i));
}

// Nothing reads the ring while it fills. Of the values 1000 to 1129 the first 127 stay, and the
// last three are dropped and counted, so an overrun costs the newest entries and never overwrites
// unread ones.
TEST_F(GatewayEvents, FullRingKeepsUnreadEntries) {
    Bytes many;
    for (int i = 0; i < 130; ++i) {
        Bytes r = gwsim::GatewaySim::PdoRecord(0, 5, 1, 1000 + i);
        many.insert(many.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(sim->SendPacket(many));
    ASSERT_TRUE(sim->WaitFor([&] { return Gateway()->pdosDropped == 3; }, 3000));
    EXPECT_EQ(node5->RingCount(), 127u);
    EXPECT_EQ(FieldBus::GetError().code, fieldbus::ErrInternalQueueOverrun);
    EXPECT_EQ(Latest(node5, 1), 1000u);  // the oldest is still there
}

TEST_F(GatewayEvents, GatewayEventsRaiseErrors) {
    struct Case {
        const char* what;
        Bytes record;
        // Sets the error details in the simulator before the record is sent, because the resulting
        // error depends on them as well as on the record.
        std::function<void()> prepare;
        std::int32_t code, v1, v2, v3;
    };
    const Case cases[] = {
        {"failure flag", Record(91, 58, {{8, 1}}), nullptr, fieldbus::ErrGatewayFailure, 1, 91, 0},
        {"master heartbeat lost", Record(95, 20, {{8, 1}}), nullptr, fieldbus::ErrGatewayFailure, 1, 95, 0},
        {"power failure", Record(95, 20, {{12, 0x80000}, {16, 0x8000}}), nullptr, vzb::ErrPower, 1, 0, 0},
        {"ethernet failure", Record(95, 20, {{12, 0x80000}}), nullptr, vzb::ErrEthernet, 1, 0, 0},
        {"line 1 failed", Record(94, 40, {{8, 1}, {20, 0x20}}),
         [&] { sim->SetErrorDetails(1, 1001, 0, 0, 0); }, fieldbus::ErrGatewayFailure, 1, 94, 2},
        {"node guarding on line 0", Record(94, 40, {{12, 0x20}}),
         [&] { sim->SetErrorDetails(0, 1002, 0, 1u << 6, 5); }, fieldbus::ErrNodeGuarding, 1, 0, 5},
        {"unexpected pre-operational", Record(94, 40, {{12, 0x20}}),
         [&] { sim->SetErrorDetails(0, 1002, 0, 1u << 9, 5); }, vzb::ErrPreoperational, 1, 0, 5},
        {"node failure on line 1", Record(94, 40, {{20, 0x20}}), [&] { sim->SetErrorDetails(1, 1002, 0, 0, 9); },
         vzb::ErrNodeFailure, 1, 1, 9},
        {"state change without an error", Record(94, 40, {{8, 3}}), nullptr, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A latched error keeps later ones out, so without the reset each case would see the error
        // of the one before.
        FieldBus::ResetError();
        if (c.prepare) c.prepare();
        qvtest::LogRingCapture log;
        ASSERT_TRUE(sim->SendPacket(c.record));
        // A PDO behind the record shows that the record was handled.
        ASSERT_TRUE(sim->SendPdo(0, 5, 2, 0xABC));
        // 0xBC is the low byte of 0xABC, which is stored first. The last case raises no error, so
        // this marker is the only thing to wait for.
        ASSERT_TRUE(sim->WaitFor([&] { return node5->rx[1].value[0] == 0xBC; }, 3000));
        const auto e = FieldBus::GetError();
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.value1, c.v1);
        EXPECT_EQ(e.value2, c.v2);
        EXPECT_EQ(e.value3, c.v3);
        // Clears the marker. Otherwise the next case would find the old value and check the error
        // before its own record was handled.
        node5->rx[1].value[0] = 0;
    }
}

TEST_F(GatewayEvents, FailureFlagWhileAnErrorIsLatchedChangesNothing) {
    // The status must have been filled by a normal record first, or the comparison at the end
    // would prove nothing.
    ASSERT_TRUE(sim->WaitFor([&] { return Gateway()->status.temperature == 35; }, 3000));
    FieldBus::RaiseError(2, 441, 1, 0, 0, nullptr);
    // Sets the failure flag at offset 8 and a differing word at offset 12. With 441 latched,
    // neither the error nor the status may change.
    Bytes r = Record(91, 58, {{8, 1}, {12, 400}});
    ASSERT_TRUE(sim->SendPacket(r));
    ASSERT_TRUE(sim->SendPdo(0, 5, 2, 0x55));
    ASSERT_TRUE(sim->WaitFor([&] { return node5->rx[1].value[0] == 0x55; }, 3000));
    EXPECT_EQ(FieldBus::GetError().code, 441);
    EXPECT_EQ(Gateway()->status.temperature, 35u);
}

TEST_F(GatewayEvents, EmergencyMessageIsStored) {
    Bytes r(18, 0);
    r[0] = 96;
    r[1] = 18;
    r[3] = 1;
    r[4] = 9;
    // The error code comes low byte first, so 0x10, 0x23 reads as 0x2310. Then follow the error
    // register and five manufacturer bytes, the last of which is data[4].
    const std::uint8_t emcy[8] = {0x10, 0x23, 0x05, 1, 2, 3, 4, 5};
    std::memcpy(r.data() + 10, emcy, 8);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(sim->SendPacket(r));
    ASSERT_TRUE(sim->WaitFor([&] { return node9->lastEmergencyCount.load() == 1; }, 3000));
    EXPECT_EQ(node9->LastEmergency().code, 0x2310);
    EXPECT_EQ(node9->LastEmergency().reg, 5);
    EXPECT_EQ(node9->LastEmergency().data[4], 5);
    EXPECT_TRUE(Contains(log.Lines(), "EMCY: value=0x2310, register=5, err_data=01,02,03,04,05"));
}

TEST_F(GatewayEvents, JitterIsLoggedAfterTheAveragingSamples) {
    qvtest::LogRingCapture log;
    // Stamps follow the controller's clock for the averaging samples, then one comes 20 s ahead.
    const auto start = std::chrono::steady_clock::now();
    auto now = [&] {
        return static_cast<std::uint32_t>(
            1000 + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count());
    };
    // Delivering after each send keeps the ring from filling up while the average builds.
    for (int i = 0; i < 52; ++i) {
        ASSERT_TRUE(sim->SendPdo(1, 9, 1, i, now()));
        node9->DeliverReceived();
    }
    // Nothing delivers this PDO to its destination afterwards, so the jitter has to be noticed on
    // reception.
    ASSERT_TRUE(sim->SendPdo(1, 9, 1, 99, now() + 20000));
    EXPECT_TRUE(WaitLog(log, "RxPDO1-Jitter="));
}

// Each malformed packet is followed by a good PDO. That PDO arrives only if the receiver consumed
// exactly the bad packet's bytes and stayed in step with the length prefixes.
TEST_F(GatewayEvents, MalformedInputIsSkipped) {
    struct Case {
        const char* what;
        Bytes raw;  // bytes on the link, length prefix included
        const char* logged;
    };
    // Puts a 16-bit length, low byte first, before the records. The length is a separate argument
    // and is not checked against the bytes: 5000 becomes 0x88, 0x13.
    auto packet = [](const Bytes& records, int length) {
        Bytes p{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
        p.insert(p.end(), records.begin(), records.end());
        return p;
    };
    // The filler 0x61 is 97, the code of a PDO record, so parsing this packet by mistake would
    // look like PDO input.
    Bytes big(5000, 0x61);
    Bytes beyond = gwsim::GatewaySim::PdoRecord(0, 5, 1, 1);
    beyond[1] = 200;
    Bytes shortPdo = gwsim::GatewaySim::PdoRecord(0, 5, 1, 1);
    // The record length and the packet length agree at 9, so the general length check passes and
    // the minimum for PDO records has to catch it.
    shortPdo[1] = 9;
    shortPdo.resize(9);
    Bytes shortBeat = Record(91, 20);
    // A zero length matters most, since a walk that advances by it would never end. PDO 0 would
    // index below the start of rx, and node 9 has just one receive PDO, so PDO 2 is beyond its
    // count. Cases with nullptr require no particular log line.
    const Case cases[] = {
        {"packet above the record buffer", packet(big, 5000), "Callback: packet size larger than 1500 bytes!"},
        {"record longer than its packet", packet(beyond, 16), "Callback: invalid data len (rx_len=16)!"},
        {"zero record length", packet(Bytes{97, 0, 1, 2}, 4), "Callback: invalid data len (rx_len=4)!"},
        {"one stray byte", packet(Bytes{97}, 1), "Callback: invalid data len (rx_len=1)!"},
        {"PDO record below its minimum", packet(shortPdo, 9), "record 97 too short"},
        {"heartbeat record below its minimum", packet(shortBeat, 20), "record 91 too short"},
        {"unknown code", packet(Record(77, 6), 6), "Callback: unknown code 77"},
        {"PDO 0", packet(gwsim::GatewaySim::PdoRecord(0, 5, 0, 1), 16), "PDO 0 of node 5 ignored"},
        {"PDO 9", packet(gwsim::GatewaySim::PdoRecord(0, 5, 9, 1), 16), "PDO 9 of node 5 ignored"},
        {"PDO 255", packet(gwsim::GatewaySim::PdoRecord(0, 5, 255, 1), 16), "PDO 255 of node 5 ignored"},
        {"PDO beyond the node's count", packet(gwsim::GatewaySim::PdoRecord(1, 9, 2, 1), 16), "PDO 2 of node 9"},
        {"unknown line", packet(gwsim::GatewaySim::PdoRecord(7, 5, 1, 1), 16), nullptr},
        {"unknown node", packet(gwsim::GatewaySim::PdoRecord(0, 77, 1, 1), 16), nullptr},
        {"unknown block", packet(gwsim::GatewaySim::PdoRecord(5, 3, 255, 1), 16), nullptr},
        {"emergency of an unknown node", packet(Record(96, 18), 18), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LogRingCapture log;
        ASSERT_TRUE(sim->SendRaw(c.raw));
        ASSERT_TRUE(sim->SendPdo(0, 5, 2, 0x77));
        ASSERT_TRUE(sim->WaitFor([&] { return node5->rx[1].value[0] == 0x77; }, 3000));
        if (c.logged) { EXPECT_TRUE(Contains(log.Lines(), c.logged)) << c.logged; }
        node5->rx[1].value[0] = 0;
        // The marker is a direct PDO, so any ring entry here would come from the malformed packet.
        EXPECT_EQ(node5->RingCount(), 0u);
        EXPECT_EQ(node9->RingCount(), 0u);
    }
    // Malformed input is only logged; it must not latch an error.
    EXPECT_EQ(FieldBus::GetError().code, 0);
}

TEST_F(GatewayEvents, CloseInTheMiddleOfAPacketEndsTheThread) {
    qvtest::LogRingCapture log;
    // The prefix announces 40 bytes but only four follow, so the receiver is still waiting for the
    // rest when the link closes.
    Bytes half{40, 0, 97, 16, 0, 0};
    ASSERT_TRUE(sim->SendRaw(half));
    sim->CloseEventLink();
    EXPECT_TRUE(WaitLog(log, "Callback Thread ended."));
    EXPECT_EQ(node5->RingCount(), 0u);
}

// Uses the base fixture because the simulator must be silent before the link is made. The silence
// time has to run from the start, as no first record ever comes to begin it.
TEST_F(GatewayTest, GatewaySilentFromTheStartIsNoticed) {
    StartSim();
    sim->SetSilent(true);
    Link();
    ASSERT_TRUE(sim->WaitFor([] { return FieldBus::GetError().code != 0; }, 5000));
    EXPECT_EQ(FieldBus::GetError().code, fieldbus::ErrGatewayFailure);
    EXPECT_EQ(FieldBus::GetError().value2, vzb::DetailHeartbeatRead);
}

// A gateway error shows the text the gateway registered for it: the gateway's name, the line and node of the
// failure. A machine builder's text for one of the gateway's keys is the same record, so the later one is shown.
class GatewayTexts : public GatewayEvents {
protected:
    // The application registers its texts before the gateways exist, so the gateways' own texts
    // come later and win. The name of gateway 2 must be set before the test creates that gateway.
    void SetUp() override {
        app = std::make_unique<RecordingApp>();
        app->RegisterError(444, 1, 2, "<Big roll module not found!>", 0);
        app->RegisterError(441, 2, "External unwinder not found", 0);
        FieldBus::SetGatewayName(2, "GW2");
        GatewayEvents::SetUp();
    }
    // The gateway goes first, so that the application is still there for anything reported during
    // shutdown.
    void TearDown() override {
        GatewayEvents::TearDown();
        app.reset();
    }
    // What the automation loop shows for the latched error.
    std::string Shown() {
        const auto e = FieldBus::GetError();
        // Returns a readable text, so that a case that raised nothing fails with a clear message.
        if (e.code == 0) return "nothing latched";
        QVFauto::FieldbusError(e.code, e.value1, e.value2, e.value3, e.text);
        // The mutex guards records. back() relies on the call above having added one.
        std::lock_guard lock(app->mutex);
        return app->records.back().message;
    }
    std::unique_ptr<RecordingApp> app;
};

TEST_F(GatewayTexts, ErrorsFindTheirGatewayTexts) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        const char* shown;
    };
    // Builds a raise step that runs later, so the record and the preparation are captured by
    // value. A failed ASSERT leaves only this lambda, and Shown() then reports what is latched.
    auto event = [&](Bytes record, std::function<void()> prepare) {
        return [this, record, prepare] {
            prepare();
            ASSERT_TRUE(sim->SendPacket(record));
            ASSERT_TRUE(sim->WaitFor([] { return FieldBus::GetError().code != 0; }, 3000));
        };
    };
    const Case cases[] = {
        {"node guarding, line 0 node 5",
         event(Record(94, 40, {{12, 0x20}}), [&] { sim->SetErrorDetails(0, 1002, 0, 1u << 6, 5); }),
         "FieldBus (GW1)|<Nodeguard failure>|CAN:0 Node:5 (Node5)"},
        {"pre-operational, line 1 node 9",
         event(Record(94, 40, {{20, 0x20}}), [&] { sim->SetErrorDetails(1, 1002, 0, 1u << 9, 9); }),
         "FieldBus (GW1)|<Unexpected preoperational>|CAN:1 Node:9 (Node9)"},
        {"line 1 lost", event(Record(94, 40, {{8, 1}, {20, 0x20}}), [&] { sim->SetErrorDetails(1, 1001, 0, 0, 0); }),
         "FieldBus (GW1)|<Connection lost>|<CAN:1 error>"},
        {"master heartbeat lost", event(Record(95, 20, {{8, 1}}), [] {}),
         "FieldBus (GW1)|<Connection lost>|<Master heartbeat lost>"},
        {"no devices on line 1",
         [&] {
             sim->SetLineStatus(0, 0, 0x20);
             sim->SetErrorDetails(1, 1002, 1u << 2, 0, 0);
             EXPECT_FALSE(Gateway()->ReportCommandError());
         },
         "FieldBus (GW1)|<CAN:1 no devices found>"},
        {"gateway 2 unreachable", [&] { EXPECT_EQ(VZB204::Find(2)->Connect(), vzb::ConnectFailed); },
         "FieldBus (GW2)|<CPU connection failed>"},
    };
    // Must come before the loop, since the last case dereferences the result of Find(2).
    MakeNode(0, 1, 2);  // gateway 2 has no simulator behind it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        c.raise();
        EXPECT_EQ(Shown(), c.shown);
    }
}
