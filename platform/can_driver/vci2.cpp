/*
 * Answers the VCI2 C calls in software, with a CanPort as the board's CAN line. All state sits in
 * one process-wide Driver, and each call holds its mutex from start to end. A board is prepared
 * for a handle, initialized and given queues, then VCI_StartCan opens the port, to which
 * transmitted frames go directly. No thread works in the background: received frames wait in the
 * port until a start, read, reset or cancel runs collect, which filters them into the board's
 * queue. Stopping keeps the port and settings; VCI_ResetBoard alone forgets the board.
 */
#include "platform/can_driver/vci2.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/can_driver/entry_list.h"
#include "platform/canbus/can_bus.h"

namespace {

using qv::canbus::CanFrame;
using qv::canbus::CanPort;
using qv::can_driver::splitEntries;

constexpr const char* kDefaultBoards = "98/0=can0";
constexpr std::uint16_t kTxQueueHandle = 1;
constexpr std::uint16_t kRxQueueHandle = 2;
constexpr std::uint32_t kMaxStandardId = 0x7FF;

struct BoardPlace {
    std::int32_t type;
    std::uint16_t index;
    std::string bus;
};

// Bits clear in mask are ignored: id 0x7E8 with mask 0x7F8 admits 0x7E8 to 0x7EF, and mask 0
// admits any 11-bit identifier.
struct AcceptRule {
    std::uint32_t id;
    std::uint32_t mask;
};

struct Board {
    BoardPlace place;
    std::chrono::steady_clock::time_point prepared;
    // Null until the first VCI_StartCan that reaches the bus, then kept open across stops.
    std::unique_ptr<CanPort> port;
    bool initialized = false;
    bool started = false;
    bool haveTxQueue = false;
    bool haveRxQueue = false;
    // While this is 0, before a receive queue is configured, collect finds the queue full and
    // drops what arrives.
    std::size_t rxLimit = 0;
    bool acceptAll = true;
    std::vector<AcceptRule> rules;
    std::deque<VCI2_CAN_OBJ> rx;
    bool overrun = false;
    std::string failure;  // why the line could not join its bus
};

struct Fault {
    long firstFailingCall = 0;  // 0: never fails
    long calls = 0;
};

struct Driver {
    std::mutex mutex;
    std::map<std::uint16_t, Board> boards;
    std::uint16_t nextHandle = 0;
    std::string faultText;
    std::map<std::string, Fault> faults;
};

Driver& driver() {
    static Driver d;
    return d;
}

// Reads the variable anew at each call, so a change counts from the next VCI2_PrepareBoard.
// "98/0=can0" gives type 98, index 0 and bus can0; an entry without a slash and a later equals
// sign is skipped.
std::vector<BoardPlace> configuredBoards() {
    const char* env = std::getenv("QV_VCI2_BOARDS");
    std::string text = env ? env : kDefaultBoards;
    std::vector<BoardPlace> places;
    for (const auto& entry : splitEntries(text, ',')) {
        std::size_t slash = entry.find('/'), equals = entry.find('=');
        if (slash == std::string::npos || equals == std::string::npos || equals < slash) continue;
        char* end = nullptr;
        long type = std::strtol(entry.c_str(), &end, 10);
        long index = std::strtol(entry.c_str() + slash + 1, &end, 10);
        places.push_back({static_cast<std::int32_t>(type), static_cast<std::uint16_t>(index), entry.substr(equals + 1)});
    }
    return places;
}

// True when this call of the given kind is to fail; the fault list is re-read when it changes.
bool injectedFault(Driver& d, const std::string& kind) {
    const char* env = std::getenv("QV_VCI2_FAULT");
    std::string text = env ? env : "";
    // A changed text starts all counts again from zero; an unchanged one keeps them running across
    // calls.
    if (text != d.faultText) {
        d.faultText = text;
        d.faults.clear();
        for (const auto& entry : splitEntries(text, ',')) {
            std::size_t at = entry.find('@');
            // "read@3" lets two reads through and fails the third and later ones; without a
            // number, or with one below 1, the first call already fails.
            long first = at == std::string::npos ? 1 : std::strtol(entry.c_str() + at + 1, nullptr, 10);
            d.faults[entry.substr(0, at)] = {std::max(first, 1L), 0};
        }
    }
    auto it = d.faults.find(kind);
    if (it == d.faults.end()) return false;
    return ++it->second.calls >= it->second.firstFailingCall;
}

Board* findBoard(Driver& d, std::uint16_t handle) {
    auto it = d.boards.find(handle);
    return it == d.boards.end() ? nullptr : &it->second;
}

bool accepted(const Board& board, const CanFrame& frame) {
    if (frame.extended) return false;  // the line runs in 11-bit mode
    if (board.acceptAll) return true;
    // With acceptAll off and no rules, any_of over the empty list is false and nothing gets in.
    return std::any_of(board.rules.begin(), board.rules.end(),
                       [&](const AcceptRule& r) { return (frame.id & r.mask) == (r.id & r.mask); });
}

// Moves the frames that reached the board into its receive queue, as the controller would have.
void collect(Board& board) {
    if (!board.port) return;
    // The zero timeout makes this a poll that ends once the port has nothing ready. Unwanted
    // frames are taken out too, or they would turn up after a later start.
    while (auto frame = board.port->receive(std::chrono::milliseconds(0))) {
        if (!board.started || !accepted(board, *frame)) continue;
        if (board.rx.size() >= board.rxLimit) {
            board.overrun = true;
            continue;
        }
        VCI2_CAN_OBJ obj{};
        // This is the moment of collection, not of arrival, so frames that waited in the port
        // together get nearly the same stamp.
        obj.time_stamp = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - board.prepared)
                                                        .count());
        obj.id = frame->id;
        obj.len_rtr = static_cast<std::uint8_t>((frame->length & VCI2_LEN_MASK) | (frame->remote ? VCI2_RTR_FLAG : 0));
        std::memcpy(obj.data, frame->data, sizeof obj.data);
        obj.status = board.overrun ? VCI2_RX_OVERRUN : 0;
        board.overrun = false;
        board.rx.push_back(obj);
    }
}

// Leaves the port, queue settings and rules in place, so VCI_StartCan alone resumes the line. The
// overrun mark is cleared after collect, which may set it.
void stopLine(Board& board) {
    collect(board);  // frames that came before the stop are gone with it
    board.started = false;
    board.rx.clear();
    board.overrun = false;
}

}  // namespace

extern "C" {

// The first handle is 0, so callers must test for a negative result. The bus is not touched until
// VCI_StartCan.
int VCI2_PrepareBoard(std::int32_t boardType, std::uint16_t boardIndex, char*, std::uint8_t, VCI2_Callback,
                      VCI2_Callback, VCI2_Callback) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (injectedFault(d, "prepare")) return VCI2_ERR_NO_BOARD;
    for (const auto& place : configuredBoards()) {
        if (place.type != boardType || place.index != boardIndex) continue;
        for (const auto& [handle, board] : d.boards)
            if (board.place.type == boardType && board.place.index == boardIndex) return VCI2_ERR;  // in use
        std::uint16_t handle = d.nextHandle++;
        Board& board = d.boards[handle];
        board.place = place;
        board.prepared = std::chrono::steady_clock::now();
        return handle;
    }
    return VCI2_ERR_NO_BOARD;
}

int VCI_InitCan(std::uint16_t handle, std::uint8_t line, std::uint8_t, std::uint8_t, std::uint8_t mode) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (injectedFault(d, "init")) return VCI2_ERR;
    Board* board = findBoard(d, handle);
    if (!board || line != 0 || mode != 0) return VCI2_ERR;
    board->initialized = true;
    return VCI2_DONE;
}

int VCI_ConfigQueue(std::uint16_t handle, std::uint8_t line, std::uint8_t kind, std::uint16_t size, std::uint16_t,
                    std::uint16_t, std::uint16_t, std::uint16_t* queueHandle) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (injectedFault(d, kind == VCI2_QUEUE_TX ? "txqueue" : "rxqueue")) return VCI2_ERR;
    Board* board = findBoard(d, handle);
    if (!board || line != 0 || size == 0 || !queueHandle || kind > VCI2_QUEUE_RX) return VCI2_ERR;
    if (kind == VCI2_QUEUE_TX) {
        board->haveTxQueue = true;
        *queueHandle = kTxQueueHandle;
    } else {
        board->haveRxQueue = true;
        // Configuring the receive queue again also drops its rules, so VCI_AssignRxQueObj has to
        // come afterwards. Frames already queued stay.
        board->rxLimit = size;
        board->acceptAll = true;
        board->rules.clear();
        *queueHandle = kRxQueueHandle;
    }
    return VCI2_DONE;
}

int VCI_StartCan(std::uint16_t handle, std::uint8_t line) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (injectedFault(d, "start")) return VCI2_ERR;
    Board* board = findBoard(d, handle);
    if (!board || line != 0 || !board->initialized) return VCI2_ERR;
    if (!board->port) {
        // The driver prints nothing: its caller decides whether the reason is shown.
        board->port = qv::canbus::openPort(board->place.bus, &board->failure);
        if (!board->port) return VCI2_ERR;
    }
    // Must run before started is set, or collect would queue the stale frames.
    collect(*board);  // drop what came while the line was stopped
    board->started = true;
    return VCI2_DONE;
}

int VCI_ResetCan(std::uint16_t handle, std::uint8_t line) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Board* board = findBoard(d, handle);
    if (!board || line != 0) return VCI2_ERR;
    stopLine(*board);
    return VCI2_DONE;
}

int VCI_ReadQueObj(std::uint16_t handle, std::uint16_t queue, std::uint16_t count, VCI2_CAN_OBJ* objects) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (injectedFault(d, "read")) return VCI2_ERR;
    Board* board = findBoard(d, handle);
    if (!board || queue != kRxQueueHandle || !board->haveRxQueue || !objects) return VCI2_ERR;
    // Collecting obeys the queue limit even if the caller could take more: with a limit of 4 and 6
    // accepted frames waiting, a read of 10 returns 4, and the next frame stored carries the
    // overrun mark.
    collect(*board);
    int stored = 0;
    while (stored < count && !board->rx.empty()) {
        objects[stored++] = board->rx.front();
        board->rx.pop_front();
    }
    return stored;
}

int VCI_TransmitObj(std::uint16_t handle, std::uint16_t queue, std::uint32_t id, std::uint8_t length,
                    const std::uint8_t* data) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (injectedFault(d, "transmit")) return VCI2_ERR_TX;
    if (injectedFault(d, "busy")) return VCI2_TX_BUSY;
    Board* board = findBoard(d, handle);
    if (!board || queue != kTxQueueHandle || !board->haveTxQueue || length > 8 || id > kMaxStandardId ||
        (length > 0 && !data))
        return VCI2_ERR_TX;
    if (!board->started || !board->port) return VCI2_ERR_TX;
    CanFrame frame;
    frame.id = id;
    frame.length = length;
    if (length > 0) std::memcpy(frame.data, data, length);
    // With a bit rate set on the bus, send sleeps until the frame's end while the mutex is held: 8
    // data bytes take 47 + 64 = 111 bits, or 222 microseconds at 500000 bit/s.
    return board->port->send(frame) ? VCI2_DONE : VCI2_ERR_TX;
}

int VCI_AssignRxQueObj(std::uint16_t handle, std::uint16_t queue, std::uint8_t mode, std::uint32_t id,
                       std::uint32_t mask) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Board* board = findBoard(d, handle);
    if (!board || queue != kRxQueueHandle || !board->haveRxQueue) return VCI2_ERR;
    if (mode == VCI2_ACCEPT_CLEAR) {
        board->acceptAll = false;
        board->rules.clear();
        return VCI2_DONE;
    }
    if (mode != VCI2_ACCEPT_ADD) return VCI2_ERR;
    // The first added rule ends accept-all even without a clear before it.
    board->acceptAll = false;
    board->rules.push_back({id, mask});
    return VCI2_DONE;
}

int VCI_CancelBoard(std::uint16_t handle) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Board* board = findBoard(d, handle);
    if (!board) return VCI2_ERR;
    stopLine(*board);
    return VCI2_DONE;
}

// An unknown handle gives an empty text, not null.
const char* VCI2_ErrorText(std::uint16_t handle) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Board* board = findBoard(d, handle);
    return board ? board->failure.c_str() : "";
}

// Erasing the entry destroys the port, which closes it, and frees the type and index for a new
// VCI2_PrepareBoard.
int VCI_ResetBoard(std::uint16_t handle) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    return d.boards.erase(handle) ? VCI2_DONE : VCI2_ERR;
}

}  // extern "C"
