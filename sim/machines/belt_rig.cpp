/*
 * Turns one set of options into the simulated side of a belt machine and into the settings the
 * controller needs to find it. The constructor builds the device models in memory; Start puts them
 * behind gateway simulators, opens the QV-Link simulators and runs the washer's mechanics on a
 * thread of their own; Stop ends these in the reverse sense, mechanics first. Wiring and
 * WriteDeviceConfigs need no running simulator. The waits are separate from the rig: ShortWaits
 * changes process-wide timings, and WaitDoorsClosed looks at the controller, not at the
 * simulators.
 */
#include "sim/machines/belt_rig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "automation/modbus/acc_dev_modbus.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "drivers/lxm32_tables.h"
#include "machine/models/belt_machine.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/plotter.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/impact67.h"
#include "sim/devices/m200.h"
#include "sim/devices/mkt_drive.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/washer_mechanics.h"
#include "sim/gateway/gateway_sim.h"
#include "sim/gateway/quick_timing.h"
#include "sim/plc/plc_sim.h"

namespace beltrig {

namespace {

namespace fs = std::filesystem;

// The dancer of an external roll's drive at half its travel.
constexpr std::uint64_t kDancerHalf = 50 * 98;

// A device behind gateway 1. The name is the key that Find and heldDictionary compare, so a
// renamed row has to be renamed there too; the kind goes to the model factory, except "mkt", which
// the constructor builds itself.
struct Row {
    const char* name;
    int line, node;
    const char* kind;
};

// Gateway 1 of every belt machine.
constexpr Row kCommon[] = {
    {"Washer Control", 0, 7, "impact67"}, {"Washer Motor", 0, 6, "m200"},   {"Yaxis", 0, 12, "lxm32"},
    {"Xaxis", 0, 11, "lxm32"},            {"SafetyPLC", 0, 16, "flexi_ready"}, {"Wiper", 0, 8, "vzb196"},
    {"AFS-IO", 0, 4, "vzb224"},           {"Carriage1", 0, 10, "vzb183"},   {"Belt Heater", 0, 15, "vzb231"},
    {"Z1 Motor", 0, 1, "mkt"},            {"Keypad", 1, 2, "vzb238"},       {"Unwinder", 1, 14, "lxm32"},
    {"PMU+ISS", 1, 9, "vzb184_pmu_air"},
};
// Model 12: the second carriage, the second ink supply and the dual Z axis with its tape sensors.
constexpr Row kModel12[] = {
    {"Z1 Encoder", 0, 5, "qva501"}, {"Z2 Motor", 1, 1, "mkt"},       {"Z2 Encoder", 1, 5, "qva501"},
    {"ISS2", 1, 8, "vzb184"},       {"Carriage2", 1, 10, "vzb183"},
};
constexpr Row kMovingRoll[] = {{"Roll Motor", 1, 12, "lxm32"}, {"Roll Control", 1, 7, "pressure_roll_board"}};

// First index: 0 unwinder, 1 winder. Second index: 0 the gateway of a type 2 roll, 1 the PLC of a
// type 3 roll. An address changed here has to change in Addresses() as well.
constexpr const char* kRollAddresses[2][2] = {{"2.1.1.4", "2.1.1.54"}, {"2.1.1.5", "2.1.1.55"}};

bool wide(const Options& o) { return o.width > belt::kWideAboveMm; }

// The dictionary names the builder gives each Lexium drive and the washer's inverter (the configuration file's
// base name, as the drivers compare it).
std::string heldDictionary(const Options& o, const std::string& device) {
    // Names are given without the file extension. An empty result means that the device has no
    // name in this table, and the constructor then leaves its model as it was made.
    const bool m12 = o.model == 12;
    if (device == "Xaxis") return m12 ? "YQKR8-X-04" : "YQKV4-X-05";
    if (device == "Yaxis") return m12 ? (wide(o) ? "YQKR8-YW-03" : "YQKR8-Y-05") : (wide(o) ? "YQKV4-YW-01" : "YQKV4-Y-02");
    if (device == "Unwinder") return "YQKR8BI-UW01";
    if (device == "Roll Motor") return "YQKR8-SM-05";
    if (device == "ExtUnwinder" || device == "ExtWinder") return "Ext-UWN-01";
    if (device == "Washer Motor") return "YQKR8-Ws-06";
    return "";
}

// Every file the builders of models 12 and 13 name, Lexium files marked with their parameter lists.
struct ConfigFile {
    // The motor flag counts only together with lexium, since WriteDeviceConfigs tests lexium
    // first.
    const char* name;
    bool lexium, motor;
};
constexpr ConfigFile kConfigFiles[] = {
    {"YQKR8-Wp-01.ccr", false, false},  {"YQKV4-Wp-01.ccr", false, false}, {"YQKR8-X-04.ccr", true, false},
    {"YQKR8-X-03.cfm", true, true},     {"YQKV4-X-05.ccr", true, false},   {"YQKV4-X-04.cfm", true, true},
    {"YQKR8-Y-05.ccr", true, false},    {"YQKR8-YW-03.ccr", true, false},  {"YQKV4-Y-02.ccr", true, false},
    {"YQKV4-YW-01.ccr", true, false},   {"YQKR8BI-UW01.ccr", true, false}, {"YQKR8-Z-02.ccr", false, false},
    {"YQKV4-Z-02.ccr", false, false},   {"YQKR8-BH-01.ccr", false, false}, {"YQKR8-Ws-06.ccr", false, false},
    {"Ext-UWN-01.ccr", true, false},    {"YQKR8-SM-05.ccr", true, false},  {"YQKR8-SC-03.ccr", false, false},
};

// The rows of a drive's parameter lists that the drive takes back as they are, with its own values, as lines
// of a configuration file.
std::string dictionaryText(bool motor) {
    // A fresh drive serves as the source, so the text holds the model's initial values and no
    // device of the rig is touched by the trial writes below.
    auto drive = qv::sim::Cia402Drive::makeLxm32(1);
    std::string text = "// simulated Lexium 32\n";
    const SDO_DICT_ROW* lists[] = {lxm32::CommonParameters(), lxm32::IoParametersM(), lxm32::EncoderParametersM(),
                                   lxm32::IomParametersM()};
    auto add = [&](const SDO_DICT_ROW* rows) {
        // A list ends at the row with index 0; a null list adds nothing.
        for (const SDO_DICT_ROW* r = rows; r && r->index; ++r) {
            std::vector<std::uint8_t> bytes = drive->bytes(r->index, r->subindex);
            // Objects the model gives no bytes for are left out, as are those above 16 bytes. That
            // bound also keeps the line within its buffer: about 15 characters of index, subindex
            // and size plus 16 times 3 for the bytes is 63, well below 96.
            if (bytes.empty() || bytes.size() > 16) continue;
            // Writing the value back is the test of whether a download could set it: a result
            // other than 0 is a refusal, and such a row in the file would be refused by the drive
            // in the same way.
            if (drive->sdoWrite(r->index, r->subindex, bytes.data(), bytes.size()) != 0) continue;
            char line[96];
            // The size is decimal, the bytes are hexadecimal in the order the drive gives them:
            // index 0x3001, subindex 2 with the two bytes 34 12 becomes "0x3001, 2, 2,34,12".
            int n = std::snprintf(line, sizeof line, "0x%4X, %d, %zu", r->index, r->subindex, bytes.size());
            for (std::uint8_t b : bytes) n += std::snprintf(line + n, sizeof line - n, ",%02X", b);
            text += line;
            text += "\n";
        }
    };
    // A motor file holds the motor list alone; the other Lexium files hold the four remaining
    // lists one after the other.
    if (motor) {
        add(lxm32::MotorParameters());
    } else {
        for (const SDO_DICT_ROW* list : lists) add(list);
    }
    return text;
}

}  // namespace

namespace {
// The gateways' restart delay counts whole seconds of this clock since the last bus stop: each reading is well
// past it, except while a simulated device restarts (a drive's warm start after its dictionary download). Then
// the clock stands, and the program's restart waits, as it does for a real drive, until the device has booted.
std::time_t pastRestartDelay() {
    // Atomic because callers may be on different threads. From 1000 the readings go 1010, 1020,
    // 1030, so two successive ones lie ten seconds apart; during a device restart the last value
    // is repeated without a step.
    static std::atomic<std::time_t> t{1000};
    if (qv::sim::DeviceModel::restartsUnderWay() > 0) return t.load();
    return t += 10;
}
void shortSleep(std::uint32_t ms) {
    // Normally returns at once, since the clock jumps ahead by itself. While the clock stands, a
    // loop waiting on it would spin, so it sleeps here, but at most 5 ms a turn: a request for
    // 1000 ms takes 5 ms and the end of the restart is noticed soon.
    if (qv::sim::DeviceModel::restartsUnderWay() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(ms, 5)));
}
}  // namespace

ShortWaits::ShortWaits() {
    FieldBus::SetClock(pastRestartDelay, shortSleep);
    SetServiceThreadTiming({20, 10, 20});
    SetCtrlInitTiming({300, 50, 10, 10000});
    SetStartupTiming({50, 50, 50, 200, 100, 100, 100, 100});
    // The first 3000 ms is used twice by QuickTiming, for a command's reply and for silence on the
    // event link; the two 5000 ms are the connect window and the limit for line initialisation.
    vzb::timing() = gwsim::QuickTiming(3000, 5000, 5000);
}

// Puts back the defaults, not whatever was set before the object was made. Of two objects alive
// together, the first to go ends the short waits for both.
ShortWaits::~ShortWaits() {
    FieldBus::SetClock(nullptr, nullptr);
    SetServiceThreadTiming({});
    SetCtrlInitTiming({});
    SetStartupTiming({});
    vzb::timing() = vzb::Timing{};
}

// One deadline covers both waits, so time spent on the warm-up is missing for the doors. False
// also when no automation instance exists.
bool WaitDoorsClosed(int limitMs) {
    QVFauto* automation = QVFauto::Instance();
    if (!automation) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    auto until = [&](const std::function<bool()>& done) {
        while (!done()) {
            // The condition is tested before the time, so one that already holds succeeds even
            // with a limit of 0.
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    // The doors' task runs from the loop's 21st cycle; before it, the doors read as the last build left them.
    const std::int32_t first = automation->Cycles();
    // Counts from the cycle number at entry, since the counter need not be at 0 when this is
    // called.
    if (!until([&] { return automation->Cycles() - first > 2 * qvfauto::kWarmUpCycles; })) return false;
    PLOTTER& m = Plotter();
    // Both flags have to read clear in the same pass; one closing after the other has opened again
    // does not count.
    return until([&] { return !m.CoversOpen && !m.MediaFeed.ProtectionStatus; });
}

const std::vector<std::string>& Addresses() {
    // One /32 per listener: gateways 1, 4 and 5, then the two PLCs. All five are listed whatever
    // the options, so the network can be set up before a rig is chosen.
    static const std::vector<std::string> addresses = {"2.1.1.1/32", "2.1.1.4/32", "2.1.1.5/32", "2.1.1.54/32",
                                                       "2.1.1.55/32"};
    return addresses;
}

// The models made here live as long as the rig, so what a device has stored outlasts Stop. Nothing
// listens until Start.
BeltRig::BeltRig(Options options) : options_(options) {
    const bool m12 = options_.model == 12;
    auto add = [this](const Row& r) {
        // The gateway number stays at its default of 1, which is right for every row of the three
        // tables.
        Device d;
        d.name = r.name;
        d.line = r.line;
        d.node = r.node;
        d.kind = r.kind;
        if (d.kind == "mkt") {
            auto motor = std::shared_ptr<qv::sim::MktDrive>(qv::sim::MktDrive::make(static_cast<std::uint8_t>(r.node)));
            // Z motors hold their dictionary name whether or not dictionariesHeld is set;
            // heldDictionary has no entry for them. The save after the settings puts them into the
            // model's non-volatile memory.
            motor->setStoredDictionaryName(options_.model == 12 ? "YQKR8-Z-02" : "YQKV4-Z-02");
            motor->setValue(0x306D, 0, 0);
            motor->save();
            d.model = motor;
        } else {
            d.model = std::shared_ptr<qv::sim::DeviceModel>(qv::sim::makeModel(d.kind, static_cast<std::uint8_t>(r.node)));
        }
        devices_.push_back(std::move(d));
    };
    for (const Row& r : kCommon) add(r);
    if (m12)
        for (const Row& r : kModel12) add(r);
    if (options_.movingRoll)
        for (const Row& r : kMovingRoll) add(r);
    const int types[2] = {options_.unwinderType, options_.winderType};
    for (int i = 0; i < 2; ++i) {
        if (types[i] != 2) continue;
        Device d;
        d.name = i == 0 ? "ExtUnwinder" : "ExtWinder";
        d.gateway = i == 0 ? 4 : 5;
        d.node = 1;
        d.kind = "lxm32";
        auto drive = std::shared_ptr<qv::sim::Cia402Drive>(qv::sim::Cia402Drive::makeLxm32(1));
        drive->setValue(0x304F, 1, kDancerHalf);
        d.model = drive;
        devices_.push_back(std::move(d));
    }
    if (options_.dictionariesHeld) {
        for (Device& d : devices_) {
            const std::string held = heldDictionary(options_, d.name);
            if (held.empty()) continue;
            if (auto* drive = dynamic_cast<qv::sim::Cia402Drive*>(d.model.get()))
                drive->setStoredDictionaryName(held);
            else if (auto* inverter = dynamic_cast<qv::sim::M200Model*>(d.model.get()))
                inverter->setStoredDictionaryName(held);
            // Saved after the name is set, so that the name is part of what the model keeps.
            d.model->save();
        }
    }
}

BeltRig::~BeltRig() { Stop(); }

// On false, whatever had started keeps running until Stop or the destructor.
bool BeltRig::Start() {
    const int types[2] = {options_.unwinderType, options_.winderType};
    for (int g = 0; g < 3; ++g) {
        // Slot 0 is gateway 1 and is always made; slots 1 and 2 belong to the unwinder and winder.
        // With unwinder type 3 and winder type 2, slots 0 and 2 are filled and the unwinder gets
        // links_[0] below.
        if (g > 0 && types[g - 1] != 2) continue;
        gwsim::Options o;
        o.address = g == 0 ? "2.1.1.1" : kRollAddresses[g - 1][0];
        gateways_[g] = std::make_unique<gwsim::GatewaySim>(o);
    }
    // Models are attached before any gateway listens, so a controller that connects at once finds
    // all its nodes.
    for (const Device& d : devices_) {
        gwsim::GatewaySim* gateway = Gateway(d.gateway);
        if (gateway) gateway->AddModel(d.line, d.node, d.model);
    }
    for (auto& g : gateways_)
        if (g && !g->Start()) return false;
    for (int i = 0; i < 2; ++i) {
        if (types[i] != 3) continue;
        links_[i] = std::make_unique<plcsim::PlcSimulator>(kRollAddresses[i][1], modbus::kPort);
        if (!links_[i]->Listening()) return false;
    }
    const Device* io = Find("Washer Control");
    const Device* motor = Find("Washer Motor");
    if (io && motor && !washer_) {
        // The casts are unchecked: they rely on the kinds "impact67" and "m200" given to these two
        // names in kCommon.
        washer_ = std::make_unique<qv::sim::WasherMechanics>(std::static_pointer_cast<qv::sim::Impact67Model>(io->model),
                                                            std::static_pointer_cast<qv::sim::M200Model>(motor->model));
        // Set before the thread exists, or its loop could see false and end at once.
        stepping_ = true;
        mechanics_ = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            while (stepping_) {
                // Gets the time elapsed since the thread began, not a fixed step, so a late
                // wake-up does not slow the mechanics against real time.
                washer_->step(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                    start)
                                  .count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    return true;
}

// Can be called again, as the destructor does after an explicit Stop. The gateway objects stay and
// can still be asked what they recorded, while the PLC simulators are destroyed and Link gives
// null.
void BeltRig::Stop() {
    stepping_ = false;
    if (mechanics_.joinable()) mechanics_.join();
    for (auto& g : gateways_)
        if (g) g->Stop();
    for (auto& l : links_) l.reset();
}

// The pointer leads into devices_, which does not change after construction, so it is good for the
// rig's lifetime.
const Device* BeltRig::Find(const std::string& name) const {
    for (const Device& d : devices_)
        if (d.name == name) return &d;
    return nullptr;
}

// Takes the machine's gateway number, not the slot. Null for other numbers, for a roll without a
// gateway and before Start.
gwsim::GatewaySim* BeltRig::Gateway(int number) {
    switch (number) {
    case 1: return gateways_[0].get();
    case 4: return gateways_[1].get();
    case 5: return gateways_[2].get();
    default: return nullptr;
    }
}

plcsim::PlcSimulator* BeltRig::Link(int roll) { return roll == 0 || roll == 1 ? links_[roll].get() : nullptr; }

// Any roll other than 0 means the winder. The drive is there from construction on, so a test can
// set it up before Start.
std::shared_ptr<qv::sim::Cia402Drive> BeltRig::RollDrive(int roll) {
    const Device* d = Find(roll == 0 ? "ExtUnwinder" : "ExtWinder");
    return d ? std::static_pointer_cast<qv::sim::Cia402Drive>(d->model) : nullptr;
}

std::vector<Parameter> BeltRig::Wiring() const {
    static const char* const kEnable[] = {
        "Devices.Enable.Keypad",   "Devices.Enable.Carriage_VZB183", "Devices.Enable.PMU_ISS_VZB184",
        "Devices.Enable.Wiper",    "Devices.Enable.Xaxis",           "Devices.Enable.Yaxis",
        "Devices.Enable.Unwinder", "Devices.Enable.Zaxis",           "Devices.Enable.Washer",
        "Devices.Enable.FoldSensors", "Devices.Enable.SafetyPLC"};
    std::vector<Parameter> p;
    // The keys are kept as bare pointers; being string literals, they outlive the returned list.
    for (const char* key : kEnable) p.emplace_back(key, 1);
    // Written as 0 too, rather than left out, so the result does not hang on a default.
    p.emplace_back("Devices.Enable.MovingRoll", options_.movingRoll ? 1 : 0);
    p.emplace_back("Options.EnableBeltHeater", 1);
    p.emplace_back("Options.SafetyPLCvers", 2);
    p.emplace_back("Motion.Carriage.PrintingWidth", options_.width);
    p.emplace_back("Options.ExternalUnwinderType", options_.unwinderType);
    p.emplace_back("Options.ExternalWinderType", options_.winderType);
    // The carriage's speed range (counts per second at 100 %): the start-up sequence parks it from across the
    // machine at half the jog speed within the command's 30 s.
    p.emplace_back("Motion.Carriage.MaxSpeedRange", 10000);
    return p;
}

void BeltRig::WriteDeviceConfigs(const fs::path& folder, bool dictionaries) const {
    fs::create_directories(folder / "DeviceConfigs");
    // The two texts are made once and shared by all Lexium files. Devices of other kinds get the
    // placeholder line even with dictionaries.
    const std::string drive = dictionaries ? dictionaryText(false) : "";
    const std::string motor = dictionaries ? dictionaryText(true) : "";
    for (const ConfigFile& f : kConfigFiles) {
        std::ofstream out(folder / "DeviceConfigs" / f.name);
        if (dictionaries && f.lexium) out << (f.motor ? motor : drive);
        else out << "# simulated device: no settings\n";
    }
}

}  // namespace beltrig
