#include "network/rip/netw_ports.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/parameters/machine_type.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/random_generator.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_use.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_settings.h"
#include "network/rip/port_sessions.h"
#include "network/rip/status_push.h"
#include "printengine/job_start.h"
#include "state/control_port_status.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace rip {
namespace {
constexpr int kBacklog = 5;
constexpr int kHostNameSize = 64;
constexpr std::uint8_t kDryerProgramMachine = 6;
constexpr const char* kDryerForwardPrefix = "/calora/";
constexpr const char* kDryerHost = "127.0.0.1";
constexpr std::uint16_t kDryerPort = 8082;
// The auxiliary unit's network, on which the RIP is reached in "Vluxtor" mode.
constexpr const char* kVluxtorAdapterAddress = "192.168.77.2";
constexpr const char* kVluxtorMask = "255.255.255.0";
constexpr const char* kVluxtorGateway = "none";
// The name a RIP session holds the machine under.
constexpr const char* kRipSessionUser = "RIP session";

struct PortThreads {
    std::thread control, status, data;
};
PortThreads threads;
bool responderStarted = false;

MachineLink withDefaults(MachineLink link) {
    if (!link.isRemoteMode) link.isRemoteMode = [] { return CTRL_IsRemoteMode() != 0; };
    if (!link.enterLocalMode)
        link.enterLocalMode = [] {
            // The session holds the machine through its waits for the moves; refused once the program stops.
            const MachineUse use(kRipSessionUser);
            return use && CTRL_EnterLocalMode(true) != 0;
        };
    if (!link.errorPending) link.errorPending = [] { return CTRL_ErrorPending(); };
    return link;
}
// Made whole before any port thread reads it: the threads only read it (a lazy default written on first use
// raced between the data and status ports).
MachineLink machineLink = withDefaults({});

void closeSlot(std::atomic<int>& slot) {
    const int s = slot.exchange(kNoSocket);
    if (s == kNoSocket) return;
    // shutdown wakes an accept that waits on the socket; close alone does not on Linux.
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void raise(std::int32_t code) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, 0, 0, 0, nullptr);
}

int parmInt(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p ? static_cast<int>(*p) : 0;
}

void applyAdapterAddress() {
    if (!IsEmbeddedEdition()) return;
    const std::string address = NetwParmText(kNetworkAddressKey), mask = NetwParmText(kNetworkMaskKey);
    if (address.empty() || mask.empty()) return;
    std::string adapter;
    if (GetAdapterMac("DataPort*", &adapter) == 0) return;
    if (parmInt(kVluxtorKey) != 0)
        SetAdapterAddress(adapter, kVluxtorAdapterAddress, kVluxtorMask, kVluxtorGateway);
    else
        SetAdapterAddress(adapter, address, mask, NetwParmText(kNetworkGatewayKey));
}

void logAddress(const in_addr& a) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    // The printhead controllers' 1.x.x.x network is not the RIP's.
    if (b[0] != 1) NetwLog("Active IP address %d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// The host's addresses; when the name lookup fails they are taken from the interfaces, and the ports start
// all the same: a machine without a resolvable name still serves its RIP.
void logHostAddresses() {
    char host[kHostNameSize + 1] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::gethostname(host, kHostNameSize) == 0 && ::getaddrinfo(host, nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next)
            logAddress(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        ::freeaddrinfo(found);
        return;
    }
    NetwLog("cannot get local host info!");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            logAddress(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    ::freeifaddrs(list);
}

void joinThread(std::thread& t) {
    if (t.joinable()) t.join();
}
}  // namespace

std::int32_t NetworkLogSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("Network");
    return source;
}

PortSockets& Ports() {
    static PortSockets ports;
    return ports;
}

ReadAhead& DataReadAhead() {
    static ReadAhead readAhead;
    return readAhead;
}

void SetMachineLink(MachineLink link) { machineLink = withDefaults(std::move(link)); }

const MachineLink& Machine() { return machineLink; }
}  // namespace rip

namespace {
std::atomic<int> startCount{0};
}  // namespace

int NETW_StartCount() { return startCount.load(); }

void NETW_Start() {
    using namespace rip;
    ++startCount;
    NETW_Stop();
    const bool push = parmInt(kVluxtorKey) != 0;
    ControlStatusPush().Reset(push);
    if (push) SignalControlPortStatus.Install([] { ControlStatusPush().Release(); });
    applyAdapterAddress();
    logHostAddresses();

    PortSockets& ports = Ports();
    ports.stopping = false;
    int s = kNoSocket;
    if (NETW_Listen("ControlPort", kControlPort, &s)) {
        ports.control = s;
        threads.control = std::thread(NETW_ControlPortListener, nullptr);
    } else {
        raise(kErrorControlPort);
    }
    if (NETW_Listen("StatusPort", kStatusPort, &s)) {
        ports.status = s;
        threads.status = std::thread(NETW_StatusPortThread, nullptr);
    } else {
        raise(kErrorStatusPort);
    }
    if (NETW_Listen("DataPort", kDataPort, &s)) {
        ports.data = s;
        threads.data = std::thread(NETW_DataPortThread, nullptr);
    } else {
        raise(kErrorDataPort);
    }
    if (!QVFhttp::Start("/", kHttpPort)) NetwLog("HTTP server not started on port %d", kHttpPort);
    if (GetMachineType(nullptr) == kDryerProgramMachine) QVFhttp::AddForward(kDryerForwardPrefix, kDryerHost, kDryerPort);
    if (!responderStarted) {
        std::thread(NETW_ResponderThread, nullptr).detach();
        responderStarted = true;
    }
}

void NETW_Stop() {
    using namespace rip;
    PortSockets& ports = Ports();
    ports.stopping = true;
    closeSlot(ports.data);
    closeSlot(ports.status);
    closeSlot(ports.control);
    closeSlot(ports.fourth);
    // The data port would wait for its RIP to close: the connection is ended here, its job aborted as when
    // the peer goes away.
    if (const int c = ports.dataConnection.load(); c != kNoSocket) ::shutdown(c, SHUT_RDWR);
    joinThread(threads.control);
    joinThread(threads.status);
    joinThread(threads.data);
    // The sessions of the status and control ports, and the waits of the status push, end with the ports.
    SignalControlPortStatus.Install({});
    ControlStatusPush().Stop();
    StatusSessions().StopAll();
    ControlSessions().StopAll();
}

void NETW_SetDataPortEnabled(bool enabled) { DataPortEnabled = enabled; }
bool NETW_DataPortEnabled() { return DataPortEnabled; }
bool NETW_IsRipConnected() { return rip::Ports().dataConnection.load() != kNoSocket; }

bool NETW_Listen(const char* name, int port, int* out) {
    *out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*out < 0) {
        *out = kNoSocket;
        NetwLog("bind() failed on socket %s", name);
        return false;
    }
    // A restart must find its port free again although the last connections linger in TIME_WAIT; a port
    // another program listens on still refuses the bind.
    const int on = 1;
    ::setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(*out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        NetwLog("bind() failed on socket %s", name);
        ::close(*out);
        *out = kNoSocket;
        return false;
    }
    if (::listen(*out, rip::kBacklog) != 0) {
        NetwLog("listen() failed on socket %s", name);
        ::close(*out);
        *out = kNoSocket;
        return false;
    }
    return true;
}

int NETW_Accept(const char* name, int listening) {
    int s;
    do {
        s = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        NetwLog("accept() failed on socket %s", name);
        return kNoSocket;
    }
    return s;
}

int NETW_Receive(int s, void* buffer, int count) {
    return rip::DataReadAhead().Receive(
        s, buffer, count, [] { return JobState == printengine::kJobAborting || rip::Ports().stopping; });
}

int NETW_ReceiveExact(int s, void* buffer, int count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    int got = 0;
    while (got < count) {
        const ssize_t n = ::recv(s, out + got, count - got, 0);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        const int error = n == 0 ? 0 : errno;
        if (error == EINTR) continue;
        if (error == 0 || error == ECONNRESET) return -1;
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        NetwLog("error code: %d", error);
        return -1;
    }
    return count;
}

int NETW_SendAll(int s, const void* data, int count) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    int sent = 0;
    do {
        const ssize_t n = ::send(s, in + sent, count - sent, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<int>(n);
    } while (sent < count);
    return count;
}

int NETW_Random(RandomGenerator& generator) { return generator.Next(); }
