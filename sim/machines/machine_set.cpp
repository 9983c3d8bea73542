/*
 * Turns a machine name into a newly built model set that the caller owns; the match is exact and
 * case-sensitive.
 */
#include "sim/machines/machine_set.h"

#include "sim/machines/re3.h"
#include "sim/machines/va4_16.h"

namespace qv::sim {

std::unique_ptr<MachineSet> makeMachineSet(const std::string& name) {
    if (name == "va4_16") return std::make_unique<Va416Machine>();
    if (name == "re3") return std::make_unique<Re3Machine>();
    return nullptr;
}

std::vector<std::string> machineSetNames() { return {"va4_16", "re3"}; }

}  // namespace qv::sim
