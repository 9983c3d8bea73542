// The event link (records from the gateway, output records to it) and the master heartbeat.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/acc_dev_vzb.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "automation/gateway/vzb_socket.h"
#include "automation/qvfauto.h"
#include "corelib/system/iplatform.h"
#include "corelib/system/platform_manager.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/socket_error.h"

using vzb::putU32;
using vzb::u16At;
using vzb::u32At;
using vzb::u64At;

namespace {

// Shortest record of each code that holds every field read from it.
int minimumLength(std::uint8_t code) {
    switch (code) {
    case vzb::RecHeartbeat: return 58;
    case vzb::RecLcanState: return 40;
    case vzb::RecBridgeState: return 20;
    case vzb::RecEmcy: return 18;
    case vzb::RecReadPdo: return 16;
    default: return 2;
    }
}

std::atomic<std::int64_t> g_packetMicros{0};

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

void VZB204::StartCallbackThread() {
    if (commandSocket == vzbnet::kClosed) return;
    vzbnet::SetReceiveTimeout(commandSocket, vzb::timing().replyTimeoutMs);
    vzbnet::SetSendTimeout(commandSocket, vzb::timing().replyTimeoutMs);
    // A receive already waiting does not see a time-out set later, so a gateway silent from the start would
    // never be noticed: the event link gets its silence time-out before the thread reads, whenever the
    // heartbeat will run.
    if (!AutomationSwitch("-no_watchdog") && !AutomationSwitch("-no_heartbeat")) {
        vzbnet::SetReceiveTimeout(eventSocket, vzb::timing().silenceMs);
        vzbnet::SetSendTimeout(eventSocket, vzb::timing().silenceMs);
    }
    JoinCallbackThread();
    eventThread_ = std::thread([this] { CallbackThread(); });
}

void VZB204::StartHeartbeatThread() {
    if (commandSocket == vzbnet::kClosed) return;
    if (AutomationSwitch("-no_watchdog") || AutomationSwitch("-no_heartbeat")) return;
    JoinHeartbeatThread();
    heartbeatRun = 1;
    heartbeatThread_ = std::thread([this] { HeartbeatThread(); });
}

void VZB204::JoinCallbackThread() {
    if (eventThread_.joinable()) eventThread_.join();
}

void VZB204::CloseEventLink() {
    // The callback thread reads this socket: it is woken and has ended before the descriptor goes, so its read
    // never lands on a socket opened later under the same number.
    vzbnet::Shutdown(eventSocket);
    if (eventThread_.get_id() != std::this_thread::get_id()) JoinCallbackThread();
    vzbnet::Close(eventSocket);
}

void VZB204::JoinHeartbeatThread() {
    if (heartbeatThread_.joinable()) heartbeatThread_.join();
}

void VZB204::CallbackThread() {
    if (auto* p = qv::system::PlatformManager::instance())
        p->setThreadPriority(p->getCurrentThreadId(), qv::system::TimeCritical);
    Log("Callback Thread started!");
    const int socket = eventSocket;
    for (;;) {
        std::uint8_t head[2];
        int received = 0;
        int got = ReadExact(socket, head, 2, &received);
        if (got == 0) {
            FieldBus::RaiseError(2, fieldbus::ErrGatewayFailure, number, vzb::DetailHeartbeatRead, 0, nullptr);
            break;
        }
        if (got < 0) break;
        const int length = u16At(head);
        if (length > vzb::kLargePacket) Log("Callback: packet size larger than 1500 bytes! (rx_len=%d)", length);
        const std::int64_t arrival = vzb::clockMicros();
        if (length > vzb::kRecordBufferSize) {
            // Too long for the record buffer: read past it so the stream stays in step, parse nothing.
            int left = length;
            bool ok = true;
            while (left > 0 && ok) {
                int chunk = left < vzb::kRecordBufferSize ? left : vzb::kRecordBufferSize;
                ok = ReadExact(socket, recordBuffer_, chunk) == chunk;
                left -= chunk;
            }
            if (!ok) {
                Log("Callback: packet of %d bytes lost", length);
                break;
            }
            Log("Callback: packet of %d bytes skipped", length);
            continue;
        }
        got = ReadExact(socket, recordBuffer_, length, &received);
        if (got == 0) {
            // The rest of the body must still be read, or its bytes would be taken for the next packet.
            const int left = length - received;
            if (ReadExact(socket, recordBuffer_, left) != left) {
                FieldBus::RaiseError(2, fieldbus::ErrGatewayFailure, number, vzb::DetailHeartbeatRead, 0, nullptr);
                break;
            }
            Log("Callback: packet of %d bytes dropped after a read timeout", length);
            continue;
        }
        if (got < 0) break;
        HandlePacket(recordBuffer_, length, arrival);
    }
    Log("Callback Thread ended.");
}

void VZB204::HandlePacket(const std::uint8_t* records, int length, std::int64_t arrival) {
    verbose_ = length > vzb::kLargePacket;
    int pdoRecords = 0;
    ParseRecords(records, length, arrival, &pdoRecords);
    g_packetMicros.store(vzb::clockMicros() - arrival, std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(pdoRecords) > maxPdosReceived) maxPdosReceived = pdoRecords;
}

void VZB204::ParseRecords(const std::uint8_t* data, int length, std::int64_t arrival, int* pdoRecords) {
    int left = length;
    const std::uint8_t* r = data;
    while (left > 0) {
        const int recordLength = left >= 2 ? r[1] : 0;
        if (recordLength == 0 || recordLength > left) {
            Log("Callback: invalid data len (rx_len=%d)!", left);
            return;
        }
        const std::uint8_t code = r[0];
        if (recordLength < minimumLength(code)) {
            Log("Callback: record %d too short (%d bytes)", code, recordLength);
        } else {
            switch (code) {
            case vzb::RecHeartbeat: OnHeartbeat(r); break;
            case vzb::RecLcanState: OnLcanStateChanged(r); break;
            case vzb::RecBridgeState: OnBridgeStateChanged(r); break;
            case vzb::RecEmcy: OnEmcyObject(r); break;
            case vzb::RecReadPdo:
                OnReadPdoObject(r, recordLength, arrival);
                ++*pdoRecords;
                break;
            default:
                Log("Callback: unknown code %d (0x%X%X%X%X%X)\n", code, r[0], r[1], recordLength > 2 ? r[2] : 0,
                    recordLength > 3 ? r[3] : 0, recordLength > 4 ? r[4] : 0);
                break;
            }
        }
        r += recordLength;
        left -= recordLength;
    }
}

void VZB204::OnHeartbeat(const std::uint8_t* r) {
    if (verbose_) Log("Callback 91 - HEARTBEAT");
    if (r[8] != 0) {
        if (FieldBus::GetError().code == 0) {
            FieldBus::RaiseError(2, fieldbus::ErrGatewayFailure, number, vzb::DetailFailureFlag, 0, nullptr);
            Log("Failure: %X,%X,%X,%X,%X,%X,%X,%X", u32At(r + 8), u32At(r + 12), u32At(r + 16), u32At(r + 20),
                u32At(r + 24), u32At(r + 28), u32At(r + 32), u32At(r + 36));
        }
        return;
    }
    status.temperature = u32At(r + 12) >> 2;
    for (int l = 0; l < 2; ++l) {
        const std::uint8_t* p = r + 16 + 16 * l;
        status.line[l].averageRate = u32At(p) / 500;
        status.line[l].counterHigh = u32At(p + 4);
        status.line[l].maxAverageRate = u32At(p + 8) / 500;
        status.line[l].maxInstantRate = u32At(p + 12) / 500;
    }
    status.loopTime = u32At(r + 48);
    status.maxLoopTime = u32At(r + 52);
    if (resetCounter == 0) {
        resetCounter = u16At(r + 56);
        if (resetCounter != 0) Log("ResetCounter=%d", static_cast<int>(resetCounter));
    }
}

void VZB204::OnLcanStateChanged(const std::uint8_t* r) {
    const int general = r[8];
    const std::uint32_t s0 = u32At(r + 12), e0 = u32At(r + 16), s1 = u32At(r + 20), e1 = u32At(r + 24);
    Log("Callback 94 - LCAN_STATE_CHANGED: %d, 0x%X, 0x%X, 0x%X, 0x%X", general, s0, e0, s1, e1);
    const std::uint32_t lineError = 1u << 5;
    if (!(general == 1 || general == 8 || general == 10 || (s0 & lineError) || (s1 & lineError))) return;
    Log("LCanGenStatus: %d", general);
    Log("LCan0Status: 0x%X, LCan0Error: 0x%X, LCan1Status: 0x%X, LCan1Error: 0x%X", s0, e0, s1, e1);
    Log("GeneralInfo1: 0x%08X, GeneralInfo2: 0x%08X, GeneralInfo3: 0x%08X", u32At(r + 28), u32At(r + 32),
        u32At(r + 36));
    const std::uint32_t status[2] = {s0, s1};
    for (int line = 0; line < 2; ++line) {
        if (!(status[line] & lineError)) continue;
        VZB_BLOCK q, a;
        putU32(q.bytes, vzb::CmdErrorDetails);
        q.bytes[4] = static_cast<std::uint8_t>(line);
        if (!Command(q, a)) return;
        const int node = a.bytes[16] & 0x7F;
        Log("    Can: %d, Node: %d, Module: %d", line, a.bytes[16], a.bytes[17]);
        const std::uint32_t level = u32At(a.bytes + 4), flags = u32At(a.bytes + 8), nodeFlags = u32At(a.bytes + 12);
        Log("    Level: %d,%d,%d", level, flags, nodeFlags);
        Log("    Err/Warns: %d,%d,%d,%d,%d", a.bytes[19], a.bytes[20], a.bytes[21], a.bytes[22], a.bytes[23]);
        if (level == 1001) {
            FieldBus::RaiseError(2, fieldbus::ErrGatewayFailure, number, vzb::DetailLine, line + 1, nullptr);
        } else if (level == 1002) {
            const std::int32_t code = (nodeFlags & (1u << 6)) ? std::int32_t(fieldbus::ErrNodeGuarding)
                                      : (nodeFlags & (1u << 9)) ? std::int32_t(vzb::ErrPreoperational)
                                                                : std::int32_t(vzb::ErrNodeFailure);
            FieldBus::RaiseError(2, code, number, line, node, NodeSuffix(line, node));
        }
    }
}

void VZB204::OnBridgeStateChanged(const std::uint8_t* r) {
    const int error = r[8];
    const std::uint32_t state = u32At(r + 12), power = u32At(r + 16);
    EventLogger::Instance().Printf(logSource, "Callback 95 - BRIDGE_STATE_CHANGED: Error=%d, Status=0x%X, PowerError=0x%X\n",
                                   error, state, power);
    if (error == 1) {
        FieldBus::RaiseError(2, fieldbus::ErrGatewayFailure, number, vzb::DetailBridge, 0, nullptr);
    } else if ((state >> 16) == 8) {
        FieldBus::RaiseError(2, (power & (1u << 15)) ? vzb::ErrPower : vzb::ErrEthernet, number, 0, 0, nullptr);
    }
}

void VZB204::OnEmcyObject(const std::uint8_t* r) {
    if (verbose_) Log("Callback 96 - EMCY_OBJECT");
    ACC_DEV* node = FieldBus::FindGatewayNode(number, r[3], r[4]);
    if (!node) return;
    const std::uint8_t* d = r + 10;
    EventLogger::Instance().Printf(node->logSource, "EMCY: value=0x%04X, register=%d, err_data=%02X,%02X,%02X,%02X,%02X",
                                   u16At(d), d[2], d[3], d[4], d[5], d[6], d[7]);
    ACC_EMCY message;
    message.code = u16At(d);
    message.reg = d[2];
    std::memcpy(message.data, d + 3, 5);
    node->StoreEmergency(message);
}

void VZB204::OnReadPdoObject(const std::uint8_t* r, int length, std::int64_t arrival) {
    const int line = r[3], id = r[4], n = r[5], direction = r[6];
    if (verbose_)
        Log("Callback 97 - RD_PDO_OBJECT can_id=%d, node_id=%d, in_out=%d, n_pdo=%d", line, id, direction, n);
    if (line == vzb::kFunctionBlockLine) {
        VZB_FB* block = nullptr;
        for (VZB_FB* b : blocks)
            if (b->blockId == id) block = b;
        if (!block) return;
        if (n == 255) {
            if (length < 40) return;
            for (int s = 0; s < 4; ++s) block->ReceiveSlot(s + 1, direction != 0, u64At(r + 8 + 8 * s));
        } else if (n >= 1 && n <= 4) {
            block->ReceiveSlot(n, direction != 0, u64At(r + 8));
        }
        return;
    }
    ACC_DEV* node = FieldBus::FindGatewayNode(number, line, id);
    if (!node) return;
    if (n < 1 || n > node->rxCount) {
        Log("Callback: PDO %d of node %d ignored", n, id);
        return;
    }
    if (length >= 20) {
        const std::uint32_t stamp = u32At(r + 16);
        if (stamps_.firstStamp == 0) {
            stamps_.firstStamp = stamp;
            stamps_.firstArrival = arrival;
        }
        // Stamp and clock are compared as a 32-bit difference, so that a stamp that wrapped round still gives a
        // small offset; the average is taken in 64 bits, where no stamp can make it overflow.
        const auto elapsedMs = static_cast<std::uint32_t>((arrival - stamps_.firstArrival) / 1000);
        std::int64_t offset = static_cast<std::int32_t>(stamp - stamps_.firstStamp - elapsedMs);
        if (stamps_.samples < 50) {
            stamps_.average = static_cast<std::int32_t>((stamps_.average + offset) / 2);
            ++stamps_.samples;
        } else {
            offset -= stamps_.average;
            if ((arrival - stamps_.firstArrival) / 1000000 > vzb::timing().resyncSeconds) {
                EventLogger::Instance().Printf(node->logSource, "Resyncing Timestamps");
                stamps_ = {};
            }
            if (offset > 10000)
                EventLogger::Instance().Printf(node->logSource, "RxPDO%d-Jitter=%d", n, clamp32(offset));
        }
    }
    const std::uint8_t* value = r + 8;
    if (node->rx[n - 1].flags & accdev::kRxDirect) {
        node->StoreDirect(static_cast<std::uint8_t>(n - 1), value, 8);
    } else if (!node->PushReceived(static_cast<std::uint8_t>(n - 1), value, 8)) {
        // A full ring keeps its unread entries; the new one is dropped and counted.
        ++pdosDropped;
        EventLogger::Instance().Printf(node->logSource, "RxPDO%d=0x%016llX dropped, queue full", n,
                                       static_cast<unsigned long long>(u64At(value)));
        int index = 0;
        for (int i = 0; i < FieldBus::NodeCount(); ++i)
            if (FieldBus::Node(i) == node) index = i;
        FieldBus::RaiseError(2, fieldbus::ErrInternalQueueOverrun, index, n, 0, nullptr);
        return;
    }
    if (node->traceReceived)
        EventLogger::Instance().Printf(node->logSource, "RxPDO%d=0x%016llX", n,
                                       static_cast<unsigned long long>(u64At(value)));
    ++node->pdosReceived;
}

bool VZB204::SendHeartbeat(bool last) {
    VZB_BLOCK q;
    putU32(q.bytes, vzb::CmdEthWatchdog);
    putU32(q.bytes + 4, 1000);
    putU32(q.bytes + 8, last ? 0 : 33);
    putU32(q.bytes + 12, last ? 0 : 250);
    std::lock_guard<std::mutex> lock(commandMutex_);
    return SendAll(commandSocket, q.bytes, vzb::kBlockSize) == vzb::kBlockSize;
}

void VZB204::HeartbeatThread() {
    vzbnet::SetNoDelay(commandSocket);
    Log("Heartbeat Thread Started");
    bool first = true;
    while (heartbeatRun) {
        const auto start = std::chrono::steady_clock::now();
        if (!SendHeartbeat(false)) {
            Log("Master Heartbeat Write failed!");
            FieldBus::RaiseError(2, fieldbus::ErrGatewayFailure, number, vzb::DetailHeartbeatWrite, 0, nullptr);
            return;
        }
        if (first) {
            first = false;
            vzbnet::SetSendTimeout(eventSocket, vzb::timing().silenceMs);
            vzbnet::SetReceiveTimeout(eventSocket, vzb::timing().silenceMs);
        }
        // Sleeps in slices so that a stop does not wait for a whole period.
        const auto until = start + std::chrono::milliseconds(vzb::timing().heartbeatMs);
        while (heartbeatRun && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (took > 2 * vzb::timing().heartbeatMs) Log("Master Heartbeat Delayed (%d ms)", static_cast<int>(took));
    }
    SendHeartbeat(true);
    Log("Heartbeat Thread Ended");
}

bool VZB204::FlushGateways() {
    if (!(FieldBus::BusMask() & accdev::KindGateway)) return true;
    for (int g = 1; g <= fieldbus::kMaxGateways; ++g) {
        VZB204* gateway = vzbtable::Slot(g);
        if (!gateway || gateway->eventSocket < 0) continue;
        for (VZB_FB* b : gateway->blocks) b->SendOutputs();
        gateway->FlushOutputs();
    }
    return true;
}
