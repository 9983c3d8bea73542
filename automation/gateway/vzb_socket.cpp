#include "automation/gateway/vzb_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frameworklib/core/net/socket_error.h"

namespace vzbnet {

int OpenTcp(std::int32_t* error) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 && error) *error = qvf::net::wsaFromErrno(errno);
    return s < 0 ? kClosed : s;
}

void Close(int& socket) {
    if (socket != kClosed) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
    socket = kClosed;
}

void Shutdown(int socket) {
    if (socket != kClosed) ::shutdown(socket, SHUT_RDWR);
}

std::int32_t ConnectTo(int socket, const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return qvf::net::kWsaInvalid;
    for (;;) {
        if (::connect(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // The gateway's ports lie in the range of source ports: with a simulator on this host and its port not
            // open yet (a gateway in its boot loader), the attempt may meet itself. It is reset, leaving the port free.
            if (!qvf::net::connectedToItself(socket)) return 0;
            qvf::net::resetConnection(socket);
            return qvf::net::kWsaConnectionRefused;
        }
        if (errno != EINTR) return qvf::net::wsaFromErrno(errno);
    }
}

static void setTimeout(int socket, int option, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

void SetReceiveTimeout(int socket, int milliseconds) { setTimeout(socket, SO_RCVTIMEO, milliseconds); }
void SetSendTimeout(int socket, int milliseconds) { setTimeout(socket, SO_SNDTIMEO, milliseconds); }

void SetNoDelay(int socket) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetSendBuffer(int socket, int bytes) { ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

int Receive(int socket, void* buffer, int length, std::int32_t* error) {
    for (;;) {
        ssize_t n = ::recv(socket, buffer, static_cast<std::size_t>(length), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? qvf::net::kWsaTimedOut : qvf::net::wsaFromErrno(errno);
        return -1;
    }
}

int ReceiveWaiting(int socket, void* buffer, int length) {
    ssize_t n = ::recv(socket, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    return n > 0 ? static_cast<int>(n) : 0;
}

int Send(int socket, const void* data, int length, std::int32_t* error) {
    for (;;) {
        ssize_t n = ::send(socket, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? qvf::net::kWsaTimedOut : qvf::net::wsaFromErrno(errno);
        return -1;
    }
}

}  // namespace vzbnet
