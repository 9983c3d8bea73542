/*
 * Answers status requests one at a time: Run repeats Round until it returns false, and Round reads
 * one byte, fetches the matching record from the source and writes it with its length in front. A
 * failed read or write ends the session; an unknown request does not.
 */
#include "network/rip/status_port.h"

#include <cstdio>

namespace rip {
namespace {
// The most whole records whose total size still fits the 16-bit length.
constexpr int kMaxModeRecords = 0xFFFF / static_cast<int>(sizeof(PrintModeRecord));
}

StatusPortSession::StatusPortSession(StatusSource& source, PortReader read, PortWriter write)
    : source_(source), read_(std::move(read)), write_(std::move(write)) {}

void StatusPortSession::Run() {
    while (Round()) {
    }
}

bool StatusPortSession::reply(const void* record, int size) {
    const std::uint16_t length = static_cast<std::uint16_t>(size);
    // The length goes out in the machine's own byte order, in a write separate from the record.
    if (write_(&length, sizeof length) < 0) return false;
    // A send of 0 bytes counts as failed: an empty reply is its length alone.
    return size == 0 || write_(record, size) >= 0;
}

bool StatusPortSession::Round() {
    std::uint8_t request = 0;
    const int got = read_(&request, 1);
    if (got < 0) return false;
    // A time-out is no request: nothing is sent and the connection stays open.
    if (got == 0) return true;
    switch (request) {
    case kRequestStatus: {
        const StatusRecord r = source_.Status();
        return reply(&r, sizeof r);
    }
    case kRequestInks: {
        const InkInfoRecord r = source_.Inks();
        return reply(&r, sizeof r);
    }
    case kRequestBackup: {
        const std::vector<std::uint8_t> image = source_.Backup();
        const std::uint32_t size = static_cast<std::uint32_t>(image.size());
        char line[64];
        std::snprintf(line, sizeof line, "Parameters backup (size=%d)", static_cast<int>(size));
        source_.Log(line);
        // A 32-bit size, since an image may exceed the 65535 bytes that reply can announce; a
        // failed backup sends size 0 and nothing after it.
        if (write_(&size, sizeof size) < 0) return false;
        return size == 0 || write_(image.data(), static_cast<int>(size)) >= 0;
    }
    case kRequestMachineInfo: {
        const MachineInfoRecord r = source_.MachineInfo();
        return reply(&r, sizeof r);
    }
    case kRequestModes: {
        std::vector<PrintModeRecord> records = source_.Modes();
        // Cut by whole records before the size is narrowed; otherwise the length would wrap and no
        // longer match the bytes sent.
        if (records.size() > static_cast<std::size_t>(kMaxModeRecords)) records.resize(kMaxModeRecords);
        return reply(records.data(), static_cast<int>(records.size() * sizeof(PrintModeRecord)));
    }
    case kRequestAlive: return reply(kAliveReply, 3);
    case kRequestConfiguration: {
        const ConfigurationRecord r = source_.Configuration();
        return reply(&r, sizeof r);
    }
    // An unknown request gets length 0, so the client is not left waiting.
    default: return reply(nullptr, 0);
    }
}

}  // namespace rip
