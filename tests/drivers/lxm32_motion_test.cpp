// The LXM32 motion machines against the drive model: each motion ends normally, on a drive fault part-way, and
// when the drive does not do its part in time; refusals, halts and the blocking settings.
// Speeds are motor r/min and ramps r/min per second, as the drive takes them; at the default 131072 counts a
// turn, 25 r/min is about 55000 counts per second.
#include <future>

#include "lxm32_fixture.h"

using lxm32test::Lxm32Bench;
using qv::sim::Cia402Drive;

namespace {

enum class Motion { Home, AbsoluteMove, RelativeZero, JogRelease, Torque };
enum class Trouble { None, DriveFault, TimeOut, HomingError, HomingInterrupted };

const char* name(Motion m) {
    switch (m) {
    case Motion::Home: return "home";
    case Motion::AbsoluteMove: return "absolute move";
    case Motion::RelativeZero: return "relative move of 0";
    case Motion::JogRelease: return "jog with release";
    default: return "torque";
    }
}

struct Case {
    Motion motion;
    Trouble trouble;
    std::uint16_t driveError;  // injected part-way
    int code;                  // raised; 0 none
    int subcode;
};

}  // namespace

TEST(Lxm32Motion, EndPhaseCompletionAndRaisedError) {
    const Case cases[] = {
        {Motion::Home, Trouble::None, 0, 0, 0},
        {Motion::Home, Trouble::DriveFault, 0xA324, 500, 0xA324},
        {Motion::Home, Trouble::TimeOut, 0, 505, 0},
        {Motion::Home, Trouble::HomingError, 0, 502, 0},
        {Motion::Home, Trouble::HomingInterrupted, 0, 508, 0},
        {Motion::AbsoluteMove, Trouble::None, 0, 0, 0},
        {Motion::AbsoluteMove, Trouble::DriveFault, 0x1300, 515, 0x1300},
        {Motion::AbsoluteMove, Trouble::TimeOut, 0, 506, 0},
        {Motion::RelativeZero, Trouble::None, 0, 0, 0},
        {Motion::RelativeZero, Trouble::DriveFault, 0x7320, 500, 0x7320},
        {Motion::RelativeZero, Trouble::TimeOut, 0, 0, 0},
        {Motion::JogRelease, Trouble::None, 0, 0, 0},
        {Motion::JogRelease, Trouble::DriveFault, 0xA332, 500, 0xA332},
        {Motion::JogRelease, Trouble::TimeOut, 0, 501, 0},
        {Motion::Torque, Trouble::None, 0, 0, 0},
        {Motion::Torque, Trouble::DriveFault, 0x1300, 515, 0x1300},
        {Motion::Torque, Trouble::TimeOut, 0, 501, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.motion)) + (c.trouble == Trouble::None                ? ", normal"
                                                   : c.trouble == Trouble::DriveFault        ? ", drive fault"
                                                   : c.trouble == Trouble::HomingError       ? ", homing error"
                                                   : c.trouble == Trouble::HomingInterrupted ? ", interrupted"
                                                                                             : ", time-out"));
        Lxm32Bench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        QVFaxis& ax = b.driver->axes[0];
        if (c.motion == Motion::AbsoluteMove) b.home();
        if (c.trouble == Trouble::TimeOut) {
            if (c.motion == Motion::JogRelease || c.motion == Motion::Torque) b.drive->setModeStuck(true);
            else b.drive->setStalled(true);
        }
        if (c.trouble == Trouble::HomingError) b.drive->setHomingEnd(Cia402Drive::HomingEnd::Error);
        if (c.trouble == Trouble::HomingInterrupted) b.drive->setHomingEnd(Cia402Drive::HomingEnd::Interrupted);
        const std::size_t before = b.codes().size();
        switch (c.motion) {
        case Motion::Home: b.driver->Home(0, 6000, 60000); break;
        case Motion::AbsoluteMove: b.driver->Move(0, 0, 200000, 50, 200, 200, 0); break;
        case Motion::RelativeZero: b.driver->Move(0, 1, 0, 50, 200, 200, 0); break;
        case Motion::JogRelease: b.driver->Jog(0, 1, 1, 25, 200, 200); break;
        case Motion::Torque: b.driver->MoveVelocity(0, 1, 1, 20, 1000); break;
        }
        b.stepper.run(50);
        if (c.trouble == Trouble::DriveFault) b.drive->injectFault(c.driveError);
        if (c.motion == Motion::JogRelease) b.driver->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
        if (c.motion == Motion::Torque) b.driver->MoveVelocity(0, 0, 1, 0, 0);
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 100'000)) << static_cast<int>(b.driver->state());
        EXPECT_TRUE(ax.done.IsSet());
        const std::vector<int> all = b.codes();
        const std::vector<int> raised(all.begin() + static_cast<long>(before), all.end());
        if (c.code == 0) {
            EXPECT_TRUE(raised.empty()) << raised.front();
            EXPECT_EQ(ax.errorWord, 0u);
        } else {
            ASSERT_EQ(raised.size(), 1u);
            EXPECT_EQ(raised[0], c.code);
            EXPECT_EQ(b.lastValue1(), c.subcode);
            EXPECT_FALSE(b.driver->WaitAxis(0));
        }
        if (c.trouble == Trouble::None && c.motion == Motion::AbsoluteMove) {
            EXPECT_EQ(b.drive->position(), 200000);
        }
        if (c.motion == Motion::Home && c.trouble != Trouble::DriveFault) {
            // Only a homing that attained its home leaves the drive referenced ("ref_ok", bit 15).
            EXPECT_EQ((b.model->value(0x6041, 0).value_or(0) & 0x8000) != 0, c.trouble == Trouble::None);
        }
    }
}

// Requests the drive or the axis refuses before anything moves.
TEST(Lxm32Motion, RefusedAndHaltedMoves) {
    struct Refusal {
        const char* name;
        bool homeFirst;
        std::int32_t target;
        bool haltPartWay;
        int code;
    };
    const Refusal cases[] = {
        {"absolute before homing", false, 1000, false, 508},
        {"target beyond the software limit", true, 900000, false, 509},
        {"halted part-way", true, 400000, true, 510},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Lxm32Bench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        QVFaxis& ax = b.driver->axes[0];
        ax.minPosition = -500000;
        ax.maxPosition = 500000;
        if (c.homeFirst) b.home();
        b.driver->Move(0, 0, c.target, 25, 200, 200, 0);
        if (c.haltPartWay) {
            b.stepper.run(100);
            ax.halt = 1;
        }
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 20'000));
        ASSERT_FALSE(b.codes().empty());
        EXPECT_EQ(b.codes().back(), c.code);
        EXPECT_EQ(ax.errorWord, static_cast<std::uint32_t>(c.code));
        if (!c.haltPartWay) {
            EXPECT_EQ(b.model->value(0x607A, 0), 0u) << "no target written before the refusal";
        }
    }
}

// The drive passes through switch-on disabled whenever it comes back to power: after a fault reset, and after the
// power-off delay once power is asked for again. A move asked for then, with the power requested and neither
// halt nor fault, waits for the power and runs; without the power request it is still refused.
TEST(Lxm32Motion, MoveWhileTheDriveSwitchesOnWaitsForPower) {
    enum class Back { FaultReset, PowerAgain, NoPower };
    const std::pair<Back, const char*> cases[] = {
        {Back::FaultReset, "right after a fault reset"},
        {Back::PowerAgain, "power asked for again after the power-off delay"},
        {Back::NoPower, "power still withdrawn"},
    };
    for (const auto& [back, label] : cases) {
        SCOPED_TRACE(label);
        Lxm32Bench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        b.home();
        QVFaxis& ax = b.driver->axes[0];
        if (back == Back::FaultReset) {
            b.drive->injectFault(0x4102);
            ASSERT_TRUE(b.stepper.runUntil([&] { return ax.fault == 1; }, 200));
            ASSERT_TRUE(b.driver->ResetFault());
        } else {
            ax.power = 0;
            b.stepper.run(600);  // past the power-off delay: the drive is switched off
            ASSERT_EQ(b.drive->power(), Cia402Drive::Power::SwitchOnDisabled);
            ax.power = back == Back::PowerAgain ? 1 : 0;
        }
        const std::size_t before = b.codes().size();
        b.driver->Move(0, 0, 200000, 50, 200, 200, 0);
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 20'000));
        if (back == Back::NoPower) {
            EXPECT_EQ(ax.errorWord, 510u);
            continue;
        }
        const std::vector<int> codes = b.codes();
        EXPECT_EQ(std::vector<int>(codes.begin() + static_cast<long>(std::min(before, codes.size())), codes.end()),
                  std::vector<int>{});
        EXPECT_EQ(ax.errorWord, 0u);
        EXPECT_EQ(b.drive->position(), 200000);
    }
}

// A target changed while the move runs is acknowledged again and reached.
TEST(Lxm32Motion, TargetChangedMidMove) {
    Lxm32Bench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    b.home();
    b.driver->Move(0, 0, 300000, 25, 200, 200, 0);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.driver->state() == lxm32::State::MOVE_WAIT; }, 1000));
    b.stepper.run(200);
    b.driver->axes[0].target = 100000;
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 20'000));
    EXPECT_TRUE(b.codes().empty());
    EXPECT_EQ(b.drive->position(), 100000);
    EXPECT_EQ(b.driver->axes[0].actualPosition, 100000);
}

// A drive that flags an operating-mode error without an error code still ends the move with an error.
TEST(Lxm32Motion, ModeErrorWithoutCodeRaisesDriverFault) {
    Lxm32Bench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    b.home();
    b.drive->setModeErrorOnStart(true);
    b.driver->Move(0, 1, 5000, 25, 200, 200, 0);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 20'000));
    ASSERT_FALSE(b.codes().empty());
    EXPECT_EQ(b.codes().back(), 511);
    EXPECT_FALSE(b.driver->WaitAxis(0));
}

// The blocking "MoveTo..." settings, run from another thread while the cycle goes on.
TEST(Lxm32Motion, MoveToLastPosition) {
    struct Step {
        const char* name;
        std::int32_t lastEnd;       // where the last relative move ended
        std::int32_t turnedTo;      // the shaft turned by hand to here since
        std::int32_t range;
        std::int32_t expected;      // position afterwards
    };
    const Step cases[] = {
        {"within range", -100, -50, 1000, -100},
        {"out of range", -100, 5000, 1000, 5000},
        // The counter wrap of the default scaling is far beyond any range: no move.
        {"wrapped past zero", -100, 50, 1000, 50},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.name);
        Lxm32Bench b;
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        b.home();
        b.driver->Move(0, 1, c.lastEnd, 25, 200, 200, 0);
        ASSERT_TRUE(b.stepper.runUntil([&] { return b.idle(); }, 20'000));
        b.drive->setPosition(c.turnedTo);
        b.stepper.run(20);
        auto done = std::async(std::launch::async, [&] {
            return b.driver->SetValues("MoveToLastPositionIfWithinRange", nullptr, c.range, 20000);
        });
        ASSERT_TRUE(b.stepper.runUntil(
            [&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 20'000));
        EXPECT_EQ(done.get(), 1);
        b.stepper.run(5);
        EXPECT_NEAR(b.drive->position(), c.expected, 1);
    }
}

// The idle power-off waits for the drive to report it; a drive that never does holds requests back only so long.
TEST(Lxm32Motion, UnconfirmedPowerOffDoesNotHoldRequestsForEver) {
    Lxm32Bench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    b.model->stickBits(0x6041, 0, 0x0006, 0x0006);
    b.driver->axes[0].power = 0;
    b.stepper.run(600);  // past the power-off delay: the controlword is cleared and the answer awaited
    EXPECT_EQ(b.driver->controlword(), 0);
    b.driver->Move(0, 1, 0, 1000, 1000, 1000, 0);
    EXPECT_TRUE(b.stepper.runUntil([&] { return !b.driver->IsBusy(0); }, lxm32::kModeWaitLimitMs + 1000));
    EXPECT_EQ(b.driver->axes[0].errorWord, 510u);  // served, and refused: the drive is switched off
}

// With software limits and a reference, a jog runs as a move to the limit; its release slows the axis, stops it
// by a quick stop and releases the quick stop again.
TEST(Lxm32Motion, JogToLimitStopsByQuickStop) {
    Lxm32Bench b;
    ASSERT_EQ(b.start(), qvfdrv::InitOk);
    b.power();
    b.home();
    QVFaxis& ax = b.driver->axes[0];
    ax.minPosition = -100000;
    ax.maxPosition = 100000;
    b.driver->Jog(0, 1, 1, 20, 200, 200);
    ASSERT_TRUE(b.stepper.runUntil([&] { return b.driver->state() == lxm32::State::MOVE_WAIT; }, 1000));
    EXPECT_TRUE(ax.done.IsSet());  // a jog releases its caller at its start
    EXPECT_EQ(b.model->value(0x607A, 0), 100000u);
    b.stepper.run(300);
    b.driver->Jog(0, 0, 1, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
    bool sawQuickStop = false;
    ASSERT_TRUE(b.stepper.runUntil(
        [&] {
            sawQuickStop |= b.drive->power() == Cia402Drive::Power::QuickStopActive;
            return b.idle();
        },
        5000));
    EXPECT_TRUE(sawQuickStop);
    EXPECT_TRUE(b.codes().empty());
    EXPECT_GT(b.drive->position(), 0);
    EXPECT_LT(b.drive->position(), 100000);
    EXPECT_TRUE(b.stepper.runUntil([&] { return b.drive->power() == Cia402Drive::Power::OperationEnabled; }, 100));
}
