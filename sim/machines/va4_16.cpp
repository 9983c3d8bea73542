#include "sim/machines/va4_16.h"

#include "sim/devices/cia402_drive.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/vzb112.h"
#include "sim/devices/vzb_motion_board.h"

namespace qv::sim {

namespace {
// The dictionaries the builder names for the narrow machine with standard rolls (and the drives' own motor).
constexpr const char* kXDictionary = "VA4'16-X-02";
constexpr const char* kBeltDictionary = "VA4'16-Y-02";
constexpr const char* kUnwinderDictionary = "VA4'16-U-01";
constexpr const char* kWinderDictionary = "VA4'16-W2-03";

std::shared_ptr<Cia402Drive> drive(std::uint8_t node, const char* dictionary) {
    std::shared_ptr<Cia402Drive> d = Cia402Drive::makeLxm32(node);
    d->setStoredDictionaryName(dictionary);
    return d;
}
}  // namespace

Va416Machine::Va416Machine() {
    io = std::make_shared<Vzb112Model>(1, Vzb112Model::Kinds{1, 4, 2, 2, 0, 0, 0, 0});
    x = drive(11, kXDictionary);
    belt = drive(12, kBeltDictionary);
    unwinder = drive(14, kUnwinderDictionary);
    winder = drive(15, kWinderDictionary);
    mechanics = std::make_unique<RollMechanics>(io, belt, unwinder, winder);
    wiper = std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Wiper, 8);
    carriage = std::make_shared<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, 10);
    mechanics->setLoops(0.3, 0.6);
    models = {
        {0, 1, "vzb112", io},
        {0, 8, "vzb196", wiper},
        {0, 9, "vzb184_pmu", makeModel("vzb184_pmu", 9)},
        {0, 10, "vzb183", carriage},
        {0, 11, "lxm32", x},
        {0, 12, "lxm32", belt},
        {0, 14, "lxm32", unwinder},
        {0, 15, "lxm32", winder},
    };
    // The pressure-unit board answers but stays unused: these machines run without it as delivered.
    for (const char* device : {"Xaxis", "Yaxis", "Unwinder", "Winder", "Carriage_VZB183", "Wiper", "IOmodule"})
        wiring.emplace_back(std::string("Devices.Enable.") + device, "1");
    wiring.emplace_back("Options.ExternalUnwinderType", "0");
    wiring.emplace_back("Options.EnableIRlamps", "0");
    // The wiper board's travel as simulated (a count per second per speed unit): its positions within seconds.
    wiring.emplace_back("Motion.Wiper.StartPos", "300");
    wiring.emplace_back("Motion.Wiper.EndPos", "900");
    wiring.emplace_back("Motion.Wiper.DownPos", "50");
}

void Va416Machine::step(std::int64_t nowUs) { mechanics->step(nowUs); }

}  // namespace qv::sim
