/*
 * Draws test patterns into in-memory canvases and feeds them to the print job row by row. A print
 * reads its settings once through ReadTestPrintValues, opens a job with startTestJob or
 * startPrintModeJob, maps canvases to columns and lets a Feeder copy the rows into the job's line
 * slots. Job fields such as the feed counts are adjusted between the job's start and the first
 * line. A refused start returns without JOB_End; once a job is open, JOB_End is reached even when
 * a stop cuts the feeding short. Stops are noticed between lines, through the job state or
 * TestPrintStopRequested.
 */
#include "printengine/test_prints.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "machine/machine_env.h"
#include "printengine/canvas.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/head_log.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/qvhc_link.h"
#include "printengine/test_draw.h"

namespace {
using namespace printengine;

constexpr int kMaxTestLevel = 3;
constexpr int kUnidirectional = 0, kBidirectional = 1, kOnePass = 1;
constexpr std::int32_t kFlagsTestDraw = 0x10802, kFlagsVerticalLines = 0x2000, kFlagsEncoderCheck = kJobNoFeed,
                       kFlagsGrid = 0x10802, kFlagsPlanar = 0x0802, kFlagsFeeding = 0x4800, kFlagsBitmap = 0x0802;
constexpr int kBarWidth = 100;
constexpr int kLinePitch = 200;  // vertical lines of the print-mode prints
// Sets how many grid lines fit; the lines themselves are placed with a literal 100 in
// TestPrint_Grid, so the two must agree.
constexpr int kGridPitch = 100;
constexpr int kEncoderWindow = 150;
constexpr int kEncoderRows = 3;
constexpr std::int32_t kTurnedRight = kTextTurn90 | kTextRight;

// Guards lineTap, which is set by one thread and copied by the print's Feeder.
std::mutex tapMutex;
TestLineTap lineTap;

using Columns = std::array<const Canvas*, kTestCanvases>;

bool stopped() { return JobState.load() == kJobAborting || TestPrintStopRequested(); }

// Feeds one line: each canvas's row to its column (a null canvas leaves the column blank).
class Feeder {
public:
    // Takes a copy of the tap, so the callback runs without the lock and a tap set during a print
    // takes effect from the next Feeder on.
    Feeder() {
        std::lock_guard lock(tapMutex);
        tap_ = lineTap;
    }
    void Line(const Columns& columns, int row) {
        std::array<const std::uint8_t*, kTestCanvases> slots{};
        for (int c = 0; c < kTestCanvases; ++c) {
            if (!columns[c]) continue;
            std::uint8_t* slot = JOB_GetLineSlot(c);
            columns[c]->CopyRow(row, slot);
            slots[c] = slot;
        }
        // Called before the commit, while the slots still belong to this line. Columns without a
        // canvas reach the tap as null pointers.
        if (tap_) tap_(slots, Job.lineLength);
        JOB_CommitLine();
    }
    void Blank(int lines) {
        for (int i = 0; i < lines && !stopped(); ++i) Line({}, 0);
    }
    // Rows 0 .. count - 1; false when the print is to stop.
    bool Rows(const Columns& columns, int count) {
        // The stop is checked before each row, so a row that has begun is still committed whole.
        for (int row = 0; row < count; ++row) {
            if (stopped()) return false;
            Line(columns, row);
        }
        return true;
    }

private:
    TestLineTap tap_;
};

// The job of a print; a refused start stops the print at once.
bool startTestJob(const char* name, int width, int height, int x, int y, int direction, int flags) {
    // An abort that arrives while the print is still drawing comes before this job exists, so the
    // request has to be checked again here.
    if (TestPrintStopRequested()) return false;
    if (!JOB_StartTestJob(name, width, height, x, y, direction, kOnePass, flags)) {
        PLOG("%s: the test job was refused", name);
        return false;
    }
    return true;
}

std::string dateTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

// Keeps a pointer to the canvas, which must outlive the result. A column out of range gives a set
// without canvases, and the print then feeds blank lines.
Columns onlyColumn(const Canvas& canvas, int column) {
    Columns columns{};
    if (column >= 0 && column < kTestCanvases) columns[column] = &canvas;
    return columns;
}

// The canvas to every column below M whose test colour is on.
Columns selectedColumns(const Canvas& canvas, const TestPrintValues& v) {
    // The selected columns share one canvas, so redrawing it between two passes changes them
    // together.
    Columns columns{};
    for (int c = 0; c < std::min(v.M, kTestCanvases); ++c)
        if (v.colourOn[c]) columns[c] = &canvas;
    return columns;
}

// The print-mode variant: the job from the chosen mode, the test width and length; null when refused.
bool startPrintModeJob(const char* name, const TestPrintValues& v, int heightOverride, std::int32_t flags,
                       int& inputBits) {
    if (TestPrintStopRequested()) return false;
    const PrintModeEntry* mode = nullptr;
    {
        std::lock_guard lock(PrintModeMutex());
        // An index outside the list leaves mode null, and the print is refused below.
        if (v.printMode >= 0 && v.printMode < static_cast<int>(PrintModeList.size()))
            mode = PrintModeList[v.printMode];
    }
    if (!mode) {
        PLOG("%s: no print mode %d", name, v.printMode);
        return false;
    }
    JobHeader h{};
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.xResolution = mode->xResolution;
    h.yResolution = mode->yResolution;
    h.passes = mode->passes;
    h.direction = v.direction;
    h.advances[kIndexLevelCode] = mode->levelCode;
    // A level code above 3 does not fit in two bits. With code 3 the canvases get 2 bits per
    // pixel, with code 4 they get 4, and the caller must create them with the value returned in
    // inputBits.
    inputBits = mode->levelCode > kMaxTestLevel ? 4 : 2;
    h.advances[kIndexInputBits] = inputBits;
    h.advances[kIndexHeadBits] = 2;
    h.levelMap[0] = 0;
    for (int i = 0; i < 3; ++i) h.levelMap[i + 1] = mode->levelMap[i];
    // With 2-bit input the mode's own map is overwritten: a mode name starting with 'A' gives the
    // map 0, 1, 2, 3, another name gives 0, 2, 3, 4.
    if (inputBits == 2)
        for (int i = 0; i < 3; ++i) h.levelMap[i + 1] = mode->name[0] == 'A' ? i + 1 : i + 2;
    h.width = MmPixels(v.T, h.xResolution);
    // A negative override means the test length from the settings; 0 is taken as a real height.
    h.height = heightOverride >= 0 ? heightOverride : MmPixels(v.L, h.yResolution);
    h.jobFlags = flags;
    if (!JOB_StartWith(h, nullptr)) {
        PLOG("%s: the job was refused", name);
        return false;
    }
    return true;
}

// The colours' canvases of the print-mode prints: vertical lines every 200 pixels, 10 rows, at the dot size.
void drawVerticalLineCanvases(std::array<Canvas, kTestCanvases>& canvases, const TestPrintValues& v, int width,
                              int bits) {
    // Callers feed just row 0 again and again, so the 10 rows do not limit the length of the
    // print.
    for (int c = 0; c < std::min(v.K, kTestCanvases); ++c) {
        canvases[c].Create(width, 10, bits);
        for (int x = 0; x < width; x += kLinePitch) canvases[c].DrawLine(x, 0, x, 10, v.dotSize, kSolid);
    }
}

Columns selectedColours(const std::array<Canvas, kTestCanvases>& canvases, const TestPrintValues& v) {
    Columns columns{};
    for (int c = 0; c < std::min(v.K, kTestCanvases); ++c)
        if (v.colourOn[c]) columns[c] = &canvases[c];
    return columns;
}

// The feeding test's rows: a dashed step line D + 4 (D + 3 on heads of 1328 nozzles) rows below the solid lines.
void drawFeedingPattern(Canvas& canvas, const TestPrintValues& v, int W, int D, int value) {
    // If the belt advances exactly D rows between repeats, the step line of one repeat falls on
    // row 4 of the next, midway between rows 2 and 6. In the 1328 layout it falls on row 3,
    // between rows 2 and 4. A wrong feed shows as an offset. For other values of U nothing is
    // drawn.
    auto row = [&](int y, int from, int to, const char* pattern) { canvas.DrawLine(from, y, to, y, value, pattern); };
    const int right = W - 1;
    if (v.U == 2558 || v.U == 664) {
        row(0, 0, right, kSolid);
        row(2, 200, right, kFeedDash29);
        row(6, 200, right, kFeedDash29);
        row(8, 0, right, kSolid);
        row(D + 4, 50, W - 150, kStepDash);
    } else if (v.U == 1328) {
        row(0, 0, right, kSolid);
        row(1, 0, right, kFeedDash29);
        row(2, 0, right, kFeedDash15);
        row(D + 3, 50, W - 150, kStepDash);
        row(4, 0, right, kFeedDash15);
        row(5, 0, right, kFeedDash29);
        row(6, 0, right, kSolid);
    }
}

// The cross pattern exists for U 1328; with other values a cross request draws the line pattern
// too, at the chosen dot size instead of the fixed value 2.
void feedingPrint(const char* name, int reference, bool cross) {
    const TestPrintValues v = ReadTestPrintValues();
    const int W = MmPixels(v.T, v.X), H = v.B * v.U;
    // Rounds the feed step from millimetres to the nearest row: a step of 10 at 360 dpi is 141.7
    // rows, so D is 142.
    const int D = static_cast<int>(std::floor(0.5 + v.feedStep * v.Y / 25.4));
    Canvas canvas;
    canvas.Create(W, H, 2);
    if (!cross) {
        drawFeedingPattern(canvas, v, W, D, 2);
    } else if (v.U == 1328) {
        const int value = v.dotSize;
        // Cells are 200 pixels wide, and one that would reach the right edge is left out. The line
        // pairs at 50 and 54 leave a gap centred on 52, where the dashed cross of the previous
        // repeat should land after a feed of D rows.
        for (int x0 = 0; x0 + 200 < W; x0 += 200) {
            for (int x : {x0 + 50, x0 + 54}) {
                canvas.DrawLine(x, 0, x, 50, value, kSolid);
                canvas.DrawLine(x, 54, x, 104, value, kSolid);
            }
            for (int y : {50, 54}) {
                canvas.DrawLine(x0, y, x0 + 50, y, value, kSolid);
                canvas.DrawLine(x0 + 54, y, x0 + 104, y, value, kSolid);
            }
            canvas.DrawLine(x0, D + 52, x0 + 104, D + 52, value, kStepDash);
            canvas.DrawLine(x0 + 52, D, x0 + 52, D + 104, value, kStepDash);
        }
    } else {
        drawFeedingPattern(canvas, v, W, D, v.dotSize);
    }
    if (!startTestJob(name, W, kFeedingRepeats * H, v.X, v.Y, kUnidirectional, kFlagsFeeding)) return;
    Job.preloadCounts = 0;
    // D / Y is the feed in inches, so the encoder resolution counts per inch here. With D 142, 360
    // dpi and a resolution of 3600, the feed is 1420 counts.
    Job.feedCounts[0] = static_cast<std::int32_t>(std::floor(0.5 + D * ParmValue("Motion.Belt.EncoderResolution") / v.Y));
    PLOG("Test_Feed: Dist=%d Imp=%d", D, Job.feedCounts[0]);
    Feeder feed;
    const Columns columns = onlyColumn(canvas, reference);
    for (int i = 0; i < kFeedingRepeats; ++i)
        if (!feed.Rows(columns, H)) break;
    JOB_End();
}
}  // namespace

namespace printengine {

// Rounds down: 100 mm at 360 dpi is 1417.3, giving 1417 pixels.
int MmPixels(double mm, int dpi) { return static_cast<int>(std::floor(mm * dpi / 25.4)); }

TestPrintValues ReadTestPrintValues() {
    TestPrintValues v;
    v.X = HeadDpiX.load();
    // At least 1, because the feeding prints and the grid divide by it.
    v.Y = std::max(1, HeadDpiY.load());
    v.N = HeadNozzlesUsed.load();
    v.U = UsableNozzles.load();
    v.B = JobActiveRows.load();
    v.R = ParmInt("HeadsLayout.HeadsPerColor");
    // M and K are clamped to the number of canvases, since they bound loops that index the canvas
    // and column arrays.
    v.M = std::clamp(ColumnCount.load(), 0, kTestCanvases);
    v.K = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kTestCanvases);
    v.T = static_cast<int>(ParmValueById(ID_TESTWIDTH));
    v.L = static_cast<int>(ParmValueById(ID_TESTLENGTH));
    v.dotSize = static_cast<int>(ParmValueById(ID_TESTDOTSIZE));
    // Capped at 3, the highest value a 2-bit pixel holds; dotSize itself stays uncapped.
    v.lvl = std::min(v.dotSize, kMaxTestLevel);
    // Relies on the colour ids being consecutive from ID_TESTCOLOR1.
    for (int c = 0; c < kTestCanvases; ++c) v.colourOn[c] = ParmValueById(ID_TESTCOLOR1 + c) != 0;
    v.printMode = static_cast<int>(ParmValueById(ID_FULLDENSITY_PRINTMODE));
    v.direction = static_cast<int>(ParmValueById(ID_FULLDENSITY_PRINTDIR));
    v.feedStep = ParmValue(kFeedStepKey);
    return v;
}

void SetTestLineTap(TestLineTap tap) {
    std::lock_guard lock(tapMutex);
    lineTap = std::move(tap);
}

}  // namespace printengine

void TestPrint_TestDraw(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    // Width of one of the 16 steps: 32 mm at 360 dpi is 453 pixels, so b is 28 and a group takes
    // 16 * 28 + 100 = 548 pixels.
    const int b = MmPixels(32, v.X) / 16;
    const int group = 16 * b + kBarWidth;
    const int W = group * v.M + 350;
    const int rows = v.N * v.R, band = v.U * v.B;
    std::array<Canvas, kTestCanvases> canvases;
    for (int c = 0; c < v.M; ++c) canvases[c].Create(W, rows, 2);
    if (reference >= 0 && reference < v.M)
        canvases[reference].DrawText(0, 0, 800, 80, 3, dateTimeText().c_str(), kTextTurn90);
    for (int e = 0; e < v.M; ++e) {
        Canvas& c = canvases[e];
        // Groups run from right to left: with four columns and a group of 548, column 0 starts at
        // 1764 and column 3 at 120.
        const int x = (v.M - e - 1) * group + 120;
        c.FillRect(x, 0, kBarWidth, band, 1, kSolid, kSolid);
        for (int j = 0; j <= 16; ++j) c.DrawLine(x + 100 + b * j, 0, x + 100 + b * j, band, 1, kSolid);
        // Each row draws one short dash, one step further right than the row before, starting over
        // after 16 rows. With b 28, row 17 is drawn in the second step, so adjacent rows do not
        // touch and a missing one stands out.
        for (int k = 0; k < band; ++k) {
            const int from = x + 100 + (k % 16) * b;
            c.DrawLine(from, k, from + b - 1, k, 1, kSolid);
        }
    }
    if (!startTestJob("Test draw", W, band, v.X, v.Y, kUnidirectional, kFlagsTestDraw)) return;
    JobSkipStartMove = 1;
    Columns columns{};
    // Each column below M prints its own group; the test colour choices play no part here.
    for (int c = 0; c < v.M; ++c) columns[c] = &canvases[c];
    Feeder feed;
    if (feed.Rows(columns, rows)) feed.Blank(kTrailingBlankLines);
    JOB_End();
}

void TestPrint_VerticalLines(int) {
    const TestPrintValues v = ReadTestPrintValues();
    int bits = 2;
    // The job comes before the drawing because the canvas width and bit depth are taken from it.
    if (!startPrintModeJob("Vertical lines", v, -1, kFlagsVerticalLines, bits)) return;
    std::array<Canvas, kTestCanvases> canvases;
    drawVerticalLineCanvases(canvases, v, Job.width, bits);
    // Three quarters of the band, computed in integers before the scaling: U 1328 with B 1 gives
    // 996 lines, which are then converted to counts.
    Job.feedCounts[0] = static_cast<std::int32_t>(std::floor((v.U * v.B * 3 / 4) * Job.countsPerLine));
    Job.preloadCounts = 0;
    Feeder feed;
    const Columns columns = selectedColours(canvases, v);
    for (int line = 0; line < Job.height && !stopped(); ++line) feed.Line(columns, 0);
    JOB_End();
}

void TestPrint_XEncoderCheck(int) {
    const TestPrintValues v = ReadTestPrintValues();
    const int band = v.U * v.B;
    int bits = 2;
    // The band test must come first, since the loop divides by band. The height is a whole number
    // of bands, one for each full window of 150 rows in U: 1328 gives 8.
    if (band <= 0 || !startPrintModeJob("X encoder check", v, v.U / kEncoderWindow * band, kFlagsEncoderCheck, bits))
        return;
    std::array<Canvas, kTestCanvases> canvases;
    drawVerticalLineCanvases(canvases, v, Job.width, bits);
    Job.preloadCounts = 0;
    Feeder feed;
    const Columns columns = selectedColours(canvases, v);
    const int height = Job.height;
    for (int g = 0; g < height && !stopped(); ++g) {
        // Row o of band s. Each band prints the same lines through another slice of rows, repeated
        // at every multiple of U below 3. For U 1328 and s 1 these are rows 151 to 299, 1479 to
        // 1627 and 2807 to 2955, as both limits are exclusive.
        const int o = g % band, s = g / band;
        bool inWindow = false;
        for (int k = 0; k < kEncoderRows; ++k)
            inWindow = inWindow || (s * kEncoderWindow + k * v.U < o && o < (s + 1) * kEncoderWindow + k * v.U);
        // Rows outside the windows are still fed, as blank lines, so that the later ones keep
        // their place.
        feed.Line(inWindow ? columns : Columns{}, 0);
    }
    JOB_End();
}

void TestPrint_Grid(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    int P = -1, S = -1;
    // The first two colours switched on become primary and secondary; further ones are ignored.
    // With none on, the reference column serves as primary.
    for (int c = 0; c < v.M; ++c) {
        if (!v.colourOn[c]) continue;
        if (P < 0) P = c;
        else if (S < 0) S = c;
    }
    if (P < 0) P = std::clamp(reference, 0, kTestCanvases - 1);
    const bool secondary = S >= 0;
    const int H = v.N * v.B, W = MmPixels(v.T, v.X);
    std::array<Canvas, kTestCanvases> canvases;
    Canvas& p = canvases[P];
    p.Create(W, H, 2);
    if (secondary) canvases[S].Create(W, H, 2);
    const int value = v.dotSize;
    auto bar = [&](Canvas& c, int x) { c.FillRect(x, 0, kBarWidth, H, value, kSolid, kSolid); };

    int x = 0;
    bar(p, x);
    x = 100;
    if (secondary) bar(canvases[S], x);
    x = 200;
    const int box = v.N * kCanvasBaseDpi / v.Y;
    char text[96];
    // The labels are repeated for each block of N rows; the colour numbers in them count from 1.
    for (int j = 0; j < v.B; ++j) {
        const int y = j * v.N;
        std::snprintf(text, sizeof text, "  Date: %s", dateTimeText().c_str());
        p.DrawText(x, y, box, 100, value, text, kTurnedRight);
        std::snprintf(text, sizeof text, "  PrimayColor is %d", P + 1);
        p.DrawText(x + 100, y, box, 100, value, text, kTurnedRight);
        if (secondary) {
            std::snprintf(text, sizeof text, "  SecondaryColor is %d", S + 1);
            canvases[S].DrawText(x + 200, y, box, 100, value, text, kTurnedRight);
        }
    }
    // Skips the label strips, three with a secondary colour and two without. After the closing
    // bars the grid starts at x 700 or 500; with W 1417 this leaves room for 7 or 9 vertical
    // lines.
    x += secondary ? 300 : 200;
    bar(p, x);
    x += 100;
    if (secondary) {
        bar(canvases[S], x);
        x += 100;
    }
    const int n = std::max(0, (W - x) / kGridPitch);
    auto lines = [&](Canvas& c, const char* pattern) {
        for (int j = 1; j <= n; ++j) c.DrawLine(x + 100 * j, 0, x + 100 * j, H, value, pattern);
        for (int j = 0; j <= H / kGridPitch; ++j) c.DrawLine(x, 100 * j, x + 100 * n, 100 * j, value, pattern);
    };
    if (secondary) {
        // Both colours draw the same lines at the same places, each with its own dash, so a shift
        // between them shows along the line.
        lines(p, kGridPrimaryDash);
        lines(canvases[S], kGridSecondaryDash);
    } else {
        lines(p, kSolid);
    }
    if (!startTestJob("Grid test draw", W, H, v.X, v.Y, kUnidirectional, kFlagsGrid)) return;
    Columns columns{};
    columns[P] = &p;
    if (secondary) columns[S] = &canvases[S];
    Feeder feed;
    if (feed.Rows(columns, H)) feed.Blank(kTrailingBlankLines);
    JOB_End();
}

void TestPrint_PlanarCheck(int) {
    const TestPrintValues v = ReadTestPrintValues();
    // The pitch is kept at 1 or more, because a resolution too low for a 10 mm step would
    // otherwise leave the loops below without progress.
    const int W = MmPixels(v.T, v.X), H = v.U * v.B, f = MmPixels(5, v.Y), p = std::max(1, MmPixels(10, v.X));
    Canvas canvas;
    canvas.Create(W, H, 2);
    if (!startTestJob("Planar check", W, 2 * H, v.X, v.Y, kBidirectional, kFlagsPlanar)) return;
    canvas.FillRect(0, 0, kBarWidth, H, v.lvl, kSolid, kSolid);
    for (int x = 150; x < W - 10; x += p) {
        canvas.DrawLine(x, 0, x, 2 * f, v.lvl, kSolid);
        canvas.DrawLine(x, H - 3 * f, x, H - f, v.lvl, kSolid);
    }
    Feeder feed;
    const Columns columns = selectedColumns(canvas, v);
    if (feed.Rows(columns, H)) {
        // The rows of the first pass have already been copied into line slots, so the canvas can
        // be reused, and columns still points to it.
        canvas.Clear();
        canvas.FillRect(W - kBarWidth, 0, kBarWidth, H, v.lvl, kSolid, kSolid);
        for (int x = 150; x < W - 250; x += p)
            for (int at : {x + 2, x - 2}) {
                // The second pass sits 2 pixels to either side of the first pass's lines and
                // starts f rows lower. With f 70 the first covers rows 0 to 140 and the second 70
                // to 210, so rows 70 to 140 carry both.
                canvas.DrawLine(at, f, at, 3 * f, v.lvl, kSolid);
                canvas.DrawLine(at, H - 2 * f, at, H, v.lvl, kSolid);
            }
        feed.Rows(columns, H);
    }
    JOB_End();
}

void TestPrint_FeedingTest(int reference) { feedingPrint("Feeding test", reference, false); }

void TestPrint_FeedingCross(int reference) { feedingPrint("Feeding cross", reference, true); }

void TestPrint_PrintBitmap(int) {
    const TestPrintValues v = ReadTestPrintValues();
    Canvas canvas;
    if (!canvas.LoadBitmap(kTestBitmapName)) {
        PLOG("Print bitmap: no image \"%s\"", kTestBitmapName);
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Print bitmap '%s'", kTestBitmapName);
    // The image's pixel size is used as the job size, without scaling to the test width or length.
    if (!startTestJob(name, canvas.Width(), canvas.Height(), v.X, v.Y, kUnidirectional, kFlagsBitmap)) return;
    Feeder feed;
    feed.Rows(selectedColumns(canvas, v), canvas.Height());
    JOB_End();
}
