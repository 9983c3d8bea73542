#pragma once
// The stepped field bus of a test: while a SteppedBus exists, FieldBus::CreateNode resolves "ixxat_can:N" and
// "pelor_vzb:G->canL:N" addresses to in-process device models registered here, so drivers and whole machine
// builders run unchanged against models, one automation cycle at a time. The bus start and stop hooks of those
// two kinds are replaced too; the previous factories and hooks come back when the SteppedBus goes.
//
// The start follows the real lines. IXXAT line, node by node in creation order: only nodes with guarding or
// heartbeat flags take part (all with "-no_guarding"); a boot-up wait resets the model's communication; a
// silent model fails the start (407); the node connects and its driver's InitDevice runs (a non-zero answer
// stops the start with the mapped error); then the monitoring objects are written (0x1017 = 500 and 0x1016
// sub 1 = 0x007F03E8 for heartbeat, 0x100C and 0x100D from the field bus's guard settings), then every model is
// started. Gateway lines: the model is started, the node connects, InitDevice runs, the outputs are copied and
// sent. While running, a monitored IXXAT model that stays silent beyond its limit (heartbeat 1000 ms, guarding
// guard time x life factor) disconnects its node and latches 420 or 419, as the master reports it.
//
//   qv::sim::SteppedBus bus;
//   auto io = bus.add("ixxat_can:5", qv::sim::makeModel("io", 5));
//   stepper.add([&](std::int64_t now) { bus.step(now); });   // models move with simulated time
//
// An address created with no model behind it gets a node whose every transfer fails; unresolved() lists it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "automation/fieldbus.h"
#include "sim/devices/device_model.h"

class ACC_DEV;
class ACC_DEV_STEPPED;

namespace qv::sim {

class SteppedBus {
public:
    SteppedBus();
    ~SteppedBus();
    SteppedBus(const SteppedBus&) = delete;
    SteppedBus& operator=(const SteppedBus&) = delete;

    // The bus in place now, or null.
    static SteppedBus* installed();

    // Places a model at a device address; null (and nothing placed) when the address is not an IXXAT or
    // gateway address. A later model at the same address replaces the earlier one for nodes created later.
    std::shared_ptr<DeviceModel> add(const std::string& address, std::shared_ptr<DeviceModel> model);
    std::shared_ptr<DeviceModel> model(const std::string& address) const;
    // The node a driver created for the address (null before, or after FieldBus::DeleteNodes).
    ACC_DEV_STEPPED* node(const std::string& address) const;
    std::vector<std::string> unresolved() const;

    // Simulated time for every model, then a SYNC (synchronous PDOs), unless switched off.
    void step(std::int64_t nowUs);
    void setSyncEachStep(bool on) { syncEachStep_ = on; }

private:
    using Key = std::tuple<std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t>;  // kind, gateway, line, node
    struct Slot {
        std::shared_ptr<DeviceModel> model;
        ACC_DEV_STEPPED* node = nullptr;
        std::int64_t silentSinceUs = -1;
    };
    static ACC_DEV* createNode(const char* address);
    static bool startKind(std::uint16_t kind);
    static void stopKind(std::uint16_t kind);
    friend class ::ACC_DEV_STEPPED;
    void forget(const ACC_DEV_STEPPED* node);
    static bool keyOf(const std::string& address, Key& key);
    void monitor(Slot& slot, std::int64_t nowUs);

    std::map<Key, Slot> slots_;
    std::vector<std::string> unresolved_;
    bool syncEachStep_ = true;
    // What was in place before.
    FieldBus::NodeFactory savedIxxat_ = nullptr, savedGateway_ = nullptr;
    fieldbus::BusHooks savedHooks_;
};

}  // namespace qv::sim
