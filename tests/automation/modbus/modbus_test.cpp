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
    // Builds the driver without connecting; a test calls ModBusPLC to do that. The error latch is
    // shared by the whole process, so it is emptied first and an error from an earlier test cannot
    // be taken for one of this link.
    explicit Link(const char* address, const char* options = nullptr) {
        FieldBus::ClearError();
        plc = SchneiderPLC::Create("QV-Link::Dryer", 0, address, options);
        node = plc->Node();
    }
    // StopModbus comes first so that the receive thread has ended before the driver and then its
    // node are destroyed. Settings are shared too: resetting them keeps a shortened time-out from
    // reaching the next test.
    ~Link() {
        StopModbus();
        delete plc;
        FieldBus::DeleteNodes();
        FieldBus::ClearError();
        modbus::Settings() = {};
    }
    // One pass in the loop's order: received PDOs go into the driver's image and from there into
    // the bound inputs, then bound outputs go into the image and changed output PDOs are sent.
    // Another order would delay a value by a cycle.
    void Cycle() {
        FieldBus::ReceivePDOs();
        plc->CopyInputs();
        plc->CopyOutputs();
        FieldBus::SendPDOs();
    }
    // Runs cycles of 1 ms until the condition holds or the time is up.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            Cycle();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void RunFor(std::chrono::milliseconds span) {
        RunUntil([] { return false; }, span);
    }
    static bool ErrorIs(std::int32_t code) { return FieldBus::GetError().code == code; }

    SchneiderPLC* plc = nullptr;
    ACC_DEV_MODBUS* node = nullptr;
};

// Reads an image word, low byte first: 34 12 gives 0x1234. Modbus itself sends the high byte
// first.
std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

TEST(ModbusLink, PollsWritesAndWordOrderAgainstLibmodbusPlc) {
    plcsim::PlcSimulator sim("2.1.1.52", modbus::kPort);
    ASSERT_TRUE(sim.Listening());
    for (int i = 0; i < plcsim::kDiagnosticCount; ++i)
        sim.SetRegister(plcsim::kDiagnosticFirst + i, static_cast<std::uint16_t>(0x4200 | (i % 2)));
    sim.SetRegister(4, 0x1234);
    sim.SetRegister(5, 0x5678);
    Link link("modbus:52");
    ASSERT_NE(link.node, nullptr);
    ASSERT_TRUE(ModBusPLC());

    // The request headers and periods came from the driver's tables.
    const struct {
        // A header holds the two transaction bytes, the unit and the function, here 3 for reading
        // and 16 for writing registers. The other four bytes are first register and count, high
        // byte first: 0, 108, 0, 4 means four registers from 108.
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
    // Each digit is the low byte of one diagnostic register: 0x4200 gives 0 and 0x4201 gives 1,
    // over 18 registers.
    EXPECT_EQ(link.plc->Get("io_alarms", &alarms, 0), 1);
    EXPECT_STREQ(alarms, "010101010101010101");

    // Starts at 0xFF so that the 1 expected later proves the bit was copied in, and as a plain 0
    // or 1.
    ImageVar<std::uint8_t> in1 = 0xFF;
    ImageVar<std::int16_t> analog = 0;
    link.plc->BindDigitalInput(1, 5, &in1);
    link.plc->BindAnalogInput(3, 2, &analog);
    // Register 3 fills bytes 6 and 7 of input PDO 1, low byte first, so 0x0010 lands in byte 6.
    // The change comes about 100 ms into the counted run.
    sim.Schedule(300ms, 3, 0x0010);  // D.IN:1:5 is bit 4 of byte 6
    link.RunFor(200ms);  // the outputs' first writes after connecting
    sim.ClearRequests();
    link.RunFor(2500ms);

    std::map<std::uint16_t, int> counts;
    // The transaction's high byte names the PDO, E1 to E3 for inputs and F1 to F3 for outputs, so
    // counting by transaction counts the requests of each PDO.
    for (const auto& r : sim.Requests()) ++counts[r.transaction];
    // About twice a second for input 1, output 1 once a second, unchanged outputs 2 and 3 not at all.
    EXPECT_GE(counts[0xE100], 3);
    // 2500 ms at a period of 500 ms gives about 5 polls; the bounds leave two either way for
    // scheduling.
    EXPECT_LE(counts[0xE100], 7);
    EXPECT_GE(counts[0xE300], 2);
    EXPECT_LE(counts[0xE300], counts[0xE100]);
    EXPECT_GE(counts[0xF100], 1);
    EXPECT_LE(counts[0xF100], 4);
    EXPECT_EQ(counts[0xF200], 0);
    EXPECT_EQ(counts[0xF300], 0);
    EXPECT_EQ(FieldBus::GetError().code, 0);

    EXPECT_EQ(Bytes(link.plc->image[1], link.plc->image[1] + 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(analog, 0x5678);
    EXPECT_EQ(in1, 1);
    EXPECT_EQ(sim.Register(100) & 0x80, 0x80) << "output 1 carries its life bit";

    // A changed output goes out once, its words in wire order.
    ImageVar<std::int16_t> out = 0x1234;
    // A.OUT:5:1 is the first word of output PDO 2, which is written to the registers from 104 on
    // under transaction 0xF200.
    link.plc->BindAnalogOutput(5, 1, &out);
    sim.ClearRequests();
    link.RunFor(1200ms);
    counts.clear();
    for (const auto& r : sim.Requests()) ++counts[r.transaction];
    EXPECT_EQ(counts[0xF200], 1);
    EXPECT_EQ(sim.Register(104), 0x1234);

    // A register read while the receive thread runs gets its own reply, polls go on.
    std::uint8_t diag[36] = {};
    // Register 12 is the first diagnostic register, and 36 bytes are 18 registers. The bytes stay
    // in wire order: diag[0] is the high byte of 0x4200 and diag[3] the low byte of 0x4201.
    EXPECT_EQ(link.node->ReadSDO(12, 0, sizeof diag, diag, true), sizeof diag);
    EXPECT_EQ(diag[0], 0x42);
    EXPECT_EQ(diag[3], 1);
}

TEST(ModbusLink, ExceptionReplyBecomesEmergency) {
    const struct {
        std::uint8_t function, code;
        // An exception reply carries the function with its top bit set, and that byte becomes the
        // emergency code: 3 gives 0x83 and 16 (0x10) gives 0x90. The exception code goes into the
        // emergency's register field.
        std::uint16_t emergency;
    } cases[] = {{3, 2, 0x83}, {16, 4, 0x90}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        plcsim::PlcSimulator sim("2.1.1.52", modbus::kPort);
        ASSERT_TRUE(sim.Listening());
        Link link("modbus:52");
        ASSERT_TRUE(ModBusPLC());
        sim.SetException(c.function, c.code);
        link.plc->image[3][2] ^= 1;  // a write to answer
        ASSERT_TRUE(link.RunUntil([&] { return link.node->lastEmergencyCount > 0; }, 3000ms));
        EXPECT_EQ(link.node->LastEmergency().code, c.emergency);
        EXPECT_EQ(link.node->LastEmergency().reg, c.code);
        EXPECT_EQ(FieldBus::GetError().code, 0) << "an exception reply is no error";
    }
}

TEST(ModbusLink, ConnectionFailures) {
    // The unreachable PLC: error 461 once the (shortened) connect limit has passed.
    {
        // Set before ModBusPLC connects. Nothing listens at station 61, and the start has to go on
        // trying until the limit; the 1400 ms checked below allow for 100 ms of timer slack.
        modbus::Settings().connectLimitMs = 1500;
        Link link("modbus:61");
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ModBusPLC());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
        EXPECT_EQ(FieldBus::GetError().code, modbus::ErrConnectFailed);
        EXPECT_EQ(FieldBus::GetError().value1, 61);
        std::uint8_t b[4];
        FieldBus::ClearError();
        EXPECT_EQ(link.node->ReadSDO(12, 0, 4, b, true), 0u);
        EXPECT_EQ(FieldBus::GetError().code, modbus::ErrNotConnected);
    }
    // A PLC that stops answering: six time-outs end the receive thread with 460, sends then raise 461 and keep
    // the outputs unsent.
    {
        // Six time-outs of 150 ms come to about 900 ms, well inside the 8000 ms limit below.
        modbus::Settings().receiveTimeoutMs = 150;
        plcsim::RawPlc raw("2.1.1.53", modbus::kPort);
        ASSERT_TRUE(raw.Listening());
        Link link("modbus:53");
        ASSERT_TRUE(ModBusPLC());
        raw.SetSilent(true);
        ASSERT_TRUE(link.RunUntil([] { return Link::ErrorIs(modbus::ErrLinkLost); }, 8000ms));
        EXPECT_EQ(FieldBus::GetError().value1, 53);
        FieldBus::ClearError();
        std::uint32_t sent = link.node->pdosSent;
        // Flipping a byte of output PDO 2 makes a write due. The send fails with 461, and pdosSent
        // must not count it.
        link.plc->image[4][0] ^= 0xFF;
        ASSERT_TRUE(link.RunUntil([] { return Link::ErrorIs(modbus::ErrConnectFailed); }, 2000ms));
        EXPECT_EQ(link.node->pdosSent, sent);
    }
}

TEST(ModbusLink, LinkStartsAgainAfterItWasLost) {
    plcsim::PlcSimulator sim("2.1.1.52", modbus::kPort);
    ASSERT_TRUE(sim.Listening());
    // Gives the 18 registers the same low byte, which shows as one repeated digit: diagnostics(2)
    // sets 0x4202, and the alarm text reads 2 in each place.
    auto diagnostics = [&](std::uint16_t low) {
        for (int i = 0; i < plcsim::kDiagnosticCount; ++i)
            sim.SetRegister(plcsim::kDiagnosticFirst + i, static_cast<std::uint16_t>(0x4200 | low));
    };
    diagnostics(1);
    Link link("modbus:52");
    ASSERT_TRUE(ModBusPLC());
    EXPECT_STREQ(link.plc->AlarmText(), "111111111111111111");
    sim.DropConnections();
    ASSERT_TRUE(link.RunUntil([&] { return link.node->LinkLost(); }, 5000ms));

    // The operator acknowledges, the field bus stops and starts again.
    StopModbus();
    FieldBus::ClearError();
    diagnostics(2);
    // Emptied before the restart, so the read of register 12 found below must belong to the new
    // connection.
    sim.ClearRequests();
    ASSERT_TRUE(ModBusPLC());
    EXPECT_EQ(FieldBus::GetError().code, 0);
    EXPECT_STREQ(link.plc->AlarmText(), "222222222222222222") << "the diagnostic registers were read again";
    bool diagnosticRead = false;
    for (const auto& r : sim.Requests()) diagnosticRead |= r.transaction == 0xD0D0 && r.start == 12;
    EXPECT_TRUE(diagnosticRead);
    ImageVar<std::int16_t> out = 0x2345;
    link.plc->BindAnalogOutput(5, 1, &out);
    EXPECT_TRUE(link.RunUntil([&] { return sim.Register(104) == 0x2345; }, 3000ms));
    EXPECT_EQ(FieldBus::GetError().code, 0);
}

TEST(ModbusLink, StreamOutOfStepDropsTheLinkAndTheLossReachesTheOperator) {
    modbus::Settings().receiveTimeoutMs = 1000;
    plcsim::RawPlc raw("2.1.1.54", modbus::kPort);
    ASSERT_TRUE(raw.Listening());
    Link link("modbus:54");
    ASSERT_TRUE(ModBusPLC());
    ASSERT_TRUE(link.RunUntil([&] { return link.node->pdosReceived > 0; }, 3000ms));
    // A reply to input 1 claiming 300 bytes, its body that of a normal reply; the PLC keeps answering polls.
    Bytes liar = {0xE1, 0, 0, 0, 0x01, 0x2C, 0xFF, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    // The length 0x012C is 300, while 11 bytes follow the length field. A receiver that believed
    // it would swallow the next 289 bytes, which are answers to later polls.
    ASSERT_TRUE(raw.Inject(liar));
    ASSERT_TRUE(link.RunUntil([] { return FieldBus::GetError().code != 0; }, 3000ms));
    EXPECT_EQ(FieldBus::GetError().code, modbus::ErrUnknown);
    EXPECT_EQ(FieldBus::GetError().value2, modbus::BadLength);
    EXPECT_EQ(FieldBus::GetError().value3, 300);
    EXPECT_TRUE(link.RunUntil([&] { return !raw.Connected(); }, 3000ms)) << "the connection out of step is dropped";

    // The operator acknowledges the unknown error and learns that the link is gone.
    FieldBus::ClearError();
    ASSERT_TRUE(link.RunUntil([] { return FieldBus::GetError().code != 0; }, 2000ms));
    EXPECT_EQ(FieldBus::GetError().code, modbus::ErrLinkLost);
    EXPECT_EQ(FieldBus::GetError().value1, 54);

    // Started again, the link runs in step.
    StopModbus();
    FieldBus::ClearError();
    ASSERT_TRUE(ModBusPLC());
    const auto received = link.node->pdosReceived;
    EXPECT_TRUE(link.RunUntil([&] { return link.node->pdosReceived > received + 2; }, 3000ms));
    EXPECT_EQ(FieldBus::GetError().code, 0);
}

TEST(ModbusLink, MalformedRepliesAreRefused) {
    // Builds a reply with unit and function freely chosen. The length field counts the bytes after
    // itself: with the nine bytes of data the frame has 17 bytes, and the length is 17 - 6 = 11.
    auto frame = [](std::uint8_t t0, std::uint8_t unit, std::uint8_t function, Bytes body, int length = -1) {
        Bytes f = {t0, 0, 0, 0, 0, 0, unit, function};
        for (std::uint8_t b : body) f.push_back(b);
        int l = length >= 0 ? length : static_cast<int>(f.size() - 6);
        f[4] = static_cast<std::uint8_t>(l >> 8);
        f[5] = static_cast<std::uint8_t>(l);
        return f;
    };
    const Bytes data = {8, 0x12, 0x34, 0, 0, 0, 0, 0, 0};
    Bytes huge = frame(0xE1, 255, 3, Bytes(1600, 0));
    Bytes badProtocol = frame(0xE1, 255, 3, data);
    badProtocol[3] = 1;
    Bytes truncated = frame(0xE1, 255, 3, data);
    // The length still announces 11 bytes but 4 follow, so the receiver waits for the rest until
    // its time-out.
    truncated.resize(10);
    const struct {
        const char* name;
        Bytes bytes;
        std::int32_t code, detail;
        // True where the bad reply can be passed over whole, so that the good one sent after it
        // must still be taken. For the others the test stops once the error is checked.
        bool recovers;
    } cases[] = {
        {"unit id", frame(0xE1, 7, 3, data), modbus::ErrUnknown, modbus::BadUnitId, true},
        {"function", frame(0xE1, 255, 4, data), modbus::ErrUnknown, modbus::BadFunction, true},
        {"transaction E0", frame(0xE0, 255, 3, data), modbus::ErrUnknown, modbus::BadTransaction, true},
        {"transaction EF", frame(0xEF, 255, 3, data), modbus::ErrUnknown, modbus::BadTransaction, true},
        {"too short", frame(0xE1, 255, 3, {}), modbus::ErrUnknown, modbus::BadLength, true},
        {"byte count", frame(0xE1, 255, 3, {8, 1, 2}), modbus::ErrUnknown, modbus::BadByteCount, true},
        {"longer than buffer", huge, modbus::ErrUnknown, modbus::BadLength, false},
        {"trailing bytes", frame(0xE1, 255, 3, {2, 1, 2, 3, 4}), modbus::ErrUnknown, modbus::BadLength, true},
        {"protocol id", badProtocol, modbus::ErrUnknown, modbus::BadHeader, false},
        {"truncated", truncated, modbus::ErrLinkLost, 91, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modbus::Settings().receiveTimeoutMs = 1000;
        plcsim::RawPlc raw("2.1.1.54", modbus::kPort);
        ASSERT_TRUE(raw.Listening());
        Link link("modbus:54");
        ASSERT_TRUE(ModBusPLC());
        // From here on the polls stay unanswered, so the injected bytes are what the receiver has
        // to judge.
        raw.SetSilent(true);
        std::uint8_t before[6][8];
        std::memcpy(before, link.plc->image, sizeof before);
        ASSERT_TRUE(raw.Inject(c.bytes));
        ASSERT_TRUE(link.RunUntil([&] { return FieldBus::GetError().code != 0; }, 3000ms));
        EXPECT_EQ(FieldBus::GetError().code, c.code);
        EXPECT_EQ(FieldBus::GetError().value2, c.detail);
        // Rows 0 to 2 of the image are the inputs, 3 x 8 = 24 bytes; the output rows are left out
        // since the cycles may change them.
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
        // D.IN:1:5 sits at bit 6 x 8 + 4 = 52 and is one bit wide, D.OUT:2:16 at 48 + 15 = 63.
        // Analog points are 16 bits wide, so A.IN:2 at bit 32 is the third word. The pdo number
        // counts from 0 within its direction.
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
        // A result of 0 means not found. A real point cannot give it, because its width, kept from
        // bit 21 up, is at least 1.
        ASSERT_NE(packed, 0u);
        EXPECT_EQ((packed & 1) != 0, p.output);
        EXPECT_EQ((packed >> 10) & 0xF, static_cast<std::uint32_t>(p.pdo));
        EXPECT_EQ((packed >> 14) & 0x7F, static_cast<std::uint32_t>(p.bit));
        EXPECT_EQ((packed >> 21) & 0x3F, static_cast<std::uint32_t>(p.width));
    }
    EXPECT_EQ(link.plc->FindIoPoint("D.IN:10", qvfdrv::AnySection), 0u);

    // Bindings outside the PLC's modules bind nothing.
    ImageVar<std::int16_t> none = 77;
    ImageVar<std::uint8_t> bit = 77;
    link.plc->BindAnalogInput(5, 1, &none);
    link.plc->BindDigitalOutput(1, 1, &bit);
    link.plc->image[1][0] = 0x55;
    link.plc->CopyInputs();
    link.plc->CopyOutputs();
    EXPECT_EQ(none, 77);
    // D.OUT:2:16 is bit 63, so the first output of such a module is at bit 48, in byte 6, where an
    // accepted binding would show.
    EXPECT_EQ(link.plc->image[3][6], 0);

    // SendCmd stops at the caller's buffer, reading itself or with the receive thread taking the replies.
    StopModbus();
    // The result is the smaller of the bytes asked for and the room: 36 asked with room for 4
    // gives 4. Asking for nothing gives 0.
    const struct {
        int length, room, expected;
    } commands[] = {{36, 36, 36}, {36, 4, 4}, {4, 36, 4}, {0, 8, 0}};
    for (bool threaded : {false, true}) {
        FieldBus::ClearError();
        if (threaded) {
            ASSERT_TRUE(ModBusPLC());
        } else {
            ASSERT_EQ(link.plc->Connect(), 1);
            // Here the driver reads the reply itself, so the socket needs its own limit; in the
            // other mode the receive thread hands the reply over.
            link.plc->socket.SetReceiveTimeout(2000);
        }
        for (const auto& c : commands) {
            SCOPED_TRACE(testing::Message() << threaded << " " << c.length << " " << c.room);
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

// The bytes of a PLC's replies as the receive loop and the driver read them, straight from memory.
namespace {

// Builds a reply with a correct length field; t0 and t1 are the transaction. kData1 has 9 bytes,
// so the length is 2 + 9 = 11.
Bytes Frame(std::uint8_t t0, std::uint8_t function, const Bytes& data, std::uint8_t t1 = 0) {
    Bytes f = {t0, t1, 0, 0, 0, 0, modbus::kUnitId, function};
    f.insert(f.end(), data.begin(), data.end());
    f[4] = static_cast<std::uint8_t>((f.size() - 6) >> 8);
    f[5] = static_cast<std::uint8_t>(f.size() - 6);
    return f;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A reply too long for the receive buffer whose body holds what looks like a reply to input PDO 2.
Bytes Oversized(std::uint8_t t0, std::uint8_t t1) {
    // The length field becomes 1602, the 1600 body bytes with unit and function.
    Bytes body(1600, 0);
    const Bytes fake = Frame(0xE2, 3, {8, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66});
    // Had the receiver looked for a new frame inside the body, 0x66 bytes would turn up in input
    // PDO 2, which the tests expect to stay zero.
    std::copy(fake.begin(), fake.end(), body.begin() + 100);
    Bytes f = Frame(t0, 3, body, t1);
    return f;
}

// The frame with another value in its length field.
Bytes OverLength(Bytes frame, int length) {
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length);
    return frame;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A byte count of 8 and the registers 0x1234, 0x5678, 1 and 2 in wire order; kValue1 is the same
// data after the bytes of each word are swapped.
const Bytes kData1 = {8, 0x12, 0x34, 0x56, 0x78, 0, 1, 0, 2};
const Bytes kValue1 = {0x34, 0x12, 0x78, 0x56, 1, 0, 2, 0};

// Reads what the receive loop stored in the node; no cycle runs in the stream tests, so the
// driver's image is not involved.
Bytes Value(const ACC_DEV_MODBUS& node, int pdo) { return Bytes(node.rx[pdo].value, node.rx[pdo].value + 8); }

}  // namespace

TEST(ModbusLink, ReceiveLoopFramesAStream) {
    const Bytes none(8, 0);
    const struct {
        const char* name;
        Bytes stream;
        // Stream positions at which a read times out, one entry per time-out. Five zeros are five
        // time-outs before the first byte; 19 lies two bytes into the second reply, as the first
        // one is 17 bytes long.
        std::vector<std::size_t> timeouts;
        Bytes pdo1, pdo2, pdo3;
        // For ErrUnknown, detail and value are value2 and value3 of the error, with the PLC number
        // 52 in value1; for other errors they are value1 and value2.
        std::int32_t code, detail, value;
        std::uint16_t emergency;
        bool toTheEnd;  // false: the loop gave up before the last byte
    } cases[] = {
        {"several replies, junk before them skipped",
         Join({{0x00, 0x17, 0xD0}, Frame(0xE1, 3, kData1), Frame(0xE3, 3, {4, 0xAB, 0xCD, 0xEF, 0x01}),
               Frame(0xF1, 16, {0, 100, 0, 4}), Frame(0xE2, 0x83, {2})}),
         {}, kValue1, none, {0xCD, 0xAB, 0x01, 0xEF, 0, 0, 0, 0}, 0, 0, 0, 0x83, true},
        {"transaction ids E0 and past the declared inputs refused, the next taken",
         Join({Frame(0xE0, 3, kData1), Frame(0xE4, 3, kData1), Frame(0xEF, 3, kData1), Frame(0xE1, 3, kData1)}), {},
         kValue1, none, none, modbus::ErrUnknown, modbus::BadTransaction, 0xE0, 0, true},
        {"a reply longer than the receive buffer: out of step, nothing after it taken",
         Join({Oversized(0xE1, 0), Frame(0xE1, 3, kData1)}), {}, none, none, none, modbus::ErrUnknown,
         modbus::BadLength, 1602, 0, false},
        {"a length beyond any Modbus frame before a normal body: out of step, the replies after it not eaten",
         Join({Frame(0xE1, 3, kData1), OverLength(Frame(0xE2, 3, kData1), 255), Frame(0xE3, 3, kData1)}), {}, kValue1,
         none, none, modbus::ErrUnknown, modbus::BadLength, 255, 0, false},
        {"the longest length a Modbus frame can have is framed",
         Join({Frame(0xE1, 3, cat({251}, Bytes(251, 0x11))), Frame(0xE2, 3, kData1)}), {}, Bytes(8, 0x11), kValue1,
         none, 0, 0, 0, 0, true},
        {"five time-outs in a row, then replies go on", Frame(0xE1, 3, kData1), {0, 0, 0, 0, 0}, kValue1, none, none,
         0, 0, 0, 0, true},
        {"six time-outs in a row end the loop", Frame(0xE1, 3, kData1), {0, 0, 0, 0, 0, 0}, none, none, none, 0, 0, 0,
         0, false},
        // The start byte is gone with the time-out: the rest of that reply is skipped as junk, the next one taken.
        {"a time-out inside a header: link error, the stream taken up again",
         Join({Frame(0xE1, 3, kData1), Frame(0xE2, 3, kData1), Frame(0xE3, 3, kData1)}), {19}, kValue1, none, kValue1,
         modbus::ErrLinkLost, 52, 91, 0, true},
        {"bad protocol ids count as retries", Join({Bytes(6, 0xE1), Bytes(6, 0xE1), Frame(0xE1, 3, kData1)}), {},
         kValue1, none, none, modbus::ErrUnknown, modbus::BadHeader, 0xE1E1, 0, true},
    };
    // The longest accepted length is 254: unit, function, byte count and 251 data bytes pass,
    // while 255 puts the stream out of step. Of the refused transactions E0, E4 and EF the first
    // stays latched. A reply with 4 data bytes leaves the other 4 of the PDO at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link("modbus:52");
        ASSERT_NE(link.node, nullptr);
        modbus::MemorySource stream(c.stream.data(), c.stream.size(), c.timeouts);
        link.node->ReceiveFrames(stream);
        EXPECT_EQ(Value(*link.node, 0), c.pdo1);
        EXPECT_EQ(Value(*link.node, 1), c.pdo2);
        EXPECT_EQ(Value(*link.node, 2), c.pdo3);
        const auto error = FieldBus::GetError();
        EXPECT_EQ(error.code, c.code);
        if (c.code == modbus::ErrUnknown) {
            EXPECT_EQ(error.value1, 52);
            EXPECT_EQ(error.value2, c.detail);
            EXPECT_EQ(error.value3, c.value);
        } else if (c.code != 0) {
            EXPECT_EQ(error.value1, c.detail);
            EXPECT_EQ(error.value2, c.value);
        }
        EXPECT_EQ(link.node->LastEmergency().code, c.emergency);
        EXPECT_EQ(stream.Position() == c.stream.size(), c.toTheEnd);
    }
}

TEST(ModbusLink, CommandRepliesFromAStream) {
    Bytes diagnostic = {36};
    for (int i = 0; i < 18; ++i) diagnostic.insert(diagnostic.end(), {0x42, static_cast<std::uint8_t>(i % 3)});
    const Bytes good = Frame(0xD0, 3, diagnostic, 0xD0);
    const struct {
        const char* name;
        Bytes reply;
        int room, expected;
        int outOfStep = 0;  // the length that puts the stream out of step: nothing after it is read
    } cases[] = {
        {"diagnostic registers", good, 40, 36},
        {"more data than room", good, 4, 4},
        {"exception", Frame(0xD0, 0x83, {2}, 0xD0), 40, 0},
        {"byte count beyond the frame", Frame(0xD0, 3, {8, 1, 2}, 0xD0), 40, 0},
        {"another transaction", Frame(0xE1, 3, kData1), 40, 0},
        {"over-long, what its body holds not taken", Oversized(0xD0, 0xD0), 40, 0, 1602},
        {"a length beyond any Modbus frame", OverLength(good, 300), 40, 0, 300},
    };
    for (bool threaded : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (threaded ? " (receive loop)" : " (driver)"));
            Link link("modbus:52");
            ASSERT_NE(link.node, nullptr);
            // A reply to input PDO 1 follows: it must be read in step after the command's reply.
            const Bytes stream = Join({c.reply, Frame(0xE1, 3, kData1)});
            modbus::MemorySource from(stream.data(), stream.size());
            std::uint8_t buffer[41];
            std::memset(buffer, 0xEE, sizeof buffer);
            int got = 0;
            bool outOfStep = false;
            if (threaded) {
                // The buffer has to be announced before the loop runs, for the loop fills it when
                // the command's reply passes; EndCommand then gives the number of bytes.
                link.node->AwaitCommand(buffer, c.room);
                link.node->ReceiveFrames(from);
                got = link.node->EndCommand();
                outOfStep = from.Position() < stream.size();
            } else {
                // The driver reads the one reply itself. The loop then takes over the same source
                // where the driver stopped, which fails if the reply was not consumed to its exact
                // end.
                got = link.plc->ReadCommandReply(from, m221::kReadSdo, buffer, c.room, &outOfStep);
                // The driver drops a connection out of step: the receive loop never reads it.
                if (!outOfStep) link.node->ReceiveFrames(from);
            }
            EXPECT_EQ(got, c.expected);
            EXPECT_EQ(buffer[c.room], 0xEE) << "nothing past the room";
            if (c.expected > 3) {
                EXPECT_EQ(buffer[3], 1);
            }
            EXPECT_EQ(outOfStep, c.outOfStep != 0);
            if (c.outOfStep) {
                EXPECT_EQ(FieldBus::GetError().code, modbus::ErrUnknown);
                EXPECT_EQ(FieldBus::GetError().value2, modbus::BadLength);
                EXPECT_EQ(FieldBus::GetError().value3, c.outOfStep);
            }
            // kValue1 comes from the reply appended to the stream, so it proves that the position
            // after the command's reply was right.
            EXPECT_EQ(Value(*link.node, 0), c.outOfStep ? Bytes(8, 0) : kValue1);
            // Zero shows that the reply hidden in the oversized body was not taken.
            EXPECT_EQ(Value(*link.node, 1), Bytes(8, 0));
            if (c.expected == 36) {
                link.plc->SetAlarmText(buffer, got);
                EXPECT_STREQ(link.plc->AlarmText(), "012012012012012012");
            }
        }
    }
}
