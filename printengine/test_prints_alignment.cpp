/*
 * Draws alignment patterns on canvases two bits deep and sends their rows to an internal job as
 * its lines. A print takes one snapshot of the settings, draws, starts the job, sets the feed
 * counts that depend on the running job, feeds band after band through a TestFeeder and closes a
 * started job with JOB_End. Prints that compare two passes clear and redraw the same canvases
 * between the feeds. The bidirectional series run one job per speed, stop at the first refused or
 * aborted one, and afterwards park the carriage and put the print start value back.
 */
#include "printengine/test_prints_alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "printengine/canvas.h"
#include "printengine/head_init.h"
#include "printengine/head_log.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/test_draw.h"
#include "printengine/test_prints.h"
#include "state/machine_model.h"

namespace {
using namespace printengine;

constexpr int kUnidirectional = 0, kBidirectional = 1, kOnePass = 1;
constexpr int kBar = 100;
// The reverse and bidirectional masks of the overlay and the X test differ from their forward ones
// in the bit 0x10 alone: 0x0822 becomes 0x0832 and 0x10802 becomes 0x10812.
constexpr std::int32_t kFlagsPattern = 0x10802, kFlagsXFine = 0x0802, kFlagsOverlayForward = 0x0822,
                       kFlagsOverlayBidi = 0x0832, kFlagsXCheck = 0x10802, kFlagsXTestForward = 0x10802,
                       kFlagsXTestReverse = 0x10812, kFlagsY = 0x10802, kFlagsBidirTest = 0x1006,
                       kFlagsBidirCheck = 0x1002, kFlagsBidirCommon = 0x10800, kFlagsLongCheck = 0x1802,
                       kFlagsAdvance = 0x0800;
constexpr std::int32_t kSignCentredBold = 0x40000001;
// The machine state word's emergency-halt and fold-detected bits: no carriage move after a series then.
constexpr std::uint32_t kNoParkFlags = status_flag::CoversOpen | status_flag::FoldDetected;
// The pause before the second attempt to park the carriage after a series.
constexpr int kOverlayLines = 25, kOverlayPitch = 60;
constexpr int kXTestGroups = 60;

using Canvases = std::array<Canvas, kTestCanvases>;

// Every canvas below count to its own column.
TestColumns allColumns(const Canvases& canvases, int count) {
    // Columns from count upward stay null and print nothing. The set holds pointers into canvases,
    // so what is redrawn between two feeds reaches the second one without building the set again.
    TestColumns columns{};
    for (int c = 0; c < std::min(count, kTestCanvases); ++c) columns[c] = &canvases[c];
    return columns;
}

// A column outside 0 to kTestCanvases - 1 gives a set without any canvas: the job still gets its
// full number of lines, but blank ones.
TestColumns oneColumn(const Canvas& canvas, int column) {
    TestColumns columns{};
    if (column >= 0 && column < kTestCanvases) columns[column] = &canvas;
    return columns;
}

// Canvases from count upward get no size. Two bits per pixel hold the values 0 to 3, which is the
// range the levels drawn here have to keep to.
void createAll(Canvases& canvases, int count, int width, int height) {
    for (int c = 0; c < std::min(count, kTestCanvases); ++c) canvases[c].Create(width, height, 2);
}

void clearAll(Canvases& canvases) {
    for (Canvas& c : canvases) c.Clear();
}

// The canvas a print draws the reference column's part on (a spare one when the reference lies outside).
Canvas& referenceCanvas(Canvases& canvases, int reference) {
    // A reference of -1 gives canvas 0 and one of 9 gives canvas 7, so there is something to draw
    // on in any case. What is drawn there is printed if that index is among the columns fed.
    return canvases[std::clamp(reference, 0, kTestCanvases - 1)];
}

void vline(Canvas& c, int x, int y0, int y1, int value) { c.DrawLine(x, y0, x, y1, value, kSolid); }
void hline(Canvas& c, int x0, int x1, int y, int value) { c.DrawLine(x0, y, x1, y, value, kSolid); }
// Takes a width and a height, while the two line helpers above take end coordinates. The value 0
// erases, which the checkerboard print uses to cut a field out again.
void block(Canvas& c, int x, int y, int w, int h, int value) { c.FillRect(x, y, w, h, value, kSolid, kSolid); }

// Reads countsPerLine of the running job, so call it after the start has succeeded. Fractions are
// dropped: 101 lines at 2.5 counts give 252.
std::int32_t countsOf(double lines) { return static_cast<std::int32_t>(std::floor(lines * Job.countsPerLine)); }

// Column and row count from 0 here and from 1 in the key: column 0, row 2, reverse reads
// HeadsAlignment.Color1Row3.ReverseAlignment.
double alignmentValue(bool reverse, int column, int row) {
    char key[80];
    std::snprintf(key, sizeof key, "HeadsAlignment.Color%dRow%d.%sAlignment", column + 1, row + 1,
                  reverse ? "Reverse" : "Forward");
    return ParmValue(key);
}

// Each colour that is switched on draws the same 30 vertical lines at the same x, so well aligned
// heads print them as one line and an offset head doubles them.
void xFine(int reference, bool reverse) {
    const TestPrintValues v = ReadTestPrintValues();
    const int W = MmPixels(250, v.X), H = v.N * v.B;
    Canvases canvases;
    createAll(canvases, v.K, W, H);
    if (!StartTestPrintJob("X Fine test", W, reverse ? 2 * H : H, v.X, v.Y, kBidirectional, kFlagsXFine)) return;
    for (int p = 0; p < std::min(v.B, kAdvanceSlots); ++p) Job.feedCounts[p] = 0;
    referenceCanvas(canvases, reference).DrawText(0, 0, 600, 80, 3, TestDateTimeText().c_str(), kTextTurn90);
    for (int i = 0; i < v.K; ++i) {
        // The bars run backwards from the inner side: with four colours, colour 0 starts at 400
        // and colour 3 at 100, which keeps the first 100 pixels free for the turned date. The
        // second bar mirrors this at the right edge.
        const int x = (v.K - i) * kBar;
        block(canvases[i], x, 0, kBar, H, 3);
        block(canvases[i], W - x, 0, kBar, H, 3);
    }
    // At 600 dpi and four colours W is 5905 and forward x0 is 600, so step is 5255 / 30 = 175 and
    // the last line stands at 5675.
    const int x0 = reverse ? 100 : 100 * v.K + 200, step = (W - x0 - 50) / 30;
    for (int i = 0; i < v.K; ++i)
        if (v.colourOn[i])
            for (int k = 0; k < 30; ++k) vline(canvases[i], x0 + step * k, 0, H, v.lvl);
    TestFeeder feed;
    const TestColumns columns = allColumns(canvases, v.K);
    bool going = true;
    // The reverse job is 2 * H lines long and the pattern belongs in its second half. The first
    // half has to be fed all the same, with the pattern when direction is 1 and blank otherwise,
    // or the pattern would come one band early.
    if (reverse) {
        if (v.direction == 1) going = feed.Rows(columns, H);
        else feed.Blank(H);
    }
    if (going && !TestPrintStopped()) feed.Rows(columns, H);
    JOB_End();
}

// The first band prints the lines of every active row of the colours switched on. After that the
// reference's first row alone is printed again and again while the media moves on by one head, so
// it passes over the lines of each row in turn.
void headOverlay(int reference, bool bidirectional) {
    const TestPrintValues v = ReadTestPrintValues();
    const int W = MmPixels(150, v.X), H = v.N * v.B, x0 = 100 * v.K + 200;
    Canvases canvases;
    createAll(canvases, v.K, W, H);
    Canvas& ref = referenceCanvas(canvases, reference);
    char text[96];
    std::snprintf(text, sizeof text, bidirectional ? "%s Head Overlay BIDI" : "%s Head Overlay FORWARD",
                  TestDateTimeText().c_str());
    ref.DrawText(100 * v.K + 50, 0, 1200, 80, 3, text, kTextTurn90);
    // Row j of the heads owns the canvas lines from j * N to (j + 1) * N. The x positions do not
    // depend on j or on the colour, which is what makes the rows comparable.
    auto lines = [&](Canvas& c, int j) {
        for (int k = 0; k < kOverlayLines; ++k) vline(c, x0 + kOverlayPitch * k, j * v.N, (j + 1) * v.N, v.lvl);
    };
    for (int i = 0; i < v.K; ++i) {
        if (!v.colourOn[i]) continue;
        block(canvases[i], (v.K - i - 1) * kBar, 0, kBar, H, 3);
        for (int j = 0; j < v.B; ++j) lines(canvases[i], j);
    }
    // The forward print needs the reference's first row in the first band too, even when that
    // colour is switched off, because its later bands start at the second row.
    if (!bidirectional) lines(ref, 0);
    const bool started =
        bidirectional ? StartTestPrintJob("Head perfect overlay", W, 2 * H * v.B, v.X, v.Y, kBidirectional,
                                          kFlagsOverlayBidi)
                      : StartTestPrintJob("Head perfect overlay", W, H * v.B, v.X, v.Y, kUnidirectional,
                                          kFlagsOverlayForward);
    if (!started) return;
    // A feed of N lines brings the place printed by row j under row j - 1, and so finally under
    // the reference's first row.
    Job.feedCounts[0] = countsOf(v.N);
    TestFeeder feed;
    const TestColumns columns = allColumns(canvases, v.K);
    if (feed.Rows(columns, H)) {
        clearAll(canvases);
        lines(ref, 0);
        if (!bidirectional) {
            for (int b = 1; b < v.B; ++b)
                if (!feed.Rows(columns, H)) break;
        } else {
            const TestColumns refOnly = oneColumn(ref, reference);
            // The job was started with 2 * B bands: the first pattern, B reference bands and B - 1
            // blank ones between them. The blank bands keep the reference on every second band,
            // opposite in direction to the first; leaving one out would put the next on the wrong
            // stroke.
            for (int j = 0; j < v.B; ++j) {
                if (!feed.Rows(refOnly, H)) break;
                if (j + 1 < v.B) feed.Blank(H);
            }
        }
    }
    JOB_End();
}

// Compares each colour with the reference in the X direction. Within a head, colour i has a strip
// of 2 * seg lines, its own ticks in the upper half and the reference's ticks at the same x in the
// lower half, so an offset shows as a step between the halves.
void xAlignmentTest(int reference, bool reverse) {
    const TestPrintValues v = ReadTestPrintValues();
    const int M = v.M, H = v.N * v.B;
    // The reverse width is built from its parts: the tick groups end before x = 3700, the printed
    // values start at 3920, the row captions at 4120 and the colour bars at 4240.
    const int W = reverse ? 100 * M + 4240 : MmPixels(300, v.X);
    const int pitch = reverse ? 60 : 80, x0 = reverse ? 100 : 100 * M + 400;
    const int seg = M > 0 ? (v.N - v.Y * 200 / 600) / M / 2 : 0;
    Canvases canvases;
    createAll(canvases, M, W, H);
    Canvas& ref = referenceCanvas(canvases, reference);
    const bool started = reverse ? StartTestPrintJob("X Alignment test Reverse", W, 2 * H * v.B, v.X, v.Y,
                                                     kBidirectional, kFlagsXTestReverse)
                                 : StartTestPrintJob("X Alignment test Forward", W, H * v.B, v.X, v.Y,
                                                     kUnidirectional, kFlagsXTestForward);
    if (!started) return;
    const std::string now = TestDateTimeText();
    const char* word = reverse ? "REVERSE" : "FORWARD";
    char text[96];
    std::snprintf(text, sizeof text, "%s %s", now.c_str(), word);
    if (reverse) ref.DrawText(0, 0, 1200, 80, 3, text, kTextTurn90);
    else ref.DrawText(100 * M + 50, 0, 2500, 80, 3, text, kTextTurn90);
    for (int j = 0; j < v.B; ++j) {
        std::snprintf(text, sizeof text, "%s %s Row%d", now.c_str(), word, j + 1);
        ref.DrawText(reverse ? W - 100 * M - 120 : 100 * M + 50, v.N * j, 2500, 80, 3, text, kTextTurn90);
        const int y = v.N * j + 2 * seg * M + 5;
        ref.DrawText(pitch * kXTestGroups / 4 + x0, y, 200, 200, 3, "-", kSignCentredBold);
        ref.DrawText(pitch * kXTestGroups * 3 / 4 + x0, y, 200, 200, 3, "+", kSignCentredBold);
    }
    Job.feedCounts[0] = countsOf(v.N);
    // A group is three ticks 20 pixels apart, drawn with the levels 1, 2 and 3, so every dot size
    // can be judged at each position.
    auto ticks = [&](Canvas& c, int from, int to) {
        for (int k = 0; k < kXTestGroups; ++k)
            for (int l = 1; l <= 3; ++l) vline(c, x0 + pitch * k + 20 * (l - 1), from, to, l);
    };
    // Forward bars stand at the left with colour 0 innermost; reverse bars stand at the right edge
    // with colour 0 first. Either way colour 0 is the bar next to the pattern.
    auto barAt = [&](int i) { return reverse ? W + 100 * i - 100 * M : (M - i - 1) * kBar; };
    for (int i = 0; i < M; ++i) {
        block(canvases[i], barAt(i), 0, kBar, H, 2);
        for (int j = 0; j < v.B; ++j) {
            const int y0 = 2 * seg * i + j * v.N;
            ticks(canvases[i], y0, y0 + seg);
            // The reference's ticks are drawn for the first row only. The later bands bring that
            // same row over the other rows' strips after a feed of N lines. The 10 lines left free
            // separate one strip from the next.
            if (j == 0) ticks(ref, y0 + seg, y0 + 2 * seg - 10);
            // Canvas rows count from the first active row, the stored values from the first row of
            // the layout, hence the added JobFirstRow. The cast cuts the fraction off, so 3.7 is
            // printed as 3.
            const int value = static_cast<int>(alignmentValue(reverse, i, JobFirstRow.load() + j));
            std::snprintf(text, sizeof text, "%d", value);
            if (reverse) ref.DrawText(W - 100 * M - 320, y0 + 10, 300, 60, 3, text, kTextTurn90);
            else ref.DrawText(x0 - 200, y0, 300, 60, 3, text, kTextTurn90);
        }
    }
    TestFeeder feed;
    const TestColumns columns = allColumns(canvases, M);
    // A reverse pass is two bands, a blank one and then the pattern, which matches the 2 * H * B
    // lines the job was started with. A forward pass is one band.
    auto pass = [&] {
        if (reverse) feed.Blank(H);
        return !TestPrintStopped() && feed.Rows(columns, H);
    };
    if (pass()) {
        clearAll(canvases);
        block(ref, barAt(reference), 0, kBar, v.N, 2);
        for (int i = 0; i < M; ++i) ticks(ref, 2 * seg * i + seg, 2 * seg * i + 2 * seg - 10);
        for (int b = 1; b < v.B; ++b)
            if (!pass()) break;
    }
    JOB_End();
}

struct BidirEntry {
    std::string name;
    int index;
};

// Prints one job per speed, each of two bands: the upper lines in the first and the lower lines in
// the second. The check continues the same lines downwards; the test sets two scales against each
// other and labels them, so that the correction can be read where the lines meet.
void bidirSeries(int reference, bool check) {
    // Kept before the first job and written back after the last. The exits from the loop are
    // breaks, so a refused, stopped or aborted series restores it too.
    QVFparm* printStart = QVFparm::Find(kPrintStartKey);
    const double keptPrintStart = printStart->Value();
    const TestPrintValues v = ReadTestPrintValues();
    const int level = v.Y >= 300 ? 2 : 3;
    const int H = v.U * v.B;
    const std::vector<std::string> names = BidirSpeedNames();
    const char* jobName = check ? "Bidirection alignment check" : "Bidirection alignment test";
    auto y = [&](int units) { return units * v.Y / 600; };
    for (int s = 0; s < static_cast<int>(names.size()); ++s) {
        if (names[s].empty()) continue;
        const bool wide = s < 2;
        // The first two speeds print at the set X resolution, the others at 300 dpi with halved
        // bars and margins. At 600 dpi a cell of 5 mm is 118 pixels and W is 6936; at 300 dpi it
        // is 59 and W is 3468.
        const int bar = wide ? 300 : 150, xr = wide ? v.X : 300, cell = MmPixels(5, xr), margin = wide ? 200 : 100;
        int y0 = 600 * s;
        const int W = 52 * cell + margin + 2 * bar;
        Canvas canvas;
        canvas.Create(W, v.U, 2);
        canvas.SetTextResolution(xr, v.Y);
        // The odd entries carry the second test mode. Together with the resolution this separates
        // the speeds: entries 0 and 1 share v.X, entries 2 and 3 share 300 dpi.
        const std::int32_t flags = (check ? kFlagsBidirCheck : kFlagsBidirTest) | (s % 2 ? kJobSecondTestMode : 0) |
                                   kFlagsBidirCommon;
        if (TestPrintStopRequested()) break;
        // Has to be set before the start it applies to. If the job is refused it is taken back
        // here, so that it cannot affect the start of a later job.
        JobSkipStartMove = 1;
        if (!JOB_StartTestJob(jobName, W, 2 * H, xr, v.Y, kBidirectional, kOnePass, flags)) {
            JobSkipStartMove = 0;
            PLOG("%s: the test job was refused", jobName);
            break;
        }
        // The carriage is not to go to capping between the jobs; the series parks it once, at the
        // end.
        Job.returnToCapping = 0;
        block(canvas, 0, 0, bar, H - 50, 2);
        const int x0 = wide ? bar + 100 : bar + 50;
        char text[96];
        if (check)
            std::snprintf(text, sizeof text, "%s (%d)", names[s].c_str(),
                          static_cast<int>(ParmValueById(ID_BIDIR1 + s)));
        else
            std::snprintf(text, sizeof text, "%s", names[s].c_str());
        canvas.DrawText(x0, y(y0), 1000, 100, 3, text, 0);
        y0 += 100;
        for (int i = 0; i <= 50; ++i) {
            const int x = x0 + cell * i + 50;
            if (check) {
                vline(canvas, x, y(y0 + 70), y(y0 + 270), level);
                continue;
            }
            const int d = i == 25 ? 0 : i % 5 == 0 ? 60 : 100;
            vline(canvas, x, y(y0 + d + 70), y(y0 + 270), level);
            if (i % 5 == 0) {
                std::snprintf(text, sizeof text, "%d", 10 * i - 250);
                canvas.DrawText(v.X * 25 / 600 + x0 + cell * i, y(y0 + d + 10), 180, 60, 3, text, kTextCentre);
            }
        }
        TestFeeder feed;
        const TestColumns columns = oneColumn(canvas, reference);
        // The canvas is one head of U lines high, while a band has U lines for each active row.
        // The first U lines take the canvas and the rest are blank, so one row of heads prints.
        auto pass = [&] {
            for (int q = 0; q < H; ++q) {
                if (TestPrintStopped()) return false;
                feed.Line(q < v.U ? columns : TestColumns{}, q);
            }
            return true;
        };
        if (pass()) {
            canvas.Clear();
            block(canvas, W - bar - (wide ? 40 : 20), 0, bar, H - 50, 2);
            for (int i = 0; i <= 50; ++i) {
                if (check) vline(canvas, x0 + cell * i + 50, y(y0 + 270), y(y0 + 470), level);
                else vline(canvas, x0 + (cell + 1) * i + 25, y(y0 + 270), y(y0 + 370), level);
            }
            pass();
        }
        if (!JOB_End()) {
            PLOG("%s: the series ends after an aborted job", jobName);
            break;
        }
    }
    Job.returnToCapping = 0;
    ParkCarriageAfterTestSeries(true);
    printStart->SetValue(keptPrintStart, false);
}
}  // namespace

namespace printengine {

// The position in the list counts as much as the name: it selects the resolution, the test mode
// and the parameter ID_BIDIR1 + index. The empty UV entry therefore holds its place, so that Max.
// Speed stays at index 2 and reads parameter 189.
std::vector<std::string> BidirSpeedNames() {
    if (ModelTraits().servoCarriage) return {"StdSpeed", "HiSpeed", "FastSpeed", "MaxSpeed"};
    if (UvOption()) return {"Std. Speed", "", "Max. Speed"};
    return {"Std. Speed", "High Speed", "Max. Speed"};
}

// With a move, a halted or folded machine is left as it is, without capping either. Without a move
// these flags are not looked at.
void ParkCarriageAfterTestSeries(bool withMove) {
    if (CTRL_GetStatus(ctrl_status::kCappingClosed)) return;
    if (withMove) {
        if (MachineStatusFlags.load() & kNoParkFlags) return;
        // MaxSpeedRange is applied as a percentage: a jog speed of 50 with a range of 1200 gives
        // 600.
        const int speed = static_cast<int>(std::floor(ParmValue("Motion.Carriage.JogSpeed") *
                                                      ParmValue("Motion.Carriage.MaxSpeedRange") / 100));
        // The job's end let the carriage's power go, and a drive switched off refuses the move: hold it for the way.
        CTRL_SetOutput(ctrl_output::kXPowerHold, 1);
        // The move's arguments are the target, 0, then the speed.
        CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.CappingPosition"), 0, speed);
        CTRL_SetOutput(ctrl_output::kXPowerHold, 0);
    }
    CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1);
}

}  // namespace printengine

// Lays a checkerboard for each colour, half its squares from the reference and half from the
// colour, with a field of horizontal lines beside it. Aligned heads fill the board completely;
// gaps and overlaps show the offset.
void TestPrint_AlignmentPattern(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    // At 600 dpi, 60 mm are 1417 pixels and b is 88, so a group is 1068 wide. On a very small
    // resolution b becomes 0, and the loops that step by b would never end; the checks for b > 0
    // keep them out.
    const int b = MmPixels(60, v.X) / 16, K = v.K, N = v.N;
    const int group = 11 * b + 100, W = group * K + 350, rows = N * v.R;
    Canvases canvases;
    createAll(canvases, K, W, rows);
    Canvas& ref = referenceCanvas(canvases, reference);
    auto square = [&](Canvas& c, int x, int y, int h) { block(c, x, y, b, h, 1); };
    for (int i = 0; i < K && b > 0; ++i) {
        const int xi = (K - i - 1) * group;
        block(ref, xi, 0, 8 * b, b, 1);
        block(ref, xi, 0, b, v.U, 1);
        int y = b, r = 0;
        // The reference takes the even squares and moves one to the right on odd lines of squares.
        // The colour below takes the odd squares and moves one to the left, so the two never claim
        // the same square.
        for (; y < N - 2 * b; y += b, ++r)
            for (int m = 0; m <= 10; m += 2) square(ref, xi + b * m + b * (r % 2) + 100, y, b);
        for (int m = 0; m <= 8; m += 2) square(ref, xi + b * m + b * (r % 2) + 100, y, b + 50);
        // Erases the right part of the board after the squares are drawn, so the horizontal lines
        // added below stand on an empty field.
        block(ref, xi + 5 * b + 100, 0, 6 * b, N, 0);
    }
    for (int i = 0; i < K && b > 0; ++i) {
        const int xi = (K - i - 1) * group;
        Canvas& c = canvases[i];
        block(c, xi, 0, kBar, N, 1);
        if (i == reference) continue;
        int r = 0;
        for (int y = b; y < N - b; y += b, ++r)
            for (int m = 1; m <= 9; m += 2) square(c, xi + b * m - b * (r % 2) + 100, y, b);
        block(c, xi + 5 * b + 100, 0, 6 * b, N, 0);
        for (int y = b; y < N - b; y += b) {
            // The colour draws the left half of each line and the reference the right half. A
            // difference in Y shows as a step in the middle.
            hline(c, xi + 6 * b + 100, xi + 8 * b + 100, y, 1);
            hline(ref, xi + 8 * b + 100, xi + 10 * b + 100, y, 1);
        }
    }
    if (!StartTestPrintJob("Alignment pattern", W, v.U, v.X, v.Y, kUnidirectional, kFlagsPattern)) return;
    TestFeeder feed;
    const TestColumns columns = allColumns(canvases, K);
    bool going = true;
    for (int k = 0; k < rows && going; ++k) {
        going = !TestPrintStopped();
        if (going) feed.Line(columns, k % std::max(N, 1));
    }
    if (going) feed.Blank(kTrailingBlankLines);
    JOB_End();
}

void TestPrint_XFineForward(int reference) { xFine(reference, false); }
void TestPrint_XFineReverse(int reference) { xFine(reference, true); }
void TestPrint_HeadOverlayForward(int reference) { headOverlay(reference, false); }
void TestPrint_HeadOverlayBidirectional(int reference) { headOverlay(reference, true); }

void TestPrint_XAlignmentCheck(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    const int K = v.K, N = v.N, W = MmPixels(v.T, v.X), x0 = 100 * K + 200;
    // With N = 1000 and K = 4, seg is 100. Colour 1 then draws its lines from 200 to 270 and the
    // reference continues them from 270 to 370, so a shift in X breaks them at 270.
    const int seg = K > 0 ? (N - 200) / K / 2 : 0;
    Canvases canvases;
    createAll(canvases, K, W, N);
    Canvas& ref = referenceCanvas(canvases, reference);
    if (!StartTestPrintJob("X Alignment Check Forward", W, N * v.B, v.X, v.Y, kUnidirectional, kFlagsXCheck)) return;
    Job.feedCounts[0] = 0;
    char text[96];
    std::snprintf(text, sizeof text, "%s FORWARD", TestDateTimeText().c_str());
    ref.DrawText(100 * K + 50, 0, 1200, 80, 3, text, kTextTurn90);
    for (int i = 0; i < K; ++i) {
        const int y = 2 * seg * i;
        block(canvases[i], (K - i - 1) * kBar, 0, kBar, N, 3);
        hline(canvases[i], x0, W - 1, y, v.lvl);
        hline(ref, x0, W - 1, y + 2 * seg - 30, v.lvl);
        for (int x = x0; x < W; x += kOverlayPitch) {
            vline(canvases[i], x, y, y + seg - 30, v.lvl);
            vline(ref, x, y + seg - 30, y + 2 * seg - 30, v.lvl);
        }
    }
    TestFeeder feed;
    const TestColumns columns = allColumns(canvases, K);
    // The canvas is one head high, and the modulo gives each active row the same picture.
    for (int j = 0; j < N * v.B && !TestPrintStopped(); ++j) feed.Line(columns, j % N);
    JOB_End();
}

void TestPrint_XAlignmentForward(int reference) { xAlignmentTest(reference, false); }
void TestPrint_XAlignmentReverse(int reference) { xAlignmentTest(reference, true); }

void TestPrint_YAlignment(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    const int M = v.M, N = v.N, W = MmPixels(250, v.X), H = N * v.B;
    Canvases canvases;
    createAll(canvases, M, W, H);
    Canvas& ref = referenceCanvas(canvases, reference);
    if (!StartTestPrintJob("Y Alignment test", W, 2 * H, v.X, v.Y, kUnidirectional, kFlagsY)) return;
    // The feed is three quarters of the usable nozzles, 750 lines for 1000, so the second band
    // overlaps the first by a quarter and its vertical marks run into the earlier ones.
    Job.feedCounts[0] = countsOf(v.U * 3 / 4);
    ref.DrawText(100 * M + 50, 0, 600, 80, 3, TestDateTimeText().c_str(), kTextTurn90);
    // Three lines, 40 pixels apart, one for each of the first three rows of heads. They are drawn
    // again for the second band, where the rest of the pattern is left out.
    auto marks = [&](int i) {
        vline(canvases[i], W - (150 * i + 150), 0, N, 2);
        vline(canvases[i], W - (150 * i + 110), N, 2 * N, 2);
        vline(canvases[i], W - (150 * i + 70), 2 * N, 3 * N, 2);
    };
    for (int i = 0; i < M; ++i) {
        block(canvases[i], (M - i - 1) * kBar, 0, kBar, H, 3);
        for (int y = 0; y < H; y += 200) {
            // The reference draws the first 150 pixels of a line and colour i the next 150: for
            // colour 2 they are 1800 to 1950 and 1950 to 2100. A step between them is the offset
            // in Y. The small square marks the reference's own group.
            hline(ref, 400 * i + 1000, 400 * i + 1150, y, 2);
            if (i == reference) block(ref, 400 * i + 1075, y + 20, 10, 10, 2);
            hline(canvases[i], 400 * i + 1150, 400 * i + 1300, y, 2);
        }
        marks(i);
    }
    TestFeeder feed;
    const TestColumns columns = allColumns(canvases, M);
    if (feed.Rows(columns, H)) {
        clearAll(canvases);
        for (int i = 0; i < M; ++i) marks(i);
        feed.Rows(columns, H);
    }
    JOB_End();
}

void TestPrint_BidirAlignmentTest(int reference) { bidirSeries(reference, false); }
void TestPrint_BidirAlignmentCheck(int reference) { bidirSeries(reference, true); }

void TestPrint_BidirLongCheck(int reference) {
    QVFparm* printStart = QVFparm::Find(kPrintStartKey);
    const double keptPrintStart = printStart->Value();
    const TestPrintValues v = ReadTestPrintValues();
    static constexpr const char* kNames[] = {"Std. Speed", "High Speed"};
    const int cell = std::max(1, MmPixels(1, v.X)), W = MmPixels(v.T, v.X), H = v.U * v.B;
    for (int s = 0; s < 2; ++s) {
        // The second speed is drawn one inch lower on the canvas than the first.
        const int y0 = v.Y * s;
        if (TestPrintStopRequested()) break;
        if (!JOB_StartTestJob("Bidirection long check", W, 2 * H, v.X, v.Y, kBidirectional, kOnePass,
                              kFlagsLongCheck | (s == 1 ? kJobSecondTestMode : 0))) {
            PLOG("Bidirection long check: the test job was refused");
            break;
        }
        Canvas canvas;
        // The canvas is made after the start because its width is taken from the job.
        canvas.Create(Job.width, H, 2);
        Job.returnToCapping = 0;
        canvas.DrawText(0, y0, 1000, 80, 3, kNames[s], 0);
        auto marks = [&](int from) {
            block(canvas, 0, from, 25, 100, 2);
            block(canvas, W - 26, from, 25, 100, 2);
            for (int x = 0; x < W; x += cell) vline(canvas, x, from, from + 100, 3);
        };
        // The first band draws lines from y0 + 70 to y0 + 170 and the second continues them to y0
        // + 270, so a shift between the directions shows as a break all along the width.
        marks(y0 + 70);
        TestFeeder feed;
        const TestColumns columns = oneColumn(canvas, reference);
        if (feed.Rows(columns, H)) {
            canvas.Clear();
            marks(y0 + 170);
            feed.Rows(columns, H);
        }
        // The last job sends the carriage back itself, which is why the parking below is asked for
        // capping without a move.
        if (s == 1) Job.returnToCapping = 1;
        if (!JOB_End()) {
            PLOG("Bidirection long check: the series ends after an aborted job");
            break;
        }
    }
    Job.returnToCapping = 0;
    ParkCarriageAfterTestSeries(false);
    printStart->SetValue(keptPrintStart, false);
}

void TestPrint_AdvanceBidirCheck(int) {
    const TestPrintValues v = ReadTestPrintValues();
    const int W = MmPixels(1200, v.X), H = v.U * v.B, h = MmPixels(57, v.Y), p = std::max(1, MmPixels(10, v.X));
    if (!StartTestPrintJob("Advance bidirectionl check", W, 2 * H, v.X, v.Y, kBidirectional, kFlagsAdvance)) return;
    // The first band prints in its last h lines, the second in its first h lines. With a feed of H
    // - h / 2 the two fields overlap by h / 2: at 600 dpi h is 1346 and the overlap 673 lines. A
    // wrong advance changes it.
    Job.feedCounts[0] = countsOf(H - h / 2);
    Canvas canvas;
    canvas.Create(W, 10, 2);
    for (int x = 0; x < W - 10; x += p) vline(canvas, x, 0, 8, v.lvl);
    TestColumns selected{};
    for (int c = 0; c < v.M; ++c)
        if (v.colourOn[c]) selected[c] = &canvas;
    TestFeeder feed;
    // The picture consists of vertical lines, so row 0 of the 10-line canvas serves for every
    // printed line.
    for (int j = 0; j < H && !TestPrintStopped(); ++j) feed.Line(j >= H - h ? selected : TestColumns{}, 0);
    for (int j = 0; j < H && !TestPrintStopped(); ++j) feed.Line(j < h ? selected : TestColumns{}, 0);
    JOB_End();
}
