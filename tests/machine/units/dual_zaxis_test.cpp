// The dual Z axis against two MKT drive models and two QVA501 tape sensors behind the gateway's two CAN lines:
// on the stepped bus, the unit cycled with its four devices, and wired behind the gateway simulator.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "sim/gateway/quick_timing.h"
#include "automation/qvfauto.h"
#include "drivers/device_driver.h"
#include "drivers/mkt.h"
#include "drivers/qva501.h"
#include "machine/units/dual_zaxis.h"
#include "machine_fixture.h"
#include "sim/devices/mkt_drive.h"
#include "sim/devices/qva501.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/stepped/cycle_stepper.h"
#include "netns.h"
#include "test_util.h"
#include "recording_app.h"

using qv::sim::MktDrive;
using qv::sim::Qva501;

namespace {

// The unit with its request lock in a test's hand, as a command thread beginning a request holds it.
struct HeldDualZaxis : DualZaxis {
    using DualZaxis::DualZaxis;
    std::mutex& RequestLock() { return requestMutex_; }
};

std::time_t pastRestartDelay() {
    static std::time_t t = 1000;
    return t += 10;
}
void noSleep(std::uint32_t) {}

class DualZBench {
public:
    DualZBench() {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("DeviceConfigs");
        std::ofstream("DeviceConfigs/YQKR8-Z-02.ccr") << "0x3014, 0, 4,20,03,00,00\n";
        FieldBus::SetClock(pastRestartDelay, noSleep);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        QVFdrv::RegisterAxisErrors();
        for (int n = 0; n < 2; ++n) {
            const std::string line = "pelor_vzb:1->can" + std::to_string(n);
            motor[n] = std::shared_ptr<MktDrive>(MktDrive::make(1));
            motor[n]->setStoredDictionaryName("YQKR8-Z-02");
            motor[n]->setValue(0x306D, 0, 0);
            motor[n]->save();
            sensor[n] = std::shared_ptr<Qva501>(Qva501::make(5));
            bus.add(line + ":1", motor[n]);
            bus.add(line + ":5", sensor[n]);
        }
        unit = std::make_unique<HeldDualZaxis>("Z Axis", 13);
        automation.AddDevice(unit.get());
        unit->axes[0].minPosition = 0;
        unit->axes[0].maxPosition = 100000;
        // The step counts of the cases are 5 ms cycles.
        stepper.setPeriodUs(5000);
        stepper.add([this](std::int64_t now) { bus.step(now); });
        current_ = this;
    }
    ~DualZBench() {
        drivers::SetSleep(nullptr);
        current_ = nullptr;
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        FieldBus::SetClock(nullptr, nullptr);
        unit.reset();
        std::filesystem::current_path(previous_);
    }
    DualZBench(const DualZBench&) = delete;
    DualZBench& operator=(const DualZBench&) = delete;

    void start() {
        ASSERT_TRUE(FieldBus::Start(nullptr)) << FieldBus::GetError().code;
        ASSERT_TRUE(stepper.runUntil([&] { return unit->axes[0].ready; }, 400));
    }
    // The tapes move with the shafts; each sensor reads its own place on its tape.
    void tapesFollowShafts(std::int32_t at1, std::int32_t at2) {
        for (int n = 0; n < 2; ++n) {
            MktDrive* m = motor[n].get();
            sensor[n]->follow([m] { return m->shaftPosition(); });
        }
        unit->Encoders[0]->Set("Value", nullptr, at1);
        unit->Encoders[1]->Set("Value", nullptr, at2);
        stepper.run(10);
    }
    // Waits of the caller's thread run cycles.
    void sleepsRunCycles() {
        drivers::SetSleep([](std::uint32_t ms) { current_->stepper.runFor(std::int64_t{ms} * 1000); });
    }
    // Nothing pending and both machines at rest (a stopped jog goes on to its stop after its request ended).
    bool idle() {
        for (MKT* m : unit->Motors)
            if (m->IsBusy(0) || m->state() != mkt::State::IDLE) return false;
        return !unit->Pending && unit->axes[0].done.IsSet();
    }
    std::vector<int> codes() { return app.Codes(); }

    RecordingApp app;
    qv::sim::SteppedBus bus;
    std::shared_ptr<MktDrive> motor[2];
    std::shared_ptr<Qva501> sensor[2];
    QVFauto automation;
    std::unique_ptr<HeldDualZaxis> unit;
    qv::sim::CycleStepper stepper{&automation};

private:
    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    static inline DualZBench* current_ = nullptr;
};

}  // namespace

TEST(DualZaxis, BuildsItsDevices) {
    DualZBench b;
    const char* names[4] = {"Z1 Encoder", "Z2 Encoder", "Z1 Motor", "Z2 Motor"};
    const int units[4] = {105, 205, 113, 213};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(b.unit->Devices[i]->name, names[i]);
        EXPECT_EQ(b.unit->Devices[i]->deviceId, units[i]);
        EXPECT_EQ(b.unit->Devices[i]->node->line, i % 2);
    }
    EXPECT_EQ(b.unit->Motors[0]->axes[0].motionTimeoutMs, 20000);
    EXPECT_EQ(b.unit->Encoders[1]->axes[0].encoderRefreshMs, 10);
    b.start();
    EXPECT_EQ(b.motor[0]->value(0x6092, 1), 125u);
    EXPECT_EQ(b.motor[1]->value(0x6067, 0), 3u);
    EXPECT_EQ(b.motor[1]->value(0x6098, 0), 1u);
    EXPECT_EQ(b.sensor[1]->value(0x1800, 5), 100u);
    EXPECT_TRUE(b.unit->Encoders[0]->busTerminator());
    EXPECT_EQ(b.unit->Motors[0]->Scaled(300), 625);
}

// Jog off on the axis: both motors stop at motor 1's position + or - 8, within the axis limits.
TEST(DualZaxis, JogOffStopPositions) {
    struct Case {
        std::int32_t motor1;
        int direction;
        std::int32_t stop;
    };
    const Case cases[] = {{1000, 1, 1008}, {4995, 1, 5000}, {3, 0, 0}};
    DualZBench b;
    b.start();
    b.unit->axes[0].maxPosition = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.motor1);
        b.unit->Jog(0, 1, c.direction, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
        b.stepper.run(2);
        ASSERT_EQ(b.unit->requests[0][2], 1);
        b.unit->Motors[0]->axes[0].actualPosition = c.motor1;
        b.unit->Jog(0, 0, c.direction, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
        for (MKT* m : b.unit->Motors) {
            EXPECT_EQ(m->axes[0].stopRequest, 2);
            EXPECT_EQ(m->axes[0].stopValue, c.stop);
        }
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 1000));
    }
    // Nothing running: the jog off only completes.
    b.unit->Motors[0]->axes[0].stopRequest = 0;
    b.unit->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    EXPECT_TRUE(b.unit->axes[0].done.IsSet());
    EXPECT_EQ(b.unit->Pending, 0);
    EXPECT_EQ(b.unit->Motors[0]->axes[0].stopRequest, 0);
    EXPECT_TRUE(b.codes().empty());
}

// The sensors may disagree by the allowed delta while both motors move; one count more stops both.
TEST(DualZaxis, SensorMismatchDuringAMoveOfTheAxis) {
    struct Case {
        std::int32_t apart;
        bool mismatch;
    };
    for (const Case c : {Case{80, false}, Case{81, true}}) {
        SCOPED_TRACE(c.apart);
        DualZBench b;
        b.start();
        b.sensor[0]->setRawPosition(1000);
        b.sensor[1]->setRawPosition(1000);
        b.stepper.run(5);
        ASSERT_TRUE(b.unit->Move(0, 1, 3000, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0));
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.unit->requests[0][1] && b.motor[0]->velocity() > 0; }, 200));
        b.sensor[1]->setRawPosition(1000 + c.apart);
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 4000));
        const std::vector<int> codes = b.codes();
        if (c.mismatch) {
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes[0], 500);
            std::lock_guard lock(b.app.mutex);
            EXPECT_EQ(b.app.records[0].value1, 1);
            EXPECT_EQ(b.unit->axes[0].ready, 0);
            EXPECT_LT(b.motor[0]->position(), 3000) << "aborted";
            char text[128] = {};
            EXPECT_EQ(b.unit->Get("ErrorMessage", text, 0), 1);
            EXPECT_STREQ(text, "Encoders mismatch");
            EXPECT_FALSE(b.unit->WaitAxis(0));
        } else {
            EXPECT_TRUE(codes.empty());
            EXPECT_EQ(b.motor[0]->position(), 3000);
            EXPECT_EQ(b.motor[1]->position(), 3000);
            EXPECT_TRUE(b.unit->WaitAxis(0));
        }
    }
}

// A move of motor 1 alone does not compare the sensors while it runs; the comparison is back afterwards.
TEST(DualZaxis, SingleMotorMoveIgnoresTheMismatch) {
    DualZBench b;
    b.start();
    ASSERT_TRUE(b.unit->Move(1, 1, 2000, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0));
    EXPECT_EQ(b.unit->BothMotors, 0);
    b.stepper.run(20);
    b.sensor[1]->setRawPosition(500);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.unit->Pending == 0; }, 4000));
    EXPECT_TRUE(b.codes().empty());
    EXPECT_EQ(b.motor[0]->position(), 2000);
    EXPECT_EQ(b.motor[1]->position(), 0);
    EXPECT_EQ(b.unit->axes[1].actualPosition, 2000);
    b.stepper.run(2);
    EXPECT_EQ(b.unit->BothMotors, 1);
    EXPECT_EQ(b.codes(), std::vector<int>{500});
}

// A move of an axis that is not ready moves nothing and fails for its waiter.
TEST(DualZaxis, MoveOfAnAxisNotReady) {
    DualZBench b;
    b.start();
    b.sensor[0]->setFault(0xFF10);
    b.stepper.run(3);
    ASSERT_EQ(b.unit->axes[0].ready, 0);
    EXPECT_FALSE(b.unit->Move(0, 1, 2000, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0));
    EXPECT_EQ(QVFauto::WaitAxes(0, {b.unit.get()}), -1);
    EXPECT_FALSE(b.unit->Motors[0]->IsBusy(0));
    EXPECT_FALSE(b.unit->Motors[1]->IsBusy(0));
    // The unit names the device that is not ready.
    char text[128] = {};
    EXPECT_EQ(b.unit->Get("ErrorMessage", text, 0), 1);
    EXPECT_STREQ(text, "Z1 Encoder: Magnetic tape error");
    EXPECT_EQ(b.unit->Get("ErrorMessage", text, 2), 0);  // motor 2 has nothing to say
    EXPECT_STREQ(text, "");
    // Motor 2 alone can still move.
    EXPECT_TRUE(b.unit->Move(2, 1, 100, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0));
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 4000));
    EXPECT_TRUE(b.unit->WaitAxis(0));
    EXPECT_EQ(b.motor[1]->position(), 100);
}

// Homing: each motor takes its sensor's position, then the forced jog leaves both at one position.
TEST(DualZaxis, HomingToTheSensors) {
    DualZBench b;
    b.start();
    b.tapesFollowShafts(1500, 1530);
    ASSERT_EQ(b.unit->axes[3].actualPosition, 1500);
    ASSERT_EQ(b.unit->axes[4].actualPosition, 1530);
    b.sleepsRunCycles();
    const std::int64_t before = b.stepper.nowUs();
    b.unit->Home(0, qvfdrv::kKeep, qvfdrv::kKeep);
    EXPECT_GE(b.stepper.nowUs() - before, 1'800'000);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 2000));
    EXPECT_TRUE(b.codes().empty());
    EXPECT_EQ(b.unit->axes[0].refDone, 1);
    for (int n = 0; n < 2; ++n) EXPECT_EQ(b.motor[n]->value(0x30B1, 0), 0x484Du);
    const double p = b.motor[0]->position();
    EXPECT_GT(p, 1500);
    EXPECT_EQ(b.motor[1]->position(), p) << "both sides stop at one position";
    b.stepper.run(10);
    EXPECT_NEAR(b.unit->axes[3].actualPosition, b.unit->axes[4].actualPosition, 1) << "and the sensors agree";
    EXPECT_EQ(b.unit->Motors[0]->axes[0].encoderRefreshMs, 250);
}

TEST(DualZaxis, ServiceKeys) {
    DualZBench b;
    b.start();
    b.sensor[0]->setRawPosition(100);
    b.sensor[1]->setRawPosition(340);
    b.stepper.run(5);
    EXPECT_EQ(b.unit->Set("E1_CopyFromE2", nullptr, 0), 0);
    b.stepper.run(5);
    EXPECT_EQ(b.sensor[0]->position(), 340);
    b.unit->Set("E2_Zero", nullptr, 0);
    b.stepper.run(5);
    EXPECT_EQ(b.sensor[1]->position(), 0);
    b.unit->Set("M2_HomeFromE1", nullptr, 0);
    ASSERT_TRUE(b.stepper.runUntil([&] { return !b.unit->Motors[1]->IsBusy(0); }, 400));
    EXPECT_EQ(b.motor[1]->position(), 340);
    EXPECT_EQ(b.unit->axes[2].refDone, 1);
    EXPECT_EQ(b.unit->axes[1].refDone, 0);
}

// Wired: the unit's four devices as models behind the gateway simulator's two CAN lines, the automation loop
// thread at 1 ms. The gateway sits at its machine address, so the test runs itself again inside a private
// network namespace.
TEST(DualZaxisWired, BothSidesOnTwoLines) {
    QVTEST_IN_PRIVATE_NETWORK("2.1.1.1/32");
    vzb::timing() = gwsim::QuickTiming(1000, 3000, 2000);
    VZB204::Install();
    FieldBus::ResetError();
    FieldBus::SetGatewayName(1, "GW1");
    FieldBus::SetClock(pastRestartDelay, noSleep);
    FieldBus::DeleteNodes();

    qvtest::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("DeviceConfigs");
    std::ofstream("DeviceConfigs/YQKR8-Z-02.ccr") << "0x3014, 0, 4,20,03,00,00\n";
    {
        RecordingApp app;
        // The two lines run on threads of their own: on a loaded machine one side may start a good deal later.
        machine_test::Parameters parameters({{dualz::kMaxDeltaParm, 300}}, {});
        QVFdrv::RegisterAxisErrors();
        std::shared_ptr<MktDrive> motor[2];
        std::shared_ptr<Qva501> sensor[2];
        gwsim::GatewaySim sim;
        for (int n = 0; n < 2; ++n) {
            motor[n] = std::shared_ptr<MktDrive>(MktDrive::make(1));
            motor[n]->setStoredDictionaryName("YQKR8-Z-02");
            motor[n]->setValue(0x306D, 0, 0);
            motor[n]->save();
            sensor[n] = std::shared_ptr<Qva501>(Qva501::make(5));
            MktDrive* m = motor[n].get();
            sensor[n]->follow([m] { return m->shaftPosition(); });
            // The tapes were set before the start (two presets made while the loop runs would disagree for a
            // moment): 2000 and 2010, close enough for sides started on their own lines.
            const std::int32_t preset = 2000 + 10 * n;
            sensor[n]->sdoWrite(Qva501::kPreset, 0, reinterpret_cast<const std::uint8_t*>(&preset), 4);
            const std::uint8_t apply = 1;
            sensor[n]->sdoWrite(Qva501::kApplyPreset, 0, &apply, 1);
            sim.AddModel(n, 1, motor[n]);
            sim.AddModel(n, 5, sensor[n]);
        }
        ASSERT_TRUE(sim.Start());

        QVFauto automation;
        automation.periodSelector = 0;
        automation.startDelayMs = 0;
        auto unit = std::make_unique<HeldDualZaxis>("Z Axis", 13);
        automation.AddDevice(unit.get());
        unit->axes[0].minPosition = 0;
        unit->axes[0].maxPosition = 100000;
        ASSERT_TRUE(automation.StartLoop()) << FieldBus::GetError().code;
        auto eventually = [](const std::function<bool()>& done) {
            for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done();
        };
        EXPECT_TRUE(eventually([&] { return unit->axes[0].ready != 0; }));
        EXPECT_TRUE(eventually([&] { return unit->axes[3].actualPosition == 2000 && unit->axes[4].actualPosition == 2010; }));

        // Both motors home to their sensors; the forced jog then leaves them at one position.
        unit->Home(0, qvfdrv::kKeep, qvfdrv::kKeep);
        EXPECT_EQ(QVFdrv::WaitAll({unit.get()}, 20000), 1);
        EXPECT_TRUE(eventually([&] {
            return unit->axes[0].refDone && unit->Motors[0]->state() == mkt::State::IDLE &&
                   unit->Motors[1]->state() == mkt::State::IDLE;
        }));
        EXPECT_EQ(motor[0]->position(), motor[1]->position());
        EXPECT_GT(motor[0]->position(), 2000);

        // A relative move of the axis moves both sides; the sensors see it.
        const double before = motor[0]->position();
        ASSERT_TRUE(unit->Move(0, 1, 300, 100, qvfdrv::kKeep, qvfdrv::kKeep, 0));
        EXPECT_EQ(QVFdrv::WaitAll({unit.get()}, 20000), 1);
        EXPECT_EQ(motor[0]->position(), before + 300);
        EXPECT_EQ(motor[1]->position(), before + 300);
        EXPECT_TRUE(eventually([&] { return std::abs(unit->axes[3].actualPosition - unit->axes[4].actualPosition) <= 1; }));
        {
            std::lock_guard lock(app.mutex);
            for (const ErrorRecord& e : app.records) ADD_FAILURE() << e.deviceName << ": " << e.code << "/" << e.value1;
        }

        automation.StopLoop();
        FieldBus::Stop();
        FieldBus::DeleteNodes();
        sim.Stop();
    }
    FieldBus::SetClock(nullptr, nullptr);
    FieldBus::ResetError();
    std::filesystem::current_path(previous);
}

// A command thread asks for the next move the moment both motors end the last one, while the loop is about to
// end that request: the old request's completion never ends the new one, so the wait returns with both sides at
// the new position.
TEST(DualZaxis, NextMoveAskedAsTheLastEnds) {
    DualZBench b;
    b.start();
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) b.stepper.run(1);
    });
    // Relative moves: the motors are not homed here.
    const auto move = [&](std::int32_t to) {
        return b.unit->Move(0, 1, to, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0);
    };
    const auto motorsDone = [&] {
        return b.unit->Motors[0]->axes[0].done.IsSet() && b.unit->Motors[1]->axes[0].done.IsSet();
    };
    const std::array<const QVFaxis*, 1> axis{&b.unit->axes[0]};
    int early = 0, unanswered = 0;
    std::int32_t next = 0;
    for (int k = 0; k < 40 && unanswered == 0; ++k) {
        if (!move(40)) break;
        while (!motorsDone()) std::this_thread::yield();
        if (!move(20)) break;
        next += 60;
        if (QVFdrv::WaitAxes(axis.data(), 1, true, 20000) != 1) ++unanswered;
        else if (b.motor[0]->position() != next || b.motor[1]->position() != next) ++early;
    }
    stop = true;
    loop.join();
    EXPECT_EQ(next, 40 * 60);
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(early, 0);
}

// A command thread that holds the request lock (beginning a request) never holds up the loop: the cycles run on,
// and the move that ended meanwhile ends its request in the first cycle after the lock is free.
TEST(DualZaxis, CyclesRunWhileACommandThreadHoldsTheRequestLock) {
    DualZBench b;
    b.start();
    ASSERT_TRUE(b.unit->Move(0, 1, 200, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0));
    std::atomic<bool> held{false}, release{false}, heldToTheEnd{false};
    std::thread command([&] {
        std::lock_guard lock(b.unit->RequestLock());
        held = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // only ends a hung run
        while (!release && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        heldToTheEnd = release.load();
    });
    while (!held) std::this_thread::yield();
    const auto moved = [&] {
        for (int n = 0; n < 2; ++n)
            if (!b.unit->Motors[n]->axes[0].done.IsSet() || b.motor[n]->position() != 200) return false;
        return true;
    };
    const bool motorsEnded = b.stepper.runUntil(moved, 2000);
    b.stepper.run(5);
    const bool openWhileHeld = !b.unit->axes[0].done.IsSet() && b.unit->Pending != 0;
    release = true;
    command.join();
    EXPECT_TRUE(heldToTheEnd) << "a cycle waited for the command thread's lock";
    ASSERT_TRUE(motorsEnded);
    EXPECT_TRUE(openWhileHeld) << "the request ended while its lock was taken";
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.unit->axes[0].done.IsSet(); }, 2));
    EXPECT_EQ(b.unit->Pending, 0);
    EXPECT_EQ(b.unit->axes[0].errorWord, 0u);
}

// A jog off of the axis while no jog runs completes at once only when nothing is under way: a move under way goes
// on, and its wait ends with it.
TEST(DualZaxis, JogOffLeavesAMoveUnderWayToItsEnd) {
    DualZBench b;
    b.start();
    ASSERT_TRUE(b.unit->Move(0, 1, 2000, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep, 0));
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.unit->requests[0][1] && b.motor[0]->velocity() > 0; }, 200));
    ASSERT_EQ(b.unit->requests[0][2], 0);
    b.unit->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    EXPECT_FALSE(b.unit->axes[0].done.IsSet()) << "the jog off ended the move's request";
    EXPECT_EQ(b.unit->Pending, 1);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.unit->axes[0].done.IsSet(); }, 4000));
    EXPECT_EQ(b.motor[0]->position(), 2000);
    EXPECT_EQ(b.motor[1]->position(), 2000);
    EXPECT_EQ(b.unit->axes[0].errorWord, 0u);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 1000));
    // At rest it completes at once.
    b.unit->axes[0].done.Reset();
    b.unit->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    EXPECT_TRUE(b.unit->axes[0].done.IsSet());
}
