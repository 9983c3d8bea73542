#pragma once
// One open board of the CANopen master: a CAN port, the nodes added to it, their PDOs, the SDO
// client and the queues the four registered handlers drain.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/canbus/can_bus.h"
#include "platform/canopen_master/cop_api.h"

namespace qv::cop {

constexpr int kMaxNodes = 128;
constexpr int kMaxPdos = 32;           // per node and direction
constexpr std::size_t kQueueDepth = 512;

class CopBoard {
public:
    CopBoard(std::uint16_t handle, int generation, std::unique_ptr<canbus::CanPort> port);
    ~CopBoard();
    CopBoard(const CopBoard&) = delete;
    CopBoard& operator=(const CopBoard&) = delete;

    std::uint16_t handle() const { return handle_; }
    // Tells the board's threads to end and closes its port; returns at once, from any thread.
    void requestStop();
    // Ends the board's threads and waits for them; calls still running on it return soon after.
    // Not from its own threads.
    void shutdown();
    bool ownsCurrentThread() const;

    std::uint16_t initInterface(std::uint8_t bitTiming, std::uint8_t masterNode, std::uint16_t heartbeatTime);
    std::uint16_t defineCallbacks(CopHandler pdo, CopHandler emergency, CopHandler event, CopHandler sync);
    std::uint16_t setSdoTimeOut(std::uint16_t milliseconds);
    std::uint16_t setCommTimeOut(std::uint16_t milliseconds);
    std::uint16_t addNode(std::uint8_t node, std::uint8_t monitorKind, std::uint16_t monitorTime,
                          std::uint8_t lifeFactor);
    std::uint16_t deleteNode(std::uint8_t node);
    std::uint16_t createPdo(std::uint8_t node, std::uint8_t pdo, std::uint8_t direction, std::uint8_t transmission,
                            std::uint8_t length, std::uint16_t cobId);
    // NMT command to one node, or to all with node 0.
    std::uint16_t nmt(std::uint8_t command, std::uint8_t node);
    std::uint16_t searchNode(std::uint8_t node);
    std::uint16_t writeSdo(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex, std::uint32_t length,
                           const void* data);
    std::uint16_t readSdo(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex, std::uint32_t* length,
                          void* buffer);
    std::uint16_t writePdo(std::uint8_t node, std::uint8_t pdo, const std::uint8_t* data);
    std::uint16_t requestPdo(std::uint8_t node, std::uint8_t pdo);
    std::uint16_t readPdo(std::uint8_t* node, std::uint8_t* pdo, std::uint8_t* length, std::uint8_t* data);
    std::uint16_t getEmergency(std::uint8_t* node, std::uint16_t* code, std::uint8_t* errorRegister,
                               std::uint8_t* data);
    std::uint16_t checkSync();
    std::uint16_t getEvent(std::uint8_t* kind, std::uint8_t* value, std::uint8_t* node, std::uint8_t* extra);
    std::uint16_t getStatus(std::uint32_t* status, std::uint32_t* lost);
    std::uint16_t getNodeState(std::uint8_t node, std::uint8_t* state);

private:
    using Clock = std::chrono::steady_clock;

    struct Pdo {
        bool used = false;
        std::uint8_t transmission = 0;
        std::uint8_t length = 8;
        std::uint16_t cobId = 0;
    };
    struct Node {
        bool added = false;
        std::uint8_t monitor = kCopMonitorNone;
        std::uint16_t monitorTime = 0;
        std::uint8_t lifeFactor = 0;
        std::uint8_t state = kCopStateUnknown;
        bool heard = false;   // heartbeat consumer armed by the first heartbeat
        bool lost = false;    // loss reported once until the node is heard again
        Clock::time_point lastHeard{};
        Clock::time_point nextGuard{};
        std::array<Pdo, kMaxPdos> inputs{};
        std::array<Pdo, kMaxPdos> outputs{};
    };
    struct RxPdo {
        std::uint8_t node, pdo, length;
        std::uint8_t data[8];
    };
    struct Emergency {
        std::uint8_t node;
        std::uint16_t code;
        std::uint8_t errorRegister;
        std::uint8_t data[5];
    };
    struct Event {
        std::uint8_t kind, value, node;
    };
    enum Kind { kPdoKind, kEmergencyKind, kEventKind, kSyncKind, kKinds };

    void receiveLoop();
    void callbackLoop(Kind kind);
    void handleFrame(const canbus::CanFrame& frame);
    void handleNodeControl(std::uint8_t node, const canbus::CanFrame& frame);
    void checkMonitoring(Clock::time_point now);
    void pushEvent(std::uint8_t kind, std::uint8_t value, std::uint8_t node);
    void signal(Kind kind);
    bool ready() const { return interfaceReady_.load(); }
    static bool validNode(std::uint8_t node) { return node >= 1 && node <= 127; }
    std::uint16_t sdoTransfer(std::uint8_t node, const std::uint8_t request[8], std::uint8_t response[8]);
    // Tells the node the transfer is given up; returns result for the caller to pass on.
    std::uint16_t abortTransfer(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex, std::uint32_t code,
                                std::uint16_t result);
    bool send(const canbus::CanFrame& frame);

    const std::uint16_t handle_;
    const int generation_;
    std::unique_ptr<canbus::CanPort> port_;

    std::atomic<bool> interfaceReady_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint16_t> sdoTimeout_{1000};
    std::atomic<std::uint16_t> commTimeout_{1000};
    std::atomic<std::uint32_t> lost_{0};

    std::mutex nodesMutex_;  // nodes_, cobIndex_, master heartbeat settings
    std::array<Node, kMaxNodes> nodes_{};
    std::vector<std::uint16_t> cobIndex_;  // COB-id -> node << 8 | input PDO index + 1; 0 none
    std::uint8_t masterNode_ = 0;
    std::uint16_t heartbeatTime_ = 0;
    Clock::time_point nextHeartbeat_{};

    std::mutex queueMutex_;  // the queues, handlers and pending flags
    std::condition_variable queueCv_;
    std::deque<RxPdo> pdos_;
    std::deque<Emergency> emergencies_;
    std::deque<Event> events_;
    std::deque<std::uint8_t> syncs_;
    bool pdoOverrun_ = false;
    std::array<CopHandler, kKinds> handlers_{};
    std::array<bool, kKinds> pending_{};

    std::mutex sdoMutex_;  // one SDO transfer at a time
    std::mutex responseMutex_;
    std::condition_variable responseCv_;
    std::uint8_t sdoNode_ = 0;
    std::optional<canbus::CanFrame> response_;

    std::mutex joinMutex_;  // one joiner at a time
    std::thread receiver_;
    std::array<std::thread, kKinds> callbackThreads_;
    std::array<std::thread::id, kKinds + 1> threadIds_{};
};

}  // namespace qv::cop
