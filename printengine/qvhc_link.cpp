/*
 * Opens the TCP connections to the controllers, moves exact byte counts over them, and derives
 * from the head parameters which controllers and boards are in use. Each transfer waits in poll()
 * against one deadline fixed at its start and then makes a non-blocking call, so a silent peer
 * ends it with 0 and LastTransferTimedOut tells that case from a closed connection. The transfers
 * take no lock themselves: a caller that must keep a request and its reply together holds the
 * controller's lock around both. Connecting works in designed time and can be cut short through
 * ConnectAbort.
 */
#include "printengine/qvhc_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/socket_error.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "printengine/head_log.h"
#include "state/machine_model.h"

std::atomic<int> CommandSocket[printengine::kControllers] = {};
std::atomic<int> LogSocket[printengine::kControllers] = {};
std::atomic<int> BoardSocket[printengine::kControllers][printengine::kBoardsPerController] = {};
printengine::AutoResetEvent ShmAckEvent[printengine::kControllers][printengine::kBoardsPerController];

namespace printengine {

std::int32_t HeadDriverLog() {
    // Registered on the first call and kept, so later calls return the same source number; C++
    // guards this first initialization against concurrent callers.
    static std::int32_t source = EventLogger::Instance().RegisterSource("HeadDriver");
    return source;
}

std::int32_t PrintEngineLog() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("PrintEngine");
    return source;
}

std::int32_t ControlLog() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("Control");
    return source;
}

namespace {
// Recursive, so a thread that already holds a controller can take it again; each lock needs its
// own unlock before another thread gets in.
std::recursive_mutex controllerMutex[kControllers];
// Kept per thread, so a transfer on another thread cannot overwrite the result between a failure
// and the caller's look at it.
thread_local bool lastTimedOut = false;


// A package (and the controller's reply to it, which comes after flashing) may take much longer than a command.
Designed transferLimit(std::int32_t info) {
    // The low 16 bits of a command's info word are its opcode: controller 2 with opcode 25 gives 2
    // * 65536 + 25 = 131097, and the mask leaves 25. Negative words are not split this way; of
    // those only kPayloadInfo gets the long limit.
    return info == kPayloadInfo || (info >= 0 && (info & 0xFFFF) == 25) ? kPackageTransferLimit : kTransferLimit;
}

// Milliseconds left until the deadline for poll(), at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The extra millisecond makes up for the truncation: with 0.4 ms left, poll() would otherwise
    // get 0 and waitReady would spin until the deadline. The cap at 1 << 30 lets an unlimited
    // deadline fit into an int.
    return left.count() < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)) + 1;
}

// Waits until the socket is ready for the events or the deadline passes; false on time-out.
bool waitReady(int socket, short events, std::chrono::steady_clock::time_point deadline) {
    // An interrupted or early poll() goes round again with the remaining time recomputed, so
    // signals do not lengthen the wait. A deadline already passed gives false without a look at
    // the socket.
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{socket, events, 0};
        int r = ::poll(&p, 1, msLeft(deadline));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the transfer call reports the error
    }
}

double parm(const char* key) { return QVFparm::Find(key)->Value(); }
}  // namespace

std::optional<PortCode> DecodePortCode(int code) {
    // Tens digit for the controller, units digit for the board, both counted from 1: code 38 gives
    // controller 2, board 7. Code 0 gives -1 for both and code 10 gives board -1, so both are
    // rejected.
    int controller = code / 10 - 1;
    int board = code % 10 - 1;
    if (controller < 0 || board < 0 || controller >= kControllers || board >= kBoardsPerController) return std::nullopt;
    return PortCode{controller, board};
}

ControllerAddress AddressOf(int number, int digit, int port, bool virtualControllers) {
    ControllerAddress a{};
    if (virtualControllers) {
        std::snprintf(a.host, sizeof a.host, "127.0.0.1");
        // Command port 50000 of controller 3 becomes 52000. The digit plays no part here, since
        // all virtual controllers share one host address.
        a.port = port + kVirtualPortStep * (number - 1);
    } else {
        std::snprintf(a.host, sizeof a.host, "1.%d.%d.1", number, digit);
        a.port = port;
    }
    return a;
}

bool VirtualControllers() {
    QVFapp* app = QVFapp::Instance();
    // Without an application object the machine model alone decides.
    return (app && app->HasSwitch("-vk")) || ModelTraits().virtualHeadsControllers;
}

AbortSignal& ConnectAbort() {
    static AbortSignal signal;
    return signal;
}

bool LastTransferTimedOut() { return lastTimedOut; }

void LoadHeadsLayout() {
    // Every table position is filled, including those outside the columns and rows in use; only
    // the positions in use count towards the masks below.
    for (int c = 0; c < kLayoutColumns; ++c)
        for (int r = 0; r < kLayoutRows; ++r) {
            char key[80];
            HeadsLayoutEntry& e = HeadsLayoutTable[c][r];
            std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow%d.Port", c + 1, r + 1);
            e.port = static_cast<std::uint8_t>(parm(key));
            std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow%d.Offset", c + 1, r + 1);
            e.offset = static_cast<std::int16_t>(parm(key));
            std::snprintf(key, sizeof key, "HeadsAlignment.Color%dRow%d.ForwardAlignment", c + 1, r + 1);
            e.forwardAlignment = static_cast<std::int16_t>(parm(key));
            std::snprintf(key, sizeof key, "HeadsAlignment.Color%dRow%d.ReverseAlignment", c + 1, r + 1);
            e.reverseAlignment = static_cast<std::int16_t>(parm(key));
        }
    int columns = static_cast<int>(parm("HeadsLayout.NumberOfColors")) * static_cast<int>(parm("HeadsLayout.NumberOfHeads"));
    // The clamp keeps the loops below inside the table: 6 colours with 2 heads would make 12
    // columns and are cut to 8.
    columns = std::clamp(columns, 0, kLayoutColumns);
    int rows = std::clamp(static_cast<int>(parm("HeadsLayout.HeadsPerColor")), 0, kLayoutRows);
    ColumnCount = columns;
    // Collected in a local array and stored once per controller, so another thread never reads a
    // half-built mask. A port code of 38 sets bit 7 in masks[2].
    std::int32_t masks[kControllers] = {};
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r)
            if (auto code = DecodePortCode(HeadsLayoutTable[c][r].port)) masks[code->controller] |= 1 << code->board;
    for (int k = 0; k < kControllers; ++k) BoardMask[k] = masks[k];
}

// HeadsLayoutTable keeps its contents. LoadHeadsLayout sets BoardMask and ColumnCount again, but
// not BoardState.
void ClearControllerTables() {
    for (auto& m : BoardMask) m = 0;
    for (auto& row : BoardState)
        for (auto& s : row) s = 0;
    ColumnCount = 0;
}

}  // namespace printengine

void QVHC_Lock(QVHC_Range& range, int controller) {
    // The index is used unchecked, so it must be 0 to 7. The range is filled in only once the
    // mutex is held.
    printengine::controllerMutex[controller].lock();
    range.first = controller;
    range.end = controller + 1;
}

void QVHC_LockAll(QVHC_Range& range) {
    auto& m = printengine::controllerMutex;
    // std::lock backs off and retries when one mutex is taken, so two threads locking several of
    // them in different orders do not block each other for good. The mutexes are listed one by
    // one, so a change of kControllers must be carried over here.
    std::lock(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    range.first = 0;
    range.end = printengine::kControllers;
}

void QVHC_Unlock(QVHC_Range& range) {
    // Must run on the thread that took the locks. Emptying the range afterwards turns a second
    // unlock of the same range into a no-op.
    for (int k = range.first; k < range.end; ++k) printengine::controllerMutex[k].unlock();
    range.first = range.end = 0;
}

int QVHC_Connect(int number, int digit, int port, int timeoutSeconds) {
    using namespace printengine;
    ControllerAddress a = AddressOf(number, digit, port, VirtualControllers());
    HLOG("Opening QVHC #%d connection '%s:%d'...", number, a.host, a.port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(a.port));
    inet_pton(AF_INET, a.host, &to.sin_addr);
    const std::int64_t start = DesignedNowMs();
    const std::int64_t limit = static_cast<std::int64_t>(timeoutSeconds) * 1000;
    int lastError = 0;
    // Each round uses a fresh socket, and the limit covers all rounds together. With a time-out of
    // 0 no attempt is made.
    while (DesignedNowMs() - start < limit) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            HLOG("QVHC #%d '%s:%d' socket creation failed (error code %d)", number, a.host, a.port, errno);
            return 0;
        }
        ++ConnectAttempts;
        int r = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (r < 0 && errno == EINPROGRESS) {
            // A physical address that does not answer would hold connect() for minutes: bound it by the time left.
            // It is watched in steps of the retry pause, so that an abort ends it too.
            bool ready = false;
            while (!ready && !ConnectAbort().Raised() && DesignedNowMs() - start < limit)
                ready = waitReady(s, POLLOUT, std::chrono::steady_clock::now() + RealDuration(kConnectRetryPause));
            // One last look once the time has run out: a connect that has completed meanwhile is no timeout.
            if (!ready && !ConnectAbort().Raised()) {
                pollfd p{s, POLLOUT, 0};
                ready = ::poll(&p, 1, 0) > 0;
            }
            if (ready) {
                socklen_t len = sizeof lastError;
                // poll() reports a refused connection as ready too, so only SO_ERROR tells whether
                // the connect succeeded.
                getsockopt(s, SOL_SOCKET, SO_ERROR, &lastError, &len);
                r = lastError == 0 ? 0 : -1;
            } else {
                lastError = ETIMEDOUT;
            }
        } else if (r < 0) {
            lastError = errno;
        }
        // The controllers' ports lie in the range of source ports: an attempt may meet itself.
        if (r == 0 && qvf::net::connectedToItself(s)) {
            r = -1;
            lastError = ECONNREFUSED;
        }
        if (r == 0) {
            // The caller gets a blocking socket. QVHC_Read and QVHC_Write do not depend on this,
            // since they pass MSG_DONTWAIT on each call.
            int flags = fcntl(s, F_GETFL);
            fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            int one = 1;
            // Small command packets go out at once instead of being held back to be merged with
            // later data.
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            HLOG("QVHC #%d '%s:%d' connection succeeded", number, a.host, a.port);
            return s;
        }
        // A failed attempt is reset, not closed: one that met itself (also one given up before its answer was looked
        // at) would sit in TIME_WAIT on the controller's port for a minute, and a controller (simulator) coming up
        // on this machine could not listen there.
        qvf::net::resetConnection(s);
        ::close(s);
        // The pause listens to the abort signal, so stopping the heads ends the retries without
        // waiting it out.
        if (ConnectAbort().SleepFor(kConnectRetryPause)) break;
    }
    HLOG("QVHC #%d '%s:%d' connection failed (code %d)", number, a.host, a.port, lastError);
    return 0;
}

namespace {
// The deadline covers the whole count, so a peer sending a byte now and then cannot stretch it.
// After a failure the buffer may be partly filled and those bytes are gone from the stream, so a
// further read on this socket may start in the middle of a message.
int readBounded(int socket, void* buffer, int count, std::int32_t info, std::chrono::steady_clock::time_point deadline) {
    using namespace printengine;
    lastTimedOut = false;
    if (socket <= 0) return 0;
    auto* at = static_cast<char*>(buffer);
    int got = 0;
    while (got < count) {
        if (!waitReady(socket, POLLIN, deadline)) {
            lastTimedOut = true;
            HLOG("HeadDrive->QVHC_Read time-out info[0x%.8x]", static_cast<unsigned>(info));
            return 0;
        }
        ssize_t n = ::recv(socket, at + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        // The peer has closed its side, or the socket was shut down locally; this is how a reader
        // thread in QVHC_ReadStream comes to its end.
        if (n == 0) return 0;
        int e = errno;
        // The socket may have nothing to give even after poll() called it ready; the loop then
        // waits again against the same deadline.
        if (e == EINTR || e == EAGAIN) continue;
        if (e == ECONNRESET || e == ETIMEDOUT) return 0;
        HLOG("HeadDrive->QVHC_Read socket error code[%d] info[0x%.8x]", e, static_cast<unsigned>(info));
        return 0;
    }
    return count;
}
}  // namespace

int QVHC_Read(int socket, void* buffer, int count, std::int32_t info) {
    using namespace printengine;
    return readBounded(socket, buffer, count, info, std::chrono::steady_clock::now() + RealDuration(transferLimit(info)));
}

int QVHC_ReadStream(int socket, void* buffer, int count, std::int32_t info) {
    // A deadline that is never reached: waitReady keeps polling in long slices until data, a close
    // or an error arrives.
    return readBounded(socket, buffer, count, info, std::chrono::steady_clock::time_point::max());
}

int QVHC_Write(int socket, const void* data, int count, std::int32_t info) {
    using namespace printengine;
    lastTimedOut = false;
    if (socket <= 0) return 0;
    const auto* at = static_cast<const char*>(data);
    const auto deadline = std::chrono::steady_clock::now() + RealDuration(transferLimit(info));
    int sent = 0;
    while (sent < count) {
        if (!waitReady(socket, POLLOUT, deadline)) {
            lastTimedOut = true;
            HLOG("HeadDrive->QVHC_Write time-out info[0x%.8x]", static_cast<unsigned>(info));
            return 0;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where the default SIGPIPE
        // would end the process. A short send is normal, and the loop goes on from the first
        // unsent byte.
        ssize_t n = ::send(socket, at + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        int e = n < 0 ? errno : 0;
        if (e == EINTR || e == EAGAIN) continue;
        if (e != 0 && e != ECONNRESET && e != EPIPE)
            HLOG("HeadDrive->QVHC_Write socket error code[%d] info[0x%.8x]", e, static_cast<unsigned>(info));
        return 0;
    }
    return count;
}

void QVHC_CloseSocket(int socket) {
    if (socket > 0) ::close(socket);
}
