#pragma once
// A user-space CAN bus shared by the processes and threads of this machine: one bus per CAN line.
// Every frame a port sends reaches every other port open on the same bus (not the sender itself). As on a
// wire, one frame is on the bus at a time, so every port hears the frames in the same order: a reply never
// reaches anyone before the frame that caused it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::canbus {

struct CanFrame {
    std::uint32_t id = 0;      // 11-bit identifier (29-bit when extended)
    std::uint8_t length = 0;   // 0..8
    bool extended = false;
    bool remote = false;
    std::uint8_t data[8] = {};
};

// One participant on a named bus ("can0", "line1", ...). Buses live under busRoot().
class CanPort {
public:
    virtual ~CanPort() = default;
    // False when the bus is gone or the frame is invalid (length over 8).
    virtual bool send(const CanFrame& frame) = 0;
    // Waits up to timeout for the next frame from another port.
    virtual std::optional<CanFrame> receive(std::chrono::milliseconds timeout) = 0;
    // Wakes a thread blocked in receive and makes further receives return at once.
    virtual void close() = 0;
    virtual const std::string& busName() const = 0;
};

// Opens a port on the named bus; null on failure, with the reason in failure when given, else on standard error.
std::unique_ptr<CanPort> openPort(const std::string& busName, std::string* failure = nullptr);

// Gives the named bus a bit rate: from then on each frame holds the bus for its time on the wire. 0, the
// default, runs the bus at full speed. Ports already open follow within a few frames.
bool setBitRate(const std::string& busName, std::uint32_t bitsPerSecond, std::string* failure = nullptr);

// The bits a frame takes on the wire, from start of frame to the end of the inter-frame space (stuff bits
// not counted).
std::uint32_t frameBits(const CanFrame& frame);

// The folder that holds the buses: $QV_CANBUS_DIR, else a per-user folder under /tmp.
std::string busRoot();

// Records every frame seen by a port into a pcap file (link type 227, SocketCAN).
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path);
    ~PcapWriter();
    bool isOpen() const;
    void write(const CanFrame& frame);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::canbus
