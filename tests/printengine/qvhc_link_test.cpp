/*
 * Checks how port codes, board numbers and controller numbers become socket addresses, and how the
 * link then connects, locks and acknowledges. The connect tests run in a private network
 * namespace, where QVHC_Connect meets a plain listener, a simulated controller, its own socket or
 * no answer. The engine's limits are shortened through the time scale, while the sleeps in the
 * tests stay in real time. The abort flag, the attempt counter and the controller tables are
 * shared by the whole process, so tests reset them around their use.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "log_capture.h"
#include "netns.h"
#include "printengine/qvhc_link.h"
#include "sim/dravmaster/dravmaster.h"
#include "test_util.h"

using namespace engine_test;
using namespace printengine;

namespace {

// A listening socket at host:port, or -1.
int listenAt(const char* host, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets bind succeed while closed connections of an earlier run still linger on the port in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// True when a connection waits on the listening socket.
bool accepted(int listener) {
    // The receive timeout also bounds accept, so a connection that never comes fails after two
    // seconds instead of hanging the test.
    timeval limit{2, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The kernel completes the handshake from the backlog, so the connecting call can return on
    // the same thread before this one runs.
    int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) return false;
    ::close(s);
    return true;
}

}  // namespace

// A code is two digits from 1 to 8, controller then board, and decodes to indices from 0: 23 gives
// controller 1, board 2. A 0 or 9 in either place, or a third digit, means no head.
TEST(ControllerLink, PortCodesNameControllerAndBoard) {
    struct Case {
        int code;
        bool head;
        int controller, board;
    };
    const Case cases[] = {{23, true, 1, 2}, {11, true, 0, 0}, {88, true, 7, 7}, {86, true, 7, 5}, {20, false, 0, 0},
                          {7, false, 0, 0}, {0, false, 0, 0},   {95, false, 0, 0}, {90, false, 0, 0}, {100, false, 0, 0},
                          {19, false, 0, 0}, {89, false, 0, 0}};
    for (const Case& c : cases) {
        auto code = DecodePortCode(c.code);
        // Must be an ASSERT: the lines below dereference the optional, which is empty when there
        // is no head.
        ASSERT_EQ(code.has_value(), c.head) << c.code;
        if (!c.head) continue;
        EXPECT_EQ(code->controller, c.controller) << c.code;
        EXPECT_EQ(code->board, c.board) << c.code;
    }
}

TEST(ControllerLink, BoardAddressesOfVirtualAndPhysicalControllers) {
    // Virtual controllers share one host, so the port tells them apart: controller 3 adds 2 x 1000
    // to 50006, giving 52006. Physical ones keep the port and carry the controller and the board
    // digit in the host's second and third parts.
    ControllerAddress v = AddressOf(3, BoardDigit(5), kBoardPortBase + 5, true);
    EXPECT_STREQ(v.host, "127.0.0.1");
    EXPECT_EQ(v.port, 52006);
    ControllerAddress p = AddressOf(3, BoardDigit(5), kBoardPortBase + 5, false);
    EXPECT_STREQ(p.host, "1.3.2.1");
    EXPECT_EQ(p.port, 50006);
    // Board index 4 still has digit 1, while index 5 above has digit 2.
    EXPECT_STREQ(AddressOf(2, BoardDigit(4), kBoardPortBase + 4, false).host, "1.2.1.1");
    EXPECT_EQ(AddressOf(8, 1, kLogPort, true).port, 57100);
}

TEST(ControllerLink, VirtualBySwitchOrModel) {
    // An explicitly empty switch list gives physical controllers; the fixture's default gives
    // virtual ones.
    EngineApp app(std::vector<std::string>{});
    EXPECT_FALSE(VirtualControllers());
    app.Switches({"-vk"});
    EXPECT_TRUE(VirtualControllers());
}

TEST(ControllerLink, ConnectsBoardFiveOfControllerThreeVirtualAndPhysical) {
    // The physical address must exist in the namespace, or listenAt could not bind it.
    QVTEST_IN_PRIVATE_NAMESPACE("1.3.2.1/32");
    EngineApp app;
    int virtualPort = listenAt("127.0.0.1", 52006);
    int physicalPort = listenAt("1.3.2.1", 50006);
    ASSERT_GE(virtualPort, 0);
    ASSERT_GE(physicalPort, 0);
    int s = QVHC_Connect(3, BoardDigit(5), kBoardPortBase + 5, 2);
    // Failure is reported as 0, not -1, so a good descriptor is above 0.
    EXPECT_GT(s, 0);
    EXPECT_TRUE(accepted(virtualPort));
    QVHC_CloseSocket(s);
    // Without the switches the very same call has to reach the other listener.
    app.Switches({});
    s = QVHC_Connect(3, BoardDigit(5), kBoardPortBase + 5, 2);
    EXPECT_GT(s, 0);
    EXPECT_TRUE(accepted(physicalPort));
    QVHC_CloseSocket(s);
    ::close(virtualPort);
    ::close(physicalPort);
}

TEST(ControllerLink, RefusedPortIsRetriedEveryQuarterSecondUntilTheLimit) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    SetTimeScale(400);  // 120 s in 0.3 s
    qvtest::LogRingCapture log;
    // The counter runs on across calls, so it starts from 0 to count this call alone.
    ConnectAttempts = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QVHC_Connect(1, 1, kCommandPort, kCommandConnectSeconds), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // 120 s at one attempt per 250 ms: about 480 attempts, where a busy loop would make tens of thousands.
    EXPECT_LE(ConnectAttempts.load(), 482);
    // The lower bound is loose because the 250 ms pause shrinks to 0.625 ms, which a busy
    // scheduler easily overruns.
    EXPECT_GE(ConnectAttempts.load(), 20);
    // 120 s at scale 400 is 300 ms; 10 ms are left as tolerance.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    auto lines = log.Texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Opening QVHC #1 connection '127.0.0.1:50000'...");
    // Refused (111), or timed out (110) when the limit passed during the last attempt.
    EXPECT_EQ(lines.back().rfind("QVHC #1 '127.0.0.1:50000' connection failed (code 11", 0), 0u) << lines.back();

    // A controller that comes up late is reached by a later attempt.
    SetTimeScale(20);
    dravmaster::Controller late(dravmaster::VirtualOptions(1));
    // The 10 s limit below lasts 500 ms at scale 20, so a start after 100 real milliseconds leaves
    // about 400 ms of retries.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        late.Start();
    });
    int s = QVHC_Connect(1, 1, kCommandPort, 10);
    starter.join();
    EXPECT_GT(s, 0);
    QVHC_CloseSocket(s);
    SetTimeScale(1);
}

// A loopback connect whose source and destination ports are equal succeeds by TCP simultaneous
// open, with no listener at all. QVHC_Connect must not take such a socket for a controller and has
// to end as if refused.
TEST(ControllerLink, AConnectThatMeetsItselfIsNoController) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    // The only source port left is the controller's own port: every attempt would meet itself.
    if (qvtest::run("echo '50000 50000' > /proc/sys/net/ipv4/ip_local_port_range").exitCode != 0)
        GTEST_SKIP() << "the namespace's source ports cannot be set";
    EngineApp app;
    SetTimeScale(100);
    qvtest::LogRingCapture log;
    EXPECT_EQ(QVHC_Connect(1, 1, kCommandPort, 2), 0);
    EXPECT_EQ(log.Texts().back(), "QVHC #1 '127.0.0.1:50000' connection failed (code 111)");
    // The port is left free for a controller that comes up afterwards.
    dravmaster::Controller late(dravmaster::VirtualOptions(1));
    // An attempt that still occupied port 50000 would show here, as the controller needs that port
    // to listen.
    EXPECT_TRUE(late.Start());
    SetTimeScale(1);
}

// An attempt given up before its answer was looked at (here: an abort raised before it) may already have met itself:
// it is reset, so that the controller's port stays free for a controller that comes up afterwards.
TEST(ControllerLink, AnAttemptGivenUpUnlookedLeavesThePortFree) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    // With a range of one port, even the first attempt must use 50000 as its source.
    if (qvtest::run("echo '50000 50000' > /proc/sys/net/ipv4/ip_local_port_range").exitCode != 0)
        GTEST_SKIP() << "the namespace's source ports cannot be set";
    EngineApp app;
    // Raised before the call, so that the attempt is dropped without a look at its result.
    ConnectAbort().Raise();
    EXPECT_EQ(QVHC_Connect(1, 1, kCommandPort, 2), 0);
    ConnectAbort().Clear();
    dravmaster::Controller late(dravmaster::VirtualOptions(1));
    EXPECT_TRUE(late.Start());
}

// Nothing listens here and time is not scaled, so without the abort the retries would go on for
// the full 120 s.
TEST(ControllerLink, AbortEndsAConnectAtOnce) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    ConnectAbort().Clear();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ConnectAbort().Raise();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QVHC_Connect(2, 1, kCommandPort, kCommandConnectSeconds), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    stopper.join();
    // Cleared only after the join, since a stopper still asleep would raise the flag again for
    // later tests.
    ConnectAbort().Clear();
}

// Unlike a refusal, which ends an attempt at once, silence leaves it pending, so the abort has to
// be noticed during the wait for the connection too.
TEST(ControllerLink, AbortEndsAConnectThatGetsNoAnswer) {
    QVTEST_IN_PRIVATE_NAMESPACE("1.4.1.1/32");
    EngineApp app(std::vector<std::string>{});  // physical controllers
    // A full accept queue drops further connection requests: a controller that does not answer at all.
    int listener = listenAt("1.4.1.1", kCommandPort);
    ASSERT_GE(listener, 0);
    ::listen(listener, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the fillers that find the queue full would otherwise hang in
        // connect themselves.
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kCommandPort);
        inet_pton(AF_INET, "1.4.1.1", &a.sin_addr);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Gives the fillers' handshakes time to fill the queue before the connect under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ConnectAbort().Clear();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ConnectAbort().Raise();
    });
    auto start = std::chrono::steady_clock::now();
    // Controller 4 with board digit 1 is the address whose queue is full.
    EXPECT_EQ(QVHC_Connect(4, 1, kCommandPort, kCommandConnectSeconds), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    stopper.join();
    ConnectAbort().Clear();
    for (int f : fillers) ::close(f);
    ::close(listener);
}

TEST(ControllerLink, LocksAreReentrantAndLockAllWaitsForEveryOne) {
    QVHC_Range mine;
    QVHC_Lock(mine, 2);
    {
        // The holder may take all eight while it holds one.
        ControllerLock all;
    }
    std::atomic<bool> gotAll{false};
    std::thread other([&] {
        ControllerLock all;
        gotAll = true;
    });
    // The pause cannot cause a false failure: if the other thread has not run yet, gotAll is still
    // false. If releasing the inner lock had also dropped the outer hold on controller 2, gotAll
    // could be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gotAll.load());
    QVHC_Unlock(mine);
    other.join();
    EXPECT_TRUE(gotAll.load());
    // Unlocking also empties the range, so it no longer names a held controller.
    EXPECT_EQ(mine.first, 0);
    EXPECT_EQ(mine.end, 0);
}

TEST(ControllerLink, AcknowledgeEventsResetThemselves) {
    // One Set satisfies one Wait: the second Wait times out, so an old acknowledge cannot pass for
    // the next one. The neighbouring board's event stays untouched.
    ShmAckEvent[1][2].Set();
    EXPECT_TRUE(ShmAckEvent[1][2].Wait(Designed(10)));
    EXPECT_FALSE(ShmAckEvent[1][2].Wait(Designed(10)));
    EXPECT_FALSE(ShmAckEvent[1][3].Wait(Designed(10)));
}

TEST(ControllerLink, LayoutGivesBoardMasksAndColumns) {
    EngineApp app;
    SetParm("HeadsLayout.NumberOfColors", 3);
    SetParm("HeadsLayout.NumberOfHeads", 1);
    SetParm("HeadsLayout.HeadsPerColor", 2);
    SetPort(0, 0, 11);
    SetPort(1, 0, 12);
    SetPort(2, 0, 20);  // no head
    SetPort(0, 1, 33);
    SetPort(1, 1, 38);
    SetPort(2, 1, 95);  // no head
    SetPort(3, 0, 44);  // beyond the colours in use
    LoadHeadsLayout();
    // The third colour counts as a column although neither of its codes names a head.
    EXPECT_EQ(ColumnCount.load(), 3);
    // Bit b of entry k stands for board b of controller k. Codes 11 and 12 set bits 0 and 1 of
    // entry 0; 33 and 38 set bits 2 and 7 of entry 2. Code 44 sets nothing, as its colour is not
    // in use.
    const std::int32_t expected[8] = {0b11, 0, 0b10000100, 0, 0, 0, 0, 0};
    for (int k = 0; k < kControllers; ++k) EXPECT_EQ(BoardMask[k].load(), expected[k]) << k;
    ClearControllerTables();
    SetParm("HeadsLayout.HeadsPerColor", 1);
}
