// The data port's buffered read and the send helper on a socket pair: waits across pauses, gives up on an
// abort, dumps what arrived, and counts a send of nothing as a failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "network/rip/netw_ports.h"
#include "network/rip/read_ahead.h"
#include "test_util.h"

namespace {
using namespace std::chrono_literals;

struct SocketPair {
    int rip = -1, port = -1;
    SocketPair() {
        int s[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        rip = s[0], port = s[1];
        timeval timeout{0, 50000};  // the port's 5 s, scaled down
        ::setsockopt(port, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~SocketPair() {
        ::close(rip);
        ::close(port);
    }
};

TEST(RipReceive, WaitsAcrossAPauseAndGivesUpOnAnAbort) {
    struct Case {
        const char* name;
        bool abort;
        int expected;
    };
    for (const Case c : {Case{"pause longer than the time-out", false, 4}, Case{"job aborted meanwhile", true, 0}}) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        rip::ReadAhead readAhead;
        std::atomic<bool> aborted{false};
        ASSERT_EQ(::write(p.rip, "abc", 3), 3);
        std::thread rip([&] {
            std::this_thread::sleep_for(200ms);  // four time-outs
            if (c.abort) aborted = true;
            else ASSERT_EQ(::write(p.rip, "d", 1), 1);
        });
        char buffer[4] = {};
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(readAhead.Receive(p.port, buffer, 4, [&] { return aborted.load(); }), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms + 50ms + 500ms);
        rip.join();
        if (!c.abort) { EXPECT_EQ(std::string(buffer, 4), "abcd"); }
    }
}

TEST(RipReceive, ClosedPeerAndEmptying) {
    SocketPair p;
    rip::ReadAhead readAhead;
    ASSERT_EQ(::write(p.rip, "frame-one", 9), 9);
    char buffer[16] = {};
    EXPECT_EQ(readAhead.Receive(p.port, buffer, 5, nullptr), 5);
    // Emptied: the buffered rest is gone, and the closed peer then reads as lost.
    EXPECT_EQ(readAhead.Receive(p.port, nullptr, 0, nullptr), 0);
    ::shutdown(p.rip, SHUT_WR);
    EXPECT_EQ(readAhead.Receive(p.port, buffer, 1, nullptr), -1);
}

TEST(RipReceive, DumpHoldsEveryByteInArrivalOrder) {
    qvtest::TempDir dir;
    const std::string path = dir.str() + "/RIP_raw_data.prn";
    std::FILE* dump = std::fopen(path.c_str(), "wb");
    SocketPair p;
    rip::ReadAhead readAhead;
    readAhead.SetDump(dump);
    const std::string sent = qvtest::randomBytes(300000, 7);
    std::thread rip([&] {
        for (std::size_t i = 0; i < sent.size(); i += 70000) ::write(p.rip, sent.data() + i, std::min<std::size_t>(70000, sent.size() - i));
    });
    std::string got(sent.size(), '\0');
    for (std::size_t i = 0; i < got.size(); i += 1000)
        ASSERT_EQ(readAhead.Receive(p.port, got.data() + i, 1000, nullptr), 1000);
    rip.join();
    std::fclose(dump);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(qvtest::readFile(path), sent);
}

TEST(RipReceive, SendAllAndReceiveExact) {
    SocketPair p;
    EXPECT_EQ(NETW_SendAll(p.rip, "status", 6), 6);
    char buffer[8] = {};
    EXPECT_EQ(NETW_ReceiveExact(p.port, buffer, 6), 6);
    EXPECT_STREQ(buffer, "status");
    // A send of nothing returns 0, which counts as a failure.
    EXPECT_EQ(NETW_SendAll(p.rip, "", 0), -1);
    // Nothing arrives within the time-out: 0; the peer gone: -1.
    EXPECT_EQ(NETW_ReceiveExact(p.port, buffer, 1), 0);
    ::shutdown(p.rip, SHUT_WR);
    EXPECT_EQ(NETW_ReceiveExact(p.port, buffer, 1), -1);
}
}  // namespace
