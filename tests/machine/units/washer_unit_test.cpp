// The belt washer unit on its two device models and the washer mechanics, one automation cycle at a time:
// raising and lowering, the brushes with the belt and the thermal switches, the blade cycle, the water timing
// and the drawer guard.
#include "machine/units/washer_unit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "automation/fieldbus.h"
#include "drivers/device_driver.h"
#include "drivers/m200.h"
#include "machine/plotter.h"
#include "machine_fixture.h"
#include "sim/devices/impact67.h"
#include "sim/devices/m200.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/devices/washer_mechanics.h"
#include "sim/stepped/cycle_stepper.h"
#include "test_util.h"

namespace {

using qv::sim::Impact67Model;
using qv::sim::M200Model;
using qv::sim::WasherMechanics;
using washer::BladeState;
using washer::RaiseState;

constexpr std::int64_t kPeriodUs = 10'000;

class WasherApp : public RecordingAppOf<KvrApp> {
public:
    // Adds one for each recorded error that matches axis, code and first value exactly. Records
    // pile up over the whole test, so a test that provokes the same error repeatedly has to
    // compare differences.
    int Count(int axis, int code, int value) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const ErrorRecord& e : records) n += e.axis == axis && e.code == code && e.value1 == value;
        return n;
    }
};

// Moves 10 s on with every call, so a restart delay shorter than that is over at the second
// reading. The static value keeps growing from test to test and does not run backwards.
std::time_t pastRestartDelay() {
    static std::time_t t = 1000;
    return t += 10;
}

// Runs the real washer unit against two device models, with the washer mechanics closing the loop
// from the outputs to the sensors. The fixture owns the unit and the belt, and the machine holds
// plain pointers to them, so the machine's DeleteUnits must not be called here: it would delete
// objects it does not own.
class WasherTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        // The device configuration is written under a relative path, so each test works in its own
        // temporary directory.
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("DeviceConfigs");
        std::ofstream("DeviceConfigs/YQKR8-Ws-06.ccr") << "0x2002, 11, 4,2C,01,00,00\n";
        FieldBus::SetClock(pastRestartDelay, [](std::uint32_t) {});
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        QVFdrv::RegisterAxisErrors();
        app.SetPrinterState(3);
        stepper.setPeriodUs(kPeriodUs);
        io = std::make_shared<Impact67Model>(7);
        motor = std::make_shared<M200Model>(6);
        bus.add("pelor_vzb:1->can0:7", io);
        bus.add("pelor_vzb:1->can0:6", motor);
        mechanics = std::make_unique<WasherMechanics>(io, motor);
        // Each cycle runs the bus first and the mechanics after it, so the mechanics work on the
        // outputs just delivered, and their sensor changes go out with the next bus step.
        stepper.add([this](std::int64_t now) {
            bus.step(now);
            mechanics->step(now);
        });
        // The sleep hook has no capture and finds the running test through this static pointer, so
        // the pointer is set before the hook.
        current_ = this;
        // A driver's sleep moves the simulated clock on and steps the bus once, so it takes no
        // real time; the mechanics stand still meanwhile.
        drivers::SetSleep([](std::uint32_t ms) {
            current_->stepper.advanceUs(std::int64_t{ms} * 1000);
            current_->bus.step(current_->stepper.nowUs());
        });
        unit = std::make_unique<WasherUnit>("Washer", 10607);
        machine.AddDevice(unit.get());
        machine.WasherSlot = unit.get();
        machine.MediaAxisUnit = &belt;
        mechanics->step(0);
        ASSERT_TRUE(FieldBus::Start(nullptr));
        ASSERT_EQ(FieldBus::GetError().code, 0);
        cycles(50);  // inputs in; the blade's first cycle after the start brings it up
    }
    void TearDown() override {
        // The hook goes first, because it dereferences current_.
        drivers::SetSleep(nullptr);
        current_ = nullptr;
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        FieldBus::SetClock(nullptr, nullptr);
        // The process has to leave the temporary directory before dir_ is destroyed.
        std::filesystem::current_path(previous_);
    }

    void cycles(int n) { stepper.run(n); }
    void runMs(std::int64_t ms) { stepper.runFor(ms * 1000); }
    template <class F>
    bool until(F&& done, std::int64_t ms) {
        // One cycle is added to the rounded-down count: 11000 ms allows 1101 cycles, and a limit
        // under 10 ms still gets one.
        return stepper.runUntil(std::forward<F>(done), static_cast<int>(ms * 1000 / kPeriodUs) + 1);
    }
    std::int64_t nowMs() const { return stepper.nowUs() / 1000; }
    bool brushesRunning() { return motor->speed() != 0; }
    // Axis 0 move as the washer command makes it; true when accepted.
    bool moveWasher(int position) { return unit->Move(0, 0, position, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0); }
    // Brings the washer up and leaves it washing. A failed ASSERT leaves only this helper, so the
    // test that called it goes on.
    void raise() {
        ASSERT_TRUE(moveWasher(1));
        ASSERT_TRUE(until([&] { return unit->axes[0].done.IsSet(); }, 11000));
        ASSERT_EQ(unit->axes[0].errorWord, 0u);
        ASSERT_TRUE(mechanics->washerUp());
    }

    machine_test::Parameters parameters{{{"Settings.Washer.WaterFlow", 50},
                                         {"Settings.Washer.BrushSpeed", 50},
                                         {"Options.WasherMovingBlade", 1},
                                         {"Settings.Belt.WasherTimeout", 0},
                                         {"Motion.Belt.EncoderResolution", 2540}},
                                        {{1423, 0}, {1424, 0}, {1427, 0}}};
    WasherApp app;
    PLOTTER machine;
    QVFdrv belt;
    qv::sim::SteppedBus bus;
    qv::sim::CycleStepper stepper{&machine};
    std::shared_ptr<Impact67Model> io;
    std::shared_ptr<M200Model> motor;
    std::unique_ptr<WasherMechanics> mechanics;
    std::unique_ptr<WasherUnit> unit;

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    static inline WasherTest* current_ = nullptr;
};

TEST_F(WasherTest, RaiseStartsTheBrushesAndWashing) {
    EXPECT_EQ(unit->WasherMotor->version, std::string("M200 V01.20.00.18"));
    EXPECT_EQ(motor->storedDictionaryName(), "YQKR8-Ws-06");
    EXPECT_EQ(unit->axes[0].ready, 1);
    const std::int64_t start = nowMs();
    raise();
    // The mechanics need kTravelUs for the way up; a shorter time would mean that the move was
    // reported done before arrival.
    EXPECT_GE(nowMs() - start, WasherMechanics::kTravelUs / 1000);
    EXPECT_EQ(unit->raiseState(), RaiseState::IDLE);
    EXPECT_EQ(unit->WashActive, 1);
    EXPECT_TRUE(unit->IsJogging(2));
    ASSERT_TRUE(until([&] { return brushesRunning(); }, 1000));
    // 50 % of the brush speed, converted to the drive's reference.
    EXPECT_EQ(unit->WasherMotor->axes[0].jog[0], 50 * 2815 / 100);
    EXPECT_EQ(unit->WasherMotor->speedReference(), m200::SpeedReference(1407, 5000, 20000));

    // A changed brush speed takes effect while the brushes run.
    machine_test::Parameters::Set("Settings.Washer.BrushSpeed", 100);
    cycles(2);
    EXPECT_EQ(unit->WasherMotor->speedReference(), m200::SpeedReference(2815, 5000, 20000));

    // A second move while one runs is refused and changes nothing.
    ASSERT_TRUE(moveWasher(0));
    EXPECT_FALSE(moveWasher(1));
    // Axis 1 carries out the washer command given on axis 0; its target still at 0 shows that the
    // refused raise did not replace the running lower.
    EXPECT_EQ(unit->axes[1].target, 0);
}

// Both passes end with the washer down, but by different routes. When the belt's stop has already
// paused the washing, the brushes stand still and the lowering starts at once (RUN). While
// washing, the brushes are stopped first and the move-up output holds for kLowerPauseMs (WAIT), so
// that they are at rest before the washer goes down.
TEST_F(WasherTest, LowersAtOnceWhenPausedElseAfterA3SecondBrushStop) {
    struct Case {
        bool paused;
        std::int64_t pauseMs;  // time the washer stays up after the request
    };
    for (const Case& c : std::vector<Case>{{true, 0}, {false, washer::kLowerPauseMs}}) {
        SCOPED_TRACE(c.paused ? "paused" : "washing");
        raise();
        ASSERT_TRUE(until([&] { return brushesRunning(); }, 1000));
        if (c.paused) {
            // The belt stopped: washing pauses and the brushes stop.
            machine.WasherLiftedOnStop = 1;
            ASSERT_TRUE(until([&] { return !brushesRunning(); }, 2000));
        }
        const std::int64_t start = nowMs();
        ASSERT_TRUE(moveWasher(0));
        cycles(1);
        EXPECT_EQ(unit->raiseState(), c.paused ? RaiseState::RUN : RaiseState::WAIT);
        EXPECT_FALSE(unit->WasherMotor->IsBusy(0)) << "brushes asked to stop";
        // The move-up output drops once the pause is over.
        ASSERT_TRUE(until([&] { return machine.WasherMoveUp == 0; }, 4000));
        // The 30 ms allow for three cycles between the request and the output.
        EXPECT_NEAR(static_cast<double>(nowMs() - start), static_cast<double>(c.pauseMs), 30.0);
        EXPECT_EQ(motor->speed(), 0) << "the brushes stop before the washer goes down";
        // Lowered once the washer has left its upper end.
        ASSERT_TRUE(until([&] { return unit->axes[0].done.IsSet(); }, 11000));
        EXPECT_EQ(unit->axes[0].errorWord, 0u);
        EXPECT_EQ(machine.WasherUp, 0);
        EXPECT_EQ(unit->WashActive, 0);
        // Done comes when the washer leaves its upper end, so reaching the bottom is waited for
        // separately.
        ASSERT_TRUE(until([&] { return mechanics->washerDown(); }, 3000));
        EXPECT_FALSE(unit->IsJogging(2));
        machine.WasherLiftedOnStop = 0;
        cycles(2);
    }
}

TEST_F(WasherTest, RaiseFailures) {
    struct Case {
        const char* name;
        bool drawerOut, stuck;
        int code, value;
    };
    for (const Case& c : std::vector<Case>{{"drawer out", true, false, 500, 1}, {"tank stuck", false, true, 506, 0}}) {
        SCOPED_TRACE(c.name);
        mechanics->setDrawer(!c.drawerOut);
        mechanics->stickTank(c.stuck);
        cycles(3);
        const std::int64_t start = nowMs();
        ASSERT_TRUE(moveWasher(1));
        // A waiter on axis 0 is released with the failure, not left to its own limit nor told of success.
        ASSERT_TRUE(until([&] { return unit->axes[0].done.IsSet(); }, 11000));
        EXPECT_NE(unit->axes[0].errorWord, 0u);
        // A limit of 0 only asks for the result of the finished move, and -1 is the failure.
        EXPECT_EQ(QVFdrv::WaitAll({AxisRef(unit.get())}, 0), -1);
        EXPECT_EQ(app.Count(1, c.code, c.value), 1);
        if (c.stuck) {
            // A stuck tank is known only by the travel time-out, so this failure cannot come
            // earlier.
            EXPECT_GE(nowMs() - start, washer::kTravelLimitMs);
        }
        EXPECT_EQ(unit->raiseState(), RaiseState::IDLE);
        EXPECT_FALSE(unit->IsMoving(1));
        char text[80];
        EXPECT_EQ(unit->Get("WarningMessage", text, 0), c.drawerOut ? 1 : 0);
        EXPECT_STREQ(text, c.drawerOut ? "drawer out of position!" : "");
        mechanics->setDrawer(true);
        mechanics->stickTank(false);
        machine.WasherMoveUp = 0;
        cycles(3);
    }
    // The next request runs and succeeds.
    raise();
    // The drawer pulled out while the washer is up drops the move-up output and the brushes.
    mechanics->setDrawer(false);
    cycles(3);
    EXPECT_EQ(machine.WasherMoveUp, 0);
    EXPECT_EQ(machine.EnableWasherOut, 0);
    EXPECT_FALSE(unit->WasherMotor->IsBusy(0));
}

TEST_F(WasherTest, ALowerThatNeverReachesTheBottomFailsTheCommand) {
    raise();
    mechanics->stickTank(true);
    ASSERT_TRUE(moveWasher(0));
    // The 20 s cover the brush pause before the lowering as well as the travel time-out.
    ASSERT_TRUE(until([&] { return unit->axes[0].done.IsSet(); }, 20000));
    EXPECT_EQ(QVFdrv::WaitAll({AxisRef(unit.get())}, 0), -1);
    EXPECT_EQ(app.Count(1, 506, 0), 1);
    EXPECT_FALSE(unit->IsMoving(1));
}

TEST_F(WasherTest, BrushesRunWhileTheBeltMovesInPause) {
    raise();
    machine.WasherLiftedOnStop = 1;  // the belt stopped: the washer stays up, washing pauses
    cycles(3);
    ASSERT_TRUE(until([&] { return !brushesRunning(); }, 2000));
    EXPECT_EQ(unit->WashActive, 0);
    // The belt here is a bare driver without a bus node, so its jog request is set by hand.
    belt.requests[0][2] = 1;  // the belt jogs
    ASSERT_TRUE(until([&] { return brushesRunning(); }, 2000));
    belt.requests[0][2] = 0;
    ASSERT_TRUE(until([&] { return !unit->IsJogging(2); }, 2000));
    // The pause ends: washing and brushes resume.
    machine.WasherLiftedOnStop = 0;
    ASSERT_TRUE(until([&] { return brushesRunning(); }, 2000));
    EXPECT_EQ(unit->WashActive, 1);
}

TEST_F(WasherTest, ThermalSwitchStopsTheBrushes) {
    raise();
    ASSERT_TRUE(until([&] { return brushesRunning(); }, 1000));
    struct Case {
        bool front, rear;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{{true, false, "rear brush thermal switch off"},
                                           {false, true, "front brush thermal switch off"},
                                           {false, false, "brushes thermal switch off"}}) {
        SCOPED_TRACE(c.message);
        // The case before has stopped the brushes, so each case starts them again by hand, at the
        // 50 % speed of 1407.
        unit->Jog(2, 1, 0, 1407, qvfdrv::kKeep, qvfdrv::kKeep);
        ASSERT_TRUE(until([&] { return brushesRunning(); }, 1000));
        // Taken beforehand, because the front and the rear error each come up in two of the three
        // cases.
        const int front = app.Count(2, 500, 1), rear = app.Count(2, 500, 2);
        mechanics->setThermalSwitch(1, c.front);
        mechanics->setThermalSwitch(2, c.rear);
        ASSERT_TRUE(until([&] { return !unit->WasherMotor->IsBusy(0); }, 1000));
        cycles(5);
        // Value 1 is the front brush and value 2 the rear; with both switches off both errors
        // come, but the message is a single one.
        EXPECT_EQ(app.Count(2, 500, 1) - front, c.front ? 0 : 1);
        EXPECT_EQ(app.Count(2, 500, 2) - rear, c.rear ? 0 : 1);
        char text[80];
        EXPECT_EQ(unit->Get("ErrorMessage", text, 0), 1);
        EXPECT_STREQ(text, c.message);
        EXPECT_EQ(unit->axes[0].ready, 0);
        // The brushes cannot be started: the jog goes out with on = 0.
        machine_test::Parameters::SetId(washer::kBrushesTestId, 1);
        cycles(5);
        EXPECT_FALSE(unit->IsJogging(2));
        // Withdrawn before the switches close again, so that the recovery checked next is not
        // mixed with a request to start.
        machine_test::Parameters::SetId(washer::kBrushesTestId, 0);
        mechanics->setThermalSwitch(1, true);
        mechanics->setThermalSwitch(2, true);
        cycles(3);
        EXPECT_EQ(unit->Get("ErrorMessage", text, 0), 0);
        EXPECT_EQ(unit->axes[0].ready, 1);
    }
}

TEST_F(WasherTest, BladeCycleFromDownToDebounce) {
    // The start brought the blade up once and left the sequence idle.
    ASSERT_TRUE(until([&] { return unit->bladeState() == BladeState::IDLE; }, 3000));
    EXPECT_FALSE(unit->IsMoving(3));
    ASSERT_TRUE(unit->Move(3, 0, 1, 0, 0, 0, 0));
    // States are sampled once per cycle and noted only on a change; the list is then the path
    // through the sequence. The loop ends on the return to IDLE, or after 1000 cycles, 10 s, if
    // the sequence hangs.
    std::vector<BladeState> seen;
    std::int64_t doneAt = -1;
    for (int i = 0; i < 1000 && (seen.empty() || seen.back() != BladeState::IDLE); ++i) {
        cycles(1);
        if (seen.empty() || seen.back() != unit->bladeState()) seen.push_back(unit->bladeState());
        // The done flag comes with the end of the move, before the debounce; its time is the
        // starting point for the debounce check below.
        if (doneAt < 0 && unit->axes[3].done.IsSet()) doneAt = nowMs();
    }
    const std::vector<BladeState> expected = {BladeState::DOWN,    BladeState::TURN_DOWN, BladeState::WAIT_DOWN,
                                              BladeState::CLEAN,   BladeState::TURN_UP,   BladeState::UP,
                                              BladeState::DONE,    BladeState::DEBOUNCE,  BladeState::IDLE};
    EXPECT_EQ(seen, expected);
    EXPECT_GE(nowMs() - doneAt, washer::kBladeDebounceMs);
    EXPECT_EQ(unit->axes[3].errorWord, 0u);
    EXPECT_TRUE(mechanics->bladeUp());
    EXPECT_TRUE(mechanics->bladeRotatedUp());
    EXPECT_EQ(machine.BladeUnlockOut, 0);
    EXPECT_FALSE(unit->IsMoving(3));

    // A bouncing blade-up sensor never holds for a second: the raise times out.
    mechanics->bounceBladeSensor(400'000);
    ASSERT_TRUE(unit->Move(3, 0, 1, 0, 0, 0, 0));
    ASSERT_TRUE(until([&] { return unit->bladeState() == BladeState::ERROR; }, 10000));
    // Value 4 goes with the raise time-out; the fall time-out in the next test has value 3.
    EXPECT_EQ(app.Count(3, 500, 4), 1);
    mechanics->bounceBladeSensor(0);
}

TEST_F(WasherTest, BladeFaultIsLeftOnTheNextRequestOrAReset) {
    ASSERT_TRUE(until([&] { return unit->bladeState() == BladeState::IDLE; }, 3000));
    mechanics->stickBlade(true);
    ASSERT_TRUE(unit->Move(3, 0, 1, 0, 0, 0, 0));
    ASSERT_TRUE(until([&] { return unit->axes[3].done.IsSet(); }, 2000));
    EXPECT_EQ(unit->bladeState(), BladeState::ERROR);
    EXPECT_EQ(app.Count(3, 500, 3), 1);  // fall time-out
    EXPECT_EQ(QVFdrv::WaitAll({AxisRef(unit->axis[3])}, 0), -1);

    // The next request is served.
    mechanics->stickBlade(false);
    ASSERT_TRUE(unit->Move(3, 0, 1, 0, 0, 0, 0));
    // Accepting the move must clear the old done flag; a leftover one would end the wait below at
    // once.
    EXPECT_FALSE(unit->axes[3].done.IsSet());
    ASSERT_TRUE(until([&] { return unit->axes[3].done.IsSet(); }, 10000));
    EXPECT_EQ(unit->axes[3].errorWord, 0u);

    // A request made while the blade settles is kept and served after it.
    ASSERT_TRUE(unit->Move(3, 0, 1, 0, 0, 0, 0));
    ASSERT_TRUE(until([&] { return unit->axes[3].done.IsSet(); }, 10000));
    EXPECT_EQ(unit->bladeState(), BladeState::DEBOUNCE);
    ASSERT_TRUE(until([&] { return unit->bladeState() == BladeState::IDLE; }, 1000));
    // Not moving after IDLE shows that the kept request has been served and none is left over.
    EXPECT_FALSE(unit->IsMoving(3));

    // A reset brings the blade up again before it serves requests.
    mechanics->stickBlade(true);
    ASSERT_TRUE(unit->Move(3, 0, 1, 0, 0, 0, 0));
    ASSERT_TRUE(until([&] { return unit->bladeState() == BladeState::ERROR; }, 2000));
    mechanics->stickBlade(false);
    EXPECT_TRUE(unit->ResetFault());
    // The first reset leaves the fault, so the second finds nothing to reset.
    EXPECT_FALSE(unit->ResetFault());
    ASSERT_TRUE(until([&] { return unit->bladeState() == BladeState::IDLE; }, 5000));
    EXPECT_TRUE(mechanics->bladeUp());
}

TEST_F(WasherTest, WaterFlowTable) {
    struct Case {
        int flow;
        std::int64_t line1Ms, line2Ms;  // per minute
    };
    for (const Case& c : std::vector<Case>{{55, 60000, 0}, {75, 60000, 24000}, {25, 24000, 0}}) {
        SCOPED_TRACE(c.flow);
        machine_test::Parameters::Set("Settings.Washer.WaterFlow", c.flow);
        raise();
        // The on-times add up over the whole test, so each case measures from its own starting
        // values.
        const std::int64_t on1 = mechanics->waterOnMs(1), on2 = mechanics->waterOnMs(2);
        runMs(60000);
        EXPECT_NEAR(static_cast<double>(mechanics->waterOnMs(1) - on1), static_cast<double>(c.line1Ms), 100.0);
        EXPECT_NEAR(static_cast<double>(mechanics->waterOnMs(2) - on2), static_cast<double>(c.line2Ms), 100.0);
        // Marks the washing as paused, so that the lowering skips the brush pause.
        machine.WasherLiftedOnStop = 1;
        ASSERT_TRUE(moveWasher(0));
        ASSERT_TRUE(until([&] { return unit->axes[0].done.IsSet(); }, 11000));
        machine.WasherLiftedOnStop = 0;
        cycles(2);
        EXPECT_FALSE(mechanics->waterOn(1));
        EXPECT_FALSE(mechanics->waterOn(2));
    }
    // The diagnostics page's requests drive the lines whatever the washer does.
    machine_test::Parameters::SetId(washer::kWaterParameterIds[0], 1);
    cycles(3);
    EXPECT_TRUE(mechanics->waterOn(1));
    EXPECT_FALSE(mechanics->waterOn(2));
}

// The unit registers the washer's support task: an antifoam dose runs on the module's output.
TEST_F(WasherTest, AntifoamDoseThroughTheSupportTask) {
    raise();
    machine.AntifoamDose = 500;
    ASSERT_TRUE(until([&] { return io->output(4); }, 100));
    const std::int64_t start = nowMs();
    ASSERT_TRUE(until([&] { return !io->output(4); }, 1000));
    EXPECT_NEAR(static_cast<double>(nowMs() - start), 500.0, 30.0);
    EXPECT_EQ(machine.AntifoamDose, 0);
}

TEST(WasherWater, OnTimesPerMinute) {
    struct Case {
        int flow;
        std::int32_t line1, line2;
    };
    for (const Case& c : std::vector<Case>{{10, 12000, 0}, {19, 12000, 0}, {49, 48000, 0}, {50, 60000, 0},
                                           {59, 60000, 0}, {60, 60000, 12000}, {79, 60000, 24000},
                                           {99, 60000, 48000}, {100, 60000, 60000}, {0, 12000, 0}}) {
        SCOPED_TRACE(c.flow);
        EXPECT_EQ(washer::WaterOnTime(1, c.flow), c.line1);
        EXPECT_EQ(washer::WaterOnTime(2, c.flow), c.line2);
    }
}

}  // namespace
