// Job data intake: line slots and rings, the line semaphore's stall and abort, the job height, the end of a
// job with its status, and the status texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "job_fixture.h"
#include "machine/ctrl/ctrl_remote.h"
#include "state/printer_state.h"

using namespace job_test;
using namespace std::chrono_literals;

namespace {
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

void commitLines(int count) {
    for (int i = 0; i < count; ++i) JOB_CommitLine();
}
}  // namespace

TEST_F(JobTest, SlotsScratchAndRingWrap) {
    Layout(0, 2, 1);
    // No job: every slot is the scratch line, commit and end return at once.
    std::uint8_t* none = JOB_GetLineSlot(0);
    none[0] = 1;
    JOB_CommitLine();
    EXPECT_FALSE(JOB_End());
    EXPECT_EQ(JOB_BufferFill(), 0u);
    JOB_Abort(5, 6, 7);
    EXPECT_EQ(JobState.load(), kJobNone);
    EXPECT_EQ(std::vector<int>(JobRecord.Error, JobRecord.Error + 3), (std::vector<int>{5, 6, 7}));
    EXPECT_TRUE(StoredPrintJobs().empty());

    ASSERT_TRUE(JOB_StartWith(Rip(600, 20000, 600, 600, 1, 3), nullptr));
    EXPECT_EQ(Job.channels, 2);
    const int R = Job.ringDepth;
    std::uint8_t* first = JOB_GetLineSlot(0);
    EXPECT_NE(first, JOB_GetLineSlot(1));
    for (int channel : {-1, 2, 99}) {
        std::uint8_t* s = JOB_GetLineSlot(channel);
        EXPECT_NE(s, first);
        EXPECT_NE(s, JOB_GetLineSlot(1));
        std::memset(s, 0xEE, Job.lineLength);  // changes nothing printed
    }
    std::memset(first, 0xAB, Job.lineLength);
    JOB_CommitLine();
    EXPECT_EQ(first[0], 0xAB);  // the committed line stays until the ring comes round
    commitLines(R - 1);
    EXPECT_EQ(JOB_GetLineSlot(0), first);  // line R is slot 0 again, cleared for its data
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[Job.lineLength - 1], 0);
    EXPECT_EQ(LinesReceived(), static_cast<std::uint32_t>(R));
}

TEST_F(JobTest, StallLogsOnceAndAbortEndsTheWait) {
    Layout(0, 1, 1);
    HoldLineConsumer(true);
    ASSERT_TRUE(JOB_StartWith(Rip(600, 20000, 600, 600, 1, 3), nullptr));
    const int reports = BufferFullReports();  // an earlier job may have filled its ring for a while
    const int units = Job.ringDepth - kLineSemaphoreReserve;
    EXPECT_EQ(JOB_BufferFill(), 0u);
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop && JobState != kJobAborting) {
            JOB_CommitLine();
            ++committed;
        }
    });
    ASSERT_TRUE(eventually([&] { return BufferFullReports() == reports + 1; }));
    EXPECT_EQ(static_cast<int>(LinesReceived()), units);
    EXPECT_EQ(JOB_BufferFill(), static_cast<unsigned>(units * 100 / (Job.ringDepth - 256)));
    std::this_thread::sleep_for(60ms);  // several more wait steps of the same stall
    EXPECT_EQ(BufferFullReports(), reports + 1);

    HoldLineConsumer(false);  // the stall ends; the next one is reported again
    ASSERT_TRUE(eventually([&] { return static_cast<int>(LinesReceived()) > units + 100; }));
    HoldLineConsumer(true);
    ASSERT_TRUE(eventually([&] { return BufferFullReports() == reports + 2; }));

    const auto before = std::chrono::steady_clock::now();
    JOB_Abort(0, 0, 0);
    producer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    stop = true;
    const std::uint32_t lines = LinesReceived();
    JOB_CommitLine();  // aborting: not committed
    EXPECT_EQ(LinesReceived(), lines);
    HoldLineConsumer(false);
    EXPECT_FALSE(JOB_End());
    ASSERT_EQ(StoredPrintJobs().size(), 1u);
    EXPECT_EQ(StoredPrintJobs()[0].Status, 3);
}

TEST_F(JobTest, HeightChanges) {
    Layout(0, 1, 1);
    // No layout yet ('Y' before the start): ignored, nothing divides by 0 passes.
    JOB_SetHeight(1000);
    EXPECT_EQ(Job.totalSwathes, 0);
    ASSERT_TRUE(JOB_StartWith(Rip(600, 1000, 600, 600, 4, 3), nullptr));
    ASSERT_EQ(Job.advances[0], 639);
    ASSERT_EQ(Job.preload, 1917);
    EXPECT_EQ(Job.totalSwathes, 5);
    EXPECT_EQ(Job.advances[kIndexDataLines], 2556 + 4 * 639 + 48);
    struct Case {
        int height, printed;
        int swathes, dataLines, heightAfter;
    };
    const Case cases[] = {
        {10000, 0, 19, 2556 + 18 * 639 + 48, 10000},  // grows mid-job
        {1000, 10, 19, 2556 + 18 * 639 + 48, 10000},  // fewer swathes than printed: ignored
        {-5, 0, 19, 2556 + 18 * 639 + 48, 10000},
        {3000, 7, 8, 2556 + 7 * 639 + 48, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        Job.passesPrinted = c.printed;
        JOB_SetHeight(c.height);
        EXPECT_EQ(Job.totalSwathes, c.swathes);
        EXPECT_EQ(Job.advances[kIndexDataLines], c.dataLines);
        EXPECT_EQ(Job.height, c.heightAfter);
    }
}

TEST_F(JobTest, EndStatuses) {
    Layout(0, 1, 1);
    ASSERT_TRUE(JOB_StartWith(Rip(600, 100, 600, 600, 1, 3), nullptr));
    const int dataLines = Job.advances[kIndexDataLines];
    EXPECT_EQ(dataLines, 2558 + 48);
    commitLines(100);
    EXPECT_TRUE(JOB_End());
    EXPECT_EQ(LinesReceived(), static_cast<std::uint32_t>(dataLines));  // padded with blank lines
    ASSERT_EQ(StoredPrintJobs().size(), 1u);
    EXPECT_EQ(StoredPrintJobs()[0].Status, 1);
    EXPECT_GT(StoredPrintJobs()[0].EndTime, 0);
    EXPECT_GT(LastJobEndTime.load(), 0);
    EXPECT_EQ(JobState.load(), kJobNone);
    // End twice: nothing overwritten.
    EXPECT_FALSE(JOB_End());
    EXPECT_EQ(StoredPrintJobs().size(), 1u);
    EXPECT_EQ(StoredPrintJobs()[0].Status, 1);

    struct Case {
        int lines;
        int errorCode;  // -1: no abort
        int status;
    };
    for (const Case c : {Case{99, -1, 2}, Case{10, 0, 3}, Case{10, 224, 4}}) {
        SCOPED_TRACE(c.status);
        ClearMemoryRecords();
        ASSERT_TRUE(JOB_StartWith(Rip(600, 100, 600, 600, 1, 3), nullptr));
        commitLines(c.lines);
        if (c.errorCode >= 0) JOB_Abort(c.errorCode, 3, 4);
        EXPECT_FALSE(JOB_End());
        ASSERT_EQ(StoredPrintJobs().size(), 1u);
        EXPECT_EQ(StoredPrintJobs()[0].Status, c.status);
        if (c.errorCode > 0) {
            EXPECT_EQ(StoredPrintJobs()[0].Error[0], static_cast<std::int32_t>(c.errorCode));
        }
    }
}

// The panel answers pauses while jobs start, print and end: its changes of the record and the engine's go through
// the display's lock, so the panel sees a job's record whole or not at all, and each stored record holds exactly
// the pauses the panel made while it saw that job's record (a pause of a record not yet filled is the job start's
// to clear).
TEST_F(JobTest, PausesAnsweredWhileJobsStartAndEnd) {
    constexpr int kJobs = 10;
    constexpr auto kLimit = 10s;  // only ends a hung run
    Layout(0, 1, 1);
    std::atomic<bool> done{false};
    std::atomic<int> paused[kJobs] = {};
    std::thread panel([&] {
        while (!done) {
            std::this_thread::yield();
            if (JobState.load() == kJobNone) continue;
            PublishJobDisplay([&] {
                PrintJobRecord& r = JobRecord;
                if (r.EndTime != 0) return;  // the job has ended: no more pauses
                // A filled record names its job and order and counts its colours.
                const int job = std::atoi(r.Name + 4);
                const bool filled = std::strncmp(r.Name, "job ", 4) == 0 && job >= 0 && job < kJobs &&
                                    std::strcmp(r.Order, ("ORD-" + std::to_string(job)).c_str()) == 0 &&
                                    r.ColorCount != 0;
                ++r.PauseCounter;
                if (filled) ++paused[job];
            });
        }
    });
    int ended = 0;
    for (int i = 0; i < kJobs; ++i) {
        JobHeader rip = Rip(600, 100, 600, 600, 1, 3);
        std::snprintf(rip.name, sizeof rip.name, "job %d", i);
        std::snprintf(rip.orderNumber, sizeof rip.orderNumber, "ORD-%d", i);
        if (!JOB_StartWith(rip, nullptr)) break;
        commitLines(100);
        // The panel has paused this job before it ends.
        const auto limit = std::chrono::steady_clock::now() + kLimit;
        while (paused[i] == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ended += JOB_End() ? 1 : 0;
    }
    done = true;
    panel.join();
    EXPECT_EQ(ended, kJobs);
    const std::vector<PrintJobRecord> stored = StoredPrintJobs();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
        const PrintJobRecord& r = stored[i];
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(std::string(r.Name), "job " + std::to_string(i));
        EXPECT_EQ(r.Status, 1);
        EXPECT_GT(r.EndTime, 0);
        EXPECT_GT(paused[i].load(), 0);
        // The record's counter is 16 bits wide.
        EXPECT_EQ(r.PauseCounter, static_cast<std::uint16_t>(paused[i].load()))
            << "pauses of the job lost, or of no job counted in it";
    }
}

TEST_F(JobTest, StatusTexts) {
    Layout(0, 1, 1);
    // A running machine: the texts are the job's own.
    SetPrinterState(printer_state::kRunning);
    char text[128] = "unchanged";
    const bool remote = CTRL_IsRemoteMode() != 0;
    struct Case {
        int state, printed, total;
        std::string text;
    };
    const Case cases[] = {
        {kJobNone, 0, 0, remote ? "Ready..." : "Printer in local mode..."},
        {kJobClaimed, 0, 0, "Starting job..."},
        {kJobReceiving, 0, 0, "Receiving job..."},
        {kJobHeating, 0, 0, "Heating heads..."},
        {kJobAborting, 0, 0, "Aborting job..."},
        {kJobPrinting, 1, 4, remote ? "Printing... (25 %, 1.5 meters, 2.0 ml/h)" : "Paused... (25 %, 1.5 meters)"},
        {kJobPrinting, 3, 0, remote ? "Printing... (0 %, 1.5 meters, 2.0 ml/h)" : "Paused... (0 %, 1.5 meters)"},
    };
    for (const Case& c : cases) {
        JobState = c.state;
        Job.passesPrinted = c.printed;
        Job.totalSwathes = c.total;
        Job.printedMetres = 1.5f;
        Job.productionRate = 2.0f;
        printengine::PublishJobDisplay();
        JOB_StatusText(text, sizeof text);
        EXPECT_EQ(text, c.text);
    }
    JobState = kJobNone;
    ResetPrinterState();
}

TEST_F(JobTest, InkCountingAndDualCmyk) {
    ParmRegistry.Get(kIdInkCounting)->SetValue(1, false);
    for (int dual : {0, 1}) {
        SCOPED_TRACE(dual);
        engine_test::SetParm("InkSet.EnableDualCMYKmode", dual);
        Layout(0, 8, 1);
        ASSERT_TRUE(JOB_StartWith(Rip(600, 100, 600, 600, 1, 3), nullptr));
        ASSERT_TRUE(InkCounting);
        std::uint8_t* line = JOB_GetLineSlot(1);
        line[0] = 0xFF;  // one word of eight level-3 pixels: 8 x 12
        line[1] = 0xFF;
        JOB_GetLineSlot(5)[0] = 0x40;  // colour 5 counts only without dual-CMYK
        JOB_CommitLine();
        if (dual) {
            EXPECT_EQ(InkCounter(1), 48);
            EXPECT_EQ(InkCounter(6), 48);
            EXPECT_EQ(InkCounter(5), 0);
            EXPECT_FLOAT_EQ(JobRecord.Inks[6].ToPrint, 48e-9f);
        } else {
            EXPECT_EQ(InkCounter(1), 96);
            EXPECT_EQ(InkCounter(6), 0);
            EXPECT_EQ(InkCounter(5), 4);
        }
        EXPECT_FLOAT_EQ(JobRecord.Inks[1].ToPrint, InkCounter(1) / 1e9f);
        Finish();
    }
}
