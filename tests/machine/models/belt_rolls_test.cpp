// The unwinder fold mode and the external unwinder and winder of the belt machines, stepped cycle by cycle:
// the loop-side search, the feed speed, the torque steps, the diameter compensation and its refusals, the fault
// reset of the unwinder; the external rolls' direction learning, setpoint search, safety-device faults and
// print phases against the Lexium drive model behind gateway 4.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "drivers/device_driver.h"
#include "log_capture.h"
#include "machine/models/build_models_12_13.h"
#include "machine/machine_env.h"
#include "machine/ctrl/ctrl_command.h"
#include "sim/devices/cia402_drive.h"
#include "models/belt_fixture.h"

namespace {

using belt_test::BeltBench;
using belt_test::HeldDrive;
using fold_mode::Phase;

// The fold mode's machine: the unwinder and the belt as drives that keep their requests.
struct Fold : BeltBench {
    // The member `b` and the BeltBench base are ready before this body runs, but both drive
    // pointers are unset until the two Drive calls. The fold task is called once directly with a
    // non-null argument, then registered with nullptr for the cycles that RunMs steps through.
    Fold() : BeltBench(12) {
        unwinder = Drive(&machine.UnwinderUnit, "Unwinder", 214);
        belt = Drive(&machine.MediaAxisUnit, "Yaxis", 112);
        FoldMode_Task(reinterpret_cast<void*>(1));
        machine.AddTask(FoldMode_Task, nullptr);
        RunMs(250);
    }
    // Axis 0 holds both what the task asked for (jog, cont, power) and what a test feeds back
    // (actualPosition, errorWord), so tests write to and read from the same object.
    QVFaxis& U() { return unwinder->axes[0]; }
    bool Jogging() { return unwinder->IsJogging(0); }
    bool NotReady() { return (MachineStatusFlags & status_flag::FoldModeNotReady) != 0; }
    BeltMachineState& b = BeltMachine();
    HeldDrive* unwinder;
    HeldDrive* belt;
};

TEST(FoldMode, TheLoopSideSearchEndsInDoneOrAfterThreeSecondsInError) {
    struct Case {
        const char* name;
        int selector;                 // 1 forward, -1 reverse
        bool sensorAtStart;
        Phase first;
        // Expected jogMode. Where the search starts in CLOSE it follows the selector (1 forward, 0
        // reverse); where it starts in OPEN it is the opposite, because the loop first has to come
        // off the sensor.
        std::uint8_t firstDirection;
        std::int64_t clearAtMs, setAtMs;  // sensor changes after the feed press; -1 never
        bool found;
    };
    const std::vector<Case> cases = {
        {"forward, loop off the sensor", 1, false, Phase::CLOSE, 1, -1, 1000, true},
        {"reverse, loop on the sensor", -1, true, Phase::OPEN, 1, 500, 1500, true},
        {"forward, loop on the sensor", 1, true, Phase::OPEN, 0, 600, 2500, true},
        {"reverse, sensor never set", -1, false, Phase::CLOSE, 0, -1, -1, false},
        {"forward, sensor never clears", 1, true, Phase::OPEN, 0, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fold t;
        t.b.UnwinderSelectorFwd = c.selector > 0;
        t.b.UnwinderSelectorRev = c.selector < 0;
        t.b.UnwinderLowerSensor = c.sensorAtStart;
        // The feed input stays at 1 for the whole case, so what follows comes from the sensor
        // changes and the passing of time.
        t.b.UnwinderFeed = 1;
        t.RunMs(10);
        EXPECT_EQ(fold_mode::CurrentPhase(), c.first);
        EXPECT_TRUE(t.NotReady());
        EXPECT_TRUE(t.Jogging());
        EXPECT_EQ(t.U().jogMode, c.firstDirection);
        EXPECT_EQ(t.U().jog[0], 50);
        // Starts at 10 because 10 ms have already run since the press. The step is 10 ms, so
        // clearAtMs and setAtMs must be multiples of ten or the change is skipped. Running to 4000
        // leaves the cases without a sensor change well past the three seconds.
        for (std::int64_t ms = 10; ms < 4000; ms += 10) {
            if (ms == c.clearAtMs) t.b.UnwinderLowerSensor = 0;
            if (ms == c.setAtMs) t.b.UnwinderLowerSensor = 1;
            t.RunMs(10);
            if (ms == c.clearAtMs) {
                EXPECT_EQ(fold_mode::CurrentPhase(), Phase::CLOSE);
                // The reversal shows in the sign of the speed, 50 to -50, and not in a new
                // jogMode.
                EXPECT_EQ(t.U().jog[0], -50) << "the same jog, the other way";
            }
        }
        EXPECT_EQ(fold_mode::CurrentPhase(), Phase::IDLE);
        // Both outcomes end in IDLE, so the phase alone does not tell success from time-out; the
        // not-ready flag does.
        EXPECT_EQ(t.NotReady(), !c.found);
        if (!c.found) {
            // The feed keeps the unwinder unpowered until the selector is centred.
            EXPECT_EQ(t.U().power, 0);
            t.b.UnwinderSelectorFwd = t.b.UnwinderSelectorRev = 0;
            t.RunMs(20);
            EXPECT_FALSE(t.NotReady());
        } else {
            EXPECT_EQ(t.U().power, 1);
            // Once the loop is found the direction is the selector's own again, also in the cases
            // that began in OPEN with the opposite jogMode.
            EXPECT_EQ(t.U().jogMode, c.selector > 0 ? 1 : 0);
        }
    }
}

TEST(FoldMode, FeedSpeedHasAFloorAndRampsWithTheBeltUpTo2600) {
    struct Case {
        std::int32_t advanceCounts;  // first pass, belt counts (100 a millimetre)
        std::int32_t speed;
    };
    // 1100 x mm / (4 heads x 108), at least 300.
    for (const Case& c : std::vector<Case>{{1000, 300}, {11700, 300}, {20000, 509}, {100000, 2546}}) {
        SCOPED_TRACE(c.advanceCounts);
        Fold t;
        // Worked through: 20000 counts are 200 mm, and 1100 x 200 / 432 = 509.3, cut to 509. 11700
        // counts give 297.9, just under the floor, so 300. 100000 counts give 2546, still below
        // the 2600 limit of the ramp.
        JobFirstPassAdvance = c.advanceCounts;
        t.b.UnwinderSelectorFwd = 1;
        t.b.UnwinderFeed = 1;
        t.RunMs(100);
        t.b.UnwinderLowerSensor = 1;  // loop found
        t.RunMs(100);
        ASSERT_FALSE(t.NotReady());
        EXPECT_EQ(fold_mode::FeedSpeed(), c.speed);
        EXPECT_EQ(t.U().jog[0], 0) << "the loop lies on the sensor: no feed";
        EXPECT_TRUE(t.Jogging());
    }
    Fold t;
    JobFirstPassAdvance = 1000;
    t.b.UnwinderSelectorFwd = 1;
    t.b.UnwinderFeed = 1;
    t.RunMs(100);
    t.b.UnwinderLowerSensor = 1;
    t.RunMs(100);
    // The loop leaves the sensor: the unwinder feeds; while the belt stands the speed stays.
    t.b.UnwinderLowerSensor = 0;
    // Two seconds is long enough for a ramp to show, so the 300 below proves that time alone does
    // not raise the speed.
    t.RunMs(2000);
    EXPECT_EQ(t.U().jog[0], 300);
    // The second argument is 1 to set the belt jogging and 0 further down to stop it; the ramp
    // needs the belt in motion.
    t.belt->Jog(0, 1, 1, 100, 100, 100);
    // One second of belt movement adds 100, from 300 to 400; the extra 20 ms lets the cycle that
    // makes the step run.
    t.RunMs(1020);
    EXPECT_EQ(t.U().jog[0], 400);
    // At 100 a second the climb from 400 to 2600 takes about 22 s, so after 60 s the value checked
    // is the limit and not a point on the ramp.
    t.RunMs(60000);
    EXPECT_EQ(t.U().jog[0], 2600);
    t.belt->Jog(0, 0, 1, 100, 100, 100);
    t.b.UnwinderLowerSensor = 1;
    t.RunMs(20);
    EXPECT_EQ(fold_mode::FeedSpeed(), 300) << "back on the sensor: the speed starts again from the job's";
}

TEST(FoldMode, TorqueStepsOncePerPressBetween2And100) {
    Fold t;
    t.b.UnwinderSelectorRev = 1;
    t.RunMs(20);
    // With the selector turned and no feed pressed the unwinder holds the material by torque:
    // cont[0] carries the torque, which starts at 5.
    EXPECT_TRUE(t.unwinder->IsVelocityMode(0));
    EXPECT_EQ(t.U().contMode, 0);
    EXPECT_EQ(t.U().cont[0], 5);
    EXPECT_EQ(t.U().cont[1], 10000);
    // The key has to be seen released between two presses, since a step is taken per press and not
    // per cycle; hence the 20 ms at 0 after each 30 ms at 1.
    auto press = [&](ImageVar<std::uint8_t>& key, int times) {
        for (int i = 0; i < times; ++i) {
            key = 1;
            t.RunMs(30);
            key = 0;
            t.RunMs(20);
        }
    };
    t.b.UnwinderJogFwd = 1;
    t.RunMs(3000);
    EXPECT_EQ(t.U().cont[0], 6) << "one step however long the key is held";
    t.b.UnwinderJogFwd = 0;
    t.RunMs(20);
    // From 6, 94 presses reach 100; the remaining ones must change nothing.
    press(t.b.UnwinderJogFwd, 120);
    EXPECT_EQ(fold_mode::Torque(), 100);
    EXPECT_EQ(t.U().cont[0], 100);
    // From 100, 98 presses reach 2; the others check that the torque stays there and goes neither
    // to 0 nor negative.
    press(t.b.UnwinderJogRev, 120);
    EXPECT_EQ(fold_mode::Torque(), 2);
    // Centring the selector starts the torque again at 5.
    t.b.UnwinderSelectorRev = 0;
    t.RunMs(20);
    EXPECT_EQ(fold_mode::Torque(), 5);
}

TEST(FoldMode, DiameterCompensationScalesTheTorqueAndRefusesAZeroDiameter) {
    Fold t;
    qvtest::LogRingCapture log;
    t.b.UnwinderSelectorFwd = 1;
    t.RunMs(20);
    JobState = 5;
    t.belt->axes[0].statusFlags[0] = 1;
    // Places both axes at absolute positions and lets the task see them. The task works with the
    // movement between stops, so each call depends on the ones before it, and the first, at 0 and
    // 0, only gives the starting point.
    auto stopAt = [&](std::int32_t belt, std::int32_t unwinder) {
        t.belt->axes[0].actualPosition = belt;
        t.U().actualPosition = unwinder;
        t.RunMs(20);
    };
    stopAt(0, 0);
    // 10 mm of belt on 10430 counts of the unwinder (0.0318 revolutions): 100 mm.
    stopAt(1000, 10430);
    EXPECT_EQ(fold_mode::StartDiameter(), 100);
    EXPECT_EQ(t.U().cont[0], 5);
    stopAt(2000, 10430 + 20861);
    // The same 10 mm of belt now takes twice the unwinder counts, so the diameter comes out just
    // under 50 mm and is cut to 49. The torque is an integer division as well: 245 / 100 = 2.
    EXPECT_EQ(t.U().cont[0], 5 * 49 / 100);
    // Both have to move more than 100 counts.
    stopAt(2050, 10430 + 20861 + 5000);
    // The belt moved only 50 counts here. Had this stop been used, the diameter would be about 10
    // mm and the torque 5 * 10 / 100 = 0, so the unchanged 2 shows that it was passed over.
    EXPECT_EQ(t.U().cont[0], 2);
    // A diameter that comes out as 0 would divide the torque by nothing: refused, the torque stays.
    stopAt(3000, 10430 + 20861 + 5000 + 2000000);
    EXPECT_EQ(t.U().cont[0], 2);
    EXPECT_TRUE(belt_test::Logged(log, "Unwinder diameter 0 refused"));
    // A refused stop must not replace the reference diameter either, as later torques are scaled
    // against it.
    EXPECT_EQ(fold_mode::StartDiameter(), 100);
}

TEST(FoldMode, AnAxisFaultIsResetOncePerOccurrenceOffTheLoop) {
    Fold t;
    t.b.UnwinderSelectorFwd = 1;
    t.RunMs(20);
    t.U().errorWord = 510;
    // Many cycles pass with the error standing, yet they may queue only one reset: the loop just
    // queues it, and RunPending performs it on the caller's thread and returns how many it ran.
    t.RunMs(1000);
    EXPECT_EQ(t.unwinder->resets, 0) << "never on the loop thread";
    EXPECT_EQ(UnitFaultResets().RunPending(), 1);
    t.RunMs(1000);
    EXPECT_EQ(UnitFaultResets().RunPending(), 0) << "the same fault is not reset again";
    // The error has to be seen at 0 for a cycle before the next one counts as a new occurrence.
    t.U().errorWord = 0;
    t.RunMs(20);
    t.U().errorWord = 515;
    t.RunMs(20);
    EXPECT_EQ(UnitFaultResets().RunPending(), 1);
    EXPECT_EQ(t.unwinder->resets, 2);
}

TEST(FoldMode, CoversStopTheUnwinderForAtLeastOneAndAHalfSecondsAndAnEmergencyCutsItsPower) {
    Fold t;
    t.b.UnwinderSelectorFwd = 1;
    t.RunMs(20);
    ASSERT_TRUE(t.unwinder->IsVelocityMode(0));
    t.machine.CoversOpen = 1;
    t.RunMs(20);
    EXPECT_FALSE(t.unwinder->IsVelocityMode(0));
    EXPECT_EQ(t.U().power, 0);
    t.machine.CoversOpen = 0;
    // 1400 ms after closing, 1420 ms after opening, the unwinder must still be stopped; 200 ms
    // later it must hold again. The two checks enclose the 1.5 s from whichever moment it is
    // counted.
    t.RunMs(1400);
    EXPECT_FALSE(t.unwinder->IsVelocityMode(0));
    t.RunMs(200);
    EXPECT_TRUE(t.unwinder->IsVelocityMode(0));
    // Set by hand so that the 0 expected below shows the emergency's own cut and not the one left
    // by the covers.
    t.U().power = 1;
    t.machine.EmergencyStop = 1;
    t.RunMs(20);
    EXPECT_EQ(t.U().power, 0);
    EXPECT_TRUE(t.unwinder->IsVelocityMode(0)) << "the drive's halt input stops it; the task only cuts power";
}

// The external units with their Lexium drive models behind gateways 4 and 5.
struct External : BeltBench {
    explicit External(std::vector<belt_test::Parameter> set)
        : BeltBench(12, set) {
        for (int g : {4, 5}) {
            // The fixture keeps its own shared pointer to each model so that tests can set the
            // drive's inputs and read its velocity while the bus uses the same object.
            auto model = std::shared_ptr<qv::sim::Cia402Drive>(qv::sim::Cia402Drive::makeLxm32(1));
            model->setStoredDictionaryName("Ext-UWN-01");
            bus.add("pelor_vzb:" + std::to_string(g) + "->can0:1", model);
            (g == 4 ? unwinderModel : winderModel) = model;
        }
        x = Drive(&machine.XAxisUnit, "Xaxis", 111);
        media = Drive(&machine.MediaAxisUnit, "Yaxis", 112);
        // The 1000 ms of these timers match the second by which a safety-device flag outlasts its
        // fault in the test further down.
        machine.ExternalUnits[4].Timer = DelayTimer(0, 1000);
        machine.ExternalUnits[5].Timer = DelayTimer(0, 1000);
        BeltMachine().MaxBeltSpeed = 0.5;
        machine.AddExtUnwinder();
        machine.AddExtWinder();
        CTRL_CreateCommandEvents(machine);
        // The drivers' sleep hook is global. An empty function keeps their waits from costing real
        // time; the destructor sets it back to null so that it does not reach later tests.
        drivers::SetSleep([](std::uint32_t) {});
    }
    ~External() { drivers::SetSleep(nullptr); }
    // The dancer in percent, as the drive's analog input 11 reads it (9800 is 100 %).
    void Dancer(qv::sim::Cia402Drive& model, double percent) {
        // 50 % becomes 4900. The detour through a signed integer matters for negative percentages:
        // converting a negative double straight to an unsigned type is undefined.
        model.setValue(0x304F, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(percent * 98)));
    }
    // The unit's keys on the drive's inputs: D.IN:10 forward, D.IN:11 reverse.
    void Keys(qv::sim::Cia402Drive& model, bool forward, bool reverse) {
        model.setValue(0x304F, 0x35, (forward ? 1u : 0u) | (reverse ? 2u : 0u));
    }
    void Diameter(qv::sim::Cia402Drive& model, std::uint16_t raw) { model.setValue(0x304F, 5, raw); }
    QVFdrv* UnwinderDrive() { return FindDevice("ExtUnwinder"); }
    QVFdrv* WinderDrive() { return FindDevice("ExtWinder"); }
    // The returned pointer belongs to the machine and is null when no device has the name, so
    // check it before use where the unit may not have been added.
    QVFdrv* FindDevice(const std::string& name) {
        for (int i = 0; i < machine.DeviceCount(); ++i)
            if (name == machine.GetDevice(i)->name) return machine.GetDevice(i);
        return nullptr;
    }
    std::shared_ptr<qv::sim::Cia402Drive> unwinderModel, winderModel;
    HeldDrive* x;
    HeldDrive* media;
};

TEST(ExtRoll, SpeedToRpmFromGearAndDiameterAndNoneForADiameterOfZeroOrLess) {
    struct Case {
        double diameter;
        bool ok;
        std::int32_t rpm, acceleration;
    };
    for (const Case& c : std::vector<Case>{{500, true, 160, 534}, {74, true, 1083, 3613}, {0, false, 0, 0},
                                           {-12.5, false, 0, 0}}) {
        SCOPED_TRACE(c.diameter);
        ext_roll::Drive d;
        // For 500 mm: 28 x 60 x 150 / (500 x pi) = 160.4, cut to 160. The acceleration fits the
        // uncut value times 10/3, 534.8 cut to 534; from the cut 160 it would be 533. A refused
        // diameter leaves both at 0.
        EXPECT_EQ(ext_roll::SpeedFor(150, 28.0, c.diameter, d), c.ok);
        EXPECT_EQ(d.rpm, c.rpm);
        EXPECT_EQ(d.acceleration, c.acceleration);
    }
    // The unit's own diameter input: raw 0 reads 1098 mm, a raw value past the sensor's range a negative one.
    External t({{"Options.ExternalUnwinderType", 2}});
    qvtest::LogRingCapture log;
    // Started at -1 so that the 0 expected after the refusal must have been written by the call.
    std::int32_t rpm = -1, acceleration = -1;
    t.machine.ExtUnwinderRoll.Diameter.Set(1098);
    EXPECT_TRUE(ExtRoll_SpeedToRpm(150, ext_roll::Unit::Unwinder, &rpm, &acceleration));
    // 252000 / (1098 x pi) is 73.05, so 73 rpm.
    EXPECT_EQ(rpm, static_cast<std::int32_t>(28.0 * 60 * 150 / (1098 * M_PI)));
    *t.machine.ExtUnwinderRoll.Diameter.RawPtr() = 10000;
    EXPECT_FALSE(ExtRoll_SpeedToRpm(150, ext_roll::Unit::Unwinder, &rpm, &acceleration));
    EXPECT_EQ(rpm, 0);
    // The minus sign is part of the text searched for, so the entry must report a negative
    // diameter and not a zero one.
    EXPECT_TRUE(belt_test::Logged(log, "ExtUnwinder: diameter -"));
}

TEST(ExtRoll, AKeyJogLearnsTheWindingDirectionFromTheDancer) {
    struct Case {
        bool forward;
        double change;  // dancer percent while the key is held
        int direction;
    };
    const std::vector<Case> cases = {{true, +4, -1}, {true, -4, 1}, {false, +4, 1}, {false, -4, -1}, {true, +2, 0},
                                     {false, -2.9, 0}};
    // The learned sign is the key's direction against the dancer's change: forward with a rising
    // dancer gives -1, and turning round either one flips it. Changes of 2 and 2.9 % are too small
    // and leave 0, while 4 % is enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forward ? "forward " : "reverse ") + std::to_string(c.change));
        External t({{"Options.ExternalUnwinderType", 2}});
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        t.Dancer(*t.unwinderModel, 50);
        // The 50 % must have reached the machine before the key goes down, as the change is judged
        // from there.
        t.RunMs(300);
        t.Keys(*t.unwinderModel, c.forward, !c.forward);
        t.RunMs(200);
        EXPECT_EQ(ext_roll::ManagerState(ext_roll::Unit::Unwinder), ext_roll::Manager::WAIT_RELEASE);
        QVFdrv* drive = t.UnwinderDrive();
        ASSERT_NE(drive, nullptr);
        EXPECT_TRUE(drive->IsJogging(0));
        EXPECT_EQ(drive->axes[0].jogMode, c.forward ? 1 : 0);
        // No diameter is set on the model, so raw 0 applies and the jog runs at the 73 rpm of a
        // 1098 mm roll.
        EXPECT_EQ(drive->axes[0].jog[0], static_cast<std::int32_t>(28.0 * 60 * 150 / (1098 * M_PI)));
        t.Dancer(*t.unwinderModel, 50 + c.change);
        t.RunMs(200);
        EXPECT_EQ(ParmInt("NVram.ExtUnwinderRollDirection"), c.direction);
        // Released: the roll holds in torque, then after the torque time-out the jog ends.
        t.Keys(*t.unwinderModel, false, false);
        t.RunMs(200);
        EXPECT_EQ(ext_roll::ManagerState(ext_roll::Unit::Unwinder), ext_roll::Manager::WAIT_TORQUE);
        EXPECT_EQ(drive->axes[0].jog[0], 0);
        t.RunMs(3000);
        EXPECT_EQ(ext_roll::ManagerState(ext_roll::Unit::Unwinder), ext_roll::Manager::IDLE);
    }
}

TEST(ExtRoll, TheSetpointSearchGivesUpAfterFiveSeconds) {
    for (bool winder : {false, true}) {
        SCOPED_TRACE(winder ? "winder" : "unwinder");
        External t({{"Options.ExternalUnwinderType", winder ? 0 : 2},
                    {"Options.ExternalWinderType", winder ? 2 : 0},
                    {winder ? "NVram.ExtWinderRollDirection" : "NVram.ExtUnwinderRollDirection", 1}});
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        auto& model = winder ? *t.winderModel : *t.unwinderModel;
        RollRecord& roll = winder ? t.machine.ExtWinderRoll : t.machine.ExtUnwinderRoll;
        const auto unit = winder ? ext_roll::Unit::Winder : ext_roll::Unit::Unwinder;
        // 80 % lies away from both setpoints, 30 % for the unwinder and 65 % for the winder, so
        // the search cannot succeed.
        t.Dancer(model, 80);
        t.RunMs(300);
        (void)t.Posted();
        ManualEvent* ready = CTRL_CommandEvent(CMD_UW_SETOPMODE);
        ASSERT_NE(ready, nullptr);
        // The event is reset before the request, otherwise a signal left from earlier would pass
        // for the end of this search.
        ready->Reset();
        roll.AutoMode = 1;
        t.RunMs(100);
        EXPECT_EQ(ext_roll::ManagerState(unit), ext_roll::Manager::WAIT_AUTO);
        // Together with the 100 ms above this makes 4900 ms, just inside the limit; the 200 ms
        // that follow cross it.
        t.RunMs(4800);
        EXPECT_EQ(t.app.Count(winder ? 67 : 66, 2), 0);
        EXPECT_FALSE(ready->IsSet());
        t.RunMs(200);
        EXPECT_EQ(t.app.Count(winder ? 67 : 66, 2), 1);
        EXPECT_EQ(roll.AutoMode, 0);
        EXPECT_EQ(ext_roll::ManagerState(unit), ext_roll::Manager::IDLE);
        EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{105, 0}}));
        EXPECT_TRUE(ready->IsSet()) << "the command's wait ends";

        // Found within the window: AUTO.
        ready->Reset();
        // One percent above the unit's setpoint counts as found. AutoMode has to be set again
        // because the time-out cleared it.
        t.Dancer(model, winder ? 66 : 31);
        roll.AutoMode = 1;
        t.RunMs(200);
        EXPECT_EQ(ext_roll::ManagerState(unit), ext_roll::Manager::AUTO);
        EXPECT_TRUE(ready->IsSet());
    }
}

TEST(ExtRoll, ASafetyDeviceFaultAbortsTheCarriageAndShowsForOneSecondMore) {
    struct Case {
        int unwinderType, winderType;
        int entry;
        std::uint32_t bit;
        bool beltAborted;
    };
    for (const Case& c : std::vector<Case>{{2, 0, 4, 1u << 5, true}, {1, 0, 4, 1u << 5, false},
                                           {0, 2, 5, 1u << 9, false}, {0, 3, 5, 1u << 9, false}}) {
        SCOPED_TRACE(std::to_string(c.unwinderType) + "/" + std::to_string(c.winderType));
        External t({{"Options.ExternalUnwinderType", c.unwinderType}, {"Options.ExternalWinderType", c.winderType}});
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        t.RunMs(300);
        // The entry's Value is written directly in place of the safety device's report. Only an
        // unwinder of type 2 also stops the belt; in each case the carriage is aborted.
        t.machine.ExternalUnits[c.entry].Value = 0x80 | 0x40;  // connected, fault
        t.RunMs(50);
        EXPECT_NE(MachineStatusFlags & c.bit, 0u);
        EXPECT_EQ(t.x->axes[0].abortRequest, 1);
        EXPECT_EQ(t.media->axes[0].abortRequest, c.beltAborted ? 1 : 0);
        t.x->axes[0].abortRequest = 0;
        t.machine.ExternalUnits[c.entry].Value = 0x80 | 0x20;  // connected, ready
        // Counted from the return to ready: the flag still stands after 900 ms and is gone after
        // 1100 ms.
        t.RunMs(900);
        EXPECT_NE(MachineStatusFlags & c.bit, 0u);
        t.RunMs(200);
        EXPECT_EQ(MachineStatusFlags & c.bit, 0u);
        // Cleared only now that the flag has gone, so the last check covers the time after the
        // hold and says nothing of aborts during it.
        t.x->axes[0].abortRequest = 0;
        t.RunMs(100);
        EXPECT_EQ(t.x->axes[0].abortRequest, 0);
    }
}

TEST(ExtRoll, PrintPhasesSetTheRollSpeedOncePerMediaStep) {
    External t({{"Options.ExternalUnwinderType", 2}, {"Options.ExternalWinderType", 2},
                {"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", -1}});
    ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
    qvtest::LogRingCapture log;
    t.Dancer(*t.unwinderModel, 50);  // above the unwinder's 30 %
    t.Dancer(*t.winderModel, 80);    // above the winder's 65 %
    t.RunMs(300);
    AverageProductionSpeed = 0.1f;
    for (int phase : {1, 5}) {
        ExtUnwinder_OnPrintPhase(t.machine, phase);
        ExtWinder_OnPrintPhase(t.machine, phase);
    }
    QVFdrv* unwinder = t.UnwinderDrive();
    QVFdrv* winder = t.WinderDrive();
    EXPECT_TRUE(unwinder->IsJogging(0));
    // The stored winding directions choose the jog direction: 1 for the unwinder gives jogMode 1,
    // -1 for the winder gives 0.
    EXPECT_EQ(unwinder->axes[0].jogMode, 1);
    EXPECT_GT(unwinder->axes[0].jog[0], 0);
    EXPECT_EQ(unwinder->axes[0].jog[0], ext_roll::LastRpm(ext_roll::Unit::Unwinder));
    EXPECT_TRUE(winder->IsJogging(0));
    EXPECT_EQ(winder->axes[0].jogMode, 0);
    EXPECT_EQ(winder->axes[0].jog[0], ext_roll::LastRpm(ext_roll::Unit::Winder));
    EXPECT_TRUE(belt_test::Logged(log, "PID_EXT_UPDATE_W-perc="));
    EXPECT_TRUE(belt_test::Logged(log, "EXT_W_SPEED_ACC speed_rpm="));
    // The requests checked so far are the driver's own values; these cycles carry them over the
    // bus so that the simulated drive really turns.
    t.RunMs(200);
    EXPECT_GT(std::abs(t.unwinderModel->velocity()), 0);
    for (int phase : {2}) {
        ExtUnwinder_OnPrintPhase(t.machine, phase);
        ExtWinder_OnPrintPhase(t.machine, phase);
    }
    EXPECT_EQ(ext_roll::LastRpm(ext_roll::Unit::Unwinder), 0);
    EXPECT_EQ(ext_roll::LastRpm(ext_roll::Unit::Winder), 0);

    // A diameter the sensor cannot have: the media step holds the roll instead of dividing by it.
    t.Diameter(*t.unwinderModel, 10000);
    // The new raw value has to travel from the model to the machine before the media step reads
    // the diameter.
    t.RunMs(100);
    ExtUnwinder_OnPrintPhase(t.machine, 5);
    EXPECT_EQ(unwinder->axes[0].jog[0], 0);
    EXPECT_TRUE(belt_test::Logged(log, "ExtUnwinder: diameter -"));
}

TEST(ExtRoll, PrintPhase4WaitsForAutoOnlyUpToItsLimit) {
    External t({{"Options.ExternalUnwinderType", 2}, {"NVram.ExtUnwinderRollDirection", 1}});
    ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
    t.RunMs(300);
    qvtest::LogRingCapture log;
    // No cycle runs while the print thread waits here, so the manager never gets to AUTO.
    const std::int64_t before = t.stepper.nowUs();
    ExtUnwinder_OnPrintPhase(t.machine, 4);
    // Measured on the stepper's clock in microseconds, so the wait passes in simulated time and
    // its length can be checked closely.
    const std::int64_t waited = (t.stepper.nowUs() - before) / 1000;
    EXPECT_GE(waited, ext_roll::kPhase4LimitMs);
    EXPECT_LT(waited, ext_roll::kPhase4LimitMs + 200);
    EXPECT_TRUE(belt_test::Logged(log, "AUTO not reached within"));
    // Other units' types do nothing at all.
    ExtWinder_OnPrintPhase(t.machine, 4);
    // The start time is not taken anew, so the same 200 ms margin covers both calls; a winder that
    // waited for AUTO too would go far beyond it.
    EXPECT_LT((t.stepper.nowUs() - before) / 1000, ext_roll::kPhase4LimitMs + 200);
}

}  // namespace
