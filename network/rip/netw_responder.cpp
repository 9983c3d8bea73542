// The discovery responder on UDP 9101: runs for the life of the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "frameworklib/core/parm/qvfparm.h"
#include "network/rip/discovery.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"

namespace {
constexpr auto kErrorPause = std::chrono::milliseconds(100);

std::string addressText() {
    QVFparm* p = QVFparm::Find(kNetworkAddressKey);
    return p && p != &ParmFallback ? p->TextCopy(false) : std::string(kDefaultNetworkAddress);
}
}  // namespace

int NETW_ResponderThread(void*) {
    using namespace rip;
    NetwLog("Responder startup");
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kDiscoveryPort);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(s);
        return 0;
    }
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    NetwLog("Responder running...");
    for (;;) {
        // Zeroed each time: an answer never carries the bytes of an earlier datagram.
        DiscoveryDatagram d{};
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = ::recvfrom(s, &d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) {
            // One failed receive (a port-unreachable report of an earlier answer, a signal) is no reason to
            // stop answering for the rest of the program's life.
            NetwLog("Responder error %d", errno);
            std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        if (!AnswerDiscovery(d, static_cast<std::size_t>(n), addressText())) continue;
        char sender[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        NetwLog("UDP discover request from %s:%d", sender, ntohs(from.sin_port));
        ::sendto(s, &d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), fromSize);
    }
}
