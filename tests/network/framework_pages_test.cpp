// The framework's machine, log, parameter and backup pages through a real server, read by curl and Python.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "frameworklib/core/log/event_logger.h"
#include "log_capture.h"
#include "web_fixture.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

using FrameworkPages = WebFixture;

TEST_F(FrameworkPages, DebugLogFollowsTheRingOldestFirstWithoutGaps) {
    // The logger is one instance for the whole program, so other sources write to the same ring.
    // Registering an own source lets the checks pick out their lines by module.
    EventLogger& log = EventLogger::Instance();
    const std::int32_t source = log.RegisterSource("WebTest");
    for (int i = 0; i < 10; ++i) log.Printf(source, "first <%d>", i);
    const std::int32_t logged = log.HeadCount();

    Reply all = curl("/json/logs/debug?index=0");
    ASSERT_EQ(all.status, 200);
    EXPECT_NE(all.headers.find("Content-Type: application/json"), std::string::npos);
    // Kept as the position up to which this client has read; the request after the flood of lines
    // starts from it.
    const int count = std::atoi(json(all, "d['count']").c_str());
    // The server's own line for the connection may come in between.
    EXPECT_GE(count, logged);
    EXPECT_LE(count, log.HeadCount());
    EXPECT_EQ(json(all, "[e['msg'] for e in d['log'] if e['mod']=='WebTest'][-3:]"), "['first 7', 'first 8', 'first 9']");
    // The whole text must match, for instance 01/02/26 10:00:00.000 with three digits of
    // milliseconds.
    EXPECT_TRUE(std::regex_match(json(all, "d['log'][-1]['time']"),
                                 std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)")));

    // A client polling on one connection with the last count gets exactly what was logged since.
    const auto script = dir / "poll.py";
    // The script keeps one connection open because a new one can make the server log a line of its
    // own, which would spoil the expected difference of 0.
    qvtest::writeFile(script, R"(import http.client, json, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)
def get(index):
    c.request('GET', '/json/logs/debug?index=%d' % index)
    return json.loads(c.getresponse().read())
first = get(0)
second = get(first['count'])
print(second['count'] - first['count'], len(second['log']), end='')
)");
    // The first number is the growth of the count and the second the number of entries sent; with
    // nothing logged in between both are 0.
    EXPECT_EQ(qvtest::run("/usr/bin/python3 '" + script.string() + "' " + std::to_string(port)).output, "0 0");

    // Far more than the ring holds: the newest come out oldest first, without a gap.
    for (int i = 0; i < 9000; ++i) log.Printf(source, "n%d", i);
    // The index lies far behind the oldest line still held, so the answer is cut to the 2048
    // entries of the ring.
    Reply many = curl("/json/logs/debug?index=" + std::to_string(count));
    EXPECT_EQ(json(many, "len(d['log'])"), "2048");
    // The messages must be an unbroken run ending in n8999; if all 2048 are from this test, it
    // starts at n6952. Accepting more than 2040 leaves room for a few lines from other sources.
    EXPECT_EQ(json(many, "(lambda m: len(m) > 2040 and m == ['n%d' % i for i in range(9000 - len(m), 9000)])("
                         "[e['msg'] for e in d['log'] if e['mod']=='WebTest'])"),
              "True");

    struct Case {
        std::string index;
        std::string entries;
    };
    // The low 32 bits of 2^40 are all 0, so an index cut to 32 bits would wrongly send the whole
    // ring and fail the second row.
    const std::vector<Case> odd = {
        {"-1", "2048"},             // below 0: from the start
        {"1099511627776", "0"},     // 2^40: beyond the count
        {"99999999", "0"},          // after a restart: the count to start again from
        {"x", "2048"},              // not a number: 0
    };
    for (const auto& c : odd) {
        const std::int32_t before = log.HeadCount();
        Reply r = curl("/json/logs/debug?index=" + c.index);
        EXPECT_EQ(r.status, 200) << c.index;
        EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << c.index;
        EXPECT_EQ(json(r, "len(d['log'])"), c.entries) << c.index;
        const int reported = std::atoi(json(r, "d['count']").c_str());
        // The server may log between the two readings of HeadCount(), so the reported count is
        // checked against a range and not one value.
        EXPECT_TRUE(reported >= before && reported <= log.HeadCount()) << c.index;
    }
}

TEST_F(FrameworkPages, SetParameterNeedsLevelFourAndLogsTheChange) {
    // Created before the first request, so that the lines logged by the changes are caught.
    qvtest::LogRingCapture logged;
    struct Case {
        std::string name;
        std::string path;
        int level;
        int status;
        std::string value;  // of Web.Speed afterwards
        std::string answered;  // "value" of the JSON answer
    };
    // The value carries over from row to row: after the 80 of the second row, each refused request
    // must leave 80. The value 500 lies above the parameter's limit and is answered with 200 and
    // the value still in force.
    const std::vector<Case> cases = {
        {"level 4 sets", "/set_parm?Web.Speed=75", 4, 200, "75", "75"},
        {"level 5 sets", "/set_parm?Web.Speed=80", 5, 200, "80", "80"},
        {"level 3 is asked", "/set_parm?Web.Speed=20", 3, 401, "80", ""},
        {"no credentials", "/set_parm?Web.Speed=20", 0, 401, "80", ""},
        {"refused value", "/set_parm?Web.Speed=500", 4, 200, "80", "80"},
        {"unknown name", "/set_parm?Web.Nothing=1", 4, 404, "80", ""},
        {"no argument", "/set_parm?", 4, 404, "80", ""},
    };
    int expectedChanges = 0;
    for (const auto& c : cases) {
        Reply r = curl(c.path, c.level);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(speedParm->TextCopy(), c.value) << c.name;
        if (c.status == 401) { EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos) << c.name; }
        if (!c.answered.empty()) {
            // Each row that gets a JSON answer counts as one, including the refused 500, so three
            // are expected in the end.
            ++expectedChanges;
            EXPECT_EQ(json(r, "(d['id'], d['value'])"), "('Web.Speed', " + c.answered + ")") << c.name;
        }
    }
    EXPECT_EQ(changes(), expectedChanges);
    const auto lines = logged.Texts();
    auto logged_ = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    // The old value in each line proves the order of the changes: 50 to 75 first, then 75 to 80.
    EXPECT_TRUE(logged_("Web.Speed changed from 50 to 75"));
    EXPECT_TRUE(logged_("Web.Speed changed from 75 to 80"));
    EXPECT_TRUE(logged_("set_parm: unknown parameter 'Web.Nothing'"));

    // A text parameter, its value percent-encoded.
    Reply text = curl("/set_parm?Web.Label=two%20words", 4);
    EXPECT_EQ(json(text, "d['value']"), "two words");
}

TEST_F(FrameworkPages, ParameterListAndBackupName) {
    Reply list = curl("/json/parms");
    ASSERT_EQ(list.status, 200);
    // Numbers come as JSON numbers and texts as strings, which is why 'none' is quoted and 50 is
    // not.
    EXPECT_EQ(json(list, "[(p['id'], p['type'], p['value']) for p in d['parms']]"),
              "[('QVF.DisableHTTPAuthentication', 'int', 0), ('QVF.DisableXMLauthentication', 'int', 0), ('Web.Label', 'string', 'none'), ('Web.Speed', 'int', 50)]");

    struct Case {
        std::string name, extensions, expected;
    };
    // The proposed name takes the first extension of the list and has its space encoded as %20,
    // while the list itself is passed on unchanged.
    const std::vector<Case> cases = {
        {"Pelor", ".qvfbk", "('Pelor.qvfbk', '.qvfbk')"},
        {"Pelor 2", ".abc,.qvfbk", "('Pelor%202.abc', '.abc,.qvfbk')"},
    };
    for (const auto& c : cases) {
        app.backupName = c.name;
        app.backupExtensions = c.extensions;
        Reply r = curl("/json/backupname");
        EXPECT_EQ(json(r, "(d['name'], d['extension'])"), c.expected) << c.name;
    }
}

TEST_F(FrameworkPages, DevicesInXmlAndJsonGiveTheSameRows) {
    app.AddVersion("Pelor", "Pelor 1.2.3");
    // The angle brackets and the ampersand would break the XML if they were not escaped.
    app.AddVersion("Board", "VZB196 <node 4> & co");
    Reply xml = curl("/xml/devices");
    Reply js = curl("/json/devices");
    ASSERT_EQ(xml.status, 200);
    // Searching backwards from position 0 can only match at the very start, so nothing may stand
    // before the XML declaration.
    EXPECT_EQ(xml.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
    EXPECT_NE(xml.headers.find("Content-Type: application/xml"), std::string::npos);
    EXPECT_NE(js.headers.find("Content-Type: application/json"), std::string::npos);
    const auto file = dir / "devices.xml";
    qvtest::writeFile(file, xml.body);
    // A real XML parser reads the file, so a document that is not well formed fails here, and the
    // entities are already resolved in the printed rows.
    const std::string xmlRows =
        qvtest::run("/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as T; print([e.text for e in "
                    "T.parse(sys.argv[1]).getroot()], end=\"\")' '" + file.string() + "'")
            .output;
    // The writer escapes the same way in both; XML's reader undoes it.
    const std::string jsonRows = json(js, "[__import__('html').unescape(r) for r in d]");
    EXPECT_EQ(xmlRows, jsonRows);
    EXPECT_NE(jsonRows.find("Pelor 1.2.3"), std::string::npos);
    // Python prints each row between two quotes, and the rows contain none themselves, so N
    // versions give 2N quotes.
    EXPECT_EQ(count(jsonRows, "'"), 2 * static_cast<int>(app.Versions().size()));

    Reply info = curl("/info.html");
    EXPECT_TRUE(info.has("&nbsp;Firmware / Devices</div>")) << info.body;
    EXPECT_TRUE(info.has("<td class=\"text-left\">Pelor: Pelor 1.2.3</td>")) << info.body;
}

TEST_F(FrameworkPages, LogArchiveUnzipsWithTheLogFiles) {
    // The path is relative, so the folder is made in the working directory of the test, where the
    // server in the same process looks for it.
    fs::create_directories("Logs");
    qvtest::writeFile("Logs/Log-1.log", "01/02/26 10:00:00.000 QVF: started\n");
    qvtest::writeFile("Logs/history.index", "Log-1.log;36;0;started\n");
    Reply r = curl("/Logs-Pelor-260102.zip");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Type: application/octet-stream"), std::string::npos);
    qvtest::writeFile(dir / "got.zip", r.body);
    // The test option of unzip checks the checksum of each entry, so a damaged download fails even
    // if its list of names is intact.
    EXPECT_EQ(qvtest::run("unzip -t '" + (dir / "got.zip").string() + "' >/dev/null").exitCode, 0);
    const std::string listing = qvtest::run("unzip -Z1 '" + (dir / "got.zip").string() + "'").output;
    EXPECT_NE(listing.find("Logs/Log-1.log"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Logs/history.index"), std::string::npos) << listing;

    // Without a log folder there is nothing to archive: an error, not an empty download.
    fs::remove_all("Logs");
    EXPECT_EQ(curl("/Logs-Pelor-260102.zip").status, 500);
}

TEST_F(FrameworkPages, BackupDownloadNeedsLevelFourAndHoldsTheUserFiles) {
    qvtest::writeFile("Web.par", "Web.Speed=50\n");
    // The rows with [TITLE] only head a group; the other three name files, and these are the
    // entries looked for in the backup.
    app.backupTable = {backup::makeBackupRow("[TITLE]", "Users"), backup::makeBackupRow("admins.dat", "Administrators"),
                       backup::makeBackupRow("users.dat", "Users"), backup::makeBackupRow("[TITLE]", "Parameters"),
                       backup::makeBackupRow("Web.par", "Web")};
    EXPECT_EQ(curl("/Backup-Pelor.qvfbk", 3).status, 401);
    Reply r = curl("/Backup-Pelor.qvfbk", 4);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Type: application/octet-stream"), std::string::npos);
    qvtest::writeFile(dir / "got.qvfbk", r.body);
    // A separate Python reader opens the backup, so an error shared by the writer and a reader of
    // its own kind cannot hide.
    const auto read = qvtest::run("/usr/bin/python3 " QV_SOURCE_DIR "/tests/frameworklib/core/backup_tool.py read '" +
                                  (dir / "got.qvfbk").string() + "'");
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("name=Pelor"), std::string::npos);
    EXPECT_NE(read.output.find("entry admins.dat|Administrators|"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("entry users.dat|Users|"), std::string::npos);
    EXPECT_NE(read.output.find("entry Web.par|Web|"), std::string::npos);

    // No image: an error, not an empty download.
    app.backupTable.clear();
    EXPECT_EQ(curl("/Backup-Pelor.qvfbk", 4).status, 500);
}

TEST_F(FrameworkPages, ErrorListShowsTheRegisteredErrors) {
    app.RegisterError(4711, "Web test error", 0);
    Reply r = curl("/errors");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.has("Web test error<br>\n")) << r.body;
    // The last 9 characters are the 7 of the closing tag plus the line end, which shows that the
    // page was sent to its end.
    EXPECT_EQ(r.body.substr(r.body.size() - 9), "</html>\r\n");
}

TEST_F(FrameworkPages, RootSendsTheFrame) {
    Reply r = curl("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.has("name=\"formframe\""));
    // The file must arrive unchanged, byte for byte, so the page is compared with its source and
    // not just searched for a word.
    EXPECT_EQ(r.body, qvtest::readFile(QV_SOURCE_DIR "/frameworklib/data/Http/frame.html"));
    Reply parms = curl("/parameters");
    EXPECT_EQ(parms.body, qvtest::readFile(QV_SOURCE_DIR "/frameworklib/data/Http/parms.html"));
}

}  // namespace
