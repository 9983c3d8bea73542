#pragma once
// A Modbus-TCP PLC as a bus node: input PDOs polled with read-holding-registers, changed output PDOs written with
// write-multiple-registers, one receive thread per PLC storing the answers.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "frameworklib/core/control/interval_timer.h"

class QVFsocket;
class SchneiderPLC;

namespace modbus {
constexpr std::uint16_t kPort = 502;
constexpr std::uint8_t kUnitId = 255;
constexpr std::uint8_t kReadHolding = 3;
constexpr std::uint8_t kWriteMultiple = 16;
constexpr std::uint8_t kReadException = 0x83;
constexpr std::uint8_t kWriteException = 0x90;
constexpr std::uint8_t kFirstInputId = 0xE0;  // input transaction ids start with this byte or more
constexpr std::uint8_t kCommandId = 0xD0;     // both bytes of a command's transaction id
constexpr int kMaxBody = 1500;
// The most a Modbus-TCP length field can count: the unit id and a PDU of at most 253 bytes. A larger length
// means the stream is out of step.
constexpr int kMaxLength = 254;
constexpr int kPollSize = 12;
constexpr int kWriteSize = 21;
constexpr int kMaxRetries = 5;
constexpr int kMaxPlcs = 32;
constexpr int kFirstPeriodMs = 100;
constexpr int kStartReceiveTimeoutMs = 5000;

enum Error : std::int32_t {
    ErrLinkLost = 460,
    ErrConnectFailed = 461,
    ErrUnknown = 462,
    ErrNotConnected = 463,
    ErrWriteFailure = 464,
    ErrReadFailure = 465,
};

// Details carried as value 3 of error 462: what was wrong with a reply.
enum BadReply : std::int32_t {
    BadUnitId = 1,
    BadFunction = 2,
    BadTransaction = 3,
    BadLength = 4,
    BadByteCount = 5,
    BadHeader = 6,
};

// Time limits of the link; tests shorten them, the program keeps the defaults.
struct Timing {
    std::int32_t connectLimitMs = 10000;
    std::int32_t resendMs = 1000;
    std::int32_t commandTimeoutMs = 5000;
    std::int32_t receiveTimeoutMs = 0;  // 0: twice the longest poll period
};
Timing& Settings();

// Where replies are read from: the PLC's socket, or bytes held in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Waits for all length bytes: length, 0 on a time-out (what arrived stays for the next call), negative once
    // the connection failed or closed.
    virtual int Receive(void* buffer, int length) = 0;
};

class SocketSource : public ByteSource {
public:
    explicit SocketSource(QVFsocket& socket) : socket_(socket) {}
    int Receive(void* buffer, int length) override;

private:
    QVFsocket& socket_;
};

// Bytes as a PLC sent them, with a receive time-out wherever a read would need bytes past one of the given
// offsets; past the last byte the connection counts as closed.
class MemorySource : public ByteSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size, std::vector<std::size_t> timeouts = {});
    int Receive(void* buffer, int length) override;
    std::size_t Position() const { return position_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::vector<std::size_t> timeouts_;  // ascending; from nextTimeout_ on still to happen
    std::size_t nextTimeout_ = 0;
};
}  // namespace modbus

class ACC_DEV_MODBUS : public ACC_DEV {
public:
    ACC_DEV_MODBUS();
    ~ACC_DEV_MODBUS() override;

    bool SendPdos() override;
    bool PrepareStop() override { return true; }
    bool Disconnect() override;
    bool SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) override;
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                          bool report) override;
    bool RequestPDO(int number) override { return SendPdos(); }

    static ACC_DEV* Create(const char* address);
    // Registers the node class and the start and stop of the Modbus links with the field-bus manager.
    static void Install();

    void StartReceive();
    // Wakes the receive thread out of its read and waits for it.
    void StopReceive();
    bool ReceiveRunning() const { return thread_.joinable(); }
    // False once the receive thread gave up on the link: sends then count as not connected.
    bool LinkUp() const;
    // True from the receive thread giving up on the link until a new connection is made.
    bool LinkLost() const { return linkLost_.load(std::memory_order_acquire); }
    // A new connection is up: the state of the lost one no longer counts.
    void LinkMade();

    // A command's reply taken by the receive thread while it runs: the waiting command gets the body.
    std::int32_t ExchangeCommand(const std::uint8_t* request, int requestSize, std::uint8_t* body, int bodySize);
    // The two ends of ExchangeCommand: from AwaitCommand on, the receive loop hands a command's reply (transaction
    // id 0xD0D0) to body; EndCommand gives the bytes of data it got, 0 when none came.
    void AwaitCommand(std::uint8_t* body, int bodySize);
    std::int32_t EndCommand();

    // The receive thread's reading of frames from the source; returns when the link is to be given up.
    void ReceiveFrames(modbus::ByteSource& from);

    struct Record {
        std::int32_t period = 0;
        IntervalTimer timer;
        std::uint8_t header[4] = {};
        std::uint8_t registers[4] = {};
    };

    IntervalTimer resendTimer;
    std::uint8_t force = 0;
    Record outputs[accdev::kMaxPdos];
    Record inputs[accdev::kMaxPdos];
    std::int32_t outputIndex = 0;
    SchneiderPLC* plc = nullptr;

private:
    void CallbackThread();
    bool sendWhole(const std::uint8_t* data, int size);
    void raiseSocket(std::int32_t code);
    void applyReceiveTimeout();
    void handleFrame(const std::uint8_t* header, const std::uint8_t* body, int length);
    std::int32_t endCommand();
    void badReply(std::int32_t detail, int value);
    void reportLinkLost();
    std::uint8_t* outputSource(int i);

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> linkLost_{false};
    // The lost link still has to reach the operator: another error held the latch when it was raised.
    std::atomic<bool> lossUnreported_{false};

    // A command's request in flight while the receive thread owns the socket's reads.
    std::mutex commandMutex_;
    std::condition_variable commandDone_;
    bool commandPending_ = false;
    bool commandAnswered_ = false;
    std::int32_t commandResult_ = 0;
    std::uint8_t* commandBody_ = nullptr;
    int commandBodySize_ = 0;
};

// Starts every Modbus node of the field bus; false on the first PLC that cannot be started.
bool ModBusPLC();
// Stops every Modbus node: sockets closed, receive threads joined.
void StopModbus();
