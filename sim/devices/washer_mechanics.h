#pragma once
// The belt washer's mechanics between its two device models: the washer tank that the move-up output raises
// and lowers, the cleaning blade that falls, turns and rises, the drawer, the two water lines and the brush
// thermal switches. It reads the I/O module's outputs and sets its inputs (and the thermal switches on the
// brush inverter's inputs) at each step of simulated time:
//   I/O module D.OUT:1 move up, 2 blade up, 3 water 1, 4 antifoam, 5 blade rotate, 6 blade unlock, 7 water 2
//   I/O module D.IN:5 washer up, 1 blade up, 6 blade rotated up, 2 blade rotated down, 8 drawer in position
//   inverter D.IN:1 front, 2 rear brush thermal switch (closed = healthy)
// Fault switches: a tank stuck where it is, a blade stuck, the drawer pulled out, a thermal switch open, a
// bouncing blade-up sensor.
#include <cstdint>
#include <memory>

namespace qv::sim {

class Impact67Model;
class M200Model;

class WasherMechanics {
public:
    static constexpr std::int64_t kTravelUs = 2'000'000;     // tank from one end to the other
    static constexpr std::int64_t kBladeFallUs = 200'000;    // unlocked blade drops
    static constexpr std::int64_t kBladeRaiseUs = 300'000;
    static constexpr std::int64_t kBladeTurnUs = 800'000;    // a quarter turn either way

    WasherMechanics(std::shared_ptr<Impact67Model> io, std::shared_ptr<M200Model> motor);

    void step(std::int64_t nowUs);

    // Starting positions: tank down, blade up and rotated up, drawer in, both switches closed.
    bool washerUp() const { return tank_ >= kTravelUs; }
    bool washerDown() const { return tank_ <= 0; }
    bool bladeUp() const { return blade_ >= kBladeRaiseUs; }
    bool bladeRotatedUp() const { return turn_ >= kBladeTurnUs; }
    bool bladeRotatedDown() const { return turn_ <= 0; }
    // Milliseconds each water line has been open so far.
    std::int64_t waterOnMs(int line) const { return waterOnUs_[line - 1] / 1000; }
    bool waterOn(int line) const { return waterNow_[line - 1]; }

    void stickTank(bool stuck) { tankStuck_ = stuck; }
    void stickBlade(bool stuck) { bladeStuck_ = stuck; }
    void setDrawer(bool inPosition) { drawer_ = inPosition; }
    void setThermalSwitch(int brush, bool closed) { thermal_[brush - 1] = closed; }
    // The blade-up sensor drops for one step every period (0: steady).
    void bounceBladeSensor(std::int64_t periodUs) { bouncePeriodUs_ = periodUs; }

private:
    std::shared_ptr<Impact67Model> io_;
    std::shared_ptr<M200Model> motor_;
    std::int64_t last_ = -1;
    std::int64_t tank_ = 0;
    std::int64_t blade_ = kBladeRaiseUs;  // 0 down .. kBladeRaiseUs up
    std::int64_t turn_ = kBladeTurnUs;    // 0 rotated down .. kBladeTurnUs rotated up
    bool tankStuck_ = false, bladeStuck_ = false, drawer_ = true;
    bool thermal_[2] = {true, true};
    std::int64_t waterOnUs_[2] = {};
    bool waterNow_[2] = {};
    std::int64_t bouncePeriodUs_ = 0, bounceClock_ = 0;
};

}  // namespace qv::sim
