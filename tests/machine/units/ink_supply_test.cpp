// The carriage-tank pumps and the fill-up of a colour, with the ink-supply board's pneumatics and the carriage
// board's level sensors as device models.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "machine/ctrl/ctrl_status.h"
#include "machine/units/pmu_task.h"
#include "sim/devices/pmu_pneumatics.h"
#include "sim/devices/vzb_motion_board.h"
#include "units/unit_fixture.h"

namespace {

using qv::sim::PmuPneumatics;
using qv::sim::VzbMotionBoard;
using unit_test::UnitMachine;

// State() casts a phase's number straight to this type, so the order here must match the numbering
// in InkFillUp_Task. Inserting or moving an entry on one side alone shifts each later state the
// tests compare.
enum class Fill { IDLE, BEGIN, LOAD, READY_TO_PURGE, RAISE_PRESSURE, PURGE, READY_TO_DISCHARGE, AIR_DISCHARGE,
                  INK_LOADING, WAIT_DISCHARGE, END };

// Phases are found by label, the owner's name followed by a colon. The walk has no early exit, so
// the test on found keeps the first match; with no match the result is null.
QVFphase* FindPhase(const std::string& owner) {
    QVFphase* found = nullptr;
    QVFphase::ForEach([&](QVFphase& p) {
        if (!found && owner + ":" == p.Label()) found = &p;
    });
    return found;
}

// Model 10: one pump bank, the carriage board with the Z axis.
struct Ink : UnitMachine {
    explicit Ink(int model = 10, std::vector<std::string> switches = {}) : UnitMachine(model, std::move(switches)) {
        pmu = std::make_shared<PmuPneumatics>(9);
        carriage = std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, 10);
        pmu->attachCarriage(carriage);
        // Both pressures start inside the windows set below, 820 within 780 to 850 and 5600 within
        // 5400 to 5800, so a test begins with the supplies in range.
        pmu->setVacuum(820);
        pmu->setPositive(5600);
        bus.add("ixxat_can:9", pmu);
        bus.add("ixxat_can:10", carriage);
        machine.DirectCan = true;
        machine.Pmu.NegativePressureMin = 780;
        machine.Pmu.NegativePressureMax = 850;
        machine.Pmu.PositivePressureMin = 5400;
        machine.Pmu.PositivePressureMax = 5800;
        // A global, in milliseconds, that outlives the fixture; the destructor puts it back to 0.
        // The main-tank test relies on these 60 s.
        InkLoadingTimeout = 60000;
        machine.AddPmuIss(nullptr, false);
        machine.AddCarriage(true);
        // The task is called once directly with its "Init" command before it is added to the
        // machine's cycle. The cast is there because the argument is a pointer to non-const char.
        InkFillUp_Task(const_cast<char*>("Init"));
        machine.AddTask(InkFillUp_Task, nullptr);
        // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed start
        // is recorded and construction goes on.
        EXPECT_TRUE(Start());
        app.SetPrinterState(1);  // the pressure unit configures its meniscus sensor
        RunMs(300);              // past the loop's warm-up
    }
    ~Ink() { InkLoadingTimeout = 0; }
    // Colours count from 0 here and from 1 in the labels: colour 0 looks up "Ink 1 FillUp". A
    // phase that does not exist also reads as IDLE, so IDLE alone does not prove that the phase
    // was found.
    Fill State(int colour) {
        QVFphase* p = FindPhase("Ink " + std::to_string(colour + 1) + " FillUp");
        return p ? static_cast<Fill>(static_cast<int>(*p)) : Fill::IDLE;
    }
    std::shared_ptr<PmuPneumatics> pmu;
    std::shared_ptr<VzbMotionBoard> carriage;
};

TEST(InkPumps, RefillTheCarriageTankWithABoostAndRunOn) {
    Ink t;
    t.pmu->setLevel(0, 30);
    std::set<int> drive;
    int boosts = 0, lastDrive = 0;
    ASSERT_TRUE(t.RunUntil(
        [&] {
            // The condition doubles as a sampler: each evaluation notes the pump's drive. Zero is
            // left out of the set, and a boost counts only on the change to 18, so one held over
            // many samples counts once.
            const int d = t.machine.Ink.PumpPwm[0];
            if (d != 0) drive.insert(d);
            if (d == 18 && lastDrive != 18) ++boosts;
            lastDrive = d;
            return t.machine.Ink.SecondaryTankMin[0] == 0;
        },
        20000));
    EXPECT_EQ(drive, (std::set<int>{16, 18}));
    EXPECT_EQ(boosts, 2) << "one boost cycle every 5 s over about 12 s of loading";
    EXPECT_EQ(t.machine.Ink.PumpActive[0], 1);
    // A missing object reads as 0 and fails the comparison, so this also proves that the board
    // received a write.
    EXPECT_EQ(t.pmu->value(PmuPneumatics::kPwm, 1).value_or(0), 16u) << "the drive value reached the board";
    // The pump runs on for a second after the minimum sensor cleared.
    t.RunMs(900);
    EXPECT_EQ(t.machine.Ink.PumpOn[0], 1);
    // 900 ms after the sensor cleared the pump still ran; at 1100 ms it must be off, which
    // brackets the one-second run-on.
    t.RunMs(200);
    EXPECT_EQ(t.machine.Ink.PumpOn[0], 0);
    EXPECT_EQ(t.machine.Ink.PumpPwm[0], 0);
    EXPECT_EQ(t.machine.Ink.PumpActive[0], 0);
    EXPECT_TRUE(t.app.Raised_().empty());
}

TEST(InkPumps, LoadingOverOneHundredSecondsFaultsTheColour) {
    Ink t;
    // The pumps are driven but the level stays low, so the loading time runs out: no error at 99
    // s, one at 100.5 s. Index 2 is reported as colour 3.
    t.pmu->setPumpsBroken(true);
    t.pmu->setLevel(2, 10);
    t.RunMs(99000);
    EXPECT_EQ(t.app.Count(62), 0);
    EXPECT_EQ(t.machine.Ink.PumpOn[2], 1);
    t.RunMs(1500);
    EXPECT_EQ(t.app.Count(62, 51, 3), 1);
    EXPECT_EQ(t.machine.Ink.ColourFault[2], 1);
    EXPECT_EQ(t.machine.Ink.PumpOn[2], 0);
    t.RunMs(10000);
    EXPECT_EQ(t.machine.Ink.PumpPwm[2], 0) << "a faulted colour's pump stays off";
    // Ten more seconds with the tank still low must not raise the error a second time.
    EXPECT_EQ(t.app.Count(62), 1);
}

TEST(InkPumps, MaximumLevelStopsThePumpAndReportsOncePerFilling) {
    Ink t;
    t.pmu->setLevel(1, 95);
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(64, 31, 2), 1);
    EXPECT_EQ(t.machine.Ink.PumpPwm[1], 0);
    // A wet sensor that flickers does not raise the error again.
    for (int i = 0; i < 5; ++i) {
        // The levels run 85, 95, 85, 95, 85, so the sensor toggles without the tank falling far
        // enough to start a new filling.
        t.pmu->setLevel(1, i % 2 ? 95 : 85);
        t.RunMs(50);
    }
    EXPECT_EQ(t.app.Count(64, 31, 2), 1);
    // The next filling that reaches the sensor reports again.
    t.pmu->setLevel(1, 30);
    // Waiting for the pump proves that a new filling has begun before the level jumps back to 95;
    // without that the second report would not be due.
    ASSERT_TRUE(t.RunUntil([&] { return t.machine.Ink.PumpOn[1] == 1; }, 1000));
    t.pmu->setLevel(1, 95);
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(64, 31, 2), 2);
}

TEST(InkPumps, TwoBanksNameTheirPumpsAndRearPumpsReportNineToSixteen) {
    Ink t(12);
    EXPECT_NE(FindPhase("Ink 3F Pump"), nullptr);
    EXPECT_NE(FindPhase("Ink 3R Pump"), nullptr);
    EXPECT_EQ(t.machine.Ink.InkPumpBanks, 2);
    t.pmu->setPumpsBroken(true);
    // The rear bank follows the eight front entries, so colour 3 is index 8 + 2 = 10 and its error
    // carries the number 11. A 1 marks the tank as below its minimum.
    t.machine.Ink.SecondaryTankMin[8 + 2] = 1;  // the rear tank of colour 3 (no board of its own here)
    t.RunMs(101000);
    EXPECT_EQ(t.app.Count(62, 51, 11), 1);
}

TEST(InkPumps, PairedTanksStartTheFirstFourPumps) {
    Ink t;
    machine_test::Parameters::Set("HeadsLayout.NumberOfColors", 8);
    machine_test::Parameters::Set("InkSupply.NumberOftanks", 1);
    t.pmu->setLevel(7, 20);  // colour 8 low: the pump of colour 1 starts as well
    t.RunMs(100);
    EXPECT_EQ(t.machine.Ink.PumpOn[7], 1);
    EXPECT_EQ(t.machine.Ink.PumpOn[0], 1);
    // Only the paired pump may join in; the neighbouring one stays off.
    EXPECT_EQ(t.machine.Ink.PumpOn[1], 0);
    // Parameters are shared between tests, so the defaults are put back. The checks above are
    // EXPECTs, which do not return, so these lines are reached even when one fails.
    machine_test::Parameters::Set("HeadsLayout.NumberOfColors", 4);
    machine_test::Parameters::Set("InkSupply.NumberOftanks", 0);
}

TEST(InkPumps, MainTankLowEmptiesAfterTheLoadingTimeAndForcedLoading) {
    Ink t;
    t.pmu->setMainTankLow(3, true);
    t.pmu->setLevel(3, 20);
    t.RunMs(100);
    EXPECT_EQ(t.machine.Ink.InkTankEmpty[3], 0) << "the first look already passed with the tank full";
    // Together with the 100 ms before, this makes 59.1 s, just short of the 60 s loading time; the
    // next 1.5 s pass it.
    t.RunMs(59000);
    EXPECT_EQ(t.machine.Ink.InkTankEmpty[3], 0);
    t.RunMs(1500);
    EXPECT_EQ(t.machine.Ink.InkTankEmpty[3], 1);
    EXPECT_EQ(t.machine.Ink.PumpOn[3], 0);
    t.machine.Ink.ForceLoading[3] = 1;
    t.RunMs(100);
    EXPECT_EQ(t.machine.Ink.PumpOn[3], 0) << "not even forced while the main tank counts as empty";
    t.pmu->setMainTankLow(3, false);
    t.RunMs(100);
    EXPECT_EQ(t.machine.Ink.InkTankEmpty[3], 0);
    EXPECT_EQ(t.machine.Ink.PumpOn[3], 1);
}

TEST(InkFillUp, LoadPurgeDischargeEnd) {
    Ink t;
    t.pmu->setLevel(0, 30);
    FillUpSlots[0].Request = 1;
    std::vector<Fill> seen;
    ASSERT_TRUE(t.RunUntil(
        [&] {
            const Fill f = t.State(0);
            // Only changes are recorded, so a state held for many cycles appears once. The size
            // check below keeps an IDLE seen at the very start from ending the run.
            if (seen.empty() || seen.back() != f) seen.push_back(f);
            if (f == Fill::WAIT_DISCHARGE) FillUpSlots[0].Request = 0;  // the page ends it after one round
            return f == Fill::IDLE && seen.size() > 1;
        },
        60000));
    EXPECT_EQ(seen, (std::vector<Fill>{Fill::BEGIN, Fill::LOAD, Fill::READY_TO_PURGE, Fill::RAISE_PRESSURE,
                                       Fill::PURGE, Fill::READY_TO_DISCHARGE, Fill::AIR_DISCHARGE,
                                       Fill::WAIT_DISCHARGE, Fill::END, Fill::IDLE}));
    EXPECT_GT(t.pmu->meniscus(), -20);
    EXPECT_EQ(FillUpMask.load(), 0);
    EXPECT_EQ(FillUpSlots[0].Stage, 0);
    EXPECT_GE(FillUpSlots[0].LoadSeconds, 10);
    // Handed back to the meniscus regulation: inlet open, vacuum on, colour free.
    EXPECT_EQ(t.machine.Ink.InkInletValve[0], 1);
    EXPECT_EQ(t.machine.Ink.NegativePressureValve[0], 1);
    EXPECT_EQ(t.machine.Ink.ColourFault[0], 0);
    EXPECT_EQ(t.machine.Ink.HighPressureValve[0], 0);
}

TEST(InkFillUp, OneInkChannelPurgesTheRequestedColoursTogether) {
    Ink t;
    SingleInkChannel = 1;
    for (int c = 0; c < 4; ++c) t.machine.Ink.ColourInUse[c] = 1;
    t.pmu->setLevel(0, 30);
    // Starting 6 points higher, colour 2 is done loading while colour 1 still loads, which makes
    // the wait in READY_TO_PURGE visible.
    t.pmu->setLevel(1, 36);  // reaches its minimum sensor first and waits for colour 1
    FillUpSlots[0].Request = 1;
    FillUpSlots[1].Request = 1;
    ASSERT_TRUE(t.RunUntil([&] { return t.State(1) == Fill::READY_TO_PURGE; }, 20000));
    EXPECT_EQ(t.State(0), Fill::LOAD);
    EXPECT_EQ(t.machine.Ink.ColourFault[2], 1) << "colours not filling are held out";
    EXPECT_EQ(t.machine.Ink.ColourFault[3], 1);
    // The run stops at the first sample where colour 2 has moved on, so the comparison below
    // catches the two colours even one cycle apart.
    ASSERT_TRUE(t.RunUntil([&] { return t.State(1) != Fill::READY_TO_PURGE; }, 20000));
    EXPECT_EQ(t.State(0), t.State(1)) << "both purge from the same cycle on";
    ASSERT_TRUE(t.RunUntil([&] { return t.State(0) == Fill::WAIT_DISCHARGE && t.State(1) == Fill::WAIT_DISCHARGE; },
                           20000));
    FillUpSlots[0].Request = 0;
    FillUpSlots[1].Request = 0;
    ASSERT_TRUE(t.RunUntil([&] { return t.State(0) == Fill::END; }, 20000));
    t.RunMs(2500);
    EXPECT_NE(FillUpMask.load(), 0) << "the end holds for 3 s";
    ASSERT_TRUE(t.RunUntil([&] { return FillUpMask.load() == 0; }, 2000));
    t.RunMs(50);
    // Colours 3 and 4 never asked for a fill-up, but they were held out during it and must be
    // released as well.
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(t.machine.Ink.ColourFault[c], 0) << c;
        EXPECT_EQ(t.machine.Ink.InkInletValve[c], 1) << c;
    }
    SingleInkChannel = 0;
}

TEST(InkFillUp, FullWasteTankCancels) {
    Ink t;
    // A low tank keeps the colour in LOAD, so the cancel hits a fill-up in progress.
    t.pmu->setLevel(0, 10);
    FillUpSlots[0].Request = 1;
    ASSERT_TRUE(t.RunUntil([&] { return t.State(0) == Fill::LOAD; }, 1000));
    EXPECT_EQ(FillUpMask.load(), 1);
    t.machine.WasteTankFull = 1;
    t.RunMs(50);
    EXPECT_EQ(FillUpSlots[0].Request, 0);
    EXPECT_EQ(t.State(0), Fill::IDLE);
    EXPECT_EQ(FillUpMask.load(), 0);
}

TEST(InkFillUp, TimeLimits) {
    {
        SCOPED_TRACE("the meniscus never vents");
        Ink t;
        // With a time constant this long the meniscus practically stays at the -100 set next, so
        // only the time limit can end WAIT_DISCHARGE.
        t.pmu->physics().meniscusTauS = 1e9;
        t.pmu->setMeniscus(-100);
        t.pmu->setLevel(0, 60);  // already above the minimum: straight to the purge
        t.pmu->physics().purgePercentPerS = 20;
        FillUpSlots[0].Request = 1;
        ASSERT_TRUE(t.RunUntil([&] { return t.State(0) == Fill::WAIT_DISCHARGE; }, 20000));
        // Still waiting 500 ms before the limit, the colour must be idle within the next second,
        // so the limit is checked to about half a second either way.
        t.RunMs(fillup::kDischargeLimitMs - 500);
        EXPECT_EQ(t.State(0), Fill::WAIT_DISCHARGE);
        ASSERT_TRUE(t.RunUntil([&] { return t.State(0) == Fill::IDLE; }, 1000));
        EXPECT_EQ(FillUpMask.load(), 0);
    }
    {
        SCOPED_TRACE("the tank never loads");
        Ink t;
        t.pmu->setPumpsBroken(true);
        t.pmu->setLevel(0, 10);
        FillUpSlots[0].Request = 1;
        // The limit is bracketed by a second on each side: still loading 1 s before it, idle with
        // the request and mask cleared 1 s after.
        t.RunMs(fillup::kOverallLimitMs - 1000);
        EXPECT_EQ(t.State(0), Fill::LOAD);
        t.RunMs(2000);
        EXPECT_EQ(t.State(0), Fill::IDLE);
        EXPECT_EQ(FillUpSlots[0].Request, 0);
        EXPECT_EQ(FillUpMask.load(), 0);
    }
}

}  // namespace
