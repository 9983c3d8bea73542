// The monitor pages and their JSON twins against a running automation loop with a device on the virtual bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/control/qvfphase.h"
#include "automation/control/qvfpid.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "network/web/monitor_pages.h"
#include "test_util.h"
#include "web_fixture.h"

namespace {

using namespace webtest;
using namespace qvfdrv;

// A device whose first input PDO holds three unnamed bits, a door bit at bit 3 and a signed speed; its output
// PDO a 16-bit set point.
class PdoDevice : public QVFdrv {
public:
    // The node is created here and handed the addresses of input and output, so the words live in
    // the device itself and the device has to stay alive while the loop uses the node.
    explicit PdoDevice(const char* n) {
        SetName(n);
        node = FieldBus::CreateNode(n, "virtual_can:", this);
        node->AddRxPDO(&input, 0, 0);
        node->AddTxPDO(&output, 0);
        // The first value of a data row is its width in bits, negative for a signed number, and
        // the rows take the word from its lowest bit up: bits 0 to 2 unnamed, Door at bit 3, Speed
        // in bits 4 to 19. A row of width 0 ends the table.
        static const IO_MAP_ROW rows[] = {
            {kMapTitle, "Inputs"}, {kMapInputPdo + 0, nullptr}, {3, nullptr}, {1, "Door"}, {-16, "Speed"},
            {kMapTitle, "Outputs"}, {kMapOutputPdo + 0, nullptr}, {16, "Set point"}, {0, nullptr},
        };
        // The size passed is in bytes, not in rows.
        SetIoNames(rows, sizeof rows);
    }
    std::uint64_t input = 0, output = 0;
};

// Runs a real loop with one device for every test and asks the web server for its pages. The PID
// and the phases are never added to the loop here, yet the monitors list them; Pressure is the one
// PID of the fixture, hence pid_index=0 in the tests.
class MonitorPages : public WebFixture {
protected:
    QVFauto automation;
    // Built in SetUp and not as a plain member, because its constructor creates a bus node and
    // SetUp first deletes all nodes left from before.
    std::unique_ptr<PdoDevice> device;
    QVFpid pid{"Pressure"};
    QVFphase wiper{"Wiper", "Idle", "Moving"};
    QVFphase washer{"Washer", "Idle", "Filling", "Washing"};
    QVFphase drawer{"Drawer", "Closed", "Open"};

    void SetUp() override {
        WebFixture::SetUp();
        FieldBus::DeleteNodes();
        FieldBus::ClearError();
        device = std::make_unique<PdoDevice>("PdoDev");
        automation.startDelayMs = 0;
        automation.periodSelector = 2;
        automation.AddDevice(device.get());
        // A failed start skips the test body, but TearDown still runs.
        ASSERT_TRUE(automation.StartLoop());
    }
    void TearDown() override {
        // The loop ends before its nodes are deleted; the device itself goes later, with the
        // fixture's members.
        automation.StopLoop();
        FieldBus::DeleteNodes();
        WebFixture::TearDown();
    }
    // Feeds the input PDO through the bus and waits until the loop has taken it.
    void receive(std::uint64_t word) {
        // The eight bytes of the word go in as they lie in memory. The wait matters because the
        // loop runs on its own: a page asked for straight after the push could still show the old
        // word. A failed assertion leaves only this helper, and the calling test goes on.
        device->node->PushReceived(0, reinterpret_cast<const std::uint8_t*>(&word), 8);
        ASSERT_TRUE(qvtest::eventually([&] { return device->node->ShownInput(0) == word; }));
    }
    // A refused request is still answered with status 200, so the empty page is told by its
    // content: no table, no "id" key, and the closing tag with its line break as the last nine
    // characters. The size is tested before substr, as size() - 9 would wrap on a shorter body.
    static bool emptyPage(const Reply& r) {
        return r.status == 200 && r.body.find("<table") == std::string::npos && r.body.find("\"id\"") == std::string::npos &&
               r.body.size() >= 9 && r.body.substr(r.body.size() - 9) == "</html>\r\n";
    }
};

// Speed -2 is 0xFFFE in 16 bits; shifted by 4 it gives 0xFFFE0, and the door bit adds 8, so the
// word shown is 0xFFFE8.
TEST_F(MonitorPages, PdoCellsShowTheReceivedBits) {
    // Door (bit 3) set, speed -2.
    receive((0xFFFEull << 4) | (1u << 3));
    Reply page = curl("/pdo_monitor?id=0", 4);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.has("<td id=c1r2 class='left' colspan=3>RX1: 0x00000000000FFFE8</td>")) << page.body;
    EXPECT_TRUE(page.has("<tr><td class='item'>Door</td><td class='bit' id=c1r4 width='15px'>&#x2B24</td><td "
                         "width='65px'>bit 3</td></tr>"));
    EXPECT_TRUE(page.has("<tr><td class='item'>Speed</td><td colspan=2 id=c1r5 width='80px'>-2</td></tr>"));
    EXPECT_TRUE(page.has("<tr><td class='left' colspan=3>Outputs</td></tr>"));
    EXPECT_TRUE(page.has("$(document).ready(updatePage('json/pdo_monitor?id=0'));"));
    EXPECT_TRUE(page.has("<title>PDOmonitor: PdoDev ("));

    Reply twin = curl("/json/pdo_monitor?id=0");
    ASSERT_EQ(twin.status, 200);
    // The unnamed bits take up row 3 of the first column without a cell in the twin, so the ids go
    // from c1r2 to c1r4.
    EXPECT_EQ(json(twin, "[(b['id'], b['val']) for b in d['bits']]"),
              "[('c1r1', 'Inputs'), ('c1r2', 'RX1: 0x00000000000FFFE8'), ('c1r4', '\u2b24'), ('c1r5', '-2'), "
              "('c2r1', 'Outputs'), ('c2r2', 'TX1: 0x0000000000000000'), ('c2r3', '0')]");
    // The raw body carries the glyph as an ASCII escape; the check before it saw the character
    // after JSON decoding.
    EXPECT_TRUE(twin.has("\"val\" : \"\\u2B24\""));

    receive(0);
    EXPECT_TRUE(curl("/pdo_monitor?id=0", 4).has("id=c1r4 width='15px'>&#x25EF</td>"));
    // Index 2 is c1r4, the door, since c1r3 is not in the list.
    EXPECT_EQ(json(curl("/json/pdo_monitor?id=0"), "d['bits'][2]['val']"), "\u25ef");
}

// The cases run in order on one device and each starts from the state the last one left: rx is
// switched on and off again, while tx stays on from the third case to the end. Refused levels (6,
// -2) and refused ids (9999, -1) must change nothing, not even the flag or level named beside a
// bad id.
TEST_F(MonitorPages, PdoLogLevelAndTraceFlags) {
    struct Case {
        std::string query;
        int level;      // the device's log level afterwards
        int rx, tx;     // the node's trace flags afterwards
        bool shown;     // the page, not the empty one
    };
    const std::vector<Case> cases = {
        {"id=0&toggle=rx", 0, 1, 0, true},  {"id=0&toggle=rx", 0, 0, 0, true}, {"id=0&toggle=tx", 0, 0, 1, true},
        {"id=0&log_level=3", 3, 0, 1, true}, {"id=0&log_level=0", 0, 0, 1, true}, {"id=0&log_level=6", 0, 0, 1, false},
        {"id=0&log_level=-2", 0, 0, 1, false}, {"id=9999&toggle=rx", 0, 0, 1, false},
        {"id=-1&log_level=2", 0, 0, 1, false},
    };
    device->debugFlags = 0;
    for (const auto& c : cases) {
        Reply r = curl("/pdo_monitor?" + c.query, 4);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(!emptyPage(r), c.shown) << c.query << r.body;
        EXPECT_EQ(device->debugFlags, c.level) << c.query;
        EXPECT_EQ(device->node->traceReceived, c.rx) << c.query;
        EXPECT_EQ(device->node->traceSent, c.tx) << c.query;
    }
    Reply page = curl("/pdo_monitor?id=0&log_level=2", 4);
    EXPECT_TRUE(page.has("<td class='on' onclick='location.replace(\"pdo_monitor?id=0&log_level=0\")'>&nbsp;LOG"));
    EXPECT_TRUE(page.has("<td class='on' onclick='location.replace(\"pdo_monitor?id=0&log_level=2\")'>&nbsp;2"));
    // Still on from the third case; rx was switched back off by the second.
    EXPECT_TRUE(page.has("<td class='on' onclick='location.replace(\"pdo_monitor?id=0&toggle=tx\")'>"));
    EXPECT_TRUE(page.has("<td class='off' onclick='location.replace(\"pdo_monitor?id=0&toggle=rx\")'>"));
    // The page wants level 4, so level 3 is turned away.
    EXPECT_EQ(curl("/pdo_monitor?id=0", 3).status, 401);
}

TEST_F(MonitorPages, TwinsOutOfRangeAnswerTheEmptyPage) {
    for (const std::string path : {"/json/pdo_monitor?id=9999", "/json/pdo_monitor?id=-1",
                                   "/json/pid_monitor?pid_index=-1", "/json/pid_monitor?pid_index=99"}) {
        Reply r = curl(path);
        EXPECT_TRUE(emptyPage(r)) << path << r.body;
    }
    EXPECT_TRUE(emptyPage(curl("/pid_monitor?pid_index=99", 5)));
    // The counterpart to the refused indexes: a valid one is answered as JSON, not as the empty
    // page.
    Reply pid = curl("/json/pid_monitor?pid_index=0");
    EXPECT_NE(pid.headers.find("Content-Type: application/json"), std::string::npos) << pid.headers << pid.body;
    EXPECT_EQ(json(pid, "d['pair'][0]['id']"), "l0");
}

// The test adds up the three flags, as it cannot know which phase has index 2. The same index
// asked twice has to bring the sum from 1 back to 0.
TEST_F(MonitorPages, PhaseLoggingSwitchesByIndex) {
    Reply page = curl("/phase_monitor?toggle_log=2", 4);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.has("QVFphase monitor ("));
    EXPECT_TRUE(page.has("$(document).ready(updatePage('json/phase_monitor'));"));
    // The monitor lists the phases in its own order; exactly one of them changed.
    const int switched = int(wiper.LogFlag()) + int(washer.LogFlag()) + int(drawer.LogFlag());
    EXPECT_EQ(switched, 1);
    // Asking for the page without the parameter must leave the flags alone.
    curl("/phase_monitor", 4);
    EXPECT_EQ(int(wiper.LogFlag()) + int(washer.LogFlag()) + int(drawer.LogFlag()), 1);
    curl("/phase_monitor?toggle_log=2", 4);
    EXPECT_EQ(int(wiper.LogFlag()) + int(washer.LogFlag()) + int(drawer.LogFlag()), 0);
    // Indexes out of range switch nothing. Text that is no number acts as index 0 and switches one
    // flag, which the request for toggle_log=0 then undoes.
    for (const std::string bad : {"-1", "99", "x"}) {
        curl("/phase_monitor?toggle_log=" + bad, 4);
        EXPECT_EQ(int(wiper.LogFlag()) + int(washer.LogFlag()) + int(drawer.LogFlag()), bad == "x" ? 1 : 0) << bad;
        if (bad == "x") curl("/phase_monitor?toggle_log=0", 4);
    }
    Reply twin = curl("/json/phase_monitor");
    EXPECT_NE(json(twin, "len(d['pair'])"), "0");
}

TEST_F(MonitorPages, AutomationMonitorShellAndTwin) {
    Reply page = curl("/auto_monitor", 4);
    ASSERT_EQ(page.status, 200);
    // rfind from position 0 matches only at the very start, so this tests a prefix.
    EXPECT_EQ(page.body.rfind(MonitorPage::kHead, 0), 0u);
    EXPECT_TRUE(page.has("<td style='color:white; text-align:center;'>QVFauto monitor ("));
    EXPECT_TRUE(page.has("</body><script>\r\nfunction updatePage(url)\r\n{\r\n    $.ajax(url)\r\n"));
    EXPECT_TRUE(page.has("$(document).ready(updatePage('json/auto_monitor'));</script>\r\n</html></html>\r\n"));
    EXPECT_EQ(curl("/auto_monitor", 3).status, 401);
    Reply twin = curl("/json/auto_monitor");
    EXPECT_EQ(json(twin, "d['pair'][0]['id']"), "l0");
    // A loop that does not run has nothing to show.
    automation.StopLoop();
    // TearDown stops the loop once more after this, so StopLoop is called here on a loop that may
    // already be stopped.
    EXPECT_TRUE(emptyPage(curl("/json/auto_monitor")));
}

TEST_F(MonitorPages, LogPageOffersTheDeviceAndPidWindows) {
    Reply r = curl("/log.html", 4);
    int modules = 0, largest = 0;
    // The window's size follows from the I/O map, 185 wide for each module and 18 high for each
    // row of the largest plus 20, so the expected link is worked out from the same figures.
    ASSERT_NE(device->GetIoMap(&modules, &largest), nullptr);
    EXPECT_TRUE(r.has("<li><a href='#' onclick='window.open(\"pdo_monitor?id=0\", \"PdoDev\", \"width=" +
                      std::to_string(185 * modules) + ",height=" + std::to_string(18 * largest + 20) +
                      ",scrollbar=0,location\")'>PdoDev</a></li>"))
        << r.body;
    EXPECT_TRUE(r.has("<li class='divider'></li><li><a href='#' onclick='window.open(\"pid_monitor?pid_index=0\", "
                      "\"Pressure\", \"width=185,height=300,scrollbar=0,location\")'>Pressure</a></li></ul>"));
    // At level 0 the log page comes without the device links.
    EXPECT_FALSE(curl("/log.html", 0).has("pdo_monitor"));
}

// Loads the pages in a real browser, so that the script's request to the twin and its writing into
// the cells are run too. The expected texts have double quotes and the glyph itself, as the
// browser writes out its DOM, where the server's page has single quotes and a character reference.
TEST_F(MonitorPages, BrowserFillsTheCellsFromTheTwins) {
    QVTEST_COST(28);
    // Sets the door bit, so that the last case can look for the filled circle.
    receive(1u << 3);
    struct Case {
        std::string path;
        int level;
        std::string filled;  // a cell the script must have filled
    };
    const std::vector<Case> cases = {
        {"/auto_monitor", 4, "id=\"l0\">"},
        {"/pid_monitor?pid_index=0", 5, "id=\"l0\">"},
        {"/phase_monitor", 4, "id=\"l0\">"},
        {"/pdo_monitor?id=0", 4, "id=\"c1r4\" width=\"15px\">\u2b24</td>"},
    };
    std::vector<Page> pages;
    for (const auto& c : cases)
        pages.push_back({"http://" + credentials(c.level) + "@127.0.0.1:" + std::to_string(port) + c.path, 1200});
    const std::vector<Browsed> browsed = browseAll(dir, pages);
    // The results are matched to the cases by index, in the order the pages were added.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const Browsed& b = browsed[n];
        const std::size_t cell = b.dom.find(c.filled);
        EXPECT_NE(cell, std::string::npos) << c.path << b.dom;
        // Without a match the sum below would wrap round from npos and compare an unrelated place.
        if (cell == std::string::npos) continue;
        // Filled: the cell holds text, not its empty start.
        EXPECT_NE(b.dom.compare(cell + c.filled.size(), 5, "</td>"), 0) << c.path << b.dom.substr(cell, 80);
        // The message is built only when the check fails, so front() is reached only with an entry
        // present.
        EXPECT_TRUE(b.console.empty()) << c.path << b.console.front();
    }
}

}  // namespace
