// The status and control ports' own protocols come with their sessions; until then their listeners take
// each connection and close it, so a RIP sees the ports open and the stop sequence is the real one.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>

#include "network/rip/netw_control_push.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_ports.h"

namespace rip {
namespace {
std::mutex pushMutex;
std::array<std::uint8_t, kConfigurationRecordSize> configurationRecord{};
bool pushSemaphore = false;

int acceptAndClose(const char* name, std::atomic<int>& slot) {
    NetwLog("%s thread started", name);
    for (;;) {
        const int listening = slot.load();
        if (listening == kNoSocket) return 0;
        const int s = NETW_Accept(name, listening);
        if (s == kNoSocket) return 0;
        ::close(s);
    }
}
}  // namespace

void ResetControlPush(bool create) {
    std::lock_guard lock(pushMutex);
    configurationRecord.fill(0);
    pushSemaphore = create;
}

bool ControlPushActive() {
    std::lock_guard lock(pushMutex);
    return pushSemaphore;
}
}  // namespace rip

int NETW_StatusPortThread(void*) { return rip::acceptAndClose("StatusPort", rip::Ports().status); }
int NETW_ControlPortListener(void*) { return rip::acceptAndClose("ControlPort", rip::Ports().control); }
