// The system settings page: its rows per access level, which edits restart the network services (and the
// warning a connected RIP gets first, with a Python client on the data port in a private network namespace),
// and the date and time shown and set: UTC on the embedded edition, local time and no clock call elsewhere.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/skin.h"
#include "info_pages_test.h"
#include "log_capture.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_ports.h"
#include "page_bench.h"
#include "pages/system_settings_page.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;

// The result of Find is dereferenced unchecked, so call this only while a bench is alive and the
// page is registered. The tests that use it show the page first.
UI_PAGE_SystemSettings& page() { return *static_cast<UI_PAGE_SystemSettings*>(QVFpage::Find("SystemSettings")); }

// Turns a UTC calendar time into epoch seconds. timegm ignores the process's time zone, so
// expected values stay the same while a test switches to Tokyo or Los Angeles. tm counts years
// from 1900 and months from 0, hence the two subtractions.
std::int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// The embedded edition (or not) and the clock calls recorded, answered with code.
class Clock {
public:
    // Both settings are global and outlive a statement, so a test holds one Clock for as long as
    // it needs them. The runner joins the arguments with single spaces, so a command can be
    // compared as one string, and runs nothing. The mutex covers a runner called from another
    // thread than the test's.
    explicit Clock(bool embedded) {
        SetEmbeddedEditionOverride(embedded);
        SetSystemActionRunner([this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(mutex_);
            std::string line;
            for (const std::string& a : arguments) line += (line.empty() ? "" : " ") + a;
            calls_.push_back(line);
            return code;
        });
    }
    // The runner holds this object's address, so it has to be removed before the members go.
    ~Clock() {
        SetSystemActionRunner({});
        SetEmbeddedEditionOverride(std::nullopt);
    }
    // Hands over the recorded date commands and forgets everything recorded so far, other commands
    // included, so a second call returns only what came after the first.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& c : calls_)
            if (c.starts_with("date ")) out.push_back(c);
        calls_.clear();
        return out;
    }
    // The answer given to the commands: 0 stands for success, and a test sets another value before
    // the edit that should fail.
    std::int32_t code = 0;

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The exact command the page must issue: midnight of 20 March 2026 UTC gives "date -u -s
// @1773964800.000".
std::string setTo(std::int64_t seconds) { return fmt::format("date -u -s @{}.000", seconds); }

}  // namespace

TEST(SystemSettings, NineRowsOnlyForTheHighestLevel) {
    PageBench bench;
    for (int level : {0, 3, 4, 5}) {
        bench.SetLevel(level);
        ASSERT_TRUE(bench.Show("SystemSettings"));
        // The value ids in order from top to bottom. They are not consecutive: 1455 sits between
        // 231 and 232, while the labels run from 1623 to 1631 without a gap.
        const std::vector<int> values = {227, 228, 229, 230, 231, 1455, 232, 233, 234};
        // Below level 5 the last row, label 1631 with value 234, must be missing altogether, so
        // both lookups have to give null there.
        const int rows = level >= 5 ? 9 : 8;
        for (int r = 0; r < 9; ++r) {
            QVFwidget* label = bench.Widget(1623 + r);
            QVFwidget* value = bench.Widget(values[r]);
            EXPECT_EQ(label != nullptr, r < rows) << level << " " << r;
            EXPECT_EQ(value != nullptr, r < rows) << level << " " << values[r];
            if (label && value) {
                EXPECT_EQ(label->y, value->y) << values[r];
                // Rows are 0.7 cells apart and start 0.7 cells below the margin, so row 8 lies at
                // 6.3 cell heights. The cast drops the fraction.
                EXPECT_EQ(value->y, static_cast<int>(bench.Panel().GridMarginY() + (0.7 + 0.7 * r) *
                                                                                        bench.Panel().CellHeight()));
            }
        }
        EXPECT_NE(bench.Dump(226).find(" on=1 "), std::string::npos) << "the menu entry is lit";
    }
}

TEST(SystemSettings, ShowsTheClockInUtcOnTheEmbeddedEditionElseLocal) {
    PageBench bench;
    infotest::UtcZone zone("Asia/Tokyo");
    infotest::WallClock wall(utc(2026, 3, 20, 23, 30, 5));
    struct Case {
        bool embedded;
        const char* date;
        const char* time;
    };
    // Tokyo is nine hours ahead, so 23:30:05 on the 20th is 08:30:05 on the 21st there: a wrong
    // choice of zone shows in both fields. The zone is Tokyo in both cases, which proves that the
    // embedded edition ignores it.
    const Case cases[] = {{true, "20/03/2026", "23:30:05"}, {false, "21/03/2026", "08:30:05"}};
    for (const Case& c : cases) {
        Clock clock(c.embedded);
        ASSERT_TRUE(bench.Show("SystemSettings"));
        bench.Tick();
        EXPECT_EQ(infotest::TextOf(bench, 232), c.date);
        EXPECT_EQ(infotest::TextOf(bench, 233), c.time);
    }
}

TEST(SystemSettings, DateAndTimeEditsSetTheClockOnTheEmbeddedEditionOnly) {
    PageBench bench;
    ASSERT_TRUE(bench.Show("SystemSettings"));
    struct Case {
        const char* what;
        const char* zone;
        bool embedded;
        std::int64_t now;
        int id;
        const char* typed;  // the field's text ("" leaves the value 0)
        std::vector<std::string> calls;
    };
    const std::int64_t late = utc(2026, 3, 20, 23, 59, 30), early = utc(2026, 3, 20, 0, 0, 30);
    // Dates are typed as ddmmyy and times as hhmmss. An edit of one keeps the other in UTC: at the
    // late instant Tokyo is already on the 21st, at the early one Los Angeles is still on the
    // 19th, so a detour through local time could move the day. 29 February does not exist in 2026
    // and rolls over to 1 March. Zero means no date, but a valid time.
    const Case cases[] = {
        {"date 0 does nothing", "UTC", true, late, 232, "", {}},
        {"date in UTC", "UTC", true, late, 232, "150326", {setTo(utc(2026, 3, 15, 23, 59, 30))}},
        {"date east of UTC, late", "Asia/Tokyo", true, late, 232, "150326", {setTo(utc(2026, 3, 15, 23, 59, 30))}},
        {"date west of UTC, late", "America/Los_Angeles", true, late, 232, "150326",
         {setTo(utc(2026, 3, 15, 23, 59, 30))}},
        {"date east of UTC, early", "Asia/Tokyo", true, early, 232, "010126", {setTo(utc(2026, 1, 1, 0, 0, 30))}},
        {"date west of UTC, early", "America/Los_Angeles", true, early, 232, "290226",
         {setTo(utc(2026, 3, 1, 0, 0, 30))}},
        {"time 0 sets midnight", "UTC", true, late, 233, "000000", {setTo(utc(2026, 3, 20, 0, 0, 0))}},
        {"time", "Asia/Tokyo", true, early, 233, "123456", {setTo(utc(2026, 3, 20, 12, 34, 56))}},
        {"no date off the embedded edition", "UTC", false, late, 232, "150326", {}},
        {"no time off the embedded edition", "UTC", false, late, 233, "123456", {}},
    };
    for (const Case& c : cases) {
        infotest::UtcZone zone(c.zone);
        Clock clock(c.embedded);
        infotest::WallClock wall(c.now);
        QVFparm* parm = QVFparm::GetById(c.id);
        ASSERT_NE(parm, nullptr);
        // Clears what an earlier case left in the field; with an empty text this 0 is the value
        // the page sees.
        parm->SetValue(0, false);
        if (*c.typed) { ASSERT_TRUE(parm->SetText(c.typed, false)) << c.what; }
        EXPECT_TRUE(page().OnCommand(c.id, false)) << c.what;
        EXPECT_EQ(clock.Take(), c.calls) << c.what;
        // Checked only where the clock was set; in the other cases the field's value after the
        // edit is left open.
        if (c.embedded && !c.calls.empty()) { EXPECT_EQ(parm->Value(), 0) << c.what << ": the field was emptied"; }
    }
}

TEST(SystemSettings, ARefusedClockSetIsLoggedWithItsError) {
    PageBench bench;
    ASSERT_TRUE(bench.Show("SystemSettings"));
    Clock clock(true);
    clock.code = 7;
    infotest::WallClock wall(utc(2026, 3, 20, 10, 0, 0));
    qvtest::LogRingCapture log;
    // 10:10:10 is 36610 seconds after midnight, the number in the first expected log line. The
    // time is edited before the date, which fixes the order of the lines.
    QVFparm::GetById(233)->SetText("101010", false);
    EXPECT_TRUE(page().OnCommand(233, false));
    QVFparm::GetById(232)->SetText("101026", false);
    // A refused command still counts as handled: OnCommand returns true and the error goes to the
    // log alone.
    EXPECT_TRUE(page().OnCommand(232, false));
    EXPECT_EQ(clock.Take().size(), 2u);
    std::vector<std::string> lines;
    for (const std::string& line : log.Texts())
        if (line.starts_with("ID_")) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"ID_TIME: 36610", "ID_TIME: SetSystemTime() failed err=7",
                                               "ID_DATE: SetSystemTime() failed err=7"}));
    // The fields go on showing the clock.
    bench.Tick();
    // The typed 10:10:10 is gone and the held wall clock is shown again. No zone is set because
    // the embedded edition shows UTC.
    EXPECT_EQ(infotest::TextOf(bench, 233), "10:00:00");
}

TEST(SystemSettings, NetworkEditsRestartTheServicesAfterWarningAConnectedRip) {
    QVTEST_IN_PRIVATE_NETWORK();
    PageBench bench;
    ASSERT_TRUE(bench.Show("SystemSettings"));
    // The language, the printer name and the gateway are left to the main window or to the next start.
    struct Case {
        int id;
        bool handled, restarts;
    };
    const Case cases[] = {{227, false, false}, {228, false, false}, {229, true, true}, {230, true, true},
                          {231, false, false}, {1455, true, true},  {234, true, false}};
    // No client is connected yet, so these edits go through without a warning to answer. The
    // starts are counted as a difference, since the counter runs on from edit to edit.
    for (const Case& c : cases) {
        const int before = NETW_StartCount();
        EXPECT_EQ(page().OnCommand(c.id, false), c.handled) << c.id;
        EXPECT_EQ(NETW_StartCount() - before, c.restarts ? 1 : 0) << c.id;
    }

    // A RIP on the data port: the page says first that its connection goes.
    auto rip = bench.Aside([] {
        // The client blocks in recv until the server closes the connection, which reads as an
        // empty result and prints "closed". After 20 seconds without that, Python's error lands in
        // the output through 2>&1 and fails the comparison below.
        return qvtest::run("/usr/bin/python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', 9100)); "
                           "s.settimeout(20); print('closed' if s.recv(1) == b'' else 'data')\" 2>&1");
    });
    // The edit must not run before the server has noticed the client, or it would restart the
    // services without the warning.
    ASSERT_TRUE(bench.Until([] { return NETW_IsRipConnected(); }));
    const int before = NETW_StartCount();
    // OnCommand waits for the answer to its box, so it runs aside and leaves the test free to read
    // the box and answer it.
    auto done = bench.Aside([] { return page().OnCommand(230, false); });
    EXPECT_EQ(infotest::BoxText(bench, "The RIP connection is closed"), "The RIP connection is closed");
    EXPECT_EQ(NETW_StartCount(), before) << "nothing restarts before the warning is answered";
    ASSERT_TRUE(bench.AnswerBox(0));
    // Waits for the edit to finish before the start count is read again.
    EXPECT_TRUE(bench.Result(done));
    EXPECT_EQ(NETW_StartCount(), before + 1);
    const qvtest::CommandResult r = bench.Result(rip);
    EXPECT_EQ(r.output, "closed\n");
    NETW_Stop();
    QVFhttp::Stop();
}

// A value that is a translation key is shown as its translation, without its brackets where the table has none
// (as a choice is); any other text as it is.
TEST(SystemSettings, TranslationKeysShowWithoutTheirBrackets) {
    PageBench bench({.level = 5});
    struct Case {
        int id;
        const char* value;
        const char* shown;
    };
    const Case cases[] = {{227, "<English>", "English"}, {227, "<Deutsch>", "Deutsch"}, {228, "Line 3", "Line 3"}};
    for (const Case& c : cases) {
        ASSERT_TRUE(QVFparm::GetById(c.id)->SetText(c.value, false)) << c.value;
        ASSERT_TRUE(bench.Show("SystemSettings"));
        QVFwidget* field = bench.Widget(c.id);
        ASSERT_NE(field, nullptr);
        // The drawn text is judged by its width, so there must be exactly one to measure.
        ASSERT_EQ(field->drawnTexts.size(), 1u) << c.value;
        CDC dc;
        dc.CreateCompatibleDC(nullptr);
        // The expected width has to be measured in the font the field was drawn with; in another
        // size even the right text would differ.
        dc.SelectObject(Skin().fonts[(field->flags & UI_SMALL) ? kFontSmall : kFontMedium]);
        // Brackets left around the word would make the drawn rectangle wider than the expected
        // text.
        EXPECT_EQ(field->drawnTexts[0].right - field->drawnTexts[0].left, dc.GetTextExtent(c.shown, -1).cx) << c.value;
    }
}

TEST(SystemSettings, LooksAsDesigned) {
    PageBench bench({.model = "12", .level = 5});
    infotest::UtcZone zone("UTC");
    // The page shows the date and time, so zone and clock are fixed to keep the picture the same
    // on each run. Level 5 brings in the ninth row.
    infotest::WallClock wall(utc(2026, 3, 20, 9, 41, 0));
    ASSERT_TRUE(bench.Show("SystemSettings"));
    bench.Tick();
    const pagetest::GoldenResult r = bench.MatchesGolden("system_settings");
    EXPECT_TRUE(r.ok) << r.message;
}
