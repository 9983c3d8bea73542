#pragma once
// The connections of one port (status or control), each served on a thread of its own: at most kMaxSessions
// at once, and all of them ended within a time limit when the ports stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace rip {
constexpr int kMaxSessions = 16;
constexpr std::chrono::milliseconds kSessionStopLimit{1000};

class PortSessions {
public:
    explicit PortSessions(const char* name) : name_(name) {}
    // Serves socket with body on a new thread; at the cap or while stopping the socket is closed with a log
    // line and false comes back. The socket is closed when body returns.
    bool Start(int socket, std::function<void(int socket)> body);
    // Ends every connection (its socket shut down, woken waits) and waits at most limit for the threads.
    // Returns true when all have ended. New connections are taken again afterwards.
    bool StopAll(std::chrono::milliseconds limit = kSessionStopLimit);
    int Count() const;

private:
    void finish(std::uint64_t id);

    const char* name_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::uint64_t, int> sockets_;
    std::uint64_t next_ = 0;
    bool stopping_ = false;
};

// A listener's thread: logs "<name> thread started", then accepts connections on the socket in slot and
// serves each with body in sessions, until the listening socket is closed.
int ServeListener(const char* name, std::atomic<int>& slot, PortSessions& sessions, void (*body)(int socket));

PortSessions& StatusSessions();
PortSessions& ControlSessions();
}  // namespace rip
