/*
 * Checks the CAN node base class, its address parser and its byte-order helpers with no hardware
 * attached. SDO tests run on RecordingNode, which stores what the base class sends and answers
 * reads from fixed bytes, so a configuration sequence can be compared write by write. PDO tests
 * run on ACC_DEV_VIRTUAL: PushReceived puts frames into a ring, DeliverReceived moves them into
 * the bound variables, and TakeChangedOutput hands out changed outputs. Nodes are local to their
 * test, while the error latch in FieldBus and the working folder belong to the whole process, so
 * tests that touch them put them back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "log_capture.h"
#include "test_util.h"

using namespace accdev;

namespace {

// A node that records its SDO traffic and answers reads from a small dictionary.
class RecordingNode : public ACC_DEV {
public:
    // Connected from the start, because an SDO object on a live node refuses to run without a
    // connection.
    RecordingNode() : ACC_DEV(KindIxxat) { SetConnected(true); }
    struct Write {
        std::uint16_t index;
        std::uint8_t sub, length;
        std::uint32_t value;
        // Lets a test compare a whole list of writes, order included, with a single EXPECT_EQ.
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> reads;
    // Answer to a one-byte read of sub-index 0. With 5 a transmit PDO gets sub-indexes 3 and 5
    // written, with 2 those writes are left out.
    std::uint8_t highestSub = 5;
    std::vector<std::uint8_t> readBytes = {0x12, 0x34};

    // Keeps at most the first four data bytes, in memory order and zero-extended, so a two-byte
    // write compares as a plain number. The length is recorded as passed in.
    bool SendSDO(std::uint16_t index, std::uint8_t sub, std::uint8_t length, const void* data) override {
        std::uint32_t v = 0;
        std::memcpy(&v, data, length < 4 ? length : 4);
        writes.push_back({index, sub, length, v});
        return true;
    }
    // Logs the access before answering, so the queries for the highest sub-index count as reads
    // too. Other reads copy from readBytes and report the requested length, even where readBytes
    // holds fewer bytes.
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t sub, std::uint8_t length, void* buffer, bool) override {
        reads.emplace_back(index, sub);
        if (sub == 0 && length == 1) {
            *static_cast<std::uint8_t*>(buffer) = highestSub;
            return 1;
        }
        std::memcpy(buffer, readBytes.data(), std::min<std::size_t>(length, readBytes.size()));
        return length;
    }
};

}  // namespace

TEST(DeviceAddress, Parsing) {
    struct Case {
        const char* text;
        bool valid;
        std::uint16_t kind;
        int gateway, line, node;
    };
    const Case cases[] = {
        {"ixxat_can:5", true, KindIxxat, 0, 0, 5},
        {"ixxat_can:128", false, KindIxxat, 0, 0, 0},
        {"pelor_vzb:2->can1:17", true, KindGateway, 2, 1, 17},
        {"pelor_vzb:1->can0:4->can3:9", true, KindGateway, 1, 3, 9},
        {"pelor_vzb:1", false, KindGateway, 1, 0, 0},
        {"pelor_vzb:33->can0:1", false, KindGateway, 0, 0, 0},
        {"x pelor_vzb:1->can0:5", false, KindGateway, 0, 0, 0},  // prefix not at the start: no node
        {"pelor_vzb:1->can1:200", false, KindGateway, 1, 0, 0},
        {"modbus:52", true, KindModbus, 1, 0, 52},
        {"virtual_can:", true, KindVirtual, 0, 0, 0},
        {"serial:3", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceAddress a = ParseDeviceAddress(c.text);
        EXPECT_EQ(a.valid, c.valid);
        EXPECT_EQ(a.kind, c.kind);
        // The kind is compared for refused addresses as well, but their gateway, line and node are
        // not, so those columns carry no promise.
        if (c.valid) {
            EXPECT_EQ(a.gateway, c.gateway);
            EXPECT_EQ(a.line, c.line);
            EXPECT_EQ(a.node, c.node);
        }
    }
}

// A digit in the layout is the size of one field, whose bytes are reversed between memory and
// wire. "22" turns 02 01 04 03 into 01 02 03 04, pair by pair, and a null layout copies the bytes
// unchanged.
TEST(Layout, CopiesBothWays) {
    struct Case {
        const char* layout;
        std::vector<std::uint8_t> value;  // bytes in memory
        std::vector<std::uint8_t> wire;
    };
    const Case cases[] = {
        {"4", {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}},
        {"2", {0x34, 0x12}, {0x12, 0x34}},
        {"1", {0x7F}, {0x7F}},
        {"22", {0x02, 0x01, 0x04, 0x03}, {0x01, 0x02, 0x03, 0x04}},
        {"x2", {0x02, 0x01}, {0x01, 0x02}},  // unknown characters are skipped
        {nullptr, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout ? c.layout : "null");
        std::vector<std::uint8_t> wire(c.wire.size());
        EXPECT_EQ(LayoutToWire(c.value.data(), c.value.size(), c.layout, wire.data(), wire.size()), c.wire.size());
        EXPECT_EQ(wire, c.wire);
        std::vector<std::uint8_t> back(c.value.size());
        LayoutFromWire(c.wire.data(), c.wire.size(), c.layout, back.data(), back.size());
        EXPECT_EQ(back, c.value);
    }
    // A layout longer than the buffers stops at their end.
    std::uint8_t small[2] = {};
    std::uint32_t v = 0x11223344;
    // The first field needs four bytes and the output has two, so the count is 0 and not a partial
    // 2.
    EXPECT_EQ(LayoutToWire(&v, 4, "44", small, 2), 0u);
}

// The node answers with wire bytes 12 34. Layout "2" reverses them in memory, which a
// little-endian host reads as 0x1234.
TEST(AccDev, ReadSdoWithLayout) {
    RecordingNode node;
    std::uint16_t value = 0;
    EXPECT_EQ(node.ReadSDOWithLayout(0x6041, 0, 2, &value, "2"), 2u);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(node.ReadSDOWithLayout(0x6041, 0, 200, &value, "2"), 0u);  // longer than any transfer buffer
}

// Compares the exact SDO writes for a PDO setup. The first number of a row picks receive (1) or
// transmit (2), the second is the PDO number counted from 1, so transmit PDO 2 lands on 0x1801.
// The node id is added to the COB-ID: 0x280 with node 5 becomes 0x285.
TEST(AccDev, ConfigurePdoSequences) {
    struct Case {
        const char* name;
        std::vector<ACC_PDO_COMM> comm;
        std::vector<ACC_PDO_MAP> map;
        std::uint8_t highest;
        std::vector<RecordingNode::Write> expected;
        int reads;
    };
    // A COB-ID of 0 writes 0x80000005, where bit 31 marks the PDO as not valid, and skips the rest
    // of the record; -1 leaves an entry untouched. A mapping first sets its count to 0, since
    // CANopen devices accept new entries only then, and writes the real count last. An empty row
    // ends a table.
    const std::vector<Case> cases = {
        {"rx pdo", {{1, 1, 0x200, 255, 0, 0}, {}}, {}, 5, {{0x1400, 1, 4, 0x205}, {0x1400, 2, 1, 255}}, 0},
        {"rx disabled", {{1, 2, 0, 0, 0, 0}, {}}, {}, 5, {{0x1401, 1, 4, 0x80000005}}, 0},
        {"tx keep cob", {{2, 1, -1, 255, -1, -1}, {}}, {}, 5, {{0x1800, 2, 1, 255}}, 1},
        {"tx full",
         {{2, 2, 0x280, 1, 10, 100}, {}},
         {},
         5,
         {{0x1801, 1, 4, 0x285}, {0x1801, 2, 1, 1}, {0x1801, 3, 2, 10}, {0x1801, 5, 2, 100}},
         1},
        {"tx short record", {{2, 1, 0x180, 1, 10, 100}, {}}, {}, 2, {{0x1800, 1, 4, 0x185}, {0x1800, 2, 1, 1}}, 1},
        {"mapping",
         {},
         {{1, 1, {0x60400010, 0x60600008, 0}}, {}},
         5,
         {{0x1600, 0, 1, 0}, {0x1600, 1, 4, 0x60400010}, {0x1600, 2, 4, 0x60600008}, {0x1600, 0, 1, 2}},
         0},
        {"mapping disabled", {}, {{2, 3, {0}}, {}}, 5, {{0x1A02, 0, 1, 0}, {0x1A02, 0, 1, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingNode node;
        node.nodeId = 5;
        node.highestSub = c.highest;
        // A null table means nothing to configure for that half, so the communication and mapping
        // rows are tested apart.
        EXPECT_TRUE(node.ConfigurePDOs(c.comm.empty() ? nullptr : c.comm.data(), c.map.empty() ? nullptr : c.map.data()));
        EXPECT_EQ(node.writes, c.expected);
        // Transmit rows cost one read, the query for the highest sub-index; receive and mapping
        // rows cost none.
        EXPECT_EQ(static_cast<int>(node.reads.size()), c.reads);
    }
}

// A row without a data pointer sends its immediate number, a row with one sends the pointed-to
// bytes through its layout. The all-zero row ends the table and produces no write.
TEST(AccDev, SdoTableWritesEveryRow) {
    RecordingNode node;
    std::uint32_t big = 0x01020304;
    const ACC_SDO_ROW rows[] = {
        {0x2000, 1, 2, nullptr, 0x1234, nullptr},
        {0x2000, 2, 4, &big, 0, "4"},
        {0, 0, 0, nullptr, 0, nullptr},
    };
    EXPECT_TRUE(node.SendSDOTable(rows));
    ASSERT_EQ(node.writes.size(), 2u);
    EXPECT_EQ(node.writes[0].value, 0x1234u);
    EXPECT_EQ(node.writes[1].value, 0x04030201u);  // wire bytes 01 02 03 04 seen as a little-endian word
}

// Clears the latch before and after, because FieldBus keeps one error for the whole process and a
// leftover would hide the one raised here.
TEST(AccDev, SdoObjectsAndNotConnected) {
    FieldBus::ClearError();
    RecordingNode node;
    node.nodeId = 9;
    std::uint16_t user = 0;
    ACC_SDO* read = ACC_DEV::NewSDORead(&node, 0x6041, 0, 2, &user, 0);
    ASSERT_NE(read, nullptr);
    read->SetLayout("2");
    EXPECT_TRUE(read->Read());
    EXPECT_EQ(user, 0x1234);
    node.SetConnected(false);
    EXPECT_FALSE(read->Read());
    EXPECT_EQ(FieldBus::GetError().code, fieldbus::ErrNodeNotConnected);
    // The second value of the error carries the node id, which tells the operator which node was
    // lost.
    EXPECT_EQ(FieldBus::GetError().value2, 9);
    node.live = 0;  // a node that is not live succeeds without traffic
    // The node is still disconnected, so this success shows that the live flag is looked at before
    // the connection.
    EXPECT_TRUE(read->Read());
    delete read;
    // The factory answers a 200-byte request with null, so callers have to check the pointer
    // before use.
    EXPECT_EQ(ACC_DEV::NewSDOWrite(&node, 0x2000, 0, 200, nullptr, 0), nullptr);
    FieldBus::ClearError();
}

// Both tables take kMaxPdos entries and then refuse more by returning false. The bases follow the
// CANopen defaults, seen from the host: the first input is 0x180, the fourth output 0x500, and the
// sixth input has no default and stays 0.
TEST(AccDev, PdoTablesAreBounded) {
    ACC_DEV_VIRTUAL node;
    for (int i = 0; i < kMaxPdos; ++i) {
        EXPECT_TRUE(node.AddRxPDO(nullptr, 0, 0));
        EXPECT_TRUE(node.AddTxPDO(nullptr, 0));
    }
    EXPECT_FALSE(node.AddRxPDO(nullptr, 0, 0));
    EXPECT_FALSE(node.AddTxPDO(nullptr, 0));
    EXPECT_EQ(node.rx[0].cobBase, 0x180);
    EXPECT_EQ(node.tx[3].cobBase, 0x500);
    EXPECT_EQ(node.rx[5].cobBase, 0);
    // A gateway-style node marks the positions of its first seven input PDOs.
    EXPECT_EQ(node.gatewaySettings[1], 14);
    EXPECT_EQ(node.gatewaySettings[2], 0x88);
    EXPECT_EQ(node.gatewaySettings[8], 0x88);
    std::uint8_t data[8] = {1};
    EXPECT_FALSE(node.PushReceived(8, data, 8));  // a PDO number the node does not have
}

// One thread pushes 1 to 20000 while this one delivers. Even numbers go to PDO 0 and odd ones to
// PDO 1, so the last values are 20000 and 19999.
TEST(AccDev, RingOneProducerOneConsumer) {
    ACC_DEV_VIRTUAL node;
    std::uint64_t values[2] = {};
    node.AddRxPDO(&values[0], 0, 0);
    node.AddRxPDO(&values[1], 0, 0);
    constexpr std::uint64_t kCount = 20000;
    std::thread producer([&] {
        for (std::uint64_t i = 1; i <= kCount;) {
            std::uint8_t data[8];
            std::memcpy(data, &i, 8);
            // The counter moves on only after a successful push. A full ring makes the producer
            // try the same value again, which is why nothing may be missing at the end.
            if (node.PushReceived(static_cast<std::uint8_t>(i % 2), data, 8)) ++i;
            else std::this_thread::yield();
        }
    });
    // Each PDO sees strictly increasing values of its own parity, at most one per cycle.
    std::uint64_t last[2] = {0, 0};
    std::uint64_t delivered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((last[0] != kCount || last[1] != kCount - 1) && std::chrono::steady_clock::now() < deadline) {
        node.DeliverReceived();
        for (int p = 0; p < 2; ++p) {
            // A bit is set only for a PDO that received a value in this cycle; without this test
            // an old value would be counted twice.
            if (node.updatedMask & (1u << p)) {
                EXPECT_GT(values[p], last[p]);
                EXPECT_EQ(values[p] % 2, static_cast<std::uint64_t>(p));
                last[p] = values[p];
                ++delivered;
            }
        }
    }
    producer.join();
    EXPECT_EQ(delivered, kCount);  // nothing lost on the way
    EXPECT_EQ(last[0], kCount);
    EXPECT_EQ(last[1], kCount - 1);
}

TEST(AccDev, FullRingDropsNewEntries) {
    ACC_DEV_VIRTUAL node;
    std::uint64_t value = 0;
    node.AddRxPDO(&value, 0, 0);
    std::uint8_t data[8] = {};
    int stored = 0;
    for (int i = 0; i < 200; ++i) {
        data[0] = static_cast<std::uint8_t>(i);
        if (node.PushReceived(0, data, 8)) ++stored;
    }
    // No delivery runs during the loop, so the ring fills up. It holds one entry less than its
    // size, and the refused pushes show up in the dropped count.
    EXPECT_EQ(stored, static_cast<int>(kRingSize) - 1);
    EXPECT_EQ(node.DroppedCount(), 200u - stored);
    // The oldest entry survives: nothing unread was overwritten.
    node.DeliverReceived();
    EXPECT_EQ(value & 0xFF, 0u);
}

// The search looks in "Updates" below the working folder, hence the change of folder. Numbers are
// compared by value: 12 beats 9 although "9" sorts later as text. A suffix that is no number,
// another firmware name and another extension are passed over.
TEST(AccDev, FindFirmwareFileTakesHighestNumber) {
    qvtest::TempDir dir;
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("Updates");
    for (const char* f : {"Updates/VZB183-9.mhx", "Updates/VZB183-12.mhx", "Updates/VZB183-x.mhx",
                          "Updates/VZB184-30.mhx", "Updates/VZB183-40.s19"})
        qvtest::writeFile(f, "S0030000FC\n");
    ACC_DEV_VIRTUAL node;
    std::string path;
    EXPECT_EQ(node.FindFirmwareFile(path), 0);  // no firmware name
    std::strcpy(node.firmwareName, "VZB183");
    EXPECT_EQ(node.FindFirmwareFile(path), 12);
    EXPECT_NE(path.find("VZB183-12.mhx"), std::string::npos);
    // Leaves the temporary folder before its object removes it, and gives later tests their old
    // working folder.
    std::filesystem::current_path(cwd);
}

// Taking an output logs one line if tracing is on. The second take finds the value unchanged,
// returns false and logs nothing. The text counts PDOs from 1, so index 0 appears as TxPDO1.
TEST(AccDev, SentPdoTrace) {
    qvtest::LogRingCapture log;
    ACC_DEV_VIRTUAL node;
    std::uint64_t out = 0x1122;
    node.AddTxPDO(&out, 0);
    node.traceSent = 1;
    std::uint8_t v[8];
    EXPECT_TRUE(node.TakeChangedOutput(0, v));
    EXPECT_FALSE(node.TakeChangedOutput(0, v));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("TxPDO1=0x0000000000001122"), std::string::npos);
}
