// The control port's listener and connections on the machine: files below the data root, the update
// package, the user lists, the clock and the status push.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/system/process.h"
#include "network/rip/control_port.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_ports.h"
#include "network/rip/port_sessions.h"
#include "network/rip/status_port.h"
#include "network/rip/streamed_file.h"
#include "network/web/framework_web.h"
#include "platform/drives/drive_map.h"
#include "state/print_engine_state.h"

namespace rip {
namespace {
// A command's data must keep coming: each piece within this time, or the connection ends and the
// control-port lock is free again.
constexpr int kReceiveTimeoutSeconds = 10;

// File creation, package check and removal all go through here, so one name reaches the same file
// in each: "a/b.txt" becomes "C:/a/b.txt" and is then mapped.
std::string underDataRoot(const std::string& path) { return qv::platform::mapDrivePath("C:/" + path); }

// Each connection has its own back end, so the lock lives outside them and is one for the whole
// process.
std::mutex& controlPortLock() {
    static std::mutex lock;
    return lock;
}

// Waits for a status push on behalf of one connection. The registration lasts as long as the
// waiter, and the socket is only looked at, not owned.
class SocketPushWaiter : public PushWaiter {
public:
    SocketPushWaiter(int socket) : socket_(socket), registration_(ControlStatusPush()) {}
    bool Active() const { return registration_.Active(); }
    PushWake Wait() override {
        // Tells the wait whether the peer has gone, so a connection closed by the RIP need not
        // stay until the next push.
        return registration_.Wait([this] {
            char byte;
            // MSG_PEEK leaves the byte in the queue for the session's reader, and MSG_DONTWAIT
            // keeps the test from blocking.
            const ssize_t n = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // Zero means the peer has closed. EAGAIN, EWOULDBLOCK and EINTR only mean that nothing
            // could be read now, so the connection still counts as open.
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        });
    }

private:
    int socket_;
    StatusPush::Registration registration_;
};

// Carries out a control session's commands on the machine. One object serves one connection; the
// machine link, job state and application behind it are shared with other threads.
class MachineControlBackEnd : public ControlPortBackEnd {
public:
    explicit MachineControlBackEnd(int socket) : socket_(socket) {}
    bool EnterLocalMode() override { return Machine().enterLocalMode(); }
    std::int32_t JobState() override { return ::JobState.load(); }
    std::unique_ptr<FileSink> CreateFile(const std::string& path) override {
        const std::string target = underDataRoot(path);
        // The update folder is the program's own; any other folder must exist already.
        if (path == kUpdatePackagePath) {
            std::error_code error;
            // The error_code form reports a failure without throwing a filesystem error; the file
            // creation below then meets the missing folder.
            std::filesystem::create_directories(underDataRoot(kUpdateFolder), error);
        }
        return StreamedFile::Create(target);
    }
    bool IsUpdatePackage(const std::string& path) override {
        UpdatePackage package;
        return package.Open(underDataRoot(path));
    }
    void RemoveFile(const std::string& path) override { std::remove(underDataRoot(path).c_str()); }
    void EndPanelLoop(int result) override { ::EndPanelLoop(result); }
    void LoadUsers() override {
        // Reads the lists again from the paths the application already holds, so newly received
        // files under those paths take effect. Without an application nothing happens.
        if (QVFapp* app = QVFapp::Instance())
            app->LoadUsers(app->Users().AdminsPath().c_str(), app->Users().UsersPath().c_str());
    }
    void AddVersion(const std::string& name, const std::string& text) override {
        if (QVFapp* app = QVFapp::Instance()) app->AddVersion(name, text);
    }
    bool EmbeddedEdition() override { return IsEmbeddedEdition(); }
    void SetClock(std::int64_t utcSeconds, int milliseconds) override { SetSystemClock(utcSeconds, milliseconds); }
    ConfigurationRecord Configuration() override { return status_.Configuration(); }
    SystemTimeRecord UtcNow() override {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // One clock reading gives both parts, so they belong together: 1700000000123 ms becomes
        // 1700000000 s and 123 ms.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        return UtcSystemTime(ms / 1000, static_cast<int>(ms % 1000));
    }
    std::unique_ptr<PushWaiter> RegisterPush() override {
        auto waiter = std::make_unique<SocketPushWaiter>(socket_);
        // An inactive registration is reported as a null pointer, and the waiter is destroyed with
        // it on return.
        if (!waiter->Active()) return nullptr;
        return waiter;
    }
    std::mutex& Lock() override { return controlPortLock(); }
    void Log(const char* text) override { NetwLog("%s", text); }

private:
    int socket_;
    MachineStatusSource status_;
};
}  // namespace
}  // namespace rip

// Runs one control connection to its end. Exceptions are logged and go no further, so the result
// is 0 either way and only the log tells a failure from a normal close.
int NETW_ControlPortThread(int socket) {
    using namespace rip;
    try {
        // Both time limits are set before the session touches the socket, so neither a stalled
        // sender nor a peer that stops reading holds it without end.
        SetSendTimeout(socket);
        timeval limit{kReceiveTimeoutSeconds, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Declared before the session that works on it, so it is destroyed after it.
        MachineControlBackEnd backEnd(socket);
        ControlPortSession session(backEnd, SocketReader(socket), SocketWriter(socket));
        session.Run();
    } catch (const std::exception& e) {
        NetwLog("ControlPort thread failure! (%s)", e.what());
    } catch (...) {
        NetwLog("ControlPort thread failure!");
    }
    NetwLog("ControlPort connection closed");
    return 0;
}

int NETW_ControlPortListener(void*) {
    using namespace rip;
    // The listening socket is handed over as the shared slot itself, which NETW_Stop empties to
    // end the listening. Connections are kept in ControlSessions, where NETW_Stop ends them with
    // StopAll.
    return ServeListener("ControlPort", Ports().control, ControlSessions(), [](int socket) { NETW_ControlPortThread(socket); });
}
