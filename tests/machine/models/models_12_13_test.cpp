// The belt machines (models 12 and 13) on the stepped bus: what their builder creates for the enable flags, the
// model and the width, the safety tables per safety-controller version, the error hook of the two models, and
// their tasks (carriage traps, safety inputs, doors through the safety controller, belt heater).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/lxm32.h"
#include "machine/models/build_models_12_13.h"
#include "machine/machine_env.h"
#include "machine/models/zod_errors.h"
#include "sim/devices/flexi.h"
#include "sim/devices/vzb238.h"
#include "models/belt_fixture.h"

namespace {

using belt_test::BeltBench;
using belt_test::HeldDrive;
using belt_test::Parameter;

// Names come back in device-table order, so a comparison with an expected list checks the order of
// creation as well as which devices exist.
std::vector<std::string> deviceNames(const PLOTTER& m) {
    std::vector<std::string> names;
    for (int i = 0; i < m.DeviceCount(); ++i) names.emplace_back(m.GetDevice(i)->name);
    return names;
}

// The external unwinder and winder are not switched on here; a case that wants them adds their
// type through with().
const std::vector<Parameter> kEverything = {
    {"Devices.Enable.Keypad", 1},      {"Devices.Enable.Carriage_VZB183", 1}, {"Devices.Enable.PMU_ISS_VZB184", 1},
    {"Devices.Enable.Wiper", 1},       {"Devices.Enable.Xaxis", 1},           {"Devices.Enable.Yaxis", 1},
    {"Devices.Enable.Unwinder", 1},    {"Devices.Enable.Zaxis", 1},           {"Devices.Enable.Washer", 1},
    {"Devices.Enable.FoldSensors", 1}, {"Devices.Enable.SafetyPLC", 1},       {"Options.EnableBeltHeater", 1},
};

// The base is taken by value, so kEverything stays unchanged from one case to the next. Added
// entries go behind the base and nothing merges duplicates.
std::vector<Parameter> with(std::vector<Parameter> base, const std::vector<Parameter>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The bus is never started here: each case builds a machine from its parameters and looks only at
// the tables, tasks, limits and shared state that the builder leaves behind.
TEST(BeltMachineBuild, DevicesFollowTheEnablesTheModelAndTheWidth) {
    struct Case {
        const char* name;
        int model;
        std::vector<Parameter> set;
        std::vector<std::string> devices;
        int motorMaxSpeed;
        double gearRatio;
    };
    // Model 13 changes its belt drive between 2300 and 2301 mm: up to 2300 it expects 2400 and
    // 119.0, from 2301 on 2250 and 63.0. Model 12 stays at 2250 and 63.0 even at 3200 mm. An
    // external type 2 adds an Ext device and type 3 a QV-Link device. Without a Y axis the belt
    // values stay at 0 and 1.0.
    const std::vector<Case> cases = {
        {"model 12, all devices",
         12,
         with(kEverything, {{"Options.ExternalUnwinderType", 2}, {"Options.ExternalWinderType", 3}}),
         {"Keypad", "Carriage1", "Carriage2", "DualCarriage", "PMU+ISS", "ISS2", "Wiper", "Xaxis", "Yaxis",
          "Unwinder", "Z1 Motor", "Z1 Encoder", "Z2 Motor", "Z2 Encoder", "Z Axis", "Belt Heater", "Washer Control",
          "Washer Motor", "Washer", "AFS-IO", "SafetyPLC", "ExtUnwinder", "QV-Link::Winder"},
         2250,
         63.0},
        {"model 12 wide keeps its belt",
         12,
         with(kEverything, {{"Motion.Carriage.PrintingWidth", 3200}}),
         {"Keypad", "Carriage1", "Carriage2", "DualCarriage", "PMU+ISS", "ISS2", "Wiper", "Xaxis", "Yaxis",
          "Unwinder", "Z1 Motor", "Z1 Encoder", "Z2 Motor", "Z2 Encoder", "Z Axis", "Belt Heater", "Washer Control",
          "Washer Motor", "Washer", "AFS-IO", "SafetyPLC"},
         2250,
         63.0},
        {"model 13 narrow at 2300 mm",
         13,
         with(kEverything, {{"Motion.Carriage.PrintingWidth", 2300}, {"Options.ExternalWinderType", 2}}),
         {"Keypad", "Carriage", "PMU+ISS", "Wiper", "Xaxis", "Yaxis", "Unwinder", "Z Axis", "Belt Heater",
          "Washer Control", "Washer Motor", "Washer", "AFS-IO", "SafetyPLC", "ExtWinder"},
         2400,
         119.0},
        {"model 13 wide at 2301 mm",
         13,
         with(kEverything, {{"Motion.Carriage.PrintingWidth", 2301}, {"Options.ExternalUnwinderType", 3}}),
         {"Keypad", "Carriage", "PMU+ISS", "Wiper", "Xaxis", "Yaxis", "Unwinder", "Z Axis", "Belt Heater",
          "Washer Control", "Washer Motor", "Washer", "AFS-IO", "SafetyPLC", "QV-Link::Unwinder"},
         2250,
         63.0},
        {"model 12, only the carriage drive and the belt", 12,
         {{"Devices.Enable.Xaxis", 1}, {"Devices.Enable.Yaxis", 1}}, {"Xaxis", "Yaxis"}, 2250, 63.0},
        {"model 13 with nothing enabled", 13, {}, {}, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeltBench t(c.model, c.set);
        t.machine.BuildModels12_13();
        PLOTTER& m = t.machine;
        EXPECT_EQ(deviceNames(m), c.devices);
        // This state is shared by the whole process. The last case expects 0 and 1.0 after earlier
        // ones ended with 2250 and 63.0, so old values must be gone by the time a case is checked.
        const BeltMachineState& b = BeltMachine();
        EXPECT_EQ(b.BeltMotorMaxSpeed, c.motorMaxSpeed);
        EXPECT_DOUBLE_EQ(b.BeltGearRatio, c.gearRatio);
        // Bits 0, 1 and 7. They are checked ahead of the early continue, so they hold even for a
        // machine without devices.
        EXPECT_EQ(MediaBlockingMask, 0x83u);
        EXPECT_EQ(LocalPageMask, 0x83u);
        EXPECT_EQ(m.slowThresholdMs, 25);
        EXPECT_STREQ(FieldBus::GetGatewayName(1), "Plotter");
        EXPECT_STREQ(FieldBus::GetGatewayName(4), "External Unwinder");
        // The vector is built from a bare pointer and reads 14 bytes, so the topology table must
        // be at least that long.
        EXPECT_EQ(std::vector<std::uint8_t>(FieldBus::LineTopology(1, 1), FieldBus::LineTopology(1, 1) + 14),
                  (std::vector<std::uint8_t>{13, 16, 7, 2, 15, 14, 12, 0, 9, 8, 10, 1, 5, 0xFF}));
        // The option reads 1 in each case and still no moving roll unit appears: the option alone
        // does not create one.
        EXPECT_EQ(ParmInt("Options.EnableMovingRoll"), 1);
        EXPECT_EQ(m.MovingRollUnit, nullptr);
        // These two tasks do not depend on any device and must be there on the empty machine too.
        EXPECT_TRUE(m.HasTask(SafetyInputs_Task, nullptr));
        EXPECT_TRUE(m.HasTask(MediaSpeed_Task, nullptr));
        // Only the case with nothing enabled ends here; the checks below compare tasks and limits
        // with the devices they belong to.
        if (c.devices.empty()) {
            EXPECT_EQ(b.PhasesOk, 1) << "no safety controller: the phases count as in order";
            continue;
        }
        // The task's pointer argument carries the number of carriages, not an address: 2 for model
        // 12, 1 for model 13. The case with only X and Y enabled has no carriage board and so must
        // not have the task.
        EXPECT_EQ(m.HasTask(CarriageTraps_Task, reinterpret_cast<void*>(c.model == 12 ? 2 : 1)),
                  m.CarriageBoard != nullptr);
        if (m.MediaAxisUnit) {
            // The jog limits use the speed range as loaded (1000), then the range becomes the motor's.
            EXPECT_EQ(m.MediaAxisUnit->axes[0].minJogSpeed, 10);
            // 800 is 80 % of the loaded 1000. Were the range replaced first, the same share of
            // 2250 would give 1800, so the order inside the builder matters.
            EXPECT_EQ(m.MediaAxisUnit->axes[0].maxJogSpeed, 800);
            EXPECT_EQ(ParmInt("Motion.Belt.MaxSpeedRange"), c.motorMaxSpeed);
            // With ratio 63.0 this is 0.393 * pi / 60 / 63, about 0.000327 per rpm, and 2250 rpm
            // give a top belt speed of about 0.735. With 119.0 and 2400 rpm the top speed is only
            // about 0.415.
            EXPECT_NEAR(m.BeltSpeedPerRpm, 393.0 / 1000 * M_PI / 60 / c.gearRatio, 1e-12);
            EXPECT_NEAR(b.MaxBeltSpeed, c.motorMaxSpeed * m.BeltSpeedPerRpm, 1e-12);
            EXPECT_EQ(BeltAccel.load(), 12000);
        }
        if (m.XAxisUnit) {
            EXPECT_EQ(CarriageAccel.load(), c.model == 12 ? 15000 : 20000);
        }
        // Model 13 has one carriage, so the builder presets the second carriage's trap inputs to
        // 1, the value that reads as OK. A 0 there would look like ink in a trap that does not
        // exist.
        if (c.model == 13 && m.CarriageBoard) {
            EXPECT_EQ(m.VacuumTrap[1], 1);
            EXPECT_EQ(m.DegasserTrap[1], 1);
        }
        if (m.UnwinderUnit) {
            EXPECT_TRUE(m.HasTask(FoldMode_Task, nullptr));
            EXPECT_EQ(m.UnwinderUnit->axes[0].minJogSpeed, -3000);
            EXPECT_EQ(m.UnwinderRoll.CountsPerRevolution, 327680);
        }
        // The comparison works both ways: the task must exist with its board and must be absent
        // without it. The covers task follows the safety controller in the same way.
        EXPECT_EQ(m.HasTask(BeltHeater_Task, nullptr), m.BeltHeaterBoard != nullptr);
        EXPECT_EQ(m.HasTask(Covers_Task, nullptr), m.SafetyPlc != nullptr);
        if (m.ZAxisUnit) {
            // Both models give the Z unit device number 13, although model 12 drives Z with two
            // motors that have devices of their own.
            EXPECT_EQ(m.ZAxisUnit->deviceId, 13);
            EXPECT_EQ(m.ZAxisUnit->axes[0].maxPosition, 50000);
            // The carriage board stood for Z until the Z drive came: it is still in the table, once.
            EXPECT_EQ(m.CarriageBoard ? m.CarriageBoard->useCount : 1, 1);
        }
    }
}

TEST(BeltMachineBuild, ExternalUnitTypesRegisterTheirTasks) {
    struct Case {
        int unwinder, winder;
        bool ready, unwinderManager, winderManager, unwinderStatus, winderStatus, unwinderLink, winderLink;
    };
    // Type 0 registers nothing, type 1 the status task, type 2 the manager, and type 3 the status
    // task plus the link. The ready task is expected in the row where both sides are type 2. Row
    // 3/1, for example, gives both status tasks but only the unwinder link.
    const std::vector<Case> cases = {
        {0, 0, false, false, false, false, false, false, false},
        {1, 0, false, false, false, true, false, false, false},
        {2, 2, true, true, true, false, false, false, false},
        {3, 1, false, false, false, true, true, true, false},
        {0, 3, false, false, false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.unwinder) + "/" + std::to_string(c.winder));
        BeltBench t(12, {{"Options.ExternalUnwinderType", c.unwinder}, {"Options.ExternalWinderType", c.winder}});
        t.machine.BuildModels12_13();
        PLOTTER& m = t.machine;
        EXPECT_EQ(m.HasTask(ExtRollsReady_Task, nullptr), c.ready);
        EXPECT_EQ(m.HasTask(ExtUnwinderManager_Task, nullptr), c.unwinderManager);
        EXPECT_EQ(m.HasTask(ExtWinderManager_Task, nullptr), c.winderManager);
        EXPECT_EQ(m.HasTask(ExtUnwinderStatus_Task, nullptr), c.unwinderStatus);
        EXPECT_EQ(m.HasTask(ExtWinderStatus_Task, nullptr), c.winderStatus);
        EXPECT_EQ(m.HasTask(ExtUnwinderLink_Task, nullptr), c.unwinderLink);
        EXPECT_EQ(m.HasTask(ExtWinderLink_Task, nullptr), c.winderLink);
        // The link object exists for type 3 only, matching the link task checked above.
        EXPECT_EQ(m.ExtUnwinderLink != nullptr, c.unwinder == 3);
        EXPECT_EQ(m.ExtWinderLink != nullptr, c.winder == 3);
        if (c.unwinder == 2) {
            EXPECT_EQ(FieldBus::LineTopology(4, 0)[0], 1);
        }
    }
}

TEST(BeltMachineBuild, SafetyTablesFollowTheControllerVersion) {
    struct Case {
        int version;
        std::vector<std::string> switches;
        std::vector<int> doors;
        std::uint8_t phases;  // the phases state right after the build
    };
    // Version 1 lacks door inputs 12, 13, 20 and 21, which leaves 9 rows; versions 2 and 7 share
    // the full table of 13. The order of the rows is compared too. The phases count as in order
    // right after the build only in the row with "-debug_auto".
    const std::vector<Case> cases = {
        {1, {}, {9, 10, 11, 17, 18, 19, 25, 26, 27}, 0},
        {2, {}, {9, 10, 12, 11, 13, 17, 18, 20, 19, 21, 25, 26, 27}, 0},
        {7, {"-debug_auto"}, {9, 10, 12, 11, 13, 17, 18, 20, 19, 21, 25, 26, 27}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        BeltBench t(12, {{"Devices.Enable.SafetyPLC", 1}, {"Options.SafetyPLCvers", c.version}}, c.switches);
        t.machine.BuildModels12_13();
        std::vector<int> doors;
        // A row with input 0 ends the table. Without that row this loop, and the one over the
        // emergency table, would run past the end of the array.
        for (const auto* e = t.machine.DoorTable; e->Input; ++e) doors.push_back(e->Input);
        EXPECT_EQ(doors, c.doors);
        int emergencies = 0;
        for (const auto* e = BeltMachine().EmergencyTable; e->Input; ++e) ++emergencies;
        EXPECT_EQ(emergencies, 6);
        EXPECT_EQ(BeltMachine().PhasesOk, c.phases);
        // A door row of the version has its own text; a left-out one falls back to the code's generic text.
        ErrorRecord restore;
        ASSERT_TRUE(t.app.LookupError(restore, 72, 1, 12, 0, nullptr));
        EXPECT_EQ(restore.message.find("<Right side internal restore to press>") != std::string::npos, c.version >= 2);
        // Input 9 is in the door table of each version, so its own text must be found for all
        // three cases.
        ErrorRecord door;
        ASSERT_TRUE(t.app.LookupError(door, 72, 1, 9, 0, nullptr));
        EXPECT_NE(door.message.find("<Lower right door open>"), std::string::npos);
    }
}

// The error comes from a separate drive that carries the case's device number and is not one of
// the machine's units. The hook therefore has to find the unit to reset from the number, not from
// the object that raised the error.
TEST(ZodOnError, DriveHaltsAreResetOffTheCallerAndShownOnlyForAMovingCarriageOrZ) {
    struct Case {
        const char* name;
        std::int32_t device, code, value1;
        std::int32_t xSpeed;
        std::uint8_t emergency, drawer;
        int shownCode;  // 0: dropped
        const char* reset;  // the unit whose fault reset is queued, or none
    };
    // Halt codes 510 and 515 from a known drive are either dropped or shown as 72, and a reset is
    // queued in both cases. For X the size of the speed decides, not its sign: 20 is dropped, 500
    // and -500 are shown. Device 300 belongs to no unit, so its 510 passes unchanged. Code 500
    // queues no reset; the washer's 13088 is dropped when the drawer is out or an emergency is on.
    const std::vector<Case> cases = {
        {"X halted at rest", 111, 510, 0, 0, 0, 1, 0, "X"},
        {"X halted at speed 20", 111, 510, 0, 20, 0, 1, 0, "X"},
        {"X STO while moving forward", 111, 515, 0, 500, 0, 1, 72, "X"},
        {"X STO while moving back", 111, 515, 0, -500, 0, 1, 72, "X"},
        {"belt STO", 112, 515, 0, 500, 0, 1, 0, "Y"},
        {"model 13 Z", 13, 510, 0, 0, 0, 1, 72, "Z"},
        {"model 12 Z motor 2", 213, 515, 0, 0, 0, 1, 72, "Z"},
        {"unwinder", 214, 510, 0, 0, 0, 1, 0, "U"},
        {"moving roll", 20012, 510, 0, 0, 0, 1, 0, "R"},
        {"E+L motor", 20016, 510, 0, 0, 0, 1, 0, "R"},
        {"another device halted", 300, 510, 0, 0, 0, 1, 510, nullptr},
        {"X drive fault", 111, 500, 7, 500, 0, 1, 500, nullptr},
        {"washer drawer, all well", 107, 500, 13088, 0, 0, 1, 500, nullptr},
        {"washer drawer out", 107, 500, 13088, 0, 0, 0, 0, nullptr},
        {"washer drawer in an emergency", 107, 500, 13088, 0, 1, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeltBench t(12);
        PLOTTER& m = t.machine;
        HeldDrive* x = t.Drive(&m.XAxisUnit, "Xaxis", 111);
        HeldDrive* y = t.Drive(&m.MediaAxisUnit, "Yaxis", 112);
        HeldDrive* z = t.Drive(&m.ZAxisUnit, "Z Axis", 13);
        HeldDrive* u = t.Drive(&m.UnwinderUnit, "Unwinder", 214);
        // The unit's own number is 20712, yet halts from 20012 and 20016 must both reset it.
        HeldDrive* r = t.Drive(&m.MovingRollUnit, "MovingRoll", 20712);
        HeldDrive raiser("Raiser", c.device);
        x->axes[0].actualSpeed = c.xSpeed;
        m.EmergencyStop = c.emergency;
        m.DrawerInPosition = c.drawer;
        raiser.RaiseAxisError(c.code == 500 ? -1 : 0, c.code, c.value1, 0, 0);
        const auto raised = t.app.Raised_();
        if (c.shownCode) {
            // An assertion rather than an expectation, because the next line reads element 0 and
            // an empty list must stop the case first.
            ASSERT_EQ(raised.size(), 1u);
            EXPECT_EQ(std::get<0>(raised[0]), c.shownCode);
            if (c.shownCode == 72) {
                EXPECT_EQ(std::get<1>(raised[0]), 0);
            }
        } else {
            EXPECT_TRUE(raised.empty());
        }
        // Nothing was reset on the raising thread; the queue runs it once.
        for (HeldDrive* d : {x, y, z, u, r}) EXPECT_EQ(d->resets, 0);
        // RunPending returns how many resets it ran, which also proves that a dropped error still
        // queued its reset.
        EXPECT_EQ(UnitFaultResets().RunPending(), c.reset ? 1 : 0);
        // A null pointer must not reach the std::string constructor, so cases without a reset are
        // given other text first.
        const std::string resetOf = c.reset ? c.reset : "";
        EXPECT_EQ(x->resets, resetOf == "X" ? 1 : 0);
        EXPECT_EQ(y->resets, resetOf == "Y" ? 1 : 0);
        EXPECT_EQ(z->resets, resetOf == "Z" ? 1 : 0);
        EXPECT_EQ(u->resets, resetOf == "U" ? 1 : 0);
        EXPECT_EQ(r->resets, resetOf == "R" ? 1 : 0);
    }
}

TEST(ZodOnError, ARepeatedHaltQueuesOneResetAndACancelDropsIt) {
    BeltBench t(13);
    HeldDrive* x = t.Drive(&t.machine.XAxisUnit, "Xaxis", 111);
    // Five halts arrive before the queue runs. A unit that is already waiting is not entered
    // again, so one reset answers all five.
    for (int i = 0; i < 5; ++i) x->RaiseAxisError(0, 510, 0, 0, 0);
    EXPECT_TRUE(UnitFaultResets().Pending(x));
    EXPECT_EQ(UnitFaultResets().RunPending(), 1);
    EXPECT_EQ(x->resets, 1);
    x->RaiseAxisError(0, 515, 0, 0, 0);
    // Cancel removes the waiting entry without running it, so the count stays at the 1 from the
    // earlier run.
    UnitFaultResets().Cancel();
    EXPECT_EQ(UnitFaultResets().RunPending(), 0);
    EXPECT_EQ(x->resets, 1);
}

TEST(ZodOnError, TheResetThreadRunsEachQueuedResetOnce) {
    FaultResetQueue queue;
    HeldDrive a("A", 1), b("B", 2);
    // Requests are accepted before the thread starts and wait for it. A second request for the
    // same unit returns false.
    EXPECT_TRUE(queue.Request(&a));
    EXPECT_FALSE(queue.Request(&a)) << "already waiting";
    queue.Start();
    EXPECT_TRUE(queue.Request(&b));
    // The reset counts are read as soon as nothing is pending, so a request has to stay pending
    // until its reset has been done.
    auto settled = [&] { return !queue.Pending(&a) && !queue.Pending(&b); };
    // Waits up to 500 * 10 ms = 5 s. Running out of time is not reported here; the counts below
    // then fail.
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(a.resets, 1);
    EXPECT_EQ(b.resets, 1);
    // Once its reset has run, a unit can be queued again. B was not requested a second time and
    // must stay at 1.
    EXPECT_TRUE(queue.Request(&a));
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(a.resets, 2);
    EXPECT_EQ(b.resets, 1);
    // The drives are declared after the queue and so are destroyed before it. Cancelling drops any
    // request that still points to them.
    queue.Cancel();
}

TEST(ZodTasks, CarriageTrapsRaiseOnlyAfterSeenOkAndOncePerEpisode) {
    BeltBench t(12);
    PLOTTER& m = t.machine;
    // The argument 2 makes the task watch both carriages.
    m.AddTask(CarriageTraps_Task, reinterpret_cast<void*>(2));
    struct Step {
        std::uint8_t vacuum1, degasser1, vacuum2, degasser2;
        int degasserErrors, vacuumErrors;  // raised so far
        bool bit19, bit18;
    };
    // One episode covers both carriages and both kinds of trap. In the fifth step carriage 1's
    // vacuum trap fills while carriage 2's degasser trap is still reported, and neither a new
    // error nor the vacuum flag follows. Only when all four read 1 again is the task ready for the
    // next episode; the last step then raises one error of each kind at once. The error columns
    // are running totals.
    const std::vector<Step> steps = {
        {0, 0, 0, 0, 0, 0, false, false},  // ink from power-on: nothing until all traps read OK once
        {1, 1, 1, 0, 0, 0, false, false},
        {1, 1, 1, 1, 0, 0, false, false},  // seen OK
        {1, 1, 1, 0, 1, 0, true, false},   // carriage 2's degasser trap
        {0, 1, 1, 0, 1, 0, true, false},   // within the episode nothing more
        {1, 1, 1, 1, 1, 0, false, false},  // all OK again: the episode ends
        {0, 0, 1, 1, 2, 1, true, true},
    };
    t.RunMs(300);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        m.VacuumTrap[0] = s.vacuum1, m.DegasserTrap[0] = s.degasser1;
        m.VacuumTrap[1] = s.vacuum2, m.DegasserTrap[1] = s.degasser2;
        t.RunMs(100);
        EXPECT_EQ(t.app.Count(64, 32), s.degasserErrors);
        EXPECT_EQ(t.app.Count(64, 33), s.vacuumErrors);
        EXPECT_EQ((MachineStatusFlags & status_flag::DegasserTrap) != 0, s.bit19);
        EXPECT_EQ((MachineStatusFlags & status_flag::VacuumTrap) != 0, s.bit18);
    }
}

TEST(ZodTasks, CarriageTrapsOfModel13WatchOneCarriage) {
    BeltBench t(13);
    PLOTTER& m = t.machine;
    m.AddTask(CarriageTraps_Task, reinterpret_cast<void*>(1));
    // Only slot 0 has to read OK for the task to become ready to raise. The degasser trap is left
    // at 1 below, so the single error comes from the vacuum trap.
    m.VacuumTrap[0] = m.DegasserTrap[0] = 1;
    t.RunMs(300);
    m.DegasserTrap[1] = 0;  // no second carriage: never looked at
    t.RunMs(300);
    EXPECT_EQ(t.app.Count(64), 0);
    m.VacuumTrap[0] = 0;
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(64, 33), 1);
}

TEST(ZodTasks, PhasesHeadsPowerAndFoldSwitch) {
    BeltBench t(12);
    PLOTTER& m = t.machine;
    BeltMachineState& b = BeltMachine();
    HeldDrive* x = t.Drive(&m.XAxisUnit, "Xaxis", 111);
    // One task watches the phases, the heads' power feedback and the fold switch, so the three
    // parts below run on the same machine one after the other.
    m.AddTask(SafetyInputs_Task, nullptr);
    b.PhasesOk = 1;
    t.RunMs(300);

    // Phases out of order for just under 2 s: nothing; for 2 s: 65, once for the whole run.
    b.PhasesOk = 0;
    t.RunMs(1950);
    EXPECT_EQ(t.app.Count(65), 0);
    // A short return to order restarts the count. The two spells of 1950 ms add up to 3.9 s, yet
    // neither reaches 2 s alone, so the error appears only with the further 100 ms.
    b.PhasesOk = 1;
    t.RunMs(100);
    b.PhasesOk = 0;
    t.RunMs(1950);
    EXPECT_EQ(t.app.Count(65), 0);
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(65), 1);
    b.PhasesOk = 1;
    t.RunMs(100);
    // A new fault of 5 s raises nothing more: unlike the heads' error below, this one does not
    // become ready again when the input recovers.
    b.PhasesOk = 0;
    t.RunMs(5000);
    EXPECT_EQ(t.app.Count(65), 1);

    // Heads power on without its feedback for 2 s: 70 once per power-on.
    m.HeadsPower = 1;
    b.HeadsEdm = 0;
    t.RunMs(1950);
    EXPECT_EQ(t.app.Count(70), 0);
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(70), 1);
    t.RunMs(3000);
    EXPECT_EQ(t.app.Count(70), 1);
    // Switching the power off ends the occurrence. With the feedback present after the next
    // power-on, 3 s pass without an error; losing it later while the power is still on starts a
    // new 2 s wait and gives the second error.
    m.HeadsPower = 0;
    t.RunMs(100);
    m.HeadsPower = 1;
    b.HeadsEdm = 1;
    t.RunMs(3000);
    EXPECT_EQ(t.app.Count(70), 1);
    b.HeadsEdm = 0;
    t.RunMs(2100);
    EXPECT_EQ(t.app.Count(70), 2);

    // The fold switch stops a busy carriage once per occurrence.
    b.FoldSwitch = 1;
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(71), 0) << "the carriage stands still";
    // The switch has been on since before this jog, so the task reacts to the state of the switch
    // together with a busy carriage, not just to the moment the switch changes.
    x->Jog(0, 1, 1, 100, 100, 100);
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(71, 1), 1);
    EXPECT_EQ(x->axes[0].abortRequest, 1);
    // Cleared by hand to show that the task requests the abort once and does not set it again
    // while the switch stays on.
    x->axes[0].abortRequest = 0;
    t.RunMs(300);
    EXPECT_EQ(t.app.Count(71, 1), 1);
    EXPECT_EQ(x->axes[0].abortRequest, 0);
    // Releasing the switch ends the occurrence, so the next closing counts as a new one although
    // the carriage has been busy throughout.
    b.FoldSwitch = 0;
    t.RunMs(50);
    b.FoldSwitch = 1;
    t.RunMs(50);
    EXPECT_EQ(t.app.Count(71, 1), 2);
}

TEST(ZodTasks, AnOpenedDoorThroughTheSafetyControllerLeavesRemoteModeAndStopsTheFeed) {
    BeltBench t(12, {{"Devices.Enable.SafetyPLC", 1}});
    auto flexi = std::make_shared<qv::sim::FlexiModel>(16);
    t.bus.add("pelor_vzb:1->can0:16", flexi);
    // A false door input means an open door. The inputs are therefore set before the start, so
    // that the machine can come up with its covers closed.
    for (int n : {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21, 25, 26, 27, 36}) flexi->setInput(n, true);
    t.machine.BuildModels12_13();
    ASSERT_TRUE(t.Start());
    // Closed doors count after their 3 s rising-edge delay.
    t.RunMs(3500);
    EXPECT_EQ(t.machine.CoversOpen, 0);
    EXPECT_EQ(t.machine.MediaFeed.ProtectionStatus, 0);
    (void)t.Posted();

    CTRL_EnterRemoteMode();
    // Opening takes effect within 100 ms; only closing is delayed. The covers flag, the door text,
    // the end of remote mode and the single posted command all follow from this one input.
    flexi->setInput(19, false);  // left door
    t.RunMs(100);
    EXPECT_EQ(t.machine.CoversOpen, 1);
    EXPECT_STREQ(t.machine.FrontDoorMessage, "<Left side door open>");
    EXPECT_NE(MachineStatusFlags & status_flag::CoversOpen, 0u);
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{105, 0}}));

    // The door closes: the covers stay open for the delay.
    flexi->setInput(19, true);
    // 2900 ms is still inside the 3 s delay and the further 200 ms pass its end, which brackets
    // the delay from both sides.
    t.RunMs(2900);
    EXPECT_EQ(t.machine.CoversOpen, 1);
    t.RunMs(200);
    EXPECT_EQ(t.machine.CoversOpen, 0);
    EXPECT_EQ(MachineStatusFlags & status_flag::CoversOpen, 0u);
    EXPECT_EQ(t.app.Count(65), 0);
}

TEST(ZodTasks, BeltHeaterRunsWhileTheBeltMovedAndStopsOnAThermalSwitch) {
    BeltBench t(12, {{"Status.BeltHeater", 1}});
    PLOTTER& m = t.machine;
    BeltMachineState& b = BeltMachine();
    HeldDrive* y = t.Drive(&m.MediaAxisUnit, "Yaxis", 112);
    m.AddTask(BeltHeater_Task, nullptr);
    // For the thermal switches 1 is the good state; a 0 starts the fault delay.
    b.ThermalHeater = b.ThermalPad = b.ThermalFans = 1;
    t.RunMs(300);
    EXPECT_EQ(b.BeltHeaterFans, 1) << "the belt counts as moved at the start";
    t.RunMs(30000);
    EXPECT_EQ(b.BeltHeaterFans, 0) << "30 s without belt motion";
    y->Jog(0, 1, 1, 100, 100, 100);
    t.RunMs(50);
    EXPECT_EQ(b.BeltHeaterFans, 1);
    // The belt stops here. 20 s is less than the 30 s the fans keep running after the last motion,
    // so they must still be on.
    y->Jog(0, 0, 1, 100, 100, 100);
    t.RunMs(20000);
    EXPECT_EQ(b.BeltHeaterFans, 1);

    // The pad's switch opens: after 1 s 73/2 and the heater is switched off.
    b.ThermalPad = 0;
    // 950 ms stays just below the 1 s delay and the next 100 ms go past it.
    t.RunMs(950);
    EXPECT_EQ(t.app.Count(73), 0);
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(73, 2), 1);
    EXPECT_EQ(ParmInt("Status.BeltHeater"), 0);
    t.RunMs(2000);
    // About 23 s have passed since the belt stopped, less than the 30 s limit, so the fans stop
    // because the heater was switched off and not because the belt stood still.
    EXPECT_EQ(b.BeltHeaterFans, 0);
    EXPECT_EQ(t.app.Count(73), 1);
}

}  // namespace

namespace {

TEST(BeltMachineBuild, KeypadKeysAndTheirAddedInputsPostTheirCommands) {
    BeltBench t(12, {{"Devices.Enable.Keypad", 1}});
    auto keypad = std::make_shared<qv::sim::Vzb238Model>(2);
    // The simulated keypad joins the bus before the build and the start, and the 300 ms afterwards
    // let the first exchange settle. Posts made until then are thrown away so the cases begin with
    // none.
    t.bus.add("pelor_vzb:1->can1:2", keypad);
    t.machine.BuildModels12_13();
    ASSERT_NE(t.machine.KeypadBoard, nullptr);
    ASSERT_TRUE(t.Start());
    t.RunMs(300);
    (void)t.Posted();
    using Posts = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        // Either presses a key on the simulated keypad or sets a machine variable that another
        // board would fill; both ways must lead to the same command.
        std::function<void(bool)> press;
        std::int64_t holdMs;
        Posts posts;
    };
    PLOTTER& m = t.machine;
    // Holding the media feed key for 200 ms posts 103, holding it for 1700 ms posts 104 instead
    // and not both. Some inputs post a 1 followed by a 0, as with 16, 17 and 53, others a single
    // 1. The unwinder feed key posts nothing because only its state is used.
    const std::vector<Case> cases = {
        {"media feed, short", [&](bool on) { keypad->press(1, 1, on); }, 200, {{103, 1}}},
        {"media feed, long", [&](bool on) { keypad->press(1, 1, on); }, 1700, {{104, 1}}},
        {"washer's belt move button", [&](bool on) { m.BeltMoveButton = on; }, 200, {{103, 1}}},
        {"pause", [&](bool on) { keypad->press(5, 1, on); }, 200, {{9, 1}}},
        {"fold board's pause button", [&](bool on) { m.MediaFeed.PauseButton = on; }, 200, {{9, 1}}},
        {"belt speed more", [&](bool on) { keypad->press(9, 2, on); }, 200, {{16, 1}, {16, 0}}},
        {"washer's belt speed less", [&](bool on) { m.BeltSpeedLessButton = on; }, 200, {{16, 1}, {16, 0}}},
        {"moving roll mode", [&](bool on) { keypad->press(2, 2, on); }, 200, {{53, 1}, {53, 0}}},
        {"pressure roll", [&](bool on) { keypad->press(10, 1, on); }, 200, {{8, 1}}},
        {"unwinder selector", [&](bool on) { keypad->press(4, 1, on); }, 200, {{17, 1}, {17, 0}}},
        {"unwinder feed: a state only", [&](bool on) { keypad->press(12, 1, on); }, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.press(true);
        t.RunMs(c.holdMs);
        c.press(false);
        t.RunMs(100);
        // The whole list is compared, so each call of Posted must return only what came since the
        // previous call. The 100 ms before it let the release be seen and posted.
        EXPECT_EQ(t.Posted(), c.posts);
    }
    // The button states the fold mode and the belt jog read.
    keypad->press(4, 2, true);
    // Both keys are held down and not released, since these values follow the keys' present state.
    keypad->press(12, 1, true);
    t.RunMs(50);
    EXPECT_EQ(BeltMachine().UnwinderSelectorFwd, 1);
    EXPECT_EQ(BeltMachine().UnwinderFeed, 1);
    // LED 1 shows the media-feed lamp.
    BeltMachine().MediaFwdLamp = 1;
    // The lamp is set in the shared state, and a few cycles are needed before it reaches the
    // keypad's LED over the bus.
    t.RunMs(50);
    EXPECT_EQ(keypad->led(1), 1);
}

}  // namespace
