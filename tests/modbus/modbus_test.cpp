// The Modbus-TCP PLC link and the M221 driver against a libmodbus PLC and a raw peer for malformed replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/modbus/schneider_plc.h"
#include "sim/plc/plc_sim.h"
#include "sim/plc/raw_plc.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One PLC driver with its node, run the way the automation loop runs it.
struct Link {
    // Clears the bus error first, so that an error read later belongs to this link. It only
    // creates the driver and its node; the tests open the connection themselves with ModBusPLC().
    explicit Link(const char* address, const char* options = nullptr) {
        FieldBus::ClearError();
        plc = SchneiderPLC::Create("QV-Link::Dryer", 0, address, options);
        node = plc->Node();
    }
    // StopModbus() comes first, because the receive thread must be gone before the driver and the
    // nodes it works with are deleted. Resetting the settings keeps a time-out shortened by one
    // test from reaching the next.
    ~Link() {
        StopModbus();
        delete plc;
        FieldBus::DeleteNodes();
        FieldBus::ClearError();
        modbus::Settings() = {};
    }
    // The order matters: received data must be in the image before CopyInputs() hands it to the
    // bound variables, and CopyOutputs() must fill the image before it is sent.
    void Cycle() {
        FieldBus::ReceivePDOs();
        plc->CopyInputs();
        plc->CopyOutputs();
        FieldBus::SendPDOs();
    }
    // Runs cycles of 1 ms until the condition holds or the time is up.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        // The condition is tested after a cycle, so it sees the image and errors which that cycle
        // left. The steady clock keeps a change of the system time from stretching or cutting the
        // wait.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            Cycle();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void RunFor(std::chrono::milliseconds span) {
        // A condition that is never met makes RunUntil() use up the whole span; its false result
        // means nothing here.
        RunUntil([] { return false; }, span);
    }
    static bool ErrorIs(std::int32_t code) { return FieldBus::GetError().code == code; }

    SchneiderPLC* plc = nullptr;
    ACC_DEV_MODBUS* node = nullptr;
};

// Reads a word from the image, where the low byte comes first: 0x34, 0x12 gives 0x1234.
std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

TEST(ModbusLink, PollsWritesAndWordOrderAgainstLibmodbusPlc) {
    plcsim::PlcSimulator sim("2.1.1.52", modbus::kPort);
    ASSERT_TRUE(sim.Listening());
    // The registers alternate between 0x4200 and 0x4201, so the low bit differs from one to the
    // next and a swapped or shifted register shows.
    for (int i = 0; i < plcsim::kDiagnosticCount; ++i)
        sim.SetRegister(plcsim::kDiagnosticFirst + i, static_cast<std::uint16_t>(0x4200 | (i % 2)));
    // Registers 4 and 5 are the first two of input 2, which reads four registers from 4 on and
    // lands in image[1].
    sim.SetRegister(4, 0x1234);
    sim.SetRegister(5, 0x5678);
    Link link("modbus:52");
    ASSERT_NE(link.node, nullptr);
    ASSERT_TRUE(ModBusPLC());

    // The request headers and periods came from the driver's tables.
    const struct {
        const ACC_DEV_MODBUS::Record& record;
        std::int32_t period;
        Bytes header, registers;
    } records[] = {
        {link.node->inputs[0], 500, {0xE1, 0x00, 0xFF, 3}, {0, 0, 0, 4}},
        {link.node->inputs[1], 700, {0xE2, 0x00, 0xFF, 3}, {0, 4, 0, 4}},
        {link.node->inputs[2], 800, {0xE3, 0x00, 0xFF, 3}, {0, 8, 0, 4}},
        {link.node->outputs[0], 0, {0xF1, 0x00, 0xFF, 16}, {0, 100, 0, 4}},
        {link.node->outputs[2], 0, {0xF3, 0x00, 0xFF, 16}, {0, 108, 0, 4}},
    };
    for (const auto& r : records) {
        EXPECT_EQ(r.record.period, r.period);
        EXPECT_EQ(Bytes(r.record.header, r.record.header + 4), r.header);
        EXPECT_EQ(Bytes(r.record.registers, r.record.registers + 4), r.registers);
    }
    const char* alarms = nullptr;
    // The digits follow the low bits of the diagnostic registers set above: 0x4200 gives 0 and
    // 0x4201 gives 1.
    EXPECT_EQ(link.plc->Get("io_alarms", &alarms, 0), 1);
    EXPECT_STREQ(alarms, "010101010101010101");

    // Starts at a value the input cannot deliver, so the 1 expected later proves that the bit was
    // copied.
    std::uint8_t in1 = 0xFF;
    std::int16_t analog = 0;
    link.plc->BindDigitalInput(1, 5, &in1);
    link.plc->BindAnalogInput(3, 2, &analog);
    sim.Schedule(300ms, 3, 0x0010);  // D.IN:1:5 is bit 4 of byte 6
    link.RunFor(200ms);  // the outputs' first writes after connecting
    // Drops the connection's first requests, so that the counts below cover only the 2500 ms of
    // steady running.
    sim.ClearRequests();
    link.RunFor(2500ms);

    // The key is the transaction number from the header, so 0xE1, 0x00 is counted under 0xE100.
    std::map<std::uint16_t, int> counts;
    for (const auto& r : sim.Requests()) ++counts[r.transaction];
    // About twice a second for input 1, output 1 once a second, unchanged outputs 2 and 3 not at all.
    EXPECT_GE(counts[0xE100], 3);
    // A period of 500 ms gives about 5 polls in 2500 ms; the bounds of 3 and 7 leave room for a
    // loaded machine.
    EXPECT_LE(counts[0xE100], 7);
    EXPECT_GE(counts[0xE300], 2);
    EXPECT_LE(counts[0xE300], counts[0xE100]);
    EXPECT_GE(counts[0xF100], 1);
    EXPECT_LE(counts[0xF100], 4);
    // A transaction that did not occur is created by the map's operator[] with the count 0.
    EXPECT_EQ(counts[0xF200], 0);
    EXPECT_EQ(counts[0xF300], 0);
    EXPECT_EQ(FieldBus::GetError().code, 0);

    // The wire carries the high byte first and the image the low byte first, so 0x1234 and 0x5678
    // are stored as 34 12 78 56.
    EXPECT_EQ(Bytes(link.plc->image[1], link.plc->image[1] + 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(analog, 0x5678);
    EXPECT_EQ(in1, 1);
    EXPECT_EQ(sim.Register(100) & 0x80, 0x80) << "output 1 carries its life bit";

    // A changed output goes out once, its words in wire order.
    std::int16_t out = 0x1234;
    // Module 5, channel 1 is the first word of output 2, hence transaction 0xF200 and register 104
    // below.
    link.plc->BindAnalogOutput(5, 1, &out);
    sim.ClearRequests();
    link.RunFor(1200ms);
    counts.clear();
    for (const auto& r : sim.Requests()) ++counts[r.transaction];
    EXPECT_EQ(counts[0xF200], 1);
    EXPECT_EQ(sim.Register(104), 0x1234);

    // A register read while the receive thread runs gets its own reply, polls go on.
    std::uint8_t diag[36] = {};
    // 36 bytes are 18 registers from 12 on. Unlike the image they stay in wire order: diag[0] is
    // the high byte of 0x4200 and diag[3] the low byte of 0x4201.
    EXPECT_EQ(link.node->ReadSDO(12, 0, sizeof diag, diag, true), sizeof diag);
    EXPECT_EQ(diag[0], 0x42);
    EXPECT_EQ(diag[3], 1);
}

TEST(ModbusLink, ExceptionReplyBecomesEmergency) {
    // The emergency code is the function with bit 7 set, as in the exception reply: 3 gives 0x83
    // and 16 (0x10) gives 0x90. The exception code itself arrives in reg.
    const struct {
        std::uint8_t function, code;
        std::uint16_t emergency;
    } cases[] = {{3, 2, 0x83}, {16, 4, 0x90}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        plcsim::PlcSimulator sim("2.1.1.52", modbus::kPort);
        ASSERT_TRUE(sim.Listening());
        Link link("modbus:52");
        ASSERT_TRUE(ModBusPLC());
        // Set only after connecting, so that the exception meets the running polls and writes.
        sim.SetException(c.function, c.code);
        // Flipping a bit changes the output whatever it held, and a changed output is what gets
        // written; without it the function 16 case would depend on the life bit.
        link.plc->image[3][2] ^= 1;  // a write to answer
        ASSERT_TRUE(link.RunUntil([&] { return link.node->lastEmergencyCount > 0; }, 3000ms));
        EXPECT_EQ(link.node->lastEmergency.code, c.emergency);
        EXPECT_EQ(link.node->lastEmergency.reg, c.code);
        EXPECT_EQ(FieldBus::GetError().code, 0) << "an exception reply is no error";
    }
}

TEST(ModbusLink, ConnectionFailures) {
    // The unreachable PLC: error 461 once the (shortened) connect limit has passed.
    {
        // Must be set before the connection is tried. The Link's destructor puts the default back
        // at the end of the block.
        modbus::Settings().connectLimitMs = 1500;
        Link link("modbus:61");
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ModBusPLC());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
        EXPECT_EQ(FieldBus::GetError().code, modbus::ErrConnectFailed);
        EXPECT_EQ(FieldBus::GetError().value1, 61);
        std::uint8_t b[4];
        // Without clearing, the error of the failed connection could be taken for the one that
        // ReadSDO() has to raise.
        FieldBus::ClearError();
        EXPECT_EQ(link.node->ReadSDO(12, 0, 4, b, true), 0u);
        EXPECT_EQ(FieldBus::GetError().code, modbus::ErrNotConnected);
    }
    // A PLC that stops answering: six time-outs end the receive thread with 460, sends then raise 461 and keep
    // the outputs unsent.
    {
        // Six time-outs of 150 ms make about 0.9 s, well inside the 8 s allowed below.
        modbus::Settings().receiveTimeoutMs = 150;
        plcsim::RawPlc raw("2.1.1.53", modbus::kPort);
        ASSERT_TRUE(raw.Listening());
        Link link("modbus:53");
        ASSERT_TRUE(ModBusPLC());
        raw.SetSilent(true);
        ASSERT_TRUE(link.RunUntil([] { return Link::ErrorIs(modbus::ErrLinkLost); }, 8000ms));
        EXPECT_EQ(FieldBus::GetError().value1, 53);
        FieldBus::ClearError();
        // The count is taken before the output changes, so an equal count afterwards shows that
        // the failed send was not booked as sent.
        std::uint32_t sent = link.node->pdosSent;
        link.plc->image[4][0] ^= 0xFF;
        ASSERT_TRUE(link.RunUntil([] { return Link::ErrorIs(modbus::ErrConnectFailed); }, 2000ms));
        EXPECT_EQ(link.node->pdosSent, sent);
    }
}

TEST(ModbusLink, MalformedRepliesAreRefused) {
    // Builds a reply with the Modbus-TCP header. The length field counts from the unit id on, so
    // the 9 bytes of data below make a frame of 17 bytes with length 11.
    auto frame = [](std::uint8_t t0, std::uint8_t unit, std::uint8_t function, Bytes body, int length = -1) {
        Bytes f = {t0, 0, 0, 0, 0, 0, unit, function};
        for (std::uint8_t b : body) f.push_back(b);
        int l = length >= 0 ? length : static_cast<int>(f.size() - 6);
        f[4] = static_cast<std::uint8_t>(l >> 8);
        f[5] = static_cast<std::uint8_t>(l);
        return f;
    };
    // A correct answer to input 1: the byte count 8, then four registers, the first being 0x1234.
    const Bytes data = {8, 0x12, 0x34, 0, 0, 0, 0, 0, 0};
    // 1600 body bytes plus unit and function give a length of 1602, far more than the 8 data bytes
    // a poll asks for.
    Bytes huge = frame(0xE1, 255, 3, Bytes(1600, 0));
    Bytes badProtocol = frame(0xE1, 255, 3, data);
    badProtocol[3] = 1;
    Bytes truncated = frame(0xE1, 255, 3, data);
    // The length field still announces 11 bytes after the first six, but only 4 follow, so the
    // receiver waits for the rest until it times out.
    truncated.resize(10);
    // The detail is expected in the error's value2. The recovers flag marks the cases after which
    // the same connection must still accept a correct reply.
    const struct {
        const char* name;
        Bytes bytes;
        std::int32_t code, detail;
        bool recovers;
    } cases[] = {
        {"unit id", frame(0xE1, 7, 3, data), modbus::ErrUnknown, modbus::BadUnitId, true},
        {"function", frame(0xE1, 255, 4, data), modbus::ErrUnknown, modbus::BadFunction, true},
        {"transaction E0", frame(0xE0, 255, 3, data), modbus::ErrUnknown, modbus::BadTransaction, true},
        {"transaction EF", frame(0xEF, 255, 3, data), modbus::ErrUnknown, modbus::BadTransaction, true},
        {"too short", frame(0xE1, 255, 3, {}), modbus::ErrUnknown, modbus::BadLength, true},
        {"byte count", frame(0xE1, 255, 3, {8, 1, 2}), modbus::ErrUnknown, modbus::BadByteCount, true},
        {"longer than buffer", huge, modbus::ErrUnknown, modbus::BadLength, true},
        {"trailing bytes", frame(0xE1, 255, 3, {2, 1, 2, 3, 4}), modbus::ErrUnknown, modbus::BadLength, true},
        {"protocol id", badProtocol, modbus::ErrUnknown, modbus::BadHeader, false},
        {"truncated", truncated, modbus::ErrLinkLost, 91, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again in each turn, because the previous turn's Link reset the settings when it was
        // destroyed.
        modbus::Settings().receiveTimeoutMs = 1000;
        plcsim::RawPlc raw("2.1.1.54", modbus::kPort);
        ASSERT_TRUE(raw.Listening());
        Link link("modbus:54");
        ASSERT_TRUE(ModBusPLC());
        // With the PLC's own answers off, the injected frame is the only reply that can raise the
        // error or change the inputs.
        raw.SetSilent(true);
        std::uint8_t before[6][8];
        std::memcpy(before, link.plc->image, sizeof before);
        ASSERT_TRUE(raw.Inject(c.bytes));
        ASSERT_TRUE(link.RunUntil([&] { return FieldBus::GetError().code != 0; }, 3000ms));
        EXPECT_EQ(FieldBus::GetError().code, c.code);
        EXPECT_EQ(FieldBus::GetError().value2, c.detail);
        // Only the first three rows, the inputs, are compared; the output rows may change through
        // the life bit.
        EXPECT_EQ(std::memcmp(before, link.plc->image, 3 * 8), 0) << "inputs untouched";
        if (!c.recovers) continue;
        FieldBus::ClearError();
        ASSERT_TRUE(raw.Inject(frame(0xE1, 255, 3, data)));
        ASSERT_TRUE(link.RunUntil([&] { return word(link.plc->image[0]) == 0x1234; }, 2000ms));
        EXPECT_EQ(FieldBus::GetError().code, 0);
    }
}

TEST(M221Driver, AddressIoNamesAndCommands) {
    plcsim::PlcSimulator sim("2.1.3.52", modbus::kPort);
    ASSERT_TRUE(sim.Listening());
    for (int i = 0; i < 18; ++i) sim.SetRegister(12 + i, static_cast<std::uint16_t>(0x0100 + i));
    Link link("modbus:52", "Speed:1 NetAddress:3");
    EXPECT_EQ(link.plc->NetworkNumber(), 3);
    ASSERT_TRUE(ModBusPLC()) << "connects to 2.1.3.52";
    EXPECT_EQ(link.plc->Get("Other", nullptr, 0), 0);

    // Packed position: bit offset at 14, PDO at 10, output flag at 0.
    const struct {
        const char* point;
        int filter;
        bool output;
        int pdo, bit, width;
    } points[] = {
        {"D.IN:1:5", qvfdrv::InputSection, false, 0, 52, 1},  {"D.IN:9", qvfdrv::InputSection, false, 0, 8, 1},
        {"A.IN:2", qvfdrv::InputSection, false, 0, 32, 16},   {"A.IN:4:3", qvfdrv::InputSection, false, 2, 32, 16},
        {"D.OUT:2:16", qvfdrv::OutputSection, true, 0, 63, 1}, {"A.OUT:5:1", qvfdrv::OutputSection, true, 1, 0, 16},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.point);
        std::uint32_t packed = link.plc->FindIoPoint(p.point, p.filter);
        // 0 stands for a point that was not found, as D.IN:10 shows below.
        ASSERT_NE(packed, 0u);
        EXPECT_EQ((packed & 1) != 0, p.output);
        EXPECT_EQ((packed >> 10) & 0xF, static_cast<std::uint32_t>(p.pdo));
        EXPECT_EQ((packed >> 14) & 0x7F, static_cast<std::uint32_t>(p.bit));
        EXPECT_EQ((packed >> 21) & 0x3F, static_cast<std::uint32_t>(p.width));
    }
    EXPECT_EQ(link.plc->FindIoPoint("D.IN:10", qvfdrv::AnySection), 0u);

    // Bindings outside the PLC's modules bind nothing.
    std::int16_t none = 77;
    std::uint8_t bit = 77;
    link.plc->BindAnalogInput(5, 1, &none);
    link.plc->BindDigitalOutput(1, 1, &bit);
    link.plc->image[1][0] = 0x55;
    link.plc->CopyInputs();
    link.plc->CopyOutputs();
    EXPECT_EQ(none, 77);
    EXPECT_EQ(link.plc->image[3][6], 0);

    // SendCmd stops at the caller's buffer, reading itself or with the receive thread taking the replies.
    StopModbus();
    // The expected result is the smaller of the length asked for and the room in the buffer.
    const struct {
        int length, room, expected;
    } commands[] = {{36, 36, 36}, {36, 4, 4}, {4, 36, 4}, {0, 8, 0}};
    for (bool threaded : {false, true}) {
        FieldBus::ClearError();
        if (threaded) {
            ASSERT_TRUE(ModBusPLC());
        } else {
            ASSERT_EQ(link.plc->Connect(), 1);
            // Without the receive thread SendCmd() waits on the socket itself; the limit keeps a
            // missing reply from blocking the test.
            link.plc->socket.SetReceiveTimeout(2000);
        }
        for (const auto& c : commands) {
            SCOPED_TRACE(testing::Message() << threaded << " " << c.length << " " << c.room);
            // Larger than the largest room of 36, so that buffer[c.room] is a marker byte inside
            // the array.
            std::uint8_t buffer[40];
            std::memset(buffer, 0xEE, sizeof buffer);
            EXPECT_EQ(link.plc->SendCmd(m221::kReadSdo, 12, c.length, buffer, c.room), c.expected);
            if (c.expected > 3) {
                EXPECT_EQ(buffer[1], 0);
                EXPECT_EQ(buffer[3], 1);
            }
            EXPECT_EQ(buffer[c.room], 0xEE) << "nothing past the caller's buffer";
        }
        StopModbus();
    }
}
