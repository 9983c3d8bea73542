/*
 * Creates device models from a kind name. A table of built-in makers fills a registry on first
 * use; makeModel looks a name up there and calls its maker, and registerModel adds further makers
 * at run time. All lookups, additions and listings share one map behind one mutex, which is
 * released before a maker runs.
 */
#include "sim/devices/model_factory.h"

#include <map>
#include <mutex>

#include "sim/devices/atv312.h"
#include "sim/devices/atv312_wiper.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/flexi.h"
#include "sim/devices/gfx4.h"
#include "sim/devices/impact67.h"
#include "sim/devices/io_node.h"
#include "sim/devices/legacy_ink_supply_plc.h"
#include "sim/devices/legacy_motion_plc.h"
#include "sim/devices/m200.h"
#include "sim/devices/mkt_drive.h"
#include "sim/devices/qva501.h"
#include "sim/devices/vzb_motion_board.h"
#include "sim/devices/vzb112.h"
#include "sim/devices/pmu_pneumatics.h"
#include "sim/devices/vzb184.h"
#include "sim/devices/vzb224.h"
#include "sim/devices/vzb231.h"
#include "sim/devices/vzb238.h"
#include "sim/devices/pressure_roll_board.h"

namespace qv::sim {

namespace {

// The lambdas in the table capture nothing, so they convert to this plain function pointer. Their
// return type must be spelled out as the base class pointer: a lambda returning a pointer to the
// derived model would have a different function type and not convert.
struct Builtin {
    const char* kind;
    std::unique_ptr<DeviceModel> (*make)(std::uint8_t nodeId);
};

// One class can stand under several kinds that differ only in set-up, as VzbMotionBoard does with
// its two Kind values. A new variant of an existing model therefore needs an entry here and not a
// class of its own.
const Builtin kBuiltins[] = {
    {"io", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<IoNode>(id); }},
    {"legacy_motion_plc", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         return std::make_unique<LegacyMotionPlc>(id);
     }},
    {"legacy_motion_plc_z_capping", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         auto plc = std::make_unique<LegacyMotionPlc>(id);
         // The default is changed before the model is handed out, so a caller of this kind gets it
         // already without the capping device.
         plc->cappingDevice = false;
         return plc;
     }},
    {"legacy_ink_supply_plc", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         return std::make_unique<LegacyInkSupplyPlc>(id);
     }},
    {"vzb196", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         return std::make_unique<VzbMotionBoard>(VzbMotionBoard::Kind::Wiper, id);
     }},
    {"vzb183", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         return std::make_unique<VzbMotionBoard>(VzbMotionBoard::Kind::Carriage, id);
     }},
    {"vzb184", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Vzb184Model>(id); }},
    {"vzb184_pmu", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<PmuPneumatics>(id); }},
    {"vzb224", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Vzb224Model>(id); }},
    // The station of models 10, 11 and 14: digital in, analog, digital out, digital out.
    {"vzb112", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         return std::make_unique<Vzb112Model>(id, Vzb112Model::Kinds{1, 4, 2, 2, 0, 0, 0, 0});
     }},
    {"gfx4", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Gfx4Model>(id); }},
    {"lxm32", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return Cia402Drive::makeLxm32(id); }},
    {"m200", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<M200Model>(id); }},
    {"impact67", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Impact67Model>(id); }},
    {"atv312", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Atv312Model>(id); }},
    // The winder inverter of model 8, whose first relay runs the wiper.
    {"atv312_wiper", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         return std::make_unique<Atv312WiperModel>(id);
     }},
    {"mkt", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return MktDrive::make(id); }},
    {"qva501", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return Qva501::make(id); }},
    {"vzb231", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Vzb231Model>(id); }},
    {"pressure_roll_board",
     [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<PressureRollBoard>(id); }},
    {"vzb238", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<Vzb238Model>(id); }},
    {"flexi", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> { return std::make_unique<FlexiModel>(id); }},
    // The safety controller of a belt machine at rest: emergency buttons released, doors closed, phases in order,
    // and the heads' power contactor confirming (38), as the controller checks only while it powers the heads.
    {"flexi_ready", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         auto flexi = std::make_unique<FlexiModel>(id);
         // Inputs left out of the list, such as 7, 8 and 14 to 16, keep the state the constructor
         // gave them.
         for (int n : {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21, 25, 26, 27, 36, 38})
             flexi->setInput(n, true);
         return flexi;
     }},
    // The ink-supply board of the belt machines, whose positive tank an outside air supply holds.
    {"vzb184_pmu_air", [](std::uint8_t id) -> std::unique_ptr<DeviceModel> {
         auto pmu = std::make_unique<PmuPneumatics>(id);
         // This call is all that sets the kind apart from "vzb184_pmu", which builds the same
         // class.
         pmu->setExternalAir(5000);
         return pmu;
     }},
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, ModelMaker> makers;
    Registry() {
        // emplace keeps the first entry for a name, so a second table row with the same kind would
        // be dropped without notice. No lock is needed here, because nobody can reach the registry
        // until its constructor is done.
        for (const Builtin& b : kBuiltins) makers.emplace(b.kind, b.make);
    }
};

Registry& registry() {
    // The static is built on the first call, and the language makes that thread-safe. It also lets
    // another source file register a kind during its own static initialisation, when an object at
    // namespace scope might not exist yet.
    static Registry r;
    return r;
}

}  // namespace

std::unique_ptr<DeviceModel> makeModel(const std::string& kind, std::uint8_t nodeId) {
    // The maker is copied out under the lock and called after its release. A maker can thus call
    // makeModel or registerModel itself, which would otherwise lock this non-recursive mutex
    // twice, and a slow construction does not hold up other threads.
    ModelMaker maker;
    {
        std::lock_guard lock(registry().mutex);
        auto it = registry().makers.find(kind);
        // An unknown kind gives a null pointer and no exception, so the caller has to check the
        // result.
        if (it == registry().makers.end()) return nullptr;
        maker = it->second;
    }
    return maker(nodeId);
}

bool registerModel(const std::string& kind, ModelMaker maker) {
    std::lock_guard lock(registry().mutex);
    // An existing name is not replaced: registering "io" returns false and the built-in maker
    // stays, since registry() has filled the table in before this line runs.
    return registry().makers.emplace(kind, std::move(maker)).second;
}

std::vector<std::string> modelKinds() {
    std::lock_guard lock(registry().mutex);
    std::vector<std::string> out;
    // The map iterates by key, so the names come out sorted. They are copied, and the result stays
    // valid after the lock is released and further kinds are added.
    for (const auto& [kind, maker] : registry().makers) out.push_back(kind);
    return out;
}

}  // namespace qv::sim
