/*
 * Moves process data between bus messages and the 8-byte images drivers work with, and carries out
 * SDO transfers for them. A received message is queued by PushReceived or overwrites one word in
 * StoreDirect, and DeliverReceived brings it to the driver's variable in the cycle. Outputs go the
 * other way: TakeChangedOutput hands the sender only values that differ from the last one. The
 * receive path and the cycle share the ring, the direct words and the emergency word through
 * atomics; the PDO tables have no lock, so PDOs must be declared before traffic starts. SDO calls
 * end in the virtual SendSDO and ReadSDO of the bus kind.
 */
#include "automation/acc_dev.h"

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "automation/fieldbus.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/log/event_logger.h"

namespace accdev {
namespace {

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Decimal number at text; -1 when there is none or it does not fit.
long number(const char* text) {
    // The digit test also refuses the leading blanks and signs strtol would accept. Text after the
    // digits is ignored, so "12,can0:" gives 12, while "70000" gives -1.
    if (!text || *text < '0' || *text > '9') return -1;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (v > 0xFFFF) return -1;
    return v;
}

}  // namespace

DeviceAddress ParseDeviceAddress(const char* address) {
    DeviceAddress a;
    if (!address) return a;
    if (std::strstr(address, "ixxat_can:")) {
        a.kind = KindIxxat;
        if (!startsWith(address, "ixxat_can:")) return a;
        long node = number(address + 10);
        if (node < 0 || node > 127) return a;
        a.node = static_cast<std::uint8_t>(node);
        a.valid = true;
        return a;
    }
    if (std::strstr(address, "pelor_vzb:")) {
        a.kind = KindGateway;
        // A gateway address must start with its prefix, or it would make a node without a gateway.
        if (!startsWith(address, "pelor_vzb:")) return a;
        long gw = number(address + 10);
        if (gw < 1 || gw > fieldbus::kMaxGateways) return a;
        a.gateway = static_cast<std::uint8_t>(gw);
        bool haveLine = false;
        // The line number is stored beside its tag because the tags are not consecutive. Each tag
        // is 5 characters long, which the p + 5 below relies on.
        static const struct {
            const char* tag;
            std::uint8_t line;
        } lines[] = {{"can0:", 0}, {"can1:", 1}, {"can3:", 3}};
        // The loop does not stop at a match: with several tags in one address, the last match in
        // table order sets line and node, and a bad node number after any of them refuses the
        // whole address.
        for (const auto& l : lines) {
            if (const char* p = std::strstr(address, l.tag)) {
                long node = number(p + 5);
                if (node < 0 || node > 127) return a;
                a.line = l.line;
                a.node = static_cast<std::uint8_t>(node);
                haveLine = true;
            }
        }
        a.valid = haveLine;
        return a;
    }
    if (const char* p = std::strstr(address, "modbus:")) {
        a.kind = KindModbus;
        long plc = number(p + 7);
        if (plc < 0 || plc > 255) return a;
        a.node = static_cast<std::uint8_t>(plc);
        a.gateway = 1;  // network number
        a.valid = true;
        return a;
    }
    if (std::strstr(address, "virtual_can:")) {
        a.kind = KindVirtual;
        a.valid = true;
        return a;
    }
    return a;
}

// Works field by field, reversing the bytes of each. Layout "42" turns 11 22 33 44 55 66 into 44
// 33 22 11 66 55. A field that does not fit whole on either side ends the copy, so a result below
// the expected size means the layout was cut short.
std::size_t LayoutToWire(const void* value, std::size_t valueSize, const char* layout, std::uint8_t* out,
                         std::size_t outSize) {
    const auto* in = static_cast<const std::uint8_t*>(value);
    if (!layout) {
        std::size_t n = valueSize < outSize ? valueSize : outSize;
        std::memcpy(out, in, n);
        return n;
    }
    std::size_t src = 0, dst = 0;
    for (const char* c = layout; *c; ++c) {
        std::size_t width = *c == '1' ? 1 : *c == '2' ? 2 : *c == '4' ? 4 : 0;
        // An unknown character moves neither position, so it cannot be used to leave a gap in the
        // data.
        if (width == 0) continue;
        if (src + width > valueSize || dst + width > outSize) break;
        for (std::size_t i = 0; i < width; ++i) out[dst + i] = in[src + (width - 1 - i)];
        src += width;
        dst += width;
    }
    return dst;
}

// Reversing a field twice restores it, so the same layout string serves both directions.
std::size_t LayoutFromWire(const std::uint8_t* wire, std::size_t wireSize, const char* layout, void* value,
                           std::size_t valueSize) {
    auto* out = static_cast<std::uint8_t*>(value);
    if (!layout) {
        std::size_t n = wireSize < valueSize ? wireSize : valueSize;
        std::memcpy(out, wire, n);
        return n;
    }
    std::size_t src = 0, dst = 0;
    for (const char* c = layout; *c; ++c) {
        std::size_t width = *c == '1' ? 1 : *c == '2' ? 2 : *c == '4' ? 4 : 0;
        if (width == 0) continue;
        if (src + width > wireSize || dst + width > valueSize) break;
        for (std::size_t i = 0; i < width; ++i) out[dst + i] = wire[src + (width - 1 - i)];
        src += width;
        dst += width;
    }
    return dst;
}

}  // namespace accdev

namespace {
const std::uint16_t kDefaultRxBase[4] = {0x180, 0x280, 0x380, 0x480};
const std::uint16_t kDefaultTxBase[4] = {0x200, 0x300, 0x400, 0x500};

// Copies the bytes because a driver's variable may lie at an address not aligned for a 64-bit
// load.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t nowNs() { return static_cast<std::uint64_t>(qvf::control::PerformanceCounter()); }

// A direct input's value as one word: stored by the receive thread, loaded by the cycle.
std::atomic_ref<std::uint64_t> directWord(ACC_RXPDO& p) {
    // atomic_ref needs an aligned object, which the alignas(8) on value in ACC_RXPDO provides.
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(p.value));
}
}  // namespace

ACC_DEV::ACC_DEV(std::uint16_t k) : kind(k) {
    // Each input starts out pointing at its own storage, so a delivery always has a place to write
    // to.
    for (int i = 0; i < accdev::kMaxPdos; ++i) rx[i].destination = rx[i].value;
    // Only these two kinds get preset configuration bytes. The 14 in slot 1 also serves as the
    // mark by which AddRxPDO knows that the preset is still in place.
    if (kind == accdev::KindGateway || kind == accdev::KindVirtual) {
        gatewaySettings[1] = 14;
        for (int i = 2; i < 9; ++i) gatewaySettings[i] = 0x80;
    }
}

ACC_DEV::~ACC_DEV() {
    if (ioMap && ioMapDeleter) ioMapDeleter(ioMap);
}

void ACC_DEV::SetName(const char* text) {
    // strncpy writes no terminator when the text fills the space, hence the explicit 0; a null
    // text gives an empty name.
    std::strncpy(name, text ? text : "", sizeof name - 1);
    name[sizeof name - 1] = 0;
}

void ACC_DEV::SetModuleTypes(const std::uint8_t* codes, int count) {
    // Writes all eight slots every time, so codes of an earlier call never linger; codes beyond
    // the eighth are ignored.
    for (int i = 0; i < 8; ++i) gatewaySettings[1 + i] = codes && i < count ? codes[i] : 0;
}

void ACC_DEV::SetModuleTypes(std::initializer_list<std::uint8_t> codes) {
    SetModuleTypes(codes.begin(), static_cast<int>(codes.size()));
}

void ACC_DEV::SetDeviceType(const char* text) {
    std::strncpy(firmwareName, text ? text : "", sizeof firmwareName - 1);
    firmwareName[sizeof firmwareName - 1] = 0;
}

// PDO numbers follow the order of the calls. Without a base the first four take the defaults, so
// the second gets 0x280, and later ones get 0. The destination must offer 8 writable bytes and
// outlive the node's use of it, since only the pointer is kept.
bool ACC_DEV::AddRxPDO(void* destination, std::uint16_t cobBase, std::uint8_t flags) {
    if (rxCount >= accdev::kMaxPdos) return false;
    ACC_RXPDO& e = rx[rxCount];
    e.cobBase = cobBase ? cobBase : (rxCount < 4 ? kDefaultRxBase[rxCount] : 0);
    e.flags = flags;
    e.destination = destination ? static_cast<std::uint8_t*>(destination) : e.value;
    inputFlags |= flags;
    // Runs before the count goes up, so the first input marks slot 2. The limit of 7 keeps the
    // index within slots 2 to 8.
    if (gatewaySettings[1] == 14 && rxCount < 7) gatewaySettings[2 + rxCount] = 0x88;
    ++rxCount;
    return true;
}

// Only the pointer is kept: the source must hold 8 readable bytes for as long as the node is used.
// A null source falls back to the entry's own zero bytes.
bool ACC_DEV::AddTxPDO(void* source, std::uint16_t cobBase) {
    if (txCount >= accdev::kMaxPdos) return false;
    ACC_TXPDO& e = tx[txCount];
    e.cobBase = cobBase ? cobBase : (txCount < 4 ? kDefaultTxBase[txCount] : 0);
    e.source = source ? static_cast<std::uint8_t*>(source) : e.ownSource;
    std::memcpy(e.lastSent, e.source, 8);
    e.lastSent[0] ^= 0xFF;  // the first cycle sends it
    ++txCount;
    return true;
}

int ACC_DEV::FindFirmwareFile(std::string& path) const {
    if (!firmwareName[0]) return 0;
    std::string name(firmwareName, strnlen(firmwareName, sizeof firmwareName));
    return FindLatestUpdate(name, "mhx", &path);
}

bool ACC_DEV::RepointRxPDO(int number, void* destination) {
    if (!FieldBus::DebugAuto() || number < 1 || number > rxCount || !destination) return false;
    rx[number - 1].destination = static_cast<std::uint8_t*>(destination);
    return true;
}

bool ACC_DEV::RepointTxPDO(int number, void* source) {
    if (!FieldBus::DebugAuto() || number < 1 || number > txCount || !source) return false;
    tx[number - 1].source = static_cast<std::uint8_t*>(source);
    return true;
}

// Writes the communication rows first, then the mappings. A refused row or a failed transfer makes
// the result false but does not stop the rest, so a false result can leave the node partly
// configured. Either table may be null.
bool ACC_DEV::ConfigurePDOs(const ACC_PDO_COMM* comm, const ACC_PDO_MAP* map) {
    bool ok = true;
    auto write = [&](std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::uint32_t value) {
        std::uint64_t start = nowNs();
        bool r = SendSDO(index, sub, length, &value);
        FieldBus::NoteSdo(true, length, nowNs() - start);
        ok = ok && r;
    };
    for (const ACC_PDO_COMM* row = comm; row && row->kind != 0; ++row) {
        // The limit keeps each block of 512 indexes clear of the next: receive PDO 512 lands on
        // 0x15FF, just below the mappings at 0x1600.
        if (row->number < 1 || row->number > 512) {
            ok = false;
            continue;
        }
        auto number = static_cast<std::uint16_t>(row->number - 1);
        if (row->kind == 1) {
            std::uint16_t index = 0x1400 + number;
            if (row->cobBase != 0) {
                // The base is completed with the node id: base 0x180 on node 5 gives 0x185.
                write(index, 1, 4, static_cast<std::uint32_t>(row->cobBase) + nodeId);
                write(index, 2, 1, static_cast<std::uint32_t>(row->transmissionType));
            } else {
                // In CANopen, bit 31 of this entry marks the PDO as not in use, so a base of 0
                // switches it off.
                write(index, 1, 4, 0x80000000u + nodeId);
            }
        } else if (row->kind == 2) {
            std::uint16_t index = 0x1800 + number;
            if (row->cobBase != 0) {
                // Subindex 0 tells the highest subindex the node supports. It stays 0 when the
                // read fails, and then the two optional timers below are not written.
                std::uint8_t highest = 0;
                std::uint64_t start = nowNs();
                if (ReadSDO(index, 0, 1, &highest, true) == 0) ok = false;
                FieldBus::NoteSdo(false, 1, nowNs() - start);
                // For transmit PDOs a negative value in a row means that the node's present
                // setting is kept.
                if (row->cobBase > 0) write(index, 1, 4, static_cast<std::uint32_t>(row->cobBase) + nodeId);
                if (row->transmissionType >= 0) write(index, 2, 1, static_cast<std::uint32_t>(row->transmissionType));
                if (highest > 2 && row->inhibitTime >= 0) write(index, 3, 2, static_cast<std::uint32_t>(row->inhibitTime));
                if (highest >= 5 && row->eventTimer >= 0) write(index, 5, 2, static_cast<std::uint32_t>(row->eventTimer));
            } else {
                write(index, 1, 4, 0x80000000u + nodeId);
            }
        }
    }
    for (const ACC_PDO_MAP* row = map; row && row->kind != 0; ++row) {
        if (row->number < 1 || row->number > 512 || (row->kind != 1 && row->kind != 2)) {
            ok = false;
            continue;
        }
        std::uint16_t index = (row->kind == 1 ? 0x1600 : 0x1A00) + (row->number - 1);
        // CANopen lets the mapping entries change only while their count is 0, so the count is
        // cleared first and the real one written last. A first entry of 0 leaves the PDO with no
        // mapped objects.
        write(index, 0, 1, 0);
        std::uint32_t count = 0;
        for (int i = 0; i < 8 && row->entries[i] != 0; ++i) {
            write(index, static_cast<std::uint8_t>(i + 1), 4, row->entries[i]);
            ++count;
        }
        write(index, 0, 1, count);
    }
    return ok;
}

bool ACC_DEV::SendSDOWithLayout(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* value,
                                const char* layout) {
    if (length > accdev::kMaxSdoLength) return false;
    // Zeroed because the full length is sent even when the layout covers less of it: layout "2"
    // with length 4 sends two swapped bytes and two zeros.
    std::uint8_t buffer[accdev::kMaxSdoLength] = {};
    const void* data = value;
    if (layout) {
        accdev::LayoutToWire(value, length, layout, buffer, length);
        data = buffer;
    }
    std::uint64_t start = nowNs();
    bool r = SendSDO(index, subindex, length, data);
    FieldBus::NoteSdo(true, length, nowNs() - start);
    return r;
}

bool ACC_DEV::SendSDOValue(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, std::uint32_t value,
                           const char* layout) {
    // The value occupies 4 bytes, so a greater length would read past it.
    if (length > 4) return false;
    return SendSDOWithLayout(index, subindex, length, &value, layout);
}

// Returns the requested length on success and 0 on failure, whatever count ReadSDO gave. With a
// layout the destination is written only after a successful read; without one ReadSDO gets the
// destination itself.
std::uint32_t ACC_DEV::ReadSDOWithLayout(std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                                         void* destination, const char* layout) {
    if (length > accdev::kMaxSdoLength) return 0;
    std::uint64_t start = nowNs();
    std::uint32_t r;
    if (layout) {
        std::uint8_t buffer[accdev::kMaxSdoLength] = {};
        r = ReadSDO(index, subindex, length, buffer, true);
        if (r != 0) accdev::LayoutFromWire(buffer, length, layout, destination, length);
    } else {
        r = ReadSDO(index, subindex, length, destination, true);
    }
    FieldBus::NoteSdo(false, length, nowNs() - start);
    return r != 0 ? length : 0;
}

bool ACC_DEV::SendSDOTable(const ACC_SDO_ROW* rows) {
    for (const ACC_SDO_ROW* row = rows; row && row->index != 0; ++row) {
        const void* value = row->value ? row->value : &row->inlineValue;
        std::uint8_t length = row->length;
        // An inline value has only 8 bytes behind it, so the length is cut to that; a row with a
        // pointer must vouch for its own length.
        if (!row->value && length > 8) length = 8;
        SendSDOWithLayout(row->index, row->subindex, length, value, row->layout);
    }
    return true;
}

// Gives null for a missing node, a length beyond the transfer buffer or exhausted memory, so
// callers must test the result. The object keeps a plain pointer to the node, which has to outlive
// it.
ACC_SDO* ACC_DEV::NewSDORead(ACC_DEV* node, std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                             void* user, std::uint8_t copyLength) {
    if (!node || length > accdev::kMaxSdoLength) return nullptr;
    return new (std::nothrow) ACC_SDO(node, index, subindex, length, user, copyLength, 1);
}

ACC_SDO* ACC_DEV::NewSDOWrite(ACC_DEV* node, std::uint16_t index, std::uint8_t subindex, std::uint8_t length,
                              void* user, std::uint8_t copyLength) {
    if (!node || length > accdev::kMaxSdoLength) return nullptr;
    return new (std::nothrow) ACC_SDO(node, index, subindex, length, user, copyLength, 2);
}

// A newer message replaces one not yet taken, but the count still rises, so a reader can tell from
// it that messages were missed.
void ACC_DEV::StoreEmergency(const ACC_EMCY& message) {
    std::uint64_t word;
    std::memcpy(&word, &message, sizeof word);
    lastEmergency_.store(word, std::memory_order_release);
    lastEmergencyCount.fetch_add(1, std::memory_order_release);
}

ACC_EMCY ACC_DEV::LastEmergency() const {
    const std::uint64_t word = lastEmergency_.load(std::memory_order_acquire);
    return std::bit_cast<ACC_EMCY>(word);
}

ACC_EMCY ACC_DEV::TakeEmergency() {
    // Most cycles find none: only a message costs the exchange.
    if (lastEmergency_.load(std::memory_order_relaxed) == 0) return {};
    // Fetching and clearing in one step keeps a message that arrives in between from being wiped
    // unread. An all-zero word stands for "none".
    const std::uint64_t word = lastEmergency_.exchange(0, std::memory_order_acquire);
    return std::bit_cast<ACC_EMCY>(word);
}

// Only the producer moves writeIndex_, so it can read its own index relaxed; the acquire on
// readIndex_ ensures that the consumer has finished with a slot before it is reused.
bool ACC_DEV::PushReceived(std::uint8_t pdo, const std::uint8_t* data, std::uint8_t length) {
    if (pdo >= rxCount) return false;
    std::uint32_t w = writeIndex_.load(std::memory_order_relaxed);
    std::uint32_t r = readIndex_.load(std::memory_order_acquire);
    // One slot stays empty so that a full ring differs from an empty one: 128 slots hold at most
    // 127 entries.
    if ((w + 1) % accdev::kRingSize == r % accdev::kRingSize) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ACC_RX_ENTRY& e = ring_[w % accdev::kRingSize];
    e.pdo = pdo;
    std::memset(e.value, 0, 8);
    std::memcpy(e.value, data, length > 8 ? 8 : length);
    e.stamp = FieldBus::NotePdoReceived();
    // The release store comes after the entry is filled, so a consumer that sees the new index
    // also sees the complete entry.
    writeIndex_.store((w + 1) % accdev::kRingSize, std::memory_order_release);
    return true;
}

// Keeps only the latest value, so values between two cycles are lost by design. Short data is
// padded with zeros before the single 8-byte store, which keeps the cycle from seeing half a
// message.
void ACC_DEV::StoreDirect(std::uint8_t pdo, const std::uint8_t* data, std::uint8_t length) {
    if (pdo >= rxCount) return;
    std::uint8_t value[8] = {};
    std::memcpy(value, data, length > 8 ? 8 : length);
    std::uint64_t word;
    std::memcpy(&word, value, 8);
    directWord(rx[pdo]).store(word, std::memory_order_relaxed);
    rx[pdo].stamp.store(FieldBus::NotePdoReceived(), std::memory_order_relaxed);
}

std::uint32_t ACC_DEV::RingCount() const {
    std::uint32_t w = writeIndex_.load(std::memory_order_acquire);
    std::uint32_t r = readIndex_.load(std::memory_order_acquire);
    // Adding the ring size keeps the unsigned subtraction from wrapping: write index 2 and read
    // index 126 give 4.
    return (w + accdev::kRingSize - r) % accdev::kRingSize;
}

void ACC_DEV::DeliverReceived() { DeliverReceived(FieldBus::DebugAuto()); }

// Each queued PDO gets at most one value per cycle, so a driver sees every step of a fast input.
// If A, B and C for one PDO arrive together, A is delivered now, B next cycle and C the one after.
// updatedMask is rebuilt on each call, with bit i standing for input i.
void ACC_DEV::DeliverReceived(bool simulated) {
    updatedMask = 0;
    // In simulation the ring, the direct words and the masks are all passed over, and every input
    // counts as updated.
    if (simulated) {
        for (int i = 0; i < rxCount; ++i) {
            if (rx[i].destination != rx[i].value) std::memcpy(rx[i].destination, rx[i].value, 8);
            updatedMask |= 1u << i;
        }
        return;
    }
    auto deliver = [this](const ACC_RX_ENTRY& e) {
        ACC_RXPDO& p = rx[e.pdo];
        std::memcpy(p.destination, e.value, 8);
        p.stamp.store(e.stamp, std::memory_order_relaxed);
        updatedMask |= 1u << e.pdo;
    };
    // Values held back last cycle go first, one per PDO, keeping their order.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < deferredCount_; ++i) {
        const ACC_RX_ENTRY& e = deferred_[i];
        // Compacting in place is possible because kept never overtakes i. An entry held back again
        // implies its PDO's bit is set, so newer ring entries of that PDO queue up behind it.
        if (updatedMask & (1u << e.pdo)) deferred_[kept++] = e;
        else deliver(e);
    }
    deferredCount_ = kept;
    std::uint32_t r = readIndex_.load(std::memory_order_relaxed);
    std::uint32_t w = writeIndex_.load(std::memory_order_acquire);
    // Entries stay in the ring once the hold-back area is full; the producer then sees a full ring.
    while (r != w && deferredCount_ < accdev::kRingSize) {
        const ACC_RX_ENTRY& e = ring_[r];
        if (e.pdo < rxCount) {
            if (updatedMask & (1u << e.pdo)) {
                deferred_[deferredCount_++] = e;
            } else {
                deliver(e);
            }
        }
        r = (r + 1) % accdev::kRingSize;
    }
    // Stored once after the loop: until then the producer cannot overwrite the entries being
    // copied.
    readIndex_.store(r, std::memory_order_release);
    if (inputFlags & accdev::kRxDirect) {
        for (int i = 0; i < rxCount; ++i) {
            ACC_RXPDO& p = rx[i];
            if (!(p.flags & accdev::kRxDirect) || p.destination == p.value) continue;
            const std::uint64_t word = directWord(p).load(std::memory_order_relaxed);
            // A direct input counts as updated only when its value changed, unlike a queued one,
            // which counts with each delivery.
            if (std::memcmp(p.destination, &word, 8) != 0) {
                std::memcpy(p.destination, &word, 8);
                updatedMask |= 1u << i;
            }
        }
    }
    // Runs last so that the masks apply to whatever was delivered above. Masked inputs count as
    // updated in every cycle, even without new data.
    if (inputFlags & accdev::kRxMasked) {
        for (int i = 0; i < rxCount; ++i) {
            ACC_RXPDO& p = rx[i];
            std::uint64_t v = (load64(p.destination) & p.andMask) | p.orMask;
            std::memcpy(p.destination, &v, 8);
            updatedMask |= 1u << i;
        }
    }
}

// The value counts as sent as soon as this returns true, so the caller has to send it; a second
// call with an unchanged source returns false.
bool ACC_DEV::TakeChangedOutput(int i, std::uint8_t value[8]) {
    if (i < 0 || i >= txCount) return false;
    ACC_TXPDO& p = tx[i];
    // OR comes after AND, so a bit set in both masks ends up 1: 0x0F with AND 0xFC and OR 0x01
    // gives 0x0D. The comparison uses the masked value, so changes in masked-out bits send
    // nothing.
    std::uint64_t v = (load64(p.source) & p.andMask) | p.orMask;
    std::memcpy(value, &v, 8);
    if (std::memcmp(value, p.lastSent, 8) == 0) return false;
    std::memcpy(p.lastSent, value, 8);
    if (traceSent)
        EventLogger::Instance().Printf(logSource, "TxPDO%d=0x%016llX", i + 1, static_cast<unsigned long long>(v));
    ++pdosSent;
    FieldBus::NotePdoSent();
    return true;
}

// Each word is atomic by itself, but a reader going through several may mix values of two cycles.
void ACC_DEV::PublishShown() {
    for (int i = 0; i < rxCount; ++i) shownInputs_[i].store(load64(rx[i].destination), std::memory_order_relaxed);
    for (int i = 0; i < txCount; ++i)
        shownOutputs_[i].store((load64(tx[i].source) & tx[i].andMask) | tx[i].orMask, std::memory_order_relaxed);
}

std::uint64_t ACC_DEV::ShownInput(int i) const {
    return i >= 0 && i < accdev::kMaxPdos ? shownInputs_[i].load(std::memory_order_relaxed) : 0;
}

std::uint64_t ACC_DEV::ShownOutput(int i) const {
    return i >= 0 && i < accdev::kMaxPdos ? shownOutputs_[i].load(std::memory_order_relaxed) : 0;
}

// Clears the driver's own variables through the source pointers and sends nothing itself. Bits
// forced by an OR mask remain set in the value sent.
void ACC_DEV::RestOutputs() {
    for (int i = 0; i < txCount; ++i)
        if (tx[i].source) std::memset(tx[i].source, 0, 8);
}

void ACC_DEV::SetConnected(bool on) {
    // Only the change from disconnected to connected refreshes the outputs. The flipped byte makes
    // lastSent differ from the current masked value, and it is prepared before the release store
    // announces the connection.
    if (on && !IsConnected()) {
        for (int i = 0; i < txCount; ++i) {
            std::uint64_t v = (load64(tx[i].source) & tx[i].andMask) | tx[i].orMask;
            std::memcpy(tx[i].lastSent, &v, 8);
            tx[i].lastSent[0] ^= 0xFF;
        }
    }
    connected.store(on ? 1 : 0, std::memory_order_release);
}

ACC_SDO::ACC_SDO(ACC_DEV* node, std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* user,
                 std::uint8_t copyLength, std::uint8_t kind)
    : node_(node), index_(index), subindex_(subindex), length_(length),
      copyLength_(copyLength ? copyLength : length), kind_(kind), user_(user) {
    // Keeps the plain copies in Read and Write inside the bytes being transferred; a copy length
    // of 0 has already become the full length.
    if (copyLength_ > length_) copyLength_ = length_;
}

// A node that is not live reports success without a transfer and leaves the destination unchanged.
// A given destination takes precedence over the bound variable; with neither, the data stays in
// the buffer.
bool ACC_SDO::Read(void* destination) {
    if (!node_->live) return true;
    if (!node_->IsConnected()) {
        FieldBus::RaiseError(0, fieldbus::ErrNodeNotConnected, 0, node_->nodeId, 0, nullptr);
        return false;
    }
    void* out = destination ? destination : user_;
    std::uint64_t start = nowNs();
    if (node_->ReadSDO(static_cast<std::uint16_t>(index_), subindex_, length_, buffer_, true) == 0) return false;
    if (out) {
        if (layout_) accdev::LayoutFromWire(buffer_, length_, layout_, out, length_);
        else std::memcpy(out, buffer_, copyLength_);
    }
    FieldBus::NoteSdo(false, length_, nowNs() - start);
    return true;
}

bool ACC_SDO::Write(const void* source) {
    if (!node_->live) return true;
    if (!node_->IsConnected()) {
        FieldBus::RaiseError(0, fieldbus::ErrNodeNotConnected, 0, node_->nodeId, 0, nullptr);
        return false;
    }
    const void* in = source ? source : user_;
    // Without any source the buffer goes out as it stands, for example with the bytes of the last
    // Read.
    if (in) {
        if (layout_) accdev::LayoutToWire(in, length_, layout_, buffer_, length_);
        else std::memcpy(buffer_, in, copyLength_);
    }
    std::uint64_t start = nowNs();
    bool r = node_->SendSDO(static_cast<std::uint16_t>(index_), subindex_, length_, buffer_);
    FieldBus::NoteSdo(true, length_, nowNs() - start);
    return r;
}
