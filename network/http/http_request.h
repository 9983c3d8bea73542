#pragma once
// One HTTP request as the server parsed it: the connection reuses it for every request it reads.
#include <cstdint>
#include <memory>
#include <vector>

struct HttpArgument {
    char* name = nullptr;
    char* value = nullptr;
};

class HttpRequest {
public:
    static constexpr int kMaxArguments = 512;
    static constexpr int kMethodSize = 20;
    static constexpr int kPathSize = 2048;
    static constexpr int kLineSize = 2048;
    static constexpr int kBoundarySize = 128;
    static constexpr int kUserNameSize = 64;
    static constexpr int kRawHeaderSize = 8192;

    // Parsed copy of the text after the first '?' of the path, or null.
    std::unique_ptr<char[]> query;
    // Parsed copy of a URL-encoded body, or null.
    std::unique_ptr<char[]> form;
    // The body as received (content length plus a terminating zero); null for requests without one.
    std::unique_ptr<char[]> body;
    std::int32_t contentLength = 0;
    char boundary[kBoundarySize] = {};
    std::int32_t argumentCount = 0;
    HttpArgument arguments[kMaxArguments] = {};
    // Data of the first non-empty part of a multipart body (inside body), or null; partLength its bytes.
    const char* partData = nullptr;
    std::int32_t partLength = 0;
    char method[kMethodSize] = {};
    char path[kPathSize] = {};
    // User name of the credentials accepted for this request.
    char userName[kUserNameSize] = {};
    std::int8_t accessLevel = 0;
    // Set for the whole connection when a forward rule exists: every received byte is kept in raw.
    std::uint8_t capture = 0;
    std::vector<char> raw;

    // Per-request state the parser keeps.
    bool post = false;
    bool head = false;
    bool formBody = false;
    bool multipart = false;

    // Clears everything of the previous request (the capture flag stays).
    void Reset();
    // Adds the pairs "name=value" of text, which it modifies in place, to the argument table.
    void ParseArgs(char* text, char separator);

    // The value of the first argument with exactly that name, as a decimal number; the default when missing.
    int GetInt(const char* name, int defaultValue) const;
    double GetDouble(const char* name, double defaultValue) const;
    // The value text or the default; with stripQuotes a value in double quotes loses them (for later calls too).
    const char* GetText(const char* name, const char* defaultValue, bool stripQuotes = false);

    const char* Query() const { return query.get(); }
    const char* Body() const { return body.get(); }
    std::int32_t RawLength() const { return static_cast<std::int32_t>(raw.size()); }

private:
    const HttpArgument* Find(const char* name) const;
};
