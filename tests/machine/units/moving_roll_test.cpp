// The moving roll on its device models, one automation cycle at a time: what it builds, lowering and raising
// with the sensors and the sequence's time-outs, the supervision of heater, relay, E+L and tension, the
// pendulum, the follow mode's time-outs, and the return speed (the job's setting and its correction).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "automation/gateway/vzb_fb.h"
#include "drivers/vzb224.h"
#include "drivers/vzb231.h"
#include "log_capture.h"
#include "machine/machine_env.h"
#include "units/moving_roll_fixture.h"

using mroll::Mode;
using mroll::UpDown;
using roll_test::BenchOptions;
using roll_test::RollBench;

namespace {

bool logged(const qvtest::LogRingCapture& log, const std::string& text) {
    for (const std::string& l : log.Texts())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

float asFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

TEST(MovingRoll, BuildsItsDevicesAndBlocks) {
    struct Case {
        int widener;
        std::vector<const char*> devices;
    };
    const Case cases[] = {
        {0, {"Roll Motor", "Roll Control"}},
        {2, {"Roll Motor", "Roll Control", "E+L Motor", "E+L Control"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widener);
        RollBench b({c.widener, {}, {}});
        MovingRoll& u = *b.unit;
        // The machine's table: the belt, then the unit's devices in their order of creation, then the unit.
        ASSERT_EQ(b.machine.DeviceCount(), static_cast<int>(c.devices.size()) + 2);
        for (std::size_t i = 0; i < c.devices.size(); ++i)
            EXPECT_STREQ(b.machine.GetDevice(static_cast<int>(i) + 1)->name, c.devices[i]);
        EXPECT_EQ(u.RollMotor->deviceId, 20012);
        EXPECT_EQ(u.RollControl->deviceId, 20700);
        EXPECT_EQ(u.axes[0].jog[2], 4000);
        EXPECT_EQ(u.RollMotor->axes[0].maxJogSpeed, 3000);
        EXPECT_DOUBLE_EQ(RollCountsPerMm, 145.48766373727256);
        EXPECT_DOUBLE_EQ(u.ReturnSpeed(), 600.0);
        // Belt follow: Kspeed 1.42 and AccDecReduction 0.8 as the gateway scales them; value2 the return speed.
        EXPECT_EQ(u.Delta->parameters[0], 14200);
        EXPECT_EQ(u.Delta->parameters[1], 10000);
        EXPECT_EQ(u.Delta->parameters[4], 80);
        EXPECT_EQ(u.Delta->parameters[5], 100);
        EXPECT_EQ(u.Delta->Input32(1, 1), 600u);
        EXPECT_EQ(u.Delta->Input32(3, 0), 0u);
        EXPECT_EQ(u.Delta->links.size(), 1u);
        EXPECT_EQ(u.Select->mappedObjects.size(), 1u);
        const ImageVar<std::int32_t>* el[2] = {};
        EXPECT_EQ(u.Get("ELdata", el, 0), 1);
        if (c.widener != 2) {
            EXPECT_EQ(u.ElMotor, nullptr);
            EXPECT_EQ(u.ElPid, nullptr);
            EXPECT_EQ(*el[0], 0);
            continue;
        }
        EXPECT_EQ(u.ElMotor->deviceId, 20016);
        EXPECT_EQ(u.ElControl->deviceId, 21300);
        EXPECT_EQ(u.ElMotor->axes[0].jog[1], 12000);
        EXPECT_EQ(u.ElControl->settings().thresholds[0], 5);
        EXPECT_EQ(u.ElControl->settings().thresholds[1], 1000);
        EXPECT_EQ(u.ElDelta->parameters[2], 137468);
        EXPECT_EQ(u.ElDelta->parameters[5], 225671);
        // Belt travel per motor revolution: the drive's 131072 counts at 2540 counts per inch.
        EXPECT_EQ(u.ElDelta->parameters[0], 13107200);
        EXPECT_EQ(u.ElPid->parameters[9], 10);
        EXPECT_FLOAT_EQ(asFloat(static_cast<std::uint32_t>(u.ElPid->parameters[1])), -5.0f);
        EXPECT_EQ(u.ElPid->parameters[6], 25);
        EXPECT_FLOAT_EQ(asFloat(u.ElPid->Input32(2, 0)), 1500.0f);
        EXPECT_FLOAT_EQ(asFloat(u.ElPid->Input32(4, 1)), 1.0f);
        EXPECT_EQ(static_cast<std::int32_t>(u.ElSelect->Input32(3, 0)), -350);
        EXPECT_EQ(u.ElSelect->Input32(3, 1), 350u);
        EXPECT_EQ(u.ElSelect->Input32(4, 1), 365u);
        EXPECT_EQ(u.ElPid->links.size(), 2u);
        EXPECT_EQ(u.ElSelect->links.size(), 2u);
    }
}

// Lowered with the sensors in time: the mode requested becomes the active one; withdrawn, the roll goes up.
TEST(MovingRoll, LowersAndRaisesWithItsSensors) {
    RollBench b;
    b.start();
    MovingRoll& u = *b.unit;
    ASSERT_NO_FATAL_FAILURE(b.lower(1));
    EXPECT_EQ(u.RollDownRequest, 1);
    EXPECT_EQ(b.machine.MediaFeed.PressureRollDown, 1);
    EXPECT_EQ(b.machine.MediaFeed.PressureRollMoveRequest, 0);
    EXPECT_EQ(RollActiveMode, 1);
    EXPECT_EQ(RollLoweredMode, 1);
    EXPECT_EQ(RollModeLed, 3);
    EXPECT_EQ(PressureRollLed, 3);

    b.introduce(0);
    ASSERT_TRUE(b.until([&] { return u.upDown() == UpDown::IDLE; }, 3000));
    EXPECT_EQ(u.RollDownRequest, 0);
    EXPECT_EQ(b.machine.MediaFeed.PressureRollUp, 1);
    EXPECT_EQ(RollActiveMode, 0);
    EXPECT_EQ(RollModeLed, 2);  // still selected, no longer active
    EXPECT_EQ(PressureRollLed, 0);
    b.runMs(5000);
    EXPECT_TRUE(b.app.Raised_().empty());
    char text[128] = "x";
    EXPECT_EQ(u.Get("ErrorMessage", text, 0), 0);
    EXPECT_STREQ(text, "");
}

// The sequence's limits: down 3000 ms while the move is requested, the down sensor held 500 ms, up 4000 ms.
TEST(MovingRoll, SequenceTimeouts) {
    struct Case {
        const char* name;
        bool moveRequest;
        bool flicker;      // the down sensor comes on and goes off again at once
        bool raiseFirst;   // lowered properly, then raised with the roll jammed
        int subcode;       // 0: none within the time
        std::int64_t atMs;
        int raised;
    };
    const Case cases[] = {
        {"down time-out", true, false, false, mroll::MovingDownTimeout, 3000, 1},
        {"no time-out without a move request", false, false, false, 0, 3000, 0},
        {"down sensor lost", true, true, false, mroll::DownSensorNotActive, 500, 1},
        // Both the sequence and the roll-up supervision see the roll not up.
        {"up time-out", true, false, true, mroll::MovingUpTimeout, 4000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RollBench b;
        b.start();
        MovingRoll& u = *b.unit;
        if (c.raiseFirst) {
            ASSERT_NO_FATAL_FAILURE(b.lower(0));
            b.board->setJammed(true);
            b.introduce(0);
            ASSERT_TRUE(b.until([&] { return u.upDown() == UpDown::WAIT_UP; }, 100));
        } else {
            b.board->setJammed(true);
            b.introduce(1);
            b.machine.MediaFeed.PressureRollMoveRequest = c.moveRequest ? 1 : 0;
            ASSERT_TRUE(b.until([&] { return u.upDown() == UpDown::WAIT_DOWN; }, 100));
            if (c.flicker) {
                b.runMs(200);
                b.board->setInput(qv::sim::PressureRollBoard::kDownSensor, true);
                ASSERT_TRUE(b.until([&] { return u.upDown() == UpDown::DOWN_DELAY; }, 200));
                b.board->setInput(qv::sim::PressureRollBoard::kDownSensor, false);
            }
        }
        const int subcode = c.subcode ? c.subcode : mroll::MovingDownTimeout;
        b.runMs(c.atMs - 100);
        EXPECT_EQ(b.faults(subcode), 0) << "early";
        b.runMs(200);
        EXPECT_EQ(b.faults(subcode), c.raised);
        if (!c.subcode) {
            EXPECT_EQ(u.upDown(), UpDown::WAIT_DOWN);
            continue;
        }
        if (c.subcode == mroll::MovingDownTimeout) {
            EXPECT_EQ(b.machine.MediaFeed.PressureRollMoveRequest, 0);
            EXPECT_EQ(u.RollDownRequest, 1) << "the request stays on";
            // Still introduced, the sequence waits for the roll again, now without a time-out.
            b.runMs(4000);
            EXPECT_EQ(u.upDown(), UpDown::WAIT_DOWN);
            EXPECT_EQ(b.faults(c.subcode), 1);
        }
    }
}

// Heater, relay and E+L supervision: each condition must hold for its time; a heating fault turns the heater
// off; the error clears once the relay's thermal switch (and the E+L) are back.
TEST(MovingRoll, Supervision) {
    struct Case {
        const char* name;
        int subcode;
        std::int64_t ms;
        std::function<void(RollBench&)> fault;
    };
    using Board = qv::sim::PressureRollBoard;
    const Case cases[] = {
        {"SSR not ready", mroll::SsrFailure, 2000, [](RollBench& b) { b.board->setInput(Board::kSsrReady, false); }},
        {"relay thermal switch", mroll::ThermalSwitchOff, 1500,
         [](RollBench& b) { b.board->setInput(Board::kSsrThermal, false); }},
        {"E+L not ready", mroll::ElFailure, 1500, [](RollBench& b) { b.elBoard->setInput(1, false); }},
        // Heating with a set point but no temperature coming.
        {"temperature sensor", mroll::TemperatureSensorFault, 5000,
         [](RollBench&) { machine_test::Parameters::Set("Status.PressureRollTemperatureSetpoint", 40); }},
        {"over the set point", mroll::TemperatureOverSetpoint, 1000,
         [](RollBench& b) {
             machine_test::Parameters::Set("Status.PressureRollTemperatureSetpoint", 60);
             b.board->setTemperature(757);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RollBench b({2, {}, {}});
        b.start();
        qvtest::LogRingCapture log;
        c.fault(b);
        b.runMs(c.ms - 100);
        EXPECT_EQ(b.faults(c.subcode), 0) << "early";
        b.runMs(200);
        EXPECT_EQ(b.faults(c.subcode), 1);
        b.runMs(20);
        const int errorCode = b.unit->errorCode();
        if (c.subcode == mroll::SsrFailure || c.subcode >= mroll::TemperatureSensorFault) {
            // The relay's thermal switch is closed: the error code clears at once, the error was raised.
            EXPECT_EQ(errorCode, 0);
        } else {
            // Until the thermal switch and the E+L are back, the unit shows its fault and is not ready.
            EXPECT_EQ(errorCode, c.subcode);
            EXPECT_EQ(b.unit->axes[0].ready, 0);
            char text[128] = {};
            EXPECT_EQ(b.unit->Get("ErrorMessage", text, 0), 1);
            EXPECT_STREQ(text, mroll::FaultText(c.subcode));
        }
        if (c.subcode >= mroll::TemperatureSensorFault) {
            EXPECT_EQ(ParmInt("Status.PressureRollTemperatureSetpoint"), 0);
            EXPECT_EQ(b.unit->RollControl->out[1][4] & vzb231::kPidRun, 0);
            EXPECT_EQ(b.unit->RollControl->out[1][0], 0);
        }
        if (c.subcode == mroll::TemperatureOverSetpoint) {
            EXPECT_TRUE(logged(log, "PressureRoll Temperature=75, Setpoint=60"));
        }
    }
}

// "-debug_auto": the relay's thermal switch reads closed, so an open one raises nothing.
TEST(MovingRoll, DebugAutoHoldsTheThermalSwitch) {
    RollBench b({0, {}, {"-debug_auto"}});
    b.start();
    b.board->setInput(qv::sim::PressureRollBoard::kSsrThermal, false);
    b.runMs(3000);
    EXPECT_EQ(b.faults(mroll::ThermalSwitchOff), 0);
    EXPECT_EQ(b.unit->SsrThermal, 1);
}

// Tension above 2625 for 500 ms while the widener works (belt jogging or printing); not while it does not.
TEST(MovingRoll, ExcessiveTension) {
    struct Case {
        std::int16_t tension;
        bool beltJogging;
        int faults;
    };
    const Case cases[] = {{2626, true, 1}, {2625, true, 0}, {3000, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tension);
        RollBench b({2, {}, {}});
        b.start();
        if (c.beltJogging) b.belt->Jog(0, 1, 1, 100, 1000, 1000);
        b.runMs(100);
        b.elBoard->setAnalog(1, c.tension);
        b.runMs(400);
        EXPECT_EQ(b.faults(mroll::ElExcessiveTension), 0);
        b.runMs(300);
        EXPECT_EQ(b.faults(mroll::ElExcessiveTension), c.faults);
        const ImageVar<std::int32_t>* el[2] = {};
        b.unit->Get("ELdata", el, 0);
        EXPECT_EQ(*el[0], c.tension);
    }
}

// Pendulum at 50 %: moves at 1000 towards MaxRange - 50, turns once past MaxRange - StopMargin towards
// MinRange + 50, and back again past MinRange + StartMargin. The roll motor is powered while the media feeds.
TEST(MovingRoll, PendulumTurnsAtTheMargins) {
    RollBench b;
    b.start();
    MediaFeeding = 1;
    ASSERT_NO_FATAL_FAILURE(b.homeRollAt(3000));
    MovingRoll& u = *b.unit;
    ASSERT_NO_FATAL_FAILURE(b.lower(1));
    ASSERT_TRUE(b.until([&] { return u.mode() == Mode::PENDULUM_MODE; }, 1000));
    EXPECT_EQ(u.RollMotor->axes[0].target, 5950);
    EXPECT_EQ(u.RollMotor->axes[0].move[0], 1000);
    EXPECT_EQ(u.RollMotor->axes[0].jog[1], 6000);
    ASSERT_TRUE(b.until([&] { return u.RollMotor->axes[0].target == 50; }, 5000));
    const double turnedAt = b.roll->position();
    EXPECT_GT(turnedAt, 5000);
    EXPECT_LT(turnedAt, 5100);
    double highest = turnedAt;
    ASSERT_TRUE(b.until([&] {
        highest = std::max(highest, b.roll->position());
        return u.RollMotor->axes[0].target == 5950;
    }, 10000));
    EXPECT_LT(highest, 5950) << "turned before its target";
    EXPECT_LT(b.roll->position(), 1000);
    EXPECT_GT(b.roll->position(), 900);

    // Withdrawn: the roll is stopped (the drive reports its halt as 510, which the machine's hook resets).
    RollButtons.Pendulum = 0;
    ASSERT_TRUE(b.until([&] { return u.mode() == Mode::STOPPED && !u.RollMotor->IsBusy(0); }, 3000));
    EXPECT_EQ(b.app.Count(500), 0);
}

// Follow mode's limits: back to the start within 30 s (500/7), a soft stop within 5 s (500/8).
TEST(MovingRoll, FollowModeTimeouts) {
    {
        SCOPED_TRACE("move to start");
        RollBench b;
        b.start();
        ASSERT_NO_FATAL_FAILURE(b.homeRollAt(20000));  // beyond the start's 17749 counts
        RollMoveToStart = 1;
        ASSERT_NO_FATAL_FAILURE(b.lower(2));
        MovingRoll& u = *b.unit;
        ASSERT_TRUE(b.until([&] { return u.mode() == Mode::FM_MOVE_TO_START; }, 1000));
        b.stepper.run(1);
        EXPECT_EQ(CompSpeed, -u.RollMotor->axes[0].move[0]);
        EXPECT_EQ(u.Select->Input32(1, 0), 0u) << "the host's speed";
        EXPECT_EQ(static_cast<std::int32_t>(u.Select->Input32(2, 0)), CompSpeed);
        // Nothing runs the roll back here (the gateway's selector does): the limit strikes.
        b.runMs(29800);
        EXPECT_EQ(b.faults(mroll::TimeoutGoingToMin), 0);
        ASSERT_TRUE(b.until([&] { return b.faults(mroll::TimeoutGoingToMin) == 1; }, 400));
        EXPECT_EQ(RollMoveToStart, 0);
        EXPECT_NE(u.mode(), Mode::FM_MOVE_TO_START);
    }
    struct Case {
        bool keepsTurning;
        int faults;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.keepsTurning ? "soft stop that never ends" : "soft stop");
        RollBench b;
        b.start();
        ASSERT_NO_FATAL_FAILURE(b.homeRollAt(3000));
        ASSERT_NO_FATAL_FAILURE(b.lower(2));
        MovingRoll& u = *b.unit;
        ASSERT_TRUE(b.until([&] { return u.mode() == Mode::FM_BEGIN; }, 1000));
        // The belt runs: the roll follows.
        ASSERT_TRUE(b.belt->Move(0, 1, 1000000, 2000, 20000, 20000, 0));
        ASSERT_TRUE(b.until([&] { return u.mode() == Mode::FOLLOW_MODE; }, 1000));
        EXPECT_EQ(u.Select->Input32(1, 0), 1u) << "the belt-follow block's speed";
        if (c.keepsTurning) b.roll->forceValue(qv::sim::Cia402Drive::kTargetVelocity, 0, 300);
        b.runMs(500);
        qvtest::LogRingCapture log;
        RollButtons.Auto = 0;
        ASSERT_TRUE(b.until([&] { return u.mode() != Mode::FOLLOW_MODE; }, 100));
        if (!c.keepsTurning) {
            ASSERT_TRUE(b.until([&] { return u.mode() == Mode::STOPPED; }, 100));
            b.runMs(6000);
            EXPECT_EQ(b.faults(mroll::TimeoutSoftStopping), 0);
            continue;
        }
        EXPECT_EQ(u.mode(), Mode::FM_SOFT_STOP);
        b.runMs(4900);
        EXPECT_EQ(b.faults(mroll::TimeoutSoftStopping), 0);
        ASSERT_TRUE(b.until([&] { return b.faults(mroll::TimeoutSoftStopping) == 1; }, 200));
        EXPECT_EQ(u.mode(), Mode::STOPPED);
        EXPECT_TRUE(logged(log, "TimeOutSpeedZero mot_speed=300 comp_speed=0 mr_select=0"));
        b.roll->release(qv::sim::Cia402Drive::kTargetVelocity, 0);
    }
}

// The job's average media speed as return speed: 0.5 m/s is 2182.3 r/min of the roll motor; no speed keeps it.
TEST(MovingRoll, ComputeReturnSpeedSetting) {
    struct Case {
        const char* text;
        double speed;
        const char* line;
    };
    const Case cases[] = {
        {"0.5", 2182.3, "r/min: 2182.315"},
        {"0", 2182.3, "r/min: 2182.315"},
        {"-1", 2182.3, "r/min: 2182.315"},
        {"fast", 2182.3, "\"fast\" is not a speed"},
        {"0.25", 1091.2, "r/min: 1091.157"},
    };
    RollBench b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qvtest::LogRingCapture log;
        EXPECT_EQ(b.unit->Set("ComputeReturnSpeed", c.text, 0), 0);
        EXPECT_NEAR(b.unit->ReturnSpeed(), c.speed, 0.05);
        EXPECT_TRUE(logged(log, c.line));
    }
}

TEST(MovingRoll, ReturnSpeedCorrectionTable) {
    struct Case {
        std::int32_t delta, correction;
    };
    const Case cases[] = {{10000, 60}, {-40000, -80}, {0, 0}, {-10000, -60}, {2500, 26}, {20000, 80}};
    for (const Case& c : cases) EXPECT_EQ(mroll::ReturnSpeedCorrection(c.delta), c.correction) << c.delta;
}

// In follow mode each belt move corrects the return speed by how far the roll went since the last one.
TEST(MovingRoll, FollowCorrectsTheReturnSpeed) {
    RollBench b({0, {{"Motion.PressureRoll.MinRange", -5000}, {"Motion.PressureRoll.MaxRange", 200000}}, {}});
    b.start();
    ASSERT_NO_FATAL_FAILURE(b.homeRollAt(50000));
    MovingRoll& u = *b.unit;
    ASSERT_NO_FATAL_FAILURE(b.lower(2));
    ASSERT_TRUE(b.until([&] { return u.mode() == Mode::FM_BEGIN; }, 1000));
    struct Step {
        std::int32_t rollAt;
        double returnSpeed;
    };
    for (const Step s : {Step{60000, 660}, Step{20000, 580}}) {
        SCOPED_TRACE(s.rollAt);
        qvtest::LogRingCapture log;
        b.roll->setPosition(s.rollAt);
        b.runMs(50);
        ASSERT_TRUE(b.belt->Move(0, 1, 3000, 2000, 20000, 20000, 0));
        ASSERT_TRUE(b.until([&] { return !b.belt->IsMoving(0); }, 5000));
        EXPECT_DOUBLE_EQ(u.ReturnSpeed(), s.returnSpeed);
        EXPECT_EQ(u.Delta->Input32(1, 1), static_cast<std::uint32_t>(s.returnSpeed));
        EXPECT_TRUE(logged(log, "return speed: " + std::to_string(static_cast<int>(s.returnSpeed))));
    }
    EXPECT_TRUE(b.app.Raised_().empty());
}

// The print engine writes the return speed while the loop adapts it: every read sees a value one side wrote,
// never the halves of two (the 32-bit build stores a double in two moves).
TEST(MovingRoll, ReturnSpeedIsExchangedWhole) {
    RollBench b;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) b.unit->SetReturnSpeed(i % 2 ? 2182.3158 : 1091.1579);
    });
    for (int i = 0; i < 20000; ++i) {
        const double v = b.unit->ReturnSpeed();
        ASSERT_TRUE(v == 600.0 || std::abs(v - 2182.3158) < 0.001 || std::abs(v - 1091.1579) < 0.001) << v;
    }
    stop = true;
    writer.join();
}

// The lowered roll goes up after the belt stood still for the pressure-roll time-out, or at once on a halt;
// with the time-out 0 neither raises it. Raised so, it is lowered again only on a new move request.
TEST(MovingRoll, StandstillAndHaltRaiseTheRoll) {
    struct Case {
        const char* name;
        std::int32_t timeoutS;
        bool coversOpen;
        std::int64_t raisedWithinMs;  // 0: stays down
    };
    const Case cases[] = {
        {"belt standing", 2, false, 2100},
        {"covers open", 60, true, 200},
        {"no time-out", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RollBench b;
        b.start();
        b.machine.Belt.PressureRollTimeout = c.timeoutS;
        ASSERT_NO_FATAL_FAILURE(b.lower(0));
        const std::int64_t from = b.nowMs();
        b.machine.CoversOpen = c.coversOpen;
        MovingRoll& u = *b.unit;
        if (!c.raisedWithinMs) {
            b.runMs(3000);
            EXPECT_EQ(u.upDown(), UpDown::DOWN);
            EXPECT_EQ(PressureRollTimedOut, 0);
            continue;
        }
        ASSERT_TRUE(b.until([&] { return u.upDown() == UpDown::IDLE; }, 5000));
        EXPECT_EQ(PressureRollTimedOut, 1);
        EXPECT_EQ(u.RollDownRequest, 0);
        EXPECT_LE(b.nowMs() - from, c.raisedWithinMs + 1500);  // and the roll's travel up
        b.machine.CoversOpen = 0;
        b.runMs(500);
        EXPECT_EQ(u.upDown(), UpDown::IDLE) << "the request alone does not lower it again";
        b.machine.MediaFeed.PressureRollMoveRequest = 1;
        ASSERT_TRUE(b.until([&] { return u.upDown() == UpDown::DOWN; }, 3000));
        EXPECT_EQ(PressureRollTimedOut, 0);
    }
}

// While printing under remote control the lowered roll keeps the mode it was lowered in: a direct change is
// refused (and tried again each cycle), withdrawing it is accepted, and then only that mode comes back.
TEST(MovingRoll, ModeChangesWhilePrintingRemotely) {
    RollBench b;
    b.start();
    ASSERT_NO_FATAL_FAILURE(b.homeRollAt(3000));
    ASSERT_NO_FATAL_FAILURE(b.lower(1));
    CTRL_EnterRemoteMode();
    JobState = 5;
    struct Step {
        const char* name;
        int request;  // pendulum button + 2 x auto button
        int active;
    };
    const Step steps[] = {
        {"to follow: refused", 2, 1},
        {"both buttons: refused", 3, 1},
        {"withdrawn", 0, 0},
        {"follow after withdrawing: refused", 2, 0},
        {"the lowered mode again", 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        RollButtons.Pendulum = s.request & 1;
        RollButtons.Auto = (s.request & 2) != 0;
        b.runMs(200);
        EXPECT_EQ(RollActiveMode, s.active);
        EXPECT_EQ(RollLoweredMode, 1);
    }
    // Out of remote printing any mode is taken.
    JobState = 0;
    RollButtons.Pendulum = 0;
    RollButtons.Auto = 1;
    b.runMs(200);
    EXPECT_EQ(RollActiveMode, 2);
}

// With selvedges present the opener runs while the belt jogs; its thermal switch open for 500 ms raises 500/5
// once until the opener stops.
TEST(MovingRoll, SelvedgeOpener) {
    RollBench b({0, {{"Status.WidenerSelvedgesPresent", 1}}, {}});
    b.start();
    b.board->setInput(qv::sim::PressureRollBoard::kSelvedgeThermal, false);
    b.runMs(1000);
    EXPECT_EQ(b.unit->SelvedgeOpener, 0);
    EXPECT_EQ(b.faults(mroll::SelvedgeMotorsFailure), 0) << "not while the opener is off";
    b.belt->Jog(0, 1, 1, 200, 2000, 2000);
    ASSERT_TRUE(b.until([&] { return b.unit->SelvedgeOpener == 1; }, 500));
    EXPECT_TRUE(b.until([&] { return (b.board->value(qv::sim::Vzb231Model::kOutputs, 1).value_or(0) & 4) != 0; }, 100));
    b.runMs(450);
    EXPECT_EQ(b.faults(mroll::SelvedgeMotorsFailure), 0);
    b.runMs(2000);
    EXPECT_EQ(b.faults(mroll::SelvedgeMotorsFailure), 1) << "latched";
    EXPECT_EQ(b.unit->errorCode(), 0) << "the unit's error code is not changed";
    b.belt->Jog(0, 0, 1, 0, qvfdrv::kKeep, qvfdrv::kKeep);
    ASSERT_TRUE(b.until([&] { return b.unit->SelvedgeOpener == 0 && b.belt->state() == lxm32::State::IDLE; }, 2000));
    b.belt->Jog(0, 1, 1, 200, 2000, 2000);
    b.runMs(1000);
    EXPECT_EQ(b.faults(mroll::SelvedgeMotorsFailure), 2) << "again after the opener stopped";
}
