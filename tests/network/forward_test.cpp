#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "http_test_util.h"
#include "netns.h"

namespace {

class LocalPage : public QVFhttpresource {
public:
    LocalPage() { Register("/calora", 0, 1); }
    int Serve(HttpRequest&) override {
        SetBody("local", 5);
        return kHttpSend;
    }
};

std::string exchange(int s, const std::string& request) {
    qvtest::sendAll(s, request);
    return qvtest::readResponse(s);
}

std::string bodyOf(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(HttpForward, RelaysThePrefixToTheLocalTargetByteForByte) {
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::WebServerFixture server;
    const auto record = server.Dir() / "record";
    const auto started = qvtest::run("python3 '" + std::string(QV_TEST_DIR) + "/forward_target.py' 8082 '" +
                                     record.string() + "' >'" + (server.Dir() / "target.log").string() +
                                     "' 2>&1 & echo $!");
    const pid_t target = std::stoi(started.output);
    struct Ender {
        pid_t pid;
        ~Ender() { ::kill(pid, SIGKILL); }
    } ender{target};
    // Python may start slowly on a busy machine.
    ASSERT_TRUE(qvtest::eventually(
        [] {
            const int s = qvtest::connectTo(8082);
            if (s >= 0) ::close(s);
            return s >= 0;
        },
        std::chrono::seconds(60)))
        << qvtest::readFile(server.Dir() / "target.log");
    LocalPage local;
    QVFhttp::Limits().progressMs = 1000;
    ASSERT_TRUE(server.Start());
    QVFhttp::AddForward("/calora/", "127.0.0.1", 8082);

    std::string forwarded;  // every request the target should have received, in order
    const int s = qvtest::connectTo(server.Port());
    ASSERT_GE(s, 0);
    const std::string first = "GET /calora/index.html HTTP/1.1\r\nHost: m\r\nX-Odd:  spaced \r\n\r\n";
    EXPECT_EQ(bodyOf(exchange(s, first)), "calora /calora/index.html");
    forwarded += first;
    EXPECT_EQ(bodyOf(exchange(s, "GET /calora HTTP/1.1\r\n\r\n")), "local");
    const std::string post = "POST /calora/p?x=1 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    EXPECT_EQ(bodyOf(exchange(s, post)), "posted body");
    forwarded += post;
    const std::string ten = "GET /calora/ten HTTP/1.1\r\n\r\n";
    const std::string tenAnswer = exchange(s, ten);
    forwarded += ten;
    EXPECT_NE(tenAnswer.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(tenAnswer), "0123456789");
    // Nothing more came: the next answer on the connection starts cleanly, on a fresh forward connection.
    EXPECT_EQ(bodyOf(exchange(s, first)), "calora /calora/index.html");
    forwarded += first;
    ::close(s);

    const std::string base = server.Url("");
    auto r = qvtest::run("curl -s --max-time 5 " + base + "/calora/chunked");
    EXPECT_EQ(r.output, "hello world");
    forwarded += "GET /calora/chunked HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                 "\r\nUser-Agent: curl/";
    r = qvtest::run("curl -s --max-time 5 " + base + "/calora/nolength");
    EXPECT_EQ(r.output, "until close");

    // Byte for byte (curl's own header lines are checked up to its version).
    const std::string received = qvtest::readFile(record);
    EXPECT_EQ(received.substr(0, forwarded.size()), forwarded);

    // A silent target: the progress limit ends the wait with the not-found answer.
    auto start = std::chrono::steady_clock::now();
    r = qvtest::run("curl -s -o /dev/null -w '%{http_code}' --max-time 8 " + base + "/calora/silent");
    EXPECT_EQ(r.output, "404");
    // The 1 s limit plus room for starting curl on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));

    // The target down: not found within the connect limit of 3 s.
    ::kill(target, SIGTERM);
    ASSERT_TRUE(qvtest::eventually([] {
        const int c = qvtest::connectTo(8082);
        if (c >= 0) ::close(c);
        return c < 0;
    }));
    start = std::chrono::steady_clock::now();
    r = qvtest::run("curl -s -w '%{http_code}' --max-time 8 " + base + "/calora/index.html");
    EXPECT_EQ(r.output, "<html><body><h1>404: Not found</h1></body></html>\r\n404");
    // The 3 s connect limit plus room for starting curl on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

}  // namespace
