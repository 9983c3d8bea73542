// The roll control of model codes 10, 11 and 14, stepped cycle by cycle: on scripted drives with dancer
// readings set by the test (learning thresholds, limits, searches, media end, the dual unwinder), and on the
// machine's own drives and station with the media path between them (keys, AUTO, following the belt).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "automation/control/qvfpid.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_output.h"
#include "models/roll_machine_fixture.h"
#include "printengine/engine_state.h"

namespace {

using machine_test::ScriptedDriver;
using qv::sim::RollMechanics;
using roll_test::RollMachine;
using roll_units::Roll;
using roll_units::State;
using Posts = std::vector<std::pair<std::int64_t, std::int64_t>>;

int logged(const qvtest::LogRingCapture& log, const std::string& text) {
    const auto texts = log.Texts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// The roll task alone on scripted drives. The dancers read 0.5 units per raw count, within the standard range
// 20 to 220 of the parameters.
class RollTask {
public:
    explicit RollTask(const std::vector<roll_test::Parm>& extra = {})
        : parameters(roll_test::RollParameters(extra), {}) {
        ResetRollUnits();
        printengine::ResetState();
        CTRL_ResetRemoteMode();
        MachineModelCode = 10;
        MachineStatusFlags = 0;
        MediaFeeding = 0;
        PrintingON = false;
        CurrentMediaRecord.tension = 50;
        RegisterMachineErrors();
        app.SetPrinterState(3);
        app.SetMainPanel(&panel);
        stepper.setPeriodUs(2'000);
        unwinder = unit(&machine.UnwinderUnit, "Unwinder", 14);
        winder = unit(&machine.WinderUnit, "Winder", 15);
        belt = unit(&machine.MediaAxisUnit, "Yaxis", 12);
        machine.ActiveWinderUnit = winder;
        for (RollRecord* r : {&machine.UnwinderRoll, &machine.WinderRoll, &machine.FeederRoll}) {
            r->Sensor.SetScale(0, 0, 1000, 500);
            r->Sensor.SetRawRangeEng(20, 220);
        }
        machine.FeederRoll.Sensor.SetRawRangeEng(0, 100);
        machine.WinderRoll.MaxDiameter = 300;
        SetSensors(120, 120);
        machine.UnwinderKind = static_cast<std::uint8_t>(ParmInt("Options.BuiltinWinderUnwinder") == 0 ? 0 : ParmInt("Options.BuiltinWinderUnwinder"));
        machine.WinderKind = ParmInt("Options.BuiltinWinderUnwinder") == 1 ? 1 : 0;
        RollUnits_Prepare(machine, ParmInt("Options.BuiltinWinderUnwinder"));
        machine.AddTask(RollUnits_Task, nullptr);
        CTRL_CreateCommandEvents(machine);
        stepper.run(25);  // the loop's warm-up
        (void)Posted();
    }
    ~RollTask() {
        app.SetMainPanel(nullptr);
        CTRL_ReleaseCommandEvents();
        machine.DeleteUnits();
        ResetRollUnits();
        printengine::ResetState();
        CTRL_ResetRemoteMode();
        MachineStatusFlags = 0;
        MediaFeeding = 0;
        PrintingON = false;
    }
    ScriptedDriver* unit(QVFdrv** slot, const char* name, int number) {
        auto* d = new ScriptedDriver(name, number);
        d->cycles[0] = 1;
        machine.AddDevice(d);
        *slot = d;
        return d;
    }
    void SetSensors(double unwinderValue, double winderValue) {
        machine.UnwinderRoll.Sensor.Set(unwinderValue);
        machine.WinderRoll.Sensor.Set(winderValue);
    }
    void Run(int cycles) { stepper.run(cycles); }
    bool RunUntil(const std::function<bool()>& done, int cycles = 500) { return stepper.runUntil(done, cycles); }
    Posts Posted() {
        Posts out;
        PanelMessage m;
        while (panel.Get(m, std::chrono::milliseconds(0)))
            if (m.message == kPanelCommandMessage) out.emplace_back(m.wParam, m.lParam);
        return out;
    }
    static void Set(const char* key, double value) { machine_test::Parameters::Set(key, value); }
    static int Parm(const char* key) { return ParmInt(key); }

    unit_test::UnitApp app;
    machine_test::Parameters parameters;
    PLOTTER machine;
    qv::sim::CycleStepper stepper{&machine};
    PanelQueue panel;
    ScriptedDriver *unwinder = nullptr, *winder = nullptr, *belt = nullptr;
};

struct LearnCase {
    bool winder;
    bool forward;
    double move;  // dancer movement during the jog, engineering units
    int learnt;   // direction parameter afterwards
};

// A jog with the direction unknown learns it from the first dancer movement beyond 10 (unwinder) or 3 (winder).
TEST(RollUnits, JogLearnsTheDirectionBeyondItsThreshold) {
    const std::vector<LearnCase> cases = {
        {false, true, 10, 0},    {false, true, 10.5, 1}, {false, true, -10.5, -1}, {false, false, 10.5, -1},
        {false, false, -10, 0},  {true, true, 3, 0},     {true, true, 3.5, 1},     {true, true, -3.5, -1},
        {true, false, -3.5, 1},  {true, false, -3, 0},
    };
    for (const LearnCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.winder ? "winder " : "unwinder ") << (c.forward ? "fwd " : "rev ")
                                          << c.move);
        RollTask t;
        RollRecord& roll = c.winder ? t.machine.WinderRoll : t.machine.UnwinderRoll;
        const char* key = c.winder ? "NVram.WinderRollDirection" : "NVram.UnwinderRollDirection";
        QVFdrv* drive = c.winder ? t.winder : t.unwinder;
        (c.forward ? roll.JogForward : roll.JogReverse) = 1;
        const Roll r = c.winder ? Roll::Winder : Roll::Unwinder;
        ASSERT_TRUE(t.RunUntil([&] { return RollState(r) == State::WAIT_RELEASE; }));
        EXPECT_TRUE(drive->IsJogging(0));
        EXPECT_EQ(drive->axes[0].jogMode, c.forward ? 1 : 0);
        EXPECT_EQ(drive->axes[0].jog[0], 300);  // unknown diameter: the slow speed
        roll.Sensor.Set(120 + c.move);
        t.Run(5);
        EXPECT_EQ(RollTask::Parm(key), c.learnt);
        roll.JogForward = roll.JogReverse = 0;
        ASSERT_TRUE(t.RunUntil([&] { return RollState(r) == State::IDLE; }));
        EXPECT_FALSE(drive->IsJogging(0));
        EXPECT_EQ((MachineStatusFlags.load() & (c.winder ? status_flag::WinderNotReady : status_flag::UnwinderNotReady)) != 0,
                  c.learnt == 0);
    }
}

TEST(RollUnits, ContradictoryKeysMoveNothing) {
    RollTask t;
    t.machine.UnwinderRoll.JogForward = t.machine.UnwinderRoll.JogReverse = 1;
    t.Run(20);
    EXPECT_FALSE(t.unwinder->IsJogging(0));
    EXPECT_EQ(t.machine.UnwinderFwdRequest + t.machine.UnwinderRevRequest, 0);
    // The winder's key and the front winder's key at once.
    t.machine.WinderRoll.JogForward = 1;
    t.machine.ButtonInputs[2][models_10_11_14::WinderRev] = 1;
    t.Run(20);
    EXPECT_FALSE(t.winder->IsJogging(0));
    EXPECT_EQ(t.machine.WinderFwdRequest + t.machine.WinderRevRequest, 0);
}

// A take-up jog with the dancer already below its limit is refused; with no standstill option it switches the
// unwinder's jog off, whichever roll refused it.
TEST(RollUnits, RefusedTakeUpJogStopsTheUnwinder) {
    for (bool winder : {false, true}) {
        SCOPED_TRACE(winder ? "winder" : "unwinder");
        RollTask t;
        RollTask::Set("NVram.UnwinderRollDirection", 1);
        RollTask::Set("NVram.WinderRollDirection", 1);
        t.unwinder->Jog(0, 1, 1, 100, 0, 0);  // something left running
        RollRecord& roll = winder ? t.machine.WinderRoll : t.machine.UnwinderRoll;
        roll.Sensor.Set(30);  // the limit is the set point's share of the range: 20 + 50 % (unwinder), 53 % (winder)
        roll.JogReverse = 1;
        t.Run(20);
        EXPECT_EQ(RollState(winder ? Roll::Winder : Roll::Unwinder), State::IDLE);
        EXPECT_FALSE(t.unwinder->IsJogging(0));
        EXPECT_FALSE(t.winder->IsJogging(0));
        // Above the limit the same jog runs.
        roll.Sensor.Set(200);
        t.Run(20);
        EXPECT_TRUE((winder ? t.winder : t.unwinder)->IsJogging(0));
    }
}

struct SearchCase {
    Roll roll;
    int code;
};

// AUTO with a dancer that never reaches its window: after 10 s AUTO ends for that roll, the jog stops, the
// feed is stopped and the search time-out is raised.
TEST(RollUnits, SetpointSearchTimesOutAfterTenSeconds) {
    for (const SearchCase c : {SearchCase{Roll::Unwinder, 66}, SearchCase{Roll::Winder, 67}}) {
        SCOPED_TRACE(c.code);
        RollTask t;
        RollTask::Set("NVram.UnwinderRollDirection", 1);
        RollTask::Set("NVram.WinderRollDirection", 1);
        RollTask::Set("Status.FeederVacuum", 1);
        const bool winder = c.roll == Roll::Winder;
        // The other roll sits in its window.
        t.SetSensors(winder ? 120 : 30, winder ? 30 : 126);
        t.machine.UnwinderRoll.AutoMode = t.machine.WinderRoll.AutoMode = 1;
        ASSERT_TRUE(t.RunUntil([&] { return RollState(c.roll) == State::WAIT_AUTO; }, 10));
        t.Run(9900 / 2);
        EXPECT_EQ(RollState(c.roll), State::WAIT_AUTO);
        EXPECT_EQ(t.app.Count(c.code, 2), 0);
        ASSERT_TRUE(t.RunUntil([&] { return RollState(c.roll) == State::IDLE; }, 200));
        EXPECT_EQ(t.app.Count(c.code, 2), 1);
        RollRecord& roll = winder ? t.machine.WinderRoll : t.machine.UnwinderRoll;
        EXPECT_EQ(roll.AutoMode, 0);
        EXPECT_FALSE((winder ? t.winder : t.unwinder)->IsJogging(0));
        EXPECT_EQ(t.Posted(), (Posts{{105, 0}}));
        EXPECT_EQ(RollTask::Parm("Status.FeederVacuum"), winder ? 0 : 1);
        // Both settled: the command's event is signalled.
        t.machine.UnwinderRoll.AutoMode = t.machine.WinderRoll.AutoMode = 0;
        t.Run(10);
        EXPECT_TRUE(CTRL_CommandEvent(CMD_UW_SETOPMODE)->IsSet());
    }
}

// The unwinder's search ends quietly when AUTO is switched off before it found the window.
TEST(RollUnits, UnwinderSearchSwitchedOffRaisesNothing) {
    RollTask t;
    RollTask::Set("NVram.UnwinderRollDirection", 1);
    t.SetSensors(30, 126);
    t.machine.UnwinderRoll.AutoMode = 1;
    ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Unwinder) == State::WAIT_AUTO; }, 10));
    t.Run(500);
    t.machine.UnwinderRoll.AutoMode = 0;
    ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Unwinder) == State::IDLE; }, 10));
    EXPECT_EQ(t.app.Count(66), 0);
    EXPECT_TRUE(t.Posted().empty());
    EXPECT_FALSE(t.unwinder->IsJogging(0));
}

TEST(RollUnits, AutoEntersInsideTheWindowAndReentersOnRequest) {
    qvtest::LogRingCapture log;
    RollTask t;
    RollTask::Set("NVram.UnwinderRollDirection", 1);
    RollTask::Set("NVram.WinderRollDirection", -1);
    // Unwinder set point 50 % (120), winder 100 - 50 x 95 / 100 = 53 % (126): 9 % off is inside the window.
    t.SetSensors(120 + 18, 126);
    t.machine.UnwinderRoll.AutoMode = t.machine.WinderRoll.AutoMode = 1;
    CTRL_CommandEvent(CMD_UW_SETOPMODE)->Reset();
    ASSERT_TRUE(t.RunUntil([&] { return CTRL_CommandEvent(CMD_UW_SETOPMODE)->IsSet(); }, 50));
    EXPECT_EQ(RollState(Roll::Unwinder), State::AUTO);
    EXPECT_EQ(RollState(Roll::Winder), State::AUTO);
    EXPECT_EQ(RollPid(Roll::Winder).Setpoint(), 53);
    // In AUTO the controllers drive the rolls in speed mode, each by its learnt direction.
    t.SetSensors(120 - 40, 126 - 40);
    t.Run(20);
    EXPECT_GT(t.unwinder->axes[0].jog[0], 0);
    EXPECT_LT(t.winder->axes[0].jog[0], 0);
    // AUTO 2 searches again; leaving the window after having been inside is logged once.
    t.machine.UnwinderRoll.AutoMode = 2;
    t.Run(3);
    EXPECT_EQ(t.machine.UnwinderRoll.AutoMode, 1);
    EXPECT_EQ(RollState(Roll::Unwinder), State::WAIT_AUTO);
    // While printing the window is 2 % and the dwell 1 s.
    PrintingON = true;
    t.machine.UnwinderRoll.AutoMode = 2;
    t.SetSensors(120, 126);
    ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Unwinder) == State::WAIT_AUTO; }, 10));
    t.Run(100);
    t.SetSensors(120 + 10, 126);
    t.Run(5);
    t.SetSensors(120, 126);
    t.Run(5);
    t.SetSensors(120 + 10, 126);
    t.Run(5);
    EXPECT_EQ(logged(log, "Unwinder OUT OF THE WINDOW (delta=2)"), 2);
    t.SetSensors(120, 126);
    t.Run(400);
    EXPECT_EQ(RollState(Roll::Unwinder), State::WAIT_AUTO) << "1 s inside before AUTO";
    t.Run(200);
    EXPECT_EQ(RollState(Roll::Unwinder), State::AUTO);
}

struct LimitCase {
    bool winder;
    bool known;
};

// A dancer at its low limit during a belt jog stops the jog and the feed once per occurrence, with the roll's
// error when its direction is known; while printing the error alone, also once per occurrence.
TEST(RollUnits, DancerAtLowLimitStopsTheBeltJogOnce) {
    for (const LimitCase c : {LimitCase{false, true}, LimitCase{true, true}, LimitCase{false, false}}) {
        SCOPED_TRACE(::testing::Message() << (c.winder ? "winder" : "unwinder") << (c.known ? " known" : " unknown"));
        RollTask t;
        RollTask::Set(c.winder ? "NVram.WinderRollDirection" : "NVram.UnwinderRollDirection", c.known ? 1 : 0);
        const int code = c.winder ? 67 : 66;
        // The unwinder limits a forward jog, the winder a backward one.
        t.belt->Jog(0, 1, c.winder ? 0 : 1, 400, 0, 0);
        t.Run(5);
        ASSERT_TRUE(t.belt->IsJogging(0));
        (c.winder ? t.machine.WinderRoll : t.machine.UnwinderRoll).Sensor.Set(20);
        t.Run(50);
        EXPECT_FALSE(t.belt->IsJogging(0));
        EXPECT_EQ(t.Posted(), (Posts{{105, 0}}));
        EXPECT_EQ(t.app.Count(code, 1), c.known ? 1 : 0);
        // A new jog with the dancer still low is a new occurrence.
        t.belt->Jog(0, 1, c.winder ? 0 : 1, 400, 0, 0);
        t.Run(50);
        EXPECT_FALSE(t.belt->IsJogging(0));
        EXPECT_EQ(t.Posted(), (Posts{{105, 0}}));
        EXPECT_EQ(t.app.Count(code, 1), c.known ? 2 : 0);
        // A jog the other way is not stopped by this dancer.
        t.belt->Jog(0, 1, c.winder ? 1 : 0, 400, 0, 0);
        t.Run(50);
        EXPECT_TRUE(t.belt->IsJogging(0));
        t.belt->Jog(0, 0, 0, 0, 0, 0);
        // Printing: raised once while the dancer stays low, again after it came back up.
        PrintingON = true;
        t.Run(500);
        EXPECT_EQ(t.app.Count(code, 1), c.known ? 3 : 0);
        (c.winder ? t.machine.WinderRoll : t.machine.UnwinderRoll).Sensor.Set(120);
        t.Run(10);
        (c.winder ? t.machine.WinderRoll : t.machine.UnwinderRoll).Sensor.Set(20);
        t.Run(10);
        EXPECT_EQ(t.app.Count(code, 1), c.known ? 4 : 0);
        EXPECT_TRUE(t.Posted().empty());
    }
}

// The big-roll feeder: at 10 or below during a belt jog or printing (69,1); at 90 or above while printing with
// the winder's direction known (69,3).
TEST(RollUnits, FeederDancerLimitsOncePerOccurrence) {
    RollTask t({{"Options.BuiltinWinderUnwinder", 1}});
    RollTask::Set("NVram.WinderRollDirection", 1);
    t.machine.FeederRoll.Sensor.Set(50);
    t.machine.UnwinderRoll.Sensor.Set(60);
    t.machine.WinderRoll.Sensor.Set(60);
    PrintingON = true;
    t.Run(10);
    for (double v : {10.0, 50.0, 10.0, 90.0, 95.0, 50.0, 90.0}) {
        t.machine.FeederRoll.Sensor.Set(v);
        t.Run(100);
    }
    EXPECT_EQ(t.app.Count(69, 1), 2);
    EXPECT_EQ(t.app.Count(69, 3), 2);
}

// Media end: the unwinder's dancer drops past its high limit; in remote mode during a job the machine goes to
// local mode with state 6 and every AUTO off; the roll's direction and diameter are forgotten in any case.
TEST(RollUnits, MediaEndInRemoteModeGoesToLocal) {
    for (bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "remote" : "local");
        qvtest::LogRingCapture log;
        RollTask t;
        RollTask::Set("NVram.UnwinderRollDirection", 1);
        RollTask::Set("NVram.WinderRollDirection", 1);
        t.machine.UnwinderRoll.Diameter.Set(180);
        if (remote) {
            CTRL_EnterRemoteMode();
            JobState = 5;
        }
        t.machine.UnwinderRoll.AutoMode = t.machine.WinderRoll.AutoMode = t.machine.FeederRoll.AutoMode = 1;
        t.Run(10);
        t.machine.UnwinderRoll.Sensor.Set(221);
        t.Run(5);
        EXPECT_EQ(RollTask::Parm("NVram.UnwinderRollDirection"), 0);
        EXPECT_EQ(static_cast<double>(t.machine.UnwinderRoll.Diameter), 0);
        EXPECT_EQ(CTRL_IsRemoteMode(), 0);
        EXPECT_EQ(JobState.load(), remote ? 6 : 0);
        EXPECT_EQ((MachineStatusFlags.load() & status_flag::MediaEnd) != 0, remote);
        EXPECT_EQ(t.machine.WinderRoll.AutoMode, remote ? 0 : 1);
        EXPECT_EQ(logged(log, "EnterLocalMode due to media end"), remote ? 1 : 0);
        EXPECT_EQ(RollTask::Parm("NVram.WinderRollDirection"), 1);
        // A jog clears the end of media.
        t.machine.UnwinderRoll.AutoMode = t.machine.WinderRoll.AutoMode = 0;
        t.machine.UnwinderRoll.JogForward = 1;
        t.Run(5);
        EXPECT_EQ(MachineStatusFlags.load() & status_flag::MediaEnd, 0u);
        JobState = 0;
    }
}

TEST(RollUnits, NearEndParksOnceWhilePrinting) {
    RollTask t({{"Settings.Unwinder.NearEndDiameter", 100}});
    JobState = 5;
    t.machine.UnwinderRoll.Diameter.Set(150);
    t.Run(10);
    EXPECT_EQ(MachineStatusFlags.load() & status_flag::UnwinderNearEnd, 0u);
    t.machine.UnwinderRoll.Diameter.Set(100);
    t.Run(50);
    EXPECT_NE(MachineStatusFlags.load() & status_flag::UnwinderNearEnd, 0u);
    EXPECT_EQ(t.Posted(), (Posts{{32, 0}}));
    t.machine.UnwinderRoll.Diameter.Set(0);  // unknown
    t.Run(5);
    EXPECT_EQ(MachineStatusFlags.load() & status_flag::UnwinderNearEnd, 0u);
    JobState = 0;
}

// The dual unwinder: the selector picks the active drive; a change forgets the direction, leaves remote mode
// and switches over once neither the unwinder nor the belt moves.
TEST(RollUnits, DualUnwinderSwitch) {
    qvtest::LogRingCapture log;
    RollTask t({{"Options.BuiltinWinderUnwinder", 2}});
    auto* big = t.unit(&t.machine.Unwinder1000Unit, "Unwinder 1000", 14);
    auto* small = t.unit(&t.machine.Unwinder500Unit, "Unwinder 500", 15);
    // The task's first run picked the drive of the selector; here the scripted drives come later.
    ReleaseRef(&t.machine, &t.machine.UnwinderUnit);
    t.machine.UnwinderUnit = QVFdrv::AddRef(&t.machine, small);
    t.machine.DualUnwinderDiameters[0].Set(900);
    t.machine.DualUnwinderDiameters[1].Set(400);
    t.Run(5);
    EXPECT_EQ(static_cast<double>(t.machine.UnwinderRoll.Diameter), 400);
    RollTask::Set("NVram.UnwinderRollDirection", 1);
    CTRL_EnterRemoteMode();
    t.belt->Jog(0, 1, 1, 400, 0, 0);
    t.machine.DualUnwinderSelector = 1;
    t.Run(5);
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(RollTask::Parm("NVram.UnwinderRollDirection"), 0);
    EXPECT_EQ(static_cast<double>(t.machine.UnwinderRoll.Diameter), 900);
    EXPECT_EQ(t.machine.UnwinderUnit, small) << "not while the belt jogs";
    t.belt->Jog(0, 0, 0, 0, 0, 0);
    t.Run(5);
    EXPECT_EQ(t.machine.UnwinderUnit, big);
    EXPECT_EQ(logged(log, "Dual unwinder switch to 0 "), 1);
    EXPECT_EQ(big->useCount, 2);
    EXPECT_EQ(small->useCount, 1);
}

// The AUTO feed-forward: a measured diameter gives the roll's own gain; an unknown one (0) the configured gain,
// on roll-module rolls as on standard ones, never a division by zero.
TEST(RollUnits, FeedForwardWithAnUnknownDiameter) {
    for (int option : {0, 1}) {
        SCOPED_TRACE(option);
        RollTask t({{"Options.BuiltinWinderUnwinder", static_cast<double>(option)}, {"Motion.Unwinder.Kff3", 0.25},
                    {"Motion.Winder.Kff", -0.25}});
        t.machine.BeltMotorMaxSpeed = 1000;
        t.machine.BeltGearRatio = 16;
        t.machine.BeltRollerDiameter = 110;
        t.machine.UnwinderRoll.MaxSpeed = t.machine.WinderRoll.MaxSpeed = 2000;
        t.machine.UnwinderRoll.GearRatio = t.machine.WinderRoll.GearRatio = 45;
        RollTask::Set("NVram.UnwinderRollDirection", 1);
        RollTask::Set("NVram.WinderRollDirection", 1);
        t.machine.UnwinderRoll.FeedForwardGain = 0.5;
        t.machine.WinderRoll.FeedForwardGain = -0.5;
        if (option == 1) {
            // Roll-module dancers read percent.
            for (RollRecord* r : {&t.machine.UnwinderRoll, &t.machine.WinderRoll}) {
                r->Sensor.SetScale(0, 0, 1000, 100);
                r->Sensor.SetRawRange(0, 1000);
            }
        }
        // At the set points: the unwinder's 50 % (70 % on a big roll), the winder's 53 % (50 %).
        t.SetSensors(option ? 70 : 120, option ? 50 : 126);
        t.machine.UnwinderRoll.AutoMode = t.machine.WinderRoll.AutoMode = 1;
        ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Unwinder) == State::AUTO && RollState(Roll::Winder) == State::AUTO; }, 50));
        for (double d : {0.0, 500.0}) {
            SCOPED_TRACE(d);
            t.machine.UnwinderRoll.Diameter.Set(d);
            t.machine.WinderRoll.Diameter.Set(d);
            t.Run(10);
            const double unwinderKff = RollPid(Roll::Unwinder).Kff, winderKff = RollPid(Roll::Winder).Kff;
            ASSERT_TRUE(std::isfinite(unwinderKff) && std::isfinite(winderKff));
            if (d == 0) {
                EXPECT_DOUBLE_EQ(unwinderKff, 0.25);
                EXPECT_DOUBLE_EQ(winderKff, -0.25);
            } else if (option == 0) {
                EXPECT_DOUBLE_EQ(unwinderKff, 0.5);
                EXPECT_DOUBLE_EQ(winderKff, -0.5);
            } else {
                // 1 x (1000 / 2000) x (45 x 110) / (16 x 500)
                EXPECT_NEAR(unwinderKff, 0.309375, 1e-9);
                EXPECT_NEAR(winderKff, -0.309375, 1e-9);
            }
        }
    }
}

// The machine's own drives and station with the media path: the keys jog the rolls, which learn their
// directions from the dancers; AUTO finds the window and the rolls follow a belt jog.
TEST(RollUnits, KeysLearnThenAutoFollowsTheBelt) {
    RollMachine t;
    ASSERT_TRUE(t.BuildAndStart());
    t.mechanics->setLoops(0.3, 0.6);
    t.RunMs(100);
    EXPECT_NE(MachineStatusFlags.load() & status_flag::UnwinderNotReady, 0u);
    struct Key {
        RollMechanics::Input input;
        const char* parameter;
        int learnt;
    };
    // The simulated unwinder releases media turning forward, the winder takes it up.
    for (const Key k : {Key{RollMechanics::UnwinderFwdKey, "NVram.UnwinderRollDirection", 1},
                        Key{RollMechanics::WinderFwdKey, "NVram.WinderRollDirection", -1}}) {
        SCOPED_TRACE(k.parameter);
        t.mechanics->setInput(k.input, true);
        EXPECT_TRUE(t.RunUntil([&] { return RollMachine::Parm(k.parameter) != 0; }, 3000));
        t.mechanics->setInput(k.input, false);
        t.RunMs(500);
        EXPECT_EQ(RollMachine::Parm(k.parameter), k.learnt);
    }
    EXPECT_EQ(MachineStatusFlags.load() & (status_flag::UnwinderNotReady | status_flag::WinderNotReady), 0u);
    // AUTO: both managers reach their windows and signal the command's event.
    t.mechanics->setLoops(0.15, 0.85);
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 1);
    EXPECT_FALSE(CTRL_CommandEvent(CMD_UW_SETOPMODE)->IsSet());
    EXPECT_TRUE(t.RunUntil([&] { return CTRL_CommandEvent(CMD_UW_SETOPMODE)->IsSet(); }, 10000));
    EXPECT_EQ(RollState(Roll::Unwinder), State::AUTO);
    EXPECT_EQ(RollState(Roll::Winder), State::AUTO);
    // The belt runs forward; both dancers stay well within their limits while the rolls turn with it.
    t.machine.MediaAxisUnit->Jog(0, 1, 1, 400, qvfdrv::kKeep, qvfdrv::kKeep);
    double lowest = 1, highest = 0;
    for (int i = 0; i < 100; ++i) {
        t.RunMs(100);
        for (double loop : {t.mechanics->unwinderLoop(), t.mechanics->winderLoop()}) {
            lowest = std::min(lowest, loop);
            highest = std::max(highest, loop);
        }
    }
    EXPECT_GT(t.mechanics->beltTravel(), 1000);
    EXPECT_GT(lowest, 0.2);
    EXPECT_LT(highest, 0.8);
    EXPECT_GT(t.Drive(14)->velocity(), 100);
    EXPECT_GT(t.Drive(15)->velocity(), 100);
    EXPECT_TRUE(t.machine.MediaAxisUnit->IsJogging(0));
    for (auto [code, v1, v2] : t.app.Raised_()) ADD_FAILURE() << code << "/" << v1;
    // AUTO off: the rolls stop.
    t.machine.MediaAxisUnit->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0);
    EXPECT_TRUE(t.RunUntil([&] { return RollState(Roll::Unwinder) == State::IDLE && RollState(Roll::Winder) == State::IDLE; }, 2000));
    t.RunMs(2000);
    EXPECT_EQ(t.Drive(14)->velocity(), 0);
    EXPECT_EQ(t.Drive(15)->velocity(), 0);
}

}  // namespace

namespace {

// The big-roll feeder holds its dancer at 50 % in AUTO; a search that never gets there ends after 10 s with
// the feeder's time-out (value 1) and the feed stopped.
TEST(RollUnits, FeederSearchTimesOut) {
    RollTask t({{"Options.BuiltinWinderUnwinder", 1}, {"Devices.Enable.Feeder", 1}});
    auto* feeder = t.unit(&t.machine.FeederUnit, "Feeder", 16);
    t.machine.FeederRoll.GearRatio = 30;
    t.machine.BeltGearRatio = 16;
    RollUnits_PrepareFeeder(t.machine);
    t.SetSensors(50, 50);  // inside the big rolls' limits of 10 and 90
    RollTask::Set("NVram.WinderRollDirection", 1);
    t.machine.FeederRoll.Sensor.Set(30);
    t.machine.FeederRoll.AutoMode = 1;
    ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Feeder) == State::WAIT_AUTO; }, 10));
    EXPECT_TRUE(feeder->IsJogging(0));
    t.Run(9900 / 2);
    EXPECT_EQ(t.app.Count(69, 2), 0);
    ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Feeder) == State::IDLE; }, 200));
    EXPECT_EQ(t.app.Count(69, 2, 1), 1);
    EXPECT_EQ(t.machine.FeederRoll.AutoMode, 0);
    EXPECT_FALSE(feeder->IsJogging(0));
    EXPECT_EQ(t.Posted(), (Posts{{105, 0}}));
    // At its set point it settles at once, and follows the belt in AUTO.
    t.machine.FeederRoll.Sensor.Set(50);
    t.machine.FeederRoll.AutoMode = 1;
    ASSERT_TRUE(t.RunUntil([&] { return RollState(Roll::Feeder) == State::AUTO; }, 10));
    t.machine.FeederRoll.Sensor.Set(20);
    t.Run(10);
    EXPECT_GT(feeder->axes[0].jog[0], 0);
}

// An external feeder's vacuum: switched on while the winder's direction is unknown, it jogs the winder back to
// learn it; a jog that learns nothing in 15 s switches the vacuum off and stops the feed. The two dryer outputs
// carry the vacuum.
TEST(RollUnits, FeederVacuumLearningJog) {
    RollTask t({{"Options.ExternalFeeder", 1}});
    t.machine.AddTask(FeederVacuum_Task, nullptr);
    t.Run(5);
    EXPECT_NE(MachineStatusFlags.load() & status_flag::WinderNotReady, 0u);
    RollTask::Set("Status.FeederVacuum", 1);
    t.Run(5);
    EXPECT_EQ(t.machine.WinderRoll.JogReverse, 1);
    EXPECT_EQ(t.machine.DryerFan, 1);
    EXPECT_EQ(t.machine.DryerHeater, 1);
    EXPECT_TRUE(t.winder->IsJogging(0));
    EXPECT_EQ(t.winder->axes[0].jogMode, 0);
    t.Run(14900 / 2);
    EXPECT_EQ(RollTask::Parm("Status.FeederVacuum"), 1);
    t.Run(200 / 2);
    EXPECT_EQ(RollTask::Parm("Status.FeederVacuum"), 0);
    EXPECT_EQ(t.machine.WinderRoll.JogReverse, 0);
    EXPECT_EQ(t.Posted(), (Posts{{105, 0}}));
    t.Run(5);
    EXPECT_EQ(t.machine.DryerFan, 0);
    EXPECT_FALSE(t.winder->IsJogging(0));

    // This time the dancer moves: the direction is learnt and the jog ends.
    RollTask::Set("Status.FeederVacuum", 1);
    t.Run(5);
    ASSERT_TRUE(t.winder->IsJogging(0));
    t.machine.WinderRoll.Sensor.Set(120 + 4);
    t.Run(10);
    EXPECT_EQ(RollTask::Parm("NVram.WinderRollDirection"), -1);
    EXPECT_EQ(t.machine.WinderRoll.JogReverse, 0);
    EXPECT_EQ(RollTask::Parm("Status.FeederVacuum"), 1);
    // The feeder's not-ready input shows as machine status bit 6.
    t.machine.WinderRoll.FeederNotReady = 1;
    t.Run(2);
    EXPECT_NE(MachineStatusFlags.load() & status_flag::FeederNotReady, 0u);
}

}  // namespace
