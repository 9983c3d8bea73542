// The heads diagnostics page: the LED colour rules, the error and warning texts in turn, the rows by port and
// layout, the columns while a job runs, the power buttons and what they send, and the speed test's bounded waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/data/head_records.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "page_bench.h"
#include "pages/heads_diagnostics_page.h"
#include "pages/page_helpers.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/qvhc_link.h"
#include "printengine/scaled_time.h"
#include "state/print_engine_state.h"

namespace {

using pagetest::PageBench;
using Page = UI_PAGE_HeadsDiagnostics;

// ASSERT_NE returns only from this helper, so after a missing id the test is marked failed but
// runs on with the value unset.
void setParmId(int id, double value) {
    QVFparm* p = QVFparm::GetById(id);
    ASSERT_NE(p, nullptr) << id;
    p->SetValue(value, false);
}
void setParm(const char* key, double value) {
    QVFparm* p = QVFparm::Find(key);
    ASSERT_NE(p, nullptr) << key;
    p->SetValue(value, false);
}
int parm(const char* key) { return static_cast<int>(QVFparm::Find(key)->Value()); }

// colours x rows heads, colour c of row r on board c + 1 of controller r + 1, every board ready.
void layout(int colours, int rows, int heads = 1) {
    setParm("HeadsLayout.NumberOfColors", colours);
    setParm("HeadsLayout.HeadsPerColor", rows);
    setParm("HeadsLayout.NumberOfHeads", heads);
    // All 64 ports are written whatever the layout's size, so no port of an earlier test survives.
    // For c = 1 and r = 1, id 317 gets port 22: controller 2, board 2.
    for (int c = 0; c < 8; ++c)
        for (int r = 0; r < 8; ++r) setParmId(308 + c + 8 * r, 10 * (r + 1) + c + 1);
    for (auto& controller : BoardState)
        for (auto& board : controller) board = 3;
}

// The layout with ready heads and powered boards.
void readyLayout(int colours, int rows) {
    // HeadsState and the board power are set apart from the layout, because the button tests vary
    // them on their own.
    layout(colours, rows);
    HeadsState = 3;
    setParm("Status.BoardsPower", 1);
}

// Leaves the print engine's tables as a test found them.
struct EngineState {
    // Runs also when an ASSERT ends a test early. The tests declare it after the bench, so it is
    // destroyed first and the tables are reset while the bench still exists.
    ~EngineState() {
        JobState = 0;
        HeadsState = -1;
        BoardsUpdating = false;
        printengine::ClearChannelTables();
        for (auto& controller : BoardState)
            for (auto& board : controller) board = 0;
        for (auto& mask : BoardMask) mask = 0;
        // Undoes the faster clock of the speed test; later tests would otherwise run with scaled
        // waits.
        printengine::SetTimeScale(1);
    }
};

std::string rowText(PageBench& bench, int q) { return bench.Widget(Page::kFirstLineId + q)->rawText; }
// Reads the colour from the bench's dump instead of the widget; -1 means that the dump holds no
// entry with this LED's id.
int ledColour(PageBench& bench, int q) {
    for (const auto& s : bench.Dump())
        if (s.id == Page::kFirstLedId + q) return s.colour;
    return -1;
}

// Matches a part of a line, so callers need not know what else the line contains.
bool logged(const qvtest::LogRingCapture& log, const std::string& part) {
    const auto texts = log.Texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

}  // namespace

TEST(HeadsDiagnostics, TextsOfTheErrorAndWarningBits) {
    // One index covers both words: 0 to 31 are the error bits, 32 to 63 the warning bits plus 32.
    // Index 36 is therefore warning bit 4, and a bit without a text of its own is named by its
    // number within its word.
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "Board not initialized"}, {2, "Board communication failure"}, {10, "Head not found"},
        {14, "Head overtemperature"}, {16, "Error bit 16"},            {30, "Error bit 30"},
        {31, "Connection lost!"},     {32, "High temperature"},        {36, "Warning bit 4"},
        {48, "Head 1 overclock"},     {49, "Head 2 overclock"},        {50, "Warning bit 18"},
        {63, "Warning bit 31"}};
    for (const auto& [index, text] : cases) EXPECT_STREQ(Page::ErrorText(index), text) << index;
    // Indexes just outside 0 to 63 give a null pointer, not an empty string, so a caller has to
    // check before using the text.
    EXPECT_EQ(Page::ErrorText(-1), nullptr);
    EXPECT_EQ(Page::ErrorText(64), nullptr);
    // The flag changes the text of state 0: still connecting when true, failed when false. A state
    // past the known ones gives null.
    EXPECT_STREQ(Page::StateText(0, true), "Connecting to QVHC");
    EXPECT_STREQ(Page::StateText(0, false), "QVHC connection failure");
    EXPECT_STREQ(Page::StateText(2, false), "Printhead not found");
    EXPECT_STREQ(Page::StateText(6, true), "Incompatible print head");
    EXPECT_EQ(Page::StateText(7, false), nullptr);
}

TEST(HeadsDiagnostics, LedColourPrecedence) {
    struct Case {
        int state;
        bool init;
        int tick;
        std::uint32_t error, warning;
        int compatibility;
        std::uint32_t colour;
    };
    // A compatibility code beats an error, an error beats a warning, and a warning beats the
    // state: state 4 with error 4, warning 1 and code 3 is green, though state and error alone
    // give red. With init true, states 1 and 2 blink, lit on odd ticks and dark on even ones,
    // while state 3 stays green on tick 2. A warning also stops the blinking: state 2 on tick 2 is
    // yellow.
    const Case cases[] = {
        {0, false, 1, 0, 0, 0, 0},           {1, false, 2, 0, 0, 0, UI_BLUE},     {1, true, 1, 0, 0, 0, UI_BLUE},
        {1, true, 2, 0, 0, 0, 0},            {2, true, 3, 0, 0, 0, UI_GREY},      {2, true, 4, 0, 0, 0, 0},
        {3, true, 2, 0, 0, 0, UI_GREEN},     {4, false, 0, 0, 0, 0, UI_RED},      {5, false, 0, 0, 0, 0, UI_YELLOW},
        {6, false, 0, 0, 0, 0, UI_RED},      {3, false, 0, 0, 1, 0, UI_YELLOW},   {3, false, 0, 4, 1, 0, UI_RED},
        {5, false, 0, 4, 0, 0, UI_RED},      {4, false, 0, 4, 1, 3, UI_GREEN},    {3, false, 0, 0, 0, 2, UI_YELLOW},
        {3, false, 0, 0, 0, 1, UI_RED},      {2, true, 2, 0, 1, 0, UI_YELLOW},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Page::LedColour(c.state, c.init, c.tick, c.error, c.warning, c.compatibility), c.colour)
            << c.state << " init " << c.init << " tick " << c.tick << " error " << c.error << " warning " << c.warning
            << " compatibility " << c.compatibility;
    // The search starts after the current index and wraps past 63. From 14, with error bit 2 and
    // warning bit 1 set, it meets 32 + 1 = 33 before coming round to 2. A sole set bit finds
    // itself again, and with no bit set the index stays as it was.
    EXPECT_EQ(Page::NextTextIndex(0, 1u << 2 | 1u << 14, 0), 2);
    EXPECT_EQ(Page::NextTextIndex(2, 1u << 2 | 1u << 14, 0), 14);
    EXPECT_EQ(Page::NextTextIndex(14, 1u << 2 | 1u << 14, 0), 2);
    EXPECT_EQ(Page::NextTextIndex(14, 1u << 2, 1u << 1), 33);
    EXPECT_EQ(Page::NextTextIndex(63, 0, 1u << 31), 63);
    EXPECT_EQ(Page::NextTextIndex(5, 0, 0), 5);
}

// Rows by port: a head position shows its board, ports outside the controllers and boards read "Not configured".
TEST(HeadsDiagnostics, RowsByPortAndPower) {
    PageBench bench({.model = "12", .level = 5});
    EngineState restore;
    readyLayout(2, 2);
    // The temperature table is indexed by the port number itself, the counters by controller and
    // board from 0, so both lines feed the head on port 11. 3250 is shown as 32.5, so the table
    // holds hundredths.
    HeadTemperatures[11] = 3250;
    BoardCounters[0][0] = 1234;
    {
        // The inner block ends the lock before the page is shown and ticked, so the page never
        // draws while the test holds the mutex.
        std::lock_guard lock(InstalledHeadList.mutex);
        InstalledHeadList.records[0] = {};
        // Nine characters and the terminator fill the limit of 10 exactly; a longer serial would
        // be cut.
        std::snprintf(InstalledHeadList.records[0].serialText, 10, "1234-5678");
        InstalledHeadList.atPosition[0][0] = &InstalledHeadList.records[0];
    }
    struct Case {
        int port;
        int powered;
        int state;
        const char* led;
        const char* line;
        int on;
    };
    // Port 91 names controller 9, 19 board 9 and 10 board 0, each just outside the range. Missing
    // power wins over a bad port: port 0 without power reads "Power off". State 2 drops the serial
    // but keeps counter and temperature; state 1 drops the counter too.
    const Case cases[] = {
        {11, 1, 3, "1.1 [1/1] ", " Ready|1234-5678| 1234|32.5", 1},
        {11, 1, 2, "1.1 [1/1] ", " Printhead not found|| 1234|32.5", 1},
        {11, 1, 1, "1.1 [1/1] ", " HCC connection failure|| |32.5", 1},
        {0, 1, 3, "", " Not configured|| ", 0},
        {0, 0, 3, "", " Power off|| ", 0},
        {91, 1, 3, "", " Not configured|| ", 0},
        {19, 1, 3, "", " Not configured|| ", 0},
        {10, 1, 3, "", " Not configured|| ", 0},
        {11, 0, 3, "", " Power off|| ", 0},
    };
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    for (const Case& c : cases) {
        setParmId(308, c.port);
        setParm("Status.BoardsPower", c.powered);
        BoardState[0][0] = static_cast<std::uint8_t>(c.state);
        // A tick alone must bring the new port, power and state into the row; the page is not
        // shown again.
        bench.Tick();
        const QVFwidget* led = bench.Widget(Page::kFirstLedId);
        EXPECT_STREQ(led->rawText, c.led) << c.port << " powered " << c.powered << " state " << c.state;
        EXPECT_EQ(rowText(bench, 0), c.line) << c.port << " powered " << c.powered << " state " << c.state;
        EXPECT_EQ(led->on, c.on) << c.port;
    }
    // Colour-major order: row 1 is colour 1's second head (controller 2), row 2 colour 2's first.
    setParmId(308, 11);
    // The last case left the power off, which would make every row read "Power off".
    setParm("Status.BoardsPower", 1);
    bench.Tick();
    // The label is colour.row [controller/number]. The last number is not the port's board digit:
    // ports 11 and 12 both show 1 here, and port 15 shows 3 in the scroll test.
    EXPECT_STREQ(bench.Widget(Page::kFirstLedId + 1)->rawText, "1.2 [2/1] ");
    EXPECT_STREQ(bench.Widget(Page::kFirstLedId + 2)->rawText, "2.1 [1/1] ");
    // Rows past the layout are plain labels, empty.
    EXPECT_EQ(rowText(bench, 4), "");
    // Two colours by two rows fill rows 0 to 3, so row 4 is the first unused one. The header's LED
    // widget serves as the sample of a plain label.
    EXPECT_EQ(bench.Widget(Page::kFirstLedId + 4)->kind, bench.Widget(Page::kHeaderLedId)->kind);
    // The position must point to the shared empty record again, or later tests would see this
    // serial. The lock is declared last and so is released before the engine state and the bench
    // are destroyed.
    std::lock_guard lock(InstalledHeadList.mutex);
    InstalledHeadList.atPosition[0][0] = &InstalledHeadList.empty;
}

TEST(HeadsDiagnostics, ErrorAndWarningTextsMoveEveryFourthTick) {
    PageBench bench({.model = "12", .level = 3});
    EngineState restore;
    readyLayout(1, 1);
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    // Two error bits are needed to see the text move; with one, the search would return to the
    // same text.
    BoardErrorFlags[0][0] = 1u << 2 | 1u << 14;
    std::vector<std::string> seen;
    for (int i = 0; i < 12; ++i) {
        bench.Tick();
        const std::string line = rowText(bench, 0);
        seen.push_back(line.substr(0, line.find('|')));
        // Only the text alternates; the LED must stay red on every tick, without blinking.
        EXPECT_EQ(ledColour(bench, 0), static_cast<int>(UI_RED));
    }
    // The counter was 0 at the show: ticks 1 to 3 keep the first text, 4 moves on, and so on.
    const std::string a = " Board communication failure", b = " Head overtemperature";
    const std::vector<std::string> expected = {a, a, a, b, b, b, b, a, a, a, a, b};
    EXPECT_EQ(seen, expected);
    // A warning alone: yellow, its text; a compatibility code replaces the text.
    BoardErrorFlags[0][0] = 0;
    // This text comes from the head's status word, not from the error flags cleared above, and
    // counts as a warning for the LED.
    HeadStatusWords[0][0] = 1 << 12;
    bench.Tick();
    EXPECT_EQ(rowText(bench, 0).substr(0, 18), " Data link failure");
    EXPECT_EQ(ledColour(bench, 0), static_cast<int>(UI_YELLOW));
    // The warning bit stays set, so this also shows that the code wins over it in both text and
    // colour.
    HeadCompatibility[0][0] = 3;
    bench.Tick();
    EXPECT_EQ(rowText(bench, 0).substr(0, 23), " Incompatible printhead");
    EXPECT_EQ(ledColour(bench, 0), static_cast<int>(UI_GREEN));
}

TEST(HeadsDiagnostics, ScrollBarByLayoutAndChannelsCut) {
    PageBench bench({.model = "12", .level = 3});
    EngineState restore;
    struct Case {
        int colours, rows, heads;
        bool scroll;
        int range;
        bool cut;
    };
    // The range is the channels shown times the rows, where channels are colours times heads, cut
    // to 8. 8 x 8 x 2 makes 16 channels, cut to 8, so 64 entries; 4 x 8 x 2 makes exactly 8 and is
    // not cut. 32 entries still fit without a bar.
    const Case cases[] = {{8, 8, 1, true, 64, false}, {4, 4, 1, false, 16, false}, {8, 4, 1, false, 32, false},
                          {8, 8, 2, true, 64, true},  {4, 8, 2, true, 64, false}};
    for (const Case& c : cases) {
        layout(c.colours, c.rows, c.heads);
        qvtest::LogRingCapture log;
        ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
        const QVFwidget* scroll = bench.Widget(Page::kScrollId);
        EXPECT_EQ(scroll->visible != 0, c.scroll) << c.colours << "x" << c.rows << "x" << c.heads;
        EXPECT_EQ(scroll->totalCount, c.range) << c.colours << "x" << c.rows << "x" << c.heads;
        // The extra ticks would raise the count if the message were logged on each refresh; it
        // must appear once per show.
        bench.Tick(3);
        const auto texts = log.Texts();
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& t) { return t.find("colour channels, only 8 shown") != std::string::npos; }),
                  c.cut ? 1 : 0)
            << c.colours << "x" << c.rows;
        // Leaves the page so that the next case enters it afresh with its new layout.
        bench.Show("Info_EnvHistory");
    }
    // The scroll bar moves the rows: position 32 shows entry 32 (colour 5, row 1) in the first row.
    layout(8, 8);
    setParm("Status.BoardsPower", 1);
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    // Entries run through all 8 rows of a colour before the next, so 32 / 8 = 4 full colours lie
    // above the first visible row.
    bench.Widget(Page::kScrollId)->value = 32;
    EXPECT_TRUE(QVFpage::Find("HeadsDiagnostics")->OnCommand(Page::kScrollId, false));
    EXPECT_STREQ(bench.Widget(Page::kFirstLedId)->rawText, "5.1 [1/3] ");
}

TEST(HeadsDiagnostics, JobColumnsAndButtons) {
    PageBench bench({.model = "12", .level = 3});
    EngineState restore;
    readyLayout(2, 1);
    setParm("Status.HeadsPower", 0);
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    // The literal is split because a hex escape takes in every hex digit that follows: "\xB0C"
    // would be read as one escape. The two bytes are the degree sign in UTF-8.
    EXPECT_EQ(bench.Widget(Page::kHeaderLineId)->rawText, std::string(" Status|Serial|Encoder|\xC2\xB0" "C"));
    for (int id : {Page::kReinitId, Page::kBoardsPowerId, Page::kHeadsPowerId}) EXPECT_NE(bench.Widget(id), nullptr) << id;
    EXPECT_EQ(bench.Widget(Page::kHeaderLineId)->tabStops[3], 0x230002u);

    JobState = 5;
    // Row 1 is colour 2 on port 12, which is controller index 0 and board index 1 in these tables.
    TransferRates[0][1] = 42;
    TransferCounts[0][1] = 3;
    bench.Tick();  // the page is declared again for the job
    bench.Tick();
    EXPECT_STREQ(bench.Widget(Page::kHeaderLineId)->rawText, " Status|Speed|Errors");
    for (int id : {Page::kReinitId, Page::kBoardsPowerId, Page::kHeadsPowerId}) EXPECT_EQ(bench.Widget(id), nullptr) << id;
    EXPECT_EQ(bench.Widget(Page::kSpeedTestId)->on, 1);
    EXPECT_EQ(bench.Widget(Page::kHeaderLineId)->tabStops[0], 0xEB0000u);
    // The job view has three columns instead of four, so the fourth tab stop must be cleared, not
    // left from the view before.
    EXPECT_EQ(bench.Widget(Page::kHeaderLineId)->tabStops[3], 0u);
    EXPECT_EQ(rowText(bench, 1), " Ready|42 MB/s| 3");

    JobState = 0;
    bench.Tick();
    bench.Tick();
    EXPECT_EQ(bench.Widget(Page::kSpeedTestId)->on, 0);

    // Enabling by firmware update, heads state and board power; the heads power button hides at -1.
    struct Case {
        bool updating;
        int heads, powered, headsPower;
        int powerEnabled, headsVisible, reinitEnabled;
    };
    // A firmware update locks only the two power buttons. Reinit and speed test share one
    // condition, heads state 3 with board power on, and stay enabled during the update.
    const Case cases[] = {{false, 3, 1, 0, 1, 1, 1}, {true, 3, 1, 1, 0, 1, 1}, {false, 2, 1, 0, 1, 1, 0},
                          {false, 3, 0, 0, 1, 1, 0}, {false, 3, 1, -1, 1, 0, 1}};
    for (const Case& c : cases) {
        BoardsUpdating = c.updating;
        HeadsState = c.heads;
        setParm("Status.BoardsPower", c.powered);
        setParm("Status.HeadsPower", c.headsPower);
        bench.Tick();
        EXPECT_EQ(bench.Widget(Page::kBoardsPowerId)->enabled, c.powerEnabled) << c.updating << c.heads << c.powered;
        EXPECT_EQ(bench.Widget(Page::kHeadsPowerId)->enabled, c.powerEnabled) << c.updating;
        EXPECT_EQ(bench.Widget(Page::kHeadsPowerId)->visible != 0, c.headsVisible != 0) << c.headsPower;
        EXPECT_EQ(bench.Widget(Page::kReinitId)->enabled, c.reinitEnabled) << c.heads << c.powered;
        EXPECT_EQ(bench.Widget(Page::kSpeedTestId)->enabled, c.reinitEnabled) << c.heads << c.powered;
    }
}

TEST(HeadsDiagnostics, PowerButtonsAndControllerCommands) {
    PageBench bench({.model = "12", .level = 3});
    EngineState restore;
    readyLayout(2, 2);
    setParm("Status.HeadsPower", 0);
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    // Showing the page sends this command with 1000, and leaving it sends 0, as the end of the
    // test checks.
    EXPECT_EQ(bench.Trace().Lines("QVHC_Command41"), std::vector<std::string>{"QVHC_Command41(1000)"});

    // Heads power on (held): masks from the ports (colours 1, 2 on boards 1, 2 of controllers 1, 2), then
    // opcode 47; off with a touch.
    for (auto& mask : BoardMask) mask = 0;
    ASSERT_TRUE(bench.Touch(Page::kHeadsPowerId));
    EXPECT_EQ(parm("Status.HeadsPower"), 0) << "a touch does not switch on";
    // Switching on takes a long press, while a touch is enough to switch off.
    ASSERT_TRUE(bench.Hold(Page::kHeadsPowerId, 3100));
    ASSERT_TRUE(bench.Release(Page::kHeadsPowerId));
    EXPECT_EQ(parm("Status.HeadsPower"), 1);
    // Boards 1 and 2 set bits 0 and 1, so the mask is 1 + 2 = 3. Controller 3 stays at 0 although
    // its ports are set, because only the heads within the two rows count.
    EXPECT_EQ(BoardMask[0].load(), 3);
    EXPECT_EQ(BoardMask[1].load(), 3);
    EXPECT_EQ(BoardMask[2].load(), 0);
    ASSERT_TRUE(bench.Touch(Page::kHeadsPowerId));
    EXPECT_EQ(BoardMask[0].load(), 0);
    EXPECT_EQ(bench.Trace().Lines("QVHC_Command47"), (std::vector<std::string>{"QVHC_Command47(1)", "QVHC_Command47(0)"}));

    // Board power off, then on (held); reinit.
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(Page::kBoardsPowerId));
    EXPECT_EQ(parm("Status.BoardsPower"), 0);
    ASSERT_TRUE(bench.Hold(Page::kBoardsPowerId, 3100));
    ASSERT_TRUE(bench.Release(Page::kBoardsPowerId));
    EXPECT_EQ(parm("Status.BoardsPower"), 1);
    HEAD_SetState(0);  // ends the initialisation the power-on started (no machine here)
    bench.Tick();
    ASSERT_TRUE(bench.Touch(Page::kReinitId));
    // Switching the power off gives the first two entries, with the heads stopped before the
    // output is dropped. The held power-on gives state 1, the test's own call above gives 0, and
    // the reinit button gives 2.
    const std::vector<std::string> expected = {"HEAD_SetState(0)", "CTRL_SetOutput(68, 0)", "HEAD_SetState(1)",
                                               "HEAD_SetState(0)", "HEAD_SetState(2)"};
    std::vector<std::string> sent;
    // rfind with position 0 can match only at the start, which makes it a prefix test. Other
    // traced calls are left out, so the order is compared for these two functions alone.
    for (const auto& line : bench.Trace().Lines())
        if (line.rfind("HEAD_SetState", 0) == 0 || line.rfind("CTRL_SetOutput", 0) == 0) sent.push_back(line);
    EXPECT_EQ(sent, expected);
    // Ends the initialisation that the reinit button requested, before the page is left.
    HEAD_SetState(0);

    bench.Trace().Clear();
    bench.Show("Info_EnvHistory");
    EXPECT_EQ(bench.Trace().Lines("QVHC_Command41"), std::vector<std::string>{"QVHC_Command41(0)"});
}

// "Speed test" waits on the UI thread with limits: a job that never starts or never stops gives up with a log line.
TEST(HeadsDiagnostics, SpeedTestWaitsAreBounded) {
    PageBench bench({.model = "12", .level = 3});
    EngineState restore;
    readyLayout(1, 1);
    printengine::SetTimeScale(1000);  // 10 s in 10 ms
    auto* page = static_cast<Page*>(QVFpage::Find("HeadsDiagnostics"));
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    struct Case {
        const char* what;
        int jobBefore;
        bool starts;
        int jobAfter;
        const char* logLine;
    };
    // With a job running, the button asks for a stop instead of a start: state 5 becomes 6, and as
    // nothing here takes it further the wait runs out. At this scale the 30 s limit passes in 30
    // ms.
    const Case cases[] = {{"starts", 0, true, 1, nullptr},
                          {"never starts", 0, false, 0, "the job did not start within 10 s"},
                          {"stop never ends", 5, false, 6, "the job did not stop within 30 s"}};
    for (const Case& c : cases) {
        JobState = c.jobBefore;
        bench.Tick();
        bench.Tick();
        int started = 0;
        // The hook reports success even when the job never starts, so the page has to find that
        // out by waiting. It refers to locals of this pass and must be replaced or cleared before
        // the page could call it later.
        page->startSpeedTest = [&] {
            ++started;
            if (c.starts) JobState = 1;
            return true;
        };
        qvtest::LogRingCapture log;
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(bench.Touch(Page::kSpeedTestId)) << c.what;
        // This is real time: the scaled limits take milliseconds, while an unscaled wait of 10 s
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << c.what;
        EXPECT_EQ(JobState.load(), c.jobAfter) << c.what;
        // A running job must be stopped without starting a new test, so the hook is not called in
        // the last case.
        EXPECT_EQ(started, c.jobBefore ? 0 : 1) << c.what;
        if (c.logLine) { EXPECT_TRUE(logged(log, c.logLine)) << c.what; }
    }
    page->startSpeedTest = nullptr;
}

TEST(HeadsDiagnostics, Golden) {
    PageBench bench({.model = "12", .level = 5});
    EngineState restore;
    readyLayout(8, 8);
    setParm("Status.HeadsPower", 1);
    // Each board gets its own temperature, from 30.0 on board 1 to 30.7 on board 8, so a mixed-up
    // column would show in the picture.
    for (int k = 0; k < 8; ++k)
        for (int b = 0; b < 8; ++b) HeadTemperatures[10 * (k + 1) + b + 1] = 3000 + 10 * b;
    // Overtemperature on controller 3, board 4, which is port 34: the head of colour 4 in row 3,
    // entry 3 * 8 + 2 = 26. It puts one error row among the ready ones.
    BoardErrorFlags[2][3] = 1u << 14;
    ASSERT_TRUE(bench.Show("HeadsDiagnostics"));
    bench.Tick();
    const auto result = bench.MatchesGolden("heads_diagnostics");
    EXPECT_TRUE(result.ok) << result.message;
}
