#pragma once
// The control port's status push to the auxiliary unit: while the ports run with "Devices.Enable.Vluxtor"
// set, every stored machine status code wakes each connection that has registered with "vl_connect" once,
// so every connection sends every status. The machine status store reaches it through the application's
// status signal.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace rip {
constexpr int kPushSemaphoreMaximum = 100;

enum class PushWake { Status, PeerClosed, Stopped };

class StatusPush {
public:
    // Drops every registration; with create, the push is on (a fresh count for each connection).
    void Reset(bool create);
    bool Active() const;
    // One stored status: each registered connection gets one wake more (at most kPushSemaphoreMaximum waiting).
    void Release();
    // Ends every wait with Stopped, until the next Reset.
    void Stop();

    // A connection's place in the push; none when the push is off.
    class Registration {
    public:
        Registration(StatusPush& push);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        bool Active() const { return id_ != 0; }
        // Waits for the next status; peerClosed is asked every poll step.
        PushWake Wait(const std::function<bool()>& peerClosed);

    private:
        StatusPush& push_;
        std::uint64_t id_ = 0;
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool active_ = false;
    bool stopped_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, int> pending_;
};

StatusPush& ControlStatusPush();
}  // namespace rip
