// The data port's thread: one RIP connection at a time, read through the read-ahead into the frame loop.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "frameworklib/core/app/qvfapp.h"
#include "network/rip/engine_intake.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_ports.h"

namespace rip {
namespace {
constexpr auto kRemoteWaitStep = std::chrono::milliseconds(250);
constexpr int kReceiveTimeoutMs = 5000;
constexpr const char* kRawDumpSwitch = "-dump_rawripdata";
constexpr const char* kRawDumpFile = "RIP_raw_data.prn";

// Owns the connection socket and the raw dump for one connection: every exit closes both.
struct Connection {
    int socket = kNoSocket;
    std::FILE* dump = nullptr;
    ~Connection() {
        DataReadAhead().SetDump(nullptr);
        if (dump) std::fclose(dump);
        Ports().dataConnection = kNoSocket;
        if (socket != kNoSocket) ::close(socket);
    }
};

bool dumpRequested() {
    QVFapp* app = QVFapp::Instance();
    return app && app->HasSwitch(kRawDumpSwitch);
}

bool waitForRemote() {
    for (;;) {
        if (Ports().stopping || Ports().data.load() == kNoSocket) return false;
        if (Machine().isRemoteMode() && NETW_DataPortEnabled()) return true;
        std::this_thread::sleep_for(kRemoteWaitStep);
    }
}

// One connection after another; false once the listener is closed.
bool serveOne() {
    const int listening = Ports().data.load();
    if (listening == kNoSocket) return false;
    Connection connection;
    connection.socket = NETW_Accept("DataPort", listening);
    if (connection.socket == kNoSocket) return false;
    Ports().dataConnection = connection.socket;
    if (Ports().stopping) return false;
    if (!waitForRemote()) return false;
    if (dumpRequested()) {
        connection.dump = std::fopen(kRawDumpFile, "wb");
        DataReadAhead().SetDump(connection.dump);
    }
    NetwLog("DataPort receiving data");
    timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    ::setsockopt(connection.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    NETW_Receive(connection.socket, nullptr, 0);
    EngineIntake intake;
    const int s = connection.socket;
    DataPortSession session(intake, [s](void* buffer, int count) { return NETW_Receive(s, buffer, count); });
    session.Run();
    NetwLog("DataPort connection closed");
    return true;
}
}  // namespace
}  // namespace rip

int NETW_DataPortThread(void*) {
    using namespace rip;
    NetwLog("DataPort thread started");
    // A failure inside a connection starts the port afresh on this same thread, so NETW_Stop joins one thread.
    for (;;) {
        try {
            while (serveOne()) {
            }
            return 0;
        } catch (const std::exception& e) {
            NetwLog("DataPort thread failure! (%s)", e.what());
        } catch (...) {
            NetwLog("DataPort thread failure!");
        }
    }
}
