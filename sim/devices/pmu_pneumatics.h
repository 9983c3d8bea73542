#pragma once
// The pressure-management and ink-supply board with the pneumatics and ink behind it, for machine tests:
//   - a compressor ("Air Pump", D.OUT:7) that raises the vacuum tank while its valve (D.OUT:6) is open and the
//     positive tank while its valve (D.OUT:5) is open; the vacuum tank loses pressure while the carriage draws
//     on it (Vn, D.OUT:4), the positive tank while high pressure is applied (Vp, D.OUT:2); an outside air supply
//     may hold the positive tank instead;
//   - the meniscus (carriage tank vacuum) follows the regulator's set point through Vn, the atmosphere through
//     the air valve (Vd, D.OUT:3) and the positive pressure through Vp, each with a time constant; its sensor
//     is the standard one on A.IN:2 (zero raw configurable) and the high-precision one on A.IN:6;
//   - eight carriage tanks that the PWM pumps fill and printing or a purge empties, reported as minimum and
//     maximum sensors on an attached carriage board (D.IN:2c+1 below the minimum, D.IN:2c+2 at the maximum);
//   - main-tank low inputs (D.IN:1-8) and the degasser trap (D.IN:19).
// Pressures in mbar (vacuum as a positive number); tank levels in percent.
#include <array>
#include <cstdint>
#include <memory>

#include "sim/devices/vzb184.h"

namespace qv::sim {

class VzbMotionBoard;

class PmuPneumatics : public Vzb184Model {
public:
    struct Physics {
        double vacuumGainPerS = 40;      // compressor on the vacuum tank
        double positiveGainPerS = 250;   // compressor on the positive tank
        double vacuumMax = 950, positiveMax = 6500;
        double vacuumUsePerS = 0.5;      // while the carriage draws on the vacuum
        double positiveUsePerS = 20;     // while high pressure is applied
        double meniscusTauS = 1.0;
        double meniscusLossMbar = 0;     // a leak: the meniscus stays this far below the regulator
        double purgeMeniscusMbar = -300;
        double pumpPercentPerPwmS = 0.05;
        double purgePercentPerS = 5;
        double minimumPercent = 40, maximumPercent = 90;
        int zeroRaw = 992;               // standard sensor at atmosphere
    };

    explicit PmuPneumatics(std::uint8_t nodeId);
    // The carriage board whose level inputs show the tanks (its valve outputs are read for the purge).
    void attachCarriage(std::shared_ptr<VzbMotionBoard> carriage);

    Physics& physics() { return physics_; }
    double vacuum() const;
    double positive() const;
    double meniscus() const;
    double level(int colour) const;
    void setVacuum(double mbar);
    void setPositive(double mbar);
    void setMeniscus(double mbar);
    void setLevel(int colour, double percent);
    // Ink drawn from a carriage tank by printing, percent per second.
    void setDraw(int colour, double percentPerS);
    void setMainTankLow(int colour, bool low);
    void setDegasserTrap(bool on);
    // An outside air supply holds the positive tank at this pressure (0: none).
    void setExternalAir(double mbar);
    // Fault switches: a compressor that runs without effect, pumps that move no ink.
    void setCompressorBroken(bool broken);
    void setPumpsBroken(bool broken);

    // Raw words of the sensors as the board sends them.
    static int positiveRaw(double mbar);
    static int vacuumRaw(double mbar);
    static int hpsRaw(double mbar);
    int standardRaw(double mbar) const;
    static double regulatorMbar(int raw);

protected:
    void onStep(std::int64_t nowUs, std::int64_t elapsedUs) override;

private:
    void publish();

    Physics physics_;
    std::shared_ptr<VzbMotionBoard> carriage_;
    double vacuum_ = 0, positive_ = 0, meniscus_ = 0;
    std::array<double, 8> level_{};
    std::array<double, 8> draw_{};
    double externalAir_ = 0;
    bool compressorBroken_ = false, pumpsBroken_ = false;
};

}  // namespace qv::sim
