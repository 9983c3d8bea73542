/*
 * Simulates tank pressures, the meniscus and eight ink levels from the outputs that the controller
 * writes into the board's dictionary. Each step integrates these quantities over the elapsed time,
 * and publish turns them into raw sensor words and level inputs. The setters change the same state
 * under the model's mutex, and those for pressures and levels publish at once, so a test sees its
 * value without waiting for a step.
 */
#include "sim/devices/pmu_pneumatics.h"

#include <algorithm>
#include <cmath>

#include "sim/devices/vzb_motion_board.h"

namespace qv::sim {

namespace {
// Output bits of 0x6200 sub 2 (D.OUT:n is bit n-1).
constexpr std::uint64_t kHighPressure = 1u << 1, kAir = 1u << 2, kVacuum = 1u << 3, kPositiveTank = 1u << 4,
                        kVacuumTank = 1u << 5, kCompressor = 1u << 6;
constexpr std::uint8_t kDegasserBit = 1u << 2;  // D.IN:19: 0x6000 sub 3 bit 2

// Negative readings go out as 16-bit two's complement. A meniscus of -300 mbar with zeroRaw 992
// gives a standard reading of -232, sent as 65304.
std::uint64_t word(int raw) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(std::clamp(raw, -32768, 65535))); }
}  // namespace

PmuPneumatics::PmuPneumatics(std::uint8_t nodeId) : Vzb184Model(nodeId) {
    // 60 percent lies between the default minimum of 40 and maximum of 90, so neither level sensor
    // of a tank is on at the start.
    level_.fill(60);
    publish();
}

void PmuPneumatics::attachCarriage(std::shared_ptr<VzbMotionBoard> carriage) {
    std::lock_guard lock(mutex());
    carriage_ = std::move(carriage);
    publish();
}

// A straight line through two points: 0 mbar reads 185 and 4700 mbar reads 3170. Higher pressures
// continue on the same line.
int PmuPneumatics::positiveRaw(double mbar) { return static_cast<int>(std::lround(185 + mbar * (3170 - 185) / 4700.0)); }
int PmuPneumatics::vacuumRaw(double mbar) { return static_cast<int>(std::lround(180 + mbar * (598 - 180) / 689.0)); }
// This reading falls as the pressure rises: -100 mbar gives 14745, 0 gives 8272 and 95.2 gives
// 2110.
int PmuPneumatics::hpsRaw(double mbar) {
    return static_cast<int>(std::lround(14745 + (mbar * 100 + 10000) * (2110 - 14745) / 19520.0));
}
// With the default zeroRaw, 0 mbar reads 992 and 100 mbar reads 1400; changing zeroRaw shifts the
// whole line.
int PmuPneumatics::standardRaw(double mbar) const {
    return static_cast<int>(std::lround(physics_.zeroRaw + mbar * 100 * (1400 - 992) / 10000.0));
}
double PmuPneumatics::regulatorMbar(int raw) { return raw * 75.0 / 2360.0; }

double PmuPneumatics::vacuum() const {
    std::lock_guard lock(mutex());
    return vacuum_;
}
double PmuPneumatics::positive() const {
    std::lock_guard lock(mutex());
    return positive_;
}
double PmuPneumatics::meniscus() const {
    std::lock_guard lock(mutex());
    return meniscus_;
}
double PmuPneumatics::level(int colour) const {
    std::lock_guard lock(mutex());
    // The mask keeps the index within the eight tanks, so colour 8 means tank 0 again.
    return level_[static_cast<std::size_t>(colour & 7)];
}

void PmuPneumatics::setVacuum(double mbar) {
    std::lock_guard lock(mutex());
    vacuum_ = mbar;
    publish();
}
void PmuPneumatics::setPositive(double mbar) {
    std::lock_guard lock(mutex());
    positive_ = mbar;
    publish();
}
void PmuPneumatics::setMeniscus(double mbar) {
    std::lock_guard lock(mutex());
    meniscus_ = mbar;
    publish();
}
void PmuPneumatics::setLevel(int colour, double percent) {
    std::lock_guard lock(mutex());
    level_[static_cast<std::size_t>(colour & 7)] = percent;
    publish();
}
void PmuPneumatics::setDraw(int colour, double percentPerS) {
    std::lock_guard lock(mutex());
    draw_[static_cast<std::size_t>(colour & 7)] = percentPerS;
}
void PmuPneumatics::setMainTankLow(int colour, bool low) {
    std::lock_guard lock(mutex());
    // The inputs share one word, so it is read, changed in one bit and written back under the
    // lock; the other tanks' bits stay as they were.
    std::uint64_t bits = value(kInputs, 1).value_or(0);
    const std::uint64_t bit = 1u << (colour & 7);
    setValue(kInputs, 1, low ? bits | bit : bits & ~bit);
}
void PmuPneumatics::setDegasserTrap(bool on) {
    std::lock_guard lock(mutex());
    std::uint64_t bits = value(kInputs, 3).value_or(0);
    setValue(kInputs, 3, on ? bits | kDegasserBit : bits & ~static_cast<std::uint64_t>(kDegasserBit));
}
void PmuPneumatics::setExternalAir(double mbar) {
    std::lock_guard lock(mutex());
    externalAir_ = mbar;
}
void PmuPneumatics::setCompressorBroken(bool broken) {
    std::lock_guard lock(mutex());
    compressorBroken_ = broken;
}
void PmuPneumatics::setPumpsBroken(bool broken) {
    std::lock_guard lock(mutex());
    pumpsBroken_ = broken;
}

void PmuPneumatics::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    Vzb184Model::onStep(nowUs, elapsedUs);
    const double dt = elapsedUs / 1e6;
    // With no time passed the base board has still had its step, but the physics and the published
    // words stay as they are.
    if (dt <= 0) return;
    auto& od = dictionary();
    const std::uint64_t out = od.get(kOutputs, 2).value_or(0);
    const bool compressor = (out & kCompressor) && !compressorBroken_;
    if (compressor && (out & kVacuumTank)) vacuum_ = std::min(physics_.vacuumMax, vacuum_ + physics_.vacuumGainPerS * dt);
    if (compressor && (out & kPositiveTank))
        positive_ = std::min(physics_.positiveMax, positive_ + physics_.positiveGainPerS * dt);
    if (out & kVacuum) vacuum_ = std::max(0.0, vacuum_ - physics_.vacuumUsePerS * dt);
    if (out & kHighPressure) positive_ = std::max(0.0, positive_ - physics_.positiveUsePerS * dt);
    // Coming after the compressor's gain and the high-pressure use, this overrides both: the tank
    // stands at the outside pressure whatever the outputs do.
    if (externalAir_ > 0) positive_ = externalAir_;

    // Where the carriage tanks are connected decides where the meniscus goes.
    const double regulator = regulatorMbar(static_cast<std::int16_t>(od.get(kSetPoint, 1).value_or(0)));
    // With none of the three valves on, the target is the present value and the meniscus holds. If
    // several are on, high pressure wins over air, and air over vacuum. The vacuum valve cannot
    // pull harder than the tank: a regulator at 50 mbar with 30 in the tank gives 30, less the
    // leak.
    double target = meniscus_;
    if (out & kHighPressure) target = physics_.purgeMeniscusMbar;
    else if (out & kAir) target = 0;
    else if (out & kVacuum) target = std::min(regulator, vacuum_) - physics_.meniscusLossMbar;
    // A step covers the share dt / meniscusTauS of the remaining gap: from 0 towards -300 with a
    // time constant of 1 s, 0.1 s moves it to -30. The limit of 1 keeps a step longer than the
    // time constant from overshooting.
    meniscus_ += (target - meniscus_) * std::min(1.0, dt / physics_.meniscusTauS);

    const std::uint16_t valves = carriage_ ? carriage_->outputs() : 0;
    for (int c = 0; c < 8; ++c) {
        const double pwm = static_cast<double>(od.get(kPwm, static_cast<std::uint8_t>(c + 1)).value_or(0));
        double& l = level_[static_cast<std::size_t>(c)];
        if (!pumpsBroken_) l += pwm * physics_.pumpPercentPerPwmS * dt;
        l -= draw_[static_cast<std::size_t>(c)] * dt;
        // Valve outputs come in groups of four: inlets of colours 0-3 on bits 0-3, their outlets
        // on 4-7, then inlets of colours 4-7 on 8-11 and outlets on 12-15. Colour 5 has bits 9 and
        // 13. One open valve is enough for the purge to drain the tank, and without a carriage
        // none is open.
        const int inlet = c < 4 ? c : c + 4, outlet = c < 4 ? c + 4 : c + 8;
        if ((out & kHighPressure) && ((valves >> inlet) & 1 || (valves >> outlet) & 1)) l -= physics_.purgePercentPerS * dt;
        l = std::clamp(l, 0.0, 100.0);
    }
    publish();
}

void PmuPneumatics::publish() {
    setValue(kAnalog, 2, word(standardRaw(meniscus_)));
    setValue(kAnalog, 4, word(positiveRaw(positive_)));
    setValue(kAnalog, 5, word(vacuumRaw(vacuum_)));
    setValue(kAnalog, 6, word(hpsRaw(meniscus_)));
    if (!carriage_) return;
    std::uint16_t bits = 0;
    for (int c = 0; c < 8; ++c) {
        const double l = level_[static_cast<std::size_t>(c)];
        // Each colour has two neighbouring bits, so colour 3 at 95 percent sets bit 7. A level
        // exactly at the minimum does not set the lower bit, while one exactly at the maximum sets
        // the upper.
        if (l < physics_.minimumPercent) bits |= static_cast<std::uint16_t>(1u << (2 * c));
        if (l >= physics_.maximumPercent) bits |= static_cast<std::uint16_t>(1u << (2 * c + 1));
    }
    carriage_->setLevelInputs(bits);
}

}  // namespace qv::sim
