/*
 * Tests the VCI2 board functions against a simulated line. The environment ties a board to the bus
 * "line0", and an ordinary port on that bus plays the other station. A board is prepared,
 * initialised, given its queues and started, in that order, before frames pass. Frames from the
 * peer are then read out of the receive queue, and frames the board transmits are read at the
 * peer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/can_driver/vci2.h"
#include "platform/canbus/can_bus.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

class Vci2Test : public testing::Test {
protected:
    // Entry 7/2 matches the arguments 7 and 2 given to VCI2_PrepareBoard, and line0 is the bus the
    // peer opens. Boards 98/0 and 7/1 have no entry and must not be found.
    void SetUp() override {
        ::setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        ::setenv("QV_VCI2_BOARDS", "7/2=line0", 1);
    }
    void TearDown() override {
        ::unsetenv("QV_CANBUS_DIR");
        ::unsetenv("QV_VCI2_BOARDS");
    }

    // A prepared and started board with its queues; -1 when any step failed.
    int openBoard(std::uint16_t& tx, std::uint16_t& rx) {
        // A negative result is an error; otherwise it is the handle that the later calls take as
        // 16 bits.
        int board = VCI2_PrepareBoard(7, 2, nullptr, 0, nullptr, nullptr, nullptr);
        if (board < 0) return -1;
        auto h = static_cast<std::uint16_t>(board);
        // The chain stops at the first step that fails, so the line is started only when both
        // queues exist.
        if (VCI_InitCan(h, 0, 0x03, 0x1C, 0) != VCI2_DONE ||
            VCI_ConfigQueue(h, 0, VCI2_QUEUE_TX, 50, 0, 0, 100, &tx) != VCI2_DONE ||
            VCI_ConfigQueue(h, 0, VCI2_QUEUE_RX, 50, 0, 0, 100, &rx) != VCI2_DONE || VCI_StartCan(h, 0) != VCI2_DONE)
            return -1;
        return board;
    }

    // Waits until the frames sent so far have reached the board's port.
    static int readAll(std::uint16_t board, std::uint16_t rx, std::vector<VCI2_CAN_OBJ>& out) {
        // Uses the full 300 ms even when the queue looks empty, since a frame may still be on its
        // way. It sleeps only when nothing was read, so a backlog drains without delay. A negative
        // result is passed on at once.
        auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until) {
            VCI2_CAN_OBJ obj{};
            int r = VCI_ReadQueObj(board, rx, 1, &obj);
            if (r < 0) return r;
            if (r > 0) out.push_back(obj);
            if (r == 0) std::this_thread::sleep_for(1ms);
        }
        return 0;
    }

    qvtest::TempDir dir_;
};

qv::canbus::CanFrame frame(std::uint32_t id, std::uint8_t b0) {
    qv::canbus::CanFrame f;
    f.id = id;
    f.length = 1;
    f.data[0] = b0;
    return f;
}

}  // namespace

TEST_F(Vci2Test, BoardsAreFoundOnlyWhereConfiguredAndOnce) {
    EXPECT_LT(VCI2_PrepareBoard(98, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_LT(VCI2_PrepareBoard(7, 1, nullptr, 0, nullptr, nullptr, nullptr), 0);
    int board = VCI2_PrepareBoard(7, 2, nullptr, 0, nullptr, nullptr, nullptr);
    ASSERT_GE(board, 0);
    EXPECT_LT(VCI2_PrepareBoard(7, 2, nullptr, 0, nullptr, nullptr, nullptr), 0) << "prepared twice";
    auto h = static_cast<std::uint16_t>(board);
    std::uint8_t byte = 1;
    EXPECT_EQ(VCI_TransmitObj(h, 1, 0x100, 1, &byte), VCI2_ERR_TX) << "sent before the line started";
    VCI_CancelBoard(h);
    VCI_ResetBoard(h);
    // Preparing works again after the reset, which shows that the reset gave the board back.
    int again = VCI2_PrepareBoard(7, 2, nullptr, 0, nullptr, nullptr, nullptr);
    EXPECT_GE(again, 0);
    VCI_ResetBoard(static_cast<std::uint16_t>(again));
}

TEST_F(Vci2Test, FramesPassTheAcceptanceRuleAndOverrunIsFlagged) {
    std::uint16_t tx = 0, rx = 0;
    int board = openBoard(tx, rx);
    ASSERT_GE(board, 0);
    auto h = static_cast<std::uint16_t>(board);
    auto peer = qv::canbus::openPort("line0");
    ASSERT_TRUE(peer);

    // Until a rule is set every frame is admitted; then only the one identifier.
    peer->send(frame(0x123, 1));
    std::vector<VCI2_CAN_OBJ> got;
    ASSERT_EQ(readAll(h, rx, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x123u);
    EXPECT_EQ(got[0].len_rtr, 1);

    // The line is reset while the rule changes and started again afterwards; the queue handle
    // stays in use.
    VCI_ResetCan(h, 0);
    VCI_AssignRxQueObj(h, rx, VCI2_ACCEPT_CLEAR, 0xFFFF, 0);
    ASSERT_EQ(VCI_AssignRxQueObj(h, rx, VCI2_ACCEPT_ADD, 0x5C5, 0xFFFFFFFF), VCI2_DONE);
    ASSERT_EQ(VCI_StartCan(h, 0), VCI2_DONE);
    // The two foreign ids differ from 0x5C5 in a single bit each, 0x5C4 in the lowest and 0x585 in
    // 0x40, so a rule that compares too few bits lets them in.
    for (std::uint32_t id : {0x5C4u, 0x5C5u, 0x585u, 0x5C5u}) peer->send(frame(id, static_cast<std::uint8_t>(id)));
    got.clear();
    ASSERT_EQ(readAll(h, rx, got), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x5C5u);
    EXPECT_EQ(got[1].status, 0);

    // The queue holds 50 frames; the first one kept after a loss carries the overrun flag.
    for (int i = 0; i < 60; ++i) peer->send(frame(0x5C5, static_cast<std::uint8_t>(i)));
    std::this_thread::sleep_for(100ms);
    VCI2_CAN_OBJ one{};
    // Ten of the 60 frames are lost. Taking one leaves 49 and a free place, so the 0xEE frame is
    // kept as the 50th and, as the first after the loss, bears the flag.
    ASSERT_EQ(VCI_ReadQueObj(h, rx, 1, &one), 1);  // brings the 60 frames in: 50 kept
    peer->send(frame(0x5C5, 0xEE));
    got.clear();
    ASSERT_EQ(readAll(h, rx, got), 0);
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got.back().data[0], 0xEE);
    EXPECT_EQ(got.back().status, VCI2_RX_OVERRUN);

    // What the board sends reaches the others on its line.
    std::uint8_t bytes[3] = {'k', 'M', 'x'};
    ASSERT_EQ(VCI_TransmitObj(h, tx, 0x645, 3, bytes), VCI2_DONE);
    auto seen = peer->receive(1s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, 0x645u);
    EXPECT_EQ(seen->length, 3);
    // Nine bytes are more than a CAN frame holds, so the call must report an error.
    EXPECT_EQ(VCI_TransmitObj(h, tx, 0x645, 9, bytes), VCI2_ERR_TX);
    VCI_ResetCan(h, 0);
    VCI_CancelBoard(h);
    VCI_ResetBoard(h);
}
