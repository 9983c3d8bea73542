/*
 * Models the media loops before and after the belt from the speeds of three drives. Each step
 * turns motor speeds into media speeds, integrates the differences into two loop positions from 0
 * (top) to 1 (bottom), and publishes them as analog words on the I/O model together with the
 * digital inputs. mutex_ guards this state; it is released before calls into the drives or the I/O
 * model. Missing drives count as standing still.
 */
#include "sim/devices/roll_mechanics.h"

#include <algorithm>
#include <cmath>

#include "sim/devices/cia402_drive.h"
#include "sim/devices/vzb112.h"

namespace qv::sim {

namespace {
constexpr double kPi = 3.14159265358979;
constexpr double kFullScale = 500;  // a standard dancer's reading at the top of the raw span
constexpr std::uint16_t kInputs = Vzb112Model::kInputBase + 1, kAnalogInputs = Vzb112Model::kInputBase + 2;

// Media speed (mm/s) of a drive turning at rpm through its gear on a roller of the diameter.
double mediaSpeed(double rpm, double gearRatio, double diameter) { return rpm / 60.0 / gearRatio * kPi * diameter; }
}  // namespace

RollMechanics::RollMechanics(std::shared_ptr<Vzb112Model> io, std::shared_ptr<Cia402Drive> belt,
                             std::shared_ptr<Cia402Drive> unwinder, std::shared_ptr<Cia402Drive> winder)
    : RollMechanics(std::move(io), std::move(belt), std::move(unwinder), std::move(winder), Geometry{}) {}

RollMechanics::RollMechanics(std::shared_ptr<Vzb112Model> io, std::shared_ptr<Cia402Drive> belt,
                             std::shared_ptr<Cia402Drive> unwinder, std::shared_ptr<Cia402Drive> winder,
                             Geometry geometry)
    : io_(std::move(io)), belt_(std::move(belt)), unwinder_(std::move(unwinder)), winder_(std::move(winder)),
      geometry_(geometry) {
    publish();
}

void RollMechanics::step(std::int64_t nowUs) {
    const Geometry& g = geometry_;
    // Each drive is asked on its own, outside this lock: the models take their own locks.
    const double beltRpm = belt_ ? belt_->velocity() : 0;
    const double unwinderRpm = unwinder_ ? unwinder_->velocity() : 0;
    const double winderRpm = winder_ ? winder_->velocity() : 0;
    {
        std::lock_guard lock(mutex_);
        // While last_ is negative there is no earlier time to measure from, so the step only
        // records the time and moves nothing.
        const double dt = last_ < 0 ? 0 : static_cast<double>(nowUs - last_) / 1e6;
        last_ = nowUs;
        // For example, 600 rpm through a gear ratio of 10 on a 100 mm roller is one turn a second,
        // about 314 mm/s.
        const double belt = mediaSpeed(beltRpm, g.beltGearRatio, g.beltRollerDiameter);
        const double released = g.unwinderSense * mediaSpeed(unwinderRpm, g.unwinderGearRatio, g.unwinderDiameter);
        // The minus sign makes a negative motor speed wind media up when winderSense is positive,
        // opposite to the unwinder's convention.
        const double wound = -g.winderSense * mediaSpeed(winderRpm, g.winderGearRatio, g.winderDiameter);
        beltTravel_ += belt * dt;
        // A dancer at its end stops there: the media slips on the belt or the roll rather than stretch.
        if (outOfMedia_) unwinderLoop_ = 1;
        else unwinderLoop_ = std::clamp(unwinderLoop_ + (released - belt) * dt / g.loopTravel, 0.0, 1.0);
        winderLoop_ = std::clamp(winderLoop_ + (belt - wound) * dt / g.loopTravel, 0.0, 1.0);
    }
    publish();
}

// Linear between the two end readings. It takes no lock, so publish can call it while holding
// mutex_.
double RollMechanics::sensorOf(double loop) const {
    return geometry_.sensorAtTop + loop * (geometry_.sensorAtBottom - geometry_.sensorAtTop);
}

// Takes mutex_ itself, so callers leave their own locked block first. The values are copied under
// the lock and written to the I/O model after it is released.
void RollMechanics::publish() {
    std::uint16_t raw[2], inputs;
    {
        std::lock_guard lock(mutex_);
        // Readings from 0 to 500 map onto the full 16 bits: 250 becomes 0x8000, sent below as low
        // byte 0x00 and high byte 0x80. The reading has to stay in that span to fit the word.
        raw[0] = static_cast<std::uint16_t>(std::lround(sensorOf(unwinderLoop_) / kFullScale * 0xFFFF));
        raw[1] = static_cast<std::uint16_t>(std::lround(sensorOf(winderLoop_) / kFullScale * 0xFFFF));
        inputs = inputs_;
    }
    // Without an I/O model the loops still move and can be read through the getters.
    if (!io_) return;
    io_->setValue(kInputs, 1, inputs & 0xFF);
    io_->setValue(kInputs, 2, inputs >> 8);
    for (int channel = 0; channel < 2; ++channel) {
        io_->setValue(kAnalogInputs, static_cast<std::uint8_t>(2 * channel + 1), raw[channel] & 0xFF);
        io_->setValue(kAnalogInputs, static_cast<std::uint8_t>(2 * channel + 2), raw[channel] >> 8);
    }
}

double RollMechanics::unwinderLoop() const {
    std::lock_guard lock(mutex_);
    return unwinderLoop_;
}
double RollMechanics::winderLoop() const {
    std::lock_guard lock(mutex_);
    return winderLoop_;
}
double RollMechanics::unwinderSensor() const { return sensorOf(unwinderLoop()); }
double RollMechanics::winderSensor() const { return sensorOf(winderLoop()); }
double RollMechanics::beltTravel() const {
    std::lock_guard lock(mutex_);
    return beltTravel_;
}

void RollMechanics::setLoops(double unwinder, double winder) {
    {
        std::lock_guard lock(mutex_);
        unwinderLoop_ = std::clamp(unwinder, 0.0, 1.0);
        winderLoop_ = std::clamp(winder, 0.0, 1.0);
    }
    publish();
}

void RollMechanics::setInput(Input input, bool on) {
    {
        std::lock_guard lock(mutex_);
        // Inputs count from 1, so input 9 is bit 8 and appears as the lowest bit of sub-index 2.
        const std::uint16_t bit = static_cast<std::uint16_t>(1u << (input - 1));
        inputs_ = on ? inputs_ | bit : inputs_ & ~bit;
    }
    publish();
}

void RollMechanics::runOutOfMedia(bool out) {
    {
        std::lock_guard lock(mutex_);
        outOfMedia_ = out;
        // The loop drops at once rather than with the next step. When media is back it starts from
        // the bottom and rises only as the belt takes more than the unwinder releases.
        if (out) unwinderLoop_ = 1;
    }
    publish();
}

}  // namespace qv::sim
