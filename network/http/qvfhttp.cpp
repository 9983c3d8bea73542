/*
 * Runs the server's life and the loop of each connection. Start listens and starts a watcher
 * thread; Serve parses one request after another and offers each first to Forward, then to the
 * route tables in Dispatch, then to the static files. The Outcome of a step tells the loop whether
 * to try the next step, read the next request or end. Connections share the registry, the limits
 * and the one forward rule, and the watcher uses the registry to shut down idle ones at the thread
 * cap. AddForward belongs after Start, which discards an earlier rule.
 */
#include "network/http/qvfhttp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "frameworklib/core/app/qvfapp.h"
#include "network/http/http_parser.h"
#include "network/http/http_socket_input.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<QVFhttp*> theServer{nullptr};
std::mutex startMutex;
ForwardRule* forwardRule = nullptr;  // set once after the start, read by every connection
HttpLimits limits;

// The connections being served, so that at the thread cap the one idle the longest can make room.
class ConnectionRegistry {
public:
    struct Entry {
        int socket;
        bool idle;
        Clock::time_point since;
    };
    using Handle = std::list<Entry>::iterator;

    // The iterator is the handle because a list keeps it valid while other entries come and go. A
    // new entry counts as busy, so it cannot be shut down before its first SetIdle(true).
    Handle Add(int socket) {
        std::lock_guard lock(mutex_);
        entries_.push_back({socket, false, Clock::now()});
        changed_.notify_all();
        return std::prev(entries_.end());
    }
    void Remove(Handle h) {
        std::lock_guard lock(mutex_);
        entries_.erase(h);
        changed_.notify_all();
    }
    void SetIdle(Handle h, bool idle) {
        std::lock_guard lock(mutex_);
        h->idle = idle;
        h->since = Clock::now();
    }
    // Shuts down up to count connections, those idle the longest first; the number shut down.
    int CloseOldestIdle(int count) {
        // The lock is held across the shutdown, so no entry is removed between being picked and
        // being shut down. The entry itself stays until its own thread leaves Serve, which is why
        // the count falls only later.
        std::lock_guard lock(mutex_);
        int closed = 0;
        for (; closed < count; ++closed) {
            Entry* oldest = nullptr;
            // With idle entries since seconds 5 and 3, a busy one since 1 and a count of 2, the
            // first pass takes 3, the second 5, and 2 is returned.
            for (auto& e : entries_)
                if (e.idle && (!oldest || e.since < oldest->since)) oldest = &e;
            if (!oldest) break;
            oldest->idle = false;  // once
            ::shutdown(oldest->socket, SHUT_RDWR);
        }
        return closed;
    }
    // Waits until the count reaches at least count (or the wait ends); the count then.
    std::size_t WaitForCount(std::size_t count, int ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return entries_.size() >= count; });
        return entries_.size();
    }
    std::size_t WaitBelow(std::size_t count, int ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return entries_.size() < count; });
        return entries_.size();
    }
    void Wake() { changed_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> entries_;
};

ConnectionRegistry registry;

// At the thread cap, a connection waiting to be accepted takes the place of the one idle the longest.
class CapWatcher {
public:
    void Start(int listenSocket) {
        stop_ = false;
        thread_ = std::thread([this, listenSocket] { Run(listenSocket); });
    }
    void Stop() {
        stop_ = true;
        registry.Wake();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run(int listenSocket) {
        const std::size_t cap = QVFsocket::kMaxConnectionThreads;
        while (!stop_) {
            // The wait ends after 100 ms at the latest, so stop_ is looked at again even when no
            // connection comes or goes.
            if (registry.WaitForCount(cap, 100) < cap) continue;
            pollfd p{listenSocket, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
            // As many places as connections wait (the listening socket's queue length), so a crowd of idle
            // clients ahead of a real one goes through in a few rounds.
            tcp_info info{};
            socklen_t length = sizeof info;
            int waiting = 1;
            if (::getsockopt(listenSocket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0)
                waiting = static_cast<int>(info.tcpi_unacked);
            // The threads shut down need a moment to leave. Without this wait the next round would
            // find the cap still reached and close further connections for the same waiting
            // clients.
            if (registry.CloseOldestIdle(waiting) > 0) registry.WaitBelow(cap, 200);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

CapWatcher watcher;

void copyText(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// Files go out with sendfile, which has no MSG_NOSIGNAL: a client gone mid-file would raise SIGPIPE, whose default
// ends the program. The connection's thread holds the signal blocked while it serves and drops one raised
// meanwhile (the write itself fails with EPIPE and is handled).
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    ~PipeSignalHeld() {
        sigset_t pending;
        // Only a signal that was unblocked before is dropped; if the caller already blocked it, a
        // pending one is left alone. It has to be taken before the old mask returns, or it would
        // be delivered at that moment. The zero time makes sigtimedwait return at once.
        if (!sigismember(&before_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    sigset_t pipe_{}, before_{};
};

}  // namespace

QVFhttp::QVFhttp() = default;

// Of this class's own fields only the root prefix is copied. The clone starts with webFolder_ at
// -1, so two objects never close the same folder descriptor.
QVFhttp::QVFhttp(const QVFhttp& other) : QVFsocket(other) {
    std::memcpy(rootPrefix_, other.rootPrefix_, sizeof rootPrefix_);
}

QVFhttp::~QVFhttp() {
    if (webFolder_ >= 0) ::close(webFolder_);
}

QVFhttp* QVFhttp::clone() const { return new QVFhttp(*this); }

QVFhttp* QVFhttp::Server() { return theServer.load(); }

HttpLimits& QVFhttp::Limits() { return limits; }

const ForwardRule* QVFhttp::Rule() { return forwardRule; }

bool QVFhttp::Start(const char* rootPrefix, std::uint16_t port) {
    std::lock_guard lock(startMutex);
    if (theServer.load()) return true;
    auto* server = new QVFhttp();
    copyText(server->rootPrefix_, sizeof server->rootPrefix_, rootPrefix);
    delete forwardRule;
    forwardRule = nullptr;
    if (!server->Listen("HTTP", port, true, true)) {
        delete server;
        return false;
    }
    // The socket layer's short queue would turn a burst of clients away at the thread cap.
    ::listen(server->Socket(), kListenQueue);
    watcher.Start(server->Socket());
    theServer.store(server);
    return true;
}

void QVFhttp::Stop() {
    std::lock_guard lock(startMutex);
    // Server() gives null from here on. The watcher is joined next, because its thread still polls
    // the listening socket that StopListening ends.
    QVFhttp* server = theServer.exchange(nullptr);
    if (!server) return;
    watcher.Stop();
    server->StopListening();
    delete server;
    delete forwardRule;
    forwardRule = nullptr;
}

// There is one rule, so a second call overwrites the first. Prefix and host are cut to 63
// characters.
void QVFhttp::AddForward(const char* prefix, const char* host, std::uint16_t port) {
    if (!forwardRule) forwardRule = new ForwardRule();
    copyText(forwardRule->prefix, sizeof forwardRule->prefix, prefix);
    copyText(forwardRule->host, sizeof forwardRule->host, host);
    forwardRule->port = port;
}

bool QVFhttp::ParseRequest(HttpRequest& request, HttpSocketInput& input) {
    const HttpLoginCheck login = [](std::string& name, const std::string& password) -> std::int32_t {
        const QVFapp* app = QVFapp::Instance();
        return app ? app->CheckLogin(name, password, true) : 0;
    };
    switch (ParseHttpRequest(request, input, login)) {
        case HttpParseResult::kOk: return true;
        case HttpParseResult::kBadRequest: SendText(kBadRequest); return false;
        case HttpParseResult::kTooLarge: SendText(kTooLarge); return false;
        case HttpParseResult::kClosed: return false;
    }
    return false;
}

void QVFhttp::Serve() {
    // Declared first so that it is destroyed last: the signal stays blocked until the other locals
    // of Serve are gone.
    const PipeSignalHeld pipeSignal;
    const int on = 1;
    ::setsockopt(Socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetSendTimeout(limits.progressMs);

    const auto entry = registry.Add(Socket());
    // Takes the entry out on every way out of Serve. It is declared before input, whose callback
    // holds the same handle, so input is gone before the handle ends.
    struct Leave {
        ConnectionRegistry::Handle entry;
        ~Leave() { registry.Remove(entry); }
    } leave{entry};

    auto request = std::make_unique<HttpRequest>();
    HttpSocketInput input(Socket(), limits.idleMs, limits.headerMs, limits.progressMs,
                          [entry](bool idle) { registry.SetIdle(entry, idle); });
    QVFsocket target;
    HttpSocketInput targetInput(QVFsocket::kNoSocket, 0, 0, limits.progressMs);
    const std::size_t rootLength = std::strlen(rootPrefix_);
    const QVFapp* app = QVFapp::Instance();
    const bool authenticationOff = app && app->DisableHttpAuthentication();
    request->capture = forwardRule ? 1 : 0;

    for (;;) {
        if (!ParseRequest(*request, input)) break;
        headOnly_ = request->head;
        try {
            Outcome o = Forward(*request, target, targetInput);
            if (o == Outcome::kEndConnection) break;
            if (o == Outcome::kHandled) continue;
            o = Dispatch(*request, rootLength, authenticationOff);
            if (o == Outcome::kEndConnection) break;
            if (o == Outcome::kNotHandled) {
                // The prefix's last character stays in the path: with a root prefix of "/qv/" the
                // skip is 3, and "/qv/a.html" becomes "/a.html". The minimum keeps a path shorter
                // than the prefix from being read past its end.
                const std::size_t skip = rootLength > 0 ? rootLength - 1 : 0;
                const std::size_t pathLength = std::strlen(request->path);
                ServeStatic(request->path + std::min(skip, pathLength));
            }
        } catch (const std::exception&) {
            Log("HTTP thread failure (exception)! '%s'", request->path);
            // Part of an answer may already be out, so the connection ends rather than reading
            // another request.
            SendInternalError();
            break;
        } catch (...) {
            Log("HTTP thread failure (exception)! '%s'", request->path);
            SendInternalError();
            break;
        }
    }
    if (forwardRule && target.IsConnected()) target.Disconnect();
}

QVFhttp::Outcome QVFhttp::Dispatch(HttpRequest& request, std::size_t rootLength, bool authenticationOff) {
    const std::size_t skip = rootLength > 0 ? rootLength - 1 : 0;
    const char* p = request.path + std::min(skip, std::strlen(request.path));
    // Raises to level 1 and no further, so a page asking for 2 still refuses the request.
    if (authenticationOff && request.accessLevel < 1) request.accessLevel = 1;
    const char* question = std::strchr(p, '?');
    // An exact pattern ignores the query: "/info?x=1" compares 5 characters and matches "/info". A
    // prefix pattern is compared with the whole text, query included.
    const std::size_t exactLength = question ? std::min<std::size_t>(question - p, HttpRequest::kPathSize - 1)
                                             : std::strlen(p);
    // Held while a page runs, so its route cannot vanish meanwhile. For the same reason a page
    // must not register or destroy pages from its own Serve: that asks for this lock exclusively
    // on the same thread.
    std::shared_lock routes(RouteTable::Lock());
    for (int table = 0; table < RouteTable::kTables; ++table) {
        for (const RouteRecord& route : RouteTable::Get(table)) {
            const bool match = route.prefix
                                   ? std::strncmp(p, route.pattern, static_cast<std::size_t>(route.patternLength)) == 0
                                   : std::strlen(route.pattern) == exactLength &&
                                         std::strncmp(p, route.pattern, exactLength) == 0;
            if (!match) continue;
            QVFhttpresource& handler = *route.handler;
            if (request.accessLevel < handler.AccessLevel()) {
                routes.unlock();
                SendUnauthorized(true);
                return Outcome::kHandled;
            }
            int result;
            try {
                result = handler.Invoke(request);
            } catch (...) {
                // Invoke leaves the page locked, so Reset has to run here too before the exception
                // goes on to Serve, or the page would stay locked.
                handler.Reset();
                throw;
            }
            // The page's lock and the routes are free before the bytes go out: a client that never reads blocks
            // no one.
            HttpResponse response;
            if (result == kHttpSend) response = handler.TakeResponse();
            handler.Reset();
            // A page that declines passes the request to the next matching route, so several pages
            // can share a pattern.
            if (result != kHttpSend && result != kHttpUnauthorized && result != kHttpUnauthorizedNoChallenge &&
                result != kHttpError)
                continue;
            routes.unlock();
            return Answer(result, response, request);
        }
    }
    return Outcome::kNotHandled;
}

QVFhttp::Outcome QVFhttp::Answer(int result, HttpResponse& response, HttpRequest& request) {
    switch (result) {
        case kHttpSend: {
            if (!response.filePath.empty()) {
                SendFile(response.filePath.c_str(), response.attachmentName.c_str());
                return Outcome::kHandled;
            }
            std::string headers = std::string("Content-Type: ") + response.contentType + "\r\n";
            if (response.disposition) headers += std::string("Content-Disposition: ") + response.disposition + "\r\n";
            // At most kExtraHeaderMax bytes, always whole lines.
            while (headers.size() > kExtraHeaderMax) {
                // Starting 3 before the end skips the final line break and finds the one before
                // it. A 40-byte type line and a 230-byte disposition line make 270: the break
                // found at 38 leaves the first 40 bytes. A single line that is too long leaves
                // nothing, which ends the loop.
                const std::size_t cut = headers.rfind("\r\n", headers.size() - 3);
                headers = cut == std::string::npos ? std::string() : headers.substr(0, cut + 2);
            }
            SendResponse(response.text.get(), response.length, headers.c_str());
            return Outcome::kHandled;
        }
        case kHttpUnauthorized:
            SendUnauthorized(true);
            return Outcome::kHandled;
        case kHttpUnauthorizedNoChallenge:
            SendUnauthorized(false);
            return Outcome::kHandled;
        case kHttpError:
            Log("HTTP thread failure (QVF_HTTP_ERROR)! '%s'", request.path);
            SendInternalError();
            return Outcome::kEndConnection;
        default:
            return Outcome::kNotHandled;
    }
}
