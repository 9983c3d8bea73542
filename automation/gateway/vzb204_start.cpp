// Gateway start-up (firmware check, line configuration, network scan, node mapping), stop, and the firmware
// download through the gateway's boot loader.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/acc_dev_vzb.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "automation/gateway/vzb_socket.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "corelib/utils/filesystem.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/log/event_logger.h"

using vzb::putU16;
using vzb::putU32;
using vzb::u32At;

namespace {

// One budget for a whole Init, shared by boot loader recoveries and version updates, so that a
// gateway refusing its firmware cannot hold the start in a loop.
constexpr int kMaxDownloadsPerStart = 3;
// Counts the leading byte and the CR LF after each line. Ten lines of 148 characters make 1 + 10 *
// 150 = 1501 bytes and fit; ten of 149 make 1511 and do not.
constexpr std::size_t kMaxPacket = 1504;
constexpr int kLinesPerPacket = 10;

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The path is cleared first because Init takes an empty one to mean that there is no file to load.
// Configured firmware folders replace the default search instead of adding to it.
std::int32_t latestFirmware(const char* stem, std::string* path) {
    path->clear();
    if (!vzb::firmwareFolders().empty()) return FindLatestUpdate(vzb::firmwareFolders(), stem, "mhx", path);
    return FindLatestUpdate(stem, "mhx", path);
}

void postStatus(const char* format, const char* name, int percent = -1) {
    char text[160];
    if (percent < 0) std::snprintf(text, sizeof text, format, name);
    else std::snprintf(text, sizeof text, format, name, percent);
    QVFauto::PostStatus(text);
}

// The text lines of a firmware file; LF, CR LF and CR alone all end a line.
bool readLines(const char* file, std::vector<std::string>& lines) {
    std::string all;
    if (!qv::utils::read_file(file, all)) return false;
    std::string line;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const char c = all[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // Without this skip, CR LF would add an empty line and change the line count announced
            // to the gateway.
            if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return true;
}

}  // namespace

void VZB204::Install() {
    FieldBus::RegisterNodeFactory(accdev::KindGateway, &ACC_DEV_VZB::Create);
    FieldBus::SetGatewayHooks([] { return VZB204::StartAll(); }, [] { VZB204::DisconnectAll(); },
                              [] { VZB204::FlushGateways(); });
}

// Works in passes over the occupied slots: every Init must return InitStarted before the first
// thread starts, and lines go operational only after the threads of all gateways were started. The
// first failure ends the start with false, and the gateways after it are not initialised.
bool VZB204::StartAll() {
    std::vector<VZB204*> used;
    for (int g = 1; g <= fieldbus::kMaxGateways; ++g)
        if (VZB204* gateway = vzbtable::Slot(g)) used.push_back(gateway);
    for (VZB204* g : used)
        if (g->Init() != vzb::InitStarted) return false;
    for (VZB204* g : used) {
        g->StartCallbackThread();
        g->StartHeartbeatThread();
        g->started_ = true;
    }
    for (VZB204* g : used)
        if (g->usedLines & 3) g->SetOperational();
    return true;
}

// All heartbeat threads are told to stop before the first is joined, so their shutdown times
// overlap instead of adding up. They are gone before the first Disconnect; the callback threads
// are joined only after it.
bool VZB204::DisconnectAll() {
    for (int g = 1; g <= fieldbus::kMaxGateways; ++g)
        if (VZB204* gateway = vzbtable::Slot(g)) gateway->heartbeatRun = 0;
    for (int g = 1; g <= fieldbus::kMaxGateways; ++g)
        if (VZB204* gateway = vzbtable::Slot(g)) gateway->JoinHeartbeatThread();
    for (int g = 1; g <= fieldbus::kMaxGateways; ++g)
        if (VZB204* gateway = vzbtable::Slot(g)) gateway->Disconnect(true);
    for (int g = 1; g <= fieldbus::kMaxGateways; ++g)
        if (VZB204* gateway = vzbtable::Slot(g)) {
            gateway->JoinCallbackThread();
            gateway->started_ = false;
        }
    return true;
}

// Loops until one pass connects, settles the firmware versions, configures the lines and completes
// the scan. A download or a node recovery leads back to Connect, since the old link and the
// versions read over it no longer hold. Nodes and then function blocks are mapped only after the
// loop. StartAll counts every result except InitStarted as a failure.
int VZB204::Init() {
    std::string cpuFile, canFile;
    const std::int32_t cpuFileVersion = latestFirmware("VZB204M", &cpuFile);
    const std::int32_t canFileVersion = latestFirmware("VZB204C", &canFile);
    state = 1;
    started_ = false;
    mapped.clear();
    int downloads = 0;
    bool cpuUpdated = false, canUpdated = false;
    char display[96];
    for (int attempt = 0;;) {
        const int link = Connect();
        if (link == vzb::ConnectFailed) {
            // With gatewayConnectAttempts at 3, the third failed connect in a row ends the start,
            // after two waits. A download sets the count back to zero.
            if (++attempt >= FieldBus::gatewayConnectAttempts) return vzb::InitNoConnection;
            sleepMs(vzb::timing().connectRetryMs);
            continue;
        }
        if (link == vzb::ConnectedBootloader) {
            state = 3;
            if (cpuFile.empty()) {
                Log("Gateway runs its boot loader and no VZB204M firmware file was found");
                return vzb::InitNoConnection;
            }
            // Permits three downloads and gives up when a fourth is needed. The result of
            // UpdateFirmware is not looked at, because the next Connect shows whether the gateway
            // has left its boot loader.
            if (++downloads > kMaxDownloadsPerStart) {
                Log("Gateway still in its boot loader after %d downloads", kMaxDownloadsPerStart);
                return vzb::InitNoConnection;
            }
            std::snprintf(display, sizeof display, "%s CPU(BL)", name);
            UpdateFirmware(this, display, cpuFile.c_str(), vzb::FwCpu, 0, 0, 0);
            attempt = 0;
            continue;
        }
        VZB_BLOCK q, a;
        putU32(q.bytes, vzb::CmdGetVersion);
        if (!Command(q, a)) {
            state = 7;
            return vzb::InitNoConnection;
        }
        std::uint32_t cpuVersion = 0, canVersion = 0;
        NoteVersions(a, &cpuVersion, &canVersion);

        struct Firmware {
            const char* label;
            std::uint32_t running;
            std::int32_t fileVersion;
            const std::string& file;
            std::uint32_t kind;
            bool& updated;
        } firmwares[] = {{"CPU", cpuVersion, cpuFileVersion, cpuFile, vzb::FwCpu, cpuUpdated},
                         {"CAN", canVersion, canFileVersion, canFile, vzb::FwCan, canUpdated}};
        bool restart = false;
        for (Firmware& f : firmwares) {
            // Any difference counts, so a file older than the running firmware is loaded too. The
            // CAN version compared here is the one NoteVersions has cut to at most four digits.
            if (f.running == vzb::kKeepVersion || f.running == static_cast<std::uint32_t>(f.fileVersion)) continue;
            // Without a file, or after an update that did not take, asking again would loop for ever.
            if (f.file.empty()) {
                Log("%s firmware %d kept: no firmware file", f.label, f.running);
                continue;
            }
            // Each firmware gets one try here, fewer if the shared budget is used up. The start
            // then goes on with the running version.
            if (f.updated || downloads >= kMaxDownloadsPerStart) {
                Log("%s firmware %d kept: the update to %d did not take", f.label, f.running, f.fileVersion);
                continue;
            }
            Log("Update %s firmware from %d to %d", f.label, f.running, f.fileVersion);
            ResetBoard();
            state = 3;
            std::snprintf(display, sizeof display, "%s %s", name, f.label);
            UpdateFirmware(this, display, f.file.c_str(), f.kind, 0, 0, 0);
            f.updated = true;
            ++downloads;
            restart = true;
            // One download per pass: the gateway restarts afterwards, so the other firmware is
            // judged only after a new connection and a fresh version reply.
            break;
        }
        if (restart) {
            attempt = 0;
            continue;
        }
        state = 2;
        if (!ConfigureLines()) return vzb::InitCommandFailed;
        // False means that a node recovery was run, not merely that a node is missing, so the
        // start begins again from Connect.
        if (!ScanNetwork()) {
            attempt = 0;
            continue;
        }
        break;
    }
    if (!GetLcanStatus()) return vzb::InitCommandFailed;
    for (ACC_DEV_VZB* node : nodes) {
        if (!node->live || node->line > 1) continue;
        node->SetConnected(true);
        if (node->driver) {
            const int result = node->driver->InitDevice();
            if (result != 0) {
                FieldBus::ErrorKindToCode(node, result);
                // InitRestart keeps its own code, so a driver's request to restart can be told
                // from a failed command.
                return result == qvfdrv::InitRestart ? vzb::InitRestart : vzb::InitCommandFailed;
            }
        }
        for (int k = 1; k <= node->rxCount; ++k) {
            if (!MapPDO(node->line, node->nodeId, 0, k, 14, static_cast<std::uint16_t>(node->rxSettings[k - 1]), true))
                return vzb::InitCommandFailed;
        }
        if (node->driver) node->driver->CopyOutputs();
        node->SendPdos();
    }
    for (VZB_FB* block : blocks)
        if (!block->Download(this)) return vzb::InitCommandFailed;
    Log("VZB_CONF_MAPPED_IN: %d entries", static_cast<int>(mapped.size()));
    FlushOutputs();
    sleepMs(vzb::timing().startSettleMs);
    return vzb::InitStarted;
}

bool VZB204::GetLcanStatus() {
    const bool noGuarding = AutomationSwitch("-no_guarding");
    for (ACC_DEV_VZB* node : nodes) {
        if (!node->live || node->line > 1) continue;
        VZB_BLOCK q, a;
        putU32(q.bytes, vzb::CmdNodeConfig);
        q.bytes[4] = node->line;
        q.bytes[5] = node->nodeId;
        q.bytes[6] = 1;
        std::memcpy(q.bytes + 7, node->ConfigBytes(), 8);
        const bool heartbeat = node->nodeFlags & accdev::kNodeHeartbeat;
        const bool guarded = node->nodeFlags & accdev::kNodeGuarded;
        // Only the bits for the kind of supervision are sent here, without times, and a node
        // flagged for both gets 0xC0. In the branches below heartbeat wins over guarding.
        if (noGuarding) {
            q.bytes[15] = static_cast<std::uint8_t>((guarded ? 0x80 : 0) | (heartbeat ? 0x40 : 0));
        } else if (heartbeat) {
            q.bytes[15] = 0x42;
            putU16(q.bytes + 22, 500);
            putU16(q.bytes + 24, 1000);
            putU16(q.bytes + 26, 500);
            putU16(q.bytes + 28, 1000);
            q.bytes[30] = 127;
        } else if (guarded) {
            q.bytes[15] = 0x81;
            putU16(q.bytes + 16, static_cast<std::uint16_t>(FieldBus::guardTime));
            q.bytes[20] = static_cast<std::uint8_t>(FieldBus::lifeFactor);
        }
        if (!Command(q, a)) return false;
    }
    if (!(usedLines & 3)) return true;
    VZB_BLOCK done, reply;
    putU32(done.bytes, vzb::CmdConfigDone);
    if (!Command(done, reply)) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        VZB_BLOCK q, a;
        putU32(q.bytes, vzb::CmdGetStatus);
        if (!Command(q, a)) return false;
        const int outcome = LcanStatusOutcome(a);
        if (outcome >= 0) return outcome == 1;
        // Tested after the reply is judged, so at least one status is read and a ready reply
        // counts even if it comes late.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(vzb::timing().statusLimitMs)) {
            Log("VZB_LCAN_GET_STATUS: lines not ready after %d ms", vzb::timing().statusLimitMs);
            return false;
        }
        sleepMs(vzb::timing().statusPollMs);
    }
}

// The text for the application shows the full CAN version, as the cut comes after it. Digits are
// dropped from the right until four remain: 12345 becomes 1234, the number Init compares with the
// file's version.
void VZB204::NoteVersions(const VZB_BLOCK& reply, std::uint32_t* cpu, std::uint32_t* can) {
    *cpu = u32At(reply.bytes + 4);
    *can = u32At(reply.bytes + 12);
    char text[64];
    std::snprintf(text, sizeof text, "VZB204 V%d.%d", *cpu, *can);
    if (QVFapp* app = QVFapp::Instance()) app->AddVersion("FieldBus", text);
    while (*can > 9999) *can /= 10;
}

// Returns 1 for ready, 0 for failed and -1 for ask again. Unknown codes count as -1, which leaves
// it to the time limit in GetLcanStatus to end the wait.
int VZB204::LcanStatusOutcome(const VZB_BLOCK& reply) {
    switch (reply.bytes[1]) {
    case vzb::LcanOk: Log("VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_OK"); return 1;
    case vzb::LcanReady: Log("VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_READY"); return 1;
    case vzb::LcanErr: Log("VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_ERR"); return 0;
    case vzb::LcanCritical: Log("VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_CRITICAL_ERROR"); return 0;
    case vzb::LcanInit: Log("VZB_LCAN_GET_STATUS=VZB_LCAN_STATUS_INIT"); return -1;
    default: Log("VZB_LCAN_GET_STATUS=%d", reply.bytes[1]); return -1;
    }
}

// Checks that the nodes listed for each used line answer. A silent node is only logged unless
// gatewayRecovery is set; then it is given a firmware download and the scan returns false. With no
// topology for either line it returns true at once, without the settling wait.
bool VZB204::ScanNetwork() {
    const std::uint8_t* topology[2] = {FieldBus::LineTopology(number, 0), FieldBus::LineTopology(number, 1)};
    if (!topology[0] && !topology[1]) return true;
    sleepMs(vzb::timing().scanSettleMs);
    for (int line = 0; line < 2; ++line) {
        if (!topology[line] || !(usedLines & (1u << line))) continue;
        Log("Can%d network scan", line);
        // A list ends at 0xFF or after 17 entries, and an entry of 0 stands for the gateway
        // itself.
        for (int i = 0; i < 17 && topology[line][i] != 0xFF; ++i) {
            const int id = topology[line][i];
            if (id == 0) {
                Log("     >------ VZB204:%d", line);
                continue;
            }
            ACC_DEV* node = FieldBus::FindGatewayNode(number, line, id);
            if (!node || !node->live || node->kind != accdev::KindGateway) continue;
            std::uint8_t data[4];
            // 0x1000 is the CANopen device type, an object that every device must provide, so a
            // failed read is taken as a node that does not answer.
            if (ReadSDO(line, id, 0x1000, 0, 4, data) > 0) {
                Log("    +------ %s can_id:%d node_id:%d", node->name, line, id);
                continue;
            }
            Log("    +--//-- %s can_id:%d node_id:%d", node->name, line, id);
            if (!FieldBus::gatewayRecovery) continue;
            std::string file;
            if (node->FindFirmwareFile(file) == 0) {
                QVFauto::PostStatus("Recovery option not available for this device!");
                continue;
            }
            // The order matters: the node is called without a file while the field bus still runs,
            // and gets the real file only after FieldBus::Stop.
            node->UpdateFirmware(nullptr);
            FieldBus::Stop();
            node->UpdateFirmware(file.c_str());
            FieldBus::ErrorKindToCode(node, 1);
            // Cleared so that the scan of the repeated start logs a silent node instead of
            // beginning another recovery.
            FieldBus::gatewayRecovery = 0;
            return false;
        }
        std::uint8_t data[17];
        if (ReadSDO(line, 1, 0x1000, 0, 4, data) > 0) ReadSDO(line, 1, 0x1008, 0, 17, data);
    }
    return true;
}

bool VZB204::FirmwareAccepted(const VZB_BLOCK& reply) { return reply.bytes[0] == 1; }

// The echo must repeat the packet except for the first byte of the last one: a packet of 5 lines
// comes back with 5 in front, or with 0xFE if it ends the file. An empty packet is refused first
// because byte 0 is read next.
bool VZB204::FirmwareEchoOk(const std::uint8_t* echo, const std::uint8_t* packet, std::size_t size, bool last) {
    if (size == 0) return false;
    const std::uint8_t expected = last ? 0xFE : packet[0];
    return echo[0] == expected && std::equal(echo + 1, echo + size, packet + 1);
}

// Sends a start block, the file in packets that the gateway echoes, and an end block with the
// checksum, all over a connection of its own. The command and event links are closed and not
// reopened, so the caller must Connect again after success or failure. A file that cannot be read
// returns false before the links are touched.
bool VZB204::UpdateFirmware(VZB204* g, const char* displayName, const char* file, std::uint32_t kind, int line,
                            int node, int third) {
    std::vector<std::string> lines;
    if (!g || !file || !readLines(file, lines)) return false;
    const auto lineCount = static_cast<std::uint32_t>(lines.size());
    // S7 and S8 are the termination records of Motorola S-record files with 32-bit and 24-bit
    // addresses. S9, the 16-bit form, does not count here.
    bool terminated = false;
    for (const std::string& l : lines)
        if (l.rfind("S7", 0) == 0 || l.rfind("S8", 0) == 0) terminated = true;
    postStatus("Updating %s...", displayName);
    char address[32];
    std::snprintf(address, sizeof address, vzb::kAddressFormat, g->number);
    // The download's connection takes the command link's place; the old links go first.
    g->CloseEventLink();
    {
        // Taking the mutex keeps the socket from being closed while another holder of the mutex is
        // using it.
        std::lock_guard<std::mutex> lock(g->commandMutex_);
        vzbnet::Close(g->commandSocket);
    }
    VZB_BLOCK start;
    putU32(start.bytes, kind);
    putU32(start.bytes + 4, lineCount);
    if (kind == vzb::FwNode) {
        start.bytes[8] = static_cast<std::uint8_t>(line);
        start.bytes[9] = static_cast<std::uint8_t>(node);
        start.bytes[10] = static_cast<std::uint8_t>(third);
    }
    // Keeps the last packet below ten lines: 25 lines go out as 10, 10 and 5, while 20 lines use
    // packets of nine and go out as 9, 9 and 2.
    const std::uint32_t perPacket = lineCount % kLinesPerPacket == 0 ? kLinesPerPacket - 1 : kLinesPerPacket;
    int socket = vzbnet::kClosed;
    bool accepted = false;
    // The second attempt is for a start block whose reply read returns 0 or an end block that is
    // not confirmed. A failed connection, a refusal, a bad packet or a wrong echo ends the
    // download at once.
    for (int attempt = 1; attempt <= 2 && !accepted; ++attempt) {
        g->Log("VZB UpdateFirmware: socket");
        std::int32_t error = 0;
        socket = vzbnet::OpenTcp(&error);
        if (socket != vzbnet::kClosed) {
            g->Log("VZB UpdateFirmware: connect");
            error = vzbnet::ConnectTo(socket, address, vzb::kEventPort);
        }
        if (socket == vzbnet::kClosed || error != 0) {
            FieldBus::RaiseError(2, vzb::ErrConnect, g->number, error, 0, nullptr);
            vzbnet::Close(socket);
            return false;
        }
        vzbnet::SetReceiveTimeout(socket, vzb::timing().firmwareReplyMs);
        g->Log("VZB UpdateFirmware: write");
        VZB_BLOCK reply;
        if (g->SendAll(socket, start.bytes, vzb::kBlockSize) != vzb::kBlockSize) break;
        g->Log("VZB UpdateFirmware: read");
        const int got = g->ReadExact(socket, reply.bytes, vzb::kBlockSize);
        if (got == 0) {
            g->Log("VZB UpdateFirmware: retry %d", attempt);
            vzbnet::Close(socket);
            continue;
        }
        if (got != vzb::kBlockSize || !FirmwareAccepted(reply)) break;
        g->Log("VZB UpdateFirmware: sending data...");
        // Every attempt sends the file from its first line.
        std::uint32_t sent = 0;
        std::uint32_t checksum = 0;
        bool ok = true;
        bool atEnd = lineCount == 0;
        while (ok && !atEnd) {
            const std::uint32_t count = std::min(perPacket, lineCount - sent);
            atEnd = sent + count == lineCount;
            // Tested before the last packet is sent, so a file without its termination record does
            // not reach the gateway complete.
            if (atEnd && !terminated) {
                g->Log("VZB UpdateFirmware: no S7 or S8 termination record");
                ok = false;
                break;
            }
            std::vector<std::uint8_t> packet;
            packet.push_back(static_cast<std::uint8_t>(count));
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::string& l = lines[sent + i];
                packet.insert(packet.end(), l.begin(), l.end());
                packet.push_back('\r');
                packet.push_back('\n');
            }
            if (packet.size() > kMaxPacket) {
                g->Log("VZB UpdateFirmware: lines %u to %u do not fit a packet of %zu bytes", sent + 1, sent + count,
                       kMaxPacket);
                ok = false;
                break;
            }
            checksum += count;
            // Bytes are added as signed values modulo 2^32, so 0xFF takes 1 away, while the count
            // byte was added above as a plain number. A packet with the single line S7 adds 1 + 83
            // + 55 + 13 + 10 = 162.
            for (std::size_t i = 1; i < packet.size(); ++i)
                checksum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(packet[i])));
            std::vector<std::uint8_t> echo(packet.size());
            if (g->SendAll(socket, packet.data(), static_cast<int>(packet.size())) != static_cast<int>(packet.size()) ||
                g->ReadExact(socket, echo.data(), static_cast<int>(echo.size())) != static_cast<int>(echo.size())) {
                ok = false;
                break;
            }
            sent += count;
            postStatus("Updating %s... %d%%", displayName, static_cast<int>(sent * 100 / lineCount));
            if (!FirmwareEchoOk(echo.data(), packet.data(), packet.size(), atEnd)) {
                g->Log("VZB UpdateFirmware: echo mismatch");
                ok = false;
            }
        }
        if (!ok) break;
        // Copying the start block keeps the line, node and third value of a node download in bytes
        // 8 to 10; the checksum takes the place of the line count.
        VZB_BLOCK end = start;
        putU32(end.bytes, kind == vzb::FwCpu ? vzb::FwCpuEnd : vzb::FwOtherEnd);
        putU32(end.bytes + 4, checksum);
        VZB_BLOCK endReply;
        if (g->SendAll(socket, end.bytes, vzb::kBlockSize) == vzb::kBlockSize &&
            g->ReadExact(socket, endReply.bytes, vzb::kBlockSize) == vzb::kBlockSize && FirmwareAccepted(endReply)) {
            accepted = true;
            break;
        }
        vzbnet::Close(socket);
    }
    vzbnet::Close(socket);
    if (accepted) {
        postStatus("%s updated. Restarting...", displayName);
        // Gives the gateway time to restart before the caller connects again. A failed download
        // returns without this wait.
        sleepMs(vzb::timing().firmwareRestartMs);
        return true;
    }
    postStatus("%s update failed! Restarting...", displayName);
    g->Log("VZB UpdateFirmware: failed!");
    return false;
}
