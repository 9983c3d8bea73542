#pragma once
// The argument records of the coplib entry points. The library reads them and writes nothing into
// them; the vendor library writes through the pointers they carry.
#include <cstdint>

#include "platform/canopen_master/cop_api.h"

// Receives a zero-terminated text and its level (qvCoplibLevelName gives the level's name).
using CopLogCallback = void (*)(const char* text, std::int32_t level);

// Log levels the library uses.
constexpr std::int32_t kCopLevelInfo = 0;
constexpr std::int32_t kCopLevelError = 1;

struct CopLibParams {
    std::int32_t majorVersion = 0;  // 4, 5 or 6
    CopLogCallback log = nullptr;
};

struct CopBoardArgs {
    std::uint16_t* handle = nullptr;   // COP_InitBoard stores the board handle here
    std::uintptr_t boardSelect = 0;    // a number in generation 4, a CopBoardSelect address in 5 and 6
    std::uintptr_t initArg = 0;        // generation 4
    std::uintptr_t initArgEx = 0;      // generations 5 and 6
    std::uint32_t initFlags = 0;       // generations 5 and 6
    CopLogCallback log = nullptr;      // success texts of the board and interface initialisation
};

struct CopInterfaceArgs {
    std::uint8_t bitTiming = 2;        // CiA bit-timing index: 0 1 Mbit/s, 2 500, 3 250, 4 125 kbit/s
    std::uint8_t masterNodeId = 0;
    std::uint8_t options = 0;
    std::uint16_t heartbeatTime = 0;   // master heartbeat producer time, ms; 0 none
    std::uint32_t flags = 0;
};

struct CopCallbacks {
    qv::cop::CopHandler pdoReceived = nullptr;
    qv::cop::CopHandler emergency = nullptr;
    qv::cop::CopHandler nodeEvent = nullptr;
    qv::cop::CopHandler syncCheck = nullptr;
};

struct CopNodeArgs {
    std::uint8_t* node = nullptr;
    std::uint8_t monitorKind = 0;      // qv::cop::CopMonitor
    std::uint16_t monitorTime = 0;     // guard time or heartbeat consumer time, ms
    std::uint8_t lifeFactor = 0;
    std::uint8_t* state = nullptr;     // COP_GetNodeState
};

struct CopPdoArgs {
    std::uint8_t* number = nullptr;    // PDO number from 1
    std::uint8_t direction = 0;        // qv::cop::CopPdoDirection
    std::uint8_t transmission = 0;
    std::uint8_t length = 0;
    std::uint16_t cobId = 0;
    const std::uint8_t* data = nullptr;  // 8 bytes to send
    void* readInfo = nullptr;
    std::uint8_t* readData = nullptr;    // 8 bytes received
    void* readExtra = nullptr;           // generation 6 only
};

struct CopSdoArgs {
    std::uint8_t first = 1;
    std::uint8_t second = 0;
    std::uint16_t index = 0;
    std::uint8_t subIndex = 0;
    std::uint16_t length = 0;
    const void* data = nullptr;
    std::uintptr_t extra = 0;
    std::uint32_t* readLength = nullptr;  // buffer size on entry, bytes read on return
    void* readBuffer = nullptr;
};

struct CopEmcyArgs {
    std::uint16_t* code = nullptr;
    std::uint8_t* errorRegister = nullptr;
    std::uint8_t* data = nullptr;  // 5 manufacturer bytes
};

struct CopEventArgs {
    std::uint8_t* kind = nullptr;
    std::uint8_t* value = nullptr;
    std::uint8_t* node = nullptr;
    std::uint8_t* extra = nullptr;
};

struct CopStatusArgs {
    std::uintptr_t reserved = 0;
    std::uintptr_t status = 0;  // address of a 32-bit status word
    std::uintptr_t extra = 0;   // address of a 32-bit count of frames lost
};
