/*
 * Checks that the server's time limits keep slow or silent clients from holding up a normal
 * request, and that a kept connection left idle is closed. Both tests construct a small resource
 * that registers /ping, change the shared limits before the server starts, and then talk to it
 * through raw sockets and, in one of them, curl. The fixture's destructor puts the default limits
 * back, so the values set here don't reach a later test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http_test_util.h"

namespace {

class Page : public QVFhttpresource {
public:
    Page() { Register("/ping", 0, 1); }
    int Serve(HttpRequest&) override {
        SetBody("pong", 4);
        return kHttpSend;
    }
};

TEST(HttpLimits, SlowAndIdleClientsCannotStarveTheServer) {
    qvtest::WebServerFixture server;
    Page page;
    auto& limits = QVFhttp::Limits();
    limits.headerMs = 1000;
    limits.idleMs = 3000;
    limits.progressMs = 1000;
    ASSERT_TRUE(server.Start());

    // 80 clients that send their request one byte a second, then 100 that send nothing.
    std::vector<int> slow, idle;
    for (int i = 0; i < 80; ++i) slow.push_back(qvtest::connectTo(server.Port()));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string request = "GET /ping HTTP/1.1\r\n\r\n";
        for (std::size_t at = 0; !stop && at < request.size(); ++at) {
            // MSG_DONTWAIT keeps one client with a full send buffer from delaying the others' next
            // byte.
            for (int s : slow)
                if (s >= 0) ::send(s, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // The second between two bytes is cut into 20 waits of 50 ms, so that stop ends the
            // thread soon.
            for (int t = 0; t < 20 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int i = 0; i < 100; ++i) idle.push_back(qvtest::connectTo(server.Port()));
    for (int s : slow) ASSERT_GE(s, 0);
    for (int s : idle) ASSERT_GE(s, 0);

    const auto start = std::chrono::steady_clock::now();
    const auto r = qvtest::run("curl -s --max-time 10 " + server.Url("/ping"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.output, "pong");
    EXPECT_LT(took, std::chrono::milliseconds(limits.headerMs + 1000));

    stop = true;
    trickle.join();
    for (int s : slow) ::close(s);
    for (int s : idle) ::close(s);
}

TEST(HttpLimits, AnIdleKeptConnectionEndsAfterItsLimit) {
    qvtest::WebServerFixture server;
    Page page;
    QVFhttp::Limits().idleMs = 300;
    ASSERT_TRUE(server.Start());
    const int s = qvtest::connectTo(server.Port());
    ASSERT_TRUE(qvtest::sendAll(s, "GET /ping HTTP/1.1\r\n\r\n"));
    EXPECT_NE(qvtest::readResponse(s).find("pong"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    // The read would also end empty after its own 10 s timeout; the upper bound below shows that
    // the server closed first.
    EXPECT_EQ(qvtest::readToClose(s), "");
    const auto took = std::chrono::steady_clock::now() - start;
    // Less than the 300 ms limit, because the server's idle time may start before the response has
    // been read here.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    ::close(s);
}

}  // namespace
