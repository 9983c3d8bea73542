// Acknowledge bytes and log records from controller simulators.
#include <gtest/gtest.h>

#include "heads_rig.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_init.h"
#include "netns.h"
#include "printengine/head_channels.h"
#include "printengine/print_job_control.h"
#include "printengine/qvhc_commands.h"

using namespace engine_test;
using namespace printengine;

namespace {

// Two heads of one row: colour 1 on board 1, colour 2 on board 2 of controller 1; the job uses both.
struct ChannelsRig : HeadsRig {
    ChannelsRig() : HeadsRig(1) {
        Layout(2, 1);
        Inks(2, "", 0);
        // A constructor cannot end a test, so the outcome is kept in ok, which each test asserts
        // first. The steps stop at the first failure, and the heads must have reached state 3.
        ok = StartSims() && Init() && HeadsState.load() == 3;
        // Controller and board count from 0 here: {0, 1} is board 2 of controller 1.
        JobBoardMap[0][0] = {0, 0};
        JobBoardMap[1][0] = {0, 1};
        JobActiveRows = 1;
        // The semaphores and counters are global, so counts left by start-up or an earlier test
        // are cleared.
        MachineSwatheSemaphore().Reset();
        SwatheDoneSemaphore.Reset();
        ClearSwatheCounters();
    }
    // Sends the bytes, then a block acknowledge after them: once that is seen, the bytes before it are.
    bool Acks(const std::vector<std::pair<int, int>>& acks) {
        for (auto [board, byte] : acks)
            if (!sims[0]->SendAck(board, static_cast<std::uint8_t>(byte))) return false;
        // Each board has its own reader thread, so order holds only within one board and both need
        // a closing block acknowledge.
        for (int b = 0; b < 2; ++b) {
            // Reset before sending, or a signal left from an earlier round would end the wait too
            // soon.
            ShmAckEvent[0][b].Reset();
            if (!sims[0]->SendAck(b, kAckBlock) || !ShmAckEvent[0][b].Wait(Designed(100000))) return false;
        }
        return true;
    }
    // Sends the records, then a text after them, and waits for that text.
    bool Records(const std::function<void()>& send) {
        // The running number makes each text unique, so a line from an earlier call cannot end the
        // wait.
        static int sentinel = 0;
        const std::string text = "sentinel " + std::to_string(++sentinel);
        // The capture starts before the records are sent, so that no line is missed.
        qvtest::LogRingCapture log;
        send();
        if (!sims[0]->SendLogText(text)) return false;
        return qvtest::eventually([&] {
            auto lines = log.Lines();
            return std::find(lines.begin(), lines.end(), "QVHC1 " + text) != lines.end();
        });
    }
    bool ok = false;
};

int opcodeCount(const dravmaster::Controller& sim, int opcode) {
    int n = 0;
    for (const auto& r : sim.OpcodeLog()) n += r.opcode == opcode;
    return n;
}

}  // namespace

TEST(HeadChannels, AcknowledgeBytes) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    ChannelsRig rig;
    ASSERT_TRUE(rig.ok);
    struct Case {
        const char* name;
        int jobState;
        std::vector<std::pair<int, int>> acks;  // board, byte
        int released;                           // the machine's swathe semaphore afterwards
        std::vector<std::array<int, 4>> errors;
        bool statusRead;
    };
    // The cases build on each other: the swathe released by the second keeps the count at 1 to the
    // end. Bytes 101 and 255 raise error 224 with controller and board counted from 1, so board
    // index 1 gives {224, 1, 2, 0}, while 100 still passes. In job state 6 the same kinds of byte
    // raise nothing.
    const std::vector<Case> cases = {
        {"one board of the row: nothing yet", 5, {{0, 1}}, 0, {}, false},
        {"the other board: one swathe", 5, {{1, 1}}, 1, {}, false},
        {"0, 5 and 100 change nothing", 5, {{0, 0}, {0, 5}, {1, 100}}, 1, {}, false},
        {"communication failure", 5, {{0, 3}}, 1, {{224, 0, 0, 0}}, true},
        {"head errors", 5, {{0, 101}, {1, 255}}, 1, {{224, 1, 1, 0}, {224, 1, 2, 0}}, true},
        {"neither while aborting", 6, {{0, 3}, {1, 200}}, 1, {}, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        JobState = t.jobState;
        rig.app.ClearErrors();
        // Without this, a status read (opcode 29) of an earlier case would be counted again.
        rig.sims[0]->ClearLog();
        ASSERT_TRUE(rig.Acks(t.acks));
        EXPECT_EQ(MachineSwatheSemaphore().Count(), t.released);
        auto errors = rig.app.Errors();  // each board has its own reader thread
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, t.errors);
        EXPECT_EQ(opcodeCount(*rig.sims[0], 29) > 0, t.statusRead);
    }
    EXPECT_EQ(BoardErrorFlags[0][0].load(), kHeadErrorFlag);
    EXPECT_EQ(BoardErrorFlags[0][1].load(), kHeadErrorFlag);
    {
        std::lock_guard lock(SwatheCounterMutex);
        // Only the two bytes of value 1 count; neither the other bytes nor the closing block
        // acknowledges do.
        EXPECT_EQ(AcknowledgesReceived, 2);
    }
    JobState = 0;
}

// The threshold is the number of swathes, at most 3: a job of 2 starts on swathe 2, a job of 7 on
// swathe 3.
TEST(HeadChannels, StartThresholdSendsCommandFourteenAndStartsPrinting) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    ChannelsRig rig;
    ASSERT_TRUE(rig.ok);
    JobState = 2;
    struct Case {
        int totalSwathes;
        int startsOnSwathe;
    };
    for (const Case& t : {Case{2, 2}, Case{7, 3}}) {
        SCOPED_TRACE(t.totalSwathes);
        ClearSwatheCounters();
        {
            std::lock_guard lock(SwatheCounterMutex);
            SwatheStartThreshold = std::min(t.totalSwathes, 3);
        }
        // threadStarts runs on over both cases, so the checks compare with its value from before.
        const int starts = PrintJobControl::threadStarts.load();
        // Runs on to swathe 4, past both thresholds, to show that command 14 and the thread start
        // come once and are not repeated.
        for (int swathe = 1; swathe <= 4; ++swathe) {
            rig.sims[0]->ClearLog();
            ASSERT_TRUE(rig.Acks({{0, 1}, {1, 1}}));
            const bool now = swathe == t.startsOnSwathe;
            EXPECT_EQ(opcodeCount(*rig.sims[0], 14), now ? 1 : 0) << swathe;
            EXPECT_EQ(PrintJobControl::threadStarts.load(), starts + (swathe >= t.startsOnSwathe ? 1 : 0)) << swathe;
        }
    }
    JobState = 0;
}

TEST(HeadChannels, SwatheDoneWaitsOnlyForKnownBoards) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    ChannelsRig rig;
    ASSERT_TRUE(rig.ok);
    BoardState[0][1] = 0;  // board 2 unknown: counted, not awaited
    // The byte of board 2 raises its own count but releases nothing; board 1, the only one
    // awaited, then completes the swathe.
    ASSERT_TRUE(rig.Acks({{1, 2}}));
    EXPECT_EQ(SwatheDoneSemaphore.Count(), 0);
    ASSERT_TRUE(rig.Acks({{0, 2}}));
    EXPECT_EQ(SwatheDoneSemaphore.Count(), 1);
    // Declared after the rig, so the lock is released before the rig is torn down.
    std::lock_guard lock(SwatheCounterMutex);
    EXPECT_EQ(SwathesDone[0][1], 1);
    EXPECT_EQ(SwathesDoneEverywhere, 1);
}

TEST(HeadChannels, LogRecords) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    ChannelsRig rig;
    ASSERT_TRUE(rig.ok);
    qvtest::LogRingCapture log;
    // Every board has a value of its own, so a value stored under the wrong board would show.
    const std::int32_t temperatures[8] = {4000, 4100, 4200, 4300, 4400, 4500, 4600, 4700};
    const std::int32_t counters[8] = {11, 22, 33, 44, 55, 66, 77, 88};
    const std::int32_t rates[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t extra[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    const std::int32_t unusedBoard[8] = {0, 0, 0, 0, 0, 9, 0, 0};  // board 6 serves no head
    const std::int32_t failing[8] = {0, 5, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(rig.Records([&] {
        rig.sims[0]->SendLogText("hello from the controller");
        rig.sims[0]->SendLogText(std::string(120, 'x'));  // no zero: the text ends with its field
        rig.sims[0]->SendLogRecord(4, temperatures);
        rig.sims[0]->SendLogRecord(3, counters);
        // Kind 5 carries its transfer rates in the extra bytes: TransferRates is checked against
        // extra, not against rates.
        rig.sims[0]->SendLogRecord(5, rates, extra);
        rig.sims[0]->SendLogRecord(9, failing);  // a kind nobody uses
        rig.sims[0]->SendLogRecord(1, unusedBoard);
    }));
    auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "QVHC1 hello from the controller"), lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("QVHC1 xxxxxxxx", 0) == 0 && l.find_first_not_of('x', 6) == std::string::npos; }),
              lines.end());
    for (int b = 0; b < 8; ++b) {
        // Temperatures are stored by port code: boards 1 to 8 of controller 1 are entries 11 to
        // 18.
        EXPECT_EQ(HeadTemperatures[11 + b].load(), temperatures[b]);
        EXPECT_EQ(BoardCounters[0][b].load(), counters[b]);
        EXPECT_EQ(TransferRates[0][b].load(), extra[b]);
    }
    EXPECT_EQ(HeadEncoders[5].load(), 66);
    // Neither the unknown kind 9 nor the fault on board 6 changes the head state or raises an
    // error.
    EXPECT_EQ(HeadsState.load(), 3);
    EXPECT_TRUE(rig.app.Errors().empty());

    // A fault on a board in use: failed once, error 226 with the kind and the port.
    ASSERT_TRUE(rig.Records([&] {
        rig.sims[0]->SendLogRecord(1, failing);
        rig.sims[0]->SendLogRecord(2, failing);
    }));
    EXPECT_EQ(HeadsState.load(), 7);
    EXPECT_EQ(HeadsStatusText(), "<Head failure!>");
    // Kinds 1 and 2 both report board 2, port 12, but only the first raises an error, as the heads
    // have failed by the second.
    EXPECT_EQ(rig.app.Errors(), (std::vector<std::array<int, 4>>{{226, 1, 12, 0}}));
    EXPECT_EQ(BoardErrorFlags[0][1].load(), 5u);

    // The controller follows a temperature set point and reports it.
    HeadsState = 3;
    // Controller 0 and board 1 are port 12, so 4550 replaces the 4100 stored there before.
    ASSERT_TRUE(rig.Records([&] { QVHC_SetTemperature(0, 1, 4550); }));
    EXPECT_EQ(HeadTemperatures[12].load(), 4550);
}

// A first byte of 1 marks a text, which starts at byte 8. A data record has its kind at byte 12,
// eight 32-bit values from byte 16 and eight single bytes from 48, so data[7] starts at 16 + 7 * 4
// = 44.
TEST(HeadChannels, LogRecordLayout) {
    std::uint8_t bytes[kLogRecordBytes] = {};
    bytes[0] = 1;
    std::memcpy(bytes + 8, "abc", 3);
    // The zero at byte 11 ends the text, so the 4 behind it belongs neither to the text nor to a
    // kind.
    bytes[12] = 4;  // a text with a kind number where a data record keeps it
    QVHC_LogRecord r = DecodeLogRecord(bytes);
    EXPECT_TRUE(r.isText);
    EXPECT_EQ(r.text, std::string("abc\0\0\0\0", 4).substr(0, 3));
    // Clearing the first byte as well turns the buffer into a data record.
    std::memset(bytes, 0, sizeof bytes);
    bytes[12] = 5;
    bytes[16] = 7;
    bytes[44] = 9;
    bytes[48] = 3;
    bytes[55] = 4;
    r = DecodeLogRecord(bytes);
    EXPECT_FALSE(r.isText);
    EXPECT_EQ(r.kind, 5);
    EXPECT_EQ(r.data[0], 7);
    EXPECT_EQ(r.data[7], 9);
    EXPECT_EQ(r.extra[0], 3);
    EXPECT_EQ(r.extra[7], 4);
}
