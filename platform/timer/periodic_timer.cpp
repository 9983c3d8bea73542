/*
 * Builds both waits on file descriptors, an eventfd counter and a monotonic timerfd, so that one
 * poll can watch the two together. One thread sits in PeriodicTimer::Wait while others call
 * WakeEvent::Set, and the waiter consumes the event before it returns. A descriptor that could not
 * be created stays at -1, and waits on it return at once.
 */
#include "platform/timer/periodic_timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace qv::timer {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Set() {
    std::uint64_t one = 1;
    // The counter adds up, so several calls before the next Consume still give one wake.
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool WakeEvent::Consume() {
    std::uint64_t value = 0;
    return fd_ >= 0 && ::read(fd_, &value, sizeof value) == sizeof value && value > 0;
}

bool WakeEvent::Wait(std::uint32_t timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    return r > 0 && Consume();
}

PeriodicTimer::PeriodicTimer(std::uint32_t periodUs) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd_ < 0) return;
    itimerspec spec{};
    spec.it_interval.tv_sec = periodUs / 1000000;
    // A period of 2500000 gives 2 s and 500000000 ns.
    spec.it_interval.tv_nsec = static_cast<long>(periodUs % 1000000) * 1000;
    spec.it_value = spec.it_interval;
    if (timerfd_settime(fd_, 0, &spec, nullptr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PeriodicTimer::~PeriodicTimer() {
    if (fd_ >= 0) ::close(fd_);
}

WaitResult PeriodicTimer::Wait(WakeEvent* event) {
    if (fd_ < 0) return WaitResult::Error;
    pollfd p[2] = {{fd_, POLLIN, 0}, {event ? event->fd() : -1, POLLIN, 0}};
    int r;
    do {
        r = ::poll(p, event ? 2 : 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return WaitResult::Error;
    // The timer goes first: when both are ready, the event stays set for the next Wait.
    if (p[0].revents & POLLIN) {
        std::uint64_t expirations = 0;
        // The read returns the expirations since the last one and resets them; 3 means 2 were
        // missed.
        if (::read(fd_, &expirations, sizeof expirations) == sizeof expirations)
            missed_ = expirations > 0 ? expirations - 1 : 0;
        return WaitResult::Timer;
    }
    if (event && (p[1].revents & POLLIN)) {
        event->Consume();
        return WaitResult::Event;
    }
    return WaitResult::Error;
}

}  // namespace qv::timer
