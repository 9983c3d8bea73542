/*
 * Follows one PID controller with numbers and curves. Toggle finds the controller and resets the
 * view, DrawStatic hands it the sampling interval, and DrawValues copies its values and sample
 * ring inside hudview::Read and plots them after the Read. Presses on buttons or trace squares
 * only change fields and repaint, and the repaint carries them to the picture and the controller.
 * The controller is looked up again by index and name at each access, never kept as a pointer. The
 * web functions are static and work without a window, from an index alone.
 */
#include "frameworklib/monitors/qvfpidmonitor.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "automation/control/qvfpid.h"
#include "frameworklib/monitors/automation_view.h"

namespace {

// One order runs through the colours, the shown flags and the values of a sample: trace t is value
// t of the sample and label row t + 1, since the set point in row 0 has no curve.
constexpr COLORREF kTraceColours[QVFpidMonitor::kTraces] = {
    RGB(170, 130, 74), RGB(255, 128, 0), RGB(255, 0, 0),   RGB(0, 0, 255),
    RGB(0, 255, 0),    RGB(255, 255, 0), RGB(255, 0, 255), RGB(0, 255, 255)};
constexpr const char* kLabels[QVFpidMonitor::kLabelRows] = {"SET:", "IN:", "FFREF:", "ERR:", "OUT:", "P:",  "I:",
                                                           "D:",   "FF:", "Kp:",    "Ki:",  "Kd:",  "Kff:"};
// In the order of the buttons kZoom1 to kZoom8. The x8 step is held as the whole number 12, and
// DrawStatic compares with these same numbers to mark the chosen button.
constexpr int kZooms[4] = {100, 50, 25, 12};
constexpr std::int32_t kTimeBases[6] = {10, 50, 100, 200, 500, 1000};
constexpr int kErrorTrace = 2;
constexpr int kOutputTrace = 3;
constexpr COLORREF kMarkLine = RGB(128, 128, 128);

using hudview::Look;

}  // namespace

QVFpidMonitor::QVFpidMonitor() { titleAlignment = 0; }

QVFpidMonitor::~QVFpidMonitor() { Close(); }

void QVFpidMonitor::Toggle(int x, int y, QVFpid* which) {
    if (IsOpen()) {
        Close();
        return;
    }
    int index = -1;
    std::string name;
    if (!hudview::Read([&](const Look& look) {
            index = hudview::PidIndex(look, which);
            // The pointer is dereferenced only once the table is known to hold it, and the name is
            // copied for use after the Read.
            if (index >= 0) name = which->Name();
        })) {
        HudLog("PID monitor not opened: %s", hudview::kNotBuilt);
        return;
    }
    if (index < 0) {
        HudLog("PID monitor: no such PID");
        return;
    }
    pidIndex = index;
    pidName = name;
    zoom = 25;
    timeBaseMs = 100;
    recording = true;
    std::fill(std::begin(shown), std::end(shown), false);
    // Each opening starts with just the error and output curves. These fields are set before Open
    // because DrawStatic reads them.
    shown[kErrorTrace] = shown[kOutputTrace] = true;
    if (!Open(x, y, kWidth, kHeight, HudFormat("%s PID Monitor", name.c_str()).c_str())) return;
    SetTimer(kRefreshTimer, kRefreshMs);
    plot_.Create(kPlotWidth, kPlotHeight);
}

void QVFpidMonitor::Close() {
    // The plot goes first, while its window still exists.
    plot_.Destroy();
    HUDwnd::Close();
}

void QVFpidMonitor::DrawStatic(CDC* dc) {
    // The order must match the Button enum, as OnTitleButton receives the position in this list.
    std::vector<std::pair<const char*, bool>> buttons = {
        {"LOG", false},  {"RUN", recording},          {"x1", zoom == 100},        {"x2", zoom == 50},
        {"x4", zoom == 25}, {"x8", zoom == 12},       {"10ms", timeBaseMs == 10}, {"50ms", timeBaseMs == 50},
        {"100ms", timeBaseMs == 100}, {"200ms", timeBaseMs == 200}, {"500ms", timeBaseMs == 500},
        {"1s", timeBaseMs == 1000}};
    DrawTitleButtons(dc, buttons);
    dc->SelectObject(&buttonFont);
    for (int k = 0; k < kLabelRows; ++k) {
        int y = hudplot::kLabelRowTop + kRowHeight * k;
        Value(dc, kLabels[k], 20, y, 55, y + kRowHeight, DT_RIGHT);
        // Rows 1 to 8 have a curve and get a square, in the hidden colour while the curve is off;
        // the set point and the gains have none.
        if (k >= 1 && k <= kTraces)
            dc->FillSolidRect(5, y, hudplot::kTraceSquare, hudplot::kTraceSquare,
                              shown[k - 1] ? kTraceColours[k - 1] : hudplot::kHiddenTrace);
    }
    dc->SelectObject(&mainFont);
    plot_.BuildGrid(zoom, &buttonFont);
    // The controller fills its ring at this interval while the monitor records.
    hudview::Read([&](const Look& look) {
        // OnTitleButton changes only the monitor's fields; this write brings a new time base or a
        // pause, sent as interval 0, to the controller.
        hudview::WithPid(look, pidIndex, pidName, [&](QVFpid& p) { p.historyIntervalMs = recording ? timeBaseMs : 0; });
    });
}

void QVFpidMonitor::DrawValues(CDC* dc) {
    double values[kLabelRows] = {};
    std::vector<std::array<double, QVFpid::kSampleValues>> samples;
    std::vector<std::uint8_t> marks;
    bool listed = false;
    // Two results are kept apart: read is false when the automation could not be looked at, listed
    // is false when it could but the PID is no longer there. The first is waited out, the second
    // closes the window.
    const bool read = hudview::Read([&](const Look& look) {
        listed = hudview::WithPid(look, pidIndex, pidName, [&](QVFpid& p) {
        const double v[kLabelRows] = {p.ScaledSetpoint(), p.ScaledInput(), p.ScaledFeedForward(), p.Error(), p.Output(),
                                      p.P(), p.I(), p.D(), p.FF(), p.Kp, p.Ki, p.Kd, p.Kff};
        std::copy(v, v + kLabelRows, values);
        // SampleCount keeps counting past the ring's size, so the number of samples to fetch is
        // capped at that size.
        const int count = static_cast<int>(std::min<std::uint32_t>(p.SampleCount(), QVFpid::kHistorySize));
        const std::uint32_t written = p.SampleCount();
        // Oldest first.
        for (int j = count - 1; j >= 0; --j) {
            // Walks back from the newest slot. In a ring of 4 with 6 samples written, j = 3, 2, 1,
            // 0 gives the slots 2, 3, 0, 1, which is oldest to newest across the wrap.
            int slot = static_cast<int>((written - 1 - static_cast<std::uint32_t>(j)) % QVFpid::kHistorySize);
            std::array<double, QVFpid::kSampleValues> s;
            std::copy(p.Sample(slot), p.Sample(slot) + QVFpid::kSampleValues, s.begin());
            samples.push_back(s);
            marks.push_back(p.Marker(slot));
        }
        });
    });
    if (!read) {
        // The curves stay as they were drawn; the numbers say why they stand still.
        dc->SelectObject(&buttonFont);
        for (int k = 0; k < kLabelRows; ++k) {
            int y = hudplot::kLabelRowTop + kRowHeight * k;
            Value(dc, hudview::kNotBuilt, 55, y, 130, y + kRowHeight, DT_RIGHT);
        }
        dc->SelectObject(&mainFont);
        return;
    }
    if (!listed) {
        HudLog("PID monitor %s closed: the PID is gone", title.c_str());
        pidIndex = -1;
        // Posted rather than closed directly, so the window is not torn down in the middle of its
        // own drawing.
        PostMessage(WM_CLOSE);
        return;
    }
    dc->SelectObject(&buttonFont);
    for (int k = 0; k < kLabelRows; ++k) {
        int y = hudplot::kLabelRowTop + kRowHeight * k;
        // The first nine rows are percentages, the last four are gains, which get more decimals
        // and no sign. The leading blanks cover a longer number drawn earlier.
        std::string text = k < 9 ? HudFormat("     %.3lf %%", values[k]) : HudFormat("     %.5f", values[k]);
        Value(dc, text.c_str(), 55, y, 130, y + kRowHeight, DT_RIGHT);
    }
    dc->SelectObject(&mainFont);
    CDC* work = plot_.Begin();
    // Without a work surface the numbers are still up to date; only the curves are left out.
    if (!work) return;
    const int n = static_cast<int>(samples.size());
    // One pixel per sample with the newest at the right edge: 100 samples occupy x = 270 to 369 of
    // the 370.
    const int firstX = kPlotWidth - n;
    CPen markPen(PS_SOLID, 1, kMarkLine);
    work->SelectObject(&markPen);
    // Markers are drawn before the curves so that the curves lie on top.
    for (int i = 0; i < n; ++i) {
        if (!marks[static_cast<std::size_t>(i)]) continue;
        work->MoveTo(firstX + i, 0);
        work->LineTo(firstX + i, kPlotHeight);
    }
    std::vector<POINT> points;
    for (int t = 0; t < kTraces && n > 0; ++t) {
        if (!shown[t]) continue;
        CPen pen(PS_SOLID, 1, kTraceColours[t]);
        work->SelectObject(&pen);
        points.clear();
        for (int i = 0; i < n; ++i)
            points.push_back({firstX + i, hudplot::PercentY(samples[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)],
                                                             kPlotHeight, zoom)});
        work->Polyline(points.data(), static_cast<int>(points.size()));
    }
    plot_.CopyTo(dc, kPlotX, kPlotY);
}

void QVFpidMonitor::OnClick(WPARAM, POINT point) {
    int row = (point.y - hudplot::kLabelRowTop) / kRowHeight;
    // Row 3 toggles trace 2, the error. A press slightly above the labels also divides to row 0,
    // which has no trace and is ignored.
    if (point.x < 50 && row >= 1 && row <= kTraces) {
        shown[row - 1] = !shown[row - 1];
        PaintAll();
    }
}

void QVFpidMonitor::OnTitleButton(int index) {
    // An index outside these ranges, such as LOG, changes nothing and just repaints. For the 200
    // ms button the offset from kBase10 is 3, which picks 200.
    if (index == kRun) recording = !recording;
    else if (index >= kZoom1 && index <= kZoom8) zoom = kZooms[index - kZoom1];
    else if (index >= kBase10 && index <= kBase1000) timeBaseMs = kTimeBases[index - kBase10];
    PaintAll();
}

void QVFpidMonitor::WriteHtml(MonitorDocument& response, int) {
    // The position of a row is its cell number, so the order must match the CellId numbers in
    // writeJson: Kff is the tenth row and cell 9. The rows are format strings, hence the doubled
    // percent signs.
    static constexpr const char* kRows[] = {
        "<tr><td style='width:150px;'>Set point:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>IN %%:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Error:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>OUT %%:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Prop.:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Integr.:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Feed forward:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Kp:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Ki:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Kff:</td><td style='width:120px;' id='l%d'></td></tr>\r\n",
        "<tr><td style='width:150px;'>Loop ms:</td><td style='width:120px;' id='l%d'></td></tr>\r\n"};
    response.text += "<table><tbody>\r\n";
    int k = 0;
    for (const char* row : kRows) response.text += HudFormat(row, k++);
    response.text += "</tbody></table>\r\n";
}

void QVFpidMonitor::WriteJson(MonitorDocument& response, int pidIndex) {
    // Set before the Read, so a reply without values has the JSON type too.
    response.contentType = monitordoc::kJsonType;
    // A machine being rebuilt has no values to show.
    hudview::Read([&](const Look& look) { writeJson(look, response, pidIndex); });
}

void QVFpidMonitor::writeJson(const Look& look, MonitorDocument& response, int pidIndex) {
    using monitordoc::CellId;
    using monitordoc::Pair;
    // A stopped loop leaves the text untouched, without even the enclosing pair array that an
    // unknown index gets.
    if (!hudview::LoopRunning(look)) return;
    monitordoc::BeginPairs(response);
    if (pidIndex >= 0) {
        hudview::WithPid(look, pidIndex, [&](QVFpid& p) {
            Pair(response, CellId(0), HudFormat("   %.3f", p.Setpoint()));
            Pair(response, CellId(1), HudFormat("   %.1f%%", p.ScaledInput()));
            Pair(response, CellId(2), HudFormat("   %.3f", p.Error()));
            Pair(response, CellId(3), HudFormat("   %.0f%%", p.Output()));
            Pair(response, CellId(4), HudFormat("   %.3f", p.P()));
            Pair(response, CellId(5), HudFormat("   %.3f", p.I()));
            Pair(response, CellId(6), HudFormat("   %.3f", p.FeedForward()));
            Pair(response, CellId(7), HudFormat("   %.3f", p.Kp));
            Pair(response, CellId(8), HudFormat("   %.3f", p.Ki));
            Pair(response, CellId(9), HudFormat("   %.3f", p.Kff));
            Pair(response, CellId(10), HudFormat("   %.2lf ms", hudview::TicksToMilliseconds(p.LastInterval())), true);
        });
    }
    monitordoc::EndPairs(response);
}
