/*
 * Runs the HTTP server and checks its answers from the client side of real connections. The
 * fixture registers small pages, fills a web folder and a framework folder, adds two users and
 * then starts the server. Tables of cases go through a Python client, uploads and downloads
 * through curl, and pipelining, refusals and stalled clients through raw sockets. Tests that
 * change limits or parameters stop the server first and start it again afterwards. One test at the
 * end calls the file loader directly, without a running server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"
#include "http_test_util.h"
#include "log_capture.h"
#include "network/http/qvfhttp.h"

namespace {

using qvtest::fromHex;
using qvtest::toHex;

// A page whose answer is a function of the request.
class TestPage : public QVFhttpresource {
public:
    // The patterns are a list separated by ';', and a trailing '*' makes one a prefix. The level
    // is the least user level that is served. Table 0 is asked before table 1, as the two "/ft"
    // pages show.
    TestPage(const char* patterns, int level, int table, std::function<int(QVFhttpresource&, HttpRequest&)> serve)
        : serve_(std::move(serve)) {
        // serve_ is already set here, because members are initialised before the constructor body
        // runs, so the page is never registered without its handler.
        Register(patterns, level, table);
    }
    int Serve(HttpRequest& request) override { return serve_(*this, request); }

private:
    std::function<int(QVFhttpresource&, HttpRequest&)> serve_;
};

// The length is passed explicitly, so a body may hold zero bytes. It must fit in 32 bits.
int text(QVFhttpresource& page, const std::string& body) {
    page.SetBody(body.data(), static_cast<std::int32_t>(body.size()));
    page.BeginResponse("text/plain");
    return kHttpSend;
}

// Arguments, first part and user of a request, as the echo page writes them.
int echo(QVFhttpresource& page, HttpRequest& request) {
    std::string out;
    // Pairs are written in the order they arrived, repeated names included, so "?a=1&b=2&a=3"
    // becomes "a=1;b=2;a=3;".
    for (int i = 0; i < request.argumentCount; ++i)
        out += std::string(request.arguments[i].name) + "=" + request.arguments[i].value + ";";
    // Built from pointer and length because an uploaded part can hold zero bytes; the curl upload
    // below even starts with one. Without part data nothing is written, which keeps a missing part
    // distinct from "part[]".
    if (request.partData) out += "part[" + std::string(request.partData, static_cast<std::size_t>(request.partLength)) + "]";
    // An empty user name means the request is anonymous, and then no "user=" is written.
    if (request.userName[0]) out += std::string("user=") + request.userName;
    return text(page, out);
}

class HttpServer : public ::testing::Test, public qvtest::WebServerFixture {
protected:
    void SetUp() override {
        using qvtest::writeFile;
        const auto& d = Dir();
        writeFile(d / "Http" / "index.html", "<html>index</html>");
        writeFile(d / "Http" / "ft2", "file ft2");
        writeFile(d / "Http" / "a.ico", "icon");
        writeFile(d / "Http" / "d.json", "{}");
        writeFile(d / "Http" / "empty.txt", "");
        // Exists only in the framework folder, so an answer with this text proves the fallback.
        writeFile(d / "framework" / "Http" / "only_fw.html", "framework page");
        // Lies one level above the web folder. The link below and the parent-segment cases aim at
        // it, and none of them may return its text.
        writeFile(d / "admins.secret", "secret");
        std::filesystem::create_directories(d / "Http" / "sub");
        // Opening a pipe for reading blocks until someone opens it for writing, so a server that
        // simply opened it would hang instead of answering 404.
        ASSERT_EQ(::mkfifo((d / "Http" / "pipe").c_str(), 0600), 0);
        std::filesystem::create_symlink(d / "admins.secret", d / "Http" / "link");
        // This link stays inside the web folder and must be served, unlike the one above. Together
        // they show that the target decides, not the fact of being a link.
        std::filesystem::create_symlink(d / "Http" / "index.html", d / "Http" / "sub" / "inner");
        // Level 2 is below the 4 that "/admin" asks for, so correct credentials can still be
        // refused; the user after this one has exactly 4.
        ASSERT_EQ(App().Users().AddUser(UsersList, "anna", "pw", "pw", 2), 0);
        ASSERT_EQ(App().Users().AddUser(AdminsList, "boss", "root", "root", 4), 0);
        // Comes last, when files and users are in place. A failed ASSERT in SetUp keeps the test
        // body from running.
        ASSERT_TRUE(Start());
    }

    // The initialiser runs while the fixture is constructed, before SetUp, so the pages are
    // registered before the server starts. Each page sits behind its own pointer and stays at its
    // address when the vector grows.
    std::vector<std::unique_ptr<TestPage>> pages_ = [] {
        std::vector<std::unique_ptr<TestPage>> p;
        auto add = [&](const char* patterns, int level, int table, std::function<int(QVFhttpresource&, HttpRequest&)> f) {
            p.push_back(std::make_unique<TestPage>(patterns, level, table, std::move(f)));
        };
        // "-" is the fallback for a missing x; "/?x=1" gives "root x=1".
        add("/", 0, 1, [](QVFhttpresource& page, HttpRequest& r) {
            return text(page, std::string("root x=") + r.GetText("x", "-"));
        });
        // The '?' is part of the prefix, so "/set_parm" without a query does not match and ends as
        // a 404.
        add("/set_parm?*", 0, 1, [](QVFhttpresource& page, HttpRequest&) { return text(page, "set"); });
        add("/admin", 4, 1, [](QVFhttpresource& page, HttpRequest& r) { return echo(page, r); });
        add("/user", 1, 1, [](QVFhttpresource& page, HttpRequest&) { return text(page, "user page"); });
        // Declines both paths, so the search goes on: "/ft" reaches the table 1 page that follows,
        // while "/ft2" has no other page and ends at the file of that name.
        add("/ft;/ft2", 0, 0, [](QVFhttpresource&, HttpRequest&) { return kHttpNotHandled; });
        add("/ft", 0, 1, [](QVFhttpresource& page, HttpRequest&) { return text(page, "second"); });
        add("/echo", 0, 1, echo);
        add("/u3", 0, 1, [](QVFhttpresource&, HttpRequest&) { return kHttpUnauthorized; });
        add("/u4", 0, 1, [](QVFhttpresource&, HttpRequest&) { return kHttpUnauthorizedNoChallenge; });
        add("/err", 0, 1, [](QVFhttpresource&, HttpRequest&) { return kHttpError; });
        add("/throw", 0, 1, [](QVFhttpresource& page, HttpRequest&) -> int {
            // Output written before the exception must not reach the client; the cases expect
            // exactly the 500 page, without "half".
            page.Printf("half");
            throw std::runtime_error("page failed");
        });
        add("/json/doc", 0, 1, [](QVFhttpresource& page, HttpRequest&) {
            page.BeginResponse("application/json", "inline");
            // The name given to the outer object does not show in the expected document, which
            // holds just the "k" member.
            page.OpenObject("d");
            page.WriteText("k", "v");
            page.CloseElement();
            return kHttpSend;
        });
        // Sets no content type itself; the case expects text/html from the page's default path.
        add("/html", 0, 1, [](QVFhttpresource& page, HttpRequest&) {
            page.SetTitle("T");
            page.Printf("<p>x</p>");
            page.EndHtml();
            return kHttpSend;
        });
        add("/download", 0, 1, [](QVFhttpresource& page, HttpRequest& r) {
            // The first argument is the path to read, the second the name offered to the client.
            // The handler returns kHttpSend even when the path is bad; the status is settled
            // later, as 404 for a missing file or a folder and 500 for one that cannot be opened.
            page.SetFile(r.GetText("f", ""), "file.bin");
            return kHttpSend;
        });
        add("/big", 0, 1, [](QVFhttpresource& page, HttpRequest&) {
            // 8 MiB is far more than the small receive buffer of the stalled client below can
            // take, so sending to it cannot finish.
            return text(page, std::string(8 * 1024 * 1024, 'b'));
        });
        return p;
    }();
};

struct WebCase {
    std::string name;
    std::string method;
    std::string path;
    int status;
    std::string body;  // "*" any
    std::vector<std::string> headers = {};     // lines that must be there
    std::vector<std::string> absent = {};      // header names that must not
    // Complete lines, each ending in CR LF, in the form that basic() returns.
    std::string requestHeaders = "";
    std::string requestBody = "";
};

const std::string kNotFoundBody = "<html><body><h1>404: Not found</h1></body></html>\r\n";
// The cases pair this body with status 401, although its heading reads 403; status and body are
// compared separately.
const std::string kUnauthorizedBody = "<html><body><h1>403: Unauthorized</h1></body></html>\r\n";
const std::string kErrorBody = "<html><body><h1>500: Internal server error</h1></body></html>\r\n";
// Has no line end, because runCases adds CR LF before it searches.
const std::string kChallenge = "WWW-Authenticate: Basic realm=\"Authentication required\"";

// Runs the cases with Python's http.client, one connection each.
void runCases(std::uint16_t port, const std::vector<WebCase>& cases) {
    // Writes one line per case and reads one result line per case in the same order. Request
    // headers and bodies travel as hex, so their line ends and tabs cannot break the format.
    // Method and path go in as they are and must hold neither.
    qvtest::TempDir dir;
    std::string lines;
    for (const auto& c : cases)
        lines += c.method + "\t" + c.path + "\t" + toHex(c.requestHeaders) + "\t" + toHex(c.requestBody) + "\n";
    qvtest::writeFile(dir / "cases", lines);
    const auto r = qvtest::run("python3 '" + std::string(QV_TEST_DIR) + "/http_cases.py' " + std::to_string(port) +
                               " '" + (dir / "cases").string() + "'");
    std::istringstream out(r.output);
    for (const auto& c : cases) {
        std::string line;
        // Too few result lines usually mean that the script failed, so its whole output is
        // printed. The ASSERT leaves this function only; the calling test goes on.
        ASSERT_TRUE(std::getline(out, line)) << c.name << r.output;
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        const int status = std::stoi(line.substr(0, tab1));
        // For a line "200", tab, "AB", tab, "CD" the tabs are at 3 and 6, so the headers are the 2
        // characters from 4 and the body starts at 7.
        const std::string headers = fromHex(line.substr(tab1 + 1, tab2 - tab1 - 1));
        const std::string body = fromHex(line.substr(tab2 + 1));
        EXPECT_EQ(status, c.status) << c.name << " " << headers;
        if (c.body != "*") {
            EXPECT_EQ(body, c.body) << c.name;
        }
        // With CR LF added, a value must match to its end: "Content-Length: 5" would not be found
        // in "Content-Length: 51".
        for (const auto& h : c.headers) EXPECT_NE(headers.find(h + "\r\n"), std::string::npos) << c.name << ": " << h;
        for (const auto& h : c.absent) EXPECT_EQ(headers.find(h + ":"), std::string::npos) << c.name << ": " << h;
    }
}

std::string basic(const std::string& credentials) {
    // printf adds no newline, which would otherwise be encoded as part of the password, and -w0
    // keeps the result on one line. The credentials stand in single quotes and must not contain
    // one.
    const auto r = qvtest::run("printf %s '" + credentials + "' | base64 -w0");
    return "Authorization: Basic " + r.output + "\r\n";
}

// The order matters in one place: "/throw" and "/err" are each asked twice, since a lock left held
// by the first request would stall the second. The other cases stand alone, as each has its own
// connection.
TEST_F(HttpServer, RoutesLevelsResultsAndStaticFiles) {
    // The multipart cases must use XY as delimiter. An empty first part is passed over, so the
    // page gets "two"; a body without a leading delimiter still yields "raw".
    const std::string boundaryType = "Content-Type: multipart/form-data; boundary=XY\r\n";
    const std::vector<WebCase> cases = {
        {"query cut for an exact route", "GET", "/?x=1", 200, "root x=1", {"Content-Type: text/plain"}},
        {"no route: the web folder", "GET", "/index.html", 200, "<html>index</html>",
         {"Cache-Control: max-age=3600", "Content-Type: text/html"}},
        {"prefix includes the '?'", "GET", "/set_parm", 404, kNotFoundBody, {"Content-Length: 51"}},
        {"prefix route", "GET", "/set_parm?a=1", 200, "set"},
        {"level 4 without credentials", "GET", "/admin", 401, kUnauthorizedBody, {kChallenge, "Content-Length: 54"}},
        {"level 4 with a level-2 user", "GET", "/admin", 401, kUnauthorizedBody, {kChallenge}, {}, basic("anna:pw")},
        {"level 4 with its user", "GET", "/admin", 200, "user=boss", {}, {}, basic("boss:root")},
        {"refused credentials", "GET", "/admin", 401, kUnauthorizedBody, {kChallenge}, {}, basic("boss:wrong")},
        {"credentials without ':'", "GET", "/admin", 401, kUnauthorizedBody, {kChallenge}, {}, basic("bossroot")},
        {"level 1 without switch", "GET", "/user", 401, kUnauthorizedBody},
        {"handler 0 falls through to table 1", "GET", "/ft", 200, "second"},
        {"handler 0 falls through to the folder", "GET", "/ft2", 200, "file ft2"},
        {"first pair wins", "GET", "/echo?a=1&b=2&a=3", 200, "a=1;b=2;a=3;"},
        {"name holding '&'", "GET", "/echo?x&y=2", 200, "x&y=2;"},
        {"values decoded", "GET", "/echo?t=a+b%20c", 200, "t=a b c;"},
        {"form body after the query", "POST", "/echo?q=1", 200, "q=1;f=a b;",
         {}, {}, "Content-Type: application/x-www-form-urlencoded\r\n", "f=a+b"},
        {"empty first part", "POST", "/echo", 200, "part[two]", {}, {}, boundaryType,
         "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XY\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--XY--\r\n"},
        {"no leading delimiter", "POST", "/echo", 200, "part[raw]", {}, {}, boundaryType, "raw\r\n--XY--\r\n"},
        {"ico is sent as png", "GET", "/a.ico", 200, "icon", {"Content-Type: image/png"}},
        {"json file without a type", "GET", "/d.json", 200, "{}", {}, {"Content-Type"}},
        {"zero-byte file", "GET", "/empty.txt", 200, "", {"Content-Length: 0"}},
        {"static query cut at its first '?'", "GET", "/index.html?v=3&w=?4", 200, "<html>index</html>"},
        {"framework data fallback", "GET", "/only_fw.html", 200, "framework page"},
        {"missing file", "GET", "/nothing.html", 404, kNotFoundBody},
        {"folder", "GET", "/sub", 404, kNotFoundBody},
        {"a pipe, which no one writes", "GET", "/pipe", 404, kNotFoundBody},
        {"link inside the folder", "GET", "/sub/inner", 200, "<html>index</html>"},
        {"link out of the folder", "GET", "/link", 404, kNotFoundBody},
        {"parent segment", "GET", "/../admins.secret", 404, kNotFoundBody},
        {"encoded parent segment", "GET", "/%2e%2e/admins.secret", 404, kNotFoundBody},
        {"backslash parent segment", "GET", "/\\..\\admins.secret", 404, kNotFoundBody},
        {"401 with challenge", "GET", "/u3", 401, kUnauthorizedBody, {kChallenge}},
        {"401 without challenge", "GET", "/u4", 401, kUnauthorizedBody, {}, {"WWW-Authenticate"}},
        {"result 5", "GET", "/err", 500, kErrorBody, {"Content-Length: 63"}},
        {"exception", "GET", "/throw", 500, kErrorBody},
        {"the page's lock was released", "GET", "/throw", 500, kErrorBody},
        {"after result 5 too", "GET", "/err", 500, kErrorBody},
        {"document with disposition", "GET", "/json/doc", 200, "{\r\n\r\n  \"k\": \"v\"\r\n}",
         {"Content-Type: application/json", "Content-Disposition: inline"}},
        {"html page", "GET", "/html", 200, "*", {"Content-Type: text/html"}},
        {"HEAD gets no body", "HEAD", "/index.html", 200, "", {"Content-Length: 18"}},
        {"HEAD of a missing file", "HEAD", "/nothing", 404, "", {"Content-Length: 51"}},
        {"download of a missing file", "GET", "/download?f=none", 404, kNotFoundBody},
        {"download of a folder", "GET", "/download?f=Http", 404, kNotFoundBody},
    };
    runCases(Port(), cases);
}

TEST_F(HttpServer, AuthenticationSwitchRaisesAnonymousToLevelOne) {
    QVFhttp::Stop();
    // The parameters have to exist before Load indexes them, and Find below looks them up by name.
    App().InitFrameworkParameters();
    Load();  // builds the parameters' name index
    QVFparm* off = QVFparm::Find("QVF.DisableHTTPAuthentication");
    ASSERT_NE(off, nullptr);
    off->SetValue(1);
    ASSERT_TRUE(App().DisableHttpAuthentication());
    ASSERT_TRUE(Start());
    // The switch lifts a request without credentials to level 1 and no further: "/user" is now
    // served, "/admin" still asks for level 4.
    runCases(Port(), {
                         {"level 1 served", "GET", "/user", 200, "user page"},
                         {"level 4 still refused", "GET", "/admin", 401, kUnauthorizedBody, {kChallenge}},
                     });
    // Puts the parameter back so that the raised level does not outlast this test.
    off->SetValue(0);
}

TEST_F(HttpServer, CurlUploadsDownloadsAndTheHeadsLibraries) {
    const auto& d = Dir();
    std::string upload;
    // 7 and 256 share no factor, so 256 bytes in a row hold every byte value once, among them
    // zero, CR and LF. Code that treats the upload as text would cut or change it.
    for (int i = 0; i < 3000; ++i) upload += static_cast<char>(i * 7);
    qvtest::writeFile(d / "upload.bin", upload);
    auto r = qvtest::run("curl -s --max-time 10 -F 'file=@" + (d / "upload.bin").string() + "' " + Url("/echo"));
    EXPECT_EQ(r.output, "part[" + upload + "]");
    r = qvtest::run("curl -s --max-time 10 -F 'a=' -F 'b=second' " + Url("/echo"));
    EXPECT_EQ(r.output, "part[second]");

    // A large download goes out in chunks of 10 MiB.
    {
        // The inner scope closes the stream, which writes out its buffer before curl asks for the
        // file.
        std::ofstream big(d / "big.bin", std::ios::binary);
        std::string block(1000000, 'q');
        for (int i = 0; i < 25; ++i) {
            // Each block starts with its own letter, 'A' to 'Y', so a lost or swapped block shows
            // in the comparison.
            block[0] = static_cast<char>('A' + i);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The test uses the difference, so chunks counted earlier do not matter.
    const auto chunks = QVFhttp::FileChunksSent();
    r = qvtest::run("curl -s --max-time 30 -D '" + (d / "headers").string() + "' -o '" + (d / "got.bin").string() +
                    "' '" + Url("/download?f=" + (d / "big.bin").string()) + "'");
    EXPECT_EQ(r.exitCode, 0);
    const std::string headers = qvtest::readFile(d / "headers");
    EXPECT_NE(headers.find("Content-Length: 25000000\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Disposition: attachment; filename=\"file.bin\"\r\n"), std::string::npos);
    // 25000000 bytes make two full chunks of 10485760 and a last one of 4028480.
    EXPECT_EQ(QVFhttp::FileChunksSent() - chunks, 3);
    EXPECT_EQ(qvtest::readFile(d / "got.bin"), qvtest::readFile(d / "big.bin"));

    // A file that exists but cannot be opened (a socket) is an error, not an empty download.
    const auto socketPath = (d / "sock").string();
    const int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array and snprintf cuts what does not fit. The temporary path has
    // to be short enough, or the socket would get another name than the one requested below.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // bind creates the socket's entry in the file system; nothing needs to listen, as only the
    // entry is asked for.
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    r = qvtest::run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 '" + Url("/download?f=" + socketPath) + "'");
    EXPECT_EQ(r.output, "500");
    ::close(u);

    // The page head's style sheets and scripts come from Debian's installed copies.
    const std::vector<std::pair<std::string, std::string>> library = {
        {"/css/bootstrap.min.css", "/usr/share/javascript/bootstrap/css/bootstrap.min.css"},
        {"/css/bootstrap-theme.min.css", "/usr/share/javascript/bootstrap/css/bootstrap-theme.min.css"},
        {"/js/jquery-3.3.1.min.js", "/usr/share/javascript/jquery/jquery.min.js"},
        {"/js/bootstrap.min.js", "/usr/share/javascript/bootstrap/js/bootstrap.min.js"},
        {"/machine/fonts/glyphicons-halflings-regular.woff2",
         "/usr/share/javascript/bootstrap/fonts/glyphicons-halflings-regular.woff2"},
    };
    for (const auto& [path, file] : library) {
        r = qvtest::run("curl -s --max-time 10 " + Url(path));
        // Checked first because two empty strings would pass the comparison that follows.
        EXPECT_FALSE(r.output.empty()) << path;
        EXPECT_EQ(r.output, qvtest::readFile(file)) << path;
    }
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    const int s = qvtest::connectTo(Port());
    ASSERT_GE(s, 0);
    // All four requests leave in one send, before any answer is read. The server has to keep the
    // bytes that follow one request and take them as the next.
    ASSERT_TRUE(qvtest::sendAll(s, "GET /echo?n=1 HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n"
                                   "POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /?x=3 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(qvtest::readResponse(s),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nn=1;");
    EXPECT_EQ(qvtest::readResponse(s),
              "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nCache-Control: max-age=3600\r\nContent-Type: text/html\r\n\r\n"
              "<html>index</html>");
    // The POST announces an empty body, so the following GET must not be swallowed as its content;
    // the echo page has nothing to write and answers with length 0.
    EXPECT_EQ(qvtest::readResponse(s), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n");
    EXPECT_EQ(qvtest::readResponse(s), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain\r\n\r\nroot x=3");
    ::close(s);
}

TEST_F(HttpServer, RefusedRequestsGetAFixedAnswerAndTheConnectionEnds) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string answer;  // "" = closed without one
    };
    const std::string bad = std::string(QVFhttp::kBadRequest);
    const std::string large = std::string(QVFhttp::kTooLarge);
    // The too-large body is only announced, never sent, so the refusal has to come from the header
    // alone.
    const std::vector<Case> cases = {
        {"method too long", std::string(25, 'M') + " / HTTP/1.1\r\n\r\n", bad},
        {"line too long", "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", bad},
        {"header block too large", "GET / HTTP/1.1\r\n" + std::string(9000, 'h') + "\r\n\r\n", bad},
        {"negative length", "POST /echo HTTP/1.1\r\nContent-Length: -3\r\n\r\n", bad},
        {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 70000000\r\n\r\n", large},
        {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", bad},
        {"empty lines", "\r\n\r\n\r\n\r\n", bad},
        {"short body", "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", ""},
    };
    for (const auto& c : cases) {
        const int s = qvtest::connectTo(Port());
        ASSERT_GE(s, 0);
        // The result is not checked, since the server may refuse and close before it has taken all
        // the bytes.
        qvtest::sendAll(s, c.bytes);
        // Ends the sending side after 3 of the 9 announced bytes. Otherwise the server would go on
        // waiting for the other 6 while the client waits for the close.
        if (c.answer.empty()) ::shutdown(s, SHUT_WR);
        // Reading up to the close checks two things at once: the exact answer, and that the
        // connection ends after it.
        EXPECT_EQ(qvtest::readToClose(s), c.answer) << c.name;
        ::close(s);
    }
}

TEST_F(HttpServer, AClientThatNeverReadsBlocksNoOtherClientOfThePage) {
    // The stalled client's send would hold its connection for this long; the page must not wait for it.
    QVFhttp::Stop();
    // Changed while the server is stopped. 60 seconds is twice the time allowed to the second
    // client, so waiting for the stalled one would fail the test.
    QVFhttp::Limits().progressMs = 60000;
    ASSERT_TRUE(Start());
    const int stalled = qvtest::connectTo(Port());
    ASSERT_GE(stalled, 0);
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(qvtest::sendAll(stalled, "GET /big HTTP/1.1\r\n\r\n"));
    // Gives the server time to take the request and get stuck in its send before the second client
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    const auto r = qvtest::run("curl -s -o /dev/null -w '%{size_download}' --max-time 30 " + Url("/big"));
    EXPECT_EQ(r.output, std::to_string(8 * 1024 * 1024));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ::close(stalled);
}

// Files of the web folder go from the page cache to the socket: a large one arrives whole and as announced;
// clients that leave halfway end nothing but their own connection (the program lives on and serves the next);
// one that stops reading is given up after the send limit, its connection ending short of the announced length.
TEST_F(HttpServer, LargeStaticFilesArriveWholeOrEndTheirConnection) {
    QVFhttp::Stop();
    // One second without progress is enough here, which keeps the wait for the stalled client
    // short.
    QVFhttp::Limits().progressMs = 1000;
    ASSERT_TRUE(Start());
    const auto& d = Dir();
    std::string large(24 * 1024 * 1024, '\0');
    // The pattern repeats every 1792 bytes (7 * 256), which does not divide 4096, so data shifted
    // by one page does not match.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 / 7);
    qvtest::writeFile(d / "Http" / "large.bin", large);
    const std::string announced = "Content-Length: " + std::to_string(large.size()) + "\r\n";

    auto r = qvtest::run("curl -s --max-time 30 -D '" + (d / "headers").string() + "' -o '" + (d / "got.bin").string() +
                         "' " + Url("/large.bin"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(qvtest::readFile(d / "headers").find(announced), std::string::npos);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 24 MiB.
    EXPECT_TRUE(qvtest::readFile(d / "got.bin") == large);

    for (int i = 0; i < 8; ++i) {
        const int s = qvtest::connectTo(Port());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(qvtest::sendAll(s, "GET /large.bin HTTP/1.1\r\n\r\n"));
        char first[4096];
        // Waiting for the first bytes makes sure that the answer is under way when the connection
        // is broken off.
        ASSERT_GT(::recv(s, first, sizeof first, 0), 0);
        const linger reset{1, 0};  // closed with a reset: the server's next send fails at once
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(s);
    }
    // A fresh request shows that the eight broken connections did not take the server down.
    r = qvtest::run("curl -s --max-time 10 " + Url("/index.html"));
    EXPECT_EQ(r.output, "<html>index</html>");

    // Starts before the stalled request so that its log line cannot be missed.
    qvtest::LogRingCapture log;
    // The file is larger than both sides' socket buffers can hold (a fixed receive buffer: no autotuning).
    const int stalled = qvtest::connectTo(Port());
    ASSERT_GE(stalled, 0);
    int buffer = 256 * 1024;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ASSERT_TRUE(qvtest::sendAll(stalled, "GET /large.bin HTTP/1.1\r\n\r\n"));
    // Nothing is read from the socket until the message appears; reading would free buffer space
    // and let the send make progress again.
    EXPECT_TRUE(qvtest::eventually([&] {
        const auto texts = log.Texts();
        return std::find(texts.begin(), texts.end(), "HTTP: write error (2)") != texts.end();
    }));
    const std::string got = qvtest::readToClose(stalled);
    // rfind with position 0 tests for a prefix: status line first, then directly the full
    // announced length.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n" + announced, 0), 0u);
    // got also holds the header lines, so a size below the file's proves that the body was cut
    // short.
    EXPECT_LT(got.size(), large.size());
    ::close(stalled);
}

}  // namespace

namespace {

TEST(HttpWebFiles, LoadFromTheWebFolderThenTheFrameworkData) {
    // Used as a plain object for its folders; Start is not called.
    qvtest::WebServerFixture folders;
    // The same name in both folders with different text shows which one wins: the web folder.
    qvtest::writeFile(folders.Dir() / "Http" / "both.txt", "working");
    qvtest::writeFile(folders.Dir() / "framework" / "Http" / "both.txt", "framework");
    qvtest::writeFile(folders.Dir() / "framework" / "Http" / "fw.txt", "only framework");
    struct Case {
        const char* name;
        std::string expected;  // "" with size 0 and no data: missing
    };
    for (const Case& c : {Case{"both.txt", "working"}, Case{"fw.txt", "only framework"}, Case{"none.txt", ""}}) {
        const WebFile file = LoadWebFile(c.name);
        EXPECT_EQ(file.size, static_cast<std::int32_t>(c.expected.size())) << c.name;
        // Null data and empty expected text must go together, so "none.txt" has to give size 0 and
        // no data.
        EXPECT_EQ(file.data == nullptr, c.expected.empty()) << c.name;
        if (file.data) {
            // Builds the string without a length, so it relies on a zero byte after the file's
            // content.
            EXPECT_EQ(std::string(file.data.get()), c.expected) << c.name;
        }
    }
}

}  // namespace
