// The washer brush inverter against its device model: speed unit conversions, the jog machine with its reset
// pulse and release, the dictionary that follows a configuration file, and the start's refusals.
#include "drivers/m200.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "inverter_fixture.h"
#include "sim/devices/m200.h"

namespace {

using m200::State;
using qv::sim::M200Model;
namespace sdoabort = qv::sim::sdoabort;

constexpr const char* kAddress = "ixxat_can:6";
constexpr const char* kConfig =
    "// washer motor\n"
    "0x2002, 11, 4,2C,01,00,00\n"  // differs from the drive: written
    "0x2002, 21, 4,64,00,00,00\n"  // the drive holds it already: only read
    "0x2001, 6, 4,88,13,00,00\n";

TEST(M200Conversions, ReferenceAndActualSpeed) {
    struct Case {
        std::int32_t jog, hz, rpm;
        std::int16_t reference;
    };
    const std::vector<Case> references = {
        {1000, 5000, 20000, 2500},
        {5000, 5000, 20000, 12500},   // the 32-bit product would overflow
        {20000, 5000, 20000, std::numeric_limits<std::int16_t>::max()},
        {-20000, 5000, 20000, std::numeric_limits<std::int16_t>::min()},
        {1000, 0, 20000, 0},
        {1000, 5000, 0, 0},
    };
    for (const Case& c : references) {
        SCOPED_TRACE(std::to_string(c.jog) + " " + std::to_string(c.hz) + " " + std::to_string(c.rpm));
        EXPECT_EQ(m200::SpeedReference(c.jog, c.hz, c.rpm), c.reference);
    }
    struct Back {
        std::int16_t drive;
        std::int32_t hz, rpm, actual;
    };
    const std::vector<Back> actuals = {
        {2500, 5000, 20000, 1000},
        {-2500, 5000, 20000, -1000},
        {32767, 5000, 20000, 13106},  // beyond 10737 the 32-bit product would overflow
        {2500, 0, 20000, 0},
    };
    for (const Back& c : actuals) {
        SCOPED_TRACE(c.drive);
        EXPECT_EQ(m200::ActualSpeed(c.drive, c.hz, c.rpm), c.actual);
    }
    EXPECT_EQ(m200::SpeedReference(m200::ActualSpeed(2500, 5000, 20000), 5000, 20000), 2500);
}

TEST(M200Tables, DictionaryNameAndParameterRows) {
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"DeviceConfigs/YQKR8-Ws-06.ccr", "YQKR8-Ws-06"},
             {"YQKR8-Ws-06.ccr", "YQKR8-Ws-06"},
             {"DeviceConfigs/ABCDEFGHIJKLMNOPQRS.ccr", "ABCDEFGHIJKLMNOP"}}) {
        EXPECT_EQ(m200::DictionaryName(path), name) << path;
    }
    ASSERT_EQ(m200::ParameterRowCount(), 271u);
    const SDO_DICT_ROW* rows = m200::ParameterTable();
    EXPECT_EQ(rows[0].index, 0x2001);
    EXPECT_EQ(rows[0].subindex, 4);
    EXPECT_STREQ(rows[0].name, "#0.01.004: ReferenceOffset");
    EXPECT_STREQ(rows[270].name, "#0.11.099: SkCommsCompatibility");
    EXPECT_EQ(rows[270].index, 0x200B);
    EXPECT_EQ(rows[271].index, 0);
}

class M200Test : public InverterBench {
protected:
    void SetUp() override {
        InverterBench::SetUp();
        model_ = place(kAddress, std::make_shared<M200Model>(6));
        driver_.reset(M200::Create("Washer Motor", 106, kAddress));
        ASSERT_TRUE(driver_);
        automation_.AddDevice(driver_.get());
    }
    bool start() {
        FieldBus::ResetError();
        return startBus();
    }
    std::uint16_t controlword() { return driver_->controlword(); }
    M200& m() { return *driver_; }

    std::shared_ptr<M200Model> model_;
    std::unique_ptr<M200> driver_;
};

TEST_F(M200Test, InitWritesItsTablesAndSendsTheDictionaryOnce) {
    writeFile("DeviceConfigs/YQKR8-Ws-06.ccr", kConfig);
    m().Set("configfile", "DeviceConfigs/YQKR8-Ws-06.ccr", 0);
    model_->setStoredDictionaryName("OLD");
    FieldBus::ResetError();
    FieldBus::Start(nullptr);
    EXPECT_EQ(FieldBus::GetError().code, 0);
    ExpectGolden("m200_init.trace", model_->sdoTrace());
    EXPECT_STREQ(m().version, "M200 V01.20.00.18");
    EXPECT_EQ(model_->storedDictionaryName(), "YQKR8-Ws-06");
    EXPECT_EQ(model_->value(0x2002, 11), 300u);
    EXPECT_EQ(model_->mappingFaults(), 0);

    // The drive now holds the file's name: nothing of the file and no save.
    model_->clearSdoWrites();
    ASSERT_EQ(m().InitDevice(), qvfdrv::InitOk);
    const std::string trace = model_->sdoTrace();
    EXPECT_EQ(trace.find("0x2002,11,"), std::string::npos);
    EXPECT_EQ(trace.find("0x1010,1,"), std::string::npos);
    EXPECT_EQ(trace.find("0x200B,"), std::string::npos);
}

TEST_F(M200Test, StartRefusals) {
    ASSERT_TRUE(start());
    struct Case {
        const char* name;
        const char* configFile;
        std::uint32_t ratedHz, ratedRpm;
        int result;
    };
    const std::vector<Case> cases = {
        {"missing file", "DeviceConfigs/NONE.ccr", 5000, 20000, qvfdrv::InitMissingConfig},
        {"rated frequency 0", "", 0, 20000, qvfdrv::InitInvalidConfig},
        {"rated speed 0", "", 5000, 0, qvfdrv::InitInvalidConfig},
        {"ratings read", "", 6000, 18000, qvfdrv::InitOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_->clearSdoWrites();
        model_->setStoredDictionaryName("OLD");
        model_->setValue(M200Model::kRated, 6, c.ratedHz);
        model_->setValue(M200Model::kRated, 8, c.ratedRpm);
        m().Set("ConfigFile", c.configFile, 0);
        EXPECT_EQ(m().InitDevice(), c.result);
        // A refused start leaves the drive's name, so the file goes again next time.
        EXPECT_EQ(model_->storedDictionaryName(), "OLD");
        if (c.result == qvfdrv::InitOk) {
            EXPECT_EQ(m().ratedHz(), 6000);
            EXPECT_EQ(m().ratedRpm(), 18000);
        }
    }
    // A refused rating does not replace the one in use.
    EXPECT_EQ(m().ratedHz(), 6000);
}

TEST_F(M200Test, SaveClearsOnlyWhatItLatchedItself) {
    writeFile("DeviceConfigs/YQ.ccr", kConfig);
    m().Set("ConfigFile", "DeviceConfigs/YQ.ccr", 0);
    ASSERT_TRUE(start());
    struct Case {
        const char* name;
        bool earlierFailure;  // a read of the start fails before the save
        int latched;
    };
    for (const Case& c : std::vector<Case>{{"save's own error", false, 0}, {"earlier error", true, 413}}) {
        SCOPED_TRACE(c.name);
        FieldBus::ResetError();
        model_->setStoredDictionaryName("OLD");
        model_->abortSdo(0x1010, 1, sdoabort::kGeneral);  // the drive misses the transfer while it stores
        model_->abortSdo(0x2101, 14, c.earlierFailure ? sdoabort::kGeneral : 0);
        EXPECT_EQ(m().InitDevice(), qvfdrv::InitOk);
        EXPECT_EQ(FieldBus::GetError().code, c.latched);
    }
}

TEST_F(M200Test, JogRunsBothWaysAndEndsAtZeroSpeed) {
    ASSERT_TRUE(start());
    QVFaxis& ax = m().axes[0];
    struct Case {
        int direction;
        bool reverseBit;
        std::int16_t driveSpeed;
        std::int32_t actual;
    };
    for (const Case& c : std::vector<Case>{{0, true, -2500, -1000}, {1, false, 2500, 1000}}) {
        SCOPED_TRACE(c.direction);
        m().Jog(0, 1, c.direction, 1000, 0, 0);
        cycle();
        EXPECT_EQ(m().state(), State::JOG_WAIT_RELEASE);
        EXPECT_EQ(m().speedReference(), 2500);
        EXPECT_EQ((controlword() & m200::kFwdRev) != 0, c.reverseBit);
        EXPECT_EQ(controlword() & (m200::kEnable | m200::kRun | m200::kAutoManual),
                  m200::kEnable | m200::kRun | m200::kAutoManual);
        ASSERT_TRUE(cyclesUntil([&] { return ax.actualSpeed == c.actual; }, 500));
        EXPECT_EQ(model_->speed(), c.driveSpeed);
        EXPECT_TRUE(m().IsJogging(0));

        // A new speed while jogging follows at once.
        m().Jog(0, 1, c.direction, 800, 0, 0);
        cycle();
        EXPECT_EQ(m().speedReference(), 2000);

        // The release ends once the drive reports zero speed, and no new request resumes it.
        m().Jog(0, 0, c.direction, 0, 0, 0);
        cycle();
        EXPECT_EQ(m().state(), State::JOG_WAIT_END);
        EXPECT_EQ(controlword() & m200::kRun, 0);
        EXPECT_FALSE(ax.done.IsSet());
        ASSERT_TRUE(cyclesUntil([&] { return m().state() == State::IDLE; }, 500));
        EXPECT_EQ(model_->speed(), 0);
        EXPECT_TRUE(ax.done.IsSet());
        EXPECT_FALSE(m().IsJogging(0));
    }
}

TEST_F(M200Test, DriveNotHealthyGetsAResetPulse) {
    ASSERT_TRUE(start());
    QVFaxis& ax = m().axes[0];
    model_->trip(0x4200);
    cycle(3);
    EXPECT_EQ(raised(418, 0x4200), 1);
    EXPECT_EQ(ax.fault, 1);

    m().Jog(0, 1, 1, 1000, 0, 0);
    cycle();
    EXPECT_EQ(m().state(), State::JOG_WAIT_RESET);
    EXPECT_NE(controlword() & m200::kReset, 0);
    cycle();
    EXPECT_EQ(m().state(), State::JOG_START);
    EXPECT_EQ(controlword() & m200::kReset, 0);
    cycle();
    EXPECT_GE(model_->resets(), 1);
    // The status may show the reset only a cycle later: a second pulse is harmless.
    ASSERT_TRUE(cyclesUntil([&] { return m().state() == State::JOG_WAIT_RELEASE; }, 10));
    EXPECT_EQ(ax.fault, 0);

    // A trip while jogging ends the jog and releases its waiter.
    model_->trip(0x4200);
    ASSERT_TRUE(cyclesUntil([&] { return m().state() == State::IDLE; }, 10));
    EXPECT_TRUE(ax.done.IsSet());
    EXPECT_FALSE(m().IsJogging(0));

    // A drive that stays tripped pulses resets until the request is withdrawn, then the jog ends.
    model_->trip(0x4200, true);
    cycle(2);
    m().Jog(0, 1, 1, 1000, 0, 0);
    cycle(10);
    EXPECT_TRUE(m().IsJogging(0));
    m().Jog(0, 0, 1, 0, 0, 0);
    ASSERT_TRUE(cyclesUntil([&] { return m().state() == State::IDLE; }, 5));
    EXPECT_TRUE(ax.done.IsSet());
}

TEST_F(M200Test, ResetFaultPulsesTheControlWordAndClearsTheCommand) {
    ASSERT_TRUE(start());
    m().Jog(0, 1, 1, 1000, 0, 0);
    cycle(3);
    model_->clearSdoWrites();
    const std::int64_t before = nowMs();
    EXPECT_TRUE(m().ResetFault());
    EXPECT_GE(nowMs() - before, 200);
    EXPECT_EQ(model_->sdoTrace(), "0x2006,42,0x2000\n0x2006,42,0x0000\n");
    // The cleared command goes out with the next cycle: the output image is the cycle's alone.
    cycle();
    EXPECT_EQ(controlword(), 0);
    EXPECT_EQ(m().speedReference(), 0);
}

TEST_F(M200Test, PointsAndMonitorRows) {
    EXPECT_EQ(m().out[1][2] | m().out[1][3] << 8, 16767);  // the analog output's value until one is bound
    ImageVar<std::uint8_t> front = 0, rear = 0, out = 0;
    ImageVar<std::int16_t> analog = 0, analogOut = 0;
    m().BindDigitalInput(0, 1, &front);
    m().BindDigitalInput(0, 2, &rear);
    m().BindDigitalInput(0, 5, &out);  // no such input: ignored
    m().BindDigitalOutput(0, 1, &out);
    m().BindAnalogInput(0, 3, &analog);  // ignored
    m().BindAnalogOutput(0, 1, &analogOut);
    ASSERT_TRUE(start());
    model_->setInput(2, true);
    out = 1;
    analogOut = 123;
    cycle(3);
    EXPECT_EQ(front, 0);
    EXPECT_EQ(rear, 1);
    EXPECT_EQ(model_->value(0x2012, 31), 1u);
    EXPECT_EQ(model_->value(0x2012, 11), 123u);
    EXPECT_NE(m().FindIoPoint("Drive Healthy", qvfdrv::InputSection), 0u);
    EXPECT_NE(m().FindIoPoint("whatchdog", qvfdrv::OutputSection), 0u);
    char text[80] = "x";
    EXPECT_EQ(m().Get("ErrorMessage", text, 0), 0);
    EXPECT_STREQ(text, "");
}

}  // namespace
