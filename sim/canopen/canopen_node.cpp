/*
 * Puts a device model on a CAN bus as a CANopen node. One thread receives frames, has them
 * dispatched by identifier, and steps the model, after which the heartbeat and life guarding are
 * checked. SDO transfers, guarding and heartbeats are kept here, while values, NMT state and PDO
 * contents come from the model. The model sends through sinks registered at construction, straight
 * to the port; protocol replies first check that the node is not silent. mutex_ covers the
 * protocol state and portMutex_ the port; where both are held, mutex_ is taken first.
 */
#include "sim/canopen/canopen_node.h"

#include <algorithm>
#include <cstring>

#include "sim/devices/device_model.h"

namespace qv::sim {

namespace {

using canbus::CanFrame;

constexpr std::uint32_t kNmtId = 0x000;
constexpr std::uint32_t kSyncId = 0x080;
// The node number is added to these bases: node 5 takes SDO requests on 0x605 and answers on
// 0x585.
constexpr std::uint32_t kSdoTxBase = 0x580;
constexpr std::uint32_t kSdoRxBase = 0x600;
constexpr std::uint32_t kNodeControlBase = 0x700;
constexpr auto kTick = std::chrono::milliseconds(2);

// SDO abort codes of the protocol itself.
constexpr std::uint32_t kAbortToggle = 0x05030000;
// Also the answer to a segment when no transfer in its direction is open.
constexpr std::uint32_t kAbortCommand = 0x05040001;

// Emergency codes.
constexpr std::uint16_t kEmcyLifeGuard = 0x8130;

std::uint32_t get32(const std::uint8_t* p) {
    // The top byte is cast before the shift, since a value from 0x80 up would run into the sign
    // bit of an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

CanopenNode::CanopenNode(std::string busName, std::uint8_t nodeId, ObjectDictionary od)
    : busName_(std::move(busName)), nodeId_(nodeId), model_(std::make_shared<DeviceModel>(std::move(od), nodeId)) {
    attach();
}

// The node number is read through the parameter, so nodeId_ must be declared before model_, which
// takes the pointer over.
CanopenNode::CanopenNode(std::string busName, std::shared_ptr<DeviceModel> model)
    : busName_(std::move(busName)), nodeId_(model->nodeId()), model_(std::move(model)) {
    attach();
}

CanopenNode::~CanopenNode() {
    // The thread must end before the sinks go; the model is shared and can outlive this node,
    // while the sinks hold a pointer to it.
    stop();
    model_->detach(this);
}

void CanopenNode::attach() {
    // The sinks do not take mutex_, because the model can call them while it is held: handleNmt
    // keeps it locked across a reset, which sends the boot-up from there.
    auto pdo = [this](int number, const std::uint8_t* data, std::size_t length) {
        auto cob = model_->transmitCobId(number);
        if (!cob) return;
        CanFrame f;
        f.id = *cob;
        f.length = static_cast<std::uint8_t>(std::min<std::size_t>(length, 8));
        std::memcpy(f.data, data, f.length);
        sendFrame(f);
    };
    auto emergency = [this](const Emergency& e) {
        CanFrame f;
        f.id = emcyId();
        f.length = 8;
        f.data[0] = static_cast<std::uint8_t>(e.code);
        f.data[1] = static_cast<std::uint8_t>(e.code >> 8);
        f.data[2] = e.reg;
        std::memcpy(f.data + 3, e.data, 5);
        sendFrame(f);
    };
    auto boot = [this] {
        // Leaves word for timers() to start the protocol state over, without touching that state
        // from the model's call.
        booted_ = true;
        CanFrame f;
        f.id = kNodeControlBase + nodeId_;
        f.length = 1;
        f.data[0] = BootUp;
        sendFrame(f);
    };
    model_->attach(this, pdo, emergency, boot);
}

std::uint32_t CanopenNode::emcyId() const {
    // Without object 0x1014, node 5 uses 0x85. The mask keeps the 11 identifier bits and drops the
    // flags above them.
    return static_cast<std::uint32_t>(model_->value(0x1014, 0).value_or(0x80 + nodeId_) & 0x7FF);
}

CanopenNode::State CanopenNode::state() const { return static_cast<State>(model_->state()); }

bool CanopenNode::start() {
    if (running_) return true;
    {
        std::lock_guard portLock(portMutex_);
        port_ = canbus::openPort(busName_);
        if (!port_) return false;
    }
    // Must be set before the thread starts, or run() would find it false and end at once.
    running_ = true;
    {
        std::lock_guard lock(mutex_);
        bootUp();
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void CanopenNode::stop() {
    // The exchange lets just one caller do the shutdown; a node that is not running has nothing to
    // stop.
    if (!running_.exchange(false)) return;
    {
        std::lock_guard portLock(portMutex_);
        port_->close();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard portLock(portMutex_);
    // Released only after the join, because run() uses the port without taking portMutex_.
    port_.reset();
}

void CanopenNode::run() {
    // The device's program runs on its own cycle, and at once after a frame for this node; another node's frame
    // costs only the look. Every frame already on the bus is read before the next step, so a step that takes
    // long (a loaded machine) leaves the node no further behind the bus than that one step. Stepping the model on
    // every frame of the bus made a busy bus (the rolls' inverters sending each change of speed) cost every node
    // a step per frame, and a slow node fell seconds behind.
    auto nextStep = Clock::now();
    while (running_) {
        auto now = Clock::now();
        // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give a zero wait and an early
        // step.
        auto wait = nextStep > now ? std::chrono::ceil<std::chrono::milliseconds>(nextStep - now)
                                   : std::chrono::milliseconds(0);
        // The port stays open until this thread has ended.
        std::optional<CanFrame> f = port_->receive(wait);
        // A time-out goes on to the step. A frame that was not handled leaves nextStep alone, so
        // the next wait is only the remainder.
        if (f && !handle(*f)) continue;
        now = Clock::now();
        // The model gets the time since epoch_, not the length of the step.
        model_->step(std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count());
        timers(now);
        // Counted from the end of the step, so a slow one is not followed by a burst of catch-up
        // steps.
        nextStep = Clock::now() + kTick;
    }
}

bool CanopenNode::sendFrame(const CanFrame& frame) {
    std::lock_guard portLock(portMutex_);
    // Returns false while there is no port, so the model may send before start() or after stop().
    return port_ && port_->send(frame);
}

bool CanopenNode::send(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    return sendLocked(frame);
}

// For callers that already hold mutex_; send() is the way in for the others.
bool CanopenNode::sendLocked(const CanFrame& frame) {
    if (model_->silent()) return false;
    return sendFrame(frame);
}

void CanopenNode::setUnhandledFrameHook(std::function<void(const CanFrame&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// The protocol side of a boot: the model has reset its values, or is fresh.
void CanopenNode::bootUp() {
    booted_ = false;
    transfer_ = Transfer{};
    guarded_ = false;
    lifeGuardReported_ = false;
    guardToggle_ = 0;
    nextHeartbeat_ = Clock::now();
    // 0x80 is the NMT command to enter pre-operational, the state a CANopen node takes after
    // booting.
    model_->nmt(0x80);
    CanFrame f;
    f.id = kNodeControlBase + nodeId_;
    f.length = 1;
    f.data[0] = BootUp;
    sendLocked(f);
}

// The result tells run() whether to step the model at once. A silent node drops the frame before
// the hook sees it; extended frames go to the hook alone.
bool CanopenNode::handle(const CanFrame& frame) {
    if (model_->silent()) return false;
    bool handled = false;
    if (!frame.extended) {
        if (frame.id == kNmtId) {
            handleNmt(frame);
            handled = true;
        } else if (frame.id == kNodeControlBase + nodeId_ && frame.remote) {
            std::lock_guard lock(mutex_);
            ++guardRequests_;
            guarded_ = true;
            lastGuard_ = Clock::now();
            lifeGuardReported_ = false;
            CanFrame reply;
            reply.id = kNodeControlBase + nodeId_;
            reply.length = 1;
            // Bit 7 alternates between answers: a state of 0x05 is sent as 0x05, then as 0x85, so
            // the master can tell a fresh answer from a repeated one.
            reply.data[0] = static_cast<std::uint8_t>(guardToggle_ << 7 | state());
            guardToggle_ ^= 1;
            sendLocked(reply);
            handled = true;
        } else if (frame.id == kSdoRxBase + nodeId_ && !frame.remote) {
            // A stopped node leaves SDO requests unanswered, but the frame still counts as
            // handled.
            if (state() != Stopped) handleSdo(frame);
            handled = true;
        } else if (frame.id == kSyncId) {
            model_->sync();
            handled = true;
        } else if (frame.remote) {
            // A PDO number of 0 means that no PDO uses this identifier, and the frame goes on to
            // the hook.
            if (int n = model_->transmitPdoFor(frame.id)) {
                model_->requestPdo(n);
                handled = true;
            }
        } else if (int n = model_->receivePdoFor(frame.id)) {
            if (model_->receivePdo(n, frame.data, frame.length)) ++receivedPdos_;
            handled = true;
        }
    }
    if (!handled) {
        std::function<void(const CanFrame&)> hook;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called outside it, so the hook can call send(), which
            // takes mutex_ itself.
            hook = hook_;
        }
        if (hook) hook(frame);  // its owner answers on its own thread; the device needs no step for it
    }
    return handled;
}

void CanopenNode::handleNmt(const CanFrame& frame) {
    // Node number 0 addresses all nodes; a frame without both bytes is ignored.
    if (frame.length < 2 || (frame.data[1] != 0 && frame.data[1] != nodeId_)) return;
    std::lock_guard lock(mutex_);
    const std::uint8_t command = frame.data[0];
    if (command == 0x81 || command == 0x82) {
        // The model resets its values and sends the boot-up through its sink; the protocol starts over here.
        model_->nmt(command);
        // The boot sink has just set this flag. Left set, it would make timers() reset again and
        // drop an SDO transfer begun in between.
        booted_ = false;
        transfer_ = Transfer{};
        guarded_ = false;
        lifeGuardReported_ = false;
        guardToggle_ = 0;
        nextHeartbeat_ = Clock::now();
        return;
    }
    model_->nmt(command);
}

void CanopenNode::sdoReply(const std::uint8_t (&data)[8]) {
    CanFrame f;
    f.id = kSdoTxBase + nodeId_;
    f.length = 8;
    std::memcpy(f.data, data, 8);
    sendLocked(f);
}

void CanopenNode::sdoAbort(std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
    // index and sub are copies, so callers may pass the fields of the transfer that is cleared
    // here.
    transfer_ = Transfer{};
    if (code == sdoabort::kNoAnswer) return;  // the client times out
    std::uint8_t d[8] = {0x80, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), sub};
    put32(d + 4, code);
    sdoReply(d);
}

void CanopenNode::handleSdo(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    const std::uint8_t* d = frame.data;
    // The top three bits select the service. There is one transfer_, so a newly accepted initiate
    // replaces whatever was open.
    const std::uint8_t command = d[0] >> 5;
    const std::uint16_t index = static_cast<std::uint16_t>(d[1] | d[2] << 8);
    const std::uint8_t sub = d[3];
    std::uint8_t reply[8] = {};
    switch (command) {
        case 1: {  // initiate download
            if (d[0] & 0x02) {
                // Bits 2 and 3 count the unused bytes when bit 0 is set: 0x2B leaves 2 unused, so
                // 2 are written. Without bit 0 all four count.
                std::size_t n = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4;
                transfer_ = Transfer{};
                if (auto code = model_->sdoWrite(index, sub, d + 4, n)) return sdoAbort(index, sub, code);
            } else {
                // Size 0 stands for "not announced" and turns off the length check at the last
                // segment.
                const std::uint32_t size = (d[0] & 0x01) ? get32(d + 4) : 0;
                if (auto code = model_->sdoCheck(index, sub, true, size)) return sdoAbort(index, sub, code);
                transfer_ = Transfer{};
                transfer_.active = true;
                transfer_.index = index;
                transfer_.sub = sub;
                transfer_.size = size;
            }
            reply[0] = 0x60;
            std::memcpy(reply + 1, d + 1, 3);
            return sdoReply(reply);
        }
        case 0: {  // download segment
            if (!transfer_.active || transfer_.upload) return sdoAbort(0, 0, kAbortCommand);
            if (((d[0] >> 4) & 1) != transfer_.toggle) return sdoAbort(transfer_.index, transfer_.sub, kAbortToggle);
            // Bits 1 to 3 count the unused bytes: 0x05 leaves 2 unused, so 5 are taken, and its
            // bit 0 marks the last segment.
            std::size_t n = 7 - ((d[0] >> 1) & 7);
            transfer_.data.insert(transfer_.data.end(), d + 1, d + 1 + n);
            // The answer carries the toggle of the segment just received, so it is built before
            // the flip.
            reply[0] = static_cast<std::uint8_t>(0x20 | transfer_.toggle << 4);
            transfer_.toggle ^= 1;
            if (d[0] & 0x01) {
                if (transfer_.size && transfer_.data.size() != transfer_.size)
                    return sdoAbort(transfer_.index, transfer_.sub, sdoabort::kLength);
                // The model gets the value in one piece after the last segment; an aborted
                // transfer writes nothing.
                if (auto code = model_->sdoWrite(transfer_.index, transfer_.sub, transfer_.data.data(),
                                                 transfer_.data.size()))
                    return sdoAbort(transfer_.index, transfer_.sub, code);
                transfer_ = Transfer{};
            }
            return sdoReply(reply);
        }
        case 2: {  // initiate upload
            std::vector<std::uint8_t> value;
            if (auto code = model_->sdoRead(index, sub, value)) return sdoAbort(index, sub, code);
            std::memcpy(reply + 1, d + 1, 3);
            // Two bytes give 0x43 | 2 << 2 = 0x4B. An empty value takes the segmented way, since
            // the two-bit count of unused bytes cannot express 4.
            if (!value.empty() && value.size() <= 4) {
                reply[0] = static_cast<std::uint8_t>(0x43 | (4 - value.size()) << 2);
                std::memcpy(reply + 4, value.data(), value.size());
                transfer_ = Transfer{};
            } else {
                reply[0] = 0x41;
                put32(reply + 4, static_cast<std::uint32_t>(value.size()));
                transfer_ = Transfer{};
                transfer_.active = true;
                transfer_.upload = true;
                transfer_.index = index;
                transfer_.sub = sub;
                // The value is kept here, so later segments come from the same reading even if the
                // object changes.
                transfer_.data = std::move(value);
            }
            return sdoReply(reply);
        }
        case 3: {  // upload segment
            if (!transfer_.active || !transfer_.upload) return sdoAbort(0, 0, kAbortCommand);
            if (((d[0] >> 4) & 1) != transfer_.toggle) return sdoAbort(transfer_.index, transfer_.sub, kAbortToggle);
            std::size_t n = std::min<std::size_t>(7, transfer_.data.size() - transfer_.offset);
            bool last = transfer_.offset + n == transfer_.data.size();
            // Ten bytes go out as 7 under command 0x00, then 3 under 0x19: toggle 1, 4 unused,
            // last.
            reply[0] = static_cast<std::uint8_t>(transfer_.toggle << 4 | (7 - n) << 1 | (last ? 1 : 0));
            std::memcpy(reply + 1, transfer_.data.data() + transfer_.offset, n);
            transfer_.offset += n;
            transfer_.toggle ^= 1;
            if (last) transfer_ = Transfer{};
            return sdoReply(reply);
        }
        case 4:  // the client gave up
            transfer_ = Transfer{};
            return;
        // Block transfers end here too, and the abort also drops an open transfer.
        default: return sdoAbort(index, sub, kAbortCommand);
    }
}

void CanopenNode::timers(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Read and cleared in one operation, so a boot reported from another thread at this moment is
    // not lost.
    if (booted_.exchange(false)) {
        // The model rebooted on its own (a device command or a test): the protocol starts over.
        transfer_ = Transfer{};
        guarded_ = false;
        lifeGuardReported_ = false;
        guardToggle_ = 0;
        nextHeartbeat_ = now;
    }
    if (model_->silent()) return;
    auto period = model_->value(0x1017, 0).value_or(0);
    // A period of 0, or no object 0x1017, turns the heartbeat off. After a boot nextHeartbeat_
    // equals now, so one is sent in the same pass.
    if (period && !heartbeatLost_ && now >= nextHeartbeat_) {
        CanFrame f;
        f.id = kNodeControlBase + nodeId_;
        f.length = 1;
        f.data[0] = state();
        sendLocked(f);
        nextHeartbeat_ = now + std::chrono::milliseconds(period);
    }
    auto lifeTime = model_->value(0x100C, 0).value_or(0) * model_->value(0x100D, 0).value_or(0);
    // Guard time in milliseconds times life factor: 100 * 3 allows 300 ms, and a 0 in either turns
    // the check off. It begins with the first guard request and reports once until the next
    // request.
    if (guarded_ && lifeTime && !lifeGuardReported_ && now - lastGuard_ > std::chrono::milliseconds(lifeTime)) {
        lifeGuardReported_ = true;
        CanFrame f;
        f.id = emcyId();
        f.length = 8;
        f.data[0] = static_cast<std::uint8_t>(kEmcyLifeGuard);
        f.data[1] = static_cast<std::uint8_t>(kEmcyLifeGuard >> 8);
        f.data[2] = 0x10;  // communication error
        sendLocked(f);
    }
}

bool CanopenNode::setValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
    return model_->setValue(index, sub, value);
}

std::optional<std::uint64_t> CanopenNode::value(std::uint16_t index, std::uint8_t sub) const {
    return model_->value(index, sub);
}

std::vector<std::uint8_t> CanopenNode::bytes(std::uint16_t index, std::uint8_t sub) const {
    return model_->bytes(index, sub);
}

void CanopenNode::emergency(std::uint16_t code, std::uint8_t errorRegister, const std::uint8_t (&data)[5]) {
    model_->emergency(code, errorRegister, data);
}

void CanopenNode::setSilent(bool silent) { model_->setSilent(silent); }

void CanopenNode::setHeartbeatLost(bool lost) {
    std::lock_guard lock(mutex_);
    // Stops the heartbeat alone; guard requests and SDOs are still answered.
    heartbeatLost_ = lost;
}

void CanopenNode::abortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t abortCode) {
    model_->abortSdo(index, sub, abortCode);
}

void CanopenNode::floodPdo(int tpdo, int count) {
    // Packed once and sent back to back, so the burst is as dense as the bus allows.
    auto cob = model_->transmitCobId(tpdo);
    auto data = model_->transmitData(tpdo);
    // Checked once before the burst, so a change of state during it does not cut it short.
    if (!cob || !data || state() != Operational || model_->silent()) return;
    CanFrame f;
    f.id = *cob;
    f.length = static_cast<std::uint8_t>(std::min<std::size_t>(data->size(), 8));
    std::memcpy(f.data, data->data(), f.length);
    for (int i = 0; i < count; ++i) sendFrame(f);
}

}  // namespace qv::sim
