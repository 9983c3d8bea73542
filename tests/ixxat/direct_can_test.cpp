/*
 * Runs the firmware download of XAT_UpdateNodeFirmware against a simulated boot loader node on a
 * simulated CAN bus. The fixture sets up the bus directory, the device list and short waits before
 * any port opens. A test then writes an S-record file, starts a BootNode, which may carry a fault,
 * calls the update and checks its result, the node's memory and counters, or the frames seen by a
 * second port. The last test leaves the download out and calls the VCI3 functions directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "automation/ixxat/direct_can.h"
#include "platform/can_driver/vci3.h"
#include "platform/canbus/can_bus.h"
#include "sim/bootloader/boot_node.h"
#include "test_util.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

constexpr int kNode = 6;

class DirectCanTest : public testing::Test {
protected:
    // Starts from a default XatFlashTiming, so limits shortened by another test are put back. The
    // bus lies in this test's own temporary directory, apart from those of other tests.
    void SetUp() override {
        ::setenv("QV_CANBUS_DIR", (dir_ / "bus").c_str(), 1);
        ::setenv("QV_VCI3_DEVICES", "can0", 1);
        XatFlashTiming t;
        t.settle = 0ms;
        t.afterSuccess = 0ms;
        t.readyEach = 1500ms;
        t.readyOverall = 4000ms;
        XAT_SetFlashTiming(t);
    }

    // Fills bin with pseudo-random bytes seeded by the offset, so a run can be repeated exactly,
    // and returns the path of the S-record file that srec_cat makes from them.
    std::string srecCat(std::size_t size, std::uint32_t offset, int addressBytes, std::string& bin) {
        std::mt19937 gen(offset);
        bin.assign(size, '\0');
        for (auto& c : bin) c = static_cast<char>(gen());
        auto in = dir_ / "fw.bin";
        auto out = dir_ / fmt::format("fw{}.srec", addressBytes);
        qvtest::writeFile(in, bin);
        auto r = qvtest::run(fmt::format("srec_cat {} -binary -offset {:#x} -o {} -motorola -address-length={} 2>&1",
                                         in.string(), offset, out.string(), addressBytes));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return out.string();
    }

    // srec_cat's own reading of the file, as the bytes from the given address on.
    std::string srecBinary(const std::string& file, std::uint32_t offset) {
        // The negative offset moves the data down to address zero, where a raw binary starts;
        // otherwise the output would begin with the space below the offset.
        return qvtest::run(fmt::format("srec_cat {} -offset -{:#x} -o - -binary 2>/dev/null", file, offset)).output;
    }

    static sim::BootSettings settings(bool inBootLoader, sim::BootFault fault = sim::BootFault::None, int at = 1) {
        sim::BootSettings s;
        s.node = kNode;
        s.startInBootLoader = inBootLoader;
        s.readyInterval = 20ms;
        s.fault = fault;
        s.faultAt = at;
        return s;
    }

    qvtest::TempDir dir_;
};

// The map is ordered by address, so the bytes come out in ascending order. The addresses are lost,
// which is why the byte-exact test also checks the size and the first address.
std::string asBytes(const std::map<std::uint32_t, std::uint8_t>& memory) {
    std::string s;
    for (const auto& [address, byte] : memory) s += static_cast<char>(byte);
    return s;
}

}  // namespace

TEST_F(DirectCanTest, SrecCatFilesArriveByteExact) {
    struct Case {
        int addressBytes;
        std::uint32_t offset;
        std::size_t size;
        bool reset;
    };
    // The offsets call for their address lengths: 0x21000 does not fit in two bytes, and
    // 0x81000000 takes four with the top bit set.
    const Case cases[] = {{2, 0x1000, 1025, true}, {3, 0x21000, 3000, false}, {4, 0x81000000, 700, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addressBytes);
        std::string bin;
        std::string file = srecCat(c.size, c.offset, c.addressBytes, bin);
        // With a reset the node starts outside the boot loader and has to be brought into it;
        // without one it must already be there.
        sim::BootSettings s = settings(!c.reset);
        s.addressBytes = c.addressBytes;
        sim::BootNode node("can0", s);
        ASSERT_TRUE(node.isOpen());

        EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), c.reset), 0);
        EXPECT_EQ(node.transfersDone(), 1);
        EXPECT_EQ(node.resetRequests(), c.reset ? 1 : 0);
        auto memory = node.memory();
        ASSERT_EQ(memory.size(), c.size);
        EXPECT_EQ(memory.begin()->first, c.offset);
        EXPECT_EQ(asBytes(memory), bin);
        EXPECT_EQ(asBytes(memory), srecBinary(file, c.offset));
    }
}

// A 12-character record goes out as the length byte with 7 characters, then the other 7 with CR LF.
TEST_F(DirectCanTest, LineFramesCarryLengthByteThenEightCharacters) {
    auto file = dir_ / "one.srec";
    // The first record holds the count 04, the address 0000, the data byte 41, which is 'A', and
    // the checksum BA, the complement of 04 + 41 = 45 in hex.
    qvtest::writeFile(file, "S104000041BA\nS9030000FC\n");
    sim::BootNode node("can0", settings(true));
    auto watcher = canbus::openPort("can0");
    ASSERT_TRUE(node.isOpen() && watcher);

    ASSERT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), false), 0);
    std::vector<std::string> frames;
    // Collects the frames that queued up during the download until 50 ms pass without one. 0x640 +
    // 6 = 0x646 is the identifier towards the node; others are skipped.
    while (auto f = watcher->receive(50ms))
        if (f->id == 0x640u + kNode) frames.emplace_back(reinterpret_cast<const char*>(f->data), f->length);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0], "k");
    EXPECT_EQ(frames[1], "M");
    // Twelve characters and CR LF make 14, and 0x80 + 14 = 0x8E.
    EXPECT_EQ(frames[2], std::string("\x8E") + "S104000");
    EXPECT_EQ(frames[3], "041BA\r\n");
    EXPECT_EQ(asBytes(node.memory()), "A");
}

TEST_F(DirectCanTest, FailuresEndTheDownloadWithTheirResult) {
    struct Case {
        const char* what;
        sim::BootFault fault;
        int at;
        bool inBootLoader;
        bool reset;
        int result;
    };
    // A node that refuses the boot loader gives 1, the other failures -1. Reset faults start from
    // a node outside the boot loader, download faults from one already in it.
    const Case cases[] = {
        {"wrong sum after a line", sim::BootFault::WrongEcho, 3, true, false, -1},
        {"no answer to a line", sim::BootFault::NoEcho, 2, true, false, -1},
        {"wrong sum after the end", sim::BootFault::WrongFinalEcho, 1, true, false, -1},
        {"node refuses the boot loader", sim::BootFault::BadResetReply, 1, false, true, 1},
        {"running node silent", sim::BootFault::NoResetReply, 1, false, true, -1},
        {"boot loader silent", sim::BootFault::NoReady, 1, false, true, -1},
        {"not in the boot loader without reset", sim::BootFault::None, 1, false, false, -1},
        {"wrong handshake", sim::BootFault::WrongHandshake, 1, true, false, -1},
        {"never erased", sim::BootFault::NoErased, 1, true, false, -1},
    };
    std::string bin;
    std::string file = srecCat(400, 0x2000, 2, bin);
    // Changes a copy of the current timing, so SetUp's other limits stay; the erase limit bounds
    // the wait in the never erased case.
    XatFlashTiming t = XAT_GetFlashTiming();
    t.erase = 1500ms;
    XAT_SetFlashTiming(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::BootNode node("can0", settings(c.inBootLoader, c.fault, c.at));
        ASSERT_TRUE(node.isOpen());
        EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), c.reset), c.result);
        // The node counts a transfer once it has the end marker, whatever it answers then.
        EXPECT_EQ(node.transfersDone(), c.fault == sim::BootFault::WrongFinalEcho ? 1 : 0);
    }
}

// A node that keeps talking without ever announcing its boot loader is given up after the overall limit.
TEST_F(DirectCanTest, ChatteringNodeIsGivenUpAfterTheOverallLimit) {
    std::string bin;
    std::string file = srecCat(64, 0x2000, 2, bin);
    XatFlashTiming t = XAT_GetFlashTiming();
    // Messages come every 100 ms, well inside the 1500 ms of readyEach, so it is the overall limit
    // that has to end the wait.
    t.readyOverall = 300ms;
    XAT_SetFlashTiming(t);
    sim::BootSettings s = settings(true, sim::BootFault::Chatter);
    s.readyInterval = 100ms;  // ten chatter messages take a second, longer than the limit
    sim::BootNode node("can0", s);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), false), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(node.transfersDone(), 0);
}

// Nothing goes on the bus when the file or the device is not there, or a line cannot be carried whole.
TEST_F(DirectCanTest, BadFileOrNoDeviceFailsBeforeAnyTraffic) {
    auto longLine = dir_ / "long.srec";
    // The second line has 2 + 126 = 128 characters, 130 with CR LF, more than the 127 that fit
    // below the length byte's top bit. The first line is valid, so a silent bus shows that the
    // whole file is checked before anything is sent.
    qvtest::writeFile(longLine, "S00600004844521B\n" + std::string("S1") + std::string(126, '0') + "\n");
    auto good = dir_ / "good.srec";
    qvtest::writeFile(good, "S104000041BA\n");
    struct Case {
        const char* what;
        std::string file;
        const char* devices;
    };
    const Case cases[] = {
        {"missing file", (dir_ / "none.srec").string(), "can0"},
        {"line longer than the length byte carries", longLine.string(), "can0"},
        {"no device", good.string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("QV_VCI3_DEVICES", c.devices, 1);
        auto watcher = canbus::openPort("can0");
        ASSERT_TRUE(watcher);
        EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, c.file.c_str(), true), -1);
        EXPECT_FALSE(watcher->receive(100ms).has_value());
    }
}

// The acceptance filter of the direct CAN layer lets one identifier through, and no remote frames.
TEST_F(DirectCanTest, FilterAdmitsOnlyTheChosenIdentifier) {
    auto peer = canbus::openPort("can0");
    ASSERT_TRUE(peer);
    ASSERT_EQ(VCI3_Open(), 0u);
    ASSERT_EQ(VCI3_SetFilter(0x5C6), 0u);
    struct Case {
        std::uint32_t id;
        bool remote;
        bool passes;
    };
    // 0x5C7 differs from the filter in the lowest bit and 0x586 in bit 0x40 alone, so near misses
    // must fail too; the last frame has the right identifier but is remote.
    const Case cases[] = {{0x5C6, false, true}, {0x5C7, false, false}, {0x586, false, false}, {0x5C6, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:#x} remote={}", c.id, c.remote));
        canbus::CanFrame f;
        f.id = c.id;
        f.length = 1;
        f.remote = c.remote;
        f.data[0] = 0x42;
        ASSERT_TRUE(peer->send(f));
        std::uint8_t out[8] = {};
        EXPECT_EQ(VCI3_RecvMessage(out, 200) == 0, c.passes);
        if (c.passes) EXPECT_EQ(out[0], 0x42);
    }
    // Sending is not bound by the filter, which still stands at 0x5C6.
    ASSERT_EQ(VCI3_SendByte(0x646, 'k'), 0);
    auto got = peer->receive(1000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x646u);
    EXPECT_EQ(got->length, 1);
    EXPECT_EQ(got->data[0], 'k');
    EXPECT_EQ(VCI3_Close(), 0u);
    EXPECT_NE(VCI3_SendByte(0x646, 'k'), 0);
}
