#include "state/control_port_status.h"

#include <mutex>

namespace {
std::mutex signalMutex;
StatusSignal installed;
}  // namespace

void InstallControlPortStatusSignal(StatusSignal signal) {
    std::lock_guard lock(signalMutex);
    installed = std::move(signal);
}

void SignalControlPortStatus() {
    // Called under the lock, so a signal removed by the ports' stop is never called afterwards.
    std::lock_guard lock(signalMutex);
    if (installed) installed();
}
