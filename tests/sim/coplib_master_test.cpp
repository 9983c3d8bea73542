/*
 * Drives a CANopen master library through the qvCoplib calls against two simulated nodes on a
 * private CAN bus, once for each of generations 4, 5 and 6. The handlers given to the library
 * drain its queues into globals guarded by g_mutex, and the test provokes something on a node,
 * then polls those globals with waitUntil. The calls run in a fixed order: library, board,
 * interface, time-outs and callbacks first, then the nodes and their PDOs, and only then the
 * network start. Meanwhile a separate port records the bus to a pcap file, which tshark decodes at
 * the end if it is installed.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/coplib/coplib.h"
#include "corelib/qv.h"
#include "platform/canbus/can_bus.h"
#include "sim/canopen/canopen_node.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::sim::CanopenNode;
using qv::sim::ObjectDictionary;

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";

struct Pdo {
    std::uint8_t node, number;
    std::vector<std::uint8_t> data;
};
struct Emcy {
    std::uint8_t node;
    std::uint16_t code;
    std::uint8_t reg;
    std::vector<std::uint8_t> data;
};
// Equality covers all three fields; hasEvent and the count of overrun events rely on it.
struct Event {
    std::uint8_t kind, value, node;
    bool operator==(const Event&) const = default;
};

// What the four handlers drained, as the controller's handlers would, through coplib.
std::mutex g_mutex;
// This and the three lists below are read and written under g_mutex. Entries are only appended
// during a test, so a search from the front finds the earliest match.
std::vector<Pdo> g_pdos;
std::vector<Emcy> g_emcys;
std::vector<Event> g_events;
std::vector<std::string> g_log;
std::atomic<int> g_syncs{0};
// While true, onPdo waits before its first read, so received PDOs pile up in the library's queue.
// The overrun check uses this.
std::atomic<bool> g_holdPdos{false};
std::atomic<int> g_drainEnd{0};  // the last result that ended a drain

// Puts the level name in front of the text, giving lines such as "Error: COP_SearchNode 5 failed
// with error code 5", which the test compares literally.
void onLog(const char* text, std::int32_t level) {
    std::lock_guard lock(g_mutex);
    g_log.push_back(std::string(qvCoplibLevelName(level)) + ": " + text);
}

// Reads until the library returns non-zero instead of once per call, so nothing queued has to wait
// for another notification. The lock is taken only to store a PDO and is not held across the
// library call.
void onPdo(std::uint16_t board) {
    while (g_holdPdos) std::this_thread::sleep_for(1ms);
    std::uint8_t node = 0, number = 0, info = 0, data[8], extra[8];
    CopBoardArgs b{&board, 0, 0, 0, 0, nullptr};
    CopNodeArgs n{&node, 0, 0, 0, nullptr};
    CopPdoArgs p{&number, 0, 0, 0, 0, nullptr, &info, data, extra};
    std::int32_t r;
    while ((r = qvCoplibReadPDO(&b, &n, &p)) == 0) {
        std::lock_guard lock(g_mutex);
        g_pdos.push_back({node, number, {data, data + 8}});
    }
    g_drainEnd = r;
}

void onEmergency(std::uint16_t board) {
    std::uint8_t node = 0, reg = 0, data[5];
    std::uint16_t code = 0;
    CopBoardArgs b{&board, 0, 0, 0, 0, nullptr};
    CopNodeArgs n{&node, 0, 0, 0, nullptr};
    CopEmcyArgs e{&code, &reg, data};
    while (qvCoplibGetEmergencyObj(&b, &n, &e) == 0) {
        std::lock_guard lock(g_mutex);
        g_emcys.push_back({node, code, reg, {data, data + 5}});
    }
}

// The fourth value the library returns is read but not stored, so events compare by kind, value
// and node alone.
void onEvent(std::uint16_t board) {
    std::uint8_t kind = 0, value = 0, node = 0, extra = 0;
    CopBoardArgs b{&board, 0, 0, 0, 0, nullptr};
    CopEventArgs e{&kind, &value, &node, &extra};
    while (qvCoplibGetEvent(&b, &e) == 0) {
        std::lock_guard lock(g_mutex);
        g_events.push_back({kind, value, node});
    }
}

void onSync(std::uint16_t board) {
    CopBoardArgs b{&board, 0, 0, 0, 0, nullptr};
    std::uint8_t extra[8];
    // Value-initialised, so every pointer except readExtra is null: a sync brings no PDO number or
    // data.
    CopPdoArgs p{};
    p.readExtra = extra;
    while (qvCoplibCheckSync(&b, &p) == 0) ++g_syncs;
}

// Polls every 5 ms and evaluates pred with g_mutex held. A predicate may therefore read the
// globals directly but must not lock the mutex itself, as it is not recursive. The sleep lies
// outside the lock so that the handlers can get in and append.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 2000ms) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(g_mutex);
            if (pred()) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a result that arrived during the final sleep still
    // counts.
    std::lock_guard lock(g_mutex);
    return pred();
}

// Any value other than 4 or 5 yields the name for generation 6. SetUp uses the name for the link,
// and the test expects qvCoplibInit to report the same one.
const char* fileOf(int generation) {
    return generation == 4 ? "cop40un6.so" : generation == 5 ? "XatCOP50-64.so" : "XatCOP60-64.so";
}

// Two simulated nodes (5 and 9) and the master library of one generation on a private bus, with
// every frame recorded into a pcap file.
class CoplibMaster : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(qv::initialize(0));
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        // Set before the recorder and the nodes open "can0", so that all of them meet on this
        // test's own bus.
        setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        fs::create_symlink(kMasterDir / fileOf(GetParam()), dir_ / fileOf(GetParam()));
        {
            // The globals outlive the fixture. Entries left by the previous generation would
            // satisfy waits such as g_pdos.size() >= 3 at once.
            std::lock_guard lock(g_mutex);
            g_pdos.clear();
            g_emcys.clear();
            g_events.clear();
            g_log.clear();
        }
        pcapPath_ = (dir_ / "line.pcap").string();
        pcap_ = std::make_unique<qv::canbus::PcapWriter>(pcapPath_);
        recorder_ = qv::canbus::openPort("can0");
        ASSERT_TRUE(recorder_ && pcap_->isOpen());
        // Recording begins before the nodes exist, so their first frames are captured too. The 20
        // ms limit on receive bounds how long the thread takes to notice stopRecording_ on a quiet
        // bus.
        recording_ = std::thread([this] {
            while (!stopRecording_)
                if (auto f = recorder_->receive(20ms)) pcap_->write(*f);
        });
        // The order matters: node() maps id 5 to the first entry and any other id to the second.
        for (std::uint8_t id : {5, 9}) {
            auto od = ObjectDictionary::parse(ObjectDictionary::standardDescription(), id);
            ASSERT_TRUE(od);
            nodes_.push_back(std::make_unique<CanopenNode>("can0", id, std::move(*od)));
        }
    }
    // Also runs after a failed assertion, so it releases everything itself and ignores the
    // results; after a complete test these releases are repeats. The nodes go before the recorder,
    // and the working directory is restored before dir_ is destroyed.
    void TearDown() override {
        qvCoplibReleaseBoard(&board_);
        qvCoplibRelease();
        nodes_.clear();
        stopRecording();
        fs::current_path(previous_);
        qv::shutdown();
    }
    // Joins before destroying the writer, because the thread writes through pcap_, and destroys it
    // before tshark reads the file. The joinable check makes the second call, from TearDown,
    // harmless.
    void stopRecording() {
        stopRecording_ = true;
        if (recording_.joinable()) recording_.join();
        pcap_.reset();
    }
    CanopenNode& node(std::uint8_t id) { return *nodes_[id == 5 ? 0 : 1]; }
    std::int32_t writeSdo(std::uint8_t id, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> data) {
        CopNodeArgs n{&id, 0, 0, 0, nullptr};
        CopSdoArgs s{1, 0, index, sub, static_cast<std::uint16_t>(data.size()), data.data(), 0, nullptr, nullptr};
        return qvCoplibWriteSDO(&board_, &n, &s);
    }
    // Returns the library's result and leaves out empty on any failure. The length goes in as the
    // capacity and comes back as the bytes received: reading the 21-character device name with the
    // default 64 shrinks out to 21.
    std::int32_t readSdo(std::uint8_t id, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t>& out,
                         std::uint32_t capacity = 64) {
        CopNodeArgs n{&id, 0, 0, 0, nullptr};
        out.assign(capacity, 0);
        std::uint32_t length = capacity;
        CopSdoArgs s{1, 0, index, sub, 0, nullptr, 0, &length, out.data()};
        auto r = qvCoplibReadSDO(&board_, &n, &s);
        out.resize(r == 0 ? length : 0);
        return r;
    }
    // Runs any library call that takes just a board and a node. Id 0 addresses all nodes, as in
    // CANopen network management; monitor, time and life are only filled in for qvCoplibAddNode.
    std::int32_t nodeOp(std::int32_t (*op)(const CopBoardArgs*, const CopNodeArgs*), std::uint8_t id,
                        std::uint8_t monitor = 0, std::uint16_t time = 0, std::uint8_t life = 0) {
        CopNodeArgs n{&id, monitor, time, life, nullptr};
        return op(&board_, &n);
    }
    std::int32_t createPdo(std::uint8_t id, std::uint8_t number, std::uint8_t direction, std::uint16_t cobId) {
        CopNodeArgs n{&id, 0, 0, 0, nullptr};
        CopPdoArgs p{&number, direction, 0xFE, 8, cobId, nullptr, nullptr, nullptr, nullptr};
        return qvCoplibCreatePDO(&board_, &n, &p);
    }
    // The array reference fixes the size at eight bytes; a shorter braced list is padded with
    // zeros, so {0} sends eight zero bytes.
    std::int32_t writePdo(std::uint8_t id, std::uint8_t number, const std::uint8_t (&data)[8]) {
        CopNodeArgs n{&id, 0, 0, 0, nullptr};
        CopPdoArgs p{&number, 0, 0, 0, 0, data, nullptr, nullptr, nullptr};
        return qvCoplibWritePDO(&board_, &n, &p);
    }
    // Does not lock: the caller must hold g_mutex, as waitUntil does while it evaluates its
    // predicate.
    bool hasEvent(Event e) { return std::find(g_events.begin(), g_events.end(), e) != g_events.end(); }

    // Declared first and so destroyed last, after the members that may still use files in the
    // directory.
    qvtest::TempDir dir_;
    fs::path previous_;
    std::string pcapPath_;
    std::unique_ptr<qv::canbus::PcapWriter> pcap_;
    std::unique_ptr<qv::canbus::CanPort> recorder_;
    std::thread recording_;
    std::atomic<bool> stopRecording_{false};
    std::vector<std::unique_ptr<CanopenNode>> nodes_;
    std::uint16_t boardHandle_ = 0;
    // Carries the address of boardHandle_, so every call made through it refers to the same
    // handle. The test fills in boardSelect, whose form depends on the generation.
    CopBoardArgs board_{&boardHandle_, 0, 0, 0, 0, onLog};
};

TEST_P(CoplibMaster, RunsTwoNodesThroughTheLibrary) {
    const int generation = GetParam();
    const std::string g = std::to_string(generation);
    CopLibParams params{generation, onLog};
    const char* name = nullptr;
    ASSERT_EQ(qvCoplibInit(&params, &name), 0);
    EXPECT_STREQ(name, fileOf(generation));

    // Board, interface and handlers, in the order the controller uses.
    qv::cop::CopBoardSelect select{0, -1};
    // Generation 4 takes a plain number here, the later ones the address of a CopBoardSelect
    // carried in the same integer field.
    board_.boardSelect = generation == 4 ? 0x1020700 : reinterpret_cast<std::uintptr_t>(&select);
    ASSERT_EQ(qvCoplibInitBoard(&board_), 0);
    // Node number 127 puts the master's own heartbeat at 0x700 + 127 = 0x77F, which the recording
    // is checked for. Generation 4 passes 0 and no such frame is expected from it.
    CopInterfaceArgs itf{2, static_cast<std::uint8_t>(generation == 4 ? 0 : 127), 0,
                         static_cast<std::uint16_t>(generation == 4 ? 0 : 50), 0};
    ASSERT_EQ(qvCoplibInitInterface(&board_, &itf), 0);
    std::uint16_t sdoTime = 400, commTime = 1000;
    ASSERT_EQ(qvCoplibSetSDOTimeOut(&board_, &sdoTime), 0);
    CopCallbacks callbacks{onPdo, onEmergency, onEvent, onSync};
    ASSERT_EQ(qvCoplibDefineCallbacks(&board_, &callbacks), 0);
    ASSERT_EQ(qvCoplibSetCommTimeOut(&board_, &commTime), 0);

    ASSERT_TRUE(node(5).start() && node(9).start());
    // The nodes are monitored in different ways so that each kind of loss can be provoked
    // separately. For node 9, guard time times life factor gives 50 x 4 = 200 ms, well inside the
    // 2 s that waitUntil allows.
    ASSERT_EQ(nodeOp(qvCoplibAddNode, 5, qv::cop::kCopMonitorHeartbeat, 300), 0);
    ASSERT_EQ(nodeOp(qvCoplibAddNode, 9, qv::cop::kCopMonitorGuarding, 50, 4), 0);
    for (std::uint8_t id : {5, 9}) {
        // Directions are the master's: an input is the node's transmit PDO. The ids follow the
        // CANopen defaults, so node 5 gets 0x185 in and 0x205 out.
        ASSERT_EQ(createPdo(id, 1, qv::cop::kCopPdoInput, 0x180 + id), 0);
        ASSERT_EQ(createPdo(id, 1, qv::cop::kCopPdoOutput, 0x200 + id), 0);
        ASSERT_EQ(nodeOp(qvCoplibSearchNode, id), 0);
    }
    // Node 9 gets a second input but no second output, which is why writing its PDO 2 later fails
    // with kCopUnknownPdo.
    ASSERT_EQ(createPdo(9, 2, qv::cop::kCopPdoInput, 0x289), 0);
    // No simulated node has id 20, so the search runs into its time-out and leaves the one error
    // line expected below.
    EXPECT_EQ(nodeOp(qvCoplibSearchNode, 20), qv::cop::kCopTimeout);
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_log, (std::vector<std::string>{"Info: COP_InitBoard " + g + " success",
                                                   "Info: COP_InitInterface " + g + " success",
                                                   "Error: COP_SearchNode " + g + " failed with error code 5"}));
    }

    // SDOs, expedited and segmented, both ways.
    EXPECT_EQ(writeSdo(5, 0x1017, 0, {50, 0}), 0);
    EXPECT_EQ(node(5).value(0x1017, 0), 50u);
    std::vector<std::uint8_t> read;
    EXPECT_EQ(readSdo(9, 0x1018, 1, read), 0);
    EXPECT_EQ(read, (std::vector<std::uint8_t>{0xAB, 0, 0, 0}));
    // An expedited SDO carries at most four bytes, so this name and the 20-byte block below have
    // to travel in segments.
    EXPECT_EQ(readSdo(5, 0x1008, 0, read), 0);
    EXPECT_EQ(std::string(read.begin(), read.end()), "QV simulated I/O node");
    std::vector<std::uint8_t> block(20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(writeSdo(9, 0x2000, 0, block), 0);
    EXPECT_EQ(node(9).bytes(0x2000, 0), block);
    EXPECT_EQ(readSdo(9, 0x2000, 0, read), 0);
    EXPECT_EQ(read, block);
    EXPECT_EQ(readSdo(5, 0x1008, 0, read, 8), qv::cop::kCopBufferTooSmall);
    // Makes the node answer with an abort code of the test's choosing. The next write is refused
    // by the dictionary instead, as it sends one byte to a two-byte object.
    node(5).abortSdo(0x2200, 1, 0x08000020);
    EXPECT_EQ(writeSdo(5, 0x2200, 1, {1, 2, 3, 4}), qv::cop::kCopSdoAborted);
    EXPECT_EQ(writeSdo(5, 0x1017, 0, {1}), qv::cop::kCopSdoAborted);  // length mismatch
    EXPECT_EQ(readSdo(5, 0x1017, 0, read), 0) << "the server is usable after aborts";

    // PDOs both ways once the nodes run.
    ASSERT_EQ(nodeOp(qvCoplibStartNode, 0), 0);
    ASSERT_TRUE(waitUntil([&] {
        return node(5).state() == CanopenNode::Operational && node(9).state() == CanopenNode::Operational;
    }));
    EXPECT_EQ(writePdo(5, 1, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
    EXPECT_EQ(writePdo(9, 1, {9, 8, 7, 6, 5, 4, 3, 2}), 0);
    EXPECT_EQ(writePdo(9, 2, {0}), qv::cop::kCopUnknownPdo);
    // Waits for the last byte of each PDO before the first bytes are checked.
    ASSERT_TRUE(waitUntil([&] { return node(5).value(0x6200, 8) == 8u && node(9).value(0x6200, 8) == 2u; }));
    EXPECT_EQ(node(5).value(0x6200, 1), 1u);
    EXPECT_EQ(node(9).value(0x6200, 1), 9u);

    node(9).setValue(0x6000, 3, 0x55);
    // Travels least significant byte first, so it is expected as 44 33 22 11 at the start of PDO
    // 2.
    node(9).setValue(0x2100, 1, 0x11223344);
    std::uint8_t five = 5, one = 1;
    CopNodeArgs n5{&five, 0, 0, 0, nullptr};
    CopPdoArgs p1{&one, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(qvCoplibRequestPDO(&board_, &n5, &p1), 0);
    ASSERT_TRUE(waitUntil([&] { return g_pdos.size() >= 3; }));
    {
        // Held across the searches because an append by onPdo could reallocate the vector under
        // the iterators.
        std::lock_guard lock(g_mutex);
        auto find = [&](std::uint8_t id, std::uint8_t number) {
            return std::find_if(g_pdos.begin(), g_pdos.end(),
                                [&](const Pdo& p) { return p.node == id && p.number == number; });
        };
        ASSERT_NE(find(9, 1), g_pdos.end());
        EXPECT_EQ(find(9, 1)->data, (std::vector<std::uint8_t>{0, 0, 0x55, 0, 0, 0, 0, 0}));
        ASSERT_NE(find(9, 2), g_pdos.end());
        EXPECT_EQ(find(9, 2)->data, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
        ASSERT_NE(find(5, 1), g_pdos.end());
        // The drain ended because the queue was empty (result 9), not on some other error.
        EXPECT_EQ(g_drainEnd, 9);
    }

    // Emergency messages reach their handler.
    node(5).emergency(0x2310, 0x03, {1, 2, 3, 4, 5});
    ASSERT_TRUE(waitUntil([&] { return !g_emcys.empty(); }));
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_emcys[0].node, 5);
        EXPECT_EQ(g_emcys[0].code, 0x2310);
        EXPECT_EQ(g_emcys[0].reg, 3);
        EXPECT_EQ(g_emcys[0].data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    }
    std::uint8_t state = 0;
    CopNodeArgs stateOf9{nullptr, 0, 0, 0, &state};
    std::uint8_t nine = 9;
    stateOf9.node = &nine;
    // The master learns the state from the guarding answers.
    EXPECT_TRUE(waitUntil([&] {
        return qvCoplibGetNodeState(&board_, &stateOf9) == 0 && state == qv::cop::kCopStateOperational;
    }));

    // Node monitoring: a lost heartbeat, lost guarding, a boot-up after a communication reset.
    node(5).setHeartbeatLost(true);
    EXPECT_TRUE(waitUntil([&] { return hasEvent({1, qv::cop::kCopNodeHeartbeatLost, 5}); }));
    node(5).setHeartbeatLost(false);
    // Node 9 stays silent from here on; the remaining checks that need an answer use node 5.
    node(9).setSilent(true);
    EXPECT_TRUE(waitUntil([&] { return hasEvent({1, qv::cop::kCopNodeGuardingLost, 9}); }));
    EXPECT_EQ(nodeOp(qvCoplibResetComm, 5), 0);
    EXPECT_TRUE(waitUntil([&] { return hasEvent({1, qv::cop::kCopNodeBootUp, 5}); }));

    // A flood while the PDO handler is held overruns the queue: reported once, nothing blocks.
    ASSERT_EQ(nodeOp(qvCoplibStartNode, 5), 0);
    // The communication reset took node 5 out of Operational, the state in which CANopen allows
    // PDOs, so the flood has to wait for it.
    ASSERT_TRUE(waitUntil([&] { return node(5).state() == CanopenNode::Operational; }));
    g_holdPdos = true;
    node(5).floodPdo(1, 700);
    // A fixed wait, so that the frames reach the library while the handler is still held.
    std::this_thread::sleep_for(300ms);
    g_holdPdos = false;
    EXPECT_TRUE(waitUntil([&] { return hasEvent({qv::cop::kCopEventDataLink, qv::cop::kCopLinkRxQueueOverrun, 0}); }));
    {
        std::lock_guard lock(g_mutex);
        // Many PDOs are lost but a single event is expected. Its node is 0 because the overrun
        // concerns the link, not a node.
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(),
                             Event{qv::cop::kCopEventDataLink, qv::cop::kCopLinkRxQueueOverrun, 0}),
                  1);
    }
    if (generation != 4) {
        std::uint32_t status = 0, lost = 0;
        // The status fields are integers that carry the addresses of the two results.
        CopStatusArgs args{0, reinterpret_cast<std::uintptr_t>(&status), reinterpret_cast<std::uintptr_t>(&lost)};
        EXPECT_EQ(qvCoplibGetStatus(&board_, &args), 0);
        EXPECT_EQ(status, qv::cop::kCopStatusInterfaceReady);
        EXPECT_GT(lost, 0u);
    }
    EXPECT_EQ(writeSdo(5, 0x1017, 0, {0, 0}), 0) << "SDOs still work after the flood";

    // Stop and reset all nodes, then release the board, as the bus stop does.
    EXPECT_EQ(nodeOp(qvCoplibStopNode, 0), 0);
    EXPECT_EQ(nodeOp(qvCoplibResetNode, 0), 0);
    EXPECT_EQ(qvCoplibReleaseBoard(&board_), 0);
    EXPECT_EQ(qvCoplibRelease(), 0);
    {
        std::lock_guard lock(g_mutex);
        // Drains that ended on "nothing more queued" logged nothing.
        for (const auto& line : g_log) EXPECT_EQ(line.find("COP_ReadPDO"), std::string::npos) << line;
    }

    // The recorded frames decode as CANopen with the expected COB-ids.
    stopRecording();
    // Comes last, so the library checks above have already run where tshark is absent.
    if (qvtest::run("command -v tshark >/dev/null").exitCode != 0) GTEST_SKIP() << "tshark not installed";
    // The -d option makes tshark decode the CAN payload as CANopen; each output line is the id, a
    // tab and the info text.
    auto out = qvtest::run("tshark -r " + pcapPath_ +
                           " -d can.subdissector,canopen -T fields -e can.id -e _ws.col.Info 2>/dev/null");
    ASSERT_EQ(out.exitCode, 0);
    std::istringstream lines(out.output);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) seen.push_back(line);
    struct Expected {
        std::uint32_t id;
        const char* info;
    };
    // Each id is a function code plus the node number, for example 0x600 + 5 for a request to node
    // 5 and 0x580 + 5 for its answer. Here tx and rx are seen from the node.
    std::vector<Expected> expected = {
        {0x000, "NMT"},           {0x185, "PDO1 (tx)"}, {0x205, "PDO1 (rx)"}, {0x189, "PDO1 (tx)"},
        {0x209, "PDO1 (rx)"},     {0x289, "PDO2 (tx)"}, {0x605, "SDO (rx)"},  {0x585, "SDO (tx)"},
        {0x609, "SDO (rx)"},      {0x589, "SDO (tx)"},  {0x085, "EMCY"},      {0x705, "NMT Error Control"},
        {0x709, "NMT Error Control"},
    };
    if (generation != 4) expected.push_back({0x77F, "NMT Error Control"});  // the master's heartbeat
    std::string missing;
    for (const Expected& e : expected) {
        // The id is printed in decimal, so 0x185 becomes "389" and a tab. The tab keeps a short id
        // from matching the start of a longer one.
        std::string prefix = std::to_string(e.id) + "\t";
        bool found = std::any_of(seen.begin(), seen.end(), [&](const std::string& l) {
            return l.rfind(prefix, 0) == 0 && l.find(e.info) != std::string::npos;
        });
        // Gathers every missing frame, so one run reports them all.
        if (!found) missing += prefix + e.info + "\n";
    }
    EXPECT_TRUE(missing.empty()) << "missing:\n" << missing << "decoded:\n" << out.output.substr(0, 4000);
}

// Each generation becomes a test of its own with a fresh fixture, its name ending in Cop4, Cop5 or
// Cop6.
INSTANTIATE_TEST_SUITE_P(Generations, CoplibMaster, ::testing::Values(4, 5, 6),
                         [](const auto& info) { return "Cop" + std::to_string(info.param); });

}  // namespace
