// Job start: mode matching and refusals, the swathe layout, the job record, and one job at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "job_fixture.h"
#include "log_capture.h"
#include "machine/machine_hooks.h"
#include "test_util.h"

using namespace job_test;

// Each row starts one real job and compares the layout left in Job. Finish() must close the job
// before the next row, because a start is refused while another job is running.
TEST_F(JobTest, SwatheLayouts) {
    struct Case {
        const char* what;
        int model, rows, passes, level, direction, vuzur;
        int S, I, preload;
        std::vector<int> advances;
        int ringDepth;
    };
    const Case cases[] = {
        {"worked example", 0, 4, 4, 3, 0, 0, 10232, 1, 7674, {2558, 2558, 2558, 2558}, 4 * 2558 + 256},
        {"interlace 2", 4, 1, 4, 3, 0, 0, 1328, 2, 1992, {665, 663, 665, 664}, 2656 + 256},
        {"interlace 4", 8, 1, 8, 3, 0, 0, 664, 4, 2324, {333, 333, 333, 329, 333, 333, 333, 332}, 2656 + 256},
        {"smart bidirectional", 0, 1, 2, 7, 2, 100, 2558, 1, 0, {100, 2358}, 2 * 2558 + 256},
        {"model 12 doubles the ring", 12, 1, 1, 3, 0, 0, 2558, 1, 0, {2558}, (2 * 2558 + 256) * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout(c.model, 1, c.rows);
        engine_test::SetParm("Settings.Belt.VuzurUvizOffset", c.vuzur);
        ASSERT_TRUE(JOB_StartWith(Rip(600, 1000, 600, 600, c.passes, c.level, c.direction), nullptr));
        EXPECT_EQ(Job.swatheHeight, c.S);
        EXPECT_EQ(Job.interlace, c.I);
        EXPECT_EQ(Job.preload, c.preload);
        EXPECT_EQ(Job.ringDepth, c.ringDepth);
        // The advances array also carries job settings at named indexes, here the pass count, so
        // the advance of a pass must not be written over those entries.
        EXPECT_EQ(Job.advances[kIndexPasses], c.passes);
        for (int p = 0; p < c.passes; ++p) {
            EXPECT_EQ(Job.advances[p], c.advances[p]) << p;
            // Feed counts drop the fraction: 2558 lines at 600 dpi and 10000 counts per inch are
            // 42633.3, so 42633 is expected.
            EXPECT_EQ(Job.feedCounts[p], static_cast<int>(c.advances[p] * 10000.0 / 600)) << p;
        }
        // The preload lines count as received as soon as the job has started, before the test
        // delivers any line.
        EXPECT_EQ(LinesReceived(), static_cast<std::uint32_t>(c.preload));
        EXPECT_EQ(JobState.load(), kJobReceiving);
        EXPECT_EQ(JobFirstPassAdvance.load(), Job.feedCounts[0]);
        EXPECT_EQ(JobHeadCount.load(), c.rows);
        Finish();
    }
    engine_test::SetParm("Settings.Belt.VuzurUvizOffset", 0);
}

// Each row makes one request against the mode table. A refusal must report exactly one error and
// leave no job behind; an accepted start must pick the named mode and report nothing.
TEST_F(JobTest, MatchingAndRefusals) {
    Layout(0, 1, 1);
    engine_test::SetParm("Motion.Carriage.PrintingWidth", 54);  // (54 + 200) mm at 600 dpi: 6000 dots
    struct Case {
        const char* what;
        JobHeader job;
        int model;
        int error;  // -1 accepted
        // Null in the refused rows, which is fine because the name is looked up only after an
        // accepted start.
        const char* mode;
    };
    JobHeader levelMap4 = Rip(600, 100, 600, 600, 4, 3);
    levelMap4.levelMap[3] = 4;
    JobHeader badLevel = Rip(600, 100, 600, 600, 4, 17);
    JobHeader badBits = Rip(600, 100, 600, 600, 4, 3);
    // Overwrites the input depth that Rip filled in; the depths accepted elsewhere in these tests
    // are 2 and 4 bits.
    badBits.advances[kIndexInputBits] = 3;
    JobHeader topSpeed = Rip(600, 100, 600, 600, 2, 3);
    topSpeed.jobFlags = kJobTopSpeed;
    // The refusals keep three causes apart: too wide, no matching mode, and a mode that matches
    // but is not offered. Zero sizes and malformed level or bit values count as no matching mode.
    // An accepted job can run in a mode other than the plain match: one pass at level 3 gives A on
    // model 0 but A2 on model 9.
    const Case cases[] = {
        {"width at the limit", Rip(6000, 100, 600, 600, 1, 3), 0, -1, "A"},
        {"one dot more", Rip(6001, 100, 600, 600, 1, 3), 0, kRipBadWidth, nullptr},
        {"no such mode", Rip(600, 100, 700, 600, 1, 3), 0, kRipNoMode, nullptr},
        {"in the table, not offered", Rip(600, 100, 600, 600, 1, 7), 0, kRipModeNotOffered, nullptr},
        {"uni on a smart-bidi mode", Rip(600, 100, 600, 600, 2, 7, 0), 0, -1, "C"},
        {"smart bidi on limit 1", Rip(600, 100, 600, 600, 4, 7, 2), 0, kRipNoMode, nullptr},
        {"HQ", Rip(600, 100, 600, 600, 2, 3, 1, 1), 0, -1, "A2HQ"},
        {"model 9: two passes", Rip(600, 100, 600, 600, 1, 3), 9, -1, "A2"},
        {"drop 4 on level 3", levelMap4, 0, -1, "B4"},
        {"passes 0", Rip(600, 100, 600, 600, 0, 3), 0, kRipNoMode, nullptr},
        {"height 0", Rip(600, 0, 600, 600, 1, 3), 0, kRipNoMode, nullptr},
        {"width 0", Rip(0, 100, 600, 600, 1, 3), 0, kRipNoMode, nullptr},
        {"resolution 0", Rip(600, 100, 600, 0, 1, 3), 0, kRipNoMode, nullptr},
        {"level code 17", badLevel, 0, kRipNoMode, nullptr},
        {"3-bit input", badBits, 0, kRipNoMode, nullptr},
        {"top speed", topSpeed, 0, -1, "A2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (ModelCode() != c.model) Layout(c.model, 1, 1);
        // Errors collect in the app, so they are cleared for each row; otherwise the exact
        // comparison below would also see those of earlier rows.
        app.ClearErrors();
        const bool started = JOB_StartWith(c.job, nullptr);
        EXPECT_EQ(started, c.error < 0);
        if (c.error >= 0) {
            EXPECT_EQ(app.Errors(), (std::vector<std::array<int, 4>>{{kErrorRipParameter, c.error, 0, 0}}));
            EXPECT_EQ(JobState.load(), kJobNone);
        } else {
            EXPECT_EQ(Job.modeId, static_cast<std::int32_t>(PrintModeId(c.mode)));
            EXPECT_TRUE(app.Errors().empty());
        }
        Finish();
    }
}

TEST_F(JobTest, TestJobsFlagsAndLevelMaps) {
    Layout(0, 1, 1);
    ASSERT_TRUE(JOB_StartTestJob("t", 600, 100, 600, 600, 0, 1, kJobSecondTestMode | kJobNoFeed));
    EXPECT_EQ(Job.modeId, static_cast<std::int32_t>(PrintModeId("T2")));
    // The start adds kJobInternal itself; the caller passed only the other two flags.
    EXPECT_EQ(Job.jobFlags, kJobSecondTestMode | kJobNoFeed | kJobInternal);
    // One pass would normally feed a full advance; kJobNoFeed turns that into zero counts.
    EXPECT_EQ(Job.feedCounts[0], 0);
    EXPECT_EQ(Job.preloadCounts, 0);
    EXPECT_EQ(Job.advances[kIndexInputBits], 4);
    EXPECT_EQ(JobFlags.load(), Job.jobFlags);
    Finish();
    ASSERT_TRUE(JOB_StartTestJob("t", 600, 100, 600, 600, 0, 1, kJobTwoBitInput));
    EXPECT_EQ(Job.advances[kIndexInputBits], 2);
    // The line is 64 dots wider than the image: 664 dots at 2 bits are 1328 bits, or 166 bytes.
    EXPECT_EQ(Job.lineLength, (600 + 64) * 2 / 8);
    Finish();
    EXPECT_TRUE(StoredPrintJobs().empty());  // internal jobs keep no record

    // Family D: the DGH sequence off gives levels 1, 2, 4; on, the mode's own map.
    for (int dgh : {0, 1}) {
        engine_test::SetParm("HeadsLayout.DGHsequence", dgh);
        ASSERT_TRUE(JOB_StartWith(Rip(600, 100, 600, 600, 2, 8), nullptr));
        const std::vector<int> expected = dgh ? std::vector<int>{1, 3, 4} : std::vector<int>{1, 2, 4};
        // Compares entries 1 to 3 only; entry 0 is left out.
        EXPECT_EQ(std::vector<int>(Job.levelMap + 1, Job.levelMap + 4), expected);
        EXPECT_STREQ(Job.modeText, "D: 2passes 9levels StdSpeed Uni");
        Finish();
    }
    // Top speed on a model with the fast class.
    Layout(8, 1, 1);
    JobHeader top = Rip(600, 100, 600, 600, 4, 3);
    top.jobFlags = kJobTopSpeed;
    ASSERT_TRUE(JOB_StartWith(top, nullptr));
    EXPECT_EQ(Job.speedClass, 3);
}

TEST_F(JobTest, OneSmartBidiPassWithoutOffsetIsRefused) {
    Layout(0, 1, 1);
    engine_test::SetParm("InkSet.EnableDualCMYKmode", 1);
    // Runs after the parameter is set, so that the mode table is set up with dual CMYK in force.
    PRINTMODE_Init();
    // "2QC": one pass, smart bidirectional allowed; offset 0 leaves every advance 0.
    EXPECT_FALSE(JOB_StartWith(Rip(600, 100, 600, 600, 1, 7, 2), nullptr));
    EXPECT_EQ(app.Errors(), (std::vector<std::array<int, 4>>{{kErrorRipParameter, kRipNoMode, 0, 0}}));
    EXPECT_EQ(JobState.load(), kJobNone);
}

TEST_F(JobTest, OneJobAtATime) {
    Layout(0, 1, 1);
    // A running job refuses a second start, whichever kind comes second, and keeps its header.
    for (bool ripFirst : {true, false}) {
        SCOPED_TRACE(ripFirst);
        ASSERT_TRUE(ripFirst ? JOB_StartWith(Rip(600, 100, 600, 600, 1, 3), nullptr)
                             : JOB_StartTestJob("test", 600, 100, 600, 600, 0, 1, 0));
        // Copies taken before the second start. That start uses another height, and the two kinds
        // of job have different names, so a header overwritten by the refused start would show.
        const std::string name = Job.name;
        const int height = Job.height;
        // Begins as true so that the check below passes only if the thread really got a refusal.
        bool second = true;
        std::thread other([&] {
            second = ripFirst ? JOB_StartTestJob("test", 640, 50, 600, 600, 0, 1, 0)
                              : JOB_StartWith(Rip(900, 70, 600, 600, 1, 3), nullptr);
        });
        other.join();
        EXPECT_FALSE(second);
        EXPECT_EQ(Job.name, name);
        EXPECT_EQ(Job.height, height);
        EXPECT_EQ(JobState.load(), kJobReceiving);
        Finish();
    }
    // Two starts at once: exactly one runs.
    for (int round = 0; round < 20; ++round) {
        // Each accepted start adds 1. A total of 2 would mean both claimed the job, and 0 that
        // they shut each other out. The rounds are repeated because the timing of the two threads
        // varies.
        std::atomic<int> started{0};
        std::thread a([&] { started += JOB_StartWith(Rip(600, 100, 600, 600, 1, 3), nullptr); });
        std::thread b([&] { started += JOB_StartTestJob("test", 600, 100, 600, 600, 0, 1, 0); });
        a.join();
        b.join();
        EXPECT_EQ(started.load(), 1);
        Finish();
    }
}

// An abort that comes while a job is being set up (here at its start event, after the claim and before the job
// state 2) holds: the job is not taken as receiving, and it ends as aborted with that error.
TEST_F(JobTest, AnAbortDuringTheStartHolds) {
    Layout(0, 1, 1);
    // The hook is removed in the destructor, so it does not stay installed for later tests even
    // when a failed ASSERT leaves this one early.
    struct AbortAtStartEvent {
        AbortAtStartEvent() {
            machine_hooks::RecordProductionEvent.Install([](std::int32_t code, std::int32_t) {
                if (code == 34) JOB_Abort(77, 1, 2);
                return true;
            });
        }
        ~AbortAtStartEvent() { machine_hooks::RecordProductionEvent.Install({}); }
    } abortAtStartEvent;
    qvtest::LogRingCapture log;
    // The start still returns true although the job was aborted inside it; the abort shows in the
    // state, the log and the result of JOB_End.
    ASSERT_TRUE(JOB_StartWith(Rip(600, 100, 600, 600, 1, 3), nullptr));
    EXPECT_EQ(JobState.load(), kJobAborting);
    const auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Print job aborted while starting"), texts.end());
    EXPECT_FALSE(JOB_End());
    const auto stored = StoredPrintJobs();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Status, 4);
    // The record keeps the three arguments of JOB_Abort in their order.
    EXPECT_EQ(std::vector<std::int32_t>(stored[0].Error, stored[0].Error + 3), (std::vector<std::int32_t>{77, 1, 2}));
}

// Checks the stored record from outside C++: the raw bytes go to a file and a Python script reads
// them at fixed offsets, so a moved or resized field shows even if the C++ code agrees with
// itself.
TEST_F(JobTest, RecordBytesByPythonStruct) {
    Layout(0, 2, 1);
    engine_test::SetParm("Settings.EventLog.EnableLog", 1);
    engine_test::SetParm("Settings.EventLog.CreateIdlePrintJob", 1);
    engine_test::SetParm("HeadsLayout.Fire6Pulses", 3);
    // No event 103: no idle record.
    ASSERT_TRUE(JOB_StartWith(Rip(6000, 1200, 600, 600, 2, 3, 1), nullptr));
    ASSERT_EQ(StoredPrintJobs().size(), 1u);
    EXPECT_STREQ(StoredPrintJobs()[0].Name, "job");
    Finish();

    // The idle record starts at the last event 103, at time 4000. That entry has index 3 and two
    // entries follow it, which matches the 3 and 2 expected for first and count below.
    MemoryEventLog() = {{1000, 50}, {2000, 103}, {3000, 60}, {4000, 103}, {5000, 61}, {6000, 62}};
    ASSERT_TRUE(JOB_StartWith(Rip(6000, 1200, 600, 600, 2, 3, 1), nullptr));
    const auto stored = StoredPrintJobs();
    ASSERT_EQ(stored.size(), 2u);
    qvtest::TempDir dir;
    const std::string path = dir.str() + "/records.bin";
    {
        // The inner block closes the stream, so all bytes are in the file before Python opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stored.data()), sizeof(PrintJobRecord) * stored.size());
    }
    // The "<" in each format means little endian without padding, so the offsets hold whatever the
    // host's alignment. A failed assert writes to stderr, which the pipe does not carry, and the
    // output comparison then fails.
    const std::string script = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert len(data) == 2048
for r in (data[:1024], data[1024:]):
    name = r[0:128].split(b'\0')[0].decode()
    direction, = struct.unpack_from('<b', r, 0x9F)
    mode, width, req, printed = struct.unpack_from('<iiii', r, 0xA0)
    start, end = struct.unpack_from('<qq', r, 0xB0)
    status, colours, rows, active = struct.unpack_from('<BBBB', r, 0x2C0)
    first, = struct.unpack_from('<i', r, 0x2D8)
    count, = struct.unpack_from('<H', r, 0x2DC)
    order = r[0x2E0:0x2F0].split(b'\0')[0].decode()
    uuid = r[0x2F0:0x318].split(b'\0')[0].decode()
    version, density, pulses = struct.unpack_from('<BBB', r, 0x318)
    print(name, direction, hex(mode), width, req, printed, start > 0, end, status, colours, rows, active, first,
          count, order or '-', uuid or '-', version, pulses)
)";
    std::ofstream(dir.str() + "/check.py") << script;
    std::string output;
    // Needs python3 on the path. popen succeeds once the shell starts, so a missing interpreter
    // shows up only as empty output.
    FILE* pipe = popen(("python3 " + dir.str() + "/check.py " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
    // Sizes are whole millimetres with the fraction dropped: 6000 dots at 600 dpi are 254, and
    // 1200 lines are 50.8, stored as 50. The end time of the running job is still 0.
    EXPECT_EQ(output,
              "#IDLE# 0 0x0 0 0 0 True " + std::to_string(stored[0].EndTime) + " 1 0 0 0 3 2 - - 0 0\n"
              "job 1 0x4132 254 50 0 True 0 0 2 1 1 0 0 ORD-7 0123-4567 1 3\n");
    EXPECT_EQ(stored[0].StartTime, 4000);
    // The start event is logged after the idle span was counted, as the count of 2 does not
    // include it.
    EXPECT_EQ(MemoryEventLog().back().code, 34);
}

TEST_F(JobTest, MediaHeadGapAndAutoCleanColoursAreReadByTheirIds) {
    Layout(0, 2, 1);
    // A failed ASSERT in here leaves only the lambda, not the test.
    const auto set = [](std::int32_t id, double value) { ASSERT_TRUE(ParmRegistry.Get(id)->SetValue(value, false)); };
    set(kIdMediaHeadGap, 2.5);
    set(kIdAutoCleanMode, 1);
    set(kIdAutoCleanDistance, 100);
    qvtest::LogRingCapture log;
    // No colour chosen for automatic cleaning: no interval.
    ASSERT_TRUE(JOB_StartWith(Rip(6000, 1200, 600, 600, 2, 3), nullptr));
    EXPECT_EQ(Job.autoCleanInterval, 0);
    ASSERT_EQ(StoredPrintJobs().size(), 1u);
    // The record holds the gap in tenths: 2.5 becomes 25.
    EXPECT_EQ(StoredPrintJobs()[0].HeadGap, 25);
    Finish();

    set(kIdAutoCleanColour + 7, 1);
    // The same job as before, so the interval can only come from the colour that was just switched
    // on.
    ASSERT_TRUE(JOB_StartWith(Rip(6000, 1200, 600, 600, 2, 3), nullptr));
    EXPECT_GT(Job.autoCleanInterval, 0);
    EXPECT_EQ(Job.autoCleanInterval % 2, 1);
    // The gap and the cleaning colours are found by their ids (other keys this fixture leaves out may be named).
    for (const std::string& line : log.Texts()) {
        if (line.find("not declared") == std::string::npos) continue;
        EXPECT_EQ(line.find("parameter id "), std::string::npos) << line;
        EXPECT_EQ(line.find("HeadGap"), std::string::npos) << line;
        EXPECT_EQ(line.find("AutoClean"), std::string::npos) << line;
    }
}
