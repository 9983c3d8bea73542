// The operator's pause reason on the program's headless panel: the order number on the keyboard, the
// minimum pause, the list of event types, the notes, and what lands in "events.log" and the job's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/settings_parameters.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/ui/qvfpopup.h"
#include "frameworklib/ui/qvfwnd.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "platform/winsys/screen.h"
#include "platform/winsys/winsys.h"
#include "printengine/job_start.h"

using pagetest::PageBench;

namespace {

constexpr std::int64_t kStartSeconds = 1'800'000'000;

// Real time for counters and sleeps; a calendar the test sets.
class SetCalendar : public qvf::control::TimeSource {
public:
    std::atomic<std::int64_t> seconds{kStartSeconds};
    std::int64_t CounterNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t WallUs() override { return seconds * 1'000'000; }
    void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

class PausePrompt : public testing::Test {
protected:
    void SetUp() override {
        qvf::control::SetTimeSource(&calendar_);
        bench_ = std::make_unique<PageBench>();
        SettingsParms.EventLogEnableLog = 1;
        SettingsParms.EventLogMinimumPauseTime = 60;
        OptionsParms.LumbrosaOrderNumberRequired = 0;
        JobRecord = {};
        Job.printedMetres = 0;
        JobState = 0;
        EventDefinition* table = app().EventTable();
        std::memset(table, 0, sizeof(EventDefinition) * 40);
        setType(0, 1, false, "Lunch");
        setType(2, 7, true, "Maintenance");
        setType(3, 12, false, "Waiting for media");
    }
    void TearDown() override {
        JobState = 0;
        JobRecord = {};
        Job.printedMetres = 0;
        printengine::PublishJobDisplay();
        bench_.reset();
        qvf::control::SetTimeSource(nullptr);
    }
    KvrApp& app() { return bench_->App(); }
    void setType(int row, int code, bool remarks, const char* text) {
        EventDefinition& d = app().EventTable()[row];
        d.Code = static_cast<std::uint8_t>(code);
        d.RemarksRequired = remarks;
        std::snprintf(d.Description, sizeof d.Description, "%s", text);
    }
    // The machine goes to local mode now; the pause is asked `later` seconds after.
    std::future<bool> pauseAfter(std::int64_t later) {
        CTRL_EnterLocalMode(false);
        calendar_.seconds += later;
        return bench_->Aside([this] { return bench_->Panel().RecordProductionEvent(20, 0); });
    }
    // Touches the open list's item (0 first), or beside the list with -1.
    // What the list showed: its caption, then its rows.
    std::vector<std::wstring> shown;
    bool choose(int item) {
        auto* popup = dynamic_cast<QVFpopup*>(bench_->WaitModal());
        if (!popup) return false;
        shown = {popup->caption};
        shown.insert(shown.end(), popup->items.begin(), popup->items.end());
        int x = 1, y = 1;
        if (item >= 0) {
            x = popup->listLeft + popup->columnWidth / 2;
            y = popup->listTop + item * popup->rowHeight + popup->rowHeight / 2;
        }
        winsys::InjectMouse(winsys::MouseAction::Down, x, y);
        winsys::InjectMouse(winsys::MouseAction::Up, x, y);
        // The list is gone before the next window is looked for (a handle may come back for the next window).
        return bench_->Until([] {
            HWND top = QVFwnd::Host().TopWindowHandle();
            return !top || !dynamic_cast<QVFpopup*>(CWnd::FromHandle(top));
        });
    }

    SetCalendar calendar_;
    std::unique_ptr<PageBench> bench_;
};

}  // namespace

TEST_F(PausePrompt, LocalModeStartsThePauseClock) {
    calendar_.seconds = kStartSeconds + 42;
    CTRL_EnterLocalMode(false);
    EXPECT_EQ(IdleSince.load(), kStartSeconds + 42);
}

TEST_F(PausePrompt, OrderNumberIsCheckedAsKept) {
    struct Case {
        std::string typed;
        bool cancel;
        bool result;
        const char* kept;
    };
    const Case cases[] = {
        {"1234567", false, true, "1234567"},
        {"123456", false, false, ""},
        {"12345a7", false, false, ""},
        {"1234567890123456", false, true, "123456789012345"},  // the 16th character is dropped
        {"123456789012345x", false, true, "123456789012345"},   // ...so a letter there does no harm
        {"7654321", true, false, ""},
    };
    JobState = 5;
    OptionsParms.LumbrosaOrderNumberRequired = 1;
    // A long minimum pause: only the order number is asked.
    SettingsParms.EventLogMinimumPauseTime = 30000;
    for (const Case& c : cases) {
        app().orderNumber[0] = 0;
        auto result = pauseAfter(1);
        ASSERT_TRUE(bench_->Type(c.typed, c.cancel)) << c.typed;
        EXPECT_EQ(bench_->Result(result), c.result) << c.typed;
        if (c.result) {
            EXPECT_STREQ(app().orderNumber, c.kept) << c.typed;
        }
    }
    // An accepted number stays for the next pause: nothing is asked.
    app().orderNumber[0] = 0;
    auto first = pauseAfter(1);
    ASSERT_TRUE(bench_->Type("7654321"));
    EXPECT_TRUE(bench_->Result(first));
    auto second = pauseAfter(1);
    EXPECT_TRUE(bench_->Result(second));
    EXPECT_STREQ(app().orderNumber, "7654321");
    // Without a job nothing is asked.
    app().orderNumber[0] = 0;
    JobState = 0;
    auto idle = pauseAfter(1);
    EXPECT_TRUE(bench_->Result(idle));
    EXPECT_TRUE(app().ReadEventLog().empty());
}

TEST_F(PausePrompt, APauseBelowTheMinimumOrWithLoggingOffRecordsNothing) {
    auto shortPause = pauseAfter(59);
    EXPECT_TRUE(bench_->Result(shortPause));
    SettingsParms.EventLogEnableLog = 0;
    auto loggingOff = pauseAfter(600);
    EXPECT_TRUE(bench_->Result(loggingOff));
    EXPECT_TRUE(app().ReadEventLog().empty());
}

TEST_F(PausePrompt, TheChosenReasonIsRecordedFromTheLocalModeStart) {
    JobState = 5;
    Job.printedMetres = 12.5f;
    JobRecord.PauseCounter = 2;
    JobRecord.PauseTime = 100;
    printengine::PublishJobDisplay();
    const std::int64_t start = calendar_.seconds;
    auto result = pauseAfter(125);
    ASSERT_TRUE(choose(1));  // "07 - Maintenance" asks for notes
    ASSERT_TRUE(bench_->Type(std::string(45, 'n')));
    ASSERT_TRUE(bench_->Result(result));

    auto lunch = pauseAfter(61);
    ASSERT_TRUE(choose(0));
    ASSERT_TRUE(bench_->Result(lunch));

    const std::vector<EventRecord> log = app().ReadEventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Code, 7);
    EXPECT_STREQ(log[0].Description, "Maintenance");
    EXPECT_EQ(log[0].Time, start);
    EXPECT_EQ(log[0].Duration, 125);
    EXPECT_FLOAT_EQ(log[0].Meters, 12.5f);
    EXPECT_EQ(std::string(log[0].Notes), std::string(40, 'n'));
    EXPECT_EQ(log[1].Code, 1);
    EXPECT_EQ(log[1].Time, start + 125);
    EXPECT_EQ(log[1].Duration, 61);
    EXPECT_STREQ(log[1].Notes, "");
    EXPECT_EQ(JobRecord.PauseCounter, 4);
    EXPECT_EQ(JobRecord.EventCount, 2);
    EXPECT_EQ(JobRecord.PauseTime, 100 + 125 + 61);
}

TEST_F(PausePrompt, TheListShowsTheTypesAndTheElapsedTime) {
    auto result = pauseAfter(3725);
    ASSERT_TRUE(choose(-1));
    EXPECT_FALSE(bench_->Result(result));  // cancelled
    const std::vector<std::wstring> expected = {L"Enter pause reason (Elapsed time: 1:02:05)", L"01 - Lunch",
                                                L"07 - Maintenance", L"12 - Waiting for media"};
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(app().ReadEventLog().empty());
}

TEST_F(PausePrompt, CancelledNotesRefuse) {
    auto notes = pauseAfter(100);
    ASSERT_TRUE(choose(1));
    ASSERT_TRUE(bench_->Type("x", true));
    EXPECT_FALSE(bench_->Result(notes));
    EXPECT_TRUE(app().ReadEventLog().empty());
}

// An event-type table without types leaves nothing to choose: the operator is not asked (the list would only
// refuse remote mode for ever), remote mode goes on and no pause is recorded.
TEST_F(PausePrompt, AnEmptyTypeTableIsNotAskedAndLetsRemoteModeStart) {
    std::memset(app().EventTable(), 0, sizeof(EventDefinition) * 40);
    qvtest::LogRingCapture log;
    auto empty = pauseAfter(100);
    EXPECT_TRUE(bench_->Result(empty));
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(app().ReadEventLog().empty());
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Pause reason not asked: the event table has no event types"),
              texts.end());
}
