#pragma once
// The boot loader of a device model hosted on the CAN bus. A model whose dictionary has the boot object
// 0x4800 gets one: writing 0x28 there (the reset request of the controller or of the flash tool) is answered
// by the running node, which then stops, and the boot loader takes the bus (sim/bootloader). After a completed
// transfer the node boots the new firmware: the model reboots and announces itself.
//
//   qv::sim::CanopenNode node("can0", model);
//   node.start();
//   qv::sim::ModelBootLoader boot(node);   // device_node does this for every model with the boot object
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/bootloader/boot_loader.h"

namespace qv::sim {

class CanopenNode;

class ModelBootLoader {
public:
    static constexpr std::uint16_t kBootObject = 0x4800;
    static constexpr std::uint8_t kBootCommand = 0x28;

    // Settings' node is taken from the hosted model.
    explicit ModelBootLoader(CanopenNode& node, BootSettings settings = {});
    ~ModelBootLoader();
    ModelBootLoader(const ModelBootLoader&) = delete;
    ModelBootLoader& operator=(const ModelBootLoader&) = delete;

    // True when the model has the boot object, so that a boot loader applies.
    static bool appliesTo(CanopenNode& node);

    BootState state() const;
    std::map<std::uint32_t, std::uint8_t> memory() const;
    int transfersDone() const;
    int resetRequests() const;

private:
    void run();

    CanopenNode& node_;
    mutable std::mutex mutex_;
    std::unique_ptr<BootLoader> loader_;
    int resetRequests_ = 0;
    int transfersSeen_ = 0;
    // Shared with the model's write hook, which outlives this object.
    std::shared_ptr<std::atomic<bool>> enter_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qv::sim
