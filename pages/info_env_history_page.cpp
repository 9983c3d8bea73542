/*
 * Draws the logged temperature and humidity of one day as two charts, with a scroll bar to pick
 * the day. DrawBackground loads the day rows and paints frames and grids into the window's
 * background; Update restores that background over the curve area and draws the two curves on top,
 * so changing the day leaves the grids alone. The rows, their count and the chosen day live in one
 * process-wide EnvDays, which OnShow and Update only use as DrawBackground left it: without loaded
 * rows Update draws nothing.
 */
#include "pages/info_env_history_page.h"

#include <cairo.h>

#include <algorithm>
#include <mutex>

#include "app/data/env_log.h"
#include "app/kvr_app.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfdc.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "pages/info_list_rows.h"
#include "pages/page_helpers.h"
#include "state/command_ids.h"

namespace {

constexpr double kPx = 4096;
constexpr int kFrameX = 147, kFrameW = 625, kFrameH = 231;
constexpr int kTemperatureFrameY = 65, kHumidityFrameY = 305;
// Must enclose both frames, or old curve pixels would survive a change of day: it spans x 140 to
// 780 around 147 to 772, and y 60 to 540 around 65 to 536.
constexpr int kCurveAreaX = 140, kCurveAreaY = 60, kCurveAreaW = 640, kCurveAreaH = 480;
// These have to agree with kChartWidth: 96 quarters of 6 px and 24 hours of 24 px both make 576.
constexpr int kHourPx = 24, kQuarterPx = 6, kQuarters = 96;
constexpr int kDayPageStep = 7;
constexpr int kLowestHumidity = 30;  // a drier reading is drawn on this line

constexpr COLORREF kGridLine = RGB(220, 220, 220);
constexpr COLORREF kScaleLine = RGB(160, 160, 160);

// Process-wide, as the page keeps them between showings: the day rows, the day shown and the quarter hour at
// which they were read.
struct EnvDays {
    std::unique_ptr<EnvDayRow[]> rows;
    std::int32_t count = 0;
    int shown = 0;
    std::int64_t quarter = 0;
};
EnvDays& envDays() {
    static EnvDays days;
    return days;
}

CFont& chartFont() {
    static CFont font;
    // Made at the first drawing and then shared; an invalid font is tried again at the next call.
    if (!font.IsValid()) font.CreateFont(12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    return font;
}

void hline(CDC& dc, int x0, int y, int w, COLORREF colour) { dc.FillSolidRect(x0, y, w, 1, colour); }

void label(CDC& dc, const char* text, int left, int top, int right, int bottom, UINT align) {
    RECT r{left, top, right, bottom};
    dc.DrawText(text, -1, &r, align | DT_SINGLELINE | DT_NOCLIP);
}

std::int64_t currentQuarter() { return qvf::control::WallClockSeconds() / envlog::kSlotSeconds; }

}  // namespace

int UI_PAGE_Info_EnvHistory::DayCount() { return envDays().count; }
int UI_PAGE_Info_EnvHistory::ShownDay() { return envDays().shown; }

void UI_PAGE_Info_EnvHistory::DeclareControls(QVFpage* target) {
    ClearControls();
    target->AddControl(1, 0, 0, 5.0, 0, 3.0, 1.0, nullptr, UI_KIND_LABEL | UI_RIGHT | UI_FONT_BIG, kDateId,
                       "ID_TEXT1", "");
    target->AddControl(1, 0, 0, kPx + 147, kPx + 546, kPx + 625, 0.7, nullptr, UI_KIND_SCROLLBAR, kInfoScrollId,
                       "ID_SCROLL", "");
    EmbedPage("MenuInfo", ID_ENVHISTORY);
    if (table) table[rowCount] = PageControl{};
}

// Both scales are pinned to the origin. Humidity takes 5 px a percent with 30 % at y0, so 70 %
// lies 200 px up; temperature takes 9 px a degree with 15 degrees at y0, so 37 degrees lies 198 px
// up. drawCurve repeats the two formulas, and its curves fit the grid only while they agree.
void UI_PAGE_Info_EnvHistory::drawGrid(CDC& dc, Chart chart, int x0, int y0) {
    CFont* oldFont = dc.SelectObject(&chartFont());
    const int oldMode = dc.SetBkMode(TRANSPARENT);
    const COLORREF oldColour = dc.SetTextColor(RGB(0, 0, 0));
    char text[16];
    if (chart == Chart::Humidity) {
        // Each band hangs down from line q to line q - 1. The blue part falls from 220 at 55 % to
        // 28 at 31 %, so the yellow deepens towards dry air.
        for (int q = 55, b = 220; q >= 31; --q, b -= 8) dc.FillSolidRect(x0, y0 - 5 * q + 150, kChartWidth, 5, RGB(255, 255, b));
        for (int q = 30; q <= 70; ++q) hline(dc, x0, y0 - 5 * q + 150, kChartWidth, kGridLine);
    } else {
        for (int q = 22, v = 220; q >= 16; --q, v -= 15) dc.FillSolidRect(x0, y0 - 9 * q + 135, kChartWidth, 9, RGB(v, v, 255));
        // The offset 126 instead of 135 lifts each band by one degree, so it reaches from q up to
        // q + 1: the red begins at the 28 degree line, just as the blue above ends at the 22
        // degree line.
        for (int q = 28, v = 220; q <= 36; ++q, v -= 15) dc.FillSolidRect(x0, y0 - 9 * q + 126, kChartWidth, 9, RGB(255, v, v));
        for (int q = 15; q <= 37; ++q) hline(dc, x0, y0 - 9 * q + 135, kChartWidth, kGridLine);
    }
    for (int h = 0; h <= 24; ++h) {
        const int x = x0 + kHourPx * h;
        dc.FillSolidRect(x, y0 - kChartHeight, 1, kChartHeight, kScaleLine);
        std::snprintf(text, sizeof text, "%d", h);
        label(dc, text, x - 7, y0, x + 8, y0 + 10, DT_CENTER);
    }
    if (chart == Chart::Humidity) {
        for (int q = 30; q <= 70; q += 5) {
            std::snprintf(text, sizeof text, "%d%%", q);
            label(dc, text, x0 - 22, y0 - 5 * q + 142, x0 - 2, y0 - 5 * q + 158, DT_RIGHT);
            hline(dc, x0, y0 - 5 * q + 150, kChartWidth, kScaleLine);
        }
    } else {
        for (int q = 15; q <= 35; q += 5) {
            std::snprintf(text, sizeof text, "%d\xC2\xB0", q);
            label(dc, text, x0 - 20, y0 - 9 * q + 127, x0 - 5, y0 - 9 * q + 143, DT_RIGHT);
            hline(dc, x0, y0 - 9 * q + 135, kChartWidth, kScaleLine);
        }
    }
    // The axes come last because the scale lines for hour 0 and the lowest value lie on the same
    // pixels.
    hline(dc, x0, y0, kChartWidth, RGB(0, 0, 0));
    dc.FillSolidRect(x0, y0 - kChartHeight, 1, kChartHeight, RGB(0, 0, 0));
    dc.SetTextColor(oldColour);
    dc.SetBkMode(oldMode);
    dc.SelectObject(oldFont);
}

void UI_PAGE_Info_EnvHistory::drawCurve(QVFwnd* window, Chart chart, int x0, int y0, const EnvDayRow& day) {
    CBitmap* bitmap = window->workBitmap;
    if (!bitmap || !bitmap->Surface()) return;
    auto* surface = static_cast<cairo_surface_t*>(bitmap->Surface());
    cairo_surface_flush(surface);
    cairo_t* cr = cairo_create(surface);
    // A reading far off the scale (a byte of 255) stays inside its own frame.
    const int frameY = chart == Chart::Temperature ? kTemperatureFrameY : kHumidityFrameY;
    cairo_rectangle(cr, kFrameX, frameY, kFrameW, kFrameH);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const int slot = chart == Chart::Temperature ? 0 : 1;
    bool joined = false;
    for (int i = 0; i < kQuarters; ++i) {
        int v = day.slots[i][slot];
        // Zero counts as no reading and breaks the line, so the curve shows a gap instead of a
        // drop to zero.
        if (v == 0) {
            joined = false;
            continue;
        }
        // Only humidity is raised to the bottom line. A low temperature runs below the axis until
        // the clip cuts it: 14 lands at y 289, inside the frame that ends at 296, and 13 lands at
        // 298.
        if (chart == Chart::Humidity && v < kLowestHumidity) v = kLowestHumidity;
        const double x = x0 + kQuarterPx * i;
        const double y = chart == Chart::Humidity ? y0 - 5 * v + 150 : y0 - 9 * v + 135;
        if (joined)
            cairo_line_to(cr, x, y);
        else {
            // The line to its own starting point has no length, but the round cap turns it into a
            // dot. A single reading between two gaps would otherwise leave no mark.
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x, y);
        }
        joined = true;
    }
    cairo_stroke(cr);
    cairo_destroy(cr);
    bitmap->MarkDirty();
}

void UI_PAGE_Info_EnvHistory::DrawBackground(QVFwnd* window) {
    QVFpage::DrawBackground(window);
    if (!window) return;
    EnvDays& days = envDays();
    const std::int64_t quarter = currentQuarter();
    // Rows read in an earlier quarter hour are dropped and read again, which also moves the page
    // back to the last day. Within the same quarter the chosen day is kept.
    if (days.rows && quarter > days.quarter) {
        days.rows.reset();
        days.count = 0;
    }
    if (!days.rows) {
        days.rows = KvrApp::ReadEnvLog(days.count);
        if (!days.rows) days.count = 0;
        days.shown = std::max(days.count - 1, 0);
        days.quarter = quarter;
    }
    QVFdc& dc = window->background;
    DrawInfoFrame(window, kFrameX, kTemperatureFrameY, kFrameW, kFrameH);
    DrawInfoFrame(window, kFrameX, kHumidityFrameY, kFrameW, kFrameH);
    drawGrid(dc, Chart::Temperature, kChartX, kTemperatureY);
    drawGrid(dc, Chart::Humidity, kChartX, kHumidityY);
    window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_Info_EnvHistory::OnShow() {
    const EnvDays& days = envDays();
    SetListModel(FindWidget(kInfoScrollId), days.count, 1, kDayPageStep, days.shown);
}

void UI_PAGE_Info_EnvHistory::Update(bool tick) {
    EnvDays& days = envDays();
    if (tick || !days.rows || days.count <= 0 || !owner) return;
    // The scroll bar value is stored unchecked by OnCommand, so it is brought into range here
    // before it is used as an index.
    days.shown = std::clamp(days.shown, 0, days.count - 1);
    const EnvDayRow& day = days.rows[days.shown];
    {
        // Restoring, drawing and flushing happen under one lock, so other holders of drawMutex do
        // not meet a half-drawn chart.
        std::lock_guard lock(owner->drawMutex);
        owner->RestoreBackground(kCurveAreaX, kCurveAreaY, kCurveAreaW, kCurveAreaH);
        drawCurve(owner, Chart::Temperature, kChartX, kTemperatureY, day);
        drawCurve(owner, Chart::Humidity, kChartX, kHumidityY, day);
        owner->Flush(kCurveAreaX, kCurveAreaY, kCurveAreaW, kCurveAreaH);
    }
    FindWidget(kDateId)->SetText(
        FormatDateTime(nullptr, DT_DATE, static_cast<std::int64_t>(day.day) * envlog::kDaySeconds, 0, true), true);
}

bool UI_PAGE_Info_EnvHistory::OnCommand(int id, bool down) {
    if (id != kInfoScrollId) return OnUnhandledCommand(id, down);
    if (!down) {
        envDays().shown = FindWidget(kInfoScrollId)->value;
        Update(false);
    }
    return true;
}
