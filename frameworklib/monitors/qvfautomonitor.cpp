/*
 * Shows the automation state as a table of rows, in a window and as a web page. Toggle lays out
 * the rows once and gives the clickable ones a tag; drawing and presses then work from that stored
 * layout, while values and objects are looked up again inside a new hudview::Read. The web side
 * keeps no layout: writeHtml and writeJson each walk the PIDs and nodes themselves and have to
 * number the cells alike. A change to the order of rows therefore concerns layoutRows, writeHtml
 * and writeJson together.
 */
#include "frameworklib/monitors/qvfautomonitor.h"

#include <algorithm>
#include <functional>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/monitors/automation_view.h"
#include "frameworklib/monitors/debug_monitors.h"
#include "frameworklib/monitors/qvfdrvmonitor.h"
#include "frameworklib/monitors/qvffbmonitor.h"
#include "frameworklib/monitors/qvfpidmonitor.h"

namespace {

// The position of a label is the item of its row: valueText picks the value by it and openRow the
// maximum to reset. writeJson sends the same six values in this order.
constexpr const char* kLoopLabels[QVFautoMonitor::kLoopRows] = {
    "Slow Counter Threshold:", "Slow Cycles Counter:", "Fast Cycles Counter:", "Average Cycle Time:",
    "Max Average Cycle Time:", "Max Absolute Cycle Time:"};
constexpr const char* kPidHeader = "------------------------------- PID monitor -------------------------------";
constexpr const char* kTrafficHeader =
    "------------------------------ PDO/SDO monitor ( Tx / Rx ) ------------------------------";
constexpr int kResetAverageRow = 4;
constexpr int kResetAbsoluteRow = 5;

// The monitors opened from a row sit down and right of each other, by row.
int pidAndBlockPosition(int row) { return 20 * row - 100; }
// Leaving out the PID rows keeps the windows from drifting with the number of PIDs. Without PIDs
// the first node is row 10 and opens at 60; with three it is row 15, and 20 * (15 - 3) - 140 gives
// 100, the rest of the shift coming from the two rows of the PID section's heading.
int devicePosition(int row, int pids) { return 20 * (row - pids) - 140; }

using Row = QVFautoMonitor::Row;
using hudview::Look;

// A section costs two rows, which writeHtml and writeJson allow for by adding 2 to their cell
// numbers.
void addSection(std::vector<Row>& rows, const char* header) {
    rows.push_back({Row::Empty, 0, 0, ""});
    rows.push_back({Row::Header, 0, 0, header});
}

// Visits the drivers whose node is not zero. The index passed on is the place in the device table,
// not a running count, so it can skip numbers; the per-device statistics and the device windows
// are found by it.
template <class F>
void forEachNode(const Look& look, F&& visit) {
    for (int i = 0; i < hudview::DeviceCount(look); ++i) {
        QVFdrv* driver = hudview::Device(look, i);
        if (driver && driver->node) visit(i, *driver);
    }
}

template <class F>
void forEachGateway(const Look& look, F&& visit) {
    for (int n = 1; n <= fieldbus::kMaxGateways; ++n)
        if (VZB204* gateway = hudview::Gateway(look, n)) visit(*gateway);
}

// The table must hold qvfauto::kMaxDrivers entries. A device beyond them shows 0 instead of
// reading past the end.
std::int32_t nodeStat(const std::int32_t* table, int device) {
    return device >= 0 && device < qvfauto::kMaxDrivers ? table[device] : 0;
}

}  // namespace

// A tag of zero would mean kTagReset with item 0, which openRow takes as a reset of the longest
// cycle, so the entries must start as kNoTag.
QVFautoMonitor::QVFautoMonitor() { std::fill(std::begin(rowTags), std::end(rowTags), kNoTag); }

QVFautoMonitor::~QVFautoMonitor() { Close(); }

std::vector<QVFautoMonitor::Row> QVFautoMonitor::LayoutRows() {
    std::vector<Row> rows;
    hudview::Read([&](const Look& look) { rows = layoutRows(look); });
    return rows;
}

// The order here fixes the row numbers for drawing, presses and window positions. The PID section
// is left out when there are no PIDs, while the traffic section is there even without nodes.
std::vector<QVFautoMonitor::Row> QVFautoMonitor::layoutRows(const Look& look) {
    std::vector<Row> rows;
    for (int i = 0; i < kLoopRows; ++i) rows.push_back({Row::Loop, i, 0, kLoopLabels[i]});
    std::vector<std::string> pids = hudview::PidNames(look);
    if (!pids.empty()) {
        addSection(rows, kPidHeader);
        for (std::size_t i = 0; i < pids.size(); ++i)
            rows.push_back({Row::Pid, static_cast<int>(i), 0, pids[i] + " PID:"});
    }
    addSection(rows, kTrafficHeader);
    rows.push_back({Row::TotalSdo, 0, 0, "Total SDO:"});
    rows.push_back({Row::TotalPdo, 0, 0, "Total PDO:"});
    forEachNode(look, [&](int index, QVFdrv& driver) {
        rows.push_back({Row::Node, index, 0, std::string(driver.name) + ":"});
    });
    forEachGateway(look, [&](VZB204& gateway) {
        // The formatted text is a temporary that lives until the end of this statement; addSection
        // copies it into the row's label before that.
        addSection(rows, HudFormat("------------------------------ VZB204[%d] (%s) ------------------------------",
                                   gateway.number, gateway.name)
                             .c_str());
        rows.push_back({Row::GatewayLoop, gateway.number, 0, "Loop time ( Current / Max ):"});
        rows.push_back({Row::GatewayCan0, gateway.number, 0, "CAN0 ( Avg / Max / Peak ):"});
        rows.push_back({Row::GatewayCan1, gateway.number, 0, "CAN1 ( Avg / Max / Peak ):"});
        // An empty place among the blocks gets no row, but b still counts it, so sub stays the
        // true index into gateway.blocks.
        for (std::size_t b = 0; b < gateway.blocks.size(); ++b)
            if (VZB_FB* block = gateway.blocks[b])
                rows.push_back({Row::Block, gateway.number, static_cast<int>(b), std::string(block->name) + ":"});
    });
    return rows;
}

void QVFautoMonitor::Toggle() {
    if (IsOpen()) {
        Close();
        return;
    }
    // A refused read leaves rows as it was and opens nothing, so the window can't appear with an
    // outdated table.
    if (!hudview::Read([&](const Look& look) { rows = layoutRows(look); })) {
        HudLog("%s not opened: %s", kTitle, hudview::kNotBuilt);
        return;
    }
    pidCount = static_cast<std::int32_t>(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.kind == Row::Pid; }));
    // Block windows are numbered through all gateways, because sub starts again at 0 in each one.
    // With three blocks on the first gateway and two on the second, the windows are 0 to 2 and 3
    // to 4.
    int blockWindow = 0;
    // Clears what the previous opening left, since a shorter table would not overwrite the tags at
    // the end.
    std::fill(std::begin(rowTags), std::end(rowTags), kNoTag);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        std::int16_t tag = kNoTag;
        if (row.kind == Row::Loop && (row.item == kResetAverageRow || row.item == kResetAbsoluteRow))
            tag = MakeTag(kTagReset, row.item);
        else if (row.kind == Row::Pid) tag = MakeTag(kTagPid, row.item);
        else if (row.kind == Row::Node) tag = MakeTag(kTagDevice, row.item);
        else if (row.kind == Row::Block) tag = MakeTag(kTagBlock, blockWindow++);
        // Rows past the tag table are shown but open nothing.
        if (r < kMaxRowTags) rowTags[r] = tag;
    }
    // Columns fill from top to bottom. With 40 rows, 40 / 37 + 1 gives 2 columns, so the window is
    // 500 wide and 37 rows high; with 20 rows it is one column, only 20 rows high.
    const int count = static_cast<int>(rows.size());
    columns = count / kRowsPerColumn + 1;
    rowsPerColumn = std::min(kRowsPerColumn, count);
    Open(-10, 10, columns * kColumnWidth, rowsPerColumn * kRowHeight + 25, kTitle);
}

// Turns a row number into the left edge of its column and the top of its line. Row 40 lies in the
// second column, at x0 = 250, three lines below kBodyTop. OnClick does the reverse and must use
// the same constants.
void QVFautoMonitor::rowBand(int row, int& x0, int& y) const {
    x0 = kColumnWidth * (row / kRowsPerColumn);
    y = kBodyTop + kRowHeight * (row % kRowsPerColumn);
}

void QVFautoMonitor::DrawStatic(CDC* dc) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
        int x0, y;
        rowBand(static_cast<int>(r), x0, y);
        const Row& row = rows[r];
        if (row.kind == Row::Empty) continue;
        // A header is centred over the whole column, whereas a label ends at 162 to leave room for
        // the value, which DrawValues puts between 171 and 244.
        if (row.kind == Row::Header) Text(dc, row.label.c_str(), x0 + 5, y, x0 + 245, y + kRowHeight, DT_CENTER);
        else Text(dc, row.label.c_str(), x0 + 5, y, x0 + 162, y + kRowHeight, DT_RIGHT);
    }
}

// Returns the text for one row, or an empty string when the automation, the PID or the gateway is
// no longer there. The row only holds numbers from the time of opening, so each object is looked
// up again with the current Look.
std::string QVFautoMonitor::valueText(const Look& look, const Row& row) const {
    QVFauto* automation = hudview::Automation(look);
    if (!automation) return {};
    const QVFauto::Statistics s = automation->Stats();
    switch (row.kind) {
        case Row::Loop:
            switch (row.item) {
                case 0: return HudFormat("%20d ms", automation->slowThresholdMs);
                case 1: return HudFormat("%20d (%d%%)", s.slowCycles, s.slowPercent);
                case 2: return HudFormat("%20d (%d%%)", s.receiveWakes, s.receivePercent);
                case 3: return HudFormat("%20.2f ms", s.averagePeriodMs);
                case 4: return HudFormat("%20.2f ms", s.largestAveragePeriodMs);
                default: return HudFormat("%20.2lf ms", hudview::TicksToMilliseconds(s.longestCycleNs));
            }
        case Row::Pid: {
            std::string text;
            // The visit doesn't run when no PID has that index any more, and text then stays
            // empty.
            hudview::WithPid(look, row.item, [&](QVFpid& pid) {
                text = HudFormat("   %.2lf ms", hudview::TicksToMilliseconds(pid.LastInterval()));
            });
            return text;
        }
        case Row::TotalSdo: return HudFormat("%20d / %d", s.sdoWrites, s.sdoReads);
        case Row::TotalPdo: return HudFormat("%20d / %d", s.pdosSentWindow, s.pdosReceivedWindow);
        case Row::Node:
            return HudFormat("%20d / %d", nodeStat(s.devicePdosSent, row.item), nodeStat(s.devicePdosReceived, row.item));
        case Row::GatewayLoop:
        case Row::GatewayCan0:
        case Row::GatewayCan1: {
            VZB204* g = hudview::Gateway(look, row.item);
            if (!g) return {};
            if (row.kind == Row::GatewayLoop)
                return HudFormat("%20d / %d us", static_cast<int>(g->status.loopTime), static_cast<int>(g->status.maxLoopTime));
            const auto& line = g->status.line[row.kind == Row::GatewayCan0 ? 0 : 1];
            return HudFormat("%20d / %d / %d %%", static_cast<int>(line.averageRate), static_cast<int>(line.maxAverageRate),
                             static_cast<int>(line.maxInstantRate));
        }
        default: return {};
    }
}

// There are three outcomes: values while the loop runs, nothing drawn while it stands still, and
// the kNotBuilt text in every value cell when the read is refused. Block rows are skipped because
// they have only a label.
void QVFautoMonitor::DrawValues(CDC* dc) {
    auto draw = [&](const std::function<std::string(const Row&)>& text) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            if (row.kind == Row::Empty || row.kind == Row::Header || row.kind == Row::Block) continue;
            int x0, y;
            rowBand(static_cast<int>(r), x0, y);
            Value(dc, text(row).c_str(), x0 + 171, y, x0 + 244, y + kRowHeight, DT_RIGHT);
        }
    };
    const bool read = hudview::Read([&](const Look& look) {
        if (hudview::LoopRunning(look)) draw([&](const Row& row) { return valueText(look, row); });
    });
    // A false answer means the function above did not run, so the cells are not drawn twice.
    if (!read) draw([](const Row&) { return std::string(hudview::kNotBuilt); });
}

void QVFautoMonitor::OnClick(WPARAM, POINT point) {
    int line = (point.y - kBodyTop) / kRowHeight;
    if (line >= rowsPerColumn) return;
    int row = (point.x / kColumnWidth) * kRowsPerColumn + line;
    // The last column may be only partly filled, so a press on its free space can give a row that
    // doesn't exist.
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    // rowTags has only kMaxRowTags entries, while rows can be longer; openRow reads the tag
    // without checking the index again.
    if (row >= kMaxRowTags) {
        HudLog("QVFauto Monitor: row %d has no action (only the first %d rows open monitors)", row, kMaxRowTags);
        return;
    }
    if (!hudview::Read([&](const Look& look) { openRow(look, row); }))
        HudLog("QVFauto Monitor: row %d %s", row, hudview::kNotBuilt);
}

// Expects a row that OnClick has checked against both rows and rowTags, and runs inside the read,
// since it hands live objects to the windows.
void QVFautoMonitor::openRow(const Look& look, int row) {
    std::int16_t tag = rowTags[row];
    // kNoTag has all bits set, as the tag of block 16383 would. The two can't be confused, because
    // only the first 64 rows store a tag and block numbers there stay below 64.
    if (tag == kNoTag) return;
    // The upper two bits hold the kind and the lower 14 the item. Device 5 is packed as 2 * 16384
    // + 5 = 32773, which a signed 16-bit value holds as -32763; read as unsigned and shifted it
    // gives kind 2 again, and the mask gives item 5.
    const int kind = (static_cast<std::uint16_t>(tag) >> 14) & 3;
    const int item = tag & 0x3FFF;
    QVFauto* automation = hudview::Automation(look);
    switch (kind) {
        case kTagReset:
            if (!automation) return;
            if (item == kResetAverageRow) automation->ResetLargestAveragePeriod();
            else automation->ResetLongestCycle();
            return;
        case kTagPid: {
            // The PID index is also the window's number, so PIDs from kPidWindows on have a row
            // but no window.
            QVFpidMonitor* window = PidMonitor(item);
            if (!window) {
                HudLog("PID %d: no monitor window (at most %d)", item, debugmonitors::kPidWindows);
                return;
            }
            QVFpid* pid = nullptr;
            hudview::WithPid(look, item, [&](QVFpid& p) { pid = &p; });
            // An open window is toggled even if its PID has gone, with a null pointer, so the
            // press still reaches it. A closed one needs the PID; without it the press does
            // nothing. The device and block cases follow the same rule.
            if (pid || window->IsOpen()) window->Toggle(pidAndBlockPosition(row), pidAndBlockPosition(row), pid);
            return;
        }
        case kTagDevice: {
            QVFdrvMonitor* window = DrvMonitor(item);
            if (!window) {
                HudLog("Device %d: no monitor window (at most %d)", item, debugmonitors::kDeviceWindows);
                return;
            }
            // The row holds only the place in the table, so this is the driver there now, which
            // may differ from the one named in the label.
            QVFdrv* driver = hudview::Device(look, item);
            if (driver || window->IsOpen())
                window->Toggle(devicePosition(row, pidCount), devicePosition(row, pidCount), driver);
            return;
        }
        // Only kTagBlock is left here. Its item is just the window number; the gateway and the
        // block's index come from the row itself.
        default: {
            QVFfbMonitor* window = FbMonitor(item);
            if (!window) {
                HudLog("Function block %d: no monitor window (at most %d)", item, debugmonitors::kBlockWindows);
                return;
            }
            const Row& r = rows[static_cast<std::size_t>(row)];
            VZB204* gateway = hudview::Gateway(look, r.item);
            // The gateway may have fewer blocks now than when the rows were laid out, so sub is
            // checked again before it is used as an index.
            VZB_FB* block = gateway && r.sub < static_cast<int>(gateway->blocks.size()) ? gateway->blocks[r.sub] : nullptr;
            if (block || window->IsOpen()) window->Toggle(pidAndBlockPosition(row), pidAndBlockPosition(row), block);
            return;
        }
    }
}

void QVFautoMonitor::WriteHtml(MonitorDocument& response) {
    // A machine being rebuilt has no table to show.
    hudview::Read([&](const Look& look) { writeHtml(look, response); });
}

// Writes the labels and empty value cells. The number r in each cell's id has to advance exactly
// as the numbers in writeJson do, headings included, or values would land beside the wrong label.
void QVFautoMonitor::writeHtml(const Look& look, MonitorDocument& response) {
    using monitordoc::HtmlText;
    std::string& out = response.text;
    const char* valueRow = "<tr><td style='width:150px;'>%s</td><td style='width:90px;' id='l%d'></td></tr>\r\n";
    out += "<table><tbody>\r\n";
    int r = 0;
    for (const char* label : kLoopLabels) out += HudFormat(valueRow, label, r++);
    struct PidLine {
        std::string name;
        double kp, ki, kff, error, integral;
    };
    std::vector<PidLine> pids;
    // The figures are copied during the walk, and the text is built afterwards. That also shows
    // whether there are any PIDs before the section's heading is written.
    hudview::ForEachPid(look, [&](QVFpid& p) { pids.push_back({p.Name(), p.Kp, p.Ki, p.Kff, p.Error(), p.I()}); });
    if (!pids.empty()) {
        out += "<tr><td colspan=2>&nbsp;</td></tr>\r\n";
        out += "<tr><td class='title' colspan=2>-------------------------- PID monitor -----------------------------</td></tr>\r\n";
        r += 2;
        for (const PidLine& p : pids) {
            out += HudFormat("<tr><td style='width:150px;'>%s:</td><td style='width:90px;' id='l%d'></td></tr>\r\n",
                             HtmlText(p.name).c_str(), r);
            // The two detail lines add 01 and 02 to the PID's id and don't advance r: the PID at 8
            // has cells l8, l801 and l802.
            out += HudFormat("<tr><td id='l%d01' style='width:150px;' colspan=2>Kp=%.3f Ki=%.3f Kff=%.3f</td></tr>\r\n", r,
                             p.kp, p.ki, p.kff);
            out += HudFormat("<tr><td id='l%d02' style='width:150px;' colspan=2>Err=%.3f Int.=%.3f</td></tr>\r\n", r,
                             p.error, p.integral);
            ++r;
        }
    }
    out += "<tr><td colspan=2>&nbsp;</td></tr>\r\n";
    out += "<tr><td class='title' colspan=2>---------------- PDO/SDO monitor ( Tx / Rx ) ---------------------</td></tr>\r\n";
    r += 2;
    out += HudFormat(valueRow, "Total SDO:", r++);
    out += HudFormat(valueRow, "Total PDO:", r++);
    // The nodes take the numbers after the totals without gaps, unlike their device indexes, so
    // writeJson must visit them in the same order.
    forEachNode(look, [&](int, QVFdrv& driver) {
        out += HudFormat("<tr><td style='width:150px;'>%s:</td><td style='width:90px;' id='l%d'></td></tr>\r\n",
                         HtmlText(driver.name).c_str(), r++);
    });
    out += "</tbody></table>\r\n";
}

void QVFautoMonitor::WriteJson(MonitorDocument& response) {
    // A machine being rebuilt has no values to show.
    hudview::Read([&](const Look& look) { writeJson(look, response); });
}

void QVFautoMonitor::writeJson(const Look& look, MonitorDocument& response) {
    using monitordoc::CellId;
    using monitordoc::Pair;
    QVFauto* automation = hudview::Automation(look);
    // With the loop stopped nothing is added to the response, not even the opening of the pairs.
    if (!automation || !automation->IsRunning()) return;
    const QVFauto::Statistics s = automation->Stats();
    monitordoc::BeginPairs(response);
    Pair(response, CellId(0), HudFormat("%d ms", automation->slowThresholdMs));
    Pair(response, CellId(1), HudFormat("%d (%d%%)", s.slowCycles, s.slowPercent));
    Pair(response, CellId(2), HudFormat("%d (%d%%)", s.receiveWakes, s.receivePercent));
    Pair(response, CellId(3), HudFormat("   %.2f ms", s.averagePeriodMs));
    Pair(response, CellId(4), HudFormat("   %.2f ms", s.largestAveragePeriodMs));
    Pair(response, CellId(5), HudFormat("   %.2lf ms", hudview::TicksToMilliseconds(s.longestCycleNs)));
    // 6 is the first number after the loop rows. It stays the base for the totals when there are
    // no PIDs, which puts them at 8 and 9.
    int r = 6;
    int pids = 0;
    hudview::ForEachPid(look, [&](QVFpid& p) {
        // PIDs start at 8: six loop rows, then the two heading lines that writeHtml counts.
        int id = 8 + pids++;
        Pair(response, CellId(id), HudFormat("   %.2lf ms", hudview::TicksToMilliseconds(p.LastInterval())));
        Pair(response, CellId(id) + "01", HudFormat("Err:%.3f Out:%.0f%%", p.Error(), p.Output()));
        Pair(response, CellId(id) + "02", HudFormat("Prop:%.3f Int:%.3f FF:%.3f", p.P(), p.I(), p.FeedForward()));
    });
    // Moves the base past the last PID. With three PIDs they use 8 to 10, r becomes 11, the totals
    // get 13 and 14 and the first node 15, just as in writeHtml.
    if (pids > 0) r = 8 + pids;
    Pair(response, CellId(r + 2), HudFormat("     %d / %d", s.sdoWrites, s.sdoReads));
    Pair(response, CellId(r + 3), HudFormat("     %d / %d", s.pdosSentWindow, s.pdosReceivedWindow));
    int id = r + 4;
    // id counts the nodes visited and names the cell, while index picks the node's figures from
    // the statistics; the two differ as soon as a driver without a node is skipped.
    forEachNode(look, [&](int index, QVFdrv&) {
        Pair(response, CellId(id++),
             HudFormat("     %d / %d", nodeStat(s.devicePdosSent, index), nodeStat(s.devicePdosReceived, index)));
    });
    // The closing pair takes the first unused number and an empty value, so it overwrites no cell
    // and the list ends the same way with or without nodes.
    Pair(response, CellId(id), "", true);
    monitordoc::EndPairs(response);
}
