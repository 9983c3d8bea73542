#pragma once
// A simulated CANopen node on the user-space CAN bus: NMT states and boot-up, an SDO server
// (expedited and segmented), PDOs by their mapping and COB-ids, heartbeat producer, node
// guarding, emergency messages, and faults to inject. It runs on its own thread, which also
// steps the device model behind it in real time (every 2 ms). The dictionary, the PDOs'
// meaning, the device's behaviour and most faults belong to that model (sim/devices).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/canbus/can_bus.h"
#include "sim/canopen/object_dictionary.h"

namespace qv::sim {

class DeviceModel;

class CanopenNode {
public:
    enum State : std::uint8_t { BootUp = 0x00, Stopped = 0x04, Operational = 0x05, PreOperational = 0x7F };

    // A plain node: its dictionary and nothing more.
    CanopenNode(std::string busName, std::uint8_t nodeId, ObjectDictionary od);
    // A device model on the bus under the model's node id; the model may be shared with the test.
    CanopenNode(std::string busName, std::shared_ptr<DeviceModel> model);
    ~CanopenNode();
    CanopenNode(const CanopenNode&) = delete;
    CanopenNode& operator=(const CanopenNode&) = delete;

    // Opens the port, sends the boot-up message and enters pre-operational. False when the bus
    // cannot be opened.
    bool start();
    void stop();

    std::uint8_t nodeId() const { return nodeId_; }
    State state() const;
    DeviceModel& model() { return *model_; }

    // The application side: a changed value that a transmit PDO maps sends that PDO (event types).
    bool setValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value);
    std::optional<std::uint64_t> value(std::uint16_t index, std::uint8_t sub) const;
    std::vector<std::uint8_t> bytes(std::uint16_t index, std::uint8_t sub) const;
    // Sends an emergency message and keeps the error register in 0x1001.
    void emergency(std::uint16_t code, std::uint8_t errorRegister, const std::uint8_t (&data)[5]);

    // Faults.
    void setSilent(bool silent);               // neither sends nor answers anything
    void setHeartbeatLost(bool lost);          // stops the heartbeat only
    void abortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t abortCode);  // 0 clears
    void floodPdo(int tpdo, int count);        // sends the transmit PDO count times back to back

    // Frames the node has no use for (another protocol, such as a boot loader, may answer them).
    // Runs on the node's thread.
    void setUnhandledFrameHook(std::function<void(const canbus::CanFrame&)> hook);
    bool send(const canbus::CanFrame& frame);

    // Counts for tests.
    int guardRequests() const { return guardRequests_.load(); }
    int receivedPdos() const { return receivedPdos_.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Transfer {
        bool active = false;
        bool upload = false;
        std::uint16_t index = 0;
        std::uint8_t sub = 0;
        std::uint8_t toggle = 0;
        std::uint32_t size = 0;  // announced size of a download, 0 unknown
        std::vector<std::uint8_t> data;
        std::size_t offset = 0;
    };

    void run();
    bool handle(const canbus::CanFrame& frame);  // false: nothing in it for the device to step on
    void handleNmt(const canbus::CanFrame& frame);
    void handleSdo(const canbus::CanFrame& frame);
    void timers(Clock::time_point now);
    void bootUp();
    void attach();
    std::uint32_t emcyId() const;

    // With mutex_ held.
    bool sendLocked(const canbus::CanFrame& frame);
    void sdoAbort(std::uint16_t index, std::uint8_t sub, std::uint32_t code);
    void sdoReply(const std::uint8_t (&data)[8]);
    bool sendFrame(const canbus::CanFrame& frame);  // any thread, no node lock

    const std::string busName_;
    const std::uint8_t nodeId_;
    std::shared_ptr<DeviceModel> model_;
    std::mutex portMutex_;  // a leaf lock: the port may be used from the model's sinks on any thread
    std::unique_ptr<canbus::CanPort> port_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> booted_{false};  // the model rebooted: protocol state starts over
    std::atomic<int> guardRequests_{0};
    std::atomic<int> receivedPdos_{0};
    const Clock::time_point epoch_ = Clock::now();

    mutable std::mutex mutex_;  // everything below
    Transfer transfer_;
    bool heartbeatLost_ = false;
    std::uint8_t guardToggle_ = 0;
    bool guarded_ = false;  // life guarding runs from the first guard request
    bool lifeGuardReported_ = false;
    Clock::time_point lastGuard_{};
    Clock::time_point nextHeartbeat_{};
    std::function<void(const canbus::CanFrame&)> hook_;
};

}  // namespace qv::sim
