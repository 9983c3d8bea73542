// The command link: connecting, the 64-byte exchange, its failures and the reporting of line errors.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "gateway_fixture.h"

using namespace gwtest;

namespace {

// Only the command code is filled in, at the start of the block, which is also where the tests
// read it back from the simulator's records with U32(r, 0).
VZB_BLOCK Request(std::uint32_t code) {
    VZB_BLOCK q;
    vzb::putU32(q.bytes, code);
    return q;
}

}  // namespace

// Each case builds its own simulator instead of calling StartSim, because the last one must leave
// it unstarted. The loop therefore also does the clean-up that TearDown does only once, at the end
// of the test.
TEST_F(GatewayTest, ConnectResults) {
    struct Case {
        const char* what;
        bool simRunning, bootloader;
        int result;
        const char* log;
        std::int32_t error;
    };
    const Case cases[] = {
        {"both ports", true, false, vzb::Connected, "Connected to userproc", 0},
        {"only the boot loader's port", true, true, vzb::ConnectedBootloader, "Connected to bootloader", 0},
        {"nothing listening", false, false, vzb::ConnectFailed, "Connect", vzb::ErrConnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        gwsim::Options o;
        o.bootloader = c.bootloader;
        sim = std::make_unique<gwsim::GatewaySim>(o);
        if (c.simRunning) { ASSERT_TRUE(sim->Start()); }
        ACC_DEV_VZB* node = MakeNode(0, 5);
        qvtest::LogRingCapture log;
        // The time is taken because a boot loader or no answer at all may be reported only after
        // the user program's port has been tried for the whole window.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Gateway()->Connect(), c.result);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(Contains(log.Lines(), c.log));
        EXPECT_EQ(FieldBus::GetError().code, c.error);
        // Reaching the boot loader does not count as a link: both sockets must be negative then
        // too, just as after a failed connect.
        if (c.result != vzb::Connected) {
            EXPECT_LT(Gateway()->commandSocket, 0);
            EXPECT_LT(Gateway()->eventSocket, 0);
            // Port 50000 was tried for the whole window, with pauses between the attempts.
            EXPECT_GE(took, std::chrono::milliseconds(vzb::timing().connectWindowMs));
            EXPECT_LT(log.Lines().size(), 20u);
        }
        (void)node;
        // Deleting the last node also removes its gateway, so the links are closed first. The next
        // case's MakeNode then starts with a fresh gateway.
        VZB204::DisconnectAll();
        FieldBus::DeleteNodes();
        sim->Stop();
    }
}

TEST_F(GatewayTest, ReconnectClosesTheEarlierSockets) {
    StartSim();
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    const int firstCommand = Gateway()->commandSocket;
    // The inode is remembered besides the number because the kernel hands out the lowest free
    // descriptor, so the second connect may get the same number for a different socket.
    struct stat before{};
    ASSERT_EQ(fstat(firstCommand, &before), 0);
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    // The first socket is gone: its descriptor is closed or, taken again by a new socket, names another one.
    struct stat after{};
    if (fstat(firstCommand, &after) == 0) { EXPECT_NE(after.st_ino, before.st_ino); }
}

TEST_F(GatewayTest, CommandExchangeAndLog) {
    StartSim({}, {{0, 5}});
    // The bytes are in wire order, so buffer[0] of the two-byte read below must be 0x37.
    sim->SetObject(0, 5, 0x6041, 0, {0x37, 0x06});
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    Gateway()->logLevel = 3;
    struct Case {
        const char* what;
        std::function<bool()> run;
        bool ok;
        std::vector<const char*> logged;
        std::vector<std::uint32_t> sent;  // command codes the gateway received
    };
    // The buffer stands outside the table because the lambdas hold references to it and run later,
    // in the loop.
    std::uint8_t buffer[8] = {};
    const Case cases[] = {
        {"version query is logged by name", [&] { VZB_BLOCK a; return Gateway()->Command(Request(0), a); }, true,
         {"VZB_GET_VERSION"}, {0}},
        {"hidden command is not logged",
         [&] { return Gateway()->ReadSDO(0, 5, 0x6041, 0, 2, buffer) == 2 && buffer[0] == 0x37; }, true, {}, {3}},
        {"failed SDO read names the object and asks for the line status",
         [&] { return Gateway()->ReadSDO(0, 5, 0x2000, 3, 4, buffer) != 0; }, false,
         {"VZB_READ_SDO can_id=0 node_id=5 COB=2000:03 error!"}, {3, 7}},
        {"unknown code", [&] { VZB_BLOCK a; return Gateway()->Command(Request(40), a); }, false,
         {"CODE 40", "CODE 40 error!"}, {40, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the records leaves only this case's requests for the exact comparison of codes
        // below.
        sim->ClearRecords();
        // The name is turned into a string because comparing two const char pointers would compare
        // addresses. The failure is set only now, as the case that needs it comes up.
        if (std::string(c.what) == "unknown code") sim->FailCommand(40);
        qvtest::LogRingCapture log;
        EXPECT_EQ(c.run(), c.ok);
        for (const char* text : c.logged) EXPECT_TRUE(Contains(log.Lines(), text)) << text;
        // An empty list makes the loop above check nothing, so the absence of the SDO line is
        // tested on its own.
        if (c.logged.empty()) { EXPECT_FALSE(Contains(log.Lines(), "VZB_READ_SDO")); }
        std::vector<std::uint32_t> codes;
        for (const auto& r : sim->Requests()) codes.push_back(U32(r, 0));
        // Order and number both count: a failed SDO read must give {3, 7}, the read and then a
        // single status query, with no details query when the lines report no error.
        EXPECT_EQ(codes, c.sent);
    }
}

TEST_F(GatewayTest, ReportCommandErrorRaisesByLineState) {
    StartSim({}, {{0, 5}, {1, 9}});
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    struct Case {
        const char* what;
        std::uint32_t line0, line1, flags;
        std::uint8_t node;
        bool failStatus, failDetails;
        std::int32_t code, v1, v2, v3;
        bool result;
    };
    const Case cases[] = {
        {"no line error", 0, 0, 0, 0, false, false, 0, 0, 0, 0, true},
        {"no devices on line 0", 0x20, 0, 1u << 2, 0, false, false, vzb::ErrNoDevices, 1, 1, 0, false},
        {"node not ready on line 1", 0, 0x20, 1u << 10, 9, false, false, vzb::ErrNodeNotReady, 1, 1, 9, false},
        {"other line error", 0x20, 0, 0, 0, false, false, vzb::ErrUnknown, 1, 0, 0, false},
        {"status query fails", 0, 0, 0, 0, true, false, vzb::ErrCommand, 1, 0, 0, false},
        {"details query fails", 0x20, 0, 0, 0, false, true, vzb::ErrCommand, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        // The failure of code 7 set in the fifth case must not last into the sixth, which needs a
        // good status reply to get as far as the details query.
        sim->ClearFailures();
        sim->ClearRecords();
        sim->SetLineStatus(0, c.line0, c.line1);
        const int line = c.line0 ? 0 : 1;
        sim->SetErrorDetails(line, 1002, c.flags, 0, c.node);
        // A failed command normally leads to a status query, so a failing 7 or 8 treated in the
        // same way would call for the next query without end. The counts below hold each to one.
        if (c.failStatus) sim->FailCommand(7);
        if (c.failDetails) sim->FailCommand(8);
        EXPECT_EQ(Gateway()->ReportCommandError(), c.result);
        const fieldbus::LatchedError e = FieldBus::GetError();
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.value1, c.v1);
        EXPECT_EQ(e.value2, c.v2);
        EXPECT_EQ(e.value3, c.v3);
        if (c.code == vzb::ErrNodeNotReady) {
            ASSERT_NE(e.text, nullptr);
            EXPECT_STREQ(e.text, " (Node9)");
        }
        // A failing status or details query is not followed by another one.
        EXPECT_LE(sim->Requests(7).size(), 1u);
        EXPECT_LE(sim->Requests(8).size(), 1u);
    }
}

// The pointers are compared, not the characters: five reports of the same node must hand out one
// and the same text, so repeated failures do not each make a new one.
TEST_F(GatewayTest, RepeatedNodeFailuresReuseOneText) {
    StartSim({}, {{1, 9}});
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    sim->SetLineStatus(0, 0, 0x20);
    sim->SetErrorDetails(1, 1002, 1u << 10, 0, 9);
    const char* first = nullptr;
    for (int i = 0; i < 5; ++i) {
        // Clearing the error makes sure that the pointer read below comes from this round's report
        // and not from the one before.
        FieldBus::ResetError();
        Gateway()->ReportCommandError();
        if (!first) first = FieldBus::GetError().text;
        EXPECT_EQ(FieldBus::GetError().text, first);
    }
}

TEST_F(GatewayTest, ReplyTimeoutAndLateReply) {
    StartSim();
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    Gateway()->StartCallbackThread();  // puts the reply time-out on the command link
    // The reply is held back until 300 ms after the controller has given up, so it arrives on a
    // link that is still open and lies in front of the next command's reply.
    sim->DelayReply(5, vzb::timing().replyTimeoutMs + 300);
    qvtest::LogRingCapture log;
    EXPECT_FALSE(Gateway()->ConfigureLines());
    EXPECT_TRUE(Contains(log.Lines(), "cmd code=5 (VZB_LCAN_REINIT_ALL) read failed!"));
    // The late reply of code 5 (status 0, no data) must not pass for the version reply.
    gwsim::Options o;
    VZB_BLOCK a;
    ASSERT_TRUE(Gateway()->Command(Request(0), a));
    // The expected versions come from a default Options, the same values that StartSim gave the
    // simulator. The late block would show other bytes here.
    EXPECT_EQ(vzb::u32At(a.bytes + 4), o.cpuVersion);
    EXPECT_EQ(vzb::u32At(a.bytes + 12), o.canVersion);
    // Exactly one block of 64 bytes was thrown away: the late reply, and nothing of the version
    // reply.
    EXPECT_EQ(Gateway()->staleBytesDropped, 64u);
}

TEST_F(GatewayTest, ClosedLinkFailsTheCommand) {
    StartSim();
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    // The simulator goes away after the connect, so the controller still holds a socket and learns
    // of the closed link only by using it.
    sim->Stop();
    qvtest::LogRingCapture log;
    VZB_BLOCK a;
    EXPECT_FALSE(Gateway()->Command(Request(6), a));
    EXPECT_TRUE(Contains(log.Lines(), "(VZB_LCAN_CONFIG_DONE)"));
}

TEST_F(GatewayTest, RequestLayouts) {
    StartSim({}, {{0, 5}});
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    // With the setting at 2, both 16-bit words of the code 15 request must read 250. The setting
    // is static and outlives this test, so it is set to 3 below, ahead of the first ASSERT that
    // could leave early.
    FieldBus::gatewayBitRate = 2;
    const std::uint8_t data[52] = {1, 2, 3};
    // The data of a write starts at byte 12 of the 64-byte block, so 64 - 12 = 52 bytes are the
    // most that fit and 53 must be refused before sending.
    const std::uint8_t tooLong[53] = {};
    EXPECT_TRUE(Gateway()->WriteSDO(0, 5, 0x6040, 1, 3, data));
    EXPECT_TRUE(Gateway()->WriteSDO(0, 5, 0x6040, 2, 52, data));
    EXPECT_FALSE(Gateway()->WriteSDO(0, 5, 0x6040, 3, 53, tooLong));
    EXPECT_TRUE(Gateway()->ConfigureLines());
    // The result is the entry number that also goes out in byte 4: PDO 2 gets 1, PDO 3 gets 2, and
    // switching PDO 2 off finds entry 1 again instead of taking a third.
    EXPECT_EQ(Gateway()->MapPDO(0, 5, 0, 2, 14, 0x1234, true), 1);
    EXPECT_EQ(Gateway()->MapPDO(0, 5, 0, 3, 14, 0, true), 2);
    EXPECT_EQ(Gateway()->MapPDO(0, 5, 0, 2, 14, 0, false), 1);
    EXPECT_TRUE(Gateway()->ConfMappedIn(2, 15, 14, 5, true));
    EXPECT_TRUE(Gateway()->PdoToPdoMap(0xC5200000, 0xC0200001));
    FieldBus::gatewayBitRate = 3;

    const auto writes = sim->Requests(2);
    ASSERT_EQ(writes.size(), 2u);  // the 53-byte write never left
    // A write holds the line in byte 4, the node in 5, the index in 6 and 7, the subindex in 8,
    // the length in 9 and the data from 12 on.
    EXPECT_EQ(writes[0][4], 0);
    EXPECT_EQ(writes[0][5], 5);
    EXPECT_EQ(vzb::u16At(writes[0].data() + 6), 0x6040);
    EXPECT_EQ(writes[0][8], 1);
    EXPECT_EQ(writes[0][9], 3);
    EXPECT_EQ(writes[0][12], 1);
    EXPECT_EQ(writes[0][14], 3);
    EXPECT_EQ(sim->Object(0, 5, 0x6040, 2).size(), 52u);
    const auto reinit = sim->Requests(5);
    ASSERT_EQ(reinit.size(), 1u);
    EXPECT_EQ(reinit[0][5], 3);
    const auto net = sim->Requests(15);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0][4], 1);
    EXPECT_EQ(net[0][5], 0);
    EXPECT_EQ(vzb::u16At(net[0].data() + 6), 250);
    EXPECT_EQ(vzb::u16At(net[0].data() + 8), 250);
    const auto maps = sim->Requests(10);
    // Three calls of MapPDO and one of ConfMappedIn share code 10. Byte 5 is 1 for switching on
    // and 0 for switching off.
    ASSERT_EQ(maps.size(), 4u);
    EXPECT_EQ(maps[0][4], 1);
    EXPECT_EQ(maps[0][5], 1);
    EXPECT_EQ(maps[0][8], 2);
    EXPECT_EQ(maps[0][10], 14);
    EXPECT_EQ(vzb::u16At(maps[0].data() + 12), 0x1234);
    EXPECT_EQ(maps[2][4], 1);
    EXPECT_EQ(maps[2][5], 0);
    EXPECT_EQ(maps[3][4], 2);
    EXPECT_EQ(maps[3][8], 255);  // PDO 15 means all
    const auto p2p = sim->Requests(26);
    ASSERT_EQ(p2p.size(), 1u);
    EXPECT_EQ(U32(p2p[0], 4), 1u);
    EXPECT_EQ(U32(p2p[0], 12), 0xC5200000u);
    EXPECT_EQ(U32(p2p[0], 16), 0xC0200001u);
}

TEST_F(GatewayTest, ReplyLengthAbove60IsClamped) {
    StartSim({}, {{0, 5}});
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    gwsim::Block64 reply{};
    // A length of 200 is more than the block and more than the caller's 128 bytes, so taking it as
    // it stands would run past both.
    reply[1] = 200;
    for (int i = 4; i < 64; ++i) reply[i] = static_cast<std::uint8_t>(i);
    sim->OverrideReply(3, reply);
    std::uint8_t buffer[128];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(Gateway()->ReadSDO(0, 5, 0x1008, 0, 100, buffer), vzb::kMaxReplyData);
    // The data starts at byte 4, which leaves 64 - 4 = 60 bytes: the last one, 63, lands in
    // buffer[59], and buffer[60] keeps its filler although 100 bytes were asked for.
    EXPECT_EQ(buffer[59], 63);
    EXPECT_EQ(buffer[60], 0xAA);
}
