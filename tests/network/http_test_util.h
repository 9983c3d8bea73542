#pragma once
// A web server on a free port of 127.0.0.1 in a temporary working folder, and the clients that talk to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "network/http/qvfhttp.h"
#include "test_util.h"
#include "tests/frameworklib/core/app_test_util.h"

namespace qvtest {

inline int connectTo(std::uint16_t port, const char* host = "127.0.0.1") {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

inline bool sendAll(int s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the peer sends until it closes (or 10 s pass without a byte).
inline std::string readToClose(int s) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// One response: the header block, then Content-Length bytes (none for a HEAD request).
inline std::string readResponse(int s, bool head = false) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
        if (::recv(s, &c, 1, 0) != 1) return out;
        out.push_back(c);
    }
    std::size_t length = 0;
    const auto at = out.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(out.substr(at + 16));
    if (head) return out;
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(s, body.data() + got, length - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return out + body.substr(0, got);
}

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// An application object for the tests. The framework starts its boot thread on a thread of its own, which calls
// into the object: WaitBoots waits until each boot thread started has run (at most 10 s).
class BootWaitingApp : public QVFapp {
public:
    void DeclareParameters() override {
        QVFapp::DeclareParameters();
        std::lock_guard lock(bootMutex_);
        ++bootsPending_;
    }
    void BootThread() override {
        std::lock_guard lock(bootMutex_);
        --bootsPending_;
        bootsRun_.notify_all();
    }
    // The owner calls it before the object ends (the end of a derived object already changes what the boot
    // thread's call would reach).
    void WaitBoots() {
        std::unique_lock lock(bootMutex_);
        bootsRun_.wait_for(lock, std::chrono::seconds(10), [this] { return bootsPending_ <= 0; });
    }

private:
    std::mutex bootMutex_;
    std::condition_variable bootsRun_;
    int bootsPending_ = 0;
};

// A started server in a temporary working folder with its web folder "Http" and a framework data folder.
class WebServerFixture {
public:
    WebServerFixture() : cwd_(dir_.path()) {
        std::filesystem::create_directories(dir_ / "Http");
        std::filesystem::create_directories(dir_ / "framework" / "Http");
        app_.ParseCommandLine({"ORUfw64", "-framework_path=" + (dir_ / "framework").string()});
    }
    ~WebServerFixture() {
        app_.WaitBoots();
        QVFhttp::Stop();
        QVFhttp::Limits() = HttpLimits{};
    }
    bool Start() {
        if (!QVFhttp::Start("/", 0)) return false;
        port_ = QVFhttp::Server()->LocalPort();
        return true;
    }
    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const TempDir& Dir() const { return dir_; }
    QVFapp& App() { return app_; }

private:
    TempDir dir_;
    CurrentFolder cwd_;
    BootWaitingApp app_;
    std::uint16_t port_ = 0;
};

}  // namespace qvtest
