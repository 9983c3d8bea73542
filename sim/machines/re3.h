#pragma once
// The machine of model code 8 ("-re3") on one CAN bus, as its builder addresses it: the pressure-unit board (9),
// the carriage board (10), the Lexium drives of X (11) and the belt (12), the unwinder inverter (14) and the winder
// inverter whose relay runs the wiper (15), and the media path between belt and rolls. Each roll has a dancer
// switch ("Ballerino") on the first logic input of its inverter instead of a position sensor: closed while its
// loop holds slack. The belt draws media out of the unwinder's loop and feeds the winder's.
//
// A forward jog of the unwinder releases media, one of the winder takes it up. Under terminal control (the
// rolls' automatic mode) each inverter runs on its own channel with its dancer switch on the run terminal: the
// unwinder releases while its loop is taut, the winder takes up while its loop is slack, whichever sign the set
// point has. The rolls start as a loaded machine leaves them: slack below the unwinder, the winder's loop taken up.
#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/machines/machine_set.h"

namespace qv::sim {

class Atv312Model;
class Atv312WiperModel;
class Cia402Drive;

class Re3Machine : public MachineSet {
public:
    struct Geometry {
        double beltGearRatio = 16, beltRollerDiameter = 110;
        double rollGearRatio = 20, rollDiameter = 200;
        double loopTravel = 600;  // mm of media between a dancer's top and bottom
        // The dancer switch closes once its loop holds more than `closes` of its travel, opens below `opens`.
        double closes = 0.55, opens = 0.45;
    };

    Re3Machine();
    void step(std::int64_t nowUs) override;

    // Loop lengths as a share of the dancer's travel: 0 no slack, 1 all of it.
    double unwinderLoop() const;
    double winderLoop() const;
    void setLoops(double unwinder, double winder);

    std::shared_ptr<Cia402Drive> x, belt;
    std::shared_ptr<Atv312Model> unwinder;
    std::shared_ptr<Atv312WiperModel> winder;

private:
    // The dancer switches onto the inverters' inputs: when one changed, or always.
    void publish(bool always = false);

    Geometry geometry_;
    mutable std::mutex mutex_;
    std::int64_t last_ = -1;
    double unwinderLoop_ = 0.8, winderLoop_ = 0.2;
    bool unwinderSlack_ = true, winderSlack_ = false;
};

}  // namespace qv::sim
