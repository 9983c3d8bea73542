// Production events the machine and the boot thread record without asking the operator, read back from the
// event log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/settings_parameters.h"
#include "app/parameters/status_parameters.h"
#include "machine/plotter.h"
#include "printengine/job_start.h"
#include "test_util.h"

namespace {

// Feeds numeric event codes to KvrPanel::RecordProductionEvent and reads the resulting records
// back through KvrApp::ReadEventLog. The cases show each input code becoming a log code (33 to
// 101, 34 to 102, 35 to 103, 36 to 100, 37 to 104, 38 to 105, 39 to 106), and which conditions
// leave an event out. Settings, status, ink set and job data are globals shared by the cases, so
// the fixture saves and restores the parameter sets, and ActiveJob sets and clears the job data.
// Each case runs in its own temporary folder, entered before its KvrApp is built.
class ProductionEvents : public testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        // Filled in the member order of Saved: settings, status, inks.
        saved_ = {SettingsParms, StatusParms, InkSetParms};
        SettingsParms.EventLogEnableLog = 1;
        // Counted in minutes: the time-out event below is expected to last 5 * 60 = 300 seconds.
        SettingsParms.EventLogRemoteModeTimeout = 5;
        StatusParms.CurrentMediaCode[0] = 0;
    }
    void TearDown() override {
        SettingsParms = saved_.settings;
        StatusParms = saved_.status;
        InkSetParms = saved_.inks;
        // The working folder is left before dir_ is destroyed together with the fixture.
        std::filesystem::current_path(cwd_);
    }
    struct Saved {
        SettingsValues settings;
        StatusValues status;
        InkSetValues inks;
    } saved_;
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
};

}  // namespace

TEST_F(ProductionEvents, LoggingOffRecordsNothing) {
    KvrApp app;
    KvrPanel panel;
    SettingsParms.EventLogEnableLog = 0;
    // With a media code set, code 37 has something to record, so only the switched-off log keeps
    // it out.
    std::strcpy(StatusParms.CurrentMediaCode, "M1");
    for (int code : {33, 36, 37, 38, 39}) EXPECT_TRUE(panel.RecordProductionEvent(code, 0)) << code;
    EXPECT_TRUE(app.ReadEventLog().empty());
}

TEST_F(ProductionEvents, EventsAreRecordedWithTheirCodesNotesAndTimes) {
    KvrApp app;
    KvrPanel panel;
    // The first start: no counters save yet, so nothing is known of the off period.
    app.LoadCounters();
    // The call still returns true when it has nothing to record; the result does not tell whether
    // a record was written.
    EXPECT_TRUE(panel.RecordProductionEvent(36, 0));
    EXPECT_TRUE(panel.RecordProductionEvent(37, 0));  // no media code
    EXPECT_TRUE(app.ReadEventLog().empty());

    EXPECT_TRUE(panel.RecordProductionEvent(33, 0));
    std::strcpy(StatusParms.CurrentMediaCode, "SILK-40");
    EXPECT_TRUE(panel.RecordProductionEvent(37, 0));
    InkSetParms.ColorIndex[2] = 3;
    InkSetParms.ColorIndex[0] = 200;  // a byte the range lets through, beyond the names
    // The second argument counts colours from 0 while the note counts from 1: index 2 gives "Color
    // 3", and its ColorIndex of 3 gives the name <Red>. For index 0 the value 200 has no name, so
    // the number itself is noted.
    EXPECT_TRUE(panel.RecordProductionEvent(38, 2));
    EXPECT_TRUE(panel.RecordProductionEvent(39, 0));
    const std::vector<EventRecord> log = app.ReadEventLog();
    // The early 36 and 37 left nothing, so the four records are those of 33, the second 37, 38 and
    // 39.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].Code, 101);
    EXPECT_STREQ(log[0].Description, "Remote mode timeout");
    EXPECT_EQ(log[0].Duration, 300);
    EXPECT_EQ(log[1].Code, 104);
    EXPECT_STREQ(log[1].Notes, "SILK-40");
    EXPECT_EQ(log[2].Code, 105);
    EXPECT_STREQ(log[2].Description, "Ink low");
    EXPECT_STREQ(log[2].Notes, "Color 3 (<Red>)");
    EXPECT_EQ(log[3].Code, 106);
    EXPECT_STREQ(log[3].Notes, "Color 1 (200)");
}

TEST_F(ProductionEvents, PowerOffSpansFromTheLastCountersSave) {
    {
        KvrApp first;
        first.LoadCounters();
        first.SaveCounters();
    }
    // Taken from the file clock because last_write_time expects its time type.
    const auto hourAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time("counters2.dat", hourAgo);
    KvrApp app;
    KvrPanel panel;
    // Loading picks up the file's time, which then serves as the start of the off period.
    app.LoadCounters();
    ASSERT_NE(app.CountersFileTime(), 0);
    EXPECT_TRUE(panel.RecordProductionEvent(36, 0));
    const std::vector<EventRecord> log = app.ReadEventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Code, 100);
    EXPECT_STREQ(log[0].Description, "Power off");
    EXPECT_EQ(log[0].Time, app.CountersFileTime());
    // The off period ends at the present, so the seconds the test itself takes are allowed for.
    EXPECT_NEAR(log[0].Duration, 3600, 5);
}

namespace {
// The print engine's job while a case runs.
struct ActiveJob {
    explicit ActiveJob(float metres) {
        JobRecord = {};
        Job.printedMetres = metres;
        // Published after the metres are set, so the published job data carries them.
        printengine::PublishJobDisplay();
        JobState = 5;
    }
    ~ActiveJob() {
        JobState = 0;
        Job.printedMetres = 0;
        JobRecord = {};
        printengine::PublishJobDisplay();
    }
};
}  // namespace

TEST_F(ProductionEvents, JobStartAndEndAreRecordedWithTheMediaCodeAndTheJobsIndex) {
    KvrApp app;
    KvrPanel panel;
    // Takes index 0, so that the job's start gets index 1 and cannot be mistaken for a zeroed
    // field.
    app.AddEventText(50, "Earlier", "");
    std::strcpy(StatusParms.CurrentMediaCode, "SILK-40");
    {
        ActiveJob job(3.5f);
        // One call writes two records, the start at index 1 and the media code at index 2; only
        // the second counts in EventCount.
        EXPECT_TRUE(panel.RecordProductionEvent(34, 0));
        EXPECT_EQ(app.jobStartEventIndex, 1);
        EXPECT_EQ(JobRecord.FirstEvent, 1);
        EXPECT_EQ(JobRecord.EventCount, 1);  // the media code belongs to the job
        IdleSince = 1'700'000'000;
        JobRecord.Status = 3;                // ended from the printer: at the local-mode start
        EXPECT_TRUE(panel.RecordProductionEvent(35, 0));
        // With this status the end is stamped with the current time instead of IdleSince.
        JobRecord.Status = 1;
        EXPECT_TRUE(panel.RecordProductionEvent(35, 0));
    }
    // The job's end started the remote-mode wait that the time-out closes.
    const std::int64_t waitStart = RemoteWaitStart.load();
    EXPECT_NE(waitStart, 0);
    // The time-out record takes its time from RemoteWaitStart and clears it, so the same wait is
    // not closed twice.
    EXPECT_TRUE(panel.RecordProductionEvent(33, 0));
    EXPECT_EQ(RemoteWaitStart.load(), 0);

    const std::vector<EventRecord> log = app.ReadEventLog();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1].Code, 102);
    EXPECT_STREQ(log[1].Description, "Start job");
    EXPECT_EQ(log[2].Code, 104);
    EXPECT_FLOAT_EQ(log[2].Meters, 3.5f);
    EXPECT_EQ(log[3].Code, 103);
    EXPECT_STREQ(log[3].Description, "End job");
    EXPECT_EQ(log[3].Time, 1'700'000'000);
    EXPECT_NEAR(log[4].Time, std::time(nullptr), 5);
    EXPECT_EQ(log[5].Code, 101);
    EXPECT_EQ(log[5].Time, waitStart);
    // IdleSince is a global that neither ActiveJob nor the fixture resets.
    IdleSince = 0;
}

TEST_F(ProductionEvents, JobStartWithLoggingOffRecordsNeitherStartNorMediaCode) {
    KvrApp app;
    KvrPanel panel;
    SettingsParms.EventLogEnableLog = 0;
    std::strcpy(StatusParms.CurrentMediaCode, "SILK-40");
    ActiveJob job(1);
    EXPECT_TRUE(panel.RecordProductionEvent(34, 0));
    EXPECT_TRUE(panel.RecordProductionEvent(35, 0));
    EXPECT_TRUE(app.ReadEventLog().empty());
    // The media code is held back together with the start, otherwise the count would be 1.
    EXPECT_EQ(JobRecord.EventCount, 0);
}
