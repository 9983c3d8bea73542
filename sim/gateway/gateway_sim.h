#pragma once
// A simulated VZB204 gateway on real TCP ports: the command port (64-byte requests and replies), the event port
// (event packets out, output PDO records in), the boot loader's firmware sink, CANopen nodes behind it (plain
// object stores, or device models that take output PDOs and send their own), the function blocks the controller
// downloads, computed as the gateway does (fb_engine.h), and fault injection.
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/gateway/fb_engine.h"

namespace qv::sim {
class DeviceModel;
}

namespace gwsim {

using Block64 = std::array<std::uint8_t, 64>;
using Bytes = std::vector<std::uint8_t>;

struct Download {
    std::uint32_t kind = 0;
    std::uint32_t lines = 0;
    std::uint8_t line = 0, node = 0, third = 0;
    Bytes image;              // the lines as received, CR LF included
    std::vector<int> packets; // lines per data packet
    std::uint32_t checksum = 0;  // as the controller sent it
    bool checksumOk = false;
};

struct Options {
    std::string address = "2.1.1.1";
    std::uint16_t commandPort = 50000;
    std::uint16_t eventPort = 50001;
    std::uint32_t cpuVersion = 9999;
    std::uint32_t canVersion = 9999;
    bool bootloader = false;     // starts in its boot loader (event port only)
    int heartbeatMs = 100;       // HEARTBEAT records on the event link
    int guardLimitMs = 500;      // a node whose error control stays silent this long is reported failed
    std::uint16_t resetCounter = 3;
};

class GatewaySim {
public:
    explicit GatewaySim(Options options = {});
    ~GatewaySim();
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    bool Start();
    void Stop();

    // Nodes behind the gateway: each answers 0x1000:0 and 0x1008:0 and keeps what is written to it.
    void AddNode(int line, int node, std::uint32_t deviceType = 0x00020192);
    void SetObject(int line, int node, std::uint16_t index, std::uint8_t subindex, Bytes value);
    Bytes Object(int line, int node, std::uint16_t index, std::uint8_t subindex);
    // A device model behind a line: it answers the node's SDOs, takes the controller's output PDO n as its
    // receive PDO n, and its transmit PDO n reaches the controller as input PDO n (its emergency messages as
    // EMCY records). The gateway has started its line: the model is operational, stepped every 2 ms, and
    // tells its present inputs whenever the event link connects. Function blocks read its transmit PDOs
    // through their links, and the block outputs mapped onto its receive PDOs reach it with every PDO the
    // controller sends and whenever they change.
    void AddModel(int line, int node, std::shared_ptr<qv::sim::DeviceModel> model);

    // Versions reported after a CPU or CAN firmware download.
    void SetVersionsAfterDownload(std::uint32_t cpu, std::uint32_t can);
    std::uint32_t CpuVersion();

    // Fault injection.
    void FailCommand(std::uint32_t code, std::uint8_t status = 1);
    void ClearFailures();
    void DelayReply(std::uint32_t code, int milliseconds);
    // The next reply to a command of that code is these bytes as they stand.
    void OverrideReply(std::uint32_t code, Block64 reply);
    void SetSilent(bool silent);
    void SetHeartbeatFailure(bool failure);
    void SetLineStatus(std::uint8_t general, std::uint32_t line0, std::uint32_t line1);
    void SetErrorDetails(int line, std::uint32_t level, std::uint32_t errorFlags, std::uint32_t nodeFlags,
                         std::uint8_t node);
    // The node's error control (its guarding or heartbeat) stops while it goes on answering SDOs and sending
    // PDOs. A silent model loses it too. After guardLimitMs the gateway reports the node's guarding failure as
    // a real one does: LCAN_STATE_CHANGED with the line's error bit, the node in the line's error details; once
    // it answers again the line is reported well.
    void SetGuardingLost(int line, int node, bool lost);
    // Statuses VZB_LCAN_GET_STATUS gives in turn; the last one repeats.
    void SetLcanSequence(std::vector<std::uint8_t> statuses);
    void RefuseEndRequests(int count);
    void CloseEventLink();

    // Event link: raw bytes as they stand, a packet of records (length added), or one input PDO.
    bool SendRaw(const Bytes& bytes);
    bool SendPacket(const Bytes& records);
    static Bytes PdoRecord(int line, int node, int pdo, std::uint64_t value, std::optional<std::uint32_t> stamp = {},
                           int direction = 0);
    bool SendPdo(int line, int node, int pdo, std::uint64_t value, std::optional<std::uint32_t> stamp = {});

    // What arrived.
    std::vector<Block64> Requests();  // every command, heartbeats included, in order
    // When each of Requests() arrived.
    std::vector<std::chrono::steady_clock::time_point> RequestTimes();
    std::vector<Block64> Requests(std::uint32_t code);
    std::vector<std::array<std::uint8_t, 16>> OutputRecords();
    std::vector<int> OutputChunks();  // record bytes per receive on the event link
    std::vector<Download> Downloads();
    std::map<int, FunctionBlock> Blocks();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> PdoMaps();
    bool EventLinkConnected();
    bool WaitFor(const std::function<bool()>& condition, int milliseconds);
    void ClearRecords();

private:
    void CommandLoop();
    void EventLoop();
    void ServeCommands(int socket);
    void ServeEvents(int socket);
    void ServeBootloader(int socket);
    void HeartbeatLoop();
    void ModelLoop();
    Block64 Handle(const Block64& request);
    void OnOutputRecord(const std::uint8_t* record);
    // Runs every block (under mutex_): links in, outputs computed and reported, mapped outputs to the models.
    void RunBlocksLocked();
    void ReportBlock(int id, const FunctionBlock& block);
    void DeliverLocked(int line, int node, int pdo);
    // Node guarding of the models (ModelLoop, under mutex_).
    void SuperviseLocked(std::int64_t nowUs);
    void SendLcanStateLocked();
    bool SendLocked(const Bytes& bytes);
    void EnterBootloader();
    void LeaveBootloader();
    bool OpenCommandListener();

    Options options_;
    std::mutex mutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> bootloader_{false};
    std::atomic<int> commandListener_{-1}, eventListener_{-1};
    int commandClient_ = -1, eventClient_ = -1;
    std::thread commandThread_, eventThread_, heartbeatThread_, modelThread_;
    std::mutex sendMutex_;

    std::map<std::uint64_t, Bytes> objects_;  // line << 40 | node << 24 | index << 8 | subindex
    std::set<std::uint32_t> nodes_;            // line << 8 | node
    std::map<std::uint32_t, std::shared_ptr<qv::sim::DeviceModel>> models_;  // line << 8 | node
    std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> booted_;     // a model booted since its last start
    std::map<std::uint32_t, std::uint8_t> failures_;
    std::map<std::uint32_t, int> delays_;
    std::map<std::uint32_t, Block64> overrides_;
    bool silent_ = false, failureFlag_ = false;
    std::uint8_t general_ = 0;
    std::uint32_t lineStatus_[2] = {};
    Block64 details_[2] = {};
    std::vector<std::uint8_t> lcanSequence_{0};
    std::size_t lcanPosition_ = 0;
    int refuseEnds_ = 0;
    std::uint32_t cpuAfter_ = 9999, canAfter_ = 9999;
    std::uint8_t nextBlockId_ = 1;

    std::vector<Block64> requests_;
    std::vector<std::chrono::steady_clock::time_point> requestTimes_;
    std::set<std::uint32_t> guardLost_;                // line << 8 | node: error control stopped by the switch
    std::map<std::uint32_t, std::int64_t> quietSince_;  // error control silent since (model loop time, us)
    std::set<std::uint32_t> guardFailed_;              // reported failed
    std::vector<std::array<std::uint8_t, 16>> outputs_;
    std::vector<int> chunks_;
    std::vector<Download> downloads_;
    std::map<int, FunctionBlock> blocks_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pdoMaps_;
    std::map<int, Block64> mapped_;  // mapped-list index -> last VZB_CONF_MAPPED_IN request

    // The models' PDOs as the function blocks see them, keyed line << 16 | node << 8 | pdo (1-based).
    std::mutex pdoMutex_;  // taken inside a model's lock (its PDO sink): never held while calling a model
    std::map<std::uint32_t, std::uint64_t> nodeInputs_;   // transmit PDOs, as last sent
    std::map<std::uint32_t, std::uint64_t> nodeOutputs_;  // the controller's last output PDO to a model (mutex_)
    std::map<std::uint32_t, std::vector<FieldWrite>> mappedFields_;  // block outputs written into them (mutex_)
};

}  // namespace gwsim
