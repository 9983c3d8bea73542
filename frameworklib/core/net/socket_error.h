#pragma once
// Socket error numbers in the Windows Sockets numbering the log texts and callers were written for,
// mapped from the errno values of this platform in one table; and the connect that met itself, which the
// callers refuse as a failed one.
#include <cstdint>

namespace qvf::net {

constexpr std::int32_t kWsaIoPending = 997;          // WSA_IO_PENDING
constexpr std::int32_t kWsaInterrupted = 10004;      // WSAEINTR
constexpr std::int32_t kWsaBadHandle = 10009;        // WSAEBADF
constexpr std::int32_t kWsaAccessDenied = 10013;     // WSAEACCES
constexpr std::int32_t kWsaFault = 10014;            // WSAEFAULT
constexpr std::int32_t kWsaInvalid = 10022;          // WSAEINVAL
constexpr std::int32_t kWsaTooManyFiles = 10024;     // WSAEMFILE
constexpr std::int32_t kWsaWouldBlock = 10035;       // WSAEWOULDBLOCK
constexpr std::int32_t kWsaInProgress = 10036;       // WSAEINPROGRESS
constexpr std::int32_t kWsaAlready = 10037;          // WSAEALREADY
constexpr std::int32_t kWsaNotSocket = 10038;        // WSAENOTSOCK
constexpr std::int32_t kWsaMessageSize = 10040;      // WSAEMSGSIZE
constexpr std::int32_t kWsaAddressInUse = 10048;     // WSAEADDRINUSE
constexpr std::int32_t kWsaAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
constexpr std::int32_t kWsaNetDown = 10050;          // WSAENETDOWN
constexpr std::int32_t kWsaNetUnreachable = 10051;   // WSAENETUNREACH
constexpr std::int32_t kWsaConnectionAborted = 10053;  // WSAECONNABORTED
constexpr std::int32_t kWsaConnectionReset = 10054;  // WSAECONNRESET
constexpr std::int32_t kWsaNoBuffers = 10055;        // WSAENOBUFS
constexpr std::int32_t kWsaIsConnected = 10056;      // WSAEISCONN
constexpr std::int32_t kWsaNotConnected = 10057;     // WSAENOTCONN
constexpr std::int32_t kWsaShutdown = 10058;         // WSAESHUTDOWN
constexpr std::int32_t kWsaTimedOut = 10060;         // WSAETIMEDOUT
constexpr std::int32_t kWsaConnectionRefused = 10061;  // WSAECONNREFUSED
constexpr std::int32_t kWsaHostDown = 10064;         // WSAEHOSTDOWN
constexpr std::int32_t kWsaHostUnreachable = 10065;  // WSAEHOSTUNREACH

// The Windows Sockets number of an errno value; errno values without a counterpart pass through unchanged.
std::int32_t wsaFromErrno(int error);
// The errno value of a Windows Sockets number, or 0 when it has none.
int errnoFromWsa(std::int32_t code);
// The Windows Sockets number of the calling thread's last socket failure.
std::int32_t lastSocketError();

// Whether a connected socket met itself (the same address and port at both ends). A peer's port may lie in the
// range the system picks source ports from: a connect to it while nothing listens there can pick that very port
// as its own and look like a connection, which reads back what it sends and holds the port against the peer.
bool connectedToItself(int socket);
// Ends the socket's connection, or its attempt, at once with a reset: one that met itself would otherwise sit in
// TIME_WAIT on the peer's port for a minute once closed, and the peer (a simulator on this host) could not listen
// there. The socket stays open, unconnected, for its owner to close.
void resetConnection(int socket);

}  // namespace qvf::net
