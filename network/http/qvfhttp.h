#pragma once
// The machine's web server: one QVFhttp listens, and a clone of it serves each accepted connection on its own
// thread, reading requests one after the other and answering from the route tables, the web folder "Http"
// or, under the forward prefix, from another local web server.
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "frameworklib/core/net/qvfsocket.h"
#include "network/http/http_request.h"
#include "network/http/qvfhttpresource.h"

class HttpSocketInput;

// The single forward rule: requests under prefix ("*": everything outside the root prefix) go to host:port.
struct ForwardRule {
    char prefix[64] = {};
    char host[64] = {};
    std::int32_t port = 0;
};

// Bounds that keep slow or idle clients from holding the server; tests shorten them.
struct HttpLimits {
    int headerMs = 10000;    // the whole header block, from its first byte
    int idleMs = 15000;      // waiting for a request on an open connection
    int progressMs = 10000;  // each step of a body, of a send, of a relayed answer
};

class QVFhttp : public QVFsocket {
public:
    static constexpr std::uint16_t kPort = 80;
    static constexpr int kRootPrefixSize = 64;
    // Accepted connections wait here while every connection thread is busy.
    static constexpr int kListenQueue = 128;
    static constexpr int kForwardConnectSeconds = 3;
    static constexpr int kForwardPiece = 2048;
    static constexpr std::int64_t kFileChunk = 10485760;
    static constexpr int kExtraHeaderMax = 255;
    static constexpr const char* kWebFolder = "Http";

    static constexpr std::string_view kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 51\r\n\r\n<html><body><h1>404: Not found</h1></body></html>\r\n";
    static constexpr std::string_view kUnauthorizedStatus = "HTTP/1.1 401 Unauthorized\r\n";
    static constexpr std::string_view kChallenge = "WWW-Authenticate: Basic realm=\"Authentication required\"\r\n";
    static constexpr std::string_view kUnauthorizedRest =
        "Content-Length: 54\r\n\r\n<html><body><h1>403: Unauthorized</h1></body></html>\r\n";
    static constexpr std::string_view kInternalError =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 63\r\n\r\n"
        "<html><body><h1>500: Internal server error</h1></body></html>\r\n";
    static constexpr std::string_view kBadRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 53\r\nConnection: close\r\n\r\n"
        "<html><body><h1>400: Bad request</h1></body></html>\r\n";
    static constexpr std::string_view kTooLarge =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 59\r\nConnection: close\r\n\r\n"
        "<html><body><h1>413: Payload too large</h1></body></html>\r\n";

    QVFhttp();
    QVFhttp(const QVFhttp& other);
    ~QVFhttp() override;
    QVFhttp* clone() const override;
    // Serves one accepted connection until the client closes it, a read fails or a limit runs out.
    void Serve() override;

    // Creates and starts the one server (nothing when it exists); false when it cannot listen.
    static bool Start(const char* rootPrefix, std::uint16_t port);
    static void AddForward(const char* prefix, const char* host, std::uint16_t port);
    // The running server, or null.
    static QVFhttp* Server();
    // Ends the server and its connections (the program never does; tests start one per case).
    static void Stop();
    static HttpLimits& Limits();
    // The forward rule, or null.
    static const ForwardRule* Rule();
    // Chunks sent by SendFile since the start, for the tests of large downloads.
    static std::int64_t FileChunksSent();

    // Reads one request; false when the connection failed or closed first (or the request was refused).
    bool ParseRequest(HttpRequest& request, HttpSocketInput& input);

    // Answers on this connection, from its thread (Serve).
    void SendResponse(const char* body, std::int32_t length, const char* extraHeaders);
    void SendFile(const char* path, const char* attachmentName);
    // A file of the web folder, from the page cache straight to the socket.
    void SendStaticFile(const char* path);
    void SendNotFound();
    void SendUnauthorized(bool challenge);
    void SendInternalError();

    const char* RootPrefix() const { return rootPrefix_; }

private:
    enum class Outcome { kNotHandled, kHandled, kEndConnection };

    Outcome Dispatch(HttpRequest& request, std::size_t rootLength, bool authenticationOff);
    Outcome Answer(int result, HttpResponse& response, HttpRequest& request);
    Outcome Forward(HttpRequest& request, QVFsocket& target, HttpSocketInput& targetInput);
    Outcome Relay(HttpRequest& request, HttpSocketInput& targetInput, bool& nothingReceived, bool& keepTarget);
    void ServeStatic(const char* p);
    // SendStaticFile of a file already open (-1: none) and examined; the descriptor is closed.
    void SendOpenedFile(int fd, const struct stat& st, const char* path);
    // Writes the parts whole (one gathered write); 0 when sent, else the number of the part that failed.
    int Send(const iovec* parts, int count);
    bool SendText(std::string_view text);
    bool SendFixed(std::string_view response);
    void SendHeaderAndBody(std::string_view header, const char* body, std::size_t length);

    char rootPrefix_[kRootPrefixSize] = {};
    bool headOnly_ = false;
    int webFolder_ = -1;  // the web folder, opened by the connection's first static file
    std::unique_ptr<char[]> fileBuffer_;
};
