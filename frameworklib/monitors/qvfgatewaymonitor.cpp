#include "frameworklib/monitors/qvfgatewaymonitor.h"

#include <algorithm>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"

const char* const QVFgatewayMonitor::kLabels[kLabelCount] = {
    "Temperature:",           "Instant.Loop Time:",     "Max Loop Time:",      "",
    "Max PDO sent/cycle:",    "Max PDO recv/cycle:",    "",                    "Can0 Average Rate:",
    "Can0 Counter High:",     "Can0 Max Average Rate:", "Can0 Max Instant.Rate:", "",
    "Can1 Average Rate:",     "Can1 Counter High:",     "Can1 Max Average Rate:", "Can1 Max Instant.Rate:"};

QVFgatewayMonitor::QVFgatewayMonitor() = default;

QVFgatewayMonitor::~QVFgatewayMonitor() { Close(); }

std::vector<int> QVFgatewayMonitor::PresentGateways() {
    std::vector<int> numbers;
    for (int n = 1; n <= fieldbus::kMaxGateways; ++n)
        if (VZB204::Find(n)) numbers.push_back(n);
    return numbers;
}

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
    gateways = PresentGateways();
    columns = static_cast<std::int32_t>(gateways.size());
    if (Open(100, 100, std::max(columns, 1) * kColumnWidth, kHeight, kTitle)) SetTimer(kRefreshTimer, kRefreshMs);
}

void QVFgatewayMonitor::DrawStatic(CDC* dc) {
    CPen separator(PS_SOLID, 1, kLightGrey);
    dc->SelectObject(&separator);
    for (int c = 0; c < columns; ++c) {
        int x = kColumnWidth * c;
        if (c > 0) {
            dc->MoveTo(x, 22);
            dc->LineTo(x, height - 5);
        }
        VZB204* g = VZB204::Find(gateways[static_cast<std::size_t>(c)]);
        Text(dc, g ? g->name : "", x + 20, kBodyTop, x + 200, kFirstRow, DT_CENTER);
        for (int r = 0; r < kLabelCount; ++r) {
            int y = kFirstRow + kRowHeight * r;
            Text(dc, kLabels[r], x + 10, y, x + 140, y + kRowHeight, DT_RIGHT);
        }
    }
}

void QVFgatewayMonitor::DrawValues(CDC* dc) {
    for (int c = 0; c < columns; ++c) {
        VZB204* g = VZB204::Find(gateways[static_cast<std::size_t>(c)]);
        if (!g) continue;
        std::vector<std::uint32_t> counters = Counters(*g);
        std::size_t next = 0;
        int x = kColumnWidth * c;
        for (int r = 0; r < kLabelCount && next < counters.size(); ++r) {
            if (!*kLabels[r]) continue;
            int y = kFirstRow + kRowHeight * r;
            // The value's band overlaps the label's end: only the part right of the label is cleared.
            dc->FillSolidRect(x + 141, y, 59, kRowHeight, kGrey);
            dc->SetBkMode(TRANSPARENT);
            Text(dc, HudFormat("%12d", static_cast<int>(counters[next++])).c_str(), x + 130, y, x + 200, y + kRowHeight,
                 DT_RIGHT);
            dc->SetBkMode(OPAQUE);
        }
    }
}

void QVFgatewayMonitor::OnClick(WPARAM, POINT point) {
    int column = point.x / kColumnWidth;
    if (point.y < kFirstRow || column < 0 || column >= columns) return;
    VZB204* g = VZB204::Find(gateways[static_cast<std::size_t>(column)]);
    if (!g) return;
    int row = (point.y - kFirstRow) / kRowHeight;
    if (row == kMaxPdoSentRow) g->maxPdosSent = 0;
    else if (row == kMaxPdoReceivedRow) g->maxPdosReceived = 0;
}
