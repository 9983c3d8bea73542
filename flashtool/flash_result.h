#pragma once
// The flash tool's results: its exit code, and the texts the tool and the controller show for them.
#include <cstdint>

namespace qv::flash {

enum FlashExitCode : std::int32_t {
    FLASH_UPDATE_DONE = 0,
    FLASH_BOARD_NOT_FOUND = 1,
    FLASH_CANT_OPEN_FILE = 2,
    FLASH_FILE_CORRUPTED = 3,
    FLASH_PIPE_SETUP_ERROR = 4,  // the controller's own: the tool could not be started
    FLASH_PREPARE_BOARD_FAILED = 5,
    FLASH_INIT_CAN_FAILED = 6,
    FLASH_CONFIG_QUEUE_TX_FAILED = 7,
    FLASH_CONFIG_QUEUE_RX_FAILED = 8,
    FLASH_START_CAN_FAILED = 9,
    FLASH_READ_QUEUE_FAILED = 10,
    FLASH_RESET_SEND_FAILED = 11,
    FLASH_RESET_RECEIVE_FAILED = 12,
    FLASH_RESET_CHECK_FAILED = 13,
    FLASH_SET_RX_FILTER_FAILED = 14,
    FLASH_RECV_TIMEOUT = 15,
    FLASH_RECV_ERROR = 16,
    FLASH_SEND_ERROR = 17,
    FLASH_ECHO_ERROR = 18,
};

constexpr int FLASH_RESULT_COUNT = 19;

// Indexed by the exit code.
extern const char* const FLASH_ResultText[FLASH_RESULT_COUNT];

// The text of a result, also for codes outside the table.
const char* FLASH_ResultTextOf(int code);

}  // namespace qv::flash
