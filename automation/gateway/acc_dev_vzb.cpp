/*
 * Implements a node that lives behind a gateway and leaves the transport to a VZB204 object shared
 * by the nodes with the same gateway number. Create makes that object for the first node, and the
 * destructor gives up the node's share. Outputs go into the gateway's buffer, while SDOs are
 * commands that wait for a reply.
 */
#include "automation/gateway/acc_dev_vzb.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "automation/fieldbus.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb204.h"
#include "frameworklib/core/log/event_logger.h"

namespace {
constexpr std::int32_t kErrSdoRead = 413;
constexpr std::int32_t kErrSdoWrite = 414;
}  // namespace

ACC_DEV* ACC_DEV_VZB::Create(const char* address) {
    accdev::DeviceAddress a = accdev::ParseDeviceAddress(address);
    if (!a.valid || a.kind != accdev::KindGateway) return nullptr;
    // A reference into the gateway table, so the assignment below also registers the new gateway
    // for later nodes.
    VZB204*& slot = vzbtable::Slot(a.gateway);
    if (!slot) slot = new VZB204(FieldBus::GetGatewayName(a.gateway), a.gateway);
    auto* node = new ACC_DEV_VZB();
    node->gateway = a.gateway;
    node->gatewaySettings[0] = a.gateway;
    node->line = a.line;
    node->nodeId = a.node;
    node->link = slot;
    slot->AddNode(node);
    slot->usedLines |= 1u << a.line;
    return node;
}

// The node leaves the list before Release, which deletes the gateway with its last node; link must
// not be used after that.
ACC_DEV_VZB::~ACC_DEV_VZB() {
    if (link) {
        auto& list = link->nodes;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == this) {
                list.erase(it);
                break;
            }
        link->Release();
    }
}

// Queues only changed outputs, numbered from 1. They leave when the gateway flushes or its buffer
// fills, so true means queued, not sent.
bool ACC_DEV_VZB::SendPdos() {
    std::uint8_t value[8];
    for (int i = 0; i < txCount; ++i) {
        if (!TakeChangedOutput(i, value)) continue;
        std::uint64_t v;
        std::memcpy(&v, value, 8);
        link->AppendOutput(line, nodeId, i + 1, v);
    }
    return true;
}

bool ACC_DEV_VZB::Disconnect() {
    SetConnected(false);
    return true;
}

bool ACC_DEV_VZB::SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) {
    // A node that is not live reports success without any traffic.
    if (!live) return true;
    if (!IsConnected()) {
        FieldBus::RaiseError(2, fieldbus::ErrNodeNotConnected, 0, nodeId, 0, nullptr);
        return false;
    }
    if (link->WriteSDO(line, nodeId, index, subindex, length, data)) return true;
    EventLogger::Instance().Printf(link->logSource, "SendSDO failed: node=%d id=0x%X subid=%d\n", nodeId, index,
                                   subindex);
    FieldBus::RaiseError(2, kErrSdoWrite, 0, nodeId, 0, nullptr);
    return false;
}

std::uint32_t ACC_DEV_VZB::ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                                   bool report) {
    // Not live counts as one byte read, and the buffer stays untouched.
    if (!live) return 1;
    if (!IsConnected()) {
        FieldBus::RaiseError(2, fieldbus::ErrNodeNotConnected, 0, nodeId, 0, nullptr);
        return 0;
    }
    int n = link->ReadSDO(line, nodeId, index, subindex, length, buffer);
    // A reply without data is treated as a failure too. The report flag silences only the error
    // raised below, not the log line or the not-connected error.
    if (n > 0) return static_cast<std::uint32_t>(n);
    EventLogger::Instance().Printf(link->logSource, "ReadSDO failed: node=%d id=0x%X subid=%d len=%d\n", nodeId,
                                   index, subindex, length);
    if (report) FieldBus::RaiseError(2, kErrSdoRead, 0, nodeId, 0, nullptr);
    return 0;
}

int ACC_DEV_VZB::UpdateFirmware(const char* file) {
    // Without a file the whole gateway board is reset, which also closes the sockets its other
    // nodes use.
    if (!file) return link->ResetBoard() ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(vzb::timing().nodeFirmwareDelayMs));
    return VZB204::UpdateFirmware(link, name, file, vzb::FwNode, line, nodeId, 3) ? 1 : 0;
}
