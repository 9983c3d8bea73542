#pragma once
// Entry points of the CANopen master libraries ("cop40un6", "XatCOP50-64", "XatCOP60-64"), as the
// controller binds them by name. Every entry point returns a 16-bit result, 0 for success.
#include <cstdint>

namespace qv::cop {

using CopHandler = void (*)(std::uint16_t board);

// Results besides 0. The controller reads some of them by number: 4 is a write the node refused (its
// parameter text), 9 ends a drain, 17 asks for a retry, and the board initialisation failures carry the
// negative codes its init-failure texts are registered under.
enum CopError : std::uint16_t {
    kCopBadBoard = 1,          // no board open under that handle
    kCopBadArgument = 2,
    kCopNotReady = 3,          // interface not initialised yet
    kCopSdoAborted = 4,        // the node aborted the SDO transfer: it refuses the object or the value
    kCopTimeout = 5,           // SDO or search without answer
    kCopUnknownNode = 6,       // the node was not added
    kCopBufferTooSmall = 7,
    kCopUnknownPdo = 8,
    kCopNoMoreData = 9,        // queue drained
    kCopBusError = 10,         // the CAN port refused the frame
    kCopSdoProtocol = 12,      // the node answered out of the SDO protocol; the transfer was aborted
    kCopTxBusy = 17,           // generation 6: transmit queue full, try again
    kCopInterfaceNotFound = 0xFFDE,  // -34: the board's CAN line cannot be opened
    kCopBoardInUse = 0xFFDB,         // -37: every board handle is taken
};

// `monitorKind` of COP_AddNode.
enum CopMonitor : std::uint8_t { kCopMonitorNone = 0, kCopMonitorGuarding = 1, kCopMonitorHeartbeat = 2 };

// `direction` of COP_CreatePDO, seen from the master.
enum CopPdoDirection : std::uint8_t { kCopPdoInput = 0, kCopPdoOutput = 1 };

// Event kinds of COP_GetEvent (first byte); the second byte is the value, the third the node id.
enum CopEventKind : std::uint8_t {
    kCopEventNodeState = 1,  // value: kCopNodeGuardingLost, kCopNodeBootUp, kCopNodeHeartbeatLost
    kCopEventDataLink = 2,   // value: one of the data-link bits below
    kCopEventTxPdo = 3,
    kCopEventRxPdo = 4,
    kCopEventQueueOverrun = 5,
};
enum CopNodeEvent : std::uint8_t { kCopNodeGuardingLost = 1, kCopNodeBootUp = 2, kCopNodeHeartbeatLost = 3 };
enum CopDataLinkBit : std::uint8_t {
    kCopLinkRxQueueOverrun = 1,
    kCopLinkCanOverrun = 2,
    kCopLinkBusOff = 4,
    kCopLinkTxQueueOverrun = 32,
};

// NMT states reported by COP_GetNodeState.
enum CopNodeState : std::uint8_t {
    kCopStateBootUp = 0x00,
    kCopStateStopped = 0x04,
    kCopStateOperational = 0x05,
    kCopStatePreOperational = 0x7F,
    kCopStateUnknown = 0xFF,
};

// What `boardSelect` points at in generations 5 and 6; -1 asks the user to choose (no dialog here:
// -1 means the first board). Generation 4 passes a number whose low byte is the board index.
struct CopBoardSelect {
    std::int32_t boardType = 0;
    std::int32_t boardIndex = 0;
};

// COP_GetStatus(board, status, lost) fills two 32-bit words: the status bits below and the number
// of received frames lost to full queues.
enum CopStatusBit : std::uint32_t { kCopStatusInterfaceReady = 1 };

// The CAN line a board drives: "can" and the board index.
constexpr const char* kCopBusPrefix = "can";

extern "C" {
using COP_InitBoard4_t = std::uint16_t (*)(std::uint16_t* board, std::uintptr_t boardSelect, std::uintptr_t initArg);
using COP_InitBoard56_t = std::uint16_t (*)(std::uint16_t* board, std::uintptr_t boardSelect,
                                            std::uintptr_t initArgEx, std::uint32_t initFlags);
using COP_InitInterface_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t bitTiming, std::uint8_t masterNode,
                                              std::uint8_t options, std::uint16_t heartbeatTime,
                                              std::uint32_t flags);
using COP_DefineCallbacks_t = std::uint16_t (*)(std::uint16_t board, CopHandler pdo, CopHandler emergency,
                                                CopHandler event, CopHandler sync);
using COP_SetTimeOut_t = std::uint16_t (*)(std::uint16_t board, std::uint16_t milliseconds);
using COP_AddNode_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t monitorKind,
                                        std::uint16_t monitorTime, std::uint8_t lifeFactor);
using COP_CreatePDO_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t pdo,
                                          std::uint8_t direction, std::uint8_t transmission, std::uint8_t length,
                                          std::uint16_t cobId);
using COP_NodeOp_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node);
using COP_WriteSDO_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t first,
                                         std::uint8_t second, std::uint16_t index, std::uint8_t subIndex,
                                         std::uint32_t length, const void* data, std::uintptr_t extra);
using COP_ReleaseBoard_t = std::uint16_t (*)(std::uint16_t board);
// `readInfo` of COP_ReadPDO receives the PDO's data length as one byte.
using COP_ReadPDO45_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                                          void* readInfo, std::uint8_t* data);
using COP_ReadPDO6_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                                         void* readInfo, std::uint8_t* data, void* readExtra);
using COP_GetEmergencyObj_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t* node, std::uint16_t* code,
                                                std::uint8_t* errorRegister, std::uint8_t* data);
using COP_CheckSync45_t = std::uint16_t (*)(std::uint16_t board);
using COP_CheckSync6_t = std::uint16_t (*)(std::uint16_t board, void* readExtra);
using COP_GetEvent_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t* kind, std::uint8_t* value,
                                         std::uint8_t* node, std::uint8_t* extra);
using COP_WritePDO_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t pdo,
                                         const std::uint8_t* data);
using COP_RequestPDO_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t pdo);
using COP_ReadSDO_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t first,
                                        std::uint8_t second, std::uint16_t index, std::uint8_t subIndex,
                                        std::uint32_t* readLength, void* buffer, std::uintptr_t extra);
using COP_GetStatus_t = std::uint16_t (*)(std::uint16_t board, std::uintptr_t status, std::uintptr_t extra);
using COP_GetNodeState_t = std::uint16_t (*)(std::uint16_t board, std::uint8_t node, std::uint8_t* state);
}

}  // namespace qv::cop
