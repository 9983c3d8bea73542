/*
 * Talks to one gateway over two TCP connections: a command socket carrying fixed-size request and
 * reply blocks, and an event socket that takes the cyclic output records. Connect opens both.
 * Public operations fill a request block and pass it to Command, which runs Exchange for the
 * transfer and CheckReply for the result. A refused command leads to a status query and, where a
 * line reports an error, to a detail query whose answer becomes a latched field-bus error. Nodes
 * share the object by reference count, and it owns the error texts it hands out.
 */
#include "automation/gateway/vzb204.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/acc_dev_vzb.h"
#include "automation/gateway/gateway_table.h"
#include "automation/gateway/vzb_fb.h"
#include "automation/gateway/vzb_socket.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/socket_error.h"
#include "frameworklib/core/parm/qvfparm.h"

using vzb::putU16;
using vzb::putU32;
using vzb::putU64;
using vzb::u16At;
using vzb::u32At;

namespace {

// Indexed by command code, so the order must match the codes. A leading # keeps a name out of the
// per-command log in Command; the SDO error message skips that character.
const char* const kNames[vzb::kCommandCount] = {
    "VZB_GET_VERSION", "#VZB_LCAN_NODE_CONFIG", "#VZB_WRITE_SDO", "#VZB_READ_SDO", "VZB_LCAN_OPERATIONAL",
    "VZB_LCAN_REINIT_ALL", "VZB_LCAN_CONFIG_DONE", "VZB_LCAN_GET_STATUS", "VZB_LCAN_GET_ERROR_DETAILS",
    "VZB_BRIDGE_CAN_CONFIG", "#VZB_CONF_MAPPED_IN", "VZB_BRIDGE_CAN_NG_START", "VZB_BRIDGE_NMT_COMMAND",
    "VZB_ETH_WATCHDOG", "VZB_UPDATE_MAIN_FIRMWARE", "VZB_LCAN_NET_CONFIG", "VZB_RESET_BOARD", "17", "#VZB_FB_NEW",
    "VZB_FB_DELETE", "VZB_GET_SET_TEMPERATURE", "VZB_GET_SET_DATE_AND_TIME", "VZB_WRITE_EEPROM", "VZB_READ_EEPROM",
    "VZB_REFRESH_MAPPED_OBJECT", "VZB_STOP_CONNECTION", "VZB_PDO_TO_PDO_MAP", "27", "28", "29",
    "VZB_SET_BOARD_MODE",
};

constexpr std::uint32_t kLineErrorBit = 1u << 5;
constexpr const char* kPowerDownTimeoutParameter = "QVF.VZB204.PowerDownTimeout";

// Uses the steady clock, so a change of the wall clock cannot stretch or cut the connection
// window.
std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Any other selector, including the default 3, gives 500.
int bitRateKbit(int selector) {
    switch (selector) {
    case 1: return 125;
    case 2: return 250;
    case 4: return 1000;
    default: return 500;
    }
}

}  // namespace

namespace vzb {
Timing& timing() {
    static Timing t;
    return t;
}
std::vector<std::string>& firmwareFolders() {
    static std::vector<std::string> folders;
    return folders;
}
std::int64_t (*clockMicros)() = steadyMicros;

const char* CommandName(std::uint32_t code) { return code < kCommandCount ? kNames[code] : ""; }
}  // namespace vzb

namespace vzbtable {
// Returns a reference so that callers can fill or clear the entry. The scratch slot is emptied on
// each use, so a pointer stored under a bad number is not found again.
VZB204*& Slot(int number) {
    static VZB204* slots[fieldbus::kMaxGateways + 1] = {};
    static VZB204* none = nullptr;
    if (number < 1 || number > fieldbus::kMaxGateways) {
        none = nullptr;
        return none;
    }
    return slots[number];
}
}  // namespace vzbtable

VZB204* VZB204::Find(int number) { return vzbtable::Slot(number); }

VZB204::VZB204(const char* gatewayName, int gatewayNumber) {
    std::strncpy(name, gatewayName ? gatewayName : "", sizeof name - 1);
    number = gatewayNumber;
    char source[32];
    std::snprintf(source, sizeof source, "VZB204[%d]", number);
    logSource = EventLogger::Instance().RegisterSource(source);
    logLevel = 2;
    // Comes after name and number are set, because the registered texts contain the name and the
    // keys contain the number.
    RegisterErrors();
}

VZB204::~VZB204() {
    heartbeatRun = 0;
    JoinHeartbeatThread();
    vzbnet::Close(commandSocket);
    CloseEventLink();
    // Blocks may outlive their gateway; they must not reach back into it.
    for (VZB_FB* block : blocks) block->gateway = nullptr;
    // Clears the entry only if it still points here, so a gateway that has taken over the number
    // is not unregistered.
    if (vzbtable::Slot(number) == this) vzbtable::Slot(number) = nullptr;
}

void VZB204::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(logSource, format, args);
    va_end(args);
}

void VZB204::AddNode(ACC_DEV_VZB* node) {
    nodes.push_back(node);
    ++refCount;
}

// Each AddNode counts one share. The object deletes itself with the last one, so a caller must not
// touch it afterwards.
void VZB204::Release() {
    if (--refCount <= 0) delete this;
}

// The result depends on which ports answer. Command and event port together give Connected, and
// the event port alone, after the command window has passed, gives ConnectedBootloader. Without
// the event port the result is ConnectFailed. The members receive the sockets only in the first
// case; on the other paths they stay closed.
int VZB204::Connect() {
    Log("Connect");
    char address[32];
    std::snprintf(address, sizeof address, vzb::kAddressFormat, number);
    // Sockets of an earlier connection go first; they are never left open behind new ones.
    vzbnet::Close(commandSocket);
    CloseEventLink();
    const vzb::Timing& t = vzb::timing();
    std::int32_t error = 0;
    int command = vzbnet::kClosed;
    bool commandUp = false;
    const std::int64_t start = steadyMicros();
    // Retries the command port with a fresh socket each time. The window is checked only after a
    // failed attempt, so at least one is made even with a window of 0, and the last one may end
    // after the window.
    for (;;) {
        command = vzbnet::OpenTcp(&error);
        if (command == vzbnet::kClosed) {
            FieldBus::RaiseError(2, vzb::ErrConnect, number, error, 0, nullptr);
            return vzb::ConnectFailed;
        }
        if (vzbnet::ConnectTo(command, address, vzb::kCommandPort) == 0) {
            commandUp = true;
            break;
        }
        vzbnet::Close(command);
        // An aborted start gives up without raising an error.
        if (FieldBus::StartAborted()) return vzb::ConnectFailed;
        if ((steadyMicros() - start) / 1000 >= t.connectWindowMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(t.connectPauseMs));
    }
    int event = vzbnet::OpenTcp(&error);
    if (event == vzbnet::kClosed) {
        FieldBus::RaiseError(2, vzb::ErrConnect, number, error, 0, nullptr);
        vzbnet::Close(command);
        return vzb::ConnectFailed;
    }
    error = vzbnet::ConnectTo(event, address, vzb::kEventPort);
    if (error != 0) {
        FieldBus::RaiseError(2, vzb::ErrConnect, number, error, 0, nullptr);
        vzbnet::Close(command);
        vzbnet::Close(event);
        return vzb::ConnectFailed;
    }
    if (!commandUp) {
        vzbnet::Close(command);
        vzbnet::Close(event);
        Log("Connected to bootloader");
        return vzb::ConnectedBootloader;
    }
    commandSocket = command;
    eventSocket = event;
    // Bytes owed by the previous connection can no longer arrive on this one.
    staleBytes_ = 0;
    vzbnet::SetNoDelay(eventSocket);
    vzbnet::SetSendBuffer(eventSocket, 64);
    Log("Connected to userproc");
    return vzb::Connected;
}

// TCP may deliver a block in pieces, so this reads on until n bytes are there. Returns n when
// complete, 0 on a time-out and -1 when the peer closed or the socket failed. The received count
// tells Exchange how much of a timed-out reply had already come in.
int VZB204::ReadExact(int socket, void* buffer, int n, int* received) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    int got = 0;
    if (received) *received = 0;
    while (got < n) {
        std::int32_t error = 0;
        int r = vzbnet::Receive(socket, out + got, n - got, &error);
        if (r > 0) {
            got += r;
            if (received) *received = got;
            continue;
        }
        if (r == 0) return -1;
        if (error == qvf::net::kWsaTimedOut) {
            Log("Read timeout");
            return 0;
        }
        Log("Read error code: %d", error);
        return -1;
    }
    return n;
}

// Repeats after partial sends and returns n or -1, never a smaller count. A closed socket is
// reported as a not-a-socket error without calling Send.
int VZB204::SendAll(int socket, const void* data, int n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    int sent = 0;
    while (sent < n) {
        std::int32_t error = 0;
        int r = socket == vzbnet::kClosed ? -1 : vzbnet::Send(socket, p + sent, n - sent, &error);
        if (socket == vzbnet::kClosed) error = qvf::net::kWsaNotSocket;
        if (r <= 0) {
            if (error != 0) Log("Write error code: %d", error);
            return -1;
        }
        sent += r;
    }
    return n;
}

void VZB204::DrainStaleReply() {
    // The gateway's replies carry no sequence number, so a reply that arrived after its command timed out
    // must be gone before the next request, or it would be taken for that request's reply.
    std::uint8_t scrap[256];
    for (int n; (n = vzbnet::ReceiveWaiting(commandSocket, scrap, sizeof scrap)) > 0;) {
        staleBytesDropped += static_cast<std::uint64_t>(n);
        // More bytes than were owed may be waiting, so the debt stops at 0.
        staleBytes_ = staleBytes_ > n ? staleBytes_ - n : 0;
    }
    // The rest of a late reply may still be on its way, so this part waits for it. If 40 bytes had
    // come before the time-out, kBlockSize - 40 were owed, less what the loop above removed.
    if (staleBytes_ > 0) {
        std::int32_t error = 0;
        while (staleBytes_ > 0) {
            int r = vzbnet::Receive(commandSocket, scrap, std::min<int>(staleBytes_, sizeof scrap), &error);
            if (r <= 0) break;
            staleBytes_ -= r;
            staleBytesDropped += static_cast<std::uint64_t>(r);
        }
        // Once a receive fails the remaining debt is dropped, so the next command does not wait
        // for it again.
        staleBytes_ = 0;
    }
}

// Returns true only when the transfer worked and the gateway accepted the command. CheckReply runs
// after Exchange has released the mutex, because an error there sends further commands through
// this method; with the lock still held, they would block forever.
bool VZB204::Command(const VZB_BLOCK& request, VZB_BLOCK& reply) {
    const std::uint32_t code = u32At(request.bytes);
    const char* label = vzb::CommandName(code);
    // An aborted start sends nothing more: each of its transfers would wait for a device that may be slow.
    if (FieldBus::StartAborted()) return false;
    if (logLevel > 2) {
        if (code < vzb::kCommandCount) {
            if (label[0] != '#') Log("%s", label);
        } else {
            Log("CODE %d", static_cast<int>(code));
        }
    }
    if (!Exchange(request, reply)) return false;
    return CheckReply(request, reply);
}

bool VZB204::Exchange(const VZB_BLOCK& request, VZB_BLOCK& reply) {
    const std::uint32_t code = u32At(request.bytes);
    const char* label = vzb::CommandName(code);
    // Covers the draining, the request and its reply as one unit, so commands from several threads
    // cannot receive each other's answers.
    std::lock_guard<std::mutex> lock(commandMutex_);
    // An installed exchange function replaces the socket transfer completely, while Command still
    // checks its reply.
    if (exchange) {
        if (exchange(request, reply)) return true;
        Log("cmd code=%d (%s) read failed!", static_cast<int>(code), label);
        return false;
    }
    DrainStaleReply();
    if (SendAll(commandSocket, request.bytes, vzb::kBlockSize) != vzb::kBlockSize) {
        Log("cmd code=%d (%s) write failed!", static_cast<int>(code), label);
        return false;
    }
    int received = 0;
    int got = ReadExact(commandSocket, reply.bytes, vzb::kBlockSize, &received);
    if (got != vzb::kBlockSize) {
        // Only a time-out leaves a reply owed; after -1 the connection itself has failed.
        // DrainStaleReply removes these bytes before the next request.
        if (got == 0) staleBytes_ = vzb::kBlockSize - received;
        Log("cmd code=%d (%s) read failed!", static_cast<int>(code), label);
        return false;
    }
    return true;
}

// Byte 0 of the reply is the result, where 0 means success, and byte 1 is the data length. The
// length is limited first, so that ReadSDO can rely on it when copying from the block.
bool VZB204::CheckReply(const VZB_BLOCK& request, VZB_BLOCK& reply) {
    const std::uint32_t code = u32At(request.bytes);
    const char* label = vzb::CommandName(code);
    if (reply.bytes[1] > vzb::kMaxReplyData) reply.bytes[1] = vzb::kMaxReplyData;
    if (reply.bytes[0] == 0) return true;
    if (code >= vzb::kCommandCount) {
        Log("CODE %d error!", static_cast<int>(code));
    } else if (code == vzb::CmdWriteSdo || code == vzb::CmdReadSdo) {
        Log("%s can_id=%d node_id=%d COB=%X:%02X error!", label + 1, request.bytes[4], request.bytes[5],
            u16At(request.bytes + 6), request.bytes[8]);
    } else {
        Log("%s error!", label);
    }
    // The two status commands are left out because ReportCommandError and ExamineLine send them; a
    // failure there would otherwise start the same query again without end.
    if (code != vzb::CmdGetStatus && code != vzb::CmdErrorDetails) ReportCommandError();
    return false;
}

// Returns the data length given in the reply, or 0 when the command failed. At most length bytes
// are copied, so the result can be larger than what was put into the buffer. A null buffer just
// asks for the length.
int VZB204::ReadSDO(int line, int node, std::uint16_t index, std::uint8_t subindex, int length, void* buffer) {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdReadSdo);
    q.bytes[4] = static_cast<std::uint8_t>(line);
    q.bytes[5] = static_cast<std::uint8_t>(node);
    putU16(q.bytes + 6, index);
    q.bytes[8] = subindex;
    q.bytes[9] = static_cast<std::uint8_t>(length > vzb::kMaxReplyData ? vzb::kMaxReplyData : length);
    if (!Command(q, a)) return 0;
    int received = a.bytes[1];
    int copy = std::min(received, length);
    if (buffer && copy > 0) std::memcpy(buffer, a.bytes + 4, static_cast<std::size_t>(copy));
    return received;
}

bool VZB204::WriteSDO(int line, int node, std::uint16_t index, std::uint8_t subindex, int length,
                      const void* data) {
    // Refused before anything is sent, because the data is copied into a fixed block from byte 12
    // on; cutting it short would write a wrong value to the node.
    if (length < 0 || length > vzb::kMaxSdoWrite) {
        Log("SDO write of %d bytes refused (at most %d)", length, vzb::kMaxSdoWrite);
        return false;
    }
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdWriteSdo);
    q.bytes[4] = static_cast<std::uint8_t>(line);
    q.bytes[5] = static_cast<std::uint8_t>(node);
    putU16(q.bytes + 6, index);
    q.bytes[8] = subindex;
    q.bytes[9] = static_cast<std::uint8_t>(length);
    if (data && length > 0) std::memcpy(q.bytes + 12, data, static_cast<std::size_t>(length));
    return Command(q, a);
}

namespace {
std::uint32_t mappedEntry(int line, int node, int pdo, int direction) {
    return std::uint32_t(line & 0xFF) << 8 | std::uint32_t(node & 0xFF) << 16 |
           std::uint32_t((pdo & 0xF) | (direction & 0xF) << 4) << 24;
}
}  // namespace

static bool sendMapped(VZB204& g, int index, std::uint32_t entry, std::uint8_t byte10, std::uint16_t setting,
                       bool enable) {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdConfMappedIn);
    q.bytes[4] = static_cast<std::uint8_t>(index);
    q.bytes[5] = enable ? 1 : 0;
    q.bytes[6] = static_cast<std::uint8_t>(entry >> 8);
    q.bytes[7] = static_cast<std::uint8_t>(entry >> 16);
    int pdo = (entry >> 24) & 0xF;
    // The entry has only four bits for the PDO, so 255 is stored as 15 and turned back here.
    q.bytes[8] = static_cast<std::uint8_t>(pdo == 15 ? 255 : pdo);
    q.bytes[9] = static_cast<std::uint8_t>((entry >> 28) & 0xF);
    q.bytes[10] = byte10;
    putU16(q.bytes + 12, setting);
    return g.Command(q, a);
}

// Returns the 1-based position of the mapping in the table, or 0 when the command failed. An
// identical mapping reuses its position, so the first one gives 1 and a repeat gives 1 again. The
// entry stays in the table after a failure, so a retry uses the same index.
int VZB204::MapPDO(int line, int node, int direction, int pdo, std::uint8_t byte10, std::uint16_t setting,
                   bool enable) {
    const std::uint32_t entry = mappedEntry(line, node, pdo, direction);
    std::size_t i = 0;
    while (i < mapped.size() && (mapped[i] & 0xFFFFFF00u) != entry) ++i;
    if (i == mapped.size()) mapped.push_back(entry);
    return sendMapped(*this, static_cast<int>(i + 1), mapped[i], byte10, setting, enable) ? static_cast<int>(i + 1)
                                                                                          : 0;
}

bool VZB204::ConfMappedIn(int index, int pdo, std::uint8_t byte10, std::uint16_t setting, bool enable) {
    if (index < 1 || index > static_cast<int>(mapped.size())) return false;
    std::uint32_t& e = mapped[static_cast<std::size_t>(index - 1)];
    // Changes only the PDO bits: 0x12050100 with PDO 3 becomes 0x13050100. MapPDO compares against
    // the changed word from then on, so asking for the old PDO adds a new entry.
    e = (e & ~(0xFu << 24)) | std::uint32_t(pdo & 0xF) << 24;
    return sendMapped(*this, index, e, byte10, setting, enable);
}

bool VZB204::PdoToPdoMap(std::uint32_t source, std::uint32_t target) {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdPdoToPdoMap);
    putU32(q.bytes + 4, 1);
    putU32(q.bytes + 12, source);
    putU32(q.bytes + 16, target);
    return Command(q, a);
}

bool VZB204::ResetBoard() {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdResetBoard);
    putU32(q.bytes + 4, 0xFFFFFFEFu);
    // The sockets are closed below whatever this command gives, and the pause gives the board time
    // before the caller goes on.
    Command(q, a);
    Log("Disconnect");
    vzbnet::Close(commandSocket);
    CloseEventLink();
    std::this_thread::sleep_for(std::chrono::milliseconds(vzb::timing().resetMs));
    return true;
}

bool VZB204::SetPowerDownMode() {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdSetBoardMode);
    putU32(q.bytes + 4, 3);
    QVFparm* timeout = QVFparm::Find(kPowerDownTimeoutParameter);
    const double value = timeout && timeout != &ParmFallback ? timeout->Value() : 0.0;
    // Goes through a signed integer because converting a negative double straight to an unsigned
    // type is undefined; -1 becomes 0xFFFFFFFF. A missing parameter sends 0.
    putU32(q.bytes + 8, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    return Command(q, a);
}

// The stop command has to go out while the command socket is still open.
void VZB204::Disconnect(bool sendStop) {
    if (sendStop && commandSocket != vzbnet::kClosed) {
        VZB_BLOCK q, a;
        putU32(q.bytes, vzb::CmdStopConnection);
        putU32(q.bytes + 4, 2);
        Command(q, a);
    }
    Log("Disconnect");
    CloseEventLink();
    // Taken only now because Command locks the same mutex itself. It keeps the socket from being
    // closed during another thread's exchange.
    std::lock_guard<std::mutex> lock(commandMutex_);
    vzbnet::Close(commandSocket);
}

bool VZB204::SetOperational() {
    if (!(usedLines & 3)) return true;
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdOperational);
    return Command(q, a);
}

// Reinitialises first and sends the line settings only if that worked. The lines come from
// usedLines, so the nodes must exist before this runs. Both lines get the same rate: selector 3
// sends 500 for each.
bool VZB204::ConfigureLines() {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdReinitAll);
    q.bytes[4] = 0;
    q.bytes[5] = 3;
    if (!Command(q, a)) return false;
    VZB_BLOCK n, b;
    putU32(n.bytes, vzb::CmdNetConfig);
    n.bytes[4] = (usedLines & 1) ? 1 : 0;
    n.bytes[5] = (usedLines & 2) ? 1 : 0;
    const auto rate = static_cast<std::uint16_t>(bitRateKbit(FieldBus::gatewayBitRate));
    putU16(n.bytes + 6, rate);
    putU16(n.bytes + 8, rate);
    return Command(n, b);
}

void VZB204::AppendOutput(int line, int node, int pdo, std::uint64_t value) {
    // Makes room before writing, so a record is neither split nor dropped when the buffer is full.
    if (outputLength_ + vzb::kOutputRecordSize > vzb::kOutputBufferSize) FlushOutputs();
    std::uint8_t* r = outputBuffer_ + outputLength_;
    r[0] = vzb::RecOutputPdo;
    r[1] = 14;
    r[2] = static_cast<std::uint8_t>(line);
    r[3] = static_cast<std::uint8_t>(node);
    r[4] = static_cast<std::uint8_t>(pdo);
    r[5] = 8;
    r[6] = r[7] = 0;
    // The value follows the eight header bytes.
    putU64(r + 8, value);
    outputLength_ += vzb::kOutputRecordSize;
}

// Sends the collected records in one go and does nothing when there are none. The buffer is
// emptied whether or not the send worked, so old outputs do not pile up in front of new ones.
// maxPdosSent keeps the largest number of records in one flush.
void VZB204::FlushOutputs() {
    if (outputLength_ <= 0) return;
    const auto records = static_cast<std::uint32_t>(outputLength_ / vzb::kOutputRecordSize);
    if (records > maxPdosSent) maxPdosSent = records;
    SendAll(eventSocket, outputBuffer_, outputLength_);
    outputLength_ = 0;
}

bool VZB204::ReportCommandError() {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdGetStatus);
    if (!Command(q, a)) {
        Raise(vzb::ErrCommand, 0, 0, nullptr);
        return false;
    }
    int line;
    if (u32At(a.bytes + 4) & kLineErrorBit) line = 0;
    else if (u32At(a.bytes + 8) & kLineErrorBit) line = 1;
    else return true;
    ExamineLine(line, true);
    return false;
}

void VZB204::ExamineLine(int line, bool) {
    VZB_BLOCK q, a;
    putU32(q.bytes, vzb::CmdErrorDetails);
    q.bytes[4] = static_cast<std::uint8_t>(line);
    if (!Command(q, a)) {
        Raise(vzb::ErrCommand, line + 1, 0, nullptr);
        return;
    }
    // Tested in order, so bit 2 (0x4) wins over bit 10 (0x400) when both are set. The first is
    // raised with line + 1, which matches the registered keys: 1 for CAN:0 and 2 for CAN:1.
    const std::uint32_t flags = u32At(a.bytes + 8);
    if (flags & (1u << 2)) {
        Raise(vzb::ErrNoDevices, line + 1, 0, nullptr);
    } else if (flags & (1u << 10)) {
        const int node = a.bytes[16];
        FieldBus::RaiseError(2, vzb::ErrNodeNotReady, number, line, node, NodeSuffix(line, node));
    } else {
        Raise(vzb::ErrUnknown, 0, 0, nullptr);
    }
}

// The error latch keeps only the pointer, so the text has to stay in memory after the call. The
// node name is taken at the first request, and an address without a node gives empty brackets.
const char* VZB204::NodeSuffix(int line, int node) {
    // One text per node, made the first time it is needed: repeated failures must not grow the list.
    for (const Suffix& s : suffixes_)
        if (s.line == line && s.node == node) return s.text;
    constexpr std::size_t kSuffixSize = 80;
    char* text = NewOwnedText(kSuffixSize);
    const ACC_DEV* n = FieldBus::FindGatewayNode(number, line, node);
    std::snprintf(text, kSuffixSize, " (%s)", n ? n->name : "");
    suffixes_.push_back({line, node, text});
    return text;
}

void VZB204::Raise(std::int32_t code, std::int32_t v2, std::int32_t v3, const char* text) {
    // Stop value 2 latches the error without stopping the bus, since RaiseError stops only for 1.
    FieldBus::RaiseError(2, code, number, v2, v3, text);
}

const char* VZB204::MakeErrorText(const char* fragment) {
    // The fixed characters take 12 bytes and the terminator one, so 16 extra bytes are enough.
    const std::size_t size = std::strlen(name) + std::strlen(fragment) + 16;
    char* text = NewOwnedText(size);
    std::snprintf(text, size, "FieldBus (%s)|%s", name, fragment);
    return text;
}

// Each text has its own allocation, so a pointer handed out stays valid when the vector grows and
// moves its elements.
char* VZB204::NewOwnedText(std::size_t size) {
    ownedTexts_.push_back(std::make_unique<char[]>(size));
    return ownedTexts_.back().get();
}

// Gives the application a text for the errors this gateway can raise. Each gateway registers its
// own set, so the same code shows the right gateway name. In the node texts the second and third
// raised values are the line and the node, as ExamineLine passes them.
void VZB204::RegisterErrors() {
    static const struct {
        std::int32_t code, value1, value2;
        const char* fragment;
        std::int32_t flags;
    } rows[] = {
        {vzb::ErrConnect, 0, 0, "<CPU connection failed>", 18},
        {vzb::ErrCommand, 0, 0, "<CPU command failed>|<Can't get detailed error info>", 18},
        {vzb::ErrNoDevices, 1, 0, "<CAN:0 no devices found>", 18},
        {vzb::ErrNoDevices, 2, 0, "<CAN:1 no devices found>", 18},
        {vzb::ErrNodeNotReady, 0, 0, "<Node not ready>|CAN:$2 Node:$3", 1042},
        {vzb::ErrPreoperational, 0, 0, "<Unexpected preoperational>|CAN:$2 Node:$3", 18},
        {vzb::ErrNodeFailure, 0, 0, "<Node general failure>|CAN:$2 Node:$3", 18},
        {vzb::ErrEthernet, 0, 0, "<Ethernet failure>", 18},
        {vzb::ErrPower, 0, 0, "<Power failure>", 18},
        {vzb::ErrUnknown, 0, 0, "<Unknown VZB204 error>", 18},
        {fieldbus::ErrGatewayFailure, vzb::DetailLine, 1, "<Connection lost>|<CAN:0 error>", 144},
        {fieldbus::ErrGatewayFailure, vzb::DetailLine, 2, "<Connection lost>|<CAN:1 error>", 144},
        {fieldbus::ErrGatewayFailure, vzb::DetailBridge, 0, "<Connection lost>|<Master heartbeat lost>", 144},
        {fieldbus::ErrGatewayFailure, vzb::DetailFailureFlag, 0, "<Connection lost>|<Unhandled exception>", 144},
        {fieldbus::ErrGatewayFailure, vzb::DetailHeartbeatWrite, 0, "<Connection lost>|<Heartbeat write failed>", 144},
        {fieldbus::ErrGatewayFailure, vzb::DetailHeartbeatRead, 0, "<Connection lost>|<Heartbeat read failed>", 144},
        {fieldbus::ErrNodeGuarding, 0, 0, "<Nodeguard failure>|CAN:$2 Node:$3", 0},
        {fieldbus::ErrHeartbeat, 0, 0, "<Heartbeat failure>|CAN:$2 Node:$3", 0},
    };
    // Keyed as the errors are raised: the gateway number, then the detail values. A machine builder that
    // registers its own text for one of these keys meets the same record, whichever comes later wins.
    QVFapp* app = QVFapp::Instance();
    for (const auto& r : rows) {
        const char* text = MakeErrorText(r.fragment);
        if (app) app->RegisterError(r.code, number, r.value1, r.value2, text, r.flags);
    }
}
