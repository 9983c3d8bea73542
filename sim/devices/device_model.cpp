/*
 * Simulates a CANopen node around an object dictionary: SDO access, PDO mapping and exchange, NMT
 * states, restarts, emergencies and faults to inject. SDO writes and received PDOs meet in
 * store(), which checks length, mapping, limits and hooks before a value stays and then offers the
 * event-driven transmit PDOs; setValue and setBytes go round those checks. step() brings the time
 * forward, and restarts, auto-clears, event timers and the derived model's onStep hang on it.
 * PDOs, emergencies and boot-ups leave through sinks that are called with the lock held. Locking
 * methods call one another, so mutex_ must be one that the same thread can lock again.
 */
#include "sim/devices/device_model.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

namespace qv::sim {

namespace {

constexpr std::uint16_t kErrorRegister = 0x1001;
constexpr std::uint16_t kStoreParameters = 0x1010;
constexpr std::uint32_t kSaveSignature = 0x65766173;  // "save"
constexpr std::uint16_t kRxComm = 0x1400, kRxMap = 0x1600, kTxComm = 0x1800, kTxMap = 0x1A00;
// Bit 31 of a PDO's COB-ID entry marks the PDO as not in use; cobId() then gives no identifier,
// and the PDO is neither received nor sent.
constexpr std::uint32_t kCobInvalid = 0x80000000u;
constexpr std::uint16_t kEmcyPdoLength = 0x8210;
constexpr std::uint8_t kCommunicationError = 0x10;

bool isMapping(std::uint16_t index) {
    return (index >= kRxMap && index < kRxMap + DeviceModel::kMaxPdos) ||
           (index >= kTxMap && index < kTxMap + DeviceModel::kMaxPdos);
}

bool isSigned(OdType t) { return t == OdType::I8 || t == OdType::I16 || t == OdType::I32 || t == OdType::I64; }

// Little-endian, as CANopen sends numbers: the bytes 34 12 give 0x1234. Bytes after the eighth are
// left out, and an empty vector gives 0.
std::uint64_t numeric(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return v;
}

// Moves the value's sign bit up to bit 63 and shifts back, which copies the sign down: 0xFE of
// size 1 is shifted by 56 and comes back as -2. Size 0 must return early, as a shift by 64 is
// undefined.
std::int64_t signExtended(std::uint64_t v, std::size_t size) {
    if (size == 0 || size >= 8) return static_cast<std::int64_t>(v);
    const int shift = static_cast<int>(64 - 8 * size);
    return static_cast<std::int64_t>(v << shift) >> shift;
}

// Transmission types 254 and 255. The callers put 0xFF in place of a missing type, so a transmit
// PDO without one counts as event-driven.
bool eventDriven(std::uint64_t type) { return type >= 0xFE; }

}  // namespace

DeviceModel::DeviceModel(ObjectDictionary dictionary, std::uint8_t nodeId) : nodeId_(nodeId), od_(std::move(dictionary)) {
    // forEach names an index once per subindex; the sets fold these repeats together and leave the
    // PDO numbers in ascending order.
    std::set<int> rx, tx;
    od_.forEach([&](std::uint16_t index, std::uint8_t, const OdEntry&) {
        if (index >= kRxComm && index < kRxComm + kMaxPdos) rx.insert(index - kRxComm + 1);
        if (index >= kTxComm && index < kTxComm + kMaxPdos) tx.insert(index - kTxComm + 1);
    });
    rpdos_.assign(rx.begin(), rx.end());
    tpdos_.assign(tx.begin(), tx.end());
}

// A model destroyed with its restart still pending gives back its share of the count common to all
// models, or restartsUnderWay() would never return to 0.
DeviceModel::~DeviceModel() {
    if (bootAt_ >= 0) --restartsUnderWay_;
}

std::unique_ptr<DeviceModel> DeviceModel::fromDescription(std::string_view description, std::uint8_t nodeId,
                                                          std::string* error) {
    auto od = ObjectDictionary::parse(description, nodeId, error);
    if (!od) return nullptr;
    return std::make_unique<DeviceModel>(std::move(*od), nodeId);
}

// --- dictionary ---

std::optional<std::uint64_t> DeviceModel::value(std::uint16_t index, std::uint8_t sub) const {
    std::lock_guard lock(mutex_);
    return od_.get(index, sub);
}

// An absent object and an empty one both give an empty vector; hasObject() tells them apart.
std::vector<std::uint8_t> DeviceModel::bytes(std::uint16_t index, std::uint8_t sub) const {
    std::lock_guard lock(mutex_);
    const OdEntry* e = od_.find(index, sub);
    return e ? e->value : std::vector<std::uint8_t>{};
}

bool DeviceModel::setValue(std::uint16_t index, std::uint8_t sub, std::uint64_t v) {
    std::lock_guard lock(mutex_);
    if (!od_.set(index, sub, v)) return false;
    // The new value may have overwritten stuck bits, so the pin goes on again before the PDOs are
    // compared and sent.
    applyPin(index, sub);
    transmitChanged();
    return true;
}

bool DeviceModel::setBytes(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    OdEntry* e = od_.find(index, sub);
    if (!e) return false;
    // Data for a number is cut or filled with zeros to its size: one byte 05 for a 16-bit object
    // is kept as 05 00. store() refuses such a length instead.
    if (e->fixedSize()) data.resize(e->fixedSize());
    e->value = std::move(data);
    applyPin(index, sub);
    transmitChanged();
    return true;
}

bool DeviceModel::hasObject(std::uint16_t index, std::uint8_t sub) const {
    std::lock_guard lock(mutex_);
    return od_.find(index, sub) != nullptr;
}

bool DeviceModel::hasIndex(std::uint16_t index) const {
    std::lock_guard lock(mutex_);
    return od_.hasIndex(index);
}

// --- SDO ---

std::uint32_t DeviceModel::sdoRead(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t>& out) {
    std::lock_guard lock(mutex_);
    // The observer hears of the request before any check, so it also sees those that end in an
    // abort or without an answer.
    if (sdoObserver_) sdoObserver_(index, sub, false);
    const Key key{index, sub};
    // Injected faults come before the dictionary: no answer first, then the abort set for this
    // object, then the one set for all. They therefore work for objects that do not exist, too.
    if (quiet() || timeouts_.count(key)) return sdoabort::kNoAnswer;
    if (auto a = aborts_.find(key); a != aborts_.end()) return a->second;
    if (everyAbort_) return everyAbort_;
    const OdEntry* e = od_.find(index, sub);
    if (!e) return od_.hasIndex(index) ? sdoabort::kNoSub : sdoabort::kNoObject;
    if (!e->readable()) return sdoabort::kWriteOnly;
    callReadHooks(index, sub);
    // Looked up again because a read hook may have just changed the dictionary; the answer must
    // carry what the hook left there.
    out = od_.find(index, sub)->value;
    return 0;
}

std::uint32_t DeviceModel::sdoWrite(std::uint16_t index, std::uint8_t sub, const std::uint8_t* data,
                                    std::size_t length) {
    std::lock_guard lock(mutex_);
    if (sdoObserver_) sdoObserver_(index, sub, true);
    const Key key{index, sub};
    if (quiet() || timeouts_.count(key)) return sdoabort::kNoAnswer;
    if (auto a = aborts_.find(key); a != aborts_.end()) return a->second;
    if (everyAbort_) return everyAbort_;
    const OdEntry* e = od_.find(index, sub);
    if (!e) return od_.hasIndex(index) ? sdoabort::kNoSub : sdoabort::kNoObject;
    if (!e->writable()) return sdoabort::kReadOnly;
    std::vector<std::uint8_t> bytes(data, data + length);
    if (std::uint32_t code = store(index, sub, bytes, WriteSource::Sdo)) return code;
    // Only accepted writes are recorded, and with the bytes as they were sent; the dictionary may
    // hold something else by now through pins, hooks or the save command.
    sdoWrites_.push_back({index, sub, std::move(bytes)});
    return 0;
}

// Foretells the answer to an SDO without carrying it out: no observer, no hooks, no record. A size
// of 0 skips the length check. A write that passes here can still be refused by store() for its
// mapping, its limits or a hook.
std::uint32_t DeviceModel::sdoCheck(std::uint16_t index, std::uint8_t sub, bool write, std::size_t size) const {
    std::lock_guard lock(mutex_);
    const Key key{index, sub};
    if (quiet() || timeouts_.count(key)) return sdoabort::kNoAnswer;
    if (auto a = aborts_.find(key); a != aborts_.end()) return a->second;
    if (everyAbort_) return everyAbort_;
    const OdEntry* e = od_.find(index, sub);
    if (!e) return od_.hasIndex(index) ? sdoabort::kNoSub : sdoabort::kNoObject;
    if (write && !e->writable()) return sdoabort::kReadOnly;
    if (!write && !e->readable()) return sdoabort::kWriteOnly;
    if (write && size && e->fixedSize() && size != e->fixedSize()) return sdoabort::kLength;
    return 0;
}

void DeviceModel::observeSdo(SdoObserver observer) {
    std::lock_guard lock(mutex_);
    sdoObserver_ = std::move(observer);
}

std::vector<SdoWrite> DeviceModel::sdoWrites() const {
    std::lock_guard lock(mutex_);
    return sdoWrites_;
}

void DeviceModel::clearSdoWrites() {
    std::lock_guard lock(mutex_);
    sdoWrites_.clear();
}

// One line per accepted write, as index, subindex and value: the bytes 0F 00 written to 0x6040
// give "0x6040,0,0x000F".
std::string DeviceModel::sdoTrace() const {
    std::lock_guard lock(mutex_);
    std::string out;
    char line[64];
    for (const SdoWrite& w : sdoWrites_) {
        std::snprintf(line, sizeof line, "0x%04X,%u,", w.index, w.sub);
        out += line;
        if (w.bytes.size() <= 8) {
            // Two digits per byte, so the width shows the size written; an empty write still
            // prints 0x00. Longer data goes below as plain hex in byte order, without the 0x.
            std::snprintf(line, sizeof line, "0x%0*llX", static_cast<int>(2 * std::max<std::size_t>(w.bytes.size(), 1)),
                          static_cast<unsigned long long>(numeric(w.bytes)));
            out += line;
        } else {
            for (std::uint8_t b : w.bytes) {
                std::snprintf(line, sizeof line, "%02X", b);
                out += line;
            }
        }
        out += '\n';
    }
    return out;
}

// The common write path, called under the lock; returns 0 or the SDO abort code. The value goes in
// before the hooks run, so a hook can read it from the dictionary, and the old bytes are kept to
// undo a refused write.
std::uint32_t DeviceModel::store(std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> data,
                                 WriteSource source) {
    OdEntry* e = od_.find(index, sub);
    if (!e) return sdoabort::kNoObject;
    const std::size_t fixed = e->fixedSize();
    if (fixed && data.size() != fixed) return sdoabort::kLength;
    const std::uint64_t v = numeric(data);
    if (isMapping(index)) {
        // The entry count is what switches a mapping on, so all its entries are checked at this
        // moment. A master therefore writes count 0, then the entries, then the new count.
        if (sub == 0) {
            if (std::uint32_t code = checkMapping(index, v)) {
                ++mappingFaults_;
                return code;
            }
        } else if (od_.get(index, 0).value_or(0) != 0) {
            // Entries change only while the mapping is switched off (entry count 0).
            ++mappingFaults_;
            return sdoabort::kUnsupportedAccess;
        }
    }
    // Limits hold for numbers only. Signed types are extended first, so that 0xFE in an I8 is
    // compared as -2 and not as 254.
    if (auto l = limits_.find({index, sub}); l != limits_.end() && fixed) {
        const std::int64_t n = isSigned(e->type) ? signExtended(v, fixed) : static_cast<std::int64_t>(v);
        if (n < l->second.min) return sdoabort::kValueTooLow;
        if (n > l->second.max) return sdoabort::kValueTooHigh;
    }
    const std::vector<std::uint8_t> old = e->value;
    e->value = std::move(data);
    applyPin(index, sub);
    e = od_.find(index, sub);
    // Built after the pins are applied: the hooks see the value as it really stands, stuck bits
    // included. For strings and domains both numbers are 0 and only the bytes count.
    const WriteEvent event{index, sub, source, fixed ? numeric(old) : 0, fixed ? numeric(e->value) : 0, e->value};
    std::uint32_t code = 0;
    if (!runHooks(event, code)) {
        // A hook refused the write, so the old bytes return and nothing is transmitted. The entry
        // is looked up again, as the hooks had the chance to change the dictionary.
        if (OdEntry* again = od_.find(index, sub)) again->value = old;
        return code;
    }
    // A value other than 0 starts the time after which step() clears the object; a further such
    // write starts it anew, while writing 0 leaves a running time alone.
    if (auto c = autoClear_.find({index, sub}); c != autoClear_.end() && event.value != 0)
        clearAt_[{index, sub}] = now_ + c->second;
    if (index == kStoreParameters && sub >= 1 && event.value == kSaveSignature) {
        // The signature is a command, not a value to keep.
        if (OdEntry* again = od_.find(index, sub)) again->value = old;
        // Comes after the old value is back, so that the signature itself is not among the values
        // kept for the next reset.
        od_.keepValues();
    }
    transmitChanged();
    return 0;
}

// Hooks of the exact subindex run before those of the whole index. The first abort code keeps the
// remaining ones from running, but what earlier hooks did is not undone here.
bool DeviceModel::runHooks(const WriteEvent& e, std::uint32_t& code) {
    auto run = [&](const WriteHook& hook) {
        if (code == 0 && hook) code = hook(e);
    };
    for (auto [it, end] = writeHooks_.equal_range({e.index, e.sub}); it != end; ++it) run(it->second);
    for (auto [it, end] = indexWriteHooks_.equal_range(e.index); it != end; ++it) run(it->second);
    return code == 0;
}

void DeviceModel::callReadHooks(std::uint16_t index, std::uint8_t sub) {
    for (auto [it, end] = readHooks_.equal_range({index, sub}); it != end; ++it) it->second(index, sub);
    for (auto [it, end] = indexReadHooks_.equal_range(index); it != end; ++it) it->second(index, sub);
}

// --- PDOs ---

std::uint32_t DeviceModel::checkMapping(std::uint16_t mappingIndex, std::uint64_t count) const {
    // Count 0 switches the mapping off and is accepted whatever the entries hold.
    if (count == 0) return 0;
    const bool receive = mappingIndex < kTxMap;
    unsigned total = 0;
    for (std::uint64_t i = 1; i <= count; ++i) {
        if (i > 0xFF) return sdoabort::kCannotMap;
        auto entry = od_.get(mappingIndex, static_cast<std::uint8_t>(i));
        if (!entry) return sdoabort::kCannotMap;
        // An entry packs index, subindex and length in bits: 0x60400010 is object 0x6040, subindex
        // 0, 16 bits.
        const auto index = static_cast<std::uint16_t>(*entry >> 16);
        const auto sub = static_cast<std::uint8_t>(*entry >> 8);
        const unsigned bits = *entry & 0xFF;
        if (bits == 0) return sdoabort::kCannotMap;
        total += bits;
        // These indices stand for data types, not objects: their bits count towards the length,
        // but there is no entry to look up.
        if (index >= 0x0001 && index <= 0x0007) {
            if (!receive) return sdoabort::kCannotMap;  // dummy entries only fill receive PDOs
            continue;
        }
        const OdEntry* e = od_.find(index, sub);
        // The direction decides the access needed: received data is written into the object, sent
        // data is read from it.
        if (!e || (receive ? !e->writable() : !e->readable())) return sdoabort::kCannotMap;
        if (bits > 8 * e->value.size()) return sdoabort::kCannotMap;
    }
    // A CAN frame carries 8 bytes. The sum is judged last, so an entry that cannot be mapped is
    // reported before an excessive length.
    return total > 64 ? sdoabort::kMapTooLong : 0;
}

// Decoded from the dictionary at each use and checked again, since setValue() can change the
// mapping objects without checkMapping(). Count 0 gives an empty list, which is valid; no value
// means that the mapping cannot be used.
std::optional<std::vector<DeviceModel::Mapped>> DeviceModel::mapping(std::uint16_t mappingIndex) const {
    auto count = od_.get(mappingIndex, 0);
    if (!count) return std::nullopt;
    std::vector<Mapped> out;
    unsigned total = 0;
    for (std::uint64_t i = 1; i <= *count; ++i) {
        auto entry = i <= 0xFF ? od_.get(mappingIndex, static_cast<std::uint8_t>(i)) : std::nullopt;
        if (!entry) return std::nullopt;
        Mapped m{static_cast<std::uint16_t>(*entry >> 16), static_cast<std::uint8_t>(*entry >> 8),
                 static_cast<std::uint8_t>(*entry & 0xFF)};
        if (m.bits == 0) return std::nullopt;
        if (m.index > 0x0007) {
            const OdEntry* e = od_.find(m.index, m.sub);
            if (!e || m.bits > 8 * e->value.size()) return std::nullopt;
        }
        total += m.bits;
        out.push_back(m);
    }
    if (total > 64) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> DeviceModel::cobId(std::uint16_t commIndex) const {
    auto cob = od_.get(commIndex, 1);
    if (!cob || (*cob & kCobInvalid)) return std::nullopt;
    // Keeps the 11-bit identifier and drops the flag bits above it: 0x40000181 gives 0x181.
    return static_cast<std::uint32_t>(*cob & 0x7FF);
}

std::vector<int> DeviceModel::receivePdoNumbers() const {
    std::lock_guard lock(mutex_);
    return rpdos_;
}

std::vector<int> DeviceModel::transmitPdoNumbers() const {
    std::lock_guard lock(mutex_);
    return tpdos_;
}

std::optional<std::uint32_t> DeviceModel::receiveCobId(int number) const {
    std::lock_guard lock(mutex_);
    if (number < 1 || number > kMaxPdos) return std::nullopt;
    return cobId(static_cast<std::uint16_t>(kRxComm + number - 1));
}

std::optional<std::uint32_t> DeviceModel::transmitCobId(int number) const {
    std::lock_guard lock(mutex_);
    if (number < 1 || number > kMaxPdos) return std::nullopt;
    return cobId(static_cast<std::uint16_t>(kTxComm + number - 1));
}

// Takes a frame only in Operational and with a valid COB-ID, then spreads its bits over the mapped
// objects through store(), so limits and write hooks work as for an SDO. Bytes beyond the mapped
// length are ignored.
bool DeviceModel::receivePdo(int number, const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (quiet() || state_ != NmtState::Operational || number < 1 || number > kMaxPdos) return false;
    if (!cobId(static_cast<std::uint16_t>(kRxComm + number - 1))) return false;
    auto map = mapping(static_cast<std::uint16_t>(kRxMap + number - 1));
    if (!map) {
        ++mappingFaults_;
        return false;
    }
    unsigned total = 0;
    for (const Mapped& m : *map) total += m.bits;
    if (length * 8 < total) {
        // A PDO shorter than its mapping is refused, as a real node reports it.
        ++mappingFaults_;
        emergency(kEmcyPdoLength, kCommunicationError);
        return false;
    }
    // Counts bits from the lowest bit of byte 0. After an 8-bit entry the next one starts at bit
    // 8, which is bit 0 of data[1]; dummy entries move it on as well.
    unsigned position = 0;
    for (const Mapped& m : *map) {
        if (m.index > 0x0007) {
            std::uint64_t v = 0;
            for (unsigned b = 0; b < m.bits; ++b) {
                const unsigned at = position + b;
                if (data[at / 8] >> (at % 8) & 1) v |= std::uint64_t{1} << b;
            }
            const OdEntry* e = od_.find(m.index, m.sub);
            // Starts from the present bytes so that a string mapped in part keeps its tail.
            std::vector<std::uint8_t> bytes = e->value;
            // A number takes the mapped bits as its whole value; a string or domain only its first bytes.
            const std::size_t n = e->fixedSize() ? bytes.size() : std::min<std::size_t>(bytes.size(), (m.bits + 7) / 8);
            for (std::size_t i = 0; i < n; ++i) bytes[i] = i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
            // The abort code is not passed on: an object that refuses its value keeps the old one,
            // and the objects after it are still written.
            store(m.index, m.sub, std::move(bytes), WriteSource::Pdo);
        }
        position += m.bits;
    }
    return true;
}

bool DeviceModel::receiveByCobId(std::uint32_t cob, const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    const int n = receivePdoFor(cob);
    return n != 0 && receivePdo(n, data, length);
}

// Gives 0 when no PDO has this COB-ID, which works because PDO numbers start at 1. If several
// share it, the lowest number wins.
int DeviceModel::receivePdoFor(std::uint32_t cob) const {
    std::lock_guard lock(mutex_);
    for (int n : rpdos_)
        if (cobId(static_cast<std::uint16_t>(kRxComm + n - 1)) == cob) return n;
    return 0;
}

int DeviceModel::transmitPdoFor(std::uint32_t cob) const {
    std::lock_guard lock(mutex_);
    for (int n : tpdos_)
        if (cobId(static_cast<std::uint16_t>(kTxComm + n - 1)) == cob) return n;
    return 0;
}

// Runs the read hooks of each mapped object first, so values worked out on reading are fresh in
// the frame. Eight bytes are enough because mapping() refuses more than 64 bits.
std::optional<std::vector<std::uint8_t>> DeviceModel::pack(int number) {
    auto map = mapping(static_cast<std::uint16_t>(kTxMap + number - 1));
    if (!map) {
        ++mappingFaults_;
        return std::nullopt;
    }
    std::uint8_t out[8] = {};
    unsigned position = 0;
    for (const Mapped& m : *map) {
        callReadHooks(m.index, m.sub);
        const std::uint64_t v = numeric(od_.find(m.index, m.sub)->value);
        for (unsigned b = 0; b < m.bits; ++b) {
            const unsigned at = position + b;
            if (v >> b & 1) out[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
        }
        position += m.bits;
    }
    // Rounded up to whole bytes: 12 mapped bits make a frame of 2 bytes.
    return std::vector<std::uint8_t>(out, out + (position + 7) / 8);
}

std::optional<std::vector<std::uint8_t>> DeviceModel::transmitData(int number) const {
    std::lock_guard lock(mutex_);
    if (number < 1 || number > kMaxPdos) return std::nullopt;
    // pack() is not const, as it calls read hooks and may count a mapping fault. lastSent_ stays
    // as it is, so looking at the data does not hold back a later transmission.
    return const_cast<DeviceModel*>(this)->pack(number);
}

void DeviceModel::send(int number, bool onlyChanged) {
    if (quiet() || state_ != NmtState::Operational || !pdoSink_) return;
    if (!cobId(static_cast<std::uint16_t>(kTxComm + number - 1))) return;
    auto data = pack(number);
    if (!data) return;
    auto last = lastSent_.find(number);
    if (onlyChanged && last != lastSent_.end() && last->second == *data) return;
    // Noted before the sink is called: if the sink writes to the model and so comes back here, the
    // same data is not sent a second time.
    lastSent_[number] = *data;
    pdoSink_(number, data->data(), data->size());
}

// Runs after dictionary changes and at the end of each step. It can be called freely, because
// send() drops a PDO whose data equals what was last sent.
void DeviceModel::transmitChanged() {
    if (quiet() || state_ != NmtState::Operational || !pdoSink_) return;
    for (int n : tpdos_) {
        if (eventDriven(od_.get(static_cast<std::uint16_t>(kTxComm + n - 1), 2).value_or(0xFF))) send(n, true);
    }
}

bool DeviceModel::requestPdo(int number) {
    std::lock_guard lock(mutex_);
    if (number < 1 || number > kMaxPdos || state_ != NmtState::Operational || quiet()) return false;
    if (!cobId(static_cast<std::uint16_t>(kTxComm + number - 1))) return false;
    send(number, false);
    return true;
}

bool DeviceModel::requestByCobId(std::uint32_t cob) {
    std::lock_guard lock(mutex_);
    const int n = transmitPdoFor(cob);
    return n != 0 && requestPdo(n);
}

void DeviceModel::sync() {
    std::lock_guard lock(mutex_);
    // SYNCs are counted in every NMT state, so the cycle of a PDO does not start afresh when the
    // node enters Operational.
    ++syncCount_;
    if (state_ != NmtState::Operational) return;
    for (int n : tpdos_) {
        const std::uint64_t type = od_.get(static_cast<std::uint16_t>(kTxComm + n - 1), 2).value_or(0xFF);
        // Type 0 answers a SYNC only if its data changed; types 1 to 240 send at every type-th
        // SYNC, changed or not: type 4 at counts 4, 8 and 12.
        if (type == 0) send(n, true);
        else if (type <= 240 && syncCount_ % type == 0) send(n, false);
    }
}

int DeviceModel::mappingFaults() const {
    std::lock_guard lock(mutex_);
    return mappingFaults_;
}

// --- NMT, save and reboot ---

NmtState DeviceModel::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DeviceModel::enter(NmtState s) {
    // A start command to a node already in Operational must not touch lastSent_, or a change could
    // pass for data already sent.
    const bool starting = s == NmtState::Operational && state_ != NmtState::Operational;
    state_ = s;
    if (!starting) return;
    // Event PDOs go out on the next change from here; the master asks for the present values itself.
    lastSent_.clear();
    // With no due time left, PDOs with an event timer go out at the next step.
    nextEvent_.clear();
    for (int n : tpdos_)
        if (auto data = pack(n)) lastSent_[n] = *data;
}

void DeviceModel::nmt(std::uint8_t command) {
    std::lock_guard lock(mutex_);
    switch (command) {
    case 0x01: enter(NmtState::Operational); break;
    case 0x02: enter(NmtState::Stopped); break;
    case 0x80: enter(NmtState::PreOperational); break;
    case 0x81: reboot(); break;
    // Reset of the communication only: unlike reboot(), it calls no onReboot(), does not raise
    // bootCount_ and leaves a pending restart pending.
    case 0x82:
        od_.reset(true);
        syncCount_ = 0;
        lastSent_.clear();
        state_ = NmtState::PreOperational;
        if (bootSink_) bootSink_();
        break;
    default: break;
    }
}

void DeviceModel::save() {
    std::lock_guard lock(mutex_);
    od_.keepValues();
}

void DeviceModel::reboot() {
    std::lock_guard lock(mutex_);
    // A reboot by NMT command overtakes a pending restart; it is cancelled and its count given
    // back, so the node does not boot twice.
    if (bootAt_ >= 0) {
        bootAt_ = -1;
        restartSilent_ = false;
        --restartsUnderWay_;
    }
    od_.reset(false);
    // The reset brought back dictionary values without the stuck bits; an injected fault has to
    // outlast the reboot.
    for (const auto& [key, pin] : pins_) applyPin(key.first, key.second);
    clearAt_.clear();
    lastSent_.clear();
    nextEvent_.clear();
    syncCount_ = 0;
    state_ = NmtState::PreOperational;
    ++bootCount_;
    // The derived model sets itself up before the boot-up is announced, as the sink may talk to
    // the node at once.
    onReboot();
    if (bootSink_ && !silent_) bootSink_();
}

void DeviceModel::restartAfter(std::int64_t delayUs) {
    std::lock_guard lock(mutex_);
    // A second call while a restart is pending only moves its time; counting it again would leave
    // restartsUnderWay() too high.
    if (bootAt_ < 0) ++restartsUnderWay_;
    // Counted from the time of the last step. A delay of 0 or less means the next step.
    bootAt_ = now_ + std::max<std::int64_t>(delayUs, 0);
}

bool DeviceModel::restarting() const {
    std::lock_guard lock(mutex_);
    return bootAt_ >= 0;
}

int DeviceModel::restartsUnderWay() { return restartsUnderWay_.load(); }

int DeviceModel::bootCount() const {
    std::lock_guard lock(mutex_);
    return bootCount_;
}

// --- behaviour ---

void DeviceModel::onWrite(std::uint16_t index, int sub, WriteHook hook) {
    std::lock_guard lock(mutex_);
    // Hooks add up: a further one for the same object joins the earlier ones. They run with the
    // lock held, on the thread that makes the access.
    if (sub == kAnySub) indexWriteHooks_.emplace(index, std::move(hook));
    else writeHooks_.emplace(Key{index, static_cast<std::uint8_t>(sub)}, std::move(hook));
}

void DeviceModel::onRead(std::uint16_t index, int sub, ReadHook hook) {
    std::lock_guard lock(mutex_);
    if (sub == kAnySub) indexReadHooks_.emplace(index, std::move(hook));
    else readHooks_.emplace(Key{index, static_cast<std::uint8_t>(sub)}, std::move(hook));
}

void DeviceModel::autoClear(std::uint16_t index, std::uint8_t sub, std::int64_t delayUs) {
    std::lock_guard lock(mutex_);
    autoClear_[{index, sub}] = delayUs;
}

void DeviceModel::setLimits(std::uint16_t index, std::uint8_t sub, std::int64_t min, std::int64_t max) {
    std::lock_guard lock(mutex_);
    limits_[{index, sub}] = {min, max};
}

void DeviceModel::step(std::int64_t nowUs) {
    std::lock_guard lock(mutex_);
    // The first step has no earlier time to measure from, so it counts as 0; otherwise a clock
    // starting at 5,000,000 us would look like five seconds of motion.
    const std::int64_t elapsed = stepped_ ? nowUs - now_ : 0;
    now_ = nowUs;
    stepped_ = true;
    // A due restart comes before the auto-clears, whose times it wipes. Until then restartSilent_
    // is raised here and not in restartAfter(), so the access that asked for the restart can still
    // finish.
    if (bootAt_ >= 0 && now_ >= bootAt_) reboot();
    else if (bootAt_ >= 0) restartSilent_ = true;
    for (auto it = clearAt_.begin(); it != clearAt_.end();) {
        if (it->second > now_) {
            ++it;
            continue;
        }
        // Set directly and not through store(): write hooks do not run when a command returns to
        // 0.
        od_.set(it->first.first, it->first.second, 0);
        applyPin(it->first.first, it->first.second);
        it = clearAt_.erase(it);
    }
    // Comes before the PDOs below so that they carry the values of this step.
    onStep(nowUs, elapsed);
    // silentSince_ is -1 while the node talks, then the time the silence began, then INT64_MAX
    // once the loss is reported, so onLifeGuardingLost() runs once per silence. It looks at
    // silent_ alone, so a restart does not count as lost guarding.
    if (!silent_) {
        silentSince_ = -1;
    } else if (silentSince_ < 0) {
        silentSince_ = now_;
    } else if (silentSince_ != INT64_MAX && now_ - silentSince_ >= kLifeTimeUs) {
        silentSince_ = INT64_MAX;
        onLifeGuardingLost();
    }
    if (state_ == NmtState::Operational && !quiet()) {
        for (int n : tpdos_) {
            const auto comm = static_cast<std::uint16_t>(kTxComm + n - 1);
            const std::uint64_t timerMs = od_.get(comm, 5).value_or(0);
            if (!timerMs || !eventDriven(od_.get(comm, 2).value_or(0xFF))) continue;
            auto next = nextEvent_.find(n);
            if (next != nextEvent_.end() && now_ < next->second) continue;
            send(n, false);
            // The next time counts from this step, not from the time that was due. With steps of 4
            // ms and a timer of 10 ms the PDO goes out at 0, 12 and 24 ms.
            nextEvent_[n] = now_ + static_cast<std::int64_t>(timerMs) * 1000;
        }
    }
    transmitChanged();
}

std::int64_t DeviceModel::nowUs() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void DeviceModel::setPdoSink(PdoSink sink) {
    std::lock_guard lock(mutex_);
    pdoSink_ = std::move(sink);
}

void DeviceModel::setEmergencySink(EmergencySink sink) {
    std::lock_guard lock(mutex_);
    emergencySink_ = std::move(sink);
}

void DeviceModel::setBootSink(BootSink sink) {
    std::lock_guard lock(mutex_);
    bootSink_ = std::move(sink);
}

// Replaces all sinks at once and notes the host as their owner; the pointer is only compared,
// never followed.
void DeviceModel::attach(const void* host, PdoSink pdo, EmergencySink emergency, BootSink boot) {
    std::lock_guard lock(mutex_);
    host_ = host;
    pdoSink_ = std::move(pdo);
    emergencySink_ = std::move(emergency);
    bootSink_ = std::move(boot);
}

void DeviceModel::detach(const void* host) {
    std::lock_guard lock(mutex_);
    // Only the present owner may cut the connection: a former host that detaches late leaves the
    // sinks of its successor in place.
    if (host_ != host) return;
    host_ = nullptr;
    pdoSink_ = nullptr;
    emergencySink_ = nullptr;
    bootSink_ = nullptr;
}

// --- faults ---

void DeviceModel::setSilent(bool on) {
    std::lock_guard lock(mutex_);
    silent_ = on;
}

bool DeviceModel::silent() const {
    std::lock_guard lock(mutex_);
    return quiet();
}

void DeviceModel::abortSdo(std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    // Code 0 removes the fault. The code set here goes before that of abortEverySdo().
    if (code) aborts_[{index, sub}] = code;
    else aborts_.erase({index, sub});
}

void DeviceModel::abortEverySdo(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    everyAbort_ = code;
}

void DeviceModel::timeOutSdo(std::uint16_t index, std::uint8_t sub, bool on) {
    std::lock_guard lock(mutex_);
    if (on) timeouts_[{index, sub}] = true;
    else timeouts_.erase({index, sub});
}

void DeviceModel::emergency(std::uint16_t code, std::uint8_t errorRegister, const std::uint8_t (&data)[5]) {
    std::lock_guard lock(mutex_);
    // The error register changes even when the node is quiet or has no sink; only the message is
    // left out.
    od_.set(kErrorRegister, 0, errorRegister);
    if (quiet() || !emergencySink_) return;
    Emergency e;
    e.code = code;
    e.reg = errorRegister;
    std::copy(data, data + 5, e.data);
    emergencySink_(e);
}

// Lays the stuck bits over the present value and leaves the others: 0x1234 with mask 0x00FF and
// pin value 0x0001 becomes 0x1201.
void DeviceModel::applyPin(std::uint16_t index, std::uint8_t sub) {
    auto p = pins_.find({index, sub});
    if (p == pins_.end()) return;
    auto v = od_.get(index, sub);
    if (!v) return;
    od_.set(index, sub, (*v & ~p->second.mask) | (p->second.value & p->second.mask));
}

void DeviceModel::stickBits(std::uint16_t index, std::uint8_t sub, std::uint64_t mask, std::uint64_t v) {
    std::lock_guard lock(mutex_);
    Pin& p = pins_[{index, sub}];
    // Bits stuck by earlier calls stay stuck; only those in the new mask take new values.
    p.value = (p.value & ~mask) | (v & mask);
    p.mask |= mask;
    applyPin(index, sub);
    transmitChanged();
}

void DeviceModel::forceValue(std::uint16_t index, std::uint8_t sub, std::uint64_t v) {
    stickBits(index, sub, ~std::uint64_t{0}, v);
}

// Ends the hold but does not restore anything: the object keeps its forced value until something
// writes it.
void DeviceModel::release(std::uint16_t index, std::uint8_t sub) {
    std::lock_guard lock(mutex_);
    pins_.erase({index, sub});
}

void DeviceModel::nameBit(const std::string& name, std::uint16_t index, std::uint8_t sub, int bit) {
    std::lock_guard lock(mutex_);
    namedBits_[name] = {{index, sub}, bit};
}

// False only for an unknown name. The bit number given to nameBit() must lie between 0 and 63, or
// the shift is undefined.
bool DeviceModel::stickBit(const std::string& name, bool on) {
    std::lock_guard lock(mutex_);
    auto n = namedBits_.find(name);
    if (n == namedBits_.end()) return false;
    const std::uint64_t mask = std::uint64_t{1} << n->second.second;
    stickBits(n->second.first.first, n->second.first.second, mask, on ? mask : 0);
    return true;
}

bool DeviceModel::releaseBit(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto n = namedBits_.find(name);
    if (n == namedBits_.end()) return false;
    auto p = pins_.find(n->second.first);
    // A known bit that is not stuck counts as released.
    if (p == pins_.end()) return true;
    // Frees this bit alone; the pin goes once no stuck bit of the object is left.
    p->second.mask &= ~(std::uint64_t{1} << n->second.second);
    if (p->second.mask == 0) pins_.erase(p);
    return true;
}

}  // namespace qv::sim
