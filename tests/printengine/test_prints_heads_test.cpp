// The head test prints fed into the job pipeline: their pictures as the lines enter the job, the job each
// starts (header and the XT table handed to the heads' set-up), and what they do without boards, heads or a
// free job.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "frameworklib/core/hooks/call_log.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_command.h"
#include "printengine/head_job.h"
#include "printengine/print_job_control.h"
#include "printengine/test_prints_alignment.h"
#include "printengine/test_prints_heads.h"
#include "state/print_engine_state.h"
#include "test_prints_fixture.h"

using namespace prints_test;
using namespace std::chrono_literals;

namespace {


bool HasLogLine(const qvtest::LogRingCapture& log, const std::string& text) {
    for (const std::string& line : log.Texts())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Every job start as the heads' set-up sees it: the header and the XT table handed over (empty: none).
struct StartSeen {
    JobHeader job;
    std::vector<std::uint8_t> xt;
};
std::mutex startsMutex;
std::vector<StartSeen> starts;

bool recordStart(void* arg) {
    {
        std::lock_guard lock(startsMutex);
        StartSeen s{Job, {}};
        if (arg) {
            const auto* bytes = static_cast<const std::uint8_t*>(arg);
            s.xt.assign(bytes, bytes + kXtOverrideBytes);
        }
        starts.push_back(s);
    }
    return HEAD_StartJob(arg);
}

class HeadPrintsTest : public PrintsTest {
protected:
    void SetUp() override {
        PrintsTest::SetUp();
        starts.clear();
        SetJobStartSeams(recordStart, nullptr);
        InstalledHeadList.ClearPositions();
    }
    void TearDown() override {
        SetJobStartSeams(nullptr, nullptr);
        InstalledHeadList.ClearPositions();
        PrintsTest::TearDown();
    }
    std::vector<StartSeen> Starts() {
        std::lock_guard lock(startsMutex);
        return starts;
    }
    // A head record at each of the rows of a column.
    void InstallHeads(int column, int rows) {
        records_.resize(8);
        std::lock_guard lock(InstalledHeadList.mutex);
        for (int r = 0; r < rows; ++r) {
            HeadRecord& h = records_[r];
            h = {};
            h.serial = 12340 + r;
            h.firstSeen = 1700000000;
            std::snprintf(h.serialText, sizeof h.serialText, "1234-%04d", r);
            InstalledHeadList.atPosition[column][r] = &h;
        }
    }
    std::vector<HeadRecord> records_;
};

int Pixel2(const std::vector<std::uint8_t>& row, int x) {
    if (x < 0 || x / 4 >= static_cast<int>(row.size())) return 0;
    return (row[x / 4] >> (6 - 2 * (x % 4))) & 3;
}
int Pixel4(const std::vector<std::uint8_t>& row, int x) {
    if (x < 0 || x / 2 >= static_cast<int>(row.size())) return 0;
    return (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
}
bool AnyInk(const std::vector<std::uint8_t>& row, int fromByte, int toByte) {
    for (int i = fromByte; i < toByte && i < static_cast<int>(row.size()); ++i)
        if (row[i]) return true;
    return false;
}

}  // namespace

// Nine jobs XT:1 .. XT:9, each with the working copy naming its value for the tested head, the bar and texts in
// the first only, each job's own blocks; variant B maps levels 1..3 to drop sizes 2..4.
TEST_F(HeadPrintsTest, HeadParmsSeries) {
    for (bool variantB : {false, true}) {
        SCOPED_TRACE(variantB ? "B" : "A");
        starts.clear();
        Heads(0, 2, 1);
        InstallHeads(1, 1);
        SetById(ID_TESTCOLOR1 + 1, 1);
        engine_test::SetParm("HeadsParms.Color2Row1.StdSpeed.XT", 5);
        engine_test::SetParm("HeadsParms.Color2Row1.HiSpeed.XT", 6);
        engine_test::SetParm("HeadsParms.Color1Row1.HiSpeed.XT", 7);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(variantB ? TestPrint_HeadParmsB : TestPrint_HeadParmsA, 0));
        const auto seen = Starts();
        ASSERT_EQ(seen.size(), 9u);
        for (int v = 1; v <= 9; ++v) {
            SCOPED_TRACE(v);
            const StartSeen& s = seen[v - 1];
            EXPECT_EQ(std::string(s.job.name), "Head Parms Test XT:" + std::to_string(v));
            EXPECT_EQ(s.job.jobFlags, 0x1002);
            const std::vector<int> levels(s.job.levelMap, s.job.levelMap + 4);
            EXPECT_EQ(levels, variantB ? (std::vector<int>{0, 2, 3, 4}) : (std::vector<int>{0, 1, 2, 3}));
            ASSERT_EQ(s.xt.size(), static_cast<std::size_t>(kXtOverrideBytes));
            EXPECT_EQ(s.xt[16 + 0], variantB ? v : 5);  // colour 2 row 1, standard speed
            EXPECT_EQ(s.xt[16 + 1], variantB ? 6 : v);  // high speed
            EXPECT_EQ(s.xt[1], 7) << "another column keeps its own";
        }
        const auto lines = capture.Lines();
        const int perJob = 2558 + 25;
        ASSERT_EQ(static_cast<int>(lines.size()), 9 * perJob);
        for (int j = 0; j < 9 * perJob; ++j) ASSERT_EQ(lines[j].columns & ~0b10u, 0u) << j;
        // The bar and the texts in the first job only.
        EXPECT_TRUE(AnyInk(capture.Row(1, 100), 0, 25));
        EXPECT_TRUE(AnyInk(capture.Row(1, 100), 25, 125));
        EXPECT_FALSE(AnyInk(capture.Row(1, perJob + 100), 0, 125));
        // Each job its own blocks: job 2's at 828 + 550, levels 3, 2, 1; job 1's gone.
        const auto second = capture.Row(1, perJob + 2000);
        const int xv = 828 + 550;
        EXPECT_EQ(Pixel2(second, xv + 10), 3);
        EXPECT_EQ(Pixel2(second, xv + 236 + 10), 2);
        EXPECT_EQ(Pixel2(second, xv + 472 + 10), 1);
        EXPECT_EQ(Pixel2(second, 550 + 10), 0);
        EXPECT_EQ(Pixel2(capture.Row(1, 2000), 550 + 10), 3);
    }
}

// Boards off, or a position of the tested column without a head record: no job at all.
TEST_F(HeadPrintsTest, HeadParmsWithoutBoardsOrHead) {
    struct Case {
        const char* what;
        bool boardsOn;
        int headsInstalled;  // rows of column 0 with a record
        const char* log;
    };
    const Case cases[] = {
        {"boards off", false, 2, "Head Parms Test: the boards are switched off"},
        {"second row without a head", true, 1, "Head Parms Test: no head at colour 1 row 2"},
        {"empty head list", true, 0, "Head Parms Test: no head at colour 1 row 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        starts.clear();
        Heads(0, 1, 2);
        InstalledHeadList.ClearPositions();
        InstallHeads(0, k.headsInstalled);
        engine_test::SetParm("Status.BoardsPower", k.boardsOn ? 1 : 0);
        qvtest::LogRingCapture log;
        LineCapture capture;
        ASSERT_TRUE(RunPrint(TestPrint_HeadParmsA, 0));
        EXPECT_TRUE(Starts().empty());
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_TRUE(HasLogLine(log, k.log));
    }
    engine_test::SetParm("Status.BoardsPower", 1);
}

// 4-bit input, so level 4 reaches the job; a position without a head still prints (its texts "-").
TEST_F(HeadPrintsTest, AllLevelsTestDraw) {
    std::vector<std::vector<std::uint8_t>> serialArea[2];  // the right-aligned serial, the lower end of x 300..400
    for (int installed : {1, 0}) {
        SCOPED_TRACE(installed);
        starts.clear();
        Heads(0, 1, 1);
        InstalledHeadList.ClearPositions();
        InstallHeads(0, installed);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(TestPrint_AllLevelsTestDraw, 0));
        const auto seen = Starts();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_STREQ(seen[0].job.name, "All levels test draw");
        EXPECT_EQ(seen[0].job.advances[kIndexInputBits], 4);
        EXPECT_EQ(static_cast<int>(capture.Lines().size()), 2558 + 25);
        const auto row = capture.Row(0, 500);
        const int b = MmPixels(32, 600) / 16;
        EXPECT_EQ(Pixel4(row, 10), 4);  // the bar
        int x = 400;
        for (int level = 4; level >= 1; --level, x += 16 * b + 100) {
            EXPECT_EQ(Pixel4(row, x + 10), level);
            EXPECT_EQ(Pixel4(row, x + 100 + 15 * b), level);  // the 17th line lies under the next bar
        }
        EXPECT_TRUE(AnyInk(capture.Row(0, 800), 50, 200)) << "the texts";
        bool inked = false;
        for (int y = 2000; y < 2558; ++y) {
            const auto r = capture.Row(0, y);
            serialArea[installed].emplace_back(r.begin() + 150, r.begin() + 200);
            inked = inked || AnyInk(serialArea[installed].back(), 0, 50);
        }
        EXPECT_TRUE(inked) << "the serial, or its \"-\"";
    }
    EXPECT_NE(serialArea[0], serialArea[1]);
}

// Two rows of 2558 usable nozzles: 5116 lines, the first 2558 with the blocks, on the page's test colour.
TEST_F(HeadPrintsTest, VoltageAdjust) {
    struct Case {
        void (*print)(int);
        const char* name;
        int flags;
    };
    const Case cases[] = {
        {TestPrint_VoltageAdjust30, "Voltage Adjust 30KHZ Test", 0x1080B},
        {TestPrint_VoltageAdjust20, "Voltage Adjust 20KHZ Test", 0x10803},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Heads(0, 2, 2);
        SetById(ID_VADJUST_COLOR, 1);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(k.print, 0));
        const JobHeader& job = capture.JobAtFirstLine();
        EXPECT_STREQ(job.name, k.name);
        EXPECT_EQ(job.jobFlags, k.flags);
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 5116u);
        for (int j = 0; j < 5116; ++j) ASSERT_EQ(lines[j].inked, j < 2558 ? 0b10u : 0u) << j;
        const int a = MmPixels(100, 600);
        EXPECT_EQ(capture.Pixel(1, 10, 5), 3);
        EXPECT_EQ(capture.Pixel(1, 10, a + 5), 2);
        EXPECT_EQ(capture.Pixel(1, 10, 2 * a + 5), 0);
    }
}

// Factor 1: both canvases feed one column and B's row, copied last, is what it gets; factor 2: A and B on two
// columns of the group.
TEST_F(HeadPrintsTest, HeadSlant) {
    struct Case {
        const char* what;
        int model, colours, selected;
        int aColumn, bColumn;
        std::vector<std::array<int, 3>> pixels;  // column, row, expected level at x = 300 .. 307 / 308 .. 315
    };
    const std::vector<Case> cases = {
        {"factor 1", 0, 2, 1, 1, 1, {{1, 16, 0}, {1, 17, 0}}},
        {"factor 2", 4, 4, 2, 2, 3, {{3, 15, 3}, {2, 19, 3}, {3, 23, 3}, {2, 15, 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Heads(k.model, k.colours, 1);
        for (int c = 0; c < 8; ++c) SetById(ID_TESTCOLOR1 + c, c == k.selected);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(TestPrint_HeadSlant, 0));
        const JobHeader& job = capture.JobAtFirstLine();
        const int g = k.selected / (k.model == 4 ? 2 : 1);
        EXPECT_EQ(std::string(job.name), "Head " + std::to_string(g + 1) + " slant test");
        const auto lines = capture.Lines();
        ASSERT_EQ(static_cast<int>(lines.size()), HeadNozzlesUsed.load());
        EXPECT_EQ(lines[0].columns, (1u << k.aColumn) | (1u << k.bColumn));
        for (const auto& p : k.pixels) EXPECT_EQ(capture.Pixel(p[0], p[1], 300), p[2]) << p[0] << " " << p[1];
        if (k.model == 0) {
            // Row 17: B's "________........"; row 16: A's line is not there.
            EXPECT_EQ(capture.Pixel(1, 17, 308), 3);
            EXPECT_EQ(capture.Pixel(1, 17, 307), 0);
            for (int x = 300; x < 316; ++x) EXPECT_EQ(capture.Pixel(1, 16, x), 0) << x;
            // The "_." half of the 150-column band is B's.
            EXPECT_EQ(capture.Pixel(1, 200, 0), 0);
            EXPECT_EQ(capture.Pixel(1, 200, 1), 2);
        }
    }
}

// A 4-level mode gives a 4-bit canvas with the dot size not clamped to 3, and the mode's HQ.
TEST_F(HeadPrintsTest, FullDensityOnFourLevels) {
    Heads(0, 2, 1);
    int index = -1;
    for (int i = 0; i < static_cast<int>(PrintModeList.size()) && index < 0; ++i)
        if (PrintModeList[i]->levelCode > 3) index = i;
    ASSERT_GE(index, 0);
    const PrintModeEntry* mode = PrintModeList[index];
    SetById(ID_FULLDENSITY_PRINTMODE, index);
    SetById(ID_TESTCOLOR1, 1);
    SetById(ID_TESTDOTSIZE, 5);
    SetById(ID_TESTWIDTH, 60);
    SetById(ID_TESTLENGTH, 50);
    SetById(ID_FULLDENSITY_PRINTDIR, 0);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_FullDensity, 0));
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Full density test");
    EXPECT_EQ(job.advances[kIndexInputBits], 4);
    EXPECT_EQ(job.hq, mode->hq);
    EXPECT_EQ(job.jobFlags & 0x2000, 0x2000);
    const auto lines = capture.Lines();
    ASSERT_EQ(static_cast<int>(lines.size()), job.height);
    for (const auto& l : lines) ASSERT_EQ(l.inked, 0b01u);
    const auto row = capture.Row(0, 3);
    EXPECT_EQ(Pixel4(row, 0), 5);
    EXPECT_EQ(Pixel4(row, job.printWidth - 20), 5);
}

// The connection test claims the job first: with a job running it is refused (logged) and leaves the data
// port as it was; while it runs, the data port is closed and a RIP start is refused (logged). Its lines are
// all blank; the port opens again after it.
TEST_F(HeadPrintsTest, HeadsConnectionTestAndRipJob) {
    Heads(0, 2, 1);
    SetById(ID_TESTWIDTH, 60);
    SetById(ID_TESTLENGTH, 50);
    DataPortEnabled = true;
    {
        SCOPED_TRACE("a RIP job first");
        JobState = kJobReceiving;
        qvtest::LogRingCapture log;
        EXPECT_FALSE(HeadsConnectionTest_Start());
        TEST_HeadsConnection();
        EXPECT_EQ(JobState.load(), kJobReceiving);
        EXPECT_TRUE(DataPortEnabled.load());
        EXPECT_TRUE(HasLogLine(log, "Heads connection test: refused, a job is running"));
        EXPECT_TRUE(Starts().empty());
        JobState = kJobNone;
    }
    {
        SCOPED_TRACE("the connection test first");
        qvtest::LogRingCapture log;
        std::atomic<int> lines{0};
        std::atomic<bool> ripStarted{true}, portOpen{true};
        std::atomic<std::uint32_t> columns{0};
        SetTestLineTap([&](const std::array<const std::uint8_t*, kTestCanvases>& slots, int) {
            for (int c = 0; c < kTestCanvases; ++c)
                if (slots[c]) columns |= 1u << c;
            if (lines++ == 10) {
                portOpen = DataPortEnabled.load();
                ripStarted = JOB_StartWith(job_test::Rip(640, 100, 600, 600, 1, 3), nullptr);
            }
        });
        ASSERT_TRUE(HeadsConnectionTest_Start());
        ASSERT_TRUE(qvtest::eventually([&] { return lines.load() > 10; }, 30s));
        ASSERT_TRUE(qvtest::eventually([] { return JobState.load() == kJobNone && DataPortEnabled.load(); }, 30s));
        SetTestLineTap({});
        EXPECT_FALSE(ripStarted.load());
        EXPECT_FALSE(portOpen.load());
        EXPECT_TRUE(HasLogLine(log, "Job start refused: a job is running"));
        EXPECT_EQ(lines.load(), MmPixels(50, 600));
        EXPECT_EQ(columns.load(), 0u) << "blank lines only";
        const auto seen = Starts();
        ASSERT_EQ(seen.size(), 1u);
        const JobHeader& h = seen[0].job;
        EXPECT_STREQ(h.name, "Heads connection test");
        EXPECT_EQ(h.jobFlags, 0x2040);
        EXPECT_EQ(h.passes, 4);
        EXPECT_EQ(h.direction, 1);
        EXPECT_EQ(h.printWidth, MmPixels(60, 600));
        EXPECT_EQ(h.height, MmPixels(50, 600));
        EXPECT_TRUE(seen[0].xt.empty());
    }
}

// An abort in any job of the XT series ends the series there; the carriage still goes to capping.
TEST_F(HeadPrintsTest, HeadParmsAbortEndsSeries) {
    Heads(0, 1, 1);
    InstallHeads(0, 1);
    engine_test::SetParm("Motion.Carriage.CappingPosition", 777);
    for (int aborted : {0, 1, 4, 8}) {
        SCOPED_TRACE(aborted);
        starts.clear();
        std::atomic<int> lines{0};
        SetTestLineTap([&](const std::array<const std::uint8_t*, kTestCanvases>&, int) {
            if (lines++ == aborted * (2558 + 25) + 100) JOB_Abort(0, 0, 0);
        });
        qvf::CallLog commands;
        CTRL_SetCallLog(&commands);
        ASSERT_TRUE(RunPrint(TestPrint_HeadParmsA, 0));
        CTRL_SetCallLog(nullptr);
        SetTestLineTap({});
        EXPECT_EQ(Starts().size(), static_cast<std::size_t>(aborted + 1));
        ASSERT_FALSE(commands.Lines().empty());
        EXPECT_EQ(commands.Lines().back(), "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)");
        EXPECT_EQ(commands.Lines(std::string("CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 777, 0, ")).size(), 1u);
    }
}

// Every other print of the two families: its job and its lines, on one row of two colours.
TEST_F(HeadPrintsTest, PrintsRunTheirJobs) {
    struct Case {
        void (*print)(int);
        int reference;
        const char* name;
        int height, lines, flags, direction;
    };
    const int H = 2558;
    const Case cases[] = {
        {TestPrint_XFineForward, 0, "X Fine test", H, H, 0x0803, 1},
        {TestPrint_XFineReverse, 0, "X Fine test", 2 * H, 2 * H, 0x0803, 1},
        {TestPrint_HeadOverlayForward, 0, "Head perfect overlay", H, H, 0x0823, 0},
        {TestPrint_HeadOverlayBidirectional, 0, "Head perfect overlay", 2 * H, 2 * H, 0x0833, 1},
        {TestPrint_XAlignmentCheck, 0, "X Alignment Check Forward", H, H, 0x10803, 0},
        {TestPrint_XAlignmentReverse, 0, "X Alignment test Reverse", 2 * H, 2 * H, 0x10813, 1},
        {TestPrint_YAlignment, 0, "Y Alignment test", 2 * H, 2 * H, 0x10803, 0},
        {TestPrint_BidirLongCheck, 0, "Bidirection long check", 2 * H, 4 * H, 0x1803, 1},
        {TestPrint_AdvanceBidirCheck, 0, "Advance bidirectionl check", 2 * H, 2 * H, 0x0801, 1},
        {TestPrint_SlantTestAll, 0, "All colours slant test", 2 * H, 2 * H, 0x10823, 0},
        {TestPrint_StackAdjustAll, 0, "All colours Stack adjust", H, H, 0x10803, 0},
        {TestPrint_StackFine, 0, "Fine stack test (color 1)", H, H, 0x10803, 0},
        {TestPrint_StackFine, 1, "Fine stack test (color 2)", H, H, 0x10803, 0},  // no colour: the reference
        {TestPrint_ColourStackForward, 1, "Color 2 stack/slant test", 2 * H, 2 * H, 0x10823, 0},
        {TestPrint_ColourStackReverse, 0, "Color 1 stack/slant test reverse", 4 * H, 4 * H, 0x10833, 1},
        {TestPrint_DotsSpeed, 0, "Dots speed check", 2 * H, 2 * H, 0x0803, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Heads(0, 2, 1);
        SetById(ID_TESTWIDTH, 100);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(k.print, k.reference));
        ASSERT_TRUE(capture.Started());
        const JobHeader& job = capture.JobAtFirstLine();
        EXPECT_STREQ(job.name, k.name);
        EXPECT_EQ(job.height, k.height);
        EXPECT_EQ(job.jobFlags, k.flags);
        EXPECT_EQ(job.direction, k.direction);
        EXPECT_EQ(static_cast<int>(capture.Lines().size()), k.lines);
        EXPECT_EQ(JobState.load(), kJobNone);
    }
}
