#pragma once
// The few TCP calls of the gateway links, with failures in the Windows Sockets numbering the log texts use.
#include <cstdint>

namespace vzbnet {
constexpr int kClosed = -1;

// A new TCP socket, or kClosed with the error in *error.
int OpenTcp(std::int32_t* error);
void Close(int& socket);
// Ends both directions: a read waiting on the socket returns, the descriptor stays the socket's.
void Shutdown(int socket);
// One connect attempt to an IPv4 text address; 0 or the error.
std::int32_t ConnectTo(int socket, const char* address, std::uint16_t port);
void SetReceiveTimeout(int socket, int milliseconds);
void SetSendTimeout(int socket, int milliseconds);
void SetNoDelay(int socket);
void SetSendBuffer(int socket, int bytes);
// Bytes received, 0 for a closed connection, -1 with *error set (kWsaTimedOut for a time-out).
int Receive(int socket, void* buffer, int length, std::int32_t* error);
// Bytes waiting without blocking; takes at most length of them.
int ReceiveWaiting(int socket, void* buffer, int length);
// Bytes sent, or -1 with *error set.
int Send(int socket, const void* data, int length, std::int32_t* error);
}  // namespace vzbnet
