/*
 * Joins a driver's bus node to a device model by direct calls, so an SDO transfer has succeeded or
 * failed by the time the call returns. The model's transmit PDOs arrive through a callback set up
 * in the constructor, are matched to an input by COB-ID and are stored directly or pushed into the
 * receive ring. Changed outputs go the opposite way in SendPdos. Transfers on a live node need it
 * connected first, and their outcome is kept in lastAbort_.
 */
#include "sim/devices/stepped/acc_dev_stepped.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "automation/fieldbus.h"
#include "frameworklib/core/log/event_logger.h"
#include "sim/devices/device_model.h"
#include "sim/devices/stepped/stepped_bus.h"

using qv::sim::DeviceModel;
namespace sdoabort = qv::sim::sdoabort;

ACC_DEV_STEPPED::ACC_DEV_STEPPED(std::uint16_t k, std::shared_ptr<DeviceModel> model)
    : ACC_DEV(k), model_(std::move(model)) {
    // The callbacks capture this while the model is shared and may outlive the node, so the
    // destructor has to detach with the same key.
    model_->attach(
        this, [this](int n, const std::uint8_t* data, std::size_t length) { onModelPdo(n, data, length); },
        [this](const qv::sim::Emergency& e) {
            // A code of 0 is the device's error reset and is kept as such.
            ACC_EMCY message;
            message.code = e.code;
            message.reg = e.reg;
            std::memcpy(message.data, e.data, 5);
            StoreEmergency(message);
        },
        [this] { bootUpSeen.store(1, std::memory_order_release); });
}

// The bus may be gone before its nodes, hence the check; while it exists, its slot must drop the
// pointer to this node.
ACC_DEV_STEPPED::~ACC_DEV_STEPPED() {
    model_->detach(this);
    if (auto* bus = qv::sim::SteppedBus::installed()) bus->forget(this);
}

// Compares full 11-bit identifiers: an input with base 0x180 on node 5 matches a model PDO sent on
// 0x185. The result is a zero-based input index, or -1 when nothing matches.
int ACC_DEV_STEPPED::inputFor(int modelNumber) const {
    auto cob = model_->transmitCobId(modelNumber);
    if (!cob) return -1;
    for (int i = 0; i < rxCount; ++i)
        if (rx[i].cobBase != 0 && ((rx[i].cobBase + nodeId) & 0x7FF) == *cob) return i;
    // An input declared without a COB-ID takes the PDO of its own number.
    if (modelNumber <= rxCount && rx[modelNumber - 1].cobBase == 0) return modelNumber - 1;
    return -1;
}

// PDOs that arrive while the node is disconnected are dropped and counted as unmatched too.
void ACC_DEV_STEPPED::onModelPdo(int number, const std::uint8_t* data, std::size_t length) {
    const int i = inputFor(number);
    if (i < 0 || !IsConnected()) {
        ++unmatchedPdos_;
        return;
    }
    // Eight bytes are passed on whatever the PDO's length; zero filling keeps the tail of a short
    // one defined.
    std::uint8_t value[8] = {};
    // A PDO whose mapping is being rewritten may come empty.
    if (data && length) std::memcpy(value, data, std::min<std::size_t>(length, 8));
    // A PDO that the ring does not accept is not counted in pdosReceived.
    if (rx[i].flags & accdev::kRxDirect) StoreDirect(static_cast<std::uint8_t>(i), value, 8);
    else if (!PushReceived(static_cast<std::uint8_t>(i), value, 8)) return;
    ++pdosReceived;
}

bool ACC_DEV_STEPPED::SendPdos() {
    std::uint8_t value[8];
    for (int i = 0; i < txCount; ++i) {
        if (!TakeChangedOutput(i, value)) continue;
        // An output without a COB-ID goes by its position; the model counts PDOs from 1, the array
        // from 0.
        if (tx[i].cobBase != 0) model_->receiveByCobId((tx[i].cobBase + nodeId) & 0x7FF, value, 8);
        else model_->receivePdo(i + 1, value, 8);
    }
    return true;
}

void ACC_DEV_STEPPED::StartNode() { model_->nmt(0x01); }

void ACC_DEV_STEPPED::EnterPreOperational() { model_->nmt(0x80); }

bool ACC_DEV_STEPPED::Disconnect() {
    SetConnected(false);
    return true;
}

bool ACC_DEV_STEPPED::SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) {
    // A node that is not live reports success without reaching the model, and lastAbort_ keeps its
    // earlier value.
    if (!live) return true;
    if (!IsConnected()) {
        FieldBus::RaiseError(1, fieldbus::ErrNodeNotConnected, 0, nodeId, 0, nullptr);
        return false;
    }
    const std::uint32_t code = model_->sdoWrite(index, subindex, static_cast<const std::uint8_t*>(data), length);
    lastAbort_ = code;
    if (code == 0) return true;
    EventLogger::Instance().Printf(logSource, "SendSDO: node=%d id=0x%X subid=%d failed", nodeId, index, subindex);
    FieldBus::RaiseError(1, 414, code == sdoabort::kNoAnswer ? kResultTimeout : kResultAborted, nodeId, 0, nullptr);
    return false;
}

std::uint32_t ACC_DEV_STEPPED::ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                                       void* buffer, bool report) {
    // Claims the full length as read, but leaves the caller's buffer untouched.
    if (!live) return length;
    if (!IsConnected()) {
        FieldBus::RaiseError(1, fieldbus::ErrNodeNotConnected, 0, nodeId, 0, nullptr);
        return 0;
    }
    std::vector<std::uint8_t> value;
    std::uint32_t code = model_->sdoRead(index, subindex, value);
    std::int32_t result = code == sdoabort::kNoAnswer ? kResultTimeout : kResultAborted;
    // A value too long for the buffer is refused whole, not cut: 6 bytes read into a 4-byte buffer
    // copy nothing and end as kLength.
    if (code == 0 && value.size() > length) {
        code = sdoabort::kLength;
        result = kResultBufferTooSmall;
    }
    lastAbort_ = code;
    if (code == 0 && !value.empty()) {
        std::memcpy(buffer, value.data(), value.size());
        return static_cast<std::uint32_t>(value.size());
    }
    if (code == 0) return 0;  // an empty domain: nothing was read
    EventLogger::Instance().Printf(logSource, "ReadSDO: node=%d id=0x%X subid=%d failed", nodeId, index, subindex);
    // Without report only the latched error is left out; the log line and lastAbort_ are still
    // written.
    if (report) FieldBus::RaiseError(1, 413, result, nodeId, 0, nullptr);
    return 0;
}

bool ACC_DEV_STEPPED::RequestPDO(int number) {
    if (number < 1 || number > rxCount) return false;
    const ACC_RXPDO& p = rx[number - 1];
    if (p.cobBase != 0) return model_->requestByCobId((p.cobBase + nodeId) & 0x7FF);
    return model_->requestPdo(number);
}

int ACC_DEV_STEPPED::UpdateFirmware(const char* file) { return file ? 0 : 1; }
