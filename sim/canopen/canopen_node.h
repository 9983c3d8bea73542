#pragma once
// A simulated CANopen node on the user-space CAN bus: NMT states and boot-up, an SDO server
// (expedited and segmented), PDOs by their mapping and COB-ids, heartbeat producer, node
// guarding, emergency messages, and faults to inject. It runs on its own thread.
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

class CanopenNode {
public:
    enum State : std::uint8_t { BootUp = 0x00, Stopped = 0x04, Operational = 0x05, PreOperational = 0x7F };

    CanopenNode(std::string busName, std::uint8_t nodeId, ObjectDictionary od);
    ~CanopenNode();
    CanopenNode(const CanopenNode&) = delete;
    CanopenNode& operator=(const CanopenNode&) = delete;

    // Opens the port, sends the boot-up message and enters pre-operational. False when the bus
    // cannot be opened.
    bool start();
    void stop();

    std::uint8_t nodeId() const { return nodeId_; }
    State state() const { return state_.load(); }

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
    void floodPdo(int tpdo, int count);        // sends the transmit PDO (1..4) count times back to back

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
    struct MappedObject {
        std::uint16_t index;
        std::uint8_t sub;
        std::uint8_t bytes;
    };

    void run();
    void handle(const canbus::CanFrame& frame);
    void handleNmt(const canbus::CanFrame& frame);
    void handleSdo(const canbus::CanFrame& frame);
    bool handleRpdo(const canbus::CanFrame& frame);
    bool handleTpdoRequest(const canbus::CanFrame& frame);
    void timers(Clock::time_point now);
    void bootUp(bool communicationOnly);

    // With mutex_ held.
    bool sendLocked(const canbus::CanFrame& frame);
    void sdoAbort(std::uint16_t index, std::uint8_t sub, std::uint32_t code);
    void sdoReply(const std::uint8_t (&data)[8]);
    std::uint32_t checkAccess(std::uint16_t index, std::uint8_t sub, bool write);
    std::uint32_t store(std::uint16_t index, std::uint8_t sub, const std::vector<std::uint8_t>& data);
    std::optional<std::vector<MappedObject>> mapping(std::uint16_t mappingIndex) const;
    std::optional<std::uint32_t> cobId(std::uint16_t commIndex) const;
    void sendTpdo(int number);
    void valueChanged(std::uint16_t index, std::uint8_t sub);

    const std::string busName_;
    const std::uint8_t nodeId_;
    std::unique_ptr<canbus::CanPort> port_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<State> state_{BootUp};
    std::atomic<int> guardRequests_{0};
    std::atomic<int> receivedPdos_{0};

    mutable std::mutex mutex_;  // everything below
    ObjectDictionary od_;
    Transfer transfer_;
    bool silent_ = false;
    bool heartbeatLost_ = false;
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint32_t> sdoAborts_;
    std::uint8_t guardToggle_ = 0;
    bool guarded_ = false;  // life guarding runs from the first guard request
    bool lifeGuardReported_ = false;
    Clock::time_point lastGuard_{};
    Clock::time_point nextHeartbeat_{};
    std::array<Clock::time_point, 4> nextEvent_{};
    std::uint32_t syncCount_ = 0;
    std::function<void(const canbus::CanFrame&)> hook_;
};

}  // namespace qv::sim
