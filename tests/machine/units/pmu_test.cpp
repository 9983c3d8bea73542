// The pressure management unit on the ink-supply board's model with its pneumatics: start-up, zero calibration,
// tank loading, the meniscus regulation, and the faults with their time limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "automation/control/qvfpid.h"
#include "automation/fieldbus.h"
#include "log_capture.h"
#include "machine/units/pmu_task.h"
#include "sim/devices/pmu_pneumatics.h"
#include "sim/devices/vzb_motion_board.h"
#include "units/unit_fixture.h"

namespace {

using qv::sim::PmuPneumatics;
using pmu::Status;
using unit_test::UnitMachine;

struct Pmu : UnitMachine {
    // hardware "01": the standard sensor with a span kept in the board; "02": the high-precision sensor.
    explicit Pmu(const char* hardware = "01", bool externalAir = false, int model = 12) : UnitMachine(model) {
        board = std::make_shared<PmuPneumatics>(9);
        board->setBytes(0x1009, 0, std::vector<std::uint8_t>(hardware, hardware + 2));
        bus.add("ixxat_can:9", board);
        machine.DirectCan = true;
        machine.Pmu.NegativePressureMin = 780;
        machine.Pmu.NegativePressureMax = 850;
        machine.Pmu.PositivePressureMin = 5400;
        machine.Pmu.PositivePressureMax = 5800;
        machine.AddPmuIss(nullptr, externalAir);
        EXPECT_TRUE(Start());
    }
    // The span the board keeps: raw 1400 reads -100 mbar (hundredths: -10000).
    void StoreSpan(std::int32_t raw, std::int32_t mbar) {
        const std::int32_t v[4] = {raw, ~raw, mbar, ~mbar};
        for (int i = 0; i < 4; ++i)
            board->setValue(0x2075, static_cast<std::uint8_t>(i + 1), static_cast<std::uint32_t>(v[i]));
    }
    Status State() { return static_cast<Status>(static_cast<int>(PmuUnit().PmuStatus)); }
    pmu::Meniscus Phase() { return static_cast<pmu::Meniscus>(static_cast<int>(PmuUnit().MeniscusPhase)); }
    bool RunTo(Status s, std::int64_t limitMs) {
        return RunUntil([&] { return State() == s; }, limitMs);
    }
    void Loaded() {
        board->setVacuum(820);
        board->setPositive(5600);
    }

    std::shared_ptr<PmuPneumatics> board;
};

TEST(PmuUnit, StartCalibratesZeroLoadsBothTanksAndStopsTheCompressor) {
    Pmu t;
    t.StoreSpan(1400, 100);
    t.RunMs(500);
    EXPECT_EQ(t.State(), Status::CONFIG) << "waits for the machine to be built";
    t.app.SetPrinterState(1);
    ASSERT_TRUE(t.RunTo(Status::CALIBRATING, 1000));
    EXPECT_EQ(PmuUnit().CalibrationSource, pmu::kSourceEeprom);
    t.RunMs(20);
    EXPECT_STREQ(PmuUnit().PmuStatusText, "Zero calibration");
    EXPECT_EQ(t.machine.Ink.AirValve[0], 1);
    t.RunMs(4000);
    EXPECT_EQ(t.State(), Status::CALIBRATING);
    ASSERT_TRUE(t.RunUntil([&] { return t.State() != Status::CALIBRATING; }, 2000));
    EXPECT_EQ(PmuUnit().ZeroRaw, 992);
    EXPECT_EQ(t.machine.Ink.AirValve[0], 0);

    // Both tanks are empty: the vacuum first, then the positive tank, without stopping the compressor between.
    ASSERT_TRUE(t.RunTo(Status::RUN_NEGATIVE, 1000));
    EXPECT_EQ(t.machine.Pmu.PumpMotor, 1);
    EXPECT_EQ(t.machine.Pmu.NegativeTankValve, 1);
    ASSERT_TRUE(t.RunTo(Status::RUN_POSITIVE, 40000));
    EXPECT_GE(t.board->vacuum(), 849);
    EXPECT_EQ(t.machine.Pmu.NegativeTankValve, 0);
    EXPECT_EQ(t.machine.Pmu.PositiveTankValve, 1);
    EXPECT_EQ(t.machine.Pmu.PumpMotor, 1);
    ASSERT_TRUE(t.RunTo(Status::IDLE, 40000));
    EXPECT_GE(t.board->positive(), 5790);
    EXPECT_EQ(t.machine.Pmu.PumpMotor, 0);
    EXPECT_EQ(t.machine.Pmu.PositiveTankValve, 0);
    EXPECT_EQ(PmuUnit().PumpSwitchings, 2);
    EXPECT_EQ(PmuUnit().NegativeValveSwitchings, 2);
    EXPECT_EQ(PmuUnit().PositiveValveSwitchings, 2);
    EXPECT_GT(PmuUnit().LastPositiveCycleTime, PmuUnit().LastNegativeCycleTime);
    EXPECT_EQ(PmuUnit().PumpRunningTime, PmuUnit().LastPositiveCycleTime);
    // The same statistics go into the machine counters the application saves.
    EXPECT_EQ(t.app.counters.PressureUnitTotal, PmuUnit().PumpRunningTime);
    EXPECT_EQ(t.app.counters.PressureUnitCount1, 2u);
    EXPECT_EQ(t.app.counters.PressureUnitCount2, 2u);
    EXPECT_EQ(t.app.counters.PressureUnitCount3, 2u);
    EXPECT_STREQ(PmuUnit().PmuStatusText, "Idle");
    EXPECT_EQ(PmuReady.load(), 1);

    // The vacuum draws the meniscus up; once it holds, the inlets of the colours open.
    t.RunMs(20);
    EXPECT_EQ(t.machine.Ink.NegativePressureValve[0], 1);
    ASSERT_TRUE(t.RunUntil([&] { return t.machine.Ink.InkInletValve[0] == 1; }, 20000));
    for (int c = 0; c < 8; ++c) EXPECT_EQ(t.machine.Ink.InkInletValve[c], c < 4 ? 1 : 0) << c;
    EXPECT_GE(static_cast<double>(t.machine.Pmu.Meniscus) / 100, 7);
    EXPECT_TRUE(t.app.Raised_().empty());
}

TEST(PmuUnit, MeniscusRegulationRunsEveryTwoSecondsAndPausesDuringAJob) {
    Pmu t("02");
    t.Loaded();
    t.app.SetPrinterState(1);
    ASSERT_TRUE(t.RunTo(Status::IDLE, 1000));
    EXPECT_EQ(PmuUnit().CalibrationSource, pmu::kSourceNone) << "the high-precision sensor needs no zero";
    ASSERT_TRUE(t.RunUntil([&] { return t.Phase() == pmu::Meniscus::RUNNING; }, 5000));

    // A leak keeps the meniscus 3 mbar low: the integral raises the regulator by one step per update.
    t.board->physics().meniscusLossMbar = 3;
    std::uint16_t last = t.machine.Pmu.RegulatorOut.Raw();
    int changes = 0;
    for (int ms = 0; ms < 10000; ms += 10) {
        t.RunMs(10);
        if (t.machine.Pmu.RegulatorOut.Raw() != last) {
            last = t.machine.Pmu.RegulatorOut.Raw();
            ++changes;
        }
    }
    EXPECT_GE(changes, 4);
    EXPECT_LE(changes, 5) << "one update every 2 s";
    EXPECT_GT(t.machine.Pmu.Pid->I(), 0);

    // A job pauses the regulation with the output held.
    JobState = 5;
    t.RunMs(100);
    EXPECT_EQ(t.Phase(), pmu::Meniscus::PAUSED);
    const std::uint16_t held = t.machine.Pmu.RegulatorOut.Raw();
    t.RunMs(10000);
    EXPECT_EQ(t.machine.Pmu.RegulatorOut.Raw(), held);
    JobState = 0;
    t.RunMs(100);
    EXPECT_EQ(t.Phase(), pmu::Meniscus::DISABLED);
    t.RunMs(2800);
    EXPECT_EQ(t.Phase(), pmu::Meniscus::DISABLED);
    t.RunMs(300);
    EXPECT_EQ(t.Phase(), pmu::Meniscus::RUNNING);
}

TEST(PmuUnit, FaultsAndTheirTimeLimits) {
    struct Case {
        const char* name;
        std::function<void(Pmu&)> setUp;
        int code, v1, v2;
        std::int64_t notBeforeMs, byMs;  // after the printer state turned 1
        bool externalAir = false;
        const char* hardware = "02";
    };
    const std::vector<Case> cases = {
        {"zero reading 899",
         [](Pmu& t) {
             t.StoreSpan(1400, 100);
             t.board->physics().zeroRaw = 899;
         },
         61, 7, 0, 4900, 5600, false, "01"},
        {"vacuum without progress", [](Pmu& t) { t.board->setCompressorBroken(true); }, 61, 1, 2, 19500, 21000},
        {"positive without progress",
         [](Pmu& t) {
             t.board->setVacuum(820);
             t.board->setCompressorBroken(true);
         },
         61, 1, 1, 19500, 21000},
        {"vacuum cycle over 150 s", [](Pmu& t) { t.board->physics().vacuumGainPerS = 0.4; }, 61, 4, 0, 149500, 151500},
        {"positive cycle over 150 s",
         [](Pmu& t) {
             t.board->setVacuum(820);
             t.board->physics().positiveGainPerS = 4;
         },
         61, 5, 0, 149500, 151500},
        {"integral saturated 11 times",
         [](Pmu& t) {
             t.Loaded();
             t.board->physics().meniscusLossMbar = 50;
         },
         61, 6, 0, 20000, 60000},
        {"external air below 4500 mbar",
         [](Pmu& t) {
             t.Loaded();
             t.board->setExternalAir(4400);
         },
         61, 10, 0, 2500, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pmu t(c.hardware, c.externalAir);
        c.setUp(t);
        t.app.SetPrinterState(1);
        t.RunMs(c.notBeforeMs);
        EXPECT_EQ(t.app.Count(c.code, c.v1, c.v2), 0);
        t.RunMs(c.byMs - c.notBeforeMs);
        EXPECT_EQ(t.app.Count(c.code, c.v1, c.v2), 1);
        if (c.v1 == 10) {
            // A warning only: the unit stays up and repeats it while the supply stays low.
            EXPECT_EQ(t.State(), Status::IDLE);
            t.RunMs(500);
            EXPECT_EQ(t.app.Count(61, 10), 2);
            continue;
        }
        t.RunMs(50);
        EXPECT_EQ(t.State(), Status::WAIT_RESET);
        EXPECT_EQ(t.machine.Pmu.FaultLatch, 1);
        EXPECT_EQ(t.machine.Pmu.PumpMotor, 0);
        EXPECT_EQ(t.machine.Pmu.NegativeTankValve, 0);
        EXPECT_EQ(t.machine.Pmu.PositiveTankValve, 0);
        EXPECT_EQ(t.machine.Ink.NegativePressureValve[0], 0);
        EXPECT_EQ(t.machine.Pmu.RegulatorOut.Raw(), 0);
        EXPECT_STREQ(PmuUnit().PmuStatusText, "Fault!");
        // The operator's reset starts the unit again.
        t.machine.Pmu.FaultLatch = 0;
        t.RunMs(50);
        EXPECT_NE(t.State(), Status::WAIT_RESET);
    }
}

TEST(PmuUnit, ZeroReadingsAtTheLimitsAreAccepted) {
    for (int zero : {900, 1100}) {
        Pmu t;
        t.StoreSpan(1400, 100);
        t.board->physics().zeroRaw = zero;
        t.Loaded();
        t.app.SetPrinterState(1);
        ASSERT_TRUE(t.RunTo(Status::IDLE, 6000)) << zero;
        EXPECT_EQ(PmuUnit().ZeroRaw, zero);
        EXPECT_EQ(t.app.Count(61), 0);
    }
}

TEST(PmuUnit, NoStoredSpanSkipsTheZeroCalibration) {
    Pmu t;  // the board's banks hold nothing valid, the parameters no span
    t.Loaded();
    t.app.SetPrinterState(1);
    t.RunMs(300);
    EXPECT_EQ(t.State(), Status::IDLE);
    EXPECT_EQ(PmuUnit().CalibrationSource, pmu::kSourceNone);
}

TEST(PmuUnit, CompressorDoesNotRunOnWhenBothTanksRecoverBeforeTheStart) {
    Pmu t("02");
    t.Loaded();
    t.board->setVacuum(700);
    t.app.SetPrinterState(1);
    ASSERT_TRUE(t.RunTo(Status::START, 1000));
    t.board->setVacuum(800);  // the tank reads high again before the loading begins
    ASSERT_TRUE(t.RunTo(Status::IDLE, 1000));
    EXPECT_EQ(t.machine.Pmu.PumpMotor, 0);
    EXPECT_EQ(t.machine.Pmu.NegativeTankValve, 0);
    EXPECT_EQ(PmuUnit().PumpSwitchings, 2);
}

TEST(PmuUnit, PositiveLoadingGivesWayToTheVacuumAndResumes) {
    Pmu t("02");
    t.board->setVacuum(820);
    t.board->setPositive(4000);
    t.app.SetPrinterState(1);
    ASSERT_TRUE(t.RunTo(Status::RUN_POSITIVE, 1000));
    t.board->setVacuum(700);
    ASSERT_TRUE(t.RunTo(Status::RUN_NEGATIVE, 100));
    EXPECT_EQ(t.machine.Pmu.PositiveTankValve, 0);
    EXPECT_EQ(PmuUnit().ResumePositive, 1);
    t.board->setPositive(5500);  // above the minimum by now: the interrupted loading still resumes
    ASSERT_TRUE(t.RunTo(Status::RUN_POSITIVE, 10000));
    ASSERT_TRUE(t.RunTo(Status::IDLE, 10000));
    EXPECT_GE(t.board->positive(), 5790);
}

TEST(PmuUnit, RefillAfterStartGivesUpWhenTheMeniscusNeverComes) {
    Pmu t("02");
    t.Loaded();
    machine_test::Parameters::Set("Motion.Carriage.InkTanksHeight", 60);  // more vacuum than the regulator can give
    t.app.SetPrinterState(1);
    ASSERT_TRUE(t.RunTo(Status::IDLE, 1000));
    t.RunMs(1000);
    EXPECT_EQ(t.machine.Ink.NegativePressureValve[0], 1);
    EXPECT_EQ(PmuUnit().RefillAfterStart, 1);
    t.RunMs(pmu::kRefillLimitMs);
    EXPECT_EQ(t.machine.Ink.NegativePressureValve[0], 0);
    EXPECT_EQ(PmuUnit().RefillAfterStart, 0);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(t.machine.Ink.InkInletValve[c], 0) << c;
}

TEST(PmuUnit, FallOfThePrinterStateReconfiguresAndTheDegasserWarnsOnce) {
    Pmu t("02");
    t.Loaded();
    t.app.SetPrinterState(3);
    ASSERT_TRUE(t.RunTo(Status::IDLE, 1000));
    t.board->setDegasserTrap(true);
    t.RunMs(1000);
    EXPECT_EQ(t.app.Count(61, 9), 1);
    t.app.SetPrinterState(0);
    t.RunMs(50);
    EXPECT_EQ(t.State(), Status::CONFIG);
    t.app.SetPrinterState(1);
    ASSERT_TRUE(t.RunTo(Status::IDLE, 1000));
}

// A machine built again while its loop stood (a field-bus fault stopped the loop during a cleaning's purge, and the
// operator's "Reconnect" built it again): the task never saw the printer state fall, and the new board had its
// meniscus sensor bound by nobody, so the regulation ran on the purge's last reading and raised (61, 6) as a leak.
// The new board's unit configures itself afresh and regulates on the new sensor's reading.
TEST(PmuUnit, AMachineBuiltAgainWhileItsLoopStoodConfiguresTheNewBoard) {
    Pmu t("02");
    t.Loaded();
    t.app.SetPrinterState(3);
    ASSERT_TRUE(t.RunTo(Status::IDLE, 1000));
    ASSERT_TRUE(t.RunUntil([&] { return t.Phase() == pmu::Meniscus::RUNNING; }, 5000));
    // The purge pushes the meniscus past atmosphere; the loop stops there.
    t.board->setMeniscus(-300);
    t.RunMs(20);
    ASSERT_LT(static_cast<double>(t.machine.Pmu.Meniscus) / 100, -100);
    // The restart's state changes while no cycle runs, and the new units.
    t.app.SetPrinterState(0);
    FieldBus::Stop();
    t.machine.DeleteUnits();
    FieldBus::DeleteNodes();
    t.app.SetPrinterState(1);
    t.machine.AddPmuIss(nullptr, false);
    ASSERT_TRUE(t.Start());
    qvtest::LogRingCapture log;
    t.RunMs(40000);
    EXPECT_TRUE(log.Holds("PMU configuration"));
    EXPECT_EQ(t.app.Count(61, 6), 0);
    EXPECT_NEAR(static_cast<double>(t.machine.Pmu.Meniscus) / 100, t.board->meniscus(), 1);
}

TEST(PmuUnit, ANewUnitCarriesOnFromTheLifetimeCounters) {
    Pmu t;
    t.app.counters.PressureUnitTotal = 3600;
    t.app.counters.PressureUnitCount1 = 10;
    t.app.counters.PressureUnitCount2 = 20;
    t.app.counters.PressureUnitCount3 = 30;
    ResetPmuUnit();
    EXPECT_EQ(PmuUnit().PumpRunningTime, 3600);
    EXPECT_EQ(PmuUnit().PumpSwitchings, 10);
    EXPECT_EQ(PmuUnit().NegativeValveSwitchings, 20);
    EXPECT_EQ(PmuUnit().PositiveValveSwitchings, 30);
}

}  // namespace
