/*
 * Sends CAN frames between ports opened by bus name and checks what arrives, in what order and how
 * fast, first between threads and then between forked processes. A frame goes in through one
 * port's send and is read back through the receive of the other ports, which gives an empty result
 * when the wait runs out. Frames wait at a port from the moment it is open, so receivers are
 * opened before the sending starts. The tests share the name "can0", and the fixture points
 * QV_CANBUS_DIR at a fresh directory to keep them apart. Tests with a child fork it before they
 * open ports themselves.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>
#include <thread>

#include "platform/canbus/can_bus.h"
#include "test_util.h"

using namespace qv::canbus;
using namespace std::chrono_literals;

namespace {

class CanBusTest : public testing::Test {
protected:
    // Runs before the test body opens a port, and forked children inherit the variable, so parent
    // and child look for "can0" in the same directory.
    void SetUp() override { ::setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1); }
    void TearDown() override { ::unsetenv("QV_CANBUS_DIR"); }
    // Lives as long as the fixture object: made before SetUp reads its path and destroyed after
    // TearDown.
    qvtest::TempDir dir_;
};

// The length comes from the number of bytes listed, and the copy has no bound of its own, so
// callers list at most 8. A remote request that asks for bytes has to get its length set
// afterwards, because an empty list gives 0.
CanFrame frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes, bool extended = false, bool remote = false) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data);
    return f;
}

// A missing frame ends this helper but not the calling test, since ASSERT returns from the
// function it stands in. The check keeps the lines below from dereferencing an empty optional.
void expectSame(const CanFrame& want, const std::optional<CanFrame>& got) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, want.id);
    EXPECT_EQ(got->extended, want.extended);
    EXPECT_EQ(got->remote, want.remote);
    EXPECT_EQ(got->length, want.length);
    // Remote frames have a length but no bytes, so their data is left out. For the others the
    // bytes beyond the length are not compared.
    if (!want.remote) {
        EXPECT_EQ(0, std::memcmp(got->data, want.data, want.length));
    }
}

// Runs body in a child process on a port of its own on "can0" once that port is open (the child then ends with 2
// unless body ends it); the child's id, or -1 when its port did not open.
pid_t childOnBus(const std::function<void(CanPort&)>& body) {
    // Made before the fork so that both processes hold it. The parent waits in read until the
    // child has reported, so a returned id means the child's port is open and will hear what is
    // sent next.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        auto port = openPort("can0");
        char ok = port ? 1 : 0;
        [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
        // The child leaves through _exit, which skips the exit handlers and does not flush stdio
        // buffers copied from the parent. Otherwise it could carry on as a second test runner or
        // print the parent's output twice.
        if (port) body(*port);
        ::_exit(2);
    }
    char ok = 0;
    // A port that failed to open reports 0, which arrives as one byte but still gives -1.
    const bool opened = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return opened ? child : -1;
}

}  // namespace

TEST_F(CanBusTest, FramesReachEveryOtherPortOnTheSameBusOnly) {
    auto a = openPort("can0");
    auto b = openPort("can0");
    auto c = openPort("can0");
    auto other = openPort("can1");
    ASSERT_TRUE(a && b && c && other);
    EXPECT_EQ(b->busName(), "can0");

    CanFrame remote = frame(0x701, {}, false, true);
    remote.length = 1;  // a remote request asks for one byte without carrying it
    const CanFrame cases[] = {
        frame(0x000, {0x01, 0x00}),                                // NMT start all
        frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}),                    // largest 11-bit id, full length
        frame(0x1ABCDEF0, {0xAA}, /*extended=*/true),              // 29-bit id
        remote,
        frame(0x080, {}),                                          // empty SYNC
    };
    // Both receivers read a frame before the next one is sent, so a loss is reported under the id
    // it belongs to and does not shift the later comparisons.
    for (const auto& f : cases) {
        SCOPED_TRACE(f.id);
        ASSERT_TRUE(a->send(f));
        expectSame(f, b->receive(1s));
        expectSame(f, c->receive(1s));
    }
    // Checked after the loop because a stray frame would still be queued: one wait of 50 ms covers
    // the five sends.
    EXPECT_FALSE(a->receive(50ms)) << "the sender hears itself";
    EXPECT_FALSE(other->receive(50ms)) << "a frame crossed to another bus";
}

TEST_F(CanBusTest, RefusesBadFramesAndBusNames) {
    auto a = openPort("can0");
    ASSERT_TRUE(a);
    CanFrame tooLong = frame(0x100, {});
    // Set by hand, because frame() would have to copy nine bytes to get this length, one more than
    // a classic CAN frame carries.
    tooLong.length = 9;
    EXPECT_FALSE(a->send(tooLong));
    for (const char* name : {"", ".", "..", "a/b"}) EXPECT_EQ(openPort(name), nullptr) << name;
}

TEST_F(CanBusTest, CloseWakesABlockedReceiverAndStopsSending) {
    auto a = openPort("can0");
    ASSERT_TRUE(a);
    auto start = std::chrono::steady_clock::now();
    // The pause lets the main thread enter receive first, so that close has a waiting receiver to
    // wake.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        a->close();
    });
    EXPECT_FALSE(a->receive(10s));
    closer.join();
    // The limit lies between the 50 ms before close and the 10 s timeout, so a receive that merely
    // timed out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(a->receive(10s));
    EXPECT_FALSE(a->send(frame(0x100, {1})));
}

TEST_F(CanBusTest, BurstArrivesCompleteAndInOrder) {
    auto a = openPort("can0");
    auto b = openPort("can0");
    ASSERT_TRUE(a && b);
    constexpr int kFrames = 3000;
    // The index travels in two bytes, low byte first, because 3000 does not fit in one: 2999 is
    // 0x0BB7 and goes out as 0xB7, 0x0B.
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i)
            a->send(frame(0x200, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
    });
    int received = 0;
    // Reads while the sender is still running. A lost frame shows as a jump in the number, or as a
    // 5 s silence if nothing follows it.
    while (received < kFrames) {
        auto f = b->receive(5s);
        if (!f) break;
        // A failed check must still reach the join below.
        EXPECT_EQ(f->data[0] | (f->data[1] << 8), received);
        // Stops at the first wrong number, since one gap would make the following comparisons fail
        // too.
        if ((f->data[0] | (f->data[1] << 8)) != received) break;
        ++received;
    }
    sender.join();
    EXPECT_EQ(received, kFrames);
}

TEST_F(CanBusTest, EveryPortHearsAnAnswerAfterWhatItAnswers) {
    auto asker = openPort("can0");
    auto answerer = openPort("can0");
    std::vector<std::unique_ptr<CanPort>> listeners;
    // Opened before the first question and read only after the last answer, so each listener's
    // port has to keep 2000 frames waiting.
    for (int i = 0; i < 4; ++i) listeners.push_back(openPort("can0"));
    ASSERT_TRUE(asker && answerer);
    for (const auto& l : listeners) ASSERT_TRUE(l);
    constexpr int kRounds = 1000;
    std::thread answers([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto f = answerer->receive(5s);
            if (!f) return;
            // Only the id changes. The number in the data stays, which ties the answer to its
            // question.
            f->id = 0x580;
            answerer->send(*f);
        }
    });
    // The next question waits for the answer to the last one, so question i, answer i, question i
    // + 1 is the one valid order on the bus.
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(asker->send(frame(0x600, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)})));
        auto answer = asker->receive(5s);
        ASSERT_TRUE(answer) << i;
        ASSERT_EQ(answer->data[0] | answer->data[1] << 8, i);
    }
    answers.join();
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        SCOPED_TRACE(n);
        int answersFirst = 0;
        for (int i = 0; i < 2 * kRounds; ++i) {
            auto f = listeners[n]->receive(1s);
            ASSERT_TRUE(f) << i;
            int number = f->data[0] | f->data[1] << 8;
            // Even positions are questions and odd ones answers, numbered by i / 2: position 7
            // must be id 0x580 with number 3.
            std::uint32_t expected = i % 2 == 0 ? 0x600 : 0x580;
            if (f->id != expected || number != i / 2) ++answersFirst;
        }
        EXPECT_EQ(answersFirst, 0) << "frames heard out of the bus's order";
    }
}

TEST_F(CanBusTest, BitRateGivesEachFrameItsTimeOnTheWire) {
    struct Case {
        CanFrame frame;
        std::uint32_t bits;
    };
    CanFrame remote = frame(0x701, {}, false, true);
    remote.length = 1;
    // An 11-bit frame counts 47 bits plus 8 for each data byte, so 8 bytes give 47 + 64 = 111. The
    // 29-bit frame with one byte has 67 + 8 = 75. The remote request stays at 47 although its
    // length is 1, because it carries no data.
    const Case sizes[] = {
        {frame(0x100, {}), 47},
        {frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 111},
        {frame(0x1ABCDEF0, {1}, true), 75},
        {remote, 47},
    };
    for (const auto& c : sizes) EXPECT_EQ(frameBits(c.frame), c.bits) << c.frame.id;

    auto a = openPort("can0");
    auto b = openPort("can0");
    ASSERT_TRUE(a && b);
    const CanFrame full = frame(0x200, {1, 2, 3, 4, 5, 6, 7, 8});
    // Times the sending alone, then empties b so that the next call starts with nothing queued.
    // The checks are EXPECT because ASSERT cannot be used in a lambda that returns a value.
    auto timeFor = [&](int frames) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) EXPECT_TRUE(a->send(full));
        auto spent = std::chrono::steady_clock::now() - start;
        for (int i = 0; i < frames; ++i) EXPECT_TRUE(b->receive(1s));
        return spent;
    };
    // 100 frames of 111 bits at 125 kbit/s hold the bus for 88.8 ms; at full speed they take next to nothing.
    ASSERT_TRUE(setBitRate("can0", 125000));
    EXPECT_GE(timeFor(100), 88ms);
    ASSERT_TRUE(setBitRate("can0", 0));
    // The limit is below the 88.8 ms of the paced run, so it fails if rate 0 left the earlier rate
    // in force.
    EXPECT_LT(timeFor(100), 80ms);
    std::string why;
    EXPECT_FALSE(setBitRate("a/b", 125000, &why));
    EXPECT_NE(why.find("invalid bus name"), std::string::npos) << why;
}

TEST_F(CanBusTest, ProcessesShareTheBus) {
    // Forked before this process has port threads of its own; echoes each frame back with the id one higher.
    pid_t child = childOnBus([](CanPort& port) {
        for (;;) {
            auto f = port.receive(5s);
            // The exit code tells the parent what happened: 0 after the closing frame 0x7E5, 1
            // when no frame came for 5 s.
            if (!f) ::_exit(1);
            if (f->id == 0x7E5) ::_exit(0);
            f->id += 1;
            port.send(*f);
        }
    });
    ASSERT_GT(child, 0);
    auto parent = openPort("can0");
    ASSERT_TRUE(parent);
    // Each echo is awaited before the next send; its id 0x601 shows that the frame passed through
    // the child.
    for (std::uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(parent->send(frame(0x600, {i})));
        auto echo = parent->receive(2s);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->id, 0x601u);
        EXPECT_EQ(echo->data[0], i);
    }
    parent->send(frame(0x7E5, {}));
    int status = 0;
    ::waitpid(child, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CanBusTest, StoppedAndKilledPortsDoNotHoldUpTheBus) {
    // The child never reads its port, so what is sent to it piles up unread even before it is
    // stopped.
    pid_t child = childOnBus([](CanPort&) { ::pause(); });
    ASSERT_GT(child, 0);
    ::kill(child, SIGSTOP);
    auto a = openPort("can0");
    auto b = openPort("can0");
    ASSERT_TRUE(a && b);

    constexpr int kFrames = 500;
    auto start = std::chrono::steady_clock::now();
    // The index is cut to one byte, so frame 256 carries 0 again; the reading side applies the
    // same cast.
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(a->send(frame(0x300, {static_cast<std::uint8_t>(i)})));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a stopped port held up the sender";
    for (int i = 0; i < kFrames; ++i) {
        auto f = b->receive(1s);
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->data[0], static_cast<std::uint8_t>(i));
    }

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // By now the child has been reaped, so its port vanished without being closed. The bus must
    // still deliver to the ports that remain.
    ASSERT_TRUE(a->send(frame(0x301, {})));
    expectSame(frame(0x301, {}), b->receive(1s));
}

// A program may be stopped at any point of its own sending; the others' frames must keep their pace.
TEST_F(CanBusTest, ASenderStoppedMidFrameHoldsUpNoOne) {
    // At a bit rate a sender spends most of its time with a frame on the wire, where a stop is likeliest.
    ASSERT_TRUE(setBitRate("can0", 125000));
    // Sends without a pause. One such frame has 111 bits, about 0.9 ms at 125 kbit/s.
    pid_t child = childOnBus([](CanPort& port) {
        for (std::uint8_t i = 0;; ++i) port.send(frame(0x181, {i, 0, 0, 0, 0, 0, 0, 0}));
    });
    ASSERT_GT(child, 0);
    auto asker = openPort("can0");
    auto answerer = openPort("can0");
    ASSERT_TRUE(asker && answerer);
    std::atomic<bool> done{false};
    // Also hears the child's 0x181 frames and passes over them. The short wait lets it notice done
    // even when the bus is silent.
    std::thread answers([&] {
        while (!done.load()) {
            auto f = answerer->receive(100ms);
            if (f && f->id == 0x605) answerer->send(frame(0x585, {f->data[0]}));
        }
    });
    // Stopped for 300 ms at a time, running a few ms between: most stops find it sending.
    std::thread stopper([&] {
        for (int n = 0; !done.load(); ++n) {
            ::kill(child, SIGSTOP);
            std::this_thread::sleep_for(300ms);
            ::kill(child, SIGCONT);
            // The running time goes from 2 to 8 ms as n % 7 changes, so that the stops fall at
            // different points of the child's sending.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + n % 7));
        }
    });
    auto slowest = std::chrono::steady_clock::duration::zero();
    int unanswered = 0;
    auto end = std::chrono::steady_clock::now() + 2s;
    for (std::uint8_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
        auto start = std::chrono::steady_clock::now();
        bool answered = asker->send(frame(0x605, {round}));
        // Ends in three ways: the matching answer breaks out with answered still true, a failed
        // send skips the loop, and a silence of 1 s clears answered. The child's frames are read
        // and ignored.
        while (answered) {
            auto f = asker->receive(1s);
            if (!f) answered = false;
            if (f && f->id == 0x585 && f->data[0] == round) break;
        }
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        unanswered += !answered;
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    // Joined before the child is killed and reaped, so that no signal goes to a process id that is
    // no longer the child's.
    stopper.join();
    answers.join();
    ::kill(child, SIGCONT);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(unanswered, 0);
    // A bus held by a stopped sender would stay silent for up to 300 ms, the length of a stop, so
    // half of that tells the two apart.
    EXPECT_LT(slowest, 150ms) << "a stopped sender held the bus";
}

TEST_F(CanBusTest, CaptureDecodesAsCanopenInTshark) {
    if (qvtest::run("command -v tshark >/dev/null").exitCode != 0) GTEST_SKIP() << "tshark not installed";
    struct Case {
        CanFrame frame;
        const char* fields;  // id, length, extended, remote, CANopen summary
    };
    CanFrame guard = frame(0x705, {}, false, true);
    guard.length = 1;
    // The fields are separated by tabs and the ids are decimal: 0x605 is 1541, 0x705 is 1797.
    // Where the text ends in a tab, the summary is left unchecked.
    const std::vector<Case> cases = {
        {frame(0x000, {0x01, 0x00}), "0\t2\t0\t0\tNMT: Start remote node [All]"},
        {frame(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), "1541\t8\t0\t0\tDefault-SDO (rx): Initiate upload request"},
        {frame(0x080, {}), "128\t0\t0\t0\tSYNC"},
        {guard, "1797\t1\t0\t1\t"},
        {frame(0x12345678, {1, 2, 3}, true), "305419896\t3\t1\t0\t"},
    };
    std::string path = (dir_ / "line.pcap").string();
    {
        // The block ends the writer's life, and with it the capture, before tshark opens the file.
        auto sender = openPort("can0");
        auto recorder = openPort("can0");
        ASSERT_TRUE(sender && recorder);
        PcapWriter pcap(path);
        ASSERT_TRUE(pcap.isOpen());
        for (const auto& c : cases) {
            ASSERT_TRUE(sender->send(c.frame));
            auto seen = recorder->receive(1s);
            ASSERT_TRUE(seen);
            pcap.write(*seen);
        }
    }
    // The -d option makes tshark hand CAN payloads to its CANopen decoder. Its warnings are
    // dropped so that they do not mix with the fields.
    auto out = qvtest::run("tshark -r " + path +
                           " -d can.subdissector,canopen -T fields -e can.id -e can.len -e can.flags.xtd"
                           " -e can.flags.rtr -e _ws.col.Info 2>/dev/null");
    ASSERT_EQ(out.exitCode, 0);
    std::istringstream lines(out.output);
    std::string line;
    for (const auto& c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        // Compares just the start of the line, as long as the expected text.
        EXPECT_EQ(line.substr(0, std::strlen(c.fields)), c.fields);
    }
    // No line may be left over: one packet per frame sent.
    EXPECT_FALSE(std::getline(lines, line)) << line;
}
