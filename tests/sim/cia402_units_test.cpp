// The units the simulated servo drives take: the Lexium turns r/min and r/min per second into user units through
// its position scaling (and its velocity and ramp scalings where they are set), as the real drive does; the MKT
// takes counts per second, which its driver sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/cia402_drive.h"
#include "sim/devices/mkt_drive.h"

namespace {

using qv::sim::Cia402Drive;

void write(Cia402Drive& d, std::uint16_t index, std::uint8_t sub, std::int64_t value, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    const auto raw = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    ASSERT_EQ(d.sdoWrite(index, sub, bytes.data(), size), 0u) << std::hex << index << ":" << int(sub);
}

// Powered up in profile velocity mode, stepped by 1 ms.
void enable(Cia402Drive& d, std::int64_t& now) {
    write(d, Cia402Drive::kMode, 0, 3, 1);
    for (std::uint16_t cw : {0x06, 0x07, 0x0F}) {
        write(d, Cia402Drive::kControlword, 0, cw, 2);
        for (int i = 0; i < 10; ++i) d.step(now += 1000);
    }
    ASSERT_EQ(d.power(), Cia402Drive::Power::OperationEnabled);
}

std::int32_t actualVelocity(const Cia402Drive& d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(d.value(Cia402Drive::kVelocity, 0).value_or(0)));
}

}  // namespace

TEST(Cia402Units, VelocityAndRampsInTheDrivesOwnUnits) {
    struct Case {
        const char* name;
        bool lexium;
        std::int32_t unitsPerTurn, turns;  // 0x3006:07 / 0x3006:08 (0: the factory's)
        std::int32_t velocityNum, velocityDen, rampNum, rampDen;  // 0x3006:22/21 and 0x3006:31/30 (0: factory)
        std::int32_t velocity, acceleration;  // written to 0x60FF and 0x6083/0x6084
        double unitsPerSecond, unitsPerSecond2;  // what the axis then does
    };
    const Case cases[] = {
        {"Lexium, factory scaling: r/min of 131072 counts", true, 0, 0, 0, 0, 0, 0, 60, 600, 131072, 1310720},
        {"Lexium, the carriage's scaling", true, 56692913, 10000, 0, 0, 0, 0, 600, 6000, 56692.913, 566929.13},
        {"Lexium, velocity in 0.1 r/min, ramps in 10 r/min/s", true, 32768, 1, 1, 10, 10, 1, 600, 60, 32768, 327680},
        {"MKT: counts per second", false, 0, 0, 0, 0, 0, 0, 20000, 100000, 20000, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Cia402Drive> d;
        if (c.lexium) d = Cia402Drive::makeLxm32(1);
        else d = qv::sim::MktDrive::make(1);
        if (c.unitsPerTurn) {
            write(*d, Cia402Drive::kScaling, Cia402Drive::kPositionDenominator, c.unitsPerTurn, 4);
            write(*d, Cia402Drive::kScaling, Cia402Drive::kPositionNumerator, c.turns, 4);
        }
        if (c.velocityNum) {
            write(*d, Cia402Drive::kScaling, Cia402Drive::kVelocityNumerator, c.velocityNum, 4);
            write(*d, Cia402Drive::kScaling, Cia402Drive::kVelocityDenominator, c.velocityDen, 4);
        }
        if (c.rampNum) {
            write(*d, Cia402Drive::kScaling, Cia402Drive::kRampNumerator, c.rampNum, 4);
            write(*d, Cia402Drive::kScaling, Cia402Drive::kRampDenominator, c.rampDen, 4);
        }
        std::int64_t now = 0;
        enable(*d, now);
        write(*d, Cia402Drive::kAcceleration, 0, c.acceleration, 4);
        write(*d, Cia402Drive::kDeceleration, 0, c.acceleration, 4);
        write(*d, Cia402Drive::kTargetVelocity, 0, c.velocity, 4);
        // Half the ramp: the speed reached tells the acceleration; then at speed for one second.
        const double rampSeconds = c.unitsPerSecond / c.unitsPerSecond2;
        const int rampMs = static_cast<int>(rampSeconds * 1000);
        const double start = d->position();
        for (int i = 0; i < rampMs / 2; ++i) d->step(now += 1000);
        EXPECT_NEAR(d->velocity(), c.velocity / 2.0, c.velocity * 0.01);
        for (int i = rampMs / 2; i < rampMs + 10; ++i) d->step(now += 1000);
        EXPECT_DOUBLE_EQ(d->velocity(), c.velocity);
        EXPECT_EQ(actualVelocity(*d), c.velocity) << "0x606C in the velocity unit";
        const double before = d->position();
        for (int i = 0; i < 1000; ++i) d->step(now += 1000);
        EXPECT_NEAR(d->position() - before, c.unitsPerSecond, c.unitsPerSecond * 1e-6);
        EXPECT_GT(before, start);
    }
}
