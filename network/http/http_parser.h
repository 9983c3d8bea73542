#pragma once
// Reading one request into an HttpRequest: the request line, the header lines the server acts on, the body,
// the arguments and the first multipart part. No I/O of its own: it reads from an HttpInput.
#include <cstdint>
#include <functional>
#include <string>

#include "network/http/http_request.h"

// Where the parser's bytes come from: a connection (with its time limits) or memory.
class HttpInput {
public:
    virtual ~HttpInput() = default;
    // The next byte (0 to 255), or -1 when the connection failed, closed or ran out of time.
    virtual int NextByte() = 0;
    // Up to length bytes (at least one), or -1.
    virtual int Read(char* out, int length) = 0;
    // The parser is about to wait for a new request (its first byte may take the idle time).
    virtual void BeginRequest() {}
};

// Bytes from memory, for tests and fuzzing.
class HttpMemoryInput : public HttpInput {
public:
    HttpMemoryInput(const char* data, std::size_t size) : data_(data), size_(size) {}
    int NextByte() override { return position_ < size_ ? static_cast<unsigned char>(data_[position_++]) : -1; }
    int Read(char* out, int length) override;
    std::size_t Position() const { return position_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

enum class HttpParseResult {
    kOk,
    kClosed,      // the connection ended or failed before a whole request: no answer
    kBadRequest,  // answered with 400, then the connection ends
    kTooLarge,    // answered with 413, then the connection ends
};

// The access level of accepted credentials (0 when refused); name may be completed by the check.
using HttpLoginCheck = std::function<std::int32_t(std::string& name, const std::string& password)>;

constexpr std::int32_t kHttpMaxBody = 64 * 1024 * 1024;
// Empty lines taken for leftovers of the previous request before a request line; one more is refused.
constexpr int kHttpEmptyLinesSkipped = 2;

// Reads one request. login may be empty (no credentials are accepted then).
HttpParseResult ParseHttpRequest(HttpRequest& request, HttpInput& input, const HttpLoginCheck& login);

// Standard-alphabet Base64 as the server reads credentials: any other character counts as 0, a trailing
// incomplete group is dropped, at most maxBytes bytes are written, then a terminating zero.
int Base64Decode(const char* text, char* out, int maxBytes);

// Finds the data of the first non-empty part of a multipart body (null when none) and its exact length.
void LocateFirstPart(const char* body, std::int32_t length, const char* boundary, const char*& data,
                     std::int32_t& dataLength);
