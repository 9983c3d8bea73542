// The data port's frame loop over recorded streams: what each stream starts, writes, raises and ends.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "network/rip/data_port_frames.h"
#include "rip_intake_recorder.h"

namespace {
using namespace rip_test;
using Bytes = std::vector<std::uint8_t>;

// The parameter frames most rows begin with, multi-byte values low byte first: width 16 and height
// 2, 0x0258 = 600 for both resolutions, passes 2, direction 1, pValue 7 and hq 1, then dpd 3 with
// the level list 1, 2, 3. The job starts only with the first D or L after them, so kSetUp alone
// records no call.
const Bytes kSetUp = Cat({Frame('S', Cat({Le32(16), Le32(2)})), Frame('R', {0x58, 0x02, 0x58, 0x02}),
                          Frame('P', {2, 1, 7, 1}), Frame('G', {3, 1, 2, 3})});
const Bytes kEnd = Frame('E');

// One row of the table. The calls must match in full and in order, so an empty list demands that
// nothing was recorded. Both callbacks default to doing nothing; a row that needs check has to
// spell out before as well, since members are filled in order.
struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> calls;
    std::function<void(RecordingIntake&)> before = [](RecordingIntake&) {};
    // Checks the record a frame wrote: the parameters before the start, the job after it.
    std::function<void(const JobHeader& parameters, const RecordingIntake&)> check = [](const JobHeader&, const RecordingIntake&) {};
};

std::string repeat(char c, int n) { return std::string(n, c); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Gives each stream a session of its own and compares everything the intake recorded. Streams
// without an E frame finish when the reader runs out: with no job started that adds no call, and
// with a job still receiving it shows as state 6 followed by end.
TEST(RipFrames, StreamsAsCaseTable) {
    // In the row cut short, the header already carries the first of 9 parameter bytes, so 8 more
    // are asked for and 1 is there, which raises 248/2. In the row with 9 bytes against a line
    // length of 8, the line must still be read off the stream, or its bytes would be taken for the
    // next frame header.
    const Case cases[] = {
        {"end frame with no job ends the connection", kEnd, {}},
        {"a job: set-up, rows, end", Cat({kSetUp, DataLine(0, {1, 2}), DataLine(1, {3}), Frame('L'), kEnd}),
         {"start", "slot 0", "slot 1", "commit", "end"},
         [](RecordingIntake&) {},
         [](const JobHeader&, const RecordingIntake& in) {
             EXPECT_EQ(in.job.width, 16);
             EXPECT_EQ(in.job.height, 2);
             EXPECT_EQ(in.job.xResolution, 600);
             EXPECT_EQ(in.job.passes, 2);
             EXPECT_EQ(in.job.direction, 1);
             EXPECT_EQ(in.job.pValue, 7);
             EXPECT_EQ(in.job.hq, 1);
             EXPECT_EQ(in.slots[0][1], 2);
             EXPECT_EQ(in.slots[1][0], 3);
         }},
        {"L starts the job when no D came first", Cat({kSetUp, Frame('L'), Frame('L'), kEnd}),
         {"start", "commit", "commit", "end"}},
        {"G dpd 3, L 4", Cat({kSetUp, Frame('G', {3, 1, 2, 3})}), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             EXPECT_EQ(std::vector<int>(p.levelMap, p.levelMap + 4), (std::vector<int>{0, 1, 2, 3}));
             EXPECT_EQ(p.advances[printengine::kIndexInputBits], 2);
             EXPECT_EQ(p.advances[printengine::kIndexHeadBits], 2);
         }},
        {"G dpd 3, L 1", Cat({kSetUp, Frame('G', {3})}), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             // With no list in the frame the map becomes 0, 2, 3, 4, although kSetUp had just
             // stored 1, 2, 3: a short G resets the levels rather than keeping the earlier ones.
             EXPECT_EQ(std::vector<int>(p.levelMap, p.levelMap + 4), (std::vector<int>{0, 2, 3, 4}));
         }},
        {"G dpd 4 is no extended level code", Cat({kSetUp, Frame('G', {4})}), {"error 249/3"}},
        {"G extended set", Cat({kSetUp, Frame('G', {5}), Frame('G', {7}), Frame('G', {15}), Frame('G', {13})}),
         {"error 249/3"},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             // One error for four frames: a refused code does not stop the session, so the last
             // frame still takes effect and leaves 13 with 4 input bits.
             EXPECT_EQ(p.advances[printengine::kIndexLevelCode], 13);
             EXPECT_EQ(p.advances[printengine::kIndexInputBits], 4);
         }},
        {"G extended with a level list", Cat({kSetUp, Frame('G', {8, 1})}), {"error 249/3"}},
        {"G level above 4 keeps the entries before it", Cat({kSetUp, Frame('G', {3, 2, 5, 1})}), {"error 249/3"},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             // Levels are written one by one until the bad one. The 2 lands in entry 1, the 5
             // raises the error, and entries 2 and 3 keep the 2 and 3 from kSetUp.
             EXPECT_EQ(std::vector<int>(p.levelMap, p.levelMap + 4), (std::vector<int>{0, 2, 2, 3}));
         }},
        {"G with the wrong count", Cat({kSetUp, Frame('G', {3, 1, 2})}), {"error 249/3"}},
        {"G before R and P", Frame('G', {3}), {"error 248/1"}},
        {"P with L 1 changes only the passes", Cat({kSetUp, Frame('P', {4})}), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             // Only the first parameter byte was sent, so direction, pValue and hq must still be
             // those of kSetUp, not 0 as for an R frame with missing bytes.
             EXPECT_EQ(p.passes, 4);
             EXPECT_EQ(p.direction, 1);
             EXPECT_EQ(p.pValue, 7);
             EXPECT_EQ(p.hq, 1);
         }},
        {"bytes beyond L read as 0", Cat({Frame('R', {1, 2, 3, 4}), Frame('R', {0x2c, 0x01})}), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             // 0x012c is 300. The earlier frame set the second resolution to 0x0403 = 1027, so the
             // 0 below shows that bytes of one frame do not linger into the next.
             EXPECT_EQ(p.xResolution, 300);
             EXPECT_EQ(p.yResolution, 0);
         }},
        {"S while printing", Cat({kSetUp, Frame('L'), Frame('S', Cat({Le32(99), Le32(99)})), kEnd}),
         {"start", "commit", "error 248/83", "end"},
         [](RecordingIntake& in) { in.startedState = printengine::kJobPrinting; },
         [](const JobHeader&, const RecordingIntake& in) { EXPECT_EQ(in.job.width, 16); }},
        {"J of 200 keeps 120", Frame('J', text(repeat('n', 200))), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) { EXPECT_EQ(std::string(p.name), repeat('n', 120)); }},
        {"order number of 7 digits", Frame('J', text("cloth_1234567.prn")), {},
         [](RecordingIntake& in) { in.orderRequired = true; },
         [](const JobHeader& p, const RecordingIntake&) { EXPECT_STREQ(p.orderNumber, "1234567"); }},
        {"order number of 5 digits", Frame('J', text("cloth_12345.prn")), {"local"},
         [](RecordingIntake& in) { in.orderRequired = true; },
         [](const JobHeader& p, const RecordingIntake&) { EXPECT_STREQ(p.orderNumber, ""); }},
        {"order number of 16 digits", Frame('J', text("cloth_1234567890123456")), {"local"},
         [](RecordingIntake& in) { in.orderRequired = true; },
         [](const JobHeader& p, const RecordingIntake&) { EXPECT_STREQ(p.orderNumber, ""); }},
        {"order number with a letter", Frame('J', text("cloth_12345x7.prn")), {"local"},
         [](RecordingIntake& in) { in.orderRequired = true; }},
        {"name without underscore", Frame('J', text("cloth.prn")), {"local"},
         [](RecordingIntake& in) { in.orderRequired = true; }},
        {"order number not required", Frame('J', text("cloth.prn")), {}},
        {"H copies at most 8 bytes", Frame('H', {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             EXPECT_EQ(Bytes(p.hTable, p.hTable + 8), Bytes(8, 9));
             EXPECT_EQ(p.orderNumber[0], 0);
         }},
        {"H of 3 bytes, the rest 1", Frame('H', {5, 6, 7}), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) {
             EXPECT_EQ(Bytes(p.hTable, p.hTable + 8), (Bytes{5, 6, 7, 1, 1, 1, 1, 1}));
         }},
        {"U keeps 39 characters", Frame('U', text(repeat('u', 60))), {},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake&) { EXPECT_EQ(std::string(p.uuid), repeat('u', 39)); }},
        {"G H J O P R U ignored while printing",
         Cat({kSetUp, Frame('J', text("a")), Frame('L'), Frame('G', {3}), Frame('H', {3}), Frame('J', text("b")),
              Frame('O', Cat({Le32(5), Le32(6)})), Frame('P', {9}), Frame('R', {1, 0, 1, 0}), Frame('U', text("x")), kEnd}),
         {"start", "commit", "end"},
         [](RecordingIntake& in) { in.startedState = printengine::kJobPrinting; },
         [](const JobHeader&, const RecordingIntake& in) {
             // The frames after L would have given name b, 9 passes, offset 5 and uuid x. They are
             // dropped without an error, unlike an S frame at that moment, which raises 248/83.
             EXPECT_STREQ(in.job.name, "a");
             EXPECT_EQ(in.job.passes, 2);
             EXPECT_EQ(in.job.xOffset, 0u);
             EXPECT_STREQ(in.job.uuid, "");
         }},
        {"Y before and after the start", Cat({kSetUp, Frame('Y', Le32(40)), Frame('L'), Frame('Y', Le32(50)), kEnd}),
         {"start", "commit", "height 50", "end"},
         [](RecordingIntake&) {},
         [](const JobHeader& p, const RecordingIntake& in) {
             // After the start a Y goes to SetHeight instead of into the parameters, and the
             // recorder only notes that call, so both records still hold the 40 sent before it.
             EXPECT_EQ(p.height, 40);
             EXPECT_EQ(in.job.height, 40);
         }},
        {"D with no data reads nothing more", Cat({kSetUp, DataLine(2, {}, true), kEnd}), {"start", "end"}},
        {"D whose start fails still consumes its line", Cat({DataLine(0, {'X', 'E', 0, 0}), Frame('Y', Le32(3))}),
         {"start"},
         [](RecordingIntake& in) { in.startResult = false; },
         [](const JobHeader& p, const RecordingIntake&) { EXPECT_EQ(p.height, 3); }},
        {"a job refused while an error waits ends the connection, its data unread",
         Cat({kSetUp, DataLine(0, {1, 2}), DataLine(1, {3}), Frame('L'), kEnd}), {"start"},
         [](RecordingIntake& in) {
             // A refusal alone lets the loop read on; together with a pending error it ends the
             // connection at once. The later D, L and E frames are never looked at, so start is
             // the only call.
             in.startResult = false;
             in.errorPending = true;
         },
         [](const JobHeader&, const RecordingIntake& in) {
             EXPECT_EQ(in.logs.back(), "DataPort job refused: printer error condition");
         }},
        {"L refused while an error waits", Cat({kSetUp, Frame('L'), Frame('L'), kEnd}), {"start"},
         [](RecordingIntake& in) {
             in.startResult = false;
             in.errorPending = true;
         }},
        {"D above the line length still consumes its line",
         Cat({kSetUp, DataLine(0, Bytes(9, 'X')), DataLine(1, {7}), kEnd}),
         {"start", "error 249/4", "slot 1", "end"},
         [](RecordingIntake& in) { in.lineLength = 8; }},
        {"first byte not X", Cat({Bytes{'Q', 'E', 0, 0}, kEnd}), {"error 248/0"}},
        {"unknown letter", Cat({Frame('Z', {1, 2}), kEnd}), {"error 248/0"}},
        {"parameters cut short", Bytes{'X', 'J', 9, 'a', 'b'}, {"error 248/2"}},
        {"a lost connection aborts the job", Cat({kSetUp, Frame('L')}), {"start", "commit", "state 6", "end"}},
        {"a lost connection before any job ends nothing", kSetUp, {}},
        {"peer closes mid-line", Cat({kSetUp, DataLine(0, {1, 2, 3, 4}), Frame('D', {0, 0, 6, 0, 0}), Bytes{1, 2}}),
         {"start", "slot 0", "slot 0", "state 6", "end"}},
        {"an abort set elsewhere ends the connection", Cat({kSetUp, Frame('L'), Frame('L')}),
         {"start", "commit", "end"},
         [](RecordingIntake&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingIntake intake;
        c.before(intake);
        StreamReader reader{c.stream};
        // The row is picked by the first words of its name, which must stay as they are for the
        // abort to happen.
        const bool abortAfterStart = std::string(c.name).starts_with("an abort");
        rip::DataPortSession session(intake, [&](void* b, int n) {
            // Plays an abort that arrives between two reads. After the first L the calls are start
            // and commit, so the next header read changes the state. It is assigned directly, not
            // through SetJobState, so no state call is expected.
            if (abortAfterStart && intake.state == printengine::kJobReceiving && intake.calls.size() >= 2) intake.state = printengine::kJobAborting;
            return reader(b, n);
        });
        // Stops a session that never returns false. The assertion leaves the whole test, so the
        // rows after it are not run.
        int rounds = 0;
        while (session.Round()) ASSERT_LT(++rounds, 1000);
        EXPECT_EQ(intake.calls, c.calls);
        c.check(session.Parameters(), intake);
    }
}

TEST(RipFrames, PeerClosingMidLineLogsTheAbortSequence) {
    RecordingIntake intake;
    // DataLine would state the true length, so this frame is written by hand: channel 0, data
    // present, length 6, followed by only 2 bytes.
    StreamReader reader{Cat({kSetUp, Frame('D', {0, 0, 6, 0, 0}), Bytes{1, 2}})};
    rip::DataPortSession session(intake, std::ref(reader));
    session.Run();
    const std::vector<std::string> tail(intake.logs.end() - 3, intake.logs.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"DataPort dataline read error", "DataPort read error (port closed ?)",
                                              "PrintJob aborted"}));
    EXPECT_EQ(intake.calls.back(), "end");
}

// A refused start logs the parameters it was given. The message is searched for in all the logs
// because the loop goes on after the refusal and may log more.
TEST(RipFrames, StartFailureLogsTheParameters) {
    RecordingIntake intake;
    intake.startResult = false;
    StreamReader reader{Cat({kSetUp, Frame('L')})};
    rip::DataPortSession session(intake, std::ref(reader));
    session.Run();
    EXPECT_NE(std::find(intake.logs.begin(), intake.logs.end(),
                        "StartJob Failed: w=16, h=2, rx=600, ry=600, npass=2, dpd=3"),
              intake.logs.end());
}

TEST(RipFrames, DecodersReadLittleEndian) {
    // The four header bytes already hold the first parameter, so L = 5 leaves four more to add.
    // Together they are 3, 1, 0x56, 0x34, 0x12: channel, no-data flag and a three-byte length, low
    // byte first.
    std::uint8_t header[4] = {'X', 'D', 5, 3};
    rip::Frame f = rip::DecodeFrameHeader(header);
    const std::uint8_t rest[4] = {1, 0x56, 0x34, 0x12};
    rip::AddParameters(f, rest, 4);
    const rip::DataLine line = rip::DecodeDataLine(f);
    EXPECT_EQ(line.channel, 3);
    EXPECT_TRUE(line.noData);
    EXPECT_EQ(line.length, 0x123456u);
    std::uint8_t empty[4] = {'X', 'E', 0, 0x77};
    EXPECT_EQ(rip::DecodeFrameHeader(empty).p[0], 0);  // L = 0: the fourth byte is padding
}
}  // namespace
