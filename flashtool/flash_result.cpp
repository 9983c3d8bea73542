/*
 * Gives each exit code its text and answers codes outside the table with a fixed one.
 */
#include "flashtool/flash_result.h"

namespace qv::flash {

// The position is the exit code, so the order must follow FlashExitCode; a missing entry would
// leave a null pointer at the end.
const char* const FLASH_ResultText[FLASH_RESULT_COUNT] = {
    "Update done!",
    "Board not found",
    "Can't open file",
    "File corrupted",
    "Pipe Setup Phase error",
    "VCI_PrepareBoard failed",
    "VCI_InitCan failed",
    "VCI_ConfigQueue_Tx failed",
    "VCI_ConfigQueue_Rx failed",
    "VCI_StartCan failed",
    "VCI_ReadQueObj failed",
    "CAN Reset SDO failed (Send Phase)",
    "CAN Reset SDO failed (Receive Phase)",
    "CAN Reset SDO failed (Check Phase)",
    "CAN Set Rx Filter failed",
    "CAN Recv timeout",
    "CAN Recv error",
    "CAN Send error",
    "Echo/Checksum error",
};

const char* FLASH_ResultTextOf(int code) {
    if (code < 0 || code >= FLASH_RESULT_COUNT) return "Unknown result";
    return FLASH_ResultText[code];
}

}  // namespace qv::flash
