/*
 * Checks the exact text that a QVFhttpresource builds for JSON, XML and HTML replies, how its
 * buffer grows, the routes a registration yields, how request arguments are read and what a reset
 * leaves behind. The table-driven tests give each case a fresh page, run its callback on it and
 * compare the whole response with a literal, so a single changed space or line break fails. The
 * JSON and XML results then go to outside parsers as well, which catches an expected text that is
 * itself malformed. Invoke and Reset matter only to the last test; the others call the writing
 * methods directly on their pages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "network/http/qvfhttpresource.h"
#include "test_util.h"

namespace {

// A page that has written nothing has a null text, which std::string must not be built from, so it
// becomes an empty string. The length comes from the page and not from a terminating zero, so a
// stray zero byte inside a reply would show up in the comparison.
std::string responseOf(const QVFhttpresource& page) {
    return page.ResponseText() ? std::string(page.ResponseText(), static_cast<std::size_t>(page.ResponseLength()))
                               : std::string();
}

// Whether independent parsers read every document: Python's json, and xmllint for the XML ones.
bool allParse(const std::vector<std::pair<std::string, bool>>& documents) {
    qvtest::TempDir dir;
    std::string jsonFiles, xmlFiles;
    // The index keeps the file names apart. Each path is added with a leading space and in quotes,
    // so either list can be appended to a command as it stands.
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const auto file = dir / ("doc" + std::to_string(i));
        qvtest::writeFile(file, documents[i].first);
        (documents[i].second ? xmlFiles : jsonFiles) += " '" + file.string() + "'";
    }
    bool ok = true;
    // A list without files skips its parser. Latin-1 has a character for every byte, so a byte
    // that is not valid UTF-8 cannot fail the read before the JSON itself is judged; a parse error
    // raises an exception, which makes the exit code non-zero.
    if (!jsonFiles.empty())
        ok &= qvtest::run("python3 -c 'import json,sys\nfor f in sys.argv[1:]: json.load(open(f, encoding=\"latin-1\"))'" +
                          jsonFiles + " 2>&1")
                  .exitCode == 0;
    // The &= does not short-circuit, so xmllint runs even when the JSON check has already failed.
    if (!xmlFiles.empty()) ok &= qvtest::run("xmllint --noout" + xmlFiles + " 2>&1").exitCode == 0;
    return ok;
}

// Both formats are fed by the same calls. XML turns each name into a tag, while JSON drops the
// outermost "doc" and the "item" names inside the array. CloseElement takes no name and ends the
// innermost open element, so opens and closes must pair up.
void writeSample(QVFhttpresource& page) {
    page.OpenObject("doc");
    page.WriteInt("a", 1);
    page.OpenArray("list");
    page.OpenObject("item");
    page.WriteText("x", "<a>");
    page.CloseElement();
    page.OpenObject("item");
    page.WriteText("x", "<b>");
    page.CloseElement();
    // The second close in a row ends the list, so "b" lands beside it in the document and not
    // inside it.
    page.CloseElement();
    page.WriteBool("b", true);
    page.CloseElement();
}

TEST(HttpWriter, DocumentsByteForByteAndReadableByIndependentParsers) {
    struct Case {
        const char* name;
        const char* contentType;
        std::function<void(QVFhttpresource&)> write;
        std::string expected;
    };
    // Text is escaped for HTML even in JSON, so <a> comes out as &lt;a&gt;. The outermost JSON
    // bracket is followed by an empty line, inner ones are not, and of the two formats only XML
    // ends with a line break.
    const std::vector<Case> cases = {
        {"json sample", "application/json", writeSample,
         "{\r\n\r\n  \"a\": 1,\r\n  \"list\": [\r\n    {\r\n      \"x\": \"&lt;a&gt;\"\r\n    },\r\n    {\r\n"
         "      \"x\": \"&lt;b&gt;\"\r\n    }\r\n  ],\r\n  \"b\": true\r\n}"},
        {"xml sample", "application/xml", writeSample,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<doc>\r\n  <a>1</a>\r\n  <list>\r\n    <item>\r\n"
         "      <x>&lt;a&gt;</x>\r\n    </item>\r\n    <item>\r\n      <x>&lt;b&gt;</x>\r\n    </item>\r\n  </list>\r\n"
         "  <b>true</b>\r\n</doc>\r\n"},
        {"value after a first-member array", "application/json",
         [](QVFhttpresource& p) {
             // The array closes with nothing in it, yet "n" still needs a comma before it: what
             // counts is that the object already has a member, not that the array has one.
             p.OpenObject("o");
             p.OpenArray("l");
             p.CloseElement();
             p.WriteInt("n", 1);
             p.CloseElement();
         },
         "{\r\n\r\n  \"l\": [\r\n  ],\r\n  \"n\": 1\r\n}"},
        {"array in an array", "application/json",
         [](QVFhttpresource& p) {
             // Inside an array the names are dropped, so using "v" twice does no harm and the
             // result is the plain list 7, "t".
             p.OpenArray("outer");
             p.OpenArray("inner");
             p.WriteUInt("v", 7);
             p.WriteText("v", "t");
             p.CloseElement();
             p.CloseElement();
         },
         "[\r\n\r\n  [\r\n    7,\r\n    \"t\"\r\n  ]\r\n]"},
        {"escapes", "application/json",
         [](QVFhttpresource& p) {
             p.OpenObject("o");
             // Tab, tilde and \xE9 leave as 0X and hex digits: 0X09, 0X7E and, because a negative
             // char is widened to 32 bits, 0XFFFFFFE9. The ampersand and both quotes become
             // entities, and the one backslash is doubled for JSON.
             p.WriteText("t", "a\tb~c\xE9&'\"\\");
             p.WriteReal("r", 2.5);
             p.CloseElement();
         },
         "{\r\n\r\n  \"t\": \"a0X09b0X7Ec0XFFFFFFE9&amp;&apos;&quot;\\\\\",\r\n  \"r\": 2.500\r\n}"},
        {"escapes in xml", "text/xml",
         [](QVFhttpresource& p) {
             p.OpenObject("o");
             p.WriteText("t", "\x01~\xFF");
             p.WriteValue("f", "%s-%d", "x", 3);
             p.CloseElement();
         },
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<o>\r\n  <t>0X010X7E0XFFFFFFFF</t>\r\n  <f>x-3</f>\r\n</o>\r\n"},
    };
    std::vector<std::pair<std::string, bool>> documents;
    for (const auto& c : cases) {
        QVFhttpresource page;
        // The content type must be set before the first write, since it decides whether the same
        // calls give JSON or XML.
        page.BeginResponse(c.contentType);
        c.write(page);
        const std::string out = responseOf(page);
        EXPECT_EQ(out, c.expected) << c.name;
        // The page's own mode picks the parser, so a page in the wrong mode hands its text to a
        // parser that rejects it.
        documents.emplace_back(out, page.XmlMode());
    }
    EXPECT_TRUE(allParse(documents));
}

TEST(HttpWriter, EscapedValuesStopAt1023Bytes) {
    EXPECT_EQ(QVFhttpresource::Escape(std::string(2000, 'a').c_str()).size(), 1023u);
    // A piece that would not fit whole is left out.
    const std::string escaped = QVFhttpresource::Escape((std::string(1020, 'a') + "<").c_str());
    // 1020 characters and the four of &lt; make 1024, one past the limit, so the entity goes as a
    // whole and no fragment such as &l remains.
    EXPECT_EQ(escaped, std::string(1020, 'a'));
    EXPECT_EQ(QVFhttpresource::Escape(nullptr), "");
}

TEST(HttpWriter, HtmlPagesGetTheHeadAndTheEnd) {
    struct Case {
        const char* name;
        std::function<void(QVFhttpresource&)> write;
        std::string expected;
    };
    const std::string head = QVFhttpresource::kDefaultHead;
    const std::vector<Case> cases = {
        {"default head", [](QVFhttpresource& p) { p.Printf("<p>%d</p>", 5); p.EndHtml(); },
         head + "\r\n<title>Veltrona</title>\r\n</head>\r\n<p>5</p></html>\r\n"},
        {"own texts",
         [](QVFhttpresource& p) {
             // Nothing has been written when EndHtml runs, so it puts out the head first, with the
             // texts set here, and then the end tag.
             p.SetDocType("<html><head>");
             p.SetTitle("T");
             p.SetStyle(std::string("b{}"));
             p.SetScript("f();");
             p.EndHtml();
         },
         "<html><head>\r\n<title>T</title>\r\n<style>\r\nb{}\r\n</style>\r\n<script>\r\nf();\r\n</script>\r\n"
         "</head>\r\n</html>\r\n"},
        {"blocks",
         [](QVFhttpresource& p) {
             // Empty texts replace the defaults but do not suppress the head: the title element is
             // still written, with nothing in it.
             p.SetDocType("");
             p.SetTitle("");
             p.Container("main");
             p.Panel("P", "cog");
             // A null argument closes the block that the same method opened: one div here, the
             // table and its div for TablePanel, and the div and the body for Container.
             p.Panel(nullptr);
             p.TablePanel("T");
             p.TableRow("L", "%d%%", 50);
             p.TablePanel(nullptr);
             p.Alert("info", "Note", "text");
             p.Container(nullptr);
             p.Container("c", "fluid");
         },
         "\r\n<title></title>\r\n</head>\r\n<body>\r\n<div id=\"main\" class=\"container\">\r\n"
         "<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\"><span class=\"glyphicon glyphicon-cog\">"
         "</span>&nbsp;P</div>\r\n</div>\r\n<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\">&nbsp;T"
         "</div>\r\n<table class=\"table\">\r\n<tr><td class=\"text-right\"><strong>L</strong></td><td "
         "class=\"text-left\">50%</td></tr>\r\n</table>\r\n</div>\r\n<br><div class=\"alert alert-info\"><strong>Note"
         "</strong> text</div>\r\n</div>\r\n</body>\r\n<body>\r\n<div id=\"c\" class=\"container-fluid\">\r\n"},
        {"navbar",
         [](QVFhttpresource& p) {
             // An explicit BeginResponse leaves out the head that a first write would otherwise
             // bring, so the expected text starts with the bar itself.
             p.BeginResponse("text/html");
             p.Navbar("Brand", "home", "method=\"get\"");
             p.Navbar(nullptr);
         },
         "<br><div class=\"navbar navbar-default\" style=\"background: linear-gradient(rgb(223,242,250), "
         "rgb(179,223,243)); border-color: rgb(143,208,236);\">\r\n   <div class=\"container-fluid\">\r\n"
         "       <div class=\"navbar-header\">\r\n            <span class=\"navbar-brand\" style=\"color: "
         "rgb(49,112,143);\"><span class=\"glyphicon glyphicon-home\"></span>&nbsp;Brand</span>\r\n</div>\r\n"
         "<form class=\"navbar-form navbar-right form-inline\" method=\"get\">\r\n</form></div></div>\r\n"},
        {"body without head", [](QVFhttpresource& p) { p.SetBody("raw", 3); p.EndHtml(); }, "raw"},
        {"no write, no body", [](QVFhttpresource&) {}, ""},
    };
    // The last two rows are the exceptions: SetBody's text stands alone, with neither head nor end
    // tag, and an untouched page gives an empty reply.
    for (const auto& c : cases) {
        QVFhttpresource page;
        c.write(page);
        EXPECT_EQ(responseOf(page), c.expected) << c.name;
    }
}

TEST(HttpWriter, GrowsInStepsKeepingRoomFree) {
    QVFhttpresource page;
    page.BeginResponse("text/plain");
    page.Printf("x");
    EXPECT_EQ(page.ResponseCapacity(), 32768);
    // With the x this makes 30720 bytes, leaving exactly 2048 of 32768 free, which is still
    // enough. The z below leaves 2047 and forces the next step.
    page.Printf("%s", std::string(32768 - 2048 - 1, 'y').c_str());
    EXPECT_EQ(page.ResponseLength(), 32768 - 2048);
    EXPECT_EQ(page.ResponseCapacity(), 32768);  // exactly 2048 free
    page.Printf("z");
    EXPECT_EQ(page.ResponseCapacity(), 65536);
    // A piece longer than the room is written whole.
    const std::string big(100000, 'b');
    page.Printf("%s", big.c_str());
    EXPECT_EQ(page.ResponseLength(), 32768 - 2048 + 1 + 100000);
    // 130721 bytes plus 2048 free need 132769, more than four steps of 32768, so five steps,
    // 163840, are the least that meets this check and the next.
    EXPECT_GE(page.ResponseCapacity() - page.ResponseLength(), 2048);
    EXPECT_EQ(page.ResponseCapacity() % 32768, 0);
    EXPECT_EQ(responseOf(page).substr(page.ResponseLength() - 100000), big);
}

TEST(HttpRoutes, PatternListsBecomeExactAndPrefixRoutes) {
    QVFhttpresource devices;
    QVFhttpresource logs;
    devices.Register("/xml/devices;/json/devices", 2, 0);
    // The third argument picks the table. The closing star makes a prefix route: it stays in the
    // pattern but is not counted, hence 16 for a text of 17 characters.
    logs.Register("/json/logs/debug*", 1, 1);
    // Filtering by handler keeps routes that other code has registered in the same tables out of
    // the comparison.
    std::vector<std::tuple<int, std::string, int, int>> found;
    for (int t = 0; t < 2; ++t)
        for (const auto& r : RouteTable::Get(t))
            if (r.handler == &devices || r.handler == &logs)
                found.emplace_back(t, r.pattern, r.prefix, r.patternLength);
    EXPECT_EQ(found, (std::vector<std::tuple<int, std::string, int, int>>{
                         {0, "/xml/devices", 0, 12}, {0, "/json/devices", 0, 13}, {1, "/json/logs/debug*", 1, 16}}));
    EXPECT_EQ(devices.AccessLevel(), 2);
}

TEST(HttpRequestArgs, GettersAndPercentCoding) {
    HttpRequest request;
    char text[] = "a=1&b=2&a=3&q=\"abc\"&n=\"xy&d=2.5&e=&f=12abc&neg=-4&t=a+b%20c&pct=50%&bad=%G1%4";
    request.ParseArgs(text, '&');
    // Of two arguments with the same name the first wins, so a is 1 and not 3.
    EXPECT_EQ(request.GetInt("a", -1), 1);
    EXPECT_EQ(request.GetInt("b", -1), 2);
    EXPECT_EQ(request.GetInt("missing", -1), -1);
    // The default is for a missing name only; a name with an empty value reads as 0.
    EXPECT_EQ(request.GetInt("e", -1), 0);
    EXPECT_EQ(request.GetInt("f", -1), 12);
    EXPECT_EQ(request.GetInt("neg", 0), -4);
    EXPECT_DOUBLE_EQ(request.GetDouble("d", 0), 2.5);
    EXPECT_STREQ(request.GetText("q", "", true), "abc");
    EXPECT_STREQ(request.GetText("q", "", false), "abc");  // later calls see the value without the quotes
    // The opening quote goes even though no closing one follows.
    EXPECT_STREQ(request.GetText("n", "", true), "xy");
    EXPECT_STREQ(request.GetText("t", ""), "a b c");
    EXPECT_STREQ(request.GetText("pct", ""), "50%");
    // A percent sign without two hex digits after it stays as it is, and so do the characters
    // behind it.
    EXPECT_STREQ(request.GetText("bad", ""), "%G1%4");
    EXPECT_STREQ(request.GetText("B", "dflt"), "dflt");

    char encoded[64];
    // Encoding writes a space as %20, while decoding below accepts a plus sign too, and hex digits
    // in either case.
    EXPECT_STREQ(UrlEncode("a b/\xE9~-_.Z9", encoded), "a%20b%2F%E9~-_.Z9");
    char decoded[64];
    EXPECT_STREQ(UrlDecode("a+b%2f%E9%", decoded), "a b/\xE9%");
}

}  // namespace

namespace {

class XmlPage : public QVFhttpresource {
public:
    // Gives the type, disposition, title and file values that differ from the defaults, so that
    // the checks after Reset can tell a restored field from one never touched.
    int Serve(HttpRequest&) override {
        BeginResponse("application/xml", "attachment");
        SetTitle("t");
        SetFile("/tmp/x", "x.bin");
        OpenObject("o");
        return kHttpSend;
    }
};

TEST(HttpWriter, ResetRestoresTheDefaultsAndFreesThePage) {
    XmlPage page;
    page.Reset();  // without an Invoke: nothing to release
    HttpRequest request;
    for (int round = 0; round < 2; ++round) {
        // The second round runs on another thread: the first Reset released the lock.
        std::thread([&] {
            EXPECT_EQ(page.Invoke(request), kHttpSend);
            EXPECT_TRUE(page.XmlMode());
            EXPECT_STREQ(page.FilePath(), "/tmp/x");
            // Reset runs on the thread that called Invoke, because it gives back the lock taken
            // there.
            page.Reset();
        }).join();
        EXPECT_STREQ(page.ContentType(), "text/html");
        EXPECT_EQ(page.Disposition(), nullptr);
        EXPECT_TRUE(page.HtmlMode());
        EXPECT_FALSE(page.XmlMode());
        EXPECT_STREQ(page.FilePath(), "");
        // Null and not merely empty: the page no longer holds any text, as before its first write.
        EXPECT_EQ(page.ResponseText(), nullptr);
        EXPECT_EQ(page.ResponseLength(), 0);
    }
    // The next page text starts from the default head and title again.
    page.Printf("x");
    EXPECT_NE(std::string(page.ResponseText(), page.ResponseLength()).find("<title>Veltrona</title>"), std::string::npos);
}

}  // namespace
