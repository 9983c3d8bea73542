/*
 * Serves exact-length reads from one large buffer: what is left over is copied first, and the
 * socket is read only when that runs out. The buffer and its position belong to one stream, so
 * they must be emptied before another connection is read.
 */
#include "network/rip/read_ahead.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "network/rip/netw_log.h"

namespace rip {
int ReadAhead::Receive(int socket, void* buffer, int count, const std::function<bool()>& aborted) {
    if (!buffer) {
        Clear();
        return 0;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    int copied = 0;
    for (;;) {
        // With 10 bytes left and 16 asked, 10 are copied; if the next receive brings 100, 6
        // complete the request and 94 remain at position 6.
        const int take = std::min(fill_, count - copied);
        std::memcpy(out + copied, buffer_.data() + position_, take);
        position_ += take, fill_ -= take, copied += take;
        if (copied == count) return count;
        Clear();
        ssize_t got;
        for (;;) {
            ++receiveCalls_;
            got = ::recv(socket, buffer_.data(), buffer_.size(), 0);
            if (got > 0) break;
            // A receive of 0 is the peer's orderly close and leaves errno unset.
            const int error = got == 0 ? 0 : errno;
            if (error == 0 || error == ECONNRESET) return -1;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Without an abort function, time-outs simply repeat the receive.
                if (aborted && aborted()) return 0;
                continue;
            }
            NetwLog("error code: %d", error);
            return -1;
        }
        if (dump_) std::fwrite(buffer_.data(), 1, static_cast<std::size_t>(got), dump_);
        fill_ = static_cast<std::int32_t>(got);
    }
}
}  // namespace rip
