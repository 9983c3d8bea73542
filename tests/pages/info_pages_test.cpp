// The information pages: the environment charts (probed in the picture by Pillow), the printed jobs newest
// first and the installed and replaced heads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/data/head_list.h"
#include "app/data/head_records.h"
#include "app/kvr_app.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "info_pages_test.h"
#include "page_bench.h"
#include "pages/info_env_history_page.h"
#include "pages/info_installed_heads_page.h"
#include "pages/info_printed_jobs_page.h"
#include "test_util.h"

namespace {

using infotest::Dark;
using infotest::Oracle;
using infotest::Probe;
using pagetest::PageBench;

constexpr std::int64_t kDay0 = 20000;  // 4 October 2024
constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kQuarter = 900;

// Quarters count from midnight: at(2, 10) is 02:30 on 6 October 2024, since 10 * 900 s are two and
// a half hours.
std::int64_t at(int day, int quarter) { return (kDay0 + day) * kDaySeconds + quarter * kQuarter; }

// The leading space lets samples be appended one after another to the oracle's argument string.
std::string sample(int day, int quarter, int temperature, int humidity) {
    return fmt::format(" {},{},{}", at(day, quarter), temperature, humidity);
}


// Sets the scroll bar's value and sends its command straight to the page, so no touch coordinates
// are involved. The position is not clamped here, which lets a test go past the last full screen.
void scrollTo(PageBench& bench, const char* page, int position) {
    bench.Widget(156)->value = position;
    QVFpage::Find(page)->OnCommand(156, false);
    bench.Pump();
}

// Three days of samples: a temperature of 25 from 02:30 to 05:00 without the sample at 03:45, then 25 again
// and a humidity of 20 from 10:00 to 12:30, a temperature byte of 255 at 15:00 after a 25.
std::string threeDays() {
    std::string s = "envlog envlog.dat";
    // One sample each on day 0 and day 1 is enough to make them days of their own, so the log
    // covers three.
    s += sample(0, 10, 22, 50) + sample(1, 10, 23, 50);
    for (int q = 10; q <= 20; ++q)
        if (q != 15) s += sample(2, q, 25, 50);
    for (int q = 40; q <= 50; ++q) s += sample(2, q, 25, 20);
    // Quarters 59 and 60 are 14:45 and 15:00. The 25 gives the 255 a neighbour to be joined to, so
    // a curve leaving its frame would show between them.
    s += sample(2, 59, 25, 0) + sample(2, 60, 255, 0);
    return s;
}

}  // namespace

// The page reads the log at most once per quarter hour, so each new log needs a later clock before
// it can appear: quarter 72 for the missing log, 73 for the three days, 74 for the late samples.
// Setting the clock back, or leaving it where it is, would test the old data.
TEST(InfoEnvHistory, ChartsFromTheEnvironmentLog) {
    PageBench bench;
    infotest::WallClock clock(at(2, 72));  // day 2, 18:00
    const std::string png = (bench.Folder() / "env.png").string();

    // No log: empty charts, no date.
    ASSERT_TRUE(bench.Show("Info_EnvHistory"));
    EXPECT_EQ(UI_PAGE_Info_EnvHistory::DayCount(), 0);
    EXPECT_EQ(infotest::TextOf(bench, 1623), "");

    Oracle(threeDays());
    clock.Set(at(2, 73));
    ASSERT_TRUE(bench.Show("Info_EnvHistory"));
    EXPECT_EQ(UI_PAGE_Info_EnvHistory::DayCount(), 3);
    // Days are indexed from the oldest, so with three of them the page opens on the newest, index
    // 2.
    EXPECT_EQ(UI_PAGE_Info_EnvHistory::ShownDay(), 2);
    // The trailing space belongs to the widget's text.
    EXPECT_EQ(infotest::TextOf(bench, 1623), "06/10/24 ");
    EXPECT_NE(bench.Dump(156).find("vis=1"), std::string::npos);
    ASSERT_TRUE(bench.Screenshot(png));
    struct Point {
        const char* what;
        int x, y;
        std::string expected;  // "dark", "light" or an exact colour
    };
    // An hour is 24 pixels wide starting at x 180, so a quarter is 6. 02:45 lies at 180 + 2.75 *
    // 24 = 246, and x 250 falls on the line from there to 03:00 at 252. The missing 03:45 would be
    // at 270, 12:30 is at 480, and 14:45 and 15:00 are at 534 and 540.
    const Point points[] = {
        {"humidity band 55", 700, 397, "255,255,220"},
        {"humidity band 31", 500, 517, "255,255,28"},
        {"temperature band 22", 700, 221, "220,220,255"},
        {"temperature band 28", 700, 158, "255,220,220"},
        {"hour line 20", 180 + 24 * 20, 240, "160,160,160"},
        {"temperature 25 at 02:45", 250, 189, "dark"},
        {"no segment into or out of the missing 03:45", 270, 189, "light"},
        {"humidity 20 drawn on the 30 line", 450, 519, "dark"},
        {"no humidity after 12:30", 500, 519, "255,255,28"},
        {"a byte of 255 stays inside its frame", 534, 50, "light"},
        {"nor above it", 535, 30, "light"},
    };
    // All points go into one call, so Python starts once; the answers come back in the order of
    // the points.
    std::vector<std::pair<int, int>> where;
    for (const Point& p : points) where.emplace_back(p.x, p.y);
    const std::vector<std::string> seen = Probe(png, where);
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(seen.size(), std::size(points));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Point& p = points[i];
        if (p.expected == "dark")
            EXPECT_TRUE(Dark(seen[i])) << p.what << ": " << seen[i];
        else if (p.expected == "light")
            EXPECT_FALSE(Dark(seen[i])) << p.what << ": " << seen[i];
        else
            EXPECT_EQ(seen[i], p.expected) << p.what;
    }
    // Compared while the three days are still on screen, before the log is written anew.
    const pagetest::GoldenResult golden = bench.MatchesGolden("info_env_history");
    EXPECT_TRUE(golden.ok) << golden.message;

    // Samples of a later quarter hour: not read again within this one, read at the next redraw after it.
    Oracle("envlog envlog.dat" + sample(2, 74, 30, 50) + sample(2, 75, 30, 50));
    // The clock still stands in quarter 73, so this redraw has to keep the samples it already has.
    ASSERT_TRUE(bench.Show(nullptr));
    ASSERT_TRUE(bench.Screenshot(png));
    // Quarters 74 and 75 are at x 624 and 630, so 627 is halfway along the segment joining the two
    // new samples. At 30 degrees it runs at y 144, well above the 189 of the 25 degree curve.
    EXPECT_FALSE(Dark(Probe(png, {{627, 144}}).at(0)));
    clock.Set(at(2, 74));
    ASSERT_TRUE(bench.Show(nullptr));
    ASSERT_TRUE(bench.Screenshot(png));
    EXPECT_TRUE(Dark(Probe(png, {{627, 144}}).at(0)));

    // The scroll bar picks the day.
    scrollTo(bench, "Info_EnvHistory", 0);
    EXPECT_EQ(UI_PAGE_Info_EnvHistory::ShownDay(), 0);
    EXPECT_EQ(infotest::TextOf(bench, 1623), "04/10/24 ");
}

// Every case starts from a removed log and moves the clock one quarter on, so the page reads
// exactly that case's file. What is checked is the number of days it makes of it: samples out of
// order still give two days, while one about 4000 days ahead adds none.
TEST(InfoEnvHistory, DamagedOrOddLogsKeepTheDayListBounded) {
    PageBench bench;
    // Later than any quarter hour of the other tests: the page keeps its day rows for the whole process.
    infotest::WallClock clock(at(5, 10));
    struct Case {
        const char* what;
        // Either raw bytes or oracle arguments describe the log; the field left empty is skipped.
        std::string bytes;  // of envlog.dat; empty: samples written by the oracle
        std::string samples;
        int days;
    };
    const std::string one = "envlog envlog.dat" + sample(1, 4, 21, 40);
    const Case cases[] = {
        {"7 bytes", std::string(7, '\x01'), "", 0},
        {"one record and a torn one", "", one, 1},
        {"out of order", "", "envlog envlog.dat" + sample(1, 4, 21, 40) + sample(0, 4, 21, 40), 2},
        {"far in the future", "", "envlog envlog.dat" + sample(1, 4, 21, 40) + sample(4000, 4, 21, 40), 1},
    };
    int quarter = 10;
    for (const Case& c : cases) {
        std::filesystem::remove(bench.Folder() / "envlog.dat");
        if (!c.bytes.empty()) qvtest::writeFile(bench.Folder() / "envlog.dat", c.bytes);
        if (!c.samples.empty()) Oracle(c.samples);
        // A record takes 8 bytes, so 4 more leave half a record at the end, which must not become
        // a day. The 7 bytes of the first case are one short of a single record.
        if (std::string(c.what) == "one record and a torn one") {
            std::string bytes = qvtest::readFile(bench.Folder() / "envlog.dat");
            qvtest::writeFile(bench.Folder() / "envlog.dat", bytes + std::string(4, '\x02'));  // 12 bytes
        }
        // Runs through quarters 11 to 14. Without the step, the second case onwards would still
        // show the result of the first.
        clock.Set(at(5, ++quarter));
        ASSERT_TRUE(bench.Show("Info_EnvHistory")) << c.what;
        EXPECT_EQ(UI_PAGE_Info_EnvHistory::DayCount(), c.days) << c.what;
    }
}

namespace {

// The record starts zeroed, so a name shorter than the field ends in a null, while a longer one
// fills the field and has no terminator at all. Another test relies on the latter.
PrintJobRecord job(const std::string& name, std::int64_t start, int lengthMm) {
    PrintJobRecord r{};
    std::memcpy(r.Name, name.data(), std::min(name.size(), sizeof r.Name));
    r.StartTime = start;
    r.EndTime = start + 600;
    r.PrintedLength = lengthMm;
    return r;
}

}  // namespace

TEST(InfoPrintedJobs, NewestFirstAndTheOldestOnTheLastFilledRow) {
    const infotest::UtcZone utc;
    PageBench bench;
    KvrApp& app = bench.App();
    const std::int64_t start = at(0, 0);
    // The jobs start an hour apart and grow by 1.5 m each, so every row has a time, a length and a
    // name of its own, and a shifted row cannot match by chance.
    for (int i = 1; i <= 30; ++i) {
        app.StorePrintJob(job(fmt::format("job {}", i), start + i * 3600, i * 1500), true);
        // This record and the one with start time 0 are stored among the real jobs but must not be
        // listed: 32 are stored and 30 are counted.
        if (i == 10) app.StorePrintJob(job("#IDLE#", start + i * 3600 + 60, 0), true);
        if (i == 20) app.StorePrintJob(job("never started", 0, 0), true);
    }
    // A name filling its field without a terminator.
    ASSERT_TRUE(bench.Show("Info_PrintedJobs"));
    EXPECT_EQ(bench.Widget(156)->totalCount, 30);
    EXPECT_EQ(bench.Widget(156)->visibleCount, 24);
    EXPECT_NE(infotest::TextOf(bench, 1582).find("|"), std::string::npos);
    struct Row {
        int position, row;
        std::string text;  // empty: an empty row
    };
    const auto text = [&](int i) {
        // The length is stored in millimetres and shown in metres: job 7 has 10500 and reads 10.5.
        return fmt::format("  {}|{:.1f}  |  job {}", FormatDateTime(nullptr, DT_DATE | DT_HOURS_MINUTES, start + i * 3600, 0),
                           i * 1.5, i);
    };
    // The job in a row is 30 - position - row. Position 6 is the last full screen, with job 1 on
    // row 23; one step further that row gets 30 - 7 - 23 = 0 and stays empty.
    const Row rows[] = {
        {0, 0, text(30)}, {0, 1, text(29)}, {0, 23, text(7)}, {6, 0, text(24)}, {6, 23, text(1)}, {7, 23, ""},
    };
    for (const Row& r : rows) {
        scrollTo(bench, "Info_PrintedJobs", r.position);
        EXPECT_EQ(infotest::TextOf(bench, 1583 + r.row), r.text) << r.position << " " << r.row;
    }
    // The page still stands at position 7, showing jobs 23 to 1, which is the stretch where both
    // unlisted records would turn up.
    for (int id = 1583; id < 1583 + 24; ++id) {
        EXPECT_EQ(infotest::TextOf(bench, id).find("#IDLE#"), std::string::npos);
        EXPECT_EQ(infotest::TextOf(bench, id).find("never started"), std::string::npos);
    }
    // Back to the top, because the picture is compared in that position.
    scrollTo(bench, "Info_PrintedJobs", 0);
    const pagetest::GoldenResult golden = bench.MatchesGolden("info_printed_jobs");
    EXPECT_TRUE(golden.ok) << golden.message;
}

TEST(InfoPrintedJobs, ANameOrOrderWithoutTerminatorIsCutAtItsField) {
    // 200 characters overfill the 128 of the name field, so nothing in the record marks the end of
    // the name.
    std::vector<PrintJobRecord> jobs = {job(std::string(200, 'N'), at(0, 4), 1000)};
    std::memset(jobs[0].Order, 'O', sizeof jobs[0].Order);
    const std::string row = UI_PAGE_Info_PrintedJobs::RowText(jobs, 0);
    EXPECT_NE(row.find("|  " + std::string(128, 'N')), std::string::npos);
    // A 129th N would mean that the text had run on past its field.
    EXPECT_EQ(row.find(std::string(129, 'N')), std::string::npos);
    // An index past the last job gives an empty row, which is how the rows below the oldest job
    // stay blank.
    EXPECT_EQ(UI_PAGE_Info_PrintedJobs::RowText(jobs, 1), "");
}

namespace {

// Both texts are cut to their fields and always terminated by snprintf. The installed flag stays 0
// from the zeroed record, so a 1 found later was set by the code under test.
HeadRecord head(int serial, const char* serialText, const char* code, std::int64_t first, std::int64_t last) {
    HeadRecord r{};
    r.serial = serial;
    std::snprintf(r.serialText, sizeof r.serialText, "%s", serialText);
    std::snprintf(r.waveformCode, sizeof r.waveformCode, "%s", code);
    r.firstSeen = static_cast<std::int32_t>(first);
    r.lastSeen = static_cast<std::int32_t>(last);
    return r;
}

}  // namespace

TEST(InfoInstalledHeads, PositionsThenReplacedHeadsWithTheirInk) {
    struct UsedInkCase {
        const char* code;
        const char* expected;
    };
    // The colour number follows the last '#', so "Dupont#A#3" keeps its inner one. Without a
    // usable number only the ink name remains: 25 has no colour name here, and "Ink#" has no
    // number.
    const UsedInkCase inks[] = {
        {"Dupont A2500#24", "Dupont A2500 - Flavine"},
        {"Dupont A2500#0", "Dupont A2500 - Unused"},
        {"Dupont A2500#25", "Dupont A2500"},
        {"Dupont#A#3", "Dupont#A - Red"},
        {"NoColourCode", "NoColourCode"},
        {"Ink#", "Ink"},
    };
    for (const UsedInkCase& c : inks)
        EXPECT_EQ(UI_PAGE_Info_Installed_Heads::UsedInk(head(1, "", c.code, 0, 0)), c.expected) << c.code;

    HeadList heads;
    // Sized before any pointer is taken: atPosition points into this vector, and a later resize
    // could leave those pointers dangling.
    heads.records.resize(4);
    std::snprintf(ColumnInks[0].inkName, sizeof ColumnInks[0].inkName, "%s", "Dupont A2500");
    ColumnInks[0].colourIndex = 8;
    const std::int64_t first = at(0, 0), last = at(2, 0);
    heads.records[0] = head(12340001, "1234-0001", "Dupont A2500#8", first, last);
    // It sits at a position but has no serial text. Its position therefore reads "Not found", and
    // the record turns up among the replaced heads with an empty serial.
    heads.records[1] = head(12340002, "", "Dupont A2500#8", first, last);
    heads.records[2] = head(12340003, "1234-0003", "Old Ink#24", first, last);
    heads.records[3] = head(12340004, "1234-0004", "Plain", first, last);
    heads.count = 4;
    heads.atPosition[0][0] = &heads.records[0];
    heads.atPosition[0][1] = &heads.records[1];
    // A 2 by 2 layout gives four position rows under the column titles, of which only the two
    // filled positions have text.
    const std::vector<InfoListRow> rows = UI_PAGE_Info_Installed_Heads::BuildRows(heads, 2, 2);
    const std::string d0 = FormatDateTime(nullptr, DT_DATE, first, 0), d2 = FormatDateTime(nullptr, DT_DATE, last, 0);
    const std::vector<std::pair<InfoRowKind, std::string>> expected = {
        {InfoRowKind::Plain, "Installed heads"},
        {InfoRowKind::Four, " Pos|Serial|Installed|Ink"},
        {InfoRowKind::Four, " 1.1|1234-0001|" + d0 + "|Dupont A2500 Cyan"},
        {InfoRowKind::Four, " 1.2|Not found"},
        {InfoRowKind::Four, ""},
        {InfoRowKind::Four, ""},
        {InfoRowKind::Plain, "Replaced heads"},
        {InfoRowKind::Five, " #|Serial|Installed|Removed|Used ink"},
        {InfoRowKind::Five, " 1||" + d0 + "|" + d2 + "|Dupont A2500 - Cyan"},
        {InfoRowKind::Five, " 2|1234-0003|" + d0 + "|" + d2 + "|Old Ink - Flavine"},
        {InfoRowKind::Five, " 3|1234-0004|" + d0 + "|" + d2 + "|Plain"},
    };
    // Eleven rows have content; the list is padded with empty ones to the 34 that the page shows
    // at once.
    ASSERT_EQ(rows.size(), 34u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rows[i].kind, expected[i].first) << i;
        EXPECT_EQ(rows[i].text, expected[i].second) << i;
    }
    for (std::size_t i = expected.size(); i < rows.size(); ++i) EXPECT_EQ(rows[i].text, "") << i;
    EXPECT_EQ(rows[0].shading, InfoShading::Header);
    // BuildRows marks the records it found at a position, and those left at 0 make up the replaced
    // heads.
    EXPECT_EQ(heads.records[0].installed, 1);
    EXPECT_EQ(heads.records[1].installed, 0);
}

TEST(InfoInstalledHeads, ThePageShowsThirtyFourRowsFromTheScrollPosition) {
    PageBench bench;
    {
        // The scope ends before the page is shown, since holding the lock any longer would block
        // whatever takes it during Show.
        std::lock_guard lock(InstalledHeadList.mutex);
        if (InstalledHeadList.records.size() < 40) InstalledHeadList.records.resize(40);
        for (int i = 0; i < 40; ++i) {
            InstalledHeadList.records[static_cast<std::size_t>(i)] =
                head(20000000 + i, fmt::format("2000-{:04}", i).c_str(), "Ink#3", at(0, 0), at(1, 0));
            InstalledHeadList.records[static_cast<std::size_t>(i)].installed = 0;
        }
        InstalledHeadList.count = 40;
    }
    ASSERT_TRUE(bench.Show("Info_Installed_Heads"));
    const auto* page = static_cast<UI_PAGE_Info_Installed_Heads*>(QVFpage::Find("Info_Installed_Heads"));
    // Taken from the page and not written as a number, because the rows above the replaced heads
    // depend on the machine's positions.
    const int total = static_cast<int>(page->Rows().size());
    EXPECT_EQ(bench.Widget(156)->totalCount, total);
    EXPECT_EQ(bench.Widget(156)->visibleCount, 34);
    EXPECT_EQ(infotest::TextOf(bench, 1583), "Installed heads");
    // The last full screen: the final row lands on the 34th widget, 1583 + 33.
    scrollTo(bench, "Info_Installed_Heads", total - 34);
    // The widget carries at most 79 characters of the row, so the expected text is cut the same
    // way.
    EXPECT_EQ(infotest::TextOf(bench, 1583 + 33), page->Rows().back().text.substr(0, 79));
    EXPECT_NE(page->Rows().back().text.find("2000-0039"), std::string::npos);
    {
        // The list is global to the process, so the forty heads are blanked and the count reset
        // for the tests that follow.
        std::lock_guard lock(InstalledHeadList.mutex);
        for (int i = 0; i < 40; ++i) InstalledHeadList.records[static_cast<std::size_t>(i)] = HeadRecord{};
        InstalledHeadList.count = 0;
    }
}
