// The shared unit builders against device models: addresses, bindings, the tear-down before a rebuild, the roll
// diameter estimate and the fold thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vzb224.h"
#include "machine/machine_env.h"
#include "machine/units/unit_builders.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/pmu_pneumatics.h"
#include "sim/devices/stepped/acc_dev_stepped.h"
#include "sim/devices/vzb224.h"
#include "sim/devices/vzb_motion_board.h"
#include "units/unit_fixture.h"

namespace {

using qv::sim::PmuPneumatics;
using qv::sim::VzbMotionBoard;
using unit_test::UnitMachine;

// A unit without a bus node, for the slots the shared builders do not fill.
class PlainUnit : public QVFdrv {
public:
    explicit PlainUnit(int* deleted) : deleted_(deleted) {}
    ~PlainUnit() override { ++*deleted_; }

private:
    int* deleted_;
};

// Builds the same four boards once per flag value and looks for them at the matching bus
// addresses. Only nodes 8, 9 and 10 move to the direct channel; node 4 stays behind the gateway in
// both passes.
TEST(UnitBuilders, AddressesFollowTheDirectCanFlag) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct CAN" : "gateway");
        UnitMachine t(12);
        const std::vector<std::string> addresses =
            direct ? std::vector<std::string>{"ixxat_can:8", "ixxat_can:9", "ixxat_can:10", "pelor_vzb:1->can0:4"}
                   : std::vector<std::string>{"pelor_vzb:1->can0:8", "pelor_vzb:1->can0:9", "pelor_vzb:1->can0:10",
                                              "pelor_vzb:1->can0:4"};
        t.bus.add(addresses[0], std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Wiper, 8));
        t.bus.add(addresses[1], std::make_shared<PmuPneumatics>(9));
        t.bus.add(addresses[2], std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, 10));
        t.bus.add(addresses[3], qv::sim::makeModel("vzb224", 4));
        t.machine.DirectCan = direct;
        t.machine.AddWiper();
        t.machine.AddPmuIss(nullptr, false);
        t.machine.AddCarriage(false);
        t.machine.AddAfsIo();
        for (const auto& a : addresses) EXPECT_NE(t.bus.node(a), nullptr) << a;
        EXPECT_TRUE(t.bus.unresolved().empty());
        EXPECT_EQ(t.machine.DeviceCount(), 4);
        EXPECT_STREQ(t.machine.PmuIssBoard->name, "PMU+ISS");
        EXPECT_EQ(t.machine.AfsIoBoard->deviceId, 104);
        // One object stands behind both pointers, so a tear-down that deleted through each of them
        // would release it twice.
        EXPECT_EQ(t.machine.ZAxisUnit, t.machine.CarriageBoard);
        EXPECT_EQ(t.machine.Ink.InkPumpBanks, 2);
        EXPECT_EQ(t.machine.Ink.InkSupplyType, 9);
        EXPECT_EQ(t.machine.WiperUnit->axes[0].move[0], 1300);
        EXPECT_EQ(t.machine.WiperUnit->axes[0].motionTimeoutMs, 20000);
    }
}

TEST(UnitBuilders, BoundPointsReachTheModels) {
    UnitMachine t(10, {"-test_pump"});
    auto pmu = std::make_shared<PmuPneumatics>(9);
    auto carriage = std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, 10);
    auto wiper = std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Wiper, 8);
    t.bus.add("ixxat_can:9", pmu);
    t.bus.add("ixxat_can:10", carriage);
    t.bus.add("ixxat_can:8", wiper);
    t.machine.DirectCan = true;
    // Starts at 1 so that the 0 read at the end can only come from a later write.
    machine_test::Parameters::Set("InkSupply.NumberOftanks", 1);
    t.machine.AddWiper();
    t.machine.AddPmuIss(nullptr, false);
    t.machine.AddCarriage(true);
    ASSERT_TRUE(t.Start());
    pmu->setVacuum(689);
    pmu->setPositive(4700);
    pmu->setMainTankLow(6, true);
    carriage->setLevelInputs(0x0003);  // colour 1 below its minimum and at its maximum
    wiper->setLevelInputs(0x0002);     // waste tank full
    // "-test_pump": every pump output follows the first pump.
    t.machine.Ink.PumpPwm[0] = 40;
    t.machine.Ink.InkInletValve[5] = 1;
    t.machine.Pmu.PumpMotor = 1;
    t.RunMs(100);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(pmu->value(PmuPneumatics::kPwm, static_cast<std::uint8_t>(i)), 40u) << i;
    EXPECT_NEAR(static_cast<double>(t.machine.Pmu.NegativePressure), 689, 2);
    EXPECT_NEAR(static_cast<double>(t.machine.Pmu.PositivePressure), 4700, 2);
    EXPECT_EQ(t.machine.Ink.InkTankLow[6], 1);
    EXPECT_EQ(t.machine.Ink.SecondaryTankMin[0], 1);
    EXPECT_EQ(t.machine.Ink.SecondaryTankMax[0], 1);
    EXPECT_EQ(t.machine.WasteTankFull, 1);
    // Valve index 5 is colour 6, and D.OUT:10 counted from 1 is bit 9, so the word must be 0x200.
    // Comparing the whole word also shows that no other output of the board is on.
    EXPECT_EQ(carriage->outputs(), 1u << 9) << "inlet of colour 6 is D.OUT:10";
    // D.OUT:7 is bit 6, 0x40. The mask lets the other outputs of this word have any state, and
    // value_or(0) turns an object without a value into a failed check.
    EXPECT_EQ(pmu->value(PmuPneumatics::kOutputs, 2).value_or(0) & 0x40u, 0x40u) << "compressor is D.OUT:7";
    // Four colours turn the paired-tank option off even on a model that has it.
    EXPECT_EQ(ParmInt("InkSupply.NumberOftanks"), 0);
}

// The boards' home speeds as the builders set them: the search speed in "Home Speed 1" (0x2071:12), the
// approach in "Home Speed 2" (:13). A carriage standing 14 mm above its switch, as after a restart, homes within
// its motion time-out; the carriage board's SDO writes from initialisation through that home are golden.
TEST(UnitBuilders, HomeSpeedsReachTheBoardsAndZHomesFromAbove) {
    struct Case {
        const char* name;
        VzbMotionBoard::Kind kind;
        std::uint32_t search, approach;
        const char* golden;
    };
    const std::vector<Case> cases = {
        {"wiper", VzbMotionBoard::Kind::Wiper, 200, 100, nullptr},
        {"carriage Z", VzbMotionBoard::Kind::Carriage, 1000, 50, "carriage_z_home.trace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wiper = c.kind == VzbMotionBoard::Kind::Wiper;
        UnitMachine t(10);
        auto board = std::make_shared<VzbMotionBoard>(c.kind, wiper ? 8 : 10);
        t.bus.add(wiper ? "ixxat_can:8" : "ixxat_can:10", board);
        t.machine.DirectCan = true;
        if (wiper) t.machine.AddWiper();
        else t.machine.AddCarriage(true);
        QVFdrv* unit = wiper ? t.machine.WiperUnit : t.machine.ZAxisUnit;
        ASSERT_NE(unit, nullptr);
        ASSERT_TRUE(t.Start());
        // The resolution counts per inch, hence the division by 25.4: at 2540 counts per inch, 14
        // mm is about 1400 counts.
        const auto above =
            static_cast<std::int32_t>(14 * ParmValue("Motion.CarriageHeight.EncoderResolution") / 25.4);
        board->setPosition(above);
        t.RunMs(100);

        unit->Home(0, qvfdrv::kKeep, qvfdrv::kKeep);
        EXPECT_TRUE(t.RunUntil([&] { return unit->axes[0].done.IsSet(); }, 25000));
        EXPECT_EQ(board->value(VzbMotionBoard::kAxis, 12), c.search);
        EXPECT_EQ(board->value(VzbMotionBoard::kAxis, 13), c.approach);
        EXPECT_EQ(board->position(), 0);
        EXPECT_TRUE(board->statusWord() & VzbMotionBoard::kRefDone);
        // The done flag alone does not prove a good home; an empty error list rules out a time-out
        // or a fault reported on the way.
        EXPECT_EQ(t.app.Raised_(), std::vector<unit_test::Raised>{});
        if (c.golden) {
            const std::filesystem::path golden = std::filesystem::path(QV_TEST_DIR) / "units" / "golden" / c.golden;
            // With QV_UPDATE_GOLDEN set, the trace just recorded becomes the golden file and the
            // comparison below passes whatever it holds, so look at the file's changes before
            // keeping them. The temporary stream is destroyed at the end of the statement, which
            // closes the file before it is read back.
            if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(golden) << board->sdoTrace();
            std::ifstream in(golden);
            // The extra parentheses around the first iterator keep the line from being parsed as a
            // function declaration. If the file cannot be opened, the string is empty and the
            // comparison fails for any recorded trace.
            const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(board->sdoTrace(), expected);
        }
    }
}

TEST(UnitBuilders, DeleteUnitsReleasesEveryUnitOnce) {
    UnitMachine t(12);
    t.bus.add("ixxat_can:10", std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, 10));
    t.machine.DirectCan = true;
    t.machine.AddCarriage(true);
    // Declared after t, so it is gone when t's destructor calls DeleteUnits again. That works only
    // because the call below has released the units by then; otherwise their destructors would
    // write to a dead local.
    int deleted = 0;
    QVFdrv** slots[] = {&t.machine.XAxisUnit, &t.machine.MediaAxisUnit, &t.machine.WiperUnit,
                        &t.machine.UnwinderUnit, &t.machine.Unwinder1000Unit, &t.machine.DryerLink,
                        &t.machine.ExtUnwinderLink, &t.machine.ExtWinderLink, &t.machine.BeltHeaterBoard,
                        &t.machine.SafetyPlc, &t.machine.InkHeaterUnits[1]};
    for (QVFdrv** slot : slots) {
        *slot = new PlainUnit(&deleted);
        t.machine.AddDevice(*slot);
    }
    // A second pointer to a unit already in a slot: it has to be cleared, not deleted.
    t.machine.ActiveWinderUnit = t.machine.UnwinderUnit;
    const int count = t.machine.DeviceCount();
    t.machine.DeleteUnits();
    EXPECT_EQ(deleted, static_cast<int>(std::size(slots)));
    EXPECT_EQ(t.machine.DeviceCount(), 0) << "of " << count;
    EXPECT_EQ(t.machine.CarriageBoard, nullptr);
    EXPECT_EQ(t.machine.ZAxisUnit, nullptr);
    EXPECT_EQ(t.machine.ActiveWinderUnit, nullptr);
    for (QVFdrv** slot : slots) EXPECT_EQ(*slot, nullptr);
}

// The estimate divides the media distance by the turns of the roll: diameter = distance / (pi x
// delta / counts per revolution). The cases share the two roll records and run in order, so a
// diameter taken by one enters the average of the next.
TEST(UnitBuilders, RollDiameterEstimates) {
    UnitMachine t(12);
    RollRecord& unwinder = t.machine.UnwinderRoll;
    RollRecord& winder = t.machine.WinderRoll;
    for (RollRecord* r : {&unwinder, &winder}) {
        r->CountsPerRevolution = 10000;
        r->GearRatio = 2;
        r->SpeedScale = 4;
    }
    t.machine.MediaSpeedReference = 100;
    t.machine.MediaRollerFactor = 3;
    t.machine.MediaRatioFactor = 5;
    // The delta for a diameter over 500 mm of media, rounded so that the estimate lies just inside [70, 550].
    auto delta = [](double d) {
        // Turns of the roll times counts per turn: 200 mm gives 0.796 turns, or 7958 counts. For
        // 70 mm the exact 22736.4 goes up to 22737, an estimate just below 70; for 550 mm 2893.7
        // goes down to 2893, an estimate just above 550. Plain rounding would put both on the
        // other side of their limits.
        const double exact = 500.0 / (d * M_PI) * 10000;
        return static_cast<std::int32_t>(d <= 70 ? std::ceil(exact) : d >= 550 ? std::floor(exact) : std::round(exact));
    };
    struct Case {
        const char* name;
        double distance, diameter;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"a short distance changes nothing", 4.9, 200, false},
        {"70 mm is refused", 500, 70, false},
        {"550 mm is refused", 500, 550, false},
        {"200 mm is taken", 500, 200, true},
        {"300 mm joins the average", 500, 300, true},
    };
    double expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = unwinder.Diameter;
        t.machine.UpdateRollDiameters(c.distance, delta(c.diameter), delta(c.diameter));
        if (!c.taken) {
            EXPECT_EQ(static_cast<double>(unwinder.Diameter), before);
            continue;
        }
        // The first diameter taken stands alone, the second is averaged with it: 200, then (200 +
        // 300) / 2 = 250. With a third accepted case this line would weigh the newest value by
        // half.
        expected = expected == 0 ? c.diameter : (expected + c.diameter) / 2;
        EXPECT_NEAR(static_cast<double>(unwinder.Diameter), expected, 1.0);
        EXPECT_NEAR(static_cast<double>(winder.Diameter), expected, 1.0);
        // (reference / scale) x gear x roller / (ratio x diameter) = 30 / diameter; the winder's is negated.
        EXPECT_NEAR(unwinder.FeedForwardGain, 30.0 / expected, 0.002);
        EXPECT_NEAR(winder.FeedForwardGain, -30.0 / expected, 0.002);
    }
    // Too large a delta is ignored for both rolls.
    const double before = unwinder.Diameter;
    t.machine.UpdateRollDiameters(500, 0x20000000, delta(100));
    EXPECT_EQ(static_cast<double>(unwinder.Diameter), before);
}

// Two threads feed the same sample into the same records, 4000 times in all. Since the samples are
// equal, the result does not depend on how the calls interleave, and a damaged history can show in
// its count or sum.
TEST(UnitBuilders, RollDiametersFromTheLoopAndACommandThreadAtOnce) {
    UnitMachine t(12);
    for (RollRecord* r : {&t.machine.UnwinderRoll, &t.machine.WinderRoll}) r->CountsPerRevolution = 10000;
    const std::int32_t d250 = static_cast<std::int32_t>(std::lround(500.0 / (250 * M_PI) * 10000));
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) t.machine.UpdateRollDiameters(500, d250, d250);
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_NEAR(static_cast<double>(t.machine.UnwinderRoll.Diameter), 250, 1.0);
    EXPECT_NEAR(static_cast<double>(t.machine.WinderRoll.Diameter), 250, 1.0);
    EXPECT_EQ(t.machine.WinderRoll.HistoryCount, RollRecord::kHistory);
    // A full history of 16 samples of 250 sums to 4000; the tolerance allows 1 mm for each sample.
    EXPECT_NEAR(t.machine.WinderRoll.HistorySum, 16 * 250, 16.0);
}

TEST(UnitBuilders, FoldThresholdsComeFromTheirOwnOffsets) {
    UnitMachine t(12);
    auto afs = std::make_shared<qv::sim::Vzb224Model>(4);
    t.bus.add("pelor_vzb:1->can0:4", afs);
    t.machine.AddAfsIo();
    // Offset 500 counts, 100 counts per mm: the limit is 490.
    auto formula = [](int z, int offset, double margin) {
        // At z = 490 the height is -10 x 25.4 / 2540 = -0.1 mm; with 1.5 and a margin of 0.5 that
        // is 1.9 mm, so the pause threshold is 40000 - 1900 = 38100.
        const double h = (z - 500) * 25.4 / 2540;
        return offset - static_cast<int>((h + 1.5 + margin) * 1000);
    };
    struct Case {
        int model, z, pause, abort;
    };
    // At z = 700 the height is 2 mm, which takes 4000 off the pause offset and 4300 off the abort
    // offset. At 30000 it is 295 mm, and 40000 - 297000 is negative, so 0 is expected. 489 lies
    // one count under the limit.
    const std::vector<Case> cases = {
        {12, 489, 0, 0},
        {12, 490, formula(490, 40000, 0.5), formula(490, 30000, 0.8)},
        {12, 700, 40000 - 4000, 30000 - 4300},
        {13, 30000, 0, 0},  // both far below 1
        {5, 700, 36000, 25700},
        {10, 700, -1, -1},  // not a fold-sensor model: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model * 100000 + c.z);
        MachineModelCode = static_cast<std::int8_t>(c.model);
        // -1 marks both thresholds as untouched; the computed cases expect 0 or more, so a
        // leftover -1 shows a skipped update.
        t.machine.MediaFeed.FoldPauseThreshold = t.machine.MediaFeed.FoldAbortThreshold = -1;
        t.machine.ZImage.Position = c.z;
        t.machine.UpdateFoldThresholds();
        EXPECT_EQ(t.machine.MediaFeed.FoldPauseThreshold, c.pause);
        EXPECT_EQ(t.machine.MediaFeed.FoldAbortThreshold, c.abort);
    }
    auto* board = dynamic_cast<VZB224*>(t.machine.AfsIoBoard);
    ASSERT_NE(board, nullptr);
    // The last case left model 10 behind, for which nothing is updated, so the model is set back
    // first.
    MachineModelCode = 12;
    t.machine.ZImage.Position = 700;
    t.machine.UpdateFoldThresholds();
    // The board takes the thresholds divided by 16, in whole numbers: 36000 gives 2250 and 25700
    // gives 1606.
    EXPECT_EQ(board->settings().actionValue[0], 36000 / 16);
    EXPECT_EQ(board->settings().actionValue[1], 25700 / 16);
    EXPECT_EQ(t.machine.MediaFeed.FoldSensitivity, 3);
}

// The heater is built only with the -uv switch. The second slot stays null in both passes because
// the fixture's parameters enable controller 1 and not 2.
TEST(UnitBuilders, InkHeatersOnlyWithUv) {
    for (bool uv : {false, true}) {
        UnitMachine t(12, uv ? std::vector<std::string>{"-uv"} : std::vector<std::string>{});
        t.bus.add("ixxat_can:83", qv::sim::makeModel("gfx4", 83));
        t.machine.AddCarriageInkHeaters();
        EXPECT_EQ(t.machine.InkHeaterUnits[0] != nullptr, uv);
        EXPECT_EQ(t.machine.InkHeaterUnits[1], nullptr) << "the second controller is not enabled";
        if (uv) {
            EXPECT_STREQ(t.machine.InkHeaterUnits[0]->name, "Carriage Ink Heater (1:4)");
            t.machine.Ink.HeaterSetpoint[2] = 45;
            // The raw value is in tenths: 45 is stored as 450.
            EXPECT_EQ(t.machine.Ink.HeaterSetpoint[2].Raw(), 450);
        }
    }
}

TEST(UnitBuilders, DryerKindsAndTheirTask) {
    struct Case {
        int enableDryer;
        std::uint8_t kind;
        bool link;
    };
    for (const Case& c : std::vector<Case>{{0, 0, false}, {2, 7, true}}) {
        UnitMachine t(12);
        // Changed after the machine is made, since the fixture's parameter set starts it at 0, and
        // before the builder runs.
        machine_test::Parameters::Set("Options.EnableDryer", c.enableDryer);
        t.machine.AddDryerLink();
        EXPECT_EQ(BuiltDryerKind(), c.kind);
        EXPECT_EQ(t.machine.DryerLink != nullptr, c.link);
        if (c.link) { EXPECT_STREQ(t.machine.DryerLink->name, "QV-Link::Dryer"); }
    }
}

}  // namespace
