#include "sim/plc/raw_plc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plcsim {

namespace {
bool readWhole(int s, std::uint8_t* out, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t got = 0;
    while (got < size && !stop) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(s, out + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return got == size;
}
}  // namespace

RawPlc::RawPlc(const std::string& address, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, 4) != 0) {
        ::close(s);
        return;
    }
    listenSocket_ = s;
    thread_ = std::thread(&RawPlc::Run, this);
}

RawPlc::~RawPlc() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) ::close(client_);
    if (listenSocket_ >= 0) ::close(listenSocket_);
}

bool RawPlc::Inject(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    int c = client_;
    return c >= 0 && ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::vector<std::uint8_t>> RawPlc::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool RawPlc::answer(const std::vector<std::uint8_t>& q) {
    std::vector<std::uint8_t> reply(q.begin(), q.begin() + 8);
    if (q[7] == 3) {
        std::uint8_t bytes = static_cast<std::uint8_t>(2 * q[11]);
        reply.push_back(bytes);
        reply.insert(reply.end(), bytes, 0);
    } else {
        reply.insert(reply.end(), q.begin() + 8, q.begin() + 12);
    }
    std::uint16_t length = static_cast<std::uint16_t>(reply.size() - 6);
    reply[4] = static_cast<std::uint8_t>(length >> 8);
    reply[5] = static_cast<std::uint8_t>(length);
    return ::send(client_, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

void RawPlc::Run() {
    while (!stop_) {
        if (client_ < 0) {
            pollfd p{listenSocket_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(listenSocket_, nullptr, nullptr);
            if (c >= 0) client_ = c;
            continue;
        }
        std::vector<std::uint8_t> q(6);
        bool ok = readWhole(client_, q.data(), 6, stop_);
        if (ok) {
            std::size_t length = static_cast<std::size_t>(q[4] << 8 | q[5]);
            q.resize(6 + length);
            ok = length >= 6 && readWhole(client_, q.data() + 6, length, stop_);
        }
        if (stop_) break;
        std::lock_guard lock(mutex_);
        if (!ok) {
            ::close(client_);
            client_ = -1;
            continue;
        }
        requests_.push_back(q);
        if (!silent_) answer(q);
    }
}

}  // namespace plcsim
