#include "sim/canopen/canopen_node.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {

namespace {

using canbus::CanFrame;

constexpr std::uint32_t kNmtId = 0x000;
constexpr std::uint32_t kSyncId = 0x080;
constexpr std::uint32_t kSdoTxBase = 0x580;
constexpr std::uint32_t kSdoRxBase = 0x600;
constexpr std::uint32_t kNodeControlBase = 0x700;
constexpr std::uint32_t kCobInvalid = 0x80000000u;
constexpr auto kTick = std::chrono::milliseconds(2);
constexpr int kPdoCount = 4;

// SDO abort codes.
constexpr std::uint32_t kAbortToggle = 0x05030000;
constexpr std::uint32_t kAbortCommand = 0x05040001;
constexpr std::uint32_t kAbortWriteOnly = 0x06010001;
constexpr std::uint32_t kAbortReadOnly = 0x06010002;
constexpr std::uint32_t kAbortNoObject = 0x06020000;
constexpr std::uint32_t kAbortLength = 0x06070010;
constexpr std::uint32_t kAbortNoSub = 0x06090011;

// Emergency codes.
constexpr std::uint16_t kEmcyLifeGuard = 0x8130;
constexpr std::uint16_t kEmcyPdoLength = 0x8210;

std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

CanopenNode::CanopenNode(std::string busName, std::uint8_t nodeId, ObjectDictionary od)
    : busName_(std::move(busName)), nodeId_(nodeId), od_(std::move(od)) {}

CanopenNode::~CanopenNode() { stop(); }

bool CanopenNode::start() {
    if (running_) return true;
    port_ = canbus::openPort(busName_);
    if (!port_) return false;
    running_ = true;
    {
        std::lock_guard lock(mutex_);
        bootUp(false);
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void CanopenNode::stop() {
    if (!running_.exchange(false)) return;
    port_->close();
    if (thread_.joinable()) thread_.join();
    port_.reset();
}

void CanopenNode::run() {
    while (running_) {
        if (auto f = port_->receive(kTick)) handle(*f);
        timers(Clock::now());
    }
}

bool CanopenNode::send(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    return sendLocked(frame);
}

bool CanopenNode::sendLocked(const CanFrame& frame) {
    if (silent_ || !port_) return false;
    return port_->send(frame);
}

void CanopenNode::setUnhandledFrameHook(std::function<void(const CanFrame&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void CanopenNode::bootUp(bool communicationOnly) {
    od_.reset(communicationOnly);
    transfer_ = Transfer{};
    guarded_ = false;
    lifeGuardReported_ = false;
    guardToggle_ = 0;
    syncCount_ = 0;
    state_ = BootUp;
    CanFrame f;
    f.id = kNodeControlBase + nodeId_;
    f.length = 1;
    f.data[0] = BootUp;
    sendLocked(f);
    state_ = PreOperational;
    auto now = Clock::now();
    nextHeartbeat_ = now;
    nextEvent_.fill(now);
}

void CanopenNode::handle(const CanFrame& frame) {
    bool handled = false;
    {
        std::lock_guard lock(mutex_);
        if (silent_) return;
    }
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
            reply.data[0] = static_cast<std::uint8_t>(guardToggle_ << 7 | state_.load());
            guardToggle_ ^= 1;
            sendLocked(reply);
            handled = true;
        } else if (frame.id == kSdoRxBase + nodeId_ && !frame.remote) {
            if (state_ != Stopped) handleSdo(frame);
            handled = true;
        } else if (frame.id == kSyncId) {
            std::lock_guard lock(mutex_);
            ++syncCount_;
            if (state_ == Operational) {
                for (int i = 1; i <= kPdoCount; ++i) {
                    auto type = od_.get(static_cast<std::uint16_t>(0x1800 + i - 1), 2);
                    if (type && *type >= 1 && *type <= 240 && syncCount_ % *type == 0) sendTpdo(i);
                }
            }
            handled = true;
        } else {
            handled = frame.remote ? handleTpdoRequest(frame) : handleRpdo(frame);
        }
    }
    if (!handled) {
        std::function<void(const CanFrame&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(frame);
    }
}

void CanopenNode::handleNmt(const CanFrame& frame) {
    if (frame.length < 2 || (frame.data[1] != 0 && frame.data[1] != nodeId_)) return;
    std::lock_guard lock(mutex_);
    switch (frame.data[0]) {
        case 0x01: state_ = Operational; break;
        case 0x02: state_ = Stopped; break;
        case 0x80: state_ = PreOperational; break;
        case 0x81: bootUp(false); break;
        case 0x82: bootUp(true); break;
        default: break;
    }
}

void CanopenNode::sdoReply(const std::uint8_t (&data)[8]) {
    CanFrame f;
    f.id = kSdoTxBase + nodeId_;
    f.length = 8;
    std::memcpy(f.data, data, 8);
    sendLocked(f);
}

void CanopenNode::sdoAbort(std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
    std::uint8_t d[8] = {0x80, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), sub};
    put32(d + 4, code);
    transfer_ = Transfer{};
    sdoReply(d);
}

std::uint32_t CanopenNode::checkAccess(std::uint16_t index, std::uint8_t sub, bool write) {
    if (auto it = sdoAborts_.find({index, sub}); it != sdoAborts_.end()) return it->second;
    const OdEntry* e = od_.find(index, sub);
    if (!e) return od_.hasIndex(index) ? kAbortNoSub : kAbortNoObject;
    if (write && !e->writable()) return kAbortReadOnly;
    if (!write && !e->readable()) return kAbortWriteOnly;
    return 0;
}

std::uint32_t CanopenNode::store(std::uint16_t index, std::uint8_t sub, const std::vector<std::uint8_t>& data) {
    OdEntry* e = od_.find(index, sub);
    if (!e) return kAbortNoObject;
    std::size_t fixed = e->fixedSize();
    if (fixed && data.size() != fixed) return kAbortLength;
    e->value = data;
    valueChanged(index, sub);
    return 0;
}

void CanopenNode::handleSdo(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    const std::uint8_t* d = frame.data;
    const std::uint8_t command = d[0] >> 5;
    const std::uint16_t index = static_cast<std::uint16_t>(d[1] | d[2] << 8);
    const std::uint8_t sub = d[3];
    std::uint8_t reply[8] = {};
    switch (command) {
        case 1: {  // initiate download
            if (auto code = checkAccess(index, sub, true)) return sdoAbort(index, sub, code);
            if (d[0] & 0x02) {
                std::size_t n = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4;
                if (auto code = store(index, sub, std::vector<std::uint8_t>(d + 4, d + 4 + n)))
                    return sdoAbort(index, sub, code);
                transfer_ = Transfer{};
            } else {
                transfer_ = Transfer{};
                transfer_.active = true;
                transfer_.index = index;
                transfer_.sub = sub;
                transfer_.size = (d[0] & 0x01) ? get32(d + 4) : 0;
                std::size_t fixed = od_.find(index, sub)->fixedSize();
                if (fixed && transfer_.size && transfer_.size != fixed) return sdoAbort(index, sub, kAbortLength);
            }
            reply[0] = 0x60;
            std::memcpy(reply + 1, d + 1, 3);
            return sdoReply(reply);
        }
        case 0: {  // download segment
            if (!transfer_.active || transfer_.upload) return sdoAbort(0, 0, kAbortCommand);
            if (((d[0] >> 4) & 1) != transfer_.toggle) return sdoAbort(transfer_.index, transfer_.sub, kAbortToggle);
            std::size_t n = 7 - ((d[0] >> 1) & 7);
            transfer_.data.insert(transfer_.data.end(), d + 1, d + 1 + n);
            reply[0] = static_cast<std::uint8_t>(0x20 | transfer_.toggle << 4);
            transfer_.toggle ^= 1;
            if (d[0] & 0x01) {
                if (transfer_.size && transfer_.data.size() != transfer_.size)
                    return sdoAbort(transfer_.index, transfer_.sub, kAbortLength);
                if (auto code = store(transfer_.index, transfer_.sub, transfer_.data))
                    return sdoAbort(transfer_.index, transfer_.sub, code);
                transfer_ = Transfer{};
            }
            return sdoReply(reply);
        }
        case 2: {  // initiate upload
            if (auto code = checkAccess(index, sub, false)) return sdoAbort(index, sub, code);
            const auto& value = od_.find(index, sub)->value;
            std::memcpy(reply + 1, d + 1, 3);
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
                transfer_.data = value;
            }
            return sdoReply(reply);
        }
        case 3: {  // upload segment
            if (!transfer_.active || !transfer_.upload) return sdoAbort(0, 0, kAbortCommand);
            if (((d[0] >> 4) & 1) != transfer_.toggle) return sdoAbort(transfer_.index, transfer_.sub, kAbortToggle);
            std::size_t n = std::min<std::size_t>(7, transfer_.data.size() - transfer_.offset);
            bool last = transfer_.offset + n == transfer_.data.size();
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
        default: return sdoAbort(index, sub, kAbortCommand);
    }
}

std::optional<std::uint32_t> CanopenNode::cobId(std::uint16_t commIndex) const {
    auto cob = od_.get(commIndex, 1);
    if (!cob || (*cob & kCobInvalid)) return std::nullopt;
    return static_cast<std::uint32_t>(*cob & 0x7FF);
}

std::optional<std::vector<CanopenNode::MappedObject>> CanopenNode::mapping(std::uint16_t mappingIndex) const {
    std::vector<MappedObject> out;
    auto count = od_.get(mappingIndex, 0);
    if (!count) return std::nullopt;
    std::size_t bits = 0;
    for (std::uint8_t i = 1; i <= *count; ++i) {
        auto entry = od_.get(mappingIndex, i);
        if (!entry) return std::nullopt;
        std::uint8_t length = *entry & 0xFF;
        if (length % 8) return std::nullopt;  // only whole bytes are mapped here
        out.push_back({static_cast<std::uint16_t>(*entry >> 16), static_cast<std::uint8_t>(*entry >> 8),
                       static_cast<std::uint8_t>(length / 8)});
        bits += length;
    }
    if (bits > 64) return std::nullopt;
    return out;
}

bool CanopenNode::handleRpdo(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kPdoCount; ++i) {
        auto cob = cobId(static_cast<std::uint16_t>(0x1400 + i));
        if (!cob || *cob != frame.id) continue;
        if (state_ != Operational) return true;
        auto map = mapping(static_cast<std::uint16_t>(0x1600 + i));
        if (!map) return true;
        std::size_t need = 0;
        for (const auto& m : *map) need += m.bytes;
        if (frame.length < need) {
            // A PDO shorter than its mapping is refused, as a real node reports it.
            CanFrame f;
            f.id = static_cast<std::uint32_t>(od_.get(0x1014, 0).value_or(0x80 + nodeId_) & 0x7FF);
            f.length = 8;
            f.data[0] = static_cast<std::uint8_t>(kEmcyPdoLength);
            f.data[1] = static_cast<std::uint8_t>(kEmcyPdoLength >> 8);
            sendLocked(f);
            return true;
        }
        std::size_t offset = 0;
        for (const auto& m : *map) {
            if (OdEntry* e = od_.find(m.index, m.sub); e && e->value.size() == m.bytes)
                std::copy(frame.data + offset, frame.data + offset + m.bytes, e->value.begin());
            offset += m.bytes;
        }
        ++receivedPdos_;
        return true;
    }
    return false;
}

bool CanopenNode::handleTpdoRequest(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kPdoCount; ++i) {
        auto cob = cobId(static_cast<std::uint16_t>(0x1800 + i));
        if (!cob || *cob != frame.id) continue;
        if (state_ == Operational) sendTpdo(i + 1);
        return true;
    }
    return false;
}

void CanopenNode::sendTpdo(int number) {
    auto cob = cobId(static_cast<std::uint16_t>(0x1800 + number - 1));
    auto map = mapping(static_cast<std::uint16_t>(0x1A00 + number - 1));
    if (!cob || !map) return;
    CanFrame f;
    f.id = *cob;
    std::size_t offset = 0;
    for (const auto& m : *map) {
        const OdEntry* e = od_.find(m.index, m.sub);
        if (e && e->value.size() >= m.bytes) std::copy(e->value.begin(), e->value.begin() + m.bytes, f.data + offset);
        offset += m.bytes;
    }
    f.length = static_cast<std::uint8_t>(offset);
    sendLocked(f);
}

void CanopenNode::valueChanged(std::uint16_t index, std::uint8_t sub) {
    if (state_ != Operational) return;
    for (int i = 1; i <= kPdoCount; ++i) {
        auto type = od_.get(static_cast<std::uint16_t>(0x1800 + i - 1), 2);
        if (!type || *type < 0xFE) continue;
        auto map = mapping(static_cast<std::uint16_t>(0x1A00 + i - 1));
        if (!map) continue;
        bool mapped = std::any_of(map->begin(), map->end(),
                                  [&](const MappedObject& m) { return m.index == index && m.sub == sub; });
        if (mapped) sendTpdo(i);
    }
}

void CanopenNode::timers(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (silent_) return;
    auto period = od_.get(0x1017, 0).value_or(0);
    if (period && !heartbeatLost_ && now >= nextHeartbeat_) {
        CanFrame f;
        f.id = kNodeControlBase + nodeId_;
        f.length = 1;
        f.data[0] = state_.load();
        sendLocked(f);
        nextHeartbeat_ = now + std::chrono::milliseconds(period);
    }
    auto lifeTime = od_.get(0x100C, 0).value_or(0) * od_.get(0x100D, 0).value_or(0);
    if (guarded_ && lifeTime && !lifeGuardReported_ && now - lastGuard_ > std::chrono::milliseconds(lifeTime)) {
        lifeGuardReported_ = true;
        CanFrame f;
        f.id = static_cast<std::uint32_t>(od_.get(0x1014, 0).value_or(0x80 + nodeId_) & 0x7FF);
        f.length = 8;
        f.data[0] = static_cast<std::uint8_t>(kEmcyLifeGuard);
        f.data[1] = static_cast<std::uint8_t>(kEmcyLifeGuard >> 8);
        f.data[2] = 0x10;  // communication error
        sendLocked(f);
    }
    if (state_ != Operational) return;
    for (int i = 1; i <= kPdoCount; ++i) {
        auto timer = od_.get(static_cast<std::uint16_t>(0x1800 + i - 1), 5).value_or(0);
        if (!timer || now < nextEvent_[i - 1]) continue;
        sendTpdo(i);
        nextEvent_[i - 1] = now + std::chrono::milliseconds(timer);
    }
}

bool CanopenNode::setValue(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
    std::lock_guard lock(mutex_);
    auto old = od_.get(index, sub);
    if (!od_.set(index, sub, value)) return false;
    if (old != od_.get(index, sub)) valueChanged(index, sub);
    return true;
}

std::optional<std::uint64_t> CanopenNode::value(std::uint16_t index, std::uint8_t sub) const {
    std::lock_guard lock(mutex_);
    return od_.get(index, sub);
}

std::vector<std::uint8_t> CanopenNode::bytes(std::uint16_t index, std::uint8_t sub) const {
    std::lock_guard lock(mutex_);
    const OdEntry* e = od_.find(index, sub);
    return e ? e->value : std::vector<std::uint8_t>{};
}

void CanopenNode::emergency(std::uint16_t code, std::uint8_t errorRegister, const std::uint8_t (&data)[5]) {
    std::lock_guard lock(mutex_);
    od_.set(0x1001, 0, errorRegister);
    CanFrame f;
    f.id = static_cast<std::uint32_t>(od_.get(0x1014, 0).value_or(0x80 + nodeId_) & 0x7FF);
    f.length = 8;
    f.data[0] = static_cast<std::uint8_t>(code);
    f.data[1] = static_cast<std::uint8_t>(code >> 8);
    f.data[2] = errorRegister;
    std::memcpy(f.data + 3, data, 5);
    sendLocked(f);
}

void CanopenNode::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void CanopenNode::setHeartbeatLost(bool lost) {
    std::lock_guard lock(mutex_);
    heartbeatLost_ = lost;
}

void CanopenNode::abortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t abortCode) {
    std::lock_guard lock(mutex_);
    if (abortCode) {
        sdoAborts_[{index, sub}] = abortCode;
    } else {
        sdoAborts_.erase({index, sub});
    }
}

void CanopenNode::floodPdo(int tpdo, int count) {
    std::lock_guard lock(mutex_);
    if (tpdo < 1 || tpdo > kPdoCount) return;
    for (int i = 0; i < count; ++i) sendTpdo(tpdo);
}

}  // namespace qv::sim
