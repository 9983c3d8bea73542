/*
 * Feeds literal HTTP byte strings to ParseHttpRequest and compares the result code, the parsed
 * fields and the number of bytes taken. Most tests go through parse(), which starts with a fresh
 * request and one in-memory input; args() and part() then flatten the request to text so that one
 * string comparison covers it. Two tests work differently: one parses several requests from a
 * single input into a single request object, to show that state is reset, and one calls
 * LocateFirstPart directly. The login callback accepts a single account, so an access level of 2
 * proves that the credentials were decoded correctly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/http/http_parser.h"

namespace {

// The password holds a ':' on purpose: "anna:pw:1" has to be split at the first colon. Splitting
// at the last one would give the name "anna:pw" and level 0.
const HttpLoginCheck kLogin = [](std::string& name, const std::string& password) -> std::int32_t {
    return name == "anna" && password == "pw:1" ? 2 : 0;
};

// `result` has no initial value; parse() sets it before handing the object out.
struct Parsed {
    HttpParseResult result;
    HttpRequest request;
    std::size_t consumed = 0;
};

// Callers often pass a temporary string and read the request after it is gone, so the tests count
// on the request keeping its own copy of what it parsed. `consumed` is the input position after
// the parse, which shows whether bytes behind the request were touched.
std::unique_ptr<Parsed> parse(const std::string& bytes, bool capture = false) {
    auto p = std::make_unique<Parsed>();
    p->request.capture = capture ? 1 : 0;
    HttpMemoryInput input(bytes.data(), bytes.size());
    p->result = ParseHttpRequest(p->request, input, kLogin);
    p->consumed = input.Position();
    return p;
}

// Keeps table order and duplicates, so "/a?a=1&b=2&a=3" gives "a=1;b=2;a=3;" and a lost or
// reordered pair changes the string.
std::string args(const HttpRequest& r) {
    std::string out;
    for (int i = 0; i < r.argumentCount; ++i) out += std::string(r.arguments[i].name) + "=" + r.arguments[i].value + ";";
    return out;
}

// The brackets keep a part whose data is the text null apart from no part at all. The length is
// passed explicitly because part data is not read as a terminated string.
std::string part(const HttpRequest& r) {
    return r.partData ? "[" + std::string(r.partData, static_cast<std::size_t>(r.partLength)) + "]" : "null";
}

// `headers` is pasted in as it stands, so each header in it must end with its own CR LF.
// Content-Length is counted from the body and always matches it; cases that need a wrong length
// spell out the request themselves.
std::string post(const std::string& headers, const std::string& body) {
    return "POST /p HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpParser, RequestsAndTheirRefusals) {
    using R = HttpParseResult;
    // An empty `path` or `arguments` means "not compared", not "expected to be empty". Refused
    // cases need neither, since only their result code is checked.
    struct Case {
        std::string name;
        std::string bytes;
        R result;
        std::string path = "";
        std::string arguments = "";
    };
    // Longer than the 2047 characters that a request line may have, so a single header line made
    // from it is refused.
    const std::string longName(2100, 'h');
    // The limits are tested from both sides: a method of 19 characters passes and 20 fails, and
    // "GET /" takes 5 characters, so 2042 more make the longest accepted line of 2047. The length
    // 67108865 is 64 * 1024 * 1024 + 1, one byte too many, and is refused without any body being
    // sent.
    const std::vector<Case> cases = {
        {"plain get", "GET /?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", R::kOk, "/?x=1", "x=1;"},
        {"first pair wins order", "GET /a?a=1&b=2&a=3 HTTP/1.1\r\n\r\n", R::kOk, "/a?a=1&b=2&a=3", "a=1;b=2;a=3;"},
        {"name without '='", "GET /a?x&y=2 HTTP/1.1\r\n\r\n", R::kOk, "", "x&y=2;"},
        {"values decoded, names not", "GET /a?t%41=a+b%20c HTTP/1.1\r\n\r\n", R::kOk, "", "t%41=a b c;"},
        {"'?' belongs to a name", "GET /a?n?m=1 HTTP/1.1\r\n\r\n", R::kOk, "", "n?m=1;"},
        {"'%' at a value's end", "GET /a?v=5%&w=%4 HTTP/1.1\r\n\r\n", R::kOk, "", "v=5%;w=%4;"},
        {"last name without value", "GET /a?v=1&w HTTP/1.1\r\n\r\n", R::kOk, "", "v=1;"},
        {"form after query", post("Content-Type: application/x-www-form-urlencoded\r\n", "b=2&c=x+y\r\n"), R::kOk,
         "", ""},
        {"header names in any case", "POST /p HTTP/1.1\r\ncontent-LENGTH: 3\r\n\r\nabc", R::kOk},
        {"two empty lines skipped", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", R::kOk, "/"},
        {"three empty lines refused", "\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", R::kBadRequest},
        {"closed before the header ends", "GET / HTTP/1.1\r\nHost: a\r\n", R::kClosed},
        {"nothing", "", R::kClosed},
        {"method of 19", std::string(19, 'M') + " / HTTP/1.1\r\n\r\n", R::kOk, "/"},
        {"method of 20", std::string(20, 'M') + " / HTTP/1.1\r\n\r\n", R::kBadRequest},
        {"no path", "GET\r\n\r\n", R::kBadRequest},
        {"line of 2047", "GET /" + std::string(2047 - 5, 'p') + "\r\n\r\n", R::kOk},
        {"line of 2048", "GET /" + std::string(2048 - 5, 'p') + "\r\n\r\n", R::kBadRequest},
        {"header line too long", "GET / HTTP/1.1\r\nX: " + longName + "\r\n\r\n", R::kBadRequest},
        {"header block over 8192", "GET / HTTP/1.1\r\n" + [] {
             // Each header line takes 5 + 1000 + 2 = 1007 bytes, well below the limit for one
             // line, but nine make 9063 and pass 8192. Eight would come to 8056 and still fit, so
             // it is the block limit that refuses this request.
             std::string s;
             for (int i = 0; i < 9; ++i) s += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
             return s;
         }() + "\r\n", R::kBadRequest},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", R::kBadRequest},
        {"non-numeric length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", R::kBadRequest},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", R::kBadRequest},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         R::kBadRequest},
        {"length over 64 MiB", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", R::kTooLarge},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", R::kTooLarge},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", R::kBadRequest},
        {"short body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", R::kClosed},
        {"get ignores its length", "GET /g HTTP/1.1\r\nContent-Length: -5\r\n\r\n", R::kOk, "/g"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.bytes);
        EXPECT_EQ(p->result, c.result) << c.name;
        // After a refusal the request's fields are not looked at; only the result code counts.
        if (c.result != R::kOk) continue;
        if (!c.path.empty()) {
            EXPECT_EQ(p->request.path, c.path) << c.name;
        }
        if (!c.arguments.empty()) {
            EXPECT_EQ(args(p->request), c.arguments) << c.name;
        }
    }
}

TEST(HttpParser, BodiesFormsAndRawCopy) {
    // The body "b=2&c=x+y" is exactly 9 bytes and the next request follows without a separator, so
    // reading one byte too many would swallow its 'G'.
    const std::string bytes =
        "POST /p?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n"
        "b=2&c=x+yGET /next HTTP/1.1\r\n\r\n";
    auto p = parse(bytes, true);
    ASSERT_EQ(p->result, HttpParseResult::kOk);
    EXPECT_EQ(args(p->request), "q=1;b=2;c=x y;");
    // The argument c is decoded to "x y" while the body still shows "x+y": decoding must not alter
    // the body.
    EXPECT_STREQ(p->request.Body(), "b=2&c=x+y");
    EXPECT_EQ(p->request.contentLength, 9);
    // Nothing past the declared body is taken; the raw copy is header and body as received.
    EXPECT_EQ(std::string(p->request.raw.begin(), p->request.raw.end()), bytes.substr(0, bytes.find("GET")));
    // The first "GET" in the bytes starts the second request, so its offset equals the full length
    // of the first.
    EXPECT_EQ(p->consumed, bytes.find("GET"));
    // Without a forward rule nothing is copied.
    EXPECT_TRUE(parse(bytes)->request.raw.empty());
}

// The names k0 to k599 are all different, so the index tells which pairs were kept: k511 is the
// 512th and last, and k512 falls back to the default of -1. A full table is no error; the request
// still parses as kOk.
TEST(HttpParser, PairsPastTheTableAreIgnored) {
    std::string query;
    for (int i = 0; i < 600; ++i) query += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
    std::string body = query;
    auto p = parse(post("Content-Type: application/x-www-form-urlencoded\r\n", body));
    ASSERT_EQ(p->result, HttpParseResult::kOk);
    EXPECT_EQ(p->request.argumentCount, HttpRequest::kMaxArguments);
    EXPECT_EQ(p->request.GetInt("k511", -1), 511);
    EXPECT_EQ(p->request.GetInt("k512", -1), -1);
}

TEST(HttpParser, CredentialsBase64AndLevels) {
    // `authorization` is a whole header line without its CR LF, which the loop adds.
    struct Case {
        std::string name;
        std::string authorization;
        int level;
        std::string user;
    };
    // "anna:pw:1" in Base64 is "YW5uYTpwdzox"; the password may hold ':'.
    const std::vector<Case> cases = {
        {"accepted", "Authorization: Basic YW5uYTpwdzox", 2, "anna"},
        {"name in any case", "authorization: basic YW5uYTpwdzox", 2, "anna"},
        {"padding counts as zero", "Authorization: Basic YW5uYTpwdzox====", 2, "anna"},
        {"wrong password", "Authorization: Basic YW5uYTpwdzoy", 0, ""},
        {"no ':'", "Authorization: Basic YW5uYQ==", 0, ""},
        {"bad characters", "Authorization: Basic Y*5uYTpwdzox", 0, ""},
        {"bytes over 127", "Authorization: Basic \xC3\xA9\xFF\x80YW5u", 0, ""},
        {"incomplete group dropped", "Authorization: Basic YW5uYTpwdzoxY", 2, "anna"},
        {"token missing", "Authorization: Basic", 0, ""},
        {"other scheme", "Authorization: Bearer YW5uYTpwdzox", 0, ""},
        {"overlong token", "Authorization: Basic " + std::string(300, 'Q'), 0, ""},
    };
    for (const auto& c : cases) {
        auto p = parse("GET / HTTP/1.1\r\n" + c.authorization + "\r\n\r\n");
        // Bad credentials do not refuse the request. It parses as kOk with level 0 and an empty
        // user name, and the refusal is left to whoever checks the level.
        ASSERT_EQ(p->result, HttpParseResult::kOk) << c.name;
        EXPECT_EQ(p->request.accessLevel, c.level) << c.name;
        EXPECT_EQ(std::string(p->request.userName), c.user) << c.name;
    }
    // 95 decoded bytes plus the terminating zero that the string comparison below relies on.
    char out[96];
    EXPECT_EQ(Base64Decode("YWJj", out, 95), 3);
    EXPECT_STREQ(out, "abc");
    // 400 Base64 characters stand for 300 bytes; the output stops at the given limit of 95 instead
    // of failing.
    EXPECT_EQ(Base64Decode(std::string(400, 'A').c_str(), out, 95), 95);
}

// The same request object and input serve four calls in a row, as on a connection that stays open.
// The first request sets the login, the boundary and the part, and the later ones carry none of
// these, so whatever remains is left over from before.
TEST(HttpParser, StatePerRequestDoesNotCarryOver) {
    HttpRequest request;
    const std::string multipartBody = "--B\r\n\r\ndata\r\n--B--\r\n";
    // A client may follow a body with a spare CR LF; it is skipped before the next request line.
    const std::string bytes =
        post("Authorization: Basic YW5uYTpwdzox\r\nContent-Type: multipart/form-data; boundary=B\r\n",
             multipartBody) +
        "\r\n" + post("", "--B\r\n") + "HEAD /c HTTP/1.1\r\n\r\n";
    HttpMemoryInput input(bytes.data(), bytes.size());
    ASSERT_EQ(ParseHttpRequest(request, input, kLogin), HttpParseResult::kOk);
    EXPECT_EQ(request.accessLevel, 2);
    EXPECT_EQ(part(request), "[data]");
    // This body looks like a delimiter of the first request's boundary but has no Content-Type. A
    // boundary left from before would make it be treated as multipart.
    ASSERT_EQ(ParseHttpRequest(request, input, kLogin), HttpParseResult::kOk);
    EXPECT_STREQ(request.path, "/p");
    EXPECT_EQ(request.accessLevel, 0);
    EXPECT_STREQ(request.userName, "");
    EXPECT_FALSE(request.multipart);
    EXPECT_EQ(part(request), "null");
    ASSERT_EQ(ParseHttpRequest(request, input, kLogin), HttpParseResult::kOk);
    EXPECT_TRUE(request.head);
    EXPECT_EQ(request.Body(), nullptr);
    // The input is used up, which counts as a closed connection and not as a bad request.
    EXPECT_EQ(ParseHttpRequest(request, input, kLogin), HttpParseResult::kClosed);
}

// The body stays the same for each spelling of the header, so the part is found only if the
// boundary comes out as exactly b1, without quotes or the parameter after it. A boundary of 128
// characters refuses the whole request.
TEST(HttpParser, BoundaryParameter) {
    const std::string body = "--b1\r\n\r\nx\r\n--b1--\r\n";
    for (const std::string type : {"multipart/form-data; boundary=b1", "multipart/form-data; boundary=\"b1\"",
                                   "multipart/form-data; boundary=b1; charset=utf-8", "Multipart/Form-Data; BOUNDARY=b1"}) {
        auto p = parse(post("Content-Type: " + type + "\r\n", body));
        ASSERT_EQ(p->result, HttpParseResult::kOk) << type;
        EXPECT_STREQ(p->request.boundary, "b1") << type;
        EXPECT_EQ(part(p->request), "[x]") << type;
    }
    EXPECT_EQ(parse(post("Content-Type: multipart/form-data; boundary=" + std::string(128, 'b') + "\r\n", body))->result,
              HttpParseResult::kBadRequest);
}

TEST(HttpParser, FirstNonEmptyMultipartPart) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // Ends after the header line; the cases add the empty line that closes the part's headers, so
    // "\r\n\r\n" after it means an empty part.
    const std::string h = "Content-Disposition: form-data; name=\"f\"\r\n";
    const std::vector<Case> cases = {
        {"one part", "--B\r\n" + h + "\r\nhello\r\n--B--\r\n", "[hello]"},
        {"empty first part", "--B\r\n" + h + "\r\n\r\n--B\r\n" + h + "\r\nsecond\r\n--B--\r\n", "[second]"},
        {"part without headers", "--B\r\n\r\nx\r\n--B--\r\n", "[x]"},
        {"data with CR LF inside", "--B\r\n\r\na\r\nb\r\n--B--\r\n", "[a\r\nb]"},
        {"no leading delimiter", "raw data\r\n--B--\r\n", "[raw data]"},
        {"no delimiter at all", "just bytes", "[just bytes]"},
        {"only empty parts", "--B\r\n\r\n\r\n--B--\r\n", "null"},
        {"closing delimiter only", "--B--\r\n", "null"},
        {"unterminated part", "--B\r\n\r\ntail", "[tail]"},
        {"headers never end", "--B\r\nX: y", "null"},
        {"body is the delimiter", "--B", "null"},
    };
    for (const auto& c : cases) {
        const char* data = nullptr;
        // Starts at -1 so that a call which finds nothing and leaves the length unset fails the
        // check at the end; part() would not notice, as it ignores the length when the data is
        // null.
        std::int32_t length = -1;
        LocateFirstPart(c.body.data(), static_cast<std::int32_t>(c.body.size()), "B", data, length);
        // Used only to let part() format the two results; nothing is parsed into it.
        HttpRequest r;
        r.partData = data;
        r.partLength = length;
        EXPECT_EQ(part(r), c.expected) << c.name;
        EXPECT_GE(length, 0) << c.name;
    }
}

}  // namespace
