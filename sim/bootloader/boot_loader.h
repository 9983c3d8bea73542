#pragma once
// A CAN node's boot loader, for tests and for simulated nodes to host. It answers the reset request
// of the running firmware, announces itself with "k" and takes the handshake. After the erase it
// takes either of the two download forms, told apart by the first byte: the flash tool's record
// stream (a count byte below 0x80, block sums echoed every 80 bytes, end marker 0x04) or the
// controller's text lines (length + 0x80, "c" with the running sum per line, 0x80 and the line
// count to end with "o", "R" to restart with "r"). Faults make it misbehave in each way a host must
// notice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/canbus/can_bus.h"

namespace qv::sim {

enum class BootFault {
    None,
    NoResetReply,    // the running firmware ignores the reset request
    BadResetReply,   // ... and answers it with an SDO abort
    NoReady,         // the boot loader never announces itself
    RemoteReady,     // it announces itself with a remote frame
    Chatter,         // it sends other bytes for its first ten ready intervals
    WrongHandshake,  // it answers "M" with another byte
    NoErased,        // it never reports the erase done ("h")
    WrongEcho,       // echo number faultAt (block or line) carries a wrong sum
    NoEcho,          // echo number faultAt never comes
    WrongFinalEcho,  // the echo after the end marker (or "o") carries a wrong sum
};

// Parses a fault name as the stand-alone node takes it ("wrong-echo", ...); nullopt if unknown.
std::optional<BootFault> bootFaultFromName(const std::string& name);

struct BootSettings {
    int node = 1;
    int addressBytes = 2;             // the node's address width: 2, 3 or 4 bytes
    bool startInBootLoader = false;   // no firmware to run: waiting for a host at once
    std::chrono::milliseconds readyInterval{100};  // "k" is repeated until a host answers
    std::chrono::milliseconds eraseTime{0};        // between "M" and "h"
    std::chrono::milliseconds hostTimeout{3000};   // a silent host mid-transfer is given up
    BootFault fault = BootFault::None;
    int faultAt = 1;                  // which echo the echo faults hit, from 1
};

enum class BootState { Application, WaitingForHost, Handshake, Erasing, Receiving };

class BootLoader {
public:
    using Send = std::function<void(const canbus::CanFrame&)>;
    using Clock = std::chrono::steady_clock;

    BootLoader(BootSettings settings, Send send);

    // Takes a frame seen on the bus; frames for other nodes are ignored.
    void onFrame(const canbus::CanFrame& frame, Clock::time_point now = Clock::now());
    // Runs what is due by time: the ready message, the end of the erase, the host time-out.
    void onTick(Clock::time_point now = Clock::now());
    // Leaves the running firmware for the boot loader, as the reset request does.
    void enter(Clock::time_point now = Clock::now());

    BootState state() const { return state_; }
    // The memory as written since the last erase, by address.
    const std::map<std::uint32_t, std::uint8_t>& memory() const { return memory_; }
    std::optional<std::uint32_t> startAddress() const { return startAddress_; }
    int transfersDone() const { return transfersDone_; }
    int resetRequests() const { return resetRequests_; }
    // Records that did not fit the node's address width, and other stream faults.
    int streamErrors() const { return streamErrors_; }

private:
    void onSdo(const canbus::CanFrame& frame, Clock::time_point now);
    void onHostBytes(const canbus::CanFrame& frame, Clock::time_point now);
    void onStreamByte(std::uint8_t byte);
    void finishRecord();
    void onLineFrame(const canbus::CanFrame& frame);
    void finishLine();
    void store(std::uint32_t address, const std::uint8_t* bytes, std::size_t count);
    // The sum to echo for echo number n, after the faults.
    std::optional<std::uint8_t> echoValue(std::uint8_t sum);
    void reply(std::initializer_list<std::uint8_t> bytes, bool remote = false);
    void echo(std::uint8_t sum);

    BootSettings settings_;
    Send send_;
    BootState state_;
    Clock::time_point enteredAt_{};
    Clock::time_point nextReady_{};
    Clock::time_point erasedAt_{};
    Clock::time_point lastHostFrame_{};

    std::uint8_t blockSum_ = 0;
    int blockBytes_ = 0;
    int echoes_ = 0;
    std::vector<std::uint8_t> record_;  // count byte first

    enum class Form { Unknown, Records, Lines };
    Form form_ = Form::Unknown;
    std::string line_;
    int lineRemaining_ = 0;
    std::uint8_t runningSum_ = 0;
    std::uint32_t linesReceived_ = 0;

    std::map<std::uint32_t, std::uint8_t> memory_;
    std::optional<std::uint32_t> startAddress_;
    int transfersDone_ = 0;
    int resetRequests_ = 0;
    int streamErrors_ = 0;
};

}  // namespace qv::sim
