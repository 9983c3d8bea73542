/*
 * Builds the set of simulated devices for one machine model, puts them on a stepped bus and lets
 * the program's own machine start on them without its loop thread. The constructor picks the
 * models and gathers the wiring values and configuration files, which have to be written out
 * before the program loads them. Attach then replaces the loop starter, so that CTRL_Init brings
 * the field bus up on the calling path, and from there time moves only as the stepper runs cycles.
 * Stop undoes what Attach did to the process-wide field bus state.
 */
#include "stepped_machine.h"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "automation/fieldbus.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/plotter.h"
#include "sim/devices/atv312.h"
#include "sim/devices/atv312_wiper.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/vzb_motion_board.h"
#include "sim/machines/belt_rig.h"
#include "sim/machines/machine_set.h"

namespace qvtest {

namespace {

constexpr std::int64_t kPeriodUs = 10'000;
constexpr std::int64_t kRollPeriodUs = 2'000;  // the dancers' loops of the roll machines want short cycles
// Simulated time: 100 cycles at the 10 ms period, 500 at the 2 ms one.
constexpr std::int64_t kSettleMs = 1000;

// Throws on an unknown kind, so a null model never reaches the bus or the list of placed devices.
std::shared_ptr<qv::sim::DeviceModel> factoryModel(const char* kind, std::uint8_t node) {
    std::shared_ptr<qv::sim::DeviceModel> model = qv::sim::makeModel(kind, node);
    if (!model) throw std::logic_error(std::string("no device model ") + kind);
    return model;
}

}  // namespace

SteppedMachine::SteppedMachine(int model, const std::vector<std::pair<std::string, std::string>>& parameters)
    : model_(model) {
    // The first entry with the key decides, and any value other than "0" counts as set, even an
    // empty one; a missing key is not set.
    auto set = [&](const char* key) {
        for (const auto& [k, v] : parameters)
            if (k == key) return v != "0";
        return false;
    };
    std::int64_t period = kPeriodUs;
    if (model <= 7 || model == 9) {
        place("Motion", "ixxat_can:103",
              factoryModel(model <= 2 ? "legacy_motion_plc" : "legacy_motion_plc_z_capping", 103));
        place("InkSupply", "ixxat_can:104", factoryModel("legacy_ink_supply_plc", 104));
        // The carriage's maintenance position defaults to its capping position (0), where a move does nothing:
        // 500 mm from the capping at the default resolution, as a machine's set-up leaves it.
        wiring_.emplace_back("Motion.Carriage.MaintenancePosition", "70866");
    } else if (model == 8) {
        std::shared_ptr<qv::sim::Cia402Drive> x = qv::sim::Cia402Drive::makeLxm32(11);
        std::shared_ptr<qv::sim::Cia402Drive> y = qv::sim::Cia402Drive::makeLxm32(12);
        x->setStoredDictionaryName("RE3-X-01");
        y->setStoredDictionaryName("RE3-YL-01");
        place("Xaxis", "ixxat_can:11", x);
        place("Yaxis", "ixxat_can:12", y);
        place("Unwinder", "ixxat_can:14", std::make_shared<qv::sim::Atv312Model>(14));
        place("Winder", "ixxat_can:15", std::make_shared<qv::sim::Atv312WiperModel>(15));
        // The carriage board's Z axis: the start-up sequence closes the capping with it.
        place("Carriage", "ixxat_can:10",
              std::make_shared<qv::sim::VzbMotionBoard>(qv::sim::VzbMotionBoard::Kind::Carriage, 10));
        // These are the keys' own device names: the carriage board is enabled as Carriage_VZB183
        // but found through Device("Carriage").
        for (const char* device : {"Xaxis", "Yaxis", "Unwinder", "Winder", "Carriage_VZB183"})
            wiring_.emplace_back(std::string("Devices.Enable.") + device, "1");
        for (const char* file : {"RE3-U-02.ccr", "RE3-W+Wp-01.ccr"}) configFiles_.emplace_back(file, "0x203C, 2, 2,1E,00\n");
    } else if (model == 10 || model == 11 || model == 14) {
        set_ = qv::sim::makeMachineSet("va4_16");
        const char* names[16] = {};
        names[1] = "IOmodule";
        names[8] = "Wiper";
        names[9] = "PMU+ISS";
        names[10] = "Carriage";
        names[11] = "Xaxis";
        names[12] = "Yaxis";
        names[14] = "Unwinder";
        names[15] = "Winder";
        for (const qv::sim::HostedModel& m : set_->models)
            place(m.node < 16 && names[m.node] ? names[m.node] : m.kind, fmt::format("pelor_vzb:1->can{}:{}", m.line, m.node),
                  m.model);
        wiring_ = set_->wiring;
        auto rollModule = [&](const char* name, int node, const char* dictionary) {
            std::shared_ptr<qv::sim::Cia402Drive> d = qv::sim::Cia402Drive::makeLxm32(static_cast<std::uint8_t>(node));
            d->setStoredDictionaryName(dictionary);
            place(name, fmt::format("pelor_vzb:1->can1:{}", node), d);
        };
        // Both choices need node 16, so the big-roll drives win when both are set and the front
        // winder is left out.
        if (set("Options.BuiltinWinderUnwinder")) {
            rollModule("Unwinder", 14, "VA4'16-UB-01");
            rollModule("Winder", 15, "VA4'16-WB-01");
            rollModule("Feeder", 16, "VA4'16-FB-01");
        } else if (set("Devices.Enable.FrontWinder")) {
            rollModule("FrontWinder", 16, "VA4'16-W-02");
        }
        period = kRollPeriodUs;
    } else if (model == 12 || model == 13) {
        beltrig::Options o;
        o.model = model;
        o.unwinderType = 1;
        o.winderType = 1;
        o.movingRoll = false;
        // Settings downloads wait on the drives' own time, which runs only with the cycles.
        o.dictionariesHeld = true;
        belt_ = std::make_unique<beltrig::BeltRig>(o);
        for (const beltrig::Device& d : belt_->Devices())
            place(d.name, fmt::format("pelor_vzb:{}->can{}:{}", d.gateway, d.line, d.node), d.model);
        for (const auto& [key, value] : belt_->Wiring())
            wiring_.emplace_back(key, std::to_string(static_cast<long>(value)));
    } else {
        throw std::invalid_argument(fmt::format("no stepped machine for model {}", model));
    }
    stepper_.setPeriodUs(period);
    // The callback holds this object's address, which stays good because the class can't be
    // copied. Only the models built from a machine set have set_; it steps after the bus, with the
    // same time.
    stepper_.add([this](std::int64_t now) {
        bus_.step(now);
        if (set_) set_->step(now);
    });
}

SteppedMachine::~SteppedMachine() { Stop(); }

void SteppedMachine::place(const std::string& name, const std::string& address,
                           std::shared_ptr<qv::sim::DeviceModel> model) {
    // The bus has to get the model before the next line moves the pointer away.
    bus_.add(address, model);
    placed_.push_back({name, address, std::move(model)});
}

void SteppedMachine::WriteDeviceConfigs(const std::filesystem::path& folder) const {
    if (belt_) belt_->WriteDeviceConfigs(folder, false);
    std::filesystem::create_directories(folder / "DeviceConfigs");
    for (const auto& [name, contents] : configFiles_) std::ofstream(folder / "DeviceConfigs" / name) << contents;
}

void SteppedMachine::Attach() {
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    FieldBus::AbortStart(false);
    // The stepper runs the cycles the loop thread would.
    SetCtrlLoopStarter([](PLOTTER&) {
        // As the loop's start: a device that downloaded its settings asks for the bus to start again.
        for (int restarts = 0; restarts <= FieldBus::NodeCount(); ++restarts) {
            // With five nodes the loop allows six starts: one for each device that may ask for a
            // restart, and a last one. An error other than the restart request ends it at once.
            if (FieldBus::Start(nullptr)) return true;
            if (FieldBus::GetError().code != fieldbus::ErrRestartRequired) return false;
        }
        return false;
    });
    attached_ = true;
}

bool SteppedMachine::Started(std::string& error) const {
    const fieldbus::LatchedError e = FieldBus::GetError();
    if (e.code != 0) {
        // A null text is replaced because fmt throws on a null C string.
        error = fmt::format("field bus error {}/{} ({})", e.code, e.value1, e.text ? e.text : "");
        for (const std::string& a : bus_.unresolved()) error += ", no device model at " + a;
        return false;
    }
    if (!bus_.unresolved().empty()) {
        error = "no device model at";
        for (const std::string& a : bus_.unresolved()) error += " " + a;
        return false;
    }
    return true;
}

// Pass error in empty: text already there would be taken for the reason when the loop fails
// without a latched error. After a failure the rig stays attached until Stop or the destructor.
bool SteppedMachine::Start(std::string& error) {
    Attach();
    if (CTRL_Init(1) != 1) {
        Started(error);
        error = "the machine did not start: " + (error.empty() ? std::string("the automation loop did not start") : error);
        return false;
    }
    // CTRL_Init can succeed while an address still has no model, so the bus is checked here too.
    if (!Started(error)) return false;
    RunMs(kSettleMs);
    return true;
}

void SteppedMachine::Stop() {
    if (!attached_) return;
    // Cleared first, so a second call, such as the destructor's after an explicit Stop, does
    // nothing.
    attached_ = false;
    FieldBus::Stop();
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    SetCtrlLoopStarter(nullptr);
}

void SteppedMachine::RunMs(std::int64_t ms) {
    // The timeline holds the same mutex for the command layer's waits. It isn't recursive, so
    // nothing stepped from here may call RunMs again.
    std::lock_guard lock(cycles_);
    stepper_.runFor(ms * 1000);
}

std::shared_ptr<qv::sim::DeviceModel> SteppedMachine::Device(const std::string& name) const {
    // Names aren't checked for duplicates; the device placed first is returned.
    for (const Placed& p : placed_)
        if (p.name == name) return p.model;
    return nullptr;
}

}  // namespace qvtest
