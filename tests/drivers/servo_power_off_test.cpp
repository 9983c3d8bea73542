// Both CiA 402 servo drives keep the drive powered for the "PowerTimeout" delay after the Power request is
// withdrawn, however long the axis stood powered since its last motion ended.
#include <cstdint>
#include <string>

#include "lxm32_fixture.h"
#include "mkt_fixture.h"

namespace {

constexpr std::int64_t kPowerTimeoutUs = 500'000;  // the drivers' default "PowerTimeout"

enum class Drive { Lxm32, Mkt };

struct Case {
    Drive drive;
    std::int64_t withdrawAfterMs;  // after the last motion end
};

// A short relative move ends; Power stays requested for a while, then is withdrawn. Answers how long after the
// withdrawal the controlword was cut to 0, -1 when it never was.
template <class Bench>
std::int64_t cutAfterWithdrawal(Bench& b, std::int32_t distance, std::int32_t speed, std::int32_t ramp,
                                std::int64_t withdrawAfterMs) {
    if (b.start() != qvfdrv::InitOk) return -2;
    b.power();
    b.driver->Move(0, 1, distance, speed, ramp, ramp, 0);
    if (!b.stepper.runUntil([&] { return b.idle(); }, 5000)) return -3;
    b.stepper.runFor(withdrawAfterMs * 1000);
    if (b.driver->controlword() == 0) return -4;
    b.driver->axes[0].power = 0;
    const std::int64_t withdrawn = b.stepper.nowUs();
    std::int64_t cut = -1;
    b.stepper.runUntil(
        [&] {
            if (b.driver->controlword() == 0) cut = b.stepper.nowUs() - withdrawn;
            return cut >= 0;
        },
        static_cast<int>(3 * kPowerTimeoutUs / b.stepper.periodUs()));
    return cut;
}

}  // namespace

TEST(ServoPowerOff, ControlwordHeldForTheDelayFromTheWithdrawal) {
    const Case cases[] = {
        {Drive::Lxm32, 10}, {Drive::Lxm32, 400}, {Drive::Lxm32, 2000},
        {Drive::Mkt, 10},   {Drive::Mkt, 400},   {Drive::Mkt, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drive == Drive::Lxm32 ? "LXM32" : "MKT") + ", Power withdrawn " +
                     std::to_string(c.withdrawAfterMs) + " ms after the motion end");
        std::int64_t cut = 0, period = 0;
        if (c.drive == Drive::Lxm32) {
            lxm32test::Lxm32Bench b;
            cut = cutAfterWithdrawal(b, 5000, 50000, 400000, c.withdrawAfterMs);
            period = b.stepper.periodUs();
        } else {
            mkttest::MktBench b;
            cut = cutAfterWithdrawal(b, 100, 600, 3000, c.withdrawAfterMs);
            period = b.stepper.periodUs();
        }
        ASSERT_GE(cut, 0) << "set-up failed or never cut";
        EXPECT_GE(cut, kPowerTimeoutUs) << "held for the whole delay";
        EXPECT_LE(cut, kPowerTimeoutUs + 2 * period) << "cut once the delay is over";
    }
}
