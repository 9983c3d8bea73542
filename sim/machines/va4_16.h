#pragma once
// The machine of model codes 10, 11 and 14 with standard rolls (narrow, as delivered): the I/O station, the
// Lexium drives of X, belt, unwinder and winder with the dictionaries their builder names already stored, the
// wiper, ink-supply and carriage boards, and the media path between belt, rolls and dancers. Nodes as on line
// 0 of gateway 1.
#include <memory>

#include "sim/devices/roll_mechanics.h"
#include "sim/machines/machine_set.h"

namespace qv::sim {

class Cia402Drive;
class Vzb112Model;
class VzbMotionBoard;

class Va416Machine : public MachineSet {
public:
    Va416Machine();
    void step(std::int64_t nowUs) override;

    std::shared_ptr<Vzb112Model> io;
    std::shared_ptr<Cia402Drive> x, belt, unwinder, winder;
    std::shared_ptr<VzbMotionBoard> wiper, carriage;
    std::unique_ptr<RollMechanics> mechanics;
};

}  // namespace qv::sim
