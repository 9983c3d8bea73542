// Gateway start-up against the simulator: firmware check and download, line configuration, network scan,
// node configuration and mapping; the firmware download protocol; gateway node operations.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "gateway_fixture.h"
#include "test_util.h"

using namespace gwtest;

namespace {

// An S-record file made by srec_cat from lines of random bytes; S3 data records and an S7 end record.
std::string MakeFirmware(const std::string& folder, const std::string& name, int bytes) {
    // With 46 characters to a line, an S3 record spends 14 on type, count, address and checksum,
    // which leaves 32 hex digits or 16 data bytes. The 700 bytes of the start test thus give 44
    // data records. The conversion runs only if the random file was written, so a failure of
    // either step shows in the exit code.
    const std::string bin = folder + "/" + name + ".bin";
    const std::string out = folder + "/" + name;
    const std::string command = "python3 -c \"import os,sys; open(sys.argv[1],'wb').write(os.urandom(" +
                                std::to_string(bytes) + "))\" " + bin + " && srec_cat " + bin +
                                " -binary -execution-start-address=0 -o " + out + " -motorola -address-length=4 -line-length=46";
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return out;
}

// A file of n short lines ending in an S7 record.
std::string MakeLines(const std::string& folder, const std::string& name, int n, const std::string& ending = "\n") {
    const std::string path = folder + "/" + name;
    std::ofstream f(path, std::ios::binary);
    // The loop writes n - 1 data lines and the S7 record makes the nth, so the count passed in is
    // the total that the download reports. The width holds for one number only and is set again
    // for each.
    for (int i = 1; i < n; ++i) f << "S3090000" << std::setw(4) << std::setfill('0') << i << "AABBCC" << ending;
    f << "S70500000000FA" << ending;
    return path;
}

// The file's lines as the gateway should receive them.
gwsim::Bytes WithCrLf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string line;
    gwsim::Bytes out;
    while (std::getline(f, line)) {
        // getline takes away only the line feed. Without this step a file with CR LF endings would
        // come out with two carriage returns a line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.insert(out.end(), line.begin(), line.end());
        out.push_back('\r');
        out.push_back('\n');
    }
    return out;
}

}  // namespace

// Adds a firmware folder of the test's own, so that a start finds just the files the test has put
// there. The base SetUp runs first, and the base TearDown clears the folder list before the
// directory goes with the fixture object.
class GatewayStart : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        vzb::firmwareFolders() = {dir.path()};
    }
    qvtest::TempDir dir;
};

TEST_F(GatewayStart, FirmwarePacketsEchoAndChecksum) {
    struct Case {
        const char* what;
        int lines;
        std::vector<int> packets;
    };
    // Packets take ten lines where the count is not a multiple of ten: 25 goes as 10, 10 and 5.
    // The 20 lines would end on a full packet of ten and go in nines as 9, 9 and 2. The 90 lines
    // divide by ten and by nine, so even nines end with a full packet.
    const Case cases[] = {
        {"25 lines", 25, {10, 10, 5}},
        {"20 lines: nine a packet", 20, {9, 9, 2}},
        {"90 lines end with a full packet", 90, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
        {"3 lines", 3, {3}},
    };
    gwsim::Options o;
    o.bootloader = true;
    StartSim(o);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = MakeLines(dir.path(), std::to_string(c.lines) + ".mhx", c.lines);
        const std::size_t before = sim->Downloads().size();
        // No Connect comes before this, so the update brings up its link itself. The last three
        // arguments have to reach the gateway unchanged and are compared below as line, node and
        // third.
        ASSERT_TRUE(VZB204::UpdateFirmware(Gateway(), "GW1 CPU", file.c_str(), vzb::FwNode, 1, 9, 3));
        const auto downloads = sim->Downloads();
        ASSERT_EQ(downloads.size(), before + 1);
        const gwsim::Download& d = downloads.back();
        EXPECT_EQ(d.packets, c.packets);
        EXPECT_EQ(d.lines, static_cast<std::uint32_t>(c.lines));
        EXPECT_TRUE(d.checksumOk);
        // The file has bare line feeds, yet the image must have arrived with CR LF, so the
        // comparison is made with the converted file.
        EXPECT_EQ(d.image, WithCrLf(file));
        EXPECT_EQ(d.line, 1);
        EXPECT_EQ(d.node, 9);
        EXPECT_EQ(d.third, 3);
        // The simulator left its boot loader after the accepted end; back into it for the next case.
        sim->Stop();
        sim = std::make_unique<gwsim::GatewaySim>(o);
        ASSERT_TRUE(sim->Start());
    }
}

TEST_F(GatewayStart, RefusedFirmware) {
    struct Case {
        const char* what;
        std::string file;
        int refusals;
        bool ok;
        std::size_t downloads;
    };
    // The first three files can never be downloaded: a record of about 2000 characters fits no
    // packet, the second file has no S7 record at its end, and the third does not exist. They are
    // refused without a download being recorded.
    std::string longLine = dir.path().string() + "/long.mhx";
    {
        std::ofstream f(longLine);
        f << "S3" << std::string(2000, 'A') << "\nS70500000000FA\n";
    }
    std::string noEnd = dir.path().string() + "/noend.mhx";
    std::ofstream(noEnd) << "S30900000000AABBCC00\nS30900000004AABBCC00\n";
    // The number of refusals probes the retry: after one the second attempt succeeds, after two
    // the update gives up. The file for the single refusal already has CR LF endings, which must
    // not be doubled on the way.
    const Case cases[] = {
        {"a line longer than a packet", longLine, 0, false, 0},
        {"no termination record", noEnd, 0, false, 0},
        {"missing file", dir.path().string() + "/absent.mhx", 0, false, 0},
        {"end refused once: the second attempt sends the whole file again",
         MakeLines(dir.path(), "ok.mhx", 12, "\r\n"), 1, true, 1},
        {"end refused twice", MakeLines(dir.path(), "ok2.mhx", 12), 2, false, 0},
    };
    gwsim::Options o;
    o.bootloader = true;
    StartSim(o);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->Stop();
        // A new simulator for each case starts with no downloads and no refusals left over. The
        // old one is stopped first because both use the same address and ports.
        sim = std::make_unique<gwsim::GatewaySim>(o);
        ASSERT_TRUE(sim->Start());
        sim->RefuseEndRequests(c.refusals);
        qvtest::LogRingCapture log;
        EXPECT_EQ(VZB204::UpdateFirmware(Gateway(), "GW1 CPU", c.file.c_str(), vzb::FwCpu, 0, 0, 0), c.ok);
        const auto downloads = sim->Downloads();
        // Only accepted downloads are counted, so the successful retry gives 1 and not 2, and an
        // end refused twice gives 0.
        ASSERT_EQ(downloads.size(), c.downloads);
        if (c.ok) { EXPECT_EQ(downloads[0].image, WithCrLf(c.file)); }
        // The missing file is left out here and judged only by its result and the empty download
        // list.
        if (!c.ok && c.file.find("absent") == std::string::npos) {
            EXPECT_TRUE(Contains(log.Lines(), "VZB UpdateFirmware: failed!"));
        }
    }
}

TEST_F(GatewayStart, StartAllUpdatesTheCpuFirmwareAndStartsTheLines) {
    // The version is taken from the file's name: 120 against the simulator's 100 makes the start
    // download it.
    const std::string file = MakeFirmware(dir.path(), "VZB204M-120.mhx", 700);
    gwsim::Options o;
    o.cpuVersion = 100;
    StartSim(o, {{0, 5}, {1, 9}});
    // After the download the simulator reports 120, which matches the file, so the check after the
    // restart must not start a second download.
    sim->SetVersionsAfterDownload(120, 9999);
    sim->SetLcanSequence({2, 2, 2, 3});  // the first answers the status query after the failed scan read
    // The list gives the order of the devices along the line: 0 stands for the gateway, 5 for the
    // node, and 0xFF ends it ahead of the zeros that fill the rest of the array.
    const std::uint8_t line0[17] = {0, 5, 0xFF};
    FieldBus::SetLineTopology(1, 0, line0);
    ACC_DEV* node5 = FieldBus::FindGatewayNode(1, 0, 5);
    ACC_DEV* node9 = FieldBus::FindGatewayNode(1, 1, 9);
    std::uint64_t in[3] = {}, out = 0x42;
    node5->AddRxPDO(&in[0], 0, 0);
    node5->AddRxPDO(&in[1], 0, 0);
    // Only the low 16 bits travel in the map request, so 0x10020 must arrive as 0x0020 in its
    // bytes 12 and 13.
    node5->rxSettings[1] = 0x10020;
    // One node is watched by heartbeat and the other by guarding, so that both forms of the
    // configuration request are covered by one start.
    node5->nodeFlags = accdev::kNodeHeartbeat;
    node5->AddTxPDO(&out, 0);
    node9->AddRxPDO(&in[2], 0, 0);
    node9->nodeFlags = accdev::kNodeGuarded;
    qvtest::LogRingCapture log;

    ASSERT_TRUE(VZB204::StartAll());

    EXPECT_EQ(Gateway()->state.load(), 2);
    EXPECT_TRUE(Contains(log.Lines(), "Update CPU firmware from 100 to 120"));
    const auto downloads = sim->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].kind, vzb::FwCpu);
    EXPECT_TRUE(downloads[0].checksumOk);
    EXPECT_EQ(downloads[0].image, WithCrLf(file));
    for (const char* text : {"Can0 network scan", "     >------ VZB204:0", "    +------ Node5 can_id:0 node_id:5",
                             "VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_INIT", "VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_READY",
                             "VZB_CONF_MAPPED_IN: 3 entries"})
        EXPECT_TRUE(Contains(log.Lines(), text)) << text;

    // The order of the commands after the download, heartbeats left out.
    std::vector<std::uint32_t> codes;
    // Everything up to the reset, code 16, belongs to the first version check and the download and
    // is skipped. Heartbeats, code 13, come from their own thread and could fall anywhere in the
    // list.
    bool afterReset = false;
    for (const auto& r : sim->Requests()) {
        const std::uint32_t code = U32(r, 0);
        if (code == 16) afterReset = true;
        else if (afterReset && code != 13) codes.push_back(code);
    }
    // Node 1 is not on line 0: its failed read asks for the line status once.
    const std::vector<std::uint32_t> expected = {0, 5, 15, 3, 3, 7, 1, 1, 6, 7, 7, 7, 10, 10, 10, 4};
    EXPECT_EQ(codes, expected);

    const auto configs = sim->Requests(1);
    ASSERT_EQ(configs.size(), 2u);
    // Byte 15 tells the two kinds of node apart, 0x42 for heartbeat and 0x81 for guarding, and
    // each kind fills its own fields: bytes 22, 24 and 30 here, bytes 16 and 20 for the guarded
    // node.
    const auto& hb = configs[0];
    EXPECT_EQ(hb[5], 5);
    EXPECT_EQ(hb[6], 1);
    EXPECT_EQ(hb[7], 14);
    EXPECT_EQ(hb[8], 0x88);
    EXPECT_EQ(hb[9], 0x88);
    EXPECT_EQ(hb[10], 0x80);
    EXPECT_EQ(hb[15], 0x42);
    EXPECT_EQ(vzb::u16At(hb.data() + 22), 500);
    EXPECT_EQ(vzb::u16At(hb.data() + 24), 1000);
    EXPECT_EQ(hb[30], 127);
    const auto& guarded = configs[1];
    EXPECT_EQ(guarded[4], 1);
    EXPECT_EQ(guarded[15], 0x81);
    EXPECT_EQ(vzb::u16At(guarded.data() + 16), 500);
    EXPECT_EQ(guarded[20], 4);
    const auto maps = sim->Requests(10);
    ASSERT_GE(maps.size(), 3u);
    // Counted from the end, this is the middle one of the three map requests: the second input of
    // node 5, whose setting was changed above.
    EXPECT_EQ(maps[maps.size() - 2][8], 2);
    EXPECT_EQ(vzb::u16At(maps[maps.size() - 2].data() + 12), 0x0020);

    // The first output record went out with the start; the heartbeat runs.
    ASSERT_TRUE(sim->WaitFor([&] { return !sim->OutputRecords().empty(); }, 3000));
    EXPECT_EQ(vzb::u64At(sim->OutputRecords()[0].data() + 8), 0x42u);
    ASSERT_TRUE(sim->WaitFor([&] { return !sim->Requests(13).empty(); }, 3000));
    EXPECT_TRUE(node5->IsConnected());

    VZB204::DisconnectAll();
    // Disconnecting says goodbye with a single code 25 before the sockets close.
    EXPECT_EQ(sim->Requests(25).size(), 1u);
    EXPECT_LT(Gateway()->commandSocket, 0);
}

TEST_F(GatewayStart, StartFromTheBootLoaderAndWithoutFiles) {
    struct Case {
        const char* what;
        bool bootloader, cpuFile;
        std::uint32_t cpu;
        bool started;
        const char* logged;
        std::size_t downloads;
    };
    // With only the boot loader running, a file is needed whatever its version: 7 is downloaded
    // although 9999 is set. A running user program starts without a file even if it is old, and
    // version 9999 is not replaced by the 7 on disk.
    const Case cases[] = {
        {"boot loader only", true, true, 9999, true, "Connected to bootloader", 1},
        {"boot loader without a file", true, false, 9999, false, "no VZB204M firmware file", 0},
        {"old firmware and no file", false, false, 100, true, "CPU firmware 100 kept: no firmware file", 0},
        {"version 9999 is kept", false, true, 9999, true, "VZB_CONF_MAPPED_IN: 1 entries", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an empty folder. In a shared one, the file of the first case would be
        // found by the second, which must fail for want of one.
        qvtest::TempDir files;
        vzb::firmwareFolders() = {files.path()};
        if (c.cpuFile) MakeLines(files.path(), "VZB204M-7.mhx", 15);
        gwsim::Options o;
        o.bootloader = c.bootloader;
        o.cpuVersion = c.cpu;
        // A failed ASSERT inside StartSim returns only from StartSim. This wrapper ends the test
        // as well, instead of going on without nodes.
        ASSERT_NO_FATAL_FAILURE(StartSim(o));
        sim->SetVersionsAfterDownload(9999, 9999);
        ACC_DEV* node = FieldBus::FindGatewayNode(1, 0, 5);
        ASSERT_NE(node, nullptr);
        std::uint64_t in = 0;
        node->AddRxPDO(&in, 0, 0);
        qvtest::LogRingCapture log;
        EXPECT_EQ(Gateway()->Init(), c.started ? vzb::InitStarted : vzb::InitNoConnection) << Joined(log.Lines());
        EXPECT_TRUE(Contains(log.Lines(), c.logged)) << c.logged;
        EXPECT_EQ(sim->Downloads().size(), c.downloads);
        VZB204::DisconnectAll();
        FieldBus::DeleteNodes();
        sim->Stop();
    }
}

// The gateway's ports lie in the range of source ports. A gateway in its boot loader has no command port open: an
// attempt at it that met itself would be taken for the user program, answer the controller with its own requests
// and hold the port that the user program opens once the download is in.
TEST_F(GatewayStart, ABootLoaderIsNotTakenForTheUserProgramByAConnectThatMeetsItself) {
    // The source port range belongs to the network namespace that main enters, so narrowing it
    // does not touch the rest of the machine. The gateway's address is local there, and this is
    // what lets a connect meet itself: source and target can be the same address and port.
    const std::string range = "/proc/sys/net/ipv4/ip_local_port_range";
    const std::string before = qvtest::readFile(range);
    // The only source port left is the command port: every attempt at it would meet itself.
    if (qvtest::run("echo '50000 50000' > " + range).exitCode != 0)
        GTEST_SKIP() << "the namespace's source ports cannot be set";
    // The destructor puts the range back on every way out, including an ASSERT that leaves the
    // test early. Later tests would otherwise have a single source port.
    struct Restore {
        std::string range, before;
        ~Restore() { qvtest::writeFile(range, before); }
    } restore{range, before};
    gwsim::Options o;
    o.bootloader = true;
    ASSERT_NO_FATAL_FAILURE(StartSim(o));
    qvtest::LogRingCapture log;
    // The boot loader listens on another port, so a connection to it from source port 50000 does
    // not meet itself and can still succeed.
    EXPECT_EQ(Gateway()->Connect(), vzb::ConnectedBootloader) << Joined(log.Lines());
    // No attempt that met itself sits in TIME_WAIT on the command port, where the user program will listen.
    const qvtest::CommandResult waiting =
        qvtest::run("ss -tanH state time-wait '( sport = :50000 and dport = :50000 )'");
    EXPECT_EQ(waiting.exitCode, 0);
    EXPECT_EQ(waiting.output, "");
}

TEST_F(GatewayStart, LineStatusPolling) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> statuses;
        bool ok;
        std::size_t minPolls, maxPolls;
    };
    // A status of 2 means keep polling, and 0 ends it well: {2, 2, 0} takes exactly three polls.
    // Values 1 and 8 end it at once as errors. The value 5 is neither, so polling goes on until a
    // limit, and a loop without pauses would far exceed the 30 polls allowed.
    const Case cases[] = {
        {"initialising then OK", {2, 2, 0}, true, 3, 3},
        {"error", {1}, false, 1, 1},
        {"critical error", {2, 8}, false, 2, 2},
        {"unknown value: paced and limited", {5}, false, 2, 30},
    };
    StartSim();
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->ClearRecords();
        sim->SetLcanSequence(c.statuses);
        EXPECT_EQ(Gateway()->GetLcanStatus(), c.ok);
        const std::size_t polls = sim->Requests(7).size();
        EXPECT_GE(polls, c.minPolls);
        EXPECT_LE(polls, c.maxPolls);
    }
}

TEST_F(GatewayStart, ScanReportsMissingNodes) {
    StartSim({}, {{0, 5}});
    MakeNode(0, 6);  // expected but not on the line
    const std::uint8_t line0[17] = {5, 0, 6, 0xFF};
    // The gateway stands between the two nodes here, so the scan has to draw it in second place
    // and not always at the head of the line.
    FieldBus::SetLineTopology(1, 0, line0);
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    qvtest::LogRingCapture log;
    // A missing node is drawn with a broken connection but does not make the scan fail.
    EXPECT_TRUE(Gateway()->ScanNetwork());
    const auto lines = log.Lines();
    EXPECT_TRUE(Contains(lines, "    +------ Node5 can_id:0 node_id:5"));
    EXPECT_TRUE(Contains(lines, "     >------ VZB204:0"));
    EXPECT_TRUE(Contains(lines, "    +--//-- Node6 can_id:0 node_id:6"));
}

TEST_F(GatewayStart, NodeOperations) {
    StartSim({}, {{0, 5}});
    ACC_DEV* node = FieldBus::FindGatewayNode(1, 0, 5);
    ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
    sim->SetObject(0, 5, 0x6064, 0, {1, 2, 3, 4});
    struct Case {
        const char* what;
        bool live, connected;
        std::function<std::uint32_t()> run;
        std::uint32_t result;
        std::int32_t error;
        std::size_t traffic;
    };
    std::uint8_t buffer[8] = {};
    const std::uint8_t value[2] = {6, 0};
    // A node that is not live reports success without any traffic, while a live one that is not
    // connected fails with an error, also without traffic. A read returns the number of bytes. A
    // failure at the gateway costs two requests, the command and the status query after it, and
    // raises 413 for a read and 414 for a write.
    const Case cases[] = {
        {"write, not live", false, false, [&] { return node->SendSDO(0x6040, 0, 2, value) ? 1u : 0u; }, 1, 0, 0},
        {"read, not live", false, false, [&] { return node->ReadSDO(0x6064, 0, 4, buffer, true); }, 1, 0, 0},
        {"write, not connected", true, false, [&] { return node->SendSDO(0x6040, 0, 2, value) ? 1u : 0u; }, 0,
         fieldbus::ErrNodeNotConnected, 0},
        {"read", true, true, [&] { return node->ReadSDO(0x6064, 0, 4, buffer, true); }, 4, 0, 1},
        {"write", true, true, [&] { return node->SendSDO(0x6040, 0, 2, value) ? 1u : 0u; }, 1, 0, 1},
        {"read of a missing object", true, true, [&] { return node->ReadSDO(0x2222, 0, 4, buffer, true); }, 0, 413, 2},
        {"write refused", true, true, [&] {
             // The refusal is set inside the run, because setting it before the loop would also
             // hit the good write, which uses the same code.
             sim->FailCommand(2);
             return node->SendSDO(0x6040, 0, 2, value) ? 1u : 0u;
         }, 0, 414, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        sim->ClearRecords();
        node->live = c.live;
        node->SetConnected(c.connected);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(FieldBus::GetError().code, c.error);
        EXPECT_EQ(sim->Requests().size(), c.traffic);
    }
    // This is the last byte of the good read. The later read of a missing object used the same
    // buffer and must have left it alone.
    EXPECT_EQ(buffer[3], 4);
    // Without a file the node's firmware update resets the gateway and closes its links.
    EXPECT_EQ(node->UpdateFirmware(nullptr), 1);
    EXPECT_LT(Gateway()->commandSocket, 0);
    EXPECT_EQ(sim->Requests(16).size(), 1u);
}

// No simulator and no fixture are needed, since creating a node only takes its address apart and
// makes the gateway object, without connecting.
TEST(GatewayNodeAddress, AddressesAndConfigurationBytes) {
    VZB204::Install();
    struct Case {
        const char* address;
        bool made;
        int gateway, line, node;
    };
    const Case cases[] = {
        {"pelor_vzb:1->can1:14", true, 1, 1, 14},
        {"pelor_vzb:2->can0:3", true, 2, 0, 3},
        {"pelor_vzb:1->can0:4->can3:7", true, 1, 3, 7},
        {"x:pelor_vzb:1->can0:4", false, 0, 0, 0},
        {"pelor_vzb:33->can0:4", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ACC_DEV* node = FieldBus::CreateNode("n", c.address, nullptr);
        ASSERT_EQ(node != nullptr, c.made);
        if (!node) continue;
        EXPECT_EQ(node->gateway, c.gateway);
        EXPECT_EQ(node->line, c.line);
        EXPECT_EQ(node->nodeId, c.node);
        ASSERT_NE(VZB204::Find(c.gateway), nullptr);
        EXPECT_TRUE(VZB204::Find(c.gateway)->usedLines & (1u << c.line));
        std::uint64_t in[8];
        for (int i = 0; i < 8; ++i) node->AddRxPDO(&in[i], 0, 0);
        const std::uint8_t* config = static_cast<ACC_DEV_VZB*>(node)->ConfigBytes();
        EXPECT_EQ(config[0], 14);
        for (int i = 1; i < 8; ++i) EXPECT_EQ(config[i], 0x88);
    }
    // The nodes of all cases live until here, so both gateways must go in this one call.
    FieldBus::DeleteNodes();
    // The last node took its gateway with it.
    EXPECT_EQ(VZB204::Find(1), nullptr);
    EXPECT_EQ(VZB204::Find(2), nullptr);
}
