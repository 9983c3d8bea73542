// The machine's web pages through a real server over the application's own data files, read by curl and
// Python (csv, struct); the requests that change settings, files and parameters, and what they refuse.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/parameters/ink_parameters.h"
#include "machine_fixture.h"
#include "network/web/print_job_list_page.h"
#include "printengine/waveform.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

// Adds the two ways in which the tests read results back. rows counts rows that open with a plain
// cell directly after the row tag, so a heading row made of th cells does not count.
class MachinePages : public MachineFixture {
protected:
    // Rows of the page's job or event table.
    static int rows(const Reply& r) { return count(r.body, "<tr><td>"); }

    // The script runs inside the working folder, so it can open data files by their bare names.
    // Error output is merged into the result, so a Python traceback shows up in the failed
    // comparison instead of being lost.
    std::string python(const std::string& script) {
        const auto file = dir / "check.py";
        qvtest::writeFile(file, script);
        return qvtest::run("cd '" + dir.str() + "' && /usr/bin/python3 '" + file.string() + "' 2>&1").output;
    }
};

// The cases share one application object and run in order, so each row lists the state left by all
// requests up to it. Reordering or removing a row changes what the later ones must expect.
TEST_F(MachinePages, PrinterInfoAndItsSettingsByLevel) {
    std::strcpy(app.info.ManufacturingID, "M-1");
    std::strcpy(app.info.OrderID, "O-1");
    struct Case {
        std::string path;
        int level;
        int status;
        std::string name, serial, order;  // afterwards
    };
    // The saved file is checked as 16-byte texts, so sixteen letters leave no room for the
    // terminating zero.
    const std::string longSerial(16, 'S');
    const std::string longName(64, 'n');
    // The name can be set from level 3, the serial and order numbers from level 4. A level that is
    // too low answers 401, but a refused value still answers 200 with the page, so only the three
    // state columns show that nothing was stored.
    const std::vector<Case> cases = {
        {"/info.html", 0, 200, "Line 1", "M-1", "O-1"},
        {"/info_set?Settings.PrinterName=Hall%202", 2, 401, "Line 1", "M-1", "O-1"},
        {"/info_set?Settings.PrinterName=Hall%202", 3, 200, "Hall 2", "M-1", "O-1"},
        {"/info_set?SerialNumber=S-9&OrderNumber=O-9", 3, 401, "Hall 2", "M-1", "O-1"},
        {"/info_set?SerialNumber=S-9&OrderNumber=O-9", 4, 200, "Hall 2", "S-9", "O-9"},
        {"/info_set?OrderNumber=O-10", 4, 200, "Hall 2", "S-9", "O-10"},
        // Longer than the fields: nothing changes, not even the value that fits.
        {"/info_set?SerialNumber=" + longSerial + "&OrderNumber=O-11", 4, 200, "Hall 2", "S-9", "O-10"},
        {"/info_set?Settings.PrinterName=" + longName, 5, 200, "Hall 2", "S-9", "O-10"},
        {"/infox", 5, 404, "Hall 2", "S-9", "O-10"},
    };
    for (const auto& c : cases) {
        const Reply r = curl(c.path, c.level);
        EXPECT_EQ(r.status, c.status) << c.path << " at " << c.level;
        EXPECT_EQ(machineweb::ParmText("Settings.PrinterName"), c.name) << c.path;
        EXPECT_EQ(std::string(app.info.ManufacturingID), c.serial) << c.path;
        EXPECT_EQ(std::string(app.info.OrderID), c.order) << c.path;
        if (c.status == 200) { EXPECT_TRUE(r.has("Printer info")) << c.path; }
    }
    // The saved info file holds what the page set.
    EXPECT_EQ(python("import struct\nd = open('info.dat', 'rb').read()\n"
                     "print(len(d), d[0:16].rstrip(b'\\0').decode(), d[20:36].rstrip(b'\\0').decode(), end='')"),
              "36 S-9 O-10");
    // Since a refused value also gives status 200, the page has to say in words that it was not
    // taken.
    EXPECT_TRUE(curl("/info_set?SerialNumber=" + longSerial, 4).has("Not changed"));

    // Record texts reach the page escaped, and the prompt's old value cannot end its script string.
    ASSERT_TRUE(machineweb::SetParmFromText("Settings.PrinterName", "A<b>&'x"));
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds, so together with the two full days the
    // page must show "2 days 01:02:03".
    app.counters.PowerOnTime = 2 * 86400 + 3723;
    app.counters.PrintedLinearMeters = 12.5;
    const Reply page = curl("/info.html");
    EXPECT_TRUE(page.has(">A&lt;b&gt;&amp;&apos;x</a>")) << page.body;
    EXPECT_TRUE(page.has("GetParm('Enter Machine Name', 'A\\x3Cb\\x3E\\x26\\x27x')"));
    EXPECT_TRUE(page.has("2 days 01:02:03 hours"));
    EXPECT_TRUE(page.has("12.50 linear / 0.00 square"));
}

// Fourteen events, one a day, are enough to tell the default range from a longer one and to show
// that a single event from before the range is added to it.
TEST_F(MachinePages, EventLogShowsTheRangeAndTheNewestOlderEvent) {
    const std::int64_t now = std::time(nullptr);
    std::vector<EventRecord> events;
    // Written oldest first, with code 10 + day: today's event has code 10 and the oldest 23. Each
    // lies 60 seconds further back than a whole number of days, so the event of day 7 is just over
    // seven days old and the seconds spent on the requests move no event across that limit.
    for (int day = 13; day >= 0; --day)
        events.push_back(eventRecord(now - day * 86400 - 60, 10 + day, day == 0 ? "<b>Stop & go</b>" : "Pause"));
    plantEvents(events);
    struct Case {
        std::string query;
        int rows;
    };
    // Eight rows are days 0 to 6 plus day 7 as the newest older event. Range 1 reaches all
    // fourteen. A negative number or text that is no number gives the same rows as no parameter at
    // all.
    const std::vector<Case> cases = {
        {"", 8}, {"?time_range=0", 8}, {"?time_range=1", 14}, {"?time_range=4", 8}, {"?time_range=-1", 8},
        {"?time_range=x", 8},
    };
    for (const auto& c : cases) {
        const Reply r = curl("/eventlog" + c.query, 1);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(rows(r), c.rows) << c.query;
        EXPECT_TRUE(r.has("Showing " + std::to_string(c.rows) + " events since ")) << c.query;
    }
    const Reply r = curl("/eventlog", 1);
    // Newest first: the first row is today's, the last the one from seven days ago.
    EXPECT_LT(r.body.find("<td>10</td>"), r.body.find("<td>17</td>"));
    // Code 18 belongs to day 8. Its absence shows that just one older event is added, not all of
    // them.
    EXPECT_EQ(r.body.find("<td>18</td>"), std::string::npos);
    EXPECT_TRUE(r.has("&lt;b&gt;Stop &amp; go&lt;/b&gt;"));
    // The log needs level 1, unlike the info and menu pages, which the tests read without one.
    EXPECT_EQ(curl("/eventlog", 0).status, 401);
}

// One form mixes good, bad and missing fields, to show that each field is judged by itself: a bad
// code does not stop the other rows or settings from being applied.
TEST_F(MachinePages, EventLogSettingsApplyAndReadBack) {
    // The description field of a saved row has 38 bytes, so 37 of the forty letters stay and a
    // zero ends them. With one byte each for code and remark flag a row takes 40 bytes, and 40
    // rows give the 1600 checked below.
    const std::string forty(40, 'd');
    // A timeout of "abc" is stored as 0. The remark flag is set by "on" only, so "yes" in row 1
    // leaves it 0. The code "x1" is no number and 300 does not fit in a byte, so rows 2 and 3 keep
    // their codes, while the description of row 2 is still taken.
    std::string form = "Settings.EventLog.EnableLog=on&Settings.EventLog.MinimumPauseTime=45"
                       "&Settings.EventLog.RemoteModeTimeout=abc"
                       "&CODE_0=12&DESCRIPTION_0=" + forty + "&REMARKS_REQUIRED_0=on"
                       "&CODE_1=7&DESCRIPTION_1=Lunch%20%26%20%3Cbreak%3E&REMARKS_REQUIRED_1=yes"
                       "&CODE_2=x1&DESCRIPTION_2=Bad%20code&CODE_3=300";
    // The setting is switched on beforehand, because with its default of 0 the test could not tell
    // a missing checkbox that clears it from one that is ignored.
    values.idleJob = 1;
    ASSERT_TRUE(machineweb::SetParmFromText("Settings.EventLog.CreateIdlePrintJob", "1"));
    // Read before the request, since the saved rows 2 and 3 are expected to hold these same codes
    // afterwards.
    const int oldCode2 = app.EventTable()[2].Code;
    const int oldCode3 = app.EventTable()[3].Code;
    EXPECT_EQ(curl("/setup_eventlog_apply", 2, "--data-binary '" + form + "'").status, 401);
    const Reply r = curl("/setup_eventlog_apply", 3, "--data-binary '" + form + "'");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(machineweb::ParmInt("Settings.EventLog.EnableLog"), 1);
    EXPECT_EQ(machineweb::ParmInt("Settings.EventLog.RequestPowerOffReason"), 0);
    EXPECT_EQ(machineweb::ParmInt("Settings.EventLog.CreateIdlePrintJob"), 0);  // a missing checkbox is off
    EXPECT_EQ(machineweb::ParmInt("Settings.EventLog.MinimumPauseTime"), 45);
    EXPECT_EQ(machineweb::ParmInt("Settings.EventLog.RemoteModeTimeout"), 0);

    // The saved table, read by Python: 40 rows of 40 bytes.
    EXPECT_EQ(python("import struct\nd = open('events2.dat', 'rb').read()\n"
                     "rows = [struct.unpack_from('<BB38s', d, 40 * i) for i in range(40)]\n"
                     "t = lambda b: b.split(b'\\0')[0].decode('latin-1')\n"
                     "print(len(d), rows[0][0], rows[0][1], len(t(rows[0][2])), rows[1][0], rows[1][1], t(rows[1][2]),"
                     " rows[2][0], t(rows[2][2]), rows[3][0], rows[5][0], end='')"),
              "1600 12 1 37 7 0 Lunch & <break> " + std::to_string(oldCode2) + " Bad code " +
                  std::to_string(oldCode3) + " 0");
    // The page shows what was saved.
    const Reply page = curl("/setup_eventlog", 3);
    EXPECT_TRUE(page.has("name=\"CODE_0\" value=\"12\"")) << page.body;
    EXPECT_TRUE(page.has("name=\"DESCRIPTION_0\" value=\"" + std::string(37, 'd') + "\""));
    EXPECT_TRUE(page.has("name=\"REMARKS_REQUIRED_0\" checked"));
    EXPECT_TRUE(page.has("value=\"Lunch &amp; &lt;break&gt;\""));
    EXPECT_TRUE(page.has("name=\"Settings.EventLog.EnableLog\" checked"));
    EXPECT_TRUE(page.has("name=\"Settings.EventLog.MinimumPauseTime\" value=\"45\""));
}

// Covers one head that sits at a position and two that are only in the records. The page takes the
// ink of the first from its column, and that of the others from their own waveform text.
TEST_F(MachinePages, HeadsInstalledAndRemoved) {
    ColumnInks[1] = ColumnInk{"Pigment C", 8, true, true};
    {
        // The lock ends with this block, before the request is made. A page that takes the same
        // mutex on the server's side would otherwise wait for this test, which in turn waits for
        // the reply.
        std::lock_guard lock(InstalledHeadList.mutex);
        InstalledHeadList.rows = 2;
        HeadRecord a{};
        std::strcpy(a.serialText, "S<100>");
        a.firstSeen = 1700000000;
        HeadRecord b{};
        std::strcpy(b.serialText, "S200");
        // The part before the # is shown as the ink name and the number after it selects the
        // colour: 3 is shown as Red, and 77, which is no known colour, as Unused.
        std::strcpy(b.waveformCode, "Old & ink#3");
        HeadRecord c{};
        std::strcpy(c.serialText, "S300");
        std::strcpy(c.waveformCode, "Odd#77");
        // The vector has to be filled before the position below is set, because assigning to it
        // may move its elements and leave an earlier pointer dangling.
        InstalledHeadList.records = {a, b, c};
        InstalledHeadList.count = 3;
        // Indexes count from 0 and the page from 1, so this head is listed under 2 and 2. The
        // other two have no position and are numbered 1 and 2 in their own table.
        InstalledHeadList.atPosition[1][1] = &InstalledHeadList.records[0];
    }
    const Reply r = curl("/heads", 1);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.has("<tr><td>2</td><td>2</td><td>S&lt;100&gt;</td>")) << r.body;
    EXPECT_TRUE(r.has("color:#00e6e6\"></span>&nbsp;Cyan</td><td>Pigment C</td>"));
    EXPECT_TRUE(r.has("<tr><td>1</td><td>S200</td>"));
    EXPECT_TRUE(r.has("&nbsp;Red</td><td>Old &amp; ink</td>"));
    EXPECT_TRUE(r.has("<tr><td>2</td><td>S300</td>"));
    EXPECT_TRUE(r.has("&nbsp;Unused</td><td>Odd</td>"));
}

TEST_F(MachinePages, InkUsageAndPartNumbers) {
    // Amounts per soft, normal and strong cleaning, in that order. The page shows thousandths: the
    // 7 ml of the first ink read 0.007, and with its 1000 for printing the total is 1.007.
    const float perCleaning[3] = {1.0f, 2.0f, 5.0f};
    std::copy(std::begin(perCleaning), std::end(perCleaning), InkSupplyParms.CleaningInkUsage);
    // Name and colour agree with the usage record k below, so that one is listed as loaded. The
    // record "Old <ink>" matches no column and belongs to the unloaded inks.
    ColumnInks[0] = ColumnInk{"Pigment K", 1, true, true};
    InkUsageRecord k{};
    std::strcpy(k.Name, "Pigment K");
    k.Color = 1;
    k.Channel = 1;
    k.Soft = 2;
    k.Strong = 1;
    k.ToPrint = 1000;
    InkUsageRecord old{};
    std::strcpy(old.Name, "Old <ink>");
    old.Color = 3;
    old.Normal = 4;
    old.ToPrint = 500;
    plantInkUsage({k, old});

    struct Case {
        std::string path;
        std::string partNumber1;  // afterwards
        std::uint8_t httpSwitch;
    };
    // The request sets ink part numbers of existing colours and nothing else. In the third row the
    // name of another parameter also keeps the valid PN-8 from being stored, and Color9 does not
    // exist. All of them answer 200, so the values are compared after each request.
    const std::vector<Case> cases = {
        {"/inkusage_setpn?InkSet.Color1.InkPartNumber=PN-7", "PN-7", 0},
        {"/inkusage_setpn?QVF.DisableHTTPAuthentication=1", "PN-7", 0},
        {"/inkusage_setpn?Settings.PrinterName=x&InkSet.Color1.InkPartNumber=PN-8", "PN-7", 0},
        {"/inkusage_setpn?InkSet.Color9.InkPartNumber=PN-9", "PN-7", 0},
        {"/inkusage_setpn?", "PN-7", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(curl(c.path, 1).status, 200) << c.path;
        EXPECT_EQ(machineweb::ParmText("InkSet.Color1.InkPartNumber"), c.partNumber1) << c.path;
        EXPECT_EQ(machineweb::ParmInt("QVF.DisableHTTPAuthentication"), c.httpSwitch) << c.path;
    }
    // Checked after the loop, because the third case tried to set this name to "x".
    EXPECT_EQ(machineweb::ParmText("Settings.PrinterName"), "Line 1");

    const Reply r = curl("/inkusage", 1);
    EXPECT_TRUE(r.has("GetPN('Pigment K', 'InkSet.Color1.InkPartNumber', 'PN-7')")) << r.body;
    EXPECT_TRUE(r.has("Pigment K (PN: PN-7)</a>"));
    // Loaded: 2 soft x 1 ml + 1 strong x 5 ml to clean; unloaded: 4 normal x 2 ml.
    EXPECT_TRUE(r.has("<td>2</td><td>0</td><td>1</td><td>1.000</td><td>0.007</td><td>1.007</td>"));
    EXPECT_TRUE(r.has("&nbsp;Red</td><td>Old &lt;ink&gt;</td><td>0</td><td>4</td><td>0</td><td>0.500</td><td>0.008</td>"));
    // One line of totals for the loaded inks and one for the unloaded.
    EXPECT_EQ(count(r.body, ">Totals</th>"), 2);
    EXPECT_FALSE(r.has("Waveform editor"));
    // The link is shown only to a level that can use it: the editor refuses level 4 and opens at
    // level 5.
    EXPECT_TRUE(curl("/inkusage", 5).has("Waveform editor"));
}

// The record index stands for the age of a job here, so the ids in the first and last link of a
// page show both the sorting and the page limits.
TEST_F(MachinePages, PrintedJobListPagesAndNameFilter) {
    const std::int64_t base = 1600000000;
    std::vector<PrintJobRecord> jobs;
    // With 500 jobs to a page, 1001 make two full pages and a third with a single job. Start times
    // rise by a minute, so index 1000 is the newest and is listed first.
    for (int i = 0; i < 1001; ++i) jobs.push_back(jobRecord(i, nullptr, base + 60 * i));
    std::strcpy(jobs[400].Name, "Big RED banner");
    plant(jobs);
    struct Case {
        std::string query;
        std::string pageText;
        int rows;
        int newest, oldest;  // record indexes of the first and last row
    };
    // The query counts pages from 0 and the text from 1. A page number beyond either end goes to
    // the nearest page: 99 shows the third and -4 the first. The name filter ignores case and
    // finds its text anywhere in the name, so "red" and "bIg r" both hit job 400. The last filter
    // text contains a byte that is not valid UTF-8 and must match nothing without failing.
    const std::vector<Case> cases = {
        {"?time_range=0", "Page 1 of 3", 500, 1000, 501},
        {"?time_range=0&current_page=1", "Page 2 of 3", 500, 500, 1},
        {"?time_range=0&current_page=2", "Page 3 of 3", 1, 0, 0},
        {"?time_range=0&current_page=99", "Page 3 of 3", 1, 0, 0},
        {"?time_range=0&current_page=-4", "Page 1 of 3", 500, 1000, 501},
        {"?time_range=0&name_string=red", "Page 1 of 1", 1, 400, 400},
        {"?time_range=0&name_string=bIg%20r", "Page 1 of 1", 1, 400, 400},
        {"?time_range=0&name_string=%25%3C%E9", "Page 1 of 1", 0, -1, -1},
        // No job in the current month (the default range, and a range out of the list).
        {"", "Page 1 of 1", 0, -1, -1},
        {"?time_range=77", "Page 1 of 1", 0, -1, -1},
    };
    for (const auto& c : cases) {
        const Reply r = curl("/pjlist" + c.query, 1);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_TRUE(r.has(c.pageText)) << c.query;
        EXPECT_EQ(rows(r), c.rows) << c.query;
        // The total stays at 1001 whatever the filter or page; only the first number follows the
        // rows shown.
        EXPECT_TRUE(r.has("'Showing " + std::to_string(c.rows) + " out of 1001 jobs")) << c.query;
        if (c.rows == 0) continue;
        // The link text up to the id is 13 characters long, hence the offset; atoi then stops at
        // the first character after the number. Pages without rows have no such link and were
        // skipped above.
        const auto first = r.body.find("jobs.html?id=");
        const auto last = r.body.rfind("jobs.html?id=");
        EXPECT_EQ(std::atoi(r.body.c_str() + first + 13), c.newest) << c.query;
        EXPECT_EQ(std::atoi(r.body.c_str() + last + 13), c.oldest) << c.query;
    }
    // The filter text comes back in the input field with the percent sign and the odd byte
    // unchanged and only the angle bracket escaped.
    EXPECT_TRUE(curl("/pjlist?time_range=0&name_string=%25%3C%E9", 1).has("value=\"%&lt;\xE9\""));
    EXPECT_TRUE(curl("/pjlist?time_range=0", 1).has("<button type=\"button\" class=\"btn btn-default\" disabled"));
}

// Neighbouring months share a border second and both ends count, so a job that starts exactly on
// it is listed in both months.
TEST_F(MachinePages, MonthRangesIncludeBothEnds) {
    const std::int64_t now = std::time(nullptr);
    const JobTimeRange current = JobListRange(1, now);
    const JobTimeRange previous = JobListRange(2, now);
    EXPECT_EQ(previous.to, current.from);
    EXPECT_LE(current.from, now);
    EXPECT_GT(current.to, now);
    EXPECT_EQ(JobListRange(0, now).name, "All");
    // Range 1 is the current month and 2 the one before. By the same step 31 lies thirty months
    // back, so this join is checked beyond the turn of a year.
    EXPECT_EQ(JobListRange(31, now).to, JobListRange(30, now).from);
    // "Before" misses the previous month by one second, while "Start" and "Edge" lie exactly on
    // its two ends. Index 2 is left out, which keeps all four jobs completed.
    std::vector<PrintJobRecord> jobs = {jobRecord(0, "Before", previous.from - 1), jobRecord(1, "Start", previous.from),
                                        jobRecord(3, "Edge", current.from), jobRecord(4, "Now", now)};
    plant(jobs);
    EXPECT_EQ(rows(curl("/pjlist?time_range=2", 1)), 2);  // "Start" and "Edge" (the month's end is included)
    EXPECT_EQ(rows(curl("/pjlist", 1)), 2);               // "Edge" and "Now"
    EXPECT_EQ(rows(curl("/pjlist?time_range=0", 1)), 4);
}

TEST_F(MachinePages, PrintedJobsCsvParsesWithPythonCsv) {
    const std::int64_t base = 1600000000;
    // The names test the quoting: one has quotes, a comma and angle brackets, one is empty and is
    // written as "Job #3", and "#IDLE#" stands for an idle entry.
    std::vector<PrintJobRecord> jobs = {jobRecord(0, "Plain", base), jobRecord(1, "Say \"hi\", then <go>", base + 60),
                                        jobRecord(2, "Failed", base + 120), jobRecord(3, "", base + 180),
                                        jobRecord(4, "#IDLE#", base + 240)};
    // The ink column adds printing and cleaning over the inks, from the first entry to the eighth:
    // 1500 + 250 is shown as 1.750.
    jobs[0].Inks[0].ToPrint = 1500;
    jobs[0].Inks[7].ToClean = 250;
    // Without a print mode the meters and the status stay empty, although the record does have a
    // printed length and a status of 1.
    jobs[4].PrintMode = 0;
    plant(jobs);
    const Reply r = curl("/PrintedJobs-All.csv?time_range=0", 1);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Type: application/octet-stream"), std::string::npos);
    // The body is stored as it was received, and Python opens it with newline='' so that the csv
    // module sees the real line ends. The jobs come newest first, and their date column is left
    // out of the comparison.
    qvtest::writeFile(dir / "jobs.csv", r.body);
    EXPECT_EQ(python("import csv\nrows = list(csv.reader(open('jobs.csv', newline='', encoding='latin-1')))\n"
                     "print(rows[0])\nfor row in rows[1:]: print(row[1:])\n"),
              "['Date', 'Name', 'Meters', 'Duration', 'Ink Used', 'Status']\n"
              "['#IDLE#', '', '00:30:00', '0.000', '']\n"
              "['Job #3', '36.0', '00:30:00', '0.000', 'completed']\n"
              "['Failed', '27.0', '00:30:00', '0.000', 'error #7/8/9']\n"
              "['Say \"hi\", then <go>', '18.0', '00:30:00', '0.000', 'completed']\n"
              "['Plain', '9.0', '00:30:00', '1.750', 'completed']\n")
        << r.body;
    // The entry without print mode ends after the ink field.
    EXPECT_NE(r.body.find(",\"#IDLE#\",,00:30:00,0.000,\r\n"), std::string::npos) << r.body;
    // One line end for the heading and one for each of the five jobs, so the last line is ended
    // too.
    EXPECT_EQ(count(r.body, "\r\n"), 6);
}

// The menu is built from the present parameters and files at each request, so they can be changed
// between requests without a restart.
TEST_F(MachinePages, MenuGroupsFollowTheMachine) {
    struct Case {
        int vluxtor, dryer, disableJobList;
        bool envlog;
        bool showsVluxtor, showsCalorA, showsEvents, showsEnvironment;
    };
    // Dryer type 4 shows CalorA with or without the Vluxtor unit, and in its presence replaces the
    // Vluxtor entry, which appears only with dryer 0. Disabling the job list hides the event log.
    const std::vector<Case> cases = {
        {0, 0, 0, false, false, false, true, false},
        {0, 4, 0, false, false, true, true, false},  // type 6 without the auxiliary unit
        {1, 0, 1, true, true, false, false, true},
        {1, 4, 0, false, true, true, true, false},
    };
    // Every case sets all three parameters and creates or removes the file, so nothing carries
    // over from the case before.
    for (const auto& c : cases) {
        ASSERT_TRUE(machineweb::SetParmFromText("Devices.Enable.Vluxtor", std::to_string(c.vluxtor).c_str()));
        ASSERT_TRUE(machineweb::SetParmFromText("Options.EnableDryer", std::to_string(c.dryer).c_str()));
        ASSERT_TRUE(machineweb::SetParmFromText("Settings.DisablePrintjobList", std::to_string(c.disableJobList).c_str()));
        // The environment entry depends on the file being there; eight zero bytes are enough.
        // Removing a file that does not exist is no error for fs::remove, so the first case needs
        // no check.
        if (c.envlog)
            qvtest::writeFile(dir / "envlog.dat", std::string(8, '\0'));
        else
            fs::remove(dir / "envlog.dat");
        const Reply r = curl("/menu.html");
        ASSERT_EQ(r.status, 200);
        EXPECT_TRUE(r.has("glyphicon-print\"></span>&nbsp;Printer</div>"));
        EXPECT_EQ(r.has("&nbsp;Vluxtor</div>"), c.showsVluxtor) << c.vluxtor << c.dryer;
        EXPECT_EQ(r.has("&nbsp;CalorA</div>"), c.showsCalorA) << c.vluxtor << c.dryer;
        EXPECT_EQ(r.has("href=\"eventlog\""), c.showsEvents);
        EXPECT_EQ(r.has("href=\"envgraph.html\""), c.showsEnvironment);
        EXPECT_TRUE(r.has("<img src=\"QV-Logo.png\""));
    }
}

// Our own scrambling of the 224 bytes, one per line, as the export holds them.
std::string scrambledLines(std::vector<std::uint8_t> values) {
    // Padded with zeros to a full waveform before the call, so a test names only the leading
    // values: {15} stands for 15 followed by 223 zeros.
    values.resize(224, 0);
    std::uint8_t out[224];
    // Plain values go in and the scrambled ones of the export come out, although the function's
    // name says the reverse.
    HEAD_DescrambleWaveform(values.data(), out);
    std::string text;
    for (const std::uint8_t b : out) text += std::to_string(b) + "\n";
    return text;
}

// The same 224 scrambled bytes in raw form, as an exported or saved .wf file holds them.
std::string scrambledBytes(std::vector<std::uint8_t> values) {
    values.resize(224, 0);
    std::string out(224, '\0');
    HEAD_DescrambleWaveform(values.data(), reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

// Follows the form values through the three actions of the editor: export only sends them back,
// save writes to the test folder and commit to the ink folder itself.
TEST_F(MachinePages, WaveformEditorExportSaveCommitAndValues) {
    int reloads = 0;
    // Counts the calls and returns 0. The counter is a local variable, so the hook is valid only
    // during this test.
    machineweb::Hooks().reloadInks = [&] { return ++reloads, 0; };
    struct Case {
        std::string form;
        std::vector<std::uint8_t> values;
    };
    // A value is multiplied by 10, cut to a whole number and kept within 0 to 255: 0.19 gives 1
    // and not 2, 25.6 gives 255 and -3 gives 0. Text that is no number, and "nan", give 0, while
    // "1e1" is read as 10 and gives 100. Fields that are not sent count as 0.
    const std::vector<Case> cases = {
        {"V0=1.5", {15}},
        {"V0=25.5&V1=25.6&V2=-3&V3=abc&V4=99999&V5=0.19&V6=1e1&V7=nan", {255, 255, 0, 0, 255, 1, 100, 0}},
        {"V223=7", std::vector<std::uint8_t>(223, 0)},
    };
    // The third case sets only the last of the 224 values, so its expected list is 223 zeros and
    // then 70, put together here.
    std::vector<std::uint8_t> last = cases[2].values;
    last.push_back(70);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Reply r = curl("/wfedit", 5, "--data-binary 'export=wave.txt&" + cases[i].form + "'");
        ASSERT_EQ(r.status, 200) << cases[i].form;
        EXPECT_NE(r.headers.find("Content-Disposition: filename=\"wave.txt\""), std::string::npos) << r.headers;
        EXPECT_EQ(r.body, scrambledLines(i == 2 ? last : cases[i].values)) << cases[i].form;
    }
    // The extension selects the form: .txt gives one number to a line, .wf the raw bytes.
    EXPECT_EQ(curl("/wfedit", 5, "--data-binary 'export=wave.wf&V0=1.5'").body, scrambledBytes({15}));
    // Exporting changes no stored waveform, so the inks are not reloaded.
    EXPECT_EQ(reloads, 0);

    struct Write {
        std::string form;
        std::string file;  // written, or "" for nothing written
        int reloads;
    };
    // The reload count runs on through the cases: each of the two written files adds one, and the
    // refused names leave it at 2. Names with a slash, a backslash or just two dots are not
    // written, yet still answer 200.
    const std::vector<Write> writes = {
        {"save=t1.wf&V0=2", "Inks/WFtest/t1.wf", 1},
        {"commit=c1.wf&V0=2", "Inks/c1.wf", 2},
        {"save=..%2Fevil.wf&V0=2", "", 2},
        {"commit=a%2Fb.wf&V0=2", "", 2},
        {"commit=a%5Cb.wf&V0=2", "", 2},
        {"save=..&V0=2", "", 2},
    };
    for (const auto& w : writes) {
        EXPECT_EQ(curl("/wfedit", 5, "--data-binary '" + w.form + "'").status, 200) << w.form;
        if (!w.file.empty()) { EXPECT_EQ(qvtest::readFile(dir / w.file), scrambledBytes({20})) << w.form; }
        EXPECT_EQ(reloads, w.reloads) << w.form;
    }
    // Two dots from Inks/WFtest lead to Inks, so that is where the refused name would have ended
    // up.
    EXPECT_FALSE(fs::exists(dir / "Inks/evil.wf"));
    EXPECT_FALSE(fs::exists(dir / "evil.wf"));
    // A refused export name answers 404, unlike a refused save, which returns the page.
    EXPECT_EQ(curl("/wfedit", 5, "--data-binary 'export=..%2Fx.txt&V0=1'").status, 404);
    EXPECT_EQ(curl("/wfedit", 4, "--data-binary 'save=t2.wf&V0=2'").status, 401);
    EXPECT_FALSE(fs::exists(dir / "Inks/WFtest/t2.wf"));

    // The page itself is the web file.
    const Reply page = curl("/wfedit", 5);
    EXPECT_TRUE(page.has("Waveform editor")) << page.body;
}

// An upload becomes a file only if it yields a full waveform: exactly 224 numbers from 0 to 255 in
// a text file, or at least 224 bytes in a binary one.
TEST_F(MachinePages, WaveformUploads) {
    std::string numbers, tooFew, tooMany;
    std::string raw(300, '\0');
    // The numbers are separated by commas and, after every tenth, by a line end, so the reader has
    // to accept both. The short text is taken just before the last number is added and therefore
    // holds 223.
    for (int i = 0; i < 224; ++i) {
        if (i == 223) tooFew = numbers;
        numbers += std::to_string(i % 200) + (i % 10 == 9 ? "\r\n" : ", ");
        raw[static_cast<std::size_t>(i)] = static_cast<char>(i);
    }
    tooMany = numbers + " 5";
    qvtest::writeFile(dir / "good.txt", numbers);
    qvtest::writeFile(dir / "few.txt", tooFew);
    qvtest::writeFile(dir / "many.txt", tooMany);
    qvtest::writeFile(dir / "big.txt", numbers + std::string(" 256"));
    qvtest::writeFile(dir / "raw.bin", raw);
    qvtest::writeFile(dir / "short.bin", raw.substr(0, 223));
    std::string expected;
    // These are the plain numbers, without scrambling: a text upload is stored with the values it
    // lists.
    for (int i = 0; i < 224; ++i) expected.push_back(static_cast<char>(i % 200));
    struct Case {
        std::string upload, name;
        int status;
        std::string stored;  // file under Inks/WFtest, "" for none
        std::string bytes;
    };
    // A text file is stored under the extension .wf, a binary one under its own name and cut to
    // the first 224 of its 300 bytes. A name without an extension answers 404; the other refusals
    // return the page.
    const std::vector<Case> cases = {
        {"good.txt", "good.txt", 200, "good.wf", expected},
        {"few.txt", "few.txt", 200, "", ""},
        {"many.txt", "many.txt", 200, "", ""},
        {"big.txt", "big.txt", 200, "", ""},
        {"raw.bin", "raw.bin", 200, "raw.bin", raw.substr(0, 224)},
        {"short.bin", "short.bin", 200, "", ""},
        {"raw.bin", "nodot", 404, "", ""},
        {"raw.bin", "..%2Fescape.bin", 200, "", ""},
    };
    for (const auto& c : cases) {
        // The name in the query decides where the data goes, not that of the uploaded file, so
        // raw.bin can be sent again under other names.
        const Reply r = curl("/wfedit?file=" + c.name, 5, "-F 'data=@" + (dir / c.upload).string() + "'");
        EXPECT_EQ(r.status, c.status) << c.name;
        if (!c.stored.empty()) { EXPECT_EQ(qvtest::readFile(dir / "Inks/WFtest" / c.stored), c.bytes) << c.name; }
    }
    for (const char* missing : {"few.wf", "many.wf", "big.wf", "short.bin"})
        EXPECT_FALSE(fs::exists(dir / "Inks/WFtest" / missing)) << missing;
    EXPECT_FALSE(fs::exists(dir / "Inks/escape.bin"));
}

// Channel 3 is column index 2. The request stores the waveform name for that channel and sends it
// to each row of the column with the column's colour.
TEST_F(MachinePages, WaveformToAChannelsHeads) {
    std::vector<std::string> downloads;
    int reloads = 0;
    machineweb::Hooks().reloadInks = [&] { return ++reloads, 0; };
    // The text passed as ink is the waveform's name here, as the expected entries show: "2/0 w.wf
    // 8" is column 2, row 0, colour 8.
    machineweb::Hooks().downloadWaveform = [&](int column, int row, const char* ink, int colour) {
        downloads.push_back(std::to_string(column) + "/" + std::to_string(row) + " " + ink + " " + std::to_string(colour));
        return 1;
    };
    ColumnInks[2] = ColumnInk{"Ink C", 8, true, true};
    {
        std::lock_guard lock(InstalledHeadList.mutex);
        // Two rows mean two downloads for the channel. No head records are planted for this.
        InstalledHeadList.rows = 2;
    }
    struct Case {
        std::string query;
        std::string waveform3;  // "InkSet.Color3.InkWaveform" afterwards
        std::vector<std::string> downloads;
    };
    // Channels run from 1 to 8, so 0 and 9 are refused, as are "3x", which is not a number
    // throughout, and a name with a path. The earlier waveform then stays set.
    const std::vector<Case> cases = {
        {"upload=3&name=w.wf", "w.wf", {"2/0 w.wf 8", "2/1 w.wf 8"}},
        {"upload=9&name=x.wf", "w.wf", {}},
        {"upload=0&name=x.wf", "w.wf", {}},
        {"upload=3x&name=x.wf", "w.wf", {}},
        {"upload=3&name=..%2Fx.wf", "w.wf", {}},
    };
    for (const auto& c : cases) {
        downloads.clear();
        EXPECT_EQ(curl("/wfedit?" + c.query, 5).status, 200) << c.query;
        EXPECT_EQ(machineweb::ParmText("InkSet.Color3.InkWaveform"), c.waveform3) << c.query;
        EXPECT_EQ(downloads, c.downloads) << c.query;
    }
    // The downloads are cleared for each case but this count is not, so 1 means that only the
    // accepted request reloaded the inks.
    EXPECT_EQ(reloads, 1);
}

}  // namespace
