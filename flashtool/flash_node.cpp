/*
 * Writes a prepared plan into one node by way of a CAN adapter and the node's boot loader.
 * FLASH_Node opens the first adapter that answers, sets up the line, asks for a reset if wanted,
 * and then runs the handshake and the transfer. The functions share the transfer state g, so their
 * order matters: CAN_SetRxFilter fixes the one id CAN_Recv accepts, and the handshake sets the
 * block counters that CAN_SendChecked uses. During the transfer the node answers each full block
 * with the sum of its bytes, and a mismatch ends the run.
 */
#include "flashtool/flash_node.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "platform/can_driver/vci2.h"

namespace qv::flash {

namespace {

constexpr std::int32_t kBoardTypes[] = {98, 7, 10, 100, 0, -1};
constexpr std::uint16_t kBoardIndexes = 10;
constexpr std::uint8_t kLine = 0;
constexpr std::uint8_t kBitTiming0 = 0x03;  // 125 kbit/s
constexpr std::uint8_t kBitTiming1 = 0x1C;
constexpr std::uint16_t kQueueSize = 50;
constexpr std::uint16_t kTimestampResolution = 100;
constexpr int kResetRetries = 5;

constexpr std::uint32_t kResetRequestId = 0x600;
constexpr std::uint32_t kResetReplyId = 0x580;
constexpr std::uint32_t kBootReplyId = 0x5C0;
constexpr std::uint32_t kBootRequestId = 0x640;
constexpr std::uint8_t kResetRequest[8] = {0x2F, 0x00, 0x48, 0x00, 0x28, 0x00, 0x00, 0x00};
constexpr std::uint8_t kResetReply[4] = {0x60, 0x00, 0x48, 0x00};
constexpr std::uint8_t kReady = 'k';
constexpr std::uint8_t kHandshake = 'M';
constexpr std::uint8_t kErased = 'h';
constexpr std::uint8_t kEndMarker = 0x04;
constexpr int kBlockSize = 80;
// A node that kept announcing itself while we were busy may have queued many ready messages; a bound still
// stops a node that never answers the handshake.
constexpr int kReadyRepeatsSkipped = 50;

constexpr int kResetReplySteps = 30;
constexpr int kReadySteps = 100;
constexpr int kHandshakeSteps = 20;
constexpr int kEraseSteps = 200;
constexpr int kEchoSteps = 20;

// An empty receive queue is asked again after this pause rather than in a tight loop.
constexpr auto kPollPause = std::chrono::microseconds(100);

// The transfer state of the one run in this process.
struct Transfer {
    std::int32_t node = 0;
    std::uint16_t board = 0;
    std::uint16_t txQueue = 0;
    std::uint16_t rxQueue = 0;
    std::int32_t expectedId = 0;
    std::int32_t blockSize = 0;
    // Bytes sent since the last echo, and below their sum modulo 256; both carry over from one
    // record to the next.
    std::int32_t bytesInBlock = 0;
    std::uint8_t blockSum = 0;
    bool verbose = false;
    FlashTiming timing;
};

Transfer g;

void diag(const char* format, ...) {
    if (!g.verbose) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// Offers the frame until the driver takes it; false when it refuses it or its queue stays full.
bool sendFrame(std::uint32_t id, const std::uint8_t* bytes, std::uint8_t count) {
    // One deadline covers all tries. It is looked at only after the driver reported busy, so a
    // frame is offered at least once.
    auto giveUp = std::chrono::steady_clock::now() + g.timing.resendLimit;
    for (;;) {
        int r = VCI_TransmitObj(g.board, g.txQueue, id, count, bytes);
        if (r == VCI2_ERR_TX) return false;
        if (r != VCI2_TX_BUSY) return true;
        if (std::chrono::steady_clock::now() >= giveUp) {
            diag("VCI transmit queue stays full\n");
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

// Waits up to n receive steps, so 20 steps of 100 ms are 2 s, for one data frame with the expected
// id. A frame with another id, a remote frame or an overrun ends the wait with an error instead of
// being skipped.
FlashExitCode CAN_Recv(std::uint8_t buffer[8], int n) {
    auto start = std::chrono::steady_clock::now();
    auto limit = g.timing.recvStep * n;
    for (;;) {
        VCI2_CAN_OBJ obj{};
        int r = VCI_ReadQueObj(g.board, g.rxQueue, 1, &obj);
        // Time is checked only while the queue is empty, so a frame already waiting is still taken
        // after the limit.
        if (r == 0) {
            if (std::chrono::steady_clock::now() - start > limit) {
                diag("CAN_Recv timeout\n");
                return FLASH_RECV_TIMEOUT;
            }
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        if (r < 0) {
            diag("VCI_ReadQueObj error code %d\n", r);
            return FLASH_RECV_ERROR;
        }
        if (obj.status == VCI2_RX_OVERRUN) {
            diag("VCI_ReadQueObj Queue Overrun\n");
            return FLASH_RECV_ERROR;
        }
        if (obj.id != static_cast<std::uint32_t>(g.expectedId)) {
            diag("VCI_ReadQueObj Unexpected ID\n");
            return FLASH_RECV_ERROR;
        }
        if (obj.len_rtr & VCI2_RTR_FLAG) {
            diag("VCI_ReadQueObj Unexpected RTR\n");
            return FLASH_RECV_ERROR;
        }
        int length = std::min<int>(obj.len_rtr & VCI2_LEN_MASK, 8);
        // Clearing first means callers that test buffer[0] see 0 after an empty frame, not an old
        // byte.
        std::fill(buffer, buffer + 8, 0);
        std::copy(obj.data, obj.data + length, buffer);
        return FLASH_UPDATE_DONE;
    }
}

// Leaves base + node as the one accepted id, for example 0x5C0 + 5 = 0x5C5. The line is stopped
// while the filter changes and started again afterwards.
FlashExitCode CAN_SetRxFilter(std::uint32_t base) {
    g.expectedId = static_cast<std::int32_t>(base) + g.node;
    bool ok = VCI_ResetCan(g.board, kLine) == VCI2_DONE;
    VCI_AssignRxQueObj(g.board, g.rxQueue, VCI2_ACCEPT_CLEAR, 0xFFFF, 0);
    // The call stands before && ok so that it runs even after an earlier failure; likewise the
    // start below.
    ok = VCI_AssignRxQueObj(g.board, g.rxQueue, VCI2_ACCEPT_ADD, static_cast<std::uint32_t>(g.expectedId),
                            0xFFFFFFFFu) == VCI2_DONE && ok;
    ok = VCI_StartCan(g.board, kLine) == VCI2_DONE && ok;
    return ok ? FLASH_UPDATE_DONE : FLASH_SET_RX_FILTER_FAILED;
}

// Needs the block size from FLASH_Handshake. With 76 of 80 bytes already in the block, an 8-byte
// piece goes out as 4 bytes, then the echo is awaited, then the other 4 open the next block.
FlashExitCode CAN_SendChecked(const std::uint8_t* bytes, std::uint8_t count) {
    std::uint32_t id = kBootRequestId + static_cast<std::uint32_t>(g.node);
    // A frame that completes a block is split at the boundary, and the node's echo is awaited between.
    while (count > 0) {
        auto n = static_cast<std::uint8_t>(std::min<int>(count, g.blockSize - g.bytesInBlock));
        for (int i = 0; i < n; ++i) g.blockSum = static_cast<std::uint8_t>(g.blockSum + bytes[i]);
        g.bytesInBlock += n;
        if (!sendFrame(id, bytes, n)) return FLASH_SEND_ERROR;
        bytes += n;
        count = static_cast<std::uint8_t>(count - n);
        // A block left unfinished gets no echo yet; the next call goes on filling it.
        if (g.bytesInBlock < g.blockSize) continue;
        std::uint8_t echo[8];
        if (CAN_Recv(echo, kEchoSteps) != FLASH_UPDATE_DONE || echo[0] != g.blockSum) {
            diag("Echo error\n");
            return FLASH_ECHO_ERROR;
        }
        g.blockSum = 0;
        g.bytesInBlock = 0;
    }
    return FLASH_UPDATE_DONE;
}

// Meets the node's ready message with the ready and handshake bytes, then waits for the handshake
// to come back and for the erase to finish. It must come before CAN_SendChecked is used.
FlashExitCode FLASH_Handshake() {
    CAN_SetRxFilter(kBootReplyId);
    std::uint8_t buffer[8];
    do {
        if (FlashExitCode r = CAN_Recv(buffer, kReadySteps); r != FLASH_UPDATE_DONE) return r;
    } while (buffer[0] != kReady);
    g.blockSize = kBlockSize;
    g.bytesInBlock = 0;
    g.blockSum = 0;
    std::uint32_t id = kBootRequestId + static_cast<std::uint32_t>(g.node);
    // Sent with sendFrame, so these two bytes stay out of the first block's count and sum.
    if (!sendFrame(id, &kReady, 1) || !sendFrame(id, &kHandshake, 1)) return FLASH_SEND_ERROR;
    // A ready message the node repeated before it heard ours is no answer to the handshake.
    int repeats = 0;
    // Up to 50 repeats are skipped; the 51st ends the loop and fails the comparison below.
    do {
        if (CAN_Recv(buffer, kHandshakeSteps) != FLASH_UPDATE_DONE) return FLASH_BOARD_NOT_FOUND;
    } while (buffer[0] == kReady && ++repeats <= kReadyRepeatsSkipped);
    if (buffer[0] != kHandshake) return FLASH_BOARD_NOT_FOUND;
    if (CAN_Recv(buffer, kEraseSteps) != FLASH_UPDATE_DONE || buffer[0] != kErased) return FLASH_BOARD_NOT_FOUND;
    return FLASH_UPDATE_DONE;
}

FlashExitCode FLASH_SendFile(const FirmwarePlan& plan) {
    std::uintmax_t consumed = 0;
    std::uintmax_t dots = 0;
    for (const auto& record : plan.records) {
        std::vector<std::uint8_t> bytes = record.wireBytes();
        // The count travels in its own frame, then the rest in pieces of up to 8: a record of 05
        // 12 34 AA BB makes frames of 1 and 4 bytes, unless a block boundary splits one.
        if (FlashExitCode r = CAN_SendChecked(bytes.data(), 1); r != FLASH_UPDATE_DONE) return r;
        for (std::size_t at = 1; at < bytes.size(); at += 8) {
            auto chunk = static_cast<std::uint8_t>(std::min<std::size_t>(8, bytes.size() - at));
            if (FlashExitCode r = CAN_SendChecked(bytes.data() + at, chunk); r != FLASH_UPDATE_DONE) return r;
        }
        consumed += record.share;
        // One dot stands for each percent of the file. Lines that are not sent add no share, so
        // the count can stay below 100.
        std::uintmax_t percent = plan.fileSize ? consumed * 100 / plan.fileSize : 100;
        bool printed = false;
        for (; dots < percent; ++dots, printed = true) std::fputc('.', stdout);
        if (printed) std::fflush(stdout);
    }
    // The marker passes through the block sum like data, so the final echo covers it as well as
    // the bytes since the last full block.
    if (FlashExitCode r = CAN_SendChecked(&kEndMarker, 1); r != FLASH_UPDATE_DONE) return r;
    std::uint8_t echo[8];
    if (CAN_Recv(echo, kEchoSteps) != FLASH_UPDATE_DONE || echo[0] != g.blockSum) {
        diag("Final echo error\n");
        return FLASH_ECHO_ERROR;
    }
    std::fputc('.', stdout);
    std::fflush(stdout);
    diag("\n");
    return FLASH_UPDATE_DONE;
}

// Gives back the board in g; a retry has to do this before it prepares the same board again.
void closeBoard() {
    VCI_ResetCan(g.board, kLine);
    VCI_CancelBoard(g.board);
    VCI_ResetBoard(g.board);
}

// Line set-up on the prepared board.
FlashExitCode setUpLine() {
    if (int r = VCI_InitCan(g.board, kLine, kBitTiming0, kBitTiming1, 0); r != VCI2_DONE) {
        diag("VCI_InitCan error code %d\n", r);
        return FLASH_INIT_CAN_FAILED;
    }
    if (int r = VCI_ConfigQueue(g.board, kLine, VCI2_QUEUE_TX, kQueueSize, 0, 0, kTimestampResolution, &g.txQueue);
        r != VCI2_DONE) {
        diag("VCI_ConfigQueue(TX) error code %d\n", r);
        return FLASH_CONFIG_QUEUE_TX_FAILED;
    }
    if (int r = VCI_ConfigQueue(g.board, kLine, VCI2_QUEUE_RX, kQueueSize, 0, 0, kTimestampResolution, &g.rxQueue);
        r != VCI2_DONE) {
        diag("VCI_ConfigQueue(RX) error code %d\n", r);
        return FLASH_CONFIG_QUEUE_RX_FAILED;
    }
    if (int r = VCI_StartCan(g.board, kLine); r != VCI2_DONE) {
        diag("VCI_StartCan error code %d\n", r);
        if (const char* why = VCI2_ErrorText(g.board); *why) diag("%s\n", why);
        return FLASH_START_CAN_FAILED;
    }
    // Empties the receive queue so that frames from before the run are not taken for answers; a
    // read error ends the set-up.
    for (;;) {
        VCI2_CAN_OBJ obj{};
        int r = VCI_ReadQueObj(g.board, g.rxQueue, 1, &obj);
        if (r == 0) break;
        if (r < 0) {
            diag("VCI_ReadQueObj error code %d\n", r);
            return FLASH_READ_QUEUE_FAILED;
        }
    }
    return FLASH_UPDATE_DONE;
}

// Success means only that the node confirmed the request; the ready message is awaited later, in
// FLASH_Handshake.
FlashExitCode resetIntoBootLoader() {
    CAN_SetRxFilter(kResetReplyId);
    if (!sendFrame(kResetRequestId + static_cast<std::uint32_t>(g.node), kResetRequest, sizeof kResetRequest))
        return FLASH_RESET_SEND_FAILED;
    std::uint8_t reply[8];
    if (CAN_Recv(reply, kResetReplySteps) != FLASH_UPDATE_DONE) return FLASH_RESET_RECEIVE_FAILED;
    if (!std::equal(std::begin(kResetReply), std::end(kResetReply), reply)) return FLASH_RESET_CHECK_FAILED;
    return FLASH_UPDATE_DONE;
}

}  // namespace

FlashExitCode FLASH_Node(std::int32_t node, const FirmwarePlan& plan, bool reset, bool verbose,
                         const FlashTiming& timing) {
    // Nothing carries over from an earlier run, which also means that two runs must not overlap.
    g = Transfer{};
    g.node = node;
    g.verbose = verbose;
    g.timing = timing;

    std::int32_t boardType = -1;
    std::uint16_t boardIndex = 0;
    int handle = -1;
    // Five types with ten indexes each give at most 50 tries; the first non-negative handle ends
    // both loops.
    for (const std::int32_t* type = kBoardTypes; *type != -1 && handle < 0; ++type) {
        for (std::uint16_t index = 0; index < kBoardIndexes; ++index) {
            diag("Trying board type %d index %d\n", *type, index);
            handle = VCI2_PrepareBoard(*type, index, nullptr, 0, nullptr, nullptr, nullptr);
            if (handle >= 0) {
                boardType = *type;
                boardIndex = index;
                break;
            }
        }
    }
    if (handle < 0) return FLASH_BOARD_NOT_FOUND;
    g.board = static_cast<std::uint16_t>(handle);

    FlashExitCode result = FLASH_UPDATE_DONE;
    // The first attempt plus five retries make six at most. Only a failed reset is retried, on a
    // board closed and prepared anew; a line set-up error ends the loop at once.
    for (int retries = 0;; ++retries) {
        result = setUpLine();
        if (result != FLASH_UPDATE_DONE || !reset) break;
        result = resetIntoBootLoader();
        if (result == FLASH_UPDATE_DONE || retries == kResetRetries) break;
        closeBoard();
        handle = VCI2_PrepareBoard(boardType, boardIndex, nullptr, 0, nullptr, nullptr, nullptr);
        // closeBoard has already run, so there is nothing to give back on this path.
        if (handle < 0) {
            diag("VCI2_PrepareBoard failed (index=%d handle=%d)\n", boardIndex, handle);
            return FLASH_PREPARE_BOARD_FAILED;
        }
        g.board = static_cast<std::uint16_t>(handle);
    }
    if (result == FLASH_UPDATE_DONE) {
        result = FLASH_Handshake();
        if (result == FLASH_UPDATE_DONE) result = FLASH_SendFile(plan);
    }
    // Reached after a failed set-up, reset, handshake or transfer too, so the board is still
    // closed.
    closeBoard();
    return result;
}

}  // namespace qv::flash
