/*
 * Reads one HTTP request from an input and fills an HttpRequest from it. ParseHttpRequest takes
 * the request line, then the headers, then the body of a POST, and last splits the query and form
 * into arguments and finds the first multipart part. The order is fixed, as the headers decide how
 * long the body is and how it is read. Any broken step ends the parse with a result other than
 * kOk, except bad credentials, which just leave the request without a login.
 */
#include "network/http/http_parser.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Has to match the width in the "%127s" of readCredentials.
constexpr int kTokenMax = 127;       // Base64 credentials token
// Enough for the longest token: 127 characters hold 31 full groups of four, which decode to 93
// bytes.
constexpr int kCredentialsMax = 95;  // decoded credentials

enum class LineResult { kOk, kClosed, kTooLong, kBlockTooLarge };

// One line without its CR and LF; every byte goes to the raw copy when the request keeps one.
LineResult readLine(HttpInput& input, HttpRequest& request, char* line, int& headerBytes) {
    int length = 0;
    bool tooLong = false;
    for (;;) {
        const int c = input.NextByte();
        if (c < 0) return LineResult::kClosed;
        // The count runs over the request line and the headers together, CR and LF included. It is
        // tested before the byte is stored, which also bounds the header part of the raw copy.
        if (++headerBytes > HttpRequest::kRawHeaderSize) return LineResult::kBlockTooLarge;
        if (request.capture) request.raw.push_back(static_cast<char>(c));
        if (c == '\n') break;
        if (c == '\r') continue;
        // A line that is too long is still read up to its LF, so the raw copy gets it whole; the
        // last place is kept for the closing zero.
        if (length < HttpRequest::kLineSize - 1)
            line[length++] = static_cast<char>(c);
        else
            tooLong = true;
    }
    line[length] = 0;
    return tooLong ? LineResult::kTooLong : LineResult::kOk;
}

// The value of "Name:" when line is that header (name in any case), else null.
const char* headerValue(const char* line, const char* name) {
    const std::size_t n = std::strlen(name);
    // Equal over n characters means the line has at least that many, so line[n] is at worst its
    // closing zero.
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') ++v;
    return v;
}

// Content-Length: digits only (blanks around them allowed).
HttpParseResult readContentLength(const char* value, std::int32_t& length) {
    std::int64_t n = 0;
    const char* p = value;
    // Refuses an empty value as well as a sign: "-1" and "+5" both fail here.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return HttpParseResult::kBadRequest;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        n = n * 10 + (*p++ - '0');
        // Tested after each digit, so n cannot overflow however long the number is.
        if (n > kHttpMaxBody) return HttpParseResult::kTooLarge;
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Anything left after the blanks is refused, such as the second number in "12, 12".
    if (*p) return HttpParseResult::kBadRequest;
    length = static_cast<std::int32_t>(n);
    return HttpParseResult::kOk;
}

// Works on the whole header line: the header name and the scheme are skipped as two words, and the
// third is the token. Each early return leaves the access level and user name as they were.
void readCredentials(const char* line, HttpRequest& request, const HttpLoginCheck& login) {
    char token[kTokenMax + 1] = {};
    if (std::sscanf(line, "%*s %*s %127s", token) != 1) return;
    char decoded[kCredentialsMax + 1];
    Base64Decode(token, decoded, kCredentialsMax);
    // The first colon divides the two, so a password may contain colons and a name may not.
    char* colon = std::strchr(decoded, ':');
    if (!colon) return;
    *colon = 0;
    std::string name = decoded;
    const std::string password = colon + 1;
    // Without a login check the level is 0, the same as a refused login.
    const std::int32_t level = login ? login(name, password) : 0;
    if (level == 0) return;
    request.accessLevel = static_cast<std::int8_t>(level);
    std::snprintf(request.userName, sizeof request.userName, "%s", name.c_str());
}

// Adds a closing zero of its own, so the source needs none and may be empty.
std::unique_ptr<char[]> copyOf(const char* text, std::size_t length) {
    auto copy = std::make_unique_for_overwrite<char[]>(length + 1);
    std::memcpy(copy.get(), text, length);
    copy[length] = 0;
    return copy;
}

}  // namespace

int HttpMemoryInput::Read(char* out, int length) {
    // The end of the data gives -1 and not 0; ParseHttpRequest takes either as a closed
    // connection.
    if (position_ >= size_ || length <= 0) return -1;
    const std::size_t n = std::min(size_ - position_, static_cast<std::size_t>(length));
    std::memcpy(out, data_ + position_, n);
    position_ += n;
    return static_cast<int>(n);
}

// Decodes groups of four characters; an incomplete last group is dropped. "TWFu" makes the group
// 0x4D616E and gives "Man". Characters outside the alphabet count as 0, padding included, so
// "TQ==" gives "M" and two zero bytes and returns 3. The buffer needs maxBytes + 1 bytes for the
// closing zero.
int Base64Decode(const char* text, char* out, int maxBytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int written = 0;
    unsigned group = 0;
    int count = 0;
    for (const char* p = text; p && *p && written < maxBytes; ++p) {
        const char* at = std::strchr(kAlphabet, *p);
        group = (group << 6) | static_cast<unsigned>(at ? at - kAlphabet : 0);
        if (++count < 4) continue;
        for (int shift = 16; shift >= 0 && written < maxBytes; shift -= 8)
            out[written++] = static_cast<char>((group >> shift) & 0xFF);
        group = 0;
        count = 0;
    }
    out[written] = 0;
    return written;
}

// Finds the first part that is not empty and points data into body without copying, so the result
// lives only as long as body. Without such a part data stays null and the length 0.
void LocateFirstPart(const char* body, std::int32_t length, const char* boundary, const char*& data,
                     std::int32_t& dataLength) {
    data = nullptr;
    dataLength = 0;
    if (!body || length <= 0 || !boundary || !*boundary) return;
    const std::string_view all(body, static_cast<std::size_t>(length));
    const std::string dash = std::string("--") + boundary;
    const std::string delimiter = "\r\n" + dash;
    std::size_t at = 0;
    if (all.compare(0, dash.size(), dash) != 0) {
        // No leading delimiter: the data starts with the body.
        const std::size_t end = all.find(delimiter);
        data = body;
        dataLength = static_cast<std::int32_t>(end == std::string_view::npos ? all.size() : end);
        return;
    }
    for (;;) {
        // at: a delimiter line ("--boundary"); "--boundary--" ends the body.
        at += dash.size();
        // The delimiter was matched in full, so at is at most the size of the body and compare
        // accepts it as a position.
        if (all.compare(at, 2, "--") == 0) return;
        // Skip the rest of the delimiter line, then the part's header lines up to the empty one.
        for (bool delimiterLine = true;; delimiterLine = false) {
            const std::size_t lf = all.find('\n', at);
            if (lf == std::string_view::npos) return;
            // An empty line is a bare LF or CR LF. The rest of the delimiter line may look just
            // like that, so it does not count.
            const bool empty = !delimiterLine && (lf == at || (lf == at + 1 && all[at] == '\r'));
            at = lf + 1;
            if (empty) break;
        }
        const std::size_t end = all.find(delimiter, at);
        // With no closing delimiter, the rest of the body is the data.
        if (end == std::string_view::npos) {
            if (all.size() > at) {
                data = body + at;
                dataLength = static_cast<std::int32_t>(all.size() - at);
            }
            return;
        }
        if (end > at) {
            data = body + at;
            dataLength = static_cast<std::int32_t>(end - at);
            return;
        }
        // Steps over the CR LF in front, so at points to the "--" the loop expects.
        at = end + 2;  // an empty part: on to the next delimiter line
    }
}

// Returns kOk only for a complete request; after any other result the request may be partly
// filled.
HttpParseResult ParseHttpRequest(HttpRequest& request, HttpInput& input, const HttpLoginCheck& login) {
    request.Reset();
    input.BeginRequest();
    char line[HttpRequest::kLineSize];
    int headerBytes = 0;
    auto refuse = [](LineResult r) {
        return r == LineResult::kClosed ? HttpParseResult::kClosed : HttpParseResult::kBadRequest;
    };

    // The request line; a client may end its previous body with a spare CR LF.
    for (int empty = 0;; ++empty) {
        // The header count is shared with the header loop below, so skipped empty lines use up
        // part of the same allowance.
        const LineResult r = readLine(input, request, line, headerBytes);
        if (r != LineResult::kOk) return refuse(r);
        if (line[0]) break;
        if (empty == kHttpEmptyLinesSkipped) return HttpParseResult::kBadRequest;
    }
    {
        const char* p = line;
        // For "GET /a?b=1 HTTP/1.1" the method is "GET" and the path "/a?b=1"; what follows the
        // path is ignored.
        const char* methodEnd = std::strchr(p, ' ');
        if (!methodEnd) return HttpParseResult::kBadRequest;
        const std::size_t methodLength = static_cast<std::size_t>(methodEnd - p);
        if (methodLength == 0 || methodLength >= sizeof request.method) return HttpParseResult::kBadRequest;
        std::memcpy(request.method, p, methodLength);
        request.method[methodLength] = 0;
        p = methodEnd;
        while (*p == ' ') ++p;
        const char* pathEnd = p;
        while (*pathEnd && *pathEnd != ' ') ++pathEnd;
        const std::size_t pathLength = static_cast<std::size_t>(pathEnd - p);
        if (pathLength == 0) return HttpParseResult::kBadRequest;
        std::memcpy(request.path, p, pathLength);
        request.path[pathLength] = 0;
    }
    request.post = strcasecmp(request.method, "POST") == 0;
    request.head = strcasecmp(request.method, "HEAD") == 0;

    // A separate flag, because a length of 0 is a valid value that a second header must also
    // match.
    bool haveLength = false;
    for (;;) {
        const LineResult r = readLine(input, request, line, headerBytes);
        if (r != LineResult::kOk) return refuse(r);
        if (!line[0]) break;
        // This header and Authorization are looked at for any method; those after the POST test
        // matter only where a body is read.
        if (const char* v = headerValue(line, "Transfer-Encoding")) {
            // Bodies come with a length only; a chunked one could not be framed.
            if (strcasecmp(v, "identity") != 0) return HttpParseResult::kBadRequest;
        } else if (const char* v = headerValue(line, "Authorization")) {
            if (strncasecmp(v, "Basic ", 6) == 0) readCredentials(line, request, login);
        } else if (!request.post) {
            continue;
        } else if (const char* v = headerValue(line, "Content-Length")) {
            std::int32_t length = 0;
            const HttpParseResult lr = readContentLength(v, length);
            if (lr != HttpParseResult::kOk) return lr;
            // A repeated length is accepted when it is the same; two different ones would leave
            // the end of the body in doubt.
            if (haveLength && length != request.contentLength) return HttpParseResult::kBadRequest;
            haveLength = true;
            request.contentLength = length;
        } else if (const char* v = headerValue(line, "Content-Type")) {
            // Compares just the 33 characters of the type, so a parameter such as a charset may
            // follow.
            if (strncasecmp(v, "application/x-www-form-urlencoded", 33) == 0) request.formBody = true;
            if (const char* b = strcasestr(v, "boundary=")) {
                b += 9;
                std::string text = b;
                if (text.size() >= 2 && text.front() == '"') {
                    const std::size_t close = text.find('"', 1);
                    // Takes the text between the quotes, or the rest of the line when the second
                    // quote is absent.
                    text = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
                } else {
                    // An unquoted boundary holds no ';' or blank: what follows is another parameter.
                    text = text.substr(0, text.find_first_of("; \t"));
                }
                // An overlong boundary is refused and not cut, since a shortened one could match
                // in the wrong place.
                if (text.empty() || text.size() >= sizeof request.boundary) return HttpParseResult::kBadRequest;
                std::memcpy(request.boundary, text.c_str(), text.size() + 1);
                request.multipart = true;
            }
        }
    }

    if (request.post) {
        const std::size_t length = static_cast<std::size_t>(request.contentLength);
        request.body = std::make_unique_for_overwrite<char[]>(length + 1);
        std::size_t got = 0;
        // One read may bring less than was asked for, so the loop goes on until the announced
        // length is there.
        while (got < length) {
            const int n = input.Read(request.body.get() + got, static_cast<int>(length - got));
            // A body cut short is never dispatched.
            if (n <= 0) return HttpParseResult::kClosed;
            got += static_cast<std::size_t>(n);
        }
        request.body[length] = 0;
        if (request.capture) request.raw.insert(request.raw.end(), request.body.get(), request.body.get() + length);
    }

    // The arguments are split from copies, which leaves the path with its query and the body as
    // they arrived. Query arguments are taken before those of the form.
    if (const char* q = std::strchr(request.path, '?')) {
        request.query = copyOf(q + 1, std::strlen(q + 1));
        request.ParseArgs(request.query.get(), '&');
    }
    if (request.post && request.formBody) {
        request.form = copyOf(request.body.get(), static_cast<std::size_t>(request.contentLength));
        request.ParseArgs(request.form.get(), '&');
    }
    // The part found lies inside request.body and must not be used after that buffer is released.
    if (request.post && request.multipart)
        LocateFirstPart(request.body.get(), request.contentLength, request.boundary, request.partData,
                        request.partLength);
    return HttpParseResult::kOk;
}
