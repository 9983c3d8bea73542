// The alignment test prints fed into the job pipeline: their pictures as the lines enter the job (rebuilt as
// PNGs and probed with Pillow where a shape is asked for), their jobs, and the series with their closing steps.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "canvas_png.h"
#include "frameworklib/core/hooks/call_log.h"
#include "machine/ctrl/ctrl_command.h"
#include "printengine/canvas.h"
#include "printengine/print_job_control.h"
#include "printengine/test_prints_alignment.h"
#include "test_prints_fixture.h"

using namespace prints_test;
using namespace std::chrono_literals;

namespace {


// A picture of a window of one column's kept lines.
canvas_test::Box ProbeWindow(LineCapture& capture, int column, int x0, int y0, int w, int h, const std::string& path) {
    EXPECT_TRUE(canvas_test::SaveLevelsPng(w, h, [&](int x, int y) { return capture.Pixel(column, y0 + y, x0 + x); },
                                           path));
    return canvas_test::ProbeBox(path);
}

// The jobs of a series, told apart by their line count (every job of a series is height lines long): each
// job's header at its first line and a few of its lines' rows of one column.
class SeriesCapture {
public:
    SeriesCapture(int column, std::vector<int> keptLines, std::function<void(int job, int line)> onLine = {})
        : column_(column), keptLines_(std::move(keptLines)), onLine_(std::move(onLine)) {
        SetTestLineTap([this](const std::array<const std::uint8_t*, kTestCanvases>& slots, int bytes) {
            std::lock_guard lock(mutex_);
            if (jobs_.empty() || line_ >= Job.height) {
                jobs_.push_back({Job, {}});
                line_ = 0;
            }
            if (std::find(keptLines_.begin(), keptLines_.end(), line_) != keptLines_.end()) {
                auto& row = jobs_.back().rows[line_];
                if (slots[column_]) row.assign(slots[column_], slots[column_] + bytes);
            }
            const int job = static_cast<int>(jobs_.size()) - 1, line = line_++;
            if (onLine_) onLine_(job, line);
        });
    }
    ~SeriesCapture() { SetTestLineTap({}); }
    struct JobSeen {
        JobHeader header;
        std::map<int, std::vector<std::uint8_t>> rows;
    };
    std::vector<JobSeen> Jobs() {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

private:
    std::mutex mutex_;
    int column_;
    std::vector<int> keptLines_;
    std::function<void(int, int)> onLine_;
    std::vector<JobSeen> jobs_;
    int line_ = 0;
};

int PixelOf(const std::vector<std::uint8_t>& row, int x) {
    if (x < 0 || x / 4 >= static_cast<int>(row.size())) return 0;
    return (row[x / 4] >> (6 - 2 * (x % 4))) & 3;
}

}  // namespace

// At 600 dpi the cell b is 1417 / 16 = 88: on the reference column the first checker square stands under the
// top block, both 88 wide and 88 high.
TEST_F(PrintsTest, AlignmentPatternCell) {
    Heads(0, 3, 1);
    LineCapture capture;
    ASSERT_TRUE(RunPrint(TestPrint_AlignmentPattern, 1));
    const JobHeader& job = capture.JobAtFirstLine();
    EXPECT_STREQ(job.name, "Alignment pattern");
    EXPECT_EQ(job.height, 2558);
    EXPECT_EQ(job.jobFlags, 0x10803);
    ASSERT_EQ(capture.Lines().size(), 2558u + 25u);
    const int b = 88;
    const int xi = (3 - 2 - 1) * (11 * b + 100);  // colour 2's area
    qvtest::TempDir dir;
    const auto cell = ProbeWindow(capture, 1, xi + 100, 0, b, 3 * b, dir.str() + "/cell.png");
    ASSERT_FALSE(cell.empty);
    EXPECT_EQ(cell.right - cell.left, b);
    EXPECT_EQ(cell.bottom - cell.top, 2 * b) << "the block, then the first square";
    // The erased strip: nothing of the reference column from 5b + 100 for 6b, save the horizontal marks.
    const auto strip = ProbeWindow(capture, 1, xi + 5 * b + 100, b / 2, b, b / 2, dir.str() + "/strip.png");
    EXPECT_TRUE(strip.empty);
    // Colour 0 (not the reference) gets the complementary squares: the first at xi + 100 + b on row b.
    const int x0 = (3 - 0 - 1) * (11 * b + 100);
    EXPECT_EQ(capture.Pixel(0, b + 5, x0 + 100 + b + 5), 1);
    EXPECT_EQ(capture.Pixel(0, b + 5, x0 + 100 + 5), 0);
    EXPECT_EQ(capture.Pixel(1, b + 5, x0 + 100 + 5), 1);
}

// Each head's stored forward value is written in its box beside its pattern on the reference column; another
// value inks another picture there.
TEST_F(PrintsTest, XAlignmentTestShowsEachHeadsValue) {
    Heads(0, 2, 1);
    auto run = [&](int value0, int value1, std::vector<std::vector<int>>& boxes) {
        engine_test::SetParm("HeadsAlignment.Color1Row1.ForwardAlignment", value0);
        engine_test::SetParm("HeadsAlignment.Color2Row1.ForwardAlignment", value1);
        LineCapture capture;
        ASSERT_TRUE(RunPrint(TestPrint_XAlignmentForward, 0));
        const JobHeader& job = capture.JobAtFirstLine();
        EXPECT_STREQ(job.name, "X Alignment test Forward");
        const int M = 2, x0 = 100 * M + 400, seg = (2558 - 200) / M / 2;
        boxes.clear();
        for (int i = 0; i < M; ++i) {
            std::vector<int> pixels;
            int inked = 0;
            for (int y = 2 * seg * i; y < 2 * seg * i + 300; ++y)
                for (int x = x0 - 200; x < x0 - 140; ++x) {
                    pixels.push_back(capture.Pixel(0, y, x));
                    inked += pixels.back() != 0;
                }
            EXPECT_GT(inked, 20) << "column " << i;
            boxes.push_back(pixels);
        }
        // The ticks of column 1 on its own column, levels 1, 2, 3.
        EXPECT_EQ(capture.Pixel(1, 2 * seg + 5, x0), 1);
        EXPECT_EQ(capture.Pixel(1, 2 * seg + 5, x0 + 20), 2);
        EXPECT_EQ(capture.Pixel(1, 2 * seg + 5, x0 + 40), 3);
    };
    std::vector<std::vector<int>> first, second;
    run(-45, 123, first);
    run(-45, 7, second);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0], second[0]);
    EXPECT_NE(first[1], second[1]);
}

// The series per model and switch: the speed names, their resolutions, cells and bars.
TEST_F(PrintsTest, BidirSeriesJobs) {
    struct Case {
        const char* what;
        int model;
        bool uv;
        std::vector<int> xResolutions;
        std::vector<int> secondMode;  // 0x0008 per job
    };
    const std::vector<Case> cases = {
        {"model 8: four speeds, the last two at 300 dpi", 8, false, {600, 600, 300, 300}, {0, 8, 0, 8}},
        {"other model, UV: entries 0 and 2", 0, true, {600, 300}, {0, 0}},
        {"other model", 0, false, {600, 600, 300}, {0, 8, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        app.Switches(k.uv ? std::vector<std::string>{"-uv"} : std::vector<std::string>{});
        Heads(k.model, 2, 1);
        HeadDpiX = 600;
        const int U = UsableNozzles.load();
        SeriesCapture capture(0, {});
        ASSERT_TRUE(RunPrint(TestPrint_BidirAlignmentTest, 0));
        const auto jobs = capture.Jobs();
        ASSERT_EQ(jobs.size(), k.xResolutions.size());
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            const JobHeader& h = jobs[j].header;
            EXPECT_STREQ(h.name, "Bidirection alignment test");
            EXPECT_EQ(h.xResolution, k.xResolutions[j]) << j;
            EXPECT_EQ(h.jobFlags & 0x8, k.secondMode[j]) << j;
            EXPECT_EQ(h.direction, 1);
            EXPECT_EQ(h.height, 2 * U);
            const bool wide = h.xResolution != 300;
            const int cell = MmPixels(5, h.xResolution), bar = wide ? 300 : 150;
            EXPECT_EQ(h.printWidth, 52 * cell + (wide ? 200 : 100) + 2 * bar) << j;
        }
    }
    app.Switches({});
}

// The scale of the test (model 8, 150 dpi along the media, so at level 3): lines 59 pixels apart at 300 dpi;
// labels -250 .. 250 every fifth line; the label-0 line starts 60 units above the other labelled lines, which
// start 40 above the rest.
TEST_F(PrintsTest, BidirAlignmentTestScale) {
    Heads(8, 1, 1);
    HeadDpiX = 600;
    const int Y = HeadDpiY.load();  // 150 on this model
    auto y = [&](int units) { return units * Y / 600; };
    const int s = 2, y0 = 600 * s + 100, cell = 59, bar = 150, x0 = bar + 50;
    std::vector<int> kept;
    for (int r = y(y0); r <= y(y0 + 200); ++r) kept.push_back(r);
    SeriesCapture capture(0, kept);
    ASSERT_TRUE(RunPrint(TestPrint_BidirAlignmentTest, 0));
    const auto jobs = capture.Jobs();
    ASSERT_EQ(jobs.size(), 4u);
    const auto& third = jobs[2];
    auto line = [&](int i) { return x0 + cell * i + 50; };
    const auto& late = third.rows.at(y(y0 + 200));
    const int v = 3;  // the lines' level below 300 dpi along the media
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(PixelOf(late, line(i)), v) << i;
    EXPECT_EQ(PixelOf(late, line(0) + cell / 2), 0);
    const auto& middle = third.rows.at(y(y0 + 150));
    const auto& early = third.rows.at(y(y0 + 100));
    for (int i = 0; i <= 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PixelOf(middle, line(i)), i % 5 == 0 ? v : 0);
        if (i == 25 || i % 5 != 0) {
            EXPECT_EQ(PixelOf(early, line(i)), i == 25 ? v : 0);  // labels cover the rest
        }
    }
    // The labels -250 .. 250 with the lines, drawn again on a canvas at the same places.
    Canvas expected;
    expected.Create(third.header.width, y(y0 + 300), 2);
    expected.SetTextResolution(300, Y);
    expected.FillRect(0, 0, bar, 2558 - 50, 2, kSolid, kSolid);
    expected.DrawText(x0, y(y0 - 100), 1000, 100, 3, "FastSpeed", 0);
    for (int i = 0; i <= 50; ++i) {
        const int d = i == 25 ? 0 : i % 5 == 0 ? 60 : 100;
        expected.DrawLine(line(i), y(y0 + d + 70), line(i), y(y0 + 270), v, kSolid);
        if (i % 5 == 0)
            expected.DrawText(600 * 25 / 600 + x0 + cell * i, y(y0 + d + 10), 180, 60, 3,
                              std::to_string(10 * i - 250).c_str(), kTextCentre);
    }
    int labelPixels = 0;
    for (int r = y(y0); r <= y(y0 + 200); ++r) {
        const auto& row = third.rows.at(r);
        for (int x = 0; x < third.header.width; ++x) {
            ASSERT_EQ(PixelOf(row, x), expected.GetPixel(x, r)) << "row " << r << " x " << x;
            labelPixels += expected.GetPixel(x, r) == 3;
        }
    }
    EXPECT_GT(labelPixels, 100);
}

// An aborted job ends the series; the carriage still goes to capping and the print start comes back.
TEST_F(PrintsTest, BidirSeriesAbortStillParks) {
    Heads(8, 1, 1);
    engine_test::SetParm("Status.PrintStart", 17);
    engine_test::SetParm("Motion.Carriage.CappingPosition", 4321);
    engine_test::SetParm("Motion.Carriage.JogSpeed", 300);
    engine_test::SetParm("Motion.Carriage.MaxSpeedRange", 50);
    qvf::CallLog commands;
    CTRL_SetCallLog(&commands);
    SeriesCapture capture(0, {}, [](int job, int line) {
        if (job == 0 && line == 0) engine_test::SetParm("Status.PrintStart", 99);
        if (job == 1 && line == 10) JOB_Abort(0, 0, 0);
    });
    ASSERT_TRUE(RunPrint(TestPrint_BidirAlignmentCheck, 0));
    CTRL_SetCallLog(nullptr);
    EXPECT_EQ(capture.Jobs().size(), 2u);
    EXPECT_EQ(ParmValue("Status.PrintStart"), 17);
    // The jog speed in the model's speed range (the job start sets the range).
    const int speed = static_cast<int>(300 * ParmValue("Motion.Carriage.MaxSpeedRange") / 100);
    std::vector<std::string> moves;
    for (const std::string& line : commands.Lines())
        if (line.find("CMD_X_POSITION") != std::string::npos || line.find("CMD_SET_CAPPING") != std::string::npos)
            moves.push_back(line);
    const std::string move = "CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, 4321, 0, " + std::to_string(speed) + ")";
    EXPECT_EQ(moves, (std::vector<std::string>{move, "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)"}));
    EXPECT_EQ(commands.Lines().back(), "CTRL_ExecuteCommand(CMD_SET_CAPPING|CMD_WAIT, 1)");
}
