// Device models behind a driver's node on the stepped bus: SDO layouts, PDO mapping written by the driver,
// hooks, faults, ".ccr" loading, save and reboot, the legacy PLC dictionaries.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "sim/devices/dictionary_text.h"
#include "sim/devices/io_node.h"
#include "sim/devices/legacy_plc_dictionaries.h"
#include "sim/devices/legacy_plc_model.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/stepped/acc_dev_stepped.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/stepped/cycle_stepper.h"
#include "test_util.h"

namespace {

using qv::sim::DeviceModel;
using qv::sim::IoNode;
using qv::sim::SteppedBus;
namespace sdoabort = qv::sim::sdoabort;
constexpr std::int64_t kPeriodUs = 2000;

// A driver as the real ones build theirs: node by address, four input and four output PDOs.
class Driver : public QVFdrv {
public:
    explicit Driver(const char* address, std::uint8_t flags = accdev::kNodeGuarded) {
        SetName("IO");
        node = FieldBus::CreateNode("IO", address, this);
        node->nodeFlags = flags;
        for (int i = 0; i < 4; ++i) {
            node->AddRxPDO(&in[i], 0, 0);
            node->AddTxPDO(&out[i], 0);
        }
    }
    std::uint64_t in[4] = {}, out[4] = {};
};

// A driver whose initialisation writes one value and answers a given result.
class InitDriver : public Driver {
public:
    InitDriver(const char* address, std::uint8_t flags, int result) : Driver(address, flags), result_(result) {}
    int InitDevice() override {
        node->SendSDOValue(0x2001, 0, 4, 42, nullptr);
        return result_;
    }

private:
    int result_;
};

class Stepped : public testing::Test {
protected:
    void SetUp() override {
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        stepper_.setPeriodUs(kPeriodUs);
        stepper_.add([this](std::int64_t now) { bus_.step(now); });
    }
    void TearDown() override {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
    }
    // Automation cycles, simulated time moved by one period each.
    void cycle(int n = 1) { EXPECT_EQ(stepper_.run(n), n); }
    Driver& start(const std::shared_ptr<DeviceModel>& model, const char* address = "ixxat_can:5") {
        bus_.add(address, model);
        driver_ = std::make_unique<Driver>(address);
        EXPECT_TRUE(FieldBus::Start(nullptr));
        model->clearSdoWrites();  // the monitoring objects the start wrote
        return *driver_;
    }
    static std::int32_t latched() { return FieldBus::GetError().code; }
    void expectLost(std::uint8_t flags, std::int32_t code, int cyclesBefore);

    QVFauto automation_;
    qv::sim::CycleStepper stepper_{&automation_};
    SteppedBus bus_;
    std::unique_ptr<Driver> driver_;
};

std::shared_ptr<DeviceModel> ioNode(std::uint8_t id = 5) { return std::make_shared<IoNode>(id); }

TEST_F(Stepped, SdoTransfersKeepTheLayoutAndReportFailures) {
    auto model = ioNode();
    ACC_DEV* node = start(model).node;
    // Layouts turn host values into the device's byte order and back.
    struct Case {
        std::uint16_t index;
        std::uint8_t length;
        const char* layout;
        std::vector<std::uint8_t> value;  // host bytes
        std::vector<std::uint8_t> stored;
    };
    const std::vector<Case> cases = {
        {0x2001, 4, "4", {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}},
        {0x2002, 2, "2", {0x34, 0x12}, {0x12, 0x34}},
        {0x2003, 1, "1", {0x7F}, {0x7F}},
        {0x2001, 4, nullptr, {0x44, 0x33, 0x22, 0x11}, {0x44, 0x33, 0x22, 0x11}},
        {0x2000, 9, "4221", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {4, 3, 2, 1, 6, 5, 8, 7, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_TRUE(node->SendSDOWithLayout(c.index, 0, c.length, c.value.data(), c.layout));
        EXPECT_EQ(model->bytes(c.index, 0), c.stored);
        std::vector<std::uint8_t> back(c.length);
        EXPECT_EQ(node->ReadSDOWithLayout(c.index, 0, c.length, back.data(), c.layout), c.length);
        EXPECT_EQ(back, c.value);
    }
    EXPECT_EQ(latched(), 0);

    // Refused transfers latch the SDO error with the master's result code and the node number.
    model->timeOutSdo(0x2003, 0, true);
    struct Failure {
        const char* what;
        bool write;
        std::uint16_t index;
        std::uint32_t value;
        std::uint8_t length;
        std::int32_t code, result;
        std::uint32_t abort;
    };
    const std::vector<Failure> failures = {
        {"read-only", true, IoNode::kStatus, 1, 2, 414, 4, sdoabort::kReadOnly},
        {"no object", false, 0x2345, 0, 4, 413, 4, sdoabort::kNoObject},
        {"wrong length", true, 0x2001, 1, 2, 414, 4, sdoabort::kLength},
        {"above limit", true, IoNode::kSetPoint, 1001, 2, 414, 4, sdoabort::kValueTooHigh},
        {"time-out", true, 0x2003, 1, 1, 414, 5, sdoabort::kNoAnswer},
        {"buffer too small", false, 0x2001, 0, 2, 413, 7, sdoabort::kLength},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        FieldBus::ResetError();
        std::uint32_t v = f.value;
        if (f.write) EXPECT_FALSE(node->SendSDO(f.index, 0, f.length, &v));
        else EXPECT_EQ(node->ReadSDO(f.index, 0, f.length, &v, true), 0u);
        EXPECT_EQ(static_cast<ACC_DEV_STEPPED*>(node)->lastAbort(), f.abort);
        auto e = FieldBus::GetError();
        EXPECT_EQ(e.code, f.code);
        EXPECT_EQ(e.value1, f.result);
        EXPECT_EQ(e.value2, 5);
    }
    EXPECT_EQ(model->value(IoNode::kSetPoint, 0), 0u);
    // The golden trace holds what reached the device, in order.
    EXPECT_EQ(model->sdoTrace(),
              "0x2001,0,0x44332211\n0x2002,0,0x3412\n0x2003,0,0x7F\n0x2001,0,0x11223344\n0x2000,0,040302010605080709\n");
}

TEST_F(Stepped, PdosFollowTheMappingTheDriverWrites) {
    auto model = ioNode();
    Driver& d = start(model);
    using qv::sim::odtext::map;
    // Device receive PDO 3: set point, a dummy byte, the u8 value; transmit PDO 3: bit-wide inputs and status.
    const ACC_PDO_COMM comm[] = {{1, 3, 0x400, 0xFF, -1, -1}, {2, 3, 0x380, 0xFF, 0, 0}, {0, 0, 0, 0, 0, 0}};
    const ACC_PDO_MAP maps[] = {
        {1, 3, {map(IoNode::kSetPoint, 0, 16), map(0x0005, 0, 8), map(0x2003, 0, 8), 0}},
        {2, 3, {map(IoNode::kInputs, 1, 1), map(IoNode::kInputs, 2, 3), map(IoNode::kStatus, 0, 16), 0}},
        {0, 0, {}}};
    ASSERT_TRUE(d.node->ConfigurePDOs(comm, maps));
    EXPECT_EQ(model->transmitCobId(3), 0x385u);

    d.out[2] = 0x42'99'01F4;  // 500, dummy 0x99, 0x42
    d.out[0] = 0x0503;        // outputs 1 and 2, looped back to the inputs
    cycle(3);
    EXPECT_EQ(model->value(IoNode::kSetPoint, 0), 500u);
    EXPECT_EQ(model->value(0x2003, 0), 0x42u);
    // Input 1 = 3 -> its low bit; input 2 = 5 -> its low three bits; the status follows.
    EXPECT_EQ(d.in[2] & 0xF, (5u << 1) | 1u);
    EXPECT_EQ(d.in[0], 0x0503u);
    EXPECT_EQ(model->mappingFaults(), 0);

    // Mapping faults show as failed configuration, and the old mapping stays off.
    struct Fault {
        const char* what;
        ACC_PDO_MAP map;
    };
    const std::vector<Fault> faults = {
        {"missing object", {2, 4, {map(0x2345, 0, 8), 0}}},
        {"read-only object in a receive PDO", {1, 4, {map(IoNode::kStatus, 0, 16), 0}}},
        {"longer than the object", {2, 4, {map(0x2003, 0, 16), 0}}},
        {"over 64 bits", {2, 4, {map(0x2001, 0, 32), map(0x2001, 0, 32), map(0x2003, 0, 8), 0}}},
        {"dummy in a transmit PDO", {2, 4, {map(0x0005, 0, 8), 0}}},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const int before = model->mappingFaults();
        const ACC_PDO_MAP rows[] = {f.map, {0, 0, {}}};
        EXPECT_FALSE(d.node->ConfigurePDOs(nullptr, rows));
        EXPECT_GT(model->mappingFaults(), before);
        EXPECT_EQ(model->value(f.map.kind == 1 ? 0x1603 : 0x1A03, 0), 0u);
    }
    // An entry changed while the mapping is on is refused.
    std::uint32_t entry = map(0x2003, 0, 8);
    EXPECT_FALSE(d.node->SendSDO(0x1A02, 1, 4, &entry));

    // A PDO shorter than its mapping is refused with an emergency message.
    const std::uint8_t shortPdo[2] = {1, 2};
    EXPECT_FALSE(model->receivePdo(3, shortPdo, 2));
    cycle();
    EXPECT_EQ(d.node->LastEmergency().code, 0x8210);
}

TEST_F(Stepped, HooksHandshakesCommandsAndFaults) {
    auto model = ioNode();
    Driver& d = start(model);
    auto status = [&] { return static_cast<std::uint16_t>(d.in[1]); };
    // The control word's ready bit comes back after the handshake delay (10 ms = 5 cycles).
    d.out[1] = 0x0001;
    cycle(4);
    EXPECT_EQ(status() & IoNode::kReady, 0);
    cycle(2);
    EXPECT_EQ(status() & IoNode::kReady, IoNode::kReady);

    // A command runs until it returns to 0 by itself after 50 ms.
    std::uint8_t command = 3;
    ASSERT_TRUE(d.node->SendSDO(IoNode::kCommand, 0, 1, &command));
    cycle();
    EXPECT_EQ(status() & IoNode::kBusy, IoNode::kBusy);
    cycle(25);
    EXPECT_EQ(model->value(IoNode::kCommand, 0), 0u);
    EXPECT_EQ(status() & IoNode::kBusy, 0);

    // A stuck handshake bit holds whatever the driver asks.
    ASSERT_TRUE(model->stickBit("ready", false));
    cycle(10);
    EXPECT_EQ(status() & IoNode::kReady, 0);
    model->releaseBit("ready");
    cycle(10);
    EXPECT_EQ(status() & IoNode::kReady, IoNode::kReady);

    // EMCY now, then the driver's fault acknowledgement brings the error-reset message.
    model->emergency(0x2310, 0x03, {1, 2, 3, 4, 5});
    const ACC_EMCY emergency = d.node->LastEmergency();
    EXPECT_EQ(emergency.code, 0x2310);
    EXPECT_EQ(emergency.reg, 0x03);
    EXPECT_EQ(std::vector<std::uint8_t>(emergency.data, emergency.data + 5),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    d.out[1] = 0x0081;
    cycle();
    EXPECT_EQ(d.node->LastEmergency().code, 0);
    EXPECT_EQ(d.node->lastEmergencyCount.load(), 2u);

    // Silent: no answers, no PDOs.
    model->setSilent(true);
    std::uint32_t v = 0;
    EXPECT_EQ(d.node->ReadSDO(0x2001, 0, 4, &v, true), 0u);
    d.out[0] = 0x77;
    cycle(3);
    EXPECT_EQ(d.in[0] & 0xFF, 0u);
    EXPECT_EQ(model->value(IoNode::kOutputs, 1), 0u);
    model->setSilent(false);
    d.out[0] = 0x78;
    cycle(2);
    EXPECT_EQ(d.in[0] & 0xFF, 0x78u);
}

TEST_F(Stepped, LoadSdoConfigWritesTheDictionary) {
    auto model = ioNode();
    Driver& d = start(model);
    qvtest::TempDir dir;
    const auto path = dir / "io.ccr";
    qvtest::writeFile(path, "// I/O node\n0x2001,  0, 4,78,56,34,12\t\t Value = 305419896\n0x2002,  0, 2,E8,03\n"
                            "0x2104,  0, 2,64,00\n");
    int changed = -1;
    EXPECT_EQ(d.LoadSdoConfig(path.c_str(), false, &changed), 0);
    EXPECT_EQ(model->value(0x2001, 0), 0x12345678u);
    EXPECT_EQ(model->value(0x2002, 0), 1000u);
    EXPECT_EQ(model->value(IoNode::kSetPoint, 0), 100u);
    // Compared with the device: nothing to write, nothing changed.
    model->clearSdoWrites();
    EXPECT_EQ(d.LoadSdoConfig(path.c_str(), true, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(model->sdoWrites().empty());
    // A line the device refuses fails the load; the other lines still land.
    qvtest::writeFile(path, "0x2101,  0, 2,01,00\n0x2003,  0, 1,2A\n");
    EXPECT_EQ(d.LoadSdoConfig(path.c_str(), false, &changed), qvfdrv::kConfigFailed);
    EXPECT_EQ(model->value(0x2003, 0), 0x2Au);
}

TEST_F(Stepped, SaveAndReboot) {
    auto model = ioNode();
    ACC_DEV* node = start(model).node;
    ASSERT_TRUE(node->SendSDOValue(0x2001, 0, 4, 111, nullptr));
    ASSERT_TRUE(node->SendSDOValue(0x1010, 1, 4, 0x65766173, nullptr));  // "save"
    ASSERT_TRUE(node->SendSDOValue(0x2001, 0, 4, 222, nullptr));
    EXPECT_EQ(model->value(0x1010, 1), 1u);
    model->reboot();
    EXPECT_EQ(model->value(0x2001, 0), 111u);
    EXPECT_EQ(model->bootCount(), 2);
    EXPECT_EQ(model->state(), qv::sim::NmtState::PreOperational);
    EXPECT_TRUE(node->bootUpSeen.load());
    // Reset without save: back to the described value.
    auto fresh = ioNode(6);
    fresh->setValue(0x2001, 0, 5);
    fresh->nmt(0x81);
    EXPECT_EQ(fresh->value(0x2001, 0), 0u);
}

// A restart the device's own command began (a drive's warm start): silent at once, booted with its saved values
// after the delay. Until then no SDO is answered and no PDO goes either way.
TEST_F(Stepped, RestartIsSilentUntilItsBoot) {
    auto model = ioNode();
    Driver& d = start(model);
    ACC_DEV* node = d.node;
    ASSERT_TRUE(node->SendSDOValue(0x2001, 0, 4, 111, nullptr));
    model->save();
    ASSERT_TRUE(node->SendSDOValue(0x2001, 0, 4, 222, nullptr));
    cycle(2);
    node->bootUpSeen.store(0);
    const std::uint8_t pdo[8] = {};
    ASSERT_TRUE(model->requestPdo(1));
    ASSERT_TRUE(model->receivePdo(1, pdo, 8));
    const int before = DeviceModel::restartsUnderWay();
    model->restartAfter(50'000);
    EXPECT_TRUE(model->restarting());
    // The command that began it is answered; from the model's next step on it is silent.
    EXPECT_FALSE(model->silent());
    cycle(1);
    EXPECT_TRUE(model->silent());
    EXPECT_EQ(DeviceModel::restartsUnderWay(), before + 1);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(model->sdoRead(0x2001, 0, bytes), sdoabort::kNoAnswer);
    const std::uint8_t value[4] = {1, 0, 0, 0};
    EXPECT_EQ(model->sdoWrite(0x2001, 0, value, 4), sdoabort::kNoAnswer);
    EXPECT_FALSE(model->requestPdo(1));
    EXPECT_FALSE(model->receivePdo(1, pdo, 8));
    cycle(20);  // 42 ms
    EXPECT_TRUE(model->restarting());
    EXPECT_FALSE(node->bootUpSeen.load());
    EXPECT_EQ(model->value(0x2001, 0), 222u);
    cycle(5);
    EXPECT_FALSE(model->restarting());
    EXPECT_EQ(DeviceModel::restartsUnderWay(), before);
    EXPECT_TRUE(node->bootUpSeen.load());
    EXPECT_EQ(model->bootCount(), 2);
    EXPECT_EQ(model->value(0x2001, 0), 111u);
    EXPECT_EQ(model->sdoRead(0x2001, 0, bytes), 0u);
}

TEST_F(Stepped, LegacyPlcsExchangeFourPdosOfSixtyFourBits) {
    struct Case {
        const char* kind;
        std::uint8_t node;
        std::size_t statusSize;
        const char* layout;
        std::size_t versionOffset;
        std::uint16_t version;
    };
    const Case cases[] = {
        {"legacy_motion_plc", qv::sim::kMotionPlcNode, 20, "442222112", 18, qv::sim::kMotionPlcFirmware},
        {"legacy_ink_supply_plc", qv::sim::kInkSupplyPlcNode, 28, "11111111111111111111111122", 26,
         qv::sim::kInkSupplyPlcFirmware},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string address = "ixxat_can:" + std::to_string(c.node);
        std::shared_ptr<DeviceModel> model = qv::sim::makeModel(c.kind, c.node);
        ASSERT_TRUE(model);
        auto* plc = dynamic_cast<qv::sim::LegacyPlcModel*>(model.get());
        ASSERT_NE(plc, nullptr);
        Driver& d = start(model, address.c_str());
        for (int n = 1; n <= 4; ++n) d.out[n - 1] = 0x0102030405060708ull * static_cast<std::uint64_t>(n);
        // An input of each PDO the model keeps as the test says (its error flag and code, and a byte of its own).
        plc->raiseError(0x1234);
        plc->setInByte(1, 7, 0x5A);
        cycle(5);  // the values asked for at the start come first, one per PDO and cycle; then the model's own
        for (int n = 1; n <= 4; ++n) {
            EXPECT_EQ(model->value(qv::sim::kPlcOutputs, static_cast<std::uint8_t>(n)),
                      0x0102030405060708ull * static_cast<std::uint64_t>(n));
            EXPECT_EQ(d.in[n - 1], model->value(qv::sim::kPlcInputs, static_cast<std::uint8_t>(n)));
        }
        EXPECT_TRUE((d.in[0] >> qv::sim::LegacyPlcModel::kErrorFlagBit) & 1);
        EXPECT_EQ(d.in[3] & 0xFFFF, 0x1234u);
        // The status block: 40 bytes asked, the block's own size read, big-endian fields turned round.
        std::uint8_t status[40] = {};
        ACC_SDO* sdo = ACC_DEV::NewSDORead(d.node, qv::sim::kPlcStatus, 0, 40, status, 0);
        ASSERT_NE(sdo, nullptr);
        sdo->SetLayout(c.layout);
        EXPECT_TRUE(sdo->Read());
        delete sdo;
        std::uint16_t version;
        std::memcpy(&version, status + c.versionOffset, 2);
        EXPECT_EQ(version, c.version);
        std::vector<std::uint8_t> block(100, 0x5A);
        EXPECT_TRUE(d.node->SendSDO(qv::sim::kPlcParameters, 0, 100, block.data()));
        EXPECT_EQ(model->bytes(qv::sim::kPlcParameters, 0), block);
        FieldBus::Stop();
        FieldBus::DeleteNodes();
    }
}

// The start runs as on the real line: initialisation, monitoring objects, NMT start; a silent node is missed.
TEST_F(Stepped, BusStartInitialisesMonitorsAndStarts) {
    struct Case {
        const char* what;
        std::uint8_t flags;
        bool silent;
        int init;
        bool started;
        std::int32_t latched;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"guarded", accdev::kNodeGuarded, false, 0, true, 0, "0x2001,0,0x0000002A\n0x100C,0,0x01F4\n0x100D,0,0x04\n"},
        {"heartbeat", accdev::kNodeHeartbeat, false, 0, true, 0,
         "0x2001,0,0x0000002A\n0x1017,0,0x01F4\n0x1016,1,0x007F03E8\n"},
        {"not monitored: left out", 0, false, 0, true, 0, ""},
        {"silent", accdev::kNodeGuarded, true, 0, false, 407, ""},
        {"init fails", accdev::kNodeGuarded, false, qvfdrv::InitInvalidConfig, false, 0, "0x2001,0,0x0000002A\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        auto model = ioNode();
        model->setSilent(c.silent);
        bus_.add("ixxat_can:5", model);
        InitDriver d("ixxat_can:5", c.flags, c.init);
        EXPECT_EQ(FieldBus::Start(nullptr), c.started);
        EXPECT_EQ(FieldBus::GetError().code, c.latched);
        EXPECT_EQ(model->sdoTrace(), c.trace);
        EXPECT_EQ(model->state() == qv::sim::NmtState::Operational, c.started && c.flags != 0);
        FieldBus::Stop();
        FieldBus::DeleteNodes();
    }
}

// A silent monitored model: the node is lost after the monitoring time (at 2 ms a cycle), as the master reports.
void Stepped::expectLost(std::uint8_t flags, std::int32_t code, int cyclesBefore) {
    auto model = ioNode();
    bus_.add("ixxat_can:5", model);
    Driver d("ixxat_can:5", flags);
    ASSERT_TRUE(FieldBus::Start(nullptr));
    model->setSilent(true);
    cycle(cyclesBefore - 2);
    EXPECT_EQ(FieldBus::GetError().code, 0);
    EXPECT_TRUE(stepper_.runUntil([] { return FieldBus::GetError().code != 0; }, 5));
    EXPECT_EQ(FieldBus::GetError().code, code);
    EXPECT_EQ(FieldBus::GetError().value2, 5);
    EXPECT_FALSE(d.node->IsConnected());
}

TEST_F(Stepped, SilentHeartbeatNodeIsLostAfterOneSecond) {
    expectLost(accdev::kNodeHeartbeat, fieldbus::ErrHeartbeat, 500);
}

TEST_F(Stepped, SilentGuardedNodeIsLostAfterGuardTimeTimesLifeFactor) {
    expectLost(accdev::kNodeGuarded, fieldbus::ErrNodeGuarding, 1000);
}

TEST_F(Stepped, AnAddressWithoutAModelFailsEveryTransfer) {
    bus_.add("pelor_vzb:1->can0:7", ioNode(7));
    Driver behind("pelor_vzb:1->can0:7");
    Driver missing("pelor_vzb:1->can1:9");
    ASSERT_TRUE(FieldBus::Start(nullptr));
    EXPECT_NE(dynamic_cast<ACC_DEV_STEPPED*>(behind.node), nullptr);
    EXPECT_EQ(bus_.node("pelor_vzb:1->can0:7"), behind.node);
    EXPECT_TRUE(behind.node->SendSDOValue(0x2001, 0, 4, 7, nullptr));
    std::uint32_t v = 0;
    EXPECT_EQ(missing.node->ReadSDO(0x2001, 0, 4, &v, true), 0u);
    EXPECT_EQ(bus_.unresolved(), (std::vector<std::string>{"pelor_vzb:1->can1:9"}));
    EXPECT_EQ(SteppedBus::installed(), &bus_);
}

}  // namespace
