#include "sim/devices/stepped/stepped_bus.h"

#include "automation/acc_dev.h"
#include "sim/devices/stepped/acc_dev_stepped.h"

namespace qv::sim {

namespace {
SteppedBus* g_installed = nullptr;
}  // namespace

SteppedBus::SteppedBus() {
    if (g_installed) throw std::logic_error("a stepped bus is in place already");
    g_installed = this;
    savedIxxat_ = FieldBus::GetNodeFactory(accdev::KindIxxat);
    savedGateway_ = FieldBus::GetNodeFactory(accdev::KindGateway);
    savedHooks_ = FieldBus::GetHooks();
    FieldBus::RegisterNodeFactory(accdev::KindIxxat, &SteppedBus::createNode);
    FieldBus::RegisterNodeFactory(accdev::KindGateway, &SteppedBus::createNode);
    FieldBus::SetIxxatHooks([] { return startKind(accdev::KindIxxat); },
                            [](bool) { stopKind(accdev::KindIxxat); }, [] {});
    FieldBus::SetGatewayHooks([] { return startKind(accdev::KindGateway); },
                              [] { stopKind(accdev::KindGateway); }, [] {});
}

SteppedBus::~SteppedBus() {
    for (auto& [key, slot] : slots_) {
        // Nodes still filed with the field bus outlive the bus: they keep their model but no longer report here.
        slot.node = nullptr;
    }
    FieldBus::RegisterNodeFactory(accdev::KindIxxat, savedIxxat_);
    FieldBus::RegisterNodeFactory(accdev::KindGateway, savedGateway_);
    FieldBus::SetHooks(savedHooks_);
    g_installed = nullptr;
}

SteppedBus* SteppedBus::installed() { return g_installed; }

bool SteppedBus::keyOf(const std::string& address, Key& key) {
    const accdev::DeviceAddress a = accdev::ParseDeviceAddress(address.c_str());
    if (!a.valid || (a.kind != accdev::KindIxxat && a.kind != accdev::KindGateway)) return false;
    key = Key{a.kind, a.gateway, a.line, a.node};
    return true;
}

std::shared_ptr<DeviceModel> SteppedBus::add(const std::string& address, std::shared_ptr<DeviceModel> model) {
    Key key;
    if (!model || !keyOf(address, key)) return nullptr;
    slots_[key].model = model;
    return model;
}

std::shared_ptr<DeviceModel> SteppedBus::model(const std::string& address) const {
    Key key;
    if (!keyOf(address, key)) return nullptr;
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : it->second.model;
}

ACC_DEV_STEPPED* SteppedBus::node(const std::string& address) const {
    Key key;
    if (!keyOf(address, key)) return nullptr;
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : it->second.node;
}

std::vector<std::string> SteppedBus::unresolved() const { return unresolved_; }

void SteppedBus::step(std::int64_t nowUs) {
    for (auto& [key, slot] : slots_) {
        slot.model->step(nowUs);
        if (syncEachStep_) slot.model->sync();
    }
}

ACC_DEV* SteppedBus::createNode(const char* address) {
    SteppedBus* bus = g_installed;
    const accdev::DeviceAddress a = accdev::ParseDeviceAddress(address);
    Key key;
    if (!bus || !a.valid || !keyOf(address, key)) return new ACC_DEV_UNAVAILABLE(a.kind);
    auto it = bus->slots_.find(key);
    if (it == bus->slots_.end()) {
        bus->unresolved_.emplace_back(address);
        return new ACC_DEV_UNAVAILABLE(a.kind);
    }
    auto* node = new ACC_DEV_STEPPED(a.kind, it->second.model);
    it->second.node = node;
    return node;
}

void SteppedBus::forget(const ACC_DEV_STEPPED* node) {
    for (auto& [key, slot] : slots_)
        if (slot.node == node) slot.node = nullptr;
}

bool SteppedBus::startKind(std::uint16_t kind) {
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        ACC_DEV* n = FieldBus::Node(i);
        if (!n || n->kind != kind) continue;
        if (auto* s = dynamic_cast<ACC_DEV_STEPPED*>(n)) s->Connect();
        else n->SetConnected(false);  // no model behind it: every transfer fails
    }
    return true;
}

void SteppedBus::stopKind(std::uint16_t kind) {
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        ACC_DEV* n = FieldBus::Node(i);
        if (n && n->kind == kind && dynamic_cast<ACC_DEV_STEPPED*>(n)) n->SetConnected(false);
    }
}

}  // namespace qv::sim
