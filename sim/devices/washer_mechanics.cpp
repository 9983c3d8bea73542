/*
 * Moves the tank, the blade and its turn by elapsed simulated time, driven by the I/O module's
 * outputs, and shows the result on its inputs. Positions are counted in microseconds of travel, so
 * an end is reached when the count equals the full travel time. step() reads outputs, moves, then
 * writes sensors, so the inputs it sets match the outputs it has just read.
 */
#include "sim/devices/washer_mechanics.h"

#include <algorithm>

#include "sim/devices/impact67.h"
#include "sim/devices/m200.h"

namespace qv::sim {

namespace {
enum Out { MoveUp = 1, BladeUp = 2, Water1 = 3, BladeRotate = 5, BladeUnlock = 6, Water2 = 7 };
enum In { BladeUpIn = 1, RotatedDownIn = 2, WasherUpIn = 5, RotatedUpIn = 6, DrawerIn = 8 };

std::int64_t moveToward(std::int64_t value, bool up, std::int64_t by, std::int64_t top) {
    return std::clamp(up ? value + by : value - by, std::int64_t{0}, top);
}
}  // namespace

WasherMechanics::WasherMechanics(std::shared_ptr<Impact67Model> io, std::shared_ptr<M200Model> motor)
    : io_(std::move(io)), motor_(std::move(motor)) {}

void WasherMechanics::step(std::int64_t nowUs) {
    // last_ starts at -1, so the first call moves nothing.
    const std::int64_t dt = last_ < 0 ? 0 : nowUs - last_;
    last_ = nowUs;

    if (!tankStuck_) tank_ = moveToward(tank_, io_->output(MoveUp), dt, kTravelUs);
    if (!bladeStuck_) {
        // Driving up wins over falling. A 10 ms step lowers the blade by 10,000 * 300,000 /
        // 200,000 = 15,000.
        const bool unlocked = io_->output(BladeUnlock);
        // The blade rises when driven up; an unlocked blade falls under its own weight and turns as driven.
        if (io_->output(BladeUp)) blade_ = moveToward(blade_, true, dt, kBladeRaiseUs);
        else if (unlocked) blade_ = moveToward(blade_, false, dt * kBladeRaiseUs / kBladeFallUs, kBladeRaiseUs);
        // Locked and not driven, the turn holds.
        if (unlocked || io_->output(BladeRotate)) turn_ = moveToward(turn_, io_->output(BladeRotate), dt, kBladeTurnUs);
    }
    for (int line = 0; line < 2; ++line) {
        waterNow_[line] = io_->output(line == 0 ? Water1 : Water2);
        if (waterNow_[line]) waterOnUs_[line] += dt;
    }

    bool bladeSensor = bladeUp();
    if (bouncePeriodUs_ > 0) {
        bounceClock_ += dt;
        if (bounceClock_ >= bouncePeriodUs_) {
            bounceClock_ = 0;
            bladeSensor = false;
        }
    }
    io_->setInput(WasherUpIn, washerUp());
    io_->setInput(BladeUpIn, bladeSensor);
    io_->setInput(RotatedUpIn, bladeRotatedUp());
    io_->setInput(RotatedDownIn, bladeRotatedDown());
    io_->setInput(DrawerIn, drawer_);
    motor_->setInput(1, thermal_[0]);
    motor_->setInput(2, thermal_[1]);
}

}  // namespace qv::sim
