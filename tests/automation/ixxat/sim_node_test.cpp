// The master line against the simulated CANopen node: what the machine side reads from failed SDOs, an
// emergency error reset, a lost node that stops the bus from the library's own thread, and configuration files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "corelib/qv.h"
#include "recording_app.h"
#include "sim/canopen/canopen_node.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::sim::CanopenNode;
using qv::sim::ObjectDictionary;

namespace {

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";
constexpr std::uint32_t kAbortInvalidValue = 0x06090030;

std::time_t fakeNow() {
    static std::atomic<std::time_t> t{1000};
    return t += 10;  // every look at the clock is past the restart delay
}
void fakeSleep(std::uint32_t) {}

using qvtest::eventually;

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class Drive : public QVFdrv {
public:
    Drive(const char* driveName, int id) {
        SetName(driveName);
        node = FieldBus::CreateNode(driveName, ("ixxat_can:" + std::to_string(id)).c_str(), this);
    }
};

// Node 5 of the simulated line, driven by "Drive" through the master library of generation 5.
class SimLine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qv::initialize(0));
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        ::setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        fs::create_symlink(kMasterDir / "XatCOP50-64.so", dir_ / "XatCOP50-64.so");
        XAT_SetProgramPath((dir_ / "ORUfw64").string());
        XAT_SetRetrySleep([](std::uint32_t) {});
        FieldBus::SetClock(fakeNow, fakeSleep);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        XAT_Register();
        auto od = ObjectDictionary::parse(ObjectDictionary::standardDescription(), 5);
        ASSERT_TRUE(od);
        sim_ = std::make_unique<CanopenNode>("can0", 5, std::move(*od));
        ASSERT_TRUE(sim_->start());
    }
    void TearDown() override {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        drive_.reset();
        FieldBus::SetClock(nullptr, nullptr);
        XAT_ReleaseLibrary();
        FieldBus::ResetError();
        sim_.reset();
        app_.reset();
        fs::current_path(previous_);
    }
    // The application (with its switches) comes first, then the drive on node 5.
    ACC_DEV& makeDrive(std::vector<std::string> switches, std::uint8_t nodeFlags) {
        app_ = std::make_unique<RecordingApp>(switches);
        drive_ = std::make_unique<Drive>("Drive", 5);
        drive_->node->nodeFlags = nodeFlags;
        return *drive_->node;
    }
    static fieldbus::LatchedError latched() { return FieldBus::GetError(); }

    qvtest::TempDir dir_;
    fs::path previous_;
    std::unique_ptr<RecordingApp> app_;
    std::unique_ptr<CanopenNode> sim_;
    std::unique_ptr<Drive> drive_;
};

}  // namespace

// A failed SDO latches 413 or 414 with the library's result as value 1 and the node as value 2: 4 for a transfer
// the node refused, 5 for one it never answered; a node that is not connected latches 426.
TEST_F(SimLine, SdoFailuresLatchTheLibraryResult) {
    ACC_DEV& node = makeDrive({"-no_guarding"}, accdev::kNodeHeartbeat);
    std::uint32_t value = 0x12345678, back = 0;
    EXPECT_FALSE(node.SendSDO(0x2200, 1, 4, &value));
    EXPECT_EQ(latched().code, fieldbus::ErrNodeNotConnected);
    EXPECT_EQ(latched().value2, 5);
    FieldBus::ResetError();
    EXPECT_EQ(node.ReadSDO(0x2200, 1, 4, &back, true), 0u);
    EXPECT_EQ(latched().code, fieldbus::ErrNodeNotConnected);

    FieldBus::ResetError();
    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    struct Case {
        const char* what;
        std::function<void()> fault;
        bool write;
        std::uint16_t index;
        std::int32_t code, value1;
    };
    const Case cases[] = {
        {"write refused", [&] { sim_->abortSdo(0x2200, 1, kAbortInvalidValue); }, true, 0x2200, 414, 4},
        {"read of an object the node lacks", nullptr, false, 0x2999, 413, 4},
        {"write to a silent node", [&] { sim_->setSilent(true); }, true, 0x2200, 414, 5},
        {"read from a silent node", [&] { sim_->setSilent(true); }, false, 0x2200, 413, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        if (c.fault) c.fault();
        if (c.write) EXPECT_FALSE(node.SendSDO(c.index, 1, 4, &value));
        else EXPECT_EQ(node.ReadSDO(c.index, 1, 4, &back, true), 0u);
        EXPECT_EQ(latched().code, c.code);
        EXPECT_EQ(latched().value1, c.value1);
        EXPECT_EQ(latched().value2, 5);
        sim_->setSilent(false);
        sim_->abortSdo(0x2200, 1, 0);
    }
    FieldBus::ResetError();
    EXPECT_TRUE(node.SendSDO(0x2200, 1, 4, &value)) << "the node answers again";
    EXPECT_EQ(sim_->value(0x2200, 1), value);
}

// The loop reports a write the node refused with the invalid-parameter text, not as an unknown node.
TEST_F(SimLine, RefusedWriteIsReportedAsInvalidParameter) {
    ACC_DEV& node = makeDrive({"-no_guarding"}, accdev::kNodeHeartbeat);
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.AddDevice(drive_.get());
    ASSERT_TRUE(automation.StartLoop());
    sim_->abortSdo(0x2200, 2, kAbortInvalidValue);
    std::uint32_t value = 7;
    EXPECT_FALSE(node.SendSDO(0x2200, 2, 4, &value));
    auto reported = [&] {
        std::lock_guard lock(app_->mutex);
        for (const auto& r : app_->records)
            if (r.code == 414) return r.message;
        return std::string();
    };
    EXPECT_TRUE(eventually([&] { return !reported().empty(); }));
    EXPECT_EQ(reported(), "<FieldBus>|<SDO write failure>|<Invalid parameter>");
    EXPECT_TRUE(automation.IsRunning()) << "a refused write does not end the loop";
    automation.StopLoop();
}

// An emergency message that reports the error reset (code 0) is stored too: the node's code reads 0 after it.
TEST_F(SimLine, EmergencyResetClearsTheStoredCode) {
    ACC_DEV& node = makeDrive({"-no_guarding"}, accdev::kNodeHeartbeat);
    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    sim_->emergency(0x2310, 0x03, {1, 2, 3, 4, 5});
    ASSERT_TRUE(eventually([&] { return node.lastEmergencyCount.load() == 1; }));
    EXPECT_EQ(node.LastEmergency().code, 0x2310);
    sim_->emergency(0x0000, 0x00, {0, 0, 0, 0, 0});
    ASSERT_TRUE(eventually([&] { return node.lastEmergencyCount.load() == 2; }));
    EXPECT_EQ(node.LastEmergency().code, 0);
    EXPECT_EQ(node.LastEmergency().reg, 0);
    EXPECT_EQ(latched().code, 0);
}

// A lost node is reported on the library's event thread, which stops every bus from there: the board must be
// released all the same, its threads end and its handle is free for the next start.
TEST_F(SimLine, LostNodeStopsTheBusAndReleasesTheBoard) {
    ACC_DEV& node = makeDrive({}, accdev::kNodeHeartbeat);
    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    const std::uint16_t firstHandle = XAT_BoardHandle();
    FieldBus::Stop();
    const int idle = threadCount();  // the library loaded, no board open

    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    EXPECT_EQ(XAT_BoardHandle(), firstHandle);
    EXPECT_GT(threadCount(), idle);
    sim_->setHeartbeatLost(true);
    ASSERT_TRUE(eventually([] { return latched().code != 0; }));
    EXPECT_EQ(latched().code, fieldbus::ErrHeartbeat);
    EXPECT_EQ(latched().value2, 5);
    EXPECT_TRUE(eventually([] { return XAT_BoardHandle() == 0; }));
    EXPECT_FALSE(node.IsConnected());
    EXPECT_TRUE(eventually([&] { return threadCount() <= idle; })) << threadCount() << " threads, " << idle << " idle";

    sim_->setHeartbeatLost(false);
    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    EXPECT_EQ(XAT_BoardHandle(), firstHandle) << "the released handle is given again";
    EXPECT_TRUE(node.IsConnected());
}

// Device configuration files written through the line: a missing file gives 2; a bad line or a write the node
// refuses gives 5, the other lines are still written, and the refusal stays latched as 414 with value 4.
TEST_F(SimLine, ConfigurationFilesThroughTheLine) {
    makeDrive({"-no_guarding"}, accdev::kNodeHeartbeat);
    ASSERT_TRUE(FieldBus::Start(nullptr)) << latched().code;
    sim_->abortSdo(0x2200, 2, kAbortInvalidValue);
    struct Case {
        const char* what;
        const char* text;  // null: no file
        int result;
        std::uint64_t object1;
        std::int32_t latchedCode, latchedValue1;
    };
    const Case cases[] = {
        {"missing", nullptr, qvfdrv::kConfigMissing, 0, 0, 0},
        {"good", "# drive\n0x2200,  1, 4,78,56,34,12\n", 0, 0x12345678, 0, 0},
        {"bad line", "0x2200,  1, 4,01,00\n0x2200,  1, 4,02,00,00,00\n", qvfdrv::kConfigFailed, 2, 0, 0},
        {"refused write", "0x2200,  2, 4,01,00,00,00\n0x2200,  1, 4,03,00,00,00\n", qvfdrv::kConfigFailed, 3, 414, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldBus::ResetError();
        sim_->setValue(0x2200, 1, 0);
        const fs::path file = dir_ / (std::string(c.what) + ".ccr");
        if (c.text) qvtest::writeFile(file, c.text);
        EXPECT_EQ(drive_->LoadSdoConfig(file.c_str(), false, nullptr), c.result);
        EXPECT_EQ(sim_->value(0x2200, 1), c.object1);
        EXPECT_EQ(latched().code, c.latchedCode);
        EXPECT_EQ(latched().value1, c.latchedValue1);
    }
}

// A board whose CAN line cannot be opened fails the start with the "interface not found" text of error 401.
TEST_F(SimLine, BoardThatCannotBeOpenedIsReportedAsInterfaceNotFound) {
    makeDrive({"-no_guarding"}, accdev::kNodeHeartbeat);
    const fs::path notAFolder = dir_ / "not-a-folder";
    qvtest::writeFile(notAFolder, "");
    ::setenv("QV_CANBUS_DIR", notAFolder.c_str(), 1);
    QVFauto automation;
    automation.startDelayMs = 0;
    automation.AddDevice(drive_.get());
    EXPECT_FALSE(automation.StartLoop());
    ::setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
    std::lock_guard lock(app_->mutex);
    ASSERT_EQ(app_->records.size(), 1u);
    EXPECT_EQ(app_->records[0].code, fieldbus::ErrInitFailure);
    EXPECT_EQ(app_->records[0].value1, -34);
    EXPECT_EQ(app_->records[0].message, "<FieldBus Init failure>|<Interface not found>");
}
