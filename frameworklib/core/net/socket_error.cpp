#include "frameworklib/core/net/socket_error.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

namespace qvf::net {
namespace {

struct ErrorPair {
    int posix;
    std::int32_t wsa;
};

// First match wins in both directions, so the usual errno of each code comes first.
constexpr ErrorPair kErrors[] = {
    {EINPROGRESS, kWsaIoPending},
    {EINTR, kWsaInterrupted},
    {EBADF, kWsaBadHandle},
    {EACCES, kWsaAccessDenied},
    {EPERM, kWsaAccessDenied},
    {EFAULT, kWsaFault},
    {EINVAL, kWsaInvalid},
    {EMFILE, kWsaTooManyFiles},
    {ENFILE, kWsaTooManyFiles},
    {EWOULDBLOCK, kWsaWouldBlock},
    {EALREADY, kWsaAlready},
    {ENOTSOCK, kWsaNotSocket},
    {EMSGSIZE, kWsaMessageSize},
    {EADDRINUSE, kWsaAddressInUse},
    {EADDRNOTAVAIL, kWsaAddressNotAvailable},
    {ENETDOWN, kWsaNetDown},
    {ENETUNREACH, kWsaNetUnreachable},
    {ECONNABORTED, kWsaConnectionAborted},
    {ECONNRESET, kWsaConnectionReset},
    {EPIPE, kWsaConnectionReset},
    {ENOBUFS, kWsaNoBuffers},
    {ENOMEM, kWsaNoBuffers},
    {EISCONN, kWsaIsConnected},
    {ENOTCONN, kWsaNotConnected},
    {ESHUTDOWN, kWsaShutdown},
    {ETIMEDOUT, kWsaTimedOut},
    {ECONNREFUSED, kWsaConnectionRefused},
    {EHOSTDOWN, kWsaHostDown},
    {EHOSTUNREACH, kWsaHostUnreachable},
};

}  // namespace

std::int32_t wsaFromErrno(int error) {
    // A receive or send time-out (SO_RCVTIMEO, SO_SNDTIMEO) ends with EAGAIN here.
    if (error == EAGAIN) return kWsaTimedOut;
    for (const auto& e : kErrors)
        if (e.posix == error) return e.wsa;
    return error;
}

int errnoFromWsa(std::int32_t code) {
    for (const auto& e : kErrors)
        if (e.wsa == code) return e.posix;
    return 0;
}

std::int32_t lastSocketError() { return wsaFromErrno(errno); }

bool connectedToItself(int socket) {
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
        return false;
    return local.sin_family == AF_INET && local.sin_port == peer.sin_port &&
           local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

void resetConnection(int socket) {
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // An address of no family dissolves the connection now: a shutdown before the close would end it gracefully.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(socket, &none, sizeof none);
}

}  // namespace qvf::net
