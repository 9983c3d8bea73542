// A device model as a CANopen node on the CAN bus, driven through our CANopen master library the way the
// controller drives its IXXAT line: SDO layouts, the driver's PDO mapping, the write hook and ".ccr" loading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "automation/qvfdrv.h"
#include "corelib/qv.h"
#include "sim/canopen/canopen_node.h"
#include "sim/devices/dictionary_text.h"
#include "sim/devices/io_node.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::sim::IoNode;

// SetUp links the master libraries from this build folder into the test's own folder, so the path
// has to match where the build puts them.
const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";

// Each call moves the time on by 10, the first one returning 1010, so a wait measured with this
// clock runs out after a few polls without any real delay.
std::time_t fakeNow() {
    static std::time_t t = 1000;
    return t += 10;
}
void fakeSleep(std::uint32_t) {}

class Driver : public QVFdrv {
public:
    Driver() {
        SetName("IO");
        node = FieldBus::CreateNode("IO", "ixxat_can:5", this);
        node->nodeFlags = accdev::kNodeHeartbeat;
        for (int i = 0; i < 4; ++i) {
            // The addresses of in[i] and out[i] are registered here, which is how ReceivePDOs and
            // SendPDOs reach these arrays; i = 0 stands for PDO number 1.
            node->AddRxPDO(&in[i], 0, 0);
            node->AddTxPDO(&out[i], 0);
        }
    }
    std::uint64_t in[4] = {}, out[4] = {};
};

class Wired : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qv::initialize(0));
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        ::setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        // Links under the names of the three interface libraries, placed in the working folder
        // that was entered just before.
        for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
            fs::create_symlink(kMasterDir / file, dir_ / file);
        XAT_SetProgramPath((dir_ / "ORUfw64").string());
        XAT_SetRetrySleep([](std::uint32_t) {});
        FieldBus::SetClock(fakeNow, fakeSleep);
        // The FieldBus state is shared by the whole process, so nodes and an error left by an
        // earlier test are cleared before the master is registered.
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        XAT_Register();
    }
    void TearDown() override {
        // The exchange stops before the nodes go, and the library is released last, when no node
        // is left that could use it.
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::SetClock(nullptr, nullptr);
        XAT_ReleaseLibrary();
        fs::current_path(previous_);
    }
    // Runs the cycle's PDO exchange until the condition holds (or 5 s pass).
    template <class Pred>
    bool cycleUntil(Pred pred) {
        // Real time is used for the limit because fakeNow jumps by 10 at every call and the model
        // answers at its own pace.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            // Receiving comes before the check so that the condition sees fresh inputs; sending
            // after it means that outputs set by the test go out in the first round unless the
            // condition already holds.
            FieldBus::ReceivePDOs();
            if (pred()) return true;
            FieldBus::SendPDOs();
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    qvtest::TempDir dir_;
    fs::path previous_;
};

TEST_F(Wired, ModelAnswersTheMasterLibraryOnTheBus) {
    auto model = std::make_shared<IoNode>(5);
    // The model is shared with the bus node, so the test can inspect it while the node serves it.
    // Its number 5 has to match the "ixxat_can:5" of the driver.
    qv::sim::CanopenNode can("can0", model);
    ASSERT_TRUE(can.start());
    Driver d;
    ASSERT_TRUE(FieldBus::Start(nullptr)) << FieldBus::GetError().code;
    ASSERT_TRUE(cycleUntil([&] { return model->state() == qv::sim::NmtState::Operational; }));
    model->clearSdoWrites();

    // SDO through the layouts.
    const std::uint32_t value = 0x11223344;
    // A digit in the layout is the width of one field, sent with its most significant byte first:
    // 0x11223344 arrives as 11 22 33 44. The "4221" below covers 4+2+2+1 = 9 bytes.
    ASSERT_TRUE(d.node->SendSDOWithLayout(0x2001, 0, 4, &value, "4"));
    EXPECT_EQ(model->bytes(0x2001, 0), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    const std::uint8_t block[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(d.node->SendSDOWithLayout(0x2000, 0, 9, block, "4221"));
    std::uint8_t back[9] = {};
    // The layout is applied once on writing and once on reading, so an equal block shows that the
    // two directions undo each other.
    EXPECT_EQ(d.node->ReadSDOWithLayout(0x2000, 0, 9, back, "4221"), 9u);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 9), std::vector<std::uint8_t>(block, block + 9));
    std::uint16_t status = 0;
    EXPECT_FALSE(d.node->SendSDO(IoNode::kStatus, 0, 2, &status));
    EXPECT_EQ(FieldBus::GetError().code, 414);
    FieldBus::ResetError();

    // The driver's own mapping: bits of inputs out, set point in.
    using qv::sim::odtext::map;
    // The first column is the direction (1 to the device, 2 from it) and the second the PDO
    // number. Number 3 belongs to array index 2, so out[2] carries the set point and in[2] the
    // input bits. A zero row ends the table.
    const ACC_PDO_COMM comm[] = {{1, 3, 0x400, 0xFF, -1, -1}, {2, 3, 0x380, 0xFF, 0, 0}, {0, 0, 0, 0, 0, 0}};
    const ACC_PDO_MAP maps[] = {{1, 3, {map(IoNode::kSetPoint, 0, 16), 0}},
                                {2, 3, {map(IoNode::kInputs, 1, 1), map(IoNode::kInputs, 2, 3), 0}},
                                {0, 0, {}}};
    ASSERT_TRUE(d.node->ConfigurePDOs(comm, maps));
    const ACC_PDO_MAP bad[] = {{2, 4, {map(0x2345, 0, 8), 0}}, {0, 0, {}}};
    EXPECT_FALSE(d.node->ConfigurePDOs(nullptr, bad));
    FieldBus::ResetError();

    d.out[0] = 0x0503;
    d.out[2] = 250;
    // The low byte of 0x0503 comes back as input 1 and the high byte as input 2. The mapping takes
    // 1 bit of 03, which is 1, and 3 bits of 05, which is 5, packed as (5 << 1) | 1 = 0xB.
    EXPECT_TRUE(cycleUntil([&] { return (d.in[2] & 0xF) == ((5u << 1) | 1u) && d.in[0] == 0x0503; }));
    EXPECT_EQ(model->value(IoNode::kSetPoint, 0), 250u);

    // The control word's hook: ready comes back after the handshake, in the status PDO.
    d.out[1] = IoNode::kReady;
    EXPECT_TRUE(cycleUntil([&] { return (d.in[1] & IoNode::kReady) != 0; }));

    // A ".ccr" file into the dictionary.
    qvtest::writeFile(dir_ / "io.ccr", "0x2002,  0, 2,E8,03\n0x2003,  0, 1,2A\n");
    // A line holds index, subindex, length and then hexadecimal bytes with the lowest first, so
    // E8,03 becomes 0x03E8 = 1000.
    EXPECT_EQ(d.LoadSdoConfig((dir_ / "io.ccr").c_str(), false, nullptr), 0);
    EXPECT_EQ(model->value(0x2002, 0), 1000u);
    EXPECT_EQ(model->value(0x2003, 0), 0x2Au);

    // An emergency reaches the node's fields.
    model->emergency(0x2310, 0x03, {1, 2, 3, 4, 5});
    EXPECT_TRUE(cycleUntil([&] { return d.node->LastEmergency().code == 0x2310; }));
    EXPECT_EQ(d.node->LastEmergency().reg, 0x03);
}

}  // namespace
