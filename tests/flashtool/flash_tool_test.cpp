/*
 * Runs the built PelorFlash program as a child process against a simulated node on a CAN line kept
 * in a temporary folder, then compares its exit code, its output, the frames on the line and the
 * node's memory. A test makes the firmware file first, then opens the node, and starts the tool
 * last, since the node has to be there to answer. Node and tool meet through the folder in
 * QV_CANBUS_DIR. Tests that look at the frames open a listening port before the node, so that it
 * sees the exchange from its start.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flashtool/firmware_file.h"
#include "platform/canbus/can_bus.h"
#include "sim/bootloader/boot_node.h"
#include "srec_lines.h"
#include "test_util.h"

using namespace qv;
using namespace flashtest;
using namespace std::chrono_literals;
using qvtest::randomBytes;

namespace {

constexpr int kNode = 5;
// Every receive wait of the tool shrinks to a fifth; the node keeps pace.
constexpr const char* kStep = "QV_FLASH_RECV_STEP_MS=40";  // short, with room for a busy machine

// Standard output and standard error are kept apart, because the progress dots go to the one and
// the result text of -log to the other.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class FlashToolTest : public testing::Test {
protected:
    // Points the ports and nodes opened inside this process at the line in dir_; runTool gives the
    // tool the same folder. The variable belongs to the whole process, so TearDown takes it away
    // again.
    void SetUp() override { ::setenv("QV_CANBUS_DIR", (dir_ / "bus").c_str(), 1); }
    void TearDown() override { ::unsetenv("QV_CANBUS_DIR"); }

    ToolRun runTool(const std::string& args, const std::string& env = "") {
        // The env program applies its settings from left to right and the last one for a name
        // wins, so a caller's env can replace the bus folder or the 40 ms step. Input from
        // /dev/null lets a wait for a key meet the end of file instead of hanging the test.
        std::string command = fmt::format("env QV_CANBUS_DIR={} {} {} {}/flashtool/PelorFlash {} 2>{} </dev/null",
                                          (dir_ / "bus").string(), kStep, env, QV_BINARY_DIR, args,
                                          (dir_ / "err.txt").string());
        auto r = qvtest::run(command);
        return {r.exitCode, r.output, qvtest::readFile(dir_ / "err.txt")};
    }

    // srec_cat's rendering of the bytes at the offset, with the given address width.
    std::string srecCat(const std::string& bin, std::uint32_t offset, int addressBytes, const std::string& name) {
        auto in = dir_ / (name + ".bin");
        auto out = dir_ / name;
        qvtest::writeFile(in, bin);
        // The start address is set to the offset, so the end record carries a known value to
        // compare with the node's start address.
        auto r = qvtest::run(fmt::format("srec_cat {} -binary -offset {:#x} -o {} -motorola -address-length={} "
                                         "-execution-start-address={:#x} 2>&1",
                                         in.string(), offset, out.string(), addressBytes, offset));
        // An ASSERT needs a function that returns void, so a failed srec_cat is only recorded here
        // and the path is returned all the same.
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return out.string();
    }

    qvtest::TempDir dir_;
};

sim::BootSettings nodeSettings(bool inBootLoader, sim::BootFault fault = sim::BootFault::None, int faultAt = 1) {
    sim::BootSettings s;
    s.node = kNode;
    s.startInBootLoader = inBootLoader;
    // The ready message is repeated at this short interval, so a tool that starts to listen late
    // soon hears the next one.
    s.readyInterval = 20ms;
    s.fault = fault;
    s.faultAt = faultAt;
    return s;
}

// The first ready message goes out before the tool listens, the next only after a second.
sim::BootSettings quietAtFirst(sim::BootSettings s) {
    s.readyInterval = 1000ms;
    return s;
}

// True for an empty text too, so a caller that expects progress has to check the length as well.
bool onlyDots(const std::string& s) { return std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; }); }

}  // namespace

TEST_F(FlashToolTest, SrecCatFilesArriveByteExact) {
    struct Case {
        int addressBytes;
        std::uint32_t offset;
        std::size_t size;  // 1025: the last record holds a single byte
        bool reset;
        bool tailFirst = false;  // the last data record moved to the top of the file
    };
    const Case cases[] = {
        {2, 0x1000, 1025, true},
        {2, 0x1000, 1025, false, true},
        {3, 0x21000, 4000, false},
        {4, 0x81000000, 1025, true},
    };
    for (const auto& c : cases) {
        // The address width gives both digits of the format: 2 bytes make S19, 3 make S28 and 4
        // make S37.
        std::string format = fmt::format("S{}{}", c.addressBytes - 1, 11 - c.addressBytes);
        SCOPED_TRACE(format + (c.tailFirst ? " tail first" : ""));
        std::string bin = randomBytes(c.size, c.offset);
        std::string file = srecCat(bin, c.offset, c.addressBytes, "fw." + format);
        if (c.tailFirst) {
            std::vector<std::string> lines;
            std::istringstream in(qvtest::readFile(file));
            for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
            // Searches from the end, because a count record and the end record may follow the last
            // data record. The type digit is one less than the address width, so two-byte
            // addresses look for S1.
            auto last = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) {
                return l.size() > 1 && l[0] == 'S' && l[1] == static_cast<char>('0' + c.addressBytes - 1);
            });
            ASSERT_NE(last, lines.rend());
            std::string tail = *last;
            // The base of a reverse iterator points one element past the one it names, so it is
            // moved on by one first. The text was copied before this, as the erase destroys it.
            lines.erase(std::next(last).base());
            lines.insert(lines.begin() + 1, tail);  // after the header record
            std::string moved = file + ".moved";
            std::string text;
            for (const auto& l : lines) text += l;
            qvtest::writeFile(moved, text);
            // Makes sure that the move changed the order alone, so a later difference in memory
            // must come from the transfer.
            auto cmp = qvtest::run(fmt::format("srec_cmp {} {} 2>&1", file, moved));
            ASSERT_EQ(cmp.exitCode, 0) << "the same image in another order: " << cmp.output;
            file = moved;
        }

        // With -reset the node starts in its application and reaches the boot loader only through
        // the tool's request; without it the node has to be there already.
        sim::BootSettings settings = nodeSettings(!c.reset);
        // A record travels as count, address and data without its type digit, so the node cannot
        // tell the address width from it and has to be told.
        settings.addressBytes = c.addressBytes;
        sim::BootNode node("can0", settings);
        ASSERT_TRUE(node.isOpen());
        auto r = runTool(fmt::format("{}-log -node={} {}", c.reset ? "-reset " : "", kNode, file));

        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("Error code 0: Update done!\n"), std::string::npos) << r.err;
        const std::string head = "PelorFlash Version: 2.0.0\n", tail = "Press a key to exit.\n";
        // Guards the cuts below: with an output shorter than the last line, the subtraction would
        // wrap and substr would throw.
        ASSERT_GT(r.out.size(), head.size() + tail.size());
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        std::string dots = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
        EXPECT_TRUE(onlyDots(dots));
        // The number of dots must stay in this range for 1025 bytes as for 4000, so it follows the
        // share of the file sent and not its size.
        EXPECT_GE(dots.size(), 90u);
        EXPECT_LE(dots.size(), 101u);

        EXPECT_EQ(node.transfersDone(), 1);
        EXPECT_EQ(node.resetRequests(), c.reset ? 1 : 0);
        // An S8 end record is never sent: its count of 4 would read as the end marker.
        EXPECT_EQ(node.startAddress(), c.addressBytes == 3 ? std::nullopt : std::optional<std::uint32_t>(c.offset));
        auto memory = node.memory();
        std::string got;
        // Walks up from the offset and stops at the first gap, which relies on the memory being
        // ordered by address. The size check after it catches bytes stored anywhere else.
        for (const auto& [address, byte] : memory) {
            if (address != c.offset + got.size()) break;
            got += static_cast<char>(byte);
        }
        EXPECT_EQ(memory.size(), bin.size());
        EXPECT_TRUE(got == bin) << "memory differs from the file's data";
    }
}

TEST_F(FlashToolTest, EveryResultTheToolCanGive) {
    QVTEST_COST(25);
    enum class File { Good, Corrupt, LoneByte, Missing };
    struct Case {
        const char* name;
        File file;
        bool reset;
        std::optional<sim::BootSettings> node;  // none: nothing on the bus answers
        std::string env;
        int code;
        int resetRequests;  // -1: not looked at
        std::string nodeArg = "-node=5";
    };
    using F = sim::BootFault;
    // The same driver fault can end in different codes, depending on the step it hits. A refused
    // transmit gives 11 with -reset and 17 without; a failing read gives 10 at the start, but 16
    // when read@2 lets the first one pass. Six reset requests are the first try and five repeats,
    // made both when the answer is missing and when it is an abort.
    const std::vector<Case> cases = {
        {"node already in its boot loader", File::Good, false, nodeSettings(true), "", 0, 0},
        {"reset into the boot loader", File::Good, true, nodeSettings(false), "", 0, 1},
        {"other bytes before the ready message", File::Good, false, nodeSettings(true, F::Chatter), "", 0, -1},
        {"adapter found by the search", File::Good, false, nodeSettings(true), "QV_VCI2_BOARDS=10/7=can0", 0, -1},
        {"no adapter", File::Good, false, nodeSettings(true), "QV_VCI2_BOARDS=", 1, -1},
        {"bus cannot start", File::Good, false, std::nullopt, "QV_CANBUS_DIR=" + (dir_ / "plain" / "bus").string(), 9,
         -1},
        {"node number out of range", File::Good, true, nodeSettings(false), "", 1, 0, "-node=128"},
        {"wrong handshake answer", File::Good, false, nodeSettings(true, F::WrongHandshake), "", 1, -1},
        {"erase never reported", File::Good, false, nodeSettings(true, F::NoErased), "", 1, -1},
        {"missing file", File::Missing, true, nodeSettings(false), "", 2, 0},
        {"bad checksum fails before the reset", File::Corrupt, true, nodeSettings(false), "", 3, 0},
        {"lone one-byte record", File::LoneByte, true, nodeSettings(false), "", 3, 0},
        {"board gone on the reset retry", File::Good, true, nodeSettings(false, F::NoResetReply),
         "QV_VCI2_FAULT=prepare@2", 5, 1},
        {"line init refused", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=init", 6, -1},
        {"transmit queue refused", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=txqueue", 7, -1},
        {"receive queue refused", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=rxqueue", 8, -1},
        {"line start refused", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=start", 9, -1},
        {"receive queue unreadable at start", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=read", 10, -1},
        {"reset request refused by the driver", File::Good, true, nodeSettings(false), "QV_VCI2_FAULT=transmit", 11, 0},
        {"reset request unanswered", File::Good, true, nodeSettings(false, F::NoResetReply), "", 12, 6},
        {"reset request aborted", File::Good, true, nodeSettings(false, F::BadResetReply), "", 13, 6},
        {"nothing on the bus", File::Good, false, std::nullopt, "", 15, -1},
        {"node runs its firmware", File::Good, false, nodeSettings(false), "", 15, 0},
        {"ready message as a remote frame", File::Good, false, nodeSettings(true, F::RemoteReady), "", 16, -1},
        {"receive error while waiting", File::Good, false, quietAtFirst(nodeSettings(true)), "QV_VCI2_FAULT=read@2", 16,
         -1},
        {"frame refused by the driver", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=transmit", 17, -1},
        {"transmit queue stays full", File::Good, false, nodeSettings(true), "QV_VCI2_FAULT=busy", 17, -1},
        {"wrong block echo", File::Good, false, nodeSettings(true, F::WrongEcho, 2), "", 18, -1},
        {"missing block echo", File::Good, false, nodeSettings(true, F::NoEcho, 1), "", 18, -1},
        {"wrong final echo", File::Good, false, nodeSettings(true, F::WrongFinalEcho), "", 18, -1},
    };

    // No folder can be made below a plain file, so a bus folder placed under this path keeps the
    // line from starting.
    qvtest::writeFile(dir_ / "plain", "a file where a bus folder would go");
    std::string good = srecCat(randomBytes(300, 1), 0x1000, 2, "good.mhx");
    std::string corrupt = (dir_ / "corrupt.mhx").string();
    std::string text = qvtest::readFile(good);
    // S1, two count digits and four address digits take up the first 8 characters, and the first
    // data byte the next two, so this changes the second data byte. The record's checksum stays as
    // it was and no longer fits.
    text[text.find("S1") + 10] ^= 1;  // one data digit off
    qvtest::writeFile(corrupt, text);
    std::string lone = (dir_ / "lone.mhx").string();
    // The byte at 0x2000 touches no other record, as the first one covers only 0x1000 and 0x1001,
    // so there is nothing to merge it with.
    qvtest::writeFile(lone, rec('1', {0x10, 0x00, 0x11, 0x22}) + rec('1', {0x20, 0x00, 0x33}) + rec('9', {0, 0}));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round only, so the next case meets a new node with its own fault and its
        // counters at the start.
        std::optional<sim::BootNode> node;
        if (c.node) {
            node.emplace("can0", *c.node);
            ASSERT_TRUE(node->isOpen());
        }
        std::string file = c.file == File::Good      ? good
                           : c.file == File::Corrupt ? corrupt
                           : c.file == File::LoneByte ? lone
                                                      : (dir_ / "absent.mhx").string();
        auto r = runTool(fmt::format("{} {} {}", c.reset ? "-reset" : "", c.nodeArg, file), c.env);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_TRUE(onlyDots(r.out)) << r.out;
        EXPECT_EQ(r.err, "") << "standard error without -log";
        // The dots check also passes for no output, so a successful run has to show that it
        // printed some.
        if (c.code == 0) {
            EXPECT_FALSE(r.out.empty());
        }
        if (node && c.resetRequests >= 0) {
            EXPECT_EQ(node->resetRequests(), c.resetRequests);
        }
    }
}

TEST_F(FlashToolTest, StreamIsCutAtEveryEightyBytesAndEchoed) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> frameLengths;  // of the record stream, end marker included
        std::size_t dataBytes;
    };
    // 35 + 40 bytes, then a count byte: the next 8 bytes straddle byte 80 and go out as 4 + 4.
    std::string straddle = rec('1', cat({0x10, 0x00}, run(0, 32))) + rec('1', cat({0x10, 0x20}, run(32, 37))) +
                           rec('1', cat({0x10, 0x45}, run(69, 32))) + rec('9', {0x10, 0x00});
    // 40 + 36 + 3 bytes: the end marker is byte 80, so the final echo is the sum of nothing.
    std::string closing = rec('1', cat({0x20, 0x00}, run(0, 37))) + rec('1', cat({0x20, 0x25}, run(37, 33))) +
                          rec('9', {0x20, 0x00});
    // A record's count byte travels alone and the rest in frames of up to 8: 35 bytes go out as 1,
    // 8, 8, 8, 8, 2. In the first case 35 + 40 + 1 bytes make 76, so only 4 more fit before byte
    // 80.
    const std::vector<Case> cases = {
        {"record bytes straddle a block", straddle,
         {1, 8, 8, 8, 8, 2, 1, 8, 8, 8, 8, 7, 1, 4, 4, 8, 8, 8, 2, 1, 2, 1}, 101},
        {"end marker closes a block", closing, {1, 8, 8, 8, 8, 7, 1, 8, 8, 8, 8, 3, 1, 2, 1}, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir_ / "fw.mhx";
        qvtest::writeFile(path, c.text);
        // Opened before the node and the tool, and read only after the tool has ended; the frames
        // wait in the port until then.
        auto listener = canbus::openPort("can0");
        ASSERT_TRUE(listener);
        sim::BootNode node("can0", nodeSettings(true));
        auto r = runTool(fmt::format("-node={} {}", kNode, path.string()));
        ASSERT_EQ(r.exitCode, 0);

        std::vector<std::uint8_t> stream;
        std::vector<std::size_t> lengths;
        std::vector<int> echoes;
        int toolFrames = 0, nodeFrames = 0;
        // Ends once the line has been silent for 200 ms.
        while (auto f = listener->receive(200ms)) {
            // The counter moves only for frames to the node, since the id is tested first. Its
            // first two frames belong to the handshake and are no part of the stream.
            if (f->id == 0x640u + kNode && ++toolFrames > 2) {  // after "k" and "M"
                lengths.push_back(f->length);
                stream.insert(stream.end(), f->data, f->data + f->length);
            }
            // nodeFrames serves as a flag: ready messages and the handshake answer come before the
            // erase report and are passed over, and echoes are collected after it.
            if (f->id == 0x5C0u + kNode && f->data[0] == 'h') nodeFrames = 1;
            else if (f->id == 0x5C0u + kNode && nodeFrames > 0) echoes.push_back(f->data[0]);
        }
        EXPECT_EQ(lengths, c.frameLengths);
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.back(), 0x04);
        // Every 80 bytes and at the end the node echoes the sum since its last echo.
        std::vector<int> sums;
        int sum = 0;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            sum = (sum + stream[i]) & 0xFF;
            // The first case has 114 bytes, with echoes after byte 80 and after byte 114, the
            // second summing the last 34. The other case has exactly 80, so this branch runs once
            // and the closing zero is added after the loop.
            if ((i + 1) % 80 == 0 || i + 1 == stream.size()) {
                sums.push_back(sum);
                sum = 0;
            }
        }
        if (stream.size() % 80 == 0) sums.push_back(0);
        EXPECT_EQ(echoes, sums);
        EXPECT_EQ(node.memory().size(), c.dataBytes);
    }
}

TEST_F(FlashToolTest, StandAloneNodeHoldsWhatSrecCmpFindsEqual) {
    std::string file = srecCat(randomBytes(2000, 7), 0x80000000, 4, "fw.s37");
    std::string image = (dir_ / "received.s37").string();
    std::string log = (dir_ / "node.log").string();
    // The shell starts the simulator in the background and prints its process id. The simulator's
    // own output goes to the log, so the id is all that comes back here.
    auto started = qvtest::run(fmt::format("QV_CANBUS_DIR={} {}/sim/bootloader/sim_bootloader -bus=can0 -node=9 "
                                           "-address=4 -boot -ready-interval=20 -image={} -transfers=1 >{} 2>&1 & echo $!",
                                           (dir_ / "bus").string(), QV_BINARY_DIR, image, log));
    pid_t pid = std::atoi(started.output.c_str());
    // atoi gives 0 for a text without a number, and a kill of process 0 would signal the test's
    // own process group.
    ASSERT_GT(pid, 0);
    auto waitFor = [&](const std::string& text) {
        // Looks up to 500 times with 10 ms between, some 5 seconds. The file is read once more
        // afterwards, because the loop also ends when the time runs out.
        for (int i = 0; i < 500 && qvtest::readFile(log).find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        return qvtest::readFile(log).find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("node 9 on can0")) << qvtest::readFile(log);

    // The node is another process: allow it the tool's full pace on a busy machine.
    auto r = runTool("-node=9 " + file, "QV_FLASH_RECV_STEP_MS=200");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The signal may go out only after the node has reported the transfer, or it could end the
    // node before its work is done.
    EXPECT_TRUE(waitFor("transfer 1 done")) << qvtest::readFile(log);
    ::kill(pid, SIGTERM);
    auto cmp = qvtest::run(fmt::format("srec_cmp {} {} 2>&1", file, image));
    EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
}

TEST_F(FlashToolTest, ResetRequestDecodesAsCanopenSdoInTshark) {
    if (qvtest::run("command -v tshark >/dev/null").exitCode != 0) GTEST_SKIP() << "tshark not installed";
    struct Case {
        sim::BootFault fault;
        int code;
        std::string reply;  // tshark's reading of the node's first answer
    };
    // The ids are decimal here: 1413 is 0x585, the answer of node 5, and 1541 is 0x605, the
    // request to it. The abort row has no data bytes and the good one no abort code, so those
    // fields stay empty between the tabs.
    const Case cases[] = {
        {sim::BootFault::None, 0, "1413\t0x4800\t0x00\t\t\tDefault-SDO (tx): Initiate download response"},
        {sim::BootFault::BadResetReply, 13, "1413\t0x4800\t0x00\t\t0x08000020\tDefault-SDO (tx): Abort transfer"},
    };
    std::string file = srecCat(randomBytes(100, 3), 0x1000, 2, "fw.s19");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string pcap = (dir_ / "reset.pcap").string();
        auto recorder = canbus::openPort("can0");
        ASSERT_TRUE(recorder);
        {
            // Node and writer end with this block, so the capture is complete before tshark reads
            // it.
            sim::BootNode node("can0", nodeSettings(false, c.fault));
            EXPECT_EQ(runTool("-reset -node=5 " + file).exitCode, c.code);
            canbus::PcapWriter writer(pcap);
            while (auto f = recorder->receive(100ms)) writer.write(*f);
        }
        // tshark shows plain CAN data unless told to read it as CANopen. Only the first two lines
        // are kept, because an aborted request is sent again and would add more pairs.
        auto out = qvtest::run("tshark -r " + pcap +
                               " -d can.subdissector,canopen -Y 'can.id==0x605 || can.id==0x585' -T fields -e can.id"
                               " -e canopen.sdo.main_idx -e canopen.sdo.sub_idx -e canopen.sdo.data.bytes"
                               " -e canopen.sdo.abort_code -e _ws.col.Info 2>/dev/null | head -2");
        EXPECT_EQ(out.output, "1541\t0x4800\t0x00\t28000000\t\tDefault-SDO (rx): Initiate download request\n" + c.reply + "\n");
    }
}

TEST_F(FlashToolTest, DownloadCaptureHasNoAnswerBeforeWhatItAnswers) {
    if (qvtest::run("command -v tshark >/dev/null").exitCode != 0) GTEST_SKIP() << "tshark not installed";
    std::string file = srecCat(randomBytes(128 * 1024, 11), 0x10000, 3, "big.s28");
    std::string pcap = (dir_ / "download.pcap").string();
    {
        auto recorder = canbus::openPort("can0");
        ASSERT_TRUE(recorder);
        canbus::PcapWriter writer(pcap);
        // Shared by the two threads: set here once the tool has ended, read by the recorder
        // between frames.
        std::atomic<bool> done{false};
        // runTool blocks until the tool ends, so the recording needs its own thread. After done is
        // set it goes on until the line is silent for 100 ms, so the last frames are written too.
        std::thread record([&] {
            while (!done)
                if (auto f = recorder->receive(50ms)) writer.write(*f);
            while (auto f = recorder->receive(100ms)) writer.write(*f);
        });
        sim::BootNode node("can0", nodeSettings(true));
        // Some 1,600 echoes, each awaited, beside the recorder: the tool's full pace on a busy machine.
        auto r = runTool(fmt::format("-node={} {}", kNode, file), "QV_FLASH_RECV_STEP_MS=200");
        done = true;
        // Must come before the ASSERT below: a failed ASSERT leaves the function, and destroying a
        // thread that was not joined ends the whole program.
        record.join();
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    auto out = qvtest::run("tshark -r " + pcap + " -T fields -e can.id -e data.data 2>/dev/null");
    ASSERT_EQ(out.exitCode, 0);

    // The tool's "k" and "M", then the record stream; the node's ready messages, "M", "h", then one echo per
    // 80 bytes of the stream and one after its end.
    std::istringstream lines(out.output);
    int toolFrames = 0;
    std::size_t streamBytes = 0;
    bool handshakeAnswered = false, erased = false;
    std::vector<std::size_t> bytesBeforeEcho;
    std::string early;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        unsigned id = 0;
        std::string data;
        fields >> id >> data;
        // With or without colons between the bytes, two hex digits per byte remain, which is what
        // the division by 2 relies on.
        std::erase(data, ':');
        if (data.empty()) continue;
        if (id == 0x640u + kNode) {
            if (++toolFrames > 2) streamBytes += data.size() / 2;
        } else if (id == 0x5C0u + kNode) {
            // The latest stage is tested first, because an echo may have any value, including 4d
            // or 68, and must not be taken for a handshake answer or an erase report.
            if (erased) {
                // Notes how much of the stream was recorded ahead of this echo.
                bytesBeforeEcho.push_back(streamBytes);
            } else if (handshakeAnswered) {
                erased = data.substr(0, 2) == "68";
                if (!erased) early += "an answer before the erase report; ";
            } else if (data.substr(0, 2) == "4d") {
                handshakeAnswered = true;
                // The handshake request is the tool's second frame, so at least two must have been
                // recorded before its answer.
                if (toolFrames < 2) early += "the handshake answered before it was sent; ";
            }
        }
    }
    ASSERT_TRUE(erased);
    // Keeps an almost empty capture from passing the checks on order below.
    ASSERT_GT(streamBytes, 100000u);
    // One echo per full block and one for the end. This also holds for a stream that fills its
    // last block: 80 bytes give two echoes, as 114 do.
    EXPECT_EQ(bytesBeforeEcho.size(), streamBytes / 80 + 1);
    int echoesBeforeTheirBlock = 0;
    // Echo k, counted from 0, needs 80 * (k + 1) bytes before it, but the last one can ask for no
    // more than the whole stream. With 114 bytes the first needs 80 and the second 114, not 160.
    for (std::size_t k = 0; k < bytesBeforeEcho.size(); ++k)
        if (bytesBeforeEcho[k] < std::min(80 * (k + 1), streamBytes)) ++echoesBeforeTheirBlock;
    EXPECT_EQ(echoesBeforeTheirBlock, 0) << "echoes recorded before the bytes they sum";
    EXPECT_EQ(early, "");
}
