#pragma once
// A node that runs a boot loader on a CAN bus, on a thread of its own.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/canbus/can_bus.h"
#include "sim/bootloader/boot_loader.h"

namespace qv::sim {

class BootNode {
public:
    // Joins the bus; check isOpen().
    BootNode(const std::string& busName, BootSettings settings);
    ~BootNode();
    BootNode(const BootNode&) = delete;
    BootNode& operator=(const BootNode&) = delete;

    bool isOpen() const { return port_ != nullptr; }
    void stop();

    BootState state() const;
    std::map<std::uint32_t, std::uint8_t> memory() const;
    std::optional<std::uint32_t> startAddress() const;
    int transfersDone() const;
    int resetRequests() const;
    int streamErrors() const;

private:
    void run();

    std::unique_ptr<canbus::CanPort> port_;
    mutable std::mutex mutex_;
    std::unique_ptr<BootLoader> loader_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Writes memory as S-records of the given address width (2, 3 or 4), with the matching end record.
bool writeSrecFile(const std::string& path, const std::map<std::uint32_t, std::uint8_t>& memory, int addressBytes,
                   std::uint32_t startAddress = 0);

}  // namespace qv::sim
