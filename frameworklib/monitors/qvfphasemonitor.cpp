/*
 * Shows the phases as a grid of cells, filled column by column, and serves the same list as a web
 * table. Each drawing or web call copies what it needs into PhaseLine records inside hudview::Read
 * and formats them afterwards. The grid fields set by layout() are shared by drawing and hit
 * testing, so a press finds the cell that was drawn. DrawStatic paints owners and LOG boxes,
 * DrawValues the names, and it also notices a changed number of phases.
 */
#include "frameworklib/monitors/qvfphasemonitor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "automation/control/qvfphase.h"
#include "frameworklib/monitors/automation_view.h"

namespace {

constexpr COLORREF kLitBox = RGB(200, 200, 200);

struct PhaseLine {
    std::string owner, name;
    bool log;
};

using hudview::Look;

// The strings are copies, so the lines stay usable after the Read that filled them has ended; a
// null name becomes an empty one.
std::vector<PhaseLine> readPhases(const Look& look) {
    std::vector<PhaseLine> lines;
    hudview::ForEachPhase(look, [&](QVFphase& p) {
        lines.push_back({p.Label(), p.Name() ? p.Name() : "", p.LogFlag()});
    });
    return lines;
}

}  // namespace

QVFphaseMonitor::QVFphaseMonitor() = default;

QVFphaseMonitor::~QVFphaseMonitor() { Close(); }

QVFphaseMonitor::Layout QVFphaseMonitor::ComputeLayout(int phases, int screenHeight) {
    Layout l;
    // At least one row, however low the screen: the lines below divide by this number.
    l.rowsPerColumn = std::max(1, (screenHeight - 50) / kRowHeight);
    l.rows = std::min(l.rowsPerColumn, phases);
    // A window without phases still shows its title over one empty column.
    l.columns = std::max(1, (phases + l.rowsPerColumn - 1) / l.rowsPerColumn);
    // Spreads the phases evenly instead of filling the first column to the bottom. With 40 rows
    // per column, 50 phases need (50 + 39) / 40 = 2 columns, and the rows drop from 40 to (50 + 2)
    // / 2 = 26, leaving 24 phases for the second column.
    if (l.columns > 1) l.rows = (phases + l.columns) / l.columns;
    l.width = l.columns * kColumnWidth + 10;
    l.height = l.rows * kRowHeight + 25;
    return l;
}

void QVFphaseMonitor::layout(const Look& look) {
    phaseCount = hudview::PhaseCount(look);
    Layout l = ComputeLayout(phaseCount, GetSystemMetrics(SM_CYSCREEN));
    maxRows = l.rowsPerColumn;
    rows = l.rows;
    columns = l.columns;
    width = l.width;
    height = l.height;
}

void QVFphaseMonitor::Toggle() {
    if (IsOpen()) {
        Close();
        return;
    }
    // The size has to be known before the window opens, so a failed read leaves it closed with a
    // log entry.
    if (!hudview::Read([&](const Look& look) { layout(look); })) {
        HudLog("%s not opened: %s", kTitle, hudview::kNotBuilt);
        return;
    }
    if (Open(10, 10, width, height, kTitle)) SetTimer(kRefreshTimer, kRefreshMs);
}

void QVFphaseMonitor::DrawStatic(CDC* dc) {
    std::vector<PhaseLine> phases;
    hudview::Read([&](const Look& look) { phases = readPhases(look); });
    CPen separator(PS_SOLID, 1, kLightGrey);
    dc->SelectObject(&separator);
    for (int c = 1; c < columns; ++c) {
        dc->MoveTo(c * kColumnWidth, 22);
        dc->LineTo(c * kColumnWidth, height - 5);
    }
    // No phases means no rows, and the cell arithmetic below divides by rows.
    if (rows == 0) return;
    CBrush lit(kLitBox);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        // With 26 rows, phase 30 lands in column 30 / 26 = 1, row 30 % 26 = 4.
        int x0 = kColumnWidth * (static_cast<int>(i) / rows), y = kBodyTop + kRowHeight * (static_cast<int>(i) % rows);
        Text(dc, phases[i].owner.c_str(), x0 + 5, y, x0 + 100, y + kRowHeight, DT_RIGHT);
        int right = x0 + 228 + dc->GetTextExtent("LOG", 3).cx;
        RECT box{x0 + 220, y + 2, right, y + 14};
        dc->FillSolidRect(box.left, box.top, box.right - box.left, box.bottom - box.top, kGrey);
        if (phases[i].log) dc->FillRect(&box, &lit);
        else dc->FrameRect(&box, &whiteBrush);
        dc->SetTextColor(phases[i].log ? kNearBlack : kWhite);
        dc->SetBkMode(TRANSPARENT);
        Text(dc, "LOG", box.left, box.top, box.right, box.bottom, DT_CENTER);
        dc->SetBkMode(OPAQUE);
        dc->SetTextColor(kWhite);
    }
}

void QVFphaseMonitor::DrawValues(CDC* dc) {
    bool grown = false;
    std::vector<PhaseLine> phases;
    const bool read = hudview::Read([&](const Look& look) {
        // Count and layout are taken under one Read so that they agree. The names are skipped in
        // that case, because this tick draws none.
        if (hudview::PhaseCount(look) != phaseCount) {
            layout(look);
            grown = true;
            return;
        }
        phases = readPhases(look);
    });
    if (grown) {
        // Phases came or went: the window grows or shrinks to them and is drawn anew.
        Resize(width, height);
        Invalidate();
        return;
    }
    if (rows == 0) return;
    auto draw = [&](std::size_t i, const std::string& text) {
        int x0 = kColumnWidth * (static_cast<int>(i) / rows), y = kBodyTop + kRowHeight * (static_cast<int>(i) % rows);
        // Padding to 48 characters lets a short name cover the tail of a longer one drawn before
        // it.
        Value(dc, HudFormat("%-48s", text.c_str()).c_str(), x0 + 105, y, x0 + 220, y + kRowHeight, DT_LEFT);
    };
    if (!read) {
        for (int i = 0; i < phaseCount; ++i) draw(static_cast<std::size_t>(i), hudview::kNotBuilt);
        return;
    }
    for (std::size_t i = 0; i < phases.size(); ++i) draw(i, phases[i].name);
}

void QVFphaseMonitor::OnClick(WPARAM, POINT point) {
    int row = (point.y - kBodyTop) / kRowHeight;
    if (row >= rows) return;
    // Reverses the cell arithmetic of the drawing: with 26 rows, a press at x = 300 in row 4 gives
    // 1 * 26 + 4 = 30. The whole cell reacts, not just the LOG box, and free cells after the last
    // phase give an index that is turned down below.
    int index = (point.x / kColumnWidth) * rows + row;
    bool toggled = false;
    hudview::Read([&](const Look& look) {
        if (index >= hudview::PhaseCount(look)) return;
        // ToggleLog enters hudview::Read again, so Read has to stay nestable on one thread.
        ToggleLog(index);
        toggled = true;
    });
    // The LOG box belongs to DrawStatic, so drawing the values alone would not show the change.
    if (toggled) PaintAll();
}

void QVFphaseMonitor::ToggleLog(int index) {
    if (index < 0) return;
    hudview::Read([&](const Look& look) {
        hudview::WithPhase(look, index, [](QVFphase& p) { p.SetLogFlag(!p.LogFlag()); });
    });
}

void QVFphaseMonitor::WriteHtml(MonitorDocument& response) {
    std::string& out = response.text;
    out += "<table><tbody>\r\n";
    std::vector<PhaseLine> phases;
    hudview::Read([&](const Look& look) { phases = readPhases(look); });
    for (std::size_t i = 0; i < phases.size(); ++i) {
        out += "<tr>\r\n";
        out += HudFormat("<td style='width:150px;'>%s</td>\r\n", monitordoc::HtmlText(phases[i].owner).c_str());
        // The name cell stays empty here; its number is the index under which WriteJson sends the
        // name.
        out += HudFormat("<td style='width:130px; text-align:left;' id='l%d'></td>\r\n", static_cast<int>(i));
        out += HudFormat("<td class='%s' onclick='location.replace(\"phase_monitor?toggle_log=%d\")'>&nbsp;LOG&nbsp;</td>\r\n",
                         phases[i].log ? "on" : "off", static_cast<int>(i));
        out += "</tr>\r\n";
    }
    out += "</tbody></table>\r\n";
}

void QVFphaseMonitor::WriteJson(MonitorDocument& response) {
    monitordoc::BeginPairs(response);
    std::vector<PhaseLine> phases;
    hudview::Read([&](const Look& look) { phases = readPhases(look); });
    for (std::size_t i = 0; i < phases.size(); ++i)
        monitordoc::Pair(response, monitordoc::CellId(static_cast<int>(i)), phases[i].name);
    // This empty pair ends the list, so the loop needs no special case for the last phase and a
    // list without phases still has one pair.
    monitordoc::Pair(response, monitordoc::CellId(static_cast<int>(phases.size())), "", true);
    monitordoc::EndPairs(response);
}
