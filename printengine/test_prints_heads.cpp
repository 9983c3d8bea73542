/*
 * Prints the tests that look at heads and colours one by one or side by side: slant, stacking of
 * the head rows, voltages, levels and density. Values are read once, patterns are drawn on
 * canvases, and a started job is fed line by line and closed with JOB_End. Several prints take
 * their column from TestColumn and use the reference's column for comparison marks. The head
 * parameter series builds its own job headers and runs up to nine jobs, each with a changed XT
 * table. The connection test runs on its own thread, keeps the data port disabled meanwhile and
 * feeds blank lines.
 */
#include "printengine/test_prints_heads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "app/data/head_records.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "printengine/canvas.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/head_log.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/test_draw.h"
#include "printengine/test_prints.h"
#include "printengine/test_prints_alignment.h"
#include "state/ink_names.h"
#include "state/machine_identity.h"
#include "state/print_engine_state.h"

namespace {
using namespace printengine;

constexpr int kUnidirectional = 0, kBidirectional = 1;
constexpr int kBar = 100;
// As with the alignment prints, the reverse mask of the colour stack differs from the forward one
// in the bit 0x10 alone.
constexpr std::int32_t kFlagsSlantAll = 0x10822, kFlagsStackAll = 0x10802, kFlagsStackFine = 0x10802,
                       kFlagsColourStackForward = 0x10822, kFlagsColourStackReverse = 0x10832,
                       kFlagsHeadSlant = 0x10802, kFlagsFullDensity = 0x2000, kFlagsVoltage30 = 0x1080A,
                       kFlagsVoltage20 = 0x10802, kFlagsDotsSpeed = 0x0802, kFlagsHeadParms = 0x1002,
                       kFlagsAllLevels = 0x10002, kFlagsConnection = 0x2040;
constexpr std::int32_t kTurnedRight = kTextTurn90 | kTextRight;
// Values written by texts that cut out of what lies under them, and by the slant test's caption.
constexpr int kCutOut = 0, kSlantCaptionValue = 13, kHeadParmsBarValue = 4;
// The nine XT fields start at 550 and follow every 828 pixels. A field is three blocks of 236, or
// 708 wide, which leaves a gap of 120. The last one starts at 7174 and ends at 7882, inside the
// width of 8152; a change to one number has to keep that.
constexpr int kHeadParmsWidth = 600 + 7552, kXtBlock = 236, kXtStep = 828, kXtFirst = 550;
constexpr int kXtValues = 9;
constexpr int kConnectionDpi = 600, kConnectionPasses = 4, kConnectionLevelCode = 3;

using Canvases = std::array<Canvas, kTestCanvases>;

void vline(Canvas& c, int x, int y0, int y1, int value) { c.DrawLine(x, y0, x, y1, value, kSolid); }
// Puts the two ends in order first, because callers compute them from the width and a narrow
// canvas can turn them round.
void hline(Canvas& c, int x0, int x1, int y, int value) {
    c.DrawLine(std::min(x0, x1), y, std::max(x0, x1), y, value, kSolid);
}
void block(Canvas& c, int x, int y, int w, int h, int value) { c.FillRect(x, y, w, h, value, kSolid, kSolid); }

// Depends on the running job's countsPerLine, so it is used after a successful start. The result
// is rounded down.
std::int32_t countsOf(double lines) { return static_cast<std::int32_t>(std::floor(lines * Job.countsPerLine)); }

// An index outside the canvases leaves the whole set null, and the lines fed with it are blank.
TestColumns oneColumn(const Canvas& canvas, int column) {
    TestColumns columns{};
    if (column >= 0 && column < kTestCanvases) columns[column] = &canvas;
    return columns;
}

// The lookup can return the shared fallback parameter, which is treated like a missing one, so a
// text shows nothing instead of the fallback's value.
std::string parmText(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p && p != &ParmFallback ? p->TextCopy() : std::string();
}

std::string inkWaveform(int column) {
    char key[64];
    std::snprintf(key, sizeof key, "InkSet.Color%d.InkWaveform", column + 1);
    return parmText(key);
}

// What the texts of the head prints show of one head position; present false when no head record is there.
struct HeadFacts {
    bool present = false;
    std::string installed = "-", serial = "-";
    float offset = 0, sub[4] = {};
};

// Positions outside the list, and places without a head, return the defaults: present is false and
// the texts are dashes. The voltages are filled in from the position even when there is no head.
HeadFacts headFacts(int column, int layoutRow) {
    HeadFacts f;
    if (column < 0 || column >= kHeadListColumns || layoutRow < 0 || layoutRow >= kHeadListRows) return f;
    {
        // The record is reached through a pointer in the shared list, so the lock is held until
        // its date and serial are copied into f.
        std::lock_guard lock(InstalledHeadList.mutex);
        const HeadRecord* r = InstalledHeadList.atPosition[column][layoutRow];
        // An empty place can appear in three forms: a null pointer, the list's shared empty
        // record, or a record with serial 0.
        if (r && r != &InstalledHeadList.empty && r->serial != 0) {
            f.present = true;
            const std::time_t when = r->firstSeen;
            std::tm local{};
            localtime_r(&when, &local);
            char text[32];
            std::strftime(text, sizeof text, "%d/%m/%Y ", &local);
            f.installed = text;
            // The length is bounded by the field's size, so a serial that fills it without a
            // terminating zero is read correctly.
            f.serial = std::string(r->serialText, strnlen(r->serialText, sizeof r->serialText));
        }
    }
    // The voltages are atomic values and are loaded one by one outside the lock. Their table is
    // only read for rows 0 to 7.
    if (layoutRow < 8) {
        const HeadVoltages& v = HeadVoltageValues[column][layoutRow];
        f.offset = v.offset.load();
        for (int i = 0; i < 4; ++i) f.sub[i] = v.sub[i].load();
    }
    return f;
}

// The texts of a head's band, turned, beside the bar: the machine, ink, dates and serial (full adds the
// colour, the voltages and the CMYK mode).
void headTexts(Canvas& c, const TestPrintValues& v, int column, int y, const HeadFacts& head, bool full) {
    // narrow expresses the band's N lines in the canvas's base resolution. It equals wide when Y
    // is that resolution and is twice as large when Y is half of it. Right-aligned texts use it,
    // so that they end at the edge of the band.
    const int narrow = v.N * kCanvasBaseDpi / v.Y, wide = v.N;
    char text[160];
    const QVFapp* app = QVFapp::Instance();
    const std::string model = app ? app->MachineModelName() : std::string();
    std::snprintf(text, sizeof text, "  Machine: %s %s %s", model.c_str(), MachineManufacturingId().c_str(),
                  parmText("Settings.PrinterName").c_str());
    c.DrawText(100, y, wide, 100, 3, text, kTextTurn90);
    if (full) {
        std::snprintf(text, sizeof text, "Color %d/8", column + 1);
        c.DrawText(100, y, narrow, 100, 3, text, kTurnedRight);
    }
    // A column outside the eight ink entries falls back to colour code 0 instead of reading past
    // the table.
    const int colourCode = column >= 0 && column < 8 ? ColumnInks[column].colourIndex : 0;
    std::snprintf(text, sizeof text, "  Ink: %s %s", inkWaveform(column).c_str(), ColourName(colourCode));
    c.DrawText(200, y, narrow, 100, 3, text, kTextTurn90);
    std::snprintf(text, sizeof text, "Inst. date: %s", head.installed.c_str());
    c.DrawText(200, y, narrow, 100, 3, text, kTurnedRight);
    std::snprintf(text, sizeof text, "  Date: %s", TestDateTimeText().c_str());
    c.DrawText(300, y, narrow, 100, 3, text, kTextTurn90);
    std::snprintf(text, sizeof text, "  Head serial: %s ", head.serial.c_str());
    c.DrawText(300, y, narrow, 100, 3, text, kTurnedRight);
    if (!full) return;
    std::snprintf(text, sizeof text, "  Voffset: %.1f (%.1f,%.1f,%.1f,%.1f)", head.offset, head.sub[0], head.sub[1],
                  head.sub[2], head.sub[3]);
    c.DrawText(400, y, wide, 100, 3, text, kTextTurn90);
    c.DrawText(400, y, narrow, 100, 3, ParmValue("InkSet.EnableDualCMYKmode") != 0 ? "Double CMYK" : "Single CMYK",
               kTurnedRight);
}

// rows lines of the canvas to one column (rows past the canvas blank), then the trailing blank lines.
void feedBand(TestFeeder& feed, const Canvas& canvas, int column, int rows) {
    // The canvas may be shorter than the band: callers draw U lines per row and feed N. When the
    // print is stopped, the trailing blank lines are left out too.
    const TestColumns columns = oneColumn(canvas, column);
    for (int r = 0; r < rows; ++r) {
        if (TestPrintStopped()) return;
        feed.Line(r < canvas.Height() ? columns : TestColumns{}, r);
    }
    feed.Blank(kTrailingBlankLines);
}

// Prints one colour in two bands with a feed between them. Filled areas show how the head rows
// join, vertical marks show slant where the bands overlap, and short horizontal lines compare the
// colour with the reference.
void colourStack(int reference, bool reverse) {
    const TestPrintValues v = ReadTestPrintValues();
    const int t = TestColumn(reference), N = v.N, W = MmPixels(120, v.X), H = N * v.R;
    Canvas a, ref;
    a.Create(W, H, 2);
    ref.Create(W, H, 2);
    char name[64];
    std::snprintf(name, sizeof name, reverse ? "Color %d stack/slant test reverse" : "Color %d stack/slant test",
                  t + 1);
    const bool started =
        reverse ? StartTestPrintJob(name, W, 4 * H, v.X, v.Y, kBidirectional, kFlagsColourStackReverse)
                : StartTestPrintJob(name, W, 2 * H, v.X, v.Y, kUnidirectional, kFlagsColourStackForward);
    if (!started) return;
    // Three quarters of the usable nozzles, so the second band covers the last quarter of the
    // first again.
    Job.feedCounts[0] = countsOf(v.U * 3 / 4);
    const std::string now = TestDateTimeText();
    if (reverse) a.DrawText(0, 0, 600, 80, 3, now.c_str(), kTextTurn90);
    const int xs = W / 2 - 400;
    // Neighbouring rows of heads get slightly different edges, so that the place where one row
    // ends and the next begins can be seen. Forward, even rows start at 150 and odd ones at 200;
    // reverse, even rows end 50 pixels earlier.
    for (int j = 0; j < v.B; ++j) {
        int x0, x1;
        if (reverse) {
            x0 = xs;
            x1 = W - 100 - xs - (j % 2 == 0 ? 50 : 0);
        } else {
            x0 = j % 2 == 0 ? 150 : 200;
            x1 = j % 2 == 0 ? W / 2 - 485 : W / 2 - 400;
        }
        for (int y = N * j; y < N * (j + 1); ++y) hline(a, x0, x1, y, 1);
        if (!reverse) {
            char text[96];
            std::snprintf(text, sizeof text, "%s Row #%d", now.c_str(), j + 1);
            a.DrawText(0, N * j, 1200, 80, 3, text, kTextTurn90);
        }
    }
    const int xr = W / 2;
    for (int y = 0; y < H; y += 200) {
        // The reference draws the first half of the line and the tested colour the second, every
        // 200 lines. A step at the joint is the offset in Y.
        hline(ref, xr, xr + 150, y, 2);
        block(ref, xr + 75, y + 20, 10, 10, 2);
        hline(a, xr + 150, xr + 300, y, 2);
    }
    auto verticalMarks = [&](int firstLevel) {
        for (int j = 0; j < v.B; ++j) {
            const int x = reverse ? 150 + 200 * j : W / 2 + 200 * (j % 2) + 350;
            vline(a, x, N * j, N * (j + 1), firstLevel);
            vline(a, x + 20, N * j, N * (j + 1), 2);
            block(a, x + 40, N * j, 5, N, 1);
        }
    };
    verticalMarks(1);
    TestColumns columns = oneColumn(a, t);
    // When the tested column is the reference itself, its own canvas keeps the place and the
    // comparison marks of ref are not printed.
    if (t != reference && reference >= 0 && reference < kTestCanvases) columns[reference] = &ref;
    TestFeeder feed;
    // Used for both bands, so reverse puts its blank band in front each time. A stop during the
    // blank band makes it return false without feeding the pattern.
    auto pass = [&] {
        if (reverse) feed.Blank(H);
        return !TestPrintStopped() && feed.Rows(columns, H);
    };
    if (pass()) {
        // The filled areas and the comparison lines belong to the first band; the second one
        // carries the vertical marks alone.
        a.Clear();
        ref.Clear();
        verticalMarks(2);
        pass();
    }
    JOB_End();
}

void voltageAdjust(int kiloHertz, std::int32_t flags) {
    const TestPrintValues v = ReadTestPrintValues();
    // The column comes from a setting of its own, not from the reference or the switched-on
    // colours, and is clamped to 0 to 7.
    const int column = std::clamp(static_cast<int>(ParmValueById(ID_VADJUST_COLOR)), 0, kTestCanvases - 1);
    const int a = MmPixels(100, v.X), H = v.U * v.B;
    Canvas canvas;
    canvas.Create(3 * a, H, 2);
    // The width is three equal parts of 100 mm: level 3, level 2 and a blank third, which is never
    // drawn on.
    block(canvas, 0, 0, a, H, 3);
    block(canvas, a, 0, a, H, 2);
    char name[64];
    std::snprintf(name, sizeof name, "Voltage Adjust %dKHZ Test", kiloHertz);
    if (!StartTestPrintJob(name, 3 * a, H, v.X, v.Y, kUnidirectional, flags)) return;
    TestFeeder feed;
    const TestColumns columns = oneColumn(canvas, column);
    // Only the first U lines carry the pattern, so the first active row prints and the other rows
    // run blank.
    for (int j = 0; j < H && !TestPrintStopped(); ++j) feed.Line(j < v.U ? columns : TestColumns{}, j);
    JOB_End();
}

// Prints a row of fields, one job for each XT value from 1 to 9, so the values can be compared
// side by side on the same heads. Other heads keep their stored values while the tested column's
// entry is replaced in each round.
void headParms(int reference, bool variantB) {
    if (ParmValue(kBoardsPowerKey) == 0) {
        PLOG("Head Parms Test: the boards are switched off");
        return;
    }
    const TestPrintValues v = ReadTestPrintValues();
    const int t = TestColumn(reference), N = v.N, H = v.U * v.B, first = JobFirstRow.load();
    // The table holds 16 bytes per column, two for each row: the StdSpeed value, then the HiSpeed
    // value. Column 2, row 3 is at bytes 38 and 39. Columns that are not in use stay 0.
    std::uint8_t xt[kXtOverrideBytes] = {};
    for (int c = 0; c < std::min(v.M, kTestCanvases); ++c)
        for (int r = 0; r < kHeadListRows; ++r) {
            char key[80];
            std::snprintf(key, sizeof key, "HeadsParms.Color%dRow%d.StdSpeed.XT", c + 1, r + 1);
            xt[c * 16 + r * 2] = static_cast<std::uint8_t>(ParmValue(key));
            std::snprintf(key, sizeof key, "HeadsParms.Color%dRow%d.HiSpeed.XT", c + 1, r + 1);
            xt[c * 16 + r * 2 + 1] = static_cast<std::uint8_t>(ParmValue(key));
        }
    Canvas canvas;
    canvas.Create(kHeadParmsWidth, H, 2);
    block(canvas, 0, 0, kBar, H, kHeadParmsBarValue);
    for (int j = 0; j < v.B; ++j) {
        const HeadFacts head = headFacts(t, first + j);
        // Checked for every active row before the first job starts, so a missing head ends the
        // test without anything to close or park.
        if (!head.present) {
            PLOG("Head Parms Test: no head at colour %d row %d", t + 1, first + j + 1);
            return;
        }
        headTexts(canvas, v, t, N * j, head, true);
    }
    const char letter = variantB ? 'B' : 'A';
    for (int xtValue = 1; xtValue <= kXtValues; ++xtValue) {
        if (TestPrintStopRequested()) break;
        const int xv = kXtStep * (xtValue - 1) + kXtFirst;
        JobHeader h{};
        std::snprintf(h.name, sizeof h.name, "Head Parms Test XT:%d", xtValue);
        h.xResolution = v.X;
        h.yResolution = v.Y;
        h.passes = 1;
        h.advances[kIndexLevelCode] = 3;
        h.advances[kIndexInputBits] = 2;
        h.advances[kIndexHeadBits] = 2;
        // Variant A maps the levels 1, 2, 3 to themselves, variant B to 2, 3, 4.
        for (int l = 1; l <= 3; ++l) h.levelMap[l] = variantB ? l + 1 : l;
        h.hq = 0;
        h.jobFlags = kFlagsHeadParms;
        h.width = kHeadParmsWidth;
        h.height = H;
        for (int k = 0; k < v.B; ++k) {
            const int row = first + k;
            if (t < 8 && row < kHeadListRows)
                xt[t * 16 + row * 2 + (variantB ? 0 : 1)] = static_cast<std::uint8_t>(xtValue);
            // Three blocks with the levels 3, 2 and 1 from left to right. The texts that follow
            // are written with value 0 and appear as gaps in them, so they have to come after the
            // blocks.
            block(canvas, xv, N * k, kXtBlock, N, 3);
            block(canvas, xv + kXtBlock, N * k, kXtBlock, N, 2);
            block(canvas, xv + 2 * kXtBlock, N * k, kXtBlock, N, 1);
            char text[96];
            std::snprintf(text, sizeof text, "XT:%d", xtValue);
            canvas.DrawText(xv, N * k, 1200, 120, kCutOut, text, 0);
            const XtRow& named = kXtTable[xtValue];
            std::snprintf(text, sizeof text, "%c,DLY:%s,CLK2:%d,TLC_TICKS:%d", letter, named.code, named.valueA,
                          named.valueB);
            canvas.DrawText(xv, N * k, N * kCanvasBaseDpi / v.Y, 100, kCutOut, text, kTurnedRight);
        }
        // The changed table goes along with this one start; the stored parameters are not written.
        if (!JOB_StartWith(h, xt)) {
            PLOG("%s: the job was refused", h.name);
            break;
        }
        // Keeps the carriage from going to capping after each field. The parking after the loop
        // does it once, also when the series was stopped or refused.
        Job.returnToCapping = 0;
        TestFeeder feed;
        feedBand(feed, canvas, t, N * v.B);
        if (!JOB_End()) {
            PLOG("Head Parms Test: the series ends after an aborted job");
            break;
        }
        // The bar and the head texts are thus printed by the first job alone. Each later job adds
        // just its own field at the next x.
        canvas.Clear();
    }
    ParkCarriageAfterTestSeries(true);
}
}  // namespace

namespace printengine {
// The lowest switched-on column wins and the reference counts only when none is on. It reads the
// settings anew, apart from the snapshot its caller holds.
int TestColumn(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    for (int c = 0; c < v.M; ++c)
        if (v.colourOn[c]) return c;
    return std::clamp(reference, 0, kTestCanvases - 1);
}
}  // namespace printengine

void TestPrint_SlantTestAll(int) {
    const TestPrintValues v = ReadTestPrintValues();
    const int M = v.M, W = MmPixels(280, v.X), H = v.N * v.B;
    Canvases canvases;
    for (int i = 0; i < M; ++i) canvases[i].Create(W, H, 2);
    auto pattern = [&](int i) {
        block(canvases[i], 100 * i, 0, kBar, H, 3);
        for (int x : {700 * i + 1000, 700 * i + 1200, 700 * i + 1400}) vline(canvases[i], x, 0, H, 2);
    };
    for (int i = 0; i < M; ++i) {
        pattern(i);
        block(canvases[i], 700 * i + 880, 0, kBar, H, 3);
    }
    if (!StartTestPrintJob("All colours slant test", W, 2 * H, v.X, v.Y, kUnidirectional, kFlagsSlantAll)) return;
    // The second band overlaps the first by about half a head. With U = N = 1000 and two rows the
    // feed is 1500 of 2000 lines. On a slanted head the lines of the two bands part in the
    // overlap.
    Job.feedCounts[0] = countsOf(v.U * v.B - v.N / 2);
    TestColumns columns{};
    for (int i = 0; i < M; ++i) columns[i] = &canvases[i];
    TestFeeder feed;
    if (feed.Rows(columns, H)) {
        for (int i = 0; i < M; ++i) {
            canvases[i].Clear();
            pattern(i);
        }
        feed.Rows(columns, H);
    }
    JOB_End();
}

void TestPrint_StackAdjustAll(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    const int M = v.M, N = std::max(v.N, 1), W = MmPixels(280, v.X) + 80, H = v.N * v.R;
    // At 600 dpi W is 6694, so four colours get 1573 pixels each. They stand in reverse order:
    // colour 3 starts at 80 and colour 0 at 4859.
    const int w = M > 0 ? (W - 400) / M : 0;
    Canvases canvases;
    for (int i = 0; i < M; ++i) canvases[i].Create(W, H, 2);
    if (!StartTestPrintJob("All colours Stack adjust", W, H, v.X, v.Y, kUnidirectional, kFlagsStackAll)) return;
    canvases[std::clamp(reference, 0, kTestCanvases - 1)].DrawText(0, 0, 600, 80, 3, TestDateTimeText().c_str(),
                                                                   kTextTurn90);
    for (int i = 0; i < M; ++i)
        for (int y = 0; y < H; ++y) {
            // Every second row of heads is drawn 20 pixels shorter at both ends, which makes the
            // joints between the rows visible.
            const int m = (y / N) % 2 ? 20 : 0;
            const int u = m + (w + 20) * (M - i - 1) + 80, length = w - 2 * m;
            hline(canvases[i], u, u + length / 2, y, 1);
            // The left half is filled on every line, the right half on every second one. A gap or
            // an overlap between two heads shows differently in the dense and the light half.
            if (y % 2 == 0) hline(canvases[i], u + length / 2, u + length, y, 1);
        }
    TestColumns columns{};
    for (int i = 0; i < M; ++i) columns[i] = &canvases[i];
    TestFeeder feed;
    feed.Rows(columns, H);
    JOB_End();
}

void TestPrint_StackFine(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    const int t = TestColumn(reference), N = std::max(v.N, 1), W = MmPixels(150, v.X), H = v.N * v.R;
    Canvas a, ref;
    a.Create(W, H, 2);
    ref.Create(W, H, 2);
    char name[64];
    std::snprintf(name, sizeof name, "Fine stack test (color %d)", t + 1);
    if (!StartTestPrintJob(name, W, H, v.X, v.Y, kUnidirectional, kFlagsStackFine)) return;
    Job.feedCounts[0] = 0;
    a.DrawText(0, 0, 600, 80, 3, TestDateTimeText().c_str(), kTextTurn90);
    // At 600 dpi W is 3543 and s is 760. The fields for the levels 1, 2 and 3 then run from 150 to
    // 910, 960 to 1720 and 1770 to 2530, clear of the comparison marks at 3283. Odd rows of heads
    // stand 50 pixels further right.
    const int s = (W - 500) / 4;
    for (int y = 0; y < H; y += 2) {
        const int o = (y / N) % 2 == 0 ? 0 : 50;
        hline(a, 150 + o, 150 + o + s, y, 1);
        hline(a, 200 + o + s, 200 + o + 2 * s, y, 2);
        hline(a, 250 + o + 2 * s, 250 + o + 3 * s, y, 3);
    }
    const int x1 = W - 260;
    for (int y = 0; y < H; y += 200) {
        hline(ref, x1, x1 + 120, y, 1);
        block(ref, x1 + 60, y + 20, 10, 10, 1);
        hline(a, x1 + 120, x1 + 240, y, 1);
    }
    TestColumns columns = oneColumn(a, t);
    if (t != reference && reference >= 0 && reference < kTestCanvases) columns[reference] = &ref;
    TestFeeder feed;
    feed.Rows(columns, H);
    JOB_End();
}

void TestPrint_ColourStackForward(int reference) { colourStack(reference, false); }
void TestPrint_ColourStackReverse(int reference) { colourStack(reference, true); }

void TestPrint_HeadSlant(int) {
    const TestPrintValues v = ReadTestPrintValues();
    const int F = NozzleGroupFactorOf(ModelCode()), N = v.N, W = MmPixels(120, v.X);
    int first = -1;
    for (int c = 0; c < v.M && first < 0; ++c)
        if (v.colourOn[c]) first = c;
    // F is used as the number of columns in a head, so the first switched-on column selects the
    // head: with F = 2, column 5 belongs to head index 2, printed as Head 3. With no colour on it
    // is head index 0.
    const int g = first < 0 ? 0 : first / F;
    Canvas a, b;
    a.Create(W, N, 2);
    b.Create(W, N, 2);
    char name[64];
    std::snprintf(name, sizeof name, "Head %d slant test", g + 1);
    if (!StartTestPrintJob(name, W, N, v.X, v.Y, kUnidirectional, kFlagsHeadSlant)) return;
    Job.preloadCounts = 0;
    // The two fills are complementary, one taking the pixels the other leaves out, so the two
    // canvases together make a full bar.
    a.FillRect(0, 0, 150, N, 2, "._", kSolid);
    b.FillRect(0, 0, 150, N, 2, "_.", kSolid);
    char text[96];
    std::snprintf(text, sizeof text, "%s - Slant Test Head %d", TestDateTimeText().c_str(), g + 1);
    b.DrawText(160, 0, 2000, 100, kSlantCaptionValue, text, kTextTurn90);
    auto line = [&](Canvas& c, int y, const char* pattern) { c.DrawLine(300, y, W - 200, y, 3, pattern); };
    int aColumn = g, bColumn = g;
    // With one column per head, A and B take turns along x instead: 8 pixels from one, then 8 from
    // the other a line lower.
    if (F == 1) {
        for (int y = 16; y < N - 50; y += 64) {
            line(a, y, "........________");
            line(b, y + 1, "________........");
        }
    } else {
        // Solid lines: B, A a little lower, B again; the group's first column gets A, its last B.
        const int start = F == 2 ? 15 : 16, step = F == 2 ? 4 : 2;
        aColumn = F * g;
        bColumn = F * g + F - 1;
        for (int y = start; y < N - 50; y += 64) {
            line(b, y, kSolid);
            line(a, y + step, kSolid);
            line(b, y + 2 * step, kSolid);
        }
    }
    // Both canvases feeding one column: B's row is copied last and is what that column gets.
    TestColumns columns{};
    if (aColumn < kTestCanvases) columns[aColumn] = &a;
    if (bColumn < kTestCanvases) columns[bColumn] = &b;
    TestFeeder feed;
    feed.Rows(columns, N);
    JOB_End();
}

void TestPrint_FullDensity(int) {
    const TestPrintValues v = ReadTestPrintValues();
    int bits = 2;
    if (!StartPrintModeTestJob("Full density test", v, -1, kFlagsFullDensity, bits, true)) return;
    Canvas canvas;
    // Created after the start, because the width comes from the job. The ten rows are alike, and
    // row 0 is fed for every line up to the job's height.
    canvas.Create(Job.width, 10, bits);
    canvas.FillRect(0, 0, Job.width - 10, 10, v.dotSize, kSolid, kSolid);
    Job.preloadCounts = 0;
    TestColumns columns{};
    for (int c = 0; c < std::min(v.K, kTestCanvases); ++c)
        if (v.colourOn[c]) columns[c] = &canvas;
    TestFeeder feed;
    for (int line = 0; line < Job.height && !TestPrintStopped(); ++line) feed.Line(columns, 0);
    JOB_End();
}

void TestPrint_VoltageAdjust30(int) { voltageAdjust(30, kFlagsVoltage30); }
void TestPrint_VoltageAdjust20(int) { voltageAdjust(20, kFlagsVoltage20); }

// Prints pairs of levels, one in each band, close beside each other, so that the landing of dots
// of different sizes can be compared between the two directions.
void TestPrint_DotsSpeed(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    const int t = TestColumn(reference);
    const int W = MmPixels(v.T, v.X), H = v.U * v.B, p = std::max(1, MmPixels(10, v.X)), f = MmPixels(5, v.Y);
    Canvas canvas;
    canvas.Create(W, H, 2);
    if (!StartTestPrintJob("Dots speed check", W, 2 * H, v.X, v.Y, kBidirectional, kFlagsDotsSpeed)) return;
    block(canvas, 0, 0, kBar, H, 3);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[40], text[128];
    std::strftime(date, sizeof date, "%d/%m/%y %H:%M:%S", &local);
    std::snprintf(text, sizeof text, "Date: %s", date);
    canvas.DrawText(120, 0, v.N, 100, 3, text, kTextTurn90);
    std::snprintf(text, sizeof text, "Waveform: %s", inkWaveform(t).c_str());
    canvas.DrawText(230, 0, v.N, 100, 3, text, kTextTurn90);
    static constexpr int kForwardLevels[6] = {1, 1, 1, 2, 2, 3}, kReverseLevels[6] = {1, 2, 3, 2, 3, 3};
    static constexpr const char* kLabels[6] = {"1 + 1", "1 + 2", "1 + 3", "2 + 2", "2 + 3", "3 + 3"};
    for (int x = 400; x < W - 10; x += 7 * p)
        for (int k = 0; k < 6; ++k) {
            // The first band covers rows 0 to 2 * f and the second f to 3 * f, so on the canvas
            // they share f to 2 * f and each is seen alone above or below. The lower field is
            // built the same way.
            vline(canvas, x + k * p, 0, 2 * f, kForwardLevels[k]);
            vline(canvas, x + k * p, H - 3 * f, H - f, kForwardLevels[k]);
        }
    TestColumns selected{};
    for (int c = 0; c < v.M; ++c)
        if (v.colourOn[c]) selected[c] = &canvas;
    TestFeeder feed;
    if (feed.Rows(selected, H)) {
        canvas.Clear();
        block(canvas, W - kBar, 0, kBar, H, 3);
        for (int x = 400; x < W - 400; x += 7 * p)
            for (int k = 0; k < 6; ++k) {
                const int at = x + k * p;
                // The second band draws two lines, 2 pixels to either side of the first band's
                // one, which should lie centred between them. For k = 4 the middle line has level
                // 2, the outer ones level 3, and the label reads 2 + 3.
                for (int dx : {2, -2}) {
                    vline(canvas, at + dx, f, 3 * f, kReverseLevels[k]);
                    vline(canvas, at + dx, H - 2 * f, H, kReverseLevels[k]);
                }
                canvas.DrawText(at, 3 * f, v.N, 60, 3, kLabels[k], kTextTurn90);
            }
        feed.Rows(selected, H);
    }
    JOB_End();
}

void TestPrint_HeadParmsA(int reference) { headParms(reference, false); }
void TestPrint_HeadParmsB(int reference) { headParms(reference, true); }

void TestPrint_AllLevelsTestDraw(int reference) {
    const TestPrintValues v = ReadTestPrintValues();
    const int t = TestColumn(reference), b = MmPixels(32, v.X) / 16, W = 1000 + 64 * b, H = v.U * v.B;
    Canvas canvas;
    // Level 4 does not fit into two bits, so this canvas has four bits per pixel.
    canvas.Create(W, H, 4);
    block(canvas, 0, 0, kBar, H, 4);
    for (int j = 0; j < v.B; ++j) headTexts(canvas, v, t, v.N * j, headFacts(t, JobFirstRow.load() + j), false);
    int x = 400;
    for (int level = 4; level >= 1; --level) {
        block(canvas, x, 0, kBar, H, level);
        for (int m = 0; m <= 16; ++m) vline(canvas, x + 100 + b * m, 0, H, level);
        for (int r = 0; r < H && b > 0; ++r) {
            const int from = x + 100 + (r % 16) * b;
            hline(canvas, from, from + b - 1, r, level);
        }
        // Four fields of 16 * b + 100 starting at 400 need 800 + 64 * b, which leaves 200 pixels
        // free at the right edge.
        x += 16 * b + 100;
    }
    if (!StartTestPrintJob("All levels test draw", W, H, v.X, v.Y, kUnidirectional, kFlagsAllLevels)) return;
    TestFeeder feed;
    feedBand(feed, canvas, t, v.N * v.B);
    JOB_End();
}

// Sends blank lines to the heads for the set width and length. It runs on its own thread and
// blocks until the job has ended.
void TEST_HeadsConnection() {
    const char* name = "Heads connection test";
    const TestPrintValues v = ReadTestPrintValues();
    JobHeader h{};
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.xResolution = h.yResolution = kConnectionDpi;
    h.passes = kConnectionPasses;
    h.direction = 1;
    h.advances[kIndexLevelCode] = kConnectionLevelCode;
    h.advances[kIndexInputBits] = 2;
    h.advances[kIndexHeadBits] = 2;
    for (int l = 0; l < 4; ++l) h.levelMap[l] = l;
    h.width = MmPixels(v.T, kConnectionDpi);
    h.height = MmPixels(v.L, kConnectionDpi);
    h.jobFlags = kFlagsConnection;
    // The job is claimed before its header is written (a RIP job holding it is left alone), and no RIP job
    // may come in while the blank data runs.
    const bool portWasEnabled = DataPortEnabled.load();
    DataPortEnabled = false;
    if (!JOB_StartWith(h, nullptr)) {
        PLOG("%s: refused%s", name, JobState.load() != kJobNone ? ", a job is running" : "");
        // Both ways out write back the value the port had before, so a port that was already
        // disabled stays disabled.
        DataPortEnabled = portWasEnabled;
        return;
    }
    PLOG("%s: %d x %d", name, h.width, h.height);
    TestFeeder feed;
    const int height = Job.height;
    // Watches the job's state for an abort and not the stop request of the test-draw thread, on
    // which this test does not run.
    for (int line = 0; line < height && JobState.load() != kJobAborting; ++line) feed.Line({}, 0);
    JOB_End();
    DataPortEnabled = portWasEnabled;
}

// True means that the thread was started, not that the job was accepted. The check here is an
// early answer to the caller; a job that comes in between is caught when the thread tries to claim
// its own. The thread is detached, so its result appears in the log alone.
bool HeadsConnectionTest_Start() {
    if (JobState.load() != kJobNone) {
        PLOG("Heads connection test: a job is running");
        return false;
    }
    std::thread(TEST_HeadsConnection).detach();
    return true;
}
