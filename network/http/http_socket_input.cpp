#include "network/http/http_socket_input.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

HttpSocketInput::HttpSocketInput(int socket, int idleMs, int headerMs, int progressMs,
                                 std::function<void(bool)> onIdle)
    : socket_(socket), idleMs_(idleMs), headerMs_(headerMs), progressMs_(progressMs), onIdle_(std::move(onIdle)),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void HttpSocketInput::Attach(int socket) {
    socket_ = socket;
    position_ = filled_ = 0;
    limitMs_ = -1;
}

void HttpSocketInput::BeginRequest() {
    phase_ = Phase::kIdle;
    deadline_ = Clock::now() + std::chrono::milliseconds(idleMs_);
    // A pipelined request is already here: no idle time.
    if (Buffered())
        LeaveIdle();
    else if (onIdle_)
        onIdle_(true);
}

void HttpSocketInput::LeaveIdle() {
    if (phase_ != Phase::kIdle) return;
    phase_ = Phase::kHeader;
    deadline_ = Clock::now() + std::chrono::milliseconds(headerMs_);
    if (onIdle_) onIdle_(false);
}

int HttpSocketInput::WaitMs() const {
    const int limit = phase_ == Phase::kIdle ? idleMs_ : phase_ == Phase::kHeader ? headerMs_ : progressMs_;
    if (limit <= 0) return -1;
    if (phase_ == Phase::kBody) return limit;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

int HttpSocketInput::Receive(char* out, int length) {
    timedOut_ = false;
    const int wait = WaitMs();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max(wait, 0));
    for (;;) {
        const long long left =
            wait < 0 ? -1 : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (wait >= 0 && left <= 0) {
            timedOut_ = true;
            return -1;
        }
        LimitReceive(static_cast<int>(left));
        const ssize_t n = ::recv(socket_, out, static_cast<std::size_t>(length), 0);
        // Out of time (the limit is looked at again) or interrupted: once more.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n <= 0 ? -1 : static_cast<int>(n);
    }
}

void HttpSocketInput::LimitReceive(int ms) {
    // The receive waits on the socket's own time-out: one call a request where a wait and a receive were two. It
    // is set again only when the limit has moved by more than a little, so a kept connection's requests, each
    // with nearly the same limit, cost no extra call; a receive then ends at most that little past its limit.
    constexpr int kSlackMs = 20;
    const int want = std::max(ms, 0);
    if (want == limitMs_ || (want > 0 && limitMs_ > 0 && std::abs(want - limitMs_) <= kSlackMs)) return;
    timeval tv{want / 1000, (want % 1000) * 1000};
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) limitMs_ = want;
}

bool HttpSocketInput::Fill() {
    const int n = Receive(buffer_.get(), kBufferSize);
    if (n <= 0) return false;
    position_ = 0;
    filled_ = n;
    return true;
}

int HttpSocketInput::NextByte() {
    if (position_ >= filled_ && !Fill()) return -1;
    LeaveIdle();
    return static_cast<unsigned char>(buffer_[position_++]);
}

int HttpSocketInput::Read(char* out, int length) {
    if (length <= 0) return -1;
    if (phase_ == Phase::kIdle) LeaveIdle();
    phase_ = Phase::kBody;
    if (position_ >= filled_) {
        // Large reads go straight to the caller.
        if (length >= kBufferSize) return Receive(out, length);
        if (!Fill()) return -1;
    }
    const int n = std::min(length, filled_ - position_);
    std::memcpy(out, buffer_.get() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}
