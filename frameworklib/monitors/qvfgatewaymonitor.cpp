/*
 * Shows the status counters of the gateways side by side, one column per gateway. Toggle fixes the
 * list of gateway numbers when the window opens, and later draws look each number up again inside
 * hudview::Read. Labels and counters are matched purely by order, with empty labels as spacers
 * that take no counter. A click on one of the two PDO maximum rows sets that maximum back to zero.
 */
#include "frameworklib/monitors/qvfgatewaymonitor.h"

#include <algorithm>
#include <string>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "frameworklib/monitors/automation_view.h"

namespace {
using hudview::Look;
}  // namespace

// An empty string is a blank row. The order of the others must match Counters, and moving a row
// also affects the row numbers that OnClick tests.
const char* const QVFgatewayMonitor::kLabels[kLabelCount] = {
    "Temperature:",           "Instant.Loop Time:",     "Max Loop Time:",      "",
    "Max PDO sent/cycle:",    "Max PDO recv/cycle:",    "",                    "Can0 Average Rate:",
    "Can0 Counter High:",     "Can0 Max Average Rate:", "Can0 Max Instant.Rate:", "",
    "Can1 Average Rate:",     "Can1 Counter High:",     "Can1 Max Average Rate:", "Can1 Max Instant.Rate:"};

QVFgatewayMonitor::QVFgatewayMonitor() = default;

QVFgatewayMonitor::~QVFgatewayMonitor() { Close(); }

// Returns the numbers in ascending order. The list is empty both when no gateway exists and when
// the read fails, so a caller that must tell the two apart needs a read of its own.
std::vector<int> QVFgatewayMonitor::PresentGateways() {
    std::vector<int> numbers;
    hudview::Read([&](const Look& look) {
        for (int n = 1; n <= fieldbus::kMaxGateways; ++n)
            if (hudview::Gateway(look, n)) numbers.push_back(n);
    });
    return numbers;
}

// Thirteen values, one for each label that is not empty. The two PDO maxima come from the gateway
// object itself, the rest from its status.
std::vector<std::uint32_t> QVFgatewayMonitor::Counters(const VZB204& g) {
    const auto& s = g.status;
    return {s.temperature,           s.loopTime,          s.maxLoopTime,           g.maxPdosSent,
            g.maxPdosReceived,       s.line[0].averageRate, s.line[0].counterHigh, s.line[0].maxAverageRate,
            s.line[0].maxInstantRate, s.line[1].averageRate, s.line[1].counterHigh, s.line[1].maxAverageRate,
            s.line[1].maxInstantRate};
}

void QVFgatewayMonitor::Toggle() {
    if (IsOpen()) {
        Close();
        return;
    }
    // PresentGateways enters hudview::Read a second time within this one, so Read has to allow
    // nesting. The outer call is there for its result, which tells a machine that is not built
    // from one without gateways.
    if (!hudview::Read([&](const Look&) { gateways = PresentGateways(); })) {
        HudLog("%s not opened: %s", kTitle, hudview::kNotBuilt);
        return;
    }
    columns = static_cast<std::int32_t>(gateways.size());
    // Without a gateway the window still opens, one column wide and empty.
    if (Open(100, 100, std::max(columns, 1) * kColumnWidth, kHeight, kTitle)) SetTimer(kRefreshTimer, kRefreshMs);
}

void QVFgatewayMonitor::DrawStatic(CDC* dc) {
    // Preset to the placeholder, which remains if the read fails; a gateway that has gone gets an
    // empty name instead.
    std::vector<std::string> names(gateways.size(), hudview::kNotBuilt);
    hudview::Read([&](const Look& look) {
        for (std::size_t c = 0; c < gateways.size(); ++c) {
            VZB204* g = hudview::Gateway(look, gateways[c]);
            names[c] = g ? g->name : "";
        }
    });
    CPen separator(PS_SOLID, 1, kLightGrey);
    dc->SelectObject(&separator);
    for (int c = 0; c < columns; ++c) {
        int x = kColumnWidth * c;
        if (c > 0) {
            dc->MoveTo(x, 22);
            dc->LineTo(x, height - 5);
        }
        Text(dc, names[static_cast<std::size_t>(c)].c_str(), x + 20, kBodyTop, x + 200, kFirstRow, DT_CENTER);
        for (int r = 0; r < kLabelCount; ++r) {
            int y = kFirstRow + kRowHeight * r;
            Text(dc, kLabels[r], x + 10, y, x + 140, y + kRowHeight, DT_RIGHT);
        }
    }
}

void QVFgatewayMonitor::DrawValues(CDC* dc) {
    // Each column's counters, none for a gateway gone; a column of texts while the machine is being rebuilt.
    std::vector<std::vector<std::string>> texts(gateways.size());
    const bool read = hudview::Read([&](const Look& look) {
        for (std::size_t c = 0; c < gateways.size(); ++c)
            if (VZB204* g = hudview::Gateway(look, gateways[c]))
                for (std::uint32_t counter : Counters(*g))
                    texts[c].push_back(HudFormat("%12d", static_cast<int>(counter)));
    });
    // This fills one text per label row, more than are used, because the loop below takes a text
    // only for labels that are not empty.
    if (!read)
        for (auto& column : texts) column.assign(kLabelCount, hudview::kNotBuilt);
    for (int c = 0; c < columns; ++c) {
        const std::vector<std::string>& values = texts[static_cast<std::size_t>(c)];
        // Counts the values used, apart from the label row: row 3 is blank, so row 4 takes value
        // 3. A gateway that has gone has no values, and its column is skipped.
        std::size_t next = 0;
        int x = kColumnWidth * c;
        for (int r = 0; r < kLabelCount && next < values.size(); ++r) {
            if (!*kLabels[r]) continue;
            int y = kFirstRow + kRowHeight * r;
            // The value's band overlaps the label's end: only the part right of the label is cleared.
            dc->FillSolidRect(x + 141, y, 59, kRowHeight, kGrey);
            // Transparent text keeps the label's last pixels, which an opaque background would
            // paint over. The mode is set back for the drawing that follows on the same context.
            dc->SetBkMode(TRANSPARENT);
            Text(dc, values[next++].c_str(), x + 130, y, x + 200, y + kRowHeight, DT_RIGHT);
            dc->SetBkMode(OPAQUE);
        }
    }
}

void QVFgatewayMonitor::OnClick(WPARAM, POINT point) {
    int column = point.x / kColumnWidth;
    // A point above the first row is turned away before the division, which rounds toward zero and
    // would count a point just above as row 0. The column limit also covers the empty window
    // without gateways.
    if (point.y < kFirstRow || column < 0 || column >= columns) return;
    int row = (point.y - kFirstRow) / kRowHeight;
    hudview::Read([&](const Look& look) {
        VZB204* g = hudview::Gateway(look, gateways[static_cast<std::size_t>(column)]);
        if (!g) return;
        // The maximum is kept in the gateway and not in the window, so the reset holds for other
        // readers of it too. The shown number changes at the next draw.
        if (row == kMaxPdoSentRow) g->maxPdosSent = 0;
        else if (row == kMaxPdoReceivedRow) g->maxPdosReceived = 0;
    });
}
