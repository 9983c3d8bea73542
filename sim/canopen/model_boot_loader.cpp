/*
 * Runs a boot loader beside a simulated node and moves the device between the two. A write of the
 * boot command only raises a flag; the object's own thread takes it up on its next round, stops
 * the model and enters the loader. Frames the node has no use for reach the loader through the
 * hook, under the same mutex as the ticks. Once a transfer is done, the thread reboots the model.
 */
#include "sim/canopen/model_boot_loader.h"

#include "sim/canopen/canopen_node.h"
#include "sim/devices/device_model.h"

namespace qv::sim {

namespace {
constexpr std::chrono::milliseconds kTick{5};
constexpr std::uint8_t kNmtStop = 0x02;
}  // namespace

bool ModelBootLoader::appliesTo(CanopenNode& node) { return node.model().hasObject(kBootObject, 0); }

ModelBootLoader::ModelBootLoader(CanopenNode& node, BootSettings settings) : node_(node) {
    settings.node = node.nodeId();
    settings.startInBootLoader = false;
    loader_ = std::make_unique<BootLoader>(settings, [this](const canbus::CanFrame& f) { node_.send(f); });
    // The running firmware answers the request (the SDO reply goes out first); the switch happens on this
    // object's thread, which must not run under the model's lock.
    node.model().onWrite(kBootObject, 0, [enter = enter_](const WriteEvent& e) -> std::uint32_t {
        if (e.value == kBootCommand) *enter = true;
        return 0;
    });
    node.setUnhandledFrameHook([this](const canbus::CanFrame& f) {
        std::lock_guard lock(mutex_);
        loader_->onFrame(f);
    });
    thread_ = std::thread([this] { run(); });
}

ModelBootLoader::~ModelBootLoader() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    node_.setUnhandledFrameHook(nullptr);
}

void ModelBootLoader::run() {
    while (!stopping_) {
        std::this_thread::sleep_for(kTick);
        bool reboot = false;
        // Reads and clears the flag in one step, so a request arriving later in the round is kept
        // for the next. Several writes within one tick count as a single request.
        bool enter = enter_->exchange(false);
        if (enter) node_.model().nmt(kNmtStop);
        {
            std::lock_guard lock(mutex_);
            if (enter) {
                ++resetRequests_;
                loader_->enter();
            }
            loader_->onTick();
            // Both conditions must hold: a transfer counted before the loader is back in
            // Application waits for a later tick. Remembering the count keeps one transfer from
            // rebooting the model on every tick.
            if (loader_->transfersDone() != transfersSeen_ && loader_->state() == BootState::Application) {
                transfersSeen_ = loader_->transfersDone();
                reboot = true;
            }
        }
        // Runs after mutex_ is released, because the frame hook takes that mutex on the node's
        // thread.
        if (reboot) node_.model().reboot();
    }
}

BootState ModelBootLoader::state() const {
    std::lock_guard lock(mutex_);
    return loader_->state();
}

std::map<std::uint32_t, std::uint8_t> ModelBootLoader::memory() const {
    std::lock_guard lock(mutex_);
    return loader_->memory();
}

int ModelBootLoader::transfersDone() const {
    std::lock_guard lock(mutex_);
    return loader_->transfersDone();
}

int ModelBootLoader::resetRequests() const {
    std::lock_guard lock(mutex_);
    return resetRequests_;
}

}  // namespace qv::sim
