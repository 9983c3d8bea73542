/*
 * Tests the firmware download over CAN at two levels. The fixture tests write S-record files to a
 * temporary folder, run XAT_UpdateNodeFirmware against a simulated boot loader node on the bus
 * "can0", and then compare its result with the node's memory and counters or with the frames a
 * second port saw. One of them exercises the VCI3 layer underneath directly. The last test needs
 * no bus: it hands text to XAT_ReadDownload and compares the prepared messages and the reason
 * given for a refusal.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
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

// The download's frames to this node carry 0x640 + 6 = 0x646, which the filter test writes out as
// a number.
constexpr int kNode = 6;

class DirectCanTest : public testing::Test {
protected:
    // The environment is set anew for each test, which also undoes a device list changed by the
    // test before.
    void SetUp() override {
        ::setenv("QV_CANBUS_DIR", (dir_ / "bus").c_str(), 1);
        ::setenv("QV_VCI3_DEVICES", "can0", 1);
        // Starting from a default object resets the limits that single tests change, such as erase
        // or readyOverall.
        XatFlashTiming t;
        t.settle = 0ms;
        t.afterSuccess = 0ms;
        t.readyEach = 1500ms;
        t.readyOverall = 4000ms;
        XAT_SetFlashTiming(t);
    }

    // Fills bin with pseudo-random bytes and has srec_cat turn them into an S-record file at the
    // given address. The offset is the seed, so a case gets the same bytes on each run. The file
    // name depends on the address length alone: a second call with the same length overwrites the
    // first file. srec_cat must be on the path.
    std::string srecCat(std::size_t size, std::uint32_t offset, int addressBytes, std::string& bin) {
        std::mt19937 gen(offset);
        bin.assign(size, '\0');
        for (auto& c : bin) c = static_cast<char>(gen());
        auto in = dir_ / "fw.bin";
        auto out = dir_ / fmt::format("fw{}.srec", addressBytes);
        qvtest::writeFile(in, bin);
        auto r = qvtest::run(fmt::format("srec_cat {} -binary -offset {:#x} -o {} -motorola -address-length={} 2>&1",
                                         in.string(), offset, out.string(), addressBytes));
        // A nonfatal check, because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return out.string();
    }

    // srec_cat's own reading of the file, as the bytes from the given address on.
    std::string srecBinary(const std::string& file, std::uint32_t offset) {
        // The negative offset moves the data down to address 0. Binary output begins at address 0,
        // so data left at 0x81000000 would come after more than 2 GB of filling.
        return qvtest::run(fmt::format("srec_cat {} -offset -{:#x} -o - -binary 2>/dev/null", file, offset)).output;
    }

    // A node that starts outside its boot loader has to be brought there by a reset, so callers
    // pair inBootLoader false with a requested reset, except where the missing reset is the
    // failure under test.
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

// The map is ordered by address, so the bytes come out in ascending order. Gaps between addresses
// leave no trace in the string, which is why the size and the first address are worth checking as
// well.
std::string asBytes(const std::map<std::uint32_t, std::uint8_t>& memory) {
    std::string s;
    for (const auto& [address, byte] : memory) s += static_cast<char>(byte);
    return s;
}

}  // namespace

TEST_F(DirectCanTest, SrecCatFilesArriveByteExact) {
    // The address lengths 2, 3 and 4 give S1, S2 and S3 records, and each offset fits its length:
    // 0x21000 needs three bytes, 0x81000000 four.
    struct Case {
        int addressBytes;
        std::uint32_t offset;
        std::size_t size;
        bool reset;
        const char* lineEnd;
    };
    // Files written on other systems, or converted twice, end their lines otherwise.
    const Case cases[] = {{2, 0x1000, 1025, true, "\n"},
                          {3, 0x21000, 3000, false, "\n"},
                          {4, 0x81000000, 700, true, "\n"},
                          {2, 0x1000, 500, false, "\r"},
                          {3, 0x21000, 500, false, "\r\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addressBytes);
        SCOPED_TRACE(testing::PrintToString(std::string(c.lineEnd)));
        std::string bin;
        std::string file = srecCat(c.size, c.offset, c.addressBytes, bin);
        std::string text = qvtest::readFile(file);
        // The step skips the whole replacement. With "\r\r\n" put in at position 10, the search
        // goes on at 13; going on at 11 would find the same line feed again and never end.
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += std::strlen(c.lineEnd))
            text.replace(at, 1, c.lineEnd);
        qvtest::writeFile(file, text);
        // Without a reset the node must already be in its boot loader; with one it starts as a
        // running node.
        sim::BootSettings s = settings(!c.reset);
        s.addressBytes = c.addressBytes;
        sim::BootNode node("can0", s);
        ASSERT_TRUE(node.isOpen());

        EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), c.reset), 0);
        EXPECT_EQ(node.transfersDone(), 1);
        EXPECT_EQ(node.streamErrors(), 0);
        EXPECT_EQ(node.resetRequests(), c.reset ? 1 : 0);
        auto memory = node.memory();
        // Fatal, because the next check dereferences begin(), which an empty map does not allow.
        ASSERT_EQ(memory.size(), c.size);
        EXPECT_EQ(memory.begin()->first, c.offset);
        EXPECT_EQ(asBytes(memory), bin);
        // Only the files with plain line feeds are read back by srec_cat; the others rest on the
        // comparison with bin.
        if (std::string(c.lineEnd) == "\n") {
            EXPECT_EQ(asBytes(memory), srecBinary(file, c.offset));
        }
    }
}

// A 12-character record goes out as the length byte with 7 characters, then the other 7 with CR LF.
TEST_F(DirectCanTest, LineFramesCarryLengthByteThenEightCharacters) {
    auto file = dir_ / "one.srec";
    qvtest::writeFile(file, "S104000041BA\nS9030000FC\n");
    sim::BootNode node("can0", settings(true));
    // Opened before the download, so that its frames are waiting here to be read afterwards.
    auto watcher = canbus::openPort("can0");
    ASSERT_TRUE(node.isOpen() && watcher);

    ASSERT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), false), 0);
    std::vector<std::string> frames;
    // Reads until the bus has been quiet for 50 ms and keeps only the frames sent to the node.
    while (auto f = watcher->receive(50ms))
        if (f->id == 0x640u + kNode) frames.emplace_back(reinterpret_cast<const char*>(f->data), f->length);
    // Guards the indexing below. Five is the two single-letter messages, two for the first record
    // and at least one for the second.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0], "k");
    EXPECT_EQ(frames[1], "M");
    // Twelve characters plus CR LF make 14, and 0x80 + 14 is 0x8E.
    EXPECT_EQ(frames[2], std::string("\x8E") + "S104000");
    EXPECT_EQ(frames[3], "041BA\r\n");
    // The record's only data byte is 0x41, the letter A.
    EXPECT_EQ(asBytes(node.memory()), "A");
}

TEST_F(DirectCanTest, FailuresEndTheDownloadWithTheirResult) {
    // Only a refusal by the node gives 1; the other failures give -1.
    struct Case {
        const char* what;
        sim::BootFault fault;
        int at;
        bool inBootLoader;
        bool reset;
        int result;
    };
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
    // An accepted S1 line holds at most 57 data bytes, so 400 bytes make at least eight lines. One
    // file serves all cases, since the failures come from the node.
    std::string file = srecCat(400, 0x2000, 2, bin);
    XatFlashTiming t = XAT_GetFlashTiming();
    // Shortens the wait for the case whose node never reports the erase.
    t.erase = 1500ms;
    XAT_SetFlashTiming(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new node for each case, so memory, counters and fault start afresh.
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
    // The chatter comes every 100 ms, well within the 1500 ms of readyEach from SetUp, so the
    // overall limit is the one that has to end the wait.
    t.readyOverall = 300ms;
    XAT_SetFlashTiming(t);
    sim::BootSettings s = settings(true, sim::BootFault::Chatter);
    s.readyInterval = 100ms;  // ten chatter messages take a second, longer than the limit
    sim::BootNode node("can0", s);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, file.c_str(), false), -1);
    // Deliberately wide against the 300 ms limit: a slow machine passes, a wait that goes on does
    // not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(node.transfersDone(), 0);
}

// Nothing goes on the bus when the file or the device is not there, or a line cannot be carried whole.
TEST_F(DirectCanTest, BadFileOrNoDeviceFailsBeforeAnyTraffic) {
    auto longLine = dir_ / "long.srec";
    // The header line is correct, so the refusal must come from the second line. Its 128
    // characters plus CR LF make 130, and 0x80 + 130 no longer fits in a byte.
    qvtest::writeFile(longLine, "S00600004844521B\n" + std::string("S1") + std::string(126, '0') + "\n");
    auto good = dir_ / "good.srec";
    // A correct record, so that the last case can fail only for want of a device.
    qvtest::writeFile(good, "S104000041BA\n");
    struct Case {
        const char* what;
        std::string file;
        const char* devices;
    };
    auto badSum = dir_ / "sum.srec";
    // The bytes 04, 00, 00 and 41 add up to 0x45, whose complement is BA, not BB.
    qvtest::writeFile(badSum, "S104000041BB\nS9030000FC\n");
    auto empty = dir_ / "empty.srec";
    qvtest::writeFile(empty, "");
    // /dev/zero has no end, so that case returns only if the reading is bounded.
    const Case cases[] = {
        {"missing file", (dir_ / "none.srec").string(), "can0"},
        {"line longer than the length byte carries", longLine.string(), "can0"},
        {"wrong record checksum", badSum.string(), "can0"},
        {"empty file", empty.string(), "can0"},
        {"folder", dir_.path().string(), "can0"},
        {"endless device", "/dev/zero", "can0"},
        {"no device", good.string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("QV_VCI3_DEVICES", c.devices, 1);
        // The watcher has to open even when the device list is empty, otherwise the last case
        // could not observe the bus.
        auto watcher = canbus::openPort("can0");
        ASSERT_TRUE(watcher);
        EXPECT_EQ(XAT_UpdateNodeFirmware("Dryer", kNode, c.file.c_str(), true), -1);
        // No node is simulated here, so any frame seen would come from the download itself.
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
    // 0x5C7 and 0x586 each differ from 0x5C6 in a single bit, so a filter that ignored either bit
    // would let one through. The last case has the right identifier and fails only as a remote
    // frame.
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
        // Zero means a message arrived; a frame held back by the filter shows as a nonzero result
        // after the 200 ms wait.
        EXPECT_EQ(VCI3_RecvMessage(out, 200) == 0, c.passes);
        if (c.passes) {
            EXPECT_EQ(out[0], 0x42);
        }
    }
    // The filter concerns reception only: 0x646 goes out although 0x5C6 alone is let in.
    ASSERT_EQ(VCI3_SendByte(0x646, 'k'), 0);
    auto got = peer->receive(1000ms);
    ASSERT_TRUE(got);
    // This must be the first frame the peer receives, so the four it sent itself must not come
    // back to it.
    EXPECT_EQ(got->id, 0x646u);
    EXPECT_EQ(got->length, 1);
    EXPECT_EQ(got->data[0], 'k');
    EXPECT_EQ(VCI3_Close(), 0u);
    // Sending has to fail once the device is closed.
    EXPECT_NE(VCI3_SendByte(0x646, 'k'), 0);
}

namespace {

// An S-record of the type with the given address and data bytes (hex), its count and checksum made to fit.
std::string record(char type, const std::string& hex) {
    // The count covers the address, the data and the checksum byte. For "000041" that is 3 + 1 =
    // 4; the sum 4 + 0x41 is 0x45 and its complement BA, giving S104000041BA. The hex string needs
    // an even number of digits, as a last single one would not be counted.
    unsigned count = static_cast<unsigned>(hex.size() / 2 + 1);
    unsigned sum = count;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) sum += std::stoul(hex.substr(i, 2), nullptr, 16);
    return fmt::format("S{}{:02X}{}{:02X}", type, count, hex, ~sum & 0xFF);
}

// The text each line's messages carry after the length byte, checking the length byte and the cut on the way.
std::vector<std::string> linesSent(const std::vector<XatLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Only the last message of a line may be shorter than eight bytes.
            if (i + 1 < line.size()) {
                EXPECT_EQ(line[i].length, 8);
            }
            // The comparison counts as 1 for the first message and 0 for the rest, so just the
            // length byte is skipped.
            text.append(reinterpret_cast<const char*>(line[i].data) + (i == 0), line[i].length - (i == 0));
        }
        // The length includes CR LF but not the length byte itself.
        EXPECT_EQ(line.at(0).data[0], text.size() + 0x80);
        out.push_back(text);
    }
    return out;
}

}  // namespace

// Every record is checked before the node is erased; what passes goes out as the records themselves.
TEST(DirectCanDownload, FileTextBecomesCheckedLines) {
    const std::string data = record('1', "000041");  // S104000041BA
    const std::string end = record('9', "0000");
    // With CR LF this makes 126, the largest even length that fits under 0x80. One more data byte
    // makes 128, the number in the "too long" reason.
    const std::string longest = record('1', "0000" + std::string(2 * 57, 'A'));  // 124 characters
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> sent;  // empty: refused
        const char* reason;
    };
    const Case cases[] = {
        {"LF", data + "\n" + end + "\n", {data + "\r\n", end + "\r\n"}, ""},
        {"CR only", data + "\r" + end + "\r", {data + "\r\n", end + "\r\n"}, ""},
        {"CR CR LF and no last end", data + "\r\r\n" + end, {data + "\r\n", end + "\r\n"}, ""},
        {"blank lines and blanks", "\n" + data + " \t\r\n\n \n" + end + "\n\n", {data + "\r\n", end + "\r\n"}, ""},
        {"lower case", "S104000041ba\n", {"S104000041ba\r\n"}, ""},
        {"no end record", data + "\n", {data + "\r\n"}, ""},
        {"count record", data + "\n" + record('5', "0001") + "\n", {data + "\r\n", record('5', "0001") + "\r\n"}, ""},
        {"longest line", longest + "\n", {longest + "\r\n"}, ""},
        {"empty", "", {}, "no data to write"},
        {"header only", record('0', "0000484452") + "\n" + end + "\n", {}, "no data to write"},
        {"data records without bytes", record('1', "1000") + "\n" + end + "\n", {}, "no data to write"},
        {"line too long", record('1', "0000" + std::string(2 * 58, 'A')) + "\n", {}, "line 1 is too long (128)"},
        {"wrong checksum", "S104000041BB\n", {}, "line 1: wrong checksum"},
        {"odd digits", data + "\nS104000041B\n", {}, "line 2: odd number of hexadecimal digits"},
        {"count above the line", "S105000041BA\n", {}, "line 1: count 5 does not match the 4 bytes of the line"},
        {"count below the line", "S103000041BA\n", {}, "line 1: count 3 does not match the 4 bytes of the line"},
        {"not hex", "S1040000G1BA\n", {}, "line 1: bad hexadecimal digits"},
        {"NUL byte", std::string("S104\0" "00041BA\n", 13), {}, "line 1: bad hexadecimal digits"},
        {"text after a CR", data + "\rjunk\n" + end, {}, "line 2: does not begin with 'S'"},
        {"reserved type", record('4', "0000") + "\n", {}, "line 1: unknown record type"},
        {"bare S", "S\n", {}, "line 1: unknown record type"},
        {"no count", "S1\n", {}, "line 1: no count"},
        {"data record without address", "S101FE\n", {}, "line 1: count 1 does not fit an S1 record"},
        {"end record with data", data + "\n" + record('9', "000000") + "\n", {}, "line 2: count 4 does not fit an S9 record"},
        {"lines lost before the count", data + "\n" + record('5', "0002") + "\n", {},
         "line 2: the file holds 1 data records, its count record says 2"},
        {"records after the end", data + "\n" + end + "\n" + data + "\n", {}, "line 3 follows the end record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a leftover entry, which the call has to remove even when it refuses the
        // text, since the result is then compared with an empty list.
        std::vector<XatLine> lines(1);
        std::string reason;
        const bool ok = XAT_ReadDownload(c.text, lines, reason);
        EXPECT_EQ(ok, !c.sent.empty());
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(linesSent(lines), c.sent);
    }
}
