/*
 * Stands in for the field bus's node factories and its start and stop hooks, so that nodes are
 * created on top of registered models. Models are filed by device address first; createNode then
 * looks them up, and startKind connects, initialises and starts the nodes when the bus starts.
 * After that, step moves each model and watches the connected IXXAT nodes for silence. The slots
 * link an address to its model and its latest node, and the static callbacks find them through
 * g_installed.
 */
#include "sim/devices/stepped/stepped_bus.h"

#include <stdexcept>

#include "automation/acc_dev.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "sim/devices/stepped/acc_dev_stepped.h"

namespace qv::sim {

namespace {

// The factory is a plain function without an object, so this pointer is its way to the slots; it
// also limits the process to one bus at a time.
SteppedBus* g_installed = nullptr;

// What the IXXAT master writes and watches, kept the same so traces match the wired level.
constexpr std::uint16_t kMasterHeartbeatMs = 500;
constexpr std::uint32_t kNodeConsumerHeartbeat = 0x007F03E8;  // master 127, 1000 ms
constexpr std::int64_t kConsumerHeartbeatMs = 1000;
constexpr std::int32_t kErrNodeSearch = 407;

// With noGuarding every node qualifies, so nodes without monitoring flags take part in the start
// as well.
bool monitored(const ACC_DEV* n, bool noGuarding) {
    return noGuarding || (n->nodeFlags & (accdev::kNodeHeartbeat | accdev::kNodeGuarded));
}

// Heartbeat wins when a node carries both flags. With noGuarding the same objects are written with
// 0, which turns the monitoring off in the device; a node with neither flag has nothing to write
// and succeeds.
bool writeMonitoring(ACC_DEV* n, bool noGuarding) {
    struct Row {
        std::uint16_t index;
        std::uint8_t sub, length;
        std::uint32_t value;
        std::int32_t error;
    };
    Row rows[2];
    if (n->nodeFlags & accdev::kNodeHeartbeat) {
        rows[0] = {0x1017, 0, 2, noGuarding ? 0u : kMasterHeartbeatMs, 450};
        rows[1] = {0x1016, 1, 4, noGuarding ? 0u : kNodeConsumerHeartbeat, 451};
    } else if (n->nodeFlags & accdev::kNodeGuarded) {
        rows[0] = {0x100C, 0, 2, noGuarding ? 0u : static_cast<std::uint32_t>(FieldBus::guardTime), 408};
        rows[1] = {0x100D, 0, 1, noGuarding ? 0u : static_cast<std::uint32_t>(FieldBus::lifeFactor), 409};
    } else {
        return true;
    }
    // The cast needs no check because startKind passes only nodes it has already identified as
    // stepped ones.
    auto* s = static_cast<ACC_DEV_STEPPED*>(n);
    for (const Row& r : rows) {
        std::uint32_t v = r.value;
        // Only the first r.length bytes of the 32-bit value are sent, which on a little-endian
        // host are the low ones: 500 goes out as F4 01.
        if (s->model().sdoWrite(r.index, r.sub, reinterpret_cast<const std::uint8_t*>(&v), r.length) != 0) {
            FieldBus::RaiseError(1, r.error, ACC_DEV_STEPPED::kResultAborted, n->nodeId, 0, nullptr);
            return false;
        }
    }
    return true;
}

}  // namespace

// The check comes before anything is saved or replaced, so a refused second bus leaves the first
// one working.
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
    // From here on a node's destructor finds no bus and skips forget.
    g_installed = nullptr;
}

SteppedBus* SteppedBus::installed() { return g_installed; }

// Leaves key unchanged when it returns false.
bool SteppedBus::keyOf(const std::string& address, Key& key) {
    const accdev::DeviceAddress a = accdev::ParseDeviceAddress(address.c_str());
    if (!a.valid || (a.kind != accdev::KindIxxat && a.kind != accdev::KindGateway)) return false;
    key = Key{a.kind, a.gateway, a.line, a.node};
    return true;
}

std::shared_ptr<DeviceModel> SteppedBus::add(const std::string& address, std::shared_ptr<DeviceModel> model) {
    Key key;
    if (!model || !keyOf(address, key)) return nullptr;
    // Only the model changes; a node created earlier keeps the one it was built with.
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
        // Time moves first, then the SYNC, and silence is judged last, on the state the model has
        // after this step.
        slot.model->step(nowUs);
        if (syncEachStep_) slot.model->sync();
        monitor(slot, nowUs);
    }
}

// silentSinceUs holds the start of the current silent stretch, -1 when there is none. Any answer
// from the model, or a node that is not watched, ends the stretch, so short silences do not add
// up.
void SteppedBus::monitor(Slot& slot, std::int64_t nowUs) {
    ACC_DEV_STEPPED* n = slot.node;
    const bool noGuarding = AutomationSwitch("-no_guarding");
    if (!n || noGuarding || n->kind != accdev::KindIxxat || !n->live || !n->IsConnected() ||
        !monitored(n, false) || !slot.model->silent()) {
        slot.silentSinceUs = -1;
        return;
    }
    if (slot.silentSinceUs < 0) slot.silentSinceUs = nowUs;
    const bool heartbeat = n->nodeFlags & accdev::kNodeHeartbeat;
    // Guard time 100 ms with life factor 3 allows 300 ms. The limit itself still passes: with
    // heartbeat, silence first seen at 2,000,000 us disconnects on the first step after 3,000,000
    // us.
    const std::int64_t limitMs =
        heartbeat ? kConsumerHeartbeatMs : std::int64_t{FieldBus::guardTime} * FieldBus::lifeFactor;
    if (nowUs - slot.silentSinceUs <= limitMs * 1000) return;
    slot.silentSinceUs = -1;
    // Once disconnected, the node fails the IsConnected test above on later steps, so one loss
    // raises one error.
    n->SetConnected(false);
    FieldBus::RaiseError(1, heartbeat ? fieldbus::ErrHeartbeat : fieldbus::ErrNodeGuarding, 0, n->nodeId, 0,
                         nullptr);
}

// Returns a node in every case, so a driver never gets null; an address of these kinds without a
// model is also noted in unresolved_.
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
    // A second node for the same address takes over the slot.
    it->second.node = node;
    return node;
}

// Clears by comparing pointers, so the end of an older node does not remove a newer one from the
// slot.
void SteppedBus::forget(const ACC_DEV_STEPPED* node) {
    for (auto& [key, slot] : slots_)
        if (slot.node == node) slot.node = nullptr;
}

// Stops at the first failure and returns false; nodes connected before it are not disconnected
// here.
bool SteppedBus::startKind(std::uint16_t kind) {
    const bool noGuarding = AutomationSwitch("-no_guarding");
    // A node without a driver counts as initialised.
    auto initialise = [](ACC_DEV* n) {
        if (!n->driver) return true;
        const int result = n->driver->InitDevice();
        if (result == 0) return true;
        FieldBus::ErrorKindToCode(n, result);
        return false;
    };
    if (kind == accdev::KindGateway) {
        for (int i = 0; i < FieldBus::NodeCount(); ++i) {
            ACC_DEV* n = FieldBus::Node(i);
            if (!n || n->kind != kind || !n->live || n->line > 1) continue;
            auto* s = dynamic_cast<ACC_DEV_STEPPED*>(n);
            if (!s) continue;  // no model behind it: stays unconnected, every transfer fails
            s->model().nmt(0x01);  // the gateway has started its lines
            n->SetConnected(true);
            if (!initialise(n)) return false;
            if (n->driver) n->driver->CopyOutputs();
            n->SendPdos();
        }
        return true;
    }
    std::vector<ACC_DEV_STEPPED*> started;
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        ACC_DEV* n = FieldBus::Node(i);
        if (!n || n->kind != kind || !n->live || !monitored(n, noGuarding)) continue;
        auto* s = dynamic_cast<ACC_DEV_STEPPED*>(n);
        if (s && (n->nodeFlags & accdev::kNodeWaitBootUp)) {
            // Cleared before the reset, so a boot-up message sent in answer to it is not wiped
            // out.
            n->bootUpSeen.store(0, std::memory_order_release);
            s->model().nmt(0x82);
        }
        if (!s || s->model().silent()) {
            FieldBus::RaiseError(1, kErrNodeSearch, 0, n->nodeId, 0, nullptr);
            return false;
        }
        // Has to come before InitDevice, since SDO transfers are refused on an unconnected node.
        n->SetConnected(true);
        if (!initialise(n)) return false;
        started.push_back(s);
    }
    // Separate passes keep the order across the whole line: all drivers are initialised before the
    // first monitoring write, and all monitoring is written before the first node starts.
    for (ACC_DEV_STEPPED* s : started)
        if (!writeMonitoring(s, noGuarding)) return false;
    for (ACC_DEV_STEPPED* s : started) s->StartNode();
    return true;
}

// Only the connection flag is dropped; the models get no NMT command and keep their state.
void SteppedBus::stopKind(std::uint16_t kind) {
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        ACC_DEV* n = FieldBus::Node(i);
        if (n && n->kind == kind && dynamic_cast<ACC_DEV_STEPPED*>(n)) n->SetConnected(false);
    }
}

}  // namespace qv::sim
