// The general test prints fed into the job pipeline: their pictures as the lines they commit, their jobs, and
// what they do when their job is refused or aborted.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "canvas_png.h"
#include "frameworklib/ui/skin_image.h"
#include "log_capture.h"
#include "printengine/print_job_control.h"
#include "printengine/print_job_record.h"
#include "test_prints_fixture.h"

using namespace prints_test;
using namespace std::chrono_literals;

namespace {

// Runs a print on a thread of its own; false (after aborting its job) when it has not ended within the limit.
bool RunPrint(void (*print)(int), int reference, std::chrono::seconds limit = 60s) {
    auto done = std::async(std::launch::async, print, reference);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    JOB_Abort(0, 0, 0);
    done.wait();
    return false;
}

int InkedLines(const std::vector<LineCapture::Line>& lines, int column, int from = 0, int to = -1) {
    int n = 0;
    if (to < 0) to = static_cast<int>(lines.size());
    for (int i = from; i < to; ++i) n += (lines[i].inked >> column) & 1;
    return n;
}

bool HasLogLine(const qvtest::LogRingCapture& log, const std::string& text) {
    for (const std::string& line : log.Texts())
        if (line == text) return true;
    return false;
}

}  // namespace

// Three columns at 600 dpi: a raster of 3 x (16 x 47 + 100) + 350 pixels, a bar and a 16-step staircase per
// column, the date on the reference column, N x R rows and 25 blank lines.
TEST_F(PrintsTest, TestDraw) {
    Heads(0, 3, 1);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_TestDraw, 1));
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Test draw");
    EXPECT_EQ(job.printWidth, 2906);  // the job's line width rounds it up to 32
    EXPECT_EQ(job.height, 2558);
    EXPECT_EQ(job.jobFlags, 0x10803);
    EXPECT_EQ(job.direction, 0);
    EXPECT_EQ(capture.SkipStartMove(), 1);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2558u + 25u);
    for (int i = 0; i < 2558; ++i) ASSERT_EQ(lines[i].columns, 0b111u) << i;
    for (int i = 2558; i < 2583; ++i) ASSERT_EQ(lines[i].columns, 0u) << i;

    const int b = 47;
    for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        const int x = (3 - e - 1) * (16 * b + 100) + 120;
        for (int k : {0, 1, 15, 16, 17, 2557}) {
            EXPECT_EQ(capture.Pixel(e, k, x), 1);                       // the bar
            EXPECT_EQ(capture.Pixel(e, k, x + 99), 1);
            EXPECT_EQ(capture.Pixel(e, k, x + 100 + 16 * b), 1);        // the last of the 17 lines
            const int step = x + 100 + (k % 16) * b;
            EXPECT_EQ(capture.Pixel(e, k, step + b / 2), 1) << k;       // the staircase
            EXPECT_EQ(capture.Pixel(e, k, step + b + b / 2), 0) << k;  // one step per row
        }
        EXPECT_EQ(capture.Pixel(e, 100, x - 1), 0);
    }
    // The date (upright box 800 x 80, turned): only on the reference column, left of the first bar.
    auto inkedIn = [&](int column) {
        int n = 0;
        for (int y = 0; y < 800; ++y)
            for (int x = 0; x < 80; ++x) n += capture.Pixel(column, y, x) == 3;
        return n;
    };
    EXPECT_GT(inkedIn(1), 50);
    EXPECT_EQ(inkedIn(0), 0);
    EXPECT_EQ(inkedIn(2), 0);
    EXPECT_EQ(JobSkipStartMove.load(), 0) << "cleared by the job's end";
}

// 17 passes of 2558 lines, each printing one 149-line window that moves down by 150 lines, with no media feed.
TEST_F(PrintsTest, XEncoderCheck) {
    Heads(0, 2, 1);
    SetById(ID_TESTCOLOR1 + 1, 1);
    SetById(ID_TESTDOTSIZE, 2);
    SetById(ID_TESTWIDTH, 100);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_XEncoderCheck, 0));
    ASSERT_TRUE(capture.Started());
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "X encoder check");
    EXPECT_EQ(job.height, 17 * 2558);
    EXPECT_EQ(job.jobFlags & kJobNoFeed, kJobNoFeed);
    EXPECT_EQ(job.preloadCounts, 0);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 17u * 2558u);
    for (int s = 0; s < 17; ++s) {
        SCOPED_TRACE(s);
        std::vector<int> printed;
        for (int o = 0; o < 2558; ++o)
            if (lines[s * 2558 + o].inked & 0b10) printed.push_back(o);
        ASSERT_EQ(printed.size(), 149u);
        EXPECT_EQ(printed.front(), 150 * s + 1);
        EXPECT_EQ(printed.back(), 150 * s + 149);
        EXPECT_EQ(InkedLines(lines, 0, s * 2558, (s + 1) * 2558), 0) << "colour 1 is not selected";
    }
    // The lines every 200 pixels at the dot size.
    EXPECT_EQ(capture.Pixel(1, 1, 0), 2);
    EXPECT_EQ(capture.Pixel(1, 1, 200), 2);
    EXPECT_EQ(capture.Pixel(1, 1, 100), 0);
}

// P solid alone; P and S alternate 30 on, 20 off along every line; no colour selected: the reference column.
TEST_F(PrintsTest, Grid) {
    struct Case {
        const char* name;
        std::vector<int> selected;
        int reference, primary, secondary;
    };
    const std::vector<Case> cases = {
        {"none: the reference column", {}, 2, 2, -1},
        {"one colour", {1}, 0, 1, -1},
        {"two colours", {0, 3}, 0, 0, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Heads(0, 4, 1);
        for (int c = 0; c < 8; ++c) SetById(ID_TESTCOLOR1 + c, 0);
        for (int c : k.selected) SetById(ID_TESTCOLOR1 + c, 1);
        SetById(ID_TESTDOTSIZE, 3);
        SetById(ID_TESTWIDTH, 100);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(TestPrint_Grid, k.reference));
        const JobHeader& job = capture.JobAtFirstLine();
        EXPECT_STREQ(job.name, "Grid test draw");
        EXPECT_EQ(job.printWidth, MmPixels(100, 600));
        EXPECT_EQ(job.height, 2558);
        EXPECT_EQ(job.jobFlags, 0x10803);
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2558u + 25u);
        const std::uint32_t columns = (1u << k.primary) | (k.secondary >= 0 ? 1u << k.secondary : 0u);
        EXPECT_EQ(lines[0].columns, columns);
        EXPECT_EQ(lines[2558].columns, 0u);

        // The horizontal grid line at row 200, right of the bars and labels.
        const int x0 = k.secondary >= 0 ? 700 : 500;
        std::string p, s;
        for (int x = x0; x < x0 + 100; ++x) {
            p += capture.Pixel(k.primary, 200, x) ? '.' : '_';
            if (k.secondary >= 0) s += capture.Pixel(k.secondary, 200, x) ? '.' : '_';
        }
        if (k.secondary < 0) {
            EXPECT_EQ(p, std::string(100, '.'));
        } else {
            const std::string dash = std::string(30, '.') + std::string(20, '_');
            EXPECT_EQ(p, dash + dash);
            std::string complement = p;
            for (char& ch : complement) ch = ch == '.' ? '_' : '.';
            EXPECT_EQ(s, complement);
        }
        // The label column is inked on the primary column only.
        int labels = 0, elsewhere = 0;
        for (int y = 0; y < 2558; y += 3)
            for (int x = 200; x < 300; ++x) {
                labels += capture.Pixel(k.primary, y, x) != 0;
                for (int c = 0; c < 4; ++c)
                    if (c != k.primary && c != k.secondary) elsewhere += capture.Pixel(c, y, x) != 0;
            }
        EXPECT_GT(labels, 20);
        EXPECT_EQ(elsewhere, 0);
        job_test::Finish();
    }
}

// The step line lies D + 4 rows below the top on heads of 2558 or 664 nozzles, D + 3 on heads of 1328; the
// pattern prints 100 times to the reference column with the media moving D lines between passes.
TEST_F(PrintsTest, FeedingTestStepRow) {
    struct Case {
        int model;
        int usable;
        int stepOffset;
    };
    for (const Case k : {Case{0, 2558, 4}, Case{4, 1328, 3}, Case{8, 664, 4}}) {
        SCOPED_TRACE(k.model);
        Heads(k.model, 2, 1);
        ASSERT_EQ(UsableNozzles.load(), k.usable);
        SetById(ID_TESTWIDTH, 60);
        engine_test::SetParm(kFeedStepKey, 5.0);
        const int Y = HeadDpiY.load();
        const int D = static_cast<int>(0.5 + 5.0 * Y / 25.4);
        qvtest::LogRingCapture log;
        LineCapture capture;
        ASSERT_TRUE(RunPrint(TestPrint_FeedingTest, 1));
        const JobHeader& job = capture.JobAtFirstLine();
        EXPECT_STREQ(job.name, "Feeding test");
        EXPECT_EQ(job.height, 100 * k.usable);
        EXPECT_EQ(job.jobFlags, 0x4801);
        EXPECT_EQ(job.preloadCounts, 0);
        const int counts = static_cast<int>(0.5 + D * ParmValue("Motion.Belt.EncoderResolution") / Y);
        EXPECT_EQ(job.feedCounts[0], counts);
        EXPECT_TRUE(HasLogLine(log, "Test_Feed: Dist=" + std::to_string(D) + " Imp=" + std::to_string(counts)));
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 100u * k.usable);
        EXPECT_EQ(lines[0].columns, 0b10u);
        const int step = D + k.stepOffset;
        // "....____" from x = 50.
        EXPECT_EQ(capture.Pixel(1, step, 50), 2);
        EXPECT_EQ(capture.Pixel(1, step, 53), 2);
        EXPECT_EQ(capture.Pixel(1, step, 54), 0);
        EXPECT_EQ(capture.Pixel(1, step, 58), 2);
        EXPECT_EQ(capture.Pixel(1, step, 49), 0);
        EXPECT_EQ(capture.Pixel(1, 0, 0), 2);
        EXPECT_EQ(InkedLines(lines, 1, 0, k.usable), k.usable == 1328 ? 7 : 5);
        EXPECT_EQ(InkedLines(lines, 1), 100 * InkedLines(lines, 1, 0, k.usable));
        job_test::Finish();
    }
}

// No picture or a truncated one: no job, nothing fed. A picture: its rows to the selected columns below M.
TEST_F(PrintsTest, PrintBitmap) {
    Heads(0, 2, 1);
    qvtest::TempDir skin;
    SetSkinFrameworkPath(skin.str());
    ASSERT_EQ(qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/canvas_probe.py make '" + (skin / "test_draw.png").string() +
                          "' 0,0,0 255,255,255 124,124,124")
                  .exitCode,
              0);
    const std::string whole = qvtest::readFile(skin / "test_draw.png");
    for (const char* name : {"no picture", "a truncated picture"}) {
        SCOPED_TRACE(name);
        if (name[0] == 'n') std::filesystem::remove(skin / "test_draw.png");
        else qvtest::writeFile(skin / "test_draw.png", whole.substr(0, whole.size() - 20));
        LineCapture capture;
        qvtest::LogRingCapture log;
        ASSERT_TRUE(RunPrint(TestPrint_PrintBitmap, 0));
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_EQ(JobState.load(), kJobNone);
        EXPECT_TRUE(HasLogLine(log, "Print bitmap: no image \"test_draw\""));
    }
    qvtest::writeFile(skin / "test_draw.png", whole);
    SetById(ID_TESTCOLOR1 + 0, 1);
    SetById(ID_TESTCOLOR1 + 1, 1);
    SetById(ID_TESTCOLOR1 + 2, 1);  // beyond M: not fed
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_PrintBitmap, 0));
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Print bitmap 'test_draw'");
    EXPECT_EQ(job.printWidth, 6 + 10);
    EXPECT_EQ(job.height, 3);
    EXPECT_EQ(job.jobFlags, 0x0803);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(l.columns, 0b11u);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(capture.Pixel(1, 2, x), (x < 2 || x == 4 || x == 5) ? 3 : 0) << x;
    SetSkinFrameworkPath("");
}

// A refused start stops the print at once: a job that holds the job state, a test width beyond the printing
// width, a print mode that the machine does not offer.
TEST_F(PrintsTest, RefusedStartStopsAtOnce) {
    Heads(0, 2, 1);
    SetById(ID_TESTCOLOR1, 1);
    struct Case {
        const char* name;
        void (*print)(int);
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"a job runs", TestPrint_TestDraw, [] { JobState = kJobReceiving; }},
        {"a job runs (print-mode variant)", TestPrint_VerticalLines, [] { JobState = kJobReceiving; }},
        {"too wide", TestPrint_Grid,
         [] {
             SetById(ID_TESTWIDTH, 3200);
             engine_test::SetParm("Motion.Carriage.PrintingWidth", 1000);
             engine_test::SetParm("Status.PrintWidth", 1000);
         }},
        {"no such mode", TestPrint_XEncoderCheck, [] { SetById(ID_FULLDENSITY_PRINTMODE, 99); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.arrange();
        LineCapture capture;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(RunPrint(k.print, 0, 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(capture.Lines().empty());
        JobState = kJobNone;
        SetById(ID_TESTWIDTH, 100);
        SetById(ID_FULLDENSITY_PRINTMODE, 0);
        engine_test::SetParm("Motion.Carriage.PrintingWidth", 3200);
        engine_test::SetParm("Status.PrintWidth", 3200);
        job_test::Finish();
    }
}

// An abort while the feeding test feeds stops it at its next check; JOB_End reports the abort.
TEST_F(PrintsTest, AbortMidFeedStops) {
    Heads(0, 1, 1);
    SetById(ID_TESTWIDTH, 60);
    std::atomic<int> seen{0};
    SetTestLineTap([&](const std::array<const std::uint8_t*, kTestCanvases>&, int) {
        if (++seen == 3000) JOB_Abort(0, 0, 0);
    });
    qvtest::LogRingCapture log;
    ASSERT_TRUE(RunPrint(TestPrint_FeedingTest, 0, 30s));
    EXPECT_LE(seen.load(), 3001);
    EXPECT_TRUE(HasLogLine(log, "Aborting job"));
    EXPECT_EQ(JobState.load(), kJobNone);
    SetTestLineTap({});
}

// Forward then reverse image in one bidirectional job of 2H lines: bars at the left, then at the right edge, and
// short vertical lines every 10 mm near the top and bottom; probed as a picture.
TEST_F(PrintsTest, PlanarCheck) {
    Heads(0, 2, 1);
    SetById(ID_TESTCOLOR1 + 0, 1);
    SetById(ID_TESTDOTSIZE, 5);  // clamped to 3
    SetById(ID_TESTWIDTH, 60);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_PlanarCheck, 1));
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Planar check");
    const int W = MmPixels(60, 600), H = 2558, f = MmPixels(5, 600), p = MmPixels(10, 600);
    EXPECT_EQ(job.printWidth, W);
    EXPECT_EQ(job.height, 2 * H);
    EXPECT_EQ(job.direction, 1);
    EXPECT_EQ(job.jobFlags, 0x0803);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u * H);
    EXPECT_EQ(lines[0].columns, 0b01u) << "the selected colour only";

    qvtest::TempDir dir;
    auto save = [&](int from, const char* name) {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(canvas_test::SaveLevelsPng(W, H, [&](int x, int y) { return capture.Pixel(0, from + y, x); }, path));
        return canvas_test::ProbeBox(path);
    };
    const auto forward = save(0, "forward.png");
    EXPECT_EQ(forward.left, 0);
    EXPECT_EQ(forward.top, 0);
    EXPECT_EQ(forward.bottom, H);
    const int lastLine = 150 + (W - 10 - 150 - 1) / p * p;
    EXPECT_EQ(forward.right, lastLine + 1);
    const auto reverse = save(H, "reverse.png");
    EXPECT_EQ(reverse.right, W / 4 * 4) << "a row's trailing partial byte is not printed";
    EXPECT_EQ(reverse.left, 148);
    EXPECT_EQ(reverse.top, 0);
    EXPECT_EQ(reverse.bottom, H);
    // Line pairs at x ± 2 from f to 3f in the reverse image, single lines from 0 to 2f in the forward one.
    for (int y : {f, 3 * f}) {
        EXPECT_EQ(capture.Pixel(0, H + y, 150 + p - 2), 3);
        EXPECT_EQ(capture.Pixel(0, H + y, 150 + p + 2), 3);
        EXPECT_EQ(capture.Pixel(0, H + y, 150 + p), 0);
    }
    EXPECT_EQ(capture.Pixel(0, 2 * f, 150 + p), 3);
    EXPECT_EQ(capture.Pixel(0, 2 * f + 1, 150 + p), 0);
    EXPECT_EQ(capture.Pixel(0, H - 3 * f, 150), 3);
}

// The print-mode variant: the chosen mode's resolutions and levels, the test width and length, lines every
// 200 pixels on the selected colours, the first feed three quarters of the band.
TEST_F(PrintsTest, VerticalLines) {
    Heads(0, 3, 1);
    SetById(ID_TESTCOLOR1 + 0, 1);
    SetById(ID_TESTCOLOR1 + 2, 1);
    SetById(ID_TESTDOTSIZE, 2);
    SetById(ID_TESTWIDTH, 60);
    SetById(ID_TESTLENGTH, 50);
    SetById(ID_FULLDENSITY_PRINTDIR, 0);
    const PrintModeEntry* mode = PrintModeList[0];
    ASSERT_NE(mode, nullptr);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_VerticalLines, 0));
    ASSERT_TRUE(capture.Started());
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Vertical lines");
    EXPECT_EQ(job.xResolution, mode->xResolution);
    EXPECT_EQ(job.yResolution, mode->yResolution);
    EXPECT_EQ(job.printWidth, MmPixels(60, mode->xResolution));
    EXPECT_EQ(job.height, MmPixels(50, mode->yResolution));
    EXPECT_EQ(job.jobFlags & 0x2000, 0x2000);
    EXPECT_EQ(job.preloadCounts, 0);
    EXPECT_EQ(job.feedCounts[0], static_cast<int>((2558 * 3 / 4) * job.countsPerLine));
    const auto lines = capture.Lines();
    ASSERT_EQ(static_cast<int>(lines.size()), job.height);
    for (const auto& l : lines) ASSERT_EQ(l.inked, 0b101u);
    for (int x : {0, 200, 400}) EXPECT_EQ(capture.Pixel(2, 7, x), 2) << x;
    EXPECT_EQ(capture.Pixel(2, 7, 100), 0);
}

// On heads of 1328 nozzles a row of crosses with the dashed step cross D lines lower; else the feeding test's
// rows at the dot size.
TEST_F(PrintsTest, FeedingCross) {
    Heads(4, 1, 1);
    ASSERT_EQ(UsableNozzles.load(), 1328);
    SetById(ID_TESTWIDTH, 60);
    SetById(ID_TESTDOTSIZE, 1);
    engine_test::SetParm(kFeedStepKey, 2.0);
    const int D = static_cast<int>(0.5 + 2.0 * HeadDpiY.load() / 25.4);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_FeedingCross, 0));
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Feeding cross");
    EXPECT_EQ(job.height, 100 * 1328);
    EXPECT_EQ(job.jobFlags, 0x4801);
    for (int x0 : {0, 200}) {
        SCOPED_TRACE(x0);
        EXPECT_EQ(capture.Pixel(0, 10, x0 + 50), 1);
        EXPECT_EQ(capture.Pixel(0, 10, x0 + 54), 1);
        EXPECT_EQ(capture.Pixel(0, 52, x0 + 50), 0) << "the gap of the cross";
        EXPECT_EQ(capture.Pixel(0, 50, x0 + 10), 1);
        EXPECT_EQ(capture.Pixel(0, D + 52, x0 + 3), 1);
        EXPECT_EQ(capture.Pixel(0, D + 52, x0 + 4), 0);
        EXPECT_EQ(capture.Pixel(0, D + 1, x0 + 52), 1);
        EXPECT_EQ(capture.Pixel(0, D + 5, x0 + 52), 0);
    }
    // The row ends where the next cross would not fit.
    const int W = MmPixels(60, 600);
    const int lastCross = (W - 201) / 200 * 200;
    EXPECT_EQ(capture.Pixel(0, 10, lastCross + 50), 1);
    EXPECT_EQ(capture.Pixel(0, 10, lastCross + 250), 0);
}

// The control ids of the test buttons and the print each names; the choices only matter to 441, 449 and 452.
TEST(TestPrintIds, EveryIdUnderBothChoices) {
    struct Case {
        std::int32_t id;
        TestPrint forward, reverse;  // alignment choice 0 / direction 0, then alignment 1 / direction 2
    };
    using P = TestPrint;
    const std::vector<Case> cases = {
        {25, P::TestDraw, P::TestDraw},
        {197, P::FeedingCross, P::FeedingCross},
        {439, P::HeadParmsA, P::HeadParmsA},
        {440, P::HeadParmsB, P::HeadParmsB},
        {441, P::XAlignmentForward, P::XAlignmentReverse},
        {442, P::XAlignmentCheck, P::XAlignmentCheck},
        {443, P::XFineForward, P::XFineForward},
        {444, P::XFineReverse, P::XFineReverse},
        {445, P::XEncoderCheck, P::XEncoderCheck},
        {449, P::HeadOverlayForward, P::HeadOverlayBidirectional},
        {450, P::AlignmentPattern, P::AlignmentPattern},
        {451, P::StackAdjustAll, P::StackAdjustAll},
        {452, P::ColourStackForward, P::ColourStackReverse},
        {453, P::SlantTestAll, P::SlantTestAll},
        {454, P::StackFine, P::StackFine},
        {455, P::YAlignment, P::YAlignment},
        {459, P::DotsSpeed, P::DotsSpeed},
        {460, P::Grid, P::Grid},
        {589, P::HeadSlant, P::HeadSlant},
        {591, P::VoltageAdjust30, P::VoltageAdjust30},
        {592, P::VoltageAdjust20, P::VoltageAdjust20},
        {1322, P::AllLevelsTestDraw, P::AllLevelsTestDraw},
        {1323, P::BidirLongCheck, P::BidirLongCheck},
        {1324, P::PlanarCheck, P::PlanarCheck},
        {1325, P::AdvanceBidirCheck, P::AdvanceBidirCheck},
        {1326, P::FullDensity, P::FullDensity},
        {1327, P::VerticalLines, P::VerticalLines},
        {1333, P::BidirAlignmentTest, P::BidirAlignmentTest},
        {1334, P::BidirAlignmentCheck, P::BidirAlignmentCheck},
        {1336, P::FeedingTest, P::FeedingTest},
        {1339, P::PrintBitmap, P::PrintBitmap},
        {199, P::None, P::None},
        {-5, P::None, P::None},
        {1340, P::None, P::None},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(TestPrintOf(k.id, 0, 0), k.forward);
        EXPECT_EQ(TestPrintOf(k.id, 1, 2), k.reverse);
    }
    EXPECT_STREQ(TestPrintName(P::Grid), "Grid");
}
