// The COP_ entry points of one library generation (COP_GENERATION 4, 5 or 6). A build may leave
// entry points out (COP_WITHOUT_<name>) to stand for an incomplete library.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/canopen_master/cop_board.h"

#ifndef COP_GENERATION
#error "COP_GENERATION must be 4, 5 or 6"
#endif

#define COP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qv::cop;

namespace {

constexpr std::size_t kMaxBoards = 8;

// Boards by handle - 1. Calls hold a reference, so a board released meanwhile stays alive for them.
class BoardTable {
public:
    ~BoardTable() {
        // Unloading the library must not leave its threads running.
        std::array<std::shared_ptr<CopBoard>, kMaxBoards> left;
        {
            std::lock_guard lock(mutex_);
            left = std::move(boards_);
        }
        for (auto& board : left)
            if (board) board->shutdown();
        std::lock_guard lock(mutex_);
        for (auto& r : reapers_) r.thread.join();
    }
    std::shared_ptr<CopBoard> find(std::uint16_t handle) {
        std::lock_guard lock(mutex_);
        if (handle == 0 || handle > kMaxBoards) return nullptr;
        return boards_[handle - 1];
    }
    std::uint16_t open(std::uint16_t* handle, int boardIndex) {
        auto port = qv::canbus::openPort(kCopBusPrefix + std::to_string(boardIndex));
        if (!port) return kCopInterfaceNotFound;
        std::lock_guard lock(mutex_);
        reapFinished();
        for (std::size_t i = 0; i < kMaxBoards; ++i) {
            if (boards_[i]) continue;
            auto h = static_cast<std::uint16_t>(i + 1);
            boards_[i] = std::make_shared<CopBoard>(h, COP_GENERATION, std::move(port));
            *handle = h;
            return 0;
        }
        return kCopBoardInUse;
    }
    std::shared_ptr<CopBoard> take(std::uint16_t handle) {
        std::lock_guard lock(mutex_);
        if (handle == 0 || handle > kMaxBoards) return nullptr;
        return std::move(boards_[handle - 1]);
    }
    // A board released by one of its own handlers (a fatal error stops the bus from there) cannot wait
    // for itself: its threads are told to end, and a reaper joins them once that handler has returned.
    // The board leaves the table and its reaper joins the list in one step, so an unload in between
    // still finds the threads it has to wait for.
    void retire(std::uint16_t handle, const CopBoard* expected) {
        std::lock_guard lock(mutex_);
        if (handle == 0 || handle > kMaxBoards || boards_[handle - 1].get() != expected) return;
        std::shared_ptr<CopBoard> board = std::move(boards_[handle - 1]);
        board->requestStop();
        reapFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread reaper([board = std::move(board), done]() mutable {
            board->shutdown();
            board.reset();
            done->store(true);
        });
        reapers_.push_back({std::move(reaper), std::move(done)});
    }

private:
    struct Reaper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // With mutex_ held.
    void reapFinished() {
        for (auto it = reapers_.begin(); it != reapers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = reapers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::array<std::shared_ptr<CopBoard>, kMaxBoards> boards_;
    std::vector<Reaper> reapers_;
};

BoardTable g_boards;

// Results forced onto the next calls of an entry point, for tests of the callers' failure paths.
struct Injection {
    char name[32] = {};
    std::uint16_t result = 0;
    std::int32_t count = 0;
};
std::mutex g_injectionMutex;
std::array<Injection, 16> g_injections;

bool injected(const char* name, std::uint16_t& result) {
    std::lock_guard lock(g_injectionMutex);
    for (auto& i : g_injections) {
        if (i.count > 0 && std::strcmp(i.name, name) == 0) {
            --i.count;
            result = i.result;
            return true;
        }
    }
    return false;
}

template <class F>
std::uint16_t onBoard(const char* name, std::uint16_t handle, F&& work) {
    std::uint16_t forced;
    if (injected(name, forced)) return forced;
    auto board = g_boards.find(handle);
    if (!board) return kCopBadBoard;
    return work(*board);
}

std::uint16_t openBoard(const char* name, std::uint16_t* handle, int boardIndex) {
    std::uint16_t forced;
    if (injected(name, forced)) return forced;
    if (!handle) return kCopBadArgument;
    return g_boards.open(handle, boardIndex < 0 ? 0 : boardIndex);
}

}  // namespace

// Forces `result` onto the next `count` calls of the entry point `name` (count 0 clears it).
COP_EXPORT void CopSim_InjectResult(const char* name, std::uint16_t result, std::int32_t count) {
    if (!name || std::strlen(name) >= sizeof(Injection::name)) return;
    std::lock_guard lock(g_injectionMutex);
    Injection* slot = nullptr;
    for (auto& i : g_injections) {
        if (std::strcmp(i.name, name) == 0) {
            slot = &i;
            break;
        }
    }
    for (auto& i : g_injections) {
        if (!slot && i.count <= 0) slot = &i;
    }
    if (!slot) return;
    std::strcpy(slot->name, name);
    slot->result = result;
    slot->count = count;
}

#if COP_GENERATION == 4
// Generation 4: the low byte of the board selection is the board index.
COP_EXPORT std::uint16_t COP_InitBoard(std::uint16_t* board, std::uintptr_t boardSelect, std::uintptr_t) {
    return openBoard("COP_InitBoard", board, static_cast<int>(boardSelect & 0xFF));
}
#else
COP_EXPORT std::uint16_t COP_InitBoard(std::uint16_t* board, std::uintptr_t boardSelect, std::uintptr_t,
                                       std::uint32_t) {
    int index = 0;
    if (boardSelect) index = reinterpret_cast<const CopBoardSelect*>(boardSelect)->boardIndex;
    return openBoard("COP_InitBoard", board, index);
}
#endif

COP_EXPORT std::uint16_t COP_InitInterface(std::uint16_t board, std::uint8_t bitTiming, std::uint8_t masterNode,
                                           std::uint8_t, std::uint16_t heartbeatTime, std::uint32_t) {
    return onBoard("COP_InitInterface", board,
                   [&](CopBoard& b) { return b.initInterface(bitTiming, masterNode, heartbeatTime); });
}

COP_EXPORT std::uint16_t COP_DefineCallbacks(std::uint16_t board, CopHandler pdo, CopHandler emergency,
                                             CopHandler event, CopHandler sync) {
    return onBoard("COP_DefineCallbacks", board,
                   [&](CopBoard& b) { return b.defineCallbacks(pdo, emergency, event, sync); });
}

COP_EXPORT std::uint16_t COP_SetSDOTimeOut(std::uint16_t board, std::uint16_t milliseconds) {
    return onBoard("COP_SetSDOTimeOut", board, [&](CopBoard& b) { return b.setSdoTimeOut(milliseconds); });
}

COP_EXPORT std::uint16_t COP_SetCommTimeOut(std::uint16_t board, std::uint16_t milliseconds) {
    return onBoard("COP_SetCommTimeOut", board, [&](CopBoard& b) { return b.setCommTimeOut(milliseconds); });
}

COP_EXPORT std::uint16_t COP_AddNode(std::uint16_t board, std::uint8_t node, std::uint8_t monitorKind,
                                     std::uint16_t monitorTime, std::uint8_t lifeFactor) {
    return onBoard("COP_AddNode", board,
                   [&](CopBoard& b) { return b.addNode(node, monitorKind, monitorTime, lifeFactor); });
}

COP_EXPORT std::uint16_t COP_CreatePDO(std::uint16_t board, std::uint8_t node, std::uint8_t pdo,
                                       std::uint8_t direction, std::uint8_t transmission, std::uint8_t length,
                                       std::uint16_t cobId) {
    return onBoard("COP_CreatePDO", board, [&](CopBoard& b) {
        return b.createPdo(node, pdo, direction, transmission, length, cobId);
    });
}

COP_EXPORT std::uint16_t COP_ResetComm(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_ResetComm", board, [&](CopBoard& b) { return b.nmt(0x82, node); });
}

COP_EXPORT std::uint16_t COP_SearchNode(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_SearchNode", board, [&](CopBoard& b) { return b.searchNode(node); });
}

COP_EXPORT std::uint16_t COP_WriteSDO(std::uint16_t board, std::uint8_t node, std::uint8_t, std::uint8_t,
                                      std::uint16_t index, std::uint8_t subIndex, std::uint32_t length,
                                      const void* data, std::uintptr_t) {
    return onBoard("COP_WriteSDO", board,
                   [&](CopBoard& b) { return b.writeSdo(node, index, subIndex, length, data); });
}

COP_EXPORT std::uint16_t COP_StartNode(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_StartNode", board, [&](CopBoard& b) { return b.nmt(0x01, node); });
}

#ifndef COP_WITHOUT_StopNode
COP_EXPORT std::uint16_t COP_StopNode(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_StopNode", board, [&](CopBoard& b) { return b.nmt(0x02, node); });
}
#endif

#ifndef COP_WITHOUT_ResetNode
COP_EXPORT std::uint16_t COP_ResetNode(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_ResetNode", board, [&](CopBoard& b) { return b.nmt(0x81, node); });
}
#endif

COP_EXPORT std::uint16_t COP_EnterPreOperational(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_EnterPreOperational", board, [&](CopBoard& b) { return b.nmt(0x80, node); });
}

COP_EXPORT std::uint16_t COP_ReleaseBoard(std::uint16_t board) {
    std::uint16_t forced;
    if (injected("COP_ReleaseBoard", forced)) return forced;
    auto b = g_boards.find(board);
    if (!b) return kCopBadBoard;
    if (b->ownsCurrentThread()) {
        g_boards.retire(board, b.get());
        return 0;
    }
    // The handlers may still be draining: they find the board until its threads have ended.
    b->shutdown();
    g_boards.take(board);
    return 0;
}

#if COP_GENERATION == 6
COP_EXPORT std::uint16_t COP_ReadPDO(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo, void* readInfo,
                                     std::uint8_t* data, void*) {
#else
COP_EXPORT std::uint16_t COP_ReadPDO(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo, void* readInfo,
                                     std::uint8_t* data) {
#endif
    return onBoard("COP_ReadPDO", board,
                   [&](CopBoard& b) { return b.readPdo(node, pdo, static_cast<std::uint8_t*>(readInfo), data); });
}

COP_EXPORT std::uint16_t COP_GetEmergencyObj(std::uint16_t board, std::uint8_t* node, std::uint16_t* code,
                                             std::uint8_t* errorRegister, std::uint8_t* data) {
    return onBoard("COP_GetEmergencyObj", board,
                   [&](CopBoard& b) { return b.getEmergency(node, code, errorRegister, data); });
}

#if COP_GENERATION == 6
COP_EXPORT std::uint16_t COP_CheckSync(std::uint16_t board, void*) {
#else
COP_EXPORT std::uint16_t COP_CheckSync(std::uint16_t board) {
#endif
    return onBoard("COP_CheckSync", board, [&](CopBoard& b) { return b.checkSync(); });
}

COP_EXPORT std::uint16_t COP_GetEvent(std::uint16_t board, std::uint8_t* kind, std::uint8_t* value,
                                      std::uint8_t* node, std::uint8_t* extra) {
    return onBoard("COP_GetEvent", board, [&](CopBoard& b) { return b.getEvent(kind, value, node, extra); });
}

COP_EXPORT std::uint16_t COP_WritePDO(std::uint16_t board, std::uint8_t node, std::uint8_t pdo,
                                      const std::uint8_t* data) {
    return onBoard("COP_WritePDO", board, [&](CopBoard& b) { return b.writePdo(node, pdo, data); });
}

COP_EXPORT std::uint16_t COP_RequestPDO(std::uint16_t board, std::uint8_t node, std::uint8_t pdo) {
    return onBoard("COP_RequestPDO", board, [&](CopBoard& b) { return b.requestPdo(node, pdo); });
}

COP_EXPORT std::uint16_t COP_ReadSDO(std::uint16_t board, std::uint8_t node, std::uint8_t, std::uint8_t,
                                     std::uint16_t index, std::uint8_t subIndex, std::uint32_t* readLength,
                                     void* buffer, std::uintptr_t) {
    return onBoard("COP_ReadSDO", board,
                   [&](CopBoard& b) { return b.readSdo(node, index, subIndex, readLength, buffer); });
}

COP_EXPORT std::uint16_t COP_DeleteNode(std::uint16_t board, std::uint8_t node) {
    return onBoard("COP_DeleteNode", board, [&](CopBoard& b) { return b.deleteNode(node); });
}

#if COP_GENERATION != 4 && !defined(COP_WITHOUT_GetStatus)
COP_EXPORT std::uint16_t COP_GetStatus(std::uint16_t board, std::uintptr_t status, std::uintptr_t lost) {
    return onBoard("COP_GetStatus", board, [&](CopBoard& b) {
        return b.getStatus(reinterpret_cast<std::uint32_t*>(status), reinterpret_cast<std::uint32_t*>(lost));
    });
}
#endif

COP_EXPORT std::uint16_t COP_GetNodeState(std::uint16_t board, std::uint8_t node, std::uint8_t* state) {
    return onBoard("COP_GetNodeState", board, [&](CopBoard& b) { return b.getNodeState(node, state); });
}
