// The activity log page in each of its modes, on small log files made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "web_fixture.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

// Gives the page tests a Logs folder with one log and the two index files, each of which also
// holds a line that must not become a row.
class LogPage : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        fs::create_directories("Logs");
        // The third line has no time stamp and gets no row, and rows are numbered without it:
        // "highlighted" is the fifth line of the file but row 3.
        qvtest::writeFile("Logs/Stored.log",
                          "01/02/26 10:00:00.000 QVF: started\n"
                          "01/02/26 10:00:01.000 A.Loop: cycle <slow>\n"
                          "not a log line\n"
                          "01/02/26 10:00:02.000 PLOTTER: SetError: 17 door open\n"
                          "01/02/26 10:00:03.000 A.Loop: highlighted\n"
                          "01/02/26 10:00:04.000 HTTP: last\n");
        // The fields are the log file, the row in it and the logged line. The later entry stands
        // last here and comes first on the page.
        qvtest::writeFile("Logs/errors.index",
                          "Log-1.log;12;01/02/26 09:00:00.000 PLOTTER: SetError: 17 door open\n"
                          "Log-2.log;40;02/02/26 11:30:00.000 HEADS: SetError: 226 <temperature>\n"
                          "broken line\n");
        // The fields are file, size in bytes, error count and a text. Size 0 makes an "Empty log"
        // row, and the line with five fields gives no row.
        qvtest::writeFile("Logs/history.index",
                          "Log-1.log;0;0;nothing\n"
                          "Log-2.log;5000;1;one error\n"
                          "Log-3.log;2048;2;two errors\n"
                          "Log-4.log;1024;0;clean\n"
                          "Log-5.log;3;too;many;fields\n");
    }
};

// Cuts the page into the contents of its table rows. A row counts only if its tag is plain and
// followed by a line end, so rows whose tag has attributes are passed over.
std::vector<std::string> rows(const std::string& page) {
    std::vector<std::string> out;
    for (std::size_t at = page.find("<tr>\r\n"); at != std::string::npos; at = page.find("<tr>\r\n", at + 1)) {
        const std::size_t end = page.find("</tr>\r\n", at);
        // The 6 is the length of "<tr>\r\n", taken off at the front and again from the length.
        out.push_back(page.substr(at + 6, end - at - 6));
    }
    return out;
}

TEST_F(LogPage, StoredModeHighlightsAndColoursRows) {
    Reply r = curl("/log.html?mode=stored&file=Stored.log&line=3");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.has("<option selected value='stored'>Stored.log</option>"));
    const auto got = rows(r.body);
    const std::vector<std::string> expected = {
        "<td >01/02/26 10:00:00.000</td><td >QVF</td><td  id=l0> started</td>\r\n",
        "<td >01/02/26 10:00:01.000</td><td >A.Loop</td><td style='color:brown;' id=l1> cycle slow</td>\r\n",
        "<td >01/02/26 10:00:02.000</td><td >PLOTTER</td><td style='color:red;' id=l2> SetError: 17 door open</td>\r\n",
        "<td style='background-color:yellow;'>01/02/26 10:00:03.000</td><td style='background-color:yellow;'>A.Loop</td>"
        "<td style='color:brown;' id=l3> highlighted</td>\r\n",
        "<td >01/02/26 10:00:04.000</td><td >HTTP</td><td  id=l4> last</td>\r\n",
    };
    EXPECT_EQ(got, expected);
}

TEST_F(LogPage, FileNamesStayInsideTheLogFolder) {
    qvtest::writeFile("outside.log", "01/02/26 10:00:00.000 QVF: secret\n");
    fs::create_directories("Logs/sub");
    qvtest::writeFile("Logs/sub/inner.log", "01/02/26 10:00:00.000 QVF: inner\n");
    // %2F is a coded slash and %5C a coded backslash. Even sub/inner.log, which exists below Logs,
    // is refused like a missing file: the page answers 200 without rows.
    for (const std::string file : {"../outside.log", "..%5Coutside.log", "sub/inner.log", "sub%5Cinner.log",
                                   "%2Fetc%2Fpasswd", "../../etc/passwd", "..", "missing.log"}) {
        Reply r = curl("/log.html?mode=stored&file=" + file);
        EXPECT_EQ(r.status, 200) << file;
        EXPECT_TRUE(rows(r.body).empty()) << file;
    }
}

TEST_F(LogPage, ErrorAndHistoryModes) {
    Reply errors = curl("/log.html?mode=errors");
    EXPECT_TRUE(errors.has("<option selected value='errors'>Error log</option>"));
    // Newest first, with "SetError:" cut off. The link names the row twice, as line=40 for the
    // highlight and as #l40, the id that stored mode gives the row's text cell.
    const std::vector<std::string> errorRows = {
        "<td><a href='log.html?mode=stored&file=Log-2.log&line=40#l40'>02/02/26 11:30:00.000 &nbsp;<span "
        "class='glyphicon glyphicon-circle-arrow-right'></span></a></td><td> 226 temperature</td>",
        "<td><a href='log.html?mode=stored&file=Log-1.log&line=12#l12'>01/02/26 09:00:00.000 &nbsp;<span "
        "class='glyphicon glyphicon-circle-arrow-right'></span></a></td><td> 17 door open</td>",
    };
    EXPECT_EQ(rows(errors.body), errorRows);

    Reply history = curl("/log.html?mode=history");
    // Sizes are whole kilobytes rounded down: 5000 / 1024 is 4.88 and shows as 4 KB. The order is
    // the reverse of the index file's.
    const std::vector<std::string> historyRows = {
        "<td><a href='log.html?mode=stored&file=Log-4.log'>Log-4.log</a></td>\r\n<td class='text-right'>1 KB</td>\r\n"
        "<td>No errors</td>\r\n<td>clean</td>\r\n",
        "<td><a href='log.html?mode=stored&file=Log-3.log'>Log-3.log</a></td>\r\n<td class='text-right'>2 KB</td>\r\n"
        "<td style='color:red;'>2 errors</td>\r\n<td>two errors</td>\r\n",
        "<td><a href='log.html?mode=stored&file=Log-2.log'>Log-2.log</a></td>\r\n<td class='text-right'>4 KB</td>\r\n"
        "<td style='color:red;'>1 error</td>\r\n<td>one error</td>\r\n",
        "<td style='color:lightgray;'colspan=4>Log-1.log Empty log</td>",
    };
    EXPECT_EQ(rows(history.body), historyRows);

    // Without a mode the page is the live one, which is served without rows.
    Reply live = curl("/log.html");
    EXPECT_TRUE(live.has("<option selected value='live'>Debug log</option>"));
    EXPECT_TRUE(rows(live.body).empty());
    EXPECT_TRUE(live.has("$(document).ready(initPage('live'));"));
    EXPECT_TRUE(live.has("function initPage(mode)"));  // the page's script
    EXPECT_TRUE(live.has("onclick=\"window.location.href='Logs-Pelor-"));
}

TEST_F(LogPage, LoginAndDebugWindowMenuByLevel) {
    struct Case {
        std::string path;
        int level;
        int status;
        bool menu;
        bool remote;
    };
    // With auth=yes the page asks for level 4 at least, so level 3 gets 401. Without it the page
    // opens at level 0 too, but the menu still needs level 4; the remote panel shows at level 5.
    const std::vector<Case> cases = {
        {"/log.html?auth=yes", 0, 401, false, false}, {"/log.html?auth=yes", 3, 401, false, false},
        {"/log.html?auth=yes", 4, 200, true, false},  {"/log.html?auth=yes", 5, 200, true, true},
        {"/log.html", 0, 200, false, false},          {"/log.html", 4, 200, true, false},
    };
    for (const auto& c : cases) {
        Reply r = curl(c.path, c.level);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.level;
        if (r.status != 200) continue;
        EXPECT_EQ(r.has(">Debug windows<"), c.menu) << c.level;
        // The login button and the menu exclude each other: a page has one or the other.
        EXPECT_EQ(r.has("value='Login'"), !c.menu) << c.level;
        EXPECT_EQ(r.has(">Remote Panel<"), c.remote) << c.level;
        if (c.remote) { EXPECT_TRUE(r.has("\"width=840,height=640,scrollbar=0,location\")'>Remote Panel<")); }
    }
}

}  // namespace
