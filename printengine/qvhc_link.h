#pragma once
// The link to the printhead controllers: how controllers and boards are numbered and reached, the transfer
// routines of their TCP connections, the per-controller locks, and the tables that say which controllers,
// boards and head positions are in use.
#include <atomic>
#include <cstdint>
#include <optional>

#include "printengine/scaled_time.h"

namespace printengine {

constexpr int kControllers = 8;
constexpr int kBoardsPerController = 8;
constexpr int kLayoutColumns = 8;
constexpr int kLayoutRows = 8;

// Ports of controller 1; virtual controller n listens 1000 (n - 1) higher.
constexpr int kCommandPort = 50000;
constexpr int kLogPort = 50100;
constexpr int kBoardPortBase = 50001;  // + board index
constexpr int kVirtualPortStep = 1000;
constexpr int kCommandConnectSeconds = 120;
constexpr int kLogConnectSeconds = 10;
constexpr int kBoardConnectSeconds = 60;

// A silent controller must not hold its caller (and the controller's lock) for ever.
constexpr Designed kTransferLimit{5000};
constexpr Designed kPackageTransferLimit{60000};
constexpr Designed kConnectRetryPause{250};

// The info word of a payload transfer.
constexpr std::int32_t kPayloadInfo = -1;

// Controller and board index (0..7) of the head position a port code names.
struct PortCode {
    int controller;
    int board;
};
// None when a digit is 0 or above 8: no head sits there.
std::optional<PortCode> DecodePortCode(int code);

// Address and port of a connection: "1.n.digit.1" for physical controllers, 127.0.0.1 and the port raised by
// 1000 (n - 1) for virtual ones.
struct ControllerAddress {
    char host[16];
    int port;
};
ControllerAddress AddressOf(int number, int digit, int port, bool virtualControllers);
// Digit of board b's data connection: even boards on 1, odd ones on 2.
inline int BoardDigit(int board) { return (board & 1) + 1; }

// True when the controllers run as local processes: "-vk" or machine model 4 to 14.
bool VirtualControllers();

// Wakes and ends every connect attempt in progress (the heads are being stopped); cleared by the next start.
AbortSignal& ConnectAbort();
// Connect attempts made since start, for tests that check the pace of retries.

// Fills the layout table from the head parameters and derives BoardMask and ColumnCount from it.
void LoadHeadsLayout();
void ClearControllerTables();

}  // namespace printengine

struct HeadsLayoutEntry {
    std::uint8_t port;
    std::int16_t offset;            // mm
    std::int16_t forwardAlignment;  // tenths of a 600 dpi dot
    std::int16_t reverseAlignment;
};

namespace printengine {
// What the link to the controllers keeps: the heads' layout, the boards found and their states, the job's speed
// class. A part of the engine's state (printengine/engine_state.h); the sockets and locks stay with the link.
struct LinkPart {
    HeadsLayoutEntry headsLayoutTable[kLayoutColumns][kLayoutRows] = {};  // [column][row]
    std::atomic<std::int32_t> boardMask[kControllers] = {};
    std::atomic<std::int32_t> columnCount{0};
    std::atomic<std::uint8_t> boardState[kControllers][kBoardsPerController] = {};
    std::atomic<int> connectAttempts{0};
    // The job's speed class (bit 0: the fast waveform timing).
    std::atomic<std::int32_t> jobSpeedClass{0};
};
LinkPart& Link();
inline std::atomic<int>& ConnectAttempts = Link().connectAttempts;
inline std::atomic<std::int32_t>& JobSpeedClass = Link().jobSpeedClass;
}  // namespace printengine

inline HeadsLayoutEntry (&HeadsLayoutTable)[printengine::kLayoutColumns][printengine::kLayoutRows] =
    printengine::Link().headsLayoutTable;
inline std::atomic<std::int32_t> (&BoardMask)[printengine::kControllers] = printengine::Link().boardMask;
inline std::atomic<std::int32_t>& ColumnCount = printengine::Link().columnCount;
inline std::atomic<std::uint8_t> (&BoardState)[printengine::kControllers][printengine::kBoardsPerController] =
    printengine::Link().boardState;
// 0 when not connected.
extern std::atomic<int> CommandSocket[printengine::kControllers];
extern std::atomic<int> LogSocket[printengine::kControllers];
extern std::atomic<int> BoardSocket[printengine::kControllers][printengine::kBoardsPerController];
extern printengine::AutoResetEvent ShmAckEvent[printengine::kControllers][printengine::kBoardsPerController];

// The controllers a lock holds: [first, end).
struct QVHC_Range {
    std::int32_t first = 0;
    std::int32_t end = 0;
};
void QVHC_Lock(QVHC_Range& range, int controller);
void QVHC_LockAll(QVHC_Range& range);
void QVHC_Unlock(QVHC_Range& range);

// Socket connected to controller number n (1..8), or 0 after the time-out (or an abort).
int QVHC_Connect(int number, int digit, int port, int timeoutSeconds);
// count on success, 0 on failure (closed, error, or no progress within the transfer limit).
int QVHC_Read(int socket, void* buffer, int count, std::int32_t info);
int QVHC_Write(int socket, const void* data, int count, std::int32_t info);
// As QVHC_Read, without a limit: for the reader threads, which wait for what the controller sends on its own
// and end when the socket is shut down.
int QVHC_ReadStream(int socket, void* buffer, int count, std::int32_t info);
void QVHC_CloseSocket(int socket);

namespace printengine {
// Holds the controller locks of a command; releases them on every way out.
class ControllerLock {
public:
    explicit ControllerLock(int controller) { QVHC_Lock(range_, controller); }
    ControllerLock() { QVHC_LockAll(range_); }
    ~ControllerLock() { QVHC_Unlock(range_); }
    ControllerLock(const ControllerLock&) = delete;
    ControllerLock& operator=(const ControllerLock&) = delete;

private:
    QVHC_Range range_;
};

// True when the last failed QVHC_Read or QVHC_Write of this thread ran out of time.
bool LastTransferTimedOut();
// The info word of a command transfer.
inline std::int32_t CommandInfo(int controller, int opcode) { return controller * 65536 + opcode; }
}  // namespace printengine
