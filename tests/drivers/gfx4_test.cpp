// The heater controller: zones through the PDOs, alarm levels, and the dictionary that follows a
// configuration file whose name the device keeps.
#include "drivers/gfx4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/qvfdrv.h"
#include "drivers/gfx4_tables.h"
#include "sim/devices/gfx4.h"
#include "stepped_board.h"
#include "test_util.h"

namespace {

using qv::sim::Gfx4Model;
namespace sdoabort = qv::sim::sdoabort;

TEST(Gfx4Tables, DictionaryNameAndParameterRows) {
    struct Case {
        const char* path;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{{"DeviceConfigs/ABC-01.ccr", "ABC-01"},
                                          {"ABC-01.ccr", ""},
                                          {"DeviceConfigs/ABCDEFGHIJKLMNOPQRS.ccr", "ABCDEFGHIJKLMNOP"},
                                          {"DeviceConfigs/sub/x.ccr", "sub/x"},
                                          {"DeviceConfigs/", ""}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(gfx4::DictionaryName(c.path), c.name);
    }
    ASSERT_EQ(gfx4::ParameterRowCount(), 836u);
    const SDO_DICT_ROW* rows = gfx4::ParameterTable();
    EXPECT_EQ(rows[836].index, 0);
    struct Row {
        int at;
        std::uint16_t index;
        std::uint8_t sub;
        const char* name;
    };
    for (const Row& r : std::vector<Row>{{0, 0x6110, 1, "AI Sensor type1"},
                                         {50 * 4 + 1, 0x2070, 2, "Alarm2 hysteresis2"},
                                         {50 * 4, 0x2070, 1, "Alarm 2 hysteresis1"},
                                         {173 * 4 + 4 * 31 + 3, 0x501F, 4, "Step 31 scale value4"},
                                         {205 * 4, 0x5020, 1, "Step 32 full scale value 1"},
                                         {835, 0x5023, 4, "Step 35 mV at TAMB 50°C for TYP=TC custom4"}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(rows[r.at].index, r.index);
        EXPECT_EQ(rows[r.at].subindex, r.sub);
        EXPECT_STREQ(rows[r.at].name, r.name);
    }
}

class Gfx4Test : public SteppedBoard {
protected:
    void SetUp() override {
        SteppedBoard::SetUp();
        std::filesystem::create_directories(dir_.path() / "DeviceConfigs");
        std::ofstream(dir_.path() / "DeviceConfigs" / "HEAT-A.ccr") << "0x7402, 1, 2,2C,01\n0x2005, 3, 1,01\n";
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        model_ = place("ixxat_can:83", std::make_shared<Gfx4Model>(83));
        driver_.reset(GFX4::Create("Carriage Ink Heater (1:4)", 83, "ixxat_can:83"));
        ASSERT_TRUE(driver_);
        automation_.AddDevice(driver_.get());
        EXPECT_TRUE(startBus());
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        SteppedBoard::TearDown();
    }
    std::vector<qv::sim::SdoWrite> writesTo(std::uint16_t index) {
        std::vector<qv::sim::SdoWrite> out;
        for (auto& w : model_->sdoWrites())
            if (w.index == index) out.push_back(w);
        return out;
    }
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    std::shared_ptr<Gfx4Model> model_;
    std::unique_ptr<GFX4> driver_;
};

TEST_F(Gfx4Test, DictionaryIsSentOnlyWhenTheDeviceHoldsAnotherName) {
    GFX4& g = *driver_;
    // Without a file only the identification is read.
    ASSERT_EQ(g.InitDevice(), 0);
    EXPECT_STREQ(g.version, "GFX4 V0310");
    EXPECT_TRUE(model_->sdoWrites().empty());

    g.Set("ConfigFile", "DeviceConfigs/HEAT-A.ccr", 0);
    ASSERT_EQ(g.InitDevice(), 0);
    ExpectGolden("gfx4_dictionary.trace", model_->sdoTrace());
    EXPECT_EQ(model_->value(0x7402, 1), 300u);

    // The device now holds the name: nothing is written.
    model_->clearSdoWrites();
    ASSERT_EQ(g.InitDevice(), 0);
    EXPECT_TRUE(model_->sdoWrites().empty());

    // A name that cannot be read counts as another name: the file goes again, with the name.
    model_->abortSdo(0x2372, 3, sdoabort::kGeneral);
    ASSERT_EQ(g.InitDevice(), 0);
    EXPECT_EQ(writesTo(0x7402).size(), 1u);
    model_->abortSdo(0x2372, 3, 0);

    // A file that is missing fails the start and leaves the device's name alone.
    model_->clearSdoWrites();
    g.Set("ConfigFile", "DeviceConfigs/HEAT-B.ccr", 0);
    EXPECT_EQ(g.InitDevice(), qvfdrv::kConfigMissing);
    EXPECT_TRUE(writesTo(0x2371).empty());
}

TEST_F(Gfx4Test, AlarmLevelsAndThresholds) {
    GFX4& g = *driver_;
    model_->setValue(Gfx4Model::kAl2Level, 3, 70);
    // "Alarm_2" writes at once, and only a changed level.
    EXPECT_EQ(g.SetValues("Alarm_2", nullptr, 2, 500), 1);
    EXPECT_EQ(g.SetValues("alarm_2", nullptr, 2, 500), 1);
    EXPECT_EQ(g.SetValues("Alarm_2", nullptr, 3, 70), 1);
    EXPECT_EQ(model_->sdoTrace(), "0x751A,2,0x01F4\n0x751A,3,0x0046\n");
    EXPECT_EQ(model_->value(Gfx4Model::kAl2Level, 2), 500u);

    // At the start only configured levels that differ from the device's go out.
    model_->setValue(Gfx4Model::kAl2Level, 2, 480);
    model_->clearSdoWrites();
    ASSERT_EQ(g.InitDevice(), 0);
    EXPECT_EQ(model_->sdoTrace(), "0x751A,2,0x01F4\n");

    // "Alarm_1" goes in the zone's output PDO, written whole by the cycle.
    g.SetValues("Alarm_1", nullptr, 4, 90);
    cycle(2);
    EXPECT_EQ(g.out[3][6], 90);
    EXPECT_EQ(g.out[3][7], 0);
    EXPECT_EQ(model_->value(Gfx4Model::kZoneOut + 4, 4), 90u);
}

TEST_F(Gfx4Test, ZoneTemperatureFollowsItsSetPoint) {
    GFX4& g = *driver_;
    ImageVar<std::int16_t> setPoint[2] = {45, 30}, temperature[2] = {};
    g.BindAnalogOutput(1, 0, &setPoint[0]);
    g.BindAnalogOutput(3, 0, &setPoint[1]);
    g.BindAnalogInput(1, 0, &temperature[0]);
    g.BindAnalogInput(3, 0, &temperature[1]);
    ImageVar<std::int16_t> ignored = 0;
    g.BindAnalogInput(5, 0, &ignored);  // no such zone
    stepper_.runFor(100'000);
    EXPECT_GT(temperature[0], 0);
    EXPECT_LT(temperature[0], 45);
    EXPECT_EQ(g.in[0][2] & (1 << 5), 1 << 5);  // heating
    stepper_.runFor(600'000);
    EXPECT_EQ(temperature[0], 45);
    EXPECT_EQ(temperature[1], 30);
    EXPECT_EQ(g.in[0][6], 45);  // active set
    setPoint[1] = 20;
    stepper_.runFor(200'000);
    EXPECT_EQ(temperature[1], 20);
}

}  // namespace
