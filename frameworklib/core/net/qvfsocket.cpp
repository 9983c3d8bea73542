/*
 * Implements blocking IPv4 endpoints: a TCP listener, a TCP client that retries, and a datagram
 * socket. The accept thread gives each accepted descriptor to a clone and runs its Serve, on a
 * detached thread or in place; OpenUdp serves its socket through the same ServeClone. Listener and
 * serving threads share a reference-counted ServerState, through which StopListening wakes them
 * and waits for their end. Receive hands out bytes kept from a timed-out call first, then reads
 * through an optional buffer. SendAll writes straight to the socket or, after EnableAsyncSend,
 * fills one of two buffers while a worker thread sends the other.
 */
#include "frameworklib/core/net/qvfsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "frameworklib/core/net/net_log.h"
#include "frameworklib/core/net/socket_error.h"

using qvf::net::connectedToItself;
using qvf::net::lastSocketError;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectAttemptLimitMs = 5000;  // one attempt without an overall time-out
// Keeps a lasting accept failure from turning the accept loop into a busy loop.
constexpr int kAcceptRetryPauseMs = 100;
constexpr int kStopWaitMs = 10000;
// Longest single poll during a connect, so an abort is noticed within about 100 ms instead of at
// the end of the attempt.
constexpr int kWaitSliceMs = 100;

// The clock is steady, so setting the system time neither stretches nor shortens a time-out.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// What a listener or datagram socket shares with the threads serving its clones.
struct QVFsocket::ServerState {
    std::mutex mutex;
    std::condition_variable changed;
    // Clones being served: the accept loop holds back at kMaxConnectionThreads, and StopListening
    // waits for zero.
    int active = 0;
    std::vector<int> sockets;  // of the clones being served, shut down on stop
    // Never cleared: Listen and OpenUdp replace a stopped state, because threads of the earlier
    // run may still hold it.
    bool stopping = false;
    std::thread acceptThread;

    void add(int socket) {
        std::lock_guard lock(mutex);
        ++active;
        sockets.push_back(socket);
    }
    void remove(int socket) {
        std::lock_guard lock(mutex);
        std::erase(sockets, socket);
        --active;
        changed.notify_all();
    }
};

// The double buffer of the overlapped send mode; a worker thread plays the part of the overlapped I/O.
struct QVFsocket::AsyncSend {
    struct Buffer {
        std::uint32_t length = 0;
        std::unique_ptr<char[]> data;
    };
    std::uint32_t size = 0;
    Buffer buffers[2];
    // Index of the buffer SendAll is filling; the other one may be in the worker's hands.
    std::uint32_t current = 0;

    std::mutex mutex;
    std::condition_variable changed;
    // Borrowed pointer into one of the buffers, and the worker's signal that there is work. Those
    // bytes must stay untouched until busy is false.
    const char* job = nullptr;
    std::size_t jobLength = 0;
    int jobSocket = kNoSocket;
    bool busy = false;
    // Outcome of the last job, kept until wait() collects it.
    bool ok = true;
    bool quit = false;
    std::thread worker;

    // The thread starts last, when the buffers and every member it uses exist.
    explicit AsyncSend(std::uint32_t bytes) : size(bytes) {
        for (auto& b : buffers) b.data = std::make_unique<char[]>(bytes);
        worker = std::thread([this] { run(); });
    }
    // Lets a running job finish before asking the worker to quit. Bytes still gathering in the
    // current buffer are not sent here; Disconnect flushes them.
    ~AsyncSend() {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return !busy; });
            quit = true;
        }
        changed.notify_all();
        worker.join();
    }
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || job; });
            if (quit) return;
            // The job is copied so that the lock can be dropped during the sends, which may block
            // for long.
            const char* data = job;
            std::size_t left = jobLength;
            int socket = jobSocket;
            lock.unlock();
            bool sent = true;
            while (left > 0) {
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. The
                // kernel may take only part: with 8000 bytes left and 3000 taken, the next round
                // sends the remaining 5000.
                ssize_t n = ::send(socket, data, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    sent = false;
                    break;
                }
                data += n;
                left -= static_cast<std::size_t>(n);
            }
            lock.lock();
            job = nullptr;
            ok = sent;
            busy = false;
            changed.notify_all();
        }
    }
    // Overwrites the job fields without looking at busy, so the caller must have waited for the
    // previous job, as FlushSendBuffer does.
    void start(int socket, const char* data, std::size_t length) {
        std::lock_guard lock(mutex);
        job = data;
        jobLength = length;
        jobSocket = socket;
        busy = true;
        changed.notify_all();
    }
    // Returns at once when no job is running. A failure is reported by one call only, since ok is
    // set back to true.
    bool wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !busy; });
        bool result = ok;
        ok = true;
        return result;
    }
};

QVFsocket::QVFsocket() = default;

// server_ is left empty, so destroying a clone does not stop the listener it came from.
QVFsocket::QVFsocket(const QVFsocket& other)
    : QVFclonable(other), connected_(other.connected_), logSource_(other.logSource_) {
    std::memcpy(name_, other.name_, sizeof name_);
}

// The order matters: the accept thread and the send worker both use socket_, so they are ended
// before the descriptor is closed.
QVFsocket::~QVFsocket() {
    StopListening();
    async_.reset();
    CloseSocket();
}

// A subclass with its own Serve must override this too, or its connections would be served by a
// plain QVFsocket.
QVFsocket* QVFsocket::clone() const { return new QVFsocket(*this); }

// Returns at once, upon which ServeClone closes the connection.
void QVFsocket::Serve() {}

void QVFsocket::Log(const char* format, ...) {
    // Source 0 means that no log is registered.
    if (logSource_ == 0) return;
    va_list args;
    va_start(args, format);
    qvf::net::logLineV(logSource_, format, args);
    va_end(args);
}

void QVFsocket::RegisterLog(const char* name) { logSource_ = qvf::net::registerLogSource(name); }

void QVFsocket::SetName(const char* name) {
    // Cuts the name to 31 characters plus the terminating zero; null gives an empty name.
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
}

void QVFsocket::CloseSocket() {
    if (socket_ != kNoSocket) ::close(socket_);
    socket_ = kNoSocket;
}

std::uint16_t QVFsocket::LocalPort() const { return boundPort_; }

// Fails while an earlier accept thread has not been joined, so a running listener needs
// StopListening before it can listen again.
bool QVFsocket::Listen(const char* name, std::uint16_t port, bool threaded, bool registerLog) {
    if (server_ && server_->acceptThread.joinable()) return false;
    SetName(name);
    threaded_ = threaded ? 1 : 0;
    if (registerLog) logSource_ = qvf::net::registerLogSource(name_);
    CloseSocket();
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        socket_ = kNoSocket;
        Log("socket() failed error code %d", lastSocketError());
        return false;
    }
    // Windows binds over connections still in TIME_WAIT; a restarted program must be able to listen again.
    int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Log("bind() failed");
        CloseSocket();
        return false;
    }
    if (::listen(socket_, kListenBacklog) != 0) {
        Log("listen() failed");
        CloseSocket();
        return false;
    }
    socklen_t length = sizeof address;
    // With port 0 the kernel picks the port, so the bound address is read back.
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_ = ntohs(address.sin_port);
    if (!server_ || server_->stopping) server_ = std::make_shared<ServerState>();
    server_->acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void QVFsocket::AcceptLoop() {
    // Own reference to the state, used for the whole life of this thread and passed on to the
    // serving threads.
    std::shared_ptr<ServerState> state = server_;
    Log("waiting connection...");
    int failures = 0;
    int lastError = 0;
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            // In threaded mode the loop stops accepting at 64 active clones until remove() signals
            // that one has ended. Without threads the limit does not apply, as each clone is
            // served right here.
            state->changed.wait(lock, [&] {
                return state->stopping || !threaded_ || state->active < kMaxConnectionThreads;
            });
            if (state->stopping) break;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int accepted = ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR) continue;
            {
                std::lock_guard lock(state->mutex);
                // StopListening shuts the listening socket down, which makes accept fail; the flag
                // tells that apart from a real failure.
                if (state->stopping) break;
            }
            // Running out of descriptors is passing: keep serving once they are back.
            lastError = lastSocketError();
            // Only the first failure of a run is logged. Two seconds without descriptors make
            // about 20 failures but two log lines, this one and the "resumed" one with the count.
            if (failures++ == 0) Log("accept() failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryPauseMs));
            continue;
        }
        if (failures > 0) {
            Log("accept() resumed after %d failures (error code %d)", failures, lastError);
            failures = 0;
        }
        const auto* ip = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
        Log("connection accepted  from %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        QVFsocket* copy = nullptr;
        try {
            copy = clone();
        } catch (const std::exception& e) {
            Log("clone failed: %s", e.what());
        }
        if (!copy) {
            ::close(accepted);
            continue;
        }
        // From here the clone owns the descriptor, and deleting the clone closes it.
        copy->socket_ = accepted;
        // Counted before the thread starts, so the limit and a stop take this connection into
        // account at once.
        state->add(accepted);
        if (threaded_) {
            try {
                // Captures the shared state and the clone but not this, because the detached
                // thread may outlive the listener.
                std::thread([state, copy] { ServeClone(state, copy); }).detach();
            } catch (const std::exception& e) {
                Log("connection thread failed: %s", e.what());
                state->remove(accepted);
                delete copy;
            }
        } else {
            // Serves on the accept thread: the next connection is accepted only after Serve
            // returns.
            ServeClone(state, copy);
        }
    }
}

// Runs on the thread that serves the clone; the listener may be gone by the time it ends.
void QVFsocket::ServeClone(const std::shared_ptr<ServerState>& state, QVFsocket* copy) {
    // An exception leaving a thread's function would terminate the whole program.
    try {
        copy->Serve();
    } catch (const std::exception& e) {
        copy->Log("connection ended by an exception: %s", e.what());
    }
    int socket = copy->socket_;
    // Taken off the list before the close: the system may reuse a closed number, and StopListening
    // shuts down each number it finds in the list.
    state->remove(socket);
    copy->CloseSocket();
    delete copy;
}

// Wakes the accept thread and the clones by shutting their sockets down, joins the former and
// waits up to kStopWaitMs for the latter. The listening descriptor itself is not closed here.
void QVFsocket::StopListening() {
    if (!server_) return;
    std::shared_ptr<ServerState> state = server_;
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
        if (socket_ != kNoSocket) ::shutdown(socket_, SHUT_RDWR);
        for (int s : state->sockets) ::shutdown(s, SHUT_RDWR);
        state->changed.notify_all();
    }
    // A thread cannot join itself, so a stop made from the accept thread skips the join.
    if (state->acceptThread.joinable() && state->acceptThread.get_id() != std::this_thread::get_id())
        state->acceptThread.join();
    std::unique_lock lock(state->mutex);
    if (!state->changed.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return state->active == 0; }))
        Log("%d connections still running at stop", state->active);
}

// Retries until it succeeds, the time-out passes or AbortConnect is called; a time-out of 0 sets
// no limit. On success the socket is in blocking mode.
bool QVFsocket::Connect(const char* name, const char* host, std::uint16_t port, std::uint32_t timeoutSeconds,
                        bool registerLog) {
    if (registerLog) logSource_ = qvf::net::registerLogSource(name);
    SetName(name);
    CloseSocket();
    connected_ = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Takes a dotted IPv4 address only; host names are not looked up, and a bad address fails
    // without a retry.
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        Log("connect %s:%d failed error code %d", host, port, qvf::net::kWsaInvalid);
        return false;
    }
    const auto start = Clock::now();
    // Widened before multiplying: 5,000,000 seconds make 5,000,000,000 ms, too much for 32 bits.
    const long long limitMs = static_cast<long long>(timeoutSeconds) * 1000;
    std::int32_t lastError = 0;
    for (;;) {
        long long elapsed = msSince(start);
        // The flag is not cleared here, so after an abort further calls fail too until
        // ClearAbortConnect.
        if (abortConnect_) return false;
        if (timeoutSeconds != 0 && elapsed >= limitMs) {
            Log("connect %s:%d failed error code %d", host, port, lastError);
            return false;
        }
        if (timeoutSeconds == 0 || elapsed < 1000)
            Log("connecting to %s:%d", host, port);
        else
            Log("connecting to %s:%d (elapsed time %d/%d)", host, port, static_cast<int>(elapsed / 1000),
                static_cast<int>(timeoutSeconds));

        // A failed connect leaves its socket unusable: every attempt takes a fresh one.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            lastError = lastSocketError();
        } else {
            int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            if (rc != 0 && errno == EINPROGRESS) {
                long long attemptLimit = kConnectAttemptLimitMs;
                // The last attempt gets only the time that remains: with a limit of 7 s and 5500
                // ms elapsed, min(5000, 1500) gives 1500 ms.
                if (timeoutSeconds != 0) attemptLimit = std::min(attemptLimit, limitMs - elapsed);
                const auto attemptStart = Clock::now();
                rc = -1;
                // Preset so that leaving the loop by time limit counts as a timed-out attempt.
                errno = ETIMEDOUT;
                while (!abortConnect_ && msSince(attemptStart) < attemptLimit) {
                    pollfd p{s, POLLOUT, 0};
                    int ready = ::poll(&p, 1, kWaitSliceMs);
                    if (ready < 0 && errno != EINTR) break;
                    if (ready > 0) {
                        int error = 0;
                        socklen_t len = sizeof error;
                        // The socket becomes writable on failure as well as on success; SO_ERROR
                        // tells which it was.
                        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
                        rc = error == 0 ? 0 : -1;
                        errno = error == 0 ? 0 : error;
                        break;
                    }
                    errno = ETIMEDOUT;
                }
            }
            // A peer's port in the range of source ports: an attempt while nothing listens there may meet itself. It
            // is reset, leaving the port free.
            if (rc == 0 && connectedToItself(s)) {
                qvf::net::resetConnection(s);
                rc = -1;
                // Handled like a refused connection, so the normal retry follows.
                errno = ECONNREFUSED;
            }
            if (rc == 0) {
                int flags = fcntl(s, F_GETFL);
                // Receive and the send loops do not poll; they rely on a blocking descriptor.
                fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
                socket_ = s;
                Log("connected to %s:%d", host, port);
                connected_ = 1;
                return true;
            }
            // Read before close, which may overwrite errno.
            lastError = lastSocketError();
            ::close(s);
        }
        // Pause before the next attempt, never past the time-out.
        const auto pauseStart = Clock::now();
        while (!abortConnect_ && msSince(pauseStart) < kConnectRetryPauseMs &&
               (timeoutSeconds == 0 || msSince(start) < limitMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// In buffered mode the flush starts the last send and the wait lets it end, so the worker is done
// with the descriptor before it is closed.
void QVFsocket::Disconnect() {
    if (async_ && socket_ != kNoSocket) {
        FlushSendBuffer();
        WaitPreviousSend();
    }
    CloseSocket();
    connected_ = 0;
    Log("Disconnected");
}

// Must directly follow the failed recv, because it reads the error code that call left. If 40 of
// 100 bytes arrived before a time-out, the 40 move to carry_ and the result is 0; the next call
// starts with them.
int QVFsocket::ReceiveFailure(char* out, int stored) {
    std::int32_t error = lastSocketError();
    if (error == qvf::net::kWsaTimedOut) {
        // The caller is told "nothing yet"; what already arrived is handed out by the next call.
        carry_.insert(carry_.begin(), out, out + stored);
        return 0;
    }
    if (error != qvf::net::kWsaConnectionReset && error != 0) Log("error code: %d", error);
    return -1;
}

// With a receive buffer set, waitForAll has no effect: the call always tries to fill the whole
// length.
int QVFsocket::Receive(void* buffer, int length, bool waitForAll) {
    if (!buffer || length <= 0) return 0;
    char* out = static_cast<char*>(buffer);
    int stored = 0;
    if (!carry_.empty()) {
        stored = static_cast<int>(std::min<std::size_t>(carry_.size(), static_cast<std::size_t>(length)));
        std::memcpy(out, carry_.data(), static_cast<std::size_t>(stored));
        carry_.erase(carry_.begin(), carry_.begin() + stored);
    }
    if (bufferSize_ > 0) {
        while (stored < length) {
            if (buffered_ > 0) {
                // With 10 bytes buffered and 25 wanted, 10 are copied, then the empty buffer is
                // refilled for the other 15.
                int take = std::min(buffered_, length - stored);
                std::memcpy(out + stored, receiveBuffer_.get() + readPosition_, static_cast<std::size_t>(take));
                readPosition_ += take;
                buffered_ -= take;
                stored += take;
                continue;
            }
            ssize_t n = ::recv(socket_, receiveBuffer_.get(), static_cast<std::size_t>(bufferSize_), 0);
            if (n < 0 && errno == EINTR) continue;
            // The peer has closed: the result is -1 even if part of the request had arrived.
            if (n == 0) return -1;
            if (n < 0) return ReceiveFailure(out, stored);
            readPosition_ = 0;
            buffered_ = static_cast<int>(n);
        }
        return stored;
    }
    while (stored < length) {
        // Bytes from carry_ are enough for a caller that does not wait for all, so the socket is
        // not read and cannot block.
        if (stored > 0 && !waitForAll) break;
        ssize_t n = ::recv(socket_, out + stored, static_cast<std::size_t>(length - stored), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return -1;
        if (n < 0) return ReceiveFailure(out, stored);
        stored += static_cast<int>(n);
        if (!waitForAll) break;
    }
    return stored;
}

// False does not tell how many bytes went out before the failure.
bool QVFsocket::SendDirect(const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::send(socket_, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool QVFsocket::WaitPreviousSend() { return async_->wait(); }

// Success means the buffer was handed to the worker; the outcome of that send shows up in the next
// wait. Waiting first also guarantees that the buffer switched to is no longer being read.
bool QVFsocket::FlushSendBuffer() {
    if (!WaitPreviousSend()) return false;
    auto& current = async_->buffers[async_->current];
    if (current.length > 0) async_->start(socket_, current.data.get(), current.length);
    async_->current ^= 1;
    async_->buffers[async_->current].length = 0;
    return true;
}

// With buffered sending a positive result means the bytes were taken, not yet sent. Null data
// flushes the buffer, or does nothing in direct mode.
int QVFsocket::SendAll(const void* data, int length) {
    const char* bytes = static_cast<const char*>(data);
    if (!async_) {
        if (!bytes) return 0;
        std::size_t n = length > 0 ? static_cast<std::size_t>(length) : std::strlen(bytes);
        if (n == 0) return 0;
        return SendDirect(bytes, n) ? static_cast<int>(n) : -1;
    }
    if (!bytes) return FlushSendBuffer() ? length : -1;
    std::size_t n = length > 0 ? static_cast<std::size_t>(length) : std::strlen(bytes);
    if (n > async_->size) {
        // Larger than a send buffer: what is buffered goes first, then these bytes whole and in order.
        if (!FlushSendBuffer() || !WaitPreviousSend()) return -1;
        return SendDirect(bytes, n) ? static_cast<int>(n) : -1;
    }
    auto* current = &async_->buffers[async_->current];
    // With a size of 1000 and 700 bytes held, 400 more do not fit: the 700 are handed over and the
    // 400 start the other buffer.
    if (current->length + n > async_->size) {
        if (!FlushSendBuffer()) return -1;
        current = &async_->buffers[async_->current];
    }
    std::memcpy(current->data.get() + current->length, bytes, n);
    current->length += static_cast<std::uint32_t>(n);
    return static_cast<int>(n);
}

// Sends the bytes as they lie in memory. Without a length it stops at the first zero byte: on a
// little-endian machine 0x4142 goes out as 0x42, 0x41, and 0 sends nothing.
int QVFsocket::SendInt(std::uint32_t value, int length) {
    unsigned char bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    int n = length;
    if (n <= 0) {
        n = 0;
        while (n < 4 && bytes[n] != 0) ++n;
        if (n == 0) return 0;
    }
    // n is at least 1 here; a 0 would make SendAll search for a terminating zero that the array
    // may lack.
    return SendAll(bytes, std::min(n, 4));
}

int QVFsocket::SetReceiveTimeout(int milliseconds) {
    // 2500 ms become 2 s and 500000 microseconds; 0 switches the time-out off.
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int QVFsocket::SetSendTimeout(int milliseconds) {
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int QVFsocket::SetSendBufferSize(int bytes) {
    return setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

void QVFsocket::Shutdown() {
    if (socket_ != kNoSocket) ::shutdown(socket_, SHUT_RDWR);
}

// Discards unread bytes of the old buffer. The object owns the returned memory, which lasts until
// the next call or Reset; a size of 0 or less returns to direct reads.
char* QVFsocket::SetReceiveBuffer(int size) {
    receiveBuffer_.reset();
    readPosition_ = 0;
    buffered_ = 0;
    bufferSize_ = 0;
    if (size <= 0) return nullptr;
    receiveBuffer_ = std::make_unique<char[]>(static_cast<std::size_t>(size));
    // Set after the allocation, so a failed one leaves the object in direct mode.
    bufferSize_ = size;
    return receiveBuffer_.get();
}

void QVFsocket::EnableAsyncSend(std::uint32_t size) {
    // The first size stays in force; later calls change nothing.
    if (async_ || size == 0) return;
    async_ = std::make_unique<AsyncSend>(size);
}

bool QVFsocket::OpenUdp(const char* name, std::uint16_t port, bool registerLog) {
    SetName(name);
    if (registerLog) logSource_ = qvf::net::registerLogSource(name_);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Log("bind() failed");
        ::close(s);
        return false;
    }
    int on = 1;
    // Without this option the system refuses datagrams to a broadcast address.
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_ = ntohs(address.sin_port);
    QVFsocket* copy = clone();
    // The clone owns the datagram socket and uses it in Serve; this object keeps only the port
    // number.
    copy->socket_ = s;
    if (!server_ || server_->stopping) server_ = std::make_shared<ServerState>();
    server_->add(s);
    std::thread([state = server_, copy] { ServeClone(state, copy); }).detach();
    return true;
}

int QVFsocket::ReceiveFrom(QVFaddress& from, void* buffer, int size) {
    // recvfrom reads this as the room available and overwrites it, so it is set anew on each call.
    from.length = sizeof from.address;
    ssize_t n;
    do {
        n = ::recvfrom(socket_, buffer, static_cast<std::size_t>(std::max(size, 0)), 0,
                       reinterpret_cast<sockaddr*>(&from.address), &from.length);
    } while (n < 0 && errno == EINTR);
    // A result of 0 is an empty datagram, not an error; one longer than the buffer is cut to its
    // size.
    if (n < 0) return -1;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.address.sin_addr, text, sizeof text);
    Log("UDP from %s:%d", text, ntohs(from.address.sin_port));
    return static_cast<int>(n);
}

int QVFsocket::SendTo(const QVFaddress& to, const void* data, int length) {
    ssize_t n = ::sendto(socket_, data, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Carries over the same fields as the copy constructor, leaving socket, buffers and threads alone.
void QVFsocket::CopyIdentity(const QVFsocket& other) {
    std::memcpy(name_, other.name_, sizeof name_);
    connected_ = other.connected_;
    logSource_ = other.logSource_;
}

int QVFsocket::Reset() {
    // Forgets the descriptor without closing it, so the caller must have closed it or passed it
    // on.
    socket_ = kNoSocket;
    connected_ = 0;
    logSource_ = 0;
    receiveBuffer_.reset();
    readPosition_ = 0;
    buffered_ = 0;
    bufferSize_ = 0;
    carry_.clear();
    return 0;
}
