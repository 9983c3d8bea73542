/*
 * Gives each accepted connection a thread of its own and keeps its socket in a map until that
 * thread is done. ServeListener accepts and calls Start; the thread runs the body and then finish,
 * which closes the socket and wakes a waiting StopAll. One mutex guards the map and the stopping
 * flag.
 */
#include "network/rip/port_sessions.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "network/rip/netw_log.h"
#include "network/rip/netw_ports.h"

namespace rip {
// Takes over the socket in either case: the caller must not close it, even when false comes back.
bool PortSessions::Start(int socket, std::function<void(int)> body) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || static_cast<int>(sockets_.size()) >= kMaxSessions) {
            NetwLog("%s: %d connections already served, connection closed", name_, static_cast<int>(sockets_.size()));
            ::close(socket);
            return false;
        }
        // Ids are never used twice, while the system reuses socket numbers, so finish cannot
        // remove a later connection's entry.
        id = ++next_;
        // Entered before the thread exists, so a StopAll arriving in between still finds the
        // socket.
        sockets_[id] = socket;
    }
    // The detached thread uses this object until finish returns, so the object must outlive it.
    std::thread([this, id, socket, body = std::move(body)] {
        body(socket);
        finish(id);
    }).detach();
    return true;
}

// The socket is closed under the lock, so a stop never shuts down a number the system has given out again.
void PortSessions::finish(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    ::close(it->second);
    sockets_.erase(it);
    ended_.notify_all();
}

bool PortSessions::StopAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Only shut down, which wakes a blocked receive or send; closing is left to finish.
    for (const auto& [id, s] : sockets_) ::shutdown(s, SHUT_RDWR);
    // The wait releases the mutex, without which no finish could remove its entry.
    const bool all = ended_.wait_for(lock, limit, [this] { return sockets_.empty(); });
    if (!all) NetwLog("%s: %d connections still open after the stop", name_, static_cast<int>(sockets_.size()));
    // Sessions that outlast the limit stay in the map and still count towards the cap.
    stopping_ = false;
    return all;
}

int PortSessions::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sockets_.size());
}

int ServeListener(const char* name, std::atomic<int>& slot, PortSessions& sessions, void (*body)(int)) {
    NetwLog("%s thread started", name);
    for (;;) {
        // Read anew before each accept, so a slot set to kNoSocket ends the loop.
        const int listening = slot.load();
        if (listening == kNoSocket) return 0;
        const int s = NETW_Accept(name, listening);
        if (s == kNoSocket) return 0;
        sessions.Start(s, body);
    }
}

PortSessions& StatusSessions() {
    static PortSessions sessions("StatusPort");
    return sessions;
}

PortSessions& ControlSessions() {
    static PortSessions sessions("ControlPort");
    return sessions;
}
}  // namespace rip
