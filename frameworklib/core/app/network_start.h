#pragma once
// Starting the network library at program start, retried as the machine always did, but never forever.
#include <cstdint>
#include <functional>

constexpr std::int32_t kNetworkInProgress = 10036;
constexpr std::int32_t kNetworkNotReady = 10091;
constexpr std::uint32_t kNetworkRetryMs = 500;
constexpr std::int32_t kNetworkStartAttempts = 20;

// startup returns 0 or an error code. Busy and not-ready codes wait kNetworkRetryMs before the next
// try, except at the fifth of them, which is logged and retried at once like every other code.
// False after maxAttempts failed tries.
bool StartNetworkLibrary(const std::function<std::int32_t()>& startup,
                         const std::function<void(std::uint32_t)>& sleep,
                         std::int32_t maxAttempts = kNetworkStartAttempts);

// Sockets need no start on this system.
std::int32_t NetworkLibraryStartup();
