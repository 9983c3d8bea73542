// The answering side of the server: fixed answers, 200 responses, downloads, the web folder and the relay.
#include <fcntl.h>
#include <strings.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/http/http_socket_input.h"
#include "network/http/qvfhttp.h"

namespace {

std::atomic<std::int64_t> fileChunks{0};

struct ContentType {
    const char* extension;
    const char* type;
};
constexpr ContentType kContentTypes[] = {
    {"css", "text/css"},   {"html", "text/html"}, {"ico", "image/png"},    {"js", "text/javascript"},
    {"ttf", "font/ttf"},   {"woff", "font/woff"}, {"woff2", "font/woff2"},
};

// The style sheets, scripts and fonts the page head names, served from Debian's installed copies wherever a
// page's relative link puts them.
struct LibraryFile {
    const char* name;
    const char* file;
};
constexpr LibraryFile kLibraryFiles[] = {
    {"/css/bootstrap.min.css", "/usr/share/javascript/bootstrap/css/bootstrap.min.css"},
    {"/css/bootstrap-theme.min.css", "/usr/share/javascript/bootstrap/css/bootstrap-theme.min.css"},
    {"/js/bootstrap.min.js", "/usr/share/javascript/bootstrap/js/bootstrap.min.js"},
    {"/js/jquery-3.3.1.min.js", "/usr/share/javascript/jquery/jquery.min.js"},
    {"/fonts/glyphicons-halflings-regular.eot", "/usr/share/javascript/bootstrap/fonts/glyphicons-halflings-regular.eot"},
    {"/fonts/glyphicons-halflings-regular.svg", "/usr/share/javascript/bootstrap/fonts/glyphicons-halflings-regular.svg"},
    {"/fonts/glyphicons-halflings-regular.ttf", "/usr/share/javascript/bootstrap/fonts/glyphicons-halflings-regular.ttf"},
    {"/fonts/glyphicons-halflings-regular.woff",
     "/usr/share/javascript/bootstrap/fonts/glyphicons-halflings-regular.woff"},
    {"/fonts/glyphicons-halflings-regular.woff2",
     "/usr/share/javascript/bootstrap/fonts/glyphicons-halflings-regular.woff2"},
};

const char* contentTypeOf(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot) return nullptr;
    for (const auto& c : kContentTypes)
        if (std::strcmp(dot + 1, c.extension) == 0) return c.type;
    return nullptr;
}

const char* libraryFile(const std::string& p) {
    for (const auto& f : kLibraryFiles) {
        const std::size_t n = std::strlen(f.name);
        if (p.size() >= n && p.compare(p.size() - n, n, f.name) == 0) return f.file;
    }
    return nullptr;
}

bool hasParentSegment(const std::string& p) {
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (p.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// Whether path, with every link resolved, lies inside folder.
bool inside(const std::string& path, const std::string& folder) {
    char realFile[PATH_MAX];
    char realFolder[PATH_MAX];
    if (!::realpath(path.c_str(), realFile) || !::realpath(folder.c_str(), realFolder)) return false;
    const std::size_t n = std::strlen(realFolder);
    return std::strncmp(realFile, realFolder, n) == 0 && realFile[n] == '/';
}

// Whatever its path spells, a file served from the web folder must lie inside it: rel (from '/') is opened
// beneath the folder, a step out of it refused by the kernel. Links that leave the folder or name a place by its
// full path are followed the long way, and served only when the file they reach lies inside.
enum class WebLookup { kFile, kAbsent, kFolder, kRefused };
WebLookup openWebFile(int dir, const std::string& folder, const std::string& rel, int& fd, struct stat& st) {
    fd = -1;
    if (dir < 0) return WebLookup::kAbsent;
    const std::size_t from = rel.find_first_not_of('/');
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a pipe in the folder cannot hold the connection
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, dir, from == std::string::npos ? "." : rel.c_str() + from, &how,
                                    sizeof how));
    const int error = errno;
    if (fd < 0 && (error == EXDEV || error == ENOSYS)) {
        const std::string path = folder + rel;
        if (::stat(path.c_str(), &st) != 0) return WebLookup::kAbsent;
        if (S_ISDIR(st.st_mode)) return WebLookup::kFolder;
        if (!inside(path, folder)) return WebLookup::kRefused;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) return error == ENOENT || error == ENOTDIR ? WebLookup::kAbsent : WebLookup::kRefused;
    if (::fstat(fd, &st) != 0) st = {};
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return WebLookup::kFolder;
    }
    return WebLookup::kFile;
}

void logWriteError(int part) { EventLogger::Instance().Printf(0, "HTTP: write error (%d)", part); }

// Content-Length of a relayed header line (name in any case), or -1.
long long lengthOf(const char* line) {
    if (strncasecmp(line, "Content-Length:", 15) != 0) return -1;
    char* end = nullptr;
    const long long n = std::strtoll(line + 15, &end, 10);
    return end == line + 15 || n < 0 ? -1 : n;
}

}  // namespace

std::int64_t QVFhttp::FileChunksSent() { return fileChunks.load(); }

int QVFhttp::Send(const iovec* parts, int count) {
    iovec local[4];
    int n = 0;
    for (int i = 0; i < count && n < 4; ++i) local[n++] = parts[i];
    int first = 0;
    while (first < n) {
        msghdr message{};
        message.msg_iov = local + first;
        message.msg_iovlen = static_cast<std::size_t>(n - first);
        const ssize_t sent = ::sendmsg(Socket(), &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return first + 1;
        std::size_t left = static_cast<std::size_t>(sent);
        while (first < n && left >= local[first].iov_len) {
            left -= local[first].iov_len;
            ++first;
        }
        if (first < n) {
            local[first].iov_base = static_cast<char*>(local[first].iov_base) + left;
            local[first].iov_len -= left;
        }
    }
    return 0;
}

bool QVFhttp::SendText(std::string_view text) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    return Send(&part, 1) == 0;
}

void QVFhttp::SendHeaderAndBody(std::string_view header, const char* body, std::size_t length) {
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()}, {const_cast<char*>(body), length}};
    const int count = headOnly_ || !body || length == 0 ? 1 : 2;
    const int failed = Send(parts, count);
    if (failed) logWriteError(failed == 1 ? 1 : 2);
}

bool QVFhttp::SendFixed(std::string_view response) {
    // A HEAD request gets the header block only.
    if (headOnly_) response = response.substr(0, response.find("\r\n\r\n") + 4);
    return SendText(response);
}

void QVFhttp::SendNotFound() { SendFixed(kNotFound); }

void QVFhttp::SendInternalError() { SendFixed(kInternalError); }

void QVFhttp::SendUnauthorized(bool challenge) {
    iovec parts[3] = {{const_cast<char*>(kUnauthorizedStatus.data()), kUnauthorizedStatus.size()},
                      {const_cast<char*>(kChallenge.data()), kChallenge.size()},
                      {const_cast<char*>(kUnauthorizedRest.data()), kUnauthorizedRest.size()}};
    if (!challenge) parts[1].iov_len = 0;
    if (headOnly_) parts[2].iov_len = kUnauthorizedRest.find("\r\n\r\n") + 4;
    Send(parts, 3);
}

void QVFhttp::SendResponse(const char* body, std::int32_t length, const char* extraHeaders) {
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length > 0 ? length : 0) + "\r\n";
    if (extraHeaders) header += extraHeaders;
    header += "\r\n";
    SendHeaderAndBody(header, body, length > 0 ? static_cast<std::size_t>(length) : 0);
}

void QVFhttp::SendFile(const char* path, const char* attachmentName) {
    struct stat st {};
    if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
        Log("Missing resource '%s'", path);
        SendNotFound();
        return;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An empty 200 would pass for a complete download of an empty file.
        Log("Missing resource '%s'", path);
        SendInternalError();
        return;
    }
    ::fstat(fd, &st);
    const std::int64_t size = st.st_size;
    char header[512];
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\nCache-Control: max-age=12\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"%s\"\r\n\r\n",
                  static_cast<long long>(size), attachmentName ? attachmentName : "");
    if (!SendText(header)) logWriteError(1);
    if (headOnly_) {
        ::close(fd);
        return;
    }
    if (!fileBuffer_) fileBuffer_ = std::make_unique_for_overwrite<char[]>(kFileChunk);
    std::int64_t sent = 0;
    while (sent < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kFileChunk, size - sent));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, fileBuffer_.get() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) break;
        ++fileChunks;
        if (!SendText(std::string_view(fileBuffer_.get(), got))) {
            logWriteError(2);
            // The client is gone or stalled past the send limit: stop here, its next read ends the connection.
            break;
        }
        sent += static_cast<std::int64_t>(got);
    }
    ::close(fd);
    // Kept connections do not each hold a download's buffer.
    fileBuffer_.reset();
    if (sent < size) ::shutdown(Socket(), SHUT_RDWR);
}

void QVFhttp::SendStaticFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) st = {};
    SendOpenedFile(fd, st, path);
}

void QVFhttp::SendOpenedFile(int fd, const struct stat& st, const char* path) {
    if (fd < 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX) {
        if (fd >= 0) ::close(fd);
        Log("Missing resource '%s'", path);
        SendNotFound();
        return;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const char* type = contentTypeOf(path);
    char header[256];
    std::snprintf(header, sizeof header,
                  "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nCache-Control: max-age=3600\r\n%s%s%s\r\n", size,
                  type ? "Content-Type: " : "", type ? type : "", type ? "\r\n" : "");
    if (headOnly_ || size == 0) {
        if (!SendText(header)) logWriteError(1);
        ::close(fd);
        return;
    }
    // The file goes from the page cache to the socket: no copy through this thread. The header waits for it
    // (MSG_MORE), so a small answer still leaves in one segment. Each step is bound by the send time-out.
    bool ok = true;
    for (std::string_view head(header); ok && !head.empty();) {
        const ssize_t n = ::send(Socket(), head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            logWriteError(1);
            ok = false;
        } else {
            head.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    off_t offset = 0;
    while (ok && static_cast<std::size_t>(offset) < size) {
        const ssize_t n = ::sendfile(Socket(), fd, &offset, size - static_cast<std::size_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Stalled past the send limit, gone, or the file shrank under us.
            logWriteError(2);
            ok = false;
        }
    }
    ::close(fd);
    // Fewer bytes than announced: the client learns it from the connection's end, not from the next answer.
    if (static_cast<std::size_t>(offset) < size) ::shutdown(Socket(), SHUT_RDWR);
}

void QVFhttp::ServeStatic(const char* p) {
    std::string rel = p;
    // The query starts at the first '?' (a query may hold more of them).
    const std::size_t question = rel.find('?');
    if (question != std::string::npos) rel.resize(question);
    for (char& c : rel)
        if (c == '\\') c = '/';
    std::string folder = kWebFolder;
    std::string path = folder + rel;
    if (!hasParentSegment(rel)) {
        // The working folder's web folder stays open for the connection.
        if (webFolder_ < 0) webFolder_ = ::open(kWebFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        int fd = -1;
        struct stat st {};
        WebLookup found = openWebFile(webFolder_, folder, rel, fd, st);
        if (found == WebLookup::kAbsent) {
            folder = FrameworkWebFolder();
            path = folder + rel;
            const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            found = openWebFile(dir, folder, rel, fd, st);
            if (dir >= 0) ::close(dir);
        }
        if (found == WebLookup::kFile) {
            SendOpenedFile(fd, st, path.c_str());
            return;
        }
        if (found != WebLookup::kRefused) {
            if (const char* library = libraryFile(rel)) {
                SendStaticFile(library);
                return;
            }
        }
    }
    Log("Missing resource '%s'", path.c_str());
    SendNotFound();
}

QVFhttp::Outcome QVFhttp::Forward(HttpRequest& request, QVFsocket& target, HttpSocketInput& targetInput) {
    const ForwardRule* rule = Rule();
    if (!rule) return Outcome::kNotHandled;
    const std::size_t rootLength = std::strlen(rootPrefix_);
    const bool taken = std::strcmp(rule->prefix, "*") == 0
                           ? std::strncmp(request.path, rootPrefix_, rootLength) != 0
                           : std::strncmp(request.path, rule->prefix, std::strlen(rule->prefix)) == 0;
    if (!taken) return Outcome::kNotHandled;

    // Bytes left over from the previous answer mean the target said more than it announced: start afresh.
    if (target.IsConnected() && targetInput.Buffered()) target.Disconnect();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !target.IsConnected();
        if (fresh) {
            if (!target.Connect("HTTP-Fwd", rule->host, static_cast<std::uint16_t>(rule->port), kForwardConnectSeconds,
                                false)) {
                SendNotFound();
                return Outcome::kHandled;
            }
            target.SetSendTimeout(Limits().progressMs);
            targetInput.Attach(target.Socket());
        }
        if (target.SendAll(request.raw.data(), static_cast<int>(request.raw.size())) < 0) {
            target.Disconnect();
            if (fresh) break;
            continue;
        }
        bool nothingReceived = false;
        bool keepTarget = true;
        const Outcome o = Relay(request, targetInput, nothingReceived, keepTarget);
        if (!keepTarget) target.Disconnect();
        // A kept connection the target has closed meanwhile: once more on a new one.
        if (nothingReceived && !fresh) continue;
        if (nothingReceived) break;
        return o;
    }
    SendNotFound();
    return Outcome::kHandled;
}

QVFhttp::Outcome QVFhttp::Relay(HttpRequest& request, HttpSocketInput& in, bool& nothingReceived, bool& keepTarget) {
    // The header block, line by line (CR dropped, sent with CR LF), gathered into one write.
    std::string header;
    std::string line;
    long long length = -1;
    bool chunked = false;
    bool closeAfter = false;
    int status = 0;
    bool firstLine = true;
    for (;;) {
        line.clear();
        int c;
        while ((c = in.NextByte()) >= 0 && c != '\n')
            if (c != '\r') line.push_back(static_cast<char>(c));
        if (c < 0) {
            keepTarget = false;
            if (header.empty() && line.empty()) {
                // A kept connection the target closed meanwhile is tried again; a silent target is not.
                nothingReceived = !in.TimedOut();
                if (!nothingReceived) SendNotFound();
                return Outcome::kHandled;
            }
            SendText(header);
            return Outcome::kEndConnection;
        }
        header += line;
        header += "\r\n";
        if (line.empty()) break;
        if (firstLine) {
            firstLine = false;
            std::sscanf(line.c_str(), "%*s %d", &status);
            if (line.compare(0, 8, "HTTP/1.0") == 0) closeAfter = true;
            continue;
        }
        if (const long long n = lengthOf(line.c_str()); n >= 0) length = n;
        if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0 && strcasestr(line.c_str(), "chunked"))
            chunked = true;
        if (strncasecmp(line.c_str(), "Connection:", 11) == 0 && strcasestr(line.c_str(), "close")) closeAfter = true;
        if (strncasecmp(line.c_str(), "Connection:", 11) == 0 && strcasestr(line.c_str(), "keep-alive"))
            closeAfter = false;
    }
    if (!SendText(header)) {
        keepTarget = false;
        return Outcome::kEndConnection;
    }
    if (closeAfter) keepTarget = false;
    const bool noBody = request.head || status == 204 || status == 304 || (status >= 100 && status < 200);
    if (noBody) return Outcome::kHandled;

    char piece[kForwardPiece];
    auto relayBytes = [&](long long count) {
        while (count > 0) {
            const int n = in.Read(piece, static_cast<int>(std::min<long long>(count, kForwardPiece)));
            if (n <= 0 || !SendText(std::string_view(piece, static_cast<std::size_t>(n)))) return false;
            count -= n;
        }
        return true;
    };
    auto relayLine = [&](std::string& text) {
        text.clear();
        int c;
        while ((c = in.NextByte()) >= 0 && c != '\n')
            if (c != '\r') text.push_back(static_cast<char>(c));
        return c >= 0 && SendText(text + "\r\n");
    };
    if (chunked) {
        // Up to and including the last chunk and its trailer.
        for (;;) {
            if (!relayLine(line)) break;
            const long long size = std::strtoll(line.c_str(), nullptr, 16);
            if (size < 0) break;
            if (size == 0) {
                while (relayLine(line))
                    if (line.empty()) return Outcome::kHandled;
                break;
            }
            if (!relayBytes(size) || !relayLine(line)) break;
        }
        keepTarget = false;
        return Outcome::kEndConnection;
    }
    if (length >= 0) {
        if (relayBytes(length)) return Outcome::kHandled;
        keepTarget = false;
        return Outcome::kEndConnection;
    }
    // No length: the answer ends when the target closes, and so must this connection for the client to see it.
    for (;;) {
        const int n = in.Read(piece, kForwardPiece);
        if (n <= 0 || !SendText(std::string_view(piece, static_cast<std::size_t>(n)))) break;
    }
    keepTarget = false;
    return Outcome::kEndConnection;
}
