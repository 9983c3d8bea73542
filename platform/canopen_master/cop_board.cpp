/*
 * Runs the master side of one CANopen line. A receiver thread takes frames from the port and sorts
 * them by identifier into bounded queues, node states or the single slot for an SDO answer, and it
 * also drives the heartbeat and node supervision. A callback thread per kind tells the registered
 * handler that its queue has something, and the handler drains it through the read methods. The
 * interface must be initialised before nodes are added, and a node added before its PDOs are
 * created. nodesMutex_ and queueMutex_ are not held together, so they need no order between them.
 */
#include "platform/canopen_master/cop_board.h"

#include <algorithm>
#include <cstring>

namespace qv::cop {

namespace {

using canbus::CanFrame;

constexpr std::uint32_t kNmtId = 0x000;
constexpr std::uint32_t kSyncId = 0x080;
// Same value as kSyncId: identifier 0x080 itself is SYNC, while 0x081 to 0x0FF are emergencies of
// nodes 1 to 127. handleFrame therefore tests for SYNC first.
constexpr std::uint32_t kEmergencyBase = 0x080;
constexpr std::uint32_t kSdoTxBase = 0x580;  // node to master
constexpr std::uint32_t kSdoRxBase = 0x600;  // master to node
constexpr std::uint32_t kNodeControlBase = 0x700;
constexpr std::size_t kCobIds = 0x800;
// Longest wait for a frame in receiveLoop, and so the coarseness of the heartbeat and supervision
// timers on a quiet bus.
constexpr auto kTick = std::chrono::milliseconds(5);

// SDO command bytes.
constexpr std::uint8_t kSdoAbort = 0x80;
constexpr std::uint32_t kAbortToggle = 0x05030000;
constexpr std::uint32_t kAbortTimeout = 0x05040000;
constexpr std::uint32_t kAbortCommand = 0x05040001;
constexpr std::uint32_t kAbortGeneral = 0x08000000;

// CANopen numbers travel low byte first; shifting gives that order on any host. Index 0x1000
// becomes 00 10.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
    // The top byte is widened to unsigned first, because shifting it as an int could reach the
    // sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The length must not exceed 8. Without data the bytes stay zero, which suits remote frames.
CanFrame frame(std::uint32_t id, std::uint8_t length, const std::uint8_t* data = nullptr) {
    CanFrame f;
    f.id = id;
    f.length = length;
    if (data) std::memcpy(f.data, data, length);
    return f;
}

// A full queue gives up its oldest entry, so a slow reader sees the latest traffic. The caller
// holds queueMutex_.
template <class T>
void pushBounded(std::deque<T>& queue, const T& item, std::atomic<std::uint32_t>& lost) {
    if (queue.size() >= kQueueDepth) {
        queue.pop_front();
        ++lost;
    }
    queue.push_back(item);
}

}  // namespace

// The port must not be null, as the receiver uses it at once. cobIndex_ has one entry per 11-bit
// identifier, 0 meaning that no input PDO listens there. Callback threads start idle until
// defineCallbacks supplies handlers, so threadIds_ is filled before a handler can ask for it.
CopBoard::CopBoard(std::uint16_t handle, int generation, std::unique_ptr<canbus::CanPort> port)
    : handle_(handle), generation_(generation), port_(std::move(port)), cobIndex_(kCobIds, 0) {
    receiver_ = std::thread([this] { receiveLoop(); });
    for (int k = 0; k < kKinds; ++k) callbackThreads_[k] = std::thread([this, k] { callbackLoop(Kind(k)); });
    // Kept apart from the thread objects, which a joiner clears while a handler may still ask.
    threadIds_[0] = receiver_.get_id();
    for (int k = 0; k < kKinds; ++k) threadIds_[k + 1] = callbackThreads_[k].get_id();
}

CopBoard::~CopBoard() { shutdown(); }

// Signals the threads without joining them, so a handler can call it too. The exchange lets the
// first caller do the work and later ones return.
void CopBoard::requestStop() {
    if (stop_.exchange(true)) return;
    port_->close();
    {
        // stop_ changes outside this mutex. Taking it before notifying ensures that a waiter which
        // has just seen stop_ false is already waiting, so the wake-up is not lost.
        std::lock_guard lock(queueMutex_);
        queueCv_.notify_all();
    }
    {
        std::lock_guard lock(responseMutex_);
        responseCv_.notify_all();
    }
}

// Must not run on one of the board's own threads, which would then join itself; ownsCurrentThread
// tells. Repeated or concurrent calls are fine, since joinMutex_ lets one caller join and the next
// finds nothing joinable.
void CopBoard::shutdown() {
    requestStop();
    std::lock_guard lock(joinMutex_);
    if (receiver_.joinable()) receiver_.join();
    for (auto& t : callbackThreads_)
        if (t.joinable()) t.join();
}

bool CopBoard::ownsCurrentThread() const {
    return std::find(threadIds_.begin(), threadIds_.end(), std::this_thread::get_id()) != threadIds_.end();
}

bool CopBoard::send(const CanFrame& f) { return port_->send(f); }

std::uint16_t CopBoard::initInterface(std::uint8_t bitTiming, std::uint8_t masterNode, std::uint16_t heartbeatTime) {
    if (bitTiming > 8 || masterNode > 127) return kCopBadArgument;
    {
        std::lock_guard lock(nodesMutex_);
        masterNode_ = masterNode;
        // Master node 0 means no heartbeat, whatever time was given.
        heartbeatTime_ = masterNode ? heartbeatTime : 0;
        // Due at once, so the first heartbeat leaves on the next monitoring pass.
        nextHeartbeat_ = Clock::now();
    }
    interfaceReady_ = true;
    return 0;
}

// A null handler is allowed: its kind stays pending until a handler is set. A replaced handler may
// still run once more, because callbackLoop copies the pointer before it unlocks.
std::uint16_t CopBoard::defineCallbacks(CopHandler pdo, CopHandler emergency, CopHandler event, CopHandler sync) {
    std::lock_guard lock(queueMutex_);
    handlers_ = {pdo, emergency, event, sync};
    // Whatever arrived before the handlers existed is offered now.
    pending_[kPdoKind] = !pdos_.empty();
    pending_[kEmergencyKind] = !emergencies_.empty();
    pending_[kEventKind] = !events_.empty();
    pending_[kSyncKind] = !syncs_.empty();
    queueCv_.notify_all();
    return 0;
}

std::uint16_t CopBoard::setSdoTimeOut(std::uint16_t milliseconds) {
    if (milliseconds == 0) return kCopBadArgument;
    sdoTimeout_ = milliseconds;
    return 0;
}

std::uint16_t CopBoard::setCommTimeOut(std::uint16_t milliseconds) {
    if (milliseconds == 0) return kCopBadArgument;
    commTimeout_ = milliseconds;
    return 0;
}

// Adding a node again starts it afresh: its PDOs are dropped and have to be created anew, and its
// supervision state is reset.
std::uint16_t CopBoard::addNode(std::uint8_t node, std::uint8_t monitorKind, std::uint16_t monitorTime,
                                std::uint8_t lifeFactor) {
    if (!ready()) return kCopNotReady;
    if (!validNode(node) || monitorKind > kCopMonitorHeartbeat) return kCopBadArgument;
    if (monitorKind != kCopMonitorNone && monitorTime == 0) return kCopBadArgument;
    // A factor of 0 would leave no time to answer, and the node would count as lost almost at
    // once.
    if (monitorKind == kCopMonitorGuarding && lifeFactor == 0) return kCopBadArgument;
    std::lock_guard lock(nodesMutex_);
    Node& n = nodes_[node];
    // The index entries go first, while the node's PDO table still holds their identifiers.
    for (const Pdo& p : n.inputs)
        if (p.used) cobIndex_[p.cobId] = 0;
    n = Node{};
    n.added = true;
    n.monitor = monitorKind;
    n.monitorTime = monitorTime;
    n.lifeFactor = lifeFactor;
    // Counts as heard now, so a guarded node gets its full life time to give a first answer; the
    // first guard request is due immediately.
    n.lastHeard = Clock::now();
    n.nextGuard = n.lastHeard;
    return 0;
}

// Later frames on the node's input identifiers are ignored, but PDOs already queued can still be
// read.
std::uint16_t CopBoard::deleteNode(std::uint8_t node) {
    if (!validNode(node)) return kCopBadArgument;
    std::lock_guard lock(nodesMutex_);
    Node& n = nodes_[node];
    if (!n.added) return kCopUnknownNode;
    for (const Pdo& p : n.inputs)
        if (p.used) cobIndex_[p.cobId] = 0;
    n = Node{};
    return 0;
}

std::uint16_t CopBoard::createPdo(std::uint8_t node, std::uint8_t pdo, std::uint8_t direction,
                                  std::uint8_t transmission, std::uint8_t length, std::uint16_t cobId) {
    if (!ready()) return kCopNotReady;
    // The lower bound on the identifier keeps a PDO off NMT (0x000) and SYNC (0x080).
    if (!validNode(node) || pdo < 1 || pdo > kMaxPdos || direction > kCopPdoOutput || length > 8 ||
        cobId >= kCobIds || cobId <= kSyncId)
        return kCopBadArgument;
    std::lock_guard lock(nodesMutex_);
    Node& n = nodes_[node];
    if (!n.added) return kCopUnknownNode;
    Pdo& p = direction == kCopPdoInput ? n.inputs[pdo - 1] : n.outputs[pdo - 1];
    if (direction == kCopPdoInput) {
        // Frees the PDO's own identifier first, so that defining it again on the same COB-id
        // passes the check below.
        if (p.used) cobIndex_[p.cobId] = 0;
        // One receiver per identifier: a second PDO on the same COB-id would steal its frames.
        if (cobIndex_[cobId] != 0) return kCopBadArgument;
        // Node in the high byte, PDO number in the low one: node 5, PDO 2 gives 0x0502. PDO
        // numbers start at 1, so an entry in use is not 0.
        cobIndex_[cobId] = static_cast<std::uint16_t>(node << 8 | pdo);
    }
    p = Pdo{true, transmission, length, cobId};
    return 0;
}

// Node 0 addresses all nodes at once and needs no added node. NMT commands are not acknowledged,
// so 0 means just that the frame was sent.
std::uint16_t CopBoard::nmt(std::uint8_t command, std::uint8_t node) {
    if (!ready()) return kCopNotReady;
    if (node > 127) return kCopBadArgument;
    if (node != 0) {
        std::lock_guard lock(nodesMutex_);
        if (!nodes_[node].added) return kCopUnknownNode;
    }
    const std::uint8_t data[2] = {command, node};
    if (!send(frame(kNmtId, 2, data))) return kCopBusError;
    return 0;
}

// Sends one request and waits for one answer. The caller holds sdoMutex_, because there is a
// single answer slot. The content is left to the caller: an abort from the node also returns 0
// here.
std::uint16_t CopBoard::sdoTransfer(std::uint8_t node, const std::uint8_t request[8], std::uint8_t response[8]) {
    {
        // The slot is emptied and the node set before sending, since the receiver thread may
        // deliver the answer before send returns.
        std::lock_guard lock(responseMutex_);
        response_.reset();
        sdoNode_ = node;
    }
    if (!send(frame(kSdoRxBase + node, 8, request))) return kCopBusError;
    std::unique_lock lock(responseMutex_);
    bool answered = responseCv_.wait_for(lock, std::chrono::milliseconds(sdoTimeout_.load()),
                                         [&] { return response_.has_value() || stop_.load(); });
    // From here on handleFrame drops a late answer instead of storing it.
    sdoNode_ = 0;
    // A wait ended by the board stopping is reported as a timeout as well.
    if (!answered || !response_) return kCopTimeout;
    std::memcpy(response, response_->data, 8);
    // Bytes past a short answer's length are cleared, so callers can examine all eight.
    std::memset(response + response_->length, 0, 8 - response_->length);
    return 0;
}

// Tells the node to drop the transfer, then hands back result so that callers can return it
// directly. The send is not checked, as the transfer has failed already.
std::uint16_t CopBoard::abortTransfer(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                                      std::uint32_t code, std::uint16_t result) {
    std::uint8_t request[8] = {kSdoAbort};
    put16(request + 1, index);
    request[3] = subIndex;
    put32(request + 4, code);
    send(frame(kSdoRxBase + node, 8, request));
    return result;
}

// Works for nodes that were not added. An abort also counts as found.
std::uint16_t CopBoard::searchNode(std::uint8_t node) {
    if (!ready()) return kCopNotReady;
    if (!validNode(node)) return kCopBadArgument;
    std::lock_guard transfer(sdoMutex_);
    // Any answer to a read of the device type shows the node is there.
    std::uint8_t request[8] = {0x40, 0x00, 0x10, 0x00};
    std::uint8_t response[8];
    return sdoTransfer(node, request, response);
}

// Up to 4 bytes travel inside the first request; longer data is announced by its size and follows
// in segments of up to 7 bytes. The node need not have been added. sdoMutex_ is held for the whole
// transfer, since another request in between would upset the segment sequence.
std::uint16_t CopBoard::writeSdo(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                                 std::uint32_t length, const void* data) {
    if (!ready()) return kCopNotReady;
    if (!validNode(node) || length == 0 || !data) return kCopBadArgument;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::lock_guard transfer(sdoMutex_);
    std::uint8_t request[8] = {};
    std::uint8_t response[8];
    put16(request + 1, index);
    request[3] = subIndex;
    auto giveUp = [&](std::uint32_t code, std::uint16_t result) {
        return abortTransfer(node, index, subIndex, code, result);
    };
    if (length <= 4) {
        // Bits 2 and 3 count the unused data bytes: 2 bytes give 0x2B, 4 bytes give 0x23.
        request[0] = static_cast<std::uint8_t>(0x23 | ((4 - length) << 2));
        std::memcpy(request + 4, bytes, length);
    } else {
        request[0] = 0x21;
        put32(request + 4, length);
    }
    if (auto r = sdoTransfer(node, request, response)) return r;
    if (response[0] == kSdoAbort) return kCopSdoAborted;
    if (response[0] != 0x60) return giveUp(kAbortCommand, kCopSdoProtocol);
    if (length <= 4) return 0;
    std::uint32_t done = 0;
    std::uint8_t toggle = 0;
    while (done < length) {
        std::uint32_t n = std::min<std::uint32_t>(7, length - done);
        bool last = done + n == length;
        std::memset(request, 0, 8);
        // Toggle, unused byte count and last-segment bit. Ten bytes go out as 0x00 with 7 bytes,
        // then 0x19 with 3: toggle 0x10, 4 unused bytes as 0x08, last 0x01.
        request[0] = static_cast<std::uint8_t>(toggle << 4 | (7 - n) << 1 | (last ? 1 : 0));
        std::memcpy(request + 1, bytes + done, n);
        if (auto r = sdoTransfer(node, request, response)) return giveUp(kAbortTimeout, r);
        if (response[0] == kSdoAbort) return kCopSdoAborted;
        // The answer must echo the toggle of its segment, 0x20 and 0x30 in turn; otherwise a
        // repeated or lost segment would go unnoticed.
        if ((response[0] & 0xE0) != 0x20 || ((response[0] >> 4) & 1) != toggle)
            return giveUp(kAbortToggle, kCopSdoProtocol);
        done += n;
        toggle ^= 1;
    }
    return 0;
}

// length holds the buffer's capacity on entry and the bytes read on success. On failure it is
// unchanged, though the buffer may already hold some segments. A null buffer is accepted with
// capacity 0.
std::uint16_t CopBoard::readSdo(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                                std::uint32_t* length, void* buffer) {
    if (!ready()) return kCopNotReady;
    if (!validNode(node) || !length || (!buffer && *length)) return kCopBadArgument;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t capacity = *length;
    std::lock_guard transfer(sdoMutex_);
    std::uint8_t request[8] = {0x40};
    std::uint8_t response[8];
    put16(request + 1, index);
    request[3] = subIndex;
    auto giveUp = [&](std::uint32_t code, std::uint16_t result) {
        return abortTransfer(node, index, subIndex, code, result);
    };
    if (auto r = sdoTransfer(node, request, response)) return giveUp(kAbortTimeout, r);
    if (response[0] == kSdoAbort) return kCopSdoAborted;
    if ((response[0] & 0xE0) != 0x40) return giveUp(kAbortCommand, kCopSdoProtocol);
    if (response[0] & 0x02) {  // expedited
        // With the size bit set, bits 2 and 3 count unused bytes: 0x4B means 2 bytes. Without it,
        // all four are taken.
        std::uint32_t n = (response[0] & 0x01) ? 4 - ((response[0] >> 2) & 3) : 4;
        // No abort is needed here, as an expedited transfer ends with this answer.
        if (n > capacity) return kCopBufferTooSmall;
        std::memcpy(out, response + 4, n);
        *length = n;
        return 0;
    }
    std::uint32_t announced = (response[0] & 0x01) ? get32(response + 4) : 0;
    // A size known to be too large is refused before the first segment is asked for.
    if (response[0] & 0x01 && announced > capacity) return giveUp(kAbortGeneral, kCopBufferTooSmall);
    std::uint32_t done = 0;
    std::uint8_t toggle = 0;
    for (;;) {
        std::memset(request, 0, 8);
        request[0] = static_cast<std::uint8_t>(0x60 | toggle << 4);
        if (auto r = sdoTransfer(node, request, response)) return giveUp(kAbortTimeout, r);
        if (response[0] == kSdoAbort) return kCopSdoAborted;
        if ((response[0] & 0xE0) != 0x00 || ((response[0] >> 4) & 1) != toggle)
            return giveUp(kAbortToggle, kCopSdoProtocol);
        // The answer 0x19 carries toggle 1, 4 unused bytes and the last-segment bit, so 3 bytes
        // are taken.
        std::uint32_t n = 7 - ((response[0] >> 1) & 7);
        // Checked for each segment, because the node may announce no size or send more than it
        // announced.
        if (done + n > capacity) return giveUp(kAbortGeneral, kCopBufferTooSmall);
        std::memcpy(out + done, response + 1, n);
        done += n;
        if (response[0] & 0x01) break;
        toggle ^= 1;
    }
    *length = done;
    return 0;
}

// data must hold at least the length given to createPdo. The definition is copied under the lock
// and sent after it, so a slow bus does not hold up users of the node table.
std::uint16_t CopBoard::writePdo(std::uint8_t node, std::uint8_t pdo, const std::uint8_t* data) {
    if (!ready()) return kCopNotReady;
    if (!validNode(node) || pdo < 1 || pdo > kMaxPdos || !data) return kCopBadArgument;
    Pdo p;
    {
        std::lock_guard lock(nodesMutex_);
        if (!nodes_[node].added) return kCopUnknownNode;
        p = nodes_[node].outputs[pdo - 1];
    }
    if (!p.used) return kCopUnknownPdo;
    // Generation 6 callers treat kCopTxBusy as a request to try again.
    if (!send(frame(p.cobId, p.length, data))) return generation_ == 6 ? kCopTxBusy : kCopBusError;
    return 0;
}

// Returns once the remote frame is sent; the node's answer arrives like other input PDOs and is
// fetched with readPdo.
std::uint16_t CopBoard::requestPdo(std::uint8_t node, std::uint8_t pdo) {
    if (!ready()) return kCopNotReady;
    if (!validNode(node) || pdo < 1 || pdo > kMaxPdos) return kCopBadArgument;
    Pdo p;
    {
        std::lock_guard lock(nodesMutex_);
        if (!nodes_[node].added) return kCopUnknownNode;
        p = nodes_[node].inputs[pdo - 1];
    }
    if (!p.used) return kCopUnknownPdo;
    CanFrame f = frame(p.cobId, p.length);
    f.remote = true;
    if (!send(f)) return kCopBusError;
    return 0;
}

// Null outputs are skipped, but the PDO is removed all the same. data needs room for 8 bytes
// whatever the length; those past it are zero. Call until kCopNoMoreData, since one handler call
// may stand for several PDOs.
std::uint16_t CopBoard::readPdo(std::uint8_t* node, std::uint8_t* pdo, std::uint8_t* length, std::uint8_t* data) {
    std::lock_guard lock(queueMutex_);
    if (pdos_.empty()) return kCopNoMoreData;
    const RxPdo& r = pdos_.front();
    if (node) *node = r.node;
    if (pdo) *pdo = r.pdo;
    if (length) *length = r.length;
    if (data) std::memcpy(data, r.data, 8);
    pdos_.pop_front();
    return 0;
}

std::uint16_t CopBoard::getEmergency(std::uint8_t* node, std::uint16_t* code, std::uint8_t* errorRegister,
                                     std::uint8_t* data) {
    std::lock_guard lock(queueMutex_);
    if (emergencies_.empty()) return kCopNoMoreData;
    const Emergency& e = emergencies_.front();
    if (node) *node = e.node;
    if (code) *code = e.code;
    if (errorRegister) *errorRegister = e.errorRegister;
    // The five bytes that follow the error code and register in the frame.
    if (data) std::memcpy(data, e.data, 5);
    emergencies_.pop_front();
    return 0;
}

// Takes one received SYNC per call, so the successes before kCopNoMoreData tell how many were
// waiting.
std::uint16_t CopBoard::checkSync() {
    std::lock_guard lock(queueMutex_);
    if (syncs_.empty()) return kCopNoMoreData;
    syncs_.pop_front();
    return 0;
}

std::uint16_t CopBoard::getEvent(std::uint8_t* kind, std::uint8_t* value, std::uint8_t* node, std::uint8_t* extra) {
    std::lock_guard lock(queueMutex_);
    if (events_.empty()) return kCopNoMoreData;
    const Event& e = events_.front();
    if (kind) *kind = e.kind;
    if (value) *value = e.value;
    if (node) *node = e.node;
    if (extra) *extra = 0;
    events_.pop_front();
    return 0;
}

// The lost count covers the PDO, emergency, SYNC and event queues together, and reading it does
// not reset it.
std::uint16_t CopBoard::getStatus(std::uint32_t* status, std::uint32_t* lost) {
    if (status) *status = ready() ? std::uint32_t{kCopStatusInterfaceReady} : 0u;
    if (lost) *lost = lost_.load();
    return 0;
}

// Gives the state the node last reported. Losing the node does not change it; that is told by an
// event.
std::uint16_t CopBoard::getNodeState(std::uint8_t node, std::uint8_t* state) {
    if (!validNode(node) || !state) return kCopBadArgument;
    std::lock_guard lock(nodesMutex_);
    if (!nodes_[node].added) return kCopUnknownNode;
    *state = nodes_[node].state;
    return 0;
}

// The caller holds queueMutex_. The callback threads share one condition variable, so all are
// woken: notifying one could pick a thread of another kind and leave this one asleep.
void CopBoard::signal(Kind kind) {
    pending_[kind] = true;
    queueCv_.notify_all();
}

// Takes queueMutex_ itself, so call it with that mutex released.
void CopBoard::pushEvent(std::uint8_t kind, std::uint8_t value, std::uint8_t node) {
    std::lock_guard lock(queueMutex_);
    pushBounded(events_, Event{kind, value, node}, lost_);
    signal(kEventKind);
}

void CopBoard::receiveLoop() {
    while (!stop_) {
        if (auto f = port_->receive(kTick)) handleFrame(*f);
        // Runs after a received frame as well as after an idle tick, so steady traffic cannot hold
        // up the timers.
        checkMonitoring(Clock::now());
    }
}

void CopBoard::callbackLoop(Kind kind) {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueCv_.wait(lock, [&] { return stop_.load() || (pending_[kind] && handlers_[kind]); });
        if (stop_) return;
        // Cleared before the call: an entry arriving while the handler runs sets it again and
        // brings another call.
        pending_[kind] = false;
        CopHandler handler = handlers_[kind];
        // The handler calls back into methods that take queueMutex_, so it must run unlocked. It
        // may also do SDO transfers, whose answers come in on the receiver thread.
        lock.unlock();
        handler(handle_);
        lock.lock();
    }
}

void CopBoard::handleFrame(const CanFrame& f) {
    if (f.extended || f.id >= kCobIds) return;
    const std::uint32_t id = f.id;
    if (id == kSyncId) {
        std::lock_guard lock(queueMutex_);
        pushBounded(syncs_, std::uint8_t{0}, lost_);
        signal(kSyncKind);
        return;
    }
    // The low seven bits are the node and the rest the function: 0x585 is an SDO answer from node
    // 5.
    const std::uint8_t node = id & 0x7F;
    const std::uint32_t base = id & ~0x7Fu;
    if (node != 0 && base == kSdoTxBase && !f.remote) {
        std::lock_guard lock(responseMutex_);
        // Answers from other nodes, or outside a transfer, are dropped.
        if (sdoNode_ == node) {
            response_ = f;
            responseCv_.notify_all();
        }
        return;
    }
    if (node != 0 && base == kNodeControlBase && !f.remote && f.length >= 1) {
        handleNodeControl(node, f);
        return;
    }
    if (node != 0 && base == kEmergencyBase && !f.remote) {
        {
            std::lock_guard nodes(nodesMutex_);
            if (!nodes_[node].added) return;
        }
        // The error code comes low byte first: 10 81 is 0x8110.
        Emergency e{node, static_cast<std::uint16_t>(f.data[0] | f.data[1] << 8), f.data[2], {}};
        std::memcpy(e.data, f.data + 3, 5);
        std::lock_guard lock(queueMutex_);
        pushBounded(emergencies_, e, lost_);
        signal(kEmergencyKind);
        return;
    }
    if (f.remote) return;
    std::uint16_t entry;
    {
        std::lock_guard nodes(nodesMutex_);
        // PDOs are recognised by the identifier given to createPdo, not by its range, so a node's
        // PDO may use an identifier that encodes another node.
        entry = cobIndex_[id];
    }
    if (entry == 0) return;
    RxPdo r{static_cast<std::uint8_t>(entry >> 8), static_cast<std::uint8_t>(entry & 0xFF), f.length, {}};
    std::memcpy(r.data, f.data, f.length);
    bool overrun = false;
    {
        std::lock_guard lock(queueMutex_);
        if (pdos_.size() >= kQueueDepth) {
            pdos_.pop_front();
            ++lost_;
            overrun = !pdoOverrun_;
            pdoOverrun_ = true;
        } else if (pdos_.size() < kQueueDepth / 2) {
            // Reporting is armed again once the queue has drained below half, so one that hovers
            // around full does not raise an event each time.
            pdoOverrun_ = false;
        }
        pdos_.push_back(r);
        signal(kPdoKind);
    }
    // Reported once per overrun, not once per lost frame.
    if (overrun) pushEvent(kCopEventDataLink, kCopLinkRxQueueOverrun, 0);
}

// Handles heartbeats, boot-up messages and guarding replies alike. Hearing the node clears its
// lost mark, so a later silence is reported again. The reply 0x85 gives state 0x05, operational.
void CopBoard::handleNodeControl(std::uint8_t node, const CanFrame& f) {
    bool bootUp = false;
    {
        std::lock_guard lock(nodesMutex_);
        Node& n = nodes_[node];
        if (!n.added) return;
        std::uint8_t state = f.data[0] & 0x7F;  // guarding replies carry the toggle bit in bit 7
        n.state = state;
        n.lastHeard = Clock::now();
        n.heard = true;
        n.lost = false;
        bootUp = state == kCopStateBootUp;
    }
    if (bootUp) pushEvent(kCopEventNodeState, kCopNodeBootUp, node);
}

// Decides under nodesMutex_ what is due and acts after releasing it, because a send may wait for
// the bus and pushEvent takes another mutex.
void CopBoard::checkMonitoring(Clock::time_point now) {
    std::vector<Event> lostNodes;
    std::vector<std::uint8_t> guardRequests;
    bool heartbeat = false;
    std::uint8_t master = 0;
    {
        std::lock_guard lock(nodesMutex_);
        if (heartbeatTime_ && now >= nextHeartbeat_) {
            heartbeat = true;
            master = masterNode_;
            // Counted from now rather than from the missed deadline, so a delayed pass does not
            // cause a burst of heartbeats.
            nextHeartbeat_ = now + std::chrono::milliseconds(heartbeatTime_);
        }
        for (int id = 1; id < kMaxNodes; ++id) {
            Node& n = nodes_[id];
            if (!n.added || n.monitor == kCopMonitorNone) continue;
            auto period = std::chrono::milliseconds(n.monitorTime);
            if (n.monitor == kCopMonitorGuarding) {
                if (now >= n.nextGuard) {
                    guardRequests.push_back(static_cast<std::uint8_t>(id));
                    n.nextGuard = now + period;
                }
                // With a period of 100 ms and factor 3, the node is lost after more than 300 ms of
                // silence. One that has not answered at all is reported too.
                if (!n.lost && now - n.lastHeard > period * n.lifeFactor) {
                    n.lost = true;
                    lostNodes.push_back({kCopEventNodeState, kCopNodeGuardingLost, static_cast<std::uint8_t>(id)});
                }
            } else if (n.heard && !n.lost && now - n.lastHeard > period) {
                // Reached only if the node has been heard since it was added, so one that is not
                // started yet raises no event. The mark keeps a silence from being reported on
                // each pass.
                n.lost = true;
                lostNodes.push_back({kCopEventNodeState, kCopNodeHeartbeatLost, static_cast<std::uint8_t>(id)});
            }
        }
    }
    if (heartbeat) {
        const std::uint8_t state = kCopStateOperational;
        send(frame(kNodeControlBase + master, 1, &state));
    }
    for (std::uint8_t id : guardRequests) {
        // A guard request is a remote frame; the node replies on the same identifier with its
        // state byte.
        CanFrame f = frame(kNodeControlBase + id, 1);
        f.remote = true;
        send(f);
    }
    for (const Event& e : lostNodes) pushEvent(e.kind, e.value, e.node);
}

}  // namespace qv::cop
