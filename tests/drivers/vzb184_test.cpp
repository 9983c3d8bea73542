// The ink-supply board against its device model: identification, settings at start, calibration banks,
// PWM bytes.
#include "drivers/vzb184.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "sim/devices/vzb184.h"
#include "stepped_board.h"

namespace {

using qv::sim::Vzb184Model;
namespace sdoabort = qv::sim::sdoabort;

class Vzb184Test : public SteppedBoard {
protected:
    VZB184& board(const char* hardware = "02", const char* software = "0107", bool cycled = false) {
        model_ = place("ixxat_can:7", std::make_shared<Vzb184Model>(7));
        model_->setBytes(0x1009, 0, std::vector<std::uint8_t>(hardware, hardware + std::strlen(hardware)));
        model_->setBytes(0x100A, 0, std::vector<std::uint8_t>(software, software + 4));
        driver_.reset(VZB184::Create("PMU+ISS", 9, "ixxat_can:7"));
        EXPECT_TRUE(driver_);
        if (cycled) automation_.AddDevice(driver_.get());
        EXPECT_TRUE(startBus());
        return *driver_;
    }
    std::shared_ptr<Vzb184Model> model_;
    std::unique_ptr<VZB184> driver_;
};

TEST_F(Vzb184Test, HardwareVersionTextChoosesTheSensor) {
    struct Case {
        const char* text;
        int type, highPrecision;
    };
    for (const Case& c : std::vector<Case>{{"01", 1, 0}, {"02", 2, 1}, {"2", 0, 0}, {"021", 0, 0}}) {
        SCOPED_TRACE(c.text);
        VZB184& b = board(c.text);
        ASSERT_EQ(b.InitDevice(), 0);
        EXPECT_EQ(b.HardwareType(), c.type);
        EXPECT_EQ(b.Get("HighPrecisionSensor", nullptr, 0), c.highPrecision);
        EXPECT_EQ(std::string(b.version), std::string("VZB184-") + c.text + " V0107");
        TearDown();
    }
}

TEST_F(Vzb184Test, InitialisationWritesTransmitTimingAndSettings) {
    VZB184& b = board();
    // The gateway learns the board code; firmware files go by the device type.
    EXPECT_EQ(b.node->ModuleTypes()[0], 7);
    EXPECT_STREQ(b.node->firmwareName, "VZB184");
    b.Set("PWM On Time", nullptr, 12);
    b.SetValues("AI Threshold", nullptr, 1, 300);
    b.SetValues("AI Threshold", nullptr, 5, -20);
    b.SetValues("AI Threshold", nullptr, 6, 99);  // kept, never sent
    ASSERT_EQ(b.InitDevice(), 0);
    ExpectGolden("vzb184_init.trace", model_->sdoTrace());

    // Another model on the node: every bus stops and the start fails as a mismatch.
    model_->setBytes(0x1008, 0, std::vector<std::uint8_t>{'V', 'Z', '1', '8', '3'});
    EXPECT_EQ(b.InitDevice(), qvfdrv::InitMismatch);
}

TEST_F(Vzb184Test, CalibrationPairRoundTripAndCorruption) {
    VZB184& b = board();
    ASSERT_EQ(b.InitDevice(), 0);
    ASSERT_EQ(b.SetValues("CalibrationData", nullptr, 14745, -1000), 1);
    std::int32_t pair[2] = {};
    EXPECT_EQ(b.Get("CalibrationData", pair, 0), 1);
    EXPECT_EQ(pair[0], 14745);
    EXPECT_EQ(pair[1], -1000);
    // The board was told to keep bank 0 in its EEPROM.
    EXPECT_EQ(model_->eeprom(0, 1), 14745u);
    EXPECT_EQ(model_->eeprom(0, 4), static_cast<std::uint32_t>(~-1000));

    // A pressure word whose complement does not match: no pair.
    model_->setValue(Vzb184Model::kBank0, 4, 12345);
    pair[0] = pair[1] = 7;
    EXPECT_EQ(b.Get("CalibrationData", pair, 0), 0);
    EXPECT_EQ(pair[0], 7);

    // A data write the board refuses makes the whole setting fail, not only the EEPROM command.
    model_->abortSdo(Vzb184Model::kBank0, 2, sdoabort::kGeneral);
    EXPECT_EQ(b.SetValues("CalibrationData", nullptr, 1, 2), 0);
}

TEST_F(Vzb184Test, BankReadsReportFailuresAndOldFirmware) {
    VZB184& b = board();
    ASSERT_EQ(b.InitDevice(), 0);
    ASSERT_EQ(b.SetValues("WriteData", nullptr, 1, 5, 4242), 1);
    EXPECT_EQ(model_->value(Vzb184Model::kBank1, 5), 4242u);
    std::int32_t v = 0;
    EXPECT_EQ(b.GetValues("ReadData", &v, 1, 5), 4242);
    ASSERT_EQ(b.SetValues("WriteEPROM", nullptr, 1), 1);
    EXPECT_EQ(b.GetValues("ReadFStatus", &v), 1);

    // A refused read is reported (-1), not answered with whatever the buffer held.
    model_->abortSdo(Vzb184Model::kBank1, 5, sdoabort::kGeneral);
    v = 77;
    EXPECT_EQ(b.GetValues("ReadData", &v, 1, 5), -1);
    EXPECT_EQ(v, 77);
    model_->abortSdo(Vzb184Model::kStatus, 0, sdoabort::kGeneral);
    EXPECT_EQ(b.GetValues("ReadFStatus", &v), -1);
    EXPECT_FALSE(b.ReadFStatus(v));

    // Firmware before the banks: nothing is asked of the board.
    TearDown();
    VZB184& old = board("02", "0106");
    ASSERT_EQ(old.InitDevice(), 0);
    model_->clearSdoWrites();
    EXPECT_EQ(old.SetValues("CalibrationData", nullptr, 1, 2), 0);
    EXPECT_EQ(old.Get("CalibrationData", nullptr, 0), 0);
    EXPECT_EQ(old.GetValues("ReadData", &v, 0, 1), -1);
    EXPECT_EQ(old.GetValues("ReadFStatus", &v), -1);
    EXPECT_TRUE(model_->sdoWrites().empty());
}

TEST_F(Vzb184Test, PwmValuesAreClampedIntoTheirByte) {
    VZB184& b = board("02", "0107", true);
    ASSERT_EQ(b.InitDevice(), 0);
    ImageVar<std::int16_t> pump[3] = {300, -5, 100};
    ImageVar<std::int16_t> setPoint = 1500;
    b.BindAnalogOutput(0, 3, &pump[0]);  // "PWM Out2"
    b.BindAnalogOutput(0, 4, &pump[1]);
    b.BindAnalogOutput(0, 5, &pump[2]);
    b.BindAnalogOutput(0, 1, &setPoint);
    cycle(3);
    EXPECT_EQ(model_->value(Vzb184Model::kPwm, 2), 255u);  // not 44
    EXPECT_EQ(model_->value(Vzb184Model::kPwm, 3), 0u);
    EXPECT_EQ(model_->value(Vzb184Model::kPwm, 4), 100u);
    // The regulator's feedback comes back as analog input 3.
    ImageVar<std::int16_t> feedback = 0;
    b.BindAnalogInput(0, 3, &feedback);
    cycle(3);
    EXPECT_EQ(feedback, 1500);
}

}  // namespace
