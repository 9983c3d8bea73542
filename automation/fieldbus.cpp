/*
 * Keeps bus nodes of all kinds in one process-wide Manager that the static FieldBus methods share.
 * Nodes are created first; Start then runs the installed hook of each bus kind in use and requests
 * the nodes' receive PDOs. In each cycle ReceivePDOs delivers the inputs and SendPDOs sends
 * changed outputs and flushes the gateways. Receive paths find their node through per-kind tables
 * and wake the loop through an event. Errors go into a latch that holds the first one until it is
 * cleared. Stop ends the traffic but keeps the nodes, and DeleteNodes frees them.
 */
#include "automation/fieldbus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "platform/timer/periodic_timer.h"

using namespace fieldbus;

std::int32_t FieldBus::canBitRate = 0;
std::int32_t FieldBus::gatewayBitRate = 3;
std::int32_t FieldBus::guardTime = 500;
std::int32_t FieldBus::lifeFactor = 4;
std::uint8_t FieldBus::keepNodes = 0;
std::int32_t FieldBus::gatewayConnectAttempts = 5;
std::uint8_t FieldBus::gatewayRecovery = 0;

namespace {

constexpr int kLineSlots = 4;  // lines 0, 1 and 3

struct Manager {
    std::uint16_t busMask = 0;
    ACC_DEV* nodes[kMaxNodes] = {};
    int nodeCount = 0;
    // Separate tables per kind, so no (gateway, line, node) can land on another node's slot.
    ACC_DEV* ixxat[128] = {};
    // One row more than kMaxGateways, so gateway numbers 1 to 32 index directly. The middle index
    // is the result of lineSlot, not the raw line number.
    ACC_DEV* gateway[kMaxGateways + 1][kLineSlots][128] = {};
    ACC_DEV* modbus[256] = {};
    char gatewayNames[kMaxGateways + 1][kGatewayNameSize] = {};
    std::uint8_t topology[kMaxGateways + 1][2][17] = {};
    bool hasTopology[kMaxGateways + 1][2] = {};
    std::time_t lastStop = 0;
    FieldBus::StatusCallback status = nullptr;
    BusHooks hooks;

    // The latch: 0 empty, 1 being written, 2 full. The first writer claims it; readers see whole records.
    std::atomic<int> latchState{0};
    LatchedError latch;

    qv::timer::WakeEvent receiveEvent;
    // Running totals kept apart from Statistics: fetch_add on them gives each received PDO its own
    // stamp, and ResetStatistics does not restart them.
    std::atomic<std::uint32_t> received{0};
    std::atomic<std::uint32_t> sent{0};

    // Indexed by the node kind itself, which is why RegisterNodeFactory accepts only kinds below
    // 8.
    FieldBus::NodeFactory factories[8] = {};
    int logSource = 0;
    std::time_t (*now)() = nullptr;
    void (*sleepMs)(std::uint32_t) = nullptr;

    // The abort request stays set until AbortStart(false), while starting is true only inside
    // Start. StartAborted needs both, so commands sent outside a start, such as those of a stop,
    // still go out after an abort.
    std::atomic<bool> abortStart{false};
    std::atomic<bool> starting{false};
};

// A function-local static is built at its first use, so other files may register factories or
// hooks during their own static initialisation.
Manager& M() {
    static Manager m;
    return m;
}

FieldBus::Statistics& statistics() {
    static FieldBus::Statistics s;
    return s;
}

std::time_t nowSeconds() {
    return M().now ? M().now() : static_cast<std::time_t>(qvf::control::WallClockSeconds());
}

void sleepFor(std::uint32_t ms) {
    if (M().sleepMs) M().sleepMs(ms);
    else qvf::control::SleepMs(ms);
}

int lineSlot(int line) { return line == 3 ? 2 : line; }

// ClearError refuses to drop these codes; once latched, they go only through ResetError or the
// next Start.
bool isFatal(std::int32_t code) {
    return code == ErrNodeGuarding || code == ErrHeartbeat || code == ErrDataLink || code == ErrGatewayFailure;
}

}  // namespace

// Builds the node, enters it in the table of its kind and appends it to the list, which owns it
// until DeleteNodes. Returns null for an invalid address, a full list or a factory that gives
// nothing. Gateway names must be set earlier, because a gateway object copies its name when its
// first node is created.
ACC_DEV* FieldBus::CreateNode(const char* name, const char* address, QVFdrv* driver) {
    Manager& m = M();
    accdev::DeviceAddress a = accdev::ParseDeviceAddress(address);
    if (!a.valid || m.nodeCount >= kMaxNodes) return nullptr;
    ACC_DEV* node = nullptr;
    if (a.kind == accdev::KindVirtual) node = new ACC_DEV_VIRTUAL();
    else if (m.factories[a.kind]) node = m.factories[a.kind](address);
    else node = new ACC_DEV_UNAVAILABLE(a.kind);
    if (!node) return nullptr;
    node->gateway = a.gateway;
    node->line = a.line;
    node->nodeId = a.node;
    node->SetName(name);
    node->driver = driver;
    // Collects the kinds in use as bits; Start runs a kind's hook only when its bit is set here.
    m.busMask |= node->kind;
    node->live = DebugAuto() ? 0 : 1;
    switch (a.kind) {
    case accdev::KindIxxat: m.ixxat[a.node] = node; break;
    // With two nodes at the same address the later one takes the table slot, while both stay in
    // the list. DeleteNodes therefore compares the pointer before it clears a slot.
    case accdev::KindGateway: m.gateway[a.gateway][lineSlot(a.line)][a.node] = node; break;
    case accdev::KindModbus: m.modbus[a.node] = node; break;
    default: break;
    }
    m.nodes[m.nodeCount++] = node;
    return node;
}

// Returns true at once when no node was created. Otherwise it empties the latch, waits out the
// restart delay and starts the kinds in a fixed order, where the first failure ends the start with
// false.
bool FieldBus::Start(StatusCallback callback) {
    Manager& m = M();
    if (m.busMask == 0) return true;
    static const int source = EventLogger::Instance().RegisterSource("FieldBus");
    m.logSource = source;
    m.status = callback;
    m.latchState.store(0, std::memory_order_release);
    if (m.abortStart.load()) return false;
    m.starting = true;
    // Clears the starting flag on each way out, including the early returns below; left set, it
    // would make StartAborted report a start that is over.
    struct Started {
        Manager& m;
        ~Started() { m.starting = false; }
    } started{m};
    WaitRestartDelay();
    // Zero means not configured for these three settings, so they fall back to the same values as
    // their initial ones.
    if (gatewayBitRate == 0) gatewayBitRate = 3;
    if (guardTime == 0) guardTime = 500;
    if (lifeFactor == 0) lifeFactor = 4;
    // A kind without nodes counts as started. A kind with nodes but no hook latches ErrInitFailure
    // and fails the start.
    auto startKind = [&](std::uint16_t kind, const std::function<bool()>& start) {
        if (!(m.busMask & kind)) return true;
        if (start) return start();
        // No bus of this kind in this build: report an init failure instead of running without it.
        RaiseError(0, ErrInitFailure, 0, 0, 0, nullptr);
        return false;
    };
    if (!startKind(accdev::KindIxxat, m.hooks.startIxxat)) return false;
    if (!startKind(accdev::KindGateway, m.hooks.startGateways)) return false;
    if (!startKind(accdev::KindModbus, m.hooks.startModbus)) return false;
    for (int i = 0; i < m.nodeCount; ++i) {
        ACC_DEV* node = m.nodes[i];
        // PDO numbers start at 1 here, so a node with rxCount 2 is asked for PDOs 1 and 2.
        for (int p = 1; p <= node->rxCount; ++p) node->RequestPDO(p);
    }
    return true;
}

// Works in stages across all nodes: each is prepared before the Ixxat nodes are stopped, and each
// is disconnected before the buses below are released. Nodes, tables and latch keep their
// contents. RaiseError may call this on the thread that reports the error.
void FieldBus::Stop() {
    Manager& m = M();
    for (int i = 0; i < m.nodeCount; ++i) m.nodes[i]->PrepareStop();
    // Hooks are tested before each call because calling an empty std::function throws.
    if (m.hooks.stopIxxatNodes) m.hooks.stopIxxatNodes(keepNodes != 0);
    for (int i = 0; i < m.nodeCount; ++i) m.nodes[i]->Disconnect();
    if (m.hooks.releaseIxxat) m.hooks.releaseIxxat();
    if (m.hooks.disconnectGateways) m.hooks.disconnectGateways();
    if (m.hooks.stopModbus) m.hooks.stopModbus();
    // Taken after the buses are down, so the restart delay counts from the end of the stop.
    m.lastStop = nowSeconds();
}

// Removes each node from its lookup table and from its driver before deleting it, so neither keeps
// a pointer to freed memory. Deleting the last node of a gateway also deletes the gateway object.
// With the mask back at 0, a Start without new nodes does nothing and returns true.
void FieldBus::DeleteNodes() {
    Manager& m = M();
    for (int i = 0; i < m.nodeCount; ++i) {
        ACC_DEV* node = m.nodes[i];
        if (!node) continue;
        switch (node->kind) {
        case accdev::KindIxxat:
            if (m.ixxat[node->nodeId] == node) m.ixxat[node->nodeId] = nullptr;
            break;
        case accdev::KindGateway:
            if (m.gateway[node->gateway][lineSlot(node->line)][node->nodeId] == node)
                m.gateway[node->gateway][lineSlot(node->line)][node->nodeId] = nullptr;
            break;
        case accdev::KindModbus:
            if (m.modbus[node->nodeId] == node) m.modbus[node->nodeId] = nullptr;
            break;
        default:
            break;
        }
        // A driver that outlives its node (the machine's units go after the loop's stop) must not use it.
        if (node->driver && node->driver->node == node) node->driver->node = nullptr;
        delete node;  // virtual nodes too: they would leak otherwise
        m.nodes[i] = nullptr;
    }
    m.nodeCount = 0;
    m.busMask = 0;
}

// With the last stop at 100 and the clock at 101, the end is 103 and about 2 seconds remain. If
// the clock was set back to 40, the end is 43. Before the first stop lastStop is 0, so a normal
// clock is long past the end. The 100 ms steps let an abort cut the wait short.
void FieldBus::WaitRestartDelay() {
    Manager& m = M();
    // A wall clock set back since the stop would stretch the wait by as much: it never lasts more than the delay.
    const std::time_t end = std::min(m.lastStop, nowSeconds()) + kRestartDelaySeconds;
    while (nowSeconds() < end && !m.abortStart.load()) sleepFor(100);
}

void FieldBus::AbortStart(bool abort) { M().abortStart = abort; }

bool FieldBus::StartAborted() { return M().starting.load() && M().abortStart.load(); }

bool FieldBus::ReceivePDOs() {
    Manager& m = M();
    // The switch is looked up once a cycle, not once per node.
    const bool simulated = DebugAuto();
    for (int i = 0; i < m.nodeCount; ++i) m.nodes[i]->DeliverReceived(simulated);
    // False as soon as a writer has claimed the latch, even if its record is not complete yet.
    return m.latchState.load(std::memory_order_acquire) == 0;
}

// Sends the changed outputs of connected nodes and returns false if one of them failed. The
// gateways are flushed once after the loop, so the records of many nodes can leave together.
bool FieldBus::SendPDOs() {
    Manager& m = M();
    const std::int64_t start = qvf::control::PerformanceCounter();
    bool ok = true;
    std::uint8_t value[8];
    for (int i = 0; i < m.nodeCount; ++i) {
        ACC_DEV* node = m.nodes[i];
        node->PublishShown();
        if (node->IsConnected()) {
            // SendPdos stands on the left so that it still runs after an earlier node has failed;
            // the other way round, && would skip the remaining nodes.
            ok = node->SendPdos() && ok;
        } else {
            // Track the values; the node gets them all again when it connects.
            for (int p = 0; p < node->txCount; ++p) node->TakeChangedOutput(p, value);
        }
    }
    if (m.hooks.flushGateways) m.hooks.flushGateways();
    statistics().sendDuration =
        static_cast<std::uint32_t>((qvf::control::PerformanceCounter() - start) / 1000);
    return ok;
}

// Clears the SDO figures only; the PDO totals and the send duration stay.
void FieldBus::ResetStatistics() {
    auto& s = statistics();
    s.sdoReads = 0;
    s.sdoReadTime = 0;
    s.sdoReadBytes = 0;
    s.sdoWrites = 0;
    s.sdoWriteTime = 0;
    s.sdoWriteBytes = 0;
}

// Only the caller that moves the latch from 0 to 1 writes the record, and later errors are dropped
// until it is emptied. Just the text pointer is stored, so the characters must live as long as the
// record may be read. Only stop value 1 with a code from 419 to 425 also stops the bus.
void FieldBus::RaiseError(int stop, std::int32_t code, std::int32_t value1, std::int32_t value2,
                          std::int32_t value3, const char* text) {
    Manager& m = M();
    int expected = 0;
    if (m.latchState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        m.latch.code = code;
        m.latch.value1 = value1;
        m.latch.value2 = value2;
        m.latch.value3 = value3;
        m.latch.text = text;
        // Release order makes the fields above visible to a reader that sees state 2 with acquire.
        m.latchState.store(2, std::memory_order_release);
    }
    if (stop == 1 && code >= ErrNodeGuarding && code <= ErrInternalQueueOverrun) Stop();
}

// False means a fatal error stays latched. True also covers an empty latch and one still being
// written, which is left alone because the exchange succeeds only from state 2.
bool FieldBus::ClearError() {
    Manager& m = M();
    if (m.latchState.load(std::memory_order_acquire) == 2 && isFatal(m.latch.code)) return false;
    int expected = 2;
    m.latchState.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    return true;
}

void FieldBus::ResetError() { M().latchState.store(0, std::memory_order_release); }

LatchedError FieldBus::GetError() {
    Manager& m = M();
    if (m.latchState.load(std::memory_order_acquire) != 2) return {};
    return m.latch;
}

// Kind 1 is latched as a bus error with the node number as second value. Other kinds go to the
// node's driver, and do nothing without one.
void FieldBus::ErrorKindToCode(ACC_DEV* node, int kind) {
    if (!node) return;
    if (kind == 1) {
        RaiseError(0, ErrRestartRequired, 0, node->nodeId, 0, nullptr);
        return;
    }
    // Init error kinds 2 to 8 become device errors of the node's driver.
    static const std::int32_t codes[] = {0, 0, 431, 432, 429, 433, 430, 428, 435};
    // The two zeros at the front of the table let the kind serve as the index: kind 2 gives 431
    // and kind 8 gives 435.
    if (kind >= 2 && kind <= 8 && node->driver) node->driver->RaiseDeviceError(codes[kind], 0, 0, 0);
}

void FieldBus::SetGatewayName(int gateway, const char* name) {
    if (gateway < 1 || gateway > kMaxGateways || !name) return;
    std::strncpy(M().gatewayNames[gateway], name, kGatewayNameSize - 1);
    // strncpy writes no terminator when the name fills the space, so names are cut at 39
    // characters and closed here.
    M().gatewayNames[gateway][kGatewayNameSize - 1] = 0;
}

const char* FieldBus::GetGatewayName(int gateway) {
    if (gateway < 1 || gateway > kMaxGateways) return "";
    return M().gatewayNames[gateway];
}

// Copies exactly 17 bytes, so the caller must supply that many. Null only marks the list as
// absent, and LineTopology then returns null.
void FieldBus::SetLineTopology(int gateway, int line, const std::uint8_t* values) {
    if (gateway < 1 || gateway > kMaxGateways || line < 0 || line > 1) return;
    M().hasTopology[gateway][line] = values != nullptr;
    if (values) std::memcpy(M().topology[gateway][line], values, 17);
}

const std::uint8_t* FieldBus::LineTopology(int gateway, int line) {
    if (gateway < 1 || gateway > kMaxGateways || line < 0 || line > 1) return nullptr;
    return M().hasTopology[gateway][line] ? M().topology[gateway][line] : nullptr;
}

ACC_DEV* FieldBus::FindIxxatNode(int nodeId) {
    return nodeId >= 0 && nodeId < 128 ? M().ixxat[nodeId] : nullptr;
}

ACC_DEV* FieldBus::FindGatewayNode(int gateway, int line, int nodeId) {
    if (gateway < 1 || gateway > kMaxGateways || nodeId < 0 || nodeId > 127) return nullptr;
    if (line != 0 && line != 1 && line != 3) return nullptr;
    return M().gateway[gateway][lineSlot(line)][nodeId];
}

ACC_DEV* FieldBus::FindModbusNode(int plcNumber) {
    return plcNumber >= 0 && plcNumber < 256 ? M().modbus[plcNumber] : nullptr;
}

int FieldBus::NodeCount() { return M().nodeCount; }
ACC_DEV* FieldBus::Node(int i) { return i >= 0 && i < M().nodeCount ? M().nodes[i] : nullptr; }
std::uint16_t FieldBus::BusMask() { return M().busMask; }

// The first PDO gets stamp 1. The stamp is taken in one atomic step, so receive threads running at
// the same time get different ones until the counter wraps at 32 bits.
std::uint32_t FieldBus::NotePdoReceived() {
    std::uint32_t stamp = M().received.fetch_add(1, std::memory_order_relaxed) + 1;
    statistics().pdosReceived.store(stamp, std::memory_order_relaxed);
    SignalReceive();
    return stamp;
}

void FieldBus::NotePdoSent(std::uint32_t count) {
    std::uint32_t total = M().sent.fetch_add(count, std::memory_order_relaxed) + count;
    statistics().pdosSent.store(total, std::memory_order_relaxed);
}

void FieldBus::NoteSdo(bool write, std::uint32_t bytes, std::uint64_t nanoseconds) {
    auto& s = statistics();
    // Divides before narrowing to 32 bits, so longer times fit. Fractions are dropped for each
    // transfer: 2,500 ns count as 2 microseconds.
    auto us = static_cast<std::uint32_t>(nanoseconds / 1000);
    if (write) {
        s.sdoWrites.fetch_add(1, std::memory_order_relaxed);
        s.sdoWriteTime.fetch_add(us, std::memory_order_relaxed);
        s.sdoWriteBytes.fetch_add(bytes, std::memory_order_relaxed);
    } else {
        s.sdoReads.fetch_add(1, std::memory_order_relaxed);
        s.sdoReadTime.fetch_add(us, std::memory_order_relaxed);
        s.sdoReadBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

bool FieldBus::WaitReceive(std::uint32_t milliseconds) { return M().receiveEvent.Wait(milliseconds); }

void FieldBus::SignalReceive() { M().receiveEvent.Set(); }

qv::timer::WakeEvent& FieldBus::ReceiveEvent() { return M().receiveEvent; }

// Passing null removes the factory, after which CreateNode builds an ACC_DEV_UNAVAILABLE for that
// kind.
void FieldBus::RegisterNodeFactory(std::uint16_t kind, NodeFactory factory) {
    if (kind < 8) M().factories[kind] = factory;
}

FieldBus::NodeFactory FieldBus::GetNodeFactory(std::uint16_t kind) { return kind < 8 ? M().factories[kind] : nullptr; }

fieldbus::BusHooks FieldBus::GetHooks() { return M().hooks; }

bool FieldBus::DebugAuto() { return AutomationSwitch("-debug_auto"); }
// Replaces the hooks of all three kinds together, so an empty member removes a hook that was
// installed before.
void FieldBus::SetHooks(const BusHooks& hooks) { M().hooks = hooks; }

void FieldBus::SetIxxatHooks(std::function<bool()> start, std::function<void(bool)> stopNodes,
                             std::function<void()> release) {
    M().hooks.startIxxat = std::move(start);
    M().hooks.stopIxxatNodes = std::move(stopNodes);
    M().hooks.releaseIxxat = std::move(release);
}

void FieldBus::SetGatewayHooks(std::function<bool()> start, std::function<void()> disconnect,
                               std::function<void()> flush) {
    M().hooks.startGateways = std::move(start);
    M().hooks.disconnectGateways = std::move(disconnect);
    M().hooks.flushGateways = std::move(flush);
}

void FieldBus::SetModbusHooks(std::function<bool()> start, std::function<void()> stop) {
    M().hooks.startModbus = std::move(start);
    M().hooks.stopModbus = std::move(stop);
}

void FieldBus::SetClock(std::time_t (*now)(), void (*sleepMs)(std::uint32_t)) {
    M().now = now;
    M().sleepMs = sleepMs;
}

std::time_t FieldBus::LastStopTime() { return M().lastStop; }

FieldBus::Statistics& FieldBus::Stats() { return statistics(); }
