#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/canbus/can_bus.h"
#include "sim/canopen/canopen_node.h"
#include "sim/devices/device_model.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using qv::canbus::CanFrame;
using qv::sim::CanopenNode;
using qv::sim::ObjectDictionary;

CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> bytes, bool remote = false) {
    CanFrame f;
    f.id = id;
    f.length = static_cast<std::uint8_t>(bytes.size());
    f.remote = remote;
    std::copy(bytes.begin(), bytes.end(), f.data);
    return f;
}

std::vector<std::uint8_t> bytesOf(const CanFrame& f) { return {f.data, f.data + f.length}; }

TEST(ObjectDictionary, ParsesEntriesAndReportsBadLines) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
    };
    const std::vector<Case> cases = {
        {"0x1017 0 u16 rw 500 # heartbeat", nullptr},
        {"0x1800 1 u32 rw $NODEID+0x180", nullptr},
        {"0x1008 0 str ro \"name # with hash\"", nullptr},
        {"0x2000 0 dom rw 0011aaFF", nullptr},
        {"0x2001 0 i8 rw -128", nullptr},
        {"\r\n# only a comment\r\n", nullptr},
        {"0x1017 0 u16 rw 65536", "line 1: value out of range"},
        {"0x2001 0 i8 rw -129", "line 1: value out of range"},
        {"0x10000 0 u8 rw 0", "line 1: bad index"},
        {"0x1000 256 u8 rw 0", "line 1: bad sub-index"},
        {"0x1000 0 f32 rw 0", "line 1: unknown type 'f32'"},
        {"0x1000 0 u8 rx 0", "line 1: unknown access 'rx'"},
        {"0x1000 0 u8", "line 1: expected index sub type access value"},
        {"0x1000 0 u8 rw 1 2", "line 1: unexpected '2'"},
        {"0x1000 0 u8 rw zz", "line 1: bad value 'zz'"},
        {"0x2000 0 dom rw 123", "line 1: bad domain bytes"},
        {"\n0x1008 0 str ro \"open", "line 2: unterminated string"},
        {"0x1000 0 u32 ro \"x\"", "line 1: only str values are quoted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto od = ObjectDictionary::parse(c.text, 5, &error);
        if (c.error) {
            EXPECT_FALSE(od);
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_TRUE(od) << error;
        }
    }
    auto od = ObjectDictionary::parse("0x1800 1 u32 rw $NODEID+0x180\n0x1800 1 u32 rw $NODEID+0x190\n"
                                      "0x1008 0 str ro \"a b\"\n0x2001 0 i16 rw -2",
                                      5);
    ASSERT_TRUE(od);
    EXPECT_EQ(od->get(0x1800, 1), 0x195u);  // the later line wins
    EXPECT_EQ(od->find(0x1008, 0)->value, (std::vector<std::uint8_t>{'a', ' ', 'b'}));
    EXPECT_EQ(od->get(0x2001, 0), 0xFFFEu);
    EXPECT_TRUE(ObjectDictionary::parse(ObjectDictionary::standardDescription(), 127));
}

// A node on a private bus and a raw port that plays the master.
class SimNode : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        master_ = qv::canbus::openPort("can0");
        ASSERT_TRUE(master_);
        std::string description = std::string(ObjectDictionary::standardDescription()) +
                                  "0x2300 0 u32 wo 0\n0x2301 0 u8 const 7\n";
        auto od = ObjectDictionary::parse(description, kNode);
        ASSERT_TRUE(od);
        node_ = std::make_unique<CanopenNode>("can0", kNode, std::move(*od));
        ASSERT_TRUE(node_->start());
        auto boot = next(0x700 + kNode);
        ASSERT_TRUE(boot);
        EXPECT_EQ(bytesOf(*boot), (std::vector<std::uint8_t>{0x00}));
    }
    // The next frame with this identifier; others are skipped.
    std::optional<CanFrame> next(std::uint32_t id, std::chrono::milliseconds timeout = 1000ms) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            auto f = master_->receive(20ms);
            if (f && f->id == id) return f;
        }
        return std::nullopt;
    }
    std::vector<std::uint8_t> sdo(std::vector<std::uint8_t> request) {
        request.resize(8, 0);
        EXPECT_TRUE(master_->send(frame(0x600 + kNode, request)));
        auto reply = next(0x580 + kNode);
        return reply ? bytesOf(*reply) : std::vector<std::uint8_t>{};
    }
    void drain() {
        std::this_thread::sleep_for(50ms);
        while (master_->receive(0ms)) {
        }
    }
    void nmt(std::uint8_t command) { ASSERT_TRUE(master_->send(frame(0, {command, kNode}))); }
    void waitState(CanopenNode::State state) {
        for (int i = 0; i < 200 && node_->state() != state; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(node_->state(), state);
    }

    static constexpr std::uint8_t kNode = 5;
    qvtest::TempDir dir_;
    std::unique_ptr<qv::canbus::CanPort> master_;
    std::unique_ptr<CanopenNode> node_;
};

TEST_F(SimNode, SdoServerAnswersAndAborts) {
    node_->abortSdo(0x2200, 2, 0x08000020);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> request;
        std::vector<std::uint8_t> reply;
    };
    const std::vector<Case> cases = {
        {"expedited read", {0x40, 0x18, 0x10, 0x01}, {0x43, 0x18, 0x10, 0x01, 0xAB, 0, 0, 0}},
        {"one-byte read", {0x40, 0x01, 0x10, 0x00}, {0x4F, 0x01, 0x10, 0x00, 0, 0, 0, 0}},
        {"expedited write", {0x2B, 0x17, 0x10, 0x00, 0xF4, 0x01}, {0x60, 0x17, 0x10, 0x00, 0, 0, 0, 0}},
        {"read back", {0x40, 0x17, 0x10, 0x00}, {0x4B, 0x17, 0x10, 0x00, 0xF4, 0x01, 0, 0}},
        {"write without size", {0x22, 0x00, 0x23, 0x00, 1, 2, 3, 4}, {0x60, 0x00, 0x23, 0x00, 0, 0, 0, 0}},
        {"no object", {0x40, 0x34, 0x12, 0x00}, {0x80, 0x34, 0x12, 0x00, 0x00, 0x00, 0x02, 0x06}},
        {"no sub-index", {0x40, 0x18, 0x10, 0x09}, {0x80, 0x18, 0x10, 0x09, 0x11, 0x00, 0x09, 0x06}},
        {"write read-only", {0x2F, 0x01, 0x10, 0x00, 1}, {0x80, 0x01, 0x10, 0x00, 0x02, 0x00, 0x01, 0x06}},
        {"write constant", {0x2F, 0x01, 0x23, 0x00, 1}, {0x80, 0x01, 0x23, 0x00, 0x02, 0x00, 0x01, 0x06}},
        {"read write-only", {0x40, 0x00, 0x23, 0x00}, {0x80, 0x00, 0x23, 0x00, 0x01, 0x00, 0x01, 0x06}},
        {"length mismatch", {0x2F, 0x17, 0x10, 0x00, 1}, {0x80, 0x17, 0x10, 0x00, 0x10, 0x00, 0x07, 0x06}},
        {"injected abort", {0x23, 0x00, 0x22, 0x02, 1, 2, 3, 4}, {0x80, 0x00, 0x22, 0x02, 0x20, 0x00, 0x00, 0x08}},
        {"segment without transfer", {0x60}, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05}},
        {"block transfer", {0xC0, 0x00, 0x20, 0x00}, {0x80, 0x00, 0x20, 0x00, 0x01, 0x00, 0x04, 0x05}},
    };
    for (const Case& c : cases) EXPECT_EQ(sdo(c.request), c.reply) << c.what;
    EXPECT_EQ(node_->value(0x1017, 0), 500u);
    EXPECT_EQ(node_->bytes(0x2300, 0), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(SimNode, SegmentedTransfersBothWaysWithToggleCheck) {
    // Download 10 bytes to the domain in two segments.
    EXPECT_EQ(sdo({0x21, 0x00, 0x20, 0x00, 10, 0, 0, 0}), (std::vector<std::uint8_t>{0x60, 0x00, 0x20, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sdo({0x00, 1, 2, 3, 4, 5, 6, 7}), (std::vector<std::uint8_t>{0x20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sdo({0x19, 8, 9, 10}), (std::vector<std::uint8_t>{0x30, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(node_->bytes(0x2000, 0), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Upload the device name: 21 bytes in three segments.
    EXPECT_EQ(sdo({0x40, 0x08, 0x10, 0x00}), (std::vector<std::uint8_t>{0x41, 0x08, 0x10, 0x00, 21, 0, 0, 0}));
    std::string name;
    for (std::uint8_t toggle = 0;; toggle ^= 1) {
        auto reply = sdo({static_cast<std::uint8_t>(0x60 | toggle << 4)});
        ASSERT_EQ(reply.size(), 8u);
        ASSERT_EQ((reply[0] >> 4) & 1, toggle);
        name.append(reply.begin() + 1, reply.begin() + 8 - ((reply[0] >> 1) & 7));
        if (reply[0] & 1) break;
    }
    EXPECT_EQ(name, "QV simulated I/O node");
    // A repeated toggle aborts the transfer.
    sdo({0x40, 0x08, 0x10, 0x00});
    sdo({0x60});
    EXPECT_EQ(sdo({0x60}), (std::vector<std::uint8_t>{0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x03, 0x05}));
    // A download longer than announced aborts with a length error and keeps the old value.
    sdo({0x21, 0x00, 0x20, 0x00, 3, 0, 0, 0});
    EXPECT_EQ(sdo({0x07, 1, 2, 3, 4}), (std::vector<std::uint8_t>{0x80, 0x00, 0x20, 0x00, 0x10, 0x00, 0x07, 0x06}));
    EXPECT_EQ(node_->bytes(0x2000, 0).size(), 10u);
}

TEST_F(SimNode, NmtStatesGateSdoAndPdos) {
    // Pre-operational: a received PDO is ignored.
    ASSERT_TRUE(master_->send(frame(0x200 + kNode, {9, 9, 9, 9, 9, 9, 9, 9})));
    EXPECT_EQ(sdo({0x40, 0x00, 0x62, 0x01}), (std::vector<std::uint8_t>{0x4F, 0x00, 0x62, 0x01, 0, 0, 0, 0}));

    nmt(0x01);
    waitState(CanopenNode::Operational);
    ASSERT_TRUE(master_->send(frame(0x200 + kNode, {1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_TRUE(master_->send(frame(0x300 + kNode, {0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE})));
    for (int i = 0; i < 200 && node_->receivedPdos() < 2; ++i) std::this_thread::sleep_for(5ms);
    for (std::uint8_t sub = 1; sub <= 8; ++sub) EXPECT_EQ(node_->value(0x6200, sub), sub);
    EXPECT_EQ(node_->value(0x2200, 1), 0x12345678u);
    EXPECT_EQ(node_->value(0x2200, 2), 0xDEADBEEFu);

    // A PDO shorter than its mapping is refused with an emergency message.
    ASSERT_TRUE(master_->send(frame(0x300 + kNode, {1, 2, 3})));
    auto emcy = next(0x80 + kNode);
    ASSERT_TRUE(emcy);
    EXPECT_EQ(emcy->data[0] | emcy->data[1] << 8, 0x8210);
    EXPECT_EQ(node_->value(0x2200, 1), 0x12345678u);

    // A changed input sends its event-driven transmit PDO; a remote request sends it too.
    node_->setValue(0x6000, 2, 0x42);
    auto tpdo = next(0x180 + kNode);
    ASSERT_TRUE(tpdo);
    EXPECT_EQ(bytesOf(*tpdo), (std::vector<std::uint8_t>{0, 0x42, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(master_->send(frame(0x280 + kNode, {}, true)));
    tpdo = next(0x280 + kNode);
    ASSERT_TRUE(tpdo);
    EXPECT_EQ(tpdo->length, 8);

    // A remapped COB-id is honoured; the old one is no longer answered.
    EXPECT_EQ(sdo({0x23, 0x00, 0x18, 0x01, 0x99, 0x01, 0, 0})[0], 0x60);
    node_->setValue(0x6000, 2, 0x43);
    EXPECT_TRUE(next(0x199));

    // Stopped: no SDO answer; reset communication restores the COB-id and boots up.
    nmt(0x02);
    waitState(CanopenNode::Stopped);
    ASSERT_TRUE(master_->send(frame(0x600 + kNode, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})));
    EXPECT_FALSE(next(0x580 + kNode, 200ms));
    nmt(0x82);
    auto boot = next(0x700 + kNode);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->data[0], 0x00);
    EXPECT_EQ(node_->value(0x1800, 1), 0x180u + kNode);
    EXPECT_EQ(node_->state(), CanopenNode::PreOperational);
}

TEST_F(SimNode, HeartbeatGuardingEmergencyAndFaults) {
    // Heartbeat every 20 ms, with the NMT state.
    sdo({0x2B, 0x17, 0x10, 0x00, 20, 0});
    auto hb = next(0x700 + kNode);
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->data[0], 0x7F);
    node_->setHeartbeatLost(true);
    drain();
    EXPECT_FALSE(next(0x700 + kNode, 100ms));
    node_->setHeartbeatLost(false);
    EXPECT_TRUE(next(0x700 + kNode));
    sdo({0x2B, 0x17, 0x10, 0x00, 0, 0});
    drain();

    // Guarding: the answer carries the state and a toggling bit 7.
    std::vector<std::uint8_t> answers;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(master_->send(frame(0x700 + kNode, {}, true)));
        auto reply = next(0x700 + kNode);
        ASSERT_TRUE(reply);
        answers.push_back(reply->data[0]);
    }
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{0x7F, 0xFF, 0x7F}));

    // Life guarding: with 10 ms x 2 and no further requests the node reports it.
    sdo({0x2B, 0x0C, 0x10, 0x00, 10, 0});
    sdo({0x2F, 0x0D, 0x10, 0x00, 2});
    ASSERT_TRUE(master_->send(frame(0x700 + kNode, {}, true)));
    auto emcy = next(0x80 + kNode);
    ASSERT_TRUE(emcy);
    EXPECT_EQ(emcy->data[0] | emcy->data[1] << 8, 0x8130);
    sdo({0x2F, 0x0D, 0x10, 0x00, 0});
    drain();

    node_->emergency(0x2310, 0x03, {1, 2, 3, 4, 5});
    emcy = next(0x80 + kNode);
    ASSERT_TRUE(emcy);
    EXPECT_EQ(bytesOf(*emcy), (std::vector<std::uint8_t>{0x10, 0x23, 0x03, 1, 2, 3, 4, 5}));
    EXPECT_EQ(node_->value(0x1001, 0), 3u);

    // Silence: nothing is answered until it ends.
    node_->setSilent(true);
    ASSERT_TRUE(master_->send(frame(0x600 + kNode, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})));
    EXPECT_FALSE(next(0x580 + kNode, 200ms));
    node_->setSilent(false);
    EXPECT_EQ(sdo({0x40, 0x00, 0x10, 0x00}).at(0), 0x43);

    // A flood sends the PDO back to back.
    nmt(0x01);
    waitState(CanopenNode::Operational);
    node_->floodPdo(1, 50);
    int seen = 0;
    while (next(0x180 + kNode, 200ms)) ++seen;
    EXPECT_EQ(seen, 50);
}

TEST_F(SimNode, UnhandledFramesReachTheHook) {
    std::vector<std::uint32_t> ids;
    std::mutex m;
    node_->setUnhandledFrameHook([&](const CanFrame& f) {
        std::lock_guard lock(m);
        ids.push_back(f.id);
        node_->send(frame(0x5C0 + kNode, {'k'}));
    });
    ASSERT_TRUE(master_->send(frame(0x640 + kNode, {'k'})));
    ASSERT_TRUE(master_->send(frame(0x200 + kNode, {1, 2, 3, 4, 5, 6, 7, 8})));  // a PDO of its own: not passed on
    auto answer = next(0x5C0 + kNode);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data[0], 'k');
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(m);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x640 + kNode}));
}

// A device whose program takes its time each cycle.
class SlowDevice : public qv::sim::DeviceModel {
public:
    SlowDevice(ObjectDictionary od, std::uint8_t node, std::chrono::milliseconds step)
        : DeviceModel(std::move(od), node), step_(step) {}

protected:
    void onStep(std::int64_t, std::int64_t) override { std::this_thread::sleep_for(step_); }

private:
    std::chrono::milliseconds step_;
};

struct BusyBusCase {
    const char* name;
    std::chrono::milliseconds step;  // the device's time a cycle
    int framesPer5ms;                // another node's frames
};

class SimNodeOnABusyBus : public ::testing::TestWithParam<BusyBusCase> {};

// A busy bus does not hold a slow device back: it still answers each guarding request at once and never reports
// the master's guarding lost. A step per frame of the bus put such a node seconds behind a bus of change-driven
// PDOs (3000 frames a second); a device slower than its cycle (a loaded machine) must still read the frames
// waiting between two steps, or it falls behind even a quiet bus.
TEST_P(SimNodeOnABusyBus, AnswersGuardingInTime) {
    const BusyBusCase c = GetParam();
    qvtest::TempDir dir;
    setenv("QV_CANBUS_DIR", dir.str().c_str(), 1);
    constexpr std::uint8_t kNode = 9;
    auto od = ObjectDictionary::parse(ObjectDictionary::standardDescription(), kNode);
    ASSERT_TRUE(od);
    CanopenNode node("can0", std::make_shared<SlowDevice>(std::move(*od), kNode, c.step));
    // Life time 500 ms x 4, as the machine's master writes it.
    ASSERT_TRUE(node.setValue(0x100C, 0, 500));
    ASSERT_TRUE(node.setValue(0x100D, 0, 4));
    auto master = qv::canbus::openPort("can0");
    auto other = qv::canbus::openPort("can0");
    ASSERT_TRUE(master && other);
    ASSERT_TRUE(node.start());

    // Ends at the test's end, also when an assertion returns early.
    std::jthread flood([&](std::stop_token stop) {
        for (std::uint8_t n = 0; !stop.stop_requested(); ++n) {
            for (int i = 0; i < c.framesPer5ms; ++i)
                other->send(frame(0x18E + (i & 1) * 0x100, {n, 0, 0, 0, 0, 0, 0, 0}));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<long> answeredMs;
    bool lifeGuardReported = false;
    for (int request = 0; request < 8; ++request) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(master->send(frame(0x700 + kNode, {}, true)));
        const auto due = sent + 500ms;
        bool answered = false;
        for (auto now = sent; now < due; now = std::chrono::steady_clock::now()) {
            auto f = master->receive(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
            if (!f) continue;
            if (f->id == 0x80u + kNode && (f->data[0] | f->data[1] << 8) == 0x8130) lifeGuardReported = true;
            if (f->id == 0x700u + kNode && !f->remote && !answered) {
                answered = true;
                answeredMs.push_back(static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
                        .count()));
            }
        }
        if (!answered) answeredMs.push_back(-1);
    }
    flood.request_stop();
    flood.join();
    for (long ms : answeredMs) {
        EXPECT_GE(ms, 0) << "a guarding request went unanswered for 500 ms";
        EXPECT_LT(ms, 200);
    }
    EXPECT_FALSE(lifeGuardReported);
}

INSTANTIATE_TEST_SUITE_P(, SimNodeOnABusyBus,
                         ::testing::Values(BusyBusCase{"ChangeDrivenPdos", 1ms, 15},
                                           BusyBusCase{"StepSlowerThanItsCycle", 5ms, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The node as its own program, in another process on the same bus.
TEST(CanopenNodeProgram, AnswersFromItsOwnProcess) {
    qvtest::TempDir dir;
    setenv("QV_CANBUS_DIR", dir.str().c_str(), 1);
    qvtest::writeFile(dir / "extra.txt", "0x2400 0 u16 ro 0x1234\n");
    auto master = qv::canbus::openPort("can0");
    ASSERT_TRUE(master);
    const std::string program = std::string(QV_BINARY_DIR) + "/sim/canopen/canopen_node";
    const std::string pidFile = (dir / "pid").string();
    ASSERT_EQ(qvtest::run(program + " --bus can0 --node 7 --od " + (dir / "extra.txt").string() +
                          " >/dev/null 2>&1 & echo $! > " + pidFile)
                  .exitCode,
              0);
    auto wait = [&](std::uint32_t id) -> std::optional<CanFrame> {
        for (int i = 0; i < 100; ++i)
            if (auto f = master->receive(50ms); f && f->id == id) return f;
        return std::nullopt;
    };
    EXPECT_TRUE(wait(0x707));  // boot-up
    ASSERT_TRUE(master->send(frame(0x607, {0x40, 0x00, 0x24, 0x00, 0, 0, 0, 0})));
    auto reply = wait(0x587);
    ASSERT_TRUE(reply);
    EXPECT_EQ(bytesOf(*reply), (std::vector<std::uint8_t>{0x4B, 0x00, 0x24, 0x00, 0x34, 0x12, 0, 0}));
    EXPECT_EQ(qvtest::run("kill -TERM $(cat " + pidFile + ")").exitCode, 0);

    const std::vector<std::pair<std::string, int>> refused = {
        {" --bus can0", 2}, {" --bus can0 --node 128", 2}, {" --bus can0 --node 7 --od /nonexistent", 1}};
    for (const auto& [args, code] : refused) EXPECT_EQ(qvtest::run(program + args + " 2>/dev/null").exitCode, code) << args;
}

}  // namespace
