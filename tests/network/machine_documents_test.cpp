// The machine's job, status, command, identity, usage, event, head, ink, environment and waveform documents
// through a real server, read by curl, Python (json, xml, struct) and xmllint.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/parameters/ink_parameters.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_use.h"
#include "machine_fixture.h"
#include "printengine/waveform.h"

namespace {

using namespace webtest;
namespace fs = std::filesystem;

constexpr std::int64_t kBase = 1700000000;  // seconds; jobs start one hour apart from here

// Record i starts i hours after kBase, so job(2) starts at 1700007200. Without a name the record
// is called "Job 2", which the tests below rely on.
PrintJobRecord job(int i, const char* name = nullptr) { return jobRecord(i, name, kBase + 3600 * i); }

EventRecord event(int time, int code, const char* description, int duration = 0, float meters = 0) {
    return eventRecord(time, code, description, duration, meters);
}

// The checks fetch a document, save it to a file and let Python evaluate an expression over it, so
// that parsers other than the server's own code judge the text. Numbers come out of Python as
// floats, which is why expected values read 2.0 and why ids and times are often wrapped in int().
class MachineDocuments : public MachineFixture {
protected:
    // The document's body saved to a file; XML is checked by xmllint on the way.
    std::string save(const Reply& reply, const std::string& name) {
        const auto file = dir / name;
        qvtest::writeFile(file, reply.body);
        // rfind with position 0 matches only at the start of the body. JSON and empty bodies are
        // saved without this check.
        if (reply.body.rfind("<?xml", 0) == 0) {
            // The shell prints the exit code after xmllint's own output, so exactly "0\n" means
            // success without a message.
            EXPECT_EQ(qvtest::run("xmllint --noout '" + file.string() + "' 2>&1; echo $?").output, "0\n") << name;
        }
        return file.string();
    }

    // The expression over the document at path (d), the planted records (jobs) and the raw text.
    std::string eval(const std::string& path, const std::string& expression, int level = 0) {
        // The level is passed on to curl for documents that need a login. A status other than 200
        // is recorded as a failure, but the evaluation still runs, so its output appears in the
        // report too.
        const Reply r = curl(path, level);
        EXPECT_EQ(r.status, 200) << path;
        const std::string file = save(r, "doc" + std::to_string(++saved));
        const auto jobs = dir / "jobs.bin";
        // The expression stands in double quotes for the shell, so it must hold no double quotes
        // itself; Python strings in it use single ones. A "-" takes the place of the records file
        // when none is planted. With 2>&1 a Python error becomes part of the result and shows in
        // the failed comparison.
        return qvtest::run("/usr/bin/python3 '" QV_TEST_DIR "/machine_docs.py' '" + file + "' '" +
                           (fs::exists(jobs) ? jobs.string() : "-") + "' \"" + expression + "\" 2>&1")
            .output;
    }

    // The JSON and XML forms of one document hold the same values.
    bool sameForms(const std::string& jsonPath, const std::string& xmlPath) {
        const std::string a = save(curl(jsonPath), "json" + std::to_string(++saved));
        const std::string b = save(curl(xmlPath), "xml" + std::to_string(++saved));
        // The change of folder lets Python import machine_docs, since code given with -c looks for
        // modules in the current folder. end='' leaves out the newline, so the output compares as
        // plain "True".
        const std::string out = qvtest::run("cd '" QV_TEST_DIR "' && /usr/bin/python3 -c \"import machine_docs as m; "
                                            "print(m.same('" + a + "', '" + b + "'), end='')\" 2>&1")
                                    .output;
        EXPECT_EQ(out, "True") << jsonPath << " " << xmlPath;
        // Returned as well as checked, so that the caller's EXPECT_TRUE also names the line in the
        // test.
        return out == "True";
    }

    // Numbers the saved files across eval and sameForms, so that no document overwrites an earlier
    // one of the same test.
    int saved = 0;
};

TEST_F(MachineDocuments, JobListPicksRecordsByLastAndFromId) {
    std::vector<PrintJobRecord> five;
    for (int i = 0; i < 5; ++i) five.push_back(job(i));
    plant(five);
    struct Case {
        std::string query;
        std::string ids;
    };
    // Without from_id, last counts back from the newest record. With from_id the list runs upwards
    // and last is the id it stops before: from 1 with last 3 gives 1 and 2, and from -3 with last
    // 2 gives 0 and 1. A last that is negative or no number gives an empty list.
    const std::vector<Case> cases = {
        {"?last=2", "[4, 3]"},
        {"?from_id=1&last=3", "[1, 2]"},
        {"?last=9", "[4, 3, 2, 1, 0]"},
        {"", "[4, 3, 2, 1, 0]"},
        {"?last=-1", "[]"},
        {"?from_id=10000000000&last=5", "[]"},
        {"?from_id=-3&last=2", "[0, 1]"},
        {"?last=x", "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval("/json/joblist" + c.query, "[int(j['Id']) for j in d]"), c.ids) << c.query;
        EXPECT_EQ(eval("/xml/joblist" + c.query, "[int(j['Id']) for j in d]"), c.ids) << c.query;
    }
    // Every field against the records as Python reads them.
    EXPECT_EQ(eval("/json/joblist",
                   "all(j['StartTime'] == jobs[int(j['Id'])]['start'] and j['EndTime'] == jobs[int(j['Id'])]['end'] "
                   "and j['Name'] == jobs[int(j['Id'])]['name'].replace(' ', '%20') and "
                   "abs(j['Length'] - jobs[int(j['Id'])]['printed'] / 1000) < 1e-9 and "
                   "j['Status'] == jobs[int(j['Id'])]['status'] and "
                   "(j.get('Error') == '%d,%d,%d' % jobs[int(j['Id'])]['error']) == (j['Status'] == 4) for j in d)"),
              "True");
    // eval compares each form with the records; this compares the two forms with each other.
    EXPECT_TRUE(sameForms("/json/joblist?last=3", "/xml/joblist?last=3"));
}

TEST_F(MachineDocuments, JobDetailsByDashIndexOrId) {
    std::vector<PrintJobRecord> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(job(i));
    plant(jobs);
    struct Case {
        std::string path;
        int index;  // -1: the empty document
    };
    // With three records, 3 is the first index past the end. 184467440737095516160 is ten times 2
    // to the power of 64, so a reader that wraps at 64 bits would take it for record 0. No number
    // at all means record 0, "U2" means no record, and "1-2" after id= reads as 1.
    const std::vector<Case> threeJobs = {
        {"/xml/jobid-3", -1},           {"/json/jobid-3", -1},       {"/xml/jobid-1", 1},
        {"/json/jobid?id=2", 2},        {"/json/jobid", 0},          {"/xml/jobid-99999999999", -1},
        {"/xml/jobid-U2", -1},          {"/json/jobid?id=-5", -1},   {"/json/jobid?id=1000000000", -1},
        {"/xml/jobid-184467440737095516160", -1}, {"/json/jobid?id=-1", -1}, {"/xml/jobid?id=1-2", 1},
    };
    for (const auto& c : threeJobs) {
        const Reply r = curl(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        if (c.index < 0) {
            // An unknown job is answered with status 200 and an empty body, which no parser would
            // take, so eval is skipped.
            EXPECT_TRUE(r.body.empty()) << c.path << ": " << r.body;
            continue;
        }
        // The index is written into the Python text, so the document is compared with the record
        // as Python reads it from jobs.bin. Names are percent-coded in the document, hence the
        // replaced spaces.
        EXPECT_EQ(eval(c.path, "(d['Name'], d['StartTime'], d['EndTime'], d['Width'], d['RequestedLength'], "
                               "d['PrintedLength']) == (jobs[" + std::to_string(c.index) +
                                   "]['name'].replace(' ', '%20'), jobs[" + std::to_string(c.index) +
                                   "]['start'], jobs[" + std::to_string(c.index) + "]['end'], jobs[" +
                                   std::to_string(c.index) + "]['width'], jobs[" + std::to_string(c.index) +
                                   "]['requested'], jobs[" + std::to_string(c.index) + "]['printed'])"),
                  "True")
            << c.path;
    }
    // With a fourth record planted, jobid-3, which was empty above, now has a document.
    jobs.push_back(job(3));
    plant(jobs);
    EXPECT_EQ(eval("/xml/jobid-3", "raw.startswith('<?xml') and '<QVjobinfo>' in raw and d['Name'] == 'Job%203'"),
              "True");
    // The three error numbers of the record are joined by commas into one text.
    EXPECT_EQ(eval("/xml/jobid-2", "d['Error']"), "7,8,9");
    EXPECT_TRUE(sameForms("/json/jobid-1", "/xml/jobid-1"));
}

TEST_F(MachineDocuments, TextsThatNeedCodingStillParse) {
    // \xE9 is a single Latin-1 byte for é, not valid UTF-8 by itself. The name also has the
    // characters that JSON or XML reserve.
    PrintJobRecord r = job(0, "Fall & Winter \"<new>\" \xE9t\xE9");
    std::strcpy(r.Media, "Silk & <cotton> \xFC");
    std::strcpy(r.User, "O'Neil");
    std::strcpy(r.UUID, "a b&c");
    plant({r});
    // The name is percent-coded byte by byte, so é comes out as %E9 and not as the two codes of
    // its UTF-8 form.
    EXPECT_EQ(eval("/json/jobid-0", "d['Name']"), "Fall%20%26%20Winter%20%22%3Cnew%3E%22%20%E9t%E9");
    EXPECT_EQ(eval("/json/jobid-0", "d['UUID']"), "a%20b%26c");
    // User and Media are not percent-coded: after parsing, the text reads as it was stored.
    EXPECT_EQ(eval("/xml/jobid-0", "d['User']"), "O'Neil");
    EXPECT_EQ(eval("/xml/jobid-0", "d['Media'].startswith('Silk & <cotton> ')"), "True");
    EXPECT_TRUE(sameForms("/json/jobid-0", "/xml/jobid-0"));
    EXPECT_TRUE(sameForms("/json/joblist", "/xml/joblist"));
    // The running job's form gives the name as plain text, unlike the Name field of the details.
    EXPECT_EQ(eval("/json/job?id=0", "d['job_name'].startswith('Fall & Winter')"), "True");
}

TEST_F(MachineDocuments, TimesAfter2038KeepTheirSixtyFourBits) {
    PrintJobRecord r = job(0);
    // Too large for a signed 32-bit time, where it would turn into -192522496.
    r.StartTime = 4102444800;  // 2100-01-01
    r.EndTime = r.StartTime + 60;
    plant({r});
    // Both times stay far below 2 to the power of 53, so they pass through Python's floats exactly
    // and int() loses nothing.
    EXPECT_EQ(eval("/json/jobid-0", "(int(d['StartTime']), int(d['EndTime']))"), "(4102444800, 4102444860)");
    EXPECT_EQ(eval("/xml/joblist", "int(d[0]['StartTime'])"), "4102444800");
}

TEST_F(MachineDocuments, RunningJobDetails) {
    // No job since the start: the six fields only.
    EXPECT_EQ(eval("/json/job", "sorted(d)"),
              "['abort_job', 'idle_entry', 'jobs_count', 'machine_status', 'pause_job', 'power_off']");
    // Power-off stays hidden here; it becomes 'enabled' below, once the PowerControl parameter is
    // 1 and PowerOffAllowed is set.
    EXPECT_EQ(eval("/json/job", "(d['idle_entry'], d['power_off'], d['abort_job'])"), "('true', 'hidden', 'disabled')");

    // Job 1 gets pauses and two inks, whose amounts are summed up in the checks below; job 0 keeps
    // the values of a plain record.
    std::vector<PrintJobRecord> jobs = {job(0), job(1)};
    jobs[1].PauseCounter = 2;
    jobs[1].PauseTime = 75;
    jobs[1].Inks[0].Color = 1;
    std::strcpy(jobs[1].Inks[0].Type, "Pigment");
    jobs[1].Inks[0].Soft = 3;
    jobs[1].Inks[0].ToPrint = 12.5f;
    jobs[1].Inks[0].ToClean = 2.0f;
    jobs[1].Inks[1].Color = 3;
    jobs[1].Inks[1].Soft = 1;
    jobs[1].Inks[1].ToPrint = 1.5f;
    plant(jobs);
    ASSERT_TRUE(machineweb::SetParmFromText("Devices.Enable.PowerControl", "1"));
    machineweb::PowerOffAllowed = true;

    // An index past the list, or far past it, reads as no job.
    for (const char* path : {"/json/job?id=2", "/json/job?id=1000000000"})
        EXPECT_EQ(eval(path, "(len(d), d['jobs_count'], d['power_off'])"), "(6, 2.0, 'enabled')") << path;

    // 18.0 m in half an hour make 36.0 m/h, and the 75 s of pause are shown as 0:01:15 behind the
    // number of pauses.
    EXPECT_EQ(eval("/json/job?id=1",
                   "(d['job_name'], d['elapsed_time'], d['printed_length'], d['average_speed'], d['job_status'], "
                   "d['print_mode'], d['pause_counter'], d['requested_length'], d['idle_entry'])"),
              "('Job 1', '00:30:00', '18.0 m', '36.0 m/h', 'completed', '600x600 Bidi', '2 (0:01:15)', '20.0 m', "
              "'false')");
    // An ink's total is print plus cleaning, 12.5 + 2.0 = 14.5 for black. Over both inks that
    // gives 3 + 1 = 4 soft cleanings, 12.5 + 1.5 = 14.0 to print and 14.5 + 1.5 = 16.0 in total.
    EXPECT_EQ(eval("/json/job?id=1",
                   "([(i['color'], i['rgbcolor'], i['ink_total']) for i in d['inks']], d['sum_clean_soft'], "
                   "d['sum_ink_toprint'], d['sum_ink_total'])"),
              "([('Black', '#404040', 14.5), ('Red', '#FF0000', 1.5)], 4.0, 14.0, 16.0)");
    // A job without pauses leaves the field out instead of giving zero.
    EXPECT_EQ(eval("/json/job?id=0", "'pause_counter' in d"), "False");

    // The running job: buffer fill only for level 4 and up.
    JobRecord = job(4);
    // Status 0 and EndTime 0 make the record that of a job still running. The display is published
    // after the record has been filled in.
    JobRecord.Status = 0;
    JobRecord.EndTime = 0;
    JobRecord.StartTime = std::time(nullptr) - 100;
    printengine::PublishJobDisplay();
    machineweb::Hooks().bufferFill = [] { return 42; };
    // 100 of 400 lines received give the progress of 25.0 checked below.
    machineweb::Hooks().linesNeeded = [] { return 400; };
    machineweb::Hooks().linesReceived = [] { return 100; };
    JobState = 5;
    EXPECT_EQ(eval("/json/job", "(d['job_progress'], d['abort_job'], d['pause_job'], 'buffer_value' in d)"),
              "(25.0, 'enabled', 'enabled', False)");
    // The same request at level 4 also carries the value of the bufferFill hook.
    EXPECT_EQ(eval("/json/job", "d['buffer_value']", 4), "42.0");
}

TEST_F(MachineDocuments, StatusWhilePrintingCarriesTheRunningJob) {
    // With no job published, the status has just these two fields.
    EXPECT_EQ(eval("/json/status", "sorted(d)"), "['CurrentTime', 'StatusString']");
    JobRecord = job(0, "Running & on");
    // While the end time is 0 the document gives the current time as the job's EndTime, so both
    // values in one reply must be equal.
    JobRecord.EndTime = 0;
    JobRecord.Status = 0;
    printengine::PublishJobDisplay();
    for (const char* path : {"/json/status", "/xml/status"})
        EXPECT_EQ(eval(path, "(d['StatusString'], d['QVjobinfo']['EndTime'] == d['CurrentTime'], "
                             "d['QVjobinfo']['Name'])"),
                  "('Printing', True, 'Running%20%26%20on')")
            << path;
    // Not ready: the status line and the time only.
    machineweb::Hooks().machineStatus = [] { return 7; };
    // The record still describes a running job, yet the status hook's 7 is enough to leave the
    // job's part out.
    EXPECT_EQ(eval("/xml/status", "sorted(d)"), "['CurrentTime', 'StatusString']");
}

TEST_F(MachineDocuments, CommandsNeedLevelThree) {
    struct Case {
        const char* path;
        int level;
        int status;
    };
    const std::vector<Case> cases = {
        {"/abort_job", 2, 401}, {"/pause_job", 2, 401}, {"/power_off", 2, 401}, {"/abort_job", 0, 401},
    };
    for (const auto& c : cases) {
        const Reply r = curl(c.path, c.level);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos) << c.path;
    }
    // Checked after the refused requests: a 401 must come before the command has any effect.
    EXPECT_EQ(JobState.load(), 0);
    EXPECT_FALSE(machineweb::PowerOffRequest.load());

    // A test print: the job is aborted and the machine stays in its mode.
    JobState = 5;
    // These flags mark the test print. The fixture's enterLocalMode hook counts its calls, so
    // localModeCalls shows whether the abort asked for local mode.
    JobFlags = 0x2040;
    EXPECT_EQ(curl("/abort_job", 3).status, 200);
    EXPECT_EQ(JobState.load(), 6);
    EXPECT_EQ(localModeCalls, 0);
    // An ordinary job: local mode first.
    JobState = 5;
    JobFlags = 0;
    EXPECT_EQ(curl("/abort_job", 3).status, 200);
    EXPECT_EQ(JobState.load(), 6);
    EXPECT_EQ(localModeCalls, 1);
    // No job, or one that ends while local mode waits for the moves: nothing is left aborting, so the next job
    // can start.
    JobState = 0;
    EXPECT_EQ(curl("/abort_job", 3).status, 200);
    EXPECT_EQ(JobState.load(), 0);
    JobState = 5;
    // The comma expression counts the call, ends the job as if it had finished during the wait,
    // and returns its last operand, true.
    machineweb::Hooks().enterLocalMode = [this] { return ++localModeCalls, JobState = 0, true; };
    EXPECT_EQ(curl("/abort_job", 3).status, 200);
    EXPECT_EQ(JobState.load(), 0);
    // One call each came from the ordinary job, the request without a job and this one; the test
    // print added none.
    EXPECT_EQ(localModeCalls, 3);
    // The job ends while the moves are waited for and the next one starts: the next one goes on.
    JobState = 5;
    // This time the hook also raises JobStarts and leaves state 2, in place of a next job that
    // began during the wait. The abort must not overwrite that state with 6.
    machineweb::Hooks().enterLocalMode = [this] { return ++localModeCalls, ++JobStarts, JobState = 2, true; };
    EXPECT_EQ(curl("/abort_job", 3).status, 200);
    EXPECT_EQ(JobState.load(), 2);
    JobState = 0;

    // The command answers 200 whether or not it is allowed; only the request flag tells the
    // difference, and it stays clear until PowerOffAllowed is set.
    EXPECT_EQ(curl("/power_off", 3).status, 200);
    EXPECT_FALSE(machineweb::PowerOffRequest.load());
    machineweb::PowerOffAllowed = true;
    EXPECT_EQ(curl("/power_off", 3).status, 200);
    EXPECT_TRUE(machineweb::PowerOffRequest.load());
    EXPECT_EQ(curl("/pause_job", 3).status, 200);
}

TEST_F(MachineDocuments, JobEventsAreCheckedAtBothEnds) {
    std::vector<EventRecord> log;
    for (int i = 0; i < 4; ++i) log.push_back(event(kBase + i, 10 + i, "event"));
    plantEvents(log);
    struct Case {
        int first;
        int count;
        std::string codes;
    };
    // Event j of a job is at first + j + 1 in the log, whose codes are 10 to 13. First 2 with 5
    // events asks for places 3 to 7, of which only 3 exists; first -3 with 4 events asks for -2 to
    // 1 and gets 0 and 1.
    const std::vector<Case> cases = {
        {0, 2, "[11, 12]"},       // first + j + 1
        {2, 5, "[13]"},           // past the end of the log
        {-3, 4, "[10, 11]"},      // before its start
        {2147483647, 3, "[]"},    // the index would overflow
    };
    for (const auto& c : cases) {
        PrintJobRecord r = job(0);
        r.FirstEvent = c.first;
        r.EventCount = static_cast<std::uint16_t>(c.count);
        plant({r});
        EXPECT_EQ(eval("/json/jobid-0", "[int(e['Code']) for e in d['QVevents']]"), c.codes) << c.first;
        EXPECT_EQ(eval("/xml/jobid-0", "[int(e['Code']) for e in d['QVevents']]"), c.codes) << c.first;
        // The running job's form spells its keys in lower case but must cut the list at the same
        // ends.
        EXPECT_EQ(eval("/json/job?id=0", "[int(e['code']) for e in d['events']]"), c.codes) << c.first;
    }
}

TEST_F(MachineDocuments, EventLogNewestFirstWithinLastAndFromTime) {
    // The log is stored oldest first, the reverse of the order in the documents.
    plantEvents({event(1000, 1, "Start & go", 0, 0), event(2000, 2, "Pause", 30, 1.5f),
                          event(3000, 3, "Stop", 0, 0)});
    struct Case {
        std::string query;
        std::string times;
    };
    // from_time includes an event at exactly that second, so 2000 keeps the event of 2000. A last
    // beyond the log gives the whole log, a negative one nothing.
    const std::vector<Case> cases = {
        {"", "[3000, 2000, 1000]"},         {"?last=9", "[3000, 2000, 1000]"}, {"?last=2", "[3000, 2000]"},
        {"?from_time=2000", "[3000, 2000]"}, {"?from_time=5000", "[]"},         {"?last=-4", "[]"},
    };
    for (const auto& c : cases)
        for (const char* form : {"/json/events", "/xml/events"})
            EXPECT_EQ(eval(form + c.query, "[int(e['Time']) for e in d]"), c.times) << form << c.query;
    // Duration is left out when it is zero, as for the newest event. Descriptions are not
    // percent-coded, so the ampersand comes back as it was stored.
    EXPECT_EQ(eval("/json/events", "(d[1]['Duration'], d[1]['Meters'], 'Duration' in d[0], d[2]['Description'])"),
              "(30.0, 1.5, False, 'Start & go')");
    EXPECT_TRUE(sameForms("/json/events", "/xml/events"));
}

TEST_F(MachineDocuments, IdentityAndUsage) {
    ASSERT_TRUE(machineweb::SetParmFromText("Settings.PrinterName", "Line 3"));
    std::strcpy(app.info.ManufacturingID, "M-77");
    std::strcpy(app.info.OrderID, "O-1");
    // Above the largest signed 32-bit number, so the document must write it as unsigned.
    machineweb::SystemId = 4000000000u;
    app.counters.PowerCycles = 12;
    app.counters.CarriageTravel = 2500;
    app.counters.CappingMotion = 99;
    plant({job(0), job(1)});
    EXPECT_EQ(eval("/json/info", "sorted(d)"),
              "['FriendlyName', 'Gateway', 'ManufacturingID', 'Model', 'NetAddress', 'NetMask', 'OrderID', "
              "'SystemID']");
    EXPECT_EQ(eval("/xml/info", "(d['SystemID'], d['FriendlyName'])"), "(4000000000.0, 'Line 3')");
    EXPECT_TRUE(sameForms("/json/info", "/xml/info"));
    struct Case {
        int model;
        bool capping;
    };
    for (const Case c : {Case{0, true}, Case{2, true}, Case{5, false}, Case{12, false}}) {
        // The counter keeps its value of 99 throughout; the model code alone decides whether the
        // field appears.
        MachineModelCode = static_cast<std::int8_t>(c.model);
        EXPECT_EQ(eval("/json/usage", "'CappingMotion' in d"), c.capping ? "True" : "False") << c.model;
    }
    // PrintedJobs is the number of planted records. The travel of 2500 is given in thousands, as
    // 2.5.
    EXPECT_EQ(eval("/xml/usage", "(d['PrintedJobs'], d['PowerCycles'], d['CarriageTravel'])"), "(2.0, 12.0, 2.5)");
}

TEST_F(MachineDocuments, HeadsHistoryAndInks) {
    ColumnInks[0] = ColumnInk{"Pigment K", 1, true, true};
    ColumnInks[1] = ColumnInk{"Pigment C", 8, true, true};
    ColumnInks[2] = ColumnInk{"", 0, false, false};  // not in use
    {
        // The list is filled under its own mutex, and the block ends the lock before the first
        // document is requested.
        std::lock_guard lock(InstalledHeadList.mutex);
        InstalledHeadList.rows = 2;
        HeadRecord a{};
        std::strcpy(a.serialText, "S100");
        a.firstSeen = 1000;
        HeadRecord b{};
        std::strcpy(b.serialText, "S200");
        b.firstSeen = 2000;
        b.lastSeen = 3000;
        std::strcpy(b.waveformCode, "Old ink#3");
        HeadRecord c{};
        std::strcpy(c.serialText, "S300");
        std::strcpy(c.waveformCode, "Odd#77");
        InstalledHeadList.records = {a, b, c};
        InstalledHeadList.count = 3;
        // The pointer goes to an element of records, so it is set only after the list has its
        // final contents. Indexes count from 0 and the document from 1: this place is column 2,
        // row 2, with the ink of ColumnInks[1].
        InstalledHeadList.atPosition[1][1] = &InstalledHeadList.records[0];
    }
    EXPECT_EQ(eval("/json/heads", "[(h['Column'], h['Row'], h['Serial'], h['Color'], h['InkType']) for h in "
                                  "d['Installed']]"),
              "[(2.0, 2.0, 'S100', 'Cyan', 'Pigment C')]");
    // A removed head has no column to take its ink from, so both values come from the waveform
    // code: the type before the "#" and the colour number after it. 3 is red, while 77 names no
    // colour and reads as "Unused". Removed is the time last seen, 0 if there is none.
    EXPECT_EQ(eval("/xml/heads", "[(h['Serial'], h['Removed'], h['Color'], h['InkType']) for h in d['Uninstalled']]"),
              "[('S200', 3000.0, 'Red', 'Old ink'), ('S300', 0.0, 'Unused', 'Odd')]");
    EXPECT_TRUE(sameForms("/json/heads", "/xml/heads"));

    EXPECT_EQ(eval("/json/inkconfig", "[(i['color'], i['type'], i['rgbcolor']) for i in d['inks']][:3]"),
              "[('Black', 'Pigment K', '#404040'), ('Cyan', 'Pigment C', '#00e6e6'), ('Unused', '', '')]");
    // Columns that are not in use are listed too, so the length stays 8.
    EXPECT_EQ(eval("/json/inkconfig", "len(d['inks'])"), "8");
    EXPECT_TRUE(sameForms("/json/inkconfig", "/xml/inkconfig"));

    // The first amount belongs to a soft cleaning and the third to a strong one: 2 x 1.0 + 1 x 5.0
    // gives the 7.0 of ToClean below.
    const float perCleaning[3] = {1.0f, 2.0f, 5.0f};
    std::copy(std::begin(perCleaning), std::end(perCleaning), InkSupplyParms.CleaningInkUsage);
    Plotter().Ink.InkTankLow[1] = 1;
    InkUsageRecord k{};
    std::strcpy(k.Name, "Pigment K");
    k.Color = 1;
    k.Soft = 2;
    k.Strong = 1;
    k.ToPrint = 100;
    // Same ink name but another colour, so it matches neither column. If it were counted, black
    // would show 200 to print instead of 100.
    InkUsageRecord wrongColour = k;
    wrongColour.Color = 2;
    plantInkUsage({k, wrongColour});
    // Three requests give the same sums: the stored records do not grow.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(eval(i % 2 ? "/xml/inkusage" : "/json/inkusage",
                       "[(u['Color'], u['LowLevel'], u['Cleanings']['Soft'], u['Cleanings']['Strong'], "
                       "u['Usage']['ToPrint'], u['Usage']['ToClean']) for u in d]"),
                  "[('Black', 'false', 2.0, 1.0, 100.0, 7.0), ('Cyan', 'true', 0.0, 0.0, 0.0, 0.0)]")
            << i;
}

// A request the machine is not lent to (its stop has closed the loans) reads nothing of it and says so: the ink
// usage leaves the tanks' levels out instead of showing them not low, and the abort answers an error since the
// machine stayed in remote mode, though the job is aborted all the same. Lent, both read and act as before.
TEST_F(MachineDocuments, RequestsTheMachineIsNotLentToReadNothingAndSaySo) {
    for (int c = 0; c < 2; ++c) {
        ColumnInks[c].inUse = true;
        ColumnInks[c].colourIndex = static_cast<std::uint8_t>(c + 1);
    }
    Plotter().Ink.InkTankLow[1] = 1;
    // The abort's real local mode, which asks for the machine on loan, among the fixture's other hooks.
    const machineweb::JobHooks fixtureHooks = machineweb::Hooks();
    // The reset brings in the standard hooks just long enough to copy enterLocalMode. The
    // fixture's hooks then go back with that one exchanged, so the other calls still don't reach
    // the machine's own.
    machineweb::ResetHooks();
    const auto enterLocalMode = machineweb::Hooks().enterLocalMode;
    machineweb::Hooks() = fixtureHooks;
    machineweb::Hooks().enterLocalMode = enterLocalMode;
    // Ties the closed loans to a lifetime: they open again even if a failed assertion leaves the
    // test early, and later tests find them open.
    struct ClosedLoans {
        ClosedLoans() { MachineCloseLoans(); }
        ~ClosedLoans() { MachineOpenLoans(); }
    };
    struct Case {
        const char* what;
        bool lent;
        const char* lowLevels;  // each ink's "LowLevel", None when left out
        int abortStatus;
        int remoteAfter;  // the machine's mode after the abort
    };
    const Case cases[] = {
        {"lent", true, "['false', 'true']", 200, 0},
        {"not lent: the machine stops", false, "[None, None]", 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTRL_EnterRemoteMode();
        // Without this start, a mode of 1 after the abort would not show that the machine stayed
        // remote.
        ASSERT_EQ(CTRL_IsRemoteMode(), 1);
        JobState = printengine::kJobReceiving;
        JobFlags = 0;
        const qvtest::LogRingCapture log;
        // An optional lets one row close the loans and the other leave them open, and lets them be
        // opened again before the end of the pass.
        std::optional<ClosedLoans> closed;
        if (!c.lent) closed.emplace();
        for (const char* path : {"/json/inkusage", "/xml/inkusage"})
            EXPECT_EQ(eval(path, "[u.get('LowLevel') for u in d]"), c.lowLevels) << path;
        EXPECT_EQ(curl("/abort_job", 3).status, c.abortStatus);
        closed.reset();
        // Both rows end in the aborting state: the 500 reports the failed change of mode, not a
        // job left running.
        EXPECT_EQ(JobState.load(), printengine::kJobAborting);
        EXPECT_EQ(CTRL_IsRemoteMode(), c.remoteAfter);
        // The log shows whether local mode was really entered, which the status alone would not
        // prove.
        EXPECT_EQ(log.Holds("CTRL_EnterLocalMode"), c.lent);
        // Job state and remote mode outlive the pass, so both are put back for the next row and
        // the next test.
        JobState = printengine::kJobNone;
        CTRL_ResetRemoteMode();
    }
}

TEST_F(MachineDocuments, EnvironmentDaysAveragesAndDownload) {
    // Samples of 601 days: day k has one quarter hour at 20 + k % 5 degrees and 40 % humidity, the last
    // day a second one.
    std::string bytes;
    // Appends one 8-byte record: the time in seconds with its lowest byte first, then temperature,
    // humidity and two zero bytes.
    auto sample = [&](std::uint32_t time, int t, int h) {
        const std::uint8_t rec[8] = {static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8),
                                     static_cast<std::uint8_t>(time >> 16), static_cast<std::uint8_t>(time >> 24),
                                     static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(h), 0, 0};
        bytes.append(reinterpret_cast<const char*>(rec), 8);
    };
    const std::uint32_t firstDay = 19000;
    // 900 s times 4 is 01:00, the quarter hour with index 4 of the day's 96.
    for (std::uint32_t k = 0; k < 601; ++k) sample((firstDay + k) * 86400 + 900 * 4, 20 + k % 5, 40);
    // Quarter 95 is 23:45, the last one of the day. Its humidity of 0 serves the check of the
    // averages.
    sample((firstDay + 600) * 86400 + 900 * 95, 30, 0);
    qvtest::writeFile(dir / "envlog.dat", bytes);

    // Averages run from the newest day back and stop at 500 of the 601 days. The last day has 20
    // and 30 degrees, average 25; the day before has 20 + 599 % 5 = 24. Its humidity average is
    // 40, not 20, so the sample with humidity 0 is left out of it.
    EXPECT_EQ(eval("/json/envlog", "(d['days'], d['day_index'], len(d['average_t']), len(d['average_h']), "
                                   "d['average_t'][0], d['average_t'][1], d['average_h'][0], d['temperature'][4], "
                                   "d['temperature'][95], d['first_day'], d['last_day'])"),
              "(601.0, 600.0, 500, 500, 25.0, 24.0, 40.0, 20.0, 30.0, " + std::to_string(firstDay * 86400) +
                  ".0, " + std::to_string((firstDay + 600) * 86400) + ".0)");
    // A bare question mark is enough to leave the averages out; the day is still the last one.
    EXPECT_EQ(eval("/json/envlog?", "(sorted(d), len(d['temperature']), d['temperature'][4])"),
              "(['current_date', 'day_index', 'days', 'first_day', 'humidity', 'last_day', 'temperature'], 96, 20.0)");
    EXPECT_EQ(eval("/xml/envlog?index=1", "(d['current_date'], d['temperature'][4])"),
              "(" + std::to_string((firstDay + 1) * 86400) + ".0, 21.0)");
    EXPECT_TRUE(sameForms("/json/envlog?index=3", "/xml/envlog?index=3"));
    // The days are numbered 0 to 600, so 601 is the first one past the end.
    for (const char* bad : {"?index=-1", "?index=601", "?index=x"}) {
        if (std::string(bad) == "?index=x") {
            // Not a number reads as day 0.
            EXPECT_EQ(eval(std::string("/json/envlog") + bad, "d['day_index']"), "0.0");
            continue;
        }
        // A day that does not exist keeps the count of days and gives empty lists, with no dates.
        EXPECT_EQ(eval(std::string("/json/envlog") + bad, "(d['days'], d['temperature'], d['humidity'], len(d))"),
                  "(601.0, [], [], 3)")
            << bad;
    }

    const Reply raw = curl("/envlog.dat");
    EXPECT_EQ(raw.body, bytes);
    EXPECT_NE(raw.headers.find("Content-Type: application/octet-stream"), std::string::npos);

    // A missing file reads as a log of no days, and the download as an empty body.
    fs::remove(dir / "envlog.dat");
    EXPECT_EQ(eval("/xml/envlog", "(d['days'], d['temperature'], len(d))"), "(0.0, [], 3)");
    EXPECT_EQ(curl("/envlog.dat").body, "");
}

TEST_F(MachineDocuments, WaveformListAndValues) {
    fs::create_directories(dir / "Inks/WFtest");
    // One file of the full 224 bytes, a shorter one, an empty one and one with a second dot in its
    // name. The last two are missing from the list checked below.
    qvtest::writeFile(dir / "Inks/b.wf", std::string(224, '\x05'));
    qvtest::writeFile(dir / "Inks/A.wf", std::string(100, '\x11'));
    qvtest::writeFile(dir / "Inks/empty.wf", "");
    qvtest::writeFile(dir / "Inks/notes.txt.wf", "1 2 3");
    qvtest::writeFile(dir / "Inks/WFtest/t1.wf", std::string(10, '\x01'));
    // Lies one folder above the waveforms, as the target that the paths with ".." below try to
    // reach.
    qvtest::writeFile(dir / "admins.dat", std::string(224, '\x7F'));
    EXPECT_EQ(eval("/json/wf_list", "(d['wf_list'], d['wf_test'])"), "(['A.wf', 'b.wf'], ['t1.wf'])");

    // The expected values: our own unscrambling of the file's bytes padded with zeros.
    auto expected = [](std::string bytes) {
        // Shorter contents are filled up with zeros before unscrambling, so a missing file is
        // expected to read as the values of 224 zero bytes.
        bytes.resize(224, '\0');
        std::uint8_t out[224];
        HEAD_DescrambleWaveform(reinterpret_cast<const std::uint8_t*>(bytes.data()), out);
        std::string list = "[";
        // Builds the list as Python prints it, with ".0" because the parsed numbers are floats.
        for (int i = 0; i < 224; ++i) list += (i ? ", " : "") + std::to_string(out[i]) + ".0";
        return list + "]";
    };
    struct Case {
        std::string file;
        std::string bytes;
    };
    // t1.wf is found in WFtest though the request doesn't name that folder. The paths that lead
    // out of Inks, plain or with coded dots, slashes or backslashes, must give the same values as
    // a missing file.
    const std::vector<Case> cases = {
        {"A.wf", std::string(100, '\x11')},  {"t1.wf", std::string(10, '\x01')},  {"missing.wf", ""},
        {"../admins.dat", ""},               {"..%2Fadmins.dat", ""},             {"%2e%2e%2fadmins.dat", ""},
        {"..%5Cadmins.dat", ""},             {"../../admins.dat", ""},            {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval("/json/wf_load?file=" + c.file, "len(d['wf_data'])"), "224") << c.file;
        EXPECT_EQ(eval("/json/wf_load?file=" + c.file, "d['wf_data']"), expected(c.bytes)) << c.file;
    }
    // %2E is a coded dot; the document gives the name back decoded.
    EXPECT_EQ(eval("/json/wf_load?file=A%2Ewf", "d['wf_name']"), "A.wf");
}

}  // namespace
