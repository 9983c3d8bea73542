#pragma once
// The VCI V2 direct CAN driver of the flash tool: boards whose CAN line 0 sits on a bus of
// platform/canbus. Results follow the driver's conventions: 1 is done, negative values are errors.
//
// Boards present: $QV_VCI2_BOARDS, a comma-separated list of "type/index=bus" (default "98/0=can0";
// an empty value means no board). Test faults: $QV_VCI2_FAULT, a comma-separated list of
// "call" or "call@n" (the n-th call of that kind and every later one fails), with call one of
// prepare, init, txqueue, rxqueue, start, read, transmit (answers -6) and busy (transmit answers 0).
#include <cstdint>

extern "C" {

// One received frame as the driver hands it out.
struct VCI2_CAN_OBJ {
    std::uint32_t time_stamp;  // milliseconds since the board was prepared
    std::uint32_t id;
    std::uint8_t len_rtr;      // bits 0-3 data length, bit 4 remote request
    std::uint8_t data[8];
    std::uint8_t status;       // VCI2_RX_OVERRUN when frames were lost before this one
};

constexpr std::uint8_t VCI2_LEN_MASK = 0x0F;
constexpr std::uint8_t VCI2_RTR_FLAG = 0x10;
constexpr std::uint8_t VCI2_RX_OVERRUN = 0x80;

constexpr int VCI2_DONE = 1;
constexpr int VCI2_ERR = -1;           // a call on an unknown board, queue or line, or a bad argument
constexpr int VCI2_ERR_NO_BOARD = -2;  // no board of that type and index
constexpr int VCI2_ERR_TX = -6;        // the frame cannot be sent
constexpr int VCI2_TX_BUSY = 0;        // the transmit queue is full: offer the frame again

constexpr std::uint8_t VCI2_QUEUE_TX = 0;
constexpr std::uint8_t VCI2_QUEUE_RX = 1;
constexpr std::uint8_t VCI2_ACCEPT_CLEAR = 0;  // drop every acceptance rule: nothing is admitted
constexpr std::uint8_t VCI2_ACCEPT_ADD = 1;    // admit identifiers matching id under mask

using VCI2_Callback = void (*)();

// Returns the board handle (0 or more) or a negative error.
int VCI2_PrepareBoard(std::int32_t boardType, std::uint16_t boardIndex, char* info, std::uint8_t infoLength,
                      VCI2_Callback interruptCallback, VCI2_Callback receiveCallback,
                      VCI2_Callback exceptionCallback);
int VCI_InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitTiming0, std::uint8_t bitTiming1,
                std::uint8_t mode);
int VCI_ConfigQueue(std::uint16_t board, std::uint8_t line, std::uint8_t kind, std::uint16_t size,
                    std::uint16_t limit, std::uint16_t time, std::uint16_t timestampResolution,
                    std::uint16_t* queueHandle);
int VCI_StartCan(std::uint16_t board, std::uint8_t line);
int VCI_ResetCan(std::uint16_t board, std::uint8_t line);
// Above 0: objects stored; 0: nothing waiting; below 0: error.
int VCI_ReadQueObj(std::uint16_t board, std::uint16_t queue, std::uint16_t count, VCI2_CAN_OBJ* objects);
int VCI_TransmitObj(std::uint16_t board, std::uint16_t queue, std::uint32_t id, std::uint8_t length,
                    const std::uint8_t* data);
int VCI_AssignRxQueObj(std::uint16_t board, std::uint16_t queue, std::uint8_t mode, std::uint32_t id,
                       std::uint32_t mask);
int VCI_CancelBoard(std::uint16_t board);
int VCI_ResetBoard(std::uint16_t board);
// Why the board's line could not start, empty when no reason is known; valid until the board's next call.
const char* VCI2_ErrorText(std::uint16_t board);

}  // extern "C"
