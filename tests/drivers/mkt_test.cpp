// The MKT driver against the MKT drive model on the stepped bus: initialisation (golden trace, node-id change,
// markers, bus termination, dictionary), emergency-driven faults and warnings, and the homing, jog and move
// machines with their stop kinds.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/mkt.h"
#include "log_capture.h"
#include "lxm32_fixture.h"
#include "mkt_fixture.h"
#include "sim/devices/mkt_drive.h"
#include "stepped_board.h"

using qv::sim::Cia402Drive;
using mkttest::MktBench;
using qv::sim::MktDrive;

namespace {

constexpr std::int32_t kCountsPerRev = 4096;

const char* const kConfig =
    "// MKT Z axis\n"
    "0x3014, 0, 4,20,03,00,00\n"
    "0x605A, 0, 2,02,00\n";

}  // namespace

// A drive holding another dictionary: PDOs, parameter table, the file, the name and a save; the termination
// the drive reported is switched off and saved. The writes are compared with the golden trace.
TEST(MktInit, ConfigurationDictionaryAndTermination) {
    MktBench b("OLD", true);
    std::ofstream("DeviceConfigs/YQKR8-Z-02.ccr") << kConfig;
    b.driver->Set("ConfigFile", "DeviceConfigs/YQKR8-Z-02.ccr", 0);
    b.driver->SetValues("EncoderScaling", nullptr, 1, 125);
    b.driver->SetValues("PositionWindow", nullptr, 3, 10);
    b.driver->Set("SW Inhibit Time", nullptr, 2);
    b.driver->Set("HomingMethod", nullptr, 1);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    ExpectGolden("mkt_init.trace", b.drive->sdoTrace());
    EXPECT_STREQ(b.driver->version, "Axor-MKT Hw:0203 Sw:0417");
    EXPECT_EQ(b.drive->storedDictionaryName(), "YQKR8-Z-02");
    EXPECT_EQ(b.drive->saves(), 2);  // termination off, then the dictionary
    EXPECT_EQ(b.drive->value(0x306D, 0), 0u);
    EXPECT_EQ(b.drive->value(0x3014, 0), 800u);
    EXPECT_EQ(b.drive->value(0x1801, 3), 2500u);  // encoder refresh 250 ms
    EXPECT_EQ(b.drive->value(0x1800, 3), 20u);
    EXPECT_EQ(b.drive->value(0x1803, 1), 0x80000000u + 9);  // fourth PDOs off
    EXPECT_EQ(b.drive->value(0x1403, 1), 0x80000000u + 9);
    EXPECT_EQ(b.drive->mappingFaults(), 0);
    EXPECT_EQ(b.driver->positionWindow(), 3);  // 0x6067 wins over 0x302A

    b.drive->clearSdoWrites();
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    EXPECT_EQ(b.drive->sdoTrace().find("0x306E,"), std::string::npos) << "no second download";
    EXPECT_EQ(b.drive->saves(), 2);
    b.power();
}

TEST(MktInit, MissingConfigFileEndsTheStart) {
    MktBench b("OLD");
    b.driver->Set("ConfigFile", "DeviceConfigs/none.ccr", 0);
    EXPECT_EQ(b.start(), qvfdrv::InitMissingConfig);
}

// "CAN Address": the new id and the save marker, nothing else, and a restart; the restart saves and configures.
TEST(MktInit, CanAddressWritesTheIdThenRestartSaves) {
    MktBench b("", true);
    b.driver->Set("CAN Address", nullptr, 12);
    EXPECT_EQ(b.start(), qvfdrv::InitRestart);
    EXPECT_EQ(b.drive->sdoTrace(), "0x30B1,0,0x5356\n0x3002,0,0x0000000C\n");
    EXPECT_EQ(b.drive->saves(), 0);

    b.drive->clearSdoWrites();
    EXPECT_EQ(b.start(), qvfdrv::InitOk);
    EXPECT_EQ(b.drive->saves(), 2);  // the due save, and the termination the drive had on
    EXPECT_EQ(b.drive->value(0x30B1, 0), 0u);
    EXPECT_NE(b.drive->sdoTrace().find("0x1A02,"), std::string::npos) << "configured after the restart";
    b.power();
}

// The homed marker survives a restart of the controller: absolute moves are allowed without a new homing.
TEST(MktInit, HomedMarkerGivesReference) {
    struct Case {
        std::uint16_t marker;
        int code;  // of an absolute move
    };
    for (const Case c : {Case{0x484D, 0}, Case{0, 508}}) {
        SCOPED_TRACE(c.marker);
        MktBench b;
        b.drive->setValue(0x30B1, 0, c.marker);
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        EXPECT_EQ(b.driver->axes[0].refDone, c.code == 0);
        b.power();
        b.driver->Move(0, 0, 2000, 600, 3000, 3000, 0);
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 2000));
        EXPECT_EQ(b.driver->axes[0].errorWord, static_cast<std::uint32_t>(c.code));
        if (c.code == 0) { EXPECT_EQ(b.drive->position(), 2000); }
    }
}

// Emergencies: the alarm word of 0x1000, a warning row with and without the enabled bit, the STO power request,
// and the return to 0 that clears both texts and resets the fault.
TEST(MktStatus, EmergencyRows) {
    enum Kind { Alarm, Emergency, Warning };
    struct Case {
        const char* name;
        Kind kind;
        int value;  // alarm bit or emergency code
        bool enabled;
        int code, subcode;  // 0: nothing raised
        const char* error;
        const char* warning;
    };
    const Case cases[] = {
        {"STO alarm bit", Alarm, 5, true, 500, 6, "STO alarm", ""},
        {"alarm word of bit 31", Alarm, 31, true, 500, 32, "bit 31: unknown", ""},
        {"overcurrent", Emergency, 0x2310, true, 500, 0x2310, "Overcurrent", ""},
        {"STO power request", Emergency, 0xFF09, true, 515, 0, "Power requested while STO active", ""},
        {"voltage warning, drive off", Warning, 0x3200, false, 0, 0, "", "Power voltage out of range"},
        // Raised as an error: the warning text is kept but not reported, there being no warning code.
        {"voltage warning, drive enabled", Warning, 0x3200, true, 500, 0x3200, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MktBench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        if (c.enabled) b.power();
        const std::size_t before = b.codes().size();
        if (c.kind == Alarm) b.drive->injectAlarm(c.value);
        else if (c.kind == Emergency) b.drive->injectFault(static_cast<std::uint16_t>(c.value));
        else b.drive->warn(static_cast<std::uint16_t>(c.value));
        b.stepper.run(3);
        const std::vector<int> all = b.codes();
        if (c.code) {
            ASSERT_EQ(all.size(), before + 1);
            EXPECT_EQ(all.back(), c.code);
            EXPECT_EQ(b.lastValue1(), c.subcode);
        } else {
            EXPECT_EQ(all.size(), before);
        }
        EXPECT_EQ(b.message("ErrorMessage"), c.error);
        EXPECT_EQ(b.message("WarningMessage"), c.warning);
        EXPECT_EQ(b.driver->Get("ErrorMessage", nullptr, 0), c.code ? 1 : 0);
        if (c.kind != Warning) { EXPECT_EQ(b.driver->axes[0].fault, 1); }

        // The drive's error reset: texts gone, fault reset, powered again.
        if (c.kind == Warning) b.drive->warn(0);
        else b.driver->ResetFault();
        b.stepper.run(3);
        EXPECT_EQ(b.message("ErrorMessage"), "");
        EXPECT_EQ(b.message("WarningMessage"), "");
        EXPECT_EQ(b.driver->Get("WarningMessage", nullptr, 0), 0);
        b.power();
    }
}

// A motion whose drive flags an error without a code ends with the axis fault, not with a "500 / 0".
TEST(MktStatus, DriveErrorWithoutCodeRaisesDriverFault) {
    MktBench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.drive->setPowerRefused(true);
    b.driver->Jog(0, 1, 1, 100, 500, 500);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 200));
    ASSERT_EQ(b.codes().size(), 1u);
    EXPECT_EQ(b.codes()[0], 511);
}

// Free inputs are bits 16 and up of 0x60FD; an output no PDO carries is refused when it is bound.
TEST(MktStatus, DigitalPoints) {
    MktBench b;
    ImageVar<std::uint8_t> in1 = 0, in2 = 0, out1 = 0;
    b.driver->BindDigitalInput(0, 1, &in1);
    b.driver->BindDigitalInput(0, 2, &in2);
    qvtest::LogRingCapture log;
    b.driver->BindDigitalOutput(0, 1, &out1);
    bool logged = false;
    for (const std::string& line : log.Texts()) logged |= line.find("D.OUT:1 refused") != std::string::npos;
    EXPECT_TRUE(logged);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.drive->setValue(0x60FD, 0, 0x00020004);
    b.stepper.run(3);
    EXPECT_EQ(in1, 0);
    EXPECT_EQ(in2, 1);
    EXPECT_EQ(b.driver->axes[0].homeSwitch, 1);
    std::uint8_t before[3][8];
    std::memcpy(before, b.driver->out, sizeof before);
    out1 = 0xFF;
    b.stepper.run(1);
    EXPECT_EQ(std::memcmp(before, b.driver->out, sizeof before), 0);
}

// Homing by position setting: the drive takes the position and the homed marker; without power it retries
// three times and gives up.
TEST(MktMotion, Homing) {
    {
        MktBench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.drive->setPosition(-300);
        b.power();
        b.homeHere(1234);
        EXPECT_EQ(b.drive->position(), 1234);
        EXPECT_EQ(b.drive->value(0x30B1, 0), 0x484Du);
        EXPECT_EQ(b.drive->value(0x607C, 0), 0u);
        EXPECT_EQ(b.drive->value(0x6098, 0), 1u);  // the saved method is back
        EXPECT_EQ(b.driver->axes[0].refDone, 1);
        EXPECT_EQ(b.driver->controlword(), 0x0006);
        EXPECT_TRUE(b.codes().empty());
    }
    {
        MktBench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.drive->setPowerRefused(true);
        int pulses = 0;
        std::uint16_t last = 0;
        b.driver->Home(0, 100, 200);
        ASSERT_TRUE(b.stepper.runUntil(
            [&] {
                if (b.driver->controlword() == 0x0004 && last != 0x0004) ++pulses;
                last = b.driver->controlword();
                return b.idle();
            },
            2000));
        EXPECT_EQ(pulses, mkt::kHomePowerRetries);
        ASSERT_EQ(b.codes().size(), 1u);
        EXPECT_EQ(b.codes()[0], 502);
        EXPECT_GE(b.stepper.nowUs(), 4 * 1'000'000);  // four waits of a second
    }
    // A homing run that stops without its home: an error, and no homed marker for the next start to believe.
    for (const auto& [end, code] : {std::pair{Cia402Drive::HomingEnd::Error, 502},
                                    std::pair{Cia402Drive::HomingEnd::Interrupted, 508}}) {
        SCOPED_TRACE(code);
        MktBench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        b.drive->setHomingEnd(end);
        b.driver->Home(0, 100, 200);
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 5000));
        EXPECT_EQ(b.codes(), std::vector<int>{code});
        EXPECT_EQ(b.driver->axes[0].refDone, 0);
        EXPECT_NE(b.drive->value(0x30B1, 0), 0x484Du);
        EXPECT_FALSE(b.driver->WaitAxis(0));
    }
}

// Jog: speeds scaled by counts per revolution / 60; a speed change keeps the direction; the release stops it.
TEST(MktMotion, JogScalesAndKeepsDirection) {
    MktBench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    QVFaxis& ax = b.driver->axes[0];
    b.driver->Jog(0, 1, 0, 100, 500, 500);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.driver->state() == mkt::State::JOG_WAIT_RELEASE; }, 100));
    EXPECT_TRUE(ax.done.IsSet());
    EXPECT_EQ(b.drive->value(0x60FF, 0), static_cast<std::uint32_t>(-kCountsPerRev * 100 / 60));
    EXPECT_EQ(b.drive->value(0x6083, 0), static_cast<std::uint32_t>(kCountsPerRev * 500 / 60));
    ax.jog[0] = 150;
    b.stepper.run(2);
    EXPECT_EQ(b.drive->value(0x60FF, 0), static_cast<std::uint32_t>(-kCountsPerRev * 150 / 60));
    b.stepper.run(50);
    EXPECT_LT(b.drive->position(), 0);
    b.driver->Jog(0, 0, 0, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 1000));
    EXPECT_TRUE(b.codes().empty());
    EXPECT_EQ(b.drive->velocity(), 0);
}

// Stops during motion: the halt input during a jog and a move, the quick stop of Halt, the retarget of Stop.
TEST(MktMotion, StopKinds) {
    enum Motion { Jog, Move };
    enum How { HaltInput, QuickStop, QuickStopUnanswered, StopAt };
    struct Case {
        const char* name;
        Motion motion;
        How how;
        int code;
        std::uint16_t controlword;  // afterwards, before the idle power request changes it; 0: not checked
    };
    const Case cases[] = {
        {"halt during a jog", Jog, HaltInput, 510, 0x0006},
        {"halt during a move", Move, HaltInput, 510, 0x0006},
        {"quick stop of a move", Move, QuickStop, 0, 0},
        {"quick stop never acknowledged", Move, QuickStopUnanswered, 506, 0},
        {"stop at a position", Move, StopAt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MktBench b;
        b.drive->setValue(0x30B1, 0, 0x484D);
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        QVFaxis& ax = b.driver->axes[0];
        if (c.motion == Jog) b.driver->Jog(0, 1, 1, 100, 500, 500);
        else b.driver->Move(0, 0, 40000, 600, 3000, 3000, 0);
        const mkt::State running = c.motion == Jog ? mkt::State::JOG_WAIT_RELEASE : mkt::State::MOVE_WAIT;
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.driver->state() == running; }, 200));
        b.stepper.run(60);
        const double moving = b.drive->velocity();
        ASSERT_GT(moving, 0);
        if (c.how == QuickStopUnanswered) b.drive->stickBits(0x6041, 0, 0x0020, 0x0020);
        std::int32_t stopAt = 0;
        switch (c.how) {
        case HaltInput: ax.halt = 1; break;
        case QuickStop:
        case QuickStopUnanswered: b.driver->Halt(0); break;
        case StopAt:
            stopAt = static_cast<std::int32_t>(b.drive->position()) + 6000;
            b.driver->Stop(0, stopAt);
            break;
        }
        b.stepper.run(1);
        EXPECT_FALSE(b.idle()) << "the stop waits for the drive";
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 2000));
        const std::vector<int> codes = b.codes();
        if (c.code) {
            ASSERT_EQ(codes.size(), 1u);
            EXPECT_EQ(codes[0], c.code);
            EXPECT_FALSE(b.driver->WaitAxis(0));
        } else {
            EXPECT_TRUE(codes.empty());
            EXPECT_TRUE(b.driver->WaitAxis(0));
        }
        if (c.controlword) { EXPECT_EQ(b.driver->controlword(), c.controlword); }
        if (c.how == HaltInput) { EXPECT_EQ(b.drive->velocity(), 0) << "ended only once the drive had stopped"; }
        if (c.how == StopAt) {
            b.stepper.run(5);
            EXPECT_EQ(b.drive->position(), stopAt);
            EXPECT_EQ(b.drive->value(0x607A, 0), static_cast<std::uint32_t>(stopAt));
        }
    }
}

// Stops from a command thread while the loop thread runs the cycle: after each stop the first set-point the
// drive takes is that stop's position, never the one of the stop before (the position is stored before the
// stop request that hands it over). The stops alternate between two positions, so a stale one shows.
TEST(MktMotion, StopFromAnotherThreadSendsItsOwnPosition) {
    constexpr std::int32_t kFar = 2'000'000;
    constexpr std::int32_t kStops[2] = {300'000, 400'000};  // far beyond where the slow move gets to
    constexpr int kRounds = 500;
    constexpr auto kPatience = std::chrono::seconds(20);
    MktBench b;
    b.drive->setValue(0x30B1, 0, 0x484D);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    // However long the test thread is held up between a stop and the next, the move never times out.
    b.driver->axes[0].motionTimeoutMs = 0;
    b.driver->Move(0, 0, kFar, 20, 3000, 3000, 0);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.driver->state() == mkt::State::MOVE_WAIT; }, 200));

    // The loop thread steps the bus and the cycle while the drive has not yet taken the set-point the test waits
    // for, and notes each set-point the drive takes; at rest between (a move that overwrites the stop is not the
    // case here, and simulated time runs only as far as the case needs, however the threads are scheduled).
    auto setpoint = [&] { return static_cast<std::int32_t>(b.drive->value(0x607A, 0).value_or(0)); };
    std::atomic<std::int32_t> taken{setpoint()}, awaited{setpoint()};
    std::atomic<bool> end{false};
    std::mutex noted;
    std::vector<std::int32_t> setpoints;
    std::thread loop([&] {
        std::int32_t last = taken;
        while (!end) {
            if (awaited == last) {
                std::this_thread::yield();
                continue;
            }
            b.stepper.run(1);
            const std::int32_t now = setpoint();
            if (now == last) continue;
            last = now;
            {
                std::lock_guard lock(noted);
                setpoints.push_back(now);
            }
            taken = now;
        }
    });
    auto take = [&](std::int32_t value) {
        const auto limit = std::chrono::steady_clock::now() + kPatience;
        while (taken != value)
            if (std::chrono::steady_clock::now() > limit) return false;
            else std::this_thread::yield();
        return true;
    };
    int stale = 0, rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        b.driver->Move(0, 0, kFar, 20, 3000, 3000, 0);
        awaited = kFar;
        if (!take(kFar)) break;
        std::size_t from = 0;
        {
            std::lock_guard lock(noted);
            from = setpoints.size();
        }
        const std::int32_t position = kStops[rounds % 2];
        awaited = position;
        b.driver->Stop(0, position);
        if (!take(position)) break;
        std::lock_guard lock(noted);
        if (setpoints[from] != position) ++stale;
    }
    end = true;
    loop.join();
    EXPECT_EQ(rounds, kRounds) << "the drive stopped taking the set-points";
    EXPECT_EQ(stale, 0) << "stops whose first set-point was an earlier stop's position";
    EXPECT_TRUE(b.codes().empty());
}

// A jog to the software limit stops at a given position when Stop retargets it.
TEST(MktMotion, JogToLimitStopsWhereStopSays) {
    MktBench b;
    b.drive->setValue(0x30B1, 0, 0x484D);
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    QVFaxis& ax = b.driver->axes[0];
    ax.minPosition = 0;
    ax.maxPosition = 100000;
    b.driver->Jog(0, 1, 1, 100, 500, 500);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.driver->state() == mkt::State::MOVE_WAIT; }, 200));
    EXPECT_EQ(b.drive->value(0x607A, 0), 100000u);
    b.stepper.run(40);
    const std::int32_t p = b.driver->axes[0].actualPosition + 8;
    b.driver->Stop(0, p);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 2000));
    b.stepper.run(5);
    EXPECT_TRUE(b.codes().empty());
    EXPECT_EQ(b.drive->position(), p);
}
