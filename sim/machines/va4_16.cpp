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
    // The pressure-unit board reads the ink tank's pressure, which a cleaning waits for once it has purged.
    for (const char* device :
         {"Xaxis", "Yaxis", "Unwinder", "Winder", "Carriage_VZB183", "Wiper", "IOmodule", "PMU_ISS_VZB184"})
        wiring.emplace_back(std::string("Devices.Enable.") + device, "1");
    wiring.emplace_back("Options.ExternalUnwinderType", "0");
    wiring.emplace_back("Options.EnableIRlamps", "0");
    // The wiper board's travel as simulated (a count per second per speed unit): its positions within seconds.
    wiring.emplace_back("Motion.Wiper.StartPos", "300");
    wiring.emplace_back("Motion.Wiper.EndPos", "900");
    wiring.emplace_back("Motion.Wiper.DownPos", "50");
    // The belt's counts per inch of media as simulated: 32768 per motor turn through the narrow belt's gear (16) on
    // its 110 mm roller, the geometry the program takes for the machine. Feeds and the rolls' diameters rest on it.
    wiring.emplace_back("Motion.Belt.EncoderResolution", "38535.5");
    // The dancers' span as the station reads them (10 at the top, 230 at the bottom): the rolls' limits and
    // their automatic mode's set-points lie within it. The rolls' control as the simulated media path needs it
    // to hold the loops while the belt feeds: the gains of the machine's wired test, and a feed-forward of the
    // rolls' motor speed per belt motor speed through the simulated gears and diameters (30 / 150 mm and
    // 40 / 200 mm against the belt's 16 / 110 mm).
    for (const char* roll : {"Unwinder", "Winder"}) {
        wiring.emplace_back(std::string("Motion.") + roll + ".RangeMin", "20");
        wiring.emplace_back(std::string("Motion.") + roll + ".RangeMax", "220");
    }
    for (const auto& [key, value] : {std::pair{"Motion.Unwinder.Kp3", "2"}, {"Motion.Unwinder.Ki3", "0.02"},
                                     {"Motion.Unwinder.Kff3", "1.375"}, {"Motion.Winder.Kp", "2"},
                                     {"Motion.Winder.Ki", "0.02"}, {"Motion.Winder.Kff", "-1.375"}})
        wiring.emplace_back(key, value);
}

void Va416Machine::step(std::int64_t nowUs) { mechanics->step(nowUs); }

}  // namespace qv::sim
