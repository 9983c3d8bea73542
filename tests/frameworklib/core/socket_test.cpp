// QVFsocket against real peers on 127.0.0.1: python3 processes and our own listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/qvfsocket.h"
#include "frameworklib/core/net/socket_error.h"
#include "free_port.h"
#include "log_capture.h"
#include "netns.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvtest::freePort;

// The texts the event logger stored while a test runs, counted and waited for.
class LogCapture : public qvtest::LogRingCapture {
public:
    std::vector<std::string> lines() const { return Texts(); }
    // Counts lines, not occurrences: a line that holds the text twice counts once. The match is a
    // plain substring, case and spaces included.
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    // Polls every 10 ms, because the lines come from other threads. It returns false once the
    // limit has passed, so a limit of zero gives false without looking.
    bool waitFor(const std::string& part, std::chrono::milliseconds limit = 5000ms) const {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (count(part) > 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// A python3 program started in the background; the first line it prints is kept (a port, usually).
class PythonPeer {
public:
    // Returns after the program has printed its first line or ended. A script that listens must
    // therefore print its port after listen(), flushed, so that a connect made right after
    // construction finds the listener.
    PythonPeer(const std::string& script, const std::string& args = "") {
        qvtest::writeFile(dir_ / "peer.py", script);
        // The command goes through the shell, which splits args at spaces: "45001 80" reaches the
        // script as two arguments.
        pipe_ = popen(("python3 " + (dir_ / "peer.py").string() + " " + args).c_str(), "r");
        char line[256] = {};
        if (pipe_ && std::fgets(line, sizeof line, pipe_)) first_ = line;
    }
    // The destructor waits for the program to end, so a peer that sleeps or waits for a client
    // holds up the end of its test.
    ~PythonPeer() { finish(); }
    // Gives 0 when the program printed nothing or could not be started; atoi stops at the newline
    // that fgets keeps.
    int port() const { return std::atoi(first_.c_str()); }
    // Waits for the program and returns the rest of its output.
    std::string finish() {
        // Reads to the end of the output before pclose waits for the process; a program blocked on
        // a full pipe would otherwise never end. The first line is not included, and a second call
        // returns an empty string.
        std::string out;
        if (!pipe_) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
        pclose(pipe_);
        pipe_ = nullptr;
        return out;
    }

private:
    // Holds the script. The destructor body runs finish() before the members are destroyed, so the
    // folder outlives the program.
    qvtest::TempDir dir_;
    FILE* pipe_ = nullptr;
    std::string first_;
};

// Serves one connection in the way the first argument names. A linger time of zero makes close()
// send a reset instead of an orderly end. In "partial" the second part waits for one byte from the
// client, so the test decides when it comes. The final sleeps keep the connection open, so that a
// wait there ends by time-out and not by a close.
const char* kServerPeer = R"(
import socket, struct, sys, time
mode = sys.argv[1]
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
s.settimeout(10)
c, _ = s.accept()
if mode == 'silent':
    time.sleep(1.5)
elif mode == 'close':
    c.close()
elif mode == 'reset':
    time.sleep(0.3)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    c.close()
elif mode == 'partial':
    c.sendall(b'abc')
    c.recv(1)
    c.sendall(b'defgh')
    time.sleep(1)
elif mode == 'data':
    c.sendall(b'0123456789')
    time.sleep(1)
)";

// One peer behaviour and the Receive calls made against it. The expected result is the number of
// bytes, 0 for a time-out and -1 for a connection the peer has closed or reset.
struct ReceiveCase {
    const char* name;
    const char* peer;
    int bufferSize;  // read-ahead buffer; 0 receives directly
    struct Call {
        int length;
        bool waitForAll;
        int result;
        const char* bytes;
        bool poke = false;  // first tell the peer to go on
    };
    // All calls use the same connection in this order, so bytes that one call leaves behind must
    // turn up in the next.
    std::vector<Call> calls;
    // A peer that closes or resets ends the wait itself, whenever its process comes to it: a longer limit.
    int receiveTimeoutMs = 400;
};

class SocketReceive : public ::testing::TestWithParam<ReceiveCase> {};

// A timed-out call that waits for all its bytes must not lose those already read. With "partial",
// the first call wants 8, finds "abc" and returns 0; after the poke the second returns all 8,
// "abcdefgh".
TEST_P(SocketReceive, ReturnsAndKeepsBytesAcrossTimeOuts) {
    const auto& c = GetParam();
    LogCapture log;
    PythonPeer peer(kServerPeer, c.peer);
    ASSERT_GT(peer.port(), 0);
    QVFsocket client;
    ASSERT_TRUE(client.Connect("recv", "127.0.0.1", static_cast<std::uint16_t>(peer.port()), 3, true));
    ASSERT_EQ(client.SetReceiveTimeout(c.receiveTimeoutMs), 0);
    client.SetReceiveBuffer(c.bufferSize);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        const auto& call = c.calls[i];
        char buffer[64] = {};
        // This byte ends the peer's recv(1) and releases "defgh". Sent after the earlier calls, it
        // ensures that they saw no more than "abc".
        if (call.poke) { ASSERT_EQ(client.SendAll("g", 1), 1); }
        int n = client.Receive(buffer, call.length, call.waitForAll);
        EXPECT_EQ(n, call.result) << "call " << i;
        // The bytes are compared when there are some; for 0 and -1 the content of the buffer is
        // left unchecked.
        if (n > 0) {
            EXPECT_EQ(std::string(buffer, n), call.bytes) << "call " << i;
        }
    }
    // A silent, closing or resetting peer is no error worth a log line.
    EXPECT_EQ(log.count("error code"), 0);
}

// The read-ahead sizes 4 and 3 are smaller than the 8 and 10 bytes asked for, so one filling of
// the buffer cannot satisfy the call. The 10000 ms limits keep a slow close or reset from showing
// up as 0 instead of -1.
INSTANTIATE_TEST_SUITE_P(
    Peers, SocketReceive,
    ::testing::Values(
        ReceiveCase{"SilentDirect", "silent", 0, {{8, true, 0, ""}}},
        ReceiveCase{"SilentReadAhead", "silent", 16, {{8, true, 0, ""}}},
        ReceiveCase{"CloseDirect", "close", 0, {{8, true, -1, ""}}, 10000},
        ReceiveCase{"CloseReadAhead", "close", 16, {{8, false, -1, ""}}, 10000},
        ReceiveCase{"ResetDirect", "reset", 0, {{8, true, -1, ""}}, 10000},
        ReceiveCase{"PartialDirect", "partial", 0, {{8, true, 0, ""}, {8, true, 8, "abcdefgh", true}}},
        ReceiveCase{"PartialReadAhead", "partial", 4, {{8, true, 0, ""}, {8, true, 8, "abcdefgh", true}}},
        ReceiveCase{"PartialNotAll", "partial", 0,
                    {{8, false, 3, "abc"}, {8, false, 0, ""}, {5, true, 5, "defgh", true}}},
        ReceiveCase{"DataDirect", "data", 0, {{4, false, 4, "0123"}, {6, true, 6, "456789"}}},
        ReceiveCase{"DataReadAhead", "data", 3, {{10, false, 10, "0123456789"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the port, so Connect can end in two ways: its time-out in seconds runs out,
// or another thread calls AbortConnect. A time-out of 0 sets no limit, which is why that case
// needs the abort.
TEST(SocketConnect, RetriesWithPausesUntilTimeOutOrAbort) {
    struct Case {
        const char* name;
        std::uint32_t timeout;
        int abortAfterMs;  // 0: no abort
        // The lower limit catches a Connect that gives up early, the upper one a Connect that
        // overruns its time or misses the abort.
        double minSeconds, maxSeconds;
        int minAttempts, maxAttempts;
        // Used as the format of the snprintf below, so it must hold exactly one %d.
        const char* lastLine;  // with %d for the port
        bool elapsedLines;
    };
    const std::vector<Case> cases = {
        {"time-out 2", 2, 0, 1.9, 3.0, 3, 5, "connect 127.0.0.1:%d failed error code 10061", true},
        {"time-out 0, aborted", 0, 1200, 1.1, 2.5, 2, 4, "connecting to 127.0.0.1:%d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int port = freePort();
        QVFsocket client;
        std::thread aborter;
        if (c.abortAfterMs) {
            // Connect blocks the test's own thread, so the abort has to come from a second one.
            // The lambda refers to c and client, and the join below ends it before either goes out
            // of scope.
            aborter = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.abortAfterMs));
                client.AbortConnect();
            });
        }
        auto start = Clock::now();
        EXPECT_FALSE(client.Connect("conn", "127.0.0.1", static_cast<std::uint16_t>(port), c.timeout, true));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (aborter.joinable()) aborter.join();
        EXPECT_GE(seconds, c.minSeconds);
        EXPECT_LE(seconds, c.maxSeconds);
        // Each attempt is counted by its log line. The limits on this number show that there are
        // retries and that pauses lie between them: without pauses, refused attempts on loopback
        // would far exceed 5.
        int attempts = log.count("connecting to");
        EXPECT_GE(attempts, c.minAttempts);
        EXPECT_LE(attempts, c.maxAttempts);
        char last[96];
        std::snprintf(last, sizeof last, c.lastLine, port);
        // Must stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), last);
        // Compares two truth values, so the line must be there in the first case and must be
        // missing in the second.
        EXPECT_EQ(log.count("(elapsed time 1/2)") > 0, c.elapsedLines);
        EXPECT_FALSE(client.IsConnected());
    }
}

// The peer reports "started" before it sleeps 1.2 s and listens, so the first attempts find no
// listener and a later one, within the 5 s, must succeed.
TEST(SocketConnect, ReachesAListenerThatStartsLate) {
    LogCapture log;
    int port = freePort();
    PythonPeer peer(R"(
import socket, sys, time
print('started', flush=True)
time.sleep(1.2)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(1)
c, _ = s.accept()
c.sendall(b'hi')
time.sleep(0.5)
)",
                    std::to_string(port));
    QVFsocket client;
    ASSERT_TRUE(client.Connect("late", "127.0.0.1", static_cast<std::uint16_t>(port), 5, true));
    EXPECT_TRUE(client.IsConnected());
    char buffer[2];
    EXPECT_EQ(client.Receive(buffer, 2, true), 2);
    // Failed attempts must not claim a connection: this text may appear once, for the attempt that
    // succeeded.
    EXPECT_EQ(log.count(("connected to 127.0.0.1:" + std::to_string(port)).c_str()), 1);
    client.Disconnect();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(log.lines().back(), "Disconnected");
}

// Echoes one 4-byte request after a pause and counts how many connections it serves at once. Until `gather`
// connections have been served at once (or `gatherLimit` has passed), each holds its answer: on a loaded machine
// the peer's clients may come slower than one pause.
class EchoServer : public QVFsocket {
public:
    // Shared by the server and its copies, which may run in several threads, so the counters are
    // atomic. The other fields are set before Listen and just read afterwards.
    struct Stats {
        // Connections being served now, the highest number served at once, and the requests
        // answered in full.
        std::atomic<int> now{0}, most{0}, served{0};
        int pauseMs = 0;
        int gather = 0;
        std::chrono::steady_clock::time_point gatherLimit;
    };
    explicit EchoServer(Stats* stats) : stats_(stats) {}
    // The copy takes over the stats_ pointer, so every copy counts into the same Stats.
    EchoServer* clone() const override { return new EchoServer(*this); }
    void Serve() override {
        int now = ++stats_->now;
        int most = stats_->most;
        // Raises the maximum without a lock. A failed exchange loads the current value into most
        // and the test is repeated: with now 5 and most 3, if another thread stores 6 first, most
        // becomes 6 and the loop ends without lowering it.
        while (now > most && !stats_->most.compare_exchange_weak(most, now)) {
        }
        char request[4];
        SetReceiveTimeout(5000);
        // A client that closes early or sends fewer than 4 bytes within 5 s is not counted as
        // served, but still leaves the count of current connections below.
        if (Receive(request, 4, true) == 4) {
            // With gather 8, the first seven connections wait here until the eighth raises the
            // maximum. With gather 1, the first connection meets the condition itself and nobody
            // waits.
            while (stats_->most < stats_->gather && std::chrono::steady_clock::now() < stats_->gatherLimit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(stats_->pauseMs));
            SendAll(request, 4);
            ++stats_->served;
        }
        --stats_->now;
    }

private:
    // Not owned: the Stats must outlive the server and all its copies.
    Stats* stats_;
};

// Opens all connections from parallel threads. Each sends its own number as four digits, such as
// 0007, and counts as good if the same four come back, so mixed-up answers would be noticed. The
// inner loop is needed because recv may return fewer bytes than asked for.
const char* kClients = R"(
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
ok = []
def one(i):
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    s.sendall(b'%04d' % i)
    data = b''
    while len(data) < 4:
        part = s.recv(4 - len(data))
        if not part:
            break
        data += part
    if data == b'%04d' % i:
        ok.append(i)
threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print(len(ok))
)";

// A connect to a port in the range of source ports while nothing listens there may pick that very port as its own
// and meet itself: that is no connection, and the port is left free for the listener that comes later.
TEST(SocketConnect, AnAttemptThatMeetsItselfIsNoConnection) {
    // Linux keeps the source port range per network namespace, so the change below does not reach
    // the rest of the machine.
    QVTEST_IN_PRIVATE_NETWORK();
    // The only source port left is the one connected to: every attempt would meet itself.
    if (qvtest::run("echo '45000 45000' > /proc/sys/net/ipv4/ip_local_port_range").exitCode != 0)
        GTEST_SKIP() << "the namespace's source ports cannot be set";
    LogCapture log;
    QVFsocket client;
    EXPECT_FALSE(client.Connect("self", "127.0.0.1", 45000, 1, true));
    EXPECT_FALSE(client.IsConnected());
    // The retries go on for the 1 s limit, and none of them may be logged as a success.
    EXPECT_EQ(log.count("connected to"), 0);
    EXPECT_EQ(log.lines().back(), "connect 127.0.0.1:45000 failed error code 10061");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(45000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind is the real check: a socket left over from one of the attempts could still hold
    // port 45000 and make it fail.
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(listener);
}

TEST(SocketServer, ServesEveryConnectionThreadedOrInTurn) {
    struct Case {
        const char* name;
        bool threaded;
        int clients;
        int pauseMs;
        // Limits for the highest number of connections served at once. In turn it must be exactly
        // 1; threaded, 80 clients must reach 8 without exceeding the server's thread limit.
        int minParallel, maxParallel;
    };
    const std::vector<Case> cases = {
        {"threaded, many at once", true, 80, 300, 8, QVFsocket::kMaxConnectionThreads},
        {"one after the other", false, 4, 100, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EchoServer::Stats stats;
        stats.pauseMs = c.pauseMs;
        stats.gather = c.minParallel;
        // A server that never reaches the wanted number then answers after 5 s anyway, so the test
        // fails on the count instead of hanging.
        stats.gatherLimit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Declared after stats and so destroyed before it, since its connections write there.
        EchoServer server(&stats);
        ASSERT_TRUE(server.Listen("echo", 0, c.threaded, true));
        // Port 0 above let the system choose, so the clients get the real port from LocalPort().
        // The script's first line is its final count, so this constructor returns after all
        // clients are done.
        PythonPeer clients(kClients, std::to_string(server.LocalPort()) + " " + std::to_string(c.clients));
        std::string served = clients.finish();
        // The python peer prints its count as its first line, kept by PythonPeer.
        (void)served;
        EXPECT_EQ(stats.served.load(), c.clients);
        EXPECT_GE(stats.most.load(), c.minParallel);
        EXPECT_LE(stats.most.load(), c.maxParallel);
        EXPECT_EQ(log.count("waiting connection..."), 1);
        // The two spaces before "from" belong to the logged text and must be kept for the match.
        EXPECT_EQ(log.count("connection accepted  from 127.0.0.1"), c.clients);
    }
}

// Serves each connection until the peer closes it; the listener's stop must end it.
class HoldServer : public QVFsocket {
public:
    HoldServer* clone() const override { return new HoldServer(*this); }
    void Serve() override {
        char byte;
        while (Receive(&byte, 1, true) > 0) SendAll(&byte, 1);
    }
};

// Fills the process's descriptor table, lets two clients connect meanwhile, then frees it. The
// server must log the failure once rather than at every retry, log that it resumed, and serve both
// waiting clients.
TEST(SocketServer, AcceptFailureIsLoggedAndServingGoesOn) {
    LogCapture log;
    HoldServer server;
    ASSERT_TRUE(server.Listen("holder", 0, true, true));
    // One connection is accepted and served before the descriptors are used up. UBSan's type check needs two
    // free descriptors (a pipe) the first time it meets a type and reports a sound object as invalid without
    // them; the accept path, taken once here, is then known to it. The connection stays open until the end.
    QVFsocket first;
    ASSERT_TRUE(first.Connect("first", "127.0.0.1", server.LocalPort(), 2, false));
    char echo = 'f';
    // A successful Connect shows no more than that the kernel took the connection. The echoed byte
    // proves that the server has accepted it and is serving it.
    ASSERT_EQ(first.SendAll(&echo, 1), 1);
    ASSERT_EQ(first.Receive(&echo, 1, true), 1);
    // Two clients made beforehand: a waiting accept may already hold a descriptor for the first one.
    int clients[2] = {socket(AF_INET, SOCK_STREAM, 0), socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_GE(clients[0], 0);
    ASSERT_GE(clients[1], 0);
    // Use up every descriptor so that accept fails with "too many open files".
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // A low soft limit keeps the filling short. The hard limit stays as it was, so the soft one
    // can be raised again without privileges.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> spare;
    // Each dup takes one free descriptor until the limit makes it return -1, which ends the loop.
    for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.LocalPort());
    // These succeed although accept cannot: the kernel completes the connection and keeps it in
    // the listener's queue.
    for (int c : clients) ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(log.waitFor("accept() failed"));
    // Leaves time for more failed accepts while no descriptor is free, so that the count of one
    // failure line below means something.
    std::this_thread::sleep_for(300ms);
    for (int fd : spare) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int c : clients) {
        // Turns a client that is never served into a failed check after 5 s instead of a test that
        // hangs.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 'x';
        EXPECT_EQ(send(c, &byte, 1, 0), 1);
        // Cleared so that the 'x' compared below can only have come from the server.
        byte = 0;
        EXPECT_EQ(recv(c, &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'x');
        close(c);
    }
    first.Disconnect();
    EXPECT_EQ(log.count("accept() failed"), 1);
    EXPECT_EQ(log.count("accept() resumed after"), 1);
    // The first connection and the two that waited.
    EXPECT_EQ(log.count("connection accepted  from 127.0.0.1"), 3);
}

TEST(SocketServer, StopEndsConnectionsStillServed) {
    HoldServer server;
    ASSERT_TRUE(server.Listen("stopper", 0, true, false));
    QVFsocket client;
    ASSERT_TRUE(client.Connect("c", "127.0.0.1", server.LocalPort(), 2, false));
    char byte = 'a';
    // The round trip makes sure that the connection is already being served when the server is
    // stopped.
    ASSERT_EQ(client.SendAll(&byte, 1), 1);
    ASSERT_EQ(client.Receive(&byte, 1, true), 1);
    auto start = Clock::now();
    server.StopListening();
    EXPECT_LT(Clock::now() - start, 2s);
    // Keeps the two outcomes apart: a connection left open would give 0 after 2 s, while a closed
    // one gives -1.
    client.SetReceiveTimeout(2000);
    EXPECT_EQ(client.Receive(&byte, 1, true), -1);
}

// Reads until the client closes, then prints the length and hash of everything received. That line
// comes after the port, so finish() returns it.
const char* kSink = R"(
import hashlib, socket
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
s.settimeout(10)
c, _ = s.accept()
data = b''
while True:
    part = c.recv(65536)
    if not part:
        break
    data += part
print(len(data), hashlib.sha256(data).hexdigest())
)";

TEST(SocketSend, EveryByteArrivesInOrder) {
    QVTEST_COST(14);
    struct Case {
        const char* name;
        std::uint32_t doubleBuffer;  // 0: straight to the socket
        std::vector<int> pieces;     // lengths; -1 a flush request, 0 a text up to its zero
    };
    // With a buffer of 16, the pieces 5, 5 and 10 do not fit together, so data must leave in
    // between. Pieces of 40 and 100000 exceed the buffer by themselves and must still keep their
    // place between the small ones.
    const std::vector<Case> cases = {
        {"direct", 0, {5, 0, 100000}},
        {"double buffer", 16, {5, 5, 10, 3, -1, 7}},
        {"larger than the buffer", 16, {5, 40, 3, 100000, 2}},
        {"text lengths", 8, {0, 0, -1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PythonPeer sink(kSink);
        QVFsocket client;
        ASSERT_TRUE(client.Connect("send", "127.0.0.1", static_cast<std::uint16_t>(sink.port()), 3, false));
        if (c.doubleBuffer) client.EnableAsyncSend(c.doubleBuffer);
        std::string expected;
        unsigned char next = 1;
        for (int piece : c.pieces) {
            // A flush request adds nothing to the stream, so expected stays as it is.
            if (piece < 0) {
                EXPECT_EQ(client.SendAll(nullptr, 0), 0);
                continue;
            }
            std::string bytes;
            if (piece == 0) {
                bytes = "text";
                // The digit tells the texts apart: "text1" when the text comes first, "text6"
                // after a piece of 5 bytes.
                bytes += static_cast<char>('0' + next++);
                // Length 0 sends up to the zero, so the result is 5 and "tail" must not arrive.
                EXPECT_EQ(client.SendAll((bytes + std::string("\0tail", 5)).c_str(), 0), 5);
            } else {
                // Setting the lowest bit gives 1, 3, 3, 5, 5 and so on, and keeps every byte
                // nonzero even when next wraps from 255 to 0.
                for (int i = 0; i < piece; ++i) bytes += static_cast<char>(next++ | 1);
                EXPECT_EQ(client.SendAll(bytes.data(), piece), piece);
            }
            expected += bytes;
        }
        // In little-endian order the value is the bytes 41 42 43 00, and with length 0 the zero
        // ends it: "ABC", 3 bytes.
        EXPECT_EQ(client.SendInt(0x00434241, 0), 3);
        expected += "ABC";
        // No flush request follows the last pieces, so Disconnect itself must send what the double
        // buffer still holds; anything dropped would change the length and hash.
        client.Disconnect();
        qvtest::TempDir dir;
        qvtest::writeFile(dir / "expected", expected);
        // Prints in the same format as the sink, so the two outputs can be compared as they are,
        // newline included.
        auto reference = qvtest::run("python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
                                     "print(len(d), hashlib.sha256(d).hexdigest())\" " +
                                     (dir / "expected").string());
        EXPECT_EQ(sink.finish(), reference.output);
    }
}

// Answers every datagram with its text upper-cased, to the sender.
class UdpEcho : public QVFsocket {
public:
    UdpEcho* clone() const override { return new UdpEcho(*this); }
    void Serve() override {
        char buffer[512];
        QVFaddress from;
        int n;
        while ((n = ReceiveFrom(from, buffer, sizeof buffer)) > 0) {
            for (int i = 0; i < n; ++i) buffer[i] = static_cast<char>(std::toupper(buffer[i]));
            // Sends exactly the n bytes received; the buffer has no closing zero.
            SendTo(from, buffer, n);
        }
    }
};

TEST(SocketUdp, AnswersUnicastAndBroadcastOnLoopback) {
    LogCapture log;
    UdpEcho udp;
    ASSERT_TRUE(udp.OpenUdp("udp", 0, true));
    ASSERT_GT(udp.LocalPort(), 0);
    // Sends one datagram to the loopback address and one to that network's broadcast address,
    // which needs SO_BROADCAST. Each text names its target, so the answers show which of the two
    // arrived.
    auto result = qvtest::run("python3 -c \"\nimport socket, sys\nport = int(sys.argv[1])\nfor target in "
                              "('127.0.0.1', '127.255.255.255'):\n    s = socket.socket(socket.AF_INET, "
                              "socket.SOCK_DGRAM)\n    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
                              "    s.settimeout(3)\n    s.sendto(b'hello ' + target.encode(), (target, port))\n"
                              "    print(s.recvfrom(512)[0].decode())\n\" " +
                              std::to_string(udp.LocalPort()));
    EXPECT_EQ(result.output, "HELLO 127.0.0.1\nHELLO 127.255.255.255\n");
    EXPECT_EQ(log.count("UDP from 127.0.0.1:"), 2);
    // A second socket on the same port is refused.
    QVFsocket other;
    EXPECT_FALSE(other.OpenUdp("udp2", udp.LocalPort(), true));
    EXPECT_EQ(log.count("bind() failed"), 1);
}

TEST(SocketIdentity, NamesAndCopies) {
    struct Case {
        std::string given;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {std::string(31, 'n'), std::string(31, 'n')},
        {std::string(40, 'm'), std::string(31, 'm')},
    };
    for (const auto& c : cases) {
        QVFsocket s;
        // The address is invalid, so Connect fails, but it must have stored the name by then, cut
        // to 31 characters.
        EXPECT_FALSE(s.Connect(c.given.c_str(), "not an address", 1, 1, false));
        EXPECT_EQ(std::string(s.Name()), c.stored);
        std::unique_ptr<QVFsocket> copy(s.clone());
        EXPECT_EQ(std::string(copy->Name()), c.stored);
        // A copy takes the name but not the connection, so two objects never hold the same
        // descriptor.
        EXPECT_EQ(copy->Socket(), QVFsocket::kNoSocket);
    }
}

TEST(SocketErrors, WindowsNumbersMapToErrno) {
    struct Case {
        int posix;
        std::int32_t wsa;
    };
    // EAGAIN and ETIMEDOUT share 10060, so the mapping cannot be reversed for every number; the
    // way back is checked below for two unambiguous ones.
    const std::vector<Case> cases = {
        {EAGAIN, 10060}, {ETIMEDOUT, 10060}, {ECONNRESET, 10054}, {ECONNREFUSED, 10061},
        {EINPROGRESS, 997}, {EMFILE, 10024}, {EADDRINUSE, 10048}, {ENOTCONN, 10057},
    };
    for (const auto& c : cases) EXPECT_EQ(qvf::net::wsaFromErrno(c.posix), c.wsa) << c.posix;
    EXPECT_EQ(qvf::net::errnoFromWsa(10054), ECONNRESET);
    EXPECT_EQ(qvf::net::errnoFromWsa(10061), ECONNREFUSED);
    // A number without a counterpart in the table passes through unchanged.
    EXPECT_EQ(qvf::net::wsaFromErrno(ENOENT), ENOENT);
}

}  // namespace
