#pragma once
// What the port threads share with NETW_Start and NETW_Stop: the listening sockets, the data connection and
// the machine calls the data port makes (tests put their own in place of the machine's).
#include <atomic>
#include <cstdint>
#include <functional>

#include "network/rip/read_ahead.h"

namespace rip {
struct PortSockets {
    std::atomic<int> data{-1}, status{-1}, control{-1}, fourth{-1};
    // The RIP's connection on the data port, so a stop can end it.
    std::atomic<int> dataConnection{-1};
    std::atomic<bool> stopping{false};
};
PortSockets& Ports();
ReadAhead& DataReadAhead();

struct MachineLink {
    std::function<bool()> isRemoteMode;
    std::function<bool()> enterLocalMode;  // waits for the moves; true when done
    std::function<bool()> errorPending;    // an error waits for the operator's answer: no job can print
};
// The machine's remote mode and error event by default; an empty link puts the default back.
void SetMachineLink(MachineLink link);
const MachineLink& Machine();
}  // namespace rip
