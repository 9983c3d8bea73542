// The two mirrored carriage boards as one two-module board: the mirror tables, and the unit stepped against
// two carriage board models on the gateway's two CAN lines.
#include "machine/units/dual_carriage_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "drivers/vzb183.h"
#include "frameworklib/core/app/qvfapp.h"
#include "machine/plotter.h"
#include "recording_app.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/devices/vzb_motion_board.h"
#include "sim/stepped/cycle_stepper.h"

namespace {

using qv::sim::VzbMotionBoard;

// Each channel owns two neighbouring bits, channel 1 the lowest pair. The pairs change places but
// keep their inner order: 0x0030 is channel 3 on bits 4 and 5, and becomes channel 6 on bits 10
// and 11, 0x0C00.
TEST(DualCarriageMirror, ChannelKOfTheSecondCarriageIsChannelNineMinusK) {
    struct Case {
        std::uint16_t in, out;
    };
    for (const Case& c : std::vector<Case>{{0x0001, 0x4000}, {0x0002, 0x8000}, {0x0003, 0xC000}, {0x4000, 0x0001},
                                           {0x0030, 0x0C00}, {0x0000, 0x0000}, {0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(dualcarriage::MirrorInput(c.in), c.out);
    }
    // Valves "Vi 1".."Vi 4", "Vr 1".."Vr 4", "Vi 5".."Vi 8", "Vr 5".."Vr 8" on bits 0 to 15.
    for (const Case& c : std::vector<Case>{{0x0001, 0x0800},    // Vi 1 -> Vi 8
                                           {0x0010, 0x8000},    // Vr 1 -> Vr 8
                                           {0x0100, 0x0008},    // Vi 5 -> Vi 4
                                           {0x1000, 0x0080},    // Vr 5 -> Vr 4
                                           {0x0008, 0x0100},    // Vi 4 -> Vi 5
                                           {0x0000, 0x0000}}) {
        SCOPED_TRACE(c.in);
        // Only the valve's number is mirrored and its kind stays, so a Vi bit lands on a Vi bit in
        // the other half of the word.
        EXPECT_EQ(dualcarriage::MirrorOutput(c.in), c.out);
    }
    // Mirroring twice gives every word back, so no two words share a mirror.
    for (std::uint32_t w = 0; w < 0x10000; ++w) {
        const auto word = static_cast<std::uint16_t>(w);
        // An assertion that ends the test at the first wrong word, instead of reporting up to
        // 65536 of them.
        ASSERT_EQ(dualcarriage::MirrorInput(dualcarriage::MirrorInput(word)), word);
        ASSERT_EQ(dualcarriage::MirrorOutput(dualcarriage::MirrorOutput(word)), word);
    }
}

class DualCarriageTest : public testing::Test {
protected:
    // Called by each test rather than from SetUp, so that a test can choose the command line
    // switches. The application is created before the unit, so the switches are in place when the
    // unit is built.
    void build(std::vector<std::string> switches = {}) {
        app_ = std::make_unique<RecordingApp>(std::move(switches));
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        stepper_.setPeriodUs(2000);
        // The bus moves on inside the stepper's cycles and takes its time from them, so nothing
        // here depends on real time.
        stepper_.add([this](std::int64_t now) { bus_.step(now); });
        for (int i = 0; i < 2; ++i) {
            models_[i] = std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, 10, 0);
            // Both boards have node address 10 and are told apart by their CAN line alone:
            // models_[0] is the first carriage on can0, models_[1] the second on can1.
            bus_.add("pelor_vzb:1->can" + std::to_string(i) + ":10", models_[i]);
        }
        unit_ = std::make_unique<DualCarriageBoard>("DualCarriage", 120105);
        machine_.AddDevice(unit_.get());
    }
    // The bus is stopped and its nodes are deleted while the unit still exists. The application, a
    // plain member, goes after this.
    void TearDown() override {
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        unit_.reset();
    }
    // Changes only the bits of the mask and keeps the board's other inputs. An input object
    // without a value counts as 0.
    void setInputBits(int board, std::uint64_t mask, bool on) {
        const std::uint64_t v = models_[board]->value(VzbMotionBoard::kInputs, 1).value_or(0);
        models_[board]->setValue(VzbMotionBoard::kInputs, 1, on ? v | mask : v & ~mask);
    }

    PLOTTER machine_;
    std::unique_ptr<RecordingApp> app_;
    qv::sim::CycleStepper stepper_{&machine_};
    qv::sim::SteppedBus bus_;
    std::shared_ptr<VzbMotionBoard> models_[2];
    std::unique_ptr<DualCarriageBoard> unit_;
};

TEST_F(DualCarriageTest, OneBoardOfTwoModules) {
    build();
    ASSERT_TRUE(unit_->carriage(1) && unit_->carriage(2));
    EXPECT_STREQ(unit_->carriage(2)->name, "Carriage2");
    EXPECT_EQ(unit_->carriage(2)->deviceId, 210);
    // The fixture added one device, so the other two came with it.
    EXPECT_EQ(machine_.DeviceCount(), 3);
    ImageVar<std::uint8_t> min1 = 0, max8 = 0, module1min1 = 0;
    ImageVar<std::uint8_t> valves[16] = {};
    ImageVar<std::int16_t> temperature = 0, humidity = 0;
    unit_->BindDigitalInput(2, 15, &min1);   // module 2, channel 8 minimum: carriage 2's channel 1
    unit_->BindDigitalInput(2, 2, &max8);    // module 2, channel 1 maximum: carriage 2's channel 8
    unit_->BindDigitalInput(1, 1, &module1min1);
    // Module 0 addresses both boards together: one set of 16 valve points drives the first
    // carriage directly and the second one mirrored.
    for (int p = 1; p <= 16; ++p) unit_->BindDigitalOutput(0, p, &valves[p - 1]);
    unit_->BindAnalogInput(0, 1, &temperature);
    unit_->BindAnalogInput(0, 2, &humidity);
    ASSERT_TRUE(FieldBus::Start(nullptr));

    models_[1]->setLevelInputs(0x8001);  // channel 1 minimum and channel 8 maximum
    models_[0]->setLevelInputs(0x0001);
    models_[0]->setEnvironment(31, 40, 0);
    models_[1]->setEnvironment(32, 45, 0);
    stepper_.run(20);
    EXPECT_EQ(unit_->inputWord(1), 0x0001);
    // Bit 0 of 0x8001, the minimum of channel 1, moves to bit 14, and bit 15, the maximum of
    // channel 8, moves to bit 1. Together they give 0x4002, which is points 15 and 2 as bound
    // above.
    EXPECT_EQ(unit_->inputWord(2), 0x4002);
    EXPECT_EQ(min1, 1);
    EXPECT_EQ(max8, 1);
    EXPECT_EQ(module1min1, 1);
    EXPECT_EQ(temperature, 31);
    // The analog values are the means of both boards without their fraction: 31 and 32 give 31, 40
    // and 45 give 42.
    EXPECT_EQ(humidity, 42);

    struct Case {
        int point;
        std::uint16_t first, second;
    };
    for (const Case& c : std::vector<Case>{{1, 0x0001, 0x0800}, {5, 0x0010, 0x8000}, {9, 0x0100, 0x0008}}) {
        SCOPED_TRACE(c.point);
        // The valve of the case before is switched off first, so each expected word holds a single
        // bit.
        for (auto& v : valves) v = 0;
        valves[c.point - 1] = 1;
        stepper_.run(10);
        EXPECT_EQ(unit_->outputWord(), c.first);
        EXPECT_EQ(models_[0]->outputs(), c.first);
        EXPECT_EQ(models_[1]->outputs(), c.second);
    }
    // The value 5 shows that the switch does not need exactly 1 to turn on.
    EXPECT_EQ(unit_->Set("EnableValvesOverride", nullptr, 5), 1);
    EXPECT_TRUE(unit_->valvesOverride());
}

TEST_F(DualCarriageTest, TrapsFollowEachCarriage) {
    build();
    ASSERT_TRUE(FieldBus::Start(nullptr));
    setInputBits(1, VzbMotionBoard::kLimitH, true);
    stepper_.run(20);
    EXPECT_EQ(machine_.DegasserTrap[0], 0);
    EXPECT_EQ(machine_.DegasserTrap[1], 1);
    // The signal changes sides, which checks that each trap is also cleared again and that neither
    // follows the other board.
    setInputBits(0, VzbMotionBoard::kLimitH, true);
    setInputBits(1, VzbMotionBoard::kLimitH, false);
    stepper_.run(20);
    EXPECT_EQ(machine_.DegasserTrap[0], 1);
    EXPECT_EQ(machine_.DegasserTrap[1], 0);
}

TEST_F(DualCarriageTest, SimulatedTrapsStayClear) {
    build({"-debug_auto"});
    for (int i = 0; i < 2; ++i) {
        // Neither the bus nor the stepper has run, so these values come from building and adding
        // the unit with the switch set. The value 1 is the one a set kLimitH input gives in the
        // test above.
        EXPECT_EQ(machine_.VacuumTrap[i], 1);
        EXPECT_EQ(machine_.DegasserTrap[i], 1);
    }
}

}  // namespace
