// The QVA501 driver against the tape sensor model on the stepped bus: identification, the refresh of each
// sensor, node-id programming, the preset, and the ready flag around the sensor's emergencies.
#include <memory>

#include "drivers/qva501.h"
#include "lxm32_fixture.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/qva501.h"

using qv::sim::Qva501;

namespace {

class SensorBench {
public:
    SensorBench() {
        FieldBus::SetClock(lxm32test::pastRestartDelay, lxm32test::noSleep);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        // The cases count 5 ms cycles.
        stepper.setPeriodUs(5000);
        stepper.add([this](std::int64_t now) { bus.step(now); });
    }
    ~SensorBench() {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        FieldBus::SetClock(nullptr, nullptr);
        for (auto& d : drivers) d.reset();
    }
    QVA501* add(const char* address, std::shared_ptr<qv::sim::DeviceModel> model, std::int32_t refreshMs = 0) {
        bus.add(address, std::move(model));
        drivers.emplace_back(QVA501::Create("Z1 Encoder", 105, address));
        QVA501* d = drivers.back().get();
        if (refreshMs) d->axes[0].encoderRefreshMs = refreshMs;
        automation.AddDevice(d);
        return d;
    }
    int start() { return lxm32test::startBus(drivers.front().get()); }

    RecordingApp app;
    qv::sim::SteppedBus bus;
    QVFauto automation;
    std::vector<std::unique_ptr<QVA501>> drivers;
    qv::sim::CycleStepper stepper{&automation};
};

}  // namespace

TEST(Qva501, StartsReadyAndReportsPositionAndSpeed) {
    SensorBench b;
    auto sensor = std::shared_ptr<Qva501>(Qva501::make(5));
    QVA501* d = b.add("ixxat_can:5", sensor);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    EXPECT_STREQ(d->version, "QVA501-1.2 0105");
    EXPECT_EQ(d->serial(), Qva501::kSerialNumber);
    EXPECT_EQ(d->Get("Serial", nullptr, 0), static_cast<int>(Qva501::kSerialNumber));
    EXPECT_EQ(d->axes[0].ready, 1);
    EXPECT_EQ(sensor->value(0x1015, 0), 1000u);
    sensor->setRawPosition(-4321);
    b.stepper.runFor(600'000);  // default refresh 500 ms
    EXPECT_EQ(d->axes[0].actualPosition, -4321);
    // "Value": the preset makes the present place read as the value.
    d->Set("Value", nullptr, 250);
    b.stepper.runFor(600'000);
    EXPECT_EQ(d->axes[0].actualPosition, 250);
    EXPECT_EQ(sensor->value(0x6003, 0), 250u);
}

// Each sensor is configured with its own refresh; a changed refresh is written in the next cycle.
TEST(Qva501, RefreshOfEachSensor) {
    SensorBench b;
    auto s1 = std::shared_ptr<Qva501>(Qva501::make(5));
    auto s2 = std::shared_ptr<Qva501>(Qva501::make(6));
    QVA501* d1 = b.add("ixxat_can:5", s1, 10);
    b.add("ixxat_can:6", s2, 20);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    EXPECT_EQ(s1->value(0x1800, 5), 100u);
    EXPECT_EQ(s2->value(0x1800, 5), 200u);
    (void)d1;
}

TEST(Qva501, ChangedRefreshIsWrittenInTheNextCycle) {
    SensorBench c;
    auto s3 = std::shared_ptr<Qva501>(Qva501::make(5));
    QVA501* d3 = c.add("ixxat_can:5", s3);
    ASSERT_EQ(c.start(), qvfdrv::InitOk);
    EXPECT_EQ(s3->value(0x1800, 5), 5000u);
    s3->clearSdoWrites();
    d3->axes[0].encoderRefreshMs = 10;
    c.stepper.run(1);
    EXPECT_EQ(s3->sdoTrace(), "0x1800,5,0x0064\n");
}

TEST(Qva501, NodeIdProgramming) {
    {
        // Its own id: nothing written, a normal start.
        SensorBench b;
        auto sensor = std::shared_ptr<Qva501>(Qva501::make(5));
        QVA501* d = b.add("ixxat_can:5", sensor);
        d->Set("Node_ID", nullptr, 5);
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        EXPECT_EQ(sensor->sdoTrace().find("0x5F0A"), std::string::npos);
        EXPECT_EQ(sensor->sdoTrace().find("0x1010"), std::string::npos);
    }
    {
        // A new id: written and saved, the buses restart, and the driver talks to the sensor at its new id.
        SensorBench b;
        auto sensor = std::shared_ptr<Qva501>(Qva501::make(5));
        QVA501* d = b.add("ixxat_can:5", sensor);
        d->Set("Node_ID", nullptr, 7);
        ASSERT_EQ(b.start(), qvfdrv::InitRestart);
        EXPECT_EQ(sensor->programmedNodeId(), 7);
        EXPECT_NE(sensor->sdoTrace().find("0x1010,1,0x65766173"), std::string::npos);
        EXPECT_EQ(d->node->nodeId, 7);
        sensor->clearSdoWrites();
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        EXPECT_EQ(sensor->sdoTrace().find("0x5F0A"), std::string::npos);
        sensor->setRawPosition(777);
        b.stepper.runFor(600'000);
        EXPECT_EQ(d->axes[0].actualPosition, 777);
    }
}

// Ready at start with the sensor's position already read, before its first PDO: two sensors of one axis
// would otherwise disagree by the whole position until then.
TEST(Qva501, ReadyWithItsPositionBeforeTheFirstPdo) {
    SensorBench b;
    auto sensor = std::shared_ptr<Qva501>(Qva501::make(5));
    // A preset made before the start: the sensor reads 2345 from the first moment.
    const std::int32_t preset = 2345;
    sensor->sdoWrite(Qva501::kPreset, 0, reinterpret_cast<const std::uint8_t*>(&preset), 4);
    const std::uint8_t apply = 1;
    sensor->sdoWrite(Qva501::kApplyPreset, 0, &apply, 1);
    QVA501* d = b.add("ixxat_can:5", sensor);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    ASSERT_EQ(d->axes[0].ready, 1);
    EXPECT_EQ(d->axes[0].actualPosition, 2345);
}

TEST(Qva501, WrongDeviceStopsTheBuses) {
    SensorBench b;
    b.add("ixxat_can:5", std::shared_ptr<qv::sim::DeviceModel>(qv::sim::makeModel("mkt", 5)));
    EXPECT_EQ(b.start(), qvfdrv::InitMismatch);
}

// An emergency while ready raises once, the axis stays not ready while it lasts and is ready 1 s after it went.
TEST(Qva501, EmergencyAndReadyDelay) {
    SensorBench b;
    auto sensor = std::shared_ptr<Qva501>(Qva501::make(5));
    QVA501* d = b.add("ixxat_can:5", sensor);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    QVFaxis& ax = d->axes[0];
    ASSERT_EQ(ax.ready, 1);
    sensor->setFault(0xFF10);
    b.stepper.run(200);
    ASSERT_EQ(b.app.Codes(), std::vector<int>{500});
    {
        std::lock_guard lock(b.app.mutex);
        EXPECT_EQ(b.app.records.back().value1, 0xFF10);
    }
    EXPECT_EQ(ax.ready, 0);
    char text[64] = {};
    EXPECT_EQ(d->Get("ErrorMessage", text, 0), 1);
    EXPECT_STREQ(text, "Magnetic tape error");
    EXPECT_EQ(d->Get("WarningMessage", text, 0), 0);

    sensor->setFault(0);
    b.stepper.run(1);
    const std::int64_t cleared = b.stepper.nowUs();
    ASSERT_TRUE(b.stepper.runUntil([&] { return ax.ready == 1; }, 400));
    EXPECT_GE(b.stepper.nowUs() - cleared, 990'000);
    EXPECT_LE(b.stepper.nowUs() - cleared, 1'020'000);
    EXPECT_EQ(b.app.Codes().size(), 1u);
}

// A sensor that reported an error at start is not ready, and its next emergency is raised all the same.
TEST(Qva501, ErrorAtStart) {
    SensorBench b;
    auto sensor = std::shared_ptr<Qva501>(Qva501::make(5));
    sensor->setValue(0x5122, 1, 1);
    QVA501* d = b.add("ixxat_can:5", sensor);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    EXPECT_EQ(d->axes[0].ready, 0);
    sensor->setFault(0xFF13);
    b.stepper.run(2);
    EXPECT_EQ(b.app.Codes(), std::vector<int>{500});
}
